// Capabilities, configuration by id, and the small device operations.
#include <cstring>
#include "lmac/dev/wyn_features.h"
#include "lmac/rate/wyn_rate.h"
#include "lmac/wyn_beacon.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_tx.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace {

// Chains of a three-bit mask; a single chain counts 1 whichever it is.
ULONG chain_count(ULONG mask) { return mask <= 7 ? (mask & 1) + (mask >> 1 & 1) + (mask >> 2 & 1) : 0; }

ULONG bit(ULONG word, ULONG b) { return (word & b) ? 1 : 0; }

// Serves plain words and atomic ones alike; on an atomic word each operator is a single update, so
// bits set by others at the same moment survive.
template <typename Word> void set_bit_if(Word *word, ULONG b, bool on)
{
    if (on)
        *word |= b;
    else
        *word &= ~b;
}

// Bits of a word other threads update at the same time: none of theirs lost.
void set_field(std::atomic<ULONG> *word, ULONG mask, ULONG value)
{
    // A failed exchange reloads old, so the new value is worked out again from what is there now.
    // Clearing and setting go in together, so no reader sees a multi-bit field briefly at zero.
    ULONG old = word->load();
    while (!word->compare_exchange_weak(old, (old & ~mask) | value))
        ;
}

// Counts the chains of the mask the hardware layer reports; the driver's own mask is compared and
// a difference is logged. A reported 5 against 7 here logs the mismatch and returns 2.
ULONG chains_cap(wyn_softc *sc, ULONG cap, UCHAR mine, const char *fmt)
{
    ULONG m = hal_cap_value(sc, cap);
    if (m != mine)
        DbgPrint(fmt, __func__, __LINE__, static_cast<int>(m), static_cast<int>(mine));
    return chain_count(m);
}

// A call is more than a look. The base 0x51 gains 2 if the pin fired since the last report, a mark
// this call uses up, and 8 if the level is not 0, giving 0x51, 0x53, 0x59 or 0x5b. A pin at 0 gets
// interrupt setting 0 and is armed for wyn_check_gpio_event.
ULONG gpio_event_state(wyn_softc *sc)
{
    const wyn_reg_parm &rp = sc->sc_reg_parm;
    if (!rp.gpio_pin || !(hal_cap_present(sc, 63) || rp.gpio_force))
        return 0;
    ULONG v = 0x51;
    if (sc->sc_flags3 & WYN_F3_GPIO_FIRED)
        v += 2;
    sc->sc_flags3 &= ~WYN_F3_GPIO_FIRED;
    wyn_hal *h = sc->sc_hal;
    ULONG level = h && h->ops.wh_gpio_get ? h->ops.wh_gpio_get(h, rp.gpio_pin) : 1;
    if (level == 0) {
        if (h && h->ops.wh_gpio_set_intr)
            h->ops.wh_gpio_set_intr(h, rp.gpio_pin, 0);
        sc->sc_flags2 |= WYN_F2_GPIO_ARMED;
    } else {
        v += 8;
    }
    return v;
}

} // namespace

// Answers by id from capability queries, stored flag bits or driver fields. An unknown id gives 0,
// which looks the same as an absent feature. Id 27 is not a pure query: it consumes the fired mark
// and may arm the pin.
ULONG wyn_get_caps(wyn_softc *sc, ULONG id)
{
    switch (id) {
    case 0: return hal_cap_present(sc, 14);
    case 1: return hal_cap_present(sc, 13);
    case 2: return 0;
    // Returns the surviving bits of 0x22, not a plain 1, so test it for non-zero.
    case 3: return sc->sc_hal ? wyn_hal_get_wireless_modes(sc->sc_hal, static_cast<USHORT>(sc->sc_config.country_code)) & 0x22 : 0;
    case 4: return hal_cap_present(sc, 21);
    case 5: return (sc->sc_flags & WYN_F_CAP16) || hal_cap_present(sc, 15) ? 1 : 0;
    case 6: return bit(sc->sc_flags, WYN_F_CAP5_ON);
    case 7: return bit(sc->sc_flags, WYN_F_BSSID_MASK);
    case 8: return hal_cap_present(sc, 3);
    case 9: return hal_cap_present(sc, 19, 1);
    case 10: return hal_cap_present(sc, 22);
    case 11: return bit(sc->sc_flags, WYN_F_WME_QUEUES);
    case 12: return bit(sc->sc_flags2, WYN_F2_CAP30);
    case 13: return bit(sc->sc_flags2, WYN_F2_CAP96);
    case 14: return (sc->sc_flags2 & WYN_F2_CAP58) >> WYN_F2_CAP58_SHIFT;
    case 15: return bit(sc->sc_flags2, WYN_F2_CAP59);
    case 16: return bit(sc->sc_flags3, WYN_F3_LDPC);
    case 17: return hal_cap_present(sc, 43);
    case 18: return hal_cap_present(sc, 47);
    case 19: return hal_cap_present(sc, 49);
    case 20: return bit(sc->sc_flags2, WYN_F2_SWRETRY);
    case 21: return bit(sc->sc_flags2, WYN_F2_UAPSD_QUEUE);
    case 22:
        return chains_cap(sc, 33, sc->sc_tx_chainmask, "%s[%d] tx chainmask mismatch actual %d sc_chainmak %d\n");
    case 23:
        return chains_cap(sc, 34, sc->sc_rx_chainmask, "%s[%d] rx chainmask mismatch actual %d sc_chainmak %d\n");
    case 24: return sc->sc_rx_chainmask;
    case 25: return sc->sc_tx_chainmask;
    case 26: return hal_cap_present(sc, 61);
    case 27: return gpio_event_state(sc);
    case 28: return hal_cap_present(sc, 75);
    case 29: return hal_cap_present(sc, 64);
    case 30: return hal_cap_present(sc, 67);
    case 31: return hal_cap_present(sc, 72);
    case 32: return hal_cap_value(sc, 71);
    case 33: return hal_cap_present(sc, 98);
    case 34: return hal_cap_value(sc, 94);
    case 35: return static_cast<ULONG>(hal_get_capability(sc, 108, 0, nullptr));
    case 36: return bit(sc->sc_hwcap_ext, 1);
    case 37: return hal_cap_value(sc, 114);
    case 38: return hal_cap_value(sc, 115);
    case 39: return hal_get_version(sc, 1) > 0x7F ? 1 : 0;
    default: return 0;
    }
}

// The sequence-gap ids 22 and 23.
static int rb_set(wyn_softc *sc, ULONG id, ULONG v)
{
    // The two ids exclude each other: sc_rb_mode is 0 for neither, 2 for id 22 and 1 for id 23.
    // From mode 0, id 22 with 1 gives 2; id 23 is then refused until id 22 has been set to 0.
    if (!sc->sc_rb_present)
        return -1;
    if (id == 22) {
        // Repeating the present setting, 0 or 1, is refused with -1 as well, so the workaround
        // call below is not made again for it.
        if (sc->sc_rb_mode == 1 || v == (sc->sc_rb_mode >> 1 & 1))
            return -1;
        sc->sc_rb_mode = v ? 2 : 0;
        wyn_rb_set_workaround(sc, v ? 1 : 0);
        return 0;
    }
    if (sc->sc_rb_mode == 2 || v == (sc->sc_rb_mode & 1))
        return -1;
    sc->sc_rb_mode = v ? 1 : 0;
    return 0;
}

// Writes *value after a known id was found, so a failed call leaves the caller's word alone. A
// missing hardware routine is no failure: ids 21 and 64 to 67 then read 0.
int wyn_get_config(wyn_softc *sc, ULONG id, ULONG *value)
{
    if (!sc || !value)
        return -1;
    wyn_config &c = sc->sc_config;
    wyn_hal *h = sc->sc_hal;
    ULONG v = 0;
    switch (id) {
    case 1: v = c.txchainmask; break;
    case 2: v = c.rxchainmask; break;
    case 3: v = c.txchainmasklegacy; break;
    case 4: v = c.rxchainmasklegacy; break;
    case 5: v = c.chainmask_sel; break;
    case 6: v = bit(sc->sc_flags, WYN_F_TXAGGR); break;
    case 7: v = c.ampdu_limit; break;
    case 8: v = c.ampdu_subframes; break;
    case 9: case 10: case 11: v = c.txrs[id - 9]; break;
    case 12: v = c.txpowlimit2G; break;
    case 13: v = c.txpowlimit5G; break;
    case 14: v = c.txpow_override; break;
    case 15: v = c.cfg15; break;
    case 16: v = c.cfg16; break;
    case 17: v = sc->sc_bstuck_noreset; break;
    case 18: v = c.cabq_readytime; break;
    case 19: v = static_cast<ULONG>(sc->sc_debug_mask); break;
    case 20: v = c.txpow_scale; break;
    case 21: v = h && h->ops.wh_get_ack_timeout ? h->ops.wh_get_ack_timeout(h) : 0; break;
    // Mode 2 reads as 1 under id 22 and 0 under id 23; mode 1 reads the other way round.
    case 22: v = sc->sc_rb_mode >> 1 & 1; break;
    case 23: v = sc->sc_rb_mode & 1; break;
    case 24: v = sc->sc_rb_timeout; break;
    case 25: v = sc->sc_rb_threshold; break;
    case 26: v = bit(sc->sc_flags2, WYN_F2_BIT9); break;
    case 30: v = (sc->sc_flags2 & WYN_F2_CAP58) >> WYN_F2_CAP58_SHIFT; break;
    case 31: v = bit(sc->sc_flags2, WYN_F2_CAP59); break;
    case 32: v = bit(sc->sc_flags3, WYN_F3_LDPC); break;
    case 33: v = sc->sc_cfg33; break;
    case 34: v = sc->sc_cfg34; break;
    case 35: v = hal_cap_value(sc, 65); break;
    case 36: v = hal_cap_value(sc, 66); break;
    case 37: v = sc->sc_reg_parm.led_cfg37; break;
    case 38: v = sc->sc_reg_parm.led_cfg38; break;
    case 64: case 65: case 66: case 67:
        v = h && h->ops.nop130 ? static_cast<ULONG>(h->ops.nop130(h, id - 64)) : 0;
        break;
    case 69: v = sc->sc_reg_parm.cfg69; break;
    case 71: v = hal_cap_value(sc, 109); break;
    default: return -1;
    }
    *value = v;
    return 0;
}

// Takes the value through the pointer and does not write it back. Narrow fields keep the low bits:
// 0x101 given to a UCHAR field is stored as 1. Some ids are stored and nothing more, others act at
// once, and a missing hardware routine still returns 0.
int wyn_set_config(wyn_softc *sc, ULONG id, ULONG *value)
{
    if (!sc || !value)
        return -1;
    wyn_config &c = sc->sc_config;
    wyn_hal *h = sc->sc_hal;
    const wyn_dev_callbacks *cb = sc->sc_ieee_ops;
    ULONG v = *value;
    switch (id) {
    case 1: {
        // Zero selects the full mask the hardware layer reports; another value is cut down to it.
        // With a reported 3, 0 stores 3 and 6 stores 2.
        ULONG m = hal_cap_value(sc, 33);
        c.txchainmask = static_cast<UCHAR>(v ? (v & m) : m);
        break;
    }
    case 2: {
        ULONG m = hal_cap_value(sc, 34);
        c.rxchainmask = static_cast<UCHAR>(v ? (v & m) : m);
        break;
    }
    case 3: c.txchainmasklegacy = static_cast<UCHAR>(v); break;
    case 4: c.rxchainmasklegacy = static_cast<UCHAR>(v); break;
    case 5: c.chainmask_sel = static_cast<UCHAR>(v); break;
    case 6: set_bit_if(&sc->sc_flags, WYN_F_TXAGGR, v & 1); break;
    case 7: c.ampdu_limit = v; break;
    case 8: c.ampdu_subframes = v; break;
    case 9: case 10: case 11: c.txrs[id - 9] = v; break;
    case 12:
        // 63 is the highest limit taken. The value is stored here and reaches the hardware at a
        // later wyn_update_txpow on this band, provided no override is set.
        if (v >= 64)
            return -1;
        c.txpowlimit2G = static_cast<USHORT>(v);
        break;
    case 13:
        if (v >= 64)
            return -1;
        c.txpowlimit5G = static_cast<USHORT>(v);
        break;
    case 14: c.txpow_override = static_cast<USHORT>(v); break;
    case 15: c.cfg15 = static_cast<UCHAR>(v); break;
    case 16: c.cfg16 = static_cast<UCHAR>(v); break;
    case 17: sc->sc_bstuck_noreset = static_cast<UCHAR>(v); break;
    case 18:
        c.cabq_readytime = static_cast<UCHAR>(v);
        wyn_cabq_config(sc);
        break;
    case 19:
        // The setting has 32 bits and the mask more; the upper half is kept.
        sc->sc_debug_mask = (sc->sc_debug_mask & ~0xFFFFFFFFull) | v;
        break;
    case 20:
        c.txpow_scale = static_cast<USHORT>(v);
        // Must follow the store, since it pushes the stored scale to the hardware.
        wyn_update_txpow_scale(sc);
        break;
    case 21:
        if (h && h->ops.wh_set_ack_timeout)
            h->ops.wh_set_ack_timeout(h, v);
        break;
    case 22: case 23:
        return rb_set(sc, id, v);
    case 24: sc->sc_rb_timeout = static_cast<USHORT>(v); break;
    case 25: sc->sc_rb_threshold = static_cast<UCHAR>(v); break;
    case 26: set_bit_if(&sc->sc_flags2, WYN_F2_BIT9, v & 1); break;
    case 30:
        // Cut to two bits before the shift so that a larger value cannot spill into neighbouring
        // flags: 5 is stored as 1. The last argument of stbc_config tells this setting, 0, from
        // that of id 31, 1.
        set_field(&sc->sc_flags2, WYN_F2_CAP58, (v & 3) << WYN_F2_CAP58_SHIFT);
        if (cb && cb->stbc_config)
            cb->stbc_config(sc->sc_ieee, v & 3, 0);
        break;
    case 31:
        set_bit_if(&sc->sc_flags2, WYN_F2_CAP59, v & 1);
        if (cb && cb->stbc_config)
            cb->stbc_config(sc->sc_ieee, v & 1, 1);
        break;
    case 32:
        set_bit_if(&sc->sc_flags3, WYN_F3_LDPC, v & 1);
        if (cb && cb->ldpc_config)
            cb->ldpc_config(sc->sc_ieee, v & 1);
        break;
    case 33: sc->sc_cfg33 = static_cast<UCHAR>(v); break;
    case 34: sc->sc_cfg34 = v; break;
    // 37 the LED mode, 38 the swap of the link and activity LEDs.
    case 37:
        // Kept twice, and wyn_get_config reads this copy. Both are set before wyn_led_reconfig so
        // that they agree when it runs; the same goes for id 38.
        sc->sc_reg_parm.led_cfg37 = static_cast<UCHAR>(v);
        sc->sc_reg_parm.led.mode = static_cast<UCHAR>(v);
        wyn_led_reconfig(sc);
        break;
    case 38:
        sc->sc_reg_parm.led_cfg38 = static_cast<UCHAR>(v);
        sc->sc_reg_parm.led.swap = static_cast<UCHAR>(v);
        wyn_led_reconfig(sc);
        break;
    case 64: case 65: case 66: case 67:
        if (h && h->ops.nop129)
            h->ops.nop129(h, id - 64, v);
        break;
    case 69: sc->sc_reg_parm.cfg69 = v; break;
    default: return -1;
    }
    return 0;
}

// Writes the scale when it differs and then reads it back, so the configuration holds the value
// the hardware layer reports. The reset is asked for even when the scale was already right.
void wyn_update_txpow_scale(wyn_softc *sc)
{
    ULONG cur = hal_cap_value(sc, 15, 3);
    if (cur != sc->sc_config.txpow_scale) {
        hal_set_capability(sc, 15, 3, sc->sc_config.txpow_scale);
        sc->sc_config.txpow_scale = static_cast<USHORT>(hal_cap_value(sc, 15, 3));
    }
    wyn_schedule_reset(sc);
}

// Types 0 to 4 are shifted up by one, so type 0 asks for version item 1. Type 5 gives the mode
// number of the current channel, and larger types give 0.
ULONG wyn_get_hw_info(wyn_softc *sc, ULONG type)
{
    if (type <= 4)
        return hal_get_version(sc, type + 1);
    if (type == 5)
        return wyn_chan2mode(&sc->sc_curchan);
    return 0;
}

int wyn_hal_cap_supported(wyn_softc *sc, ULONG cipher) { return hal_cap_present(sc, 1, cipher) ? 1 : 0; }

int wyn_set_opmode(wyn_softc *sc, ULONG mode)
{
    // Setting the same mode again costs no beacon change or reset. The new mode is stored first,
    // so the work that follows finds it.
    if (mode != sc->sc_opmode) {
        sc->sc_opmode = mode;
        wyn_beacon_config(sc, 3, 255);
        wyn_schedule_reset(sc);
    }
    return 0;
}

void wyn_schedule_reset(wyn_softc *sc)
{
    if (!sc)
        return;
    // Counted before it is scheduled, so the reset finds this request already in the count.
    InterlockedIncrement(&sc->sc_reset_asks);
    wyn_os_schedule_reset(sc);
}

// None while a failed retune left the radio where nobody can tell.
const wyn_hal_channel *wyn_get_current_channel(wyn_softc *sc)
{
    return (sc->sc_flags & WYN_F_INVALID) || hal_channel_unsure(sc) ? nullptr : &sc->sc_curchan;
}

void wyn_led_scan_start_op(wyn_softc *sc) { wyn_led_scan_start(sc->sc_led); }
void wyn_led_scan_end_op(wyn_softc *sc) { wyn_led_scan_end(sc->sc_led); }
void wyn_led_connect_state_op(wyn_softc *sc, int state) { wyn_led_update_state(sc->sc_led, state); }
int wyn_led_gpio_set_op(wyn_softc *sc, int on) { return wyn_led_gpio_set(sc->sc_led, on); }
void wyn_led_suspend_op(wyn_softc *sc) { wyn_led_suspend(sc); }
int wyn_led_set_blink_op(wyn_softc *sc, ULONG led, ULONG flag, USHORT v0, USHORT v1, USHORT v2)
{
    // An index past the three LEDs switches the custom pattern off.
    wyn_led_set_blink_params(sc->sc_led, led, flag, v0, v1, v2);
    return 0;
}
int wyn_led_get_blink_op(wyn_softc *sc, ULONG led, ULONG *flag, USHORT *v0, USHORT *v1, USHORT *v2)
{
    return wyn_led_get_blink_params(sc->sc_led, led, flag, v0, v1, v2) ? 0 : static_cast<int>(STATUS_INVALID_PARAMETER);
}

PVOID wyn_map_handle(wyn_softc *sc) { return sc; }
PVOID wyn_return_first_arg(wyn_softc *sc) { return sc; }
PVOID wyn_return_arg(PVOID value) { return value; }

// Stores the opposite of what wyn_rfkill_radio_off says and returns it, so 1 means the radio is
// not switched off.
int wyn_update_rfkill_state(wyn_softc *sc)
{
    set_bit_if(&sc->sc_flags, WYN_F_HW_RADIO_ON, !wyn_rfkill_radio_off(sc));
    return bit(sc->sc_flags, WYN_F_HW_RADIO_ON);
}

// Second half of the exchange begun by gpio_event_state. That one arms a pin found at 0; this one,
// on a later call, sees it leave 0, marks it fired and disarms it, so one arming gives one firing.
void wyn_check_gpio_event(wyn_softc *sc)
{
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_pa_cal_tick)
        h->ops.wh_pa_cal_tick(h, sc->sc_gpio_state & 1);
    const wyn_reg_parm &rp = sc->sc_reg_parm;
    if (!(sc->sc_flags2 & WYN_F2_GPIO_ARMED) || !h || !h->ops.wh_gpio_get)
        return;
    ULONG level = h->ops.wh_gpio_get(h, rp.gpio_pin);
    // A reading with all bits set is not taken as a pin level; the pin then stays armed for the
    // next call.
    if (level != 0 && level != 0xffffffff) {
        sc->sc_flags3 |= WYN_F3_GPIO_FIRED;
        if (h->ops.wh_gpio_set_intr)
            h->ops.wh_gpio_set_intr(h, rp.gpio_pin, 2);
        sc->sc_flags2 &= ~WYN_F2_GPIO_ARMED;
    }
}

// With flag set the hardware layer may impose other chain masks for the channel; with flag 0 the
// configured ones return. If tx 3 is configured and flag 1 yields 1, both tx settings become 1
// while 3 stays saved; a call with flag 0 that reports a change brings 3 back.
int wyn_update_chainmask_for_channel(wyn_softc *sc, int flag)
{
    wyn_config &c = sc->sc_config;
    UCHAR *saved = sc->sc_saved_chainmask;
    // The first slot tells whether a copy is held. While it is, a further call must not save
    // again, or the imposed masks would replace the configured ones.
    if (!saved[0]) {
        saved[0] = 1;
        saved[1] = c.txchainmask;
        saved[2] = c.rxchainmask;
        saved[3] = c.txchainmasklegacy;
        saved[4] = c.rxchainmasklegacy;
    }
    wyn_hal *h = sc->sc_hal;
    ULONG changed = 0;
    if (!h || !h->ops.wh_chainmask_for_channel ||
        !h->ops.wh_chainmask_for_channel(h, static_cast<ULONG>(flag), sc->sc_curchan.freq, &sc->sc_tx_chainmask,
                                         &sc->sc_rx_chainmask, &changed))
        return STATUS_UNSUCCESSFUL;
    if (changed) {
        if (flag) {
            c.txchainmask = c.txchainmasklegacy = sc->sc_tx_chainmask;
            c.rxchainmask = c.rxchainmasklegacy = sc->sc_rx_chainmask;
        } else {
            c.txchainmask = saved[1];
            c.rxchainmask = saved[2];
            c.txchainmasklegacy = saved[3];
            c.rxchainmasklegacy = saved[4];
            // Drops the copy, so that the next call saves whatever is configured then.
            saved[0] = 0;
        }
    }
    wyn_schedule_reset(sc);
    return 0;
}

UCHAR wyn_get_dev_param(wyn_softc *sc) { return sc->sc_rx_dev_param; }
UCHAR wyn_get_defantenna(wyn_softc *sc) { return sc->sc_defant; }

SHORT wyn_get_chan_value(wyn_softc *sc, ULONG freq, ULONG flags)
{
    wyn_hal_channel ch{static_cast<USHORT>(freq), flags, 0};
    return sc->sc_hal ? wh_get_chan_noise(sc->sc_hal, &ch) : 0;
}

int wyn_get_chan_chain_values(wyn_softc *sc, ULONG freq, ULONG flags, SHORT values[6])
{
    if (!values)
        return 0;
    wyn_hal_channel ch{static_cast<USHORT>(freq), flags, 0};
    return hal_get_chan_chain_values(sc, &ch, values);
}

// A query goes straight through; a change is made with the chip awake, hence the wake and the
// matching release.
int wyn_set_sel_evm(wyn_softc *sc, ULONG value, int query)
{
    if (query)
        return hal_set_sel_evm(sc, value, query);
    wyn_power_wake(sc);
    int r = hal_set_sel_evm(sc, value, query);
    wyn_power_release(sc);
    return r;
}

// Without reset it configures the host interface and stops. With it, the chip is also reset on the
// given channel while the power-save state is 0. A failed reset is logged and the result is still
// 0, so the return value does not report it.
int wyn_do_pwrworkaround(wyn_softc *sc, ULONG freq, ULONG flags, int reset)
{
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_config_host_if)
        h->ops.wh_config_host_if(h, 0, 0);
    if (!reset)
        return 0;
    // Remembered before the state is forced to 0, because it is put back after the reset.
    ULONG was = sc->sc_pwrsave.state;
    wyn_pwrsave_set_state(sc, 0);
    wyn_hal_channel ch{static_cast<USHORT>(freq), flags, 0};
    ULONG status = 0;
    ULONG macmode = sc->sc_ieee_ops && sc->sc_ieee_ops->cwm_macmode ? sc->sc_ieee_ops->cwm_macmode(sc->sc_ieee) : 0;
    if (!hal_reset(sc, sc->sc_opmode, &ch, macmode, sc->sc_tx_chainmask, sc->sc_rx_chainmask, 0, FALSE, &status,
                   (sc->sc_flags & WYN_F_SCANNING) ? TRUE : FALSE))
        DbgPrint("%s: unable to reset hardware; hal status %u\n", __func__, static_cast<unsigned>(status));
    if (OS_SYNC_LOCK(&sc->sc_pwrsave_lock, __func__, __LINE__) == OS_LOCK_HELD) {
        wyn_pwrsave_set_state(sc, was);
        OS_SYNC_UNLOCK(&sc->sc_pwrsave_lock);
    }
    return 0;
}

// A param other than 4 or 5 succeeds without writing *out, so a caller should set it beforehand.
int wyn_txq_get_param(wyn_softc *sc, ULONG qnum, ULONG param, ULONG *out)
{
    wyn_hal_txq_info qi;
    std::memset(&qi, 0, sizeof qi);
    if (!out || !hal_get_txq_props(sc, qnum, &qi))
        return STATUS_UNSUCCESSFUL;
    if (param == 4)
        *out = qi.short_retry;
    else if (param == 5)
        *out = qi.long_retry;
    return 0;
}

int wyn_txq_set_param(wyn_softc *sc, ULONG qnum, ULONG param, ULONG value)
{
    // Fields the operation does not set keep the queue's current values.
    wyn_hal_txq_info qi;
    std::memset(&qi, 0, sizeof qi);
    if (!hal_get_txq_props(sc, qnum, &qi))
        return STATUS_UNSUCCESSFUL;
    // 0xFFFF stands for no change: param 4 with value 7 sends short_retry 7 and leaves long_retry
    // alone. A param other than 4 or 5 changes neither.
    qi.short_retry = param == 4 ? static_cast<USHORT>(value) : 0xFFFF;
    qi.long_retry = param == 5 ? static_cast<USHORT>(value) : 0xFFFF;
    qi.cbr_period = qi.cbr_overflow = qi.burst_time = qi.ready_time = 0xFFFF;
    return hal_set_txq_props(sc, qnum, &qi) ? 0 : STATUS_UNSUCCESSFUL;
}

void wyn_set_hw_cap5(wyn_softc *sc, ULONG value)
{
    hal_set_capability(sc, 5, 1, value);
    // A copy for wyn_get_caps id 6, which answers from the flag without asking the hardware.
    set_bit_if(&sc->sc_flags, WYN_F_CAP5_ON, value & 1);
}

// Changes both the mask in use and the configured one, then the chain count that must match them.
// The count comes from the table if there is one, else from the low three bits: 5 gives 2.
void wyn_set_tx_chainmask(wyn_softc *sc, UCHAR mask)
{
    sc->sc_tx_chainmask = sc->sc_config.txchainmask = mask;
    sc->sc_tx_chainnum = sc->sc_chainnum_tbl ? sc->sc_chainnum_tbl[mask & 7] : static_cast<UCHAR>(chain_count(mask & 7));
    wyn_dprintf("%s[%d] sc->sc_config.txchainmask %d mask %d\n", __func__, __LINE__, sc->sc_config.txchainmask, mask);
}

// Replaces the mask in use but stores it in the legacy setting, so the regular rxchainmask stays
// as it was.
void wyn_set_rx_chainmask_legacy(wyn_softc *sc, UCHAR mask)
{
    sc->sc_rx_chainmask = sc->sc_config.rxchainmasklegacy = mask;
    sc->sc_rx_chainnum = static_cast<UCHAR>(chain_count(mask & 7));
}

void wyn_set_tx_chainmask_legacy(wyn_softc *sc, UCHAR mask)
{
    sc->sc_tx_chainmask = sc->sc_config.txchainmasklegacy = mask;
    sc->sc_tx_chainnum = static_cast<UCHAR>(chain_count(mask & 7));
}

// The same reading that wyn_update_txpow passes on as readback; the result is the query's status,
// and the value goes to *out.
int wyn_get_cap15(wyn_softc *sc, ULONG *out) { return hal_get_capability(sc, 15, 2, out); }

int wyn_get_diag_state(wyn_softc *sc, ULONG value, PVOID out, ULONG *out_size)
{
    // Request 17 takes a 2-byte EEPROM word address; a wider value names no word.
    if (value > 0xffff)
        return 0;
    // Low byte first, whatever the machine's byte order: 0x1234 goes out as 34 12.
    const UCHAR in[2] = {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8)};
    return hal_get_diag_state(sc, 17, in, sizeof in, out, out_size);
}

void wyn_printreg(wyn_softc *sc, ULONG what)
{
    wyn_power_wake(sc);
    if (what == 1) {
        ULONG arg = 0x80000000;
        hal_get_diag_state(sc, 27, &arg, sizeof arg, nullptr, nullptr);
    }
    wyn_power_release(sc);
}

ULONG wyn_get_mfp_mode(wyn_softc *sc)
{
    ULONG v = hal_cap_value(sc, 70);
    return v <= 2 ? v : 0;
}

void wyn_set_uapsd_pending(wyn_softc *sc)
{
    if (sc)
        sc->sc_uapsd_pending = 1;
}

// No receive descriptor block is allocated on this adapter's HTC road.
void wyn_rx_cleanup2(wyn_softc *) {}

// Returns the flag as it was before the call, so a caller can restore it later; a non-zero value
// is stored as 1.
int wyn_get_set_dev_flag(wyn_softc *sc, int value, int query_only)
{
    int old = sc->sc_dev_flag & 1;
    if (!query_only)
        sc->sc_dev_flag = value ? 1 : 0;
    return old;
}

// Members 144, 146, 147 and 149 are empty in both families: guarded, never called.
int wyn_get_hw_value144(wyn_softc *sc, ULONG *out)
{
    if (!(sc->sc_flags3 & WYN_F3_PERIODIC) || !out)
        return 0;
    wyn_hal *h = sc->sc_hal;
    // The array starts at member 141, so member 144 is entry 3. The cast must match the arguments
    // that member takes.
    if (!h || !h->ops.null141[144 - 141])
        return 0;
    using fn = ULONG (*)(wyn_hal *);
    *out = reinterpret_cast<fn>(h->ops.null141[144 - 141])(h);
    return 1;
}

void wyn_hal_call146(wyn_softc *sc, ULONG a, ULONG b, ULONG c, ULONG d)
{
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.null141[146 - 141])
        reinterpret_cast<void (*)(wyn_hal *, ULONG, ULONG, ULONG, ULONG)>(h->ops.null141[146 - 141])(h, a, b, c, d);
}

void wyn_hal_set_flag147(wyn_softc *sc, ULONG on)
{
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.null141[147 - 141])
        reinterpret_cast<void (*)(wyn_hal *, ULONG)>(h->ops.null141[147 - 141])(h, on ? 1 : 0);
}

void wyn_hal_call149(wyn_softc *sc, ULONG a, ULONG b)
{
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.null141[149 - 141])
        reinterpret_cast<void (*)(wyn_hal *, ULONG, ULONG)>(h->ops.null141[149 - 141])(h, a, b);
}

int wyn_set_rx_seq_workaround(wyn_softc *sc, ULONG on)
{
    wyn_hal *h = sc->sc_hal;
    return h && h->ops.wh_set_rx_seq_workaround ? h->ops.wh_set_rx_seq_workaround(h, on) : 0;
}

void wyn_set_flag_bit14(wyn_softc *sc, ULONG value) { set_bit_if(&sc->sc_flags3, WYN_F3_BIT14, value & 1); }

int wyn_hal_set_bool_option(wyn_softc *sc, ULONG value)
{
    return sc->sc_hal ? wh_set_pcu_option(sc->sc_hal, value) : static_cast<int>(WH_STATUS_INVALID_ARG);
}

// Counts how often the flag went from clear to set; repeated calls while it is set add nothing.
// wyn_clear_flag_bit19_count counts the way back in the same manner.
void wyn_set_flag_bit19_count(wyn_softc *sc)
{
    if (!(sc->sc_flags & WYN_F_BIT19)) {
        sc->sc_flags |= WYN_F_BIT19;
        sc->sc_flag19_set_count++;
    }
}

void wyn_clear_flag_bit19_count(wyn_softc *sc)
{
    if (sc->sc_flags & WYN_F_BIT19) {
        sc->sc_flags &= ~WYN_F_BIT19;
        sc->sc_flag19_clear_count++;
    }
}

ULONG wyn_get_cap39(wyn_softc *sc) { return wyn_get_caps(sc, 39); }

// Hands the channel to a lookup and stores nothing itself. 0 also comes back when the hardware
// layer, the channel or the routine is absent.
int wyn_hal_set_value228(wyn_softc *sc, const wyn_hal_channel *chan)
{
    wyn_hal *h = sc->sc_hal;
    return h && chan && h->ops.wh_channel_is_listed ? h->ops.wh_channel_is_listed(h, chan) : 0;
}

void wyn_set_upper_ctx_word(wyn_softc *sc, ULONG value)
{
    if (sc)
        sc->sc_skip_same_chan = static_cast<UCHAR>(value & 0xFF);
}

// In an 802.11 management frame the plain header takes 24 bytes, then come the category and, at
// index 25, the action code, so 26 bytes is the least that can be judged. 0xd0 is Action and 0xe0
// is Action No Ack.
bool wyn_is_timestamped_action(const UCHAR *frame, ULONG len)
{
    if (!frame || len < 26)
        return false;
    UCHAR type = frame[0] & 0xf0;
    return (type == 0xd0 || type == 0xe0) && (frame[25] == 5 || frame[25] == 6);
}
