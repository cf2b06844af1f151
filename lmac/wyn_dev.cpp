// The lower MAC's device: attach over the hardware layer, detach, stop, the
// bridge-facing open and wake-on-WLAN bookkeeping, the WMI commands of the
// bring-up and the HTC receive road up to the receive tasklet.
#include "lmac/wyn_dev.h"
#include <cstring>
#include "hal/wyn_hal.h"
#include "hal/wyn_hal_regtables.h"
#include "htc/htc/wmi.h"
#include "lmac/dev/wyn_features.h"
#include "lmac/rate/wyn_rate.h"
#include "lmac/wyn_beacon.h"
#include "lmac/wyn_defer_call.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_rx_desc.h"
#include "lmac/wyn_tx.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis_config.h"
#include "platform/ndis_errlog.h"

namespace {

// Returned by wyn_dev_attach when wyn_rate_attach gives no record. Its top bit is clear, so
// NT_SUCCESS would count it as success; a caller has to compare the attach result with 0.
constexpr ULONG STATUS_RATE_ATTACH_FAILED = 0x3FFFFFFF;
constexpr ULONG WYN_MODE_HALF_RATE = 0x200;
constexpr ULONG WYN_MODE_QUARTER_RATE = 0x400;
// 600000 ms, so the periodic maintenance runs once every ten minutes.
constexpr ULONG PERIODIC_MS = 600000;

// Number of set bits of each three-bit chain mask.
const UCHAR g_chainnum[8] = {0, 1, 1, 2, 1, 2, 2, 3};

ULONG le32(const UCHAR *p)
{
    // Built byte by byte, low byte first, so p needs no alignment: the bytes 10 27 00 00 (hex)
    // give 0x2710, which is 10000. Each byte is widened before its shift, which keeps the top byte
    // from being shifted into the sign bit of an int.
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
           static_cast<ULONG>(p[3]) << 24;
}


template <typename Word> void set_bit_if(Word *word, ULONG bit, bool on)
{
    // Writes the bit both ways: a setting that is off clears a bit set earlier instead of leaving
    // it. The other bits of the word keep their values.
    if (on)
        *word |= bit;
    else
        *word &= ~bit;
}

// One shot: clears its byte and stops.
int up_beacon_timer_cb(PVOID arg)
{
    static_cast<wyn_softc *>(arg)->sc_up_beacon_pending = 0;
    return 1;
}

// Both families leave the periodic-maintenance member (151) empty; a
// hardware layer that reports capability 98 supplies it.
int periodic_timer_cb(PVOID arg)
{
    auto *sc = static_cast<wyn_softc *>(arg);
    wyn_hal *h = sc->sc_hal;
    // null141 holds the table's members from number 141 on, so member 151 is its entry 10. The
    // slot is untyped and is cast to the one signature used here, a call that takes the hardware
    // layer and returns nothing.
    if (h && h->ops.null141[151 - 141])
        reinterpret_cast<void (*)(wyn_hal *)>(h->ops.null141[151 - 141])(h);
    wyn_timer_set_period(&sc->sc_periodic_timer, PERIODIC_MS);
    // Returning 0 keeps the timer running, where up_beacon_timer_cb returns 1 to stop after one
    // expiry.
    return 0;
}

// The C3 workaround's timer only keeps the firmware waking: its expiries
// need nothing of the host.
void c3_war_noop(PVOID) {}

void c3_war_timer_free(wyn_softc *sc)
{
    // Both callers, attach_unwind and wyn_dev_detach, come here before wyn_gen_timer_table_free,
    // so the timer is given back while the generic timer table still exists. A device that never
    // got the timer has a null pointer and skips the call.
    if (sc->sc_c3_war_timer)
        wyn_gen_timer_free(sc, static_cast<wyn_gen_timer *>(sc->sc_c3_war_timer));
    sc->sc_c3_war_timer = nullptr;
    sc->sc_c3_war_active = 0;
}

int timer1ms_cb(PVOID arg)
{
    // The count starts again from zero at every expiry, so sc_c3_count covers one period of this
    // timer at most.
    static_cast<wyn_softc *>(arg)->sc_c3_count = 0;
    return 0;
}

bool mac_override_usable(const UCHAR m[6])
{
    static const UCHAR zero[6] = {}, bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // An override must be unicast (bit 0 of the first octet clear) and locally administered (bit 1
    // set). A first octet of 0x02 passes, 0x00 fails for want of bit 1, and 0x03 fails as
    // multicast. A configuration without an address decodes to zeros and leaves the chip's own
    // address in force.
    return std::memcmp(m, zero, 6) != 0 && !(m[0] & 1) && std::memcmp(m, bcast, 6) != 0 && (m[0] & 2);
}

// wyn_tx_setup_dataqs: BE first; when a later one fails BK, VI and VO share BE's queue.
bool tx_setup_dataqs(wyn_softc *sc)
{
    // The BE queue is the one the others fall back on, so its failure is the only one that fails
    // the whole setup and with it the attach.
    if (!wyn_tx_setup_ac(sc, 1)) {
        DbgPrint("unable to setup xmit queue for BE traffic!\n");
        return false;
    }
    static const ULONG order[3] = {0, 2, 3};
    bool all = true;
    for (ULONG ac : order)
        if (!wyn_tx_setup_ac(sc, ac)) {
            // Stops at the first failure: the queue types after it keep the -1 that wyn_dev_attach
            // stored, which the release loop below relies on.
            all = false;
            break;
        }
    if (!all) {
        // Type 3 is set up last, so when something failed it has no queue to give back. If type 2
        // failed, its entry is still -1 and is passed over, and type 0's queue is released. The
        // comparison with entry 1 keeps BE's queue from being released through a shared number.
        for (ULONG ac : {2u, 0u}) {
            int q = sc->sc_haltype2q[ac];
            if (q >= 0 && q != sc->sc_haltype2q[1] && (sc->sc_txqsetup & (1u << q)))
                wyn_txq_release(sc, &sc->sc_txq[q]);
        }
        // With one shared queue the device still works, so this counts as success.
        // WYN_F_WME_QUEUES stays clear and no UAPSD queue is requested, which is how later code
        // can tell the two outcomes apart.
        sc->sc_haltype2q[0] = sc->sc_haltype2q[2] = sc->sc_haltype2q[3] = sc->sc_haltype2q[1];
        return true;
    }
    sc->sc_flags |= WYN_F_WME_QUEUES;
    // The UAPSD queue is optional: without it sc_uapsdq and its flag stay unset and the setup
    // still succeeds.
    if (wyn_txq *q = wyn_txq_setup(sc, WYN_TXQ_UAPSD, 0)) {
        sc->sc_uapsdq = q;
        sc->sc_flags2 |= WYN_F2_UAPSD_QUEUE;
    }
    return true;
}

void wow_free(wyn_softc *sc)
{
    // The wipe comes first because it works on the device whose blocks are freed next. Clearing
    // both pointers leaves nothing behind that refers to freed memory. An attach that fails before
    // step 22 also gets here, with both pointers still null.
    wyn_wow_wipe(sc);
    OS_MEM_FREE(sc->sc_wow_offload);
    sc->sc_wow_offload = nullptr;
    OS_MEM_FREE(sc->sc_wow);
    sc->sc_wow = nullptr;
}

// What a failed attach undoes, in its order; each step undoes only what
// was done.
void attach_unwind(wyn_softc *sc)
{
    // The receive tasklet is on the OS block's list from step 17 on: the
    // Common thread must not find it once the device is gone.
    wyn_osdev_unlink(sc->sc_osdev, &sc->sc_rx_tasklet);
    wyn_osdev_unlink(sc->sc_osdev, &sc->sc_drain_call);
    // The attach's last failure exit is in step 24 and the timers are initialised from step 25 on,
    // so these checks find nothing to free today. They let the same unwinding serve a failure exit
    // added further down.
    if (wyn_timer_is_initialised(&sc->sc_periodic_timer))
        wyn_timer_free(&sc->sc_periodic_timer);
    if (wyn_timer_is_initialised(&sc->sc_up_beacon_timer))
        wyn_timer_free(&sc->sc_up_beacon_timer);
    if (wyn_timer_is_initialised(&sc->sc_cal_timer))
        wyn_timer_free(&sc->sc_cal_timer);
    wyn_os_work_item_free(&sc->sc_calwork);
    wyn_rb_detach(sc);
    // The queues are released while the hardware layer is still attached; wyn_dev_attach calls
    // wyn_hal_detach after this routine returns.
    wyn_txq_release_all(sc);
    wow_free(sc);
    wyn_dev_features_detach(sc);
    wyn_rate_detach(sc->sc_rc);
    sc->sc_rc = nullptr;
    if (sc->sc_spectral)
        spectral_detach(sc);
    // WYN_F_RFKILL and WYN_F2_GEN_TIMERS double as records that wyn_rfkill_attach and
    // wyn_gen_timer_table_init have run, because the attach sets each flag right beside its call.
    if (sc->sc_flags & WYN_F_RFKILL)
        wyn_rfkill_detach(sc);
    c3_war_timer_free(sc);
    if (sc->sc_flags2 & WYN_F2_GEN_TIMERS)
        wyn_gen_timer_table_free(sc);
    wyn_led_detach(sc->sc_led);
    sc->sc_led = nullptr;
}

} // namespace

void wyn_periodic_timer_start(wyn_softc *sc)
{
    // The callback gets the device itself as its argument, so the timer has to be freed before the
    // device memory is; attach_unwind and wyn_dev_detach both do that.
    wyn_timer_init(sc->sc_osdev, &sc->sc_periodic_timer, PERIODIC_MS, periodic_timer_cb, sc);
    wyn_timer_set_period(&sc->sc_periodic_timer, PERIODIC_MS);
    wyn_timer_start(&sc->sc_periodic_timer);
}

// No extension is built in; a build that has one installs its table here
// before the first device is attached.
const wyn_dev_ext_hooks *g_wyn_dev_ext_hooks = nullptr;

// ---- The configuration block ---------------------------------------------------------------
void wyn_reg_parm_decode(const UCHAR *b, wyn_reg_parm *rp)
{
    // Everything starts at zero, so a null image yields a valid record with all settings off. A
    // non-null image must hold at least 192 bytes: the highest offset read below is 191, and no
    // length is passed that could be checked.
    std::memset(rp, 0, sizeof *rp);
    if (!b)
        return;
    // Low byte first, like le32: 0x34 followed by 0x12 gives 0x1234.
    auto u16 = [b](ULONG o) { return static_cast<USHORT>(b[o] | b[o + 1] << 8); };
    rp->debug_mask = le32(b + 0);
    std::memcpy(rp->macaddr, b + 4, 6);
    rp->led_cfg38 = b[10];
    rp->led_cfg37 = b[11];
    rp->ext_chan_mode = b[12];
    rp->txpow_override = u16(14);
    rp->regdomain = u16(16);
    // Three characters without a terminator; wyn_dev_attach adds one before it looks the country
    // up.
    std::memcpy(rp->country, b + 18, 3);
    rp->country_wins = le32(b + 24);
    rp->wmode_select = le32(b + 28);
    rp->wmode_adhoc = le32(b + 32);
    rp->cfg15 = b[36];
    rp->cfg16 = b[37];
    rp->aggr_enable = b[38];
    rp->rx_aggr = b[39];
    rp->feature_b = b[40];
    rp->aggr_limit = le32(b + 44);
    rp->aggr_subframes = le32(b + 48);
    rp->cap40_byte = b[52];
    rp->cap40_word = le32(b + 56);
    rp->spectral_enable = b[60];
    rp->spectral_ss_count = b[61];
    rp->spectral_ss_period = b[62];
    rp->spectral_fft_period = b[63];
    rp->rb_mode = le32(b + 64);
    rp->rb_timeout = u16(68);
    rp->rb_threshold = b[70];
    std::memcpy(rp->chainmask, b + 71, 4);
    std::memcpy(rp->five, b + 75, 5);
    std::memcpy(rp->option, b + 80, 4);
    rp->byte_a = b[84];
    rp->rfkill_disable = b[85];
    rp->byte_b = b[86];
    rp->slow_antdiv = b[87];
    rp->slow_antdiv_byte = b[88];
    rp->slow_antdiv_time[0] = le32(b + 92);
    rp->slow_antdiv_time[1] = le32(b + 96);
    rp->query_cap58_59 = b[100];
    rp->query_cap99 = b[101];
    rp->gpio_pin = b[102];
    rp->gpio_force = b[103];
    rp->timer1ms_enable = b[104];
    rp->timer1ms_period = b[105];
    rp->cfg69 = le32(b + 108);
    rp->option_bits[0] = b[112];
    rp->option_bits[1] = b[113];
    rp->antcfg_enable = b[114];
    rp->cap96_disable = b[115];
    rp->scan_end = b[116];
    rp->spectral_drop = b[117];
    // No registry row fills the DC-bin mask word: the DC bin keeps its low
    // bits unless the image is given it.
    rp->spectral_dc_mask = u16(170);
    rp->bus_pwrsave_off = b[159];
    rp->aggr_prot_max = le32(b + 180);
    wyn_led_config &led = rp->led;
    // The three LEDs are stored as parallel arrays, not as one record each. For i = 2 the pin is
    // byte 120, the polarity byte 123, the function word bytes 132 and 133, and the shared byte
    // 139.
    for (int i = 0; i < 3; ++i) {
        led.pin[i] = b[118 + i];
        led.act_hi[i] = b[121 + i];
        led.func[i] = u16(128 + 2 * i);
        led.shared[i] = b[137 + i];
    }
    led.wifi_led = b[124];
    led.soft_led = b[125];
    led.swap = b[126];
    led.mode = b[134];
    led.link_default_on = b[135];
    led.disable_chip_state = b[136];
    led.override_word = le32(b + 140);
    // No registry row fills the debounce byte: it stays off unless the
    // image is given it.
    rp->rfkill_debounce = b[89];
    rp->wake_signal = b[161];
    rp->antcfg_fixed[0] = b[186];
    rp->antcfg_fixed[1] = b[187];
    rp->antcfg_fixed[3] = b[188];
    rp->antcfg_fixed[4] = b[189];
    rp->force_bias = b[190];
    rp->force_bias_auto = b[191];
}

// ---- Attach and detach ---------------------------------------------------------------------
int wyn_get_bus_data_cb(wyn_softc *sc, ULONG space, PVOID buffer, ULONG length)
{
    // The hardware layer receives this function in its bus record. A device without a binding
    // reports 0 bytes read, the same count NdisMGetBusData gives when nothing could be read. Reads
    // start at offset 0 of the chosen space.
    if (!sc || !sc->sc_osdev)
        return 0;
    return static_cast<int>(NdisMGetBusData(sc->sc_osdev->AdapterHandle, space, buffer, 0, length));
}

ULONG wyn_set_bus_data(wyn_hw_os_block *osh, ULONG offset, const void *data, ULONG length)
{
    return NdisMSetBusData(osh ? osh->AdapterHandle : nullptr, PCI_WHICHSPACE_CONFIG, data, offset, length);
}

// Builds the device in numbered steps that depend on their order. osh, out and ops are required;
// busInfo, regParm and args may be null and then count as zeros. Returns 0 with the chip asleep
// and the device still marked WYN_F_INVALID, or an error with everything undone and *out and *ops
// null. The table behind *ops lies inside the device, so it is gone once wyn_dev_detach has run.
int wyn_dev_attach(USHORT devid, const ULONG busInfo[3], PVOID upper, const wyn_dev_callbacks *cb,
                   wyn_hw_os_block *osh, wyn_softc **out, const wyn_dev_ops **ops,
                   wyn_hal_memhandle *mh, const UCHAR *regParm, const wyn_dev_attach_args *args)
{
    // Cleared before the parameter check, so a caller that gets STATUS_INVALID_PARAMETER still
    // finds null in whichever of the two it passed.
    if (out)
        *out = nullptr;
    if (ops)
        *ops = nullptr;
    if (!osh || !out || !ops)
        return STATUS_INVALID_PARAMETER;

    // 1-2: the device and its copy of the table.
    auto *sc = static_cast<wyn_softc *>(OS_MEM_ALLOC(osh, sizeof(wyn_softc), 16));
    if (!sc) {
        DbgPrint("%s: Unable to allocate device object.\n", __func__);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The zero fill is relied on throughout: null pointers and clear flags are what tell
    // attach_unwind and wyn_dev_detach that a step was not done.
    std::memset(static_cast<void *>(sc), 0, sizeof *sc);
    *out = sc;
    sc->sc_ops = g_wyn_dev_ops;
    *ops = &sc->sc_ops;
    // These members are replaced in the device's own copy, which leaves the shared g_wyn_dev_ops
    // as it was for other devices.
    sc->sc_ops.open = wyn_htc_open;
    sc->sc_ops.htc_tx_start = wyn_htc_tx_start;
    sc->sc_ops.rx_init = wyn_rx_init;
    sc->sc_ops.process_uapsd_trigger = wyn_htc_process_uapsd_trigger;

    // 3-5
    sc->sc_osdev = osh;
    sc->sc_ieee = upper;
    sc->sc_ieee_ops = cb;
    wyn_reg_parm_decode(regParm, &sc->sc_reg_parm);
    sc->sc_reg_parm.paprd_enable = args ? args->paprd_enable : 0;
    const wyn_reg_parm &rp = sc->sc_reg_parm;
    sc->sc_chainnum_tbl = g_chainnum;
    // Marks the device as not usable yet, and the attach never clears it. While it is set,
    // wyn_stop_locked leaves interrupts, receive and the PHY alone, and wyn_dev_detach does not
    // change the power mode.
    sc->sc_flags |= WYN_F_INVALID;
    sc->sc_uapsd_pending = 1;
    // Bit n of the 32-bit setting becomes bit n of the debug mask: 0x5 sets bits 0 and 2. Bits 32
    // and up stay clear.
    for (int n = 0; n < 32; ++n)
        if (rp.debug_mask & (1u << n))
            sc->sc_debug_mask |= 1ull << n;
    sc->sc_cfg33 = 25;
    sc->sc_wmi = osh->WmiHandle;
    sc->sc_htc = osh->Htc;
    sc->sc_beacon_ep = osh->beacon_ep;
    sc->sc_cab_ep = osh->cab_ep;
    sc->sc_uapsd_ep = osh->uapsd_ep;
    sc->sc_mgmt_ep = osh->mgmt_ep;
    // The endpoints are indexed VO, VI, BE, BK from 0, while sc_haltype2q counts BK, BE, VI, VO.
    // An index from one array must not be used in the other.
    sc->sc_data_ep[0] = osh->data_VO_ep;
    sc->sc_data_ep[1] = osh->data_VI_ep;
    sc->sc_data_ep[2] = osh->data_BE_ep;
    sc->sc_data_ep[3] = osh->data_BK_ep;

    // 6: locks and lists.
    KeInitializeSpinLock(&sc->sc_vap_pause_lock);
    OS_SYNC_INIT(&sc->sc_pwrsave_lock);
    OS_SYNC_INIT(&sc->sc_open_lock);
    OS_SYNC_INIT(&sc->sc_lock);
    KeInitializeSpinLock(&sc->sc_isr_lock);
    OS_SYNC_INIT(&sc->sc_reset_lock);
    OS_SYNC_INIT(&sc->sc_extra_lock);
    for (auto &q : sc->sc_resetq)
        KeInitializeSpinLock(&q.lock);
    KeInitializeSpinLock(&sc->sc_nodelist_lock);
    KeInitializeSpinLock(&sc->sc_rx_lock);
    KeInitializeSpinLock(&sc->sc_uapsd_lock);

    // 7: the hardware layer.
    wyn_hal_attach_rec rec{busInfo ? busInfo[0] : 0, busInfo ? busInfo[1] : 0, busInfo ? busInfo[2] : 0};
    wyn_hal_config hcfg;
    std::memset(&hcfg, 0, sizeof hcfg);
    if (args && args->hal_config)
        hcfg = *args->hal_config;
    wyn_hal_bus_rec bus{wyn_get_bus_data_cb};
    ULONG hstatus = 0;
    // The hardware layer gets the device pointer and a callback that reads sc_osdev, so the
    // binding, the decoded settings and the locks above must be in place before this call.
    wyn_hal *ah = wyn_hal_attach(devid, osh, sc, &rec, &hcfg, mh, &bus, &hstatus);
    // The result for failure exits that set no status of their own: the beacon, CAB and data queue
    // setups.
    int status = STATUS_UNSUCCESSFUL;
    // Cleaned up here and not at bad, because the unwinding there ends in wyn_hal_detach and needs
    // a hardware layer. *ops must be cleared too, since it points into the memory just freed.
    if (!ah) {
        DbgPrint("%s: unable to attach hardware; HAL status %u\n", __func__, static_cast<unsigned>(hstatus));
        OS_MEM_FREE(sc);
        *out = nullptr;
        *ops = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    // 8-9
    sc->sc_hal = ah;
    // Read before an override is applied, so sc_hwaddr keeps the address the chip came with.
    // sc_myaddr is read near the end of the attach and shows the address in force after it.
    if (ah->ops.wh_get_mac_address)
        ah->ops.wh_get_mac_address(ah, sc->sc_hwaddr);
    if (mac_override_usable(rp.macaddr) && ah->ops.wh_set_mac_address)
        ah->ops.wh_set_mac_address(ah, rp.macaddr);

    {
        // 10: receive mode.
        wyn_rx_mode_select(sc);
        // 11
        sc->sc_desclen = hal_cap_value(sc, 77);
        sc->sc_txstatus_len = hal_cap_value(sc, 78);
        sc->sc_rxstatus_len = hal_cap_value(sc, 79);
        if (hal_cap_present(sc, 98))
            sc->sc_flags3 |= WYN_F3_PERIODIC;
        sc->sc_hwcap42 = hal_cap_value(sc, 42);
        if (hal_cap_present(sc, 4))
            sc->sc_flags |= WYN_F_CAP4;

        // 12-13: key cache.
        ULONG size = ah->ops.wh_keycache_size ? ah->ops.wh_keycache_size(ah) : 0;
        sc->sc_keymax = size;
        // The entry count is held to WYN_KEYMAX before the reset loop, so that loop and later
        // users of sc_keymax never go past it, whatever size the chip reports.
        if (size > WYN_KEYMAX) {
            DbgPrint("%s: Warning, using only %u entries in %u key cache\n", __func__,
                     static_cast<unsigned>(WYN_KEYMAX), static_cast<unsigned>(size));
            sc->sc_keymax = WYN_KEYMAX;
        }
        sc->sc_txstatus_ring = hal_cap_value(sc, 76);
        for (ULONG i = 0; i < sc->sc_keymax; ++i)
            if (ah->ops.wh_keycache_reset)
                ah->ops.wh_keycache_reset(ah, i);
        // Slots 0 to 3 are marked in the key map on every chip. When both capabilities are
        // present, the same four slots above 32, 64 and 96 are marked as well.
        bool split_mic = hal_cap_present(sc, 1, 127) && hal_cap_present(sc, 3);
        for (ULONG base : {0u, 32u, 64u, 96u}) {
            if (base && !split_mic)
                break;
            // Eight slots share a byte: slot 33 is bit 1 of byte 4. Each group of four therefore
            // sets the low half (0x0F) of byte 0, 4, 8 or 12.
            for (ULONG i = base; i < base + 4; ++i)
                sc->sc_keymap[i / 8] |= static_cast<UCHAR>(1u << (i % 8));
        }

        // 14: regulatory domain and the channel list.
        ULONG domain = hal_cap_value(sc, 0);
        if (rp.regdomain && ah->ops.wh_set_regdomain) {
            ULONG st = 0;
            ah->ops.wh_set_regdomain(ah, rp.regdomain, &st);
        }
        USHORT country = 0;
        // A configured country counts when the chip's domain is 0 or country_wins is set;
        // otherwise country stays 0 and wyn_getchannels gets no country.
        if ((domain == 0 || rp.country_wins) && rp.country[0]) {
            const char name[4] = {rp.country[0], rp.country[1], rp.country[2], 0};
            country = wyn_hal_find_country(name);
        }
        sc->sc_config.country_code = country;
        sc->sc_config.ext_chan_mode = rp.ext_chan_mode;
        int err = wyn_getchannels(sc, country, 0, rp.ext_chan_mode);
        if (err != 0) {
            DbgPrint("%s[%d]: Failed to get channel information! error[%d]\n", __func__, __LINE__, err);
            status = err;
            goto bad;
        }

        // 15-16
        sc->sc_opmode = 1;
        ULONG v107 = hal_cap_value(sc, 107);
        // Bit 0 is the inverse of bit 7 of the value, and bits 8 and 9 move down to bits 1 and 2.
        // For example 0x100 gives 1 | 1 << 1 = 3, and 0x280 gives 0 | 2 << 1 = 4.
        sc->sc_hwcap_ext = ((v107 & 0x80) ? 0 : 1) | ((v107 >> 8) & 3) << 1;
        for (ULONG i = 0; i < 4; ++i)
            sc->sc_hwval[i] = hal_cap_value(sc, 85 + i);
        wyn_rate_tables_init();
        for (ULONG m = 0; m < WYN_NUM_MODES; ++m)
            wyn_setup_rate_table(sc, m);
        // The half-rate and quarter-rate tables are optional. The upper layer is told of the ones
        // that exist, with 1 for half and 2 for quarter as the third argument.
        sc->sc_half_rates = hal_get_rate_table(sc, WYN_MODE_HALF_RATE);
        if (sc->sc_half_rates && sc->sc_ieee_ops && sc->sc_ieee_ops->setup_rate_set)
            sc->sc_ieee_ops->setup_rate_set(sc->sc_ieee, 0, 1, sc->sc_half_rates);
        sc->sc_quarter_rates = hal_get_rate_table(sc, WYN_MODE_QUARTER_RATE);
        if (sc->sc_quarter_rates && sc->sc_ieee_ops && sc->sc_ieee_ops->setup_rate_set)
            sc->sc_ieee_ops->setup_rate_set(sc->sc_ieee, 0, 2, sc->sc_quarter_rates);
        wyn_setcurmode(sc, 0);

        // 17
        wyn_htc_txep_map_init(sc);
        // The receive side is prepared before its tasklet goes on the OS block's list, because
        // from then on the Common thread can find the node.
        wyn_rx_init(sc, WYN_RX_ENTRIES);
        wyn_os_defer_call_queue(osh, &sc->sc_rx_tasklet, wyn_htc_rx_tasklet_entry, sc);
        wyn_tx_drain_defer_init(sc);
        wyn_tx_attach_stub(sc);

        // 18-21: transmit queues.
        sc->sc_bhalq = wyn_beaconq_setup(sc);
        if (sc->sc_bhalq == -1) {
            DbgPrint("%s: unable to setup a beacon xmit queue!\n", __func__);
            goto bad;
        }
        sc->sc_ep_map[1] = sc->sc_bhalq;
        sc->sc_cabq = wyn_txq_setup(sc, WYN_TXQ_CAB, 0);
        if (!sc->sc_cabq) {
            DbgPrint("%s: unable to setup CAB xmit queue!\n", __func__);
            goto bad;
        }
        sc->sc_config.cabq_readytime = 80;
        wyn_cabq_config(sc);
        if (hal_cap_value(sc, 91) == 1) {
            err = wyn_cfend_attach(sc);
            if (err != 0) {
                status = err;
                goto bad;
            }
        }
        // The zero fill left 0 here, which is a valid queue number. With -1 the fallback in
        // tx_setup_dataqs can tell a type without a queue from one that owns queue 0.
        for (int &q : sc->sc_haltype2q)
            q = -1;
        if (!tx_setup_dataqs(sc)) {
            DbgPrint("%s[%d]: Failed to set Tx h/w queue\n", __func__, __LINE__);
            goto bad;
        }
        wyn_htc_host_txep_init(sc);

        // 22: wake-on-wireless.
        if (hal_cap_present(sc, 37))
            sc->sc_flags2 |= WYN_F2_WOW_CAPABLE;
        sc->sc_wow = static_cast<wyn_wow_info *>(OS_MEM_ALLOC(osh, sizeof(wyn_wow_info), 16));
        if (!sc->sc_wow) {
            DbgPrint("%s[%d]: Allocation of WoW information failed!\n", __func__, __LINE__);
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto bad;
        }
        std::memset(sc->sc_wow, 0, sizeof *sc->sc_wow);
        set_bit_if(&sc->sc_flags2, WYN_F2_OPT1, rp.option_bits[0] & 1);
        set_bit_if(&sc->sc_flags2, WYN_F2_OPT2, rp.option_bits[1] & 1);
        // Depends on WYN_F2_OPT1, so it has to follow the two option bits set just above.
        sc->sc_wow->pattern_size = (sc->sc_flags2 & WYN_F2_OPT1) ? 192 : 224;
        // The position in this list picks the flag: entry i sets bit 21 + i, so capability 127 at
        // index 2 sets bit 23. Finding one of the six is enough to set WYN_F2_WOW_OFFLOAD, which
        // decides whether the offload block is allocated.
        static const ULONG offload_caps[6] = {120, 126, 127, 128, 129, 130};
        for (int i = 0; i < 6; ++i)
            if (hal_cap_present(sc, offload_caps[i]))
                sc->sc_flags2 |= (1u << (21 + i)) | WYN_F2_WOW_OFFLOAD;
        if (sc->sc_flags2 & WYN_F2_WOW_OFFLOAD) {
            sc->sc_wow_offload = static_cast<UCHAR *>(OS_MEM_ALLOC(osh, WYN_WOW_OFFLOAD_LEN, 16));
            if (!sc->sc_wow_offload) {
                DbgPrint("%s[%d]: Allocation of WoW information failed!\n", __func__, __LINE__);
                status = STATUS_INSUFFICIENT_RESOURCES;
                goto bad;
            }
            std::memset(sc->sc_wow_offload, 0, WYN_WOW_OFFLOAD_LEN);
        }

        // 23
        sc->sc_flags2 &= ~WYN_F2_WOW_SLEEP;
        if (hal_cap_present(sc, 30))
            sc->sc_flags2 |= WYN_F2_CAP30;
        set_bit_if(&sc->sc_flags2, WYN_F2_CAP96, hal_cap_present(sc, 96) && !rp.cap96_disable);
        if (rp.query_cap58_59) {
            set_bit_if(&sc->sc_flags2, WYN_F2_CAP59, hal_cap_value(sc, 59) & 1);
            // A two-bit field, so the old value is masked out before the new one is shifted in.
            // Without the query setting both bits keep the zero they started with.
            sc->sc_flags2 = (sc->sc_flags2 & ~WYN_F2_CAP58) | (hal_cap_value(sc, 58) & 3) << WYN_F2_CAP58_SHIFT;
        }
        if (rp.query_cap99)
            set_bit_if(&sc->sc_flags3, WYN_F3_LDPC, hal_cap_value(sc, 99) & 1);
        if (hal_cap_present(sc, 101))
            sc->sc_flags3 |= WYN_F3_CAP101;

        // 24: rate control.
        sc->sc_defant_fn = wyn_set_defantenna;
        sc->sc_rc = wyn_rate_attach(sc);
        // The last step that can fail the attach. Whatever is added below with a failure exit of
        // its own must also be undone in attach_unwind.
        if (!sc->sc_rc) {
            DbgPrint("%s[%d]: Rate attach failed!\n", __func__, __LINE__);
            status = STATUS_RATE_ATTACH_FAILED;
            goto bad;
        }

        // 25: timers.
        ULONG interval = 0;
        // A nonzero return means the hardware layer has no value, and the calibration timer then
        // gets 2000 ms.
        if (hal_get_capability(sc, 102, 0, &interval) != 0)
            interval = 2000;
        sc->sc_cal_interval = interval;
        // The work item is ready before the calibration timer is created. The timer is only
        // initialised here; wyn_cal_restart starts it when a vap comes up.
        wyn_os_work_item_init(sc, &sc->sc_calwork, wyn_calibrate, sc);
        wyn_timer_init(osh, &sc->sc_cal_timer, interval, wyn_calibrate_timer, sc);
        wyn_timer_init(osh, &sc->sc_up_beacon_timer, 30000, up_beacon_timer_cb, sc);
        if (sc->sc_flags3 & WYN_F3_PERIODIC)
            wyn_periodic_timer_start(sc);
        wyn_timer_always_true(sc);

        // 26-27
        if (rp.spectral_enable && !spectral_attach(sc))
            DbgPrint("%s SPECTRAL attach failed, HW may not be spectral capable\n", __func__);
        if (ah->ops.wh_mac_version_in_set) {
            if (static_cast<ULONG>(ah->ops.wh_mac_version_in_set(ah)) & 0xFFFF) {
                // The lock is initialised only on chips where the feature is switched on, so code
                // must test sc_green_ap before it takes sc_green_ap_lock.
                KeInitializeSpinLock(&sc->sc_green_ap_lock);
                sc->sc_green_ap = 1;
            }
        }
        wyn_led_attach(sc, osh, ah, &sc->sc_led, &rp, !hal_cap_present(sc, 29));

        // 28-30
        sc->sc_flags |= WYN_F_RADIO_ON;
        if (hal_cap_present(sc, 1, 4))
            hal_set_capability(sc, 2, 0, 1);
        if (hal_cap_present(sc, 1, 5))
            sc->sc_flags |= WYN_F_CIPHER5;
        if (hal_cap_present(sc, 19))
            hal_set_capability(sc, 19, 1, 1);
        if (hal_cap_present(sc, 16))
            sc->sc_flags |= WYN_F_CAP16;
        sc->sc_config.txpowlimit2G = 63;
        sc->sc_config.txpowlimit5G = 63;
        OS_SYNC_INIT(&sc->sc_txpow_lock);
        sc->sc_config.txpow_override = rp.txpow_override;

        // 31-32
        if (sc->sc_flags2 & WYN_F2_CAP30) {
            sc->sc_config.ampdu_limit = rp.aggr_limit;
            sc->sc_config.ampdu_subframes = rp.aggr_subframes;
            // Transmit aggregation needs both the enable byte and at least one of bits 11 to 16 in
            // wmode_adhoc. With aggr_enable = 1, a wmode_adhoc of 0x800 turns it on and 0x400
            // leaves it off. Receive aggregation depends on its own byte alone.
            set_bit_if(&sc->sc_flags, WYN_F_TXAGGR, rp.aggr_enable && (rp.wmode_adhoc & 0x1f800));
            set_bit_if(&sc->sc_flags, WYN_F_RXAGGR, rp.rx_aggr);
            set_bit_if(&sc->sc_flags2, WYN_F2_BIT9, rp.feature_b);
            if (hal_cap_present(sc, 40)) {
                set_bit_if(&sc->sc_flags2, WYN_F2_CAP40, rp.cap40_byte);
                sc->sc_config.cap40_word = rp.cap40_word;
            }
            // The receive reorder settings are taken over, and wyn_rb_attach is called, when
            // capability 39 is absent. sc_rb_present records that this was done.
            if (!hal_cap_present(sc, 39)) {
                sc->sc_rb_mode = rp.rb_mode;
                sc->sc_rb_timeout = rp.rb_timeout;
                sc->sc_rb_threshold = rp.rb_threshold;
                sc->sc_rb_present = 1;
                wyn_rb_attach(sc);
            }
        }
        if (hal_cap_present(sc, 18))
            sc->sc_flags |= WYN_F_BSSID_MASK;
        if (hal_cap_present(sc, 20))
            sc->sc_flags |= WYN_F_CAP20;

        // 33: chain masks.
        ULONG m33 = hal_cap_value(sc, 33), m34 = hal_cap_value(sc, 34);
        // A nonzero configured mask wins and zero means the chip's own. With overrides {0, 3, 1,
        // 0} and 7 from both capabilities, the masks become tx 7, rx 3, legacy tx 1 and legacy rx
        // 7.
        sc->sc_config.txchainmask = static_cast<UCHAR>(rp.chainmask[0] ? rp.chainmask[0] : m33);
        sc->sc_config.rxchainmask = static_cast<UCHAR>(rp.chainmask[1] ? rp.chainmask[1] : m34);
        sc->sc_config.txchainmasklegacy = static_cast<UCHAR>(rp.chainmask[2] ? rp.chainmask[2] : m33);
        sc->sc_config.rxchainmasklegacy = static_cast<UCHAR>(rp.chainmask[3] ? rp.chainmask[3] : m34);
        std::memcpy(sc->sc_block_five, rp.five, 5);
        set_bit_if(&sc->sc_flags3, WYN_F3_CAP110, hal_cap_value(sc, 110) & 1);

        // 34-36
        if (hal_cap_present(sc, 5)) {
            sc->sc_flags |= WYN_F_CAP5 | WYN_F_CAP5_ON;
            hal_set_capability(sc, 5, 1, 1);
        } else {
            sc->sc_flags &= ~(WYN_F_CAP5 | WYN_F_CAP5_ON);
            hal_set_capability(sc, 5, 1, 0);
        }
        if (ah->ops.wh_get_def_antenna)
            sc->sc_defant = static_cast<UCHAR>(ah->ops.wh_get_def_antenna(ah));
        if (hal_cap_present(sc, 9))
            sc->sc_flags |= WYN_F_IBSS_HOST_BEACON;
        if (ah->ops.wh_get_mac_address)
            ah->ops.wh_get_mac_address(ah, sc->sc_myaddr);
        if ((sc->sc_flags & WYN_F_BSSID_MASK) && ah->ops.wh_get_bssid_mask && ah->ops.wh_set_bssid_mask) {
            ah->ops.wh_get_bssid_mask(ah, sc->sc_bssidmask);
            // Keeps bits 0, 2 and 3 of the first octet and clears bit 1, the locally administered
            // bit, and the upper four: 0xff becomes 0x0d. The other five octets are written back
            // as they were read.
            sc->sc_bssidmask[0] &= 0x0D;
            ah->ops.wh_set_bssid_mask(ah, sc->sc_bssidmask);
        }

        // 37-39
        if (hal_cap_present(sc, 25) && !rp.rfkill_disable) {
            sc->sc_flags |= WYN_F_RFKILL;
            wyn_rfkill_attach(sc);
        }
        sc->sc_flags2 &= ~WYN_F2_GPIO_ARMED;
        sc->sc_flags3 &= ~WYN_F3_GPIO_FIRED;
        // Pin 0 means that no pin is configured. A configured pin is armed when the chip has
        // capability 63 or the force setting stands in for it.
        if (rp.gpio_pin && (hal_cap_present(sc, 63) || rp.gpio_force)) {
            if (ah->ops.wh_gpio_cfg_input)
                ah->ops.wh_gpio_cfg_input(ah, rp.gpio_pin);
            if (ah->ops.wh_gpio_set_intr)
                ah->ops.wh_gpio_set_intr(ah, rp.gpio_pin, 0);
            sc->sc_flags2 |= WYN_F2_GPIO_ARMED;
        }
        if (hal_cap_present(sc, 48))
            sc->sc_flags |= WYN_F_CAP48;
        sc->sc_flags &= ~WYN_F_WAIT_BEACON;

        // 40-43: generic timers, the 1 ms timer, WMI 37.
        if (hal_cap_present(sc, 83)) {
            sc->sc_flags2 |= WYN_F2_GEN_TIMERS;
            wyn_gen_timer_table_init(sc);
        }
        if (rp.timer1ms_enable) {
            sc->sc_timer1ms_period = rp.timer1ms_period;
            wyn_timer_init(osh, &sc->sc_timer1ms, 1, timer1ms_cb, sc);
        }
        sc->sc_c3_war_timer = nullptr;
        // The period is copied only under timer1ms_enable, so this needs that setting, a nonzero
        // period and the generic timers of capability 83 together.
        if (sc->sc_timer1ms_period && (sc->sc_flags2 & WYN_F2_GEN_TIMERS)) {
            sc->sc_c3_war_timer = wyn_gen_timer_alloc_op(sc, 2, c3_war_noop, c3_war_noop, nullptr, sc);
            sc->sc_c3_count = 0;
            sc->sc_c3_pending_data = 0;
            sc->sc_c3_req1 = sc->sc_c3_req2 = 0;
        }
        // The workaround is configured when its timer exists; the timer
        // runs on the chip's TSF, the period byte counts milliseconds.
        sc->sc_c3_war_enabled = sc->sc_c3_war_timer ? 1 : 0;
        // Milliseconds become TSF microseconds: a period byte of 5 gives 5000. Without the timer
        // the period is 0, in step with sc_c3_war_enabled.
        sc->sc_c3_period = sc->sc_c3_war_timer ? sc->sc_timer1ms_period * 1000u : 0;
        if (args && args->attach_notice)
            wyn_wmi_attach_notice(sc);

        // 44-48
        sc->sc_slottime = 9;
        for (ULONG &s : sc->sc_bslot)
            s = 255;
        if (const wyn_dev_ext_hooks *hooks = g_wyn_dev_ext_hooks) {
            if (hooks->attach)
                hooks->attach(sc);
            // Remembers that a hook table was present at attach, so wyn_dev_detach calls the
            // detach hook only for a device that went through here.
            sc->sc_ext_hooked = 1;
        }
        sc->sc_macversion = hal_get_version(sc, 1);
        sc->sc_macrev = static_cast<USHORT>(hal_get_version(sc, 2));
        ULONG retry = rp.sw_retry_limit & 0xFF;
        if (retry && (!(sc->sc_flags2 & WYN_F2_CAP30) || !(sc->sc_flags & WYN_F_TXAGGR))) {
            sc->sc_flags2 |= WYN_F2_SWRETRY;
            sc->sc_sw_retry_limit = retry;
        }
        sc->sc_config.cfg15 = rp.cfg15;
        sc->sc_config.cfg16 = rp.cfg16;
        sc->sc_config.hw112 = static_cast<UCHAR>(hal_cap_value(sc, 112));
        set_bit_if(&sc->sc_flags2, WYN_F2_OPT0, rp.option[0] & 1);
        set_bit_if(&sc->sc_flags2, WYN_F2_OPT3, rp.option[3] & 1);
        sc->sc_config.block_byte = rp.byte_a;
        if (ah->ops.wh_get_hang_check_mask)
            ah->ops.wh_get_hang_check_mask(ah, &sc->sc_bstuck_cfg);

        // 49-50: antenna features, the packet log.
        set_bit_if(&sc->sc_flags2, WYN_F2_SLOW_ANTDIV, rp.slow_antdiv);
        if (hal_cap_present(sc, 105))
            sc->sc_flags2 |= WYN_F2_FAST_ANTDIV;
        set_bit_if(&sc->sc_flags3, WYN_F3_FAST_ANTDIV, sc->sc_flags2 & WYN_F2_FAST_ANTDIV);
        sc->sc_antcfg_flag = static_cast<UCHAR>(hal_cap_value(sc, 125));
        wyn_dev_features_attach(sc, &rp);

        // 51-54
        sc->sc_rxtimeout[0] = 100;
        sc->sc_rxtimeout[1] = 100;
        sc->sc_rxtimeout[2] = 100;
        sc->sc_rxtimeout[3] = 40;
        sc->sc_mib_storm = wyn_mib_storm{};
        set_bit_if(&sc->sc_flags3, WYN_F3_OPT10, rp.option[1] & 1);
        set_bit_if(&sc->sc_flags3, WYN_F3_OPT11, rp.option[2] & 1);
        if (hal_cap_present(sc, 92))
            sc->sc_flags3 |= WYN_F3_CAP92;
        sc->sc_reset_requested = 0;
        // The longest base period; an entry with a shorter interval lowers it. Intervals of 30000,
        // 5000 and 1200 leave 1200, and an empty or null list leaves 30000. sc_cal_list points at
        // the hardware layer's own records, which are not copied and not freed here.
        sc->sc_cal_base_period = 30000;
        if (ah->ops.wh_get_fixed_record) {
            const ULONG *list = nullptr;
            sc->sc_cal_count = static_cast<ULONG>(ah->ops.wh_get_fixed_record(ah, &list, 0));
            sc->sc_cal_list = list;
            // Entries of three words: type mask, interval, last run.
            for (ULONG i = 0; list && i < sc->sc_cal_count; ++i)
                if (list[i * 3 + 1] < sc->sc_cal_base_period)
                    sc->sc_cal_base_period = list[i * 3 + 1];
        }
        // Hardware configuration parameter 14 has no reader in this
        // hardware layer: the power-state interrupt path stays off.

        // 55-56: put the chip down.
        if (ah->ops.wh_disable)
            ah->ops.wh_disable(ah);
        if (ah->ops.wh_config_host_if)
            ah->ops.wh_config_host_if(ah, 1, 1);
        // The device is left as wyn_stop leaves it outside wake-on-WLAN: chip disabled, host
        // interface configured, full sleep.
        wyn_pwrsave_fullsleep(sc);
        wyn_beacon_notify_init(sc);
        sc->sc_num_2g_chans = 0;
        sc->sc_num_5g_chans = 0;
        return 0;
    }

bad:
    // The order is fixed: the unwinding still uses the hardware layer, and the hardware layer was
    // given the device pointer, so the device memory goes last.
    attach_unwind(sc);
    wyn_hal_detach(ah);
    OS_MEM_FREE(sc);
    *out = nullptr;
    *ops = nullptr;
    return status;
}

void wyn_dev_detach(wyn_softc *sc)
{
    if (!sc)
        return;
    // Taken off the list before the stop, so that the Common thread starts no new receive run on a
    // device being taken apart.
    wyn_osdev_unlink(sc->sc_osdev, &sc->sc_rx_tasklet);
    wyn_stop_locked(sc);
    // The drain node stays listed until wyn_stop_locked has stopped and drained transmit.
    wyn_osdev_unlink(sc->sc_osdev, &sc->sc_drain_call);
    wyn_hal *ah = sc->sc_hal;
    // After a normal wyn_stop the device is marked WYN_F_INVALID and its chip is already down, so
    // this applies to a device detached without that stop.
    if (!(sc->sc_flags & WYN_F_INVALID) && ah && ah->ops.wh_set_power_mode)
        ah->ops.wh_set_power_mode(ah, 0, 1);
    wow_free(sc);
    if (sc->sc_spectral)
        spectral_detach(sc);
    wyn_dev_features_detach(sc);
    wyn_rate_detach(sc->sc_rc);
    sc->sc_rc = nullptr;
    wyn_txq_release_all(sc);
    if (sc->sc_flags & WYN_F_RFKILL)
        wyn_rfkill_detach(sc);
    c3_war_timer_free(sc);
    if (wyn_timer_is_initialised(&sc->sc_timer1ms))
        wyn_timer_free(&sc->sc_timer1ms);
    if (sc->sc_flags2 & WYN_F2_GEN_TIMERS)
        wyn_gen_timer_table_free(sc);
    // The table is tested again because it is a global pointer that is read afresh here, not a
    // copy kept by the device.
    if (sc->sc_ext_hooked && g_wyn_dev_ext_hooks && g_wyn_dev_ext_hooks->detach)
        g_wyn_dev_ext_hooks->detach(sc);
    sc->sc_ext_hooked = 0;
    if (wyn_timer_is_initialised(&sc->sc_periodic_timer))
        wyn_timer_free(&sc->sc_periodic_timer);
    if (wyn_timer_is_initialised(&sc->sc_cal_timer))
        wyn_timer_free(&sc->sc_cal_timer);
    wyn_os_work_item_free(&sc->sc_calwork);
    if (wyn_timer_is_initialised(&sc->sc_up_beacon_timer))
        wyn_timer_free(&sc->sc_up_beacon_timer);
    wyn_rb_detach(sc);
    wyn_led_detach(sc->sc_led);
    sc->sc_led = nullptr;
    wyn_beacon_notify_cleanup(sc);

    // Frames still waiting for the tasklet go with the device.
    wyn_htc_rx_drain(sc);
    // The descriptor-road receive engines and the CF-End record, where a
    // chip had them.
    wyn_rx_fifo_cleanup(sc);
    wyn_rx_cleanup(sc);
    wyn_cfend_cleanup(sc);
    // The hardware layer outlives the cleanup steps above, which may still need the chip. The
    // device memory is freed last, and the operation table handed out by the attach goes with it.
    if (ah)
        wyn_hal_detach(ah);
    OS_MEM_FREE(sc);
}

// ---- Stop -----------------------------------------------------------------------------------------
int wyn_stop_locked(wyn_softc *sc)
{
    if (!sc)
        return 0;
    wyn_hal *ah = sc->sc_hal;
    // A stopped device hears no frames: the quiet period must not end
    // with a firmware command to a device going down.
    if (sc->sc_rb.initialised)
        wyn_timer_cancel(&sc->sc_rb.timer, 1);
    if (sc->sc_flags3 & WYN_F3_OPT10)
        wyn_set_flag_bit19_count(sc);
    // Holds the chip awake for the register work below; the wyn_power_release at the end is its
    // counterpart, so a new early return in between must release too.
    wyn_power_wake(sc);
    // Read once, so the interrupt part and the receive part below make the same decision.
    bool invalid = sc->sc_flags & WYN_F_INVALID;
    if (invalid) {
        wyn_led_halt_control(sc->sc_led);
    } else if (!ah) {
        DbgPrint("%s[%d] : wh was NULL\n", __func__, __LINE__);
    } else if (!ah->ops.wh_set_interrupts) {
        DbgPrint("%s[%d] : wh_set_interrupts was NULL\n", __func__, __LINE__);
    } else {
        // Interrupts go off before transmit is drained and receive is stopped, so the chip raises
        // no new work during the teardown.
        ah->ops.wh_set_interrupts(ah, 0, 0);
    }
    // Runs for an invalid device as well: queued frames have to be given back even when the chip
    // is no longer to be touched.
    wyn_tx_stop_and_drain(sc, 0);
    if (!invalid) {
        wyn_htc_stoprecv(sc);
        if (ah && ah->ops.wh_phy_disable)
            ah->ops.wh_phy_disable(ah);
    } else {
        // An invalid device gets no receive stop on the chip; only the count of pending receive
        // work is reset, under the receive lock.
        KIRQL old;
        KeAcquireSpinLock(&sc->sc_rx_lock, &old);
        InterlockedExchange(&sc->sc_rx_pending, 0);
        KeReleaseSpinLock(&sc->sc_rx_lock, old);
    }
    wyn_power_release(sc);
    return 0;
}

int wyn_wait_sc_inuse_cnt(wyn_softc *sc, ULONG ms)
{
    // Polls every 100 microseconds, ten times per millisecond: ms = 1000 allows 10000 polls, about
    // one second. This is a busy wait that holds the processor, and it ends at once when the count
    // is already 0.
    for (ULONG waited = 0; sc->sc_inuse != 0 && waited < ms * 10; ++waited)
        KeStallExecutionProcessor(100);
    if (sc->sc_inuse != 0) {
        DbgPrint("%s: sc_inuse count(%d) stuck after waiting for %d msec. Investigate!!!\n", __func__,
                 static_cast<int>(sc->sc_inuse), static_cast<int>(ms));
        return STATUS_UNSUCCESSFUL;
    }
    return 0;
}

void wyn_wait_pending_cnt(wyn_softc *sc)
{
    // Waits at most 1000 times 10 microseconds, about 10 ms, and reports nothing: a caller that
    // depends on the count being 0 must look at it again.
    for (int i = 0; sc->sc_pending_cnt != 0 && i < 1000; ++i)
        KeStallExecutionProcessor(10);
}

int wyn_stop(wyn_softc *sc)
{
    if (!sc)
        return STATUS_UNSUCCESSFUL;
    // Cleared and counted before the chip is looked at, so even a device without a chip is
    // recorded as stopped.
    sc->sc_running = 0;
    sc->sc_stops++;
    wyn_hal *ah = sc->sc_hal;
    if (!ah)
        return 0; // nothing to stop on a device without a chip
    // Kept in a local because the flag is set further down, while the result and the power calls
    // depend on how the device was found.
    bool was_invalid = sc->sc_flags & WYN_F_INVALID;
    int result = 0;
    if ((sc->sc_flags & WYN_F_RADIO_ON) == WYN_F_RADIO_ON) {
        if (!was_invalid) {
            // Keeps the chip awake across both the LED call and wyn_stop_locked, whose own wake
            // and release nest inside this pair.
            wyn_power_wake(sc);
            wyn_led_disable(sc->sc_led);
        }
        wyn_stop_locked(sc);
        if (!was_invalid)
            wyn_power_release(sc);
        // A second stop with the radio on still drains the queues and puts the chip down again,
        // but tells the caller that the device was already invalid.
        if (was_invalid)
            result = STATUS_UNSUCCESSFUL;
    } else {
        // With the radio off there is nothing to drain: an invalid device returns here untouched,
        // a valid one only needs its interrupts and LED turned off.
        if (was_invalid)
            return STATUS_UNSUCCESSFUL;
        wyn_power_wake(sc);
        if (ah->ops.wh_set_interrupts)
            ah->ops.wh_set_interrupts(ah, 0, 0);
        wyn_led_disable(sc->sc_led);
        wyn_power_release(sc);
    }
    // Must follow wyn_stop_locked: with the flag set earlier, that routine would take the device
    // for invalid and skip turning off interrupts, receive and the PHY.
    sc->sc_flags |= WYN_F_INVALID;
    // The chip is halted even when a service routine is stuck; the caller
    // and the error log hear of it.
    if (wyn_wait_sc_inuse_cnt(sc, 1000) != 0) {
        // The log entry carries one value, the count that did not reach 0.
        if (sc->sc_osdev)
            NdisWriteErrorLogEntry(sc->sc_osdev->AdapterHandle, NDIS_ERROR_CODE_HARDWARE_FAILURE, 1,
                                   static_cast<ULONG>(sc->sc_inuse));
        result = STATUS_UNSUCCESSFUL;
    }
    if (ah->ops.wh_disable)
        ah->ops.wh_disable(ah);
    if (ah->ops.wh_config_host_if)
        ah->ops.wh_config_host_if(ah, 1, 1);
    LONG asleep = sc->sc_ieee_ops && sc->sc_ieee_ops->is_wow_asleep
                      ? sc->sc_ieee_ops->is_wow_asleep(sc->sc_ieee)
                      : 0;
    // In wake-on-WLAN sleep the chip is not sent to full sleep; one open reference is dropped
    // instead. An upper layer without the callback counts as not asleep.
    if (!asleep)
        wyn_pwrsave_fullsleep(sc);
    else
        InterlockedDecrement(&sc->sc_open_refs);
    return result;
}

void wyn_upper_intr_notify(wyn_softc *sc)
{
    if (!sc)
        return;
    constexpr ULONG BOTH = WYN_F2_WOW_OFFLOAD | WYN_F2_OPT0;
    // The exchange turns a 1 into 0 and returns the old value, so arming sc_bmiss_suppress
    // swallows exactly one notification: the first call returns here, the next reaches the upper
    // layer. Unless both flag bits are set, the marker is neither read nor cleared.
    if ((sc->sc_flags2 & BOTH) == BOTH && InterlockedCompareExchange(&sc->sc_bmiss_suppress, 0, 1) == 1)
        return;
    if (sc->sc_ieee_ops && sc->sc_ieee_ops->bmiss)
        sc->sc_ieee_ops->bmiss(sc->sc_ieee);
}

