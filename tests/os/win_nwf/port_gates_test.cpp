// The frame gates of a port: a stopping port frees what it receives and
// fails what it sends; a running one hands frames on.
#include <cstring>
#include <vector>
#include "ndis_road_fixture.h"

namespace {

using PortGates = NdisRoadTest;

TEST_F(PortGates, ReceiveGatesFreeFramesOfAStoppingPort)
{
    port->PacketFilter = 0x8; // broadcast data
    struct row {
        ULONG flags;
        bool raw;
        NTSTATUS status;
    };
    const row rows[] = {
        {0, false, STATUS_SUCCESS},
        {0, true, STATUS_SUCCESS},
        {MP_PORT_INITIALIZING, false, STATUS_UNSUCCESSFUL},
        {MP_PORT_HALTING, true, STATUS_UNSUCCESSFUL},
        {MP_PORT_STOPPED_FOR_RESET, false, STATUS_UNSUCCESSFUL},
        {MP_PORT_STOPPED_FOR_RESET, true, STATUS_UNSUCCESSFUL},
    };
    ieee80211_rx_status rs{};
    for (const row &r : rows) {
        SCOPED_TRACE(r.flags * 2 + r.raw);
        port->PortFlags = r.flags;
        wbuf *f = rx_frame(broadcast_data(0x22));
        ASSERT_NE(f, nullptr);
        LONG freeBefore = ad->RxFreeContexts;
        NTSTATUS s = r.raw ? Port11ReceiveRawFrame(port, f, &rs) : Port11ReceiveFrame(port, f, &rs);
        EXPECT_EQ(s, r.status);
        MpIndicateReceives(ad, FALSE);
        auto ind = plat_nbl_take_indicated();
        if (r.status == STATUS_SUCCESS) {
            ASSERT_EQ(ind.size(), 1u);
            // With few free contexts the list comes back at once.
            if (!(ind[0].flags & NDIS_RECEIVE_FLAGS_RESOURCES))
                MPReturnNetBufferLists(ad, ind[0].nbl, 0);
        } else {
            EXPECT_TRUE(ind.empty());
            EXPECT_EQ(f->pkt_len, 0) << "the refused frame went back to its pool";
        }
        EXPECT_EQ(ad->RxFreeContexts, freeBefore);
    }
}

} // namespace
