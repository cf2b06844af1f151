// Station power save as the ports and the vap layer drive it: the sleep
// mode and its listen interval, forced sleep, the state for the OS, the
// PS-Poll and U-APSD settings, and the next beacon time of the BSS.
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_sta_power.h"
#include "umac/mlme/ieee80211_sta_power_priv.h"

namespace {

// Holds the station power-save settings and passes mode changes on to the machine as posted
// events. The vap functions reach the ieee80211_sta_power object through vap->vap_sta_power; a
// setter stores its field or flag first and, where the machine has to move, posts an event
// afterwards. The state query folds the machine's state and two flags into one number for the OS.
// The beacon-time part stands apart: it shifts the device's TSF into BSS time with the stored
// offset, rounds up to a beacon there and shifts the result back.
constexpr ULONG DEV_F_STA_PS = 0x800;
constexpr ULONG DEV_CAP_STA_PS = 0x200;
constexpr ULONGLONG TBTT_MIN_AHEAD_US = 5000;

ieee80211_sta_power *ps_of(ieee80211vap *vap)
{
    return vap ? static_cast<ieee80211_sta_power *>(vap->vap_sta_power) : nullptr;
}

// The listen interval for a sleep time over a beacon interval: never 0,
// and no division by a beacon interval of 0.
USHORT listen_interval(ULONG sleepTu, USHORT bintval)
{
    // The division rounds down: 250 TU over a beacon interval of 100 gives 2, while 50 over 100
    // gives 0 and is raised to 1. The upper clamp keeps the cast to 16 bits from wrapping.
    const ULONG li = bintval ? sleepTu / bintval : 1;
    return static_cast<USHORT>(li == 0 ? 1 : li > 0xFFFF ? 0xFFFF : li);
}

} // namespace

int wlan_sta_power_set_sleep_mode(ieee80211vap *vap, ULONG mode)
{
    ieee80211_sta_power *ps = ps_of(vap);
    if (!ps || !vap->vap_bss)
        return IEEE80211_E_INVAL;
    ieee80211com *ic = vap->vap_ic;
    ieee80211_node *bss = vap->vap_bss;
    if (mode == 0) {
        ieee80211_ic_word_clear(ic->ic_flags, DEV_F_STA_PS);
        // Read on the send road as frames are queued for a sleeping node.
        __atomic_store_n(&ic->ic_lintval, static_cast<decltype(ic->ic_lintval)>(1), __ATOMIC_RELAXED);
        bss->lintval = 1;
    } else if (ic->ic_caps & DEV_CAP_STA_PS) {
        ieee80211_ic_word_or(ic->ic_flags, DEV_F_STA_PS);
        const ULONG sleep = mode == 1 ? ps->sleep_time[0] : mode == 2 ? ps->sleep_time[1] : ps->sleep_time[2];
        const auto lintval = static_cast<decltype(ic->ic_lintval)>(listen_interval(sleep, ic->ic_bintval));
        __atomic_store_n(&ic->ic_lintval, lintval, __ATOMIC_RELAXED);
        bss->lintval = lintval;
    }
    // Setting the mode already in force still refreshes the listen interval above, but it posts
    // nothing to the machine.
    if (vap->vap_opmode == IEEE80211_M_STA && mode < 4 && mode != ps->sleep_mode) {
        if (mode) {
            // The array starts at mode 1, so mode 3 takes entry 2. This replaces a value set
            // through wlan_sta_power_set_inactivity_time.
            ps->inact_time = ps->inact_times[mode - 1];
            if (vap->vap_cb.vap_cb_beacon_sync)
                vap->vap_cb.vap_cb_beacon_sync(vap);
        }
        ps->sleep_mode = mode;
        // PS_START needs both an enabled object and a non-zero mode; any other change posts
        // PS_STOP. sleep_mode is stored before the post, so the machine finds the new value when
        // it handles the event.
        const bool start = (ps->flags & IEEE80211_STA_PS_F_ENABLED) && mode;
        ieee80211_sta_power_post(ps, start ? USHORT{IEEE80211_STA_PWRSAVE_EVENT_PS_START}
                                           : USHORT{IEEE80211_STA_PWRSAVE_EVENT_PS_STOP}, 0);
    }
    return 0;
}

ULONG wlan_sta_power_get_mode(ieee80211vap *vap)
{
    ieee80211_sta_power *ps = ps_of(vap);
    return ps ? ps->sleep_mode : 0;
}

int wlan_sta_power_request(ieee80211vap *vap, ULONG sleep)
{
    ieee80211_sta_power *ps = ps_of(vap);
    if (!ps)
        return IEEE80211_E_INVAL;
    // A request that meets an object that is not enabled, or a vap that is not an active station,
    // is dropped, yet the caller still gets 0.
    if ((ps->flags & IEEE80211_STA_PS_F_ENABLED) && vap->vap_opmode == IEEE80211_M_STA && ieee80211_vap_is_active(vap))
        ieee80211_sta_power_post(ps, sleep ? USHORT{IEEE80211_STA_PWRSAVE_EVENT_FORCE_SLEEP}
                                           : USHORT{IEEE80211_STA_PWRSAVE_EVENT_FORCE_AWAKE}, 0);
    return 0;
}

int wlan_sta_power_set_pause_notif_delay(ieee80211vap *vap, ULONG ms)
{
    ieee80211_sta_power *ps = ps_of(vap);
    if (!ps)
        return IEEE80211_E_INVAL;
    // The field is 16 bits wide, so callers must stay at or below 65535 ms.
    ps->pause_notif_delay = static_cast<USHORT>(ms);
    return 0;
}

int wlan_sta_power_set_inactivity_time(ieee80211vap *vap, ULONG ms)
{
    ieee80211_sta_power *ps = ps_of(vap);
    if (!ps)
        return IEEE80211_E_INVAL;
    ps->inact_time = ms;
    return 0;
}

int wlan_sta_power_get_state(ieee80211vap *vap)
{
    ieee80211_sta_power *ps = ps_of(vap);
    if (!ps)
        return 0;
    switch (ieee80211_sta_power_get_curstate(ps)) {
    case IEEE80211_STA_PWRSAVE_STATE_PS_OFF:
    case IEEE80211_STA_PWRSAVE_STATE_ACTIVE:
        return (ps->flags & IEEE80211_STA_PS_F_ENABLED) ? 0 : 2;
    case IEEE80211_STA_PWRSAVE_STATE_PENDING_TX:
    case IEEE80211_STA_PWRSAVE_STATE_NULL_SENT:
        // The machine passes through these two states on its way to a doze and to a pause alike;
        // the PAUSE flag tells which one is under way.
        return (ps->flags & IEEE80211_STA_PS_F_PAUSE) ? 3 : 1;
    case IEEE80211_STA_PWRSAVE_STATE_SLEEP:
    case IEEE80211_STA_PWRSAVE_STATE_PSPOLL:
        return 2;
    case IEEE80211_STA_PWRSAVE_STATE_PAUSE_INIT:
        return 4;
    default:
        return 5;
    }
}

ULONG ieee80211_sta_power_get_option4(ieee80211_sta_power *ps)
{
    return ps && (ps->flags & IEEE80211_STA_PS_F_PSPOLL_ON_TIM) ? 1 : 0;
}
int ieee80211_sta_power_set_option4(ieee80211_sta_power *ps, ULONG on)
{
    if (!ps)
        return IEEE80211_E_INVAL;
    if (on)
        ps->flags |= IEEE80211_STA_PS_F_PSPOLL_ON_TIM;
    else
        ps->flags &= ~IEEE80211_STA_PS_F_PSPOLL_ON_TIM;
    return 0;
}
int ieee80211_sta_power_pspoll_disabled(ieee80211_sta_power *ps)
{
    return ps && !(ps->flags & IEEE80211_STA_PS_F_PSPOLL_MORE) ? 1 : 0;
}
// The argument works backwards: non-zero clears PSPOLL_MORE, after which
// ieee80211_sta_power_pspoll_disabled returns 1, and 0 sets the flag again.
int ieee80211_sta_power_set_pspoll(ieee80211_sta_power *ps, ULONG inverted)
{
    if (!ps)
        return IEEE80211_E_INVAL;
    if (inverted)
        ps->flags &= ~IEEE80211_STA_PS_F_PSPOLL_MORE;
    else
        ps->flags |= IEEE80211_STA_PS_F_PSPOLL_MORE;
    return 0;
}

int ieee80211_vap_set_uapsd_maxsp(ieee80211vap *vap, ULONG frames)
{
    UCHAR code;
    switch (frames) {
    case 0: code = 0; break;
    case 2: code = 1; break;
    case 4: code = 2; break;
    case 6: code = 3; break;
    default: return IEEE80211_E_INVAL;
    }
    // The code goes into bits 5 and 6 and the other bits are kept: 4 frames give code 2, stored as
    // 0x40. A refused frame count returns before this point and leaves the mask as it was.
    vap->vap_uapsd_mask = static_cast<UCHAR>((vap->vap_uapsd_mask & ~0x60) | (code << 5));
    return 0;
}

void ieee80211_vap_get_tsf_offset(ieee80211vap *vap, ieee80211_tsf_offset *out)
{
    // Sign and offset are one value in two fields; the lock keeps a reader from pairing an old
    // sign with a new offset.
    qfw_os_spin_lock(&vap->vap_lock);
    out->sign = vap->vap_tsf_sign;
    out->offset = vap->vap_tsf_offset;
    qfw_os_spin_unlock(&vap->vap_lock);
}

int ieee80211_vap_get_next_tbtt(ieee80211vap *vap, ULONG *tbtt)
{
    ieee80211com *ic = vap->vap_ic;
    // A failed read is no time: a beacon time reckoned from it would be
    // anywhere.
    const ULONGLONG dev = ic->ic_gettsf64 ? ic->ic_gettsf64(ic) : IEEE80211_TSF64_READ_FAILED;
    if (dev == IEEE80211_TSF64_READ_FAILED)
        return IEEE80211_E_NOTAVAIL;
    ieee80211_tsf_offset off{};
    ieee80211_vap_get_tsf_offset(vap, &off);
    const ULONGLONG bss = off.sign == 0 ? dev + off.offset : dev - off.offset;
    const ULONGLONG intval = static_cast<ULONGLONG>(wlan_get_bss_beacon_interval(vap)) * 1024;
    // Without a beacon interval there is no beacon time to align to.
    if (intval == 0) {
        *tbtt = static_cast<ULONG>(dev);
        return 0;
    }
    // Adding a whole interval before rounding down makes next strictly later than bss. With
    // beacons 102400 us apart, bss = 305000 gives 307200; that is just 2200 us ahead, under the
    // 5000 us minimum, so 409600 is taken instead.
    ULONGLONG next = (bss + intval) / intval * intval;
    if (next - bss < TBTT_MIN_AHEAD_US)
        next += intval;
    // Reverses the shift applied to dev: with sign 0 and an offset of 1000, 409600 in BSS time is
    // 408600 in device time.
    const ULONGLONG back = off.sign == 0 ? next - off.offset : next + off.offset;
    *tbtt = static_cast<ULONG>(back);
    return 0;
}
