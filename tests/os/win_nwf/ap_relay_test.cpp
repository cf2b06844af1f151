// The soft-AP relay: a data frame between two associated stations goes
// back out as a downlink frame through the send road, and its completion
// returns the copy to the receive pools instead of reaching NDIS.
#include <cstring>
#include <vector>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control_nbl.h"
#include "support/zeroed.h"
#include "tests/umac/node_fixture.h"
#include "umac/ieee80211_output.h"

namespace {

// Feeds hand-built 802.11 frames to Ap11RelayFrame on a zeroed adapter and port, with no radio
// beneath. A relayed frame waits on the send road until run_road drains it; the vap's transmit
// slot, here vap_tx, records the bytes and completes the frame, and the flush then finishes the
// send. The tests judge the recorded frames and ad->RelayedInFlight, and TearDown checks that
// nothing reached NDIS and that no buffer or node reference is left. Relays made before run_road
// stay in flight, which the reserve test depends on.
constexpr ULONG kRxBuffers = 64;

class ApRelayTest : public NodeTest {
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        // vap_tx is a static function that ignores its context argument, so this pointer is its
        // only way to the fixture; it has to be set before a frame is drained.
        current_relay() = this;
        ad = zeroed<MP_ADAPTER>();
        port = zeroed<MP_PORT>();
        ad->MiniportAdapterHandle = osb->AdapterHandle;
        osb->Adapter = ad;
        dev->os_block = osb;
        ad->HwDevice = dev;
        KeInitializeEvent(&osb->UsbTxThread.Event, SynchronizationEvent, FALSE);
        NdisInitializeEvent(&ad->SendActivityEvent);
        NdisInitializeEvent(&ad->IndicationEvent);
        ad->SendActivityCount = 1;
        ad->IndicationCount = 1;
        ad->DevicePowerState = 1;
        ad->NumTxDescriptors = 4;
        ad->MaxVapPendingTxNbl = 8;
        ASSERT_EQ(MpInitializeSend(ad), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(MpInitializeReceive(ad), NDIS_STATUS_SUCCESS);
        // The relay's limit is measured against this count. With 64 buffers and 32 held back,
        // tests that have one or two relays in flight stay far from it; the reserve test lowers
        // the count itself.
        ad->RxBufferCount = kRxBuffers;

        vap = add_vap(IEEE80211_M_HOSTAP);
        vap->vap_state_flags |= IEEE80211_VAP_RUNNING;
        wlan_set_param(vap, 22, 1); // native 802.11 frames, as every port sets
        vap->vap_bss = ieee80211_alloc_node(&ic->ic_sta, vap, vap->vap_myaddr);
        ASSERT_NE(vap->vap_bss, nullptr);
        vap->vap_os_owner = port;
        // Puts vap_tx in the place of the lower transmit path; without this table the drained
        // frames would not land in sent.
        vap->vap_os_events = &events_;
        sta_a = station(0x0A, 1);
        sta_b = station(0x0B, 2);
        // The baselines are taken after station() has its own reference, so TearDown can tell a
        // reference that a relayed frame failed to drop.
        refs_a = sta_a->refcount;
        refs_b = sta_b->refcount;

        port->PortType = MP_PORT_TYPE_EXTAP;
        port->Adapter = ad;
        port->Vap = vap;
        port->Ic = ic;
        ad->PortList[0] = port;
        ad->NumberOfPorts = 1;
        (void)plat_nbl_take_completed();
    }

    void TearDown() override
    {
        EXPECT_TRUE(plat_nbl_take_completed().empty()) << "a relayed list reached NDIS";
        MpFreeReceive(ad);
        MpFreeSend(ad);
        // GoogleTest evaluates the streamed text only when the check fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(plat_nbl_misuses().empty()) << plat_nbl_misuses().front();
        // Counted after the receive and send pools are freed: what is still live here is a leak
        // and not a pool's own stock.
        plat_nbl_counts live = plat_nbl_live();
        EXPECT_EQ(live.nbls + live.nbs + live.mdls + live.lookaside_records + live.sg_lists + live.sg_handles, 0)
            << "a list, buffer or copy of the relay was left";
        // TearDown also runs after a fatal failure in SetUp, and vap is still null if one of the
        // two initialisations failed.
        if (vap) {
            EXPECT_EQ(sta_a->refcount, refs_a);
            EXPECT_EQ(sta_b->refcount, refs_b) << "the relayed frame kept its node";
            ieee80211_free_node(sta_a);
            ieee80211_free_node(sta_b);
            ieee80211_node *bss = vap->vap_bss;
            // The vap lets go of its BSS node before the reference is dropped, so it does not
            // point at a freed node while NodeTest takes it down.
            vap->vap_bss = nullptr;
            ieee80211_free_node(bss);
        }
        current_relay() = nullptr;
        ::operator delete(ad);
        ::operator delete(port);
        NodeTest::TearDown();
    }

    // An associated, authorised station of the vap (the test's reference kept).
    ieee80211_node *station(UCHAR last, USHORT aid)
    {
        ieee80211_node *ni = alloc(vap, 0x00, last);
        if (ni) {
            ni->associd = static_cast<USHORT>(aid | IEEE80211_AID_FLAGS);
            wlan_node_flags_set(ni, IEEE80211_NODE_AUTH);
        }
        return ni;
    }

    // A received data frame as the upper MAC hands it on: native 802.11,
    // ToDS, to the vap's BSSID, with a short body.
    wbuf *received(const UCHAR *from, const UCHAR *to, UCHAR fc0 = 0x08, UCHAR fc1 = 0x01, ULONG length = 24 + 12,
                   const UCHAR *bssid = nullptr)
    {
        // At least 24 bytes are built so that the three address copies stay inside the vector even
        // for a 2-byte frame; the resize below then cuts it to the length asked for.
        std::vector<UCHAR> f(length < 24 ? 24 : length);
        f[0] = fc0;
        f[1] = fc1;
        // With ToDS set, address 1 is the BSSID, address 2 the sender and address 3 the final
        // destination. The relay has to reorder these for the downlink.
        std::memcpy(&f[4], bssid ? bssid : vap->vap_myaddr, 6);
        std::memcpy(&f[10], from, 6);
        std::memcpy(&f[16], to, 6);
        // Each body byte holds its own offset (byte 24 is 24, byte 35 is 35), so a shifted, lost
        // or repeated piece shows up in the comparison.
        for (size_t i = 24; i < f.size(); ++i)
            f[i] = static_cast<UCHAR>(i);
        f.resize(length);
        // The tests hand this buffer to the relay and do not free it themselves, whether the frame
        // is taken or refused.
        wbuf *b = wbuf_alloc(ad, nullptr, WBUF_RX_COPY, static_cast<ULONG>(f.size()));
        if (b && wbuf_set_pktlen(b, static_cast<ULONG>(f.size())) == 0)
            std::memcpy(b->data, f.data(), f.size());
        return b;
    }

    // Runs the TX thread's drain and the lower MAC's completion flush.
    void run_road()
    {
        // The drain must come first: it makes vap_tx complete the frames, and the flush has only
        // completed frames to finish. After both, in_flight() is expected to be back at zero.
        MpTxThreadDrain(ad);
        MpCompleteQueuedSends(ad, FALSE);
    }

    LONG in_flight() const { return ad->RelayedInFlight; }

    // The vap's transmit slot: records the frame and completes it with the
    // test's outcome, as the lower MAC would.
    static int vap_tx(PVOID, wbuf *frame)
    {
        ApRelayTest *t = current_relay();
        std::vector<UCHAR> bytes(frame->pkt_len);
        // Copied through wbuf_copydata for the full packet length, not from the first buffer's
        // data, so a frame spread over a chain is recorded whole.
        wbuf_copydata(frame, 0, frame->pkt_len, bytes.data());
        t->sent.push_back(bytes);
        // The frame carries a node reference on its way down. It is detached and released here,
        // before completion; otherwise the station's count would stay one too high and TearDown
        // would fail.
        if (auto *ni = wbuf_get_node(frame)) {
            wbuf_set_node(frame, nullptr);
            ieee80211_free_node(ni);
        }
        // The outcome has to be in the status before wbuf_complete, which gives the frame away; it
        // must not be touched afterwards.
        if (t->fail_sends)
            frame->status |= WBUF_STATUS_FAILED;
        wbuf_complete(frame);
        return 0;
    }

    static ApRelayTest *&current_relay()
    {
        static ApRelayTest *t = nullptr;
        return t;
    }

    MP_ADAPTER *ad = nullptr;
    MP_PORT *port = nullptr;
    ieee80211vap *vap = nullptr;
    ieee80211_node *sta_a = nullptr;
    ieee80211_node *sta_b = nullptr;
    LONG refs_a = 0, refs_b = 0;
    std::vector<std::vector<UCHAR>> sent;
    bool fail_sends = false;
    // Index 3 is the transmit slot and the others are null. The vap keeps a pointer to this table,
    // so it lives in the fixture.
    const wlan_event_handler_table events_ = {{nullptr, nullptr, nullptr, reinterpret_cast<PVOID>(vap_tx), nullptr,
                                               nullptr}};
};

TEST_F(ApRelayTest, AFrameBetweenTwoStationsGoesOutOnceAsADownlinkFrameAndComesBack)
{
    // A failed send comes back the same way as a successful one.
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "failed send" : "successful send");
        sent.clear();
        fail_sends = fail;
        Ap11RelayFrame(ad, port, received(sta_a->macaddr, sta_b->macaddr));
        // The relay counts as in flight from the moment it is queued; nothing has been transmitted
        // until run_road.
        EXPECT_EQ(in_flight(), 1);
        run_road();
        ASSERT_EQ(sent.size(), 1u);
        const std::vector<UCHAR> &f = sent[0];
        ASSERT_EQ(f.size(), 36u);
        EXPECT_EQ(f[0], 0x08);
        // Only the two DS bits are compared, so other flags in this byte do not decide the test.
        EXPECT_EQ(f[1] & 0x03, 0x02) << "FromDS only";
        EXPECT_EQ(0, std::memcmp(&f[4], sta_b->macaddr, 6)) << "to the destination station";
        EXPECT_EQ(0, std::memcmp(&f[10], vap->vap_myaddr, 6)) << "from the BSSID";
        EXPECT_EQ(0, std::memcmp(&f[16], sta_a->macaddr, 6)) << "the sender as source";
        for (size_t i = 24; i < f.size(); ++i)
            EXPECT_EQ(f[i], static_cast<UCHAR>(i)) << "body byte " << i;
        EXPECT_EQ(in_flight(), 0);
        EXPECT_EQ(ad->RxLiveContexts, 0) << "the relay's receive context was not given back";
    }
}

// A frame the upper MAC reassembled arrives as a chain of fragments; the
// relayed frame carries all of them.
TEST_F(ApRelayTest, AReassembledFrameIsRelayedWhole)
{
    wbuf *frame = received(sta_a->macaddr, sta_b->macaddr);
    ASSERT_NE(frame, nullptr);
    constexpr ULONG kRest = 100;
    wbuf *rest = wbuf_alloc(ad, nullptr, WBUF_RX_COPY, kRest);
    ASSERT_NE(rest, nullptr);
    ASSERT_EQ(wbuf_set_pktlen(rest, kRest), 0);
    // The second fragment goes on where the 36-byte first one ends, so the offset rule holds
    // across the join: its last byte is 36 + 99 = 135, still within a UCHAR.
    for (ULONG i = 0; i < kRest; ++i)
        rest->data[i] = static_cast<UCHAR>(36 + i);
    // After the join the chain is passed on through frame alone; rest is not released separately.
    ASSERT_EQ(frame->ops->join(frame, rest), 0);
    Ap11RelayFrame(ad, port, frame);
    run_road();
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<UCHAR> &f = sent[0];
    ASSERT_EQ(f.size(), 36u + kRest) << "the relayed frame lost its later fragments";
    for (size_t i = 24; i < f.size(); ++i)
        EXPECT_EQ(f[i], static_cast<UCHAR>(i)) << "body byte " << i;
    EXPECT_EQ(in_flight(), 0);
}

TEST_F(ApRelayTest, ThePortsForwardSlotRelaysWhatTheUpperMacForwards)
{
    // Installs the port's own event table, from which slot 4 is read. The table is then swapped
    // back so that the forwarded frame still ends in vap_tx.
    MpPortRegisterVapEvents(port);
    auto forward = reinterpret_cast<int (*)(PVOID, wbuf *)>(vap->vap_os_events->slots[4]);
    ASSERT_NE(forward, nullptr);
    vap->vap_os_events = &events_; // the test's transmit slot again
    forward(vap->vap_os_owner, received(sta_a->macaddr, sta_b->macaddr));
    run_road();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(in_flight(), 0);
}

// Each row spoils one condition of an otherwise relayable frame, so a refusal can be pinned to
// that condition. Refusing also means consuming: the caller has given the frame away, and the
// record count shows whether its copy was released.
TEST_F(ApRelayTest, AFrameTheRelayDoesNotTakeIsFreed)
{
    const UCHAR stranger[6] = {0x02, 0x5A, 0x11, 0x00, 0x00, 0x77};
    const UCHAR broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const UCHAR multicast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    UCHAR nearBssid[6];
    std::memcpy(nearBssid, vap->vap_myaddr, 6);
    // Only the lowest bit of the last byte differs, so a comparison that stops short of six bytes
    // would wrongly accept this BSSID.
    nearBssid[5] ^= 0x01;
    struct Case {
        const char *name;
        ULONG portType;
        ULONG portFlags;
        UCHAR fc0, fc1;
        bool toAp, fromStranger, toStranger;
        // Rows that leave out the last members get a 36-byte frame, no group destination and the
        // vap's own BSSID.
        ULONG length = 36;
        const UCHAR *group = nullptr; // a group destination
        const UCHAR *bssid = nullptr; // another BSSID than ours
    } cases[] = {
        {"header one byte short", MP_PORT_TYPE_EXTAP, 0, 0x08, 0x01, false, false, false, 23},
        {"frame control only", MP_PORT_TYPE_EXTAP, 0, 0x08, 0x01, false, false, false, 2},
        {"four addresses", MP_PORT_TYPE_EXTAP, 0, 0x08, 0x03, false, false, false, 30 + 12},
        {"to broadcast", MP_PORT_TYPE_EXTAP, 0, 0x08, 0x01, false, false, false, 36, broadcast},
        {"to a multicast group", MP_PORT_TYPE_EXTAP, 0, 0x08, 0x01, false, false, false, 36, multicast},
        {"management frame", MP_PORT_TYPE_EXTAP, 0, 0xD0, 0x01, false, false, false},
        {"QoS-null frame", MP_PORT_TYPE_EXTAP, 0, 0xC8, 0x01, false, false, false},
        {"from the DS", MP_PORT_TYPE_EXTAP, 0, 0x08, 0x02, false, false, false},
        {"to the AP itself", MP_PORT_TYPE_EXTAP, 0, 0x08, 0x01, true, false, false},
        {"unknown sender", MP_PORT_TYPE_EXTAP, 0, 0x08, 0x01, false, true, false},
        {"unknown destination", MP_PORT_TYPE_EXTAP, 0, 0x08, 0x01, false, false, true},
        {"to a BSSID one last byte from ours", MP_PORT_TYPE_EXTAP, 0, 0x08, 0x01, false, false, false, 36, nullptr,
         nearBssid},
        {"halting port", MP_PORT_TYPE_EXTAP, MP_PORT_HALTING, 0x08, 0x01, false, false, false},
        {"port stopped for reset", MP_PORT_TYPE_P2P_GO, MP_PORT_STOPPED_FOR_RESET, 0x08, 0x01, false, false, false},
        {"station port", MP_PORT_TYPE_EXTSTA, 0, 0x08, 0x01, false, false, false},
        {"group-owner port of type 5", MP_PORT_TYPE_WFD_GO, 0, 0x08, 0x01, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        port->PortType = c.portType;
        port->PortFlags = c.portFlags;
        const UCHAR *from = c.fromStranger ? stranger : sta_a->macaddr;
        // A group address wins over toAp, which wins over toStranger; with none of them set the
        // frame goes to the second station.
        const UCHAR *to = c.group ? c.group : c.toAp ? vap->vap_myaddr : c.toStranger ? stranger : sta_b->macaddr;
        Ap11RelayFrame(ad, port, received(from, to, c.fc0, c.fc1, c.length, c.bssid));
        run_road();
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(in_flight(), 0);
        // Checked inside the loop so that a kept copy is reported under the case that caused it.
        plat_nbl_counts live = plat_nbl_live();
        EXPECT_EQ(live.lookaside_records, 0) << "the copy was kept";
    }
    // The same port takes the frame once it may, an empty body too.
    port->PortType = MP_PORT_TYPE_P2P_GO;
    // With the flags cleared the port relays again, so the refusals left no lasting state. The
    // second frame is exactly 24 bytes, the shortest accepted; 23 was refused above.
    port->PortFlags = 0;
    Ap11RelayFrame(ad, port, received(sta_a->macaddr, sta_b->macaddr));
    Ap11RelayFrame(ad, port, received(sta_a->macaddr, sta_b->macaddr, 0x08, 0x01, 24));
    run_road();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].size(), 24u) << "a header-only data frame is relayed as it is";
    EXPECT_EQ(in_flight(), 0);
}

TEST_F(ApRelayTest, TheLast32ReceiveBuffersAreNeverRelayed)
{
    // The TX thread does not run between the relays: they stay in flight.
    ad->RxBufferCount = 33; // 33 - 32 >= in flight: two may be in flight
    // The spare count is 33 - 32 = 1. The relays find 0, 1 and 2 in flight, so the first two pass
    // (1 >= 0, 1 >= 1) and the third is refused.
    for (int i = 0; i < 3; ++i)
        Ap11RelayFrame(ad, port, received(sta_a->macaddr, sta_b->macaddr));
    EXPECT_EQ(in_flight(), 2) << "the third would have left fewer than 32 receive buffers";
    run_road();
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(in_flight(), 0);
    Ap11RelayFrame(ad, port, received(sta_a->macaddr, sta_b->macaddr));
    EXPECT_EQ(in_flight(), 1) << "completions make room again";
    run_road();
    EXPECT_EQ(sent.size(), 3u);

    // Fewer buffers than the reserve leave nothing to relay with.
    ad->RxBufferCount = 16;
    // In 32-bit unsigned arithmetic 16 - 32 would wrap to 4294967280 and admit the frame, so the
    // shortage has to be noticed before subtracting.
    Ap11RelayFrame(ad, port, received(sta_a->macaddr, sta_b->macaddr));
    run_road();
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(in_flight(), 0);
}

TEST_F(ApRelayTest, ARelayTheSendRoadRefusesComesBackAtOnce)
{
    MpSetAdapterFlags(ad, MP_ADAPTER_PAUSED);
    Ap11RelayFrame(ad, port, received(sta_a->macaddr, sta_b->macaddr));
    // Checked before run_road: the refused send must be undone within the relay call, without help
    // from the TX thread.
    EXPECT_EQ(in_flight(), 0);
    run_road();
    EXPECT_TRUE(sent.empty());
    MpClearAdapterFlags(ad, MP_ADAPTER_PAUSED);
}

TEST_F(ApRelayTest, ListsFromNdisCarryingTheInternalMarkStillGoBackToNdis)
{
    NET_BUFFER_LIST_POOL_PARAMETERS pp{};
    pp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(pp)};
    pp.PoolTag = POOL_TAG("TNbl");
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(nullptr, &pp);
    ASSERT_NE(pool, nullptr);
    PNET_BUFFER_LIST first = NdisAllocateNetBufferList(pool, 0, 0);
    PNET_BUFFER_LIST second = NdisAllocateNetBufferList(pool, 0, 0);
    ASSERT_TRUE(first && second);
    // What NDIS leaves in the miniport's words on entry is not ours to read.
    ULONGLONG junk[4] = {~0ull, ~0ull, ~0ull, ~0ull};
    for (PNET_BUFFER_LIST n : {first, second}) {
        // The flag alone must not mark a list as a relay's. Here it comes with a reserved word
        // pointing at all-ones junk, which a completion path relying on the flag would follow.
        n->Flags |= MP_NBL_FLAG_INTERNAL;
        n->MiniportReserved[1] = junk;
    }
    first->Next = second;
    // Without a NET_BUFFER both fail in their descriptors and complete.
    MPSendNetBufferLists(ad, first, port->PortNumber, 0);
    run_road();
    // One completion call may carry a chain, so the lists are flattened through Next before
    // comparing. Taking them also empties the record that TearDown expects to be empty.
    std::vector<PNET_BUFFER_LIST> completed;
    for (const plat_nbl_completion &c : plat_nbl_take_completed())
        for (PNET_BUFFER_LIST n = c.nbl; n; n = n->Next)
            completed.push_back(n);
    EXPECT_EQ(completed, (std::vector<PNET_BUFFER_LIST>{first, second}));
    EXPECT_EQ(in_flight(), 0);
    // The test allocated these lists, so it frees them, and both must go before their pool.
    NdisFreeNetBufferList(first);
    NdisFreeNetBufferList(second);
    NdisFreeNetBufferListPool(pool);
}

} // namespace
