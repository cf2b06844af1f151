// The upper-MAC device.
#include "umac/ieee80211.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include <cstring>
#include "os/win_nwf/hs/hs_oids.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_tsftimer.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan.h"

namespace {

// Builds and takes down the state held in an ieee80211com and answers questions about it while it
// runs. Attach copies the parameter block first, because the later steps read their switches from
// it, then sets up channels, modes and flags before the sub-layers; if one of the last four
// objects fails, it hands the partly built device to detach. Afterwards a self-restarting timer
// ages stations and fragments, and a fixed table of handlers receives vap changes. That table and
// the vap walks behind the counts share ic_lock, which is released before event handlers run but
// held across each vap visitor.
UCHAR block_byte(const ieee80211com *ic, int n) { return reinterpret_cast<const UCHAR *>(ic->ic_params)[n]; }
wyn_hw_os_block *os_block_of(ieee80211com *ic) { return static_cast<wyn_hw_os_block *>(ic->ic_osdev); }

// Both ends of the range are included. With first 3 and last 5, an ic_modecaps of 0x10 has bit 4
// set, so the answer is true.
bool any_mode(const ieee80211com *ic, ULONG first, ULONG last)
{
    for (ULONG m = first; m <= last; ++m)
        if (ic->ic_modecaps & (1u << m))
            return true;
    return false;
}

// The scanner's hook: the lower MAC's data queues are empty.
BOOLEAN hw_queues_empty(ieee80211com *ic) { return !ic->ic_txq_depth_all || ic->ic_txq_depth_all(ic) == 0; }

// The vap iterator passes its argument first and the vap second; this adapter turns that argument
// back into the device.
void periodic_check(PVOID arg, ieee80211vap *vap) { ieee80211_vap_periodic_check(static_cast<ieee80211com *>(arg), vap); }

} // namespace

int ieee80211_ifattach(ieee80211com *ic, const ULONG *params)
{
    PVOID osdev = ic->ic_osdev;
    // 1
    std::memcpy(ic->ic_params, params, sizeof ic->ic_params);
    std::memset(ic->ic_bcastaddr, 0xFF, sizeof ic->ic_bcastaddr);
    OS_SYNC_INIT(&ic->ic_state_lock);
    // 2
    ieee80211_chan_setup(ic, FALSE);
    ieee80211_mark_device_basic_rates(ic);
    // 3
    if (ic->ic_curmode >= IEEE80211_MODE_MAX || !(ic->ic_modecaps & (1u << ic->ic_curmode)))
        ic->ic_curmode = IEEE80211_MODE_AUTO;
    ieee80211_set_current_channel(ic, &ic->ic_channels[0]);
    // 4
    ic->ic_flags_ext |= IEEE80211_FEXT_ATTACH80;
    // The numbers given to block_byte are byte offsets into ic_params, not ULONG indexes: byte 79
    // is the last byte of word 19. Changing the layout of the block moves every switch read here.
    if (block_byte(ic, 79))
        ic->ic_feature_flags |= IEEE80211_FEAT_WEPTKIP_HT;
    if (block_byte(ic, 60))
        ic->ic_flags_ext |= IEEE80211_FEXT_VENDOR_HT;
    if (block_byte(ic, 57))
        ic->ic_flags_ext |= IEEE80211_FEXT_NO_AP_COUNTRY;
    if (block_byte(ic, 58))
        ic->ic_feature_flags |= IEEE80211_FEAT_COUNTRY_FOLLOW;
    // 5
    ieee80211_set_current_mode(ic, ic->ic_curmode, __atomic_load_n(&ic->ic_opmode, __ATOMIC_ACQUIRE));
    // 6
    ic->ic_bintval = 100;
    ic->ic_lintval = 1;
    ic->ic_sta_timer_tu = static_cast<USHORT>(20 * ic->ic_bintval);
    ic->ic_vaps = nullptr;
    // With no vap in the list the tail points at the head pointer itself, so a first append
    // through the tail fills ic_vaps.
    ic->ic_vaps_tail = &ic->ic_vaps;
    ic->ic_txpowlimit = 100;
    ic->ic_flags_ext |= IEEE80211_FEXT_ATTACH800000 | IEEE80211_FEXT_COUNTRYIE;
    // 7
    if (ic->ic_cwm_set_mode)
        ic->ic_cwm_set_mode(ic, block_byte(ic, 61));
    // The hooks of this step are optional, and a missing one is skipped. The cast makes this byte
    // signed: 0xFF reaches the hook as -1.
    if (ic->ic_cwm_set_extoffset)
        ic->ic_cwm_set_extoffset(ic, static_cast<CHAR>(block_byte(ic, 62)));
    if (ic->ic_cwm_set_option1)
        ic->ic_cwm_set_option1(ic, block_byte(ic, 63));
    if (ic->ic_cwm_set_option2)
        ic->ic_cwm_set_option2(ic, block_byte(ic, 64));
    if (ic->ic_cwm_set_dynamic)
        ic->ic_cwm_set_dynamic(ic, block_byte(ic, 66));
    if (ic->ic_cwm_set_busy_threshold)
        ic->ic_cwm_set_busy_threshold(ic, block_byte(ic, 67));
    ic->ic_ht40_2ghz = block_byte(ic, 65);
    ic->ic_param47 = block_byte(ic, 70);
    // Only the lowest bit counts here, unlike the bytes tested for non-zero: a value of 2 leaves
    // the feature off and 3 turns it on.
    if (block_byte(ic, 88) & 1)
        ic->ic_feature_flags |= IEEE80211_FEAT_BLOCK88;
    ic->ic_tx_option = 0;
    // 8
    if (block_byte(ic, 83) && any_mode(ic, IEEE80211_MODE_11NA_HT20, IEEE80211_MODE_11NG_HT20))
        ic->ic_feature_flags |= IEEE80211_FEAT_HT | (block_byte(ic, 85) ? IEEE80211_FEAT_HT_OPT : 0);
    // The HT40 switch needs both its parameter byte and at least one HT40 mode in ic_modecaps. It
    // is decided apart from the HT20 test, and byte 85 has an effect only when one of the two
    // tests passes.
    if (block_byte(ic, 84) && any_mode(ic, IEEE80211_MODE_11NA_HT40PLUS, IEEE80211_MODE_11NG_HT40MINUS))
        ic->ic_feature_flags |= IEEE80211_FEAT_HT40 | (block_byte(ic, 85) ? IEEE80211_FEAT_HT_OPT : 0);
    // 9
    OS_TIMER_INIT(os_block_of(ic), &ic->ic_inact_timer, ieee80211_inact_timeout, ic);
    if (block_byte(ic, 87))
        ieee80211_ic_word_or(ic->ic_flags, IEEE80211_F_NO_INTOLERANT);
    // 10
    ic->ic_tsftimer_mgr = ieee80211_tsftimer_attach(ic);
    ieee80211_p2p_attach(ic);
    ieee80211_crypto_attach(ic);
    ieee80211_node_attach(ic);
    ieee80211_ic_protocol_init(ic);
    ieee80211_scan_table_devattach(ic, &ic->ic_scan_table, osdev);
    // 11, 12
    ic->ic_feature_flags |= IEEE80211_FEAT_PARAM23;
    // The device cannot run without its scanner, resource manager, hotspot
    // context and beacon-transmit notification: without one, what was
    // built is released and the attach fails.
    if (ieee80211_scan_attach(&ic->ic_scanner, ic, osdev, ieee80211_vap_active_test, hw_queues_empty,
                              ieee80211_ic_vaps_idle) != 0 ||
        !(ic->ic_resmgr = ieee80211_resmgr_create(ic, 0)) ||
        ieee80211_hs_attach(&ic->ic_hotspot, ic, osdev) != 0 ||
        !(ic->ic_notify_tx_bcn = ieee80211_notify_tx_bcn_attach(ic))) {
        // The chain of tests stops at the first failure, so pointers of objects not yet reached
        // keep the value they had on entry. Detach tests or passes on those pointers, so ic must
        // come in with them null.
        ieee80211_ifdetach(ic);
        return IEEE80211_E_NOMEM;
    }
    // 13
    ieee80211_scan_attach_complete(ic->ic_scanner);
    // Completion waits until all four required objects exist, so it never runs on a device that
    // attach is about to take down.
    ieee80211_resmgr_create_complete(ic->ic_resmgr);
    return 0;
}

// Also runs on a half-built device when attach fails. The order matters: activity is ended and the
// scanner and resource manager are prepared first, then the timer is stopped, and only then are
// the layers released.
void ieee80211_ifdetach(ieee80211com *ic)
{
    // No vap release may outlive the device.
    ieee80211_vap_release_drain(ic);
    // Every scan ends, and is answered, while the resource manager still
    // brings the radio home.
    ieee80211_scan_quiesce(ic->ic_scanner, nullptr);
    if (ic->ic_scanner)
        ieee80211_scan_detach_prepare(ic->ic_scanner);
    if (ic->ic_resmgr)
        ieee80211_resmgr_delete_prepare(ic->ic_resmgr);
    if (ic->ic_inact_timer.callback) {
        OS_TIMER_CANCEL(&ic->ic_inact_timer);
        // The callback works on the station table and the vap list, so it has to be finished
        // before the node layer below is detached.
        MpTimerWaitForCallback(&ic->ic_inact_timer);
        // Clearing the callback makes a later detach pass over the timer.
        ic->ic_inact_timer.callback = nullptr;
    }
    ieee80211_scan_table_devdetach(&ic->ic_scan_table);
    ieee80211_node_detach(ic);
    ieee80211_crypto_detach(ic);
    ieee80211_notify_tx_bcn_detach(&ic->ic_notify_tx_bcn);
    ieee80211_resmgr_delete(ic->ic_resmgr);
    if (ic->ic_scanner)
        ieee80211_scan_detach(&ic->ic_scanner);
    if (ic->ic_tsftimer_mgr)
        ieee80211_tsftimer_detach(ic->ic_tsftimer_mgr);
    ieee80211_aplist_config_detach(reinterpret_cast<PVOID *>(&ic->ic_hotspot));
    qfw_os_lock_destroy(&ic->ic_lock);
}

// ---- Inactivity timer ----------------------------------------------------------------------------------------
void ieee80211_inact_timeout(PVOID, PVOID arg, PVOID, PVOID)
{
    auto *ic = static_cast<ieee80211com *>(arg);
    ieee80211_timeout_stations(&ic->ic_sta);
    ieee80211_defrag_age_all(ic, 1000);
    wlan_iterate_vap_list(ic, periodic_check, ic);
    // Arming the timer as the last step counts the wait from the end of this pass, so long work
    // delays the next pass.
    OS_TIMER_START(&ic->ic_inact_timer, IEEE80211_INACT_WAIT_MS);
}

void ieee80211_start_inact_timer(ieee80211com *ic) { OS_TIMER_START(&ic->ic_inact_timer, IEEE80211_INACT_WAIT_MS); }
void ieee80211_stop_inact_timer(ieee80211com *ic) { OS_TIMER_CANCEL(&ic->ic_inact_timer); }

// ---- Device event registry -------------------------------------------------------------------------------------
NTSTATUS wlan_device_register_event_handler(ieee80211com *ic, PVOID arg,
                                            const ieee80211_device_event_handler_table *table)
{
    // This stays the result when no free slot is found.
    NTSTATUS status = IEEE80211_E_NO_EVENT_SLOT;
    qfw_os_spin_lock(&ic->ic_lock);
    // Dropping an equal table and argument pair first keeps a repeated registration from taking a
    // second slot or being called twice, and lets it succeed when the registry is full. The same
    // table with another argument is a separate registration.
    for (int i = 0; i < IEEE80211_MAX_DEVICE_EVENT_HANDLERS; ++i)
        if (ic->ic_evhandlers[i] == table && ic->ic_evhandler_args[i] == arg) {
            ic->ic_evhandlers[i] = nullptr;
            ic->ic_evhandler_args[i] = nullptr;
        }
    for (int i = 0; i < IEEE80211_MAX_DEVICE_EVENT_HANDLERS; ++i)
        if (!ic->ic_evhandlers[i]) {
            ic->ic_evhandlers[i] = table;
            ic->ic_evhandler_args[i] = arg;
            status = 0;
            break;
        }
    qfw_os_spin_unlock(&ic->ic_lock);
    return status;
}

NTSTATUS ieee80211_device_unregister_event_handler(ieee80211com *ic, PVOID arg,
                                                   const ieee80211_device_event_handler_table *table)
{
    NTSTATUS status = IEEE80211_E_NO_EVENT_SLOT;
    qfw_os_spin_lock(&ic->ic_lock);
    // Both table and argument must match. One match is enough, since registration keeps each pair
    // unique.
    for (int i = 0; i < IEEE80211_MAX_DEVICE_EVENT_HANDLERS; ++i)
        if (ic->ic_evhandlers[i] == table && ic->ic_evhandler_args[i] == arg) {
            ic->ic_evhandlers[i] = nullptr;
            ic->ic_evhandler_args[i] = nullptr;
            status = 0;
            break;
        }
    qfw_os_spin_unlock(&ic->ic_lock);
    return status;
}

void ieee80211_device_deliver_vap_freed(ieee80211com *ic, PVOID owner) { ieee80211_device_deliver_vap_change(ic, owner, 3); }

void ieee80211_device_deliver_vap_change(ieee80211com *ic, PVOID owner, int reason)
{
    // The handlers run without ic_lock: they may take their own locks,
    // wait, or register again.
    const ieee80211_device_event_handler_table *tables[IEEE80211_MAX_DEVICE_EVENT_HANDLERS];
    PVOID args[IEEE80211_MAX_DEVICE_EVENT_HANDLERS];
    qfw_os_spin_lock(&ic->ic_lock);
    // The copy fixes who is told about this event: a handler registered from within a callback is
    // first called for the next one.
    std::memcpy(tables, ic->ic_evhandlers, sizeof tables);
    std::memcpy(args, ic->ic_evhandler_args, sizeof args);
    qfw_os_spin_unlock(&ic->ic_lock);
    for (int i = 0; i < IEEE80211_MAX_DEVICE_EVENT_HANDLERS; ++i)
        if (tables[i] && tables[i]->vap_freed)
            tables[i]->vap_freed(args[i], ic, owner, reason);
}

// ---- Capabilities and counts -------------------------------------------------------------------------------------
bool ieee80211_get_tsf64_checked(ieee80211com *ic, ULONGLONG *tsf)
{
    // When the 64-bit hook exists its failure is final, and the 32-bit hook is not tried. A failed
    // read still stores the failure value in *tsf, so callers must go by the return value; with
    // neither hook *tsf is left alone.
    if (ic->ic_gettsf64) {
        *tsf = ic->ic_gettsf64(ic);
        return *tsf != IEEE80211_TSF64_READ_FAILED;
    }
    if (!ic->ic_gettsf32)
        return false;
    *tsf = ic->ic_gettsf32(ic);
    return *tsf != IEEE80211_TSF32_READ_FAILED;
}

bool ieee80211_get_tsf32_checked(ieee80211com *ic, ULONG *tsf)
{
    // Reading into a local leaves the caller's value untouched on failure. On success only the low
    // word is kept: 0x100000005 becomes 5.
    ULONGLONG whole = 0;
    if (!ieee80211_get_tsf64_checked(ic, &whole))
        return false;
    *tsf = static_cast<ULONG>(whole);
    return true;
}

int wlan_device_has_capability(ieee80211com *ic, ULONG query)
{
    // Answers are exactly 0 or 1, and an unknown query gives 0. Query 2 looks at the country
    // record instead of ic_caps.
    switch (query) {
    case 0: return (ic->ic_caps & IEEE80211_C_SHSLOT) ? 1 : 0;
    case 1: return (ic->ic_caps & 0x40000) ? 1 : 0;
    case 2: return ic->ic_country_record.ic_country_capable ? 1 : 0;
    case 3: return (ic->ic_caps & IEEE80211_C_WME) ? 1 : 0;
    case 4: return (ic->ic_caps & 0x10) ? 1 : 0;
    default: return 0;
    }
}

void ieee80211_iter_vap_opmode(PVOID arg, ieee80211vap *vap)
{
    auto *counts = static_cast<ULONG *>(arg);
    // Each vap adds one to the total and one to a single other slot. One station and two HOSTAP
    // vaps give counts[0] = 3, counts[2] = 1 and counts[5] = 2. The caller must clear the array
    // first, as this only adds.
    ++counts[0];
    switch (vap->vap_opmode) {
    case IEEE80211_M_IBSS: ++counts[1]; break;
    case IEEE80211_M_STA: ++counts[2]; break;
    case IEEE80211_M_WDS: ++counts[3]; break;
    case IEEE80211_M_AHDEMO: ++counts[4]; break;
    case IEEE80211_M_HOSTAP: ++counts[5]; break;
    case IEEE80211_M_MONITOR: ++counts[6]; break;
    case IEEE80211_M_BTAMP: ++counts[7]; break;
    default:
        wyn_dprintf("%s vap=%p unknown opmode=%d\n", __func__, static_cast<void *>(vap),
                    static_cast<int>(vap->vap_opmode));
        ++counts[8];
        break;
    }
}

void ieee80211_vap_opmode_count(ieee80211com *ic, ULONG counts[IEEE80211_OPMODE_COUNTS])
{
    std::memset(counts, 0, IEEE80211_OPMODE_COUNTS * sizeof(ULONG));
    wlan_iterate_vap_list(ic, ieee80211_iter_vap_opmode, counts);
}

void wlan_get_vap_opmode_count(ieee80211com *ic, ULONG counts[IEEE80211_OPMODE_COUNTS])
{
    ieee80211_vap_opmode_count(ic, counts);
}

namespace {
template <typename F> void for_each_vap(ieee80211com *ic, F f)
{
    // The visitor runs with the spin lock held, so it must be short, must not wait and must not
    // take ic_lock again. Deleted vaps still linked in the list are passed over.
    qfw_os_spin_lock(&ic->ic_lock);
    for (ieee80211vap *vap = ic->ic_vaps; vap; vap = vap->vap_next)
        if (!ieee80211_vap_is_deleted(vap))
            f(vap);
    qfw_os_spin_unlock(&ic->ic_lock);
}
} // namespace

ULONG ieee80211_vap_active_count(ieee80211com *ic, ULONG opmode)
{
    // HOSTAP and BTAMP are counted as one group, whichever is asked for; IBSS and STA match only
    // themselves, and other opmodes give 0. With one active vap each of STA, HOSTAP and BTAMP,
    // asking for BTAMP gives 2 and for STA gives 1.
    auto counted = [opmode](ULONG m) {
        if (opmode == IEEE80211_M_HOSTAP || opmode == IEEE80211_M_BTAMP)
            return m == IEEE80211_M_HOSTAP || m == IEEE80211_M_BTAMP;
        return (opmode == IEEE80211_M_IBSS || opmode == IEEE80211_M_STA) && m == opmode;
    };
    ULONG n = 0;
    for_each_vap(ic, [&](ieee80211vap *vap) { n += ieee80211_vap_is_active(vap) && counted(vap->vap_opmode); });
    return n;
}

ULONG ieee80211_vap_ready_count(ieee80211com *ic)
{
    ULONG n = 0;
    // The sum is a count only as long as the ready test yields 0 or 1.
    for_each_vap(ic, [&](ieee80211vap *vap) { n += ieee80211_vap_is_ready(vap); });
    return n;
}

ULONGLONG ieee80211_vap_latest_time(ieee80211com *ic)
{
    // With no live vap the result stays 0.
    ULONGLONG t = 0;
    for_each_vap(ic, [&](ieee80211vap *vap) {
        if (vap->vap_activity_time > t)
            t = vap->vap_activity_time;
    });
    return t;
}

BOOLEAN ieee80211_ic_vaps_idle(ieee80211com *ic)
{
    // No live vaps means idle. After the first vap with pending frames the && skips the count for
    // the rest. Attach gives this function to the scanner as a hook.
    bool idle = true;
    for_each_vap(ic, [&](ieee80211vap *vap) { idle = idle && ieee80211_vap_txpend_count(vap) == 0; });
    return idle ? TRUE : FALSE;
}

