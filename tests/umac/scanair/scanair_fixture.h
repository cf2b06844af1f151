// The whole driver on the simulated adapter with the scan air around it:
// the road session's access point is the home network (open, channel 6),
// six more access points beacon on other channels and bands, and beacons
// leak onto neighbouring 2.4 GHz channels. The station joins through MLME
// as the join tests do; a test requests scans through the vap's scan calls
// and waits for the scanner's completion event, while the chip records
// every channel it was tuned to.
#pragma once
#include "tests/umac/join/join_fixture.h"
#include "tools/wyn-sim/scan_air_session.h"

class ScanAirTest : public JoinTest {
protected:
    void configure() override { wyn_scan_home_config(&s.apcfg); }

    void SetUp() override
    {
        JoinTest::SetUp();
        if (HasFatalFailure())
            return;
        others = wyn_scan_others();
        wyn_scan_air_up(s.vap->vap_ic, s.air, &others);
        ASSERT_EQ(wlan_scan_get_requestor_id(s.vap, "scanair", &requestor), 0);
        ASSERT_EQ(wlan_scan_register_event_handler(s.vap, &wyn_scan_events::handler, &events), 0);
        registered = true;
    }

    void TearDown() override
    {
        if (registered)
            wlan_scan_unregister_event_handler(s.vap, &wyn_scan_events::handler, &events);
        for (wyn_scan_ap &a : others)
            if (a.ap)
                for (const std::string &v : sim_ap_violations(a.ap))
                    ADD_FAILURE() << a.cfg.ssid << " decoded a malformed frame: " << v;
        wyn_scan_air_down(&others);
        JoinTest::TearDown();
    }

    // Starts the scan and waits for its completion event; the tuning
    // record covers this scan only.
    ::testing::AssertionResult scan(const ieee80211_scan_params &p, ULONG *reason)
    {
        sim_chip_clear_tunes(s.chip);
        scan_began_us = sim_air_tsf();
        sim_air_set_logging(s.air, true);
        tuned_before = sim_chip_channel(s.chip);
        ULONG id = 0;
        const int rc = wlan_scan_start(s.vap, &p, requestor, 2, &id);
        if (rc != 0)
            return ::testing::AssertionFailure() << "wlan_scan_start returned " << rc;
        scan_id = id;
        if (!wyn_road_wait(&s, [&] { return events.completed(id, reason); }, [](PNET_BUFFER_LIST) {}))
            return ::testing::AssertionFailure() << "the scan never completed; " << events.take_all().size()
                                                 << " scanner events";
        return ::testing::AssertionSuccess();
    }

    // Channel numbers the chip visited during the scan, with the time each visit began.
    std::vector<std::pair<UCHAR, ULONGLONG>> path()
    {
        std::vector<std::pair<UCHAR, ULONGLONG>> v;
        for (const sim_chip_tune &t : sim_chip_tunes(s.chip))
            v.emplace_back(wyn_scan_chan_of(t.mhz), t.at_us);
        return v;
    }
    std::string path_text()
    {
        std::string out;
        for (const auto &p : path())
            out += std::to_string(p.first) + "@" + std::to_string(p.second / 1000) + " ";
        return out;
    }

    // The wildcard probe requests the adapter sent during the last scan
    // (up to its completion) as the air carried them: the channel each went
    // out on and when. The station's own directed probes to its access point
    // and anything after the scan are not the scanner's.
    struct probe_seen {
        UCHAR on;
        ULONGLONG at_us;
    };
    std::vector<probe_seen> probes()
    {
        ULONGLONG ended_us = ~0ull;
        for (const wyn_scan_event_rec &e : events.take_all())
            if (e.scan_id == scan_id && e.type == IEEE80211_SCAN_COMPLETED)
                ended_us = e.at_us;
        static const UCHAR kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        std::vector<probe_seen> v;
        for (const sim_air_frame &f : sim_air_frames(s.air))
            if (f.sender < 0 && f.tsf >= scan_began_us && f.tsf <= ended_us && f.bytes.size() >= 24 &&
                f.bytes[0] == 0x40 && std::memcmp(&f.bytes[4], kBroadcast, 6) == 0)
                v.push_back(probe_seen{wyn_scan_chan_of(f.freq), f.tsf});
        return v;
    }
    // The probes that went out while the scanner was not on their channel
    // (the last home or foreign channel event before each names another), as text.
    std::string probes_off_scan_channel()
    {
        const std::vector<wyn_scan_event_rec> ev = events.take_all();
        std::string out;
        for (const probe_seen &p : probes()) {
            UCHAR scanning = 0;
            for (const wyn_scan_event_rec &e : ev)
                if (e.scan_id == scan_id && e.at_us <= p.at_us &&
                    (e.type == IEEE80211_SCAN_FOREIGN_CHANNEL || e.type == IEEE80211_SCAN_HOME_CHANNEL))
                    scanning = e.type == IEEE80211_SCAN_FOREIGN_CHANNEL ? e.chan : 0;
            if (scanning != p.on)
                out += std::to_string(p.on) + "@" + std::to_string(p.at_us / 1000) + " (scanner on " +
                       std::to_string(scanning) + ") ";
        }
        return out;
    }

    // The device's channel of that number (2.4 GHz numbers are below 15).
    const ieee80211_channel *channel_of(UCHAR ieee)
    {
        ieee80211com *ic = s.vap->vap_ic;
        for (int i = 0; i < ic->ic_nchans; ++i)
            if (ic->ic_channels[i].chan_ieee == ieee)
                return &ic->ic_channels[i];
        return nullptr;
    }

    std::vector<wyn_scan_ap> others;
    wyn_scan_events events;
    USHORT requestor = 0;
    ULONG scan_id = 0;
    USHORT tuned_before = 0;
    ULONGLONG scan_began_us = 0;
    bool registered = false;
};
