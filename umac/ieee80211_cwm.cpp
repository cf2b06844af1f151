// Channel-width management.
#include "umac/ieee80211_cwm.h"
#include <cstring>
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/mlme/ieee80211_action.h"

namespace {

// Decides whether the device works 20 or 40 MHz wide. A periodic tick measures how busy the
// extension channel is and posts events to a three-state machine, whose table picks the next state
// and an action that changes the width or the channel flags and notifies the peers. Channel
// changes, vaps going up or down, scans and peers' width notices come in through the public
// functions. The shared state hangs on ic_cwm, with its width and machine fields guarded by
// cwm_lock; until attach has set that pointer, the entry points that look it up do nothing or
// return 0.
constexpr ULONG CHAN_HT40 = IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;

ieee80211_cwm *cwm_of(ieee80211com *ic) { return ic ? static_cast<ieee80211_cwm *>(ic->ic_cwm) : nullptr; }

// The any-channel marker is a non-null pointer, so a null test alone would let the code below read
// and rewrite its flags.
bool valid(const ieee80211_channel *c) { return c && c != ieee80211_chan_anyc(); }

// Some callers already hold cwm_lock, so this must not take it. cwm_auto goes to 0 when a
// station's peer announces 20 MHz, which bars 40 MHz until a wide notice arrives.
bool can40(const ieee80211_cwm *cw)
{
    const ieee80211com *ic = cw->cwm_ic;
    return (ic->ic_htcap & 0x2) && valid(ic->ic_curchan) && (ic->ic_curchan->chan_flags & CHAN_HT40) && cw->cwm_auto;
}

// The caller holds cwm_lock, so that width and MAC mode change together.
void recompute_macmode(ieee80211_cwm *cw) { cw->cwm_macmode = cw->cwm_width == 1 ? 1 : 0; }

// ---- Actions ------------------------------------------------------------------------------------
struct walk_arg {
    ieee80211_cwm *cw;
};

void notify_width_one(PVOID arg, ieee80211vap *vap)
{
    auto *cw = static_cast<ieee80211_cwm *>(arg);
    ieee80211com *ic = cw->cwm_ic;
    ieee80211_action_req req{};
    req.category = IEEE80211_ACTION_CAT_HT;
    req.action = IEEE80211_ACTION_HT_TXCHWIDTH;
    // An access point reaches all its stations with one broadcast, sent through a temporary node
    // that is released right after. Other modes address their bss node, and without one nothing is
    // sent.
    if (vap->vap_opmode == IEEE80211_M_HOSTAP) {
        ieee80211_node *tmp = ieee80211_tmp_node(vap, ic->ic_bcastaddr);
        if (tmp) {
            ieee80211_send_action(tmp, &req, 0);
            ieee80211_free_node(tmp);
        }
    } else if (vap->vap_bss) {
        ieee80211_send_action(vap->vap_bss, &req, 0);
    }
}

void rate_table_one(PVOID arg, ieee80211vap *vap)
{
    auto *cw = static_cast<ieee80211_cwm *>(arg);
    if (cw->cwm_ic->ic_rate_vap_set_table)
        cw->cwm_ic->ic_rate_vap_set_table(cw->cwm_ic, vap);
}

// The width here is 0 for 20 MHz or 1 for 40 MHz, and the same number serves as the MAC mode.
void set_width_action(ieee80211_cwm *cw, ULONG width)
{
    ieee80211com *ic = cw->cwm_ic;
    qfw_os_spin_lock(&cw->cwm_lock);
    cw->cwm_width = width;
    cw->cwm_macmode = width;
    // Released before the hooks and vap walks: slot_is40 and ieee80211_cwm_get_width take this
    // lock, so a hook asking for the width would otherwise wait on itself.
    qfw_os_spin_unlock(&cw->cwm_lock);
    if (ic->ic_set_macmode)
        ic->ic_set_macmode(ic, width);
    // Rate tables are rebuilt after the new width is stored and before the peers hear of it.
    wlan_iterate_vap_list(ic, rate_table_one, cw);
    wlan_iterate_vap_list(ic, notify_width_one, cw);
}

void set20_action(ieee80211_cwm *cw, PVOID) { set_width_action(cw, 0); }
void set40_action(ieee80211_cwm *cw, PVOID) { set_width_action(cw, 1); }

void chan_to_ht20_action(ieee80211_cwm *cw, PVOID)
{
    ieee80211com *ic = cw->cwm_ic;
    if (valid(ic->ic_curchan)) {
        // The flags change in place on the channel entry, so everything that points to this entry
        // sees it as HT20 from here on.
        ic->ic_curchan->chan_flags &= ~CHAN_HT40;
        ic->ic_curchan->chan_flags |= IEEE80211_CHAN_HT20;
    }
    if (ic->ic_set_channel)
        ic->ic_set_channel(ic);
    wlan_iterate_vap_list(ic, notify_width_one, cw);
}

void chan_to_ht40_action(ieee80211_cwm *cw, PVOID)
{
    ieee80211com *ic = cw->cwm_ic;
    if (valid(ic->ic_curchan)) {
        ic->ic_curchan->chan_flags &= ~IEEE80211_CHAN_HT20;
        // The side of the extension channel comes from the saved flags, because
        // chan_to_ht20_action erases it from the channel entry.
        ic->ic_curchan->chan_flags |= ic->ic_saved_ext_flags & CHAN_HT40;
    }
    // The notices go out before the channel is set, the reverse of the order in
    // chan_to_ht20_action.
    wlan_iterate_vap_list(ic, notify_width_one, cw);
    if (ic->ic_set_channel)
        ic->ic_set_channel(ic);
}

// The node's unicast key, or without one the vap's default transmit key,
// is WEP or TKIP.
bool node_wep_tkip(const ieee80211_node *ni)
{
    const ieee80211_key *k = nullptr;
    // The node's own key wins. A default key index of IEEE80211_WEP_NKID or more would run past
    // the key array, so it leaves k null, which counts as neither WEP nor TKIP.
    if (ni->ucast_key.key_valid && ni->ucast_key.key_cipher)
        k = &ni->ucast_key;
    else if (ni->vap && ni->vap->vap_def_txkey < IEEE80211_WEP_NKID)
        k = &ni->vap->vap_nw_keys[ni->vap->vap_def_txkey];
    if (!k || !k->key_valid || !k->key_cipher)
        return false;
    return k->key_cipher->cipher_index == IEEE80211_CIPHER_WEP || k->key_cipher->cipher_index == IEEE80211_CIPHER_TKIP;
}

// The glue adds its chain and stream bits to an HT node's flags.
ULONG node_rate_flags(ieee80211_cwm *cw, ieee80211_node *ni)
{
    ULONG f = 0;
    qfw_os_spin_lock(&cw->cwm_lock);
    // The width is read once, so the 40 MHz bit and the guard interval bit below cannot disagree
    // if it changes meanwhile.
    const bool w40 = cw->cwm_width == 1;
    qfw_os_spin_unlock(&cw->cwm_lock);
    if (ni->chwidth && w40)
        f |= 0x2;
    // The short guard interval is a separate capability for each width: htcap bit 0x40 counts at
    // 40 MHz and bit 0x20 at 20 MHz.
    if (((ni->htcap & 0x40) && w40) || ((ni->htcap & 0x20) && !w40))
        f |= 0x4;
    if (ieee80211_node_is_ht(ni))
        f |= 0x8;
    if (node_wep_tkip(ni)) {
        f |= 0x100;
        // A side effect within the calculation: the node itself is marked as barred from HT, since
        // 802.11n does not allow HT rates with WEP or TKIP.
        if (!ieee80211_node_wep_tkip_ht_capable(ni))
            wlan_node_flags_set(ni, IEEE80211_NODE_NOHT);
    }
    // Moves htcap bits 8 and 9, the receive STBC streams, to bits 6 and 7: htcap 0x0100 yields
    // 0x40.
    f |= static_cast<ULONG>((ni->htcap >> 8) & 3) << 6;
    if (wlan_node_flags(ni) & 0x40)
        f |= 0x400;
    // Moves bits 27 and 28 of the beamforming capabilities to bits 12 and 13, so a field value of
    // 3 yields 0x3000.
    f |= ((ni->txbf_caps >> 27) & 3) << 12;
    return f;
}

void node_width_action(ieee80211_cwm *cw, PVOID arg)
{
    auto *ni = static_cast<ieee80211_node *>(arg);
    ieee80211com *ic = cw->cwm_ic;
    if (ni && ic->ic_cwm_node_rate_flags)
        ic->ic_cwm_node_rate_flags(ic, ni, node_rate_flags(cw, ni));
}

// ---- The machine --------------------------------------------------------------------------------
typedef void (*cwm_action)(ieee80211_cwm *cw, PVOID arg);
// One cell of the table below. In state 1, event 3 leads to state 2 and runs chan_to_ht20_action;
// in state 2, event 4 leads back to state 1 and runs chan_to_ht40_action.
struct cwm_transition {
    // The same number as the current state means stay, and no transition is made.
    ULONG next;
    // Null when the event needs no work. Otherwise it runs after the state has changed.
    cwm_action action;
};

// [state][event]. A peer's width notice moves the transmit width only when
// the channel is HT40; the node's rate flags are pushed by the notice
// itself.
const cwm_transition CWM_TABLE[3][IEEE80211_CWM_EVENT_MAX] = {
    // 0: 40 MHz, extension channel tested
    {{0, nullptr}, {0, nullptr}, {1, set20_action}, {0, nullptr}, {0, nullptr}, {1, set20_action}, {0, nullptr}},
    // 1: 20 MHz on the HT40 channel, extension channel tested
    {{1, nullptr}, {0, set40_action}, {1, nullptr}, {2, chan_to_ht20_action}, {1, nullptr}, {1, nullptr},
     {0, set40_action}},
    // 2: the channel at HT20 until the hold time is over
    {{2, nullptr}, {2, nullptr}, {2, nullptr}, {2, nullptr}, {1, chan_to_ht40_action}, {2, nullptr},
     {1, chan_to_ht40_action}},
};
// Replaces the last cell of row 2 for an access point: a peer's 40 MHz notice does not cut its
// hold time short, while in other modes it returns the channel to HT40 at once.
const cwm_transition CWM_AP_HOLD_PEER40 = {2, nullptr};

struct cwm_event_data {
    PVOID arg;
};

int cwm_state_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    auto *cw = static_cast<ieee80211_cwm *>(ctx);
    ieee80211com *ic = cw->cwm_ic;
    if (!cw->cwm_running)
        wyn_dprintf("%s: event received but cwm fsm not running\n", __func__);
    // The event number is used as a column of CWM_TABLE, so it must be in range before the lookup.
    if (event >= IEEE80211_CWM_EVENT_MAX) {
        wyn_dprintf("%s: invalid event %d\n", __func__, event);
        return 1;
    }
    PVOID arg = nullptr;
    // An absent or short payload leaves arg null, which the width and channel actions ignore.
    if (data && len >= sizeof(cwm_event_data))
        std::memcpy(&arg, data, sizeof arg);
    const UCHAR state = ieee80211_sm_get_curstate(cw->cwm_hsm);
    const cwm_transition &t = (__atomic_load_n(&ic->ic_opmode, __ATOMIC_ACQUIRE) == IEEE80211_M_HOSTAP && state == 2 && event == 6)
                                  ? CWM_AP_HOLD_PEER40
                                  : CWM_TABLE[state][event];
    if (t.next != state)
        ieee80211_sm_transition_to(cw->cwm_hsm, static_cast<UCHAR>(t.next));
    qfw_os_spin_lock(&cw->cwm_lock);
    // A copy of the machine's state that the tick can read under the lock without asking the
    // machine.
    cw->cwm_fsm_state = t.next;
    qfw_os_spin_unlock(&cw->cwm_lock);
    // Runs with the lock free, because set_width_action takes it itself.
    if (t.action)
        t.action(cw, arg);
    return 1;
}

// All three states share one handler and differ only in their rows of CWM_TABLE, so the state
// numbers here must match the row order there.
const ieee80211_state_info CWM_STATES[3] = {
    {0, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "EXT_CLEAR", nullptr, nullptr, cwm_state_event},
    {1, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "EXT_BUSY", nullptr, nullptr, cwm_state_event},
    {2, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "HOLD", nullptr, nullptr, cwm_state_event},
};
// The order fixes the meaning of the bare numbers passed to post: 1 is a clear extension channel,
// 2 a busy one, 3 busy for the whole hold time, 4 hold over, 5 and 6 a peer's width.
const char *const CWM_EVENT_NAMES[IEEE80211_CWM_EVENT_MAX] = {"NONE",         "EXT_CLEAR", "EXT_BUSY",
                                                               "EXT_BUSY_HOLD", "HOLD_OVER", "PEER_20",
                                                               "PEER_40"};

void post(ieee80211_cwm *cw, USHORT event, PVOID arg)
{
    const cwm_event_data d{arg};
    ieee80211_sm_dispatch(cw->cwm_hsm, event, sizeof d, &d);
}

// Device slots.
void slot_set_mode(ieee80211com *ic, ULONG v) { if (auto *cw = cwm_of(ic)) cw->cwm_mode = v > 2 ? 3 : v; }
void slot_set_extoffset(ieee80211com *ic, CHAR v) { if (auto *cw = cwm_of(ic)) cw->cwm_extoffset = v; }
// Anything above 2 is stored as 3, so a value of 7 reads back as 3.
void slot_set_option1(ieee80211com *ic, ULONG v) { if (auto *cw = cwm_of(ic)) cw->cwm_option1 = v > 2 ? 3 : v; }
// Anything above 1 is stored as 2.
void slot_set_option2(ieee80211com *ic, ULONG v) { if (auto *cw = cwm_of(ic)) cw->cwm_option2 = v > 1 ? 2 : v; }
// Takes effect at the next ieee80211_cwm_update_from_channel, which chooses between mode 1 and
// mode 2 by it.
void slot_set_dynamic(ieee80211com *ic, ULONG v) { if (auto *cw = cwm_of(ic)) cw->cwm_dynamic = v; }
// A percentage that the tick's reading must exceed, not just reach, to count as busy.
void slot_set_busy_threshold(ieee80211com *ic, ULONG v) { if (auto *cw = cwm_of(ic)) cw->cwm_busy_threshold = v; }
ULONG slot_get_option1(ieee80211com *ic) { auto *cw = cwm_of(ic); return cw ? cw->cwm_option1 : 0; }
ULONG slot_get_option2(ieee80211com *ic) { auto *cw = cwm_of(ic); return cw ? cw->cwm_option2 : 0; }
ULONG slot_get_dynamic(ieee80211com *ic) { auto *cw = cwm_of(ic); return cw ? cw->cwm_dynamic : 0; }
ULONG slot_get_busy_threshold(ieee80211com *ic) { auto *cw = cwm_of(ic); return cw ? cw->cwm_busy_threshold : 0; }
int slot_is40(ieee80211com *ic)
{
    auto *cw = cwm_of(ic);
    if (!cw)
        return 0;
    // Read under the width's lock: a vap going down on a work item puts the
    // width back to the channel's while a node is made on the OID thread.
    qfw_os_spin_lock(&cw->cwm_lock);
    const int w40 = cw->cwm_width == 1 ? 1 : 0;
    qfw_os_spin_unlock(&cw->cwm_lock);
    return w40;
}
void slot_intolerant_fallback(ieee80211com *ic)
{
    if (auto *cw = cwm_of(ic)) {
        // The machine stops first, so that no tick posts a return to 40 MHz after the width has
        // been forced to 20.
        ieee80211_cwm_stop(ic);
        set20_action(cw, nullptr);
    }
}
void slot_intolerant_return(ieee80211com *ic)
{
    auto *cw = cwm_of(ic);
    if (!cw || !valid(ic->ic_curchan) || (ic->ic_curchan->chan_flags & IEEE80211_CHAN_HT20))
        return;
    // The width must be set before the start, because ieee80211_cwm_start derives the first state
    // from it: width 1 starts in state 0.
    set40_action(cw, nullptr);
    ieee80211_cwm_start(ic);
}

} // namespace

int ieee80211_cwm_tick(PVOID arg)
{
    auto *cw = static_cast<ieee80211_cwm *>(arg);
    ieee80211com *ic = cw->cwm_ic;
    qfw_os_spin_lock(&cw->cwm_lock);
    // Only mode 1 tests the extension channel; modes 0 and 2 keep a fixed width.
    const bool go = cw->cwm_running && cw->cwm_mode == 1 && cw->cwm_auto;
    const ULONG state = cw->cwm_fsm_state;
    qfw_os_spin_unlock(&cw->cwm_lock);
    if (!go)
        return 1;
    bool busy = false;
    // In the hold state the channel is at HT20 and only time matters, so no reading is taken and
    // busy stays false.
    if (state != IEEE80211_CWM_STATE_HOLD) {
        // The override takes the place of the chip's reading, and the threshold is not applied to
        // it.
        if (cw->cwm_busy_override) {
            busy = cw->cwm_busy_value != 0;
        } else {
            // Without a hook the extension channel reads as 0 percent busy.
            const int pct = ic->ic_get_ext_busy ? ic->ic_get_ext_busy(ic) : 0;
            if (pct < 0)
                return 0; // the chip sleeps: this tick does not count
            cw->cwm_ext_busy = static_cast<ULONG>(pct);
            busy = cw->cwm_busy_threshold < static_cast<ULONG>(pct);
        }
    }
    bool expired = false;
    // The first tick seen in a state only sets the count to 0, and later ones add a period each.
    // With a period of 100 and a hold of 300, the fourth tick would be the first to expire.
    if (state == cw->cwm_prev_state) {
        cw->cwm_hold_ms += IEEE80211_CWM_PERIOD_MS;
        expired = cw->cwm_hold_ms >= IEEE80211_CWM_HOLD_MS;
    } else {
        cw->cwm_hold_ms = 0;
        cw->cwm_prev_state = state;
    }
    // An event may still be waiting when the next tick sees the old state and posts it again. The
    // repeat does no harm: a second event 2 arrives in state 1, where the table neither moves nor
    // acts.
    if (state == 0 && busy)
        post(cw, 2, nullptr);
    else if (state == 1 && !busy)
        post(cw, 1, nullptr);
    else if (state == 1 && busy && expired)
        post(cw, 3, nullptr);
    else if (state == 2 && expired)
        post(cw, 4, nullptr);
    return 0;
}

int ieee80211_cwm_attach(ieee80211com *ic)
{
    auto *cw = static_cast<ieee80211_cwm *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(ieee80211_cwm), 0));
    if (!cw)
        return IEEE80211_E_NOMEM;
    std::memset(static_cast<void *>(cw), 0, sizeof *cw);
    cw->cwm_osdev = ic->ic_osdev;
    cw->cwm_ic = ic;
    // 40 MHz is allowed from the start, until a station's peer announces 20 MHz.
    cw->cwm_auto = 1;
    cw->cwm_option2 = 1;
    cw->cwm_busy_threshold = IEEE80211_CWM_BUSY_THRESHOLD;
    // Matches no state, so the first tick begins a new hold count.
    cw->cwm_prev_state = ~0u;
    qfw_os_spinlock_init(&cw->cwm_lock);
    cw->cwm_hsm = ieee80211_sm_create(ic->ic_osdev, "cwm", cw, 0, CWM_STATES, 3, 8, sizeof(cwm_event_data), 0, 0,
                                      nullptr, CWM_EVENT_NAMES, IEEE80211_CWM_EVENT_MAX);
    if (!cw->cwm_hsm || !wyn_timer_init(static_cast<wyn_hw_os_block *>(ic->ic_osdev), &cw->cwm_timer,
                                        IEEE80211_CWM_PERIOD_MS, ieee80211_cwm_tick, cw)) {
        ieee80211_sm_delete(cw->cwm_hsm);
        OS_MEM_FREE(cw);
        return IEEE80211_E_NOMEM;
    }
    // Published only once everything exists: after a failed attach cwm_of still finds nothing new.
    // The timer is not running yet; ieee80211_cwm_start does that.
    ic->ic_cwm = cw;
    ic->ic_cwm_set_mode = slot_set_mode;
    ic->ic_cwm_set_extoffset = slot_set_extoffset;
    ic->ic_cwm_set_option1 = slot_set_option1;
    ic->ic_cwm_set_option2 = slot_set_option2;
    ic->ic_cwm_set_dynamic = slot_set_dynamic;
    ic->ic_cwm_set_busy_threshold = slot_set_busy_threshold;
    ic->ic_cwm_get_option1 = slot_get_option1;
    ic->ic_cwm_get_option2 = slot_get_option2;
    ic->ic_cwm_get_dynamic = slot_get_dynamic;
    ic->ic_cwm_get_busy_threshold = slot_get_busy_threshold;
    ic->ic_cwm_is40 = slot_is40;
    ic->ic_cwm_intolerant_fallback = slot_intolerant_fallback;
    ic->ic_cwm_intolerant_return = slot_intolerant_return;
    return 0;
}

void ieee80211_cwm_detach(ieee80211com *ic)
{
    ieee80211_cwm *cw = cwm_of(ic);
    if (!cw)
        return;
    // The order matters: the tick posts to the machine and the machine's actions use cw, so the
    // timer goes first, then the machine, and the memory last.
    cw->cwm_running = 0;
    wyn_timer_free(&cw->cwm_timer);
    // Waits for a running step and drops the events not yet run.
    ieee80211_sm_delete(cw->cwm_hsm);
    // The setter slots stay installed, but with this pointer null cwm_of makes them do nothing.
    ic->ic_cwm = nullptr;
    ic->ic_cwm_get_option1 = nullptr;
    ic->ic_cwm_get_option2 = nullptr;
    ic->ic_cwm_get_dynamic = nullptr;
    ic->ic_cwm_get_busy_threshold = nullptr;
    ic->ic_cwm_is40 = nullptr;
    ic->ic_cwm_intolerant_fallback = nullptr;
    ic->ic_cwm_intolerant_return = nullptr;
    OS_MEM_FREE(cw);
}

void ieee80211_cwm_update_from_channel(ieee80211com *ic)
{
    ieee80211_cwm *cw = cwm_of(ic);
    if (!cw)
        return;
    // Without a usable channel the flags count as 0, which selects 20 MHz.
    const ULONG f = valid(ic->ic_curchan) ? ic->ic_curchan->chan_flags : 0;
    qfw_os_spin_lock(&cw->cwm_lock);
    if (f & CHAN_HT40) {
        // Mode 1 lets the tick move the width, while mode 2 holds 40 MHz fixed.
        cw->cwm_mode = cw->cwm_dynamic ? 1 : 2;
        // 1 puts the extension channel above the primary one, -1 below it.
        cw->cwm_extoffset = (f & IEEE80211_CHAN_HT40PLUS) ? 1 : -1;
        cw->cwm_width = 1;
    } else {
        cw->cwm_mode = 0;
        cw->cwm_extoffset = 0;
        cw->cwm_width = 0;
    }
    recompute_macmode(cw);
    qfw_os_spin_unlock(&cw->cwm_lock);
}

void ieee80211_cwm_start(ieee80211com *ic)
{
    ieee80211_cwm *cw = cwm_of(ic);
    // A second start while running changes nothing, so each vap that comes up may call this.
    if (!cw || cw->cwm_running || cw->cwm_mode != 1 || !can40(cw))
        return;
    qfw_os_spin_lock(&cw->cwm_lock);
    const UCHAR state = cw->cwm_width == 1 ? 0 : 1;
    qfw_os_spin_unlock(&cw->cwm_lock);
    // Done before cwm_running is set, since until then a tick gives up early and cannot post into
    // a machine that is being reset.
    ieee80211_sm_reset(cw->cwm_hsm, state, nullptr);
    qfw_os_spin_lock(&cw->cwm_lock);
    cw->cwm_running = 1;
    cw->cwm_fsm_state = state;
    // Forgets the state last seen, so hold time from an earlier run does not carry over.
    cw->cwm_prev_state = ~0u;
    cw->cwm_hold_ms = 0;
    qfw_os_spin_unlock(&cw->cwm_lock);
    wyn_timer_start(&cw->cwm_timer);
}

void ieee80211_cwm_stop(ieee80211com *ic)
{
    ieee80211_cwm *cw = cwm_of(ic);
    if (!cw || !cw->cwm_running)
        return;
    qfw_os_spin_lock(&cw->cwm_lock);
    cw->cwm_running = 0;
    qfw_os_spin_unlock(&cw->cwm_lock);
    // Cancelled with the lock free, because a tick already under way needs the lock to finish.
    wyn_timer_cancel(&cw->cwm_timer);
}

namespace {

bool sta_or_ap(const ieee80211vap *vap)
{
    return vap && (vap->vap_opmode == IEEE80211_M_STA || vap->vap_opmode == IEEE80211_M_HOSTAP);
}

void any_sta_or_ap(PVOID arg, ieee80211vap *vap)
{
    // Only ever sets the flag, so the caller must start it at false.
    if (sta_or_ap(vap))
        *static_cast<bool *>(arg) = true;
}

} // namespace

void ieee80211_cwm_vap_up(ieee80211com *ic, ieee80211vap *vap)
{
    if (sta_or_ap(vap))
        ieee80211_cwm_start(ic);
}

void ieee80211_cwm_vap_down(ieee80211com *ic, ieee80211vap *vap)
{
    if (!sta_or_ap(vap))
        return;
    // Stopped first, so that no tick acts on the width while it is derived from the channel again.
    ieee80211_cwm_stop(ic);
    // The width goes back to what the current channel gives.
    ieee80211_cwm_update_from_channel(ic);
}

void ieee80211_cwm_scan_start(ieee80211com *ic)
{
    ieee80211_cwm *cw = cwm_of(ic);
    if (!cw)
        return;
    bool any = false;
    wlan_iterate_vap_list(ic, any_sta_or_ap, &any);
    if (!any)
        return;
    qfw_os_spin_lock(&cw->cwm_lock);
    // Only the MAC mode drops to 20 MHz for the scan. cwm_width keeps its value, and
    // ieee80211_cwm_reevaluate brings the two back in line.
    cw->cwm_macmode = 0;
    qfw_os_spin_unlock(&cw->cwm_lock);
    ieee80211_cwm_stop(ic);
}

// Changes only the stored fields and calls no hook. The result is picked up through the getters,
// such as ieee80211_cwm_macmode.
void ieee80211_cwm_reevaluate(ieee80211com *ic)
{
    ieee80211_cwm *cw = cwm_of(ic);
    if (!cw || (cw->cwm_mode != 1 && cw->cwm_mode != 2))
        return;
    qfw_os_spin_lock(&cw->cwm_lock);
    if (can40(cw)) {
        cw->cwm_width = 1;
    } else {
        cw->cwm_width = 0;
        cw->cwm_extoffset = 0;
    }
    recompute_macmode(cw);
    qfw_os_spin_unlock(&cw->cwm_lock);
}

ULONG ieee80211_cwm_macmode(ieee80211com *ic)
{
    ieee80211_cwm *cw = cwm_of(ic);
    if (!cw)
        return 0;
    qfw_os_spin_lock(&cw->cwm_lock);
    // The stored mode counts only while 40 MHz is possible: if the current channel is no longer
    // HT40, the answer is 0 even with 1 stored.
    const ULONG macmode = can40(cw) ? cw->cwm_macmode : 0;
    qfw_os_spin_unlock(&cw->cwm_lock);
    return macmode;
}

void ieee80211_cwm_set_ht40(ieee80211com *ic)
{
    ieee80211_cwm *cw = cwm_of(ic);
    if (!cw)
        return;
    // The test and the change are one step: readers of the width on other
    // threads see either width, and two callers do not both switch.
    qfw_os_spin_lock(&cw->cwm_lock);
    const bool was40 = cw->cwm_width == 1;
    if (!was40) {
        cw->cwm_width = 1;
        cw->cwm_mode = 1;
    }
    qfw_os_spin_unlock(&cw->cwm_lock);
    if (was40)
        return;
    // The channel gets its extension flags back before the MAC mode is widened. Both actions
    // notify the vaps' peers, and both run outside the lock because the second takes it.
    chan_to_ht40_action(cw, nullptr);
    set40_action(cw, nullptr);
}

void ieee80211_cwm_set_ht20(ieee80211com *ic)
{
    ieee80211_cwm *cw = cwm_of(ic);
    if (!cw)
        return;
    // Saved only while the channel carries them: a second call in a row
    // keeps what the first one saved.
    const ULONG ext = valid(ic->ic_curchan) ? ic->ic_curchan->chan_flags & CHAN_HT40 : 0;
    // This must precede chan_to_ht20_action, which strips the flags. On an HT40PLUS channel PLUS
    // is saved here, and ieee80211_cwm_set_ht40 later restores it.
    if (ext)
        ic->ic_saved_ext_flags = ext;
    qfw_os_spin_lock(&cw->cwm_lock);
    const bool was20 = cw->cwm_width == 0;
    if (!was20) {
        cw->cwm_width = 0;
        // Mode 0 also keeps the tick from acting and ieee80211_cwm_start from starting.
        cw->cwm_mode = 0;
    }
    qfw_os_spin_unlock(&cw->cwm_lock);
    if (was20)
        return;
    chan_to_ht20_action(cw, nullptr);
    set20_action(cw, nullptr);
}

void ieee80211_cwm_node_width_change(ieee80211_node *ni)
{
    ieee80211com *ic = ni->ic;
    ieee80211_cwm *cw = cwm_of(ic);
    if (!cw)
        return;
    const ULONG w40 = ni->chwidth ? 1 : 0;
    const bool sta = ni->vap && ni->vap->vap_opmode == IEEE80211_M_STA;
    qfw_os_spin_lock(&cw->cwm_lock);
    cw->cwm_width = w40;
    // A station follows its access point, so a 20 MHz notice makes can40 fail until a 40 MHz one
    // comes. In other modes a single peer does not decide this.
    if (sta)
        cw->cwm_auto = static_cast<UCHAR>(w40);
    const bool running = cw->cwm_running != 0;
    qfw_os_spin_unlock(&cw->cwm_lock);
    // In state 0, for example, event 5 leads to state 1 and runs set20_action.
    if (running)
        post(cw, w40 ? 6 : 5, nullptr); // no step reads the node: it may be gone by then
    // Called directly while the caller's node is still valid, and after cwm_width is stored, so
    // that the rate flags are worked out from the new width.
    node_width_action(cw, ni);
}

ULONG ieee80211_cwm_get_mode(ieee80211com *ic)
{
    ieee80211_cwm *cw = cwm_of(ic);
    // Uses the same scale as slot_set_mode, where 3 stands for anything above 2, and gives 0 when
    // nothing is attached.
    return cw ? (cw->cwm_mode > 2 ? 3 : cw->cwm_mode) : 0;
}
CHAR ieee80211_cwm_get_extoffset(ieee80211com *ic)
{
    ieee80211_cwm *cw = cwm_of(ic);
    return cw ? cw->cwm_extoffset : 0;
}
ULONG ieee80211_cwm_get_width(ieee80211com *ic)
{
    ieee80211_cwm *cw = cwm_of(ic);
    if (!cw)
        return 0;
    qfw_os_spin_lock(&cw->cwm_lock);
    const ULONG width = cw->cwm_width;
    qfw_os_spin_unlock(&cw->cwm_lock);
    return width;
}
