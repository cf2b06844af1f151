// The medium takes time: a frame is heard once its airtime has passed on the
// platform clock, the next waits for the medium (after the acknowledgement
// and DIFS, or SIFS for a control answer), and a beacon kept waiting goes
// out with the later timestamp.
#include <gtest/gtest.h>
#include <thread>
#include <vector>
#include "platform/control.h"
#include "sim/sim_air.h"
#include "support/platform_fixture.h"

namespace {

constexpr UCHAR kMediumA[6] = {0x02, 0x00, 0x00, 0x3C, 0x00, 0x01};
constexpr UCHAR kMediumB[6] = {0x02, 0x00, 0x00, 0x3C, 0x00, 0x02};
constexpr UCHAR kMediumGroup[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// 2.4 GHz (an untuned air): SIFS 10 us, DIFS 50 us; a 1 Mb/s frame's
// acknowledgement at 1 Mb/s (192 us preamble, 14 octets).
constexpr ULONGLONG kSifs = 10, kDifs = 50, kAck1M = 192 + 14 * 8;

std::vector<UCHAR> medium_frame(UCHAR fc0, const UCHAR ra[6], size_t body)
{
    std::vector<UCHAR> f = {fc0, 0, 0, 0};
    f.insert(f.end(), ra, ra + 6);
    f.insert(f.end(), kMediumA, kMediumA + 6);
    f.insert(f.end(), kMediumA, kMediumA + 6);
    f.resize(f.size() + 2 + body, 0x5A);
    return f;
}

sim_air_frame medium_on_air(std::vector<UCHAR> bytes, UCHAR ratecode = 0x1b, bool ampdu = false)
{
    sim_air_frame f;
    f.bytes = std::move(bytes);
    f.ratecode = ratecode;
    f.ampdu = ampdu;
    return f;
}

// A peer that notes when it hears each frame and may answer the first.
struct medium_peer {
    std::vector<ULONGLONG> heard_at;
    std::vector<sim_air_frame> heard;
    std::vector<UCHAR> answer; // sent from inside the first hearing
    int index = -1;
};

void medium_hear(void *ctx, sim_air *air, const sim_air_frame &f)
{
    auto *l = static_cast<medium_peer *>(ctx);
    l->heard_at.push_back(sim_air_tsf());
    l->heard.push_back(f);
    if (l->heard.size() == 1 && !l->answer.empty()) {
        sim_air_frame a = medium_on_air(l->answer);
        a.sender = l->index;
        sim_air_transmit(air, std::move(a));
    }
}

class MediumTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        plat_clock_set_auto_advance(true);
        air = sim_air_create();
        peer.index = sim_air_add_peer(air, medium_hear, &peer);
    }
    void TearDown() override
    {
        sim_air_destroy(air);
        PlatformTest::TearDown();
    }
    sim_air *air = nullptr;
    medium_peer peer;
};

// Two frames from the adapter one after the other: each is heard as its
// airtime ends, the second starts once the first, its acknowledgement
// when it has one, and DIFS have passed.
TEST_F(MediumTest, FramesAreHeardAfterTheirAirtimeAndTheNextWaitsForTheMedium)
{
    struct row {
        const char *what;
        std::vector<UCHAR> first;
        UCHAR rate;
        ULONGLONG gap; // from the first frame's end to the second's start
    };
    const row rows[] = {
        {"a unicast frame at 1 Mb/s is acknowledged", medium_frame(0x08, kMediumB, 40), 0x1b, kSifs + kAck1M + kDifs},
        {"a group frame is not", medium_frame(0x08, kMediumGroup, 40), 0x1b, kDifs},
        {"a unicast frame at 54 Mb/s is acknowledged at 24 Mb/s", medium_frame(0x08, kMediumB, 400), 0x0c,
         kSifs + (20 + 4 * ((16 + 14 * 8 + 6 + 95) / 96)) + kDifs},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        peer.heard_at.clear();
        peer.heard.clear();
        const ULONGLONG before = sim_air_tsf();
        sim_air_transmit(air, medium_on_air(r.first, r.rate));
        sim_air_transmit(air, medium_on_air(medium_frame(0x08, kMediumGroup, 10)));
        ASSERT_EQ(peer.heard.size(), 2u);
        const sim_air_frame &a = peer.heard[0], &b = peer.heard[1];
        EXPECT_GE(a.tsf, before);
        EXPECT_EQ(peer.heard_at[0], a.tsf + sim_air_airtime_us(a)) << "heard as its airtime ends";
        EXPECT_EQ(b.tsf, a.tsf + sim_air_airtime_us(a) + r.gap);
        EXPECT_EQ(peer.heard_at[1], b.tsf + sim_air_airtime_us(b));
        EXPECT_EQ(sim_air_tsf(), peer.heard_at[1]) << "the sender returns once its frame was heard";
        // Time moves on before the next row: its first frame waits for no one.
        plat_clock_advance_ms(10);
    }
}

// A sender that takes its turn behind a frame on the air (as the firmware
// does before it decides what to send) holds the medium from the instant
// the frame, its acknowledgement and DIFS have passed, not before: a peer
// sending meanwhile waits behind it.
TEST_F(MediumTest, ATurnTakenBehindAFrameBeginsOnceItsAcknowledgementAndDifsHavePassed)
{
    const ULONGLONG t0 = sim_air_tsf();
    std::thread first([&] { sim_air_transmit(air, medium_on_air(medium_frame(0x08, kMediumB, 400))); });
    ASSERT_TRUE(plat_wait_until([&] { return sim_air_free_at(air, 0) > t0; }, 1000, "the first frame on the air"));
    ULONGLONG turn = 0;
    std::thread taker([&] {
        sim_air_take_turn(air, 0);
        turn = sim_air_tsf();
        sim_air_frame f = medium_on_air(medium_frame(0x08, kMediumGroup, 10));
        f.sender = -1;
        sim_air_transmit(air, std::move(f));
        sim_air_end_turn(air);
    });
    plat_thread_join(first);
    ASSERT_EQ(peer.heard.size(), 1u);
    const sim_air_frame a = peer.heard[0];
    // Sent as the first ends, inside the turn's DIFS.
    sim_air_transmit(air, medium_on_air(medium_frame(0x08, kMediumGroup, 20)));
    plat_thread_join(taker);
    ASSERT_EQ(peer.heard.size(), 3u);
    EXPECT_EQ(turn, a.tsf + sim_air_airtime_us(a) + kSifs + kAck1M + kDifs);
    EXPECT_EQ(peer.heard[1].tsf, turn) << "the turn's frame starts as the turn begins";
    EXPECT_EQ(peer.heard[1].bytes.size(), a.bytes.size() - 390) << "the turn's frame goes first";
}

// A sender that does not wait leaves its frame in the medium's queue while
// another's is on the air: it returns at once, and the frame goes in its
// turn with the timing of a sender that waited, before a sender that came
// after it. On a free medium it is sent (and heard) before the call returns.
TEST_F(MediumTest, AFrameLeftBehindGoesInItsTurnWithTheTimingOfASenderThatWaited)
{
    const bool was = sim_air_send_behind(true);
    sim_air_transmit(air, medium_on_air(medium_frame(0x08, kMediumGroup, 5)));
    EXPECT_EQ(peer.heard.size(), 1u) << "a free medium: sent at once";
    plat_clock_advance_ms(10);
    peer.heard.clear();

    const ULONGLONG t0 = sim_air_tsf();
    std::thread first([&] { sim_air_transmit(air, medium_on_air(medium_frame(0x08, kMediumB, 400))); });
    ASSERT_TRUE(plat_wait_until([&] { return sim_air_free_at(air, 0) > t0; }, 1000, "the first frame on the air"));
    const ULONGLONG queued = sim_air_tsf();
    sim_air_transmit(air, medium_on_air(medium_frame(0x08, kMediumGroup, 10)));
    EXPECT_EQ(sim_air_tsf(), queued) << "left behind: the sender goes on at once";
    EXPECT_TRUE(peer.heard.empty());
    sim_air_send_behind(was);
    std::thread later([&] { sim_air_transmit(air, medium_on_air(medium_frame(0x08, kMediumGroup, 20))); });
    plat_thread_join(first);
    plat_thread_join(later);
    ASSERT_EQ(peer.heard.size(), 3u);
    const sim_air_frame &a = peer.heard[0], &b = peer.heard[1], &c = peer.heard[2];
    EXPECT_EQ(b.bytes.size(), 34u) << "the frame left behind goes before the later sender's";
    EXPECT_EQ(b.tsf, a.tsf + sim_air_airtime_us(a) + kSifs + kAck1M + kDifs);
    EXPECT_EQ(c.tsf, b.tsf + sim_air_airtime_us(b) + kDifs);
}

// What a peer sends from inside its hearing goes out behind the frame it
// heard: a block ack SIFS after an aggregate of one, a beacon after DIFS,
// its timestamp as the frame starts (late by the wait).
TEST_F(MediumTest, AnswersWaitBehindWhatIsHeardAndABeaconKeptWaitingCarriesTheLaterTime)
{
    struct row {
        const char *what;
        bool ampdu;
        std::vector<UCHAR> answer;
        ULONGLONG gap;
    };
    std::vector<UCHAR> ba = {0x94, 0, 0, 0};
    ba.insert(ba.end(), kMediumA, kMediumA + 6);
    ba.insert(ba.end(), kMediumB, kMediumB + 6);
    ba.resize(28, 0);
    const row rows[] = {
        {"a block ack after SIFS", true, ba, kSifs},
        {"a beacon after DIFS", false, medium_frame(0x80, kMediumGroup, 12), kDifs},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        peer.heard.clear();
        peer.heard_at.clear();
        peer.answer = r.answer;
        sim_air_transmit(air, medium_on_air(medium_frame(0x88, kMediumGroup, 60), 0x1b, r.ampdu));
        const std::vector<sim_air_frame> all = sim_air_frames(air);
        ASSERT_GE(all.size(), 2u);
        const sim_air_frame &sent = all[all.size() - 2], &answer = all.back();
        const ULONGLONG end = sent.tsf + (r.ampdu ? sim_air_ampdu_airtime_us({sent}) : sim_air_airtime_us(sent));
        EXPECT_EQ(answer.bytes[0], r.answer[0]);
        EXPECT_EQ(answer.tsf, end + r.gap);
        if (r.answer[0] == 0x80) {
            ULONGLONG ts = 0;
            for (int i = 7; i >= 0; --i)
                ts = ts << 8 | answer.bytes[24 + static_cast<size_t>(i)];
            EXPECT_EQ(ts, 0x5A5A5A5A5A5A5A5Aull + r.gap) << "written as the frame starts";
        }
        plat_clock_advance_ms(10);
    }
}

// An A-MPDU is one transmission: one preamble, its subframes back to back
// (each stamped as its delimiter starts, behind the octets and padding
// before it), all heard as the whole ends, and the receiver's one block
// ack SIFS after it, at the rate that answers an HT frame. The next frame
// waits for DIFS after the block ack.
TEST_F(MediumTest, AnAggregateIsOneTransmissionAnsweredByOneBlockAck)
{
    struct last_answer {
        medium_peer *peer;
        std::vector<UCHAR> ba;
    };
    std::vector<UCHAR> ba = {0x94, 0, 0, 0};
    ba.insert(ba.end(), kMediumA, kMediumA + 6);
    ba.insert(ba.end(), kMediumB, kMediumB + 6);
    ba.resize(28, 0);
    last_answer la{&peer, ba};
    sim_air_remove_peer(air, peer.index);
    const int receiver = sim_air_add_peer(
        air,
        [](void *ctx, sim_air *a, const sim_air_frame &f) {
            auto *l = static_cast<last_answer *>(ctx);
            l->peer->heard_at.push_back(sim_air_tsf());
            l->peer->heard.push_back(f);
            if (f.ampdu_last) {
                sim_air_frame answer = medium_on_air(l->ba, sim_air_response_rate(f.ratecode));
                answer.sender = l->peer->index;
                sim_air_transmit(a, std::move(answer));
            }
        },
        &la);
    peer.index = receiver;

    const size_t bodies[3] = {100, 37, 200};
    std::vector<sim_air_frame> subframes;
    ULONG alone = 0;
    for (size_t body : bodies) {
        subframes.push_back(medium_on_air(medium_frame(0x88, kMediumB, body), 0x87));
        alone += sim_air_airtime_us(subframes.back());
    }
    const ULONG airtime = sim_air_ampdu_airtime_us(subframes);
    EXPECT_LT(airtime, alone) << "one preamble for the three";
    const ULONGLONG before = sim_air_tsf();
    sim_air_transmit_ampdu(air, subframes);

    const std::vector<sim_air_frame> all = sim_air_frames(air);
    ASSERT_EQ(all.size(), 4u) << "three subframes and the block ack";
    const ULONGLONG start = all[0].tsf, end = start + airtime;
    EXPECT_GE(start, before);
    size_t octets = 0;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const sim_air_frame &f = all[i];
        EXPECT_TRUE(f.ampdu);
        EXPECT_NE(f.ampdu_ref, 0u);
        EXPECT_EQ(f.ampdu_ref, all[0].ampdu_ref) << "one reference number for the aggregate";
        EXPECT_EQ(f.ampdu_last, i == 2);
        EXPECT_EQ(f.bytes, subframes[i].bytes);
        if (i) {
            EXPECT_EQ(f.tsf, start + sim_air_time_to_octet_us(0x87, false, false, octets)) << "as its delimiter starts";
        }
        // Delimiter, frame, FCS, padded to 4 octets.
        octets += (4 + f.bytes.size() + 4 + 3) / 4 * 4;
        ASSERT_GT(peer.heard_at.size(), i);
        EXPECT_EQ(peer.heard_at[i], end) << "heard as the whole ends";
    }
    EXPECT_LT(all[1].tsf, all[2].tsf);
    EXPECT_GT(all[1].tsf, all[0].tsf);
    const sim_air_frame &answer = all[3];
    EXPECT_EQ(answer.bytes[0], 0x94);
    EXPECT_EQ(answer.tsf, end + kSifs);
    EXPECT_EQ(answer.ratecode, 0x09) << "24 Mb/s answers an HT frame";

    sim_air_transmit(air, medium_on_air(medium_frame(0x08, kMediumGroup, 10)));
    const sim_air_frame next = sim_air_frames(air).back();
    EXPECT_EQ(next.tsf, answer.tsf + sim_air_airtime_us(answer) + kDifs) << "a block ack is not acknowledged";

    // The next aggregate has a reference number of its own.
    sim_air_transmit_ampdu(air, {medium_on_air(medium_frame(0x88, kMediumB, 20), 0x87)});
    EXPECT_NE(sim_air_frames(air)[5].ampdu_ref, all[0].ampdu_ref);
    EXPECT_TRUE(sim_air_frames(air)[5].ampdu_last);
}

} // namespace
