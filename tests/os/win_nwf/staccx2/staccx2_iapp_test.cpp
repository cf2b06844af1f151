// IAPP frames between the companion service and the access point: request
// code 6 out with a packet status back for each frame handed in, the
// access point's IAPP frames indicated as code 2; the send completion's
// packet status flags; the pool outliving frames still out.
#include <atomic>
#include <thread>
#include "os/win_nwf/staccx2/staccx2_fixture.h"

namespace {

using staccx2::StaCcx2Test;
using staccx2::iapp_frame;
using staccx2::iapp_tlv;

namespace staccx2_iapp {

// Packet statuses of the indications so far: id -> (flags, retry count).
struct packet_status {
    ULONG id;
    ULONG flags;
    UCHAR retries;
};

std::vector<packet_status> packet_statuses(const ccx_companion &c)
{
    std::vector<packet_status> out;
    for (const std::vector<UCHAR> &d : c.tlvs(1, 6))
        if (d.size() == 40)
            out.push_back({ccx_get32(d, 0), ccx_get32(d, 4), d[32]});
    return out;
}

bool status_of(const ccx_companion &c, ULONG id, packet_status *out)
{
    for (const packet_status &p : packet_statuses(c))
        if (p.id == id) {
            *out = p;
            return true;
        }
    return false;
}

} // namespace staccx2_iapp

// Through the companion: each frame handed in gets its packet status, a
// frame that went out with flags 0, a refused or dropped one with the
// failure flag; the request says which failed.
TEST_F(StaCcx2Test, IappRequestsGetPacketStatus)
{
    connect_to_first();
    if (HasFatalFailure())
        return;
    using namespace staccx2_iapp;
    std::vector<UCHAR> deauth(40, 0);
    deauth[0] = 0xC0;
    struct Row {
        const char *name;
        ULONG id;
        std::vector<UCHAR> frame;
        bool goesOut;
    };
    const Row rows[] = {
        {"iapp frame", 0x1001, iapp_frame(s.apcfg.bssid, 80), true},
        {"raw deauthentication", 0x1002, deauth, false},
        {"too long", 0x1003, iapp_frame(s.apcfg.bssid, 2347), false},
        {"iapp frame again", 0x1004, iapp_frame(s.apcfg.bssid, 64), true},
    };
    for (const Row &r : rows) {
        const ULONG heard = sim_ap_get_stats(s.ap).iapp_heard;
        std::vector<UCHAR> rec = ccx_record(6, {{1, iapp_tlv(r.id, r.frame, ULONG(r.frame.size()))}});
        wyn_oid_answer a = companion.request(rec);
        EXPECT_EQ(a.status == NDIS_STATUS_SUCCESS, r.goesOut) << r.name << " status 0x" << std::hex << a.status;
        packet_status p{};
        ASSERT_TRUE(wyn_road_wait(&s, [&] { return status_of(companion, r.id, &p); }, [](PNET_BUFFER_LIST) {}))
            << r.name << ": no packet status";
        EXPECT_EQ(p.flags, r.goesOut ? 0u : 0x4u) << r.name;
        if (r.goesOut) {
            EXPECT_TRUE(wyn_road_wait(&s, [&] { return sim_ap_get_stats(s.ap).iapp_heard > heard; },
                                      [](PNET_BUFFER_LIST) {}))
                << r.name << ": not heard by the access point";
        }
    }
    EXPECT_EQ(packet_statuses(companion).size(), std::size(rows)) << "one status per frame handed in";
}

// The send completion's flags: reason 3 (aborted) and other failures set
// bit 2, 13 or more retries bit 0; the retry count comes back.
TEST_F(StaCcx2Test, PacketStatusFlagsOfCompletions)
{
    using namespace staccx2_iapp;
    StaCcxIappPool *pool = ctx()->iappPool;
    struct Row {
        ULONG id;
        NDIS_STATUS status;
        UCHAR retries;
        ULONG flags;
    };
    const Row rows[] = {
        {0x2001, NDIS_STATUS_SUCCESS, 2, 0x0},
        {0x2002, NDIS_STATUS_REQUEST_ABORTED, 0, 0x4},
        {0x2003, NDIS_STATUS_REQUEST_ABORTED, 13, 0x5},
        {0x2004, NDIS_STATUS_SUCCESS, 13, 0x1},
        {0x2005, NDIS_STATUS_FAILURE, 1, 0x4},
    };
    std::vector<UCHAR> frame = iapp_frame(s.apcfg.bssid, 60);
    PNET_BUFFER_LIST chain = nullptr, *tail = &chain;
    for (const Row &r : rows) {
        PNET_BUFFER_LIST n = StaCcxIappPrepareNbl(pool, frame.data(), ULONG(frame.size()));
        ASSERT_NE(n, nullptr);
        // As the send path leaves a pool frame: its owner, the service's
        // packet id and the retry count of the completion.
        n->MiniportReserved[0] = s.port;
        *reinterpret_cast<ULONG *>(&n->ProtocolReserved[0]) = r.id;
        *reinterpret_cast<UCHAR *>(&n->ProtocolReserved[1]) = r.retries;
        n->Status = r.status;
        *tail = n;
        tail = &n->Next;
    }
    StaCcxCompleteSendNbls(s.adapter, chain, 0);
    for (const Row &r : rows) {
        packet_status p{};
        ASSERT_TRUE(status_of(companion, r.id, &p)) << std::hex << r.id;
        EXPECT_EQ(p.flags, r.flags) << std::hex << r.id;
        EXPECT_EQ(p.retries, r.retries) << std::hex << r.id;
    }
    EXPECT_EQ(pool_free(), STA_CCX_IAPP_POOL_SIZE) << "every pool frame recycled";
}

// IAPP frames of the access point reach the companion as code-2
// indications with the frame and its receive context; other data frames
// do not.
TEST_F(StaCcx2Test, AccessPointIappIndicatedAsCode2)
{
    connect_to_first();
    if (HasFatalFailure())
        return;
    const UCHAR *me = s.vap->vap_myaddr;
    const std::vector<UCHAR> payload = {1, 2, 3, 4, 5, 6, 7, 8};
    const UCHAR sa[6] = {0x02, 0, 0, 0x10, 0x20, 0x30};
    sim_ap_send_data(s.ap, me, sa, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 0x45, 0, 0, 20}, sim_ap_data_form{});
    sim_ap_send_iapp(s.ap, me, 0x32, 1, payload);
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return !companion.tlvs(2, 1).empty(); }, [](PNET_BUFFER_LIST) {}))
        << "no code-2 indication of the IAPP frame";
    ASSERT_EQ(companion.tlvs(2, 1).size(), 1u) << "only the IAPP frame";
    const std::vector<UCHAR> f = companion.tlvs(2, 1)[0];
    ASSERT_GE(f.size(), 24u + 8 + 16 + payload.size());
    const UCHAR snap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96};
    EXPECT_EQ(std::memcmp(f.data() + 24, snap, 6), 0);
    EXPECT_EQ(f[34], 0x32);
    EXPECT_EQ(f[35], 1);
    EXPECT_EQ(std::memcmp(f.data() + f.size() - payload.size(), payload.data(), payload.size()), 0);
    const std::vector<std::vector<UCHAR>> rc = companion.tlvs(2, 5);
    ASSERT_EQ(rc.size(), 1u);
    ASSERT_EQ(rc[0].size(), 48u);
    EXPECT_EQ(rc[0][0], 0x80);
    EXPECT_EQ(rc[0][1], 1);
    EXPECT_EQ(ccx_get16(rc[0], 2), 48);
    EXPECT_EQ(ccx_get32(rc[0], 12), ULONG(sim_ap_freq(s.apcfg.channel, false)));
}

// Recognition: the vendor LLC/SNAP after a 24-byte header and an IAPP
// length with its top four bits clear, in at least 36 bytes.
TEST(StaCcx2Recognition, IappFrame)
{
    const UCHAR bssid[6] = {2, 0, 0, 0, 0, 1};
    std::vector<UCHAR> f = staccx2::iapp_frame(bssid, 60);
    struct Row {
        const char *name;
        size_t at;
        UCHAR value;
        ULONG length;
        UCHAR iapp;
    };
    const Row rows[] = {
        {"as built", 0, 0x08, 60, 1},          {"length 0x0FFF", 32, 0x0F, 60, 1},
        {"length 0x1000", 32, 0x10, 60, 0},    {"35 bytes", 0, 0x08, 35, 0},
        {"36 bytes", 0, 0x08, 36, 1},          {"other OUI", 29, 0x97, 60, 0},
        {"bytes 30-31 not tested", 30, 0x88, 60, 1},
    };
    for (const Row &r : rows) {
        std::vector<UCHAR> g = f;
        g[r.at] = r.value;
        if (r.at == 32)
            g[33] = 0xFF;
        EXPECT_EQ(StaCcxIsIappFrame(g.data(), r.length), r.iapp) << r.name;
    }
    EXPECT_EQ(StaCcxIsIappFrame(nullptr, 60), 0);
}

// Detaching the frame path waits for pool frames still out: their buffers
// are freed only once they are home.
TEST_F(StaCcx2Test, PoolDestroyWaitsForFramesOut)
{
    StaCcxIappPool *pool = ctx()->iappPool;
    std::vector<UCHAR> frame = iapp_frame(s.apcfg.bssid, 60);
    PNET_BUFFER_LIST out = StaCcxIappPrepareNbl(pool, frame.data(), ULONG(frame.size()));
    ASSERT_NE(out, nullptr);
    std::atomic<bool> done{false};
    std::thread cleanup([&] {
        StaCcxIappCleanup(s.port);
        done = true;
    });
    // The destroy waits (reporting every 2000 ms of the platform clock)
    // for as long as the frame is out.
    const ULONGLONG t0 = plat_clock_now_us();
    wyn_road_wait(&s, [&] { return done.load() || plat_clock_now_us() - t0 > 4500000; }, [](PNET_BUFFER_LIST) {});
    EXPECT_FALSE(done.load()) << "the pool went while a frame was out";
    // The frame's buffer is still ours to write.
    UCHAR *va = static_cast<UCHAR *>(MmGetSystemAddressForMdlSafe(out->FirstNetBuffer->MdlChain, 0));
    va[STA_CCX_IAPP_DATA_OFFSET] = 0x08;
    StaCcxIappRecycleNbls(pool, out);
    plat_thread_join(cleanup);
    EXPECT_TRUE(done.load());
    EXPECT_EQ(ctx()->iappPool, nullptr);
    EXPECT_EQ(ctx()->frameCapture, nullptr);
    // A later detach finds nothing left to free.
    StaCcxIappCleanup(s.port);
}

} // namespace
