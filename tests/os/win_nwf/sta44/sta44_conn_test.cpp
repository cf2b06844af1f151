// The connection's own fields in the private link-information query, and
// the end of the fast reconnection scan by the age of the roam back to the
// remembered access point.
#include <cstring>
#include "lmac/wyn_node.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/extsta/Sta_scan.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/wyn_glue_node.h"
#include "os/win_nwf/staport/staport_fixture.h"
#include "tools/wyn-sim/oid_adapter.h"

namespace {

constexpr NDIS_OID kSta44LinkInfo = 0xFF50000A;

class Sta44ConnTest : public StaPortAirTest {
protected:
    // The link-information record as the private query answers it.
    std::vector<UCHAR> link_info()
    {
        std::vector<UCHAR> buf(98 + IEEE80211_CHAN_MAX, 0);
        NDIS_OID_REQUEST r = wyn_oid_request(NdisRequestQueryInformation, kSta44LinkInfo, s.port->PortNumber,
                                             buf.data(), static_cast<ULONG>(buf.size()));
        wyn_oid_answer a = wyn_oid_issue(s.adapter, &r);
        EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
        return a.bytes;
    }

    static ULONGLONG at64(const std::vector<UCHAR> &b, size_t i)
    {
        ULONGLONG v = 0;
        if (b.size() >= i + 8)
            std::memcpy(&v, b.data() + i, 8);
        return v;
    }
};

TEST_F(Sta44ConnTest, LinkInfoCarriesTheConnection)
{
    const std::vector<UCHAR> before = link_info();
    ASSERT_GE(before.size(), 38u);
    const UCHAR zero[6] = {};
    EXPECT_EQ(std::memcmp(before.data(), zero, 6), 0) << "no BSSID while not connected";

    start_attempt();
    ASSERT_EQ(completion_status(), 0u) << "the attempt did not associate";
    ASSERT_TRUE(step_until([&] { return Port11IsConnected(s.port) != 0; }));

    const std::vector<UCHAR> first = link_info();
    ASSERT_GE(first.size(), 38u);
    EXPECT_EQ(std::memcmp(first.data(), s.apcfg.bssid, 6), 0) << "the BSSID of the current entry";
    EXPECT_EQ(first[28], 1) << "the access point offers WMM: a QoS node";
    const ULONGLONG up = at64(first, 30);
    EXPECT_LT(up, 600000u) << "milliseconds since the association";
    plat_clock_advance_ms(1500);
    const std::vector<UCHAR> later = link_info();
    ASSERT_GE(later.size(), 38u);
    EXPECT_GE(at64(later, 30), up + 1500) << "the association up-time grows with the clock";
}

// The link-speed report carries the current transmit rate: the lower MAC's
// rate of the BSS node as the standard rate at or above it, with the
// link-speed report switch on.
TEST_F(Sta44ConnTest, CurrentTransmitRateInTheLinkReports)
{
    start_attempt();
    ASSERT_EQ(completion_status(), 0u) << "the attempt did not associate";
    ASSERT_TRUE(step_until([&] { return Port11IsConnected(s.port) != 0; }));
    ieee80211_node *bss = s.vap->vap_bss;
    ASSERT_FALSE(wlan_node_flags(bss) & IEEE80211_NODE_HT) << "the access point offers no HT";
    wyn_dev_node *an = wyn_node_of(bss)->wn_handle;
    ASSERT_NE(an, nullptr);
    an->an_avg[0] = 30000 * 128;
    s.vap->vap_rate_table = 1;
    ASSERT_EQ(wyn_hw_get_current_tx_rate(s.adapter->HwDevice, s.vap), 36000u);

    const size_t from = plat_ndis_event_count();
    StaIndicateLinkSpeed(s.port);
    const std::vector<plat_ndis_event> ev = plat_ndis_events_from(from);
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_EQ(ev[0].status, NDIS_STATUS_LINK_STATE);
    ASSERT_GE(ev[0].buffer.size(), 32u);
    EXPECT_EQ(at64(ev[0].buffer, 16), 36000000u) << "the transmit speed";
}

// Sta11DesiredSSIDReceived with no candidate in the table: the scan ends
// once the roam back to the remembered AP is older than 5 s (remembered
// without its node) or 20 s (with it), never without a remembered one.
struct sta44_fast_row {
    bool remembered;
    bool held; // the node is kept with it
    bool roaming;
    ULONG ageMs;
    UCHAR want;
};

const sta44_fast_row kSta44FastRows[] = {
    {true, false, true, 6000, 1},  {true, false, true, 4000, 0}, {true, true, true, 6000, 0},
    {true, true, true, 21000, 1},  {true, false, false, 0, 0},   {false, false, true, 30000, 0},
};

TEST_F(Sta44ConnTest, FastReconnectScanEndsWithTheRoam)
{
    // No candidate: the desired SSID is one nobody offers.
    ieee80211_ssid other{};
    other.len = 7;
    std::memcpy(other.ssid, "nothere", 7);
    ASSERT_EQ(wlan_set_desired_ssidlist(s.vap, 1, &other), 0);
    plat_clock_advance_ms(40000);
    plat_clock_set_auto_advance(false);
    plat_clock_set_advance_when_idle(false);
    Sta11Port *p = sta();
    for (const sta44_fast_row &r : kSta44FastRows) {
        SCOPED_TRACE(testing::Message() << "remembered " << r.remembered << " held " << r.held << " age " << r.ageMs);
        if (r.remembered)
            StaSetLastConnectionContext(s.port, r.held ? entry_ : nullptr);
        else
            StaClearLastConnectionContext(s.port);
        const ULONGLONG now = OS_GET_UPTIME_MS();
        NdisAcquireSpinLock(&p->connectionLock);
        p->roamStartTime = r.roaming ? now - r.ageMs : 0;
        NdisReleaseSpinLock(&p->connectionLock);
        EXPECT_EQ(Sta11DesiredSSIDReceived(s.port), r.want);
        EXPECT_EQ(StaGetLastConnectionTime(s.port), r.remembered && r.roaming ? now - r.ageMs : 0u);
    }
    NdisAcquireSpinLock(&p->connectionLock);
    p->roamStartTime = 0;
    NdisReleaseSpinLock(&p->connectionLock);
    StaClearLastConnectionContext(s.port);
    plat_clock_set_advance_when_idle(true);
    plat_clock_set_auto_advance(true);
}

} // namespace
