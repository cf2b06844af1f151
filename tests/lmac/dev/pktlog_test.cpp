// The packet log on an attached device: the ring against a model of which
// records survive, the reader's image, start and pause, and the record
// fields of received frames.
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include "lmac/dev/wyn_pktlog.h"
#include "lmac/rate/wyn_rate.h"
#include "lmac/rate/wyn_rate_node.h"
#include "tests/lmac/dev/feature_fixture.h"

namespace {

struct model_rec {
    ULONG flags;
    USHORT type;
    std::vector<UCHAR> payload;
};

// Records survive when their bytes were not covered by a later record; in
// a ring laid out oldest to newest that is a window of the newest ones. The
// model keeps every record with where it lies and drops by overlap.
struct ring_model {
    ULONG R;
    ULONG next = 0;
    struct placed {
        model_rec r;
        ULONG hdr, pay;
    };
    std::deque<placed> recs;
    static bool overlap(ULONG a, ULONG alen, ULONG b, ULONG blen) { return a < b + blen && b < a + alen; }
    bool hit(const placed &p, ULONG at, ULONG len) const
    {
        return overlap(p.hdr, 12, at, len) || (p.r.payload.size() && overlap(p.pay, p.r.payload.size(), at, len));
    }
    void add(const model_rec &r)
    {
        const ULONG s = static_cast<ULONG>(r.payload.size());
        const bool wrap = next + 12 + s > R;
        const ULONG h = wrap ? 0 : next + 12;
        // What the new record takes: a wrapped one the whole tail too.
        const ULONG a1 = next, l1 = wrap ? R - next : 12 + s, a2 = 0, l2 = wrap ? s : 0;
        std::deque<placed> keep;
        for (auto &q : recs)
            if (!hit(q, a1, l1) && !(l2 && hit(q, a2, l2)))
                keep.push_back(q);
        recs = keep;
        recs.push_back(placed{r, next, h});
        next = R - h - s < 12 ? 0 : h + s;
    }
    std::vector<UCHAR> image() const
    {
        std::vector<UCHAR> out;
        for (auto &p : recs) {
            UCHAR hdr[12] = {};
            std::memcpy(hdr, &p.r.flags, 4);
            std::memcpy(hdr + 4, &p.r.type, 2);
            const USHORT s = static_cast<USHORT>(p.r.payload.size());
            std::memcpy(hdr + 6, &s, 2);
            out.insert(out.end(), hdr, hdr + 12);
            out.insert(out.end(), p.r.payload.begin(), p.r.payload.end());
        }
        return out;
    }
};

class PktlogTest : public FeatureTest {
protected:
    void SetUp() override
    {
        FeatureTest::SetUp();
        ASSERT_EQ(attach(), 0);
        ASSERT_NE(sc->sc_pktlog, nullptr);
        ASSERT_NE(g_pktlog_ops, nullptr);
    }
    void small_ring(ULONG size) { sc->sc_pktlog->ring_size = size; }
    ULONG flags0() const { return ((sc->sc_macrev << 4) & 0xFF0) | ((sc->sc_macversion << 16) & 0x0FFF0000); }

    std::vector<UCHAR> read_image()
    {
        std::vector<UCHAR> hdr(8), buf(sc->sc_pktlog->ring_size);
        ULONG needed = 0, copied = 0;
        EXPECT_EQ(ops->pktlog_read_hdr_op(sc, hdr.data(), 8, &needed, &copied), 0);
        EXPECT_EQ(copied, 8u);
        ULONG magic, version;
        std::memcpy(&magic, hdr.data(), 4);
        std::memcpy(&version, hdr.data() + 4, 4);
        EXPECT_EQ(magic, 0x7607B9u);
        EXPECT_EQ(version, 0x271Au);
        EXPECT_EQ(ops->pktlog_read_buf_op(sc, buf.data(), static_cast<ULONG>(buf.size()), &needed, &copied), 0);
        buf.resize(copied);
        return buf;
    }
    // The image with the time stamps (header bytes 8-11) cleared.
    static std::vector<UCHAR> untimed(std::vector<UCHAR> img)
    {
        for (size_t at = 0; at + 12 <= img.size();) {
            SHORT s;
            std::memcpy(&s, &img[at + 6], 2);
            std::memset(&img[at + 8], 0, 4);
            at += 12 + static_cast<USHORT>(s);
        }
        return img;
    }
};

// Random record streams of text records with sizes chosen to hit the
// payload wrap, the short tail gap and records ending at the ring's end.
TEST_F(PktlogTest, RingMatchesTheModelUnderRandomRecordStreams)
{
    for (ULONG seed = 1; seed <= 40; ++seed) {
        const ULONG R = 200 + seed * 7;
        small_ring(R);
        if (sc->sc_pktlog->buf) {
            OS_MEM_FREE(sc->sc_pktlog->buf);
            sc->sc_pktlog->buf = nullptr;
        }
        ASSERT_EQ(pktlog_enable(sc, 63), 0);
        ring_model m{R, 0, {}};
        std::mt19937 rng(seed);
        for (int i = 0; i < 60; ++i) {
            const ULONG len = 1 + rng() % (R / 3);
            std::string text(len, static_cast<char>('a' + i % 26));
            ops->pktlog_text_raw(sc, text.c_str());
            m.add(model_rec{flags0(), 6, std::vector<UCHAR>(text.begin(), text.end())});
            if (rng() % 5 == 0) {
                ASSERT_EQ(untimed(read_image()), m.image()) << "seed " << seed << " record " << i;
                ASSERT_EQ(ops->pktlog_start_op(sc, 0), 0);
            }
        }
        ASSERT_EQ(untimed(read_image()), m.image()) << "seed " << seed;
        ASSERT_EQ(ops->pktlog_start_op(sc, 0), 0);
    }
}

TEST_F(PktlogTest, EdgesOfTheRing)
{
    struct edge {
        const char *what;
        ULONG R;
        std::vector<ULONG> sizes;
        std::vector<size_t> survivors; // indices of the records left, oldest first
    };
    const edge cases[] = {
        // 12 + 88 ends exactly at the ring's end: payload after its header,
        // the next header at 0 drops it.
        {"record ends at the ring end", 100, {88}, {0}},
        {"header lands on the oldest record", 100, {88, 4}, {1}},
        // 12+40 = 52, then 12+30 ends at 94: fewer than 12 left, the next goes to 0.
        {"short tail gap", 100, {40, 30}, {0, 1}},
        {"a header at 0 drops what it covers", 100, {40, 30, 20}, {1, 2}},
        {"payload wraps to 0 and drops what it covers", 100, {30, 30, 20}, {1, 2}},
    };
    for (const auto &c : cases) {
        small_ring(c.R);
        if (sc->sc_pktlog->buf) {
            OS_MEM_FREE(sc->sc_pktlog->buf);
            sc->sc_pktlog->buf = nullptr;
        }
        ASSERT_EQ(pktlog_enable(sc, 63), 0);
        std::vector<std::string> texts;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            texts.emplace_back(c.sizes[i], static_cast<char>('A' + i));
            ops->pktlog_text_raw(sc, texts.back().c_str());
        }
        std::vector<UCHAR> want;
        for (size_t i : c.survivors) {
            UCHAR h[12] = {};
            const ULONG f = flags0();
            std::memcpy(h, &f, 4);
            h[4] = 6;
            const USHORT s = static_cast<USHORT>(texts[i].size());
            std::memcpy(h + 6, &s, 2);
            want.insert(want.end(), h, h + 12);
            want.insert(want.end(), texts[i].begin(), texts[i].end());
        }
        EXPECT_EQ(untimed(read_image()), want) << c.what;
        ops->pktlog_start_op(sc, 0);
    }
}

TEST_F(PktlogTest, StartPauseAndReaderBounds)
{
    ULONG needed = 0, copied = 0;
    UCHAR small[8];
    // No buffer yet: nothing to read, and success.
    EXPECT_EQ(ops->pktlog_read_hdr_op(sc, small, 8, &needed, &copied), 0);
    EXPECT_EQ(copied, 0u);
    small_ring(256);
    EXPECT_EQ(ops->pktlog_start_op(sc, 0), 0);
    EXPECT_EQ(sc->sc_pktlog->event_mask, 63);
    // A start while logging changes nothing.
    EXPECT_EQ(ops->pktlog_start_op(sc, 0x20), 0);
    EXPECT_EQ(sc->sc_pktlog->event_mask, 63);
    // An empty ring gives an empty image; the header read pauses.
    EXPECT_TRUE(read_image().empty());
    EXPECT_EQ(sc->sc_pktlog->event_mask, 0);
    ops->pktlog_text_raw(sc, "while paused");
    EXPECT_TRUE(read_image().empty());
    // Start resumes the paused mask, not its argument.
    EXPECT_EQ(ops->pktlog_start_op(sc, 0x01), 0);
    EXPECT_EQ(sc->sc_pktlog->event_mask, 63);
    EXPECT_EQ(ops->pktlog_read_hdr_op(sc, small, 7, &needed, &copied), static_cast<int>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(needed, 8u);
    std::vector<UCHAR> buf(255);
    EXPECT_EQ(ops->pktlog_read_buf_op(sc, buf.data(), 255, &needed, &copied),
              static_cast<int>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(needed, 256u);
    // A record of a kind outside the mask is not written.
    ops->pktlog_start_op(sc, 0);
    read_image();
    sc->sc_pktlog->saved_mask = 0;
    EXPECT_EQ(ops->pktlog_start_op(sc, 0x02), 0);
    ops->pktlog_text_raw(sc, "not a receive record");
    EXPECT_TRUE(read_image().empty());
}

// The bytes of a ring the reader copies were written by a record or are
// zero: nothing left in the heap before the log reaches the reader.
// A reader that read the image and reads on gets only what was logged
// since, whole, even when the newer records pushed older ones out.
TEST_F(PktlogTest, ReadingOnGivesOnlyWhatCameSince)
{
    small_ring(256);
    ASSERT_EQ(ops->pktlog_start_op(sc, 0), 0);
    ops->pktlog_text_raw(sc, std::string(40, 'A').c_str());
    ops->pktlog_text_raw(sc, std::string(40, 'B').c_str());
    ASSERT_EQ(read_image().size(), 2u * 52);
    ASSERT_EQ(ops->pktlog_start_op(sc, 0), 0);
    // C fits behind B; D's payload wraps to the ring's start and pushes A
    // and B out.
    ops->pktlog_text_raw(sc, std::string(40, 'C').c_str());
    ops->pktlog_text_raw(sc, std::string(100, 'D').c_str());
    std::vector<UCHAR> buf(256);
    ULONG needed = 0, copied = 0;
    ASSERT_EQ(ops->pktlog_read_buf_op(sc, buf.data(), 256, &needed, &copied), 0);
    ASSERT_EQ(copied, 52u + 112);
    EXPECT_EQ(buf[12], 'C');
    EXPECT_EQ(buf[52 + 12], 'D');
    // Read on in small pieces: the rest of nothing is nothing.
    ASSERT_EQ(ops->pktlog_read_buf_op(sc, buf.data(), 10, &needed, &copied), 0);
    EXPECT_EQ(copied, 0u);
    // A new header read starts the image over.
    EXPECT_EQ(read_image().size(), 52u + 112);
}

// The text record keeps the caller's whole flags word; the other records
// its low 16 bits; every record adds the MAC revision and version.
TEST_F(PktlogTest, FlagsWordOfEachRecord)
{
    sc->sc_macrev = 0x2A;
    sc->sc_macversion = 0x1C0;
    const ULONG chip = 0x2A0 | 0x01C00000;
    ASSERT_EQ(flags0(), chip);
    small_ring(512);
    ASSERT_EQ(ops->pktlog_start_op(sc, 0), 0);
    EXPECT_EQ(g_pktlog_ops->text(sc, "flags", 0x20050003), 1);
    const ULONG status[2] = {1, 2};
    const pktlog_txstatus_rec done{status, 2};
    g_pktlog_ops->txstatus(sc, &done, 0x20050003);
    const auto img = read_image();
    ASSERT_EQ(img.size(), 12u + 5 + 12 + 40);
    ULONG f;
    std::memcpy(&f, img.data(), 4);
    EXPECT_EQ(f, 0x20050003u | chip);
    std::memcpy(&f, img.data() + 17, 4);
    EXPECT_EQ(f, 0x0003u | chip);
}

TEST_F(PktlogTest, TheImageCarriesNoStaleBytes)
{
    small_ring(256);
    ASSERT_EQ(ops->pktlog_start_op(sc, 0), 0);
    std::memset(sc->sc_pktlog->buf + 16, 0, 256);
    const ULONG status[10] = {};
    const UCHAR frame[30] = {0x08, 0x02};
    const pktlog_rx_rec rec{status, 10, frame, sizeof frame, 0};
    // Fill the ring's bytes with a pattern first: a record whose payload
    // leaves bytes unwritten must not show it.
    std::memset(sc->sc_pktlog->buf + 16, 0xEE, 256);
    g_pktlog_ops->rx(sc, &rec, 0);
    auto img = untimed(read_image());
    ASSERT_EQ(img.size(), 12u + 64u);
    for (size_t i = 12 + 52; i < img.size(); ++i)
        EXPECT_EQ(img[i], 0) << i;
}

TEST_F(PktlogTest, ReceiveRecordsCarryTheAddressTails)
{
    struct tails_case {
        const char *what;
        std::vector<UCHAR> frame;
        USHORT fc, bss, src, dst;
    };
    auto hdr = [](UCHAR fc0, UCHAR fc1, ULONG len) {
        std::vector<UCHAR> f(len, 0);
        f[0] = fc0;
        f[1] = fc1;
        for (ULONG a = 0; a < 3 && 10 + 6 * a <= len; ++a) {
            f[4 + 6 * a] = 0x02;
            f[4 + 6 * a + 4] = static_cast<UCHAR>(0x10 * (a + 1));
            f[4 + 6 * a + 5] = static_cast<UCHAR>(a + 1);
        }
        return f;
    };
    const tails_case cases[] = {
        {"to-DS", hdr(0x08, 0x01, 40), 0x0108, 0x1001, 0x2002, 0x3003},
        {"from-DS", hdr(0x08, 0x02, 40), 0x0208, 0x2002, 0x3003, 0x1001},
        {"neither", hdr(0x08, 0x00, 40), 0x0008, 0x3003, 0x2002, 0x1001},
        {"both", hdr(0x08, 0x03, 40), 0x0308, 0x3003, 0x2002, 0x1001},
        {"short control with two addresses", hdr(0xB4, 0x00, 16), 0x00B4, 0, 0x2002, 0x1001},
        {"short control with one address", hdr(0xD4, 0x00, 10), 0x00D4, 0, 0, 0x1001},
        {"short data frame", hdr(0x48, 0x01, 24), 0xFFFF, 0, 0, 0},
    };
    small_ring(4096);
    ASSERT_EQ(ops->pktlog_start_op(sc, 0x02), 0);
    for (const auto &c : cases) {
        const ULONG status[10] = {1, 2, 3};
        const pktlog_rx_rec rec{status, 10, c.frame.data(), static_cast<ULONG>(c.frame.size()), 0};
        g_pktlog_ops->rx(sc, &rec, 0);
        auto img = read_image();
        ASSERT_EQ(img.size(), 76u) << c.what;
        const UCHAR *p = img.data() + 12;
        auto u16 = [&](int o) { return static_cast<USHORT>(p[o] | p[o + 1] << 8); };
        EXPECT_EQ(u16(0), c.fc) << c.what;
        EXPECT_EQ(u16(4), c.bss) << c.what;
        EXPECT_EQ(u16(6), c.src) << c.what;
        EXPECT_EQ(u16(8), c.dst) << c.what;
        ULONG w1;
        std::memcpy(&w1, p + 16, 4);
        EXPECT_EQ(w1, 2u) << c.what;
        // Empty the ring for the next case.
        sc->sc_pktlog->saved_mask = 0;
        ASSERT_EQ(pktlog_enable(sc, 0x02), 0);
    }
}

// Writers on two threads wrap a small ring while the records are read:
// every record in an image is whole (its payload all one writer's letter).
TEST_F(PktlogTest, ConcurrentWritersNeverTearARecord)
{
    small_ring(512);
    ASSERT_EQ(ops->pktlog_start_op(sc, 0), 0);
    auto writer = [this](char letter, unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < 3000; ++i) {
            const std::string t(1 + rng() % 90, letter);
            ops->pktlog_text_raw(sc, t.c_str());
        }
    };
    std::thread a(writer, 'a', 1), b(writer, 'b', 2);
    std::vector<UCHAR> buf(512);
    for (int r = 0; r < 300; ++r) {
        ULONG needed = 0, copied = 0;
        ASSERT_EQ(ops->pktlog_read_buf_op(sc, buf.data(), 512, &needed, &copied), 0);
        for (size_t at = 0; at + 12 <= copied;) {
            const USHORT size = static_cast<USHORT>(buf[at + 6] | buf[at + 7] << 8);
            ASSERT_LE(at + 12 + size, copied);
            ASSERT_GT(size, 0);
            const UCHAR c = buf[at + 12];
            ASSERT_TRUE(c == 'a' || c == 'b') << r;
            for (size_t k = 0; k < size; ++k)
                ASSERT_EQ(buf[at + 12 + k], c) << "read " << r << " record at " << at;
            at += 12 + size;
        }
    }
    a.join();
    b.join();
}

TEST_F(PktlogTest, RateRecordsCarryTheNodeState)
{
    small_ring(4096);
    ASSERT_EQ(ops->pktlog_start_op(sc, 0x0C), 0);
    auto *rn = new wyn_rate_node();
    rn->rssi_hist[0] = 40;
    rn->rssi_hist[1] = 38;
    rn->rssi_hist[2] = 35;
    rn->probe_rix = 9;
    rn->table_size = 24;
    rn->state[0].rssi_thres = 7;
    rn->state[0].per = 3;
    rn->state[71].per = 99;
    const wyn_rate_log_choice choice{rn, 5, 0x85, 2, 10, 20, 1500, 1};
    EXPECT_EQ(g_pktlog_ops->rcfind(sc, &choice, 0), 0);
    const wyn_rate_log_update upd{rn, 6, 0x86, 1, 3, 41, 2};
    EXPECT_EQ(g_pktlog_ops->rcupdate(sc, &upd, 0), 0);
    auto img = read_image();
    ASSERT_EQ(img.size(), 12u + 13u + 12u + 238u);
    const UCHAR *f = img.data() + 12;
    const std::vector<UCHAR> find(f, f + 13);
    EXPECT_EQ(find, (std::vector<UCHAR>{5, 0x85, 40, 38, 35, 2, 9, 1, 10, 20, 24, 0, 1500 & 0xFF}));
    const UCHAR *u = img.data() + 12 + 13 + 12;
    EXPECT_EQ(img[12 + 13 + 4], 4);
    EXPECT_EQ(u[0], 1);
    EXPECT_EQ(u[1], 3);
    EXPECT_EQ(u[5], 40);
    EXPECT_EQ(u[9], 9);
    EXPECT_EQ(u[11], 0x86);
    EXPECT_EQ(u[12], 6);
    EXPECT_EQ(u[17], 7);
    EXPECT_EQ(u[89], 3);
    EXPECT_EQ(u[89 + 71], 99);
    for (int i = 161; i < 238; ++i)
        EXPECT_EQ(u[i], 0) << i;
    delete rn;
}

TEST_F(PktlogTest, TransmitRecords)
{
    small_ring(4096);
    ASSERT_EQ(ops->pktlog_start_op(sc, 0x01), 0);
    std::vector<UCHAR> f(30, 0);
    f[0] = 0x88;
    f[1] = 0x01; // to-DS: BSSID address 1, source 2, destination 3
    f[8] = 0x11, f[9] = 0x01;
    f[14] = 0x22, f[15] = 0x02;
    f[20] = 0x33, f[21] = 0x03;
    f[22] = 0x50;
    const ULONG desc[3] = {0xA1, 0xB2, 0xC3};
    const int priv = 1;
    // Without the frame's private record nothing is logged.
    const pktlog_tx_rec none{desc, 3, f.data(), 30, nullptr};
    g_pktlog_ops->txctl(sc, &none, 0);
    const pktlog_tx_rec rec{desc, 3, f.data(), 30, &priv};
    g_pktlog_ops->txctl(sc, &rec, 0);
    const ULONG status[2] = {7, 9};
    const pktlog_txstatus_rec done{status, 2};
    g_pktlog_ops->txstatus(sc, &done, 0);
    auto img = read_image();
    ASSERT_EQ(img.size(), 12u + 68u + 12u + 40u);
    const UCHAR *p = img.data() + 12;
    auto u16 = [&](const UCHAR *q, int o) { return static_cast<USHORT>(q[o] | q[o + 1] << 8); };
    EXPECT_EQ(img[4], 0);
    EXPECT_EQ(u16(p, 0), 0x0188);
    EXPECT_EQ(u16(p, 2), 0x0050);
    EXPECT_EQ(u16(p, 4), 0x1101);
    EXPECT_EQ(u16(p, 6), 0x2202);
    EXPECT_EQ(u16(p, 8), 0x3303);
    ULONG w;
    std::memcpy(&w, p + 12 + 4, 4);
    EXPECT_EQ(w, 0xB2u);
    for (int i = 60; i < 68; ++i)
        EXPECT_EQ(p[i], 0) << i;
    const UCHAR *q = img.data() + 12 + 68;
    EXPECT_EQ(q[4], 1);
    std::memcpy(&w, q + 12 + 4, 4);
    EXPECT_EQ(w, 9u);
}

} // namespace
