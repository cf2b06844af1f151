// Station link monitor and keep-alive: the station timer, pushed forward by
// every beacon of the BSS, counts missed periods, probes the access point
// and finally reports the loss; a quiet station sends a keep-alive.
#include "umac/mlme/ieee80211_mlme_sta.h"
#include <atomic>
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_ie.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/resmgr/ieee80211_resmgr_vap.h"
#include "umac/scan/ieee80211_scan.h"

namespace {

// Scan events that move the radio off and back to the BSS channel.
constexpr ULONG SCAN_EVENT_COMPLETED = 1;
constexpr ULONG SCAN_EVENT_HOME_CHANNEL = 5;
constexpr ULONG SCAN_EVENT_FOREIGN_CHANNEL = 6;
// Station power-save notifications.
constexpr ULONG STA_POWER_EVENT_SLEEP = 2;
constexpr ULONG STA_POWER_EVENT_AWAKE = 3;
// Misc handler slots: beacon lost, RSSI-filter report, beacons missed again.
constexpr int MISC_SLOT_BEACON_LOST = 5;
constexpr int MISC_SLOT_RSSI_REPORT = 6;
constexpr int MISC_SLOT_BMISS = 7;
// A quiet time shorter than this is no missed period.
constexpr ULONGLONG STA_IDLE_MIN_MS = 500;
// Traffic within this many milliseconds restarts the keep-alive countdown.
constexpr ULONGLONG KEEPALIVE_QUIET_MS = 15000;
constexpr ULONG VAP_CREATE_BMISS_CFG = 0x80;
// Requester 0, the same slot whose bit and name ieee80211_mlme_sta_vattach reserves.
constexpr ULONG SCANNER_REQUESTER = IEEE80211_MLME_REQUESTER_BASE | 0;

bool sw_bmiss(const ieee80211vap *vap) { return (vap->vap_state_flags & IEEE80211_VAP_STA) != 0; }

bool is_running_sta(const ieee80211vap *vap)
{
    return vap && vap->vap_opmode == IEEE80211_M_STA && ieee80211_vap_is_active(vap);
}

// The timestamps can be updated while the check runs; an atomic load keeps a 64-bit value from
// being read half old and half new. atomic_ref needs a non-const object, hence the cast, but
// nothing is written.
ULONGLONG load_ms(const ULONGLONG &t) { return std::atomic_ref<ULONGLONG>(const_cast<ULONGLONG &>(t)).load(); }

void sta_timer_fired(PVOID, PVOID arg, PVOID, PVOID)
{
    auto *vap = static_cast<ieee80211vap *>(arg);
    // A non-null caller marks the timer path; check_vap passes null for the lower MAC's path.
    // ieee80211_mlme_sta_periodic uses this to decide which of the two may count.
    ieee80211_mlme_sta_periodic(vap, vap);
}

// A listen interval of 0 would arm a zero-millisecond timer that fires at
// once, over and over: asleep, the period is never below the awake one.
ULONG asleep_period(const ieee80211_mlme_priv *mlme, USHORT lintval)
{
    // With an awake period of 102 ms, a listen interval of 3 gives 306 ms, and 0 gives 102 ms.
    return (lintval ? lintval : 1) * mlme->im_sta_awake_period;
}

void bmiss_event(ieee80211vap *vap, ieee80211_mlme_priv *mlme)
{
    // The callers increment the count first, so the event carries the number including the period
    // just missed.
    ieee80211_mlme_event ev{};
    ev.type = IEEE80211_MLME_EVENT_BEACON_MISS;
    ev.bmiss_count = vap->vap_bmiss_count;
    ev.bmiss_threshold = vap->vap_param3;
    ieee80211_mlme_deliver_event(mlme, &ev);
}

void clear_bss_ps_word(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    if (ic->ic_node_set_ps_word && vap->vap_bss)
        ic->ic_node_set_ps_word(ic, vap->vap_bss, 0);
}

void probe_bss(ieee80211vap *vap)
{
    ieee80211_node *bss = vap->vap_bss;
    if (!bss)
        return;
    // A probe that cannot be sent is not retried beyond the ladder.
    ieee80211_send_probereq(bss, vap->vap_myaddr, bss->bssid, bss->bssid, bss->essid, bss->esslen, nullptr, 0);
}

bool bmiss_extended(ieee80211vap *vap)
{
    // One of three conditions is enough to let the ladder run on to its second threshold before
    // the loss is reported.
    ieee80211com *ic = vap->vap_ic;
    return (ic->ic_get_bcnfilter_cfg && ic->ic_get_bcnfilter_cfg(ic)) ||
           ieee80211_resmgr_is_multichan_mode(ic->ic_resmgr) || (vap->vap_create_flags & VAP_CREATE_BMISS_CFG);
}

void check_vap(PVOID, ieee80211vap *vap) { ieee80211_mlme_sta_periodic(nullptr, vap); }

void indicate_vap(PVOID, ieee80211vap *vap)
{
    // The counterpart of the timer: only devices that filter beacons by RSSI get this report, and
    // those never arm the station timer.
    if (is_running_sta(vap) && ieee80211_ic_bcn_rssi_filter_capable(vap->vap_ic))
        ieee80211_vap_deliver_misc(vap, MISC_SLOT_RSSI_REPORT, nullptr);
}

} // namespace

// ---- Attach and detach ------------------------------------------------------------------------------
void ieee80211_mlme_sta_vattach(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme || vap->vap_opmode != IEEE80211_M_STA)
        return;
    ieee80211com *ic = vap->vap_ic;
    OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(ic->ic_osdev), &mlme->im_sta_timer, sta_timer_fired, vap);
    // Converts time units of 1024 microseconds to milliseconds, rounding down: 100 becomes 102.
    mlme->im_sta_awake_period = ULONG(ic->ic_sta_timer_tu) * 1024 / 1000;
    mlme->im_sta_period = mlme->im_sta_awake_period;
    mlme->im_sta_asleep_period = mlme->im_sta_awake_period;
    mlme->im_last_sleep_mode = 0;
    wlan_scan_register_event_handler(vap, ieee80211_mlme_sta_scan_event, vap);
    ieee80211_sta_power_register_event_handler(static_cast<ieee80211_sta_power *>(vap->vap_sta_power),
                                               ieee80211_mlme_sta_power_event, vap);
    qfw_os_spin_lock(&vap->vap_lock);
    // Reserved under vap_lock, which guards the requester table, so no other requester can be
    // given bit 0.
    mlme->im_requester_bitmap |= 1u;
    std::strncpy(mlme->im_requester_names[0], "SCANNER", IEEE80211_MLME_REQUESTER_NAME - 1);
    mlme->im_requester_names[0][IEEE80211_MLME_REQUESTER_NAME - 1] = '\0';
    qfw_os_spin_unlock(&vap->vap_lock);
    // Set last: until then start and stop return at once, so a hook that runs early can't touch
    // the timer.
    InterlockedExchange(&vap->vap_sta_timer_live, 1);
}

void ieee80211_mlme_sta_vdetach(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    // The exchange lets the teardown run once, and only after a completed attach. From here on new
    // starts are refused.
    if (!mlme || InterlockedExchange(&vap->vap_sta_timer_live, 0) != 1)
        return;
    // The hooks go first, so that no scan or power event can reach the timer while it is being
    // taken down.
    wlan_scan_unregister_event_handler(vap, ieee80211_mlme_sta_scan_event, vap);
    ieee80211_sta_power_unregister_event_handler(static_cast<ieee80211_sta_power *>(vap->vap_sta_power),
                                                 ieee80211_mlme_sta_power_event, vap);
    // A running check may re-arm once more: cancel again after it ended.
    OS_TIMER_CANCEL(&mlme->im_sta_timer);
    MpTimerWaitForCallback(&mlme->im_sta_timer);
    OS_TIMER_CANCEL(&mlme->im_sta_timer);
}

// ---- The timer --------------------------------------------------------------------------------------
// Called under vap_lock by requester pause and resume: takes no lock.
void ieee80211_mlme_sta_timer_start(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    // Comparing 1 with 1 changes nothing; it is an atomic read of the flag.
    if (!mlme || InterlockedCompareExchange(&vap->vap_sta_timer_live, 1, 1) != 1)
        return;
    if (ieee80211_ic_bcn_rssi_filter_capable(vap->vap_ic) || !sw_bmiss(vap) || mlme->im_pause_mask)
        return;
    // Starting again while armed moves the expiry a full period ahead, so the timer fires only
    // after a whole period without a beacon.
    OS_TIMER_START(&mlme->im_sta_timer, mlme->im_sta_period);
}

void ieee80211_mlme_sta_timer_stop(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme || InterlockedCompareExchange(&vap->vap_sta_timer_live, 1, 1) != 1)
        return;
    OS_TIMER_CANCEL(&mlme->im_sta_timer);
}

// ---- Hooks ------------------------------------------------------------------------------------------
void ieee80211_mlme_sta_scan_event(ieee80211vap *, PVOID event, PVOID arg)
{
    auto *vap = static_cast<ieee80211vap *>(arg);
    if (!event || ieee80211_vap_is_not_active(vap))
        return;
    ULONG type;
    std::memcpy(&type, event, sizeof type); // the record's first word
    // Off the BSS channel no beacon can be heard, so the silence must not count as missed beacons.
    // Both the return to the home channel and the end of the scan release the pause.
    if (type == SCAN_EVENT_COMPLETED || type == SCAN_EVENT_HOME_CHANNEL)
        wlan_mlme_resume_sta_timer(vap, SCANNER_REQUESTER);
    else if (type == SCAN_EVENT_FOREIGN_CHANNEL)
        wlan_mlme_pause_sta_timer(vap, SCANNER_REQUESTER);
}

void ieee80211_mlme_sta_power_event(ieee80211_sta_power *, ULONG kind, ULONG, PVOID arg)
{
    auto *vap = static_cast<ieee80211vap *>(arg);
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return;
    if (kind == STA_POWER_EVENT_SLEEP) {
        const ULONG mode = wlan_sta_power_get_mode(vap);
        // The asleep period is recomputed only on a mode change, since it depends on the listen
        // interval in use.
        if (mode != mlme->im_last_sleep_mode) {
            mlme->im_last_sleep_mode = mode;
            if (mode == 0)
                mlme->im_sta_period = mlme->im_sta_awake_period;
            else
                mlme->im_sta_asleep_period = asleep_period(mlme, vap->vap_ic->ic_lintval);
        }
        if (!mlme->im_sta_asleep_period)
            mlme->im_sta_asleep_period = mlme->im_sta_awake_period;
        // Re-arms only when the period really changes; repeated sleep notifications would
        // otherwise keep postponing the check.
        if (mlme->im_sta_period != mlme->im_sta_asleep_period) {
            mlme->im_sta_period = mlme->im_sta_asleep_period;
            ieee80211_mlme_sta_timer_start(vap);
        }
    } else if (kind == STA_POWER_EVENT_AWAKE) {
        if (mlme->im_sta_period != mlme->im_sta_awake_period) {
            mlme->im_sta_period = mlme->im_sta_awake_period;
            ieee80211_mlme_sta_timer_start(vap);
        }
    }
}

// ---- The check --------------------------------------------------------------------------------------
void ieee80211_mlme_sta_periodic(PVOID caller, ieee80211vap *vap)
{
    if (!is_running_sta(vap))
        return;
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    ieee80211com *ic = vap->vap_ic;
    const bool rssi = ieee80211_ic_bcn_rssi_filter_capable(ic);
    // Keeps the two callers from counting the same silence twice. The timer path stops on devices
    // with the RSSI filter, and the null-caller path stops where the software timer does the
    // counting.
    if (caller ? rssi : (!rssi && sw_bmiss(vap)))
        return;
    // Data traffic proves the link as well as a beacon does, so the later of the two times counts.
    ULONGLONG last = load_ms(vap->vap_last_traffic);
    const ULONGLONG bcn = load_ms(vap->vap_last_beacon);
    if (bcn > last)
        last = bcn;
    const ULONGLONG now = OS_GET_UPTIME_MS();
    // Neither case is a miss, so the timer is re-armed and the count kept. With the last sign of
    // life at 10000, a check at 10400 is below 10500 and doesn't count.
    if (!ieee80211_scan_on_bss_channel(ic) || now < last + STA_IDLE_MIN_MS) {
        ieee80211_mlme_sta_timer_start(vap);
        return;
    }
    const ULONG first = vap->vap_param3;
    const ULONG second = vap->vap_param4;
    const ULONG max = vap->vap_param4b;
    ULONG &count = vap->vap_bmiss_count;
    // With first 5 and max 10, nine missed periods each send a probe and raise the count to 9. The
    // tenth takes the next branch, raises it to 10 and delivers MISC_SLOT_BMISS. The eleventh
    // reports the loss, unless bmiss_extended holds and second is above 10; then the count first
    // climbs to second.
    if (count + 1 < max) {
        ++count;
        if (mlme)
            bmiss_event(vap, mlme);
        clear_bss_ps_word(vap);
        probe_bss(vap);
        ieee80211_mlme_sta_timer_start(vap);
    } else if (first < count && count < max) {
        ++count;
        if (mlme)
            bmiss_event(vap, mlme);
        clear_bss_ps_word(vap);
        ieee80211_vap_deliver_misc(vap, MISC_SLOT_BMISS, nullptr);
        ieee80211_mlme_sta_timer_start(vap);
    } else if ((bmiss_extended(vap) && count < second) || count < max) {
        // Still waiting: the period counts, so that a small limit or a
        // first threshold close to it still ends in the loss report.
        ++count;
        ieee80211_mlme_sta_timer_start(vap);
    } else {
        // Cleared so that a later loss starts a full ladder again. This branch doesn't re-arm the
        // timer; another start, such as the next beacon's, has to do that.
        count = 0;
        ieee80211_vap_deliver_misc(vap, MISC_SLOT_BEACON_LOST, nullptr);
    }
}

void ieee80211_mlme_sta_check_all_vaps(ieee80211com *ic)
{
    // During an announced channel switch missing beacons are expected, so no vap is checked.
    if (ic->ic_flags & IEEE80211_F_CSA_PENDING)
        return;
    wlan_iterate_vap_list(ic, check_vap, nullptr);
}

void ieee80211_mlme_indicate_sta_vaps(ieee80211com *ic) { wlan_iterate_vap_list(ic, indicate_vap, nullptr); }

void ieee80211_mlme_reset_bmiss(ieee80211vap *vap)
{
    // The count is cleared even without an MLME block; only the event needs one.
    vap->vap_bmiss_count = 0;
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return;
    ieee80211_mlme_event ev{};
    ev.type = IEEE80211_MLME_EVENT_BEACON_RESET;
    ieee80211_mlme_deliver_event(mlme, &ev);
}

// ---- Keep-alive -------------------------------------------------------------------------------------
void ieee80211_mlme_sta_keepalive(ieee80211vap *vap)
{
    if (!wlan_mlme_is_connected(vap))
        return;
    // Rounds the period in seconds up to 15-second ticks: 40 gives 54 / 15 = 3, and 0 gives 0,
    // which disables the keep-alive at the next reload.
    const USHORT reload = static_cast<USHORT>((ULONG(vap->vap_keepalive_period) + 14) / 15);
    if (OS_GET_UPTIME_MS() < load_ms(vap->vap_last_traffic) + KEEPALIVE_QUIET_MS)
        vap->vap_keepalive_ticks = reload;
    if (!vap->vap_keepalive_ticks)
        return;
    // The decrement follows the reload in the same call. With a reload of 3, a tick with recent
    // traffic leaves 2, the next quiet one leaves 1, and the one after sends the keep-alive.
    if (--vap->vap_keepalive_ticks)
        return;
    const int rc = ieee80211_sta_power_send_keepalive(static_cast<ieee80211_sta_power *>(vap->vap_sta_power));
    // Only this error falls back to a plain null-data frame; other failures wait for the next
    // round.
    if (rc == IEEE80211_E_INVAL && vap->vap_bss)
        ieee80211_send_nulldata(vap->vap_bss, 0);
    if (vap->vap_keepalive_period)
        vap->vap_keepalive_ticks = reload;
}

void ieee80211_vap_periodic_check(ieee80211com *ic, ieee80211vap *vap)
{
    if (vap->vap_opmode == IEEE80211_M_STA)
        ieee80211_mlme_sta_keepalive(vap);
    else if (vap->vap_opmode == IEEE80211_M_HOSTAP)
        ieee80211_vap_age_protection(ic, vap);
}
