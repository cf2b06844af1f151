// The legacy chip family on the simulated adapter: the target's register
// file is a legacy-family chip whose EEPROM carries calibration map kind 0,
// 1 or 2, on the RF back end that reads that map; its hardware layer
// attaches over WMI, resets onto an 11a, an 11b and an 11g channel and takes
// a transmit power limit, and the register images of the transmit power,
// key cache, interrupt mask, LED and wake-on-WLAN slots are read back from
// the simulated chip.
#include <cstdio>
#include <cstring>
#include "hal/tessel/tessel.h"
#include "hal/wyn_hal_reg.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "platform/control.h"
#include "sim/sim_tessel.h"
#include "sim/sim_tessel_eeprom.h"
#include "sim_adapter.h"

bool wyn_sim_tessel_demo(int map_kind);

namespace {

// The chip of each map kind: MAC version, revision and 5 GHz radio, which
// choose the RF back end whose power tables read that map (0: the PCDAC
// table of back end 2, 1: the curves of back end 3, 2: the detector table
// of back end 4).
struct chip_kind {
    // Kinds 0 and 1 below share the MAC and EEPROM versions and differ only in the 5 GHz radio
    // revision, so that number alone leads the hardware layer to back end 2 or 3.
    ULONG mac_version, mac_rev, radio5;
    USHORT eeprom_version;
    // Not given to the chip: it is the expected result, compared after the attach with the back
    // end the hardware layer chose.
    ULONG backend;
};
const chip_kind kChips[3] = {{5, 3, 0x21, 0x4003, 2}, {5, 3, 0x36, 0x4003, 3}, {9, 1, 0x62, 0x5003, 4}};

// Resets onto an 11a, an 11b and an 11g channel as the lower MAC does
// (operation slot 2), then sets a transmit power limit (slot 9): each shows
// its rate powers and power limit register.
bool show_power(wyn_hal *h, sim_tessel *chip)
{
    // Static, which keeps an array of WH_MAX_CHANNELS entries off the stack; the next call reuses
    // it.
    static wyn_hal_chan_entry chans[WH_MAX_CHANNELS];
    ULONG n = 0;
    if (!wyn_hal_init_channels(h, chans, WH_MAX_CHANNELS, &n, nullptr, 0, nullptr, 0, ~0u, 0, 0)) {
        std::printf("channel list: FAILED\n");
        return false;
    }
    std::printf("channel list: %lu channels\n", static_cast<unsigned long>(n));
    // The slots are stored under a general function type and must be called with the signature of
    // the function they hold. These casts are therefore valid only while the slots hold the legacy
    // family's own functions, or ones of the same type.
    auto reset = reinterpret_cast<decltype(&wh_tessel_reset)>(h->ops.wh_reset);
    auto limit = reinterpret_cast<decltype(&wh_tessel_set_tx_power_limit)>(h->ops.wh_set_tx_power_limit);
    bool ok = true;
    static const struct {
        const char *name;
        USHORT mhz;
        ULONG flags;
    } kOn[] = {{"11a", 5240, WH_CHAN_5GHZ | WH_CHAN_OFDM},
               {"11b", 2412, WH_CHAN_2GHZ | WH_CHAN_CCK},
               {"11g", 2437, WH_CHAN_2GHZ | WH_CHAN_OFDM}};
    // The order matters for what follows: the 11g channel comes last, so the power limit after the
    // loop is applied on 2437 MHz.
    for (const auto &c : kOn) {
        wyn_hal_channel ch{c.mhz, c.flags, 0};
        ULONG status = 0;
        const BOOLEAN r = reset(h, 1, &ch, 0, 1, 1, 0, FALSE, &status, 0);
        // Read from the simulated chip after the reset, not from the hardware layer's state, so
        // the check covers what was really programmed. The low six bits are the part tested below.
        const ULONG cap = sim_tessel_reg(chip, 0x80e8);
        std::printf("reset onto %u MHz %s: %s (status %lu), tuned to %u MHz; rate powers 0x%08lX 0x%08lX "
                    "0x%08lX 0x%08lX, power limit 0x%06lX\n",
                    c.mhz, c.name, r ? "ok" : "FAILED", static_cast<unsigned long>(status), sim_tessel_tuned(chip).mhz,
                    static_cast<unsigned long>(sim_tessel_reg(chip, 0x9934)),
                    static_cast<unsigned long>(sim_tessel_reg(chip, 0x9938)),
                    static_cast<unsigned long>(sim_tessel_reg(chip, 0xa234)),
                    static_cast<unsigned long>(sim_tessel_reg(chip, 0xa238)), static_cast<unsigned long>(cap));
        // A chip held at power limit 0 sends nothing.
        ok = ok && r && sim_tessel_tuned(chip).mhz == c.mhz && (cap & 0x3f) != 0;
    }
    // The limit is in half dB steps: 20 stands for the 10 dBm that is printed.
    const BOOLEAN l = limit(h, 20, 0, 0);
    std::printf("transmit power limit 10 dBm on 2437 MHz: %s; rate powers 0x%08lX 0x%08lX, indicated maximum %lu\n",
                l ? "ok" : "FAILED", static_cast<unsigned long>(sim_tessel_reg(chip, 0x9934)),
                static_cast<unsigned long>(sim_tessel_reg(chip, 0x9938)),
                static_cast<unsigned long>(wh_tessel(h)->indicated_max));
    // Every OFDM rate power, offset included, within the limit (0x3f fields).
    const ULONG w = sim_tessel_reg(chip, 0x9934);
    // What is tested is the maximum the hardware layer reports, at most 20, and that the rate
    // power register does not hold 0x3f in all four of its bytes.
    return ok && l && wh_tessel(h)->indicated_max <= 20 && w != 0x3f3f3f3f;
}

// Builds the list in the caller's buffer and returns it, so the call can stand inside a printf.
// Each name brings its own leading space; all five together take 28 characters and the terminator,
// well within the caller's 64 bytes.
const char *mode_names(ULONG m, char *buf, size_t n)
{
    std::snprintf(buf, n, "%s%s%s%s%s", (m & WH_MODE_11A) ? " 11a" : "", (m & WH_MODE_TURBO) ? " turbo-5" : "",
                  (m & WH_MODE_11B) ? " 11b" : "", (m & WH_MODE_11G) ? " 11g" : "",
                  (m & WH_MODE_108G) ? " turbo-2" : "");
    return buf;
}

// Runs the slots one after another on the same chip and reads the registers behind them. A failed
// check clears `ok` but does not end the sequence, so the later slots are still shown.
bool show_slots(wyn_hal *h, sim_tessel *chip)
{
    bool ok = true;
    static const UCHAR peer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    wyn_hal_key k{};
    k.cipher = WH_CIPHER_TKIP;
    k.length = 16;
    for (int i = 0; i < 16; i++) {
        // Key bytes run from 0x30 to 0x3f and MIC bytes from 0x70 to 0x7f, so the two can be told
        // apart in a register image.
        k.key[i] = static_cast<UCHAR>(0x30 + i);
        k.mic[i] = static_cast<UCHAR>(0x70 + i);
    }
    // Empties the write log so that the count below covers the key cache call alone.
    sim_tessel_clear_log(chip);
    int r = h->ops.wh_keycache_set_entry(h, 2, &k, peer, 0);
    auto log = sim_tessel_writes_in(chip, 0x8800, 0x97ff);
    // An entry takes 32 bytes from 0x8800 on, so entry 2 begins at 0x8800 + 2 * 32 = 0x8840, and
    // 0x8840 and 0x8844 are its first two words. With these as the last writes, the rest, the MIC
    // entry included, is already in place. The size test keeps the index from wrapping on a short
    // log.
    bool true_key_last = log.size() >= 2 && log[log.size() - 2].first == 0x8840 && log.back().first == 0x8844;
    std::printf("key cache: TKIP key in entry 2: %d, %zu register writes, MIC keys in entry 66, true key written "
                "last: %s; entry 2 %s\n",
                r, log.size(), true_key_last ? "yes" : "NO", h->ops.wh_keycache_is_valid(h, 2) ? "valid" : "NOT valid");
    ok = ok && r == 1 && true_key_last;

    // Queue 0's bit is set by hand before the mask is programmed, since no transmit queue is set
    // up in this demo; it lets the transmit part of the mask cover that queue.
    h->txq_intr_masks[0] = 1;
    h->ops.wh_set_interrupts(h, WH_INT_GLOBAL | WH_INT_RX | WH_INT_TX | 0x00200000, 0);
    std::printf("interrupts: mask 0x%08lX -> 0x00a0 0x%08lX, 0x00ac 0x%08lX, global 0x0024 %lu\n",
                static_cast<unsigned long>(h->ops.wh_get_interrupts(h)),
                static_cast<unsigned long>(sim_tessel_reg(chip, 0xa0)),
                static_cast<unsigned long>(sim_tessel_reg(chip, 0xac)),
                static_cast<unsigned long>(sim_tessel_reg(chip, 0x24)));
    // Two causes are raised on the chip itself, so the pending and decode slots have to find them
    // through the registers.
    sim_tessel_raise(chip, 0x84, 1);
    sim_tessel_raise(chip, 0x80, 1);
    ULONG set = 0;
    int p = h->ops.wh_is_interrupt_pending(h);
    r = h->ops.wh_get_pending_interrupts(h, &set, 0, 0, 0);
    std::printf("  receive and queue 0 raised: pending %d, decoded %d, set 0x%08lX\n", p, r,
                static_cast<unsigned long>(set));
    // Compared for equality: a cause that is missing fails the step, and so does an extra one.
    ok = ok && p == 1 && set == (WH_INT_RX | WH_INT_TX);
    // Masks everything again, so the raised causes play no part in the steps that follow.
    h->ops.wh_set_interrupts(h, 0, 0);

    for (ULONG s : {0ul, 2ul, 5ul, 7ul}) {
        h->ops.wh_set_led_state(h, s);
        // The field is bits 5 and 6 of the register: a value of 0x60 would read as 3. State 0 is
        // first in the list and prints the heading with its value. The values are shown, not
        // judged.
        std::printf("%s%lu->%lu", s == 0 ? "LED: state field of 0x4010 by state:" : ", ", static_cast<unsigned long>(s),
                    static_cast<unsigned long>((sim_tessel_reg(chip, 0x4010) >> 5) & 3));
    }
    std::printf("\n");

    // Matches ARP frames: bytes 12 and 13 of an Ethernet header hold the type, 0x0806. The mask
    // has one bit per pattern byte, 32 * 8 = 256, so bytes 12 and 13 are bits 4 and 5 of mask[1],
    // which is 0x30.
    UCHAR pattern[256] = {}, mask[32] = {};
    pattern[12] = 0x08;
    pattern[13] = 0x06;
    mask[1] = 0x30;
    h->ops.wh_wow_apply_pattern(h, pattern, mask, 0, 256);
    const UCHAR bssid[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    // The association is written before wake on WLAN is enabled; the BSSID is then read back from
    // the 0x7014 and 0x7024 registers.
    h->ops.wh_write_associd(h, bssid, 1);
    h->ops.wh_wow_enable(h, 2, 0, 0, 0);
    std::printf("wake on WLAN: patterns 0x%02lX, wake frame 0x7000 0x%08lX, BSSID 0x%08lX 0x%04lX\n",
                static_cast<unsigned long>(sim_tessel_reg(chip, 0x8154) & 0xff),
                static_cast<unsigned long>(sim_tessel_reg(chip, 0x7000)),
                static_cast<unsigned long>(sim_tessel_reg(chip, 0x7014)),
                static_cast<unsigned long>(sim_tessel_reg(chip, 0x7024)));
    // Plants the wake reason in the chip, so the wake-up slot must return exactly this value.
    sim_tessel_set_wake_status(chip, 0x2);
    ULONG why = h->ops.wh_wow_wake_up(h, 0);
    std::printf("  woken: status 0x%lX\n", static_cast<unsigned long>(why));
    ok = ok && why == 0x2;
    int pm = h->ops.wh_set_power_mode(h, 2, 1);
    std::printf("power: network sleep %d, 0x4004 0x%08lX; ", pm, static_cast<unsigned long>(sim_tessel_reg(chip, 0x4004)));
    // The call stands before && pm so that the chip is woken even when the change to network sleep
    // failed; `pm` then holds the result of both.
    pm = h->ops.wh_set_power_mode(h, 0, 1) && pm;
    std::printf("awake %d\n", pm);
    return ok && pm;
}

} // namespace

// Builds the chip for one map kind, attaches the hardware layer to it, runs both shows and takes
// all of it down again. `map_kind` indexes kChips without a test, so it must be 0, 1 or 2.
bool wyn_sim_tessel_demo(int map_kind)
{
    wyn_sim_adapter a;
    wyn_sim_endpoint_map map;
    NTSTATUS st = wyn_sim_adapter_up(&a, 0x0108, &map);
    std::printf("simulated adapter up (USB, HTC, threads): 0x%08X\n", static_cast<unsigned>(st));
    bool ok = st == STATUS_SUCCESS;
    if (ok) {
        const chip_kind &ck = kChips[map_kind];
        sim_tessel_config cc;
        cc.mac_version = ck.mac_version;
        cc.mac_rev = ck.mac_rev;
        cc.radio5_rev = ck.radio5;
        sim_tessel_ee_opts opts;
        opts.map_kind = map_kind;
        opts.version = ck.eeprom_version;
        sim_tessel *chip = sim_tessel_create(cc, sim_tessel_eeprom_build(opts));
        // Puts the chip behind the target's register accesses. This has to come before the attach,
        // which already reads the chip over WMI.
        sim_htc_set_reg_hook(a.target, sim_tessel_reg_hook, chip);
        std::printf("legacy-family chip: MAC version %lu revision %lu, EEPROM version 0x%04X, calibration map kind %d\n",
                    static_cast<unsigned long>(ck.mac_version), static_cast<unsigned long>(ck.mac_rev),
                    ck.eeprom_version, map_kind);

        // Taken once the chip exists and compared before it is destroyed, so the chip's own memory
        // does not enter into the leak count.
        size_t before = plat_mem_outstanding();
        int handle = 0;
        void *osh = &handle;
        // The hardware layer allocates through these, so they are set before the attach. They are
        // given the address of the local `osh`, so they must be reset before this block ends.
        wyn_hal_memhandle_set_defaults(&qfw_os_hal_alloc, &qfw_os_hal_free, &osh, nullptr, nullptr, nullptr);
        // The lower MAC's device begins with the WMI handle.
        struct {
            // Passed as a wyn_softc although it has this one member, so the hardware layer may use
            // nothing of it beyond the handle. It lives on the stack and must outlast the detach.
            wmi_handle *wmi;
        } dev{a.hw->os_block->WmiHandle};
        wyn_hal_config cfg{};
        wyn_hal_attach_rec rec{0, 0, 0};
        ULONG status = 0;
        wyn_hal *h = wyn_hal_attach(0x13, osh, reinterpret_cast<wyn_softc *>(&dev), &rec, &cfg, nullptr, nullptr,
                                    &status);
        std::printf("hardware layer attach over WMI, device id 0x13: %s (hal status %lu)\n", h ? "ok" : "FAILED",
                    static_cast<unsigned long>(status));
        ok = h != nullptr;
        if (h) {
            const wh_tessel_priv *t = wh_tessel(h);
            char modes[64];
            std::printf("  PHY revision 0x%02X, 5 GHz radio 0x%02X, RF back end %lu\n", h->phy_rev, h->analog5_rev,
                        static_cast<unsigned long>(t->rf.backend));
            // A wrong back end fails the demo, but the run goes on so that the remaining output
            // helps to find the cause.
            if (t->rf.backend != ck.backend) {
                std::printf("  RF back end %lu does not read calibration map kind %d: FAILED\n",
                            static_cast<unsigned long>(t->rf.backend), map_kind);
                ok = false;
            }
            std::printf("  MAC address %02x:%02x:%02x:%02x:%02x:%02x, regulatory domain 0x%04X, EEPROM string \"%.12s\"\n",
                        h->macaddr[0], h->macaddr[1], h->macaddr[2], h->macaddr[3], h->macaddr[4], h->macaddr[5],
                        t->regdomain, h->eeprom_string);
            ULONG kc = 0, nq = 0;
            h->ops.wh_vanta_get_capability(h, 6, 0, &kc);
            h->ops.wh_vanta_get_capability(h, 7, 0, &nq);
            std::printf("  capabilities: modes%s, key cache %lu, transmit queues %lu, hardware AES-CCM %s\n",
                        mode_names(h->ops.wh_get_wireless_modes(h), modes, sizeof modes),
                        static_cast<unsigned long>(kc), static_cast<unsigned long>(nq),
                        h->ops.wh_vanta_get_capability(h, 1, 2, &kc) == 0 ? "yes" : "no");
            const wyn_eeprom_tessel &ee = t->ee;
            std::printf("  calibration:");
            // Each map kind has its own layout: kind 1 has a pointer per mode, null when the mode
            // has no map; kind 2 holds its three maps by value; kind 0 is shown by its 11a
            // channels alone.
            if (ee.map_kind == 1) {
                for (int m = 0; m < 3; m++)
                    if (ee.map1[m])
                        std::printf(" %s %u channel(s)", m == 0 ? "11a" : m == 1 ? "11b" : "11g", ee.map1[m]->nchans);
            } else if (ee.map_kind == 2) {
                for (int m = 0; m < 3; m++)
                    std::printf("%s %s %u channel(s), gain mask 0x%x", m ? ";" : "", m == 0 ? "11a" : m == 1 ? "11b" : "11g",
                                ee.map2[m].nchans, ee.map2[m].gain_mask);
            } else {
                std::printf(" 11a %u channel(s) from %u MHz, detector %u-%u", ee.n_cal_chans_a, ee.m0_a[0].chan,
                            ee.m0_a[0].det_min, ee.m0_a[0].det_max);
            }
            std::printf("; target powers 11a %u, 11b %u, 11g %u\n", ee.n_tp_a, ee.n_tp_b, ee.n_tp_g);
            // The shows stand on the left of && so that they run even after an earlier failure.
            // The power show goes first, as its resets leave the chip on a channel for the slots.
            ok = show_power(h, chip) && ok;
            ok = show_slots(h, chip) && ok;
            wyn_hal_detach(h);
        }
        // Drops the pointer to `osh` before it goes out of scope.
        wyn_hal_memhandle_set_defaults(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        size_t now = plat_mem_outstanding();
        // The printed count stops at 0, since the unsigned difference would wrap if fewer blocks
        // were left than before. The check below asks for equality, so that case fails as well.
        std::printf("hardware layer detach: leak count %zu\n", now > before ? now - before : 0);
        ok = ok && now == before;
        // Unhooked before the chip is destroyed, so that register traffic during the adapter's
        // shutdown can't reach freed memory.
        sim_htc_set_reg_hook(a.target, nullptr, nullptr);
        sim_tessel_destroy(chip);
    }
    // Gathered before the adapter goes down, while its device and target still exist, and kept as
    // copies for printing afterwards. Either pointer may be null when the bring-up failed.
    std::vector<std::string> violations;
    if (a.dev)
        violations = sim_usb_violations(a.dev);
    if (a.target)
        for (const std::string &v : sim_htc_violations(a.target))
            violations.push_back(v);
    // Called whether or not the bring-up succeeded, so whatever part of it was built is released
    // here.
    wyn_sim_adapter_down(&a);
    for (const std::string &v : violations)
        std::printf("simulated adapter: %s\n", v.c_str());
    ok = ok && violations.empty();
    std::printf("legacy chip family: %s\n", ok ? "done" : "FAILED");
    return ok;
}
