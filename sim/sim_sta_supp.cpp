// The scripted stations' supplicant on the simulated adapter's EAPOL primitives.
#include "sim/sim_sta_supp.h"
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include "sim/sim_eapol.h"

namespace {

// Answers an access point's WPA2-PSK handshakes for a scripted station. Start derives the PMK and
// stores both addresses, both RSN elements and the SNonce; receive then takes one frame at a time,
// moving the shared sim_supp state from message 1 (PTK derived) to message 3 (keyed) and on to
// group key updates. Each accepted message yields a reply with a MIC under the current PTK, while
// a refused one leaves the answer empty and returns the reason.
constexpr USHORT SIM_SUPP_BITS = SIM_KEYINFO_PAIRWISE | SIM_KEYINFO_INSTALL | SIM_KEYINFO_ACK | SIM_KEYINFO_MIC |
                                 SIM_KEYINFO_SECURE | SIM_KEYINFO_ERROR | SIM_KEYINFO_REQUEST |
                                 SIM_KEYINFO_ENCRYPTED;

// Echoes the request's version and replay counter, which ties the reply to it. The MIC goes in
// last because it covers the finished frame, and the PTK must already be derived.
std::vector<UCHAR> sim_supp_reply(const sim_supp *s, const sim_eapol_key &in, USHORT bits, const UCHAR *nonce,
                                  const std::vector<UCHAR> &data)
{
    sim_eapol_key k;
    k.version = in.version;
    k.key_info = static_cast<USHORT>(SIM_KEYINFO_VERSION_AES | bits);
    k.replay = in.replay;
    if (nonce)
        std::memcpy(k.nonce, nonce, 32);
    k.data = data;
    std::vector<UCHAR> f = sim_eapol_key_build(k);
    sim_eapol_mic_set(s->ptk, f);
    return f;
}

// The RSN element at the start of the unwrapped key data.
bool sim_supp_rsne_is(const std::vector<UCHAR> &d, const std::vector<UCHAR> &want)
{
    // The length byte excludes the two header bytes: d[1] = 20 needs a 22-byte want. Key data
    // after the element is ignored here.
    return d.size() >= 2 && d[0] == 48 && size_t(d[1]) + 2 <= d.size() && want.size() == size_t(d[1]) + 2 &&
           std::memcmp(d.data(), want.data(), want.size()) == 0;
}

bool sim_supp_open(const sim_supp *s, const UCHAR kek[16], const sim_eapol_key &k, std::vector<UCHAR> *plain)
{
    (void)s;
    // AES key wrap works in 8-byte blocks and adds one for integrity, so 24 bytes is the least and
    // opens to 16.
    if (!(k.key_info & SIM_KEYINFO_ENCRYPTED) || k.data.size() < 24 || k.data.size() % 8)
        return false;
    plain->assign(k.data.size() - 8, 0);
    return sim_aes_unwrap(kek, k.data.data(), k.data.size(), plain->data());
}

} // namespace

// Clears all earlier state first, even when it then fails, so old keys and the old replay counter
// never carry over.
bool sim_supp_start(sim_supp *s, const char *passphrase, const UCHAR *ssid, size_t ssidLength, const UCHAR aa[6],
                    const UCHAR spa[6], const std::vector<UCHAR> &ownRsne, const std::vector<UCHAR> &apRsne,
                    const UCHAR *snonce)
{
    *s = sim_supp{};
    if (!sim_eapol_psk(passphrase, ssid, ssidLength, s->pmk))
        return false;
    std::memcpy(s->aa, aa, 6);
    std::memcpy(s->spa, spa, 6);
    s->own_rsne = ownRsne;
    s->ap_rsne = apRsne;
    if (snonce)
        std::memcpy(s->snonce, snonce, 32);
    else if (RAND_bytes(s->snonce, 32) != 1)
        return false;
    return true;
}

sim_supp_result sim_supp_receive(sim_supp *s, const UCHAR *frame, size_t length, std::vector<UCHAR> *answer)
{
    answer->clear();
    sim_eapol_key k;
    if (!sim_eapol_key_parse(frame, length, &k) || (k.key_info & SIM_KEYINFO_VERSION_MASK) != SIM_KEYINFO_VERSION_AES)
        return SIM_SUPP_MALFORMED;
    // An equal counter is refused too; the first frame may carry any value.
    if (s->replay_seen && k.replay <= s->replay)
        return SIM_SUPP_REPLAY;
    const USHORT bits = k.key_info & SIM_SUPP_BITS;
    std::vector<UCHAR> f(frame, frame + length);
    // Drops bytes behind the key data, so the MIC is computed over the EAPOL-Key frame alone.
    f.resize(SIM_EAPOL_KEY_FIXED + k.data.size());
    if (bits == (SIM_KEYINFO_PAIRWISE | SIM_KEYINFO_ACK)) {
        // Message 1: the PTK from both nonces, message 2 with our RSN element.
        std::memcpy(s->anonce, k.nonce, 32);
        if (!sim_eapol_ptk(s->pmk, s->aa, s->spa, s->anonce, s->snonce, s->ptk))
            return SIM_SUPP_MALFORMED;
        s->got_msg1 = true;
        s->replay = k.replay;
        s->replay_seen = true;
        *answer = sim_supp_reply(s, k, SIM_KEYINFO_PAIRWISE | SIM_KEYINFO_MIC, s->snonce, s->own_rsne);
        return SIM_SUPP_ANSWER;
    }
    const USHORT msg3 = SIM_KEYINFO_PAIRWISE | SIM_KEYINFO_INSTALL | SIM_KEYINFO_ACK | SIM_KEYINFO_MIC |
                        SIM_KEYINFO_SECURE | SIM_KEYINFO_ENCRYPTED;
    const USHORT group1 = SIM_KEYINFO_ACK | SIM_KEYINFO_MIC | SIM_KEYINFO_SECURE | SIM_KEYINFO_ENCRYPTED;
    // The match is exact: one extra masked bit, such as ERROR or REQUEST, makes the frame out of
    // order.
    if (bits != msg3 && bits != group1)
        return SIM_SUPP_OUT_OF_ORDER;
    if (bits == msg3 && !s->got_msg1)
        return SIM_SUPP_OUT_OF_ORDER;
    if (bits == group1 && !s->keyed)
        return SIM_SUPP_OUT_OF_ORDER;
    if (!sim_eapol_mic_check(s->ptk, f))
        return SIM_SUPP_BAD_MIC;
    if (bits == msg3 && std::memcmp(k.nonce, s->anonce, 32) != 0)
        return SIM_SUPP_BAD_ANONCE;
    std::vector<UCHAR> plain;
    // The KEK is bytes 16 to 31 of the PTK, between KCK and TK.
    if (!sim_supp_open(s, s->ptk + 16, k, &plain))
        return SIM_SUPP_BAD_KEY_DATA;
    if (bits == msg3 && !sim_supp_rsne_is(plain, s->ap_rsne)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return SIM_SUPP_BAD_RSNE;
    }
    UCHAR id = 0;
    std::vector<UCHAR> gtk;
    const bool found = sim_eapol_find_gtk(plain, &id, &gtk);
    // The plaintext holds the group key, so it is wiped before either outcome returns.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!found)
        return SIM_SUPP_BAD_KEY_DATA;
    // Taken over only after every check has passed, so a refused message 3 or group message
    // changes neither counter nor GTK.
    s->replay = k.replay;
    s->gtk_id = id;
    s->gtk = std::move(gtk);
    if (bits == msg3) {
        s->keyed = true;
        *answer = sim_supp_reply(s, k, SIM_KEYINFO_PAIRWISE | SIM_KEYINFO_MIC | SIM_KEYINFO_SECURE, nullptr, {});
        return SIM_SUPP_PAIRWISE;
    }
    *answer = sim_supp_reply(s, k, SIM_KEYINFO_MIC | SIM_KEYINFO_SECURE, nullptr, {});
    return SIM_SUPP_GROUP;
}
