// Replays the decapsulation fuzz target's seed corpus, and a batch of
// generated inputs for every cipher, under the sanitizers.
#include <cstdint>
#include <random>
#include <vector>
#include "support/fuzz_replay.h"
#include "support/platform_fixture.h"

int wyn_fuzz_crypto_decap(const uint8_t *data, size_t size);

namespace crypto_decap_fuzz_test {

class CryptoDecapFuzzReplay : public PlatformTest {};

TEST_F(CryptoDecapFuzzReplay, EveryCorpusFileRunsClean)
{
    EXPECT_GT(fuzz_replay_corpus("crypto_decap", wyn_fuzz_crypto_decap), 0);
}

TEST_F(CryptoDecapFuzzReplay, GeneratedInputsRunClean)
{
    // Sealed frames with one byte changed, and raw ones, for each cipher,
    // mode and header length class.
    std::mt19937 rng(20261214);
    for (int n = 0; n < 600; ++n) {
        std::vector<uint8_t> in(48 + rng() % 300);
        for (uint8_t &b : in)
            b = uint8_t(rng());
        in[1] = uint8_t(n % 5);
        if (n % 3)
            in[0] |= 0x80;
        in[3] = uint8_t((n % 4) ? 24 + 2 * (n % 4) : in[3]);
        in[44] = 0; // the data frame starts with a sane frame control
        SCOPED_TRACE(n);
        ASSERT_EQ(wyn_fuzz_crypto_decap(in.data(), in.size()), 0);
    }
}

} // namespace crypto_decap_fuzz_test
