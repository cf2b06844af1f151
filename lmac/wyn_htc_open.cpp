// Opening the device on the target: power bookkeeping awake, the chip
// stopped and reset on the current channel, interrupts chosen, the target
// told to initialise and receive.
#include "htc/htc/wmi.h"
#include "lmac/dev/wyn_features.h"
#include "lmac/wyn_beacon.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_wmi.h"

namespace {

constexpr ULONG IMASK_BASE = 0xC0000071;
constexpr ULONG OP_IBSS = 0, OP_STA = 1;

// The result and the reply are not looked at, so a command that fails does not end the open.
void wmi_plain(wyn_softc *sc, USHORT id)
{
    UCHAR reply[4];
    wmi_cmd(sc->sc_wmi, id, nullptr, 0, reply, sizeof reply, 100);
}

// The target's settle time, in stall steps of 25 microseconds.
void stall_10ms()
{
    // 400 steps of 25 make 10,000 microseconds, spent spinning on the processor rather than
    // sleeping.
    for (int i = 0; i < 400; ++i)
        KeStallExecutionProcessor(25);
}

// The mask keeps the index within 0-7, so 0x0F reads entry 7. Without a table the count is 0.
UCHAR chainnum(const wyn_softc *sc, UCHAR mask) { return sc->sc_chainnum_tbl ? sc->sc_chainnum_tbl[mask & 7] : 0; }

// A station with WYN_F_CAP4 and none of the other features gets 0xC0000071 | 0x1000 | 0x4000000 =
// 0xC4001071.
ULONG open_imask(wyn_softc *sc)
{
    ULONG m = IMASK_BASE;
    if (hal_cap_present(sc, 31))
        m |= 0x20000000;
    if (sc->sc_flags2 & WYN_F2_CAP30)
        m |= 0x10000000;
    if (sc->sc_opmode == OP_STA || sc->sc_opmode == OP_IBSS) {
        if (sc->sc_flags & WYN_F_CAP4)
            m |= 0x1000;
        m |= 0x4000000;
    }
    if (sc->sc_opmode == OP_STA && hal_cap_present(sc, 47) && sc->sc_bcnfilter_cfg == 0)
        m |= 0x200000;
    return m;
}

} // namespace

int wyn_htc_open(wyn_softc *sc, const wyn_hal_channel *chan, UCHAR keepHold)
{
    if (!sc || !chan)
        return STATUS_UNSUCCESSFUL;
    const wyn_dev_callbacks *cb = sc->sc_ieee_ops;
    const ULONG macmode = cb && cb->cwm_macmode ? static_cast<ULONG>(cb->cwm_macmode(sc->sc_ieee)) : 0;

    const bool open_held = OS_SYNC_LOCK_WAIT(&sc->sc_open_lock, __func__, __LINE__);
    wyn_pwrsave_init(sc, keepHold);
    if (open_held)
        OS_SYNC_UNLOCK(&sc->sc_open_lock);

    wyn_stop_locked(sc);
    wmi_plain(sc, WMI_FLUSH_RECV_CMDID);

    sc->sc_tx_chainmask = sc->sc_config.txchainmask;
    sc->sc_rx_chainmask = sc->sc_config.rxchainmask;
    sc->sc_tx_chainnum = chainnum(sc, sc->sc_tx_chainmask);
    // rx_signal sets the per-chain RSSI flags only when the number of valid readings equals this
    // count, so it has to match the mask given to the reset.
    sc->sc_rx_chainnum = chainnum(sc, sc->sc_rx_chainmask);
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_config_host_if)
        h->ops.wh_config_host_if(h, 0, 0);
    sc->sc_curchan = *chan;
    // wyn_htc_rx reads this on the receive path and stamps it on each frame it parks, hence the
    // interlocked write.
    InterlockedExchange(&sc->sc_rx_freq, chan->freq);

    // Stopped ahead of the reset, since a timer still active is one that wyn_gen_timer_post_reset
    // would arm again.
    if (sc->sc_c3_war_enabled && sc->sc_c3_war_active) {
        if (sc->sc_c3_war_timer)
            wyn_gen_timer_stop(sc, static_cast<wyn_gen_timer *>(sc->sc_c3_war_timer));
        sc->sc_c3_war_active = 0;
        DbgPrint("%s: sc_c3_war_timer is stopped!!\n", __func__);
    }

    const bool reset_held = OS_SYNC_LOCK_WAIT(&sc->sc_reset_lock, __func__, __LINE__);
    // The chip reset of an open takes the hardware layer's one-shot extra
    // step (for the MAC revision that needs it).
    if (h && h->ops.wh_set_flag216)
        h->ops.wh_set_flag216(h);
    ULONG status = 0;
    // The reset takes a writable channel; with a copy, nothing it changes there reaches
    // sc_curchan.
    wyn_hal_channel cur = sc->sc_curchan;
    if (!hal_reset(sc, sc->sc_opmode, &cur, macmode, sc->sc_tx_chainmask, sc->sc_rx_chainmask, sc->sc_dev_param,
                   FALSE, &status, (sc->sc_flags & WYN_F_SCANNING) ? TRUE : FALSE)) {
        DbgPrint("%s: unable to reset hardware; hal status %u (freq %u flags 0x%x)\n", __func__,
                 static_cast<unsigned>(status), static_cast<unsigned>(sc->sc_curchan.freq),
                 static_cast<unsigned>(sc->sc_curchan.flags));
        // This exit comes before WYN_F_INVALID is cleared and sc_running is set, but the new
        // channel and chain masks stay stored.
        if (reset_held)
            OS_SYNC_UNLOCK(&sc->sc_reset_lock);
        return STATUS_UNSUCCESSFUL;
    }
    if (reset_held)
        OS_SYNC_UNLOCK(&sc->sc_reset_lock);

    wyn_update_txpow(sc, sc->sc_txpowlimit);
    sc->sc_imask = open_imask(sc);
    wyn_rfkill_open(sc);
    wyn_chan_mode_update(sc, &sc->sc_curchan);
    wyn_bus_pwrsave_config(sc, sc->sc_reg_parm.bus_pwrsave_off ? 0 : 1);
    sc->sc_flags &= ~WYN_F_INVALID;
    constexpr ULONG BOTH_RADIO = WYN_F_HW_RADIO_ON | WYN_F_SW_RADIO_ON;
    // Both radio bits must be set: with just one of them the comparison fails and 0 is passed.
    wyn_led_start_control(sc->sc_led, (sc->sc_flags & BOTH_RADIO) == BOTH_RADIO ? 1 : 0);

    // The target is initialised and told to receive before wyn_htc_startrecv enables the chip's
    // receive, with a settle time after each step.
    wmi_plain(sc, WMI_WYN_INIT_CMDID);
    wyn_wmi_start_recv(sc);
    stall_10ms();
    wyn_htc_startrecv(sc);
    stall_10ms();
    sc->sc_running = 1;
    sc->sc_opens++;
    return 0;
}
