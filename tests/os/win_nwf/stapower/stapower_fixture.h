// The station port on the whole road, connected to the scripted access
// point, with the lower MAC's wake on WLAN switched on or off; and the
// builders of the wake-pattern records the pattern requests carry.
#pragma once
#include <cstring>
#include <string>
#include <vector>
#include "lmac/dev/wyn_wow.h"
#include "os/win_nwf/Mp_Power.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/staport/staport_fixture.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/mlme/ieee80211_sta_power.h"

namespace stapower_fixture {

using wol_bytes = std::vector<UCHAR>;

inline void wol_put32(wol_bytes &b, size_t at, ULONG v)
{
    if (b.size() < at + 4)
        b.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<UCHAR>(v >> (8 * i));
}

inline ULONG wol_get32(const UCHAR *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }

// An NDIS_PM_WOL_PATTERN record (type 1 bitmap, 2 magic packet) with its
// mask and pattern behind it.
inline wol_bytes wol_pattern_record(ULONG id, const wol_bytes &mask, const wol_bytes &pattern, ULONG type = 1)
{
    wol_bytes r(196, 0);
    r[0] = 0x80;
    r[1] = 1;
    r[2] = 196;
    wol_put32(r, 12, type);
    wol_put32(r, 148, id);
    wol_put32(r, 160, 196);
    wol_put32(r, 164, ULONG(mask.size()));
    wol_put32(r, 168, ULONG(196 + mask.size()));
    wol_put32(r, 172, ULONG(pattern.size()));
    r.insert(r.end(), mask.begin(), mask.end());
    r.insert(r.end(), pattern.begin(), pattern.end());
    return r;
}

// Records joined into one request, each naming the next.
inline wol_bytes wol_pattern_list(const std::vector<wol_bytes> &records)
{
    wol_bytes out;
    for (size_t i = 0; i < records.size(); ++i) {
        size_t at = out.size();
        out.insert(out.end(), records[i].begin(), records[i].end());
        if (i + 1 < records.size())
            wol_put32(out, at + 152, ULONG(out.size()));
    }
    return out;
}

// An Ethernet header pattern (destination, source, EtherType), then payload.
inline wol_bytes wol_ether(const UCHAR da[6], USHORT type, const wol_bytes &payload = {})
{
    wol_bytes p(da, da + 6);
    p.reserve(64);
    const UCHAR sa[6] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    p.insert(p.end(), sa, sa + 6);
    p.push_back(UCHAR(type >> 8));
    p.push_back(UCHAR(type));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// A mask matching the first n bytes.
inline wol_bytes wol_mask_first(size_t n)
{
    wol_bytes m((n + 7) / 8, 0);
    for (size_t i = 0; i < n; ++i)
        m[i / 8] |= UCHAR(1u << (i % 8));
    return m;
}

} // namespace stapower_fixture

class StaPowerTest : public StaPortAirTest {
protected:
    static constexpr ULONG WOW_FLAGS = WYN_F2_WOW_CAPABLE | WYN_F2_WOW_ENABLED | WYN_F2_OPT2;

    void SetUp() override
    {
        StaPortAirTest::SetUp();
        if (HasFatalFailure())
            return;
        sc = s.adapter->HwDevice->sc_dev;
        ASSERT_NE(sc, nullptr);
        ASSERT_NE(sc->sc_wow, nullptr);
    }

    void TearDown() override
    {
        if (sc)
            sc->sc_flags2 &= ~WOW_FLAGS;
        StaPortAirTest::TearDown();
    }

    // The lower MAC with wake on WLAN, patterns and magic packets as wake
    // events, as the operating system's PM parameters would leave it.
    void wow_on()
    {
        sc->sc_flags2 |= WOW_FLAGS;
        wyn_hw_set_wake_events(s.adapter->HwDevice, 3);
        ASSERT_NE(wyn_hw_get_wow_caps(s.adapter->HwDevice), 0u);
    }

    // Associated through the port's own attempt, the radio home. The test
    // plays the connection manager's part: the scan-and-roam check is
    // stopped, so that no roam or reconnect of a previous round runs
    // beside it.
    void connect()
    {
        Sta11StopScanning(s.port, 0, TRUE);
        sim_ap_script_assoc(s.ap, 0, 0);
        start_attempt();
        ASSERT_EQ(completion_status(), 0u);
        ASSERT_EQ(sta()->associationState, STA_ASSOC_ASSOCIATED);
        ASSERT_EQ(sta()->connectionState, STA_CONN_CONNECTED);
        ASSERT_TRUE(step_until([&] { return !wlan_scan_in_progress(s.vap) && wlan_scan_in_home_channel(s.vap); }));
        sim_ap_clear_heard(s.ap);
        marks_ = staport_fixture::dot11_indications().size();
    }

    // Null frames the access point heard with this PM bit.
    size_t nulls_heard(int pm)
    {
        size_t n = 0;
        const std::string tail = "pm " + std::to_string(pm);
        for (const std::string &line : sim_ap_heard(s.ap))
            if (line.find("null") != std::string::npos && line.size() >= tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                ++n;
        return n;
    }

    // Disassociation indications since connect(): their DOT11 statuses.
    std::vector<ULONG> disassociations()
    {
        std::vector<ULONG> out;
        const std::vector<plat_ndis_event> ev = staport_fixture::dot11_indications();
        for (size_t i = marks_; i < ev.size(); ++i)
            if (ev[i].status == staport_fixture::kDisassociation)
                out.push_back(staport_fixture::get32(ev[i].buffer, 12));
        return out;
    }

    wyn_softc *sc = nullptr;
    size_t marks_ = 0;
};
