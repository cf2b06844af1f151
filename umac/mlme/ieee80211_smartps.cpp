// Smart power save: every sampling period a station vap's throughput and
// its access point's signal decide whether the station announces dynamic SM
// power save (one receive chain until the access point wakes the others) or
// leaves it again.
#include <atomic>
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/mlme/ieee80211_action.h"
#include "umac/mlme/ieee80211_power.h"
#include "umac/ieee80211_vap_sm.h"

namespace {

// 25,000 bytes in one 200 ms period is 1 Mbit/s.
constexpr ULONGLONG SMARTPS_BYTES_PER_MBIT = 25000;
constexpr ULONG SMARTPS_NODE_HT = 0x8;

void smartps_chain_mode(ieee80211vap *vap, ULONG allChains)
{
    ieee80211com *ic = vap->vap_ic;
    ieee80211_node *bss = ieee80211_ref_bss_node(vap);
    if (!bss)
        return;
    if (ic->ic_set_node_chain_mode)
        ic->ic_set_node_chain_mode(ic, bss, allChains, 1, 1);
    ieee80211_free_node(bss);
}

void smartps_send_cts(ieee80211vap *vap)
{
    ieee80211_node *bss = ieee80211_ref_bss_node(vap);
    if (!bss)
        return;
    (void)ieee80211_send_cts(bss, 1);
    ieee80211_free_node(bss);
}

// The announcement's send status (0 when handed on).
int smartps_announce(ieee80211vap *vap, int enable)
{
    ieee80211_node *bss = vap ? ieee80211_ref_bss_node(vap) : nullptr;
    if (!bss)
        return IEEE80211_E_INVAL;
    ieee80211_action_req req{};
    req.category = IEEE80211_ACTION_CAT_HT;
    req.action = IEEE80211_ACTION_HT_SMPS;
    req.arg1 = enable ? 1 : 0;
    req.arg2 = 1; // dynamic
    req.arg3 = 0;
    const int status = ieee80211_send_action(bss, &req, nullptr);
    ieee80211_free_node(bss);
    return status;
}

// One state word, changed only from the state a request acts in: a request
// that finds another state (a racing completion, sample or event) does nothing.
bool smartps_move(ieee80211_smartps *sps, ULONG from, ULONG to)
{
    return std::atomic_ref<ULONG>(sps->state).compare_exchange_strong(from, to);
}

} // namespace

// ---- Vap operations -------------------------------------------------------------------------------
void ieee80211_vap_ps_enable(ieee80211vap *vap)
{
    if (vap)
        vap->vap_sm_ps = 1;
}
void ieee80211_vap_ps_disable(ieee80211vap *vap)
{
    if (vap)
        vap->vap_sm_ps = 0;
}
int ieee80211_vap_ps_enabled(const ieee80211vap *vap) { return vap && vap->vap_sm_ps == 1 ? 1 : 0; }
int ieee80211_vap_ps_disabled(const ieee80211vap *vap) { return vap && vap->vap_sm_ps == 0 ? 1 : 0; }
void ieee80211_vap_smps_set(ieee80211vap *vap)
{
    if (vap)
        ieee80211_vap_word_or(vap->vap_state_flags, IEEE80211_VAP_SMPS);
}
void ieee80211_vap_smps_clear(ieee80211vap *vap)
{
    if (vap)
        ieee80211_vap_word_and(vap->vap_state_flags, ~(ULONG)IEEE80211_VAP_SMPS);
}

// ---- Creation and removal -------------------------------------------------------------------------
ieee80211_smartps *ieee80211_smartps_vattach(ieee80211vap *vap, UCHAR enable)
{
    if (!vap)
        return nullptr;
    ieee80211com *ic = vap->vap_ic;
    auto *sps = static_cast<ieee80211_smartps *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(ieee80211_smartps), 0));
    if (!sps)
        return nullptr;
    std::memset(static_cast<void *>(sps), 0, sizeof *sps);
    OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(ic->ic_osdev), &sps->timer, ieee80211_smartps_timer, sps);
    // Only a device that announces dynamic SM power save may use it.
    if (enable && ((ic->ic_htcap & 0x0C) >> 2) == 1)
        ieee80211_vap_ps_enable(vap);
    else
        ieee80211_vap_ps_disable(vap);
    sps->state = IEEE80211_SMARTPS_OFF;
    sps->running = 0;
    sps->vap = vap;
    ieee80211_vap_register_event_handler(vap, ieee80211_smartps_vap_event, sps);
    return sps;
}

void ieee80211_smartps_vdetach(ieee80211_smartps *sps)
{
    if (!sps)
        return;
    ieee80211vap *vap = sps->vap;
    (void)ieee80211_vap_txrx_event_unregister(vap, ieee80211_smartps_txrx_handler, sps);
    ieee80211_vap_unregister_event_handler(vap, ieee80211_smartps_vap_event, sps);
    std::atomic_ref<UCHAR>(sps->running).store(0);
    OS_TIMER_CANCEL(&sps->timer);
    // The context goes with this call: a tick still running must end first.
    MpTimerWaitForCallback(&sps->timer);
    OS_MEM_FREE(sps);
}

// ---- Sampling -------------------------------------------------------------------------------------
void ieee80211_smartps_vap_event(ieee80211vap *, const ieee80211_vap_event *event, PVOID arg)
{
    auto *sps = static_cast<ieee80211_smartps *>(arg);
    if (!sps || !event)
        return;
    switch (event->type) {
    case IEEE80211_VAP_EV_UP:
        if (!std::atomic_ref<UCHAR>(sps->running).exchange(1))
            OS_TIMER_START(&sps->timer, IEEE80211_SMARTPS_PERIOD_MS);
        break;
    case IEEE80211_VAP_EV_DOWN:
    case IEEE80211_VAP_EV_STOPPED:
        OS_TIMER_CANCEL(&sps->timer);
        std::atomic_ref<UCHAR>(sps->running).store(0);
        break;
    default: break;
    }
}

void ieee80211_smartps_timer(PVOID, PVOID arg, PVOID, PVOID)
{
    auto *sps = static_cast<ieee80211_smartps *>(arg);
    if (!sps)
        return;
    if (ieee80211_vap_ps_enabled(sps->vap) && ieee80211_smartps_sample(sps) == 1)
        OS_TIMER_START(&sps->timer, IEEE80211_SMARTPS_PERIOD_MS);
}

int ieee80211_smartps_sample(ieee80211_smartps *sps)
{
    if (!sps || !std::atomic_ref<UCHAR>(sps->running).load())
        return 0;
    ieee80211vap *vap = sps->vap;
    if (ieee80211_vap_is_not_active(vap) || vap->vap_opmode != IEEE80211_M_STA)
        return 0;
    ieee80211_node *bss = ieee80211_ref_bss_node(vap);
    if (!bss)
        return 0;
    if (!wlan_node_has_flag(bss, SMARTPS_NODE_HT)) {
        ieee80211_free_node(bss);
        return 0;
    }
    ieee80211com *ic = vap->vap_ic;
    const ULONGLONG bytes = std::atomic_ref<ULONGLONG>(vap->vap_data_bytes).exchange(0);
    const USHORT rate = static_cast<USHORT>(bytes / SMARTPS_BYTES_PER_MBIT);
    // A negative value is an unknown signal: it never counts as good (it
    // compares below every threshold), so it alone never lets the station
    // give up its receive chains.
    const int rssi = ic->ic_node_getrssi ? static_cast<int>(static_cast<signed char>(ic->ic_node_getrssi(bss, -1, 8)))
                                         : -1;
    ieee80211_free_node(bss);

    sps->samples[sps->index] = rate;
    sps->index = static_cast<UCHAR>((sps->index + 1) % IEEE80211_SMARTPS_SAMPLES);
    USHORT sum = 0;
    for (USHORT s : sps->samples)
        sum = static_cast<USHORT>(sum + s);
    const int average = sum / IEEE80211_SMARTPS_SAMPLES;

    const int rateThresh = vap->vap_smartps_rate_thresh;
    const int rssiThresh = vap->vap_smartps_rssi_thresh;
    if (average == 0 || (average < rateThresh && rssi > rssiThresh))
        ieee80211_smartps_set_state(sps, IEEE80211_SMARTPS_REQ_ENTER);
    else if (average > rateThresh + 4 || rssi < rssiThresh)
        ieee80211_smartps_set_state(sps, IEEE80211_SMARTPS_REQ_LEAVE);
    return 1;
}

// ---- State switch ---------------------------------------------------------------------------------
void ieee80211_smartps_send_action(ieee80211vap *vap, int enable) { (void)smartps_announce(vap, enable); }

void ieee80211_smartps_set_state(ieee80211_smartps *sps, ULONG request)
{
    if (!sps)
        return;
    ieee80211vap *vap = sps->vap;
    if (!ieee80211_vap_ps_enabled(vap))
        return;
    switch (request) {
    case IEEE80211_SMARTPS_REQ_ENTER:
        if (!smartps_move(sps, IEEE80211_SMARTPS_OFF, IEEE80211_SMARTPS_ENTERING))
            return;
        // Listening before the send: a completion that comes back at once
        // (a send refused on its way down) is not lost, and an announcement
        // that never went out counts as failed.
        (void)ieee80211_vap_txrx_event_register(vap, ieee80211_smartps_txrx_handler, sps,
                                                IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_TX);
        if (smartps_announce(vap, 1) != 0)
            ieee80211_smartps_set_state(sps, IEEE80211_SMARTPS_REQ_FAILED);
        break;
    case IEEE80211_SMARTPS_REQ_LEAVE:
        if (!smartps_move(sps, IEEE80211_SMARTPS_ENTERING, IEEE80211_SMARTPS_OFF) &&
            !smartps_move(sps, IEEE80211_SMARTPS_ON, IEEE80211_SMARTPS_OFF))
            return;
        ieee80211_smartps_send_action(vap, 0);
        ieee80211_vap_smps_clear(vap);
        smartps_chain_mode(vap, 1);
        (void)ieee80211_vap_txrx_event_unregister(vap, ieee80211_smartps_txrx_handler, sps);
        break;
    case IEEE80211_SMARTPS_REQ_CONFIRMED:
        if (!smartps_move(sps, IEEE80211_SMARTPS_ENTERING, IEEE80211_SMARTPS_ON))
            return;
        ieee80211_vap_smps_set(vap);
        (void)ieee80211_vap_txrx_event_unregister(vap, ieee80211_smartps_txrx_handler, sps);
        smartps_chain_mode(vap, 0);
        smartps_send_cts(vap);
        break;
    case IEEE80211_SMARTPS_REQ_FAILED:
        if (!smartps_move(sps, IEEE80211_SMARTPS_ENTERING, IEEE80211_SMARTPS_OFF))
            return;
        (void)ieee80211_vap_txrx_event_unregister(vap, ieee80211_smartps_txrx_handler, sps);
        break;
    default: break;
    }
}

void ieee80211_smartps_txrx_handler(ieee80211vap *, const ieee80211_vap_txrx_event *event, PVOID arg)
{
    auto *sps = static_cast<ieee80211_smartps *>(arg);
    if (!sps || !event || !std::atomic_ref<UCHAR>(sps->running).load())
        return;
    ieee80211_smartps_set_state(sps, event->value == 0 ? IEEE80211_SMARTPS_REQ_CONFIRMED : IEEE80211_SMARTPS_REQ_FAILED);
}
