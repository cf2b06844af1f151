// Reset and channel change: quiesce the data path, reset the chip (every
// register access of which is a WMI command), start the data path again.
#include <cstring>
#include "htc/htc/hif.h"
#include "htc/htc/wmi.h"
#include "lmac/dev/wyn_features.h"
#include "lmac/dev/wyn_antcfg.h"
#include "lmac/wyn_ampdu.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_intr.h"
#include "lmac/wyn_wmi.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace {

void disable_receive(wyn_softc *sc)
{
    hal_set_rx_filter(sc, 0);
    wyn_wmi_stop_recv(sc);
}

void tx_pipe(wyn_softc *sc, UCHAR resume)
{
    if (sc->sc_osdev && sc->sc_osdev->Adapter)
        MpUsbTxPipeControl(sc->sc_osdev->Adapter, resume);
}

void set_interrupts(wyn_softc *sc, ULONG mask)
{
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_set_interrupts)
        h->ops.wh_set_interrupts(h, mask, 0);
}

void stall_100us()
{
    for (int i = 0; i < 4; ++i)
        KeStallExecutionProcessor(25);
}

ULONG cwm_macmode(wyn_softc *sc)
{
    return sc->sc_ieee_ops && sc->sc_ieee_ops->cwm_macmode ? static_cast<ULONG>(sc->sc_ieee_ops->cwm_macmode(sc->sc_ieee))
                                                            : 0;
}

bool reset_lock(wyn_softc *sc) { return OS_SYNC_LOCK_WAIT(&sc->sc_reset_lock, "wyn_reset_lock", __LINE__); }

void quiesce(wyn_softc *sc)
{
    bool held = reset_lock(sc);
    InterlockedIncrement(&sc->sc_in_reset);
    InterlockedExchange(&sc->sc_resetting, 1);
    wyn_wait_txrx_idle(sc);
    if (held)
        OS_SYNC_UNLOCK(&sc->sc_reset_lock);
    wyn_wait_intr_idle(sc);
}

void requeue_held(wyn_softc *sc)
{
    const bool ring = (sc->sc_flags3 & WYN_F3_RX_FIFO) != 0;
    KIRQL irql[WYN_NUM_TXQ] = {};
    if (!ring)
        for (int i = 0; i < WYN_NUM_TXQ; ++i)
            KeAcquireSpinLock(&sc->sc_txq[i].axq_lock, &irql[i]);
    bool held = reset_lock(sc);
    InterlockedExchange(&sc->sc_resetting, 0);
    if (InterlockedDecrement(&sc->sc_in_reset) != 0)
        wyn_dprintf("Wow, still multiple reset in process,--investigate---\n");
    if (!ring)
        for (int i = 0; i < WYN_NUM_TXQ; ++i) {
            if (!wyn_buf_list_empty(&sc->sc_txq_held[i]))
                wyn_txq_requeue(sc, &sc->sc_txq[i], &sc->sc_txq_held[i]);
        }
    if (held)
        OS_SYNC_UNLOCK(&sc->sc_reset_lock);
    if (!ring)
        for (int i = WYN_NUM_TXQ - 1; i >= 0; --i)
            KeReleaseSpinLock(&sc->sc_txq[i].axq_lock, irql[i]);
}

void c3_war_stop(wyn_softc *sc)
{
    if (sc->sc_c3_war_enabled && sc->sc_c3_war_active) {
        if (sc->sc_c3_war_timer)
            wyn_gen_timer_stop(sc, static_cast<wyn_gen_timer *>(sc->sc_c3_war_timer));
        sc->sc_c3_war_active = 0;
        wyn_dprintf("%s: sc_c3_war_timer is stopped!!\n", __func__);
    }
}

} // namespace

int wyn_reset_start(wyn_softc *sc, ULONG flush, ULONG tx_timeout, ULONG)
{
    wyn_power_wake(sc);
    sc->sc_rc_update_mark = 0;
    // The owner is kept per bracket (its thread), so that a second start
    // whose wait gave up neither owns the lock nor disowns the holder. The
    // bracket spans the caller's reset (its end lets go): a start that finds
    // another bracket open past the bound goes on, as the reset it brackets
    // is the caller's own, rather than wait on a holder that may be itself.
    if (OS_SYNC_LOCK(&sc->sc_lock, __func__, __LINE__) == OS_LOCK_HELD)
        InterlockedExchangePointer(&sc->sc_lock_owner, OS_GET_CURRENT_THREAD());
    bool held = reset_lock(sc);
    InterlockedIncrement(&sc->sc_in_chanchange);
    wyn_dprintf("%s %d %d,flush %d\n", __func__, __LINE__, 0, static_cast<int>(flush));
    set_interrupts(sc, 0);
    if (held)
        OS_SYNC_UNLOCK(&sc->sc_reset_lock);
    stall_100us();
    quiesce(sc);
    InterlockedDecrement(&sc->sc_in_chanchange);
    wyn_dprintf("Begin reset sequence......\n");
    wyn_tx_stop_and_reset_drain(sc, flush, tx_timeout);
    wyn_wmi_drain_txq_all(sc);
    if (flush && (sc->sc_flags3 & WYN_F3_RX_FIFO))
        wyn_rx_intr_sync(sc);
    disable_receive(sc);
    if (InterlockedCompareExchange(&sc->sc_rxflush, 1, 0) == 0) {
        if (flush) {
            wyn_reset(sc);
            wyn_htc_rx_tasklet(sc, 2);
        } else {
            wyn_htc_rx_tasklet(sc, 1);
        }
        InterlockedCompareExchange(&sc->sc_rxflush, 0, 1);
    }
    wyn_power_release(sc);
    return 0;
}

int wyn_reset(wyn_softc *sc)
{
    ULONG macmode = cwm_macmode(sc);
    int result = 0;
    wyn_power_wake(sc);
    tx_pipe(sc, 0);
    wyn_wmi_drain_txq_all(sc);
    wyn_wmi_stop_recv(sc);
    c3_war_stop(sc);
    bool held = reset_lock(sc);
    ULONG status = 0;
    if (!hal_reset(sc, sc->sc_opmode, &sc->sc_curchan, macmode, sc->sc_tx_chainmask, sc->sc_rx_chainmask,
                   sc->sc_dev_param, FALSE, &status, (sc->sc_flags & WYN_F_SCANNING) ? TRUE : FALSE)) {
        wyn_dprintf("%s: unable to reset hardware; hal status %u,\nsc_opmode=%d, sc_curchan: chan=%d, Flags=0x%x, "
                    "sc_scanning=%d\n",
                    __func__, static_cast<unsigned>(status), static_cast<int>(sc->sc_opmode), sc->sc_curchan.freq,
                    static_cast<unsigned>(sc->sc_curchan.flags), (sc->sc_flags & WYN_F_SCANNING) ? 1 : 0);
        result = static_cast<int>(STATUS_UNSUCCESSFUL);
    }
    wyn_wmi_abort_txq(sc, 0);
    if (held)
        OS_SYNC_UNLOCK(&sc->sc_reset_lock);
    tx_pipe(sc, 1);
    wyn_power_release(sc);
    return result;
}

int wyn_reset_end(wyn_softc *sc, ULONG restart_tx)
{
    wyn_power_wake(sc);
    requeue_held(sc);
    wyn_wmi_start_recv(sc);
    wyn_htc_startrecv(sc);
    wyn_chan_mode_update(sc, &sc->sc_curchan);
    wyn_update_txpow(sc, sc->sc_txpowlimit);
    wyn_beacon_config(sc, 2, 255);
    sc->sc_reset_requested = 0;
    set_interrupts(sc, sc->sc_imask);
    if (restart_tx)
        for (int i = 0; i < WYN_NUM_TXQ; ++i)
            if (sc->sc_txqsetup & (1u << i)) {
                KIRQL irql;
                KeAcquireSpinLock(&sc->sc_txq[i].axq_lock, &irql);
                wyn_txq_schedule(sc, &sc->sc_txq[i]);
                KeReleaseSpinLock(&sc->sc_txq[i].axq_lock, irql);
            }
    wyn_gen_timer_post_reset(sc);
    wyn_power_release(sc);
    PVOID self = OS_GET_CURRENT_THREAD();
    if (InterlockedCompareExchangePointer(&sc->sc_lock_owner, nullptr, self) == self)
        OS_SYNC_UNLOCK(&sc->sc_lock);
    return 0;
}

int wyn_set_channel(wyn_softc *sc, const wyn_hal_channel *chan, ULONG tx_timeout, ULONG rx_timeout)
{
    if (!sc || !chan || (sc->sc_flags & WYN_F_INVALID) || (sc->sc_flags & WYN_F_RADIO_ON) != WYN_F_RADIO_ON)
        return 0;
    wyn_power_wake(sc);
    int status = wyn_chan_set(sc, chan, tx_timeout, rx_timeout);
    wyn_power_release(sc);
    return status;
}

void wyn_set_skip_same_chan(wyn_softc *sc) { sc->sc_skip_same_chan = 1; }

int wyn_chan_set(wyn_softc *sc, const wyn_hal_channel *chan, ULONG, ULONG)
{
    ULONG macmode = cwm_macmode(sc);
    wyn_hal_channel *cur = &sc->sc_curchan;
    wyn_dprintf("%s: %u (%u MHz) 0x%x -> %u (%u MHz) 0x%x\n", __func__,
                static_cast<unsigned>(wyn_mhz2ieee(sc, cur->freq, cur->flags)), cur->freq,
                static_cast<unsigned>(cur->flags), static_cast<unsigned>(wyn_mhz2ieee(sc, chan->freq, chan->flags)),
                chan->freq, static_cast<unsigned>(chan->flags));
    const bool same_freq = chan->freq == cur->freq;
    const bool turbo_toggle = same_freq && ((chan->flags ^ cur->flags) & WH_CHAN_TURBO);
    if (sc->sc_skip_same_chan && same_freq && HIFGetSkipSameChanSetting(sc->sc_osdev) == 1) {
        sc->sc_skip_same_chan = 0;
        return 0;
    }
    if (same_freq && chan->flags == cur->flags && !(sc->sc_flags & WYN_F_CHAN_REPROGRAM) &&
        !(sc->sc_flags2 & WYN_SC2_FULL_RESET_PENDING))
        return 0;

    bool held = reset_lock(sc);
    InterlockedIncrement(&sc->sc_in_chanchange);
    tx_pipe(sc, 0);
    wyn_wmi_disable_intr(sc, sc->sc_imask);
    if (held)
        OS_SYNC_UNLOCK(&sc->sc_reset_lock);
    stall_100us();
    quiesce(sc);
    InterlockedDecrement(&sc->sc_in_chanchange);
    wyn_dprintf("Begin chan_set sequence......\n");

    const bool scanning = (sc->sc_flags & WYN_F_SCANNING) != 0;
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.nop90)
        h->ops.nop90(h, (scanning || !(chan->flags & WH_CHAN_5GHZ)) ? 0 : sc->sc_coverage_class, 0);

    const bool fast = !(sc->sc_flags2 & WYN_SC2_FULL_RESET_PENDING);
    if (fast) {
        if (!(sc->sc_flags & WYN_F_INVALID)) {
            wyn_wmi_abort_tx_dma(sc);
            wyn_wmi_abort_txq(sc, 1);
        }
        wyn_wmi_stop_dma_recv(sc);
    } else {
        wyn_wmi_drain_txq_all(sc);
        wyn_wmi_stop_recv(sc);
    }
    c3_war_stop(sc);

    held = reset_lock(sc);
    sc->sc_paprd_busy = 0;
    wyn_paprd_chan_changed(sc);
    wyn_hal_channel next = *chan;
    ULONG status = 0;
    if (!hal_reset(sc, sc->sc_opmode, &next, macmode, sc->sc_tx_chainmask, sc->sc_rx_chainmask, sc->sc_dev_param,
                   fast ? TRUE : FALSE, &status, scanning ? TRUE : FALSE)) {
        wyn_dprintf("%s: unable to reset channel %u (%uMhz) flags 0x%x hal status %u\n", __func__,
                    static_cast<unsigned>(wyn_mhz2ieee(sc, chan->freq, chan->flags)), chan->freq,
                    static_cast<unsigned>(chan->flags), static_cast<unsigned>(status));
        // The data path runs again where the radio is, so that transmission
        // does not stall until some later reset.
        wyn_wmi_abort_txq(sc, 0);
        // The channel is the one the synthesiser is known to hold: the old
        // one, or the new one when its word landed before the failure. When
        // the hardware layer cannot tell, the old one stays recorded and
        // the device names no channel until a reset succeeds.
        wyn_hal_channel real;
        if (hal_tuned_channel(sc, &real) && real.freq != cur->freq) {
            *cur = real.freq == chan->freq ? *chan : real;
            cur->priv_flags &= static_cast<UCHAR>(~0x3u);
            InterlockedExchange(&sc->sc_rx_freq, cur->freq);
        }
        // The chip is programmed in part at best: the next set, also to the
        // channel held, resets the chip in full instead of being skipped.
        sc->sc_flags2 |= WYN_SC2_FULL_RESET_PENDING;
        if (held)
            OS_SYNC_UNLOCK(&sc->sc_reset_lock);
        requeue_held(sc);
        wyn_wmi_start_recv(sc);
        wyn_htc_startrecv(sc);
        wyn_wmi_enable_intr(sc, sc->sc_imask);
        tx_pipe(sc, 1);
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    }
    wyn_wmi_abort_txq(sc, 0);
    // Recorded before the lock goes: a reset waiting on it (the hang check's,
    // on another thread) programs the recorded channel, and would put the
    // chip back on the old one while the record names the new.
    *cur = *chan;
    cur->priv_flags &= static_cast<UCHAR>(~0x3u);
    // Receive is stopped until the restart below: what arrives from now on
    // was heard on the new channel.
    InterlockedExchange(&sc->sc_rx_freq, chan->freq);
    if (held)
        OS_SYNC_UNLOCK(&sc->sc_reset_lock);

    sc->sc_flags &= ~WYN_F_CHAN_REPROGRAM;
    sc->sc_flags2 &= ~WYN_SC2_FULL_RESET_PENDING;
    requeue_held(sc);
    wyn_wmi_start_recv(sc);
    wyn_htc_startrecv(sc);
    wyn_chan_mode_update(sc, cur);
    if (sc->sc_antcfg_flag && sc->sc_antcfg)
        wyn_antcfg_apply(sc->sc_antcfg);
    wyn_update_txpow(sc, sc->sc_txpowlimit);
    if ((sc->sc_opmode == 6 || sc->sc_opmode == 0) && turbo_toggle && !scanning)
        wyn_beacon_config(sc, 2, 255);
    wyn_gen_timer_post_reset(sc);
    wyn_wmi_enable_intr(sc, sc->sc_imask);
    tx_pipe(sc, 1);
    return 0;
}

void wyn_chan_mode_update(wyn_softc *sc, const wyn_hal_channel *chan)
{
    ULONG mode = wyn_chan2mode(chan);
    wyn_setup_rate_table(sc, mode);
    wyn_setcurmode(sc, mode);
    const bool five = mode == 0 || mode == 3 || mode == 5 || mode == 7 || mode == 8;
    const USHORT v = five ? 7 : 8;
    wyn_wmi_set_mode(sc, v);
    // A configured spectral scan is armed again on the channel the chip now
    // holds (after a channel change, a reset or the open), unless the
    // channel's private bit 1 or a station vap running the hardware as an
    // access point keeps it off.
    if (!(chan->priv_flags & 0x2) && !(sc->sc_flags & WYN_SC_STA_AP))
        wyn_spectral_chan_changed(sc);
}

void wyn_set_rx_chainmask(wyn_softc *sc, UCHAR mask)
{
    sc->sc_rx_chainmask = mask;
    sc->sc_config.rxchainmask = mask;
    if (sc->sc_chainnum_tbl)
        sc->sc_rx_chainnum = sc->sc_chainnum_tbl[mask & 7];
    wyn_dprintf("%s[%d] sc->sc_config.rxchainmask %d mask %d\n", __func__, __LINE__, sc->sc_config.rxchainmask, mask);
}
