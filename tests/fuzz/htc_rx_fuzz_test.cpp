// Replays the HTC receive fuzz target's seed corpus, and a batch of
// generated inputs, under the sanitizers.
#include <cstdint>
#include <random>
#include <vector>
#include "support/fuzz_replay.h"
#include "support/platform_fixture.h"
#include "tests/htc/htc/htc_test_device.h"

int wyn_fuzz_htc_rx(const uint8_t *data, size_t size);

namespace {

class HtcRxFuzzReplay : public PlatformTest {};

void drop_frame(PVOID, wbuf *b, HTC_ENDPOINT_ID) { wbuf_free(b); }

// The inputs mean something only if the device behind them comes up.
TEST_F(HtcRxFuzzReplay, DeviceComesUpInline)
{
    htc_test_device dev;
    EXPECT_TRUE(dev.open(true, drop_frame, drop_frame, nullptr));
    EXPECT_EQ(dev.htc->htc_rdy_state, HTC_RDY_READY);
    for (int i = 0; i < 9; ++i)
        EXPECT_GT(dev.ep[i], 0) << i;
    EXPECT_TRUE(sim_htc_violations(dev.target).empty());
    dev.close();
}

// An adapter's bring-up earlier in the process registered its callbacks
// with HTC: the device alone still comes up, and they are not called.
TEST_F(HtcRxFuzzReplay, DeviceComesUpAfterAnAdapterRegisteredWithHtc)
{
    static int calls;
    calls = 0;
    static const HTC_INIT_INFO adapter{[](wyn_hw_os_block *, HtcTarget *) { return ++calls, -1; }, nullptr};
    HTCInit(&adapter);
    htc_test_device dev;
    EXPECT_TRUE(dev.open(true, drop_frame, drop_frame, nullptr));
    EXPECT_EQ(calls, 0);
    dev.close();
}

TEST_F(HtcRxFuzzReplay, EveryCorpusFileRunsClean)
{
    EXPECT_GT(fuzz_replay_corpus("htc_rx", wyn_fuzz_htc_rx), 0);
}

TEST_F(HtcRxFuzzReplay, GeneratedInputsRunClean)
{
    // Records that look like HTC frames often enough to get past the first checks.
    std::mt19937 rng(20240611);
    for (int n = 0; n < 200; ++n) {
        std::vector<uint8_t> in;
        int records = 1 + static_cast<int>(rng() % 6);
        for (int r = 0; r < records; ++r) {
            uint8_t sel = rng() % 7 == 0 ? 0xFF : static_cast<uint8_t>(rng() & 1);
            in.push_back(sel);
            if (sel == 0xFF)
                continue;
            size_t len = rng() % 72;
            in.push_back(static_cast<uint8_t>(len >> 8));
            in.push_back(static_cast<uint8_t>(len));
            for (size_t i = 0; i < len; ++i)
                in.push_back(static_cast<uint8_t>(rng()));
            if (len >= 4) {
                size_t start = in.size() - len;
                in[start] = static_cast<uint8_t>(rng() % 12);     // a likely endpoint
                in[start + 1] = static_cast<uint8_t>(rng() % 4);  // flags
                in[start + 2] = 0;
                in[start + 3] = static_cast<uint8_t>(rng() % (len + 4));
            }
        }
        SCOPED_TRACE(n);
        EXPECT_EQ(wyn_fuzz_htc_rx(in.data(), in.size()), 0);
    }
}

} // namespace
