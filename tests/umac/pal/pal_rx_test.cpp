// What the PAL takes from the air and from the host: frame lengths, the
// link states that admit each kind of frame, ACL lengths, and the
// handshake sorter.
#include <cstring>
#include "umac/pal/pal.h"
#include "pal_fixture.h"

namespace {

using events = std::vector<std::vector<UCHAR>>;

// The tests share one connected link with physical handle 1. link_ points at a record inside the
// harness's context, so it is valid only until h_ is reset, and one() must run before frame(),
// which reads the peer's address through it.
class PalRxTest : public PalTest {
protected:
    pal_harness &one()
    {
        // Opening the test link returns its logical handle: 0x0101 is logical link 1 on physical
        // link 1.
        pal_harness &h = started(1);
        EXPECT_EQ(pal_test_link_open(h.ctx(0), 1), 0x0101);
        link_ = pal_phy_link_find(h.ctx(0), 1);
        return h;
    }

    // A frame from the test link's peer, in a buffer of exactly its size.
    std::unique_ptr<UCHAR[]> frame(USHORT protocol, const std::vector<UCHAR> &payload, ULONG *length)
    {
        *length = static_cast<ULONG>(38 + payload.size());
        auto f = std::make_unique<UCHAR[]>(*length);
        std::memset(f.get(), 0, *length);
        // Type 0x08 is a data frame, and 0x03 sets both To DS and From DS, which means four
        // addresses and a 30-byte header. The LLC/SNAP header therefore starts at 30, the protocol
        // is at 36 and the payload at 38.
        f[0] = 0x08;
        f[1] = 0x03;
        // Offset 10 is the transmitter address, by which the receiver finds the link.
        std::memcpy(f.get() + 10, link_->remote_addr, 6);
        const UCHAR snap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x19, 0x58};
        std::memcpy(f.get() + 30, snap, 6);
        pal_put_be16(f.get() + 36, protocol);
        if (!payload.empty())
            std::memcpy(f.get() + 38, payload.data(), payload.size());
        return f;
    }

    pal_phy_link *link_ = nullptr;
};

TEST_F(PalRxTest, ShortFramesAndStrangersAreDropped)
{
    pal_harness &h = one();
    // All four lengths are below the 38 bytes of headers, 37 being the closest miss. Length 0
    // comes with a null pointer, so the length has to be checked before anything is read.
    for (ULONG n : {0u, 1u, 33u, 37u}) {
        SCOPED_TRACE(n);
        auto f = std::make_unique<UCHAR[]>(n + 1);
        std::memset(f.get(), 0, n + 1);
        EXPECT_EQ(pal_rx_frame(h.ctx(0), n ? f.get() : nullptr, n), 1);
    }
    ULONG n;
    auto f = frame(PAL_PROTO_ACL, {1, 2, 3}, &n);
    // Byte 15 is the last byte of the transmitter address. One flipped bit makes the sender a
    // stranger, which gives 2 instead of the 1 for a short frame.
    f[15] ^= 0x01;
    EXPECT_EQ(pal_rx_frame(h.ctx(0), f.get(), n), 2);
    EXPECT_TRUE(h.side[0].acl.empty());
}

TEST_F(PalRxTest, ReceivedAclReachesTheHostWithThePhysicalHandle)
{
    pal_harness &h = one();
    ULONG n;
    std::vector<UCHAR> data(100);
    for (int i = 0; i < 100; ++i)
        data[i] = static_cast<UCHAR>(i);
    auto f = frame(PAL_PROTO_ACL, data, &n);
    ASSERT_EQ(n, 138u);
    EXPECT_EQ(pal_rx_frame(h.ctx(0), f.get(), n), 0);
    // The host gets a four-byte ACL header in place of the 38 bytes from the air. Its first field
    // is 0x3001, low byte first: physical handle 1 with both packet boundary bits set, not the
    // logical handle 0x0101. The data length 100 follows, also low byte first.
    std::vector<UCHAR> expect = {0x01, 0x30, 100, 0};
    expect.insert(expect.end(), data.begin(), data.end());
    EXPECT_EQ(h.side[0].acl, (events{expect}));
    EXPECT_EQ(h.ctx(0)->traffic_seen, 1);
    // The first frame of the link is answered by one activity report.
    h.carry();
    EXPECT_EQ(h.frames_from(0, 0xFFFF0000u, PAL_TAG_PAL_FRAME | PAL_TAG_ACTIVITY).size(), 1u);
    // The log of sent frames keeps growing, so a count that is still 1 after the second frame
    // shows that no further activity report went out.
    auto g = frame(PAL_PROTO_ACL, data, &n);
    EXPECT_EQ(pal_rx_frame(h.ctx(0), g.get(), n), 0);
    h.carry();
    EXPECT_EQ(h.frames_from(0, 0xFFFF0000u, PAL_TAG_PAL_FRAME | PAL_TAG_ACTIVITY).size(), 1u);
    EXPECT_EQ(link_->rx_frames, 2u);
}

struct gate_case {
    const char *name;
    USHORT protocol;
    std::vector<UCHAR> payload;
};

// Before the handshake has secured the link, data, activity reports and
// supervision from the peer's address are not acted on.
TEST_F(PalRxTest, OnlyAConnectedLinkTakesDataReportsAndSupervision)
{
    // Supervision frames carry no payload; their protocol number alone tells them apart, so they
    // are just the 38 header bytes long.
    const gate_case cases[] = {
        {"ACL data", PAL_PROTO_ACL, {1, 2, 3}},
        {"activity report", PAL_PROTO_ACTIVITY, {0, 0}},
        {"supervision request", PAL_PROTO_LSUP_REQ, {}},
        {"supervision reply", PAL_PROTO_LSUP_REPLY, {}},
    };
    for (const gate_case &c : cases) {
        SCOPED_TRACE(c.name);
        pal_harness &h = one();
        for (UCHAR ss : {PAL_SS_IDLE, PAL_SS_CONNECTING, PAL_SS_SECURING, PAL_SS_DISCONNECTING}) {
            link_->super_state = ss;
            // Two misses are planted so that both outcomes show: a refused frame leaves them at 2,
            // and an accepted one clears them to 0.
            link_->lsup_misses = 2;
            ULONG n;
            auto f = frame(c.protocol, c.payload, &n);
            EXPECT_EQ(pal_rx_frame(h.ctx(0), f.get(), n), 3) << "super state " << int(ss);
            h.carry();
            EXPECT_TRUE(h.side[0].acl.empty());
            EXPECT_TRUE(h.air_log.empty());
            EXPECT_TRUE(h.side[0].activity.empty());
            EXPECT_EQ(link_->lsup_misses, 2);
            EXPECT_EQ(link_->rx_frames, 0u);
        }
        // The same link and the same kind of frame now pass, so the refusals above came from the
        // state alone. Each of the four kinds clears the misses, not just a supervision reply.
        link_->super_state = PAL_SS_CONNECTED;
        ULONG n;
        auto f = frame(c.protocol, c.payload, &n);
        EXPECT_EQ(pal_rx_frame(h.ctx(0), f.get(), n), 0);
        EXPECT_EQ(link_->lsup_misses, 0);
        EXPECT_EQ(link_->rx_frames, 1u);
        // Dropping the harness lets one() open a new link for the next case. link_ dangles until
        // then.
        h_.reset();
    }
}

TEST_F(PalRxTest, SupervisionRequestIsAnsweredUnlessTrafficWasSeen)
{
    pal_harness &h = one();
    link_->rx_frames = 5; // no activity report in the way
    // Traffic already seen stands in for a reply: the first request is accepted but not answered,
    // and it uses up the flag. The second request finds the flag clear and is answered.
    h.ctx(0)->traffic_seen = 1;
    ULONG n;
    auto f = frame(PAL_PROTO_LSUP_REQ, {}, &n);
    EXPECT_EQ(pal_rx_frame(h.ctx(0), f.get(), n), 0);
    h.carry();
    EXPECT_TRUE(h.air_log.empty());
    EXPECT_EQ(h.ctx(0)->traffic_seen, 0);
    // With bit 0x2 set, the second request also produces one vendor event whose only byte is 2.
    h.ctx(0)->debug_flags = 0x2;
    auto g = frame(PAL_PROTO_LSUP_REQ, {}, &n);
    EXPECT_EQ(pal_rx_frame(h.ctx(0), g.get(), n), 0);
    h.carry();
    ASSERT_EQ(h.air_log.size(), 1u);
    EXPECT_EQ(h.air_log[0].protocol(), PAL_PROTO_LSUP_REPLY);
    EXPECT_EQ(h.air_log[0].tag, 0x80010001u);
    EXPECT_EQ(h.air_log[0].bytes.size(), 38u);
    EXPECT_EQ(h.side[0].events_of(HCI_EV_VENDOR), (events{{2}}));
}

struct acl_len_case {
    const char *name;
    std::vector<UCHAR> packet;
    int result;
};

TEST_F(PalRxTest, AclLengthFromTheHostMustFitWhatWasHandedOver)
{
    // A packet is a handle and a data length, both low byte first, then the data. The second case
    // claims 5 bytes where 4 follow. A length of 0xFFFF plus the 4 header bytes would wrap to 3 in
    // 16 bits and seem to fit, so the check needs a wider sum or a subtraction. Bytes 01 05 are
    // handle 0x0501: the physical link exists, logical link 5 on it does not.
    const acl_len_case cases[] = {
        {"shorter than a header", {0x01, 0x01, 0}, HCI_ERR_INVALID_PARAMS},
        {"data length past the buffer", {0x01, 0x01, 5, 0, 1, 2, 3, 4}, HCI_ERR_INVALID_PARAMS},
        {"data length far past the buffer", {0x01, 0x01, 0xFF, 0xFF, 1}, HCI_ERR_INVALID_PARAMS},
        {"unknown handle", {0x01, 0x05, 1, 0, 1}, HCI_ERR_UNKNOWN_CONN_ID},
        {"exact", {0x01, 0x01, 4, 0, 1, 2, 3, 4}, 0},
        {"shorter than the buffer", {0x01, 0x01, 2, 0, 1, 2, 3, 4}, 0},
    };
    for (const acl_len_case &c : cases) {
        SCOPED_TRACE(c.name);
        pal_harness &h = one();
        // The heap copy has exactly the packet's size, so a read based on the claimed length would
        // leave the allocation.
        auto buf = std::make_unique<UCHAR[]>(c.packet.size());
        std::memcpy(buf.get(), c.packet.data(), c.packet.size());
        EXPECT_EQ(pal_acl_from_host(h.ctx(0), buf.get(), static_cast<ULONG>(c.packet.size())), c.result);
        h.carry();
        const auto sent = h.frames_from(0, 0xFFFFFFFFu, 0x0101);
        if (c.result) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            // The frame follows the length field, not the buffer: a claim of 2 with 4 bytes
            // present sends 38 + 2 = 40 bytes. The low length byte is enough here because the
            // accepted cases stay below 256.
            EXPECT_EQ(sent[0].bytes.size(), 38u + c.packet[2]);
        }
        h_.reset();
    }
}

TEST_F(PalRxTest, FramesHeldWhileSuspendedAreGivenBack)
{
    pal_harness &h = one();
    h.os_event(0, PAL_OS_AMP_SUSPENDED);
    ASSERT_TRUE(h.settle());
    // Event 0x4D is AMP Status Change, here with status 0 and AMP status 0, the radio powered
    // down.
    EXPECT_EQ(h.side[0].events, (events{H("4D 02 00 00")}));
    const std::vector<UCHAR> pkt = {0x01, 0x01, 1, 0, 7};
    // While suspended, the call still returns 0, so the host sees the packet as taken. It never
    // reaches the air, and its buffer goes back once through the return slot.
    EXPECT_EQ(pal_acl_from_host(h.ctx(0), pkt.data(), static_cast<ULONG>(pkt.size())), 0);
    h.carry();
    EXPECT_TRUE(h.air_log.empty());
    EXPECT_EQ(h.side[0].slot_calls[PAL_OS_SLOT_RETURN_BUFFER], 1);
    EXPECT_EQ(h.live_buffers, 0);
    h.os_event(0, PAL_OS_AMP_RESUMED);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(pal_acl_from_host(h.ctx(0), pkt.data(), static_cast<ULONG>(pkt.size())), 0);
    h.carry();
    // One frame, not two: the packet handed over during the suspension is not sent later.
    EXPECT_EQ(h.air_log.size(), 1u);
}

// A frame the full message queue cannot take goes back to the port
// instead of being lost with its buffer.
TEST_F(PalRxTest, FullMessageQueueGivesTheBufferBack)
{
    pal_harness &h = one();
    // With transmission held, nothing drains the queue, so it fills after exactly PAL_MSGQ_COUNT
    // packets and the one extra is refused.
    h.hold_transmit(true);
    const std::vector<UCHAR> pkt = {0x01, 0x01, 1, 0, 7};
    int refused = 0;
    for (ULONG i = 0; i < PAL_MSGQ_COUNT + 1; ++i)
        refused += pal_acl_from_host(h.ctx(0), pkt.data(), static_cast<ULONG>(pkt.size())) != 0;
    EXPECT_EQ(refused, 1);
    // Only the refused packet's buffer is back at this point; the queued ones come out as frames
    // once transmission is released.
    EXPECT_EQ(h.side[0].slot_calls[PAL_OS_SLOT_RETURN_BUFFER], 1);
    h.hold_transmit(false);
    h.carry();
    EXPECT_EQ(h.frames_from(0, 0xFFFFFFFFu, 0x0101).size(), PAL_MSGQ_COUNT);
}

// ---- The handshake sorter -----------------------------------------------------------------------------
std::vector<UCHAR> key_frame(USHORT keyInfo, UCHAR replay, const UCHAR *nonce, ULONG length = 99)
{
    std::vector<UCHAR> f(length, 0);
    // Version 1, type 3 (EAPOL-Key), then a body length that leaves out this four-byte header: 95
    // for the default 99 bytes. Byte 4 is the RSN descriptor type, 2.
    f[0] = 1;
    f[1] = 3;
    pal_put_be16(f.data() + 2, static_cast<USHORT>(length - 4));
    f[4] = 2;
    pal_put_be16(f.data() + EAPOL_KEY_INFO, keyInfo);
    // The replay counter is big-endian, so setting its last byte alone gives values up to 255.
    f[EAPOL_REPLAY_LAST] = replay;
    if (nonce)
        std::memcpy(f.data() + EAPOL_NONCE, nonce, 32);
    return f;
}

struct sort_case {
    const char *name;
    std::vector<UCHAR> frame;
    UCHAR code;
};

TEST_F(PalRxTest, SorterClassifiesAndDropsHandshakeFrames)
{
    pal_harness &h = one();
    UCHAR anonce[32], other[32];
    for (int i = 0; i < 32; ++i) {
        anonce[i] = static_cast<UCHAR>(0x40 + i);
        other[i] = static_cast<UCHAR>(0x80 + i);
    }
    std::memcpy(link_->anonce, anonce, 32);
    link_->replay_counter = 3;
    std::vector<UCHAR> notKey = key_frame(0x008A, 3, nullptr);
    notKey[1] = 0;
    std::vector<UCHAR> tooShort = key_frame(0x008A, 1, other);
    // Cut to 98 bytes, one less than a key frame without key data. Its body length still claims
    // 95, so the received size has to decide.
    tooShort.resize(98);
    // The key information bits tell the messages apart: 0x008A asks for an answer and has no MIC,
    // 0x010A has a MIC, 0x030A adds the secure bit, and 0x13CA has MIC, secure and the request for
    // an answer. Message 2 must repeat the link's replay counter 3, so 2 is dropped as stale.
    // Message 3 must carry the nonce already stored in the link.
    const sort_case cases[] = {
        {"message 1", key_frame(0x008A, 1, other), PAL_OS_M1_RECEIVED},
        {"message 2", key_frame(0x010A, 3, other), PAL_OS_M2_RECEIVED},
        {"message 2 of an earlier message 1", key_frame(0x010A, 2, other), 0},
        {"message 3", key_frame(0x13CA, 4, anonce, 171), PAL_OS_M3_RECEIVED},
        {"message 3 with another nonce", key_frame(0x13CA, 4, other, 171), 0},
        {"message 4", key_frame(0x030A, 4, nullptr), PAL_OS_M4_RECEIVED},
        {"not a key frame", notKey, 0},
        {"neither pattern", key_frame(0x0008, 3, nullptr), 0},
        {"too long", key_frame(0x008A, 1, other, 355), 0},
        {"too short for a key frame", tooShort, 0},
    };
    for (const sort_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto buf = std::make_unique<UCHAR[]>(c.frame.size());
        std::memcpy(buf.get(), c.frame.data(), c.frame.size());
        // Records pile up from case to case because nothing here processes them, so each case is
        // measured against the count just before it.
        const int before = h.records_waiting(0);
        EXPECT_EQ(pal_eapol_classify(link_, buf.get(), static_cast<ULONG>(c.frame.size())), c.code);
        EXPECT_EQ(h.records_waiting(0), before + (c.code ? 1 : 0));
        // Nothing of an unchecked frame is kept in the link.
        EXPECT_EQ(std::vector<UCHAR>(link_->snonce, link_->snonce + 32), std::vector<UCHAR>(32, 0));
        EXPECT_EQ(0, std::memcmp(link_->anonce, anonce, 32));
    }
}

// The MIC of a message 3 is checked over the bytes received, whatever its
// body length field claims.
TEST_F(PalRxTest, Message3MicCoversTheReceivedLength)
{
    pal_harness &h = one();
    for (int i = 0; i < 16; ++i)
        link_->kck[i] = static_cast<UCHAR>(i + 1);
    std::vector<UCHAR> m3 = key_frame(0x13CA, 2, link_->anonce, 171);
    // The false length is written before the MIC is computed, since the MIC covers that field too.
    // It claims 350 bytes where 167 follow the header; a check that trusted it would read past the
    // buffer.
    pal_put_be16(m3.data() + EAPOL_BODY_LEN, 350);
    UCHAR mic[16];
    // The frame's MIC field is still zero at this point, as the calculation requires; the result
    // is copied in afterwards.
    ASSERT_EQ(pal_eapol_mic(link_->kck, 2, m3.data(), m3.size(), mic), 0);
    std::memcpy(m3.data() + EAPOL_MIC, mic, 16);
    auto buf = std::make_unique<UCHAR[]>(m3.size());
    std::memcpy(buf.get(), m3.data(), m3.size());
    EXPECT_EQ(pal_eapol_answer_m3(link_, buf.get(), static_cast<ULONG>(m3.size())), 0);
    h.carry();
    const auto m4 = h.frames_from(0, 0xFFFF0000u, PAL_TAG_PAL_FRAME | PAL_TAG_M4);
    ASSERT_EQ(m4.size(), 1u);
    // The answer repeats the replay counter of message 3. Its key frame starts at 38, behind the
    // same headers as on received frames.
    EXPECT_EQ(m4[0].bytes[38 + EAPOL_REPLAY_LAST], 2);
    // One changed MIC bit is enough for the refusal with 5.
    buf[EAPOL_MIC] ^= 1;
    EXPECT_EQ(pal_eapol_answer_m3(link_, buf.get(), static_cast<ULONG>(m3.size())), 5);
}

TEST_F(PalRxTest, OsEventsWithoutTheirLinkChangeNothing)
{
    pal_harness &h = one();
    UCHAR rec[PAL_OS_EVENT_LEN] = {};
    EXPECT_EQ(pal_os_event(h.ctx(0), PAL_OS_NET_STARTED, rec), 3);
    EXPECT_EQ(pal_os_event(h.ctx(0), PAL_OS_NET_STOPPED, rec), 3);
    rec[PAL_OSE_MAC] = 0x02;
    rec[PAL_OSE_MAC + 5] = 0x99;
    EXPECT_EQ(pal_os_event(h.ctx(0), PAL_OS_CONN_TIMER, rec), 1);
    pal_put_le16(rec + PAL_OSE_FRAME_LEN, 400);
    // The record now names the real peer, so the link is found and the frame length of 400 is what
    // gets it refused.
    std::memcpy(rec + PAL_OSE_MAC, link_->remote_addr, 6);
    EXPECT_EQ(pal_os_event(h.ctx(0), PAL_OS_M1_RECEIVED, rec), 3) << "a frame longer than a record carries";
    EXPECT_EQ(pal_os_event(h.ctx(0), 2, rec), 0);
    EXPECT_EQ(link_->super_state, PAL_SS_CONNECTED);
    EXPECT_EQ(pal_phy_link_event(nullptr, PAL_EV_CREATE, nullptr, 0), 2);
}

TEST_F(PalRxTest, RecordQueueTakesAtMost388Bytes)
{
    pal_harness &h = one();
    // One byte longer than the limit, so both calls pass a length that the buffer really has.
    std::vector<UCHAR> payload(389, 0);
    EXPECT_EQ(MpPalQueueRecord(h.ctx(0), PAL_REC_OS_EVENT, 2, payload.data(), 388), 0u);
    EXPECT_EQ(MpPalQueueRecord(h.ctx(0), PAL_REC_OS_EVENT, 2, payload.data(), 389), 0x12u);
    // The accepted record is still queued; letting the worker take it shows that a record of the
    // full 388 bytes is also processed to the end.
    ASSERT_TRUE(h.settle());
}

} // namespace
