// Replays the USB receive and message-in fuzz targets' seed corpora, and a
// batch of generated inputs, under the sanitizers.
#include <cstdint>
#include <random>
#include <vector>
#include "support/fuzz_replay.h"
#include "support/platform_fixture.h"

// Each test hands raw bytes to one of the two entry points declared here. The corpus tests pass
// the entry point to fuzz_replay_corpus and want a result above zero, so a replay that reports
// nothing run fails. The generated test builds framed transfers for the receive target and plain
// random bytes for the message-in target, and expects 0 from both.
int wyn_fuzz_usb_rx(const uint8_t *data, size_t size);
int wyn_fuzz_usb_msgin(const uint8_t *data, size_t size);

namespace {

class UsbStreamFuzzReplay : public PlatformTest {};

TEST_F(UsbStreamFuzzReplay, EveryReceiveCorpusFileRunsClean)
{
    EXPECT_GT(fuzz_replay_corpus("usb_rx", wyn_fuzz_usb_rx), 0);
}

TEST_F(UsbStreamFuzzReplay, EveryMessageInCorpusFileRunsClean)
{
    EXPECT_GT(fuzz_replay_corpus("usb_msgin", wyn_fuzz_usb_msgin), 0);
}

// Records that look right often enough to get past the first checks, cut
// and bent at random places.
TEST_F(UsbStreamFuzzReplay, GeneratedInputsRunClean)
{
    // The fixed seed gives the same inputs on every run, so the traced index identifies a failing
    // one. An added or removed draw changes the inputs after it.
    std::mt19937 rng(7);
    for (int i = 0; i < 60; ++i) {
        std::vector<uint8_t> in;
        int transfers = 1 + static_cast<int>(rng() % 4);
        for (int t = 0; t < transfers; ++t) {
            std::vector<uint8_t> body;
            int records = static_cast<int>(rng() % 6);
            for (int r = 0; r < records; ++r) {
                uint32_t len = rng() % 5 == 0 ? rng() % 4000 : rng() % 300;
                uint16_t tag = rng() % 8 == 0 ? static_cast<uint16_t>(rng()) : 0x4E00;
                body.insert(body.end(), {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                                         static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8)});
                // One record in six holds half the bytes its length field claims: 301 claimed, 150
                // present, then 2 of padding.
                uint32_t keep = rng() % 6 == 0 ? len / 2 : len;
                for (uint32_t b = 0; b < keep; ++b)
                    body.push_back(static_cast<uint8_t>(rng()));
                body.resize(body.size() + (4 - keep % 4) % 4, 0);
            }
            // Five records of 3999 bytes make a body of 20020, and the mask leaves n = 3636,
            // cutting inside a record. n cannot exceed the body, so the insert below stays in
            // range.
            uint32_t n = static_cast<uint32_t>(body.size() & 0x3FFF);
            uint32_t header = n | (rng() % 2 ? 0x8000 : 0);
            in.push_back(static_cast<uint8_t>(header));
            in.push_back(static_cast<uint8_t>(header >> 8));
            in.insert(in.end(), body.begin(), body.begin() + n);
        }
        SCOPED_TRACE(i);
        EXPECT_EQ(wyn_fuzz_usb_rx(in.data(), in.size()), 0);
        std::vector<uint8_t> msgs(1 + rng() % 200);
        for (auto &b : msgs)
            b = static_cast<uint8_t>(rng());
        EXPECT_EQ(wyn_fuzz_usb_msgin(msgs.data(), msgs.size()), 0);
    }
}

} // namespace
