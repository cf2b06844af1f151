// The device members through which the upper MAC reaches the lower MAC.
#include <cstring>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_vap.h"
#include "umac/wyn_glue.h"

namespace {

wyn_hw_device *dev_of(ieee80211com *ic) { return reinterpret_cast<wyn_hw_device *>(ic); }
wyn_softc *sc_of(ieee80211com *ic) { return dev_of(ic)->sc_dev; }
const wyn_dev_ops *ops_of(ieee80211com *ic) { return dev_of(ic)->sc_ops; }

int ic_set_macaddr(ieee80211com *ic, const UCHAR mac[6])
{
    ops_of(ic)->set_macaddr(sc_of(ic), mac);
    return 0;
}

void ic_get_regdomain_info(ieee80211com *ic, PVOID record)
{
    ops_of(ic)->get_regdomain_info(sc_of(ic), static_cast<wyn_hal_regdomain_info *>(record));
}

// quiet_ie: the whole Quiet element (id, length, count, period, duration, offset).
void ic_set_quiet(ieee80211com *ic, const ieee80211_node *ni, const UCHAR *ie)
{
    if (!ie || !ni || ie[1] < 6)
        return;
    const ULONG period = ULONG(ie[2]) * ni->intval;
    const ULONG duration = ULONG(ie[4]) | ULONG(ie[5]) << 8;
    const ULONG offset = (ULONG(ie[6]) | ULONG(ie[7]) << 8) + period;
    ops_of(ic)->set_quiet(sc_of(ic), period, duration, offset, 1);
}

ULONG ic_mhz2ieee(ieee80211com *ic, ULONG freq, ULONG flags) { return ops_of(ic)->mhz2ieee(sc_of(ic), freq, flags); }

int ic_update_txbf_caps(ieee80211com *ic)
{
    ULONG raw[5] = {};
    if (!ops_of(ic)->get_hw_value144(sc_of(ic), raw))
        return 0;
    UCHAR bytes[20];
    std::memcpy(bytes, raw, sizeof bytes);
    ic->ic_txbf_caps = wyn_glue_pack_txbf(bytes);
    return 0;
}

LONG ic_count_lmac_event(ieee80211com *ic, ULONG) { return InterlockedIncrement(&ic->ic_lmac_events); }

// The hardware queues take the new parameters on the heartbeat's next tick.
int ic_wme_update(ieee80211com *ic)
{
    InterlockedExchange(&dev_of(ic)->wme_update_pending, 1);
    return 0;
}

int ic_beacon_sync_pending(ieee80211com *ic) { return (dev_of(ic)->glue_flags & WYN_GLUE_F_BEACON_SYNC) ? 1 : 0; }

int ic_set_chainmask(ieee80211com *ic, ULONG kind, ULONG mask)
{
    wyn_softc *sc = sc_of(ic);
    const wyn_dev_ops *ops = ops_of(ic);
    const UCHAR m = static_cast<UCHAR>(mask);
    switch (kind) {
    case 3:
        if (mask != ops->get_caps(sc, 25))
            ops->set_tx_chainmask(sc, m);
        break;
    case 5: ops->set_tx_chainmask_legacy(sc, m); break;
    case 6: ops->set_rx_chainmask_legacy(sc, m); break;
    default: break; // the receive mask (kind 4) is the lower MAC's to set once it can
    }
    return 0;
}

ULONG ic_gettsf32(ieee80211com *ic) { return ops_of(ic)->gettsf32(sc_of(ic)); }
ULONGLONG ic_gettsf64(ieee80211com *ic) { return ops_of(ic)->gettsf64(sc_of(ic)); }
void ic_set_txpowlimit(ieee80211com *ic, ULONG a, ULONG b, ULONG c)
{
    ops_of(ic)->set_txpowlimit(sc_of(ic), a, static_cast<USHORT>(b), static_cast<int>(c));
}
ULONG ic_get_cap27(ieee80211com *ic) { return ops_of(ic)->get_caps(sc_of(ic), 27); }

int ic_vap_rx_seq_war(ieee80211com *ic, ieee80211vap *vap, ULONG leaving)
{
    if (ops_of(ic)->get_caps(sc_of(ic), 35))
        return 0;
    if (vap && vap->vap_opmode == IEEE80211_M_HOSTAP)
        ic->ic_ap_vap_war_count += leaving ? -1 : 1;
    return ops_of(ic)->set_rx_seq_workaround(sc_of(ic), ic->ic_ap_vap_war_count == 0 ? 1 : 0);
}

int ic_get_config(ieee80211com *ic, ULONG *value) { return ops_of(ic)->get_config(sc_of(ic), 1, value); }

ieee80211_channel *ic_get_current_channel(ieee80211com *ic, ULONG *freq, ULONG *flags)
{
    const wyn_hal_channel *c = ops_of(ic)->get_current_channel(sc_of(ic));
    ULONG f = c ? c->freq : 0, fl = c ? c->flags : 0;
    if (freq)
        *freq = f;
    if (flags)
        *flags = fl;
    return c ? ieee80211_find_channel(ic, f, fl) : nullptr;
}

int ic_set_lmac_flags(ieee80211com *ic, ULONG kind, const ULONG *value)
{
    wyn_softc *sc = sc_of(ic);
    const ULONG v = value ? *value : 0;
    switch (kind) {
    case 0: sc->sc_flags |= v; break;
    case 1: sc->sc_flags &= ~v; break;
    case 2:
        if (v == 1)
            sc->sc_flags3 |= 0x8000;
        else
            sc->sc_flags3 &= ~0x8000u;
        break;
    default: break;
    }
    return 0;
}

void ic_clear_vap_stats(ieee80211com *ic) { ops_of(ic)->clear_vap_stats(sc_of(ic)); }
void ic_led_scan_start(ieee80211com *ic) { ops_of(ic)->led_scan_start_op(sc_of(ic)); }
void ic_led_scan_end(ieee80211com *ic) { ops_of(ic)->led_scan_end_op(sc_of(ic)); }

} // namespace

void wyn_glue_fill_members(ieee80211com *ic, BOOLEAN early)
{
    if (early) {
        ic->ic_wme_update = ic_wme_update;
        ic->ic_get_regdomain_info = ic_get_regdomain_info;
        ic->ic_set_quiet = ic_set_quiet;
        ic->ic_update_txbf_caps = ic_update_txbf_caps;
        ic->ic_count_lmac_event = ic_count_lmac_event;
        ic->ic_gettsf32 = ic_gettsf32;
        ic->ic_gettsf64 = ic_gettsf64;
        ic->ic_mhz2ieee = ic_mhz2ieee;
        ic->ic_input_limit = 16;
        return;
    }
    ic->ic_set_macaddr = ic_set_macaddr;
    ic->ic_led_scan_start = ic_led_scan_start;
    ic->ic_led_scan_end = ic_led_scan_end;
    ic->ic_set_chainmask = ic_set_chainmask;
    ic->ic_beacon_sync_pending = ic_beacon_sync_pending;
    ic->ic_set_txpowlimit = ic_set_txpowlimit;
    ic->ic_get_cap27 = ic_get_cap27;
    ic->ic_vap_rx_seq_war = ic_vap_rx_seq_war;
    ic->ic_get_config = ic_get_config;
    ic->ic_get_current_channel = ic_get_current_channel;
    ic->ic_set_lmac_flags = ic_set_lmac_flags;
    ic->ic_clear_vap_stats = ic_clear_vap_stats;
    ic->ic_wme_update = ic_wme_update;
}
