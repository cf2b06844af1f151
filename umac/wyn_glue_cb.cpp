// The table through which the lower MAC calls up into the upper MAC.
#include <algorithm>
#include <cstring>
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_vap.h"
#include "umac/wyn_glue.h"

namespace {

wyn_hw_device *device_of(PVOID upper) { return static_cast<wyn_hw_device *>(upper); }
ieee80211com *ic_of(PVOID upper) { return &device_of(upper)->ic; }

// A channel of the device from a lower-MAC entry; the powers of the entry
// are in quarter dBm.
void entry_to_channel(ieee80211com *ic, const wyn_hal_chan_entry &e, ieee80211_channel *c)
{
    *c = ieee80211_channel{};
    c->chan_freq = e.freq;
    const wyn_hw_device *dev = reinterpret_cast<const wyn_hw_device *>(ic);
    c->chan_ieee = dev->sc_dev && dev->sc_ops ? static_cast<UCHAR>(dev->sc_ops->mhz2ieee(dev->sc_dev, e.freq, e.flags))
                                              : IEEE80211_CHAN_IEEE_INVALID;
    c->chan_flags = e.flags;
    if (e.priv_flags & 0x2)
        c->chan_ext_flags |= IEEE80211_CHANEXT_RADAR;
    if (e.priv_flags & 0x8)
        c->chan_ext_flags |= IEEE80211_CHANEXT_RADAR_CHECKED;
    if (e.priv_flags & 0x10)
        c->chan_ext_flags |= IEEE80211_CHANEXT_NOSTART;
    c->chan_maxpower = static_cast<CHAR>(e.max_reg_power);
    c->chan_extra[0] = static_cast<UCHAR>(static_cast<CHAR>(e.max_tx_power) / 4);
    c->chan_extra[1] = static_cast<UCHAR>(static_cast<CHAR>(e.min_tx_power) / 4);
    c->chan_extra[2] = e.reg_class;
}

void mark_disabled(ieee80211com *ic, const wyn_hal_chan_entry *list, ULONG count, bool disable)
{
    const int n = std::min(ic->ic_nchans, IEEE80211_CHAN_MAX);
    for (ULONG i = 0; i < count; ++i)
        for (int j = 0; j < n; ++j) {
            ieee80211_channel *c = &ic->ic_channels[j];
            if (c->chan_ieee != list[i].freq)
                continue;
            if (disable)
                c->chan_flags |= IEEE80211_CHAN_DISABLED;
            else
                c->chan_flags &= ~IEEE80211_CHAN_DISABLED;
        }
}

// The country's regulatory data the lower MAC gives with a new list.
int country_update(ieee80211com *ic, const UCHAR *data, ULONG length)
{
    ULONG n = data ? std::min<ULONG>(length, sizeof ic->ic_reg_data) : 0;
    if (n)
        std::memcpy(ic->ic_reg_data, data, n);
    ic->ic_reg_data_len = n;
    return 0;
}

// ---- Slots --------------------------------------------------------------------------------------
ULONG cb_netif_settings(PVOID upper) { return wyn_get_netif_settings(device_of(upper)); }
void cb_mcast_hash_merge(PVOID upper, ULONG filter[2]) { wyn_hw_get_mcast_filter(device_of(upper), filter); }
LONG cb_is_wow_asleep(PVOID upper) { return wyn_hw_is_wow_asleep(device_of(upper)); }

int cb_setup_channel_list(PVOID upper, ULONG cmd, const wyn_hal_chan_entry *list, ULONG count, const UCHAR *classes,
                          ULONG nclasses, USHORT)
{
    // The lower MAC hands over a whole new list; it never asks to keep the old one.
    return wyn_cb_setup_channel_list(ic_of(upper), cmd, list, count, classes, nclasses, 0);
}

void cb_txpow_changed(PVOID upper, USHORT limit, ULONG txpow)
{
    ieee80211com *ic = ic_of(upper);
    ic->ic_txpowlimit = limit;
    for (ieee80211vap *vap = ic->ic_vaps; vap; vap = vap->vap_next)
        if (vap->vap_bss)
            vap->vap_bss->target_param = txpow;
}

// The beacon interval the lower MAC programs: a vap of the device's own
// mode (or an AMP vap on an AP device) when asked with 255.
ULONG cb_get_beacon_interval(PVOID upper, ULONG)
{
    ieee80211com *ic = ic_of(upper);
    for (ieee80211vap *vap = ic->ic_vaps; vap; vap = vap->vap_next) {
        const bool match = vap->vap_opmode == ic->ic_opmode ||
                           (vap->vap_opmode == IEEE80211_M_BTAMP && ic->ic_opmode == IEEE80211_M_HOSTAP);
        if (match && vap->vap_bss && vap->vap_bss->intval)
            return vap->vap_bss->intval;
    }
    return 100;
}

void cb_bmiss(PVOID) {}
void cb_radio_switch(PVOID upper)
{
    if (upper)
        InterlockedExchange(&device_of(upper)->rfkill_event, 1);
}

int cb_cwm_macmode(PVOID upper)
{
    ieee80211com *ic = ic_of(upper);
    return ic->ic_cwm_is40 && ic->ic_cwm_is40(ic) ? 1 : 0;
}

void cb_setup_rate_set(PVOID upper, ULONG mode, ULONG kind, const wyn_hal_rate_table *rt)
{
    wyn_cb_setup_rate_set(ic_of(upper), mode, kind, rt);
}

void cb_stbc_config(PVOID upper, ULONG enable, ULONG transmit) { wyn_cb_stbc_config(ic_of(upper), enable, transmit); }
void cb_ldpc_config(PVOID upper, ULONG enable) { wyn_cb_ldpc_config(ic_of(upper), enable); }

} // namespace

const wyn_dev_callbacks g_glue_callbacks = [] {
    wyn_dev_callbacks cb{};
    cb.get_netif_settings = cb_netif_settings;
    cb.mcast_hash_merge = cb_mcast_hash_merge;
    cb.setup_channel_list = cb_setup_channel_list;
    cb.txpow_changed = cb_txpow_changed;
    cb.get_beacon_interval = cb_get_beacon_interval;
    cb.bmiss = cb_bmiss;
    cb.cwm_macmode = cb_cwm_macmode;
    cb.setup_rate_set = cb_setup_rate_set;
    cb.radio_switch = cb_radio_switch;
    cb.stbc_config = cb_stbc_config;
    cb.ldpc_config = cb_ldpc_config;
    cb.is_wow_asleep = cb_is_wow_asleep;
    return cb;
}();

int wyn_cb_setup_channel_list(ieee80211com *ic, ULONG cmd, const wyn_hal_chan_entry *list, ULONG count,
                              const UCHAR *country, ULONG length, ULONG keep)
{
    if (!list)
        count = 0;
    if (cmd == 1 || cmd == 3) {
        mark_disabled(ic, list, count, cmd == 3);
        return static_cast<int>(count);
    }
    if (keep && cmd != 2) {
        const int n = std::min(ic->ic_nchans, IEEE80211_CHAN_MAX);
        for (int j = 0; j < n; ++j) {
            ieee80211_channel *c = &ic->ic_channels[j];
            const wyn_hal_chan_entry *hit = nullptr;
            for (ULONG i = 0; i < count && !hit; ++i)
                if (list[i].freq == c->chan_freq &&
                    (list[i].flags & ~IEEE80211_CHAN_PASSIVE) == (c->chan_flags & ~IEEE80211_CHAN_PASSIVE))
                    hit = &list[i];
            if (hit)
                entry_to_channel(ic, *hit, c);
            else
                c->chan_ext_flags |= IEEE80211_CHANEXT_UNUSABLE;
        }
    } else {
        // The table holds IEEE80211_CHAN_MAX channels; the rest of a longer
        // list is refused.
        ULONG n = count;
        if (n > ULONG(IEEE80211_CHAN_MAX)) {
            ic->ic_chans_refused += n - IEEE80211_CHAN_MAX;
            n = IEEE80211_CHAN_MAX;
        }
        for (ULONG i = 0; i < n; ++i)
            entry_to_channel(ic, list[i], &ic->ic_channels[i]);
        ic->ic_nchans = static_cast<int>(n);
    }
    return country_update(ic, country, length);
}

ULONG wyn_glue_wmode_to_phymode(ULONG wmode)
{
    // Lower-MAC wireless modes: 11a, 11b, 11g, turbo a, turbo g, then HT20
    // (5, 2.4 GHz), HT40 above and below at 5 GHz, the same at 2.4 GHz.
    static const ULONG table[WYN_NUM_MODES] = {
        IEEE80211_MODE_11A,           IEEE80211_MODE_11B,           IEEE80211_MODE_11G,
        IEEE80211_MODE_TURBO_A,       IEEE80211_MODE_TURBO_G,       IEEE80211_MODE_11NA_HT20,
        IEEE80211_MODE_11NG_HT20,     IEEE80211_MODE_11NA_HT40PLUS, IEEE80211_MODE_11NA_HT40MINUS,
        IEEE80211_MODE_11NG_HT40PLUS, IEEE80211_MODE_11NG_HT40MINUS,
    };
    return wmode < WYN_NUM_MODES ? table[wmode] : IEEE80211_MODE_MAX;
}

void wyn_cb_setup_rate_set(ieee80211com *ic, ULONG wmode, ULONG kind, const wyn_hal_rate_table *rt)
{
    const ULONG mode = wyn_glue_wmode_to_phymode(wmode);
    if (mode >= IEEE80211_MODE_MAX || !rt)
        return;
    ieee80211_rateset *rs;
    switch (kind) {
    case 0: rs = &ic->ic_rates[mode]; break;
    case 1: rs = &ic->ic_rates[IEEE80211_RATESET_HALF]; break;
    case 2: rs = &ic->ic_rates[IEEE80211_RATESET_QUARTER]; break;
    default: return;
    }
    const ULONG n = std::min<ULONG>(rt->rate_count, IEEE80211_RATE_MAXSIZE);
    ieee80211_rateset legacy{}, ht{};
    for (ULONG i = 0; i < n; ++i) {
        ieee80211_rateset *to = rt->info[i].phy == WH_PHY_HT ? &ht : &legacy;
        to->rs_rates[to->rs_nrates++] = rt->info[i].dot11_rate;
    }
    *rs = legacy;
    if (mode >= IEEE80211_MODE_11NA_HT20 && mode <= IEEE80211_MODE_11NG_HT40MINUS)
        ic->ic_ht_rates[mode] = ht;
}

void wyn_cb_stbc_config(ieee80211com *ic, ULONG enable, ULONG transmit)
{
    wyn_hw_device *dev = reinterpret_cast<wyn_hw_device *>(ic);
    USHORT bits = 0x80;
    if (!transmit) {
        ULONG v = 0;
        if (!dev->sc_dev || hal_get_capability(dev->sc_dev, 58, 0, &v) != 0)
            v = 0;
        bits = static_cast<USHORT>((v << 8) & 0x300);
    }
    if (enable)
        ic->ic_htcap |= bits;
    else
        ic->ic_htcap &= static_cast<USHORT>(~bits);
}

void wyn_cb_ldpc_config(ieee80211com *ic, ULONG enable)
{
    wyn_hw_device *dev = reinterpret_cast<wyn_hw_device *>(ic);
    if (enable && dev->sc_dev && hal_cap_present(dev->sc_dev, 99))
        ic->ic_htcap |= 0x1;
    else
        ic->ic_htcap &= static_cast<USHORT>(~0x1);
}
