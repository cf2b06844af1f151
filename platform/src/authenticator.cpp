// WPA2-PSK authenticator: the four-way and group key handshakes of the
// soft AP, every field a station sent checked against the frame's length.
#include "platform/authenticator.h"
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include "eapol_key.h"

namespace {

using key_frame = plat::eapol_key_frame;
constexpr UCHAR EAPOL_VERSION = 2;
constexpr UCHAR IE_RSN = plat::EAPOL_IE_RSN;
constexpr UCHAR IE_VENDOR = plat::EAPOL_IE_VENDOR;
// The selector of a GTK KDE: the RSN OUI 00-0F-AC, then data type 1.
constexpr UCHAR KDE_GTK_HEAD[4] = {0x00, 0x0F, 0xAC, 0x01};
// The Tx bit of the KDE's key ID byte, just above the two bits that hold the key index.
constexpr UCHAR GTK_TX = 0x04;
// The bits auth_receive compares as one exact pattern for each state. Bits outside this mask, such
// as the descriptor version, play no part in that comparison.
constexpr USHORT KI_DIRECTION = SUPP_KI_PAIRWISE | SUPP_KI_INSTALL | SUPP_KI_ACK | SUPP_KI_MIC | SUPP_KI_SECURE |
                                SUPP_KI_ERROR | SUPP_KI_REQUEST | SUPP_KI_ENCRYPTED;

// The owner's hook takes precedence and has no way to report failure; only the library generator
// can make this return false.
bool random_bytes(auth_session *a, UCHAR *out, size_t n)
{
    if (a->ops.make_random) {
        a->ops.make_random(a->ops.context, out, n);
        return true;
    }
    return RAND_bytes(out, int(n)) == 1;
}

// The pointer leads into the session's own peers, so it must not be used after that peer is
// removed.
auth_peer *find(auth_session *a, const UCHAR sta[6])
{
    for (auth_peer &p : a->peers)
        if (std::memcmp(p.spa, sta, 6) == 0)
            return &p;
    return nullptr;
}

// Records the outcome in the session as well as returning it, so last always matches what
// auth_receive reported.
auth_result done(auth_session *a, auth_result r)
{
    a->last = r;
    return r;
}

// The message just sent awaits its answer: the first send of a step starts
// its count and replay window, each send its timeout.
void await_answer(auth_session *a, auth_peer *p, bool first)
{
    if (first) {
        p->sends = 0;
        // Must run before send_message, which raises replay. With replay at 4 the window opens at
        // 5; the first send carries 5 and a retry 6, and auth_receive then takes an answer to
        // either.
        p->step_replay = p->replay + 1;
    }
    ++p->sends;
    // Without a clock the deadline stays 0, which means no timeout and no retries.
    p->deadline = a->ops.now_ms ? a->ops.now_ms(a->ops.context) + a->retry_timeout_ms : 0;
    if (a->ops.now_ms && !p->deadline)
        p->deadline = 1; // never "none awaited"
}

// Builds, MICs (when the PTK is there) and sends one message.
bool send_message(auth_session *a, auth_peer *p, USHORT info, USHORT keyLength, const UCHAR *nonce,
                  const std::vector<UCHAR> &data)
{
    std::vector<UCHAR> f;
    // The counter is raised before the frame is built, so a failed build or send still uses up its
    // number and no two frames to a peer share one. Message 1 has no MIC bit and passes no key,
    // since no PTK exists yet.
    if (!plat::eapol_build_key_frame(EAPOL_VERSION, info, keyLength, ++p->replay, nonce, data,
                                     (info & SUPP_KI_MIC) ? p->ptk : nullptr, &f))
        return false;
    return a->ops.send_eapol && a->ops.send_eapol(a->ops.context, p->spa, f.data(), f.size());
}

// Key data under the KEK: the elements, the GTK KDE, padding (0xDD then
// zeros) to a multiple of 8 of at least 16, wrapped.
bool wrapped_key_data(const auth_session *a, const auth_peer *p, const std::vector<UCHAR> &elements,
                      std::vector<UCHAR> *out)
{
    std::vector<UCHAR> d = elements;
    d.push_back(IE_VENDOR);
    // Counts the selector, the key ID and reserved bytes and the GTK, but not the type and length
    // bytes themselves.
    d.push_back(UCHAR(4 + 2 + AUTH_GTK_LEN));
    d.insert(d.end(), KDE_GTK_HEAD, KDE_GTK_HEAD + 4);
    d.push_back(UCHAR((a->gtk_index & 0x03) | GTK_TX));
    d.push_back(0);
    d.insert(d.end(), a->gtk, a->gtk + AUTH_GTK_LEN);
    // Data of 46 bytes gets 0xDD and one zero to reach 48; data already a multiple of 8 and long
    // enough gets no padding.
    if (d.size() < 16 || d.size() % 8) {
        d.push_back(IE_VENDOR);
        while (d.size() < 16 || d.size() % 8)
            d.push_back(0);
    }
    // Key wrap puts out one 8-byte block more than it takes in, so 48 bytes become 56.
    out->assign(d.size() + 8, 0);
    // The KEK is the second 16 bytes of the PTK, after the KCK.
    bool ok = auth_aes_wrap(p->ptk + 16, d.data(), d.size(), out->data());
    OPENSSL_cleanse(d.data(), d.size());
    return ok;
}

bool message1(auth_session *a, auth_peer *p, bool first)
{
    // State and deadline are set before the send, so a failed send is still retried when its
    // timeout comes. A retry repeats the same ANonce, which lets a message 2 answering an earlier
    // copy yield the same PTK.
    p->state = AUTH_PEER_MSG1_SENT;
    await_answer(a, p, first);
    return send_message(a, p, SUPP_KI_VERSION_2 | SUPP_KI_PAIRWISE | SUPP_KI_ACK, 16, p->anonce, {});
}

bool message3(auth_session *a, auth_peer *p, bool first)
{
    std::vector<UCHAR> data;
    // Wrapping comes first: if it fails, neither state nor send count has changed. auth_expire
    // relies on that count to notice.
    if (!wrapped_key_data(a, p, a->rsne, &data))
        return false;
    p->state = AUTH_PEER_MSG3_SENT;
    await_answer(a, p, first);
    return send_message(a, p,
                        SUPP_KI_VERSION_2 | SUPP_KI_PAIRWISE | SUPP_KI_INSTALL | SUPP_KI_ACK | SUPP_KI_MIC |
                            SUPP_KI_SECURE | SUPP_KI_ENCRYPTED,
                        16, p->anonce, data);
}

bool group_message1(auth_session *a, auth_peer *p, bool first)
{
    std::vector<UCHAR> data;
    if (!wrapped_key_data(a, p, {}, &data))
        return false;
    p->state = AUTH_PEER_GROUP_SENT;
    await_answer(a, p, first);
    // The pairwise bit is absent, and key length and nonce are empty: this handshake delivers only
    // a GTK, under the PTK already agreed.
    return send_message(a, p, SUPP_KI_VERSION_2 | SUPP_KI_ACK | SUPP_KI_MIC | SUPP_KI_SECURE | SUPP_KI_ENCRYPTED, 0,
                        nullptr, data);
}

auth_result parse(const UCHAR *f, size_t n, key_frame *k)
{
    switch (plat::eapol_parse_key_frame(f, n, k)) {
    case plat::EAPOL_KEY_SHORT:
        return AUTH_ERR_SHORT;
    case plat::EAPOL_KEY_FORMAT:
        return AUTH_ERR_FORMAT;
    case plat::EAPOL_KEY_OK:
        break;
    }
    // AUTH_SENT only means the frame parsed; nothing has been sent at this point.
    return AUTH_SENT;
}

bool mic_holds(const UCHAR kck[16], const key_frame &k) { return plat::eapol_mic_holds(kck, k); }

// Message 2's key data holds the station's RSN element (first element).
bool rsne_matches(const auth_peer *p, const key_frame &k)
{
    // The element's own length byte is checked against the key data before the compare. A length
    // byte of 20 needs 22 bytes of key data; elements after the first are ignored.
    if (k.data_length < 2 || k.data[0] != IE_RSN || size_t(k.data[1]) + 2 > k.data_length)
        return false;
    return p->rsne.size() == size_t(k.data[1]) + 2 && std::memcmp(p->rsne.data(), k.data, p->rsne.size()) == 0;
}

auth_result message2(auth_session *a, auth_peer *p, const key_frame &k)
{
    UCHAR ptk[SUPP_PTK_LEN];
    // Derived into a local buffer, since the station's nonce is unproven until the MIC holds. A
    // frame with a bad MIC therefore leaves the peer's stored PTK untouched.
    if (!supp_derive_ptk(a->pmk, a->aa, p->spa, p->anonce, k.nonce, ptk, SUPP_PTK_LEN))
        return AUTH_ERR_SEND;
    if (!mic_holds(ptk, k)) {
        OPENSSL_cleanse(ptk, sizeof ptk);
        ++p->mic_failures;
        return AUTH_ERR_MIC;
    }
    std::memcpy(p->ptk, ptk, SUPP_PTK_LEN);
    OPENSSL_cleanse(ptk, sizeof ptk);
    // A mismatch leaves the peer waiting for message 2 with its deadline running, so message 1 is
    // sent again on timeout.
    if (!rsne_matches(p, k))
        return AUTH_ERR_RSNE;
    return message3(a, p, true) ? AUTH_SENT : AUTH_ERR_SEND;
}

} // namespace

const char *auth_result_text(auth_result r)
{
    switch (r) {
    case AUTH_SENT: return "answered";
    case AUTH_DONE: return "four-way handshake done";
    case AUTH_GROUP_DONE: return "group key handshake done";
    case AUTH_ERR_SHORT: return "frame too short";
    case AUTH_ERR_FORMAT: return "not an RSN EAPOL-Key frame";
    case AUTH_ERR_PEER: return "no handshake with this station";
    case AUTH_ERR_REPLAY: return "replay counter not the one sent";
    case AUTH_ERR_STATE: return "message out of order";
    case AUTH_ERR_MIC: return "MIC mismatch";
    case AUTH_ERR_RSNE: return "RSN element differs from the association request's";
    case AUTH_ERR_INSTALL: return "key install refused";
    case AUTH_ERR_SEND: return "could not send";
    case AUTH_ERR_TIMEOUT: return "no answer after every retry";
    }
    return "?";
}

bool auth_aes_wrap(const UCHAR kek[16], const UCHAR *in, size_t n, UCHAR *out)
{
    // AES key wrap takes whole 8-byte blocks, at least two of them; out must have room for n + 8
    // bytes.
    if (n < 16 || n % 8)
        return false;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    if (!c)
        return false;
    // OpenSSL refuses wrap ciphers on a context without this flag, so it has to be set before the
    // init call.
    EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    int len = 0, fin = 0;
    bool ok = EVP_EncryptInit_ex(c, EVP_aes_128_wrap(), nullptr, kek, nullptr) == 1 &&
              EVP_EncryptUpdate(c, out, &len, in, int(n)) == 1 && EVP_EncryptFinal_ex(c, out + len, &fin) == 1 &&
              size_t(len + fin) == n + 8;
    EVP_CIPHER_CTX_free(c);
    return ok;
}

bool auth_init(auth_session *a, const UCHAR pmk[SUPP_PMK_LEN], const UCHAR aa[6], const std::vector<UCHAR> &rsne,
               const auth_ops &ops)
{
    // Copied first because random_bytes below already looks for the owner's hook in the session.
    a->ops = ops;
    std::memcpy(a->pmk, pmk, SUPP_PMK_LEN);
    std::memcpy(a->aa, aa, 6);
    a->rsne = rsne;
    a->peers.clear();
    a->gtk_index = 1;
    if (!random_bytes(a, a->gtk, AUTH_GTK_LEN))
        return false;
    return a->ops.install_group && a->ops.install_group(a->ops.context, a->gtk_index, a->gtk, AUTH_GTK_LEN);
}

auth_result auth_peer_start(auth_session *a, const UCHAR sta[6], const std::vector<UCHAR> &staRsne)
{
    // A station that associates again starts over: its old PTK, nonce and counters go before the
    // new entry is made.
    auth_peer_remove(a, sta);
    a->peers.emplace_back();
    auth_peer *p = &a->peers.back();
    std::memcpy(p->spa, sta, 6);
    p->rsne = staRsne;
    if (!random_bytes(a, p->anonce, SUPP_NONCE_LEN))
        return done(a, AUTH_ERR_SEND);
    if (!message1(a, p, true))
        return done(a, AUTH_ERR_SEND);
    return done(a, AUTH_SENT);
}

void auth_peer_remove(auth_session *a, const UCHAR sta[6])
{
    for (auto it = a->peers.begin(); it != a->peers.end(); ++it)
        if (std::memcmp(it->spa, sta, 6) == 0) {
            OPENSSL_cleanse(it->ptk, sizeof it->ptk);
            // Erasing invalidates the iterator, hence the return straight after. An address not in
            // the list changes nothing.
            a->peers.erase(it);
            return;
        }
}

const auth_peer *auth_peer_find(const auth_session *a, const UCHAR sta[6])
{
    return find(const_cast<auth_session *>(a), sta);
}

auth_result auth_receive(auth_session *a, const UCHAR sta[6], const UCHAR *frame, size_t length)
{
    // Checks run from cheap to costly: known station, frame shape, replay window, key bits, then
    // the MIC. A frame refused by any of them leaves state and deadline alone, so the pending
    // message is still resent on timeout.
    auth_peer *p = find(a, sta);
    if (!p)
        return done(a, AUTH_ERR_PEER);
    key_frame k{};
    auth_result r = parse(frame, length, &k);
    if (r != AUTH_SENT)
        return done(a, r);
    // Only the station's side of the exchange: MIC set, never ACK, install,
    // error, request or encrypted data (those start nothing here).
    const USHORT bits = k.info & KI_DIRECTION;
    // An answer to any send of the message awaited.
    if (p->state == AUTH_PEER_KEYED || k.replay < p->step_replay || k.replay > p->replay)
        return done(a, p->state == AUTH_PEER_KEYED && k.replay == p->replay ? AUTH_ERR_STATE : AUTH_ERR_REPLAY);
    // The window has already dropped late duplicates. If message 2 answered counter 5, message 3
    // went out with 6 and the window now starts there, so a second copy of that message 2 ends as
    // AUTH_ERR_REPLAY.
    switch (p->state) {
    case AUTH_PEER_MSG1_SENT:
        if (bits != (SUPP_KI_PAIRWISE | SUPP_KI_MIC))
            return done(a, AUTH_ERR_STATE);
        return done(a, message2(a, p, k));
    case AUTH_PEER_MSG3_SENT:
        // Message 4 differs from message 2 by the secure bit, so one cannot pass for the other.
        if (bits != (SUPP_KI_PAIRWISE | SUPP_KI_MIC | SUPP_KI_SECURE))
            return done(a, AUTH_ERR_STATE);
        if (!mic_holds(p->ptk, k)) {
            ++p->mic_failures;
            return done(a, AUTH_ERR_MIC);
        }
        p->state = AUTH_PEER_KEYED;
        // Stops auth_expire from sending message 3 again.
        p->deadline = 0;
        // The temporal key is bytes 32 to 47 of the PTK, behind the KCK and KEK.
        if (!a->ops.install_pairwise || !a->ops.install_pairwise(a->ops.context, p->spa, p->ptk + 32, 16))
            return done(a, AUTH_ERR_INSTALL);
        return done(a, AUTH_DONE);
    case AUTH_PEER_GROUP_SENT:
        if (bits != (SUPP_KI_MIC | SUPP_KI_SECURE))
            return done(a, AUTH_ERR_STATE);
        if (!mic_holds(p->ptk, k)) {
            ++p->mic_failures;
            return done(a, AUTH_ERR_MIC);
        }
        p->state = AUTH_PEER_KEYED;
        p->deadline = 0;
        return done(a, AUTH_GROUP_DONE);
    case AUTH_PEER_KEYED:
        break;
    }
    return done(a, AUTH_ERR_STATE);
}

auth_result auth_rekey_group(auth_session *a)
{
    UCHAR next[AUTH_GTK_LEN];
    if (!random_bytes(a, next, AUTH_GTK_LEN))
        return done(a, AUTH_ERR_SEND);
    // Alternates between indexes 1 and 2, so the new key does not take the slot of the one
    // stations still hold.
    const ULONG index = a->gtk_index == 1 ? 2 : 1;
    if (!a->ops.install_group || !a->ops.install_group(a->ops.context, index, next, AUTH_GTK_LEN)) {
        OPENSSL_cleanse(next, sizeof next);
        return done(a, AUTH_ERR_INSTALL);
    }
    // Reached only once the install was accepted; a refused one leaves the session on its old key
    // and index.
    std::memcpy(a->gtk, next, AUTH_GTK_LEN);
    OPENSSL_cleanse(next, sizeof next);
    a->gtk_index = index;
    auth_result r = AUTH_SENT;
    // A peer still at message 1 is passed over because its message 3 will wrap the new GTK anyway.
    // One failed send does not keep the others from getting theirs.
    for (auth_peer &p : a->peers)
        if (p.state == AUTH_PEER_KEYED || p.state == AUTH_PEER_GROUP_SENT)
            if (!group_message1(a, &p, true) && r == AUTH_SENT)
                r = AUTH_ERR_SEND;
    return done(a, r);
}

ULONGLONG auth_next_deadline(const auth_session *a)
{
    // Zero stands for no deadline, both in a peer and in the result, so it must never win the
    // minimum.
    ULONGLONG due = 0;
    for (const auth_peer &p : a->peers)
        if (p.deadline && (!due || p.deadline < due))
            due = p.deadline;
    return due;
}

auth_result auth_expire(auth_session *a, std::vector<std::array<UCHAR, 6>> *gaveUp)
{
    if (!a->ops.now_ms)
        return AUTH_SENT;
    const ULONGLONG now = a->ops.now_ms(a->ops.context);
    auth_result r = AUTH_SENT;
    // Stepped by hand because erasing a peer yields the next iterator itself.
    for (auto it = a->peers.begin(); it != a->peers.end();) {
        auth_peer &p = *it;
        if (!p.deadline || p.deadline > now) {
            ++it;
            continue;
        }
        // The first send counts too: with retries at 3 a message goes out four times, and the
        // timeout after the fourth drops the peer.
        if (p.sends > a->retries) {
            // The caller may pass null. The list is the only place a dropped station shows, as the
            // returned result covers failed sends alone.
            if (gaveUp) {
                std::array<UCHAR, 6> m;
                std::memcpy(m.data(), p.spa, 6);
                gaveUp->push_back(m);
            }
            OPENSSL_cleanse(p.ptk, sizeof p.ptk);
            it = a->peers.erase(it);
            continue;
        }
        // message3 and group_message1 can fail before await_answer; an unchanged count reveals
        // that, and the attempt is then counted below. Otherwise the expired deadline would stay
        // and the retries would never run out.
        const int before = p.sends;
        bool sent = true;
        switch (p.state) {
        case AUTH_PEER_MSG1_SENT: sent = message1(a, &p, false); break;
        case AUTH_PEER_MSG3_SENT: sent = message3(a, &p, false); break;
        case AUTH_PEER_GROUP_SENT: sent = group_message1(a, &p, false); break;
        case AUTH_PEER_KEYED: p.deadline = 0; break;
        }
        // A send that failed before it went still counts; its timeout
        // brings the next.
        if (p.state != AUTH_PEER_KEYED && p.sends == before)
            await_answer(a, &p, false);
        if (!sent && r == AUTH_SENT)
            r = AUTH_ERR_SEND;
        ++it;
    }
    return done(a, r);
}
