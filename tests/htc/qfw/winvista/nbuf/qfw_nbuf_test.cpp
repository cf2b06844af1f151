/*
 * Checks the pointer arithmetic of the message buffer helpers. A frame starts at data and runs for
 * pkt_len bytes: put_tail grows its end, pull_head and push_head move its start, and advance_data
 * shifts it whole. A step that would leave the range from base to end must return null.
 */
#include "htc/qfw/winvista/nbuf/qfw_nbuf.h"
#include "os/win_nwf/include/wbuf_fixture.h"

namespace {

class QfwNbufTest : public WbufAdapterTest {
protected:
    void SetUp() override
    {
        WbufAdapterTest::SetUp();
        ASSERT_EQ(MpAllocWbufPool7(ad), STATUS_SUCCESS);
    }
    // A message buffer as the message-in stream makes one: size plus 12
    // bytes of headroom, the data moved past the headroom.
    wbuf *message(ULONG size)
    {
        wbuf *b = wbuf_alloc(ad, osb, WBUF_MGMT, size + 12);
        if (b && !qfw_nbuf_advance_data(b, 12))
            return nullptr;
        return b;
    }
};

TEST_F(QfwNbufTest, PutTailReturnsTheOldEndAndGrowsTheFrame)
{
    wbuf *b = message(64);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(qfw_nbuf_put_tail(b, 10), nullptr);
    UCHAR *data;
    ULONG len;
    qfw_nbuf_peek_header(b, &data, &len);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(qfw_nbuf_put_tail(b, 6), data + 10);
    qfw_nbuf_peek_header(b, &data, &len);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(data, b->base + 12);
    // The length call returns the requested capacity, 64 + 12 = 76, and not the 16 bytes put so
    // far.
    EXPECT_EQ(qfw_nbuf_len(b), 76);
    qfw_nbuf_free(b);
}

TEST_F(QfwNbufTest, NothingIsWrittenOutsideTheBuffer)
{
    wbuf *b = message(64);
    ASSERT_NE(b, nullptr);
    const ULONG room = static_cast<ULONG>(b->end - b->data); // 2500 - 12
    // The limit is the real end of the buffer, not the 64 bytes asked for. A refused call leaves
    // pkt_len unchanged.
    EXPECT_EQ(qfw_nbuf_put_tail(b, room + 1), nullptr);
    EXPECT_EQ(b->pkt_len, 0);
    EXPECT_EQ(qfw_nbuf_put_tail(b, room), b->data);
    EXPECT_EQ(qfw_nbuf_put_tail(b, 1), nullptr);
    EXPECT_EQ(qfw_nbuf_advance_data(b, 1), nullptr); // the frame would pass the end
    EXPECT_EQ(qfw_nbuf_pull_head(b, room + 1), nullptr);
    EXPECT_EQ(qfw_nbuf_pull_head(b, room - 8), b->end - 8);
    EXPECT_EQ(b->pkt_len, 8);

    // Headroom: 12 bytes plus what was pulled.
    const ULONG head = static_cast<ULONG>(b->data - b->base);
    // Pulling room - 8 = 2480 bytes left 12 + 2480 = 2492 bytes of headroom. The 8-byte push uses
    // part of it and the next takes the other 2484, ending exactly at base.
    EXPECT_EQ(qfw_nbuf_push_head(b, head + 1), nullptr);
    EXPECT_EQ(qfw_nbuf_push_head2(b, head + 1), nullptr);
    EXPECT_EQ(qfw_nbuf_push_head(b, 8), b->end - 16); // an HTC header
    EXPECT_EQ(qfw_nbuf_push_head2(b, head - 8), b->base);
    EXPECT_EQ(qfw_nbuf_push_head(b, 1), nullptr);
    qfw_nbuf_free(b);

    // A buffer that has been reset has no frame to grow.
    wbuf *c = message(10);
    ASSERT_NE(c, nullptr);
    wbuf_reset_fields(c);
    EXPECT_EQ(qfw_nbuf_put_tail(c, 1), nullptr);
    EXPECT_EQ(qfw_nbuf_advance_data(c, 1), nullptr);
    qfw_nbuf_free(c);
}

TEST_F(QfwNbufTest, AdvanceMovesDataWithoutChangingLengths)
{
    wbuf *b = wbuf_alloc(ad, osb, WBUF_MGMT, 100);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(qfw_nbuf_put_tail(b, 20), nullptr);
    UCHAR *before = b->data;
    // Unlike a pull, this keeps the frame at 20 bytes, so it now covers bytes 30 to 49.
    EXPECT_EQ(qfw_nbuf_advance_data(b, 30), before + 30);
    EXPECT_EQ(b->pkt_len, 20);
    EXPECT_EQ(b->capacity, 100);
    qfw_nbuf_free(b);
}

TEST_F(QfwNbufTest, CatJoinsNothing)
{
    wbuf *a = message(8), *b = message(8);
    ASSERT_TRUE(a && b);
    // The call returns 0 and links nothing, so both buffers still have to be freed one by one.
    EXPECT_EQ(qfw_nbuf_cat(a, b), 0);
    EXPECT_EQ(a->next, nullptr);
    qfw_nbuf_free(a);
    qfw_nbuf_free(b);
    EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
}

} // namespace
