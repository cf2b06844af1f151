// The lower MAC's wake-on-WLAN store on a device of its own: pattern
// records, offload entries, keep-alive slots, rekey data and the marks of
// arming and waking.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <vector>
#include "lmac/dev/wyn_wow.h"

namespace {

// Exercises the wake-on-WLAN store directly on a device structure that no attach has set up, so no
// chip or firmware takes part. The fixture points the device at its own pattern table and offload
// block and turns on the capability bits. Each test then calls the store's functions and checks
// both their results and what landed in those two buffers. Tests clear single capability bits
// partway through to reach the refusal paths, so the order of steps inside a test matters.
class WowStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sc->sc_wow = &info;
        // The device keeps a raw pointer into the vector's storage, so a test must not resize
        // block after this.
        sc->sc_wow_offload = block.data();
        sc->sc_flags2 = WYN_F2_WOW_CAPABLE | WYN_F2_WOW_ENABLED | WYN_F2_WOW_OFFLOAD | WYN_F2_WOW_ARP |
                        WYN_F2_WOW_NS | WYN_F2_WOW_REKEY | WYN_F2_WOW_KEEPALIVE;
    }

    // Full record length, although the tests pass 40 as the length: removal is given no length at
    // all to limit what it compares.
    std::vector<UCHAR> pat(UCHAR b) { return std::vector<UCHAR>(WYN_WOW_PATTERN_LEN, b); }
    ULONG in_use() const
    {
        ULONG n = 0;
        for (const wyn_wow_pattern &p : info.patterns)
            n += p.in_use ? 1 : 0;
        return n;
    }

    std::unique_ptr<wyn_softc> owner{new wyn_softc{}};
    wyn_softc *sc = owner.get();
    wyn_wow_info info{};
    std::vector<UCHAR> block = std::vector<UCHAR>(WYN_WOW_OFFLOAD_LEN, 0);
};

TEST_F(WowStoreTest, SixPatternRecordsWithoutDuplicates)
{
    auto a = pat(1), m = pat(0xFF), m2 = pat(0xFE);
    EXPECT_EQ(wyn_wow_add_wakeup_pattern(sc, 7, a.data(), m.data(), 40), 0);
    // Only the second argument differs from the call before, so it plays no part in deciding what
    // counts as a duplicate.
    EXPECT_EQ(wyn_wow_add_wakeup_pattern(sc, 8, a.data(), m.data(), 40), 0);
    EXPECT_EQ(in_use(), 1u) << "the same pattern and mask share a record";
    EXPECT_EQ(wyn_wow_add_wakeup_pattern(sc, 9, a.data(), m2.data(), 40), 0);
    EXPECT_EQ(in_use(), 2u) << "a different mask is another pattern";
    // Four more distinct patterns (bytes 12 to 15) join the two already held and fill all six
    // records, so the next new one must fail.
    for (UCHAR i = 2; i < 6; ++i) {
        auto p = pat(UCHAR(10 + i));
        EXPECT_EQ(wyn_wow_add_wakeup_pattern(sc, i, p.data(), m.data(), 40), 0);
    }
    auto seventh = pat(0x77);
    EXPECT_EQ(wyn_wow_add_wakeup_pattern(sc, 0, seventh.data(), m.data(), 40), -1);
    EXPECT_EQ(wyn_wow_remove_wakeup_pattern(sc, a.data(), m2.data()), 0);
    EXPECT_EQ(in_use(), 5u);
    EXPECT_EQ(wyn_wow_remove_wakeup_pattern(sc, a.data(), m2.data()), -1) << "already gone";
    EXPECT_EQ(wyn_wow_add_wakeup_pattern(sc, 0, seventh.data(), m.data(), 40), 0) << "a record was freed";
    // Without the store nothing is kept and nothing fails.
    sc->sc_flags2 &= ~WYN_F2_WOW_CAPABLE;
    EXPECT_EQ(wyn_wow_add_wakeup_pattern(sc, 0, a.data(), m.data(), 40), 0);
    EXPECT_EQ(wyn_wow_get_wakeup_events(sc), 0u);
}

TEST_F(WowStoreTest, OffloadEntriesByIdAndCapability)
{
    UCHAR arp[18] = {};
    arp[4] = 10;  // remote 10.x
    arp[8] = 192; // host 192.x
    arp[12] = 0xAA;
    UCHAR ns[74] = {};
    ns[4] = 0xFE;
    ns[58] = 0x20;
    EXPECT_EQ(wyn_wow_add_arp_offload(sc, 1, arp), 1);
    EXPECT_EQ(wyn_wow_add_arp_offload(sc, 2, arp), 1);
    EXPECT_EQ(wyn_wow_add_arp_offload(sc, 3, arp), 0) << "two ARP entries";
    EXPECT_EQ(wyn_wow_add_arp_offload(sc, 1, arp), 1) << "an id already held is replaced";
    // Bytes 8 to 11 are C0 00 00 00, which read as a little-endian word give 192.
    EXPECT_EQ(info.arp[0].host_ip, 192u);
    EXPECT_EQ(info.arp[0].mac[0], 0xAA);
    EXPECT_EQ(wyn_wow_add_ns_offload(sc, 4, ns), 1);
    EXPECT_EQ(info.ns[0].remote_ip[0], 0xFE);
    EXPECT_EQ(info.ns[0].target_ip[1][0], 0x20);

    // The rekey entry takes the id over from an ARP entry.
    UCHAR kck[16], kek[16];
    std::memset(kck, 0x5A, 16);
    std::memset(kek, 0xA5, 16);
    // Id 2 sits in the second ARP entry at this point, so that entry must be released or one id
    // would name two offloads.
    EXPECT_EQ(wyn_wow_set_gtk_offload(sc, 2, kck, kek, 0x0102030405060708ull), 1);
    EXPECT_FALSE(info.arp[1].in_use);
    EXPECT_EQ(block[WYN_WOW_OFF_KCK], 0x5A);
    // The replay counter is stored least significant byte first: 0x08 leads and 0x01 comes last.
    EXPECT_EQ(block[WYN_WOW_OFF_REPLAY], 0x08);
    EXPECT_EQ(block[WYN_WOW_OFF_REPLAY + 7], 0x01);

    EXPECT_EQ(wyn_wow_remove_offload(sc, 99), 0) << "nothing with that id";
    EXPECT_EQ(wyn_wow_remove_offload(sc, 4), 1);
    EXPECT_FALSE(info.ns[0].in_use);
    EXPECT_EQ(wyn_wow_remove_offload(sc, 2), 1);
    // Removing the rekey entry must wipe the key material from the block, not just mark the entry
    // unused.
    for (ULONG i = 0; i < 48; ++i)
        EXPECT_EQ(block[i], 0) << "rekey byte " << i;

    sc->sc_flags2 &= ~WYN_F2_WOW_ARP;
    // The second ARP entry has been free since the rekey entry took id 2, so this 0 comes from the
    // missing capability and not from a full table.
    EXPECT_EQ(wyn_wow_add_arp_offload(sc, 5, arp), 0) << "without ARP offload";
    sc->sc_flags2 &= ~WYN_F2_WOW_OFFLOAD;
    EXPECT_EQ(wyn_wow_set_gtk_offload(sc, 6, kck, kek, 0), 0) << "without the offload block";
}

TEST_F(WowStoreTest, ParametersResultsAndKeepAliveSlots)
{
    UCHAR rec[64];
    // Each byte holds its own index, so a word read back from the block shows which source bytes
    // it was built from.
    for (int i = 0; i < 64; ++i)
        rec[i] = UCHAR(i);
    wyn_wow_set_offload_params(sc, rec);
    auto word = [&](ULONG at) { ULONG v; std::memcpy(&v, &block[at], 4); return v; };
    EXPECT_EQ(word(56), 0x0B0A0908u) << "s[8..11]";
    EXPECT_EQ(word(60), 0x0D0C0B0Au) << "s[10..13]";
    EXPECT_EQ(word(64), 0x11100F0Eu) << "s[14..17]";
    EXPECT_EQ(word(68), 0x1110u) << "16-bit s[16..17]";
    // The shift drops bytes 22 and 23, and the halves that overlap are ORed: 0x15140000 |
    // 0x1B1A1918 gives 0x1F1E1918.
    EXPECT_EQ(word(76), 0x15140000u | 0x1B1A1918u) << "s[20..23] << 16 | s[24..27]";
    EXPECT_EQ(word(104), 0x3F3Eu);
    EXPECT_EQ(word(108), 0x3B3A3938u);
    EXPECT_EQ(word(112), 0x3D3Cu);

    struct {
        ULONG type, at, size;
    } results[] = {{0, 120, 8}, {1, 128, 8}, {2, 136, 4}, {3, 926, 6}, {4, 910, 16}, {5, 908, 2}};
    for (auto &r : results) {
        // A fill value that differs per type shows that the bytes came from this result's own
        // offset.
        std::memset(&block[r.at], 0xC0 + r.type, r.size);
        UCHAR out[20];
        std::memset(out, 0, sizeof out);
        EXPECT_EQ(wyn_wow_get_offload_info(sc, out, r.type), 0);
        EXPECT_EQ(out[r.size - 1], 0xC0 + r.type) << r.type;
        // The buffer was zeroed and is longer than the largest result (16 bytes), so a copy
        // running one byte over shows up here.
        EXPECT_EQ(out[r.size], 0) << "no more than " << r.size << " bytes";
    }

    // One byte over the limit, so the source really holds the 81 bytes the refused call names.
    UCHAR frame[81] = {1, 2, 3};
    EXPECT_EQ(wyn_wow_set_keepalive_frame(sc, 0, 30, 81, frame), 0) << "longer than 80 bytes";
    EXPECT_EQ(wyn_wow_set_keepalive_frame(sc, 2, 30, 10, frame), 0) << "no third slot";
    EXPECT_EQ(wyn_wow_set_keepalive_frame(sc, 1, 0, 10, frame), 1);
    EXPECT_FALSE(wyn_wow_keepalive_in_use(sc, 1)) << "stored, but value 0 leaves it unused";
    EXPECT_EQ(wyn_wow_set_keepalive_frame(sc, 1, 30, 3, frame), 1);
    EXPECT_TRUE(wyn_wow_keepalive_in_use(sc, 1));
    EXPECT_EQ(info.keepalive[1].frame[2], 3);

    UCHAR gtk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(wyn_wow_set_gtk_data(sc, gtk), 1);
    EXPECT_TRUE(wyn_wow_gtk_present(sc));
    EXPECT_EQ(0, std::memcmp(info.gtk_data, gtk, 8)) << "all eight bytes kept";
    EXPECT_EQ(wyn_wow_clear_gtk_data(sc), 1);
    EXPECT_FALSE(wyn_wow_gtk_present(sc));
    EXPECT_EQ(info.gtk_data[0], 0);
}

TEST_F(WowStoreTest, ArmingAndWakingMarkTheDevice)
{
    EXPECT_TRUE(wyn_wow_enabled(sc));
    sc->sc_flags2 &= ~WYN_F2_WOW_ENABLED;
    EXPECT_FALSE(wyn_wow_enabled(sc));
    sc->sc_flags |= WYN_F_INVALID;
    EXPECT_EQ(wyn_set_wow_enable(sc, 0), int(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(sc->sc_flags2 & WYN_F2_WOW_SLEEP, 0u) << "refused before anything is touched";
    sc->sc_flags &= ~WYN_F_INVALID;
    // With no chip to arm the arming is refused too; arming and waking a
    // chip are WowSeqTest's.
    EXPECT_EQ(wyn_set_wow_enable(sc, 0), int(STATUS_UNSUCCESSFUL));
    // A refused arming must leave no trace: neither the sleep mark nor the entry count may change.
    EXPECT_EQ(sc->sc_flags2 & WYN_F2_WOW_SLEEP, 0u);
    EXPECT_EQ(sc->sc_wow_entries, 0);
}

} // namespace
