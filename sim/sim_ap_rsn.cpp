// The scripted access point's WPA2-PSK authenticator (see sim_ap_rsn.h).
#include "sim/sim_ap_rsn.h"
#include <openssl/rand.h>
#include <cstring>
#include <mutex>
#include "platform/control.h"
#include "platform/ke.h"
#include "sim/sim_ap.h"
#include "sim/sim_crypto.h"
#include "sim/sim_eapol.h"

namespace {

// The message a station owes us an answer to.
enum rsn_pending : UCHAR { RSN_NONE = 0, RSN_MSG1 = 1, RSN_MSG3 = 2, RSN_GROUP1 = 3 };

// One record per station address. It is made at association and erased on leaving, on a time-out
// or on an RSN element mismatch, so keys, nonce and packet counters always go together.
struct rsn_sta {
    UCHAR mac[6];
    std::vector<UCHAR> rsn_ie;      // from its (re)association request
    rsn_pending pending = RSN_NONE;
    UCHAR sends = 0;                // of the pending message
    ULONGLONG first_replay = 0;     // replay counters of the pending message's sends
    ULONGLONG replay = 0;           // the last replay counter used
    bool replay_used = false;
    ULONGLONG deadline_us = 0;
    UCHAR anonce[32]{};
    // Bytes 0-15 key the MIC, 16-31 wrap key data and 32-47 are the CCMP temporal key.
    UCHAR ptk[48]{};                // KCK, KEK, TK
    bool keyed = false;
    ULONGLONG tx_pn = 0;
    ULONGLONG rx_pn = 0;
    // Without this flag a first frame with packet number 0 would count as a replay, since rx_pn
    // also starts at 0.
    bool rx_pn_set = false;
};

const UCHAR kSnapEapol[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};

struct rsn_counts {
    ULONG eapol_sent, eapol_heard, mic_failures, unexpected, done, group_done, timeouts;
    ULONG ccmp_tx, ccmp_rx, replays, unkeyed_dropped, undecryptable;
};

// What is done after the lock is let go.
struct rsn_action {
    // SEND uses eapol, DEAUTH uses reason and KEYED uses tk. Actions are queued because the
    // callbacks may come back into functions here that take the same non-recursive lock.
    enum { SEND, DEAUTH, KEYED } kind;
    UCHAR sta[6];
    std::vector<UCHAR> eapol;
    USHORT reason = 0;
    UCHAR tk[16]{};
};

} // namespace

// The lock guards the station list, the group keys, the counters and dying; p, ops and pmk do not
// change after creation.
struct sim_ap_rsn {
    sim_ap_rsn_params p;
    sim_ap_rsn_ops ops{};
    std::mutex lock;
    UCHAR pmk[32]{};
    std::vector<rsn_sta> stas;
    // The GTK frames go out under, and the one a group key handshake is
    // handing out (it takes over once no station still owes an answer).
    UCHAR gtk[16]{};
    UCHAR gtk_id = 1;
    // The last packet number used with gtk; sending increments it first, so a new key's first
    // frame carries 1.
    ULONGLONG group_pn = 0;
    bool rekeying = false;
    UCHAR next_gtk[16]{};
    UCHAR next_id = 2;
    rsn_counts n{};
    KTIMER timer{};
    KDPC dpc{};
    bool dying = false;
};

namespace {

// The pointer leads into the vector, so adding or erasing a station makes it invalid. Call with
// the lock held.
rsn_sta *find(sim_ap_rsn *r, const UCHAR *mac)
{
    for (rsn_sta &s : r->stas)
        if (std::memcmp(s.mac, mac, 6) == 0)
            return &s;
    return nullptr;
}

void forget(sim_ap_rsn *r, const UCHAR *mac)
{
    for (size_t i = 0; i < r->stas.size(); ++i)
        if (std::memcmp(r->stas[i].mac, mac, 6) == 0) {
            r->stas.erase(r->stas.begin() + static_cast<long>(i));
            return;
        }
}

// Lowest byte first: 0x0102 becomes 02 01 followed by six zero bytes.
void put_rsc(UCHAR rsc[8], ULONGLONG pn)
{
    for (int i = 0; i < 8; ++i)
        rsc[i] = static_cast<UCHAR>(pn >> (8 * i));
}

// The GTK the group handshake hands out: the next one while rekeying.
const UCHAR *gtk_out(const sim_ap_rsn *r, UCHAR *id)
{
    *id = r->rekeying ? r->next_id : r->gtk_id;
    return r->rekeying ? r->next_gtk : r->gtk;
}

// Builds (and counts) the pending message of s under a fresh replay counter.
std::vector<UCHAR> build_pending(sim_ap_rsn *r, rsn_sta &s)
{
    // Counters run on across a station's messages. If message 1 was sent twice with 0 and 1,
    // message 3 starts at 2 and first_replay becomes 2, so a late answer to message 1 no longer
    // matches.
    s.replay = s.replay_used ? s.replay + 1 : 0;
    s.replay_used = true;
    if (s.sends == 0)
        s.first_replay = s.replay;
    s.sends++;
    s.deadline_us = plat_clock_now_us() + ULONGLONG(r->p.timeout_ms) * 1000;
    r->n.eapol_sent++;
    sim_eapol_key k;
    k.replay = s.replay;
    // Message 1 carries no MIC and no key data, because there is no PTK until the station's nonce
    // arrives.
    if (s.pending == RSN_MSG1) {
        k.key_info = SIM_KEYINFO_VERSION_AES | SIM_KEYINFO_PAIRWISE | SIM_KEYINFO_ACK;
        k.key_length = 16;
        std::memcpy(k.nonce, s.anonce, 32);
        return sim_eapol_key_build(k);
    }
    UCHAR id;
    const UCHAR *gtk = gtk_out(r, &id);
    std::vector<UCHAR> plain;
    if (s.pending == RSN_MSG3) {
        k.key_info = SIM_KEYINFO_VERSION_AES | SIM_KEYINFO_PAIRWISE | SIM_KEYINFO_INSTALL | SIM_KEYINFO_ACK |
                     SIM_KEYINFO_MIC | SIM_KEYINFO_SECURE | SIM_KEYINFO_ENCRYPTED;
        k.key_length = 16;
        std::memcpy(k.nonce, s.anonce, 32);
        // Message 3 puts the access point's own RSN element before the GTK, so the station can
        // compare it with the one in the beacon.
        plain = r->p.rsn_ie;
    } else {
        k.key_info = SIM_KEYINFO_VERSION_AES | SIM_KEYINFO_ACK | SIM_KEYINFO_MIC | SIM_KEYINFO_SECURE |
                     SIM_KEYINFO_ENCRYPTED;
    }
    // A new GTK starts at packet number 0; the one in use tells where it is.
    put_rsc(k.rsc, gtk == r->gtk ? r->group_pn : 0);
    const std::vector<UCHAR> kde = sim_eapol_gtk_kde(id, gtk, 16);
    plain.insert(plain.end(), kde.begin(), kde.end());
    sim_eapol_pad(plain);
    // AES key wrap works on whole 8-byte blocks and adds one: 46 bytes of key data padded to 48
    // wrap to 56.
    k.data.resize(plain.size() + 8);
    if (!sim_aes_wrap(s.ptk + 16, plain.data(), plain.size(), k.data.data()))
        k.data.clear();
    std::vector<UCHAR> f = sim_eapol_key_build(k);
    // The MIC goes in last because it covers the finished frame, wrapped key data included.
    sim_eapol_mic_set(s.ptk, f);
    return f;
}

// Makes what the station's pending message and queues its first send. Zeroing sends makes
// build_pending open a new replay range. The caller holds the lock and calls rearm afterwards, as
// the deadline has changed.
void start(sim_ap_rsn *r, rsn_sta &s, rsn_pending what, std::vector<rsn_action> &out)
{
    s.pending = what;
    s.sends = 0;
    rsn_action a{rsn_action::SEND, {}, build_pending(r, s), 0, {}};
    std::memcpy(a.sta, s.mac, 6);
    out.push_back(std::move(a));
}

// The new GTK takes over once no station still owes a group answer.
void settle_rekey(sim_ap_rsn *r)
{
    if (!r->rekeying)
        return;
    // With no stations at all the loop finds nobody to wait for, and the new key takes over at
    // once.
    for (const rsn_sta &s : r->stas)
        if (s.pending == RSN_GROUP1)
            return;
    std::memcpy(r->gtk, r->next_gtk, 16);
    r->gtk_id = r->next_id;
    // Packet numbers count per key, so the new GTK starts afresh, matching the receive counter of
    // 0 that was announced with it.
    r->group_pn = 0;
    r->rekeying = false;
}

// One timer serves all stations and is set to the earliest deadline; first stays 0 when nothing is
// pending. Call it with the lock held after any change to pending messages or stations.
void rearm(sim_ap_rsn *r)
{
    ULONGLONG first = 0;
    for (const rsn_sta &s : r->stas)
        if (s.pending != RSN_NONE && (first == 0 || s.deadline_us < first))
            first = s.deadline_us;
    if (first == 0 || r->dying) {
        KeCancelTimer(&r->timer);
        return;
    }
    const ULONGLONG now = plat_clock_now_us();
    LARGE_INTEGER due;
    // A negative due time is relative, in units of 100 ns: 1500 us left gives -15000. A deadline
    // already past gives -1, which fires almost at once.
    due.QuadPart = -static_cast<LONGLONG>(first > now ? (first - now) * 10 : 1);
    KeSetTimer(&r->timer, due, &r->dpc);
}

// Runs the queued actions in order, without the lock. Each holds its own copy of address and key,
// so it does not matter if the station's record is gone by now.
void run(sim_ap_rsn *r, std::vector<rsn_action> &acts)
{
    for (rsn_action &a : acts) {
        switch (a.kind) {
        case rsn_action::SEND:
            r->ops.send_eapol(r->ops.ctx, a.sta, a.eapol);
            break;
        case rsn_action::DEAUTH:
            r->ops.deauth(r->ops.ctx, a.sta, a.reason);
            break;
        case rsn_action::KEYED:
            r->ops.keyed(r->ops.ctx, a.sta, a.tk);
            break;
        }
    }
}

// Sends again what is unanswered, or gives up on the station.
void timeout_dpc(KDPC *, PVOID ctx, PVOID, PVOID)
{
    auto *r = static_cast<sim_ap_rsn *>(ctx);
    std::vector<rsn_action> acts;
    {
        std::lock_guard<std::mutex> g(r->lock);
        if (r->dying)
            return;
        const ULONGLONG now = plat_clock_now_us();
        for (size_t i = 0; i < r->stas.size();) {
            rsn_sta &s = r->stas[i];
            if (s.pending == RSN_NONE || s.deadline_us > now) {
                ++i;
                continue;
            }
            // sends includes the first transmission. With 4 tries 1000 ms apart there are three
            // repeats, and the station is given up about 4 seconds after the first send.
            if (s.sends < r->p.tries) {
                rsn_action a{rsn_action::SEND, {}, build_pending(r, s), 0, {}};
                std::memcpy(a.sta, s.mac, 6);
                acts.push_back(std::move(a));
                ++i;
                continue;
            }
            // Four-way handshake time-out (15), group key handshake time-out (16).
            rsn_action a{rsn_action::DEAUTH, {}, {}, static_cast<USHORT>(s.pending == RSN_GROUP1 ? 16 : 15), {}};
            std::memcpy(a.sta, s.mac, 6);
            acts.push_back(std::move(a));
            r->n.timeouts++;
            // s refers into the vector, so address and reason were copied before this. The index
            // stays, because the next record moves into this slot.
            r->stas.erase(r->stas.begin() + static_cast<long>(i));
        }
        // The station just given up may have been the last one holding back the new GTK.
        settle_rekey(r);
        rearm(r);
    }
    run(r, acts);
}

// The first RSN element in a station's key data.
bool key_data_rsn(const std::vector<UCHAR> &d, std::vector<UCHAR> *ie)
{
    for (size_t i = 0; i + 2 <= d.size();) {
        const size_t len = d[i + 1];
        if (i + 2 + len > d.size())
            return false;
        // 48 is the RSN element's ID. The copy includes ID and length, so it can be compared
        // directly with the element from the association request.
        if (d[i] == 48) {
            ie->assign(d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(i + 2 + len));
            return true;
        }
        i += 2 + len;
    }
    return false;
}

// Whether a replay counter answers one of the pending message's sends.
bool replay_ok(const rsn_sta &s, ULONGLONG replay) { return replay >= s.first_replay && replay <= s.replay; }

// One EAPOL frame from a station (lock held).
void on_eapol(sim_ap_rsn *r, const UCHAR *mac, const UCHAR *p, size_t n, std::vector<rsn_action> &acts)
{
    r->n.eapol_heard++;
    rsn_sta *s = find(r, mac);
    sim_eapol_key k;
    // A station's answers carry a MIC and never the ACK bit, which marks frames that expect a
    // reply. Key requests from stations are not served and count as unexpected.
    if (!s || !sim_eapol_key_parse(p, n, &k) || (k.key_info & SIM_KEYINFO_VERSION_MASK) != SIM_KEYINFO_VERSION_AES ||
        !(k.key_info & SIM_KEYINFO_MIC) || (k.key_info & (SIM_KEYINFO_ACK | SIM_KEYINFO_REQUEST))) {
        r->n.unexpected++;
        return;
    }
    // The MIC covers the frame as the EAPOL header bounds it.
    const size_t len = size_t(4) + static_cast<size_t>(p[2] << 8 | p[3]);
    // A body length of 0x0075 gives 4 + 117 = 121 bytes; anything after that is left out of the
    // MIC.
    const std::vector<UCHAR> frame(p, p + len);
    const bool pairwise = (k.key_info & SIM_KEYINFO_PAIRWISE) != 0;
    const bool secure = (k.key_info & SIM_KEYINFO_SECURE) != 0;
    if (pairwise && s->pending == RSN_MSG1 && replay_ok(*s, k.replay)) {
        // Message 2: the SNonce gives the PTK, and the PTK the MIC.
        UCHAR ptk[48];
        // The PTK is built in a local and stored only once the MIC verifies, so a bad frame leaves
        // the record untouched and message 1 is still repeated. A station with another passphrase
        // fails here until its tries run out.
        if (!sim_eapol_ptk(r->pmk, r->p.bssid, mac, s->anonce, k.nonce, ptk) || !sim_eapol_mic_check(ptk, frame)) {
            r->n.mic_failures++;
            return;
        }
        std::memcpy(s->ptk, ptk, 48);
        std::vector<UCHAR> ie;
        if (!key_data_rsn(k.data, &ie) || ie != s->rsn_ie) {
            // The RSN element differs from the one in the association request (17).
            rsn_action a{rsn_action::DEAUTH, {}, {}, 17, {}};
            std::memcpy(a.sta, mac, 6);
            acts.push_back(std::move(a));
            // This invalidates s, hence the return straight after; mac points into the received
            // frame, not the record.
            forget(r, mac);
            return;
        }
        start(r, *s, RSN_MSG3, acts);
        return;
    }
    if (pairwise && secure && s->pending == RSN_MSG3 && replay_ok(*s, k.replay)) {
        if (!sim_eapol_mic_check(s->ptk, frame)) {
            r->n.mic_failures++;
            return;
        }
        // Message 4: the pairwise key goes into use.
        s->pending = RSN_NONE;
        s->keyed = true;
        // Both directions count from the start again under the new pairwise key.
        s->tx_pn = 0;
        s->rx_pn_set = false;
        r->n.done++;
        rsn_action a{rsn_action::KEYED, {}, {}, 0, {}};
        std::memcpy(a.sta, mac, 6);
        std::memcpy(a.tk, s->ptk + 32, 16);
        acts.push_back(std::move(a));
        return;
    }
    // The group answer is checked with the same KCK as the four-way handshake. The last one
    // outstanding lets settle_rekey switch keys.
    if (!pairwise && secure && s->pending == RSN_GROUP1 && replay_ok(*s, k.replay)) {
        if (!sim_eapol_mic_check(s->ptk, frame)) {
            r->n.mic_failures++;
            return;
        }
        s->pending = RSN_NONE;
        r->n.group_done++;
        settle_rekey(r);
        return;
    }
    // A repeated message 2 or 4 ends here too, since its step is no longer pending.
    r->n.unexpected++;
}

// QoS data frames have two more header bytes, the QoS control field. The frame must not be empty,
// and a fourth address is not allowed for.
size_t data_hdrlen(const std::vector<UCHAR> &f) { return (f[0] & 0x80) ? 26 : 24; }

bool is_eapol(const std::vector<UCHAR> &f, size_t hdr)
{
    return f.size() >= hdr + 8 && std::memcmp(&f[hdr], kSnapEapol, 8) == 0;
}

sim_keycache_entry ccmp_key(const UCHAR *tk)
{
    sim_keycache_entry e{};
    e.valid = true;
    e.type = 6;
    e.key_len = 16;
    std::memcpy(e.key, tk, 16);
    return e;
}

} // namespace

sim_ap_rsn *sim_ap_rsn_create(const sim_ap_rsn_params &p, const sim_ap_rsn_ops &ops)
{
    auto *r = new sim_ap_rsn;
    r->p = p;
    r->ops = ops;
    // A failed key derivation or random draw gives null. Timer and DPC are not yet set up, so
    // deleting the object is enough.
    if (!sim_eapol_psk(p.passphrase.c_str(), reinterpret_cast<const UCHAR *>(p.ssid.data()), p.ssid.size(),
                       r->pmk) ||
        RAND_bytes(r->gtk, 16) != 1) {
        delete r;
        return nullptr;
    }
    if (r->p.tries == 0)
        r->p.tries = 1;
    KeInitializeTimer(&r->timer);
    KeInitializeDpc(&r->dpc, timeout_dpc, r);
    return r;
}

void sim_ap_rsn_destroy(sim_ap_rsn *r)
{
    if (!r)
        return;
    {
        std::lock_guard<std::mutex> g(r->lock);
        // Set before the cancel, so that a rearm running at the same time cannot leave the timer
        // set again. The drain must come before the delete, because timeout_dpc still uses r after
        // letting go of the lock.
        r->dying = true;
    }
    KeCancelTimer(&r->timer);
    KeRemoveQueueDpc(&r->dpc);
    plat_dpc_drain();
    delete r;
}

void sim_ap_rsn_associated(sim_ap_rsn *r, const UCHAR sta[6], const std::vector<UCHAR> &sta_rsn_ie)
{
    std::vector<rsn_action> acts;
    {
        std::lock_guard<std::mutex> g(r->lock);
        // A reassociation starts from nothing: the old keys, nonce and counters go, and data stays
        // blocked until a new handshake completes.
        forget(r, sta);
        rsn_sta s;
        std::memcpy(s.mac, sta, 6);
        s.rsn_ie = sta_rsn_ie;
        if (RAND_bytes(s.anonce, 32) != 1)
            return;
        r->stas.push_back(std::move(s));
        // start must get the stored record, not s, which has just been moved from.
        start(r, r->stas.back(), RSN_MSG1, acts);
        rearm(r);
    }
    run(r, acts);
}

void sim_ap_rsn_left(sim_ap_rsn *r, const UCHAR sta[6])
{
    std::lock_guard<std::mutex> g(r->lock);
    forget(r, sta);
    settle_rekey(r);
    rearm(r);
}

// PASS leaves the frame to the caller as it is, OPENED puts the decrypted frame in plain, and DROP
// ends its handling. EAPOL is consumed here and so reported as DROP. Unprotected data is dropped
// even from a keyed station.
sim_ap_rsn_verdict sim_ap_rsn_rx(sim_ap_rsn *r, const std::vector<UCHAR> &frame, std::vector<UCHAR> *plain)
{
    const size_t hdr = data_hdrlen(frame);
    if (frame.size() < hdr || (frame[0] & 0x40))
        return SIM_AP_RSN_PASS; // null frames carry nothing to protect
    std::vector<rsn_action> acts;
    sim_ap_rsn_verdict v = SIM_AP_RSN_DROP;
    {
        std::lock_guard<std::mutex> g(r->lock);
        rsn_sta *s = find(r, &frame[10]);
        const std::vector<UCHAR> *clear = &frame;
        if (frame[1] & 0x40) {
            std::vector<UCHAR> c = frame;
            // The 16 bytes are the CCMP header and the MIC, 8 each; 0x20 is the extended IV bit
            // that CCMP always sets.
            if (!s || !s->keyed || c.size() < hdr + 16 || (c[hdr + 3] & 0x20) == 0 ||
                sim_crypto_decrypt(ccmp_key(s->ptk + 32), c, static_cast<ULONG>(hdr)) != 0) {
                r->n.undecryptable++;
                return SIM_AP_RSN_DROP;
            }
            const UCHAR *h = &c[hdr];
            // The packet number is split around the reserved and key ID bytes: 01 02 00 20 03 00
            // 00 00 reads as 0x030201.
            const ULONGLONG pn = ULONGLONG(h[0]) | ULONGLONG(h[1]) << 8 | ULONGLONG(h[4]) << 16 |
                                 ULONGLONG(h[5]) << 24 | ULONGLONG(h[6]) << 32 | ULONGLONG(h[7]) << 40;
            // Compared only after decryption succeeded, so a frame that does not open cannot move
            // the counter. An equal number is a replay too.
            if (s->rx_pn_set && pn <= s->rx_pn) {
                r->n.replays++;
                return SIM_AP_RSN_DROP;
            }
            s->rx_pn = pn;
            s->rx_pn_set = true;
            r->n.ccmp_rx++;
            // Cuts out the CCMP header and the MIC and clears the Protected bit, leaving the frame
            // as if sent in the clear.
            plain->assign(c.begin(), c.begin() + static_cast<long>(hdr));
            plain->insert(plain->end(), c.begin() + static_cast<long>(hdr + 8), c.end() - 8);
            (*plain)[1] &= static_cast<UCHAR>(~0x40);
            clear = plain;
            v = SIM_AP_RSN_OPENED;
        }
        if (is_eapol(*clear, hdr)) {
            on_eapol(r, &frame[10], clear->data() + hdr + 8, clear->size() - hdr - 8, acts);
            v = SIM_AP_RSN_DROP;
            rearm(r);
        } else if (v != SIM_AP_RSN_OPENED) {
            // The port stays closed to anything but EAPOL until the station is keyed.
            r->n.unkeyed_dropped++;
        }
    }
    run(r, acts);
    return v;
}

// True means the frame may be sent, protected or deliberately unchanged; false means it must not
// go out.
bool sim_ap_rsn_tx(sim_ap_rsn *r, std::vector<UCHAR> &frame)
{
    const size_t hdr = data_hdrlen(frame);
    if (frame.size() < hdr || (frame[0] & 0x40) || (frame[1] & 0x40))
        return true;
    std::lock_guard<std::mutex> g(r->lock);
    const UCHAR *tk;
    ULONGLONG pn;
    UCHAR keyid = 0;
    // The group bit of address 1 selects the GTK; such frames are protected whether or not a
    // station is keyed yet.
    if (frame[4] & 1) {
        tk = r->gtk;
        keyid = r->gtk_id;
        pn = ++r->group_pn;
    } else {
        rsn_sta *s = find(r, &frame[4]);
        // Until the station is keyed only EAPOL may leave, in the clear, which lets messages 1 and
        // 3 through. Later group messages are encrypted like other data.
        if (!s || !s->keyed)
            return is_eapol(frame, hdr);
        tk = s->ptk + 32;
        pn = ++s->tx_pn;
    }
    // With packet number 1 and key ID 2 this is 01 00 00 A0 00 00 00 00, the layout sim_ap_rsn_rx
    // reads.
    const UCHAR ccmp[8] = {static_cast<UCHAR>(pn), static_cast<UCHAR>(pn >> 8), 0,
                           static_cast<UCHAR>(0x20 | keyid << 6), static_cast<UCHAR>(pn >> 16),
                           static_cast<UCHAR>(pn >> 24), static_cast<UCHAR>(pn >> 32), static_cast<UCHAR>(pn >> 40)};
    frame[1] |= 0x40;
    frame.insert(frame.begin() + static_cast<long>(hdr), ccmp, ccmp + 8);
    if (!sim_crypto_encrypt(ccmp_key(tk), frame, static_cast<ULONG>(hdr), false))
        return false;
    r->n.ccmp_tx++;
    return true;
}

bool sim_ap_rsn_keyed(sim_ap_rsn *r, const UCHAR sta[6], UCHAR tk[16])
{
    std::lock_guard<std::mutex> g(r->lock);
    const rsn_sta *s = find(r, sta);
    if (!s || !s->keyed)
        return false;
    if (tk)
        std::memcpy(tk, s->ptk + 32, 16);
    return true;
}

// During a rekey this still gives the old key, as that is what group frames use until every answer
// is in.
void sim_ap_rsn_group_key(sim_ap_rsn *r, UCHAR *keyid, UCHAR gtk[16])
{
    std::lock_guard<std::mutex> g(r->lock);
    *keyid = r->gtk_id;
    std::memcpy(gtk, r->gtk, 16);
}

int sim_ap_rsn_rekey_group(sim_ap_rsn *r)
{
    std::vector<rsn_action> acts;
    int count = 0;
    {
        std::lock_guard<std::mutex> g(r->lock);
        // A call during a running rekey keeps the key already being handed out, and asks only
        // keyed stations with nothing pending.
        if (!r->rekeying) {
            if (RAND_bytes(r->next_gtk, 16) != 1)
                return 0;
            // Alternating between 1 and 2 lets a station hold the old and the new key side by side
            // until the switch.
            r->next_id = r->gtk_id == 1 ? 2 : 1;
            r->rekeying = true;
        }
        for (rsn_sta &s : r->stas)
            if (s.keyed && s.pending == RSN_NONE) {
                start(r, s, RSN_GROUP1, acts);
                count++;
            }
        settle_rekey(r);
        rearm(r);
    }
    run(r, acts);
    return count;
}

// Adds to what st already holds, so the caller's own counts, such as undecryptable, are kept.
void sim_ap_rsn_stats(sim_ap_rsn *r, sim_ap_stats *st)
{
    std::lock_guard<std::mutex> g(r->lock);
    st->eapol_sent += r->n.eapol_sent;
    st->eapol_heard += r->n.eapol_heard;
    st->eapol_mic_failures += r->n.mic_failures;
    st->eapol_unexpected += r->n.unexpected;
    st->handshakes_done += r->n.done;
    st->group_handshakes_done += r->n.group_done;
    st->handshake_timeouts += r->n.timeouts;
    st->ccmp_tx += r->n.ccmp_tx;
    st->ccmp_rx += r->n.ccmp_rx;
    st->ccmp_replays += r->n.replays;
    st->unkeyed_dropped += r->n.unkeyed_dropped;
    st->undecryptable += r->n.undecryptable;
}
