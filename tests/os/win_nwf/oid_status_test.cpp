// Status indications: the records NDIS gets, in the order they were made,
// and vendor-data indications that never share the scratch buffer.
#include <thread>
#include "lmac/wyn_dev.h"
#include "oid_fixture.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace {

using OidStatusTest = OidAdapterTest;

// Returns the status events recorded from index from on. A test takes plat_ndis_events().size()
// before it acts, so that events from the fixture's setup stay out of its checks. Events of other
// kinds are dropped, so an index into the result is not an index into the recorder's list.
std::vector<plat_ndis_event> statuses_since(size_t from)
{
    std::vector<plat_ndis_event> out;
    auto ev = plat_ndis_events();
    for (size_t i = from; i < ev.size(); ++i)
        if (ev[i].kind == PLAT_EV_STATUS)
            out.push_back(ev[i]);
    return out;
}

TEST_F(OidStatusTest, IndicationsKeepTheirOrderAndLayout)
{
    size_t from = plat_ndis_events().size();
    UCHAR blob[3] = {1, 2, 3};
    Port11IndicateStatus(port0, 0x40030001, nullptr, blob, sizeof blob);
    Port11IndicateLinkState(port0, 54000000, 0, 6000000, 0);
    MpIndicatePhyState(adapter, 0);
    MpIndicatePhyState(adapter, 9); // no such port: nothing
    MpIndicateVendorStatus(adapter);
    auto st = statuses_since(from);
    // Five calls but four records, because port 9 adds none. This must be an ASSERT, since st[0]
    // to st[3] are read below.
    ASSERT_EQ(st.size(), 4u);
    EXPECT_EQ(static_cast<ULONG>(st[0].status), 0x40030001u);
    EXPECT_EQ(st[0].buffer, std::vector<UCHAR>(blob, blob + 3));
    EXPECT_EQ(st[0].type, 0x98);

    EXPECT_EQ(static_cast<ULONG>(st[1].status), 0x40010017u);
    ASSERT_EQ(st[1].buffer.size(), 40u);
    // Little-endian header of type byte, revision byte and 16-bit size: 0x00280180 is type 0x80,
    // revision 1, size 0x28 = 40, the size of the record itself.
    EXPECT_EQ(le32(st[1].buffer, 0), 0x00280180u);
    EXPECT_EQ(le32(st[1].buffer, 4), 1u);
    EXPECT_EQ(le32(st[1].buffer, 8), 2u);
    // The record's order is the reverse of the call's: the first argument (54000000) lands at
    // offset 24 and the third (6000000) at offset 16.
    EXPECT_EQ(le32(st[1].buffer, 16), 6000000u) << "transmit speed";
    EXPECT_EQ(le32(st[1].buffer, 24), 54000000u) << "receive speed";

    EXPECT_EQ(static_cast<ULONG>(st[2].status), 0x4003000Bu);
    ASSERT_EQ(st[2].buffer.size(), 12u);
    EXPECT_EQ(le32(st[2].buffer, 0), 0x000C0180u) << "header type 0x80, revision 1, size 12";
    EXPECT_EQ(le32(st[2].buffer, 4), 0xFFFFFFFFu) << "every PHY";
    EXPECT_EQ(st[2].buffer[8], wyn_hw_get_hw_radio_on(adapter->HwDevice) ? 1 : 0);
    EXPECT_EQ(st[2].buffer[9], wyn_hw_get_sw_radio_on(adapter->HwDevice) ? 1 : 0);

    EXPECT_EQ(static_cast<ULONG>(st[3].status), 0x40010012u);
    // The vendor record with no data: length word 12 + 0, two code words, a data length of 0 at
    // offset 12, then four zero bytes, 20 bytes in all.
    std::vector<UCHAR> event = {12, 0, 0, 0, 0x02, 0x5A, 0x11, 0x01, 3, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(st[3].buffer, event);
}

TEST_F(OidStatusTest, VendorDataUsesTheScratchBufferUpTo4096Bytes)
{
    wyn_hw_os_block *osb = adapter->HwDevice->os_block;
    std::vector<UCHAR> data(4077, 0xA5);
    size_t from = plat_ndis_events().size();
    size_t before = plat_mem_allocations();
    // A record has 16 bytes before the data and 4 after it, so 4076 bytes make exactly 4096 and
    // 4077 make 4097. The vector holds 4077 bytes, enough for both calls.
    MpIndicateVendorData(osb, data.data(), 4076);
    EXPECT_EQ(plat_mem_allocations(), before) << "20 + 4076 bytes fit the scratch buffer";
    MpIndicateVendorData(osb, data.data(), 4077);
    EXPECT_EQ(plat_mem_allocations(), before + 1) << "one more byte takes a block of its own";
    auto st = statuses_since(from);
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0].buffer.size(), 4096u);
    EXPECT_EQ(st[1].buffer.size(), 4097u);
    EXPECT_EQ(le32(st[1].buffer, 0), 12u + 4077);
    EXPECT_EQ(le32(st[1].buffer, 8), 0x10000002u);
    EXPECT_EQ(le32(st[1].buffer, 12), 4077u);
    EXPECT_EQ(st[1].buffer[16 + 4076], 0xA5);
    // The four bytes after the data are written as zero in the separately allocated block too.
    EXPECT_EQ(le32(st[1].buffer, 16 + 4077), 0u);
}

// A vendor-data indication made while another one is with NDIS (here from
// inside NDIS's hands) does not write over the first one's record.
TEST_F(OidStatusTest, ASecondVendorDataIndicationLeavesTheFirstAlone)
{
    // Static, so that the lambda below can name it without a capture. It is assigned on its own
    // line because a static initializer would run once and keep an old pointer if the test ran
    // again in the same process.
    static wyn_hw_os_block *osb;
    osb = adapter->HwDevice->os_block;
    size_t from = plat_ndis_events().size();
    plat_ndis_on_next_status(
        [](void *) {
            std::vector<UCHAR> second(100, 0x22);
            MpIndicateVendorData(osb, second.data(), 100);
        },
        nullptr);
    std::vector<UCHAR> first(100, 0x11);
    MpIndicateVendorData(osb, first.data(), 100);
    auto st = statuses_since(from);
    ASSERT_EQ(st.size(), 2u);
    // The second was recorded first (inside the first's indication).
    EXPECT_EQ(st[0].buffer[16], 0x22);
    EXPECT_EQ(st[1].buffer[16], 0x11) << "the first record was overwritten";
    // Offset 115 is the last data byte, 16 + 100 - 1.
    EXPECT_EQ(st[1].buffer[115], 0x11);
}

// Two indications at once never mix their data.
TEST_F(OidStatusTest, ConcurrentVendorDataStaysWhole)
{
    wyn_hw_os_block *osb = adapter->HwDevice->os_block;
    size_t from = plat_ndis_events().size();
    constexpr int ROUNDS = 200;
    auto indicate = [osb](UCHAR fill) {
        std::vector<UCHAR> data(1000, fill);
        for (int i = 0; i < ROUNDS; ++i)
            MpIndicateVendorData(osb, data.data(), static_cast<ULONG>(data.size()));
    };
    std::thread a(indicate, 0x11), b(indicate, 0x22);
    plat_thread_join(a);
    plat_thread_join(b);
    // Read after both joins, so the list is complete. The order of the two threads' records is
    // left open.
    auto st = statuses_since(from);
    ASSERT_EQ(st.size(), 2u * ROUNDS);
    for (const plat_ndis_event &e : st) {
        ASSERT_EQ(e.buffer.size(), 1020u);
        // The first data byte tells which thread made the record. The loop then covers the 1000
        // data bytes at 16 to 1015 and leaves out the four trailing bytes, which are not fill.
        UCHAR fill = e.buffer[16];
        for (size_t i = 16; i < 1016; ++i)
            ASSERT_EQ(e.buffer[i], fill) << "a record mixes two indications";
    }
}

} // namespace
