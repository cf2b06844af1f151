// The simulated baseband's FFT engine: reports of a known signal (a tone
// in one bin over a flat noise floor) as the chip hands them to the host,
// and the receive PHY-error frame that carries one.
#pragma once
#include <cstdint>
#include <vector>

struct sim_fft_signal {
    int tone_bin;                   // bin of the tone in the report's bin order (-1: none)
    double tone_amp;                // amplitude of the tone
    double noise_amp;               // amplitude of the flat floor
    int upper_tone_bin = -1;        // 20/40: the tone of the upper half (-1: none)
    double upper_tone_amp = 0;
};

// An FFT report of the signal: 63 bytes (20 MHz) or 138 (20/40), the bins
// the DFT of the sampled signal gives, max info of each band, exponent 0,
// and the trailing pulse bytes with the FFT bit set unless fft is false.
std::vector<uint8_t> sim_fft_report(const sim_fft_signal &s, bool ht40, bool fft = true);

// The index field a band's max info carries for a bin (20 MHz: the driver
// adds 29 to the signed field; 20/40: as is).
int sim_fft_index_field(int bin, bool ht40);

// A received HTC payload: the 40-byte receive header of a PHY error with
// the code and the report as data.
std::vector<uint8_t> sim_fft_rx_frame(const std::vector<uint8_t> &report, uint8_t phyerr, int8_t ctl_rssi,
                                      int8_t ext_rssi, uint64_t tsf);
