// The P2P client's view of its group owner's absences; see the header.
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_go_ps.h"
#include <cstring>

void wlan_p2p_client_noa_update(ieee80211_p2p_noa *stored, ULONG *known, const UCHAR *noa_body, UCHAR count,
                                wlan_p2p_client_noa_change *out)
{
    std::memset(out, 0, sizeof *out);
    if (!noa_body) {
        if (stored->ctwindow_oppps & 1) {
            stored->ctwindow_oppps &= static_cast<UCHAR>(~1u);
            out->oppps_changed = 1;
            out->oppps = 0;
        }
        if (*known) {
            stored->ctwindow_oppps &= 1; // CTWindow cleared, OppPS kept
            stored->count = 0;
            *known = 0;
            out->refresh = 1;
        }
        return;
    }
    ieee80211_p2p_noa noa;
    ieee80211_p2p_parse_noa(noa_body, count, &noa);
    if (*known && noa.index == stored->index)
        return;
    if ((noa.ctwindow_oppps & 1) != (stored->ctwindow_oppps & 1)) {
        out->oppps_changed = 1;
        out->oppps = noa.ctwindow_oppps & 1;
    }
    if ((noa.ctwindow_oppps >> 1) != (stored->ctwindow_oppps >> 1)) {
        out->ctwindow_changed = 1;
        out->ctwindow = static_cast<UCHAR>(noa.ctwindow_oppps >> 1);
    }
    *stored = noa;
    *known = 1;
    out->refresh = 1;
}

// ---- Client power save --------------------------------------------------------------------------
enum : ULONG { AC_BE = 0, AC_BK = 1, AC_VI = 2, AC_VO = 3 };
constexpr ULONG kCtwinGuardMs = 2;   // the CTWindow end is taken this early
constexpr ULONG kCtwinPhaseMs = 10;  // shorter CTWindows get no end phase

ULONG wlan_p2p_client_power_ctwin_ms(ULONG tu) { return tu * 1024 / 1000; }

int wlan_p2p_client_power_in_ctwindow(ULONGLONG tsf, ULONG bintval_us, ULONG ctwin_ms, ULONG *left_ms)
{
    *left_ms = 0;
    if (bintval_us == 0)
        return 1;
    const ULONG elapsed_ms = static_cast<ULONG>((tsf % bintval_us) / 1000);
    if (ctwin_ms < elapsed_ms)
        return 0;
    *left_ms = ctwin_ms - elapsed_ms;
    return 1;
}

void wlan_p2p_client_power_plan_tbtt(ULONG tbtt, ULONG now, ULONG ctwin_ms, wlan_p2p_client_power_tbtt_plan *plan)
{
    plan->post_tbtt = 0;
    plan->ctwin_end = 0;
    plan->arm_at = 0;
    if (ctwin_ms < kCtwinPhaseMs) {
        plan->post_tbtt = 1;
        return;
    }
    const ULONG end = tbtt + (ctwin_ms - kCtwinGuardMs) * 1000;
    const ULONG ahead = end - now;
    ULONG left = ahead < 0x80000000u ? ahead / 1000 : 0;
    if (left > ctwin_ms - kCtwinGuardMs)
        left = ctwin_ms - kCtwinGuardMs;
    if (left < kCtwinGuardMs)
        return;
    plan->post_tbtt = 1;
    plan->ctwin_end = 1;
    plan->arm_at = end;
}

ULONG wlan_p2p_client_power_tid_ac(ULONG tid)
{
    static const ULONG kAc[8] = {AC_BE, AC_BK, AC_BK, AC_BE, AC_VI, AC_VI, AC_VO, AC_VO};
    return kAc[tid & 7];
}

int wlan_p2p_client_power_tid_uapsd(ULONG tid, ULONG uapsd_flags)
{
    static const ULONG kFlag[4] = {0x8, 0x4, 0x2, 0x1}; // BE, BK, VI, VO
    return (uapsd_flags & kFlag[wlan_p2p_client_power_tid_ac(tid)]) != 0;
}

ULONG wlan_p2p_client_power_trigger_ac(ULONG uapsd_flags)
{
    if (uapsd_flags & 0x1)
        return AC_VO;
    if (uapsd_flags & 0x2)
        return AC_VI;
    if (uapsd_flags & 0x8)
        return AC_BE;
    if (uapsd_flags & 0x4)
        return AC_BK;
    return AC_BE;
}

void wlan_p2p_client_noa_from_items(ieee80211_p2p_noa *noa, ULONG count, const wlan_p2p_noa_item *items,
                                    ULONG bintval_us, ULONG next_tbtt)
{
    if (count > IEEE80211_P2P_NOA_MAX)
        count = IEEE80211_P2P_NOA_MAX;
    std::memset(noa->desc, 0, sizeof noa->desc);
    for (ULONG i = 0; i < count; ++i) {
        noa->desc[i].type_count = items[i].count;
        noa->desc[i].duration = static_cast<ULONG>(items[i].duration) * 1000;
        noa->desc[i].interval = bintval_us;
        noa->desc[i].start_time = next_tbtt + static_cast<ULONG>(items[i].start_offset) * 1000;
    }
    noa->count = count;
}
