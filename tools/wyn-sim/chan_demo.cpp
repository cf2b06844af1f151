// wyn-sim: a station vap taken down, joined to the simulated access point's
// BSSID and channel, brought up, moved to another channel and back; each
// step prints the WMI handshake it made and the channel the simulated
// chip's synthesiser is on.
#include <cstdio>
#include <string>
#include <vector>
#include "lmac/wyn_dev.h"
#include "platform/control.h"
#include "sim/sim_chip.h"
#include "sim/sim_target_chan.h"
#include "tools/wyn-sim/sim_adapter.h"
#include "tools/wyn-sim/wmi_log_print.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"

namespace {

// Returns the text to print for a command id, or null for any id not in this list. The null is
// what leaves register access and power state commands without a name in the printed handshake, so
// a new case here adds a line to every step that sends that command.
const char *wmi_name(USHORT id)
{
    switch (id) {
    case 3: return "mask interrupts";
    case 4: return "unmask interrupts";
    case 5: return "receive link";
    case 7: return "abort queues";
    case 9: return "stop receive DMA";
    case 10: return "abort transmit DMA";
    case 12: return "drain queues";
    case 13: return "start receive";
    case 14: return "stop receive";
    case 16: return "set mode";
    default: return nullptr;
    }
}

// The reset and channel commands sent since mark (register access and the
// chip's power state are left out).
void print_handshake(sim_htc_target *t, size_t mark) { wyn_sim_print_wmi(t, mark, wmi_name); }

// Finds the first entry with this channel number that also has the 0x80 flag bit; an entry with
// the right number but without the bit is passed over. The result points into ic's own channel
// table, and is null when nothing matches.
const ieee80211_channel *channel_by_ieee(const ieee80211com *ic, UCHAR ieee)
{
    for (int i = 0; i < ic->ic_nchans; ++i)
        if (ic->ic_channels[i].chan_ieee == ieee && (ic->ic_channels[i].chan_flags & 0x80))
            return &ic->ic_channels[i];
    return nullptr;
}

} // namespace

bool show_channel_changes(wyn_sim_adapter &a, sim_chip *chip)
{
    ieee80211com *ic = &a.hw->ic;
    wyn_softc *sc = a.hw->sc_dev;
    const wyn_dev_ops *ops = a.hw->sc_ops;
    const ieee80211_channel *ap_chan = channel_by_ieee(ic, 6), *other = channel_by_ieee(ic, 11);
    if (!ap_chan || !other) {
        std::printf("channel changes: channels 6 and 11 not in the channel list\n");
        return false;
    }
    // Attached only after the channel check, so that the early return above has nothing to undo.
    // Both later exits detach it.
    sim_target_chan *tc = sim_target_chan_attach(a.target, chip);
    ieee80211vap *vap = wlan_vap_create(ic, IEEE80211_M_STA, 0, IEEE80211_CLONE_NOADDR, nullptr);
    ULONG id = WYN_MAX_VAPS;
    // WYN_MAX_VAPS stands for "not found". The loop does not run at all when the creation failed,
    // and otherwise leaves id at the highest slot in use.
    for (ULONG i = 0; i < WYN_MAX_VAPS && vap; ++i)
        if (wyn_dev_vap_of(sc, i))
            id = i;
    if (id == WYN_MAX_VAPS) {
        std::printf("channel changes: no station vap\n");
        if (vap)
            wlan_vap_delete(vap);
        sim_target_chan_detach(tc);
        return false;
    }
    // The device as it is once opened with the radio on.
    const ULONG saved_flags = sc->sc_flags;
    // Only these two bits are forced here. They are put back from saved_flags after the last step,
    // so the device leaves the section as it entered it.
    sc->sc_flags = (sc->sc_flags & ~WYN_F_INVALID) | WYN_F_RADIO_ON;

    const UCHAR ap[6] = {0x02, 0x5A, 0x11, 0xA0, 0x00, 0x01};
    bool ok = true;
    auto step = [&](const char *what, auto fn) {
        // The length of the log before the action marks where this step's commands begin, so
        // earlier handshakes are not printed again.
        const size_t mark = sim_htc_wmi_log(a.target).size();
        const int r = fn();
        std::printf("  %s: %s\n", what, r == 0 ? "done" : "FAILED");
        print_handshake(a.target, mark);
        std::printf("    chip on %u MHz, BSSID %02x:%02x:%02x:%02x:%02x:%02x aid %u\n", sim_chip_channel(chip),
                    sim_chip_rx(chip).bssid[0], sim_chip_rx(chip).bssid[1], sim_chip_rx(chip).bssid[2],
                    sim_chip_rx(chip).bssid[3], sim_chip_rx(chip).bssid[4], sim_chip_rx(chip).bssid[5],
                    sim_chip_rx(chip).aid);
        // A failed step does not stop the ones after it, but ok stays false from then on.
        ok = ok && r == 0;
    };
    auto change = [&](const ieee80211_channel *c) {
        const wyn_hal_channel hc{c->chan_freq, c->chan_flags, 0};
        return ops->set_channel(sc, &hc, 0, 0);
    };
    std::printf("channel changes of station vap %lu:\n", static_cast<unsigned long>(id));
    step("vap down, the last one", [&] { return ops->vap_down(sc, id, 1); });
    step("join the access point", [&] { return ops->vap_join(sc, id, ap, 0x2); });
    char text[64];
    std::snprintf(text, sizeof text, "to the access point's channel %u", ap_chan->chan_ieee);
    step(text, [&] { return change(ap_chan); });
    step("vap up, association id 1", [&] { return ops->vap_up(sc, id, ap, 0xC001, 0x2); });
    std::snprintf(text, sizeof text, "to channel %u", other->chan_ieee);
    step(text, [&] { return change(other); });
    std::snprintf(text, sizeof text, "back to channel %u", ap_chan->chan_ieee);
    step(text, [&] { return change(ap_chan); });
    // Tested before the last vap down, while the chip should still be on the access point's
    // channel. Return codes alone would not show a synthesiser left on channel 11.
    ok = ok && sim_chip_channel(chip) == ap_chan->chan_freq;
    step("vap down, the last one", [&] { return ops->vap_down(sc, id, 1); });

    if (!wyn_sim_vap_delete_wait(ic, vap)) {
        std::printf("  the vap was never freed\n");
        ok = false;
    }
    plat_workitems_drain();
    // Takes just the two forced bits from the saved word. All the other flags keep whatever the
    // steps made of them, which copying saved_flags back whole would lose.
    sc->sc_flags = (sc->sc_flags & ~(WYN_F_RADIO_ON | WYN_F_INVALID)) | (saved_flags & (WYN_F_RADIO_ON | WYN_F_INVALID));
    // Read before the detach below, which ends the life of tc.
    for (auto &v : sim_target_chan_violations(tc)) {
        std::printf("  firmware refused: %s\n", v.c_str());
        ok = false;
    }
    sim_target_chan_detach(tc);
    return ok;
}
