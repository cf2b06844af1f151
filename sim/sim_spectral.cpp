// FFT reports of a known signal, computed the way the baseband does: the
// magnitudes of a DFT of the sampled signal, scaled to a byte.
#include "sim/sim_spectral.h"
#include <algorithm>
#include <cmath>
#include <complex>

namespace {

// The magnitudes of an n-point DFT of a sampled tone at bin k, over a
// flat floor of the given level in every bin.
std::vector<uint8_t> bins_of(int n, int k, double amp, double noise)
{
    const double pi = std::acos(-1.0);
    std::vector<std::complex<double>> x(n);
    for (int t = 0; t < n; ++t)
        x[t] = k >= 0 ? std::polar(amp, 2 * pi * k * t / n) : std::complex<double>(0, 0);
    std::vector<uint8_t> out(n);
    for (int f = 0; f < n; ++f) {
        std::complex<double> acc = 0;
        for (int t = 0; t < n; ++t)
            acc += x[t] * std::polar(1.0, -2 * pi * f * t / n);
        out[f] = static_cast<uint8_t>(std::min(255.0, std::round(std::abs(acc) / n + noise)));
    }
    return out;
}

void put_max(uint8_t *p, int weight, int mag, int field)
{
    p[0] = static_cast<uint8_t>((weight & 0x3F) | (mag & 3) << 6);
    p[1] = static_cast<uint8_t>(mag >> 2);
    p[2] = static_cast<uint8_t>(((mag >> 10) & 3) | (field & 0x3F) << 2);
}

// Max info of a band: the strongest bin, its magnitude and how many bins
// stand well above the floor.
void band_max(const uint8_t *bins, int n, bool ht40, uint8_t *out)
{
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (bins[i] > bins[best])
            best = i;
    int weight = 0;
    for (int i = 0; i < n; ++i)
        if (bins[i] * 2 > bins[best])
            ++weight;
    put_max(out, weight, bins[best] * 4, sim_fft_index_field(best, ht40));
}

} // namespace

int sim_fft_index_field(int bin, bool ht40)
{
    if (ht40)
        return bin & 0x3F;
    const int v = bin - 29; // -29 .. 26: a 6-bit signed field, 0 standing for 32
    if (v >= 0 && v < 32)
        return v;
    return (64 + v) & 0x3F;
}

std::vector<uint8_t> sim_fft_report(const sim_fft_signal &s, bool ht40, bool fft)
{
    const size_t len = ht40 ? 138 : 63;
    std::vector<uint8_t> r(len, 0);
    if (!ht40) {
        auto b = bins_of(56, s.tone_bin, s.tone_amp, s.noise_amp);
        std::copy(b.begin(), b.end(), r.begin());
        band_max(b.data(), 56, false, &r[56]);
        r[59] = 0;
    } else {
        auto lo = bins_of(64, s.tone_bin, s.tone_amp, s.noise_amp);
        auto up = bins_of(64, s.upper_tone_bin, s.upper_tone_amp, s.noise_amp);
        std::copy(lo.begin(), lo.end(), r.begin());
        std::copy(up.begin(), up.end(), r.begin() + 64);
        band_max(lo.data(), 64, true, &r[128]);
        band_max(up.data(), 64, true, &r[131]);
        r[134] = 0;
    }
    r[len - 3] = 0; // primary pulse length
    r[len - 2] = 0; // extension pulse length
    r[len - 1] = fft ? 0x10 : 0x01;
    return r;
}

std::vector<uint8_t> sim_fft_rx_frame(const std::vector<uint8_t> &report, uint8_t phyerr, int8_t ctl_rssi,
                                      int8_t ext_rssi, uint64_t tsf)
{
    std::vector<uint8_t> v(40 + report.size(), 0);
    for (int i = 0; i < 8; ++i)
        v[i] = static_cast<uint8_t>(tsf >> (56 - 8 * i));
    v[8] = static_cast<uint8_t>(report.size() >> 8);
    v[9] = static_cast<uint8_t>(report.size());
    v[10] = 0x02; // PHY error
    v[11] = phyerr;
    v[12] = static_cast<uint8_t>(ctl_rssi);
    v[13] = static_cast<uint8_t>(ctl_rssi);
    v[14] = v[15] = 0x80;
    v[16] = static_cast<uint8_t>(ext_rssi);
    v[17] = v[18] = 0x80;
    std::copy(report.begin(), report.end(), v.begin() + 40);
    return v;
}
