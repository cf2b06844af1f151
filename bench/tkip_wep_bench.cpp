// Software TKIP and WEP on a QoS data frame, beside the platform libcrypto's
// AES-128-CCM on the same payload in the same run ("vs_libcrypto_ccm",
// lower is faster), with throughput in Mbit/s. TKIP per frame: the second
// key-mixing phase (the first runs once per 65,536 frames, left out), the
// Michael MIC over header and payload, RC4 with its ICV over payload and
// MIC. WEP per frame: RC4 with its ICV under the IV and a 104-bit key.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <vector>
#include "bench/bench_clock.h"
#include "tests/umac/crypto_fixture.h"

namespace ccmp_bench {
double lib_ns_per_frame(bool enc, size_t len, int frames); // ccmp_bench.cpp
}

namespace tkip_wep_bench {
using namespace crypto_fixture;

constexpr ULONG HDR = 26; // QoS data header
constexpr ULONG IV = 8;   // TKIP IV and extended IV
constexpr ULONG WEP_IV = 4;

const std::vector<UCHAR> g_tk = hex("000102030405060708090a0b0c0d0e0f");
const UCHAR g_mic_key[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
const UCHAR g_ta[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

std::vector<UCHAR> make_frame(size_t payload_len, ULONG iv_len = IV)
{
    std::vector<UCHAR> h = data_hdr(0x88, 0x01, 5);
    std::vector<UCHAR> f(h.size() + iv_len + payload_len, 0x5A);
    std::memcpy(f.data(), h.data(), h.size());
    return f;
}

// Michael's pseudo-header: DA, SA, priority and three zero bytes.
void mic_header(const UCHAR *hdr, UCHAR out[16])
{
    std::memcpy(out, hdr + 16, 6);
    std::memcpy(out + 6, hdr + 10, 6);
    out[12] = hdr[24] & 0x0F;
    out[13] = out[14] = out[15] = 0;
}

void report(benchmark::State &state, bool enc, size_t len, thread_cpu_clock::duration spent)
{
    const double ns = std::chrono::duration<double, std::nano>(spent).count() / double(state.iterations());
    const int frames = int(state.iterations() < 20000 ? state.iterations() : 20000);
    state.counters["ns_per_frame"] = ns;
    state.counters["vs_libcrypto_ccm"] = ns / ccmp_bench::lib_ns_per_frame(enc, len, frames);
    state.counters["Mbit/s"] = double(len) * 8 * 1000 / ns;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

struct tkip_frame {
    USHORT p1k[5];
    test_frame t;
    USHORT plen;
    explicit tkip_frame(size_t len) : t(make_frame(len)), plen(t.w()->pkt_len)
    {
        ieee80211_tkip_phase1(p1k, g_tk.data(), g_ta, 0);
    }
    bool seal(USHORT iv16)
    {
        wbuf *w = t.w();
        w->pkt_len = plen;
        UCHAR rc4key[16], mh[16], mic[8];
        ieee80211_tkip_phase2(rc4key, g_tk.data(), p1k, iv16);
        mic_header(w->data, mh);
        const ULONG body = plen - HDR - IV;
        if (ieee80211_michael_frame(g_mic_key, mh, w, HDR + IV, body, mic) != 0)
            return false;
        UCHAR *tail = wbuf_append(w, 8);
        if (!tail)
            return false;
        std::memcpy(tail, mic, 8);
        return ieee80211_rc4_encrypt_icv(rc4key, w, HDR + IV, body + 8) == 1;
    }
    bool open(USHORT iv16)
    {
        wbuf *w = t.w();
        UCHAR rc4key[16], mh[16], mic[8];
        ieee80211_tkip_phase2(rc4key, g_tk.data(), p1k, iv16);
        const ULONG body = w->pkt_len - HDR - IV - 8 - 4;
        if (ieee80211_rc4_decrypt_icv(rc4key, w, HDR + IV, body + 8) != 1)
            return false;
        mic_header(w->data, mh);
        return ieee80211_michael_frame(g_mic_key, mh, w, HDR + IV, body, mic) == 0 &&
               std::memcmp(mic, w->data + HDR + IV + body, 8) == 0;
    }
};

void BM_SoftwareTkipEncrypt(benchmark::State &state)
{
    const size_t len = size_t(state.range(0));
    tkip_frame f(len);
    USHORT iv16 = 0;
    const auto t0 = thread_cpu_clock::now();
    for (auto _ : state) {
        if (!f.seal(iv16++))
            state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(f.t.w()->data);
    }
    report(state, true, len, thread_cpu_clock::now() - t0);
}

void BM_SoftwareTkipDecrypt(benchmark::State &state)
{
    const size_t len = size_t(state.range(0));
    tkip_frame f(len);
    if (!f.seal(1)) {
        state.SkipWithError("encrypt failed");
        return;
    }
    const std::vector<UCHAR> sealed = f.t.bytes();
    const auto t0 = thread_cpu_clock::now();
    for (auto _ : state) {
        std::memcpy(f.t.w()->data, sealed.data(), sealed.size());
        if (!f.open(1))
            state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(f.t.w()->data);
    }
    report(state, false, len, thread_cpu_clock::now() - t0);
}

// The per-frame RC4 key: the 3-byte IV before the 13-byte key.
void wep_key(UCHAR key[16], ULONG iv)
{
    key[0] = UCHAR(iv >> 16);
    key[1] = UCHAR(iv >> 8);
    key[2] = UCHAR(iv);
    std::memcpy(key + 3, g_tk.data(), 13);
}

void BM_SoftwareWepEncrypt(benchmark::State &state)
{
    const size_t len = size_t(state.range(0));
    test_frame t(make_frame(len, WEP_IV));
    const USHORT plen = t.w()->pkt_len;
    ULONG iv = 0x100;
    UCHAR key[16];
    const auto t0 = thread_cpu_clock::now();
    for (auto _ : state) {
        t.w()->pkt_len = plen;
        wep_key(key, iv++);
        if (ieee80211_rc4_encrypt_icv(key, t.w(), HDR + WEP_IV, ULONG(len)) != 1)
            state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(t.w()->data);
    }
    report(state, true, len, thread_cpu_clock::now() - t0);
}

void BM_SoftwareWepDecrypt(benchmark::State &state)
{
    const size_t len = size_t(state.range(0));
    test_frame t(make_frame(len, WEP_IV));
    UCHAR key[16];
    wep_key(key, 0x100);
    if (ieee80211_rc4_encrypt_icv(key, t.w(), HDR + WEP_IV, ULONG(len)) != 1) {
        state.SkipWithError("encrypt failed");
        return;
    }
    const std::vector<UCHAR> sealed = t.bytes();
    const auto t0 = thread_cpu_clock::now();
    for (auto _ : state) {
        std::memcpy(t.w()->data, sealed.data(), sealed.size());
        if (ieee80211_rc4_decrypt_icv(key, t.w(), HDR + WEP_IV, ULONG(len)) != 1)
            state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(t.w()->data);
    }
    report(state, false, len, thread_cpu_clock::now() - t0);
}

BENCHMARK(BM_SoftwareTkipEncrypt)->Arg(64)->Arg(1500);
BENCHMARK(BM_SoftwareTkipDecrypt)->Arg(64)->Arg(1500);
BENCHMARK(BM_SoftwareWepEncrypt)->Arg(64)->Arg(1500);
BENCHMARK(BM_SoftwareWepDecrypt)->Arg(64)->Arg(1500);

} // namespace tkip_wep_bench
