// The lower MAC's diagnostic slot: an EEPROM word read through the hardware
// layer's diagnostic request with the input that request takes.
#include "lmac_fixture.h"

namespace {

class LmacDiagTest : public LmacTest {
protected:
    void SetUp() override
    {
        LmacTest::SetUp();
        ASSERT_EQ(attach(), 0);
    }
};

TEST_F(LmacDiagTest, EepromWordThroughSlot198)
{
    const std::vector<USHORT> ee = sim_chip_eeprom(chip);
    const struct {
        ULONG value;
        int result;
    } rows[] = {{0, 1}, {0x100, 1}, {0x7ff, 1}, {0x10000, 0}, {0xffffffff, 0}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << r.value);
        UCHAR out[4] = {0xee, 0xee, 0xee, 0xee};
        ULONG size = sizeof out;
        ASSERT_EQ(ops->get_diag_state(sc, r.value, out, &size), r.result);
        if (!r.result)
            continue;
        EXPECT_EQ(size, 2u);
        EXPECT_EQ(out[0] | out[1] << 8, ee[r.value]);
        EXPECT_EQ(out[2], 0xee);
    }
}

} // namespace
