// The glue's device state: the lower MAC is opened and stopped once each
// way, moved between power states, given the current channel, told of
// scans and given the WME parameters of its queues; two target events end
// in the lower MAC from here.
#include "umac/wyn_glue_dev.h"
#include <cstring>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ke.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_cwm.h"
#include "umac/ieee80211_vap.h"
#include "umac/resmgr/ieee80211_resmgr_vap.h"
#include "umac/wyn_glue.h"
#include "umac/wyn_glue_vap.h"

namespace {

constexpr ULONG CHAN_HALF = 0x4000;
constexpr ULONG CHAN_QUARTER = 0x8000;
constexpr ULONG IF_ID_ALL = 255;
constexpr ULONG FEATURE_SLEEP_KEEPS_OPEN = 0x200;
constexpr ULONG PARAM_VOICE_AIFS1 = 122;
constexpr ULONG TXOP_UNIT_US = 32;
constexpr ULONG CONFIG_TX_CHAINMASK = 1;
constexpr ULONG CONFIG_RX_CHAINMASK = 2;
constexpr ULONG CAP_CHAIN_AUX0 = 37;
constexpr ULONG CAP_CHAIN_AUX1 = 38;

enum : ULONG { PS_AWAKE = 1, PS_FULL_SLEEP = 2, PS_NETWORK_SLEEP = 3 };

// Base flags of the lower MAC's channel record by phy mode (0-12).
const ULONG g_mode_flags[] = {
    0,       0x140,   0xA0,    0xC0,    0,       0x150,   0xD0,
    0x10100, 0x10080, 0x20100, 0x40100, 0x20080, 0x40080,
};

wyn_hw_device *dev_of(ieee80211com *ic) { return reinterpret_cast<wyn_hw_device *>(ic); }
wyn_softc *sc_of(ieee80211com *ic) { return dev_of(ic)->sc_dev; }
const wyn_dev_ops *ops_of(ieee80211com *ic) { return dev_of(ic)->sc_ops; }

void stop_inact(ieee80211com *ic)
{
    if (ic->ic_inact_timer.callback)
        ieee80211_stop_inact_timer(ic);
}

bool multichan(ieee80211com *ic) { return ieee80211_resmgr_is_multichan_mode(ic->ic_resmgr) != 0; }

UCHAR param_byte(const ieee80211com *ic, ULONG offset)
{
    return reinterpret_cast<const UCHAR *>(ic->ic_params)[offset];
}

} // namespace

void wyn_hal_channel_of(const ieee80211_channel *chan, wyn_hal_channel *out)
{
    std::memset(out, 0, sizeof *out);
    if (!chan)
        return;
    out->freq = chan->chan_freq;
    const ULONG mode = ieee80211_chan2mode(chan);
    out->flags = mode < sizeof g_mode_flags / sizeof g_mode_flags[0] ? g_mode_flags[mode] : 0;
    if (chan->chan_flags & CHAN_HALF)
        out->flags |= CHAN_HALF;
    else if (chan->chan_flags & CHAN_QUARTER)
        out->flags |= CHAN_QUARTER;
}

// ---- Open and close ----------------------------------------------------------------------------------------
int wyn_ic_open(ieee80211com *ic, ULONG flag)
{
    stop_inact(ic);
    // Before the open: its chip reset asks for the MAC mode, which an HT40
    // channel must already give as 20/40.
    ieee80211_cwm_update_from_channel(ic);
    wyn_hal_channel hc{};
    wyn_hal_channel_of(ic->ic_curchan, &hc);
    const int status = ops_of(ic)->open(sc_of(ic), &hc, static_cast<UCHAR>(flag));
    if (status != 0)
        return status;
    ULONG v = 0;
    if (ops_of(ic)->get_config(sc_of(ic), CONFIG_TX_CHAINMASK, &v) == 0)
        ic->ic_tx_chainmask = static_cast<UCHAR>(v);
    if (ops_of(ic)->get_config(sc_of(ic), CONFIG_RX_CHAINMASK, &v) == 0)
        ic->ic_rx_chainmask = static_cast<UCHAR>(v);
    ic->ic_chain_aux[0] = static_cast<UCHAR>(ops_of(ic)->get_caps(sc_of(ic), CAP_CHAIN_AUX0));
    ic->ic_chain_aux[1] = static_cast<UCHAR>(ops_of(ic)->get_caps(sc_of(ic), CAP_CHAIN_AUX1));
    if (ic->ic_inact_timer.callback)
        ieee80211_start_inact_timer(ic);
    if (ic->ic_curchan)
        ic->ic_bcn_option = static_cast<UCHAR>(ic->ic_curchan->chan_maxpower);
    return 0;
}

int wyn_glue_open(wyn_hw_device *dev, UCHAR arg, BOOLEAN *opened)
{
    if (opened)
        *opened = FALSE;
    if (!dev)
        return STATUS_UNSUCCESSFUL;
    LONG was = InterlockedCompareExchange(&dev->started, WYN_GLUE_OPENING, 0);
    if (was == WYN_GLUE_STOPPING)
        return STATUS_UNSUCCESSFUL;
    if (was != 0)
        return 0;
    int status = 0;
    if (dev->sc_dev && dev->sc_ops)
        status = wyn_ic_open(&dev->ic, arg);
    // A device whose open failed is not open: the next open tries again
    // instead of answering success.
    InterlockedCompareExchange(&dev->started, status == 0 ? 1 : 0, WYN_GLUE_OPENING);
    if (opened)
        *opened = status == 0 ? TRUE : FALSE;
    return status;
}

BOOLEAN wyn_glue_stop_begin(wyn_hw_device *dev)
{
    return dev && InterlockedCompareExchange(&dev->started, WYN_GLUE_STOPPING, 1) == 1 ? TRUE : FALSE;
}

void wyn_glue_stop_finish(wyn_hw_device *dev)
{
    if (!dev)
        return;
    stop_inact(&dev->ic);
    ieee80211_cwm_stop(&dev->ic);
    if (dev->sc_dev && dev->sc_ops && dev->sc_ops->stop)
        dev->sc_ops->stop(dev->sc_dev);
    InterlockedCompareExchange(&dev->started, 0, WYN_GLUE_STOPPING);
}

BOOLEAN wyn_glue_stop(wyn_hw_device *dev)
{
    if (!wyn_glue_stop_begin(dev))
        return FALSE;
    wyn_glue_stop_finish(dev);
    return TRUE;
}

int wyn_dev_open(ieee80211com *ic, ULONG flag) { return wyn_glue_open(dev_of(ic), static_cast<UCHAR>(flag)); }
void wyn_dev_close(ieee80211com *ic) { wyn_glue_stop(dev_of(ic)); }

// ---- Power states ----------------------------------------------------------------------------------------------
int wyn_ic_pwrsave_set_state(ieee80211com *ic, ULONG state)
{
    const bool keepOpen = (ic->ic_feature_flags & FEATURE_SLEEP_KEEPS_OPEN) != 0;
    switch (state) {
    case PS_AWAKE:
        if (!keepOpen)
            wyn_dev_open(ic, 0);
        return ops_of(ic)->pwrsave_awake(sc_of(ic));
    case PS_FULL_SLEEP:
        if (keepOpen) {
            // Frames still queued keep the chip awake; their count is the answer.
            ULONG queued = 0;
            for (int ac = 0; ac < 4; ++ac) {
                const int d = ops_of(ic)->txq_depth(sc_of(ic), dev_of(ic)->txq_map[ac]);
                queued += d > 0 ? static_cast<ULONG>(d) : 0;
            }
            if (queued)
                return static_cast<int>(queued);
        } else {
            wyn_dev_close(ic);
        }
        return ops_of(ic)->pwrsave_fullsleep(sc_of(ic));
    case PS_NETWORK_SLEEP: return ops_of(ic)->pwrsave_netsleep(sc_of(ic));
    default: return static_cast<int>(state);
    }
}

// ---- Channel and scan ------------------------------------------------------------------------------------------
int wyn_ic_set_channel(ieee80211com *ic)
{
    wyn_hw_device *dev = dev_of(ic);
    ieee80211_channel *cur = ic->ic_curchan;
    wyn_hal_channel hc;
    wyn_hal_channel_of(cur, &hc);
    if (!hc.freq)
        DbgPrint("bogus channel %u/0x%x", static_cast<unsigned>(hc.freq), static_cast<unsigned>(hc.flags));
    if (multichan(ic))
        wyn_glue_word_clear(dev->glue_flags, WYN_GLUE_F_BEACON_SYNC);
    ieee80211_cwm_update_from_channel(ic);
    // A failed retune leaves the radio where it was: nothing below may act
    // as if it had moved, and the caller hears of it.
    const int status = ops_of(ic)->set_channel(sc_of(ic), &hc, 0, 0);
    if (status != 0)
        return status;
    if (cur)
        ic->ic_bcn_option = static_cast<UCHAR>(cur->chan_maxpower);
    if (!(wyn_glue_word(dev->glue_flags) & WYN_GLUE_F_SCANNING)) {
        if (__atomic_load_n(&ic->ic_opmode, __ATOMIC_ACQUIRE) == IEEE80211_M_HOSTAP || __atomic_load_n(&ic->ic_opmode, __ATOMIC_ACQUIRE) == IEEE80211_M_BTAMP) {
            bool any = false;
            for (ieee80211vap *vap = ic->ic_vaps; vap; vap = vap->vap_next)
                any |= ieee80211_vap_is_active(vap) &&
                       (vap->vap_opmode == IEEE80211_M_HOSTAP || vap->vap_opmode == IEEE80211_M_BTAMP);
            if (any)
                ops_of(ic)->beacon_sync(sc_of(ic), IF_ID_ALL);
        } else {
            for (ieee80211vap *vap = ic->ic_vaps; vap; vap = vap->vap_next) {
                if (ieee80211_vap_is_not_active(vap) || vap->vap_bsschan != cur)
                    continue;
                if (!(wyn_glue_word(dev->glue_flags) & WYN_GLUE_F_BEACON_SYNC))
                    ops_of(ic)->beacon_sync(sc_of(ic), reinterpret_cast<wyn_vap *>(vap)->wv_if_id);
                const bool ibss = vap->vap_opmode == IEEE80211_M_IBSS;
                if ((!ibss && !multichan(ic)) || (ibss && vap->vap_bss && vap->vap_bss->tsf))
                    wyn_glue_word_or(dev->glue_flags, WYN_GLUE_F_BEACON_SYNC);
                ieee80211_cwm_vap_up(ic, vap);
            }
        }
    }
    for (ieee80211vap *vap = ic->ic_vaps; vap; vap = vap->vap_next) {
        if (ieee80211_vap_is_not_active(vap))
            continue;
        for (int t = 0; t < IEEE80211_MAX_VAP_HANDLER_TABLES; ++t) {
            const ieee80211_vap_misc_event_handler_table *h = vap->vap_misc_handlers[t];
            if (h && h->slots[0])
                h->slots[0](vap, vap->vap_misc_args[t], cur);
        }
    }
    return 0;
}

int wyn_set_curchan(ieee80211com *ic, ieee80211_channel *chan)
{
    ieee80211_channel *was = ic->ic_curchan;
    __atomic_store_n(&ic->ic_curchan, chan, __ATOMIC_RELEASE);
    const int status = ic->ic_set_channel ? ic->ic_set_channel(ic) : 0;
    if (status != 0) {
        // The lower MAC says where the radio is: on the old channel, or on
        // the new one when the failed retune got as far as the synthesiser.
        ieee80211_channel *real = ic->ic_get_current_channel ? ic->ic_get_current_channel(ic, nullptr, nullptr)
                                                              : nullptr;
        __atomic_store_n(&ic->ic_curchan, real ? real : was, __ATOMIC_RELEASE);
        ieee80211_cwm_update_from_channel(ic);
    }
    return status;
}

void wyn_ic_scan_start(ieee80211com *ic)
{
    wyn_glue_word_or(dev_of(ic)->glue_flags, WYN_GLUE_F_SCANNING);
    wyn_glue_word_clear(dev_of(ic)->glue_flags, WYN_GLUE_F_BEACON_SYNC);
    ops_of(ic)->scan_start(sc_of(ic));
    ieee80211_cwm_scan_start(ic);
}

void wyn_ic_scan_end(ieee80211com *ic)
{
    wyn_glue_word_clear(dev_of(ic)->glue_flags, WYN_GLUE_F_SCANNING);
    ops_of(ic)->scan_end(sc_of(ic));
    ieee80211_cwm_reevaluate(ic);
}

// ---- WME parameters of the transmit queues ---------------------------------------------------------------------
int wyn_txq_wme_update(ieee80211com *ic)
{
    wyn_hw_device *dev = dev_of(ic);
    for (int ac = 0; ac < 4; ++ac) {
        const ieee80211_wme_ac_params &p = ic->ic_wme.wme_chan_params[ac];
        wyn_hal_txq_info qi;
        std::memset(&qi, 0, sizeof qi);
        qi.aifs = (ac == 3 && param_byte(ic, PARAM_VOICE_AIFS1)) ? 1 : p.aifsn;
        // The contention window exponents are 4-bit fields.
        qi.cwmin = static_cast<LONG>((1u << (p.logcwmin & 0xF)) - 1);
        qi.cwmax = static_cast<LONG>((1u << (p.logcwmax & 0xF)) - 1);
        qi.burst_time = ULONG(p.txoplimit) * TXOP_UNIT_US;
        qi.ready_time = 0;
        if (dev->sc_ops->txq_update(dev->sc_dev, dev->txq_map[ac], &qi) != 0)
            return static_cast<int>(STATUS_UNSUCCESSFUL);
        if (ac == 0)
            dev->sc_ops->txq_update(dev->sc_dev, dev->txq_type2, &qi);
        else if (ac == 3)
            dev->sc_ops->txq_update(dev->sc_dev, dev->txq_type4, &qi);
    }
    return 0;
}

// ---- Target events -------------------------------------------------------------------------------------------
void wyn_beacon_start_event(wyn_hw_device *dev, const UCHAR *payload, ULONG length)
{
    if (!dev || !payload || length < 9 || !dev->sc_dev || !dev->sc_ops || !dev->sc_ops->htc_beacon_start)
        return;
    ULONG w0, w1;
    std::memcpy(&w0, payload, 4);
    std::memcpy(&w1, payload + 4, 4);
    dev->sc_ops->htc_beacon_start(dev->sc_dev, w0, w1, payload[8]);
}

void wyn_gen_timer_event(wyn_hw_device *dev, ULONG *record)
{
    if (!record)
        return;
    if (dev && dev->sc_dev && dev->sc_ops && dev->sc_ops->gen_timer_isr)
        dev->sc_ops->gen_timer_isr(dev->sc_dev, record[0], record[1], record[2]);
    OS_MEM_FREE(record);
}
