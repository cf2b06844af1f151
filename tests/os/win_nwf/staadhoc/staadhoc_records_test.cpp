// The record a joined peer is reported with: its length, the beacon part
// and the PHY list behind it, for frames of every length the air can give
// (a frame shorter than its header carries no body), and one report per
// peer.
#include "tests/os/win_nwf/staadhoc/staadhoc_fixture.h"

using namespace staadhoc_fixture;

namespace {

class StaAdHocRecordTest : public StaAdHocTest {
protected:
    // The last indication of `status` after `from`.
    bool last_of(NDIS_STATUS status, size_t from, plat_ndis_event *out, size_t *n)
    {
        *n = 0;
        const std::vector<plat_ndis_event> ev = plat_ndis_events();
        for (size_t i = from; i < ev.size(); ++i)
            if (ev[i].kind == PLAT_EV_STATUS && ev[i].status == status) {
                *out = ev[i];
                ++*n;
            }
        return *n != 0;
    }
};

TEST_F(StaAdHocRecordTest, PeerRecordLayoutForEveryFrameLength)
{
    struct row {
        ULONG frameLength;
        ULONG recordLength;
        ULONG beaconSize;
        ULONG phyAt;
    };
    const row rows[] = {
        {124, 200, 100, 196},
        {25, 101, 1, 97},
        {24, 100, 0, 96},
        {10, 100, 0, 96}, // shorter than its header
        {0, 100, 0, 96},
    };
    sta()->AdHoc.adhocState = STA_ADHOC_RUNNING;
    UCHAR mac[6] = {0x02, 0x00, 0x00, 0xBB, 0x01, 0x00};
    for (const row &r : rows) {
        SCOPED_TRACE(r.frameLength);
        ++mac[5];
        std::vector<UCHAR> bytes(r.frameLength + 1, 0);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<UCHAR>(i);
        wbuf frame{};
        frame.base = frame.data = bytes.data();
        frame.end = bytes.data() + r.frameLength;
        frame.pkt_len = static_cast<USHORT>(r.frameLength);
        const size_t mark = plat_ndis_events().size();
        StaAdHocPeerJoined(road.port, mac, &frame);
        plat_ndis_event start{}, c{};
        size_t n = 0;
        ASSERT_TRUE(last_of(kAssocStart, mark, &start, &n));
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(std::memcmp(start.buffer.data() + 4, mac, 6), 0);
        ASSERT_TRUE(last_of(kAssocCompletion, mark, &c, &n));
        ASSERT_EQ(c.buffer.size(), r.recordLength);
        EXPECT_EQ(c.buffer[1], 2) << "revision 2 from NDIS 6.30";
        EXPECT_EQ(c.buffer[2], 96);
        EXPECT_EQ(std::memcmp(c.buffer.data() + 4, mac, 6), 0);
        EXPECT_EQ(at32(c.buffer, 36), 96u);
        EXPECT_EQ(at32(c.buffer, 40), r.beaconSize);
        EXPECT_EQ(at32(c.buffer, 64), r.phyAt);
        EXPECT_EQ(at32(c.buffer, 68), 4u);
        for (ULONG i = 0; i < r.beaconSize; ++i)
            ASSERT_EQ(c.buffer[96 + i], static_cast<UCHAR>(24 + i)) << "beacon byte " << i;
        EXPECT_EQ(at32(c.buffer, 76), 2u);
        // The same peer again: reported once.
        const size_t again = plat_ndis_events().size();
        StaAdHocPeerJoined(road.port, mac, &frame);
        EXPECT_FALSE(last_of(kAssocCompletion, again, &c, &n));
    }
    EXPECT_EQ(StaGetAdHocPeerCount(road.port), static_cast<ULONG>(std::size(rows)));
    // Without memory for the record the peer is neither reported nor
    // counted, and its leaving reports nothing.
    ++mac[5];
    std::vector<UCHAR> bytes(60, 0);
    wbuf frame{};
    frame.base = frame.data = bytes.data();
    frame.end = bytes.data() + bytes.size();
    frame.pkt_len = 60;
    const size_t mark = plat_ndis_events().size();
    plat_fail_at("mem", 1);
    StaAdHocPeerJoined(road.port, mac, &frame);
    plat_ndis_event e{};
    size_t n = 0;
    EXPECT_FALSE(last_of(kAssocStart, mark, &e, &n));
    StaAdHocPeerLeft(road.port, mac, 7);
    EXPECT_FALSE(last_of(kDisassociation, mark, &e, &n));
    EXPECT_EQ(StaGetAdHocPeerCount(road.port), static_cast<ULONG>(std::size(rows)));
    sta()->AdHoc.adhocState = STA_ADHOC_IDLE;
}

// Not running: no peer is reported either way.
TEST_F(StaAdHocRecordTest, NothingIsReportedWhileIdle)
{
    const UCHAR mac[6] = {0x02, 0x00, 0x00, 0xBB, 0x02, 0x01};
    std::vector<UCHAR> bytes(60, 0);
    wbuf frame{};
    frame.base = frame.data = bytes.data();
    frame.end = bytes.data() + bytes.size();
    frame.pkt_len = 60;
    const size_t mark = plat_ndis_events().size();
    StaAdHocPeerJoined(road.port, mac, &frame);
    StaAdHocPeerLeft(road.port, mac, 7);
    StaAdHocDeauthReceived(road.port, mac);
    plat_ndis_event e{};
    size_t n = 0;
    EXPECT_FALSE(last_of(kAssocStart, mark, &e, &n));
    EXPECT_FALSE(last_of(kDisassociation, mark, &e, &n));
    EXPECT_EQ(StaGetAdHocPeerCount(road.port), 0u);
    EXPECT_EQ(StaDisconnectAdHoc(road.port), STATUS_INVALID_DEVICE_STATE);
}

} // namespace
