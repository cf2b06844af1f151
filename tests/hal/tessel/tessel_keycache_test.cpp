// The legacy family's key cache against the register write log: key types
// and register images by cipher and length, the separate TKIP MIC entry and
// its write order, clearing, the address packing and the scramble mask.
#include "tessel_fixture.h"

namespace {

// Every byte tells its own index: key byte 5 is 0x15, MIC byte 5 is 0xa5. A misplaced byte
// therefore shows directly in a register image.
wyn_hal_key key_of(UCHAR cipher, USHORT len)
{
    wyn_hal_key k{};
    k.cipher = cipher;
    k.length = len;
    for (int i = 0; i < 16; i++) {
        k.key[i] = static_cast<UCHAR>(0x10 + i);
        k.mic[i] = static_cast<UCHAR>(0xa0 + i);
    }
    return k;
}

// The low bit of the first byte is clear, so this is a unicast address and its entry gets the
// valid bit.
const UCHAR kPeer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Eight 32-bit words per entry. E(3, 0) is 0x8860, and the last word of the last entry, E(127,
// 0x1c), is 0x97fc.
constexpr ULONG E(ULONG i, ULONG off) { return 0x8800 + 32 * i + off; }

TEST_F(TesselTest, KeyTypesAndRegisterImages)
{
    up();
    struct {
        UCHAR cipher;
        USHORT len;
        int result;
        ULONG type;
        ULONG word4;
    } cases[] = {
        {WH_CIPHER_WEP, 4, 0, 0, 0},
        {WH_CIPHER_WEP, 5, 1, 0, 0x1c},
        {WH_CIPHER_WEP, 13, 1, 1, 0x1c},         // byte 12 alone
        {WH_CIPHER_WEP, 16, 1, 3, 0x1f1e1d1c},   // bytes 12-15
        {WH_CIPHER_1, 16, 1, 5, 0x1f1e1d1c},
        {WH_CIPHER_AES_CCM, 16, 1, 6, 0x1f1e1d1c},
        {WH_CIPHER_CLEAR, 0, 1, 7, 0x1c},
        {3, 16, 0, 0, 0},
        {WH_CIPHER_6, 16, 0, 0, 0},
    };
    for (auto &c : cases) {
        sim_tessel_clear_log(chip);
        wyn_hal_key k = key_of(c.cipher, c.len);
        EXPECT_EQ(h->ops.wh_keycache_set_entry(h, 3, &k, kPeer, 0), c.result) << int(c.cipher) << "/" << c.len;
        if (!c.result) {
            EXPECT_TRUE(writes().empty()) << int(c.cipher) << "/" << c.len;
            continue;
        }
        // The 16 key bytes are split 4, 2, 4, 2, 4 over the first five words, which is why the
        // second and fourth hold only 16 bits. Type and address follow.
        const log_t expect = {{E(3, 0x00), 0x13121110}, {E(3, 0x04), 0x1514}, {E(3, 0x08), 0x19181716},
                              {E(3, 0x0c), 0x1b1a},     {E(3, 0x10), c.word4}, {E(3, 0x14), c.type},
                              {E(3, 0x18), 0x19910881}, {E(3, 0x1c), 0x8000 | 0x2aa2}};
        EXPECT_EQ(writes(), expect) << int(c.cipher) << "/" << c.len;
    }
}

TEST_F(TesselTest, AesCcmNeedsTheHardwareBit)
{
    sim_tessel_ee_opts o;
    o.capword = 0x2; // no hardware AES-CCM
    up({}, o);
    wyn_hal_key k = key_of(WH_CIPHER_AES_CCM, 16);
    // Without the hardware bit the key is refused outright, before any write, and not stored under
    // another type.
    EXPECT_EQ(h->ops.wh_keycache_set_entry(h, 3, &k, kPeer, 0), 0);
    EXPECT_TRUE(writes().empty());
}

TEST_F(TesselTest, TkipWithSeparateMicEntryWritesTheTrueKeyLast)
{
    up(); // MAC version 7: both MIC keys in one entry
    wyn_hal_key k = key_of(WH_CIPHER_TKIP, 16);
    // Entry 63 is the last that can have a MIC entry, since that lies 64 above it, at 127.
    EXPECT_EQ(h->ops.wh_keycache_set_entry(h, 63, &k, kPeer, 0), 1);
    // The first two key words go in inverted (~0x1514 & 0xffff = 0xeaeb) and are put right only at
    // the very end. The entry gets its valid address before its MIC keys are in place, and until
    // then the wrong key keeps it from being used. The MIC entry holds MIC bytes 0-3, 10-11, 4-7,
    // 8-9 and 12-15 in that order, with type 7 and no valid bit.
    const log_t expect = {
        {E(63, 0x00), ~0x13121110u}, {E(63, 0x04), 0xeaeb},     {E(63, 0x08), 0x19181716},
        {E(63, 0x0c), 0x1b1a},       {E(63, 0x10), 0x1f1e1d1c}, {E(63, 0x14), 4},
        {E(63, 0x18), 0x19910881},   {E(63, 0x1c), 0xaaa2},
        {E(127, 0x00), 0xa3a2a1a0},  {E(127, 0x04), 0xabaa},    {E(127, 0x08), 0xa7a6a5a4},
        {E(127, 0x0c), 0xa9a8},      {E(127, 0x10), 0xafaeadac}, {E(127, 0x14), 7},
        {E(127, 0x18), 0},           {E(127, 0x1c), 0},
        {E(63, 0x00), 0x13121110},   {E(63, 0x04), 0x1514},
    };
    EXPECT_EQ(writes(), expect);
    // Entry 64 would need entry 128 for its MIC keys.
    sim_tessel_clear_log(chip);
    EXPECT_EQ(h->ops.wh_keycache_set_entry(h, 64, &k, kPeer, 0), 0);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(h->ops.wh_keycache_set_entry(h, 128, &k, kPeer, 0), 0);
}

TEST_F(TesselTest, TkipMicEntryWithoutTheCombinedLayout)
{
    sim_tessel_config cc;
    cc.mac_version = 5;
    cc.mac_rev = 3;
    cc.radio5_rev = 0x25;
    up(cc, {});
    wyn_hal_key k = key_of(WH_CIPHER_TKIP, 16);
    EXPECT_EQ(h->ops.wh_keycache_set_entry(h, 1, &k, nullptr, 0), 1);
    // Only MIC bytes 0-7 are stored in this layout; the words that hold bytes 8-15 in the combined
    // one are written as zero.
    const log_t mic = {{E(65, 0x00), 0xa3a2a1a0}, {E(65, 0x04), 0}, {E(65, 0x08), 0xa7a6a5a4},
                       {E(65, 0x0c), 0},          {E(65, 0x10), 0}, {E(65, 0x14), 7},
                       {E(65, 0x18), 0},          {E(65, 0x1c), 0}};
    EXPECT_EQ(writes_in(E(65, 0), E(65, 0x1c)), mic);
    // Without an address the entry matches no station.
    EXPECT_EQ(sim_tessel_reg(chip, E(1, 0x18)), 0u);
    EXPECT_EQ(sim_tessel_reg(chip, E(1, 0x1c)), 0x8000u);
}

TEST_F(TesselTest, ClearingATkipEntryAlsoClearsItsMicEntry)
{
    up();
    wyn_hal_key tkip = key_of(WH_CIPHER_TKIP, 16), wep = key_of(WH_CIPHER_WEP, 13);
    h->ops.wh_keycache_set_entry(h, 2, &tkip, kPeer, 0);
    h->ops.wh_keycache_set_entry(h, 3, &wep, kPeer, 0);
    sim_tessel_clear_log(chip);
    // Reset is given only an index, so the type word still in the entry has to show that entry 66
    // belongs to it. Entry 3 is WEP and gets just its own eight writes.
    EXPECT_EQ(h->ops.wh_keycache_reset(h, 2), 1);
    const log_t expect = {{E(2, 0x00), 0}, {E(2, 0x04), 0}, {E(2, 0x08), 0},  {E(2, 0x0c), 0},
                          {E(2, 0x10), 0}, {E(2, 0x14), 7}, {E(2, 0x18), 0},  {E(2, 0x1c), 0},
                          {E(66, 0x00), 0}, {E(66, 0x04), 0}, {E(66, 0x08), 0}, {E(66, 0x0c), 0}};
    EXPECT_EQ(writes(), expect);
    sim_tessel_clear_log(chip);
    EXPECT_EQ(h->ops.wh_keycache_reset(h, 3), 1);
    EXPECT_TRUE(writes_in(E(67, 0), E(67, 0x1c)).empty());
    EXPECT_EQ(writes().size(), 8u);
    EXPECT_EQ(h->ops.wh_keycache_reset(h, 128), 0);
}

TEST_F(TesselTest, ClearingAnEntryPastTheMicRangeStaysInTheKeyCache)
{
    up();
    // A type-4 entry in the upper half (written while the separate MIC mode was off).
    ULONG st = 0;
    // With separate MIC entries on, an index of 64 or more is refused for TKIP, so the mode is off
    // while entry 100 is written and on again for the reset. Its MIC entry would be 164, at
    // 0x9c80, past the end of the key cache at 0x97ff.
    h->ops.wh_vanta_set_capability(h, 2, 0, 0, &st);
    wyn_hal_key tkip = key_of(WH_CIPHER_TKIP, 16);
    ASSERT_EQ(h->ops.wh_keycache_set_entry(h, 100, &tkip, kPeer, 0), 1);
    h->ops.wh_vanta_set_capability(h, 2, 0, 1, &st);
    sim_tessel_clear_log(chip);
    EXPECT_EQ(h->ops.wh_keycache_reset(h, 100), 1);
    for (auto &w : writes())
        EXPECT_LE(w.first, 0x97ffu) << std::hex << w.first;
}

TEST_F(TesselTest, AddressPackingAndValidBit)
{
    up();
    const UCHAR group[6] = {0x03, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const UCHAR unicast[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // A group address, with the low bit of its first byte set, is accepted but leaves the valid
    // bit clear.
    EXPECT_EQ(h->ops.wh_keycache_set_mac(h, 5, group), 1);
    EXPECT_EQ(sim_tessel_reg(chip, E(5, 0x1c)) & 0x8000, 0u);
    EXPECT_EQ(h->ops.wh_keycache_is_valid(h, 5), 0);
    EXPECT_EQ(h->ops.wh_keycache_set_mac(h, 5, unicast), 1);
    // The address is taken as a little-endian 48-bit number and shifted right by one:
    // 0x554433221102 >> 1 = 0x2aa219910881. The low 32 bits go here; the upper 0x2aa2 joins the
    // valid bit 0x8000 as 0xaaa2.
    EXPECT_EQ(sim_tessel_reg(chip, E(5, 0x18)), 0x19910881u);
    EXPECT_EQ(sim_tessel_reg(chip, E(5, 0x1c)), 0xaaa2u);
    EXPECT_EQ(h->ops.wh_keycache_is_valid(h, 5), 1);
    EXPECT_EQ(h->ops.wh_keycache_set_mac(h, 128, unicast), 0);
    EXPECT_EQ(h->ops.wh_keycache_is_valid(h, 128), 0);
}

TEST_F(TesselTest, ScrambledKeysUseTheOneFixedMask)
{
    up();
    wyn_hal_key k = key_of(WH_CIPHER_WEP, 13);
    EXPECT_EQ(h->ops.wh_keycache_set_entry(h, 4, &k, kPeer, 1), 1);
    const ULONG m = WH_TESSEL_KEY_SCRAMBLE;
    EXPECT_EQ(sim_tessel_reg(chip, E(4, 0x00)), 0x13121110u ^ m);
    // The result is cut to the width of the key part after the XOR, so no mask bits land outside
    // it: 16 bits here, and 8 in the fifth word, where a 13-byte key has only byte 12.
    EXPECT_EQ(sim_tessel_reg(chip, E(4, 0x04)), (0x1514u ^ m) & 0xffff);
    EXPECT_EQ(sim_tessel_reg(chip, E(4, 0x08)), 0x19181716u ^ m);
    EXPECT_EQ(sim_tessel_reg(chip, E(4, 0x0c)), (0x1b1au ^ m) & 0xffff);
    EXPECT_EQ(sim_tessel_reg(chip, E(4, 0x10)), (0x1cu ^ m) & 0xff);
    // MIC entries are never scrambled.
    wyn_hal_key t = key_of(WH_CIPHER_TKIP, 16);
    EXPECT_EQ(h->ops.wh_keycache_set_entry(h, 6, &t, kPeer, 1), 1);
    EXPECT_EQ(sim_tessel_reg(chip, E(70, 0x00)), 0xa3a2a1a0u);
    // The final rewrite of the first two words must be scrambled too, or the plain key would
    // replace the scrambled one.
    EXPECT_EQ(sim_tessel_reg(chip, E(6, 0x00)), 0x13121110u ^ m);
}

} // namespace
