// The scripted peer AMP.
#include "sim/sim_amp_peer.h"
#include <algorithm>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace {

constexpr uint8_t LLC[6] = {0xAA, 0xAA, 0x03, 0x00, 0x19, 0x58};

// EAPOL-Key layout.
constexpr size_t EK_BODY_LEN = 2;
// Offsets count from the first octet of the EAPOL header, so the 4-octet header and the descriptor
// type at 4 come before the key information at 5.
constexpr size_t EK_INFO = 5;
constexpr size_t EK_KEY_LEN = 7;
constexpr size_t EK_REPLAY = 9;
constexpr size_t EK_NONCE = 17;
constexpr size_t EK_MIC = 81;
constexpr size_t EK_DATA_LEN = 97;
constexpr size_t EK_DATA = 99;
// These bits are also set in message 3, so security() tests them as a mask and then tells the two
// messages apart by INFO_MIC.
constexpr uint16_t INFO_M1 = 0x008A;
constexpr uint16_t INFO_MIC = 0x0100;
constexpr uint16_t INFO_M2 = 0x010A;
constexpr uint16_t INFO_M4 = 0x030A;
constexpr uint8_t RSN_CCMP[22] = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00,
                                  0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Builds an EAPOL-Key frame with the MIC field left zero, which sign() relies on. A null nonce
// leaves that field zero too. The replay counter is copied from the message being answered.
std::vector<uint8_t> key_frame(uint16_t info, uint16_t keyLen, const uint8_t replay[8], const uint8_t *nonce,
                               const uint8_t *data, size_t dataLen)
{
    std::vector<uint8_t> f(EK_DATA + dataLen, 0);
    f[0] = 1;
    f[1] = 3;
    // The body length leaves out the 4-octet EAPOL header: message 2 with its 22 octets of key
    // data is 99 + 22 = 121 long and says 117.
    put_be16(&f[EK_BODY_LEN], static_cast<uint16_t>(f.size() - 4));
    f[4] = 2;
    put_be16(&f[EK_INFO], info);
    put_be16(&f[EK_KEY_LEN], keyLen);
    std::memcpy(&f[EK_REPLAY], replay, 8);
    if (nonce)
        std::memcpy(&f[EK_NONCE], nonce, 32);
    put_be16(&f[EK_DATA_LEN], static_cast<uint16_t>(dataLen));
    if (dataLen)
        std::memcpy(&f[EK_DATA], data, dataLen);
    return f;
}

// The MIC is computed with its own field zeroed, so the check works on a copy and leaves the
// received frame as it was. The frame must reach past the MIC field; security() has checked that
// before calling.
bool mic_ok(const sim_amp_peer &p, const uint8_t *frame, size_t len)
{
    std::vector<uint8_t> copy(frame, frame + len);
    std::memset(&copy[EK_MIC], 0, 16);
    uint8_t mic[16];
    sim_amp_peer_mic(p.ptk, copy.data(), copy.size(), mic);
    return std::memcmp(mic, frame + EK_MIC, 16) == 0;
}

// Needs the MIC field still zero and every other field final, since the MIC covers the whole
// frame.
void sign(const sim_amp_peer &p, std::vector<uint8_t> &f)
{
    uint8_t mic[16];
    sim_amp_peer_mic(p.ptk, f.data(), f.size(), mic);
    std::memcpy(&f[EK_MIC], mic, 16);
}

// RFC 3394 unwrap with a 128-bit key; false on an integrity failure.
bool unwrap(const uint8_t kek[16], const uint8_t *in, size_t inLen, std::vector<uint8_t> &out)
{
    if (inLen < 24 || inLen % 8)
        return false;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    if (!c)
        return false;
    // OpenSSL refuses the key-wrap ciphers at init unless this flag is set on the context.
    EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    out.assign(inLen, 0);
    int n = 0, m = 0;
    bool ok = EVP_DecryptInit_ex(c, EVP_aes_128_wrap(), nullptr, kek, nullptr) == 1 &&
              EVP_DecryptUpdate(c, out.data(), &n, in, static_cast<int>(inLen)) == 1 &&
              EVP_DecryptFinal_ex(c, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(c);
    out.resize(ok ? static_cast<size_t>(n + m) : 0);
    // Unwrapping removes the 8-octet integrity block, so any other output length counts as a
    // failure.
    return ok && n + m == static_cast<int>(inLen - 8);
}

// Takes the payload of a security frame and returns the handshake reply, if there is one. Message
// 1 fills the nonces and the PTK in p, and message 3 is checked against that state, so the order
// matters.
std::vector<std::vector<uint8_t>> security(sim_amp_peer &p, const uint8_t *k, size_t len)
{
    std::vector<std::vector<uint8_t>> out;
    if (len < EK_DATA || k[1] != 3 || be16(k + EK_BODY_LEN) + 4u > len) {
        ++p.refused;
        return out;
    }
    // Octets behind the declared EAPOL length are cut off here, because the MIC covers only the
    // EAPOL frame itself.
    len = be16(k + EK_BODY_LEN) + 4u;
    const uint16_t info = be16(k + EK_INFO);
    const size_t dataLen = be16(k + EK_DATA_LEN);
    if ((info & INFO_M1) != INFO_M1 || EK_DATA + dataLen > len) {
        ++p.refused;
        return out;
    }
    if (!(info & INFO_MIC)) {
        // Message 1: a fresh SNonce, the keys, and message 2.
        std::memcpy(p.anonce, k + EK_NONCE, 32);
        RAND_bytes(p.snonce, 32);
        sim_amp_peer_derive_ptk(p.key.data(), p.key.size(), p.addr, p.remote, p.anonce, p.snonce, p.ptk);
        p.keys = true;
        // A new message 1 starts the handshake over, so the link is not secured again until
        // message 4 is built.
        p.secured = false;
        std::vector<uint8_t> m2 = key_frame(INFO_M2, 0, k + EK_REPLAY, p.snonce, RSN_CCMP, sizeof RSN_CCMP);
        sign(p, m2);
        out.push_back(sim_amp_peer_frame(p, SIM_AMP_SECURITY, m2.data(), m2.size()));
        return out;
    }
    // Message 3: the ANonce of message 1, a good MIC, key data that unwraps
    // to an RSN element and the group key.
    std::vector<uint8_t> plain;
    // The order of the tests matters: the size is checked before plain is indexed. 62 octets are
    // the 22 of the RSN element, 8 of the group key's header and the 32-octet key, whose length
    // octet is therefore 6 + 32 = 38. The key that unwraps them is the second 16 octets of the
    // PTK.
    if (!p.keys || std::memcmp(k + EK_NONCE, p.anonce, 32) != 0 || !mic_ok(p, k, len) ||
        !unwrap(p.ptk + 16, k + EK_DATA, dataLen, plain) || plain.size() < 62 || plain[0] != 0x30 ||
        plain[22] != 0xDD || plain[23] != 38) {
        ++p.refused;
        return out;
    }
    std::memcpy(p.gtk, &plain[30], 32);
    std::vector<uint8_t> m4 = key_frame(INFO_M4, 0, k + EK_REPLAY, nullptr, nullptr, 0);
    sign(p, m4);
    out.push_back(sim_amp_peer_frame(p, SIM_AMP_SECURITY, m4.data(), m4.size()));
    p.secured = true;
    return out;
}

} // namespace

void sim_amp_peer_derive_ptk(const uint8_t *pmk, size_t pmkLen, const uint8_t a1[6], const uint8_t a2[6],
                             const uint8_t n1[32], const uint8_t n2[32], uint8_t out[64])
{
    static const char label[] = "Pairwise key expansion";
    uint8_t msg[sizeof label + 76 + 1];
    std::memcpy(msg, label, sizeof label); // with its terminating zero
    uint8_t *d = msg + sizeof label;
    // The lower address and the lower nonce go first, so both ends derive the same keys whichever
    // of them is passed as a1 and n1.
    const bool aLow = std::memcmp(a1, a2, 6) < 0;
    std::memcpy(d, aLow ? a1 : a2, 6);
    std::memcpy(d + 6, aLow ? a2 : a1, 6);
    const bool nLow = std::memcmp(n1, n2, 32) < 0;
    std::memcpy(d + 12, nLow ? n1 : n2, 32);
    std::memcpy(d + 44, nLow ? n2 : n1, 32);
    uint8_t block[20 * 4];
    // Each round changes only the last octet of the message. Four SHA-1 outputs give 80 octets, of
    // which the first 64 are kept.
    for (uint8_t i = 0; i < 4; ++i) {
        msg[sizeof msg - 1] = i;
        unsigned int n = 20;
        HMAC(EVP_sha1(), pmk, static_cast<int>(pmkLen), msg, sizeof msg, block + 20 * i, &n);
    }
    std::memcpy(out, block, 64);
}

// Keeps the first 16 of the 20 octets HMAC-SHA1 gives; the caller passes the frame with its MIC
// field zero.
void sim_amp_peer_mic(const uint8_t kck[16], const uint8_t *frame, size_t len, uint8_t mic[16])
{
    uint8_t full[20];
    unsigned int n = sizeof full;
    HMAC(EVP_sha1(), kck, 16, frame, len, full, &n);
    std::memcpy(mic, full, 16);
}

std::vector<uint8_t> sim_amp_peer_assoc(const sim_amp_peer &p, uint8_t channel)
{
    std::vector<uint8_t> a;
    // A type octet, then a little-endian 16-bit length whose high octet is fixed at 0, so a value
    // must stay below 256 octets.
    auto tlv = [&a](uint8_t type, std::initializer_list<uint8_t> v) {
        a.push_back(type);
        a.push_back(static_cast<uint8_t>(v.size()));
        a.push_back(0);
        a.insert(a.end(), v);
    };
    tlv(1, {p.addr[0], p.addr[1], p.addr[2], p.addr[3], p.addr[4], p.addr[5]});
    tlv(2, {'X', 'X', 'X', 201, 254, 0, channel, 1, 0});
    tlv(5, {1, 0xFF, 0x55, 1, 0});
    tlv(4, {1, 0, 0, 0});
    return a;
}

std::vector<uint8_t> sim_amp_peer_frame(sim_amp_peer &p, uint16_t protocol, const uint8_t *payload, size_t len)
{
    std::vector<uint8_t> f(SIM_AMP_FRAME_HEADER + len, 0);
    f[0] = 0x08;
    f[1] = 0x03;
    std::memcpy(&f[4], p.remote, 6);
    std::memcpy(&f[10], p.addr, 6);
    std::memcpy(&f[16], p.remote, 6);
    // The sequence number sits above a 4-bit fragment number: 5 becomes 0x0050. The shift drops
    // the upper bits, so the number on the air wraps after 4095.
    const uint16_t sc = static_cast<uint16_t>(p.seq++ << 4);
    f[22] = static_cast<uint8_t>(sc);
    f[23] = static_cast<uint8_t>(sc >> 8);
    std::memcpy(&f[24], p.addr, 6);
    std::memcpy(&f[30], LLC, 6);
    put_be16(&f[36], protocol);
    if (len)
        std::memcpy(&f[SIM_AMP_FRAME_HEADER], payload, len);
    return f;
}

std::vector<std::vector<uint8_t>> sim_amp_peer_receive(sim_amp_peer &p, const uint8_t *frame, size_t len)
{
    std::vector<std::vector<uint8_t>> out;
    if (!frame || len < SIM_AMP_FRAME_HEADER || frame[0] != 0x08 || frame[1] != 0x03 ||
        std::memcmp(frame + 4, p.addr, 6) != 0 || std::memcmp(frame + 10, p.remote, 6) != 0 ||
        std::memcmp(frame + 30, LLC, 6) != 0) {
        ++p.refused;
        return out;
    }
    const uint8_t *payload = frame + SIM_AMP_FRAME_HEADER;
    const size_t n = len - SIM_AMP_FRAME_HEADER;
    const uint16_t protocol = be16(frame + 36);
    // Handshake frames leave here before the count below, so they never set off the activity
    // report.
    if (protocol == SIM_AMP_SECURITY)
        return security(p, payload, n);
    // The first counted frame of the link: one activity report, no schedule.
    if (protocol >= SIM_AMP_ACL && protocol <= SIM_AMP_SUPERVISION_REPLY && p.frames_in++ == 0) {
        const uint8_t report[2] = {1, 0};
        out.push_back(sim_amp_peer_frame(p, SIM_AMP_ACTIVITY, report, sizeof report));
    }
    switch (protocol) {
    case SIM_AMP_ACL:
        p.acl_in.emplace_back(payload, payload + n);
        if (p.echo_acl)
            out.push_back(sim_amp_peer_frame(p, SIM_AMP_ACL, payload, n));
        break;
    case SIM_AMP_SUPERVISION_REQ:
        ++p.supervision_replies;
        out.push_back(sim_amp_peer_frame(p, SIM_AMP_SUPERVISION_REPLY, nullptr, 0));
        break;
    // Other protocols get no answer and are not counted as refused.
    default: break;
    }
    return out;
}
