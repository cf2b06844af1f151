// The device members through which the upper MAC reaches the lower MAC.
#include <cstring>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_cwm.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_action.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/wyn_glue.h"
#include "umac/wyn_glue_dev.h"
#include "umac/wyn_glue_key.h"
#include "umac/wyn_glue_node.h"
#include "umac/wyn_glue_vap.h"

namespace {

wyn_hw_device *dev_of(ieee80211com *ic) { return reinterpret_cast<wyn_hw_device *>(ic); }
wyn_softc *sc_of(ieee80211com *ic) { return dev_of(ic)->sc_dev; }
const wyn_dev_ops *ops_of(ieee80211com *ic) { return dev_of(ic)->sc_ops; }

int ic_set_macaddr(ieee80211com *ic, const UCHAR mac[6])
{
    ops_of(ic)->set_macaddr(sc_of(ic), mac);
    return 0;
}

// The upper MAC's country record from what the lower MAC has set: its
// country and domain codes and the two letters of its country, with the
// third character a blank once both letters are known.
void ic_get_regdomain_info(ieee80211com *ic, PVOID record)
{
    auto *cr = static_cast<ieee80211_country_record *>(record);
    if (!cr)
        return;
    wyn_hal_regdomain_info rd;
    std::memset(&rd, 0, sizeof rd);
    ops_of(ic)->get_regdomain_info(sc_of(ic), &rd);
    cr->cr_word0 = rd.country;
    cr->ic_regdomain = rd.eeprom_rd;
    const bool named = rd.name[0] && rd.name[1];
    cr->ic_country_code[0] = named ? static_cast<UCHAR>(rd.name[0]) : 0;
    cr->ic_country_code[1] = named ? static_cast<UCHAR>(rd.name[1]) : 0;
    cr->ic_country_code[2] = named ? ' ' : 0;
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

// Until the upper MAC is attached WME parameters go to the hardware queues
// at once; afterwards they wait for the heartbeat's next tick.
int ic_wme_update_direct(ieee80211com *ic) { return wyn_txq_wme_update(ic); }

int ic_wme_update(ieee80211com *ic)
{
    InterlockedExchange(&dev_of(ic)->wme_update_pending, 1);
    ops_of(ic)->wmi_beacon_event4(sc_of(ic));
    return 0;
}

int ic_wow_enabled(ieee80211com *ic) { return wyn_hw_wow_enabled(dev_of(ic)) ? 1 : 0; }
int ic_beacon_sync_pending(ieee80211com *ic) { return (wyn_glue_word(dev_of(ic)->glue_flags) & WYN_GLUE_F_BEACON_SYNC) ? 1 : 0; }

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
    case 4:
        if (mask != ops->get_caps(sc, 24))
            ops->set_rx_chainmask(sc, m);
        break;
    case 5: ops->set_tx_chainmask_legacy(sc, m); break;
    case 6: ops->set_rx_chainmask_legacy(sc, m); break;
    default: break;
    }
    return 0;
}

ULONG ic_gettsf32(ieee80211com *ic) { return ops_of(ic)->gettsf32(sc_of(ic)); }
ULONGLONG ic_gettsf64(ieee80211com *ic) { return ops_of(ic)->gettsf64(sc_of(ic)); }
static_assert(IEEE80211_TSF64_READ_FAILED == WH_TSF64_READ_FAILED, "the device's TSF failure value is passed on");
static_assert(IEEE80211_TSF32_READ_FAILED == static_cast<ULONG>(WH_TSF64_READ_FAILED),
              "the device's TSF low-word failure value is passed on");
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

// The upper MAC's configuration items: only item 2, the multi-channel
// flag, is known; the lower MAC keeps no state for it.
int ic_set_config(ieee80211com *, ULONG item, const ULONG *value) { return item == 2 && value ? 0 : -1; }

ieee80211_channel *ic_get_current_channel(ieee80211com *ic, ULONG *freq, ULONG *flags)
{
    const wyn_hal_channel *c = ops_of(ic)->get_current_channel(sc_of(ic));
    // Calibration clears a flag of the current channel on its own thread.
    ULONG f = c ? c->freq : 0, fl = c ? __atomic_load_n(&c->flags, __ATOMIC_RELAXED) : 0;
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
int ic_get_ext_busy(ieee80211com *ic) { return ops_of(ic)->get_hw_state(sc_of(ic)); }
void ic_led_scan_start(ieee80211com *ic) { ops_of(ic)->led_scan_start_op(sc_of(ic)); }
void ic_led_scan_end(ieee80211com *ic) { ops_of(ic)->led_scan_end_op(sc_of(ic)); }

// ---- Channel-width actions ------------------------------------------------------------------------
void ic_set_macmode(ieee80211com *ic, ULONG macmode) { ops_of(ic)->set_macmode(sc_of(ic), macmode); }

void ic_rate_vap_set_table(ieee80211com *ic, ieee80211vap *vap)
{
    if (vap)
        ops_of(ic)->rate_vap_set_table(sc_of(ic), reinterpret_cast<wyn_vap *>(vap)->wv_if_id, 1);
}

// The manager's flags of a node, with the glue's chain and stream bits for
// an HT node.
void ic_cwm_node_rate_flags(ieee80211com *ic, ieee80211_node *ni, ULONG flags)
{
    PVOID an = wyn_node_handle(ni);
    if (!an)
        return;
    if (flags & 0x8)
        flags |= wyn_rate_node_flags(ic, ni->vap, ni, (flags & 0x2) ? TRUE : FALSE) & (0x1 | 0x200);
    ops_of(ic)->rate_newassoc(sc_of(ic), an, 1, flags & 0xFFFF, &ni->rates, &ni->htrates);
}


// ---- Members that forward to one lower-MAC operation ----------------------------------------------
int ic_send_action_body(ieee80211com *, ieee80211_node *ni, const UCHAR *body, ULONG length)
{
    return ieee80211_send_action_body(ni, body, length);
}

int ic_node_keycache_lookup(ieee80211com *ic, ieee80211_node *ni)
{
    if (!ni)
        return -1;
    USHORT ix = 0xFFFF;
    ops_of(ic)->key_find_by_mac(sc_of(ic), ni->macaddr, &ix);
    if (ix == 0xFFFF)
        return -1;
    // The entry holds the peer's address: a node without an entry of its
    // own takes this one, and its key goes in.
    if (ni->ucast_key.key_index == IEEE80211_KEYIX_NONE)
        ni->ucast_key.key_index = ix;
    if (ni->vap)
        wyn_key_set(ni->vap, &ni->ucast_key, ni->macaddr);
    return ix;
}

// The peer's beamforming staggered-sounding bit and channel-estimation
// field (both of its beamforming capabilities) and its minimum MPDU start
// spacing go with the key entry.
void ic_node_hw_keyinfo(ieee80211com *ic, ieee80211_node *ni)
{
    if (!ni)
        return;
    ops_of(ic)->hal_call146(sc_of(ic), wyn_node_ucast_keyix(ni), (ni->txbf_caps >> 1) & 1, (ni->txbf_caps >> 27) & 3,
                            ni->mpdudensity_code);
}

// Beamforming of a node: its sounding period is device parameter 21, and
// its key-cache entry is the one that holds its address.
void ic_txbf_node_setup(ieee80211com *ic, ieee80211_node *ni)
{
    if (ni)
        ni->txbf_period = wlan_get_device_param(ic, 21);
}
USHORT ic_txbf_alloc_key(ieee80211com *ic, ieee80211_node *ni)
{
    const int ix = ic_node_keycache_lookup(ic, ni);
    return ix < 0 ? IEEE80211_KEYIX_NONE : static_cast<USHORT>(ix);
}

void ic_node_sync_hw_option(ieee80211com *ic, ieee80211_node *ni)
{
    ULONG v = 0;
    ops_of(ic)->get_config(sc_of(ic), 1, &v);
    (void)ni;
    ops_of(ic)->hal_set_flag147(sc_of(ic), v ? 0 : 1);
}

void ic_rate_node_mark(ieee80211com *ic, ieee80211_node *ni)
{
    if (ni && wyn_node_of(ni)->wn_handle)
        ops_of(ic)->rate_node_mark(wyn_node_of(ni)->wn_handle);
}
int ic_reset_start(ieee80211com *ic, ULONG flag) { return ops_of(ic)->reset_start(sc_of(ic), flag, 0, 0); }
int ic_reset(ieee80211com *ic) { return ops_of(ic)->reset(sc_of(ic)); }
int ic_reset_end(ieee80211com *ic, ULONG flag) { return ops_of(ic)->reset_end(sc_of(ic), flag); }
int ic_set_country(ieee80211com *ic, const char *country, USHORT code, ULONG cmd)
{
    return ops_of(ic)->set_country(sc_of(ic), country, code, cmd);
}
int ic_set_regdomain(ieee80211com *ic, ULONG rd) { return ops_of(ic)->set_regdomain(sc_of(ic), rd, 1); }
USHORT ic_find_country(ieee80211com *ic, const char *country) { return ops_of(ic)->find_country(sc_of(ic), country); }

void ic_update_slot(ieee80211com *ic)
{
    const ULONG cf = ic->ic_curchan ? ic->ic_curchan->chan_flags : 0;
    const ULONG us = (cf & 0x8000) ? 21 : (cf & 0x4000) ? 13 : (ic->ic_flags & 0x400) ? 9 : 20;
    ops_of(ic)->updateslot(sc_of(ic), us);
}

void ic_beacon_rssi_sync(ieee80211com *ic, ieee80211_node *ni)
{
    if (!ni || !wyn_node_of(ni)->wn_handle)
        return;
    const UCHAR rssi = ops_of(ic)->get_noderssi(wyn_node_of(ni)->wn_handle, -1, 8);
    if (ni->vap && ni->vap->vap_opmode == IEEE80211_M_BTAMP)
        return;
    ops_of(ic)->update_beacon_rssi(sc_of(ic), rssi == 0xFF ? 295u : static_cast<ULONG>(rssi) * 128);
    wyn_hw_device *dev = dev_of(ic);
    if (wyn_glue_word(dev->glue_flags) & WYN_GLUE_F_BEACON_SYNC) {
        ops_of(ic)->beacon_sync(sc_of(ic), ni->vap ? ni->vap->vap_id : 0);
        wyn_glue_word_clear(dev->glue_flags, WYN_GLUE_F_BEACON_SYNC);
    }
}

ULONG ic_node_get_txrate(ieee80211com *ic, ieee80211_node *ni, ULONG kind)
{
    if (kind)
        return ni && wyn_node_of(ni)->wn_handle ? ops_of(ic)->get_node_stat(wyn_node_of(ni)->wn_handle, kind) : 0;
    const UCHAR index = wyn_find_tgt_node_index(ni);
    const int r = ops_of(ic)->wmi_node_getrate(sc_of(ic), &index, 1);
    return r < 0 ? 0 : static_cast<ULONG>(r);
}

// The lower MAC numbers the protection modes the other way round.
void ic_set_protmode(ieee80211com *ic)
{
    ULONG mode = 0;
    if (ic->ic_flags & IEEE80211_F_USEPROT)
        mode = ic->ic_protmode == 2 ? 1 : ic->ic_protmode == 1 ? 2 : 0;
    ops_of(ic)->set_protmode(sc_of(ic), mode);
}

ULONG txq_depth(ieee80211com *ic, int qnum)
{
    const int d = ops_of(ic)->txq_depth(sc_of(ic), qnum);
    return d < 0 ? 0 : static_cast<ULONG>(d);
}
ULONG ic_txq_depth(ieee80211com *ic, ULONG ac) { return ac < 4 ? txq_depth(ic, dev_of(ic)->txq_map[ac]) : 0; }
ULONG ic_txq_depth_all(ieee80211com *ic)
{
    ULONG n = 0;
    for (ULONG ac = 0; ac < 4; ++ac)
        n += ic_txq_depth(ic, ac);
    return n;
}

wyn_dev_node *lower_of(ieee80211_node *ni) { return ni ? wyn_node_of(ni)->wn_handle : nullptr; }

void ic_set_ampdu_params(ieee80211com *ic, ieee80211_node *ni)
{
    if (ni)
        ops_of(ic)->set_ampdu_params(sc_of(ic), lower_of(ni), ni->maxampdu, static_cast<USHORT>(ni->mpdudensity));
}
// A peer's HT capabilities were taken: its A-MPDU limits reach the lower MAC.
void ic_node_ht_update(ieee80211_node *ni)
{
    if (ni && ni->ic)
        ic_set_ampdu_params(ni->ic, ni);
}
void ic_set_ampdu_density(ieee80211com *ic, ieee80211_node *ni, ULONG value)
{
    ops_of(ic)->set_weptkip_delim(sc_of(ic), lower_of(ni), static_cast<UCHAR>(value));
}
// TID and buffer size; the request's fields reach the action-frame layer
// once it is built.
void ic_addba_requestsetup(ieee80211com *ic, ieee80211_node *ni, UCHAR tid, USHORT bufsize, USHORT *baparamset,
                           USHORT *batimeout, USHORT *basequencectrl)
{
    ops_of(ic)->addba_requestsetup(sc_of(ic), lower_of(ni), tid, baparamset, batimeout, basequencectrl, bufsize);
}
void ic_addba_responsesetup(ieee80211com *ic, ieee80211_node *ni, UCHAR tid, UCHAR *dialogtoken,
                            USHORT *statuscode, USHORT *baparamset, USHORT *batimeout)
{
    ops_of(ic)->addba_responsesetup(sc_of(ic), lower_of(ni), tid, dialogtoken, statuscode, baparamset, batimeout);
}
int ic_addba_requestprocess(ieee80211com *ic, ieee80211_node *ni, UCHAR dialogtoken, USHORT baparamset,
                            USHORT batimeout, USHORT basequencectrl)
{
    return ops_of(ic)->addba_requestprocess(sc_of(ic), lower_of(ni), dialogtoken, &baparamset, batimeout,
                                            basequencectrl);
}
// Status code, parameter set, time-out.
int ic_addba_responseprocess(ieee80211com *ic, ieee80211_node *ni, ULONG status, ULONG param, ULONG)
{
    const USHORT p = static_cast<USHORT>(param);
    ops_of(ic)->addba_responseprocess(sc_of(ic), lower_of(ni), static_cast<USHORT>(status), &p);
    return 0;
}
void ic_addba_clear(ieee80211com *ic, ieee80211_node *ni) { ops_of(ic)->addba_clear(sc_of(ic), lower_of(ni)); }
// DELBA parameter set, reason code.
void ic_delba_process(ieee80211com *ic, ieee80211_node *ni, ULONG param, ULONG)
{
    const USHORT p = static_cast<USHORT>(param);
    ops_of(ic)->delba_process(sc_of(ic), lower_of(ni), &p);
}

// 0 when an ADDBA request went out, 1 when the TID is not aggregated.
int ic_addba_send(ieee80211com *ic, ieee80211_node *ni, ULONG tid, ULONG bufsize)
{
    if (!ni || !(wlan_node_flags(ni) & IEEE80211_NODE_HT) || !wyn_node_of(ni)->wn_handle ||
        ops_of(ic)->aggr_check(wyn_node_of(ni)->wn_handle, static_cast<UCHAR>(tid)) <= 0)
        return 1;
    ieee80211_action_req req{};
    req.category = IEEE80211_ACTION_CAT_BA;
    req.action = IEEE80211_ACTION_BA_ADDBA_REQUEST;
    req.arg1 = tid;
    req.arg2 = bufsize;
    ieee80211_send_action(ni, &req, 0);
    return 0;
}

int ic_delba_send(ieee80211com *ic, ieee80211_node *ni, ULONG tid, ULONG initiator, ULONG reason)
{
    ops_of(ic)->aggr_teardown(sc_of(ic), lower_of(ni), static_cast<UCHAR>(tid), initiator ? 1 : 0);
    ieee80211_action_req req{};
    req.category = IEEE80211_ACTION_CAT_BA;
    req.action = IEEE80211_ACTION_BA_DELBA;
    req.arg1 = tid;
    req.arg2 = initiator ? 1 : 0;
    req.arg3 = reason;
    return ieee80211_send_action(ni, &req, 0);
}

int ic_addba_status(ieee80211com *ic, ieee80211_node *ni, ULONG tid, USHORT *status)
{
    const int r = ops_of(ic)->addba_status(sc_of(ic), lower_of(ni), static_cast<UCHAR>(tid));
    if (status)
        *status = static_cast<USHORT>(r);
    return r;
}
void ic_set_addbaresponse(ieee80211com *ic, ieee80211_node *ni, UCHAR tid, USHORT statuscode)
{
    ops_of(ic)->set_addbaresponse(sc_of(ic), lower_of(ni), tid, statuscode);
}
void ic_clear_addbaresponsestatus(ieee80211com *ic, ieee80211_node *ni)
{
    ops_of(ic)->clear_addbaresponsestatus(sc_of(ic), lower_of(ni));
}

// off: all chains (mode 0); else dynamic (2) or static (1); value: changed.
void ic_set_node_chain_mode(ieee80211com *ic, ieee80211_node *ni, ULONG off, ULONG mode, ULONG value)
{
    const ULONG m = off ? 0 : mode ? 2 : 1;
    ops_of(ic)->set_node_chain_mode(sc_of(ic), ni ? wyn_node_of(ni)->wn_handle : nullptr, m, value);
}
void ic_node_pause(ieee80211com *ic, ieee80211_node *ni, ULONG pause)
{
    if (ni && wyn_node_of(ni)->wn_handle)
        ops_of(ic)->node_pause(sc_of(ic), wyn_node_of(ni)->wn_handle, static_cast<int>(pause));
}
ULONG ic_node_txq_count(ieee80211com *ic, ieee80211_node *ni)
{
    wyn_dev_node *an = lower_of(ni);
    if (!an)
        return 0;
    const int n = ops_of(ic)->node_txq_count(sc_of(ic), an);
    return n < 0 ? 0 : static_cast<ULONG>(n);
}

LONG ic_get_chan_value(ieee80211com *ic, const ieee80211_channel *c)
{
    return c ? ops_of(ic)->get_chan_value(sc_of(ic), c->chan_freq, c->chan_flags) : 0;
}
int ic_get_chan_chain_values(ieee80211com *ic, const ieee80211_channel *c, SHORT values[6])
{
    return c ? ops_of(ic)->get_chan_chain_values(sc_of(ic), c->chan_freq, c->chan_flags, values)
             : STATUS_INVALID_PARAMETER;
}


int ic_get_hw_info_block(ieee80211com *ic, UCHAR out[18])
{
    wyn_hal_cycle_counters cc{};
    const int r = ops_of(ic)->get_cycle_counts(sc_of(ic), &cc);
    if (r == 0 && out) {
        std::memcpy(out, cc.words, sizeof cc.words);
        std::memcpy(out + sizeof cc.words, cc.changed, sizeof cc.changed);
    }
    return r;
}
ULONG ic_hal_value187(ieee80211com *ic)
{
    ops_of(ic)->hal_get_value187(sc_of(ic));
    return 0;
}
int ic_get_mib_stats(ieee80211com *ic, UCHAR *out, ULONG size)
{
    ops_of(ic)->update_mib_macstats(sc_of(ic));
    return ops_of(ic)->get_mib_stats(sc_of(ic), out, size);
}
ULONG ic_rate_rssi_hint(ieee80211com *ic, ieee80211_node *ni, ULONG value)
{
    return ops_of(ic)->rate_get_rssi_hint(sc_of(ic), ni ? wyn_node_of(ni)->wn_handle : nullptr, value);
}
// The TSF the lower MAC recorded at its last generic-timer interrupt: the
// TSF timers' expiry handler needs no register read (which would wake a
// sleeping chip for every event).
ULONG ic_get_lmac_word(ieee80211com *ic) { return sc_of(ic)->sc_gen_timers.last_tsf; }
ULONG ic_get_regdomain_ctl(ieee80211com *ic, const USHORT *value)
{
    return ops_of(ic)->get_chan_max_power(sc_of(ic), value ? *value : 0);
}
ULONG ic_rate_node_get_rate(ieee80211com *ic, ieee80211_node *ni)
{
    return ops_of(ic)->rate_node_get_rate(sc_of(ic), ni ? wyn_node_of(ni)->wn_handle : nullptr);
}
void ic_set_rxfilter_nowake(ieee80211com *ic) { ops_of(ic)->set_rxfilter_nowake(sc_of(ic)); }
int ic_get_hal_string(ieee80211com *ic, char *buf, ULONG length) { return ops_of(ic)->get_hal_string(sc_of(ic), buf, length); }
int ic_get_channel_info(ieee80211com *ic, const ieee80211_channel *c, ULONG out[3])
{
    if (!c)
        return STATUS_INVALID_PARAMETER;
    const wyn_hal_channel hc{c->chan_freq, c->chan_flags, 0};
    return ops_of(ic)->hal_get_channel_info(sc_of(ic), &hc, out);
}
ULONG ic_hal_value189(ieee80211com *ic) { return ops_of(ic)->hal_get_value189(sc_of(ic)); }
void ic_node_set_ps_word(ieee80211com *ic, ieee80211_node *ni, ULONG value)
{
    if (ni && wyn_node_of(ni)->wn_handle)
        ops_of(ic)->node_set_ps_word(sc_of(ic), wyn_node_of(ni)->wn_handle, value);
}
void ic_pktlog_text(ieee80211com *ic, const char *text) { ops_of(ic)->pktlog_text_raw(sc_of(ic), text); }
void ic_set_green_ap(ieee80211com *ic, ULONG on) { ops_of(ic)->set_green_ap(sc_of(ic), on); }
int ic_op226(ieee80211com *ic) { return ops_of(ic)->stub_ret0_1arg(sc_of(ic)->sc_hal); }
int ic_op227(ieee80211com *ic, ULONG v) { return ops_of(ic)->return_zero2(sc_of(ic), v); }
int ic_op228(ieee80211com *ic) { return ops_of(ic)->stub_ret0_1arg_228(sc_of(ic)->sc_hal); }
int ic_op229(ieee80211com *ic, ULONG v) { return ops_of(ic)->return_zero2_229(sc_of(ic), v); }
int ic_op230(ieee80211com *ic) { return ops_of(ic)->stub_ret0_1arg_230(sc_of(ic)->sc_hal); }
ULONG ic_hal_value182(ieee80211com *ic) { return ops_of(ic)->hal_get_value182(sc_of(ic)); }

// Folds the lower MAC's counters of the wireless mode behind a phy mode
// into the device's record of that mode. The lower MAC's counters run from
// its last clear, so only what they gained since the previous fold is
// added; a counter below its last value was cleared and counts afresh.
void ic_update_phy_stats(ieee80211com *ic, ULONG mode)
{
    ULONG wmode = 0;
    while (wmode < WYN_NUM_MODES && wyn_glue_wmode_to_phymode(wmode) != mode)
        ++wmode;
    if (mode >= IEEE80211_MODE_MAX || wmode == WYN_NUM_MODES)
        return;
    const wyn_vap_stats *vs = ops_of(ic)->get_vap_stats(sc_of(ic), wmode);
    if (!vs)
        return;
    static const int from[5] = {7, 9, 6, 0, 2};
    static const int to[5] = {19, 20, 18, 15, 17};
    UCHAR *rec = ic->ic_phy_stats[mode];
    for (int i = 0; i < 5; ++i) {
        const ULONGLONG now = vs->counters[from[i]];
        ULONGLONG &seen = ic->ic_phy_stats_seen[mode][i];
        const ULONGLONG gain = now >= seen ? now - seen : now;
        seen = now;
        ieee80211_phy_stat_add(rec, to[i], gain);
    }
}


PVOID ic_gen_timer_alloc(ieee80211com *ic, int mode, void (*trigger)(PVOID), void (*overflow)(PVOID),
                         void (*tsf_oor)(PVOID), PVOID arg)
{
    return ops_of(ic)->gen_timer_alloc_op(sc_of(ic), static_cast<ULONG>(mode), trigger, overflow, tsf_oor, arg);
}
void ic_gen_timer_free(ieee80211com *ic, PVOID timer)
{
    ops_of(ic)->gen_timer_free_op(sc_of(ic), static_cast<wyn_gen_timer *>(timer));
}
void ic_gen_timer_start(ieee80211com *ic, PVOID timer, ULONG next, ULONG period)
{
    ops_of(ic)->gen_timer_start_op(sc_of(ic), static_cast<wyn_gen_timer *>(timer), next, period);
}
void ic_gen_timer_stop(ieee80211com *ic, PVOID timer)
{
    ops_of(ic)->gen_timer_stop_op(sc_of(ic), static_cast<wyn_gen_timer *>(timer));
}

ULONG ic_get_mfp_mode(ieee80211com *ic) { return ops_of(ic)->get_mfp_mode(sc_of(ic)); }
int ic_set_bool_option(ieee80211com *ic, ULONG v) { return ops_of(ic)->hal_set_bool_option(sc_of(ic), v); }
ULONG ic_rate_node_maxrate(ieee80211com *ic, ieee80211_node *ni)
{
    const wyn_dev_ops *ops = ops_of(ic);
    if (!ops->rate_node_get_maxrate)
        return 0;
    const LONG r = ops->rate_node_get_maxrate(sc_of(ic), ni ? wyn_node_of(ni)->wn_handle : nullptr);
    return r < 0 ? 0 : static_cast<ULONG>(r) / 100;
}
ULONG ic_get_ctl_duty(ieee80211com *ic) { return ops_of(ic)->get_eacs_ctl_duty_op(sc_of(ic)); }
ULONG ic_get_ext_duty(ieee80211com *ic) { return ops_of(ic)->get_eacs_ext_duty_op(sc_of(ic)); }
void ic_start_spectral_scan(ieee80211com *ic) { ops_of(ic)->start_spectral_scan_op(sc_of(ic)); }
void ic_stop_spectral_scan(ieee80211com *ic) { ops_of(ic)->stop_spectral_scan_op(sc_of(ic)); }
int ic_slow_antdiv_resume(ieee80211com *ic) { return ops_of(ic)->slow_antdiv_resume(sc_of(ic)); }
int ic_slow_antdiv_pause(ieee80211com *ic) { return ops_of(ic)->slow_antdiv_pause(sc_of(ic)); }
UCHAR ic_find_country_regdomain(ieee80211com *ic, const char *country, int band)
{
    return ops_of(ic)->find_country_regdomain(sc_of(ic), country, band);
}
int ic_reg_notify_tx_bcn(ieee80211com *ic, PVOID fn, PVOID arg)
{
    return ops_of(ic)->reg_notify_tx_bcn(sc_of(ic), reinterpret_cast<wyn_tx_bcn_notify_fn>(fn), arg);
}
int ic_dereg_notify_tx_bcn(ieee80211com *ic) { return ops_of(ic)->dereg_notify_tx_bcn(sc_of(ic)); }
int ic_vap_mask(ieee80211com *ic, ULONG type, const ULONG *mask) { return ops_of(ic)->set_vap_mask(sc_of(ic), type, mask); }
int ic_bcn_rssi_filter_capable(ieee80211com *ic) { return ops_of(ic)->bcn_rssi_filter_capable(sc_of(ic)); }
int ic_get_bcnfilter_cfg(ieee80211com *ic) { return ops_of(ic)->get_bcnfilter_cfg(sc_of(ic)); }
int ic_beacon_rssi_threshold_enable(ieee80211com *ic, ULONG value)
{
    return ops_of(ic)->hw_beacon_rssi_threshold_enable(sc_of(ic), value);
}
int ic_beacon_rssi_threshold_disable(ieee80211com *ic) { return ops_of(ic)->hw_beacon_rssi_threshold_disable(sc_of(ic)); }
int ic_set_hw_channel(ieee80211com *ic, const ieee80211_channel *c)
{
    if (!c)
        return STATUS_INVALID_PARAMETER;
    const wyn_hal_channel hc{c->chan_freq, c->chan_flags, 0};
    return ops_of(ic)->hal_set_value228(sc_of(ic), &hc);
}

// Device parameters 10 to 12 reach the lower MAC's one device word each
// way: the receive path's word is read, the chip-reset selector written.
ULONG ic_get_dev_param(ieee80211com *ic, ULONG) { return ops_of(ic)->get_dev_param(sc_of(ic)); }
void ic_set_dev_param(ieee80211com *ic, ULONG, ULONG value) { ops_of(ic)->set_dev_param(sc_of(ic), value); }

// The channel-width manager follows a station or access-point vap as it
// comes up or goes down.
void ic_cwm_vap_event(ieee80211com *ic, ieee80211vap *vap)
{
    if (!vap)
        return;
    if (ieee80211_vap_is_active(vap))
        ieee80211_cwm_vap_up(ic, vap);
    else
        ieee80211_cwm_vap_down(ic, vap);
}

} // namespace

void wyn_glue_fill_members(ieee80211com *ic, BOOLEAN early)
{
    if (early) {
        ic->ic_wme_update = ic_wme_update_direct;
        ic->ic_get_regdomain_info = ic_get_regdomain_info;
        ic->ic_set_quiet = ic_set_quiet;
        ic->ic_update_txbf_caps = ic_update_txbf_caps;
        ic->ic_count_lmac_event = ic_count_lmac_event;
        ic->ic_gettsf32 = ic_gettsf32;
        ic->ic_gettsf64 = ic_gettsf64;
        ic->ic_mhz2ieee = ic_mhz2ieee;
        ic->ic_mgtstart = wyn_tx_mgt_send;
        ic->ic_wow_enabled = ic_wow_enabled;
        ic->ic_open = wyn_ic_open;
        ic->ic_reset_start = ic_reset_start;
        ic->ic_reset = ic_reset;
        ic->ic_reset_end = ic_reset_end;
        ic->ic_update_slot = ic_update_slot;
        ic->ic_set_country = ic_set_country;
        ic->ic_set_regdomain = ic_set_regdomain;
        ic->ic_find_country = ic_find_country;
        ic->ic_find_node = ieee80211_find_node;
        ic->ic_send_action_body = ic_send_action_body;
        ic->ic_node_keycache_lookup = ic_node_keycache_lookup;
        ic->ic_node_hw_keyinfo = ic_node_hw_keyinfo;
        ic->ic_node_sync_hw_option = ic_node_sync_hw_option;
        ic->ic_rate_node_mark = ic_rate_node_mark;
        ic->ic_beacon_rssi_sync = ic_beacon_rssi_sync;
        ic->ic_txq_depth_all = ic_txq_depth_all;
        ic->ic_txq_depth = ic_txq_depth;
        ic->ic_set_node_chain_mode = ic_set_node_chain_mode;
        ic->ic_set_protmode = ic_set_protmode;
        ic->ic_cwm_vap_event = ic_cwm_vap_event;
        ic->ic_gen_timer_alloc = ic_gen_timer_alloc;
        ic->ic_gen_timer_free = ic_gen_timer_free;
        ic->ic_gen_timer_start = ic_gen_timer_start;
        ic->ic_gen_timer_stop = ic_gen_timer_stop;
        ic->ic_get_lmac_word = ic_get_lmac_word;
        ic->ic_gentimer_tsf = ic_get_lmac_word;
        ic->ic_reg_notify_tx_bcn = ic_reg_notify_tx_bcn;
        ic->ic_dereg_notify_tx_bcn = ic_dereg_notify_tx_bcn;
        ic->ic_vap_mask = ic_vap_mask;
        ic->ic_input_limit = 16;
        return;
    }
    ic->ic_set_macaddr = ic_set_macaddr;
    ic->ic_get_dev_param = ic_get_dev_param;
    ic->ic_set_dev_param = ic_set_dev_param;
    ic->ic_led_scan_start = ic_led_scan_start;
    ic->ic_led_scan_end = ic_led_scan_end;
    ic->ic_set_chainmask = ic_set_chainmask;
    ic->ic_beacon_sync_pending = ic_beacon_sync_pending;
    ic->ic_set_txpowlimit = ic_set_txpowlimit;
    ic->ic_get_cap27 = ic_get_cap27;
    ic->ic_vap_rx_seq_war = ic_vap_rx_seq_war;
    ic->ic_get_config = ic_get_config;
    ic->ic_set_config = ic_set_config;
    ic->ic_get_current_channel = ic_get_current_channel;
    ic->ic_set_lmac_flags = ic_set_lmac_flags;
    ic->ic_clear_vap_stats = ic_clear_vap_stats;
    ic->ic_get_ext_busy = ic_get_ext_busy;
    ic->ic_node_get_txrate = ic_node_get_txrate;
    ic->ic_scan_start = wyn_ic_scan_start;
    ic->ic_scan_end = wyn_ic_scan_end;
    ic->ic_set_channel = wyn_ic_set_channel;
    ic->ic_pwrsave_set_state = wyn_ic_pwrsave_set_state;
    ic->ic_set_ampdu_params = ic_set_ampdu_params;
    ic->ic_set_ampdu_density = ic_set_ampdu_density;
    ic->ic_addba_requestsetup = ic_addba_requestsetup;
    ic->ic_addba_responsesetup = ic_addba_responsesetup;
    ic->ic_addba_requestprocess = ic_addba_requestprocess;
    ic->ic_addba_responseprocess = ic_addba_responseprocess;
    ic->ic_addba_clear = ic_addba_clear;
    ic->ic_delba_process = ic_delba_process;
    ic->ic_addba_send = ic_addba_send;
    ic->ic_delba_send = ic_delba_send;
    ic->ic_addba_status = ic_addba_status;
    ic->ic_set_addbaresponse = ic_set_addbaresponse;
    ic->ic_clear_addbaresponsestatus = ic_clear_addbaresponsestatus;
    ic->ic_node_pause = ic_node_pause;
    ic->ic_node_txq_count = ic_node_txq_count;
    ic->ic_get_chan_value = ic_get_chan_value;
    ic->ic_get_chan_chain_values = ic_get_chan_chain_values;
    ic->ic_get_hw_info_block = ic_get_hw_info_block;
    ic->ic_hal_value187 = ic_hal_value187;
    ic->ic_get_mib_stats = ic_get_mib_stats;
    ic->ic_rate_rssi_hint = ic_rate_rssi_hint;
    ic->ic_get_regdomain_ctl = ic_get_regdomain_ctl;
    ic->ic_rate_node_get_rate = ic_rate_node_get_rate;
    ic->ic_set_rxfilter_nowake = ic_set_rxfilter_nowake;
    ic->ic_get_hal_string = ic_get_hal_string;
    ic->ic_get_channel_info = ic_get_channel_info;
    ic->ic_hal_value189 = ic_hal_value189;
    ic->ic_node_set_ps_word = ic_node_set_ps_word;
    ic->ic_set_green_ap = ic_set_green_ap;
    ic->ic_op226 = ic_op226;
    ic->ic_op227 = ic_op227;
    ic->ic_op228 = ic_op228;
    ic->ic_op229 = ic_op229;
    ic->ic_op230 = ic_op230;
    ic->ic_hal_value182 = ic_hal_value182;
    ic->ic_update_phy_stats = ic_update_phy_stats;
    ic->ic_pktlog_text = ic_pktlog_text;
    ic->ic_get_mfp_mode = ic_get_mfp_mode;
    ic->ic_set_bool_option = ic_set_bool_option;
    ic->ic_rate_node_maxrate = ic_rate_node_maxrate;
    ic->ic_get_ctl_duty = ic_get_ctl_duty;
    ic->ic_get_ext_duty = ic_get_ext_duty;
    ic->ic_start_spectral_scan = ic_start_spectral_scan;
    ic->ic_stop_spectral_scan = ic_stop_spectral_scan;
    ic->ic_slow_antdiv_resume = ic_slow_antdiv_resume;
    ic->ic_slow_antdiv_pause = ic_slow_antdiv_pause;
    ic->ic_find_country_regdomain = ic_find_country_regdomain;
    ic->ic_bcn_rssi_filter_capable = ic_bcn_rssi_filter_capable;
    ic->ic_get_bcnfilter_cfg = ic_get_bcnfilter_cfg;
    ic->ic_beacon_rssi_threshold_enable = ic_beacon_rssi_threshold_enable;
    ic->ic_beacon_rssi_threshold_disable = ic_beacon_rssi_threshold_disable;
    ic->ic_set_hw_channel = ic_set_hw_channel;
    // The extension channel's busy reading waits for the lower MAC's
    // hardware-state read: without it the manager reads the channel as clear.
    ic->ic_set_macmode = ic_set_macmode;
    ic->ic_rate_vap_set_table = ic_rate_vap_set_table;
    ic->ic_cwm_node_rate_flags = ic_cwm_node_rate_flags;
    ic->ic_chwidth_change = ieee80211_cwm_node_width_change;
    ic->ic_node_update = ic_node_ht_update;
    ic->ic_txbf_node_setup = ic_txbf_node_setup;
    ic->ic_txbf_alloc_key = ic_txbf_alloc_key;
    ic->ic_txbf_key_setup = ic_node_hw_keyinfo;
    // The vap and node members are the vap lifecycle's and the node
    // callbacks' to fill.
    ic->ic_wme_update = ic_wme_update;
}
