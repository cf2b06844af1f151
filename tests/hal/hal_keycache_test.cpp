// The key cache against the simulated chip, which decodes the entries it was
// given: key types and refusals, address words, the TKIP and cipher-6
// partner entries, the scramble, and the receive timing option on MAC 64.
#include "tests/hal/hal_fixture.h"

namespace {

// Programs key-cache entries through the HAL's operation table and checks them from two sides: the
// raw register words, and the entry the chip model decodes from them. A test calls up() first,
// since h and chip are used directly after it. key() then supplies bytes that can be recognised in
// a register, and kc() turns an entry index and word offset into an address. Where the order or
// the absence of writes matters, the chip's write log is read, so that log has to be empty or
// cleared before the call under test.
class HalKeycacheTest : public HalTest {
protected:
    // Key byte i is 0x10 + i and MIC byte i is 0xa0 + i, so a little-endian word shows which bytes
    // it holds: 0x13121110 is key bytes 0-3. All 16 bytes are filled whatever the length, which
    // lets a test see how much of a short key reaches the chip.
    static wyn_hal_key key(UCHAR cipher, USHORT length)
    {
        wyn_hal_key k{};
        k.cipher = cipher;
        k.length = length;
        for (int i = 0; i < 16; i++) {
            k.key[i] = static_cast<UCHAR>(0x10 + i);
            k.mic[i] = static_cast<UCHAR>(0xa0 + i);
        }
        return k;
    }
    // An entry takes 32 bytes, eight words. Entry 5 starts at 0x88a0, and entry 128 would start at
    // 0x9800, the first address past the window.
    static ULONG kc(ULONG index, ULONG off) { return 0x8800 + 32 * index + off; }
    // Writes into the key-cache window since the log was cleared.
    std::vector<std::pair<ULONG, ULONG>> kc_writes()
    {
        std::vector<std::pair<ULONG, ULONG>> out;
        // The log covers the whole chip, so writes elsewhere are dropped while the order of the
        // rest is kept, which the TKIP test depends on.
        for (auto &w : sim_chip_writes(chip))
            if (w.first >= 0x8800 && w.first < 0x9800)
                out.push_back(w);
        return out;
    }
};

const UCHAR kPeer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kGroup[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
const UCHAR kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// For WEP the length picks the type: 5 bytes give 0, 13 give 1, 16 give 3, and 4 bytes are
// refused. TKIP and cipher 6 also occupy the entry 64 above, so 63 with its partner 127 is the
// last index that fits. The MAC flag adds 0x10 to the type, turning 6 into 0x16, except when the
// address is the broadcast one.
TEST_F(HalKeycacheTest, KeyTypesAndRefusals)
{
    up();
    EXPECT_EQ(h->ops.wh_keycache_size(h), 128u);
    struct row {
        const char *what;
        ULONG index;
        UCHAR cipher;
        USHORT length;
        const UCHAR *mac;
        int result;
        ULONG type;
        ULONG word10;
    } rows[] = {
        {"4-byte WEP", 1, WH_CIPHER_WEP, 4, kPeer, 0, 0, 0},
        {"5-byte WEP", 1, WH_CIPHER_WEP, 5, kPeer, 1, 0, 0x1c},
        {"13-byte WEP: byte 12 only", 2, WH_CIPHER_WEP, 13, kPeer, 1, 1, 0x1c},
        {"16-byte WEP: bytes 12-15", 3, WH_CIPHER_WEP, 16, kPeer, 1, 3, 0x1f1e1d1c},
        {"AES-CCM", 4, WH_CIPHER_AES_CCM, 16, kPeer, 1, 6, 0x1f1e1d1c},
        {"cipher 1", 5, WH_CIPHER_1, 16, kPeer, 1, 5, 0x1f1e1d1c},
        {"clear", 6, WH_CIPHER_CLEAR, 0, nullptr, 1, 7, 0x1c},
        {"cipher 3", 7, 3, 16, kPeer, 0, 0, 0},
        {"cipher 7", 7, 7, 16, kPeer, 0, 0, 0},
        {"TKIP at 64: the partner would be 128", 64, WH_CIPHER_TKIP, 16, kPeer, 0, 0, 0},
        {"TKIP at 63", 63, WH_CIPHER_TKIP, 16, kPeer, 1, 4, 0x1f1e1d1c},
        {"cipher 6 at 64: the partner would be 128", 64, WH_CIPHER_6, 16, kPeer, 0, 0, 0},
        {"cipher 6 at 63", 63, WH_CIPHER_6, 16, kPeer, 1, 5, 0x1f1e1d1c},
        {"index at the size", 128, WH_CIPHER_WEP, 5, kPeer, 0, 0, 0},
        {"MAC flag, unicast", 8, WH_CIPHER_AES_CCM | WH_CIPHER_MAC_FLAG, 16, kPeer, 1, 0x16, 0x1f1e1d1c},
        {"MAC flag, no address", 9, WH_CIPHER_AES_CCM | WH_CIPHER_MAC_FLAG, 16, nullptr, 1, 0x16, 0x1f1e1d1c},
        {"MAC flag, broadcast", 10, WH_CIPHER_AES_CCM | WH_CIPHER_MAC_FLAG, 16, kBcast, 1, 6, 0x1f1e1d1c},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Cleared for each row, because the writes of the row before would hide that a refusal
        // wrote nothing.
        sim_chip_clear_log(chip);
        wyn_hal_key k = key(r.cipher, r.length);
        EXPECT_EQ(h->ops.wh_keycache_set_entry(h, r.index, &k, r.mac, 0), r.result);
        if (!r.result) {
            EXPECT_TRUE(kc_writes().empty()) << "a refusal writes nothing";
            continue;
        }
        for (auto &w : kc_writes())
            EXPECT_LT(w.first, 0x8800u + 32 * 128) << "inside the key cache";
        EXPECT_EQ(sim_chip_reg(chip, kc(r.index, 0x14)), r.type);
        EXPECT_EQ(sim_chip_reg(chip, kc(r.index, 0x10)), r.word10);
        EXPECT_EQ(sim_chip_reg(chip, kc(r.index, 0x00)), 0x13121110u);
        EXPECT_EQ(sim_chip_reg(chip, kc(r.index, 0x04)), 0x1514u);
        sim_keycache_entry e = sim_chip_keycache(chip, r.index);
        EXPECT_EQ(e.type, r.type);
        // Key bytes 12-15 sit in the word at 0x10, which word10 has covered above. A 5-byte or
        // 13-byte WEP key leaves only byte 12 there, so the comparison stops after 12 bytes.
        EXPECT_EQ(0, std::memcmp(e.key, k.key, e.key_len > 12 ? 12 : e.key_len));
        // This compares pointers, which works because the row stores the kBcast array itself. A
        // null address counts as valid.
        EXPECT_EQ(e.valid, r.mac != kBcast) << "the broadcast address is a group address";
        if (r.mac && r.mac != kBcast) {
            EXPECT_EQ(0, std::memcmp(e.mac, r.mac, 6));
        }
    }
    // The cached cipher keeps the MAC flag as it was passed, although the type register of that
    // last row has the flag left out.
    EXPECT_EQ(h->last_cipher, WH_CIPHER_AES_CCM | WH_CIPHER_MAC_FLAG);
    // AES-CCM without the capability bit is refused.
    h->caps.cap_word1 &= ~(1u << 12);
    wyn_hal_key k = key(WH_CIPHER_AES_CCM, 16);
    EXPECT_EQ(h->ops.wh_keycache_set_entry(h, 11, &k, kPeer, 0), 0);
}

TEST_F(HalKeycacheTest, EverySlotRefusesTheIndexAtTheSize)
{
    up();
    wyn_hal_key k = key(WH_CIPHER_WEP, 5);
    EXPECT_EQ(h->ops.wh_keycache_set_entry(h, 128, &k, kPeer, 0), 0);
    EXPECT_EQ(h->ops.wh_keycache_reset(h, 128), 0);
    EXPECT_EQ(h->ops.wh_keycache_is_valid(h, 128), 0);
    EXPECT_EQ(h->ops.wh_keycache_set_mac(h, 128, kPeer), 0);
    EXPECT_TRUE(sim_chip_writes(chip).empty());
    // 0x981c is where the word with the valid bit of entry 128 would lie, so the validity query
    // has to refuse by index before it reads.
    EXPECT_EQ(sim_chip_reads_of(chip, 0x9800 + 0x1c), 0u);
}

// An EEPROM that claims a larger key cache than the register window holds.
TEST_F(HalKeycacheTest, SizeKeepsInsideTheRegisterWindow)
{
    sim_eeprom_opts o;
    o.cap_word = 0x8000; // 1 << 8 = 256 entries
    up(128, 1, o);
    // The capability keeps the claimed 256, while the operations are bound by 128: 0x8800 to
    // 0x97ff is 4096 bytes at 32 an entry. Index 200 is below the claimed size, yet its entry
    // would land at 0xa100, outside the window.
    EXPECT_EQ(h->caps.keycache_size, 256u);
    EXPECT_EQ(h->ops.wh_keycache_size(h), 128u);
    wyn_hal_key k = key(WH_CIPHER_AES_CCM, 16);
    EXPECT_EQ(h->ops.wh_keycache_set_entry(h, 200, &k, kPeer, 0), 0);
    EXPECT_EQ(h->ops.wh_keycache_reset(h, 130), 0);
    EXPECT_EQ(h->ops.wh_keycache_set_mac(h, 128, kPeer), 0);
    EXPECT_TRUE(sim_chip_writes(chip).empty());
}

// The address is stored as a 48-bit little-endian number shifted right by one, with bit 15 of the
// upper word as the valid bit. For kPeer the low word is 0x33221102 >> 1 = 0x19910881 and the high
// one 0x5544 >> 1 = 0x2aa2, or 0xaaa2 with the valid bit. The bit shifted out is the group bit of
// the first byte.
TEST_F(HalKeycacheTest, AddressWordsAndValidBit)
{
    up();
    struct row {
        const char *what;
        const UCHAR *mac;
        ULONG lo, hi;
        int valid;
    } rows[] = {
        {"unicast", kPeer, 0x19910881, 0x8000 | (0x55u << 7) | 0x22, 1},
        {"group address", kGroup, 0x002f0000, 0x80, 0},
        {"no address", nullptr, 0, 0x8000, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(h->ops.wh_keycache_set_mac(h, 20, r.mac), 1);
        EXPECT_EQ(sim_chip_reg(chip, kc(20, 0x18)), r.lo);
        EXPECT_EQ(sim_chip_reg(chip, kc(20, 0x1c)), r.hi);
        EXPECT_EQ(h->ops.wh_keycache_is_valid(h, 20), r.valid);
        sim_keycache_entry e = sim_chip_keycache(chip, 20);
        EXPECT_EQ(e.valid, r.valid == 1);
        // For kGroup the decoded address has to come back with its group bit, although the shifted
        // words do not hold that bit.
        if (r.mac) {
            EXPECT_EQ(0, std::memcmp(e.mac, r.mac, 6));
        }
    }
}

// The main entry gets its address and valid bit before the partner holds the MIC keys. Inverting
// its first two key words keeps the key wrong during that time, and the true words follow only
// after the whole partner, as writes 17 and 18.
TEST_F(HalKeycacheTest, TkipKeepsTheMainEntryUnusableUntilThePartnerIsWritten)
{
    up();
    wyn_hal_key k = key(WH_CIPHER_TKIP, 16);
    ASSERT_EQ(h->ops.wh_keycache_set_entry(h, 5, &k, kPeer, 0), 1);
    // The partner lies 64 entries above the main one: 5 + 64.
    const ULONG j = 69;
    std::vector<ULONG> order;
    for (auto &w : kc_writes())
        order.push_back(w.first);
    const std::vector<ULONG> want = {
        kc(5, 0x00), kc(5, 0x04), kc(5, 0x08), kc(5, 0x0c), kc(5, 0x10), kc(5, 0x14), kc(5, 0x18),
        kc(5, 0x1c), kc(j, 0x00), kc(j, 0x04), kc(j, 0x08), kc(j, 0x0c), kc(j, 0x10), kc(j, 0x14),
        kc(j, 0x18), kc(j, 0x1c), kc(5, 0x00), kc(5, 0x04)};
    EXPECT_EQ(order, want);
    auto w = kc_writes();
    ASSERT_EQ(w.size(), want.size());
    EXPECT_EQ(w[0].second, ~0x13121110u) << "inverted first";
    EXPECT_EQ(w[1].second, ~0x1514u);
    EXPECT_EQ(w[16].second, 0x13121110u) << "true words last";
    EXPECT_EQ(w[17].second, 0x1514u);

    // The chip's view: key and both MIC keys.
    sim_keycache_entry e = sim_chip_keycache(chip, 5);
    EXPECT_EQ(e.type, 4u);
    EXPECT_EQ(0, std::memcmp(e.key, k.key, 16));
    ASSERT_TRUE(e.has_mic);
    EXPECT_EQ(0, std::memcmp(e.mic, k.mic, 16));
    // The partner carries type 7, the one the clear cipher gets, so it does not pass for a key of
    // its own.
    EXPECT_EQ(sim_chip_reg(chip, kc(j, 0x14)), 7u);
    EXPECT_EQ(sim_chip_reg(chip, kc(j, 0x04)), 0xabaau) << "MIC bytes 10-11";

    // Clearing it clears the partner's key words too.
    ASSERT_EQ(h->ops.wh_keycache_reset(h, 5), 1);
    for (ULONG off = 0; off <= 0x0c; off += 4)
        EXPECT_EQ(sim_chip_reg(chip, kc(j, off)), 0u) << off;
    EXPECT_EQ(sim_chip_reg(chip, kc(5, 0x14)), 7u);
    EXPECT_EQ(h->ops.wh_keycache_is_valid(h, 5), 0);
}

// Only MIC bytes 0-7 are stored here, in the partner's words 0x00 and 0x08. The word at 0x04,
// which held MIC bytes 10-11 in the test before, stays zero, so the decoded MIC is compared over 8
// bytes and not 16.
TEST_F(HalKeycacheTest, TkipOnMac128Revision0KeepsOneMicKey)
{
    up(128, 0);
    wyn_hal_key k = key(WH_CIPHER_TKIP, 16);
    ASSERT_EQ(h->ops.wh_keycache_set_entry(h, 1, &k, kPeer, 0), 1);
    EXPECT_EQ(sim_chip_reg(chip, kc(65, 0x00)), 0xa3a2a1a0u);
    EXPECT_EQ(sim_chip_reg(chip, kc(65, 0x08)), 0xa7a6a5a4u);
    for (ULONG off : {0x04u, 0x0cu, 0x10u})
        EXPECT_EQ(sim_chip_reg(chip, kc(65, off)), 0u);
    sim_keycache_entry e = sim_chip_keycache(chip, 1);
    EXPECT_EQ(0, std::memcmp(e.mic, k.mic, 8));
}

TEST_F(HalKeycacheTest, Cipher6ScrambledWithItsPartner)
{
    up();
    wyn_hal_key k = key(WH_CIPHER_6, 16);
    ASSERT_EQ(h->ops.wh_keycache_set_entry(h, 3, &k, kPeer, 1), 1);
    EXPECT_EQ(sim_chip_reg(chip, kc(3, 0x00)), 0x13121110u ^ SIM_KEYCACHE_SCRAMBLE);
    // This word carries just key bytes 4-5, so only the low 16 bits of the scramble apply to it.
    EXPECT_EQ(sim_chip_reg(chip, kc(3, 0x04)), 0x1514u ^ (SIM_KEYCACHE_SCRAMBLE & 0xffff));
    EXPECT_TRUE(sim_chip_reg(chip, 0x8344) & (1u << 18));
    // The third argument has the chip model undo the scramble, so key and MIC must come back as
    // they were passed in.
    sim_keycache_entry e = sim_chip_keycache(chip, 3, true);
    EXPECT_EQ(e.type, 5u);
    EXPECT_EQ(0, std::memcmp(e.key, k.key, 16));
    ASSERT_TRUE(e.has_mic);
    EXPECT_EQ(0, std::memcmp(e.mic, k.mic, 16));
    // Without the scramble the words are the key's own.
    ASSERT_EQ(h->ops.wh_keycache_set_entry(h, 4, &k, kPeer, 0), 1);
    EXPECT_EQ(sim_chip_reg(chip, kc(4, 0x00)), 0x13121110u);
    EXPECT_EQ(0, std::memcmp(sim_chip_keycache(chip, 4).mic, k.mic, 16));
}

// On MAC version 64 the receive timing option is off while any WEP or TKIP key is in.
TEST_F(HalKeycacheTest, TimingOptionFollowsTheKeysOnMac64)
{
    up(64, 1);
    h->chans[0].chan = {5180, 0x140, 0};
    h->nchans = 1;
    h->curchan = &h->chans[0];
    // Both registers get recognisable values before the first key goes in, because these are what
    // must be put back when the last counted key leaves.
    sim_chip_set_reg(chip, 0x9918, 1234);
    sim_chip_set_reg(chip, 0x99ec, 0xffffffff);
    ASSERT_EQ(h->pcu_workaround, 1u) << "on after attach";
    wyn_hal_key wep = key(WH_CIPHER_WEP, 13), tkip = key(WH_CIPHER_TKIP, 16), aes = key(WH_CIPHER_AES_CCM, 16);
    ASSERT_EQ(h->ops.wh_keycache_set_entry(h, 1, &wep, kPeer, 0), 1);
    EXPECT_EQ(sim_chip_reg(chip, 0x9918), 440u);
    // Bits 16 to 25 are cleared and the others keep what was there.
    EXPECT_EQ(sim_chip_reg(chip, 0x99ec), 0xfc00ffffu);
    ASSERT_EQ(h->ops.wh_keycache_set_entry(h, 2, &tkip, kPeer, 0), 1);
    ASSERT_EQ(h->ops.wh_keycache_set_entry(h, 3, &aes, kPeer, 0), 1);
    // The AES-CCM key is not counted, so clearing entry 3 below must not lower the count either.
    EXPECT_EQ(h->timing_key_count, 2u);
    ASSERT_EQ(h->ops.wh_keycache_reset(h, 3), 1);
    ASSERT_EQ(h->ops.wh_keycache_reset(h, 1), 1);
    EXPECT_EQ(sim_chip_reg(chip, 0x9918), 440u) << "a TKIP key is still in";
    // Clearing entry 1 took the count from 2 to 1. This step takes it to 0, and only then are the
    // registers restored.
    ASSERT_EQ(h->ops.wh_keycache_reset(h, 2), 1);
    EXPECT_EQ(h->timing_key_count, 0u);
    EXPECT_EQ(sim_chip_reg(chip, 0x9918), 1234u) << "restored with the last key";
    EXPECT_EQ(sim_chip_reg(chip, 0x99ec), 0xffffffffu);
    // Clearing an entry that was never counted does not wrap the count.
    ASSERT_EQ(h->ops.wh_keycache_reset(h, 1), 1);
    EXPECT_EQ(h->timing_key_count, 0u);
}

} // namespace
