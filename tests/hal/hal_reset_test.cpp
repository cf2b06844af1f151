// Reset and channel change: the fast and full roads, the channel check, the
// force-full-reset flag, the chain masks, and a golden trace of one full
// reset's register writes.
#include <fstream>
#include <sstream>
#include "hal_reset_fixture.h"

namespace {

TEST_F(HalResetTest, FullResetOntoAChannel)
{
    ready();
    ASSERT_TRUE(reset(2412, G_HT20));
    EXPECT_EQ(status, WH_RESET_STATUS_OK);
    ASSERT_NE(h->curchan, nullptr);
    EXPECT_EQ(h->curchan->chan.freq, 2412);
    EXPECT_EQ(h->nf_range, h->nf_2g);
    EXPECT_EQ(h->opmode, 1u);
    EXPECT_EQ(reads_in_batch(), 0u) << "a register read sat inside a write batch";
    EXPECT_NE(h->curchan->tsf, 0u) << "the record carries the TSF of its reset";
    EXPECT_STREQ(wyn_hal_print_buffer(), "bb_en_err_service Clr bit 29 of WR_PHY_FRAME_CTL 0x0\n");
}

}  // namespace
