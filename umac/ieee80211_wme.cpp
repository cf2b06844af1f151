// WMM (WME) parameters of the device: the default tables, the configured
// and active parameter sets and their push to the lower MAC.
#include "umac/ieee80211_wme.h"
#include "umac/ieee80211_output.h"

namespace {

enum : int { WME_AC_BE = 0, WME_AC_BK = 1, WME_AC_VI = 2, WME_AC_VO = 3 };

struct wme_row {
    UCHAR aifsn, logcwmin, logcwmax;
    USHORT txop;
    UCHAR acm;
};
using wme_table = wme_row[IEEE80211_WME_MODES];

// Rows 2 and 4 (11b, FH) share a row, 5 and 6 (turbo) share one; 13 and 14
// are never a channel's mode and stay zero.
constexpr void fill_table(wme_row (&t)[IEEE80211_WME_MODES], wme_row other, wme_row slow, wme_row turbo)
{
    for (int m = 0; m < 13; ++m)
        t[m] = other;
    t[2] = t[4] = slow;
    t[5] = t[6] = turbo;
}

struct wme_tables {
    wme_table be_ap{}, be_sta{}, bk{}, vi_ap{}, vi_sta{}, vo_ap{}, vo_sta{};
    constexpr wme_tables()
    {
        fill_table(be_ap, {3, 4, 6, 0, 0}, {3, 5, 7, 0, 0}, {2, 3, 5, 0, 0});
        fill_table(be_sta, {3, 4, 10, 0, 0}, {3, 5, 10, 0, 0}, {2, 3, 10, 0, 0});
        fill_table(bk, {7, 4, 10, 0, 0}, {7, 5, 10, 0, 0}, {7, 3, 10, 0, 0});
        fill_table(vi_ap, {1, 3, 4, 94, 0}, {1, 4, 5, 188, 0}, {1, 2, 3, 94, 0});
        fill_table(vi_sta, {2, 3, 4, 94, 0}, {2, 4, 5, 188, 0}, {2, 2, 3, 94, 0});
        fill_table(vo_ap, {1, 2, 3, 47, 0}, {1, 3, 4, 102, 0}, {1, 2, 2, 47, 0});
        fill_table(vo_sta, {2, 2, 3, 47, 0}, {2, 3, 4, 102, 0}, {1, 2, 2, 47, 0});
    }
};
constexpr wme_tables g_wme;

// Best effort without QoS. Row 12 (11ng HT40-) is a channel's mode like 7-11
// and takes their row: a zero row would program AIFSN 0 and a zero window.
struct wme_nonqos_table {
    wme_row rows[IEEE80211_WME_MODES]{};
    constexpr wme_nonqos_table()
    {
        for (int m = 0; m < 13; ++m)
            rows[m] = {2, 4, 10, 64, 0};
        rows[2] = rows[4] = {2, 5, 10, 64, 0};
        rows[5] = {1, 3, 10, 64, 0};
    }
};
constexpr wme_nonqos_table g_nonqos;

// log2 CWmin of best effort for an access point with fewer than 2 stations.
constexpr UCHAR g_few_sta_cwmin[IEEE80211_WME_MODES] = {3, 3, 4, 3, 4, 3, 3, 3, 3, 3, 3, 3, 3, 0, 0};

ULONG wme_mode(const ieee80211vap *vap)
{
    const ieee80211_channel *c = vap->vap_bsschan;
    if (!c || c == ieee80211_chan_anyc())
        return 0;
    const ULONG m = ieee80211_chan2mode(c);
    return m < ULONG(IEEE80211_WME_MODES) ? m : 0;
}

void take_row(ieee80211_wme_ac_params &p, const wme_row &r)
{
    p.acm = r.acm;
    p.aifsn = r.aifsn;
    p.logcwmin = r.logcwmin;
    p.logcwmax = r.logcwmax;
    p.txoplimit = r.txop;
}

// Copies what the configuration sets; the no-ack policy stays.
void take_params(ieee80211_wme_ac_params &to, const ieee80211_wme_ac_params &from)
{
    to.acm = from.acm;
    to.aifsn = from.aifsn;
    to.logcwmin = from.logcwmin;
    to.logcwmax = from.logcwmax;
    to.txoplimit = from.txoplimit;
}

bool is_ap(const ieee80211vap *vap) { return vap->vap_opmode == IEEE80211_M_HOSTAP; }
bool aggressive(const ieee80211com *ic) { return (ic->ic_wme.wme_flags & IEEE80211_WME_AGGRESSIVE) != 0; }
bool wme_capable(const ieee80211com *ic) { return (ic->ic_caps & IEEE80211_C_WME) != 0; }

bool bss_has_qos(const ieee80211vap *vap)
{
    return vap->vap_bss && (wlan_node_flags(vap->vap_bss) & IEEE80211_NODE_QOS);
}

// The access point's announced parameters, once a WMM parameter element
// was parsed: an AIFSN of 0 is never announced.
bool bss_announced(const ieee80211com *ic)
{
    for (const ieee80211_wme_ac_params &p : ic->ic_wme_bss_params)
        if (p.aifsn)
            return true;
    return false;
}

void note_flag20(PVOID arg, ieee80211vap *vap)
{
    if (vap->vap_flags & 0x20)
        *static_cast<bool *>(arg) = true;
}

void wme_push(ieee80211com *ic)
{
    if (ic->ic_wme_update)
        ic->ic_wme_update(ic);
}

void bump_bss_count(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    const UCHAR c = ic->ic_wme_param_count;
    ic->ic_wme_param_count = static_cast<UCHAR>((c & 0x80) | ((c + 1) & 0x0F));
    vap->vap_wme_changed = 1;
}

} // namespace

void ieee80211_wme_set_defaults(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    if (!wme_capable(ic))
        return;
    const ULONG mode = wme_mode(vap);
    ieee80211_wme_state &w = ic->ic_wme;
    const bool ap = is_ap(vap);
    const wme_table *chan[4] = {ap ? &g_wme.be_ap : &g_wme.be_sta, &g_wme.bk, ap ? &g_wme.vi_ap : &g_wme.vi_sta,
                                ap ? &g_wme.vo_ap : &g_wme.vo_sta};
    const wme_table *bss[4] = {&g_wme.be_sta, &g_wme.bk, &g_wme.vi_sta, &g_wme.vo_sta};
    for (int ac = 0; ac < 4; ++ac) {
        take_row(w.wme_cfg_chan_params[ac], (*chan[ac])[mode]);
        take_row(w.wme_cfg_bss_params[ac], (*bss[ac])[mode]);
    }
    if (vap->vap_bss) {
        w.wme_bintval_tenth = (ULONG(vap->vap_bss->intval) * 10) / 100;
        ieee80211_wme_updateparams(vap);
    }
}

void ieee80211_wme_initparams(ieee80211vap *vap) { ieee80211_wme_set_defaults(vap); }

void ieee80211_wme_updateparams(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    ieee80211_wme_state &w = ic->ic_wme;
    // A station takes its access point's announced parameters as its own.
    const bool follow = vap->vap_opmode == IEEE80211_M_STA && bss_has_qos(vap) && bss_announced(ic);
    for (int ac = 0; ac < 4; ++ac) {
        take_params(w.wme_chan_params[ac], follow ? ic->ic_wme_bss_params[ac] : w.wme_cfg_chan_params[ac]);
        take_params(w.wme_bss_params[ac], w.wme_cfg_bss_params[ac]);
    }
    const ULONG mode = wme_mode(vap);
    const bool sta_like = vap->vap_opmode == IEEE80211_M_STA || vap->vap_opmode == IEEE80211_M_IBSS;
    if ((is_ap(vap) && aggressive(ic)) || (sta_like && !bss_has_qos(vap)) || ieee80211_wme_vap_disabled(vap)) {
        bool flag20 = false;
        wlan_iterate_vap_list(ic, note_flag20, &flag20);
        const wme_row &r = g_nonqos.rows[mode];
        for (ieee80211_wme_ac_params *p : {&w.wme_chan_params[WME_AC_BE], &w.wme_bss_params[WME_AC_BE]}) {
            p->aifsn = r.aifsn;
            p->logcwmin = r.logcwmin;
            p->logcwmax = r.logcwmax;
            p->txoplimit = flag20 ? r.txop : 0;
        }
    }
    if (__atomic_load_n(&ic->ic_opmode, __ATOMIC_ACQUIRE) == IEEE80211_M_HOSTAP && __atomic_load_n(&ic->ic_sta_assoc, __ATOMIC_RELAXED) < 2 && aggressive(ic)) {
        w.wme_chan_params[WME_AC_BE].logcwmin = g_few_sta_cwmin[mode];
        w.wme_bss_params[WME_AC_BE].logcwmin = g_few_sta_cwmin[mode];
    }
    if (is_ap(vap))
        bump_bss_count(vap);
    if (vap->vap_opmode == IEEE80211_M_STA) {
        ieee80211_wme_ac_params &vi = w.wme_chan_params[WME_AC_VI];
        if (vi.logcwmin == 3)
            vi.logcwmin = 4;
        vi.txoplimit = 0;
    }
    wme_push(ic);
}

// A USB adapter has no interrupt object to run in step with: the work runs
// directly, on the thread that received the element.
void ieee80211_wme_updateparams_sync(ieee80211vap *vap)
{
    if (!wme_capable(vap->vap_ic))
        return;
    ieee80211_wme_updateparams(vap);
}

void ieee80211_wme_update_count(ieee80211vap *vap)
{
    if (!wme_capable(vap->vap_ic))
        return;
    ieee80211_wme_bump_count(vap);
}

void ieee80211_wme_bump_count(ieee80211vap *vap)
{
    if (is_ap(vap))
        bump_bss_count(vap);
    wme_push(vap->vap_ic);
}

void ieee80211_wme_push_update(ieee80211com *ic)
{
    ic->ic_wme.wme_chan_params[WME_AC_BE].txoplimit = ic->ic_wme.wme_be_txop;
    ic->ic_wme.wme_bss_params[WME_AC_BE].txoplimit = ic->ic_wme.wme_be_txop;
    wme_push(ic);
}

int ieee80211_wme_vap_disabled(ieee80211vap *vap) { return (vap->vap_flags & IEEE80211_VAPF_WME) ? 0 : 1; }
