// Discovery requests: their programs of scans and listen periods, their
// filters and early completion, completion and restart, the internal
// discovery of a transmit request's unknown peer, the peer search in the
// scan table and the cache of group channels.
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_var.h"
#include "umac/p2p/ieee80211_p2p_action.h"
#include "umac/scan/ieee80211_aplist.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

// Seven characters with no terminator, so it is compared by length and memcmp. is_direct wants
// exactly this length: "DIRECT-" alone counts as the wildcard, while "DIRECT-ab" is the name of
// one particular group.
const UCHAR kDirect[7] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};
constexpr ULONG P2P_PROBEREQ_ROOM = 255;
constexpr ULONG P2P_ENTRY_AGE_MS = 75000;
constexpr ULONG P2P_GRP_IE_MAX = 3852;
constexpr ULONG P2P_RESTART_MARGIN_MS = 500;
constexpr ULONG P2P_RESTART_LIMIT_MS = 4000;
constexpr ULONG P2P_SOCIAL_SCANS = 18;
constexpr ULONG P2P_SOCIAL_GAP_MS = 155;
constexpr ULONG P2P_SOCIAL_PACE_MS = 160;
const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

bool is_direct(const UCHAR *ssid, ULONG len) { return len == sizeof kDirect && std::memcmp(ssid, kDirect, 7) == 0; }

ULONGLONG now_ms() { return OS_GET_UPTIME_MS(); }

ULONG chan_freq(const ieee80211_channel *c) { return c ? c->chan_freq : 0; }

// The callback is handed a pointer to the indication inside the request itself, so the request
// must stay allocated until the callback has returned. The callers here free it only afterwards.
void indicate_disc(wlan_p2p_prot *prot, wlan_p2p_disc_req *r, ULONG status)
{
    r->ind.kind = 2;
    r->ind.status = status;
    if (prot->cb)
        prot->cb(prot->cb_ctx, &r->ind);
}

// ---- Peer search ----
struct peer_search {
    wlan_p2p_prot *prot;
    UCHAR target[6];
    ieee80211_scan_entry *found;
    ULONG kind;
    const ieee80211_scan_ssid *ssid;
    wlan_scan_entry_p2p_info_rec info;
    UCHAR *ie_buf; // second pass: the probe response's elements
};

// Splits scan entries by SSID: none, an empty one or the bare wildcard makes a device, a longer
// name a group owner. Both search passes and the age limit rest on this split.
bool entry_is_device(const ieee80211_scan_entry *se)
{
    UCHAR len = 0;
    const UCHAR *ssid = wlan_scan_entry_ssid(se, &len);
    return !ssid || len == 0 || is_direct(ssid, len);
}

bool ssid_equal(const ieee80211_scan_entry *se, const ieee80211_scan_ssid *want)
{
    UCHAR len = 0;
    const UCHAR *ssid = wlan_scan_entry_ssid(se, &len);
    return ssid && len == want->len && std::memcmp(ssid, want->ssid, len) == 0;
}

// The entry is used after the table walk has ended, hence the reference. wlan_p2p_prot_find_peer
// passes it on to its own caller, who has to drop it.
void take(peer_search *s, ieee80211_scan_entry *se, const wlan_scan_entry_p2p_info_rec &info)
{
    wlan_scan_entry_add_reference(se, __func__, __LINE__);
    s->found = se;
    s->info = info;
}

// First pass of the peer search. Kind 1 wants the entry's MAC and its P2P device address both
// equal to the target. Kind 2 wants a group owner with that device address, whatever its MAC.
// Other kinds take either address. The SSID narrows the device-address match but plays no part in
// kind 1.
int p2p_disc_find_peer(PVOID arg, ieee80211_scan_entry *se)
{
    auto *s = static_cast<peer_search *>(arg);
    wlan_scan_entry_p2p_info_rec info{};
    if (wlan_scan_entry_p2p_info(se, &info) != 0 || !info.present)
        return 0;
    const bool device = entry_is_device(se);
    // Group entries stop counting after 75 seconds. A device entry has no such limit here and is
    // accepted as long as the table still holds it.
    if (!device && wlan_scan_entry_age(se) > P2P_ENTRY_AGE_MS)
        return 0;
    const bool mac = std::memcmp(wlan_scan_entry_macaddr(se), s->target, 6) == 0;
    const bool dev = std::memcmp(info.dev_addr, s->target, 6) == 0;
    bool match;
    if (s->kind == 1)
        match = mac && dev;
    else if (s->kind == 2)
        match = !device && dev && (!s->ssid || ssid_equal(se, s->ssid));
    else if (s->ssid)
        match = mac || (dev && ssid_equal(se, s->ssid));
    else
        match = mac || dev;
    if (!match)
        return 0;
    take(s, se, info);
    return 1;
}

// The clients a group owner lists in its Group Info: a peer reachable only
// through its group owner is found as that owner's entry.
int p2p_disc_find_peer_in_grp_owner(PVOID arg, ieee80211_scan_entry *se)
{
    // This pass does not look at the search kind, so even a search for a device can come back with
    // a group owner's entry. The MAC and channel the caller then uses are the owner's, not the
    // target's.
    auto *s = static_cast<peer_search *>(arg);
    wlan_scan_entry_p2p_info_rec info{};
    if (wlan_scan_entry_p2p_info(se, &info) != 0 || !info.present || entry_is_device(se))
        return 0;
    if (s->ssid && !ssid_equal(se, s->ssid))
        return 0;
    USHORT len = P2P_GRP_IE_MAX;
    if (wlan_scan_specific_frame_copy_ie_data(se, 0x50, s->ie_buf, &len) != 0 || len == 0)
        return 0;
    ieee80211_p2p_parse_result r;
    std::memset(static_cast<void *>(&r), 0, sizeof r);
    if (ieee80211_p2p_parse_ies(s->prot->os, s->prot->ic, s->ie_buf, len, &r) != 0)
        return 0;
    int hit = 0;
    const UCHAR *g = r.group_info;
    // Each descriptor is a length byte followed by that many bytes, the first six being the
    // client's device address. A length below 6 or one running past the attribute ends the walk,
    // which keeps the compare in bounds. With 27 bytes and a first length of 26, 1 + 26 = 27 still
    // passes, then at becomes 27 and the loop ends.
    for (ULONG at = 0; g && at < r.group_info_len;) {
        const ULONG dlen = g[at];
        if (dlen < 6 || at + 1 + dlen > r.group_info_len)
            break;
        if (std::memcmp(g + at + 1, s->target, 6) == 0) {
            hit = 1;
            break;
        }
        at += 1 + dlen;
    }
    ieee80211_p2p_parse_result_free(&r);
    if (hit)
        take(s, se, info);
    return hit;
}

// ---- Receive-path matching ----
struct go_match {
    const wlan_p2p_disc_filter *f;
    ULONG freq;
};

// Runs on the scan entries of a frame's transmitter address. A group owner may send from a MAC
// other than its device address, so the filter's address is compared with the device address in
// the entry's P2P info. An entry without a channel is not rejected on frequency, and a filter with
// an empty or wildcard SSID accepts whichever group the device owns.
int match_go_entry(PVOID arg, ieee80211_scan_entry *se)
{
    auto *m = static_cast<go_match *>(arg);
    wlan_scan_entry_p2p_info_rec info{};
    if (wlan_scan_entry_p2p_info(se, &info) != 0 || !info.present)
        return 0;
    if (info.chan && info.chan->chan_freq != m->freq)
        return 0;
    if (std::memcmp(info.dev_addr, m->f->addr, 6) != 0)
        return 0;
    if (m->f->ssid_len && !m->f->wildcard) {
        ieee80211_scan_ssid want{};
        want.len = m->f->ssid_len;
        std::memcpy(want.ssid, m->f->ssid, m->f->ssid_len);
        if (!ssid_equal(se, &want))
            return 0;
    }
    return 1;
}

struct dev_chan {
    ULONG freq;
};

int first_p2p_chan(PVOID arg, ieee80211_scan_entry *se)
{
    auto *d = static_cast<dev_chan *>(arg);
    wlan_scan_entry_p2p_info_rec info{};
    if (wlan_scan_entry_p2p_info(se, &info) != 0 || !info.present || !info.chan)
        return 0;
    d->freq = info.chan->chan_freq;
    return 1;
}

ULONG count_channels(wlan_p2p_prot *prot) { return prot->scan.chan_count ? prot->scan.chan_count : 1; }

// The round passed in is the number of rounds still to go. Mode 1 listens when it is odd: a
// program of three rounds counts down to 2, no listen, then to 1, listen, then to 0, where it
// ends.
bool wlan_p2p_disc_listen_this_round(wlan_p2p_prot *prot, ULONG round)
{
    if (prot->disc_mode == 2)
        return true;
    if (prot->disc_mode == 1)
        return (round & 1) != 0;
    return false;
}

// Settles the transmit request for which the search was made: it is either completed as failed, or
// given the peer's address and channel and parked. The search request d itself stays with the
// caller, who frees it.
void complete_minifind(wlan_p2p_prot *prot, wlan_p2p_disc_req *d)
{
    wlan_p2p_tx_req *req = d->tx_req;
    d->tx_req = nullptr;
    if (!req)
        return;
    if (d->aborted) {
        wlan_p2p_prot_complete_tx_req(prot, req, P2P_STATUS_UNSUCCESSFUL);
        return;
    }
    ieee80211_scan_entry *se = nullptr;
    wlan_scan_entry_p2p_info_rec info{};
    ieee80211_scan_ssid ssid{};
    int found;
    if (req->has_group_id) {
        ssid.len = req->group_id.ssid_len;
        std::memcpy(ssid.ssid, req->group_id.ssid, ssid.len);
        found = wlan_p2p_prot_find_peer(prot, req->peer, 2, &ssid, &se, &info);
        // Provision discovery may also go to the device outside the named group, so it gets a
        // second lookup by device address. The other request types fail when the group is not
        // found.
        if (!found && req->head.type == P2P_REQ_PROV_DISC_REQ)
            found = wlan_p2p_prot_find_peer(prot, req->peer, 1, nullptr, &se, &info);
    } else {
        found = wlan_p2p_prot_find_peer(prot, req->peer, 1, nullptr, &se, &info);
    }
    if (!found || !se) {
        wlan_p2p_prot_complete_tx_req(prot, req, P2P_STATUS_UNSUCCESSFUL);
        return;
    }
    // The channel in the P2P info is preferred; the one on which the entry was heard is the
    // fallback. With neither, the request resumes with frequency 0.
    ULONG freq = chan_freq(info.chan);
    if (!freq)
        freq = chan_freq(wlan_scan_entry_channel(se));
    // Has to come before the reference is dropped, because the MAC address is read from the entry
    // and copied into the request here.
    wlan_p2p_prot_resume_tx_req(prot, req, wlan_scan_entry_macaddr(se), freq);
    wlan_scan_entry_remove_reference(se, __func__, __LINE__);
    wlan_p2p_prot_park_tx_req(prot, req);
}

// The same request once more for the time it has left, from the start of
// its program and with nothing found yet.
void wlan_p2p_disc_reset(wlan_p2p_prot *prot, wlan_p2p_disc_req *r, ULONG remaining)
{
    // INTERNAL is AUTO with a known frequency. That frequency is dropped below, so the type goes
    // back too, and wlan_p2p_disc_accept can look the channel up afresh in a scan table that may
    // have grown since. start_time is left alone, so that restarts do not stretch the discovery
    // beyond its original timeout.
    if (r->params.type == P2P_DISC_TYPE_INTERNAL)
        r->params.type = P2P_DISC_TYPE_AUTO;
    r->all_found = 0;
    r->known_freq = 0;
    wlan_p2p_disc_filter *f = wlan_p2p_disc_req_filters(r);
    for (ULONG i = 0; i < r->filter_count; ++i)
        f[i].matched = 0;
    r->remaining = remaining;
    r->prog_state = 0;
    r->scan_running = r->listen_running = 0;
    wlan_p2p_sm_event ev{};
    ev.ptr = r;
    wlan_p2p_prot_post(prot, P2P_EV_DISC_SCAN_REQ, &ev);
}

// Takes ownership of r: it is freed here, or posted again when the discovery restarts, so the
// caller must not touch it afterwards. Internal searches leave early and are never restarted.
void wlan_p2p_disc_complete(wlan_p2p_prot *prot, wlan_p2p_disc_req *r, ULONG status)
{
    wlan_p2p_disc_set_filters(prot, nullptr, 0);
    wlan_p2p_disc_clear_bssid_filter(prot);
    if (r->internal) {
        complete_minifind(prot, r);
        OS_MEM_FREE(r);
        return;
    }
    qfw_os_spin_lock(&prot->lock);
    // The flag is read and cleared in one locked step, and the port's own probe request elements
    // are put back after the lock is released. A restart sets the flag again when the request is
    // accepted.
    const bool restore = prot->probereq_overridden != 0;
    prot->probereq_overridden = 0;
    qfw_os_spin_unlock(&prot->lock);
    if (restore)
        wlan_mlme_set_optie(prot->vap, IEEE80211_FRAME_INDEX_PROBE_REQ, prot->probereq_ie, prot->probereq_ie_len);
    if (status == 0 && !(r->filters_usable && r->all_found)) {
        const ULONGLONG e = now_ms() - r->start_time;
        const ULONGLONG t = r->params.timeout;
        // With usable filters the search goes on while at least 500 ms are left; without them it
        // must also have run for less than 4000 ms. For a timeout of 10000, 3000 ms spent restarts
        // either kind with 7000 left, while 5000 ms spent restarts only the filtered one. Adding
        // the margin to e, rather than subtracting e from t, avoids an unsigned wrap when the time
        // is overrun.
        const bool restart = r->filters_usable ? t >= e + P2P_RESTART_MARGIN_MS
                                               : e < P2P_RESTART_LIMIT_MS && t >= e + P2P_RESTART_MARGIN_MS;
        if (restart) {
            wlan_p2p_disc_reset(prot, r, static_cast<ULONG>(t - e));
            return;
        }
    }
    indicate_disc(prot, r, status);
    OS_MEM_FREE(r);
}

// Runs one step of the program: the mode, 0 to end, or -1 to wait.
int run_step(wlan_p2p_prot *prot, ULONG step)
{
    // The result is 0 once the step has been started and -1 when it could not be. On -1
    // wlan_p2p_disc_step puts its state back and tries again shortly.
    if (step == P2P_SCAN_LISTEN)
        return wlan_p2p_start_listen(prot, 0) == 0 ? 0 : -1;
    return wlan_p2p_scan_setup(&prot->scan, step, nullptr, nullptr) == 0 ? 0 : -1;
}

} // namespace

// ---- Requests ------------------------------------------------------------------------------------------
wlan_p2p_disc_req *wlan_p2p_disc_req_create(wlan_p2p_prot *prot, const wlan_p2p_disc_params *params)
{
    const ULONG n = params->filter_count;
    if (n > P2P_DISC_MAX_FILTERS || (n && !params->filters) || (params->ies_len && !params->ies) ||
        params->ies_len > 0xFFFF)
        return nullptr;
    // One allocation holds everything: the request, its elements with 255 spare bytes for the P2P
    // element built below, the filters and the SSID to scan for. The element area is rounded up to
    // 8 so that the filters stay aligned: 10 bytes of elements need 265 and get 272. The limits
    // checked above keep these sums from overflowing.
    const ULONG ies_off = sizeof(wlan_p2p_disc_req);
    const ULONG filters_off = ies_off + ((params->ies_len + P2P_PROBEREQ_ROOM + 7) & ~7u);
    const ULONG ssid_off = filters_off + n * sizeof(wlan_p2p_disc_filter);
    const ULONG size = ssid_off + sizeof(ieee80211_scan_ssid);
    auto *r = static_cast<wlan_p2p_disc_req *>(OS_MEM_ALLOC(prot->os, size, 0));
    if (!r)
        return nullptr;
    std::memset(static_cast<void *>(r), 0, size);
    r->total_size = size;
    r->params = *params;
    // The struct copy brought along pointers into the caller's memory, which may be gone by the
    // time the request runs; the minifind filter, for one, lives on the stack. The data is reached
    // through the offsets instead.
    r->params.filters = nullptr;
    r->params.ies = nullptr;
    UCHAR *base = reinterpret_cast<UCHAR *>(r);
    r->ies_off = ies_off;
    if (params->ies_len) {
        std::memcpy(base + ies_off, params->ies, params->ies_len);
        r->ies_present = 1;
    }
    // A failed build is not fatal: the request goes on with the caller's elements alone.
    // ies_present tells only whether the caller gave elements and ignores the P2P element.
    ULONG p2p_len = 0;
    if (wlan_p2p_build_probereq_p2p_ie(prot, params, base + ies_off + params->ies_len, P2P_PROBEREQ_ROOM, &p2p_len) !=
        STATUS_SUCCESS)
        p2p_len = 0;
    r->ies_len = params->ies_len + p2p_len;
    r->filters_off = filters_off;
    r->filter_count = n;
    wlan_p2p_disc_filter *f = wlan_p2p_disc_req_filters(r);
    UCHAR kinds = 0;
    if (n) {
        r->filters_usable = 1;
        for (ULONG i = 0; i < n; ++i) {
            f[i] = params->filters[i];
            if (f[i].ssid_len > sizeof f[i].ssid)
                f[i].ssid_len = sizeof f[i].ssid;
            f[i].matched = 0;
            f[i].wildcard = is_direct(f[i].ssid, f[i].ssid_len) ? 1 : 0;
            kinds |= f[i].kind;
        }
        // One wildcard filter of kind exactly 2 names no particular group, so the whole set no
        // longer counts for early completion. The wildcard filter of a minifind has kind 3 and
        // stays usable.
        for (ULONG i = 0; i < n; ++i)
            if (f[i].wildcard && f[i].kind == 2) {
                r->filters_usable = 0;
                break;
            }
        // The kinds were OR-ed together, so a set of kinds 1 and 2 gives 3 and fails this test.
        // Device-only programs skip the partial scans.
        r->device_only = r->filters_usable && kinds == 1;
    }
    r->ssid_off = ssid_off;
    ieee80211_scan_ssid *ss = wlan_p2p_disc_req_ssid(r);
    // A lone group filter makes the scans ask for that group's SSID. Other requests ask for the
    // wildcard.
    if (n == 1 && f[0].kind == 2) {
        ss->len = f[0].ssid_len;
        std::memcpy(ss->ssid, f[0].ssid, f[0].ssid_len);
    } else {
        ss->len = sizeof kDirect;
        std::memcpy(ss->ssid, kDirect, sizeof kDirect);
    }
    // Set once per request and kept over restarts, so the elapsed time is measured from the first
    // start.
    r->start_time = now_ms();
    r->remaining = params->timeout;
    return r;
}

namespace {

// The OS's discovery as a request the machine takes up.
NTSTATUS wlan_p2p_prot_queue_disc_req(wlan_p2p_prot *prot, const wlan_p2p_disc_params *params)
{
    wlan_p2p_disc_req *r = wlan_p2p_disc_req_create(prot, params);
    if (!r)
        return STATUS_INSUFFICIENT_RESOURCES;
    wlan_p2p_sm_event ev{};
    ev.ptr = r;
    wlan_p2p_prot_post(prot, P2P_EV_DISC_SCAN_REQ, &ev);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS wlan_p2p_prot_discover(wlan_p2p_prot *prot, const wlan_p2p_disc_params *params)
{
    if (!params || params->filter_count > P2P_DISC_MAX_FILTERS)
        return STATUS_INVALID_PARAMETER;
    // An early refusal only. Two callers can both pass this test before either request is taken
    // up, which is why wlan_p2p_disc_accept checks again.
    if (__atomic_load_n(&prot->disc, __ATOMIC_ACQUIRE))
        return IEEE80211_E_NO_EVENT_SLOT;
    return wlan_p2p_prot_queue_disc_req(prot, params);
}

// Returns 1 when r has become the current discovery, and 0 when it was refused, in which case r
// has been reported and freed and must not be used again.
int wlan_p2p_disc_accept(wlan_p2p_prot *prot, wlan_p2p_disc_req *r)
{
    if (prot->disc) {
        // One discovery at a time: the newcomer ends at once.
        if (r->internal) {
            if (r->tx_req)
                wlan_p2p_prot_complete_tx_req(prot, r->tx_req, P2P_STATUS_UNSUCCESSFUL);
        } else {
            indicate_disc(prot, r, P2P_STATUS_UNSUCCESSFUL);
        }
        OS_MEM_FREE(r);
        return 0;
    }
    // The full timeout on a first start, and just the time left after a restart.
    wlan_p2p_prot_timer_start(prot, P2P_TMR_DISC_SCAN_EXPIRE, r->remaining);
    __atomic_store_n(&prot->disc, r, __ATOMIC_RELEASE);
    // The port's probe request elements are emptied while this request sends its own through the
    // scan control. The flag tells completion that they have to be put back.
    if (r->ies_present) {
        qfw_os_spin_lock(&prot->lock);
        prot->probereq_overridden = 1;
        qfw_os_spin_unlock(&prot->lock);
        wlan_mlme_set_optie(prot->vap, IEEE80211_FRAME_INDEX_PROBE_REQ, nullptr, 0);
    }
    if (!r->filters_usable)
        return 1;
    wlan_p2p_disc_filter *f = wlan_p2p_disc_req_filters(r);
    wlan_p2p_disc_set_filters(prot, f, r->filter_count);
    r->known_freq = 0;
    // Stops at the first filter that yields a frequency. For AUTO the device's own entry is tried
    // before the group it owns, and a hit turns the type into INTERNAL, whose program opens with a
    // scan of that single channel.
    for (ULONG i = 0; i < r->filter_count && !r->known_freq; ++i) {
        ieee80211_scan_ssid ssid{};
        ssid.len = f[i].ssid_len;
        std::memcpy(ssid.ssid, f[i].ssid, f[i].ssid_len);
        ULONG freq = 0;
        if (r->params.type == P2P_DISC_TYPE_AUTO) {
            if (f[i].kind & 1)
                wlan_p2p_find_device_channel(prot, f[i].addr, &freq);
            if (!freq && (f[i].kind & 2))
                find_p2p_GO_listen_freq(prot, f[i].addr, &ssid, &freq);
            if (freq) {
                r->known_freq = freq;
                r->params.type = P2P_DISC_TYPE_INTERNAL;
            }
        } else if (r->params.type == P2P_DISC_TYPE_SCAN && f[i].kind == 2) {
            // The cache of group channels is asked by SSID only when the scan table has no channel
            // for the group. If both fail, the frequency stays 0 and the program starts with the
            // social scan.
            if (!find_p2p_GO_listen_freq(prot, f[i].addr, &ssid, &freq))
                wlan_p2p_group_chan_cache_find(prot, nullptr, f[i].ssid, f[i].ssid_len, &freq);
            r->known_freq = freq;
        }
    }
    return 1;
}

void wlan_p2p_disc_set_filters(wlan_p2p_prot *prot, const wlan_p2p_disc_filter *filters, ULONG count)
{
    // Only the shared copy is written under the lock. The receive path keeps a copy of its own and
    // renews it when it sees filt_changed, which is raised once the new filters are in place.
    qfw_os_spin_lock(&prot->filt_lock);
    prot->filt_count = count > P2P_DISC_MAX_FILTERS ? P2P_DISC_MAX_FILTERS : count;
    for (ULONG i = 0; i < prot->filt_count; ++i)
        prot->filt[i] = filters[i];
    prot->filt_present = prot->filt_count != 0;
    qfw_os_spin_unlock(&prot->filt_lock);
    __atomic_store_n(&prot->filt_changed, 1, __ATOMIC_RELEASE);
    // A single device filter also narrows the BSSID list to broadcast and that device. A zero
    // address adds no second entry, which leaves broadcast alone. Two or more filters, or a group
    // filter, do not touch the list here.
    if (count == 1 && filters[0].kind == 1) {
        UCHAR list[12];
        std::memcpy(list, kBroadcast, 6);
        static const UCHAR zero[6] = {};
        ULONG n = 1;
        if (std::memcmp(filters[0].addr, zero, 6) != 0) {
            std::memcpy(list + 6, filters[0].addr, 6);
            n = 2;
        }
        wlan_aplist_set_desired_bssid_list(prot->vap, n, list);
    }
}

void wlan_p2p_disc_clear_bssid_filter(wlan_p2p_prot *prot)
{
    qfw_os_spin_lock(&prot->filt_lock);
    const bool present = prot->filt_present != 0;
    prot->filt_present = 0;
    prot->filt_count = 0;
    qfw_os_spin_unlock(&prot->filt_lock);
    if (!present)
        return;
    __atomic_store_n(&prot->filt_changed, 1, __ATOMIC_RELEASE);
    wlan_aplist_set_desired_bssid_list(prot->vap, 1, kBroadcast);
}

// ---- Program -------------------------------------------------------------------------------------------
void wlan_p2p_disc_step(wlan_p2p_prot *prot)
{
    wlan_p2p_disc_req *r = prot->disc;
    if (!r)
        return;
    wlan_p2p_scan_ctl &sc = prot->scan;
    // The scan control is filled once, at the start of a program. Its element pointer leads into
    // the request's own block, so the request must outlive the scans that use it.
    if (r->prog_state == 0) {
        sc.known_freq = r->known_freq;
        sc.cursor = 0;
        sc.legacy = r->params.legacy;
        sc.ies = reinterpret_cast<const UCHAR *>(r) + r->ies_off;
        sc.ies_len = r->ies_len;
        sc.active = r->params.scan_type == 0 || r->params.scan_type == 2;
        sc.ssid = *wlan_p2p_disc_req_ssid(r);
    }
    // One round per seven channels, rounded up: 7 channels give 1, 8 give 2 and 15 give 3.
    // count_channels returns at least 1, so the subtraction cannot wrap on an empty list.
    const ULONG k = (count_channels(prot) - 1) / 7 + 1;
    const ULONG saved_state = r->prog_state, saved_round = r->round;
    const ULONG st = r->prog_state;
    ULONG next = 0; // 0 ends the program
    bool wait = false;
    switch (r->params.type) {
    case P2P_DISC_TYPE_SCAN:
        if (st == 0) {
            if (r->known_freq) {
                // Five scans of the known channel come first, as the counter falls from 5 to 0
                // after the fifth. Then k rounds follow, each a social scan and a partial one.
                r->round = 5;
                next = P2P_SCAN_SINGLE;
            } else {
                r->round = k;
                next = P2P_SCAN_SOCIAL;
            }
        } else if (st == P2P_SCAN_SINGLE) {
            if (--r->round == 0) {
                r->round = k;
                next = P2P_SCAN_SOCIAL;
            } else {
                next = P2P_SCAN_SINGLE;
            }
        } else if (st == P2P_SCAN_SOCIAL) {
            // A device-only search repeats the social scan without counting rounds, so this
            // program has no end of its own and runs until a match, a stop or the expiry timer.
            next = r->device_only ? P2P_SCAN_SOCIAL : P2P_SCAN_PARTIAL;
        } else if (st == P2P_SCAN_PARTIAL) {
            next = --r->round > 0 ? ULONG{P2P_SCAN_SOCIAL} : 0;
        }
        break;
    case P2P_DISC_TYPE_FIND:
        if (st == 0) {
            // Gives six pairs of social scan and listen period: the first, and one more for each
            // step of the counter from 5 down to 0.
            r->round = 5;
            next = P2P_SCAN_SOCIAL;
        } else if (st == P2P_SCAN_SOCIAL) {
            next = P2P_SCAN_LISTEN;
        } else if (st == P2P_SCAN_LISTEN && r->round > 0) {
            --r->round;
            next = P2P_SCAN_SOCIAL;
        }
        break;
    case P2P_DISC_TYPE_AUTO:
    case P2P_DISC_TYPE_INTERNAL: {
        const ULONG home = r->params.type == P2P_DISC_TYPE_AUTO ? P2P_SCAN_SOCIAL : P2P_SCAN_SINGLE;
        if (st == 0) {
            r->round = k;
            next = home;
        } else if (st == P2P_SCAN_SINGLE) {
            next = P2P_SCAN_SOCIAL;
        } else if (st == P2P_SCAN_SOCIAL || st == P2P_SCAN_PARTIAL) {
            // A round is over after the partial scan, or right after the social scan when only
            // devices are wanted; the counter drops only then. A listen period may sit between two
            // rounds but does not follow the last.
            if (st == P2P_SCAN_SOCIAL && !r->device_only) {
                next = P2P_SCAN_PARTIAL;
            } else if (--r->round == 0) {
                next = 0;
            } else {
                next = wlan_p2p_disc_listen_this_round(prot, r->round) ? P2P_SCAN_LISTEN : home;
            }
        } else if (st == P2P_SCAN_LISTEN) {
            next = home;
        }
        break;
    }
    case P2P_DISC_TYPE_SOCIAL:
        if (st == 0) {
            next = P2P_SCAN_SOCIAL;
            r->round = 1;
            r->last_social = now_ms();
        } else if (st == P2P_SCAN_SOCIAL) {
            wlan_p2p_prot_timer_stop(prot, P2P_TMR_DISC_NEXT_CYCLE_START);
            if (r->round >= P2P_SOCIAL_SCANS)
                break;
            const ULONGLONG gap = now_ms() - r->last_social;
            // Social scans start at least 155 ms apart. If 100 ms have passed, the timer is set to
            // 60, aiming at 160 so that a slightly early timer still clears the limit. Since gap
            // is below 155 here, the subtraction leaves at least 6. State and round stay
            // untouched, so the next call takes this same branch again.
            if (gap < P2P_SOCIAL_GAP_MS) {
                r->pacing = 1;
                wlan_p2p_prot_timer_start(prot, P2P_TMR_DISC_NEXT_CYCLE_START,
                                          static_cast<ULONG>(P2P_SOCIAL_PACE_MS - gap));
                wait = true;
                break;
            }
            r->pacing = 0;
            r->last_social = now_ms();
            ++r->round;
            next = P2P_SCAN_SOCIAL;
        }
        break;
    default: break;
    }
    if (wait)
        return;
    if (!next) {
        wlan_p2p_disc_finish(prot, 0);
        return;
    }
    wlan_p2p_prot_timer_stop(prot, P2P_TMR_RETRY_SET_SCAN);
    r->prog_state = next;
    if (run_step(prot, next) != 0) {
        // The step did not start, so state and round go back to their old values. The retry in 10
        // ms then makes the same choice without losing a round.
        r->prog_state = saved_state;
        r->round = saved_round;
        wlan_p2p_prot_timer_start(prot, P2P_TMR_RETRY_SET_SCAN, 10);
    }
}

void wlan_p2p_disc_finish(wlan_p2p_prot *prot, ULONG status)
{
    wlan_p2p_prot_timer_stop(prot, P2P_TMR_DISC_SCAN_EXPIRE);
    wlan_p2p_disc_req *r = prot->disc;
    // Cleared before completion: a restarted request would be refused by wlan_p2p_disc_accept
    // while the old pointer stood, and a new discovery from within the callback would be turned
    // away as well.
    __atomic_store_n(&prot->disc, static_cast<wlan_p2p_disc_req *>(nullptr), __ATOMIC_RELEASE);
    prot->disc_running = 0;
    if (r)
        wlan_p2p_disc_complete(prot, r, status);
}

void wlan_p2p_disc_abort(wlan_p2p_prot *prot)
{
    if (!prot->disc)
        return;
    // Makes completion fail the waiting transmit request at once instead of looking its peer up.
    // For a user discovery the nonzero status is enough, as it rules out a restart.
    if (prot->disc->internal)
        prot->disc->aborted = 1;
    wlan_p2p_disc_finish(prot, P2P_STATUS_MEDIA_IN_USE);
}

void wlan_p2p_disc_stop_user(wlan_p2p_prot *prot)
{
    if (prot->disc && !prot->disc->internal)
        wlan_p2p_disc_finish(prot, P2P_STATUS_MEDIA_IN_USE);
}

// ---- Early completion ------------------------------------------------------------------------------------
int wlan_p2p_disc_rx_match(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev)
{
    // The exchange makes one pass take the new filters over, with fresh match marks. Afterwards
    // frames are checked against rx_filt without the lock, and the marks add up over frames: with
    // two filters, a frame from the first peer returns 0 and a later one from the second returns
    // 1.
    if (__atomic_exchange_n(&prot->filt_changed, 0, __ATOMIC_ACQ_REL)) {
        qfw_os_spin_lock(&prot->filt_lock);
        prot->rx_filt_count = prot->filt_present ? prot->filt_count : 0;
        for (ULONG i = 0; i < prot->rx_filt_count; ++i) {
            prot->rx_filt[i] = prot->filt[i];
            prot->rx_filt[i].matched = 0;
        }
        prot->filt_active = prot->filt_present;
        qfw_os_spin_unlock(&prot->filt_lock);
    }
    if (!prot->filt_active || !prot->rx_filt_count || !ev->ta)
        return 0;
    bool all = true;
    for (ULONG i = 0; i < prot->rx_filt_count; ++i) {
        wlan_p2p_disc_filter &f = prot->rx_filt[i];
        if (!f.matched) {
            if ((f.kind & 1) && std::memcmp(ev->ta, f.addr, 6) == 0)
                f.matched = 1;
            // A group owner's frames can come from an address other than its device address, so
            // the scan entries of the transmitter are searched for the filter's device.
            if (!f.matched && (f.kind & 2)) {
                go_match m{&f, ev->freq};
                f.matched = wlan_scan_macaddr_iterate(prot->vap, ev->ta, match_go_entry, &m) != 0;
            }
        }
        all = all && f.matched;
    }
    if (all)
        prot->filt_active = 0; // told once
    return all ? 1 : 0;
}

void proc_event_rx_mgmt(wlan_p2p_prot *prot)
{
    wlan_p2p_disc_req *r = prot->disc;
    if (!r)
        return;
    if (!r->internal) {
        // Tells completion that the search is satisfied, so that it reports the result instead of
        // restarting for the time left.
        r->all_found = 1;
        wlan_p2p_disc_finish(prot, 0);
        return;
    }
    wlan_p2p_tx_req *req = r->tx_req;
    ieee80211_scan_entry *se = nullptr;
    wlan_scan_entry_p2p_info_rec info{};
    ieee80211_scan_ssid ssid{};
    int found = 0;
    if (req) {
        if (req->has_group_id) {
            ssid.len = req->group_id.ssid_len;
            std::memcpy(ssid.ssid, req->group_id.ssid, ssid.len);
        }
        found = wlan_p2p_prot_find_peer(prot, req->peer, req->has_group_id ? 2 : 1, req->has_group_id ? &ssid : nullptr,
                                        &se, &info);
    }
    if (!found || !se) {
        // aborted is not set here, so completion still looks for the peer once more before it
        // fails the transmit request.
        wlan_p2p_disc_finish(prot, P2P_STATUS_MEDIA_IN_USE);
        return;
    }
    // The lookup only had to show that the peer is there; complete_minifind searches again and
    // holds a reference of its own.
    wlan_scan_entry_remove_reference(se, __func__, __LINE__);
    wlan_p2p_prot_timer_stop(prot, P2P_TMR_DISC_SCAN_EXPIRE);
    __atomic_store_n(&prot->disc, static_cast<wlan_p2p_disc_req *>(nullptr), __ATOMIC_RELEASE);
    prot->disc_running = 0;
    wlan_p2p_disc_set_filters(prot, nullptr, 0);
    wlan_p2p_disc_clear_bssid_filter(prot);
    complete_minifind(prot, r);
    OS_MEM_FREE(r);
}

// ---- Minifind --------------------------------------------------------------------------------------------
namespace {

// The short search for a frame's peer that a send needs first: the peer's
// device in its group, or any group owner's.
wlan_p2p_disc_req *wlan_p2p_prot_make_minifind_req(wlan_p2p_prot *prot, wlan_p2p_tx_req *req, USHORT event)
{
    wlan_p2p_disc_filter f{};
    std::memcpy(f.addr, req->peer, 6);
    if (req->has_group_id) {
        f.kind = 2;
        f.ssid_len = req->group_id.ssid_len;
        std::memcpy(f.ssid, req->group_id.ssid, f.ssid_len);
    } else {
        // Kind 3 matches the peer as a device or as a group owner, and the wildcard SSID leaves
        // its group open.
        f.kind = 3;
        f.ssid_len = sizeof kDirect;
        std::memcpy(f.ssid, kDirect, sizeof kDirect);
    }
    wlan_p2p_disc_params p{};
    p.type = P2P_DISC_TYPE_AUTO;
    p.flag = 1;
    p.scan_type = 2;
    p.timeout = req->timeout;
    p.filters = &f;
    p.filter_count = 1;
    wlan_p2p_disc_req *r = wlan_p2p_disc_req_create(prot, &p);
    if (!r)
        return nullptr;
    r->internal = 1;
    r->tx_req = req;
    r->tx_event = event;
    return r;
}

} // namespace

UCHAR wlan_p2p_prot_minifind(wlan_p2p_prot *prot, wlan_p2p_tx_req *req, USHORT event, UCHAR cur_state)
{
    // There is room for one parked request, so an earlier one ends now. The field is emptied
    // first, so it no longer points at a request about to be freed.
    if (wlan_p2p_tx_req *parked = prot->parked) {
        prot->parked = nullptr;
        wlan_p2p_prot_complete_tx_req(prot, parked, P2P_STATUS_UNSUCCESSFUL);
    }
    if (prot->disc)
        wlan_p2p_disc_abort(prot);
    // Must follow the abort, which stops the expiry timer and clears the filters and prot->disc;
    // all of these are set again below for the new search. When the request cannot be made, req
    // has been completed and freed, and 0 is returned in place of a state.
    wlan_p2p_disc_req *r = wlan_p2p_prot_make_minifind_req(prot, req, event);
    if (!r) {
        wlan_p2p_prot_complete_tx_req(prot, req, P2P_STATUS_UNSUCCESSFUL);
        return 0;
    }
    __atomic_store_n(&prot->disc, r, __ATOMIC_RELEASE);
    wlan_p2p_disc_set_filters(prot, wlan_p2p_disc_req_filters(r), r->filter_count);
    req->start_time = now_ms();
    wlan_p2p_prot_timer_start(prot, P2P_TMR_TX_REQ_EXPIRE, req->timeout);
    // The search expires 1 ms before the transmit request, 999 against 1000, so it can settle the
    // request before that one's own timer runs out. The floor of 1 keeps a tiny timeout from
    // becoming 0 or wrapping.
    wlan_p2p_prot_timer_start(prot, P2P_TMR_DISC_SCAN_EXPIRE, req->timeout > 1 ? req->timeout - 1 : 1);
    if (cur_state == P2P_DISC_IDLE) {
        prot->disc_running = 1;
        r->prog_state = 0;
        return P2P_DISC_DISCSCAN;
    }
    return P2P_DISC_IDLE;
}

// ---- Peer search and channel lookups ---------------------------------------------------------------------
int wlan_p2p_prot_find_peer(wlan_p2p_prot *prot, const UCHAR addr[6], ULONG kind, const ieee80211_scan_ssid *ssid,
                            ieee80211_scan_entry **entry, wlan_scan_entry_p2p_info_rec *info)
{
    peer_search s{};
    s.prot = prot;
    std::memcpy(s.target, addr, 6);
    s.kind = kind;
    // An empty or wildcard SSID is treated as none, so a kind 2 search then accepts whichever
    // group the peer owns.
    s.ssid = ssid && ssid->len && !is_direct(ssid->ssid, ssid->len) ? ssid : nullptr;
    wlan_scan_table_iterate(prot->vap, p2p_disc_find_peer, &s);
    if (!s.found) {
        // The second pass runs only if the first found nothing. Without memory for its buffer it
        // is skipped, and the peer counts as not found. On success *entry carries a reference for
        // the caller to drop; on failure neither output is written.
        s.ie_buf = static_cast<UCHAR *>(OS_MEM_ALLOC(prot->os, P2P_GRP_IE_MAX, 0));
        if (s.ie_buf) {
            wlan_scan_table_iterate(prot->vap, p2p_disc_find_peer_in_grp_owner, &s);
            OS_MEM_FREE(s.ie_buf);
        }
    }
    if (!s.found)
        return 0;
    *entry = s.found;
    if (info)
        *info = s.info;
    return 1;
}

int find_p2p_GO_listen_freq(wlan_p2p_prot *prot, const UCHAR addr[6], const ieee80211_scan_ssid *ssid, ULONG *freq)
{
    ieee80211_scan_entry *se = nullptr;
    wlan_scan_entry_p2p_info_rec info{};
    if (!wlan_p2p_prot_find_peer(prot, addr, 2, ssid, &se, &info))
        return 0;
    wlan_scan_entry_remove_reference(se, __func__, __LINE__);
    *freq = chan_freq(info.chan);
    return *freq != 0;
}

int wlan_p2p_find_device_channel(wlan_p2p_prot *prot, const UCHAR addr[6], ULONG *freq)
{
    dev_chan d{0};
    wlan_scan_macaddr_iterate(prot->vap, addr, first_p2p_chan, &d);
    *freq = d.freq;
    return d.freq != 0;
}

void wlan_p2p_group_chan_cache_add(wlan_p2p_prot *prot, const UCHAR *addr, const UCHAR *ssid, ULONG ssid_len,
                                   ULONG freq)
{
    if (ssid && ssid_len > 32)
        return;
    // Bit 1 stands for an address and bit 2 for an SSID. An entry is renewed only when both the
    // bits and the values agree, so one address can be held alone and again together with an SSID.
    const ULONG keys = (addr ? 1u : 0u) | (ssid ? 2u : 0u);
    if (!keys)
        return;
    qfw_os_spin_lock(&prot->lock);
    wlan_p2p_group_chan_entry *e = nullptr;
    for (wlan_p2p_group_chan_entry &c : prot->group_chan) {
        const bool same = c.keys == keys && (!addr || std::memcmp(c.addr, addr, 6) == 0) &&
                          (!ssid || (c.ssid_len == ssid_len && std::memcmp(c.ssid, ssid, ssid_len) == 0));
        if (c.keys && same) {
            e = &c;
            break;
        }
    }
    if (!e)
        for (wlan_p2p_group_chan_entry &c : prot->group_chan)
            if (!c.keys) {
                e = &c;
                break;
            }
    // With no match and no free slot the older of the two entries is overwritten; on equal times
    // it is the first.
    if (!e)
        e = prot->group_chan[0].time <= prot->group_chan[1].time ? &prot->group_chan[0] : &prot->group_chan[1];
    *e = wlan_p2p_group_chan_entry{};
    e->keys = keys;
    if (addr)
        std::memcpy(e->addr, addr, 6);
    if (ssid) {
        std::memcpy(e->ssid, ssid, ssid_len);
        e->ssid_len = static_cast<UCHAR>(ssid_len);
    }
    e->freq = freq;
    e->time = now_ms();
    qfw_os_spin_unlock(&prot->lock);
}

int wlan_p2p_group_chan_cache_find(wlan_p2p_prot *prot, const UCHAR *addr, const UCHAR *ssid, ULONG ssid_len,
                                   ULONG *freq)
{
    const ULONGLONG now = now_ms();
    int found = 0;
    qfw_os_spin_lock(&prot->lock);
    for (const wlan_p2p_group_chan_entry &c : prot->group_chan) {
        const bool by_addr = addr && (c.keys & 1) && std::memcmp(c.addr, addr, 6) == 0;
        const bool by_ssid = ssid && (c.keys & 2) && c.ssid_len == ssid_len && std::memcmp(c.ssid, ssid, ssid_len) == 0;
        // Either key is enough to match. An entry exactly P2P_GROUP_CHAN_VALID_MS old still
        // counts; older ones are passed over but stay in place until overwritten.
        if ((by_addr || by_ssid) && now - c.time < P2P_GROUP_CHAN_VALID_MS + 1) {
            *freq = c.freq;
            found = 1;
            break;
        }
    }
    qfw_os_spin_unlock(&prot->lock);
    return found;
}
