// The hotspot's receivers of action frames and its vendor indications:
// every action frame of the vap reaches user mode, a receiver can be
// removed, and the send OID checks its request before anything goes on the
// air.
#include "../extap/ap_fixture.h"
#include "os/win_nwf/hs/hs_oids.h"

namespace {

// vendor() keeps the events with this status and drops the rest, so other indications of the
// adapter cannot upset the counts the tests make.
constexpr NDIS_STATUS MEDIA_SPECIFIC = 0x40010012;

// Turns the access point fixture into a station with a hotspot attached. No receiver is registered
// here; a test that expects frames registers one first, feeds frames through deliver() and reads
// the resulting indications with vendor().
class HsActionTest : public ApPortTest {
protected:
    void SetUp() override
    {
        ApPortTest::SetUp();
        // Set after the base set-up has made the port. The send request is refused with
        // STATUS_NOT_SUPPORTED on a port of type MP_PORT_TYPE_EXTAP.
        port->PortType = MP_PORT_TYPE_EXTSTA;
        vap->vap_opmode = IEEE80211_M_STA;
        ASSERT_EQ(ieee80211_hs_attach(&ic->ic_hotspot, ic, osb), 0);
    }
    void TearDown() override
    {
        // The port is detached while ic_hotspot still exists, then the block is freed and its
        // pointer cleared, so the base tear-down cannot meet a stale one.
        MpWynHSDetachPort(port);
        OS_MEM_FREE(ic->ic_hotspot);
        ic->ic_hotspot = nullptr;
        ApPortTest::TearDown();
    }

    // A received action frame: category, action, then a few body bytes.
    void deliver(UCHAR category, UCHAR action, ULONG bodyExtra = 6)
    {
        wbuf *f = mgmt(0xD0, 2 + bodyExtra, 0);
        ASSERT_NE(f, nullptr);
        // The body starts after the 24-byte management header. With the default bodyExtra the
        // frame is 24 + 2 + 6 = 32 bytes.
        wbuf_header(f)[24] = category;
        wbuf_header(f)[25] = action;
        ieee80211_action_indication rec{};
        rec.length = wbuf_get_pktlen(f);
        rec.hdr = wbuf_header(f);
        // The transmitter address follows frame control (2 bytes), duration (2) and the first
        // address (6), hence offset 10.
        rec.addr2 = wbuf_header(f) + 10;
        rec.freq = 2437;
        rec.frame = f;
        // The record points into the frame, so the frame is freed only after the delivery has
        // returned.
        ieee80211_hs_deliver_rx_action(vap, &rec);
        wbuf_free(f);
    }

    std::vector<plat_ndis_event> vendor() const
    {
        std::vector<plat_ndis_event> out;
        for (auto &e : statuses())
            if (e.status == MEDIA_SPECIFIC)
                out.push_back(e);
        return out;
    }
};

TEST_F(HsActionTest, EveryActionFrameReachesUserModeAsAVendorIndication)
{
    ASSERT_EQ(ieee80211_hs_register_rx_action(vap, port, HsActionRxCallback), STATUS_SUCCESS);
    struct frame_case {
        UCHAR category, action;
    };
    const frame_case cases[] = {
        {4, 11},  // GAS initial response
        {4, 13},  // GAS comeback response
        {4, 10},  // GAS initial request
        {10, 26}, // WNM notification (subscription remediation, deauthentication imminent)
        {10, 7},  // BSS transition management request
        {4, 9},   // vendor public action
        {127, 0}, // vendor specific
        {5, 0},   // radio measurement
    };
    for (const frame_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "category " << int(c.category) << " action " << int(c.action));
        // Moving the mark forward leaves earlier cases out of vendor(), which is why one event is
        // expected in each round.
        mark = plat_ndis_event_count();
        deliver(c.category, c.action);
        auto ev = vendor();
        ASSERT_EQ(ev.size(), 1u);
        // Length, OUI, record type 3, code, payload length, frequency, frame.
        const std::vector<UCHAR> &b = ev[0].buffer;
        const ULONG frame = 24 + 8;
        // 20 bytes of head, the 32-byte frame and 4 closing bytes make 56.
        ASSERT_EQ(b.size(), 20 + 4 + frame);
        // The length word is 4 + 32 + 12 = 48: it leaves out itself and the four bytes of OUI and
        // type, 8 of the 56.
        EXPECT_EQ(u32(b, 0), 4 + frame + 12);
        EXPECT_EQ(b[4] & 0x02, 0x02) << "locally administered";
        EXPECT_EQ(b[7], 0x03);
        EXPECT_EQ(u32(b, 8), HS_CODE_ACTION_FRAME);
        // The payload is the frequency word and the frame, 4 + 32 = 36 bytes from offset 16. It
        // ends at 52, where the closing zero word checked below begins.
        EXPECT_EQ(u32(b, 12), 4 + frame);
        EXPECT_EQ(u32(b, 16), 2437u);
        EXPECT_EQ(b[20], 0xD0);
        EXPECT_EQ(b[20 + 24], c.category);
        EXPECT_EQ(b[20 + 25], c.action);
        EXPECT_EQ(u32(b, 20 + 4 + frame - 4), 0u);
    }
}

TEST_F(HsActionTest, LargeAnswersAreIndicatedWhole)
{
    ASSERT_EQ(ieee80211_hs_register_rx_action(vap, port, HsActionRxCallback), STATUS_SUCCESS);
    // Around the 1024-byte record kept on the stack.
    for (ULONG frame : {1000u, 1001u, 1002u, 2300u}) {
        SCOPED_TRACE(frame);
        mark = plat_ndis_event_count();
        // deliver() adds 24 header bytes plus category and action, so taking off 26 gives a frame
        // of exactly the wanted length. 1000 makes a record of 1024 bytes, which just fits the
        // stack record; 1001 makes 1025 and is the first that does not.
        deliver(4, 11, frame - 26);
        auto ev = vendor();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].buffer.size(), 24 + frame);
        EXPECT_EQ(u32(ev[0].buffer, 12), 4 + frame);
    }
}

TEST_F(HsActionTest, AReceiverIsKeptOnceAndCanBeRemoved)
{
    EXPECT_EQ(ieee80211_hs_register_rx_action(vap, port, HsActionRxCallback), STATUS_SUCCESS);
    EXPECT_EQ(ieee80211_hs_register_rx_action(vap, port, HsActionRxCallback), STATUS_SUCCESS);
    deliver(4, 11);
    EXPECT_EQ(vendor().size(), 1u) << "a second registration of the same pair is not a second receiver";

    ieee80211_hs_unregister_rx_action(vap, port, HsActionRxCallback);
    mark = plat_ndis_event_count();
    deliver(4, 11);
    EXPECT_TRUE(vendor().empty()) << "a removed receiver still took frames";

    // Four receivers per vap.
    int args[5];
    // The addresses of the array elements make four different pairs with one callback. No frame is
    // delivered while they are registered, because the callback would get an int where it expects
    // a port.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ieee80211_hs_register_rx_action(vap, &args[i], HsActionRxCallback), STATUS_SUCCESS);
    EXPECT_EQ(ieee80211_hs_register_rx_action(vap, &args[4], HsActionRxCallback), STATUS_INSUFFICIENT_RESOURCES);
    // Null for both argument and callback matches every receiver of the vap.
    ieee80211_hs_unregister_rx_action(vap, nullptr, nullptr);
    EXPECT_EQ(ieee80211_hs_register_rx_action(vap, &args[4], HsActionRxCallback), STATUS_SUCCESS)
        << "removing every receiver of the vap freed their slots";
    // Leaves no receiver holding a pointer into args once the test returns.
    ieee80211_hs_unregister_rx_action(vap, nullptr, nullptr);
}

TEST_F(HsActionTest, SendRequestIsCheckedBeforeAnythingIsSent)
{
    struct send_case {
        const char *name;
        ULONG type;
        ULONG length;
        NDIS_STATUS status;
        ULONG needed;
    };
    // The length is checked first: 24 bytes are a head without a body and still too short, 25 get
    // as far as the port type. The last case passes both checks and fails later, with no needed
    // size reported.
    const send_case cases[] = {
        {"head only", MP_PORT_TYPE_EXTSTA, 24, NDIS_STATUS_BUFFER_OVERFLOW, 24},
        {"short", MP_PORT_TYPE_EXTSTA, 3, NDIS_STATUS_BUFFER_OVERFLOW, 24},
        {"not the station port", MP_PORT_TYPE_EXTAP, 25, STATUS_NOT_SUPPORTED, 0},
        {"body of 2000 bytes", MP_PORT_TYPE_EXTSTA, 24 + 2000, STATUS_UNSUCCESSFUL, 0},
    };
    for (const send_case &c : cases) {
        SCOPED_TRACE(c.name);
        port->PortType = c.type;
        std::vector<UCHAR> b(c.length, 0);
        const ULONG freq = 5180;
        // The frequency leads the request; the 3-byte case has no room for it.
        if (b.size() >= 4)
            std::memcpy(b.data(), &freq, 4);
        // The starting value 7 shows that the call writes both counts itself, also when it fails.
        ULONG read = 7, needed = 7;
        EXPECT_EQ(MpWynHSSendAction(port, b.data(), c.length, &read, &needed), c.status);
        EXPECT_EQ(read, 0u);
        EXPECT_EQ(needed, c.needed);
        EXPECT_EQ(ic->ic_hotspot->hs_sent, 0u);
    }
}

} // namespace
