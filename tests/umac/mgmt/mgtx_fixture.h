// A device with transmit buffers and a station or access-point vap whose
// management sends are recorded: every frame handed to the device is kept
// as bytes with its buffer marks, then completed as the lower MAC would.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/include/wbuf_bind.h"
#include "tests/umac/vap_fixture.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_ie.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"

namespace mgtx_fixture {
constexpr UCHAR kMgtxMe[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr UCHAR kMgtxAp[6] = {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
constexpr UCHAR kMgtxSta[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x22};
constexpr UCHAR kMgtxBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Size of the transmit pool; TearDown expects exactly this many records back on the free list.
constexpr ULONG kMgtxRecords = 6;

// A snapshot of one send, taken before the frame completes. The bytes are a copy, but node is a
// bare pointer without a reference, good for comparing addresses.
struct mgtx_sent {
    std::vector<UCHAR> bytes;
    ULONG flags;
    UCHAR tid;
    ieee80211_node *node;
    ULONG headroom;
};
} // namespace mgtx_fixture

class MgtxTest : public VapTest {
public:
    // The base SetUp runs first because osb and ic come from it. The hook goes in after the buffer
    // list is filled, so a send finds the pool ready.
    void SetUp() override
    {
        VapTest::SetUp();
        // The send hook is a plain function without a context argument, so it finds the running
        // test through this pointer.
        me() = this;
        ad = new MP_ADAPTER();
        osb->Adapter = ad;
        MpInitListLock(&ad->TxBufferList);
        for (ULONG i = 0; i < mgtx_fixture::kMgtxRecords; ++i) {
            MP_TX_BUFFER *r = &recs[i];
            r->Adapter = ad;
            r->Buffer = static_cast<UCHAR *>(
                NdisAllocateMemoryWithTagPriority(nullptr, MP_TX_DESC_BUFFER, POOL_TAG("Mgtx"), NormalPoolPriority));
            r->BufferSize = MP_TX_DESC_BUFFER;
            wbuf_init(&r->Wbuf, WBUF_TX, MP_TX_DESC_BUFFER, r);
            InsertTailList(&ad->TxBufferList.Head, &r->Link);
        }
        ic->ic_mgtstart = record;
        ic->ic_lintval = 10;
    }
    void TearDown() override
    {
        // Node references go back before the vaps are deleted, since a node still held can keep
        // its vap from being freed.
        for (ieee80211_node *n : nodes)
            ieee80211_free_node(n);
        nodes.clear();
        // The list head is read afresh each round because the vap just deleted must not be
        // followed to its successor.
        for (ieee80211vap *v = ic->ic_vaps; v; v = ic->ic_vaps)
            wlan_vap_delete(v);
        // Deferred work runs before the count, so a buffer it still holds is not taken for lost.
        plat_workitems_drain();
        ULONG free = 0;
        for (LIST_ENTRY *e = ad->TxBufferList.Head.Flink; e != &ad->TxBufferList.Head; e = e->Flink)
            ++free;
        EXPECT_EQ(free, mgtx_fixture::kMgtxRecords) << "a transmit buffer was lost";
        for (auto &r : recs)
            NdisFreeMemory(r.Buffer, MP_TX_DESC_BUFFER, 0);
        // The shared pointer is cleared before the adapter it names is deleted.
        osb->Adapter = nullptr;
        delete ad;
        me() = nullptr;
        VapTest::TearDown();
    }

    // Returns a reference to the static pointer, so SetUp and TearDown can assign through it.
    static MgtxTest *&me()
    {
        static MgtxTest *t = nullptr;
        return t;
    }
    // The device's management send: the bytes and marks are kept, the frame
    // completes at once (its node reference ends there).
    static int record(ieee80211com *, wbuf *frame)
    {
        MgtxTest *t = me();
        // Everything is copied before completion, after which the buffer may be back on the free
        // list and used again.
        t->sent.push_back({std::vector<UCHAR>(wbuf_header(frame), wbuf_header(frame) + wbuf_get_pktlen(frame)),
                           frame->flags, frame->tid, wbuf_get_node(frame), wbuf_headroom(frame)});
        const ieee80211_tx_status ok{0, 0};
        ieee80211_complete_wbuf(frame, &ok);
        // A test's send_status changes only what the sender is told; the frame is already recorded
        // and completed with status 0.
        return t->send_status;
    }

    // Flags must be equal as a whole, not merely contain the wanted bits; without a match the
    // result is null.
    ieee80211_channel *find_chan(UCHAR ieee, ULONG flags)
    {
        for (int i = 0; i < ic->ic_nchans; ++i)
            if (ic->ic_channels[i].chan_ieee == ieee && ic->ic_channels[i].chan_flags == flags)
                return &ic->ic_channels[i];
        return nullptr;
    }
    // A ready vap on channel 6 (11g unless told otherwise).
    ieee80211vap *ready_vap(ULONG opmode, ULONG chanFlags = IEEE80211_CHAN_G)
    {
        ieee80211vap *v = create(opmode);
        EXPECT_NE(v, nullptr);
        if (!v)
            return nullptr;
        std::memcpy(v->vap_myaddr, mgtx_fixture::kMgtxMe, 6);
        v->vap_bsschan = find_chan(6, chanFlags);
        ieee80211_set_current_channel(ic, v->vap_bsschan);
        v->vap_state_flags |= IEEE80211_VAP_READY;
        return v;
    }
    // A node of the device table for the vap; released by the fixture.
    ieee80211_node *node(ieee80211vap *v, const UCHAR mac[6], const UCHAR bssid[6])
    {
        // The reference belongs to the fixture through nodes, so a test must not free it as well.
        ieee80211_node *n = ieee80211_alloc_node(&ic->ic_sta, v, mac);
        EXPECT_NE(n, nullptr);
        if (n) {
            std::memcpy(n->bssid, bssid, 6);
            nodes.push_back(n);
        }
        return n;
    }
    // Builds the 24-byte management header with a zero duration.
    static std::vector<UCHAR> mgtx_hdr(UCHAR fc0, UCHAR fc1, const UCHAR *a1, const UCHAR *a2, const UCHAR *a3,
                                       USHORT seq)
    {
        std::vector<UCHAR> h = {fc0, fc1, 0, 0};
        h.insert(h.end(), a1, a1 + 6);
        h.insert(h.end(), a2, a2 + 6);
        h.insert(h.end(), a3, a3 + 6);
        // The sequence number sits above a 4-bit fragment number, here 0, low byte first: 0x123
        // gives 0x30, then 0x12.
        h.push_back(static_cast<UCHAR>(seq << 4));
        h.push_back(static_cast<UCHAR>(seq >> 4));
        return h;
    }
    static std::vector<UCHAR> mgtx_cat(std::vector<UCHAR> a, const std::vector<UCHAR> &b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    ULONG free_buffers()
    {
        ULONG n = 0;
        for (LIST_ENTRY *e = ad->TxBufferList.Head.Flink; e != &ad->TxBufferList.Head; e = e->Flink)
            ++n;
        return n;
    }

    MP_ADAPTER *ad = nullptr;
    // The free list links these records in place, so they must stay at their addresses until
    // TearDown.
    MP_TX_BUFFER recs[mgtx_fixture::kMgtxRecords] = {};
    // Frames in sending order; the fixture does not clear them between sends.
    std::vector<mgtx_fixture::mgtx_sent> sent;
    std::vector<ieee80211_node *> nodes;
    int send_status = 0;
};
