/*
 * Runs the wbuf frame layer on a test adapter and checks that a frame, its NDIS mirror and the
 * adapter's free lists stay in step. Frames come from the pools and lists behind alloc, from the
 * receive and copy calls, or from desc_frame around an NDIS send. They are then resized, joined or
 * copied, and handed back by free, release or completion. The adapter is the shared state, so many
 * tests end by comparing list lengths and counters with their starting values. Error paths are
 * reached by arming a fault with plat_fail_at just before the call that should hit it.
 */
#include "os/win_nwf/Mp_send.h"
#include <cstring>
#include <vector>
#include "os/win_nwf/include/wbuf_fixture.h"
#include "umac/ieee80211_wbuf.h"

namespace {

class WbufTest : public WbufAdapterTest {
protected:
    void SetUp() override
    {
        WbufAdapterTest::SetUp();
        build_usb_pools();
    }
    // Gives null when the request is refused. Otherwise the caller holds the frame and must hand
    // it back, or the list counts checked later come out short.
    wbuf *alloc(ULONG type, ULONG len) { return wbuf_alloc(ad, osb, type, len); }
    // Writes 0, 1, 2 ... from `start` into the frame.
    static void fill(wbuf *b, UCHAR start = 0)
    {
        // Only pkt_len bytes are written, so a frame of length 0 stays untouched. Types 8 and 9
        // get their length from the allocation and can be filled at once; the others need an
        // append or a set length first. Values wrap from 255 to 0.
        for (ULONG i = 0; i < b->pkt_len; ++i)
            b->data[i] = static_cast<UCHAR>(start + i);
    }
    // Releases a frame whatever its type.
    void drop(wbuf *b)
    {
        // Read before the free, because afterwards the frame is back at its source and its fields
        // need not describe this allocation any more.
        ULONG type = b->type;
        wbuf_free(b);
        // For a receive buffer wbuf_free only resets it; the second call is what gives it up and
        // lowers RxLiveContexts.
        if (type == WBUF_RX)
            wbuf_release(osb, b);
    }
};

struct Snapshot {
    UCHAR *data;
    USHORT pkt_len;
    USHORT capacity;
    // Compares the data pointer by address, so it shows that a frame did not move or change size,
    // not that its bytes are the same.
    bool operator==(const Snapshot &) const = default;
};
Snapshot snap(const wbuf *b) { return Snapshot{b->data, b->pkt_len, b->capacity}; }

// ---- Allocation by type -------------------------------------------------------------------------
struct AllocCase {
    ULONG type;
    // When false, the remaining columns are not looked at, since the loop goes on to the next
    // case.
    bool ok;
    long data_off;    // data - base
    // Where wbuf_set_pktlen puts the data, which can differ from where allocation puts it: a type
    // 9 frame of 100 bytes starts at base + 100, but its reserve is at base + 200.
    long reserve_off; // reserve - base
    USHORT capacity;
    USHORT pkt_len;
    // The type stored in the frame, not always the one asked for: requests for 2 and 10 both yield
    // a frame of type 1.
    ULONG type_field;
};

TEST_F(WbufTest, EachTypeAllocatesWithItsHeadroom)
{
    const AllocCase cases[] = {
        {0, false, 0, 0, 0, 0, 0},           {1, true, 164, 0, 2500, 0, 1},
        {2, true, 164, 0, 2500, 0, 1},       {3, true, 0, 0, 100, 0, 3},
        {4, true, 0, 0, 100, 0, 4},          {5, true, 0, 0, 100, 0, 5},
        {6, false, 0, 0, 0, 0, 0},           {7, true, 0, 100, 100, 0, 7},
        {8, true, 0, 8, 100, 100, 8},        {9, true, 100, 200, 100, 100, 9},
        {10, true, 164, 0, 2500, 0, 1},      {11, false, 0, 0, 0, 0, 0},
        {0xFFFFFFFF, false, 0, 0, 0, 0, 0},
    };
    for (const AllocCase &c : cases) {
        SCOPED_TRACE(c.type);
        wbuf *b = alloc(c.type, 100);
        ASSERT_EQ(b != nullptr, c.ok);
        if (!b)
            continue;
        EXPECT_EQ(b->ops, wbuf_ops_of(c.type));
        EXPECT_EQ(b->data - b->base, c.data_off);
        EXPECT_EQ(b->reserve - b->base, c.reserve_off);
        EXPECT_EQ(b->capacity, c.capacity);
        EXPECT_EQ(b->pkt_len, c.pkt_len);
        EXPECT_EQ(b->type, c.type_field);
        // Headroom is counted from base, not from reserve, so a type 7 frame starts with none
        // although its reserve lies 100 bytes in.
        EXPECT_EQ(wbuf_headroom(b), static_cast<ULONG>(c.data_off));
        drop(b);
    }
    // Everything went back where it came from.
    EXPECT_EQ(list_length(&ad->TxBufferList.Head), kTxBufs);
    EXPECT_EQ(list_length(&ad->TxFreeDescList.Head), kDescs);
    EXPECT_EQ(slist_length(&ad->WbufPool7.FreeList), MP_WBUF_POOL7_COUNT);
    EXPECT_EQ(slist_length(&ad->WbufPool8.FreeList), MP_WBUF_POOL8_COUNT);
    EXPECT_EQ(slist_length(&ad->WbufPool9.FreeList), MP_WBUF_POOL9_COUNT);
    EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
    // The resting value here is the pool 8 count, not zero. A receive frame that was freed but not
    // released would leave it one higher.
    EXPECT_EQ(ad->RxLiveContexts, MP_WBUF_POOL8_COUNT);
}

TEST_F(WbufTest, RequestsThatCannotFitAreRefused)
{
    // Headroom plus the frame must fit the area.
    EXPECT_EQ(alloc(WBUF_TX, kTxBufSize - WBUF_TX_HEADROOM + 1), nullptr);
    // These requests are one byte over their limit. Management and USB receive frames may fill
    // their whole area, while a copy frame first loses WBUF_USB_HEADROOM.
    EXPECT_EQ(alloc(WBUF_MGMT, MP_WBUF7_SIZE + 1), nullptr);
    EXPECT_EQ(alloc(WBUF_USB_RX, MP_WBUF8_SIZE + 1), nullptr);
    EXPECT_EQ(alloc(WBUF_COPY, MP_WBUF9_SIZE - WBUF_USB_HEADROOM + 1), nullptr);
    EXPECT_EQ(alloc(WBUF_RX_COPY, MP_RX_DATA_SIZE + 1), nullptr);
    EXPECT_EQ(alloc(WBUF_COALESCE, MP_TX_COALESCE_SIZE + 1), nullptr);
    // A refused request leaves the container on its list.
    EXPECT_EQ(list_length(&ad->TxBufferList.Head), kTxBufs);
    EXPECT_EQ(slist_length(&ad->WbufPool7.FreeList), MP_WBUF_POOL7_COUNT);
    // A refused request must not be counted, or repeated refusals would use up the management
    // limit with no frame outstanding.
    EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
    // The largest that fit.
    wbuf *b = alloc(WBUF_USB_RX, MP_WBUF8_SIZE);
    ASSERT_NE(b, nullptr);
    drop(b);
    b = alloc(WBUF_COPY, MP_WBUF9_SIZE - WBUF_USB_HEADROOM);
    ASSERT_NE(b, nullptr);
    drop(b);
}

TEST_F(WbufTest, EmptySourcesGiveNull)
{
    std::vector<wbuf *> held;
    for (wbuf *b; (b = alloc(WBUF_TX, 10));)
        held.push_back(b);
    EXPECT_EQ(held.size(), kTxBufs);
    // WBUF_TX_10 draws on the same list as WBUF_TX, so it is out of buffers too.
    EXPECT_EQ(alloc(WBUF_TX_10, 10), nullptr);
    // Coalesce buffers take send descriptors instead, so the empty transmit list does not stop
    // them and another kDescs frames come out.
    for (wbuf *b; (b = alloc(WBUF_COALESCE, 10));)
        held.push_back(b);
    EXPECT_EQ(held.size(), kTxBufs + kDescs);
    for (wbuf *b : held)
        drop(b);
}

TEST_F(WbufTest, ManagementLimitStopsTheFortiethUntilOneReturns)
{
    std::vector<wbuf *> held;
    for (int i = 0; i < WBUF_MGMT_LIMIT; ++i) {
        wbuf *b = alloc(WBUF_MGMT, 64);
        ASSERT_NE(b, nullptr) << i;
        held.push_back(b);
    }
    EXPECT_EQ(ad->MgmtWbufOutstanding, WBUF_MGMT_LIMIT);
    // The flag goes up with the allocation that reaches the limit, not with the first one refused
    // after it.
    EXPECT_EQ(ad->MgmtWbufStop, 1);
    EXPECT_EQ(alloc(WBUF_MGMT, 64), nullptr);

    wbuf_free(held.back());
    held.pop_back();
    // One return is enough to lower the flag; the count does not have to fall further before
    // allocation resumes.
    EXPECT_EQ(ad->MgmtWbufStop, 0);
    wbuf *b = alloc(WBUF_MGMT, 64);
    ASSERT_NE(b, nullptr);
    held.push_back(b);
    EXPECT_EQ(ad->MgmtWbufStop, 1);

    // A firmware restart clears the flag: the pool's last entry goes out,
    // then the empty pool refuses.
    ad->MgmtWbufStop = 0;
    b = alloc(WBUF_MGMT, 64);
    ASSERT_NE(b, nullptr);
    held.push_back(b);
    EXPECT_EQ(alloc(WBUF_MGMT, 64), nullptr);
    for (wbuf *h : held)
        wbuf_free(h);
    // The count kept running while the flag was cleared by hand, so freeing all WBUF_MGMT_LIMIT +
    // 1 frames brings it exactly to zero.
    EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
    EXPECT_EQ(ad->MgmtWbufStop, 0);
}

// ---- Bounds ------------------------------------------------------------------------------------------
TEST_F(WbufTest, EveryOutOfBoundsLengthOperationIsRefused)
{
    for (ULONG type : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 10u}) {
        SCOPED_TRACE(type);
        wbuf *b = alloc(type, 100);
        ASSERT_NE(b, nullptr);
        // Frames that start empty get 40 bytes, so that pull and trim have a length to exceed.
        // Types 8 and 9 already hold 100.
        if (b->pkt_len == 0) {
            ASSERT_NE(wbuf_append(b, 40), nullptr);
        }
        const ULONG head = wbuf_headroom(b), tail = wbuf_tailroom(b);
        // Headroom, frame and tailroom together cover the area from base to end with no gap. With
        // 40 bytes in a type 1 frame, that is 164 + 40 + tailroom.
        EXPECT_EQ(head + b->pkt_len + tail, static_cast<ULONG>(b->end - b->base));
        const Snapshot before = snap(b);

        EXPECT_EQ(wbuf_push_via_ops(b, head + 1), nullptr);
        EXPECT_EQ(wbuf_append(b, tail + 1), nullptr);
        EXPECT_EQ(wbuf_pull(b, b->pkt_len + 1u), nullptr);
        EXPECT_EQ(wbuf_trim(b, b->pkt_len + 1u), -1);
        // The limit runs from reserve to end, not from data, because setting the length also moves
        // data to reserve.
        EXPECT_EQ(wbuf_set_pktlen(b, static_cast<ULONG>(b->end - b->reserve) + 1), -1);
        // A refused operation must change nothing; a caller that gets null or -1 can go on using
        // the frame as it was.
        EXPECT_EQ(snap(b), before);

        // Exactly to the edges is allowed and comes back.
        EXPECT_EQ(wbuf_push_via_ops(b, head), b->base);
        EXPECT_EQ(wbuf_pull(b, head), before.data);
        EXPECT_EQ(wbuf_append(b, tail), before.data + before.pkt_len);
        EXPECT_EQ(b->data + b->pkt_len, b->end);
        EXPECT_EQ(wbuf_trim(b, tail), 0);
        EXPECT_EQ(b->pkt_len, before.pkt_len);
        EXPECT_EQ(wbuf_set_pktlen(b, static_cast<ULONG>(b->end - b->reserve)), 0);
        // Setting the length drops the old position. A type 9 frame goes from base + 100 to base +
        // 200 here.
        EXPECT_EQ(b->data, b->reserve);
        drop(b);
    }
}

TEST_F(WbufTest, AResetBufferRefusesEverythingButSetLength)
{
    wbuf *b = alloc(WBUF_RX, 200);
    ASSERT_NE(b, nullptr);
    wbuf_free(b); // back to the receive ring, reset
    // The frame can still be read after the free because its receive context is held until
    // wbuf_release below.
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(wbuf_append(b, 1), nullptr);
    // Even a length of zero is refused, since without a data pointer there is no position to
    // return.
    EXPECT_EQ(wbuf_push_via_ops(b, 0), nullptr);
    EXPECT_EQ(wbuf_pull(b, 0), nullptr);
    EXPECT_EQ(wbuf_trim(b, 0), -1);
    EXPECT_EQ(wbuf_copydata(b, 0, 1, b->base), 0u);
    // Setting a length is the way back to use: it gives the buffer a data pointer again, here at
    // base.
    EXPECT_EQ(wbuf_set_pktlen(b, 50), 0);
    EXPECT_EQ(b->data, b->base);
    wbuf_release(osb, b);
}

// ---- Arithmetic and the NDIS mirror -------------------------------------------------------------------
TEST_F(WbufTest, UsbReceiveFrameKeepsItsMdlAndNetBufferOnTheFrame)
{
    wbuf *b = alloc(WBUF_USB_RX, 100);
    ASSERT_NE(b, nullptr);
    auto *d = static_cast<MP_USB_WBUF_DESC *>(b->os_binding);
    // The MDL itself is moved along with the frame, so both of its addresses must equal data while
    // the net buffer's offset inside it stays 0. Capturing by reference makes each call compare
    // the current state.
    auto check = [&] {
        EXPECT_EQ(MmGetMdlVirtualAddress(d->Mdl), b->data);
        EXPECT_EQ(d->Mdl->MappedSystemVa, b->data);
        EXPECT_EQ(d->Mdl->ByteCount, b->pkt_len);
        EXPECT_EQ(d->NetBuffer->DataLength, b->pkt_len);
        EXPECT_EQ(d->NetBuffer->CurrentMdlOffset, 0u);
        EXPECT_EQ(wbuf_map_offset(b, 0), b->data);
    };
    check();
    EXPECT_EQ(wbuf_pull(b, 8), b->base + 8); // the HTC header
    EXPECT_EQ(b->pkt_len, 92);
    EXPECT_EQ(b->capacity, 92);
    check();
    EXPECT_EQ(wbuf_push_via_ops(b, 8), b->base);
    EXPECT_EQ(b->pkt_len, 100);
    check();
    EXPECT_EQ(wbuf_append(b, 10), b->base + 100);
    EXPECT_EQ(b->pkt_len, 110);
    check();
    EXPECT_EQ(wbuf_trim(b, 10), 0);
    check();
    EXPECT_EQ(wbuf_set_pktlen(b, 200), 0);
    // The reserve is 8 bytes, the same amount pulled and pushed above, so a frame whose length is
    // set afresh has room for that header in front.
    EXPECT_EQ(b->data, b->base + WBUF_USB_RX_RESERVE);
    EXPECT_EQ(b->capacity, 200);
    check();
    wbuf_free(b);
}

TEST_F(WbufTest, TrimAndUntrimFourTailBytes)
{
    for (ULONG type : {3u, 7u, 8u, 9u}) {
        SCOPED_TRACE(type);
        wbuf *b = alloc(type, 60);
        ASSERT_NE(b, nullptr);
        // Types 3 and 7 come out of allocation with length 0, so the length is set for all four
        // types to start them equal.
        ASSERT_EQ(wbuf_set_pktlen(b, 60), 0);
        // Null for a type without a net buffer, which is why the mirror checks below are
        // conditional.
        PNET_BUFFER nb = wbuf_net_buffer(b);

        // Without the flag the call returns 0. Growing the frame anyway would take in four bytes
        // that were never part of it.
        EXPECT_EQ(wbuf_untrim_tail4(b), 0u); // not trimmed: nothing changes
        EXPECT_EQ(b->pkt_len, 60);
        EXPECT_EQ(wbuf_trim_tail4(b), 0);
        EXPECT_EQ(b->pkt_len, 56);
        EXPECT_TRUE(b->flags & WBUF_FLAG_TRIMMED4);
        if (nb) {
            EXPECT_EQ(nb->DataLength, 56u);
            EXPECT_EQ(nb->CurrentMdl->ByteCount, 56u);
        }
        EXPECT_EQ(wbuf_trim_tail4(b), -1); // only four bytes can be given back
        // Returns the restored length, 56 + 4 = 60, and clears the flag so that the frame can be
        // trimmed again.
        EXPECT_EQ(wbuf_untrim_tail4(b), 60u);
        EXPECT_FALSE(b->flags & WBUF_FLAG_TRIMMED4);
        if (nb) {
            EXPECT_EQ(nb->DataLength, 60u);
            EXPECT_EQ(nb->CurrentMdl->ByteCount, 60u);
        }
        // Three bytes are fewer than the four to remove; taking them off would carry the unsigned
        // length below zero.
        ASSERT_EQ(wbuf_set_pktlen(b, 3), 0);
        EXPECT_EQ(wbuf_trim_tail4(b), -1);
        EXPECT_EQ(b->pkt_len, 3);
        drop(b);
    }
}

TEST_F(WbufTest, ResetClearsThePerFrameMarksOnly)
{
    wbuf *b = alloc(WBUF_COPY, 10);
    ASSERT_NE(b, nullptr);
    b->flags = 0xFFFFFFFF;
    b->context = 7;
    b->mac_word = 1;
    b->frame_word[0] = b->frame_word[1] = 2;
    b->src_frame = b;
    wbuf_reset_fields(b);
    EXPECT_EQ(b->flags, ~WBUF_RESET_FLAGS);
    // The three surviving bits are written out as numbers, so widening WBUF_RESET_FLAGS over them
    // fails here even though the line above follows the mask.
    EXPECT_EQ(b->flags & (0x8u | 0x800u | 0x4000u), 0x8u | 0x800u | 0x4000u);
    EXPECT_EQ(b->pkt_len, 0);
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(b->context, 0u);
    EXPECT_EQ(b->mac_word, 0u);
    EXPECT_EQ(b->frame_word[0] | b->frame_word[1], 0u);
    EXPECT_EQ(b->src_frame, nullptr);
    EXPECT_EQ(wbuf_mark_eapol(b), 1);
    EXPECT_TRUE(b->flags & WBUF_FLAG_EAPOL);
    wbuf_free(b);
    // Freeing a copy frame puts data back at base, whereas the bare reset left it null. The record
    // can still be read because it belongs to the pool.
    EXPECT_EQ(b->data, b->base);
}

// ---- Copies and chains ------------------------------------------------------------------------------
TEST_F(WbufTest, CopyOutWalksAChain)
{
    wbuf *parts[3];
    const ULONG lens[3] = {10, 20, 30};
    UCHAR next = 0;
    for (int i = 0; i < 3; ++i) {
        parts[i] = alloc(WBUF_COPY, lens[i]);
        ASSERT_NE(parts[i], nullptr);
        // The fill goes on where the previous part stopped, so the chain reads 0 to 59 and the
        // byte at offset i has the value i.
        fill(parts[i], next);
        next = static_cast<UCHAR>(next + lens[i]);
    }
    ASSERT_EQ(wbuf_join(parts[0], parts[1]), 0);
    // Joining to the head again adds the part at the end of the chain, behind parts[1].
    ASSERT_EQ(wbuf_join(parts[0], parts[2]), 0);
    EXPECT_EQ(wbuf_join(parts[0], parts[2]), -1); // already in the chain
    EXPECT_EQ(wbuf_join(parts[2], parts[0]), -1); // would close a loop

    struct {
        // The parts cover offsets 0 to 9, 10 to 29 and 30 to 59. Offset 25 with length 30 takes 5
        // bytes from the second and 25 from the third; offset 59 with length 10 is cut to 1, and
        // offset 60 gives 0.
        ULONG offset, len, copied;
    } cases[] = {{0, 60, 60}, {5, 10, 10}, {10, 20, 20}, {25, 30, 30},
                 {59, 10, 1}, {60, 5, 0},   {0, 100, 60}, {9, 2, 2}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.offset);
        // The extra byte is a guard. Frame bytes stop at 59, so 0xEE cannot be mistaken for copied
        // data.
        std::vector<UCHAR> out(c.len + 1, 0xEE);
        ASSERT_EQ(wbuf_copydata(parts[0], c.offset, c.len, out.data()), c.copied);
        for (ULONG i = 0; i < c.copied; ++i)
            EXPECT_EQ(out[i], c.offset + i);
        EXPECT_EQ(out[c.copied], 0xEE); // nothing past what was copied
    }
    // Each copy frame is freed by its own call, unlike the USB receive chain in the next test,
    // which goes back through its head.
    for (wbuf *p : parts)
        wbuf_free(p);
}

TEST_F(WbufTest, JoinedReceiveFramesChainTheirMdlsAndFreeAsOne)
{
    wbuf *a = alloc(WBUF_USB_RX, 100);
    wbuf *b = alloc(WBUF_USB_RX, 50);
    ASSERT_TRUE(a && b);
    fill(a);
    fill(b, 100);
    ASSERT_NE(wbuf_pull(a, 8), nullptr);
    ASSERT_EQ(wbuf_join(a, b), 0);
    auto *da = static_cast<MP_USB_WBUF_DESC *>(a->os_binding);
    auto *db = static_cast<MP_USB_WBUF_DESC *>(b->os_binding);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(da->Mdl->Next, db->Mdl);
    // The NDIS view of the chain: offset 91 is the second frame's byte 0.
    EXPECT_EQ(*wbuf_map_offset(a, 0), 8);
    // Set to 92 + 50 = 142, so that the NDIS view spans both frames before an offset in the second
    // one is looked up.
    da->NetBuffer->DataLength = a->pkt_len + b->pkt_len;
    // After the pull the first frame holds offsets 0 to 91, so offset 92 is byte 0 of the second,
    // which was filled from 100.
    EXPECT_EQ(wbuf_map_offset(a, 92), b->data);
    UCHAR out[142];
    EXPECT_EQ(wbuf_copydata(a, 0, sizeof out, out), 142u);
    EXPECT_EQ(out[92], 100);

    wbuf_free(a); // walks the chain
    EXPECT_EQ(slist_length(&ad->WbufPool8.FreeList), MP_WBUF_POOL8_COUNT);
    // Both descriptors must be back at full size and unlinked; a leftover MDL link or short length
    // would carry over into the next frame built on them.
    for (MP_USB_WBUF_DESC *d : {da, db}) {
        EXPECT_EQ(d->Mdl->Next, nullptr);
        EXPECT_EQ(d->Mdl->ByteCount, MP_WBUF8_SIZE);
        EXPECT_EQ(MmGetMdlVirtualAddress(d->Mdl), d->Buffer);
        EXPECT_EQ(d->NetBuffer->MdlChain, d->Mdl);
        EXPECT_EQ(d->NetBuffer->DataLength, MP_WBUF8_SIZE);
        EXPECT_EQ(d->Wbuf.next, nullptr);
        EXPECT_EQ(d->Wbuf.data, d->Buffer);
        EXPECT_EQ(d->Wbuf.pkt_len, 0);
    }
}

TEST_F(WbufTest, CopyRxMakesATypeFourCopy)
{
    wbuf *frame = alloc(WBUF_USB_RX, 60);
    ASSERT_NE(frame, nullptr);
    fill(frame, 3);
    wbuf *copy = wbuf_copy_rx(ad, osb, frame);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->type, WBUF_RX_COPY);
    EXPECT_EQ(copy->pkt_len, 60);
    EXPECT_EQ(std::memcmp(copy->data, frame->data, 60), 0);
    EXPECT_EQ(wbuf_net_buffer(copy)->DataLength, 60u);
    wbuf_free(copy);

    // Out of copy records: no copy, nothing kept.
    plat_fail_at("lookaside", 1);
    EXPECT_EQ(wbuf_copy_rx(ad, osb, frame), nullptr);
    wbuf_free(frame);
}

// A reassembled frame is a chain of fragments: its copy holds every
// fragment's bytes, not only the first one's.
TEST_F(WbufTest, CopyRxOfAChainCopiesTheWholeFrame)
{
    wbuf *parts[2] = {alloc(WBUF_COPY, 40), alloc(WBUF_COPY, 30)};
    ASSERT_NE(parts[0], nullptr);
    ASSERT_NE(parts[1], nullptr);
    fill(parts[0], 0);
    fill(parts[1], 40);
    ASSERT_EQ(wbuf_join(parts[0], parts[1]), 0);
    wbuf *copy = wbuf_copy_rx(ad, osb, parts[0]);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->pkt_len, 70);
    EXPECT_EQ(wbuf_net_buffer(copy)->DataLength, 70u);
    // Also bounded by the copy's own length, so a copy that came out short fails the check above
    // without reading past its data.
    for (ULONG i = 0; i < 70 && i < copy->pkt_len; ++i)
        EXPECT_EQ(copy->data[i], i) << "byte " << i;
    wbuf_free(copy);
    // Copying leaves the source with the caller, so the fragments still have to be freed.
    for (wbuf *p : parts)
        wbuf_free(p);
}

TEST_F(WbufTest, CopyTxPassesItsCompletionToTheSource)
{
    struct {
        ULONG status;
        // A status of 0x1 counts as sent, and 0x3 as failed, so the status being nonzero does not
        // by itself mean failure.
        ULONGLONG ok, fail;
    } cases[] = {{0, 1, 0}, {WBUF_STATUS_USB_FAILED, 0, 1}, {0x1, 1, 0}, {0x3, 0, 1}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.status);
        ad->UsbTxOkCount = ad->UsbTxFailCount = 0;
        wbuf *src = alloc(WBUF_COPY, 40);
        ASSERT_NE(src, nullptr);
        fill(src, 9);
        wbuf *copy = wbuf_copy_tx(ad, osb, src);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->src_frame, src);
        EXPECT_EQ(copy->pkt_len, 40);
        EXPECT_EQ(copy->data, copy->reserve + WBUF_TX_HEADROOM);
        EXPECT_EQ(std::memcmp(copy->data, src->data, 40), 0);
        copy->status = c.status;
        // Completing the copy hands its status to the source and completes that too. Both records
        // go back to their lists, so the source must not be freed again.
        wbuf_complete(copy);
        EXPECT_EQ(src->status, c.status);
        EXPECT_EQ(ad->UsbTxOkCount, c.ok);
        EXPECT_EQ(ad->UsbTxFailCount, c.fail);
        EXPECT_EQ(list_length(&ad->TxBufferList.Head), kTxBufs);
        EXPECT_EQ(slist_length(&ad->WbufPool9.FreeList), MP_WBUF_POOL9_COUNT);
    }
}

// Transmit records are reused: a copy made in one whose last frame failed
// must not pass that failure on to the frame it copies.
TEST_F(WbufTest, CopyTxInARecordThatCarriedAFailedFrameCompletesItsSourceAsSent)
{
    std::vector<wbuf *> all;
    // Taking every transmit record and failing each one means the later copy must land in a record
    // that carried a failure, whichever the list hands out.
    while (wbuf *b = alloc(WBUF_TX, 40))
        all.push_back(b);
    ASSERT_EQ(all.size(), kTxBufs);
    for (wbuf *b : all) {
        b->status |= WBUF_STATUS_FAILED;
        wbuf_complete(b);
    }
    // An NDIS send serves as the source so that the outcome can be read as the status of its
    // buffer list.
    PNET_BUFFER_LIST nbl = ndis_send({100}, 20, 80);
    wbuf *src = desc_frame(nbl);
    ASSERT_NE(src, nullptr);
    wbuf *copy = wbuf_copy_tx(ad, osb, src);
    ASSERT_NE(copy, nullptr);
    wbuf_complete(copy);
    MpCompleteQueuedSends(ad, FALSE);
    auto done = plat_nbl_take_completed();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(list_length(&ad->TxBufferList.Head), kTxBufs);
    free_ndis_send(nbl);
}

TEST_F(WbufTest, AShortCopyGivesBackTheNewBuffer)
{
    PNET_BUFFER_LIST nbl = ndis_send({200}, 64, 100);
    wbuf *frame = desc_frame(nbl);
    ASSERT_NE(frame, nullptr);
    // The failed mapping makes copying out of the frame fall short. The new transmit buffer must
    // go back, while the source stays with the caller and is completed as usual.
    plat_fail_at("mdl_map", 1);
    EXPECT_EQ(wbuf_copy_tx(ad, osb, frame), nullptr);
    EXPECT_EQ(list_length(&ad->TxBufferList.Head), kTxBufs);
    wbuf_complete(frame);
    // A sent frame waits on the completion list for the next flush.
    MpCompleteQueuedSends(ad, FALSE);
    EXPECT_EQ(plat_nbl_take_completed().size(), 1u);
    free_ndis_send(nbl);
}

// ---- Receive buffers --------------------------------------------------------------------------------
TEST_F(WbufTest, ReceiveBuffersMirrorIntoTheirNetBufferAndGoBackToTheRing)
{
    // Starts the live count from zero, so that the two buffers below are the only ones it covers.
    drain_contexts();
    wbuf *a = wyn_os_wbuf_alloc_rx(osb, 200);
    wbuf *b = wyn_os_wbuf_alloc_rx(osb, 200);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->type, WBUF_RX);
    EXPECT_EQ(ad->RxLiveContexts, 2);
    EXPECT_EQ(ad->RxFreeContexts, 2);
    auto *ra = static_cast<MP_RX_BUFFER *>(a->os_binding);
    EXPECT_EQ(a->dev_addr, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ra->MdlVa)));
    EXPECT_EQ(ra->Mdl->ByteCount, 200u); // the whole buffer
    ASSERT_EQ(wbuf_set_pktlen(a, 120), 0);
    ASSERT_EQ(wbuf_set_pktlen(b, 30), 0);
    EXPECT_EQ(ra->NetBuffer->DataLength, 120u);
    ASSERT_NE(wbuf_pull(a, 24), nullptr);
    // The set length of 120 less the 24 bytes pulled.
    EXPECT_EQ(ra->NetBuffer->DataLength, 96u);
    EXPECT_EQ(MmGetMdlVirtualAddress(ra->Mdl), a->data);
    ASSERT_EQ(wbuf_join(a, b), 0);
    EXPECT_EQ(ra->Mdl->Next, static_cast<MP_RX_BUFFER *>(b->os_binding)->Mdl);

    // Freeing the head resets both buffers and unlinks their MDLs, but each still needs its own
    // release.
    wbuf_free(a);
    for (wbuf *x : {a, b}) {
        auto *r = static_cast<MP_RX_BUFFER *>(x->os_binding);
        EXPECT_EQ(x->data, nullptr);
        EXPECT_EQ(x->next, nullptr);
        EXPECT_EQ(r->Mdl->Next, nullptr);
        EXPECT_EQ(r->NetBuffer->DataLength, 200u);
        wbuf_release(osb, x);
    }
    EXPECT_EQ(ad->RxLiveContexts, 0);
}

TEST_F(WbufTest, ReceiveBufferBuildFailuresLeaveNothing)
{
    drain_contexts();
    for (const char *point : {"mem", "mdl", "nb", "lookaside", "nbl"}) {
        // Walks the fault through successive allocations of one kind. If a build makes fewer than
        // nth of them, the fault does not fire and the buffer is built, which the branch below
        // cleans up.
        for (int nth = 1; nth <= 5; ++nth) {
            SCOPED_TRACE(std::string(point) + " " + std::to_string(nth));
            size_t before = plat_mem_outstanding();
            plat_fail_at(point, nth);
            wbuf *b = wyn_os_wbuf_alloc_rx(osb, 300);
            // Disarmed at once, so that a fault left over cannot strike the clean-up or the next
            // round.
            plat_fail_clear();
            if (b) {
                wbuf_release(osb, b);
                drain_contexts();
            }
            EXPECT_EQ(plat_mem_outstanding(), before);
        }
    }
}

// ---- Descriptor frames ----------------------------------------------------------------------------------
TEST_F(WbufTest, DescriptorFrameUsesTheNetBufferAndCompletesItBackUnchanged)
{
    // Data starts 64 bytes into the first of two MDLs and runs to the end.
    PNET_BUFFER_LIST nbl = ndis_send({80, 120}, 64, 136);
    PNET_BUFFER nb = nbl->FirstNetBuffer;
    // The first MDL holds 80 - 64 = 16 bytes of the frame and the second all 120, which makes the
    // 136.
    PMDL m1 = nb->MdlChain, m2 = m1->Next;
    auto *v1 = static_cast<UCHAR *>(MmGetMdlVirtualAddress(m1));
    auto *v2 = static_cast<UCHAR *>(MmGetMdlVirtualAddress(m2));
    wbuf *b = desc_frame(nbl);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(wbuf_headroom(b), 64u);
    EXPECT_EQ(wbuf_set_pktlen(b, 10), -1);
    EXPECT_EQ(wbuf_join(b, b), -1);

    EXPECT_EQ(wbuf_push_via_ops(b, 65), nullptr);
    EXPECT_EQ(wbuf_push_via_ops(b, 24), v1 + 40);
    // The push moves the start from 64 back to 40, and the length grows from 136 to 160.
    EXPECT_EQ(nb->DataOffset, 40u);
    EXPECT_EQ(nb->DataLength, 160u);
    EXPECT_EQ(b->pkt_len, 160);

    EXPECT_EQ(wbuf_append(b, WBUF_TX_TAIL_SIZE + 1), nullptr);
    UCHAR *tail = wbuf_append(b, 8);
    ASSERT_NE(tail, nullptr);
    std::memset(tail, 0x77, 8);
    EXPECT_EQ(wbuf_append(b, 8), nullptr); // one tail only
    EXPECT_EQ(nb->DataLength, 168u);
    // The tail is an MDL of its own hung behind the sender's last one, so completion has to unlink
    // it again.
    EXPECT_EQ(m2->Next->ByteCount, 8u);
    EXPECT_EQ(wbuf_trim(b, 4), 0);
    EXPECT_EQ(nb->DataLength, 164u);
    EXPECT_EQ(wbuf_trim(b, 165), -1);

    std::vector<UCHAR> out(200);
    // The frame is now 40 bytes in the first MDL, 120 in the second and 4 in the tail, so a
    // request for 200 stops at 164.
    ASSERT_EQ(wbuf_copydata(b, 0, 200, out.data()), 164u);
    EXPECT_EQ(std::memcmp(out.data(), v1 + 40, 40), 0);
    EXPECT_EQ(std::memcmp(out.data() + 40, v2, 120), 0);
    EXPECT_EQ(out[160], 0x77);
    EXPECT_EQ(wbuf_copydata(b, 150, 4, out.data()), 4u);
    // Offset 150 lies 150 - 40 = 110 bytes into the second MDL.
    EXPECT_EQ(out[0], v2[110]);

    EXPECT_EQ(wbuf_map_offset(b, 0), v1 + 40);
    EXPECT_EQ(wbuf_map_offset(b, 40), v2);
    EXPECT_EQ(wbuf_map_offset(b, 163), tail + 3);
    EXPECT_EQ(wbuf_map_offset(b, 164), nullptr);
    // Offset 40 lies in the second MDL, so failing the second mapping must give null rather than
    // an address in the first.
    plat_fail_at("mdl_map", 2);
    EXPECT_EQ(wbuf_map_offset(b, 40), nullptr);

    // A pull into the second MDL moves the data pointer there.
    EXPECT_EQ(wbuf_pull(b, 50), v2 + 10);
    // Of the 50 bytes pulled, 40 use up the first MDL and 10 come off the second, leaving 164 - 50
    // = 114.
    EXPECT_EQ(b->pkt_len, 114);
    EXPECT_EQ(wbuf_dma_map(osb, b), STATUS_NOT_SUPPORTED); // no scatter-gather handle

    wbuf_complete(b);
    // NDIS must get the net buffer back as it was sent, so completion undoes the push, the pull
    // and the tail.
    EXPECT_EQ(nb->DataOffset, 64u);
    EXPECT_EQ(nb->DataLength, 136u);
    EXPECT_EQ(nb->CurrentMdl, m1);
    EXPECT_EQ(nb->CurrentMdlOffset, 64u);
    EXPECT_EQ(m2->Next, nullptr);
    EXPECT_EQ(nb->MiniportReserved[0], nullptr);
    MpCompleteQueuedSends(ad, FALSE);
    auto done = plat_nbl_take_completed();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].nbl, nbl);
    EXPECT_EQ(done[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(list_length(&ad->TxFreeDescList.Head), kDescs);
    EXPECT_EQ(ad->TxPushExtLookaside.Outstanding, 0);
    EXPECT_EQ(ad->TxTailLookaside.Outstanding, 0);
    free_ndis_send(nbl);
}

TEST_F(WbufTest, FailedDescriptorFrameCompletesUnsuccessful)
{
    PNET_BUFFER_LIST nbl = ndis_send({100}, 20, 80);
    wbuf *b = desc_frame(nbl);
    ASSERT_NE(b, nullptr);
    b->status = WBUF_STATUS_FAILED;
    wbuf_complete(b);
    // No flush comes first: a failed frame is handed back during its completion, while a sent one
    // waits for MpCompleteQueuedSends.
    auto done = plat_nbl_take_completed();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, STATUS_UNSUCCESSFUL);
    free_ndis_send(nbl);
}

TEST_F(WbufTest, Ieee8021QInformationOfTheBufferList)
{
    PNET_BUFFER_LIST nbl = ndis_send({100}, 20, 80);
    NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) =
        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(5 | 0x123 << 4 | 0xA << 16));
    wbuf *b = desc_frame(nbl);
    ASSERT_NE(b, nullptr);
    // The word packs the priority in the low bits, the VLAN id from bit 4 and the WMM value from
    // bit 16, here 0xA1235 in all.
    EXPECT_EQ(wbuf_get_user_priority(b), 5u);
    EXPECT_EQ(wbuf_get_vlan_id(b), 0x123u);
    EXPECT_EQ(wbuf_get_wmm_info(b), 0xAu);
    // The new value comes back only as the return value; the information stored in the buffer list
    // stays as it was.
    EXPECT_EQ(wbuf_set_wmm_info(b, 13), 5u << 16);
    EXPECT_EQ(NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo),
              reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(5 | 0x123 << 4 | 0xA << 16)));
    wbuf_complete(b);
    plat_nbl_take_completed();
    free_ndis_send(nbl);
    // Types without a buffer list have no 802.1Q information.
    wbuf *m = alloc(WBUF_MGMT, 10);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(wbuf_get_user_priority(m), 0u);
    wbuf_free(m);
}

// ---- Transmit records and coalesce buffers ---------------------------------------------------------------
TEST_F(WbufTest, TransmitRecordMapsAtItsDeviceAddress)
{
    wbuf *b = alloc(WBUF_TX, 100);
    ASSERT_NE(b, nullptr);
    auto *rec = static_cast<MP_TX_BUFFER *>(b->os_binding);
    ASSERT_NE(wbuf_append(b, 100), nullptr);
    EXPECT_EQ(wbuf_dma_map_beacon(osb, b), STATUS_SUCCESS);
    EXPECT_EQ(b->dev_addr, rec->DeviceAddress + WBUF_TX_HEADROOM);
    ASSERT_NE(wbuf_push_via_ops(b, 20), nullptr);
    // Without a lower MAC nothing takes the frame; the address is still set.
    EXPECT_EQ(wbuf_dma_map(osb, b), STATUS_UNSUCCESSFUL);
    // The device address follows data: the 20 bytes pushed in front move it 20 lower, from record
    // offset 164 to 144.
    EXPECT_EQ(b->dev_addr, rec->DeviceAddress + WBUF_TX_HEADROOM - 20);
    wbuf_release(osb, b); // type 1: completes, back on the list
    EXPECT_EQ(list_length(&ad->TxBufferList.Head), kTxBufs);
}

TEST_F(WbufTest, CoalesceBufferMirrorsIntoItsMdlAndReturnsItsDescriptor)
{
    const long nbls = plat_nbl_live().nbls;
    wbuf *b = alloc(WBUF_COALESCE, 300);
    ASSERT_NE(b, nullptr);
    auto *d = static_cast<MP_TX_DESC *>(b->os_binding);
    // Coalesce buffers and NDIS sends share one descriptor list, so each coalesce buffer leaves
    // one descriptor fewer for sends.
    EXPECT_EQ(list_length(&ad->TxFreeDescList.Head), kDescs - 1);
    EXPECT_TRUE(d->Flags & MP_TX_DESC_COALESCE);
    EXPECT_EQ(d->Nbl->SourceHandle, ad->MiniportAdapterHandle);
    ASSERT_EQ(wbuf_set_pktlen(b, 300), 0);
    ASSERT_NE(wbuf_pull(b, 10), nullptr);
    EXPECT_EQ(d->CoalesceMdl->ByteCount, 290u);
    EXPECT_EQ(d->CoalesceMdl->MappedSystemVa, b->data);
    EXPECT_EQ(d->Nbl->FirstNetBuffer->DataLength, 290u);
    EXPECT_EQ(wbuf_net_buffer_list(b), d->Nbl);
    wbuf_free(b);
    EXPECT_EQ(list_length(&ad->TxFreeDescList.Head), kDescs);
    // The descriptor must get its send operations back, or the next NDIS send to use it would be
    // handled as a coalesce buffer.
    EXPECT_EQ(d->Wbuf.ops, wbuf_ops_of(WBUF_TX_DESC));
    EXPECT_EQ(d->Nbl, nullptr);
    EXPECT_EQ(plat_nbl_live().nbls, nbls);
}

TEST_F(WbufTest, CoalesceBuildFailuresLeaveTheDescriptorFree)
{
    for (const char *point : {"lookaside", "mdl", "nbl", "mem"}) {
        SCOPED_TRACE(point);
        plat_fail_at(point, 1);
        EXPECT_EQ(alloc(WBUF_COALESCE, 100), nullptr);
        plat_fail_clear();
        // Whichever step of the build fails, the descriptor must be back on the list, or each
        // failure would cost one for good.
        EXPECT_EQ(list_length(&ad->TxFreeDescList.Head), kDescs);
    }
}

TEST_F(WbufTest, FrameHandlingSeesTheAmsduMark)
{
    wbuf *b = alloc(WBUF_USB_RX, 10);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(wbuf_is_amsdu(b), 0u);
    b->flags |= WBUF_FLAG_AMSDU;
    // Returns the flag bit itself rather than 1, so callers should test for nonzero.
    EXPECT_EQ(wbuf_is_amsdu(b), WBUF_FLAG_AMSDU);
    wbuf_free(b);
    // The free clears the mark, so the next frame in this pool entry is not taken for an A-MSDU.
    EXPECT_EQ(wbuf_is_amsdu(b), 0u);
}

} // namespace
