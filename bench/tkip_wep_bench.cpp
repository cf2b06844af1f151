// Software TKIP and WEP on a QoS data frame, beside the same work with the
// platform library's RC4 called directly in the same run
// ("vs_libcrypto_rc4", lower is faster; the target of at least 0.8 times
// the library's speed is a ratio of at most 1.25), with throughput in
// Mbit/s. The label names where the library's RC4 comes from (OpenSSL 3
// keeps it in its legacy provider). TKIP per frame: the second key-mixing
// phase (the first runs once per 65,536 frames, left out), the Michael MIC
// over header and payload, RC4 with its ICV over payload and MIC. WEP per
// frame: RC4 with its ICV under the IV and a 104-bit key. The library's
// side shares the key mixing, Michael and the CRC-32 of the ICV: the
// library has none of them.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>
#include "bench/bench_clock.h"
#include "tests/umac/crypto_fixture.h"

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

// The library's RC4, found the way a program of its own would: among the
// default algorithms, else in the legacy provider.
struct lib_rc4_source {
    EVP_CIPHER *cipher = nullptr;
    std::string from = "none";
    lib_rc4_source()
    {
        ERR_set_mark();
        cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
        if (!cipher) {
            OSSL_LIB_CTX *lib = OSSL_LIB_CTX_new();
            if (lib && OSSL_PROVIDER_load(lib, "legacy"))
                cipher = EVP_CIPHER_fetch(lib, "RC4", nullptr);
        }
        ERR_pop_to_mark();
        if (cipher)
            from = OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(cipher));
    }
};
const lib_rc4_source &lib_rc4()
{
    static const lib_rc4_source s;
    return s;
}

// RC4 with ICV straight on the library over a flat buffer: the CRC-32 of
// the plaintext appended and encrypted with it, or checked after it.
struct lib_rc4_icv {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int keylen = 0;
    ~lib_rc4_icv() { EVP_CIPHER_CTX_free(c); }
    bool key(const UCHAR *k, int n)
    {
        if (n != keylen) {
            if (EVP_CipherInit_ex(c, lib_rc4().cipher, nullptr, nullptr, nullptr, 1) != 1 ||
                EVP_CIPHER_CTX_set_key_length(c, n) != 1)
                return false;
            keylen = n;
        }
        return EVP_CipherInit_ex(c, nullptr, nullptr, k, nullptr, 1) == 1;
    }
    bool seal(const UCHAR *k, int n, UCHAR *p, ULONG len)
    {
        int out = 0;
        ULONG crc = ~ieee80211_crc32(0xFFFFFFFF, p, len);
        for (int i = 0; i < 4; ++i)
            p[len + i] = UCHAR(crc >> (8 * i));
        return key(k, n) && EVP_CipherUpdate(c, p, &out, p, int(len + 4)) == 1;
    }
    bool open(const UCHAR *k, int n, UCHAR *p, ULONG len)
    {
        int out = 0;
        if (!key(k, n) || EVP_CipherUpdate(c, p, &out, p, int(len + 4)) != 1)
            return false;
        ULONG crc = ~ieee80211_crc32(0xFFFFFFFF, p, len);
        for (int i = 0; i < 4; ++i)
            if (p[len + i] != UCHAR(crc >> (8 * i)))
                return false;
        return true;
    }
};

// A TKIP frame sealed and opened by the driver, or with the library's RC4.
struct tkip_frame {
    USHORT p1k[5];
    test_frame t;
    USHORT plen;
    ieee80211_rc4_ctx rc4{};
    lib_rc4_icv lib;
    explicit tkip_frame(size_t len) : t(make_frame(len)), plen(t.w()->pkt_len)
    {
        ieee80211_tkip_phase1(p1k, g_tk.data(), g_ta, 0);
        ieee80211_rc4_init(&rc4);
    }
    ~tkip_frame() { ieee80211_rc4_free(&rc4); }
    bool seal(USHORT iv16, bool library)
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
        if (library)
            return wbuf_append(w, 4) && lib.seal(rc4key, 16, w->data + HDR + IV, body + 8);
        return ieee80211_rc4_encrypt_icv(&rc4, rc4key, 16, w, HDR + IV, body + 8) == 1;
    }
    bool open(USHORT iv16, bool library)
    {
        wbuf *w = t.w();
        UCHAR rc4key[16], mh[16], mic[8];
        ieee80211_tkip_phase2(rc4key, g_tk.data(), p1k, iv16);
        const ULONG body = w->pkt_len - HDR - IV - 8 - 4;
        if (library ? !lib.open(rc4key, 16, w->data + HDR + IV, body + 8)
                    : ieee80211_rc4_decrypt_icv(&rc4, rc4key, 16, w, HDR + IV, body + 8) != 1)
            return false;
        mic_header(w->data, mh);
        return ieee80211_michael_frame(g_mic_key, mh, w, HDR + IV, body, mic) == 0 &&
               std::memcmp(mic, w->data + HDR + IV + body, 8) == 0;
    }
};

// The per-frame RC4 key: the 3-byte IV before the 13-byte key.
void wep_key(UCHAR key[16], ULONG iv)
{
    key[0] = UCHAR(iv >> 16);
    key[1] = UCHAR(iv >> 8);
    key[2] = UCHAR(iv);
    std::memcpy(key + 3, g_tk.data(), 13);
}

// A WEP frame sealed and opened by the driver, or with the library's RC4.
struct wep_frame {
    test_frame t;
    USHORT plen;
    size_t len;
    ieee80211_rc4_ctx rc4{};
    lib_rc4_icv lib;
    explicit wep_frame(size_t n) : t(make_frame(n, WEP_IV)), plen(t.w()->pkt_len), len(n) { ieee80211_rc4_init(&rc4); }
    ~wep_frame() { ieee80211_rc4_free(&rc4); }
    bool seal(ULONG iv, bool library)
    {
        t.w()->pkt_len = plen;
        UCHAR key[16];
        wep_key(key, iv);
        if (library)
            return wbuf_append(t.w(), 4) && lib.seal(key, 16, t.w()->data + HDR + WEP_IV, ULONG(len));
        return ieee80211_rc4_encrypt_icv(&rc4, key, 16, t.w(), HDR + WEP_IV, ULONG(len)) == 1;
    }
    bool open(ULONG iv, bool library)
    {
        UCHAR key[16];
        wep_key(key, iv);
        if (library)
            return lib.open(key, 16, t.w()->data + HDR + WEP_IV, ULONG(len));
        return ieee80211_rc4_decrypt_icv(&rc4, key, 16, t.w(), HDR + WEP_IV, ULONG(len)) == 1;
    }
};

// Nanoseconds per frame of one side: frames sealed, or one sealed frame
// opened again and again.
template <typename Frame> double ns_per_frame(Frame &f, bool enc, bool library, int frames)
{
    if (!enc && !f.seal(1, library))
        return 0;
    const std::vector<UCHAR> sealed = f.t.bytes();
    const auto t0 = thread_cpu_clock::now();
    for (int i = 0; i < frames; ++i) {
        if (enc) {
            if (!f.seal(USHORT(i), library))
                return 0;
        } else {
            std::memcpy(f.t.w()->data, sealed.data(), sealed.size());
            if (!f.open(1, library))
                return 0;
        }
        benchmark::DoNotOptimize(f.t.w()->data);
    }
    return std::chrono::duration<double, std::nano>(thread_cpu_clock::now() - t0).count() / frames;
}

template <typename Frame> void run(benchmark::State &state, bool enc)
{
    const size_t len = size_t(state.range(0));
    if (!lib_rc4().cipher) {
        state.SkipWithError("the library has no RC4");
        return;
    }
    Frame f(len);
    if (!enc && !f.seal(1, false)) {
        state.SkipWithError("encrypt failed");
        return;
    }
    const std::vector<UCHAR> sealed = f.t.bytes();
    USHORT n = 0;
    const auto t0 = thread_cpu_clock::now();
    for (auto _ : state) {
        bool ok;
        if (enc) {
            ok = f.seal(n++, false);
        } else {
            std::memcpy(f.t.w()->data, sealed.data(), sealed.size());
            ok = f.open(1, false);
        }
        if (!ok)
            state.SkipWithError(enc ? "encrypt failed" : "decrypt failed");
        benchmark::DoNotOptimize(f.t.w()->data);
    }
    const double ns =
        std::chrono::duration<double, std::nano>(thread_cpu_clock::now() - t0).count() / double(state.iterations());
    const int frames = int(state.iterations() < 20000 ? state.iterations() : 20000);
    Frame g(len);
    const double lib = ns_per_frame(g, enc, true, frames);
    if (lib <= 0) {
        state.SkipWithError("the library's RC4 failed");
        return;
    }
    state.counters["ns_per_frame"] = ns;
    state.counters["vs_libcrypto_rc4"] = ns / lib;
    state.counters["Mbit/s"] = double(len) * 8 * 1000 / ns;
    state.SetLabel("RC4: driver " + std::string(ieee80211_rc4_provider()) + ", library " + lib_rc4().from);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

void BM_SoftwareTkipEncrypt(benchmark::State &state) { run<tkip_frame>(state, true); }
void BM_SoftwareTkipDecrypt(benchmark::State &state) { run<tkip_frame>(state, false); }
void BM_SoftwareWepEncrypt(benchmark::State &state) { run<wep_frame>(state, true); }
void BM_SoftwareWepDecrypt(benchmark::State &state) { run<wep_frame>(state, false); }

BENCHMARK(BM_SoftwareTkipEncrypt)->Arg(64)->Arg(1500);
BENCHMARK(BM_SoftwareTkipDecrypt)->Arg(64)->Arg(1500);
BENCHMARK(BM_SoftwareWepEncrypt)->Arg(64)->Arg(1500);
BENCHMARK(BM_SoftwareWepDecrypt)->Arg(64)->Arg(1500);

} // namespace tkip_wep_bench
