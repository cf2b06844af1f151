// Software CCMP (the driver's, on the platform library's AES-CCM) beside
// the library's AES-128-CCM used directly on the same frames in the same
// run: keyed once, a nonce and the additional data per frame, as a careful
// user of the library would. Each driver benchmark also reports its CPU
// time as a ratio to the library's ("vs_libcrypto", lower is faster; the
// target of at least 0.8 times the library's speed is a ratio of at most
// 1.25) and its throughput in Mbit/s; the chip's fastest link is
// 450 Mbit/s.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>
#include "bench/bench_clock.h"
#include "tests/umac/crypto_fixture.h"

namespace ccmp_bench {
using namespace crypto_fixture;

const std::vector<UCHAR> g_key = hex("c97c1f67ce371185514a8a19f2bdd52f");
constexpr ULONGLONG PN = 0x1234;

// A QoS data frame with a CCMP header and the given payload length.
std::vector<UCHAR> make_frame(size_t payload_len)
{
    std::vector<UCHAR> h = data_hdr(0x88, 0x01, 5);
    std::vector<UCHAR> f(h.size() + 8 + payload_len, 0x5A);
    std::memcpy(f.data(), h.data(), h.size());
    const UCHAR ccmp[8] = {UCHAR(PN), UCHAR(PN >> 8), 0, 0x20, 0, 0, 0, 0};
    std::memcpy(f.data() + h.size(), ccmp, 8);
    return f;
}

// The library's CCM over the same payload, same nonce and additional-data
// lengths: keyed once, like the driver's key.
struct lib_ccm {
    EVP_CIPHER_CTX *seal = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX *open = EVP_CIPHER_CTX_new();
    UCHAR nonce[13] = {};
    UCHAR aad[24] = {};
    lib_ccm()
    {
        for (auto [c, enc] : {std::pair{seal, 1}, std::pair{open, 0}}) {
            EVP_CipherInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr, enc);
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr);
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 8, nullptr);
            EVP_CipherInit_ex(c, nullptr, nullptr, g_key.data(), nullptr, enc);
        }
    }
    ~lib_ccm()
    {
        EVP_CIPHER_CTX_free(seal);
        EVP_CIPHER_CTX_free(open);
    }
    bool run(bool enc, UCHAR *data, size_t len, UCHAR tag[8])
    {
        EVP_CIPHER_CTX *c = enc ? seal : open;
        int out = 0;
        return EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, enc) == 1 &&
               (enc || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 8, tag) == 1) &&
               EVP_CipherUpdate(c, nullptr, &out, nullptr, int(len)) == 1 &&
               EVP_CipherUpdate(c, nullptr, &out, aad, sizeof aad) == 1 &&
               EVP_CipherUpdate(c, data, &out, data, int(len)) == 1 &&
               (!enc || (EVP_CipherFinal_ex(c, data, &out) == 1 &&
                         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_GET_TAG, 8, tag) == 1));
    }
};

// Nanoseconds per frame of the library doing the same work.
double lib_ns_per_frame(bool enc, size_t len, int frames)
{
    lib_ccm lib;
    std::vector<UCHAR> data(len, 0x5A), sealed(len);
    UCHAR tag[8] = {};
    lib.run(true, data.data(), len, tag);
    sealed = data;
    auto t0 = thread_cpu_clock::now();
    for (int i = 0; i < frames; ++i) {
        if (!enc)
            std::memcpy(data.data(), sealed.data(), len);
        if (!lib.run(enc, data.data(), len, tag))
            return 0;
        benchmark::DoNotOptimize(data.data());
    }
    auto t1 = thread_cpu_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / frames;
}

void report(benchmark::State &state, bool enc, size_t len, thread_cpu_clock::duration spent)
{
    double ns = std::chrono::duration<double, std::nano>(spent).count() / double(state.iterations());
    int frames = int(state.iterations() < 20000 ? state.iterations() : 20000);
    state.counters["vs_libcrypto"] = ns / lib_ns_per_frame(enc, len, frames);
    state.counters["Mbit/s"] = double(len) * 8 * 1000 / ns;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

// A key's CCMP states, keyed.
struct driver_key {
    NDIS_HANDLE osdev = nullptr;
    ieee80211_ccm_ctx ctx{};
    driver_key()
    {
        ieee80211_ccm_init(&ctx, &osdev);
        ieee80211_ccm_setkey(&ctx, g_key.data());
    }
    ~driver_key() { ieee80211_ccm_free(&ctx); }
};

void BM_SoftwareCcmpEncrypt(benchmark::State &state)
{
    size_t len = size_t(state.range(0));
    driver_key key;
    std::vector<UCHAR> f = make_frame(len);
    test_frame t(f);
    USHORT plen = t.w()->pkt_len;
    auto t0 = thread_cpu_clock::now();
    for (auto _ : state) {
        t.w()->pkt_len = plen;
        if (!ieee80211_ccmp_encrypt(&key.ctx, t.w(), 26, PN, FALSE))
            state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(t.w()->data);
    }
    report(state, true, len, thread_cpu_clock::now() - t0);
}

void BM_SoftwareCcmpDecrypt(benchmark::State &state)
{
    size_t len = size_t(state.range(0));
    driver_key key;
    test_frame t(make_frame(len));
    ieee80211_ccmp_encrypt(&key.ctx, t.w(), 26, PN, FALSE);
    std::vector<UCHAR> sealed = t.bytes();
    auto t0 = thread_cpu_clock::now();
    for (auto _ : state) {
        std::memcpy(t.w()->data, sealed.data(), sealed.size());
        if (!ieee80211_ccmp_decrypt(&key.ctx, t.w(), 26, PN, FALSE))
            state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(t.w()->data);
    }
    report(state, false, len, thread_cpu_clock::now() - t0);
}

void BM_LibcryptoCcm(benchmark::State &state)
{
    size_t len = size_t(state.range(0));
    lib_ccm lib;
    std::vector<UCHAR> data(len, 0x5A);
    UCHAR tag[8];
    for (auto _ : state) {
        lib.run(true, data.data(), len, tag);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

BENCHMARK(BM_SoftwareCcmpEncrypt)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(BM_SoftwareCcmpDecrypt)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(BM_LibcryptoCcm)->Arg(64)->Arg(512)->Arg(1500);

} // namespace ccmp_bench
