// wyn-sim's section on beacons: a fresh adapter through Initialize and
// Restart, one access-point vap (open, 2.4 GHz channel 6, HT20) made
// through the vap layer and brought up, and its beacons on the platform's
// virtual clock, one beacon interval at a time: a station enters and
// leaves power save (its TIM bit on and off) and a channel switch is
// announced and made. Each beacon the simulated firmware put on the air is
// read back with the simulated station's element parser and printed. With
// --pcap-air the beacons are added to the air capture.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "platform/control.h"
#include "lmac/wyn_dev.h"
#include "sim/sim_ie_parse.h"
#include "sim/sim_target_beacon.h"
#include "tools/wyn-sim/air_demo.h"
#include "tools/wyn-sim/road_session.h"
#include "umac/ieee80211_beacon.h"
#include "umac/ieee80211_ie.h"
#include "umac/mlme/ieee80211_mlme_vap.h"

namespace {

constexpr int kBeacons = 8; // on the air; the switch comes with the ninth
constexpr UCHAR kDtimPeriod = 2;
constexpr USHORT kStationAid = 5;
constexpr UCHAR kCsaChannel = 11, kCsaCount = 3;
constexpr int kPsEnter = 3, kPsLeave = 5, kCsaAt = 6;
constexpr ULONG kTickUs = 1000;

// What a beacon on the air says, as the simulated station reads it.
struct bcn_demo_seen {
    bool ok = false;
    std::string why;
    USHORT seq = 0;
    int channel = -1;
    int dtim_count = -1, dtim_period = -1;
    bool mcast = false;
    UCHAR offset = 0;
    std::vector<UCHAR> bitmap;
    int csa_count = -1, csa_channel = -1;
    bool ht = false;
};

bcn_demo_seen bcn_demo_read(const std::vector<UCHAR> &f)
{
    bcn_demo_seen s;
    if (f.size() < 36) {
        s.why = "shorter than its fixed fields";
        return s;
    }
    s.seq = static_cast<USHORT>((f[22] | f[23] << 8) >> 4);
    std::vector<sim_ie> ies;
    if (!sim_ie_split(f.data() + 36, f.size() - 36, &ies, &s.why))
        return s;
    for (const sim_ie &e : ies) {
        const std::string text = sim_ie_describe(e);
        if (text.rfind("refused", 0) == 0) {
            s.why = text;
            return s;
        }
        switch (e.id) {
        case IEEE80211_ELEMID_DSPARMS:
            if (e.body.size() == 1)
                s.channel = e.body[0];
            break;
        case IEEE80211_ELEMID_TIM:
            if (e.body.size() < 4) {
                s.why = "short TIM";
                return s;
            }
            s.dtim_count = e.body[0];
            s.dtim_period = e.body[1];
            s.mcast = e.body[2] & 1;
            s.offset = e.body[2] & 0xFE;
            s.bitmap.assign(e.body.begin() + 3, e.body.end());
            break;
        case IEEE80211_ELEMID_CHANSWITCHANN:
            if (e.body.size() != 3) {
                s.why = "channel switch announcement of the wrong length";
                return s;
            }
            s.csa_channel = e.body[1];
            s.csa_count = e.body[2];
            break;
        case IEEE80211_ELEMID_HTINFO_ANA: {
            sim_htop op;
            if (!sim_parse_htop(e.body, &op, &s.why))
                return s;
            s.ht = true;
            break;
        }
        default: break;
        }
    }
    s.ok = s.dtim_period > 0;
    if (!s.ok)
        s.why = "no TIM";
    return s;
}

// Whether the station of that AID has its bit in the partial virtual bitmap.
bool bcn_demo_tim_bit(const bcn_demo_seen &s, USHORT aid)
{
    const ULONG byte = aid >> 3;
    return byte >= s.offset && byte - s.offset < s.bitmap.size() && (s.bitmap[byte - s.offset] >> (aid & 7) & 1);
}

ieee80211_channel *bcn_demo_channel(ieee80211com *ic, UCHAR ieee, ULONG flags)
{
    for (int i = 0; i < ic->ic_nchans; ++i)
        if (ic->ic_channels[i].chan_ieee == ieee && (ic->ic_channels[i].chan_flags & flags) == flags)
            return &ic->ic_channels[i];
    return nullptr;
}

// Waits until done() holds, at most ms of platform time (a hang ends it too).
template <typename Done>
bool bcn_demo_wait(Done &&done, int ms = 10000)
{
    return plat_wait_until(done, static_cast<ULONG>(ms), "the beacons' state");
}

// Beacons the lower MAC has handed to HTC.
ULONG bcn_demo_sent(wyn_softc *sc) { return std::atomic_ref<ULONG>(sc->sc_beacons_sent).load(); }

} // namespace

bool wyn_sim_beacon_demo()
{
    std::fflush(stdout);
    // Beacon intervals pass on the virtual clock; the bring-up lets idle waits run out.
    plat_clock_use_virtual(true);
    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);

    static char handleTag;
    wyn_road_session s;
    wyn_sim_adapter_create_device(&s.a);
    s.chip = wyn_sim_adapter_chip_behind(&s.a);
    wyn_sim_adapter_prepare(&s.a, 0x0108);
    sim_usb_plug(s.a.dev);
    NDIS_MINIPORT_INIT_PARAMETERS ip{};
    bool ok = MPInitialize(&handleTag, nullptr, &ip) == NDIS_STATUS_SUCCESS;
    s.initialized = ok;
    s.adapter = ok ? wyn_sim_adapter_context() : nullptr;
    NDIS_MINIPORT_RESTART_PARAMETERS rp{};
    ok = ok && s.adapter && MPRestart(s.adapter, &rp) == NDIS_STATUS_SUCCESS;
    s.air = sim_air_create();
    sim_air_set_logging(s.air, false);
    sim_air_set_capture(s.air, wyn_sim_air_capture());
    sim_target_beacon *bcn = sim_target_beacon_attach(s.a.target, s.air);

    ieee80211com *ic = ok ? &s.adapter->HwDevice->ic : nullptr;
    ieee80211vap *vap = ok ? wlan_vap_create(ic, IEEE80211_M_HOSTAP, 0, IEEE80211_CLONE_NOADDR, nullptr) : nullptr;
    ieee80211_channel *chan = ic ? bcn_demo_channel(ic, 6, IEEE80211_CHAN_HT20 | IEEE80211_CHAN_2GHZ) : nullptr;
    static const UCHAR ssid[] = "wyn-sim-beacons";
    int up = -1;
    if (vap && chan) {
        vap->vap_bsschan = chan;
        ieee80211_set_current_channel(ic, chan);
        vap->vap_dtim_period = kDtimPeriod;
        // Channel-switch announcements need spectrum management on the device.
        ic->ic_feature_flags |= IEEE80211_FEAT_SPECTRUM_MGMT;
        ok = ieee80211_create_bss(vap, ssid, sizeof ssid - 1) == 0 && vap->vap_bss;
        if (ok) {
            vap->vap_bss->intval = 100;
            ieee80211_ap_power_vattach(vap);
            // The advertised WME parameters an access point starts with.
            static const ieee80211_wme_ac_params wme[4] = {
                {0, 3, 4, 6, 0, 0}, {0, 7, 4, 10, 0, 0}, {0, 2, 3, 4, 94, 0}, {0, 2, 2, 3, 47, 0}};
            for (int ac = 0; ac < 4; ++ac)
                ic->ic_wme.wme_chan_params[ac] = wme[ac];
            ieee80211_state_event(vap, IEEE80211_STATE_EVENT_RUN);
            up = ieee80211_vap_is_active(vap) ? 0 : -1;
            // The device's move to access-point mode resets the chip on a
            // work item; the beacons start once it is over.
            plat_workitems_drain();
        }
    }
    ok = ok && up == 0;
    std::printf("beacons: access-point vap %lu \"%s\" on channel %u (HT20), DTIM period %u, up: %s\n",
                vap ? static_cast<unsigned long>(vap->vap_id) : 0UL, reinterpret_cast<const char *>(ssid),
                chan ? chan->chan_ieee : 0, kDtimPeriod, ok ? "done" : "FAILED");

    // One beacon interval at a time, stepped here: the station's power save
    // and the switch go in between beacons.
    const ULONG intervalUs = sim_chip_read(s.chip, 0x8220);
    ieee80211_node station{};
    station.vap = vap;
    station.associd = static_cast<USHORT>(kStationAid | IEEE80211_AID_FLAGS);
    int tim_on = 0, tim_off = 0, csa_seen = 0, malformed = 0;
    if (ok) {
        plat_clock_set_auto_advance(false);
        sim_target_beacon_start(bcn, intervalUs);
        wyn_softc *sc = s.adapter->HwDevice->sc_dev;
        ULONG spentUs = 0;
        // TBTT n asks for beacon n and airs beacon n - 1; the last one's
        // beacon makes the switch and is not waited for.
        for (int n = 1; n <= kBeacons + 1 && ok; ++n) {
            if (n == kPsEnter)
                vap->vap_set_tim(&station, 1); // the station dozes with frames waiting
            if (n == kPsLeave)
                vap->vap_set_tim(&station, 0); // it woke and took them
            if (n == kCsaAt)
                wlan_set_chanswitch(vap, kCsaChannel, kCsaCount);
            plat_clock_advance_us(intervalUs - spentUs);
            spentUs = 0;
            // The host answers the TBTT's event with the beacon, built now.
            if (!bcn_demo_wait([&] { return bcn_demo_sent(sc) >= static_cast<ULONG>(n); })) {
                std::printf("beacons: beacon %d never built\n", n);
                ok = false;
                break;
            }
            if (n > kBeacons)
                break;
            // A beacon the transmit path holds back (the chip waking) leaves
            // at a later tick: the clock moves on in small steps until it is there.
            while (!bcn_demo_wait([&] { return sim_target_beacon_received(bcn).size() >= static_cast<size_t>(n); },
                                  20)) {
                if (spentUs + kTickUs >= intervalUs / 2) {
                    std::printf("beacons: beacon %d never reached the firmware\n", n);
                    ok = false;
                    break;
                }
                plat_clock_advance_us(kTickUs);
                spentUs += kTickUs;
            }
        }
        sim_target_beacon_stop(bcn);
        plat_clock_set_auto_advance(true);
    }

    const std::vector<sim_beacon_record> aired = sim_target_beacon_aired(bcn);
    for (size_t i = 0; i < aired.size(); ++i) {
        const bcn_demo_seen b = bcn_demo_read(aired[i].frame);
        if (!b.ok) {
            std::printf("  beacon %zu: MALFORMED (%s)\n", i + 1, b.why.c_str());
            ++malformed;
            continue;
        }
        std::string bitmap;
        for (UCHAR v : b.bitmap) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", v);
            bitmap += hex;
        }
        const bool bit = bcn_demo_tim_bit(b, kStationAid);
        std::string csa = "none";
        if (b.csa_count >= 0)
            csa = "to channel " + std::to_string(b.csa_channel) + " in " + std::to_string(b.csa_count);
        std::printf("  beacon %zu: seq %u, channel %d%s, DTIM count %d of %d, TIM offset %u bitmap %s (AID %u %s), "
                    "channel switch %s\n",
                    i + 1, b.seq, b.channel, b.ht ? " HT" : "", b.dtim_count, b.dtim_period, b.offset,
                    bitmap.c_str(), kStationAid, bit ? "on" : "off", csa.c_str());
        tim_on += bit;
        tim_off += !bit;
        csa_seen += b.csa_count >= 0;
    }
    const ULONG events = sim_target_beacon_events(bcn), missed = sim_target_beacon_missed(bcn);
    const int vapChan = vap && vap->vap_bsschan ? vap->vap_bsschan->chan_ieee : 0;
    const int devChan = ic && ic->ic_curchan ? ic->ic_curchan->chan_ieee : 0;
    const bool switched = ok && vapChan == kCsaChannel && devChan == kCsaChannel && vap && !vap->vap_csa_announcing;
    std::printf("beacons: on the air %zu (%d malformed), beacon events %lu (%lu missed); TIM bit on in %d, off in "
                "%d; announcement in %d; with beacon %d the vap moved to channel %d, the device to %d\n",
                aired.size(), malformed, static_cast<unsigned long>(events), static_cast<unsigned long>(missed),
                tim_on, tim_off, csa_seen, kBeacons + 1, vapChan, devChan);
    std::vector<std::string> violations = sim_target_beacon_violations(bcn);
    for (const std::string &v : sim_usb_violations(s.a.dev))
        violations.push_back("USB: " + v);
    for (const std::string &v : sim_htc_violations(s.a.target))
        violations.push_back(v);
    for (auto &v : violations)
        std::printf("  firmware refused: %s\n", v.c_str());
    ok = ok && static_cast<int>(aired.size()) == kBeacons && malformed == 0 && violations.empty() && tim_on == 2 &&
         csa_seen == kCsaCount && switched;

    // The vap's release ends in the lower MAC, which gives its beacon buffer
    // back: it must be over before Halt frees the transmit buffers.
    if (vap) {
        const ULONG id = vap->vap_id;
        wyn_softc *sc = s.adapter->HwDevice->sc_dev;
        // The beacons stop first, as the access point's stop will do it:
        // the beacon holds the bss node, whose last reference frees the vap.
        if (vap->vap_cb.vap_cb_beacon_stop)
            vap->vap_cb.vap_cb_beacon_stop(vap);
        wlan_vap_delete(vap);
        vap = nullptr;
        if (sc && !plat_wait_until([&] { return !wyn_dev_vap_of(sc, id); }, 10000, "the vap's release")) {
            std::printf("beacons: the vap's release never reached the lower MAC\n");
            ok = false;
        }
    }
    plat_workitems_drain();
    std::fflush(stdout);
    sim_target_beacon_detach(bcn);
    const bool captureOk = wyn_sim_air_capture_section("beacons", s.air);
    wyn_road_down(&s);
    const ULONG left = qfw_os_mem_tracked_count();
    std::printf("beacons: Halt done, tracked blocks left %lu\n", static_cast<unsigned long>(left));
    plat_clock_set_auto_advance(false);
    plat_clock_set_advance_when_idle(false);
    plat_clock_use_virtual(false);
    return ok && left == 0 && captureOk;
}
