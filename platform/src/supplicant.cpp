// WPA2-PSK supplicant: PSK, PTK, MICs and key unwrap on libcrypto; the
// four-way and group-key handshakes on top, every received field checked
// against the frame's length before it is read.
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include "platform/supplicant.h"
#include "eapol_key.h"

namespace {

using plat::eapol_parse_key_frame;
using key_frame = plat::eapol_key_frame;
constexpr UCHAR IE_RSN = plat::EAPOL_IE_RSN;
constexpr UCHAR IE_VENDOR = plat::EAPOL_IE_VENDOR;
constexpr UCHAR OUI_RSN[3] = {0x00, 0x0F, 0xAC};
constexpr UCHAR KDE_GTK = 1;

// The success value is SUPP_SENT, which here only means "no error so far"; nothing has been sent
// yet. The helpers below share this convention, so callers compare against SUPP_SENT and pass
// anything else on.
supp_result parse_key_frame(const UCHAR *frame, size_t length, key_frame *k)
{
    switch (eapol_parse_key_frame(frame, length, k)) {
    case plat::EAPOL_KEY_SHORT:
        return SUPP_ERR_SHORT;
    case plat::EAPOL_KEY_FORMAT:
        return SUPP_ERR_FORMAT;
    case plat::EAPOL_KEY_OK:
        break;
    }
    // Error reports and requests are the supplicant's to send, never to take.
    if (k->info & (SUPP_KI_ERROR | SUPP_KI_REQUEST))
        return SUPP_ERR_FORMAT;
    return SUPP_SENT;
}

// The start of the PTK is the KCK. The 16 bytes after it are the KEK used to unwrap key data, and
// the 16 from offset 32 are the key handed to install_pairwise.
bool mic_matches(const supp_session *s, const key_frame &k) { return plat::eapol_mic_holds(s->ptk, k); }

// Builds and sends an answer: key information, replay counter, nonce (or
// zero), key data; MIC with the KCK.
bool send_answer(supp_session *s, UCHAR version, USHORT info, ULONGLONG replay, const UCHAR *nonce,
                 const std::vector<UCHAR> &data)
{
    std::vector<UCHAR> f;
    if (!plat::eapol_build_key_frame(version, info, 0, replay, nonce, data, s->ptk, &f))
        return false;
    // A session without a send_eapol callback counts as a failed send, so the handshake reports
    // SUPP_ERR_SEND.
    return s->ops.send_eapol && s->ops.send_eapol(s->ops.context, s->aa, f.data(), f.size());
}

// The decrypted key data: the RSN element and the GTK KDE.
struct key_data {
    // Both pointers point into the buffer that was parsed and stay valid only as long as it does.
    // rsne starts at the element's id byte and its length includes the two header bytes; gtk
    // points at the bare key.
    const UCHAR *rsne = nullptr;
    size_t rsne_length = 0;
    const UCHAR *gtk = nullptr;
    size_t gtk_length = 0;
    ULONG gtk_index = 0;
};

// Walks id/length elements and skips those it does not know. Of several RSN elements the first is
// kept; of several GTK KDEs the last one wins. A missing element is not an error here, so callers
// test for null.
supp_result parse_key_data(const UCHAR *p, size_t n, key_data *d)
{
    size_t i = 0;
    while (i < n) {
        // Padding: 0xDD then zeros to the end.
        if (p[i] == IE_VENDOR && (i + 1 == n || p[i + 1] == 0)) {
            for (size_t j = i + 1; j < n; ++j)
                if (p[j])
                    return SUPP_ERR_KEY_DATA;
            break;
        }
        // The order matters: the length byte at i + 1 is read only once the first test has shown
        // that it lies inside the buffer.
        if (i + 2 > n || i + 2 + p[i + 1] > n)
            return SUPP_ERR_KEY_DATA;
        size_t len = p[i + 1];
        const UCHAR *e = p + i;
        if (e[0] == IE_RSN && !d->rsne) {
            d->rsne = e;
            d->rsne_length = len + 2;
        } else if (e[0] == IE_VENDOR && len >= 4 && std::memcmp(e + 2, OUI_RSN, 3) == 0 && e[5] == KDE_GTK) {
            // GTK KDE: key id byte, reserved byte, the key.
            if (len < 6 + 5 || len - 6 > SUPP_GTK_MAX)
                return SUPP_ERR_KEY_DATA;
            // Of the KDE's length, 6 bytes are not key: OUI (3), type (1), key id (1) and reserved
            // (1). With len = 22 the key is 16 bytes and starts at e + 8, after the two header
            // bytes as well. Only the low two bits of the key id byte are the index, so it ranges
            // from 0 to 3.
            d->gtk_index = e[6] & 0x03;
            d->gtk = e + 8;
            d->gtk_length = len - 6;
        }
        i += 2 + len;
    }
    return SUPP_SENT;
}

// AES key wrap adds one 8-byte check block, so the plaintext is 8 bytes shorter: 56 bytes of key
// data give 48. The smallest wrapped input is 24 bytes, and key data that is not marked encrypted
// is refused.
supp_result unwrap_key_data(const supp_session *s, const key_frame &k, std::vector<UCHAR> *plain)
{
    if (!(k.info & SUPP_KI_ENCRYPTED) || k.data_length < 24 || k.data_length % 8)
        return SUPP_ERR_KEY_DATA;
    plain->assign(k.data_length - 8, 0);
    if (!supp_aes_unwrap(s->ptk + 16, 16, k.data, k.data_length, plain->data()))
        return SUPP_ERR_KEY_DATA;
    return SUPP_SENT;
}

// Records the outcome in s->last and returns it, for success as well as for errors, so that each
// exit from a handler can be a single return.
supp_result fail(supp_session *s, supp_result r)
{
    s->last = r;
    return r;
}

supp_result message1(supp_session *s, const key_frame &k)
{
    // Message 1 carries no MIC, so only the replay counter is checked, and only once an earlier
    // message has set one. An equal counter is refused too.
    if (s->replay_valid && k.replay <= s->replay)
        return fail(s, SUPP_ERR_REPLAY);
    // A repeated message 1 with the same ANonce keeps the SNonce.
    if (s->state == SUPP_IDLE || std::memcmp(s->anonce, k.nonce, SUPP_NONCE_LEN) != 0) {
        if (s->ops.make_nonce)
            s->ops.make_nonce(s->ops.context, s->snonce);
        else if (RAND_bytes(s->snonce, SUPP_NONCE_LEN) != 1)
            return fail(s, SUPP_ERR_SEND);
    }
    std::memcpy(s->anonce, k.nonce, SUPP_NONCE_LEN);
    // The PTK must exist before the answer is built, since message 2 already carries a MIC made
    // with its KCK.
    if (!supp_derive_ptk(s->pmk, s->aa, s->spa, s->anonce, s->snonce, s->ptk, SUPP_PTK_LEN))
        return fail(s, SUPP_ERR_SEND);
    s->replay = k.replay;
    s->replay_valid = true;
    s->state = SUPP_GOT_MSG1;
    if (!send_answer(s, k.version, SUPP_KI_VERSION_2 | SUPP_KI_PAIRWISE | SUPP_KI_MIC, k.replay, s->snonce,
                     s->own_rsne))
        return fail(s, SUPP_ERR_SEND);
    return fail(s, SUPP_SENT);
}

// A MIC-checked frame's key data, unwrapped and parsed into *d (which
// points into *plain); the replay counter moves on once the MIC holds.
// SUPP_SENT when all went well.
supp_result open_key_data(supp_session *s, const key_frame &k, std::vector<UCHAR> *plain, key_data *d)
{
    if (!mic_matches(s, k)) {
        ++s->mic_failures;
        return SUPP_ERR_MIC;
    }
    // Moved only after the MIC holds, so a frame made without the key cannot push the counter up.
    // A frame that fails in a later step has still used up its counter, and the next one must be
    // higher.
    s->replay = k.replay;
    supp_result r = unwrap_key_data(s, k, plain);
    if (r != SUPP_SENT)
        return r;
    return parse_key_data(plain->data(), plain->size(), d);
}

supp_result message3(supp_session *s, const key_frame &k)
{
    if (s->state == SUPP_IDLE)
        return fail(s, SUPP_ERR_STATE);
    // replay_valid needs no test here: leaving SUPP_IDLE means message1 has set the counter.
    if (k.replay <= s->replay)
        return fail(s, SUPP_ERR_REPLAY);
    if (std::memcmp(s->anonce, k.nonce, SUPP_NONCE_LEN) != 0)
        return fail(s, SUPP_ERR_ANONCE);
    std::vector<UCHAR> plain;
    key_data d;
    supp_result r = open_key_data(s, k, &plain, &d);
    if (r != SUPP_SENT)
        return fail(s, r);
    // The whole element is compared, id and length bytes included, so ap_rsne must hold them too.
    // Lengths are compared first, which keeps memcmp inside both buffers.
    if (!d.rsne || d.rsne_length != s->ap_rsne.size() || std::memcmp(d.rsne, s->ap_rsne.data(), d.rsne_length))
        return fail(s, SUPP_ERR_RSNE);
    if (!d.gtk)
        return fail(s, SUPP_ERR_KEY_DATA);
    // Message 4 goes out before the pairwise key is installed, since the access point still
    // expects it without encryption under the new key.
    if (!send_answer(s, k.version, SUPP_KI_VERSION_2 | SUPP_KI_PAIRWISE | SUPP_KI_MIC | SUPP_KI_SECURE, k.replay,
                     nullptr, {}))
        return fail(s, SUPP_ERR_SEND);
    s->state = SUPP_PTK_DONE;
    s->ptk_valid = true;
    if (!s->ops.install_pairwise || !s->ops.install_pairwise(s->ops.context, s->aa, s->ptk + 32, 16))
        return fail(s, SUPP_ERR_INSTALL);
    if (!s->ops.install_group || !s->ops.install_group(s->ops.context, d.gtk_index, d.gtk, d.gtk_length, k.rsc))
        return fail(s, SUPP_ERR_INSTALL);
    s->gtk_index = d.gtk_index;
    s->gtk_valid = true;
    return fail(s, SUPP_DONE);
}

// Replaces the group key after a finished four-way handshake, using the PTK from it for both the
// MIC and the unwrapping. The answer leaves out the pairwise bit, which marks it as a group
// message.
supp_result group1(supp_session *s, const key_frame &k)
{
    if (s->state != SUPP_PTK_DONE)
        return fail(s, SUPP_ERR_STATE);
    if (k.replay <= s->replay)
        return fail(s, SUPP_ERR_REPLAY);
    std::vector<UCHAR> plain;
    key_data d;
    supp_result r = open_key_data(s, k, &plain, &d);
    if (r != SUPP_SENT)
        return fail(s, r);
    if (!d.gtk)
        return fail(s, SUPP_ERR_KEY_DATA);
    if (!send_answer(s, k.version, SUPP_KI_VERSION_2 | SUPP_KI_MIC | SUPP_KI_SECURE, k.replay, nullptr, {}))
        return fail(s, SUPP_ERR_SEND);
    if (!s->ops.install_group || !s->ops.install_group(s->ops.context, d.gtk_index, d.gtk, d.gtk_length, k.rsc))
        return fail(s, SUPP_ERR_INSTALL);
    s->gtk_index = d.gtk_index;
    s->gtk_valid = true;
    return fail(s, SUPP_DONE);
}

} // namespace

// ---- Primitives ---------------------------------------------------------------------------
bool supp_psk_from_passphrase(const char *passphrase, const UCHAR *ssid, size_t ssidLength, UCHAR pmk[SUPP_PMK_LEN])
{
    // A null passphrase counts as length 0 and is refused by the minimum of 8. An empty SSID is
    // accepted.
    size_t n = passphrase ? std::strlen(passphrase) : 0;
    if (n < 8 || n > 63 || ssidLength > 32)
        return false;
    return PKCS5_PBKDF2_HMAC_SHA1(passphrase, int(n), ssid, int(ssidLength), 4096, int(SUPP_PMK_LEN), pmk) == 1;
}

bool supp_prf(const UCHAR *key, size_t keyLength, const char *label, const UCHAR *data, size_t dataLength,
              UCHAR *out, size_t outLength)
{
    size_t labelLength = std::strlen(label);
    // HMAC input: label, a zero byte, the data, and a counter in the last byte that is rewritten
    // each round.
    std::vector<UCHAR> in(labelLength + 1 + dataLength + 1);
    std::memcpy(in.data(), label, labelLength);
    in[labelLength] = 0;
    if (dataLength)
        std::memcpy(&in[labelLength + 1], data, dataLength);
    // Each round yields 20 bytes and the last is cut to fit: 48 bytes take 20 + 20 + 8. The
    // counter is one byte, so outputs must stay within 256 rounds, or 5120 bytes. On failure, out
    // may already be partly written.
    for (size_t done = 0, i = 0; done < outLength; ++i) {
        in.back() = UCHAR(i);
        UCHAR block[20];
        unsigned int blockLength = 0;
        if (!HMAC(EVP_sha1(), key, int(keyLength), in.data(), in.size(), block, &blockLength) || blockLength != 20)
            return false;
        size_t take = outLength - done < 20 ? outLength - done : 20;
        std::memcpy(out + done, block, take);
        done += take;
    }
    return true;
}

bool supp_derive_ptk(const UCHAR pmk[SUPP_PMK_LEN], const UCHAR aa[6], const UCHAR spa[6],
                     const UCHAR anonce[SUPP_NONCE_LEN], const UCHAR snonce[SUPP_NONCE_LEN], UCHAR *ptk,
                     size_t ptkLength)
{
    UCHAR data[6 + 6 + SUPP_NONCE_LEN + SUPP_NONCE_LEN];
    // Addresses and nonces each go in smaller first, compared as unsigned bytes. Both ends
    // therefore hash the same input and get the same PTK, whichever role they play.
    bool aaFirst = std::memcmp(aa, spa, 6) < 0;
    std::memcpy(data, aaFirst ? aa : spa, 6);
    std::memcpy(data + 6, aaFirst ? spa : aa, 6);
    bool anFirst = std::memcmp(anonce, snonce, SUPP_NONCE_LEN) < 0;
    std::memcpy(data + 12, anFirst ? anonce : snonce, SUPP_NONCE_LEN);
    std::memcpy(data + 12 + SUPP_NONCE_LEN, anFirst ? snonce : anonce, SUPP_NONCE_LEN);
    return supp_prf(pmk, SUPP_PMK_LEN, "Pairwise key expansion", data, sizeof data, ptk, ptkLength);
}

// The MIC is the start of the 20-byte HMAC-SHA1. The frame is hashed exactly as given, so its MIC
// field must already be zeroed by the caller.
bool supp_eapol_mic(const UCHAR kck[16], const UCHAR *frame, size_t length, UCHAR mic[SUPP_MIC_LEN])
{
    UCHAR full[20];
    unsigned int n = 0;
    if (!HMAC(EVP_sha1(), kck, 16, frame, length, full, &n) || n != 20)
        return false;
    std::memcpy(mic, full, SUPP_MIC_LEN);
    return true;
}

bool supp_aes_unwrap(const UCHAR *kek, size_t kekLength, const UCHAR *in, size_t length, UCHAR *out)
{
    const EVP_CIPHER *c = kekLength == 16   ? EVP_aes_128_wrap()
                          : kekLength == 24 ? EVP_aes_192_wrap()
                          : kekLength == 32 ? EVP_aes_256_wrap()
                                            : nullptr;
    if (!c || length < 24 || length % 8)
        return false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    // libcrypto wants this flag set before a wrap-mode cipher is initialised.
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    int n = 0, m = 0;
    // The null IV selects the standard check value, which unwrapping verifies; a wrong KEK or
    // altered data therefore fails here. out needs room for length - 8 bytes.
    bool ok = EVP_DecryptInit_ex(ctx, c, nullptr, kek, nullptr) == 1 &&
              EVP_DecryptUpdate(ctx, out, &n, in, int(length)) == 1 && EVP_DecryptFinal_ex(ctx, out + n, &m) == 1 &&
              size_t(n + m) == length - 8;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// ---- The supplicant -------------------------------------------------------------------------
const char *supp_result_text(supp_result r)
{
    switch (r) {
    case SUPP_SENT: return "answered";
    case SUPP_DONE: return "keys installed";
    case SUPP_ERR_SHORT: return "frame shorter than it says";
    case SUPP_ERR_FORMAT: return "not an RSN EAPOL-Key frame of version 2";
    case SUPP_ERR_REPLAY: return "replay counter not above the last";
    case SUPP_ERR_STATE: return "message not expected now";
    case SUPP_ERR_ANONCE: return "ANonce differs from message 1";
    case SUPP_ERR_MIC: return "MIC failure";
    case SUPP_ERR_RSNE: return "RSN element differs from the beacon's";
    case SUPP_ERR_KEY_DATA: return "key data malformed";
    case SUPP_ERR_INSTALL: return "key installation refused";
    case SUPP_ERR_SEND: return "answer not sent";
    }
    return "?";
}

void supp_start(supp_session *s, const UCHAR pmk[SUPP_PMK_LEN], const UCHAR aa[6], const UCHAR spa[6],
                const std::vector<UCHAR> &ownRsne, const std::vector<UCHAR> &apRsne)
{
    // The callbacks survive the reset, so they may be set before the start. The other arguments
    // must not point into *s, because it is cleared before they are copied.
    supp_ops ops = s->ops;
    OPENSSL_cleanse(s->ptk, sizeof s->ptk);
    *s = supp_session{};
    s->ops = ops;
    std::memcpy(s->pmk, pmk, SUPP_PMK_LEN);
    std::memcpy(s->aa, aa, 6);
    std::memcpy(s->spa, spa, 6);
    s->own_rsne = ownRsne;
    s->ap_rsne = apRsne;
}

supp_result supp_receive(supp_session *s, const UCHAR *frame, size_t length)
{
    key_frame k{};
    supp_result r = parse_key_frame(frame, length, &k);
    if (r != SUPP_SENT)
        return fail(s, r);
    // These four bits tell the messages apart; encrypted and secure are tested separately.
    // Pairwise with MIC but no ACK, as in the supplicant's own messages 2 and 4, matches no case
    // and ends as a format error.
    USHORT kind = k.info & (SUPP_KI_PAIRWISE | SUPP_KI_ACK | SUPP_KI_MIC | SUPP_KI_INSTALL);
    if (kind == (SUPP_KI_PAIRWISE | SUPP_KI_ACK))
        return message1(s, k);
    if (kind == (SUPP_KI_PAIRWISE | SUPP_KI_ACK | SUPP_KI_MIC | SUPP_KI_INSTALL) && (k.info & SUPP_KI_ENCRYPTED))
        return message3(s, k);
    if (kind == (SUPP_KI_ACK | SUPP_KI_MIC) && (k.info & SUPP_KI_SECURE))
        return group1(s, k);
    return fail(s, SUPP_ERR_FORMAT);
}
