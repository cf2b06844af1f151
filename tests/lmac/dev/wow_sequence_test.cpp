// Wake on WLAN armed and woken on the simulated chip: the order of the
// arming and wake-up steps, the built-in and stored patterns as written, a
// wake by a matching frame, by a lost beacon and by an offload the chip
// could not answer, and the refusals that must leave the device as it was.
#include <gtest/gtest.h>
#include <cstring>
#include "lmac/dev/wyn_wow.h"
#include "lmac/wyn_intr.h"
#include "platform/control_config.h"
#include "platform/ndis_config.h"
#include "sim/sim_wow.h"
#include "tests/lmac/dev/feature_fixture.h"

namespace {

// The recorders are static because the hardware layer's table holds plain function pointers, so
// they reach the running test through self(). note() adds a line to the log that calls() and
// index_of() read. Most lines are a member number followed by its arguments in decimal, and the
// tests compare those strings, so a change of format in a recorder must be made in the
// expectations too.
class WowSeqTest : public FeatureTest {
protected:
    void SetUp() override
    {
        FeatureTest::SetUp();
        // Bus space is zeroed before attach; the refused-arming test later expects the word at
        // 0x44 to read 0.
        UCHAR bus[0x80] = {};
        plat_bus_config_set(bus, sizeof bus);
        ASSERT_EQ(attach(), 0);
        // An open device.
        sc->sc_flags &= ~WYN_F_INVALID;
        sc->sc_flags2 |= WYN_F2_WOW_CAPABLE | WYN_F2_WOW_ENABLED;
        // The built-in patterns carry this address, and the frames the tests send match only
        // because they use the same one.
        std::memcpy(sc->sc_curbssid, kBssid, 6);
        wyn_hal *h = sc->sc_hal;
        // The originals must be saved before record_members() runs. Saved afterwards, they would
        // be the recorders themselves, and each forwarding call would recurse.
        real_108 = h->ops.wh_wow_enable;
        real_109 = h->ops.wh_wow_wake_up;
        real_107 = h->ops.wh_wow_apply_pattern;
        real_128 = h->ops.wh_set_interrupts;
        self() = this;
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp has failed, so sc is checked first. The
        // originals go back before the base class tears down, so that nothing it calls can land in
        // a recorder that forwards through self().
        if (sc) {
            wyn_hal *h = sc->sc_hal;
            h->ops.wh_wow_enable = real_108;
            h->ops.wh_wow_wake_up = real_109;
            h->ops.wh_wow_apply_pattern = real_107;
            h->ops.wh_set_interrupts = real_128;
        }
        FeatureTest::TearDown();
        self() = nullptr;
    }
    // Returning a reference to a local static lets the same function set and read the pointer.
    static WowSeqTest *&self()
    {
        static WowSeqTest *t = nullptr;
        return t;
    }

    // Recording members in front of the real ones.
    static void rec_107(wyn_hal *h, const UCHAR *p, const UCHAR *m, ULONG index, ULONG length)
    {
        // Index, length and first pattern byte: "107:0:22:160" is index 0, 22 bytes long, starting
        // with 0xA0.
        note("107:" + std::to_string(index) + ":" + std::to_string(length) + ":" + std::to_string(p[0]));
        // The bytes are copied because the tests look at them after the call has returned. 32
        // bytes of each are read whatever length says, so both buffers must hold at least that
        // many.
        self()->written.push_back({std::vector<UCHAR>(p, p + 32), std::vector<UCHAR>(m, m + 32)});
        self()->real_107(h, p, m, index, length);
    }
    static BOOLEAN rec_108(wyn_hal *h, ULONG flags, ULONG param, ULONG arg, ULONG offload)
    {
        note("108");
        self()->flags108 = flags;
        self()->offload108 = offload;
        // A refusal returns before the real member is reached, so the simulated chip is never
        // armed, yet the call and its arguments are still recorded.
        return self()->refuse ? FALSE : self()->real_108(h, flags, param, arg, offload);
    }
    static ULONG rec_109(wyn_hal *h, ULONG offload)
    {
        note("109");
        return self()->real_109(h, offload);
    }
    static ULONG rec_128(wyn_hal *h, ULONG mask, int keep)
    {
        // The mask is logged in decimal, so 0x80040000 appears as "128:2147745792"; expectations
        // build the string with std::to_string to match.
        note("128:" + std::to_string(mask));
        return self()->real_128(h, mask, keep);
    }
    static void rec_110(wyn_hal *) { note("110"); }
    static void rec_111(wyn_hal *) { note("111"); }
    static void rec_112(wyn_hal *, const UCHAR *, ULONG length) { note("112:" + std::to_string(length)); }
    static void rec_113(wyn_hal *, UCHAR *out, ULONG which)
    {
        note("113:" + std::to_string(which));
        // The first byte marks which result was asked for: 0 gives 0xA0 and 4 gives 0xA4. The
        // wake-up test finds these at offsets 120 and 926 of the offload block, which proves that
        // each result went to its own place.
        out[0] = static_cast<UCHAR>(0xA0 + which);
    }
    static void rec_116(wyn_hal *, ULONG present, const UCHAR *, ULONG length)
    {
        note("116:" + std::to_string(present) + ":" + std::to_string(length));
    }
    static void rec_117(wyn_hal *, ULONG slot, ULONG in_use, ULONG, ULONG, const UCHAR *)
    {
        note("117:" + std::to_string(slot) + ":" + std::to_string(in_use));
    }
    static void rec_118(wyn_hal *, ULONG n, const void *) { note("118:" + std::to_string(n)); }
    static void rec_119(wyn_hal *, ULONG n, const void *) { note("119:" + std::to_string(n)); }

    void record_members()
    {
        wyn_hal *h = sc->sc_hal;
        h->ops.wh_wow_apply_pattern = rec_107;
        h->ops.wh_wow_enable = rec_108;
        h->ops.wh_wow_wake_up = rec_109;
        h->ops.wh_set_interrupts = rec_128;
    }
    // These members only log and forward nothing, so arming with them tests the driver's order of
    // steps and not the offloads themselves. Call it before arming.
    void offload_members()
    {
        wyn_hal *h = sc->sc_hal;
        h->ops.wh_wow_offload_begin = rec_110;
        h->ops.wh_wow_offload_end = rec_111;
        h->ops.wh_wow_offload_params = rec_112;
        h->ops.wh_wow_offload_result = rec_113;
        h->ops.wh_wow_rekey_data = rec_116;
        h->ops.wh_wow_keepalive = rec_117;
        h->ops.wh_wow_arp_entry = rec_118;
        h->ops.wh_wow_ns_entry = rec_119;
        sc->sc_flags2 |= WYN_F2_WOW_OFFLOAD | WYN_F2_WOW_ARP | WYN_F2_WOW_REKEY | WYN_F2_WOW_KEEPALIVE;
        // An existing block is kept; a new one is zeroed so that the store does not start from
        // stray bytes.
        if (!sc->sc_wow_offload) {
            sc->sc_wow_offload = static_cast<UCHAR *>(OS_MEM_ALLOC(osb, WYN_WOW_OFFLOAD_LEN, 16));
            std::memset(sc->sc_wow_offload, 0, WYN_WOW_OFFLOAD_LEN);
        }
    }
    // Reads two bytes at offset 0x44, low byte first: 0x03 then 0x80 gives 0x8003.
    USHORT bus_word()
    {
        UCHAR b[2] = {};
        NdisMGetBusData(nullptr, PCI_WHICHSPACE_CONFIG, b, 0x44, 2);
        return static_cast<USHORT>(b[0] | b[1] << 8);
    }

    static constexpr UCHAR kBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    BOOLEAN (*real_108)(wyn_hal *, ULONG, ULONG, ULONG, ULONG) = nullptr;
    ULONG (*real_109)(wyn_hal *, ULONG) = nullptr;
    void (*real_107)(wyn_hal *, const UCHAR *, const UCHAR *, ULONG, ULONG) = nullptr;
    ULONG (*real_128)(wyn_hal *, ULONG, int) = nullptr;
    // One pair per pattern written, the pattern first and its mask second, in call order.
    std::vector<std::pair<std::vector<UCHAR>, std::vector<UCHAR>>> written;
    ULONG flags108 = 0, offload108 = 0;
    bool refuse = false;
};

// The arming and the wake-up take their steps in order; the bus word says
// armed in between and disarmed after, and the chip's interrupts are the
// wake mask while armed and the saved mask again afterwards.
TEST_F(WowSeqTest, ArmAndWakeStepsInOrder)
{
    record_members();
    offload_members();
    wyn_wow_set_wakeup_events(sc, 0x1 | 0x8);
    // Read before arming, since arming replaces the mask and the wake-up must bring this one back.
    const ULONG saved_mask = sc->sc_hal->ops.wh_get_interrupts(sc->sc_hal);
    const LONG holds = sc->sc_pwrsave.hold_count;
    ASSERT_EQ(wyn_set_wow_enable(sc, 0), 0);
    EXPECT_NE(sc->sc_flags2 & WYN_F2_WOW_SLEEP, 0u);
    EXPECT_EQ(bus_word(), 0x8003);
    EXPECT_EQ(sc->sc_pwrsave.hold_count, holds) << "the power hold is given back";
    const std::vector<std::string> arm = {"128:0", "128:0", "128:" + std::to_string(0x80040000u),
                                          "128:" + std::to_string(0x80040000u), "110", "112:108", "116:0:6",
                                          "117:0:0", "117:1:0", "118:0", "118:1", "119:0", "119:1", "108"};
    // The steps must appear in this order, but other calls may stand between them. The search
    // resumes just after the last match, so the second "128:0" needs a second call and cannot be
    // met by the first.
    size_t at = 0;
    for (const std::string &step : arm) {
        size_t i = at;
        while (i < calls().size() && calls()[i] != step)
            ++i;
        ASSERT_LT(i, calls().size()) << "step " << step << " missing or out of order";
        at = i + 1;
    }
    // index_of() gives the log's size for a missing entry, so this also fails if the pattern was
    // never written.
    EXPECT_LT(index_of("107:0:22:160"), index_of("128:0")) << "patterns are written before the mask goes";
    EXPECT_EQ(offload108, 1u);
    EXPECT_TRUE(sim_wow_armed(chip));

    // Without this the wake-up steps would not start at the front of the log, where they are
    // compared.
    calls().clear();
    wyn_wow_wakeup(sc);
    const std::vector<std::string> wake = {"128:" + std::to_string(saved_mask), "113:0", "113:1", "113:2", "113:3",
                                           "113:6", "113:5", "113:4", "109", "111"};
    // Stops the test before the range below could run past the end of the log. Unlike the arming,
    // the wake-up must match exactly from its first call, with nothing in between; only later
    // calls are left open.
    ASSERT_GE(calls().size(), wake.size());
    EXPECT_EQ(std::vector<std::string>(calls().begin(), calls().begin() + wake.size()), wake);
    EXPECT_EQ(bus_word(), 0x8000);
    EXPECT_EQ(sc->sc_flags2 & WYN_F2_WOW_SLEEP, 0u);
    EXPECT_EQ(sc->sc_imask, saved_mask);
    EXPECT_EQ(sc->sc_wow_offload[120], 0xA0) << "result 0 read into its place";
    EXPECT_EQ(sc->sc_wow_offload[926], 0xA4) << "result 4 read into its place";
    EXPECT_EQ(sc->sc_pwrsave.hold_count, holds);
    EXPECT_EQ(sc->sc_bmiss_suppress, 1) << "the first beacon-miss notice after an offload wake is swallowed";
}

// The built-in patterns take indexes 0 and 1 and the stored ones follow;
// with stored patterns only, they start at 0.
TEST_F(WowSeqTest, BuiltInPatternsFirstThenStored)
{
    record_members();
    // The buffers are 256 bytes although the pattern uses 40.
    std::vector<UCHAR> p(256, 0), m(256, 0xFF);
    p[0] = 0x08;
    m[0] = 0;
    ASSERT_EQ(wyn_wow_add_wakeup_pattern(sc, 1, p.data(), m.data(), 40), 0);
    wyn_wow_set_wakeup_events(sc, 0x1);
    ASSERT_EQ(wyn_set_wow_enable(sc, 0), 0);
    ASSERT_GE(written.size(), 3u);
    EXPECT_EQ(written[0].first[0], 0xA0);
    EXPECT_EQ(written[1].first[0], 0xC0);
    // In an 802.11 management header the transmitter address is at offset 10 and the BSSID at 16;
    // both are the access point's here. The last ends at byte 22, the length logged for the first
    // pattern.
    EXPECT_EQ(std::memcmp(written[0].first.data() + 10, kBssid, 6), 0);
    EXPECT_EQ(std::memcmp(written[0].first.data() + 16, kBssid, 6), 0);
    EXPECT_EQ(written[2].first[0], 0x08) << "the stored pattern at index 2";
    EXPECT_NE(index_of("107:2:40:8"), calls().size());
    wyn_wow_wakeup(sc);

    // The stored pattern is not added again: it has to survive the wake-up and be written by the
    // next arming, now at index 0.
    written.clear();
    calls().clear();
    sc->sc_flags2 |= WYN_F2_WOW_OWN_PATTERNS;
    wyn_wow_set_params3(sc, 0, 0, 0);
    ASSERT_EQ(wyn_set_wow_enable(sc, 0), 0);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NE(index_of("107:0:40:8"), calls().size());
    wyn_wow_wakeup(sc);
}

// The built-in patterns' masks by what the chip reports (capabilities 55
// and 62), the 16-bit parameter only with both, and the third built-in
// pattern only without capability 62.
TEST_F(WowSeqTest, BuiltInPatternsFollowTheChipsCapabilities)
{
    record_members();
    // The value is expected low byte first: 0xEF in pattern byte 2 and 0xBE in byte 3, and zeros
    // there unless both capabilities are set.
    wyn_wow_set_param_short(sc, 0xBEEF);
    wyn_wow_set_wakeup_events(sc, 0x1);
    struct cap_case {
        bool cap55, cap62;
        std::vector<UCHAR> mask4;
        UCHAR p2, p3;
        size_t writes;
    };
    const cap_case cases[] = {
        {false, false, {0xEF, 0x3F, 0x00, 0xFC}, 0, 0, 3},
        {false, true, {0xEF, 0x3F, 0x00, 0xFC}, 0, 0, 2},
        {true, false, {0xFE, 0x03, 0xC0, 0xFF}, 0, 0, 3},
        {true, true, {0xF0, 0x03, 0xC0, 0xFF}, 0xEF, 0xBE, 2},
    };
    use_cap_table();
    for (const cap_case &c : cases) {
        SCOPED_TRACE(std::string(c.cap55 ? "55 " : "") + (c.cap62 ? "62" : ""));
        // Capabilities set for one row must not carry over into the next.
        caps().clear();
        if (c.cap55)
            set_cap(55, 1);
        if (c.cap62)
            set_cap(62, 1);
        // Emptied for each row, or the count would include the patterns of earlier armings.
        written.clear();
        ASSERT_EQ(wyn_set_wow_enable(sc, 0), 0);
        ASSERT_EQ(written.size(), c.writes);
        for (const auto &w : written)
            EXPECT_EQ(std::vector<UCHAR>(w.second.begin(), w.second.begin() + 4), c.mask4);
        EXPECT_EQ(written[0].first[2], c.p2);
        EXPECT_EQ(written[0].first[3], c.p3);
        // Only the rows without capability 62 have a third entry to look at.
        if (c.writes == 3) {
            EXPECT_EQ(written[2].first[0], 0xC0);
            EXPECT_EQ(written[2].first[1], 0x08);
        }
        // Each row wakes the device so that the next arming starts from an awake one.
        wyn_wow_wakeup(sc);
    }
}

// A frame that matches a pattern wakes the host with reason 0x1; a lost
// beacon while armed adds 0x8.
TEST_F(WowSeqTest, WakeReasons)
{
    // When both flags are false the row takes the last branch, the interrupt decode.
    struct Case {
        const char *name;
        bool by_frame;
        bool by_beacon_miss;
        ULONG reason;
    } cases[] = {
        {"a deauthentication from the access point", true, false, 0x1},
        {"the access point's beacons lost", false, true, 0x8},
        {"a beacon-miss interrupt while armed", false, false, 0x8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both events are enabled in every row, so the reason reported comes from what happened
        // and not from what was allowed.
        wyn_wow_set_wakeup_events(sc, 0x1 | 0x8);
        ASSERT_EQ(wyn_set_wow_enable(sc, 0), 0);
        ASSERT_TRUE(sim_wow_armed(chip));
        if (c.by_frame) {
            // A 24-byte management header and a two-byte reason code, zero but for the frame type
            // and the two addresses.
            UCHAR deauth[26] = {0xC0, 0x00};
            std::memcpy(deauth + 10, kBssid, 6);
            std::memcpy(deauth + 16, kBssid, 6);
            EXPECT_TRUE(sim_wow_hear(chip, deauth, sizeof deauth));
        } else if (c.by_beacon_miss) {
            EXPECT_TRUE(sim_wow_link_lost(chip));
        } else {
            // The interrupt decode sees the beacon miss while armed.
            wyn_intr_decode(sc, WYN_INT_BMISS);
        }
        wyn_wow_wakeup(sc);
        // Compared for equality, so the 0x1 of the first row must not linger in the rows that
        // expect 0x8 alone.
        EXPECT_EQ(wyn_wow_get_status(sc), c.reason);
    }
    // One wake-up counted for each of the three rows.
    EXPECT_EQ(sc->sc_wow_stat_wakeups, 3u);
}

// A chip that will not go to sleep armed: the arming fails with the
// device's interrupts and power hold as they were before it.
TEST_F(WowSeqTest, RefusedArmingLeavesTheDeviceUsable)
{
    record_members();
    refuse = true;
    const ULONG saved_mask = sc->sc_hal->ops.wh_get_interrupts(sc->sc_hal);
    const ULONG imask = sc->sc_imask;
    const LONG holds = sc->sc_pwrsave.hold_count;
    EXPECT_EQ(wyn_set_wow_enable(sc, 0), -1);
    EXPECT_EQ(sc->sc_flags2 & WYN_F2_WOW_SLEEP, 0u);
    EXPECT_EQ(sc->sc_pwrsave.hold_count, holds) << "the power hold taken for the arming is released";
    EXPECT_EQ(sc->sc_imask, imask);
    ASSERT_FALSE(calls().empty());
    // Being the last call in the log, the restore must not be followed by another recorded change
    // of the mask.
    EXPECT_EQ(calls().back(), "128:" + std::to_string(saved_mask)) << "the interrupt mask is restored";
    EXPECT_EQ(sc->sc_wow_inprogress, 0);
    EXPECT_EQ(sc->sc_wow_entries, 0);
    EXPECT_EQ(bus_word(), 0) << "the bus is not told of an arming that failed";
}

// Node parameters go into the caller's array only where the record fits.
TEST_F(WowSeqTest, NodeParameterBoundedByTheArray)
{
    // Room for two records of 264 bytes, plus 100 bytes of 0xEE that lie outside the length passed
    // in. A write for record 2 would land at 2 * 264 + 92 = 620, still inside the vector, so it
    // would show as a changed byte and not corrupt memory.
    std::vector<UCHAR> nodes(2 * 264 + 100, 0xEE);
    EXPECT_EQ(ops->wow_set_node_param(sc, nodes.data(), 2 * 264, 1, 0x1234), 0);
    // The value is stored twice, low byte first, at offsets 92 and 94 of record 1.
    EXPECT_EQ(nodes[264 + 92], 0x34);
    EXPECT_EQ(nodes[264 + 93], 0x12);
    EXPECT_EQ(nodes[264 + 94], 0x34);
    EXPECT_EQ(nodes[264 + 95], 0x12);
    EXPECT_EQ(ops->wow_set_node_param(sc, nodes.data(), 2 * 264, 2, 0x5678), int(STATUS_INVALID_PARAMETER));
    // In 32-bit arithmetic (0xFFFFFFFF + 1) * 264 wraps to 0, so a bound worked out that way would
    // let this index through.
    EXPECT_EQ(ops->wow_set_node_param(sc, nodes.data(), 2 * 264, 0xFFFFFFFF, 1), int(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(nodes[2 * 264 + 92], 0xEE) << "nothing written past the array";
}

// The chip's optional queries answer only where it has them.
TEST_F(WowSeqTest, OptionalQueries)
{
    ULONG out = 7;
    UCHAR key[32] = {};
    EXPECT_EQ(ops->hal_query_slot(sc, &out, key), 1) << "no member: nothing found";
    // A null output pointer has its own result, 2, even when the chip lacks the member.
    EXPECT_EQ(ops->hal_query_slot(sc, nullptr, key), 2);
    EXPECT_EQ(ops->hal_query_opt(sc), -1);
    // A lambda without captures converts to the plain function pointer the table needs.
    sc->sc_hal->ops.wh_wow_query_slot = [](wyn_hal *, ULONG *o, PVOID arg) {
        *o = 2;
        static_cast<UCHAR *>(arg)[0] = 0x5A;
    };
    EXPECT_EQ(ops->hal_query_slot(sc, &out, key), 0);
    EXPECT_EQ(out, 2u);
    EXPECT_EQ(key[0], 0x5A);
    // A member that is present can still find nothing: it says so with 0xFFFFFFFF, and the caller
    // gets the same 1 as when there is no member.
    sc->sc_hal->ops.wh_wow_query_slot = [](wyn_hal *, ULONG *o, PVOID) { *o = 0xFFFFFFFF; };
    EXPECT_EQ(ops->hal_query_slot(sc, &out, key), 1);
}

} // namespace
