// The P2P client's group-owner search timing; see the header.
#include "umac/p2p/ieee80211_p2p_prot_client.h"

// Picks the pause before the next scan of the known channel from the time since the connect began.
// With a join timeout of 2000 ms: at 1000 ms it answers 500, at 1700 ms 100, from 2000 to 2499 ms
// 0, so scans run back to back around the expected moment, then 100 again until 5000 ms, where it
// gives up and the caller falls back to the full scan.
LONG wlan_p2p_prot_client_opchan_delay(ULONGLONG since_start_ms, ULONG join_timeout_ms)
{
    // Both times are widened to 64 bits so that adding 3000 to a large timeout can't wrap. The 500
    // is added to the elapsed time, not taken from the timeout, so timeouts under 500 ms don't
    // underflow.
    const ULONGLONG e = since_start_ms;
    const ULONGLONG t = join_timeout_ms;
    if (e + 500 < t)
        return 500;
    if (e < t)
        return 100;
    if (e < t + 500)
        return 0;
    if (e < t + 3000)
        return 100;
    return P2P_CLIENT_GIVE_UP;
}

// A partial scan is paced by the discoverability mode, other scans by how many have ended. The
// caller counts the ended scan first, so counts 1 to 4 rescan at once, 5 to 14 wait 300 ms and
// later ones 600 ms.
ULONG wlan_p2p_prot_client_rescan_delay(ULONG mode, ULONG discoverability, ULONG scan_count, ULONG *cursor,
                                        ULONG num_chans)
{
    if (mode == P2P_CLIENT_SCAN_PARTIAL) {
        // The cursor is wrapped here, between two scans, so the next partial scan starts again at
        // the head of the channel list once the end was reached. An empty list gives 0 as well.
        if (*cursor >= num_chans)
            *cursor = 0;
        return discoverability == 1 || discoverability == 2 ? 100 : 0;
    }
    if (scan_count < 5)
        return 0;
    return scan_count < 15 ? 300 : 600;
}

// The two conditions are not symmetric: gf_state must be 2 with gf_flag set and exactly 1 without
// it, while sr_state matters only when sr_flag is set. For example, gf_state 2 with gf_flag 0 is
// not ready.
int wlan_p2p_prot_client_go_ready(ULONG gf_state, ULONG sr_state, ULONG gf_flag, ULONG sr_flag)
{
    if (gf_state != (gf_flag ? 2u : 1u))
        return 0;
    return !sr_flag || sr_state == 2;
}

// ---- The protocol client object and its search machine ---------------------------------------------
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/connection/ieee80211_connection_sm.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_country.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_vap.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_ie.h"
#include "umac/p2p/ieee80211_p2p_opclass.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

constexpr NTSTATUS kInvalid = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kNoMemory = static_cast<NTSTATUS>(0xC000009A);
// Spelled out by character so that there is no terminating null: sizeof gives 7, which
// find_go_op_chan compares with an SSID length.
constexpr UCHAR kDirect[] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};

// The size is fixed by the event count: a name too many fails to compile, but a name too few
// leaves a null pointer at the end. Extend it together with the events.
const char *const kEventNames[P2P_CLIENT_NUM_EVENTS] = {
    "NONE",     "CANCEL",     "CONNECT_TO",        "SCAN_START",        "SCAN_END",         "SCAN_DEQUEUE",
    "RX_MGMT",  "UPDATE_JOIN_PARAM", "UPDATE_GROUP_ID", "CONNECT_EXPIRE", "NEXT_SCAN",
};

wlan_p2p_prot_client *pc_of(PVOID ctx) { return static_cast<wlan_p2p_prot_client *>(ctx); }
ULONGLONG now_ms() { return OS_GET_UPTIME_MS(); }

// ---- Posting ---------------------------------------------------------------------------------------
void drain_backlog_locked(wlan_p2p_prot_client *pc)
{
    // The caller holds post_lock. Events leave from the oldest on, and a slot is given up only
    // after its send succeeded, so a queue that is full again loses nothing and keeps the order.
    // From the last slot the head wraps to 0.
    while (pc->backlog_count) {
        wlan_p2p_prot_client_event &b = pc->backlog[pc->backlog_head];
        if (OS_MESGQ_SEND(&pc->hsm->mesg_q, static_cast<USHORT>(b.event), sizeof b, &b) != STATUS_SUCCESS)
            return;
        pc->backlog_head = (pc->backlog_head + 1) % P2P_CLIENT_BACKLOG;
        --pc->backlog_count;
    }
}

void drain_backlog(wlan_p2p_prot_client *pc)
{
    qfw_os_spin_lock(&pc->post_lock);
    drain_backlog_locked(pc);
    qfw_os_spin_unlock(&pc->post_lock);
}

// Does no work of its own: it posts the timer's event, so expiry is handled by the state handlers
// in order with the other events.
void timer_cb(PVOID, PVOID arg, PVOID, PVOID)
{
    auto *t = static_cast<wlan_p2p_prot_client_timer *>(arg);
    wlan_p2p_prot_client_post(t->owner, t->event, nullptr);
}

// Timer 0 is the time limit of the whole connect, timer 1 the pause before the next scan. Before
// create has set the timers up, and once delete has retired them, starting and stopping do
// nothing.
void timer_start(wlan_p2p_prot_client *pc, ULONG i, ULONG ms)
{
    if (pc->timers_ready)
        OS_TIMER_START(&pc->timers[i].timer, ms);
}
void timer_stop(wlan_p2p_prot_client *pc, ULONG i)
{
    if (pc->timers_ready)
        OS_TIMER_CANCEL(&pc->timers[i].timer);
}

// ---- Completion and the client handler -------------------------------------------------------------
void wlan_p2p_prot_client_complete(wlan_p2p_prot_client *pc, ULONG status)
{
    // The time limit goes first, so it doesn't run on for a connect that is over. The callback
    // fires even when connecting is 0, which connect() relies on to report early failures; callers
    // that could report twice test the flag themselves. The flag is still set while the callback
    // runs.
    timer_stop(pc, 0);
    if (pc->complete)
        pc->complete(pc->client, 0, pc->complete_ctx, status);
    pc->connecting = 0;
}

// Reduces a report of the client object to what the search needs and posts it. The address is
// copied into the event, which is handled later, when the caller's record may be gone.
void wlan_p2p_prot_client_client_cb(wlan_p2p_client *, const wlan_p2p_client_event *ev, PVOID ctx)
{
    auto *pc = pc_of(ctx);
    if (ev->type != P2P_CLIENT_EV_GROUP_BEACON && ev->type != P2P_CLIENT_EV_GROUP_PROBE_RESP)
        return;
    wlan_p2p_prot_client_event d{};
    d.rx.type = ev->type;
    d.rx.gf_state = ev->gf_state;
    d.rx.sr_state = ev->sr_state;
    std::memcpy(d.rx.ta, ev->ta, 6);
    wlan_p2p_prot_client_post(pc, P2P_CLIENT_EV_RX_MGMT, &d);
}

// The flag makes repeated calls harmless: connect(), the entry of IDLE and delete may each get
// here for the same registration.
void unregister_handler(wlan_p2p_prot_client *pc)
{
    if (!pc->handler_registered)
        return;
    wlan_p2p_client_unregister_handler(pc->client, wlan_p2p_prot_client_client_cb, pc);
    pc->handler_registered = 0;
}

// ---- Finding the group owner in the scan table -----------------------------------------------------
bool group_ssid_is(const wlan_p2p_prot_client *pc, const UCHAR *ssid, ULONG len)
{
    const ULONG n = pc->group_id.ssid_len;
    // The stored length is checked against the array before the compare, so an oversized one
    // matches nothing instead of reading past the SSID.
    return n <= sizeof pc->group_id.ssid && n == len && std::memcmp(ssid, pc->group_id.ssid, n) == 0;
}

struct find_ctx {
    wlan_p2p_prot_client *pc;
    const UCHAR *addr; // the entry's P2P device address must be this (null: any)
    ULONG max_age;     // 0: any age
    // Result of the walk: stays 0 when no entry matched, which the callers take as "channel
    // unknown".
    ULONG freq;
};

// Tests one scan entry and returns 1 once it has stored a frequency, 0 for an entry it passes
// over. An entry needs P2P information, a channel and the wanted group's SSID; the address and age
// tests apply only when the caller asked for them.
int wlan_p2p_prot_client_find_opchan_cb(PVOID arg, ieee80211_scan_entry *se)
{
    auto *f = static_cast<find_ctx *>(arg);
    wlan_scan_entry_p2p_info_rec info{};
    if (wlan_scan_entry_p2p_info(se, &info) != 0 || !info.present || !info.chan)
        return 0;
    if (f->addr && std::memcmp(info.dev_addr, f->addr, 6) != 0)
        return 0;
    UCHAR len = 0;
    const UCHAR *ssid = wlan_scan_entry_ssid(se, &len);
    if (!ssid || !group_ssid_is(f->pc, ssid, len))
        return 0;
    // The limit is exclusive: an entry exactly max_age old is already too old.
    if (f->max_age && wlan_scan_entry_age(se) >= f->max_age)
        return 0;
    f->freq = info.chan->chan_freq;
    return 1;
}

// The operating channel of the wanted group owner from the scan table.
ULONG find_go_op_chan(wlan_p2p_prot_client *pc)
{
    // The bare prefix "DIRECT-" names no particular group, so a table entry can't be tied to it
    // and the search has to scan. A longer SSID such as "DIRECT-ab" (9 bytes) goes on to the
    // lookup.
    const ULONG n = pc->group_id.ssid_len;
    if (n == sizeof kDirect && std::memcmp(pc->group_id.ssid, kDirect, n) == 0)
        return 0;
    find_ctx f{pc, pc->group_id.dev_addr, P2P_CLIENT_PEER_AGE_MS, 0};
    wlan_scan_table_iterate(pc->vap, wlan_p2p_prot_client_find_opchan_cb, &f);
    return f.freq;
}

// The operating channel from the entries of the reporting transmitter.
ULONG find_opchan_of(wlan_p2p_prot_client *pc, const UCHAR ta[6])
{
    // The walk is already limited to entries of this transmitter, so neither the device address
    // nor the age is tested; the SSID still must match.
    find_ctx f{pc, nullptr, 0, 0};
    wlan_scan_macaddr_iterate(pc->vap, ta, wlan_p2p_prot_client_find_opchan_cb, &f);
    return f.freq;
}

// ---- Scans -----------------------------------------------------------------------------------------
void start_scan(wlan_p2p_prot_client *pc)
{
    // The retry arrives as TMR_NEXT_SCAN, whose handler in the search states comes back here if no
    // scan is running by then.
    if (wlan_p2p_scan_setup(&pc->scan, pc->scan_mode, nullptr, nullptr) != 0)
        timer_start(pc, 1, 100); // the scanner refused: try again shortly
}

bool scan_runs(const wlan_p2p_prot_client *pc) { return pc->scan.scan_pending != 0; }

void next_scan_in(wlan_p2p_prot_client *pc, ULONG ms)
{
    // A zero delay starts the scan directly in the running handler, without a round through the
    // timer and the queue.
    if (ms == 0)
        start_scan(pc);
    else
        timer_start(pc, 1, ms);
}

// Shared by cancel and the time limit. Completing here clears connecting, so the entry of IDLE
// that follows doesn't report the same connect again. The join parameters are wiped too; the next
// connect needs them set anew.
void abort_connect(wlan_p2p_prot_client *pc)
{
    timer_stop(pc, 0);
    if (pc->connecting)
        wlan_p2p_prot_client_complete(pc, static_cast<ULONG>(kInvalid));
    std::memset(&pc->join, 0, sizeof pc->join);
}

// Leaving a search state: a finish waiting for its scan completes; a scan
// still running is cancelled.
void search_exit(wlan_p2p_prot_client *pc, bool cancel_always)
{
    // The pending retry is stopped first, so it can't start a scan on behalf of the state being
    // left; the next state's entry picks its own mode.
    timer_stop(pc, 1);
    pc->scan_mode = P2P_CLIENT_SCAN_NONE;
    // Clearing scan_pending here also keeps the test below from cancelling a scan that was already
    // cancelled when finishing was set.
    if (pc->finishing) {
        pc->finishing = 0;
        pc->scan.scan_pending = 0;
        // A cancel or the time limit may have completed it already.
        if (pc->connecting)
            wlan_p2p_prot_client_complete(pc, 0);
    }
    // Without cancel_always a running scan survives a move to another search state, whose entry
    // sees it and doesn't start a second one. On the way to IDLE it is cancelled in either case.
    if (scan_runs(pc) && (cancel_always || ieee80211_sm_get_nextstate(pc->hsm) == P2P_CLIENT_IDLE))
        wlan_p2p_scan_cancel_pending(&pc->scan);
}

// ---- States ----------------------------------------------------------------------------------------
void idle_entry(PVOID ctx)
{
    auto *pc = pc_of(ctx);
    // A connect still open here left the search without a result and is reported as not started.
    // Paths that have a result complete before the transition and find the flag clear.
    if (pc->connecting)
        wlan_p2p_prot_client_complete(pc, P2P_CLIENT_NOT_STARTED);
    unregister_handler(pc);
}

// Reached from connect() with known_freq already set, so the scan can stay on the group owner's
// expected channel.
void find_entry(PVOID ctx)
{
    auto *pc = pc_of(ctx);
    pc->finishing = 0;
    pc->scan_mode = P2P_CLIENT_SCAN_OPCHAN;
    start_scan(pc);
}
void find_exit(PVOID ctx) { search_exit(pc_of(ctx), false); }

// The group owner was heard but isn't ready. A scan carried over from FIND_GO_OPCHAN goes on, and
// its end is the first one counted here.
void found_entry(PVOID ctx)
{
    auto *pc = pc_of(ctx);
    pc->finishing = 0;
    pc->scan_count = 0;
    pc->scan_mode = P2P_CLIENT_SCAN_OPCHAN;
    if (!scan_runs(pc))
        start_scan(pc);
}
void found_exit(PVOID ctx) { search_exit(pc_of(ctx), true); }

void full_entry(PVOID ctx)
{
    auto *pc = pc_of(ctx);
    // The channel known so far led nowhere or was never found. Clearing it makes the next report
    // of the group look the frequency up again from the scan table.
    pc->scan.known_freq = 0;
    pc->finishing = 0;
    pc->scan_count = 0;
    // Modes 1 and 2 search the channel list in parts from its beginning; 0 and 3 use full scans.
    const ULONG disc = pc->vap->vap_ic->ic_p2p_disc_mode & 3;
    if (disc == 1 || disc == 2) {
        pc->scan_mode = P2P_CLIENT_SCAN_PARTIAL;
        pc->scan.cursor = 0;
        pc->cursor_aux[0] = 2;
        pc->cursor_aux[1] = 0;
    } else {
        pc->scan_mode = P2P_CLIENT_SCAN_FULL;
    }
    if (!scan_runs(pc))
        start_scan(pc);
}
// The cursor is reset before the common exit, so a later search doesn't resume in the middle of
// the list; a running scan is cancelled whatever state follows.
void full_exit(PVOID ctx)
{
    auto *pc = pc_of(ctx);
    pc->scan.cursor = 0;
    pc->cursor_aux[0] = 0;
    search_exit(pc, true);
}

// Handled alike in every state; true when handled.
bool wlan_p2p_prot_client_common_event(wlan_p2p_prot_client *pc, USHORT event, const wlan_p2p_prot_client_event *d)
{
    const UCHAR cur = ieee80211_sm_get_curstate(pc->hsm);
    switch (event) {
    // Cancel and the time limit end the connect alike, but only the cancel sets idle. That store
    // is what wlan_p2p_prot_client_is_busy reads, and its release order pairs with the acquire
    // there, so the caller also sees the aborted connect.
    case P2P_CLIENT_EV_CANCEL:
    case P2P_CLIENT_EV_TMR_CONNECT_EXPIRE:
        abort_connect(pc);
        if (event == P2P_CLIENT_EV_CANCEL)
            __atomic_store_n(&pc->idle, 1u, __ATOMIC_RELEASE);
        // In IDLE no transition is requested, since there is no search to leave.
        if (cur != P2P_CLIENT_IDLE)
            ieee80211_sm_transition_to(pc->hsm, P2P_CLIENT_IDLE);
        return true;
    case P2P_CLIENT_EV_UPDATE_JOIN_PARAM:
        // Replaces the whole set at once. The search handlers read join afresh for each event, so
        // new values also steer a search that is under way.
        if (d)
            std::memcpy(&pc->join, d->raw, sizeof pc->join);
        return true;
    case P2P_CLIENT_EV_UPDATE_GROUP_ID: {
        if (!d)
            return true;
        wlan_p2p_prot_client_group_id gid;
        std::memcpy(&gid, d->raw, sizeof gid);
        // The length comes from the caller's bytes and sizes the copy below, so it is checked
        // first; a bad one drops the update and keeps the old group.
        if (gid.ssid_len > sizeof gid.ssid)
            return true;
        ieee80211_ssid ssid{};
        ssid.len = gid.ssid_len;
        std::memcpy(ssid.ssid, gid.ssid, gid.ssid_len);
        // The group is stored only after the client object took the SSID, so the two don't name
        // different groups. The SSID in the scan request is left alone until the next connect
        // copies it.
        if (wlan_p2p_client_set_ssid(pc->client, &ssid) == STATUS_SUCCESS)
            pc->group_id = gid;
        return true;
    }
    default: return false;
    }
}

// CONNECT_TO in IDLE.
void connect(wlan_p2p_prot_client *pc)
{
    ieee80211_ssid desired[1];
    // One slot is enough: the list is only asked whether a desired SSID exists. Without one the
    // connect is reported as not started and the machine stays in IDLE.
    if (wlan_get_desired_ssidlist(pc->vap, desired, 1) < 1) {
        wlan_p2p_prot_client_complete(pc, P2P_CLIENT_NOT_STARTED);
        return;
    }
    ULONG freq = 0;
    // Channel 0 means the caller doesn't know it. Otherwise class and channel give the frequency,
    // such as class 81, channel 6 for 2437 MHz; a pair that can't be resolved counts as unknown.
    if (pc->join.channel) {
        const int f = wlan_p2p_opclass_freq(pc->join.country, pc->join.op_class, pc->join.channel);
        freq = f > 0 ? static_cast<ULONG>(f) : 0;
    }
    pc->scan.known_freq = freq;
    // An SSID length beyond the array becomes 0, so the copy below stays inside both buffers.
    pc->scan.ssid.len = pc->group_id.ssid_len <= sizeof pc->scan.ssid.ssid ? pc->group_id.ssid_len : 0;
    std::memcpy(pc->scan.ssid.ssid, pc->group_id.ssid, pc->scan.ssid.len);
    // Registered before any scan starts, so the first beacon or probe response of the group owner
    // already reaches the search.
    if (wlan_p2p_client_register_handler(pc->client, wlan_p2p_prot_client_client_cb, pc,
                                         P2P_CLIENT_EV_GROUP_BEACON | P2P_CLIENT_EV_GROUP_PROBE_RESP) != 0) {
        wlan_p2p_prot_client_complete(pc, P2P_CLIENT_NOT_STARTED);
        return;
    }
    pc->handler_registered = 1;
    // The start time is the base of the pauses in FIND_GO_OPCHAN. It, the time limit and
    // connecting are all set before the transition, because the next state's entry and exit build
    // on them.
    pc->connect_start = now_ms();
    timer_start(pc, 0, P2P_CLIENT_CONNECT_MS);
    pc->connecting = 1;
    // With no channel given, a recent scan entry may still supply one; if it does, the short
    // search is tried, otherwise the full one.
    if (!freq) {
        freq = find_go_op_chan(pc);
        if (freq) {
            pc->scan.known_freq = freq;
            ieee80211_sm_transition_to(pc->hsm, P2P_CLIENT_FIND_GO_OPCHAN);
        } else {
            ieee80211_sm_transition_to(pc->hsm, P2P_CLIENT_DO_FULLSCAN);
        }
        return;
    }
    // The channel is known and there is no readiness to wait for, so the connect succeeds at once.
    // The machine never leaves IDLE here, so its entry doesn't run and the handler has to be
    // removed by hand.
    if (!pc->join.group_formation && !pc->join.selected_registrar) {
        unregister_handler(pc);
        wlan_p2p_prot_client_complete(pc, 0);
        return;
    }
    ieee80211_sm_transition_to(pc->hsm, P2P_CLIENT_FIND_GO_OPCHAN);
}

int idle_event(PVOID ctx, USHORT event, USHORT, PVOID data)
{
    auto *pc = pc_of(ctx);
    // Each handled event leaves room: what waits moves in.
    drain_backlog(pc);
    const auto *d = static_cast<const wlan_p2p_prot_client_event *>(data);
    if (wlan_p2p_prot_client_common_event(pc, event, d))
        return 1;
    // CONNECT_TO is taken here but not by search_event, so a second one during a search doesn't
    // restart it.
    if (event == P2P_CLIENT_EV_CONNECT_TO) {
        connect(pc);
        return 1;
    }
    // Scan ends, timer events and group reports that arrive after the search is over stop here
    // without effect.
    return 0;
}

int search_event(PVOID ctx, USHORT event, USHORT, PVOID data)
{
    auto *pc = pc_of(ctx);
    // Each handled event leaves room: what waits moves in.
    drain_backlog(pc);
    const auto *d = static_cast<const wlan_p2p_prot_client_event *>(data);
    if (wlan_p2p_prot_client_common_event(pc, event, d))
        return 1;
    const UCHAR cur = ieee80211_sm_get_curstate(pc->hsm);
    switch (event) {
    case P2P_CLIENT_EV_SCAN_START: return 1;
    case P2P_CLIENT_EV_SCAN_END:
    case P2P_CLIENT_EV_SCAN_DEQUEUE: {
        if (!d)
            return 1;
        // Told of each end before the id is compared, so the end of an earlier, cancelled scan is
        // accounted for as well.
        wlan_p2p_scan_cancel_done(&pc->scan, d->scan.scan_id);
        // The end of an older scan must not clear scan_pending of the one now running, or a second
        // scan would be started beside it.
        if (d->scan.scan_id != pc->scan.scan_id)
            return 1;
        // The group owner was found ready and this end was awaited. finishing is cleared before
        // the transition, so search_exit doesn't complete the connect a second time.
        if (pc->finishing) {
            pc->finishing = 0;
            pc->scan.scan_pending = 0;
            wlan_p2p_prot_client_complete(pc, 0);
            ieee80211_sm_transition_to(pc->hsm, P2P_CLIENT_IDLE);
            return 1;
        }
        pc->scan.scan_pending = 0;
        // The scan was taken off the queue, so it is asked for again at once and doesn't count
        // towards the pauses.
        if (event == P2P_CLIENT_EV_SCAN_DEQUEUE) {
            start_scan(pc);
            return 1;
        }
        // This state is paced by the time since the connect began, not by the number of scans, and
        // it is the one that can give up and move on to DO_FULLSCAN.
        if (cur == P2P_CLIENT_FIND_GO_OPCHAN) {
            pc->last_scan_end = now_ms();
            const LONG ms = wlan_p2p_prot_client_opchan_delay(pc->last_scan_end - pc->connect_start,
                                                              pc->join.join_timeout);
            if (ms == P2P_CLIENT_GIVE_UP)
                ieee80211_sm_transition_to(pc->hsm, P2P_CLIENT_DO_FULLSCAN);
            else
                next_scan_in(pc, static_cast<ULONG>(ms));
            return 1;
        }
        // GO_FOUND and DO_FULLSCAN get here. The count is raised before the pause is chosen, so
        // the first end passes 1. These states have no limit of their own; the connect timer ends
        // them.
        ++pc->scan_count;
        next_scan_in(pc, wlan_p2p_prot_client_rescan_delay(pc->scan_mode, pc->vap->vap_ic->ic_p2p_disc_mode & 3,
                                                           pc->scan_count, &pc->scan.cursor, pc->num_chans));
        return 1;
    }
    case P2P_CLIENT_EV_RX_MGMT: {
        // Once finishing is set the outcome is decided; later reports could otherwise change the
        // state before the awaited scan end.
        if (pc->finishing || !d)
            return 1;
        pc->go_gf_state = d->rx.gf_state;
        pc->go_sr_state = d->rx.sr_state;
        // After full_entry the frequency is 0. If the transmitter has no matching scan entry yet,
        // the report is dropped, and a later one may succeed.
        if (!pc->scan.known_freq) {
            const ULONG f = find_opchan_of(pc, d->rx.ta);
            if (!f)
                return 1;
            pc->scan.known_freq = f;
        }
        if (!wlan_p2p_prot_client_go_ready(d->rx.gf_state, d->rx.sr_state, pc->join.group_formation,
                                           pc->join.selected_registrar)) {
            // A repeated report in GO_FOUND doesn't enter the state again, which would reset
            // scan_count and with it the growing pauses.
            if (cur != P2P_CLIENT_GO_FOUND)
                ieee80211_sm_transition_to(pc->hsm, P2P_CLIENT_GO_FOUND);
            return 1;
        }
        // Success is reported only when the scanner is done. With a scan running, the connect
        // waits for that scan's end, and the pending flag, set again after the cancel, also keeps
        // a timer event from starting another scan.
        if (!scan_runs(pc)) {
            wlan_p2p_prot_client_complete(pc, 0);
            ieee80211_sm_transition_to(pc->hsm, P2P_CLIENT_IDLE);
        } else {
            pc->finishing = 1;
            wlan_p2p_scan_cancel_pending(&pc->scan);
            // The cancelled scan's end still completes the connect.
            pc->scan.scan_pending = 1;
        }
        return 1;
    }
    case P2P_CLIENT_EV_TMR_NEXT_SCAN:
        // A scan may have been started since the timer was armed; then this event has nothing to
        // do.
        if (!scan_runs(pc))
            start_scan(pc);
        return 1;
    default: return 0;
    }
}

// The three search states share one handler, which tells them apart by the current state; their
// entries and exits hold the differences. OFF has no entry action and is where delete puts the
// machine before it is destroyed.
const ieee80211_state_info kStates[P2P_CLIENT_NUM_STATES] = {
    {P2P_CLIENT_OFF, 255, 255, 0, "P2P_CLIENT_OFF", nullptr, nullptr, idle_event},
    {P2P_CLIENT_IDLE, 255, 255, 0, "P2P_CLIENT_IDLE", idle_entry, nullptr, idle_event},
    {P2P_CLIENT_FIND_GO_OPCHAN, 255, 255, 0, "P2P_CLIENT_FIND_GO_OPCHAN", find_entry, find_exit, search_event},
    {P2P_CLIENT_GO_FOUND, 255, 255, 0, "P2P_CLIENT_GO_FOUND", found_entry, found_exit, search_event},
    {P2P_CLIENT_DO_FULLSCAN, 255, 255, 0, "P2P_CLIENT_DO_FULLSCAN", full_entry, full_exit, search_event},
};

// ---- Channel list ----------------------------------------------------------------------------------
void wlan_p2p_prot_client_build_chan_list(wlan_p2p_prot_client *pc)
{
    // Rebuilds three things from the regulatory channels: the list by operating class, the flat
    // list of channel numbers and the scan request's copy. The caller is create, before any scan.
    std::memset(&pc->chan_list, 0, sizeof pc->chan_list);
    auto *chans = static_cast<ieee80211_channel *>(OS_MEM_ALLOC(pc->os, IEEE80211_CHAN_MAX * sizeof(ieee80211_channel), 0));
    ULONG n = 0;
    // A failed allocation, a failed query and an empty answer all lead to the same fallback: class
    // 81 with channels 1 to 11. chans is tested first, so the query isn't made without a buffer.
    if (!chans || wlan_get_chanlist(pc->vap, chans, &n) != 0 || n == 0) {
        for (UCHAR c = 1; c <= 11; ++c)
            wlan_p2p_chan_list_add(&pc->chan_list, 81, c);
    } else {
        for (ULONG i = 0; i < n && i < IEEE80211_CHAN_MAX; ++i) {
            UCHAR ch = 0;
            if (!wlan_p2p_chan_allowed(&chans[i]))
                continue;
            const int cls = wlan_p2p_chan_to_opclass(&chans[i], &ch);
            if (cls > 0)
                wlan_p2p_chan_list_add(&pc->chan_list, static_cast<UCHAR>(cls), ch);
        }
    }
    if (chans)
        OS_MEM_FREE(chans);
    pc->num_chans = 0;
    // Flattens the classes into distinct channel numbers in the order first met. Channel 36 listed
    // under class 115 and again under 116 is kept once, so it isn't scanned twice.
    for (ULONG e = 0; e < pc->chan_list.count && e < IEEE80211_P2P_CHAN_LIST_CLASSES; ++e) {
        const ieee80211_p2p_chan_list_entry &en = pc->chan_list.entry[e];
        for (ULONG i = 0; i < en.count && i < IEEE80211_P2P_CHAN_LIST_CHANS; ++i) {
            bool seen = false;
            for (ULONG k = 0; k < pc->num_chans && !seen; ++k)
                seen = pc->chans[k] == en.chans[i];
            if (!seen && pc->num_chans < 255)
                pc->chans[pc->num_chans++] = en.chans[i];
        }
    }
    // The scan request holds at most IEEE80211_SCAN_MAX_CHANNELS; the full flat list stays in
    // pc->chans for wlan_p2p_prot_client_copy_scan_list.
    const ULONG m = pc->num_chans < IEEE80211_SCAN_MAX_CHANNELS ? pc->num_chans : IEEE80211_SCAN_MAX_CHANNELS;
    for (ULONG i = 0; i < m; ++i)
        pc->scan.chans[i] = pc->chans[i];
    pc->scan.chan_count = m;
}

// Yields null both for a null client and for one without a protocol object, so the entry points
// need a single test.
wlan_p2p_prot_client *pc_of_client(wlan_p2p_client *client) { return client ? client->prot_client : nullptr; }

} // namespace

// ---- Entry points ----------------------------------------------------------------------------------
bool wlan_p2p_prot_client_post(wlan_p2p_prot_client *pc, USHORT event, const wlan_p2p_prot_client_event *data)
{
    // Returns true when the event is queued or waits in the backlog, false when it was dropped.
    // Without a state machine there is nowhere to send it.
    if (!pc || !pc->hsm)
        return false;
    wlan_p2p_prot_client_event e{};
    if (data)
        e = *data;
    // Set after the copy, so the event argument wins over whatever number the caller's record
    // holds.
    e.event = event;
    qfw_os_spin_lock(&pc->post_lock);
    // A direct send is allowed only with an empty backlog; otherwise this event would overtake
    // older ones that still wait.
    if (!pc->backlog_count && OS_MESGQ_SEND(&pc->hsm->mesg_q, event, sizeof e, &e) == STATUS_SUCCESS) {
        qfw_os_spin_unlock(&pc->post_lock);
        return true;
    }
    // The full queue holds an event whose handling moves this one in.
    // Reports of the group owner repeat with its next beacon and never
    // take the room a scan's end needs.
    if (event != P2P_CLIENT_EV_RX_MGMT && pc->backlog_count < P2P_CLIENT_BACKLOG) {
        // The free slot lies count places behind the head, wrapping at the ring's end; the count
        // test above keeps it from overwriting the oldest entry.
        pc->backlog[(pc->backlog_head + pc->backlog_count) % P2P_CLIENT_BACKLOG] = e;
        ++pc->backlog_count;
        // The queue may have emptied since the failed send. Without this try no later event might
        // come along to move the backlog in.
        drain_backlog_locked(pc);
        qfw_os_spin_unlock(&pc->post_lock);
        return true;
    }
    qfw_os_spin_unlock(&pc->post_lock);
    return false;
}

void wlan_p2p_prot_client_scan_evhandler(ieee80211vap *, PVOID event, PVOID arg)
{
    auto *pc = static_cast<wlan_p2p_prot_client *>(arg);
    const auto *ev = static_cast<const ieee80211_scan_event *>(event);
    // Scan events reach every registered handler, so those of other requestors are sorted out
    // here; only started, completed and dequeued scans are passed on.
    if (!pc || !ev || ev->requestor != pc->requestor)
        return;
    USHORT e;
    switch (ev->type) {
    case IEEE80211_SCAN_STARTED: e = P2P_CLIENT_EV_SCAN_START; break;
    case IEEE80211_SCAN_COMPLETED: e = P2P_CLIENT_EV_SCAN_END; break;
    case IEEE80211_SCAN_DEQUEUED: e = P2P_CLIENT_EV_SCAN_DEQUEUE; break;
    default: return;
    }
    wlan_p2p_prot_client_event d{};
    d.scan.type = ev->type;
    d.scan.reason = ev->reason;
    d.scan.scan_id = ev->scan_id;
    d.scan.requestor = ev->requestor;
    wlan_p2p_prot_client_post(pc, e, &d);
}

NTSTATUS wlan_p2p_prot_client_create(wlan_p2p_client *client, wlan_p2p_prot_client_complete_fn done, PVOID ctx)
{
    // A client carries at most one protocol object; a second create is refused and leaves the
    // first untouched.
    if (!client || client->prot_client)
        return kInvalid;
    ieee80211vap *vap = client->vap;
    PVOID os = vap->vap_ic->ic_osdev;
    auto *pc = static_cast<wlan_p2p_prot_client *>(OS_MEM_ALLOC(os, sizeof(wlan_p2p_prot_client), 0));
    if (!pc)
        return kNoMemory;
    // The zeroed flags and pointers let the failure path below tell which steps were done.
    std::memset(static_cast<void *>(pc), 0, sizeof *pc);
    qfw_os_spinlock_init(&pc->lock);
    qfw_os_spinlock_init(&pc->post_lock);
    pc->vap = vap;
    pc->os = os;
    pc->client = client;
    pc->complete = done;
    pc->complete_ctx = ctx;
    pc->idle = 1;
    pc->scan.vap = vap;
    wlan_p2p_country_string(vap->vap_ic, pc->country);
    pc->hsm = ieee80211_sm_create(os, "P2PPROTCLIENT", pc, P2P_CLIENT_IDLE, kStates, P2P_CLIENT_NUM_STATES,
                                  P2P_CLIENT_QUEUE, P2P_CLIENT_EVENT_LEN, OS_MESGQ_TYPE_HIGH_PRIORITY, 0,
                                  ieee80211_sm_print, kEventNames, P2P_CLIENT_NUM_EVENTS);
    // Each step runs only if the one before it succeeded, and the requestor id comes last, so
    // requestor_held alone says that the whole chain worked.
    pc->app_ie = pc->hsm ? wlan_mlme_app_ie_create(vap) : nullptr;
    if (pc->app_ie && wlan_scan_register_event_handler(vap, wlan_p2p_prot_client_scan_evhandler, pc) == 0) {
        pc->scan_handler_registered = 1;
        if (wlan_scan_get_requestor_id(vap, "P2P_PROT_CLIENT", &pc->requestor) == 0)
            pc->requestor_held = 1;
    }
    // Undoes the finished steps in reverse order. The timers aren't set up yet, so they need no
    // care, and client->prot_client was never set.
    if (!pc->requestor_held) {
        if (pc->scan_handler_registered)
            wlan_scan_unregister_event_handler(vap, wlan_p2p_prot_client_scan_evhandler, pc);
        if (pc->app_ie)
            wlan_mlme_app_ie_delete(pc->app_ie);
        if (pc->hsm)
            ieee80211_sm_delete(pc->hsm);
        qfw_os_lock_destroy(&pc->post_lock);
        qfw_os_lock_destroy(&pc->lock);
        OS_MEM_FREE(pc);
        return kNoMemory;
    }
    pc->scan.requestor = pc->requestor;
    wlan_p2p_prot_client_build_chan_list(pc);
    for (ULONG i = 0; i < 2; ++i) {
        // Each timer carries its owner and event, which is all timer_cb needs to post.
        wlan_p2p_prot_client_timer &t = pc->timers[i];
        t.owner = pc;
        t.index = i;
        t.event = i == 0 ? P2P_CLIENT_EV_TMR_CONNECT_EXPIRE : P2P_CLIENT_EV_TMR_NEXT_SCAN;
        OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(os), &t.timer, timer_cb, &t);
    }
    // Set after both timers are initialised, since it lets timer_start and timer_stop touch them.
    pc->timers_ready = 1;
    pc->scan_mode = P2P_CLIENT_SCAN_NONE;
    // Published last, so the entry points don't find an object that is still being built.
    client->prot_client = pc;
    return STATUS_SUCCESS;
}

void wlan_p2p_prot_client_delete(wlan_p2p_client *client)
{
    wlan_p2p_prot_client *pc = pc_of_client(client);
    if (!pc)
        return;
    // Cancelling doesn't wait for a callback that is already running, and that callback uses the
    // object, so each timer is also waited for.
    for (wlan_p2p_prot_client_timer &t : pc->timers) {
        OS_TIMER_CANCEL(&t.timer);
        MpTimerWaitForCallback(&t.timer);
    }
    pc->timers_ready = 0;
    // The sources of events are detached before the state machine goes, because their handlers
    // post to its queue. Only then are the locks destroyed and the object freed.
    wlan_scan_clear_requestor_id(pc->vap, pc->requestor);
    wlan_scan_unregister_event_handler(pc->vap, wlan_p2p_prot_client_scan_evhandler, pc);
    if (pc->sec_dev_types)
        OS_MEM_FREE(pc->sec_dev_types);
    unregister_handler(pc);
    ieee80211_sm_reset(pc->hsm, P2P_CLIENT_OFF, nullptr);
    ieee80211_sm_delete(pc->hsm);
    wlan_mlme_app_ie_delete(pc->app_ie);
    client->prot_client = nullptr;
    qfw_os_lock_destroy(&pc->post_lock);
    qfw_os_lock_destroy(&pc->lock);
    OS_MEM_FREE(pc);
}

NTSTATUS wlan_p2p_prot_client_connect(wlan_p2p_client *client)
{
    wlan_p2p_prot_client *pc = pc_of_client(client);
    if (!pc)
        return kInvalid;
    // Cleared before the post: a cancel handled right afterwards sets idle to 1, and a later store
    // here would overwrite it. Success says nothing about the connect itself; its result comes
    // through the complete callback.
    __atomic_store_n(&pc->idle, 0u, __ATOMIC_RELEASE);
    wlan_p2p_prot_client_post(pc, P2P_CLIENT_EV_CONNECT_TO, nullptr);
    return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_prot_client_cancel(wlan_p2p_client *client)
{
    wlan_p2p_prot_client *pc = pc_of_client(client);
    if (!pc)
        return kInvalid;
    // Cleared before the post for the same reason. The caller gets "pending" and can ask
    // wlan_p2p_prot_client_is_busy until the machine has handled the cancel.
    __atomic_store_n(&pc->idle, 0u, __ATOMIC_RELEASE);
    wlan_p2p_prot_client_post(pc, P2P_CLIENT_EV_CANCEL, nullptr);
    return static_cast<NTSTATUS>(P2P_CLIENT_PENDING);
}

NTSTATUS wlan_p2p_prot_client_is_busy(wlan_p2p_client *client)
{
    wlan_p2p_prot_client *pc = pc_of_client(client);
    // Without a protocol object there is nothing to wait for, so the answer is the same as for an
    // idle one.
    if (!pc || __atomic_load_n(&pc->idle, __ATOMIC_ACQUIRE) == 1)
        return STATUS_SUCCESS;
    return static_cast<NTSTATUS>(P2P_CLIENT_PENDING);
}

void wlan_p2p_prot_client_build_p2p_ie(wlan_p2p_prot_client *pc)
{
    // The lock keeps the setters from changing the device fields, or swapping the secondary type
    // list, while they are written into the element.
    qfw_os_spin_lock(&pc->lock);
    ie_writer w;
    ie_writer_init(&w, pc->p2p_ie, sizeof pc->p2p_ie);
    UCHAR *len_byte = ieee80211_p2p_add_ie_header(&w);
    ieee80211_p2p_add_capability_attr(&w, pc->dev_cap, 0);
    ieee80211_p2p_add_device_info_attr(&w, pc->dev_addr, pc->config_methods, pc->pri_dev_type,
                                       pc->num_sec_dev_types, pc->sec_dev_types, pc->dev_name, pc->dev_name_len);
    ie_writer_close_ie(&w, len_byte, nullptr);
    // An element that didn't fit is given length 0 instead of being sent cut off.
    pc->p2p_ie_len = ie_writer_ok(&w) ? ie_writer_len(&w) : 0;
    qfw_os_spin_unlock(&pc->lock);
    wlan_mlme_app_ie_set(pc->app_ie, IEEE80211_FRAME_INDEX_ASSOC_REQ, pc->p2p_ie, static_cast<USHORT>(pc->p2p_ie_len));
}

// Types 2, 3, 7 and 8 change fields of the P2P element and rebuild it at the end. Types 9 and 10
// belong to the state machine, so they are posted as events and return early. A refused value
// leaves the old one in place.
NTSTATUS wlan_p2p_prot_client_set_param(wlan_p2p_client *client, ULONG type, PVOID data, ULONG length)
{
    wlan_p2p_prot_client *pc = pc_of_client(client);
    if (!pc)
        return static_cast<NTSTATUS>(P2P_CLIENT_BAD_PARAM);
    const auto *src = static_cast<const UCHAR *>(data);
    switch (type) {
    case 2:
        if (!src || length < 8)
            return static_cast<NTSTATUS>(P2P_CLIENT_BAD_PARAM);
        qfw_os_spin_lock(&pc->lock);
        std::memcpy(pc->pri_dev_type, src, 8);
        qfw_os_spin_unlock(&pc->lock);
        break;
    case 3: {
        // Takes the caller's buffer over.
        qfw_os_spin_lock(&pc->lock);
        // The buffer now belongs to the object and is freed on the next replacement or by delete,
        // so it must come from the matching allocator. The old one is freed after the swap,
        // outside the lock, and not at all if the same pointer was passed again.
        UCHAR *old = pc->sec_dev_types;
        pc->sec_dev_types = static_cast<UCHAR *>(data);
        // Entries are 8 bytes and a partial one is ignored: 20 bytes give 2 entries. The count is
        // held to 255 to fit its byte.
        const ULONG n = src ? length / 8 : 0;
        pc->num_sec_dev_types = static_cast<UCHAR>(n > 255 ? 255 : n);
        qfw_os_spin_unlock(&pc->lock);
        if (old && old != data)
            OS_MEM_FREE(old);
        break;
    }
    case 7:
        qfw_os_spin_lock(&pc->lock);
        if (!src) {
            pc->dev_name_len = 0;
        } else {
            // Names are cut to 32 bytes, with the terminator behind them: a 40-byte name keeps
            // bytes 0 to 31 and a null at index 32.
            const ULONG n = length > 32 ? 32 : length;
            std::memcpy(pc->dev_name, src, n);
            pc->dev_name[n] = 0;
            pc->dev_name_len = static_cast<USHORT>(n);
        }
        qfw_os_spin_unlock(&pc->lock);
        break;
    case 8:
        if (!src || length < 6)
            return static_cast<NTSTATUS>(P2P_CLIENT_BAD_PARAM);
        qfw_os_spin_lock(&pc->lock);
        std::memcpy(pc->dev_addr, src, 6);
        qfw_os_spin_unlock(&pc->lock);
        break;
    case 9:
    case 10: {
        const ULONG want = type == 9 ? sizeof(wlan_p2p_prot_client_join_param) : sizeof(wlan_p2p_prot_client_group_id);
        // The size must match exactly, because the handler copies the raw bytes back into the same
        // structure without a length of its own.
        if (!src || length != want)
            return static_cast<NTSTATUS>(P2P_CLIENT_BAD_PARAM);
        wlan_p2p_prot_client_event d{};
        std::memcpy(d.raw, src, want);
        wlan_p2p_prot_client_post(pc, type == 9 ? P2P_CLIENT_EV_UPDATE_JOIN_PARAM : P2P_CLIENT_EV_UPDATE_GROUP_ID,
                                  &d);
        return STATUS_SUCCESS;
    }
    default: return static_cast<NTSTATUS>(P2P_CLIENT_BAD_PARAM);
    }
    wlan_p2p_prot_client_build_p2p_ie(pc);
    return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_prot_client_set_own_param(wlan_p2p_client *client, ULONG type, ULONG value)
{
    wlan_p2p_prot_client *pc = pc_of_client(client);
    if (!pc)
        return static_cast<NTSTATUS>(P2P_CLIENT_BAD_PARAM);
    qfw_os_spin_lock(&pc->lock);
    switch (type) {
    case 4: pc->config_methods = static_cast<USHORT>(value); break;
    case 5: pc->dev_cap = static_cast<UCHAR>(value); break;
    // This value isn't part of the P2P element, so it returns before the rebuild and has to drop
    // the lock itself.
    case 6: pc->further = static_cast<UCHAR>(value); qfw_os_spin_unlock(&pc->lock); return STATUS_SUCCESS;
    default: qfw_os_spin_unlock(&pc->lock); return static_cast<NTSTATUS>(P2P_CLIENT_BAD_PARAM);
    }
    // Released before the rebuild, which takes the same lock.
    qfw_os_spin_unlock(&pc->lock);
    wlan_p2p_prot_client_build_p2p_ie(pc);
    return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_prot_client_copy_scan_list(wlan_p2p_client *client, wlan_connection_sm *sm)
{
    wlan_p2p_prot_client *pc = pc_of_client(client);
    if (!pc)
        return static_cast<NTSTATUS>(P2P_CLIENT_BAD_PARAM);
    wlan_connection_sm_set_scan_channels(sm, pc->num_chans, pc->chans);
    return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_get_operating_class(ieee80211com *ic, ieee80211vap *vap, UCHAR country[3], UCHAR *op_class,
                                      UCHAR *chan)
{
    // The country is filled in even when the call fails further down; op_class is written only on
    // success. A current channel of 2437 MHz, for example, gives class 81 and channel 6.
    wlan_p2p_country_string(ic, country);
    const ieee80211_channel *c = wlan_get_current_channel(vap);
    if (!c || !c->chan_freq)
        return STATUS_UNSUCCESSFUL;
    const int cls = wlan_p2p_freq_to_opclass(c->chan_freq, chan);
    if (cls <= 0)
        return STATUS_UNSUCCESSFUL;
    *op_class = static_cast<UCHAR>(cls);
    return STATUS_SUCCESS;
}
