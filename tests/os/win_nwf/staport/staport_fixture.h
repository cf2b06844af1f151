// The station port on the whole road: the adapter brought up through the
// miniport on the simulated adapter and air with the access point beaconing,
// the port not connected. An attempt is started as the connection manager
// starts it (entry chosen, MLME join requested) and runs through the port's
// own authentication and association.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/wdf_driver_fixture.h"
#include "platform/control.h"
#include "platform/control_ndis_records.h"
#include "tools/wyn-sim/road_session.h"

namespace staport_fixture {

constexpr NDIS_STATUS kAssocStart = 0x40030002;
constexpr NDIS_STATUS kAssocCompletion = 0x40030003;
constexpr NDIS_STATUS kConnCompletion = 0x40030005;
constexpr NDIS_STATUS kRoamingStart = 0x40030006;
constexpr NDIS_STATUS kDisassociation = 0x40030008;
constexpr NDIS_STATUS kLinkQuality = 0x4003000C;
constexpr NDIS_STATUS kMicFailure = 0x40030009;

inline ULONG get32(const std::vector<UCHAR> &b, size_t at)
{
    ULONG v = 0;
    if (b.size() >= at + 4)
        std::memcpy(&v, b.data() + at, 4);
    return v;
}

// The station indications of the native 802.11 range, in order.
inline std::vector<plat_ndis_event> dot11_indications()
{
    std::vector<plat_ndis_event> out;
    for (const plat_ndis_event &e : plat_ndis_events())
        if (e.kind == PLAT_EV_STATUS && (static_cast<ULONG>(e.status) & 0xFFFF0000u) == 0x40030000u)
            out.push_back(e);
    return out;
}

inline size_t count_of(NDIS_STATUS status)
{
    size_t n = 0;
    for (const plat_ndis_event &e : dot11_indications())
        n += e.status == status;
    return n;
}

inline size_t heard_starting(sim_ap *ap, const char *prefix)
{
    size_t n = 0;
    for (const std::string &line : sim_ap_heard(ap))
        n += line.rfind(prefix, 0) == 0;
    return n;
}

} // namespace staport_fixture

class StaPortAirTest : public WdfDriverTest {
protected:
    void SetUp() override
    {
        WdfDriverTest::SetUp();
        if (HasFatalFailure())
            return;
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        ASSERT_TRUE(wyn_road_bring_up(&s, &handle_)) << "the adapter did not come up";
        wyn_road_beacons(&s, true);
        entry_ = wyn_road_scan_entry(&s);
        ASSERT_NE(entry_, nullptr) << "the access point was not found";
    }

    void TearDown() override
    {
        // A test that held the clock and stopped early lets it go again.
        plat_clock_set_auto_advance(true);
        if (entry_)
            wlan_scan_entry_remove_reference(entry_, __func__, __LINE__);
        wyn_road_down(&s);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        WdfDriverTest::TearDown();
    }

    Sta11Port *sta() { return reinterpret_cast<Sta11Port *>(s.port); }

    // Until done() holds; the virtual clock moves whenever every thread
    // waits. False after two minutes of platform time, or at a hang.
    template <typename Done> bool step_until(Done &&done)
    {
        return wyn_road_wait(&s, std::forward<Done>(done), [](PNET_BUFFER_LIST) {});
    }

    // The connection manager's part: the entry chosen, the join requested,
    // and the busy count the attempt holds until its connection completes.
    void start_attempt()
    {
        Sta11Port *p = sta();
        base_ = staport_fixture::dot11_indications().size();
        wlan_scan_entry_add_reference(entry_, __func__, __LINE__);
        InterlockedIncrement(&p->busyCount);
        NdisAcquireSpinLock(&p->connectionLock);
        p->connectionState = STA_CONN_CONNECTING;
        p->associationState = STA_ASSOC_JOINING;
        p->currentBssEntry = entry_;
        NdisReleaseSpinLock(&p->connectionLock);
        ASSERT_EQ(wlan_mlme_join_infra(s.vap, entry_, 400), 0);
    }

    // The attempt's first indication of this status, once made.
    bool indicated(NDIS_STATUS status, plat_ndis_event *out)
    {
        const std::vector<plat_ndis_event> ev = staport_fixture::dot11_indications();
        for (size_t i = base_; i < ev.size(); ++i)
            if (ev[i].status == status) {
                if (out)
                    *out = ev[i];
                return true;
            }
        return false;
    }

    // The attempt's association completion, once indicated.
    bool completion(plat_ndis_event *out) { return indicated(staport_fixture::kAssocCompletion, out); }

    // Waits for the attempt's end (its connection completion) and the busy
    // count back at 0; the association completion's status, ~0 when none was
    // indicated (there is none without an association start).
    ULONG completion_status()
    {
        EXPECT_TRUE(step_until([&] { return indicated(staport_fixture::kConnCompletion, nullptr); }))
            << "no connection completion";
        EXPECT_TRUE(step_until([&] { return InterlockedCompareExchange(&sta()->busyCount, 0, 0) == 0; }))
            << "busyCount stayed " << sta()->busyCount;
        plat_ndis_event e{};
        return completion(&e) ? staport_fixture::get32(e.buffer, 12) : ~0u;
    }

    // The status the attempt's connection completion carries, ~0 when none.
    ULONG connection_status()
    {
        plat_ndis_event e{};
        return indicated(staport_fixture::kConnCompletion, &e) ? staport_fixture::get32(e.buffer, 4) : ~0u;
    }

    wyn_road_session s;
    ieee80211_scan_entry *entry_ = nullptr;
    size_t base_ = 0; // indications before the attempt

private:
    char handle_ = 0;
};
