// The soft AP's authenticator on the session: see nwifi_session_ap_rsn.h.
#include "platform/nwifi_session_ap_rsn.h"
#include <cstring>
#include <openssl/crypto.h>
#include "platform/control.h"
#include "platform/control_ndis_records.h"

using namespace nwifi;

namespace {

// Reaches to the end of the last field read, the beacon's offset and length at 56 to 63.
constexpr ULONG COMPLETION_FIXED = 64;
constexpr UCHAR IE_RSN = 48;
constexpr NDIS_OID OID_DOT11_PORT_STATE_NOTIFICATION = 0x0E01029A;
constexpr UCHAR PORT_STATE_SIZE = 12; // header, peer, open, padding

ULONG get32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

// Valid only once nwifi_ap_rsn_open has set r->ap, and while that ap is still open.
nwifi_session *session(nwifi_ap_rsn *r) { return r->ap->s; }

bool send_eapol(void *context, const UCHAR sta[6], const UCHAR *frame, size_t length)
{
    nwifi_session *s = session(static_cast<nwifi_ap_rsn *>(context));
    // 0x02 marks the frame as coming from the distribution system. The AP is both the BSS and the
    // sender, so its own address is given twice.
    return nwifi_send_frame(s, 0x02, sta, s->own_mac, s->own_mac, SUPP_ETHERTYPE_EAPOL, frame, length) ==
           NDIS_STATUS_SUCCESS;
}

// The pairwise key, then the station's port opened for its data.
bool install_pairwise(void *context, const UCHAR sta[6], const UCHAR *tk, size_t length)
{
    nwifi_session *s = session(static_cast<nwifi_ap_rsn *>(context));
    // The key comes before the port: if it cannot be set, the port is never opened for a station
    // without a key.
    if (nwifi_set_pairwise_key(s, sta, tk, ULONG(length)) != NDIS_STATUS_SUCCESS)
        return false;
    std::vector<UCHAR> n(PORT_STATE_SIZE, 0);
    n[0] = 0x80;
    n[1] = 1;
    n[2] = PORT_STATE_SIZE;
    std::memcpy(&n[4], sta, 6);
    n[10] = 1;
    return nwifi_oid(s, NdisRequestSetInformation, OID_DOT11_PORT_STATE_NOTIFICATION, &n) == NDIS_STATUS_SUCCESS;
}

bool install_group(void *context, ULONG index, const UCHAR *gtk, size_t length)
{
    nwifi_session *s = session(static_cast<nwifi_ap_rsn *>(context));
    const UCHAR rsc[6] = {};
    if (nwifi_set_group_key(s, index, gtk, ULONG(length), rsc) != NDIS_STATUS_SUCCESS)
        return false;
    // The new index becomes the default after its key is in place, so group traffic is not pointed
    // at an index that has none.
    std::vector<UCHAR> id(4, 0);
    std::memcpy(id.data(), &index, 4);
    return nwifi_oid(s, NdisRequestSetInformation, OID_DOT11_CIPHER_DEFAULT_KEY_ID, &id) == NDIS_STATUS_SUCCESS;
}

ULONGLONG clock_ms(void *) { return plat_clock_now_us() / 1000; }

// The RSN element among the elements from..end of a body, whole; empty when none.
std::vector<UCHAR> rsn_element(const UCHAR *b, size_t n, size_t from)
{
    std::vector<UCHAR> ies;
    // A body shorter than its fixed fields leaves the list empty; without the test the range would
    // run backwards.
    if (from <= n)
        ies.assign(b + from, b + n);
    size_t length = 0;
    const UCHAR *e = nwifi_find_ie(ies, 0, IE_RSN, &length);
    if (!e)
        return {};
    return std::vector<UCHAR>(e, e + length); // length counts the id and length bytes
}

// A body of the completion record, checked against the record's length.
bool body_of(const std::vector<UCHAR> &c, size_t at, const UCHAR **b, size_t *n)
{
    // A pair of 32-bit offset and length, added in 64 bits so that the sum cannot wrap. The
    // pointer returned points into c and lasts only as long as c does.
    const ULONGLONG off = get32(&c[at]), len = get32(&c[at + 4]);
    if (off + len > c.size())
        return false;
    *b = c.data() + off;
    *n = size_t(len);
    return true;
}

// A station's association completed: its handshake starts with the RSN
// element of its request; the AP's own comes from the beacon the record holds.
void associated(nwifi_ap_rsn *r, const nwifi_indication &i)
{
    const std::vector<UCHAR> &c = i.buffer;
    // The size test runs first and makes the fixed offsets below readable. A nonzero status at 12
    // is an association that failed, so no handshake starts.
    if (c.size() < COMPLETION_FIXED || get32(&c[12]) != 0)
        return;
    const UCHAR *req, *beacon;
    size_t reqLength, beaconLength;
    if (!body_of(c, 20, &req, &reqLength) || !body_of(c, 56, &beacon, &beaconLength)) {
        session(r)->last_error = "an association completion with bodies past its end";
        return;
    }
    // A beacon's elements follow 12 fixed bytes: timestamp 8, interval 2, capabilities 2.
    std::vector<UCHAR> ap = rsn_element(beacon, beaconLength, 12);
    // Set before auth_peer_start, since nwifi_ap_rsn_open gives the authenticator an empty
    // element. A beacon without one keeps the element already stored.
    if (!ap.empty())
        r->auth.rsne = ap;
    const UCHAR *mac = &c[4];
    // An association request has 4 fixed bytes, capabilities and listen interval. A reassociation
    // request adds the 6-byte address of the current AP, which makes 10.
    const std::vector<UCHAR> sta = rsn_element(req, reqLength, c[17] ? 10 : 4);
    const auth_result a = auth_peer_start(&r->auth, mac, sta);
    if (a != AUTH_SENT) {
        nwifi_ap_rsn_refusal f{};
        std::memcpy(f.mac.data(), mac, 6);
        f.result = a;
        r->refusals.push_back(f);
    }
}

void take_indications(nwifi_ap_rsn *r)
{
    nwifi_session *s = session(r);
    nwifi_poll_indications(s);
    while (!s->pending.empty()) {
        nwifi_indication i = std::move(s->pending.front());
        s->pending.pop_front();
        if (i.status == NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION)
            associated(r, i);
        // The peer's address is in bytes 4 to 9, so 10 bytes are enough to read it.
        if (i.status == NDIS_STATUS_DOT11_DISASSOCIATION && i.buffer.size() >= 10)
            auth_peer_remove(&r->auth, &i.buffer[4]);
        // Moved last because the tests above still read i. All indications taken from pending end
        // up in seen, whatever their status.
        r->seen.push_back(std::move(i));
    }
}

// A data frame from a station: EAPOL to us goes to the authenticator.
void take_frame(nwifi_ap_rsn *r, nwifi_frame &&f)
{
    const std::vector<UCHAR> &b = f.bytes;
    const size_t h = nwifi_data_header_length(b);
    static const UCHAR eapol[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
    // A header length of 0 makes this false before b[1] is read, and the tests below then stop
    // before touching the frame.
    const bool toDs = h && (b[1] & 0x03) == 0x01;
    // The order matters: the size test has to precede the comparison at h. In a frame to the
    // distribution system, address 2 at 10 is the station and address 3 at 16 the destination,
    // which must be us.
    if (!toDs || b.size() < h + 8 || std::memcmp(&b[h], eapol, 8) != 0 ||
        std::memcmp(&b[16], session(r)->own_mac, 6) != 0) {
        r->others.push_back(std::move(f));
        return;
    }
    // The 8 bytes of LLC/SNAP header are skipped, so the authenticator sees the EAPOL packet
    // alone.
    const auth_result a = auth_receive(&r->auth, &b[10], b.data() + h + 8, b.size() - h - 8);
    if (a == AUTH_DONE)
        ++r->keyed;
    else if (a == AUTH_GROUP_DONE)
        ++r->group_done;
    else if (a != AUTH_SENT) {
        nwifi_ap_rsn_refusal x{};
        std::memcpy(x.mac.data(), &b[10], 6);
        x.result = a;
        r->refusals.push_back(x);
    }
}

// Messages whose time came go again; a station that left every retry
// unanswered is sent away.
void expire(nwifi_ap_rsn *r)
{
    std::vector<std::array<UCHAR, 6>> gaveUp;
    auth_expire(&r->auth, &gaveUp);
    for (const std::array<UCHAR, 6> &m : gaveUp) {
        nwifi_ap_rsn_refusal x{};
        x.mac = m;
        x.result = AUTH_ERR_TIMEOUT;
        r->refusals.push_back(x);
        // The refusal is already recorded and the status here is ignored, so a failed request does
        // not stop the remaining stations from being handled.
        nwifi_ap_disassociate(r->ap, m.data());
    }
}

} // namespace

// r itself is the context of the callbacks, so it must not move or be destroyed while the
// authenticator is in use.
NDIS_STATUS nwifi_ap_rsn_open(nwifi_ap_rsn *r, nwifi_ap *ap, const char *passphrase, const UCHAR *ssid,
                              ULONG length)
{
    if (!ap || !ap->s)
        return NDIS_STATUS_FAILURE;
    r->ap = ap;
    UCHAR pmk[SUPP_PMK_LEN];
    if (!supp_psk_from_passphrase(passphrase, ssid, length, pmk))
        return NDIS_STATUS_INVALID_DATA;
    const bool ok = auth_init(&r->auth, pmk, ap->s->own_mac, {}, auth_ops{send_eapol, install_pairwise,
                                                                           install_group, nullptr, r, clock_ms});
    // Wiped whether or not auth_init succeeded. OPENSSL_cleanse is used because a compiler may
    // drop a plain memset of a buffer that is not read again.
    OPENSSL_cleanse(pmk, sizeof pmk);
    return ok ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

// Runs the handshakes until done() holds or nothing has happened for guard_ms. done is called
// several times a round, also from inside the wait, so it should be cheap and free of side
// effects.
bool nwifi_ap_rsn_pump(nwifi_ap_rsn *r, const std::function<bool()> &done)
{
    nwifi_session *s = session(r);
    bool met = false;
    // The guard counts from the last thing that happened; a resend is not one.
    ULONGLONG quiet_since = clock_ms(nullptr);
    for (;;) {
        nwifi_reap_sends(s);
        take_indications(r);
        // Tested before the guard, so a condition met at the last moment still counts as met.
        if (done()) {
            met = true;
            break;
        }
        const ULONGLONG now = clock_ms(nullptr);
        if (now - quiet_since >= s->guard_ms) {
            s->last_error = "the handshakes did not end before the guard ran out";
            break;
        }
        // Cannot go below zero, as the guard test has just passed. With a guard of 5000 ms and
        // 1200 quiet, 3800 remain; a resend due in 1000 shortens the wait to 1000.
        ULONGLONG limit = s->guard_ms - (now - quiet_since);
        const ULONGLONG due = auth_next_deadline(&r->auth);
        // A deadline of 0 means none is pending. After expire the loop starts over, so the guard
        // and the next deadline are worked out afresh, with quiet_since untouched.
        if (due && due <= now) {
            expire(r);
            continue;
        }
        if (due && due - now < limit)
            limit = due - now;
        const bool woke = plat_ndis_wait_until_read(
            [&] {
                {
                    // The inner block releases s->lock before indications are polled and done()
                    // runs, so done may take that lock itself.
                    std::lock_guard<std::mutex> g(s->lock);
                    if (!s->received.empty())
                        return true;
                }
                return nwifi_poll_indications(s) || done();
            },
            ULONG(limit));
        if (!woke) {
            // Tells a wait that used up its time, which is normal, from one that returned without
            // a wake and too early.
            if (clock_ms(nullptr) < now + limit) {
                s->last_error = "the handshakes' wait ended before its time (a hang)";
                break;
            }
            continue; // a resend's time, or the guard: seen above
        }
        quiet_since = clock_ms(nullptr);
        for (;;) {
            nwifi_frame f;
            {
                // Held just long enough to take one frame out. take_frame runs without it, as it
                // can send replies and install keys through the session.
                std::lock_guard<std::mutex> g(s->lock);
                if (s->received.empty())
                    break;
                f = std::move(s->received.front());
                s->received.pop_front();
            }
            take_frame(r, std::move(f));
        }
    }
    if (!r->others.empty()) {
        std::lock_guard<std::mutex> g(s->lock);
        // Frames that were not for the authenticator go back to the front, in their order of
        // arrival, since they are older than whatever is queued now. This happens on each way out
        // of the loop.
        s->received.insert(s->received.begin(), r->others.begin(), r->others.end());
        r->others.clear();
    }
    return met;
}

// Success means the new group key's messages were sent, not that stations have confirmed them. The
// answers are taken by nwifi_ap_rsn_pump, which counts in group_done.
NDIS_STATUS nwifi_ap_rsn_rekey(nwifi_ap_rsn *r)
{
    return auth_rekey_group(&r->auth) == AUTH_SENT ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

void nwifi_ap_rsn_close(nwifi_ap_rsn *r)
{
    // Each pairwise key is wiped before clear(), which would release the memory with the keys
    // still in it.
    for (auth_peer &p : r->auth.peers)
        OPENSSL_cleanse(p.ptk, sizeof p.ptk);
    r->auth.peers.clear();
    OPENSSL_cleanse(r->auth.pmk, sizeof r->auth.pmk);
    OPENSSL_cleanse(r->auth.gtk, sizeof r->auth.gtk);
}
