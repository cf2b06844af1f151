// The simulated legacy-family chip behind WMI register access: the family's
// own register behaviour on top of the simulated chip's register file
// (sim_chip.h), which keeps the behaviour both families share (TSF, cycle
// and PHY-error counters, interrupt status acknowledged by writing the bits
// back, transmit queues, receive DMA stop, key cache) and the write log.
// The legacy behaviour: the probe (revision, EEPROM-size field, PHY and
// radio revisions), the calibration EEPROM behind its four-register window,
// the wake handshake, the reset-control register, GPIO inputs, the wake
// status, the synthesizer of the chip's RF back end decoded back to a
// frequency, the AGC and noise-floor calibration bits with a noise-floor
// reading, the IQ measurement with its results, the RF gain probe and the
// fast-channel-change grant.
#pragma once
#include <utility>
#include <vector>
#include "platform/types.h"

struct sim_chip;

struct sim_tessel_config {
    ULONG mac_version = 7;
    ULONG mac_rev = 2;
    ULONG eeprom_size_field = 2; // bits 3-4 of 0x4010; 0 on PCI Express parts
    ULONG phy_rev = 0x41;
    ULONG radio5_rev = 0x51;     // the revision the radio read decodes to
    ULONG radio2_rev = 0x23;
};

struct sim_tessel;

sim_tessel *sim_tessel_create(const sim_tessel_config &cfg, const std::vector<USHORT> &eeprom);
void sim_tessel_destroy(sim_tessel *chip);
// The register file underneath, for the simulated target and the air.
sim_chip *sim_tessel_chip(sim_tessel *chip);
// The RF back end (1-5) whose synthesizer words the chip decodes: the one
// the hardware layer chooses for this chip's revisions.
ULONG sim_tessel_backend(sim_tessel *chip);

// Register access as WMI commands 23 and 24 perform it.
ULONG sim_tessel_read(sim_tessel *chip, ULONG address);
void sim_tessel_write(sim_tessel *chip, ULONG address, ULONG value);

// ---- Knobs ------------------------------------------------------------------------------------------
// The chip never leaves sleep (0x4010 bit 16 stays set).
void sim_tessel_set_never_wakes(sim_tessel *chip, bool never);
// The reset-control register 0x4000 never shows the MAC out of reset.
void sim_tessel_set_reset_stuck(sim_tessel *chip, bool stuck);
// Once the host has written this register, its reads return the value with
// bit 0 flipped (0: none).
void sim_tessel_set_faulty_register(sim_tessel *chip, ULONG address);
// EEPROM commands never complete; EEPROM writes report the error bit.
void sim_tessel_set_eeprom_stuck(sim_tessel *chip, bool stuck);
void sim_tessel_set_eeprom_write_error(sim_tessel *chip, bool error);
// Every register reads all ones.
void sim_tessel_set_gone(sim_tessel *chip, bool gone);
// Raises bits of an interrupt status register (0x80, 0x84, 0x88, 0x8c); the
// host acknowledges them by writing them back. The primary status 0x80 also
// shows the halves of 0x84 and 0x88 as bits 6, 8, 7 and 10, and 0x8c as bit 23.
void sim_tessel_raise(sim_tessel *chip, ULONG reg, ULONG bits);
void sim_tessel_set_gpio_input(sim_tessel *chip, ULONG line, int level);
void sim_tessel_set_wake_status(sim_tessel *chip, ULONG status);
// Calibration: the noise floor (dBm) the chip reads; the IQ measurement's
// I power, Q power and correlation; the RF gain a probe reports (bits 25-31
// of 0x9930) with its two flag bits (23-24). Bits of 0x9860 (bit 1 noise
// floor) and 0x9920 (bit 16 IQ) that never clear.
void sim_tessel_set_noise_floor(sim_tessel *chip, LONG dbm);
void sim_tessel_set_iq_results(sim_tessel *chip, ULONG i_power, ULONG q_power, ULONG correlation);
void sim_tessel_set_gain_probe(sim_tessel *chip, ULONG gain, ULONG flags);
void sim_tessel_set_cal_stuck(sim_tessel *chip, ULONG bits_9860, bool iq);
// Bit 4 of 0x9c24 (the receive path settling after PHY activation) never clears.
void sim_tessel_set_settle_stuck(sim_tessel *chip, bool stuck);
// PHY errors per second of the platform clock on the OFDM and CCK counters.
void sim_tessel_set_phy_noise(sim_tessel *chip, ULONG ofdm_per_s, ULONG cck_per_s);

// ---- Inspection -------------------------------------------------------------------------------------
ULONG sim_tessel_reg(sim_tessel *chip, ULONG address);
void sim_tessel_set_reg(sim_tessel *chip, ULONG address, ULONG value);
std::vector<std::pair<ULONG, ULONG>> sim_tessel_writes(sim_tessel *chip);
// The writes to addresses in [first, last].
std::vector<std::pair<ULONG, ULONG>> sim_tessel_writes_in(sim_tessel *chip, ULONG first, ULONG last);
void sim_tessel_clear_log(sim_tessel *chip);
ULONG sim_tessel_reads(sim_tessel *chip);
std::vector<USHORT> sim_tessel_eeprom(sim_tessel *chip);
// What the synthesizer was last programmed to: the frequency (MHz, 0 when
// the words name none), and the reference code of a 5 GHz word.
struct sim_tessel_tuning {
    USHORT mhz;
    ULONG ref_code;
    ULONG tunes;              // synthesizer words that named a frequency
    ULONG tunes_2ghz, tunes_5ghz;
    ULONG table_loads;        // initialisation tables begun (0x9800 = 7 before the mode rows)
    ULONG fast_changes;       // retunes asked for by 0x997c = 1
};
sim_tessel_tuning sim_tessel_tuned(sim_tessel *chip);
// Counts of calibrations the chip ran: IQ measurements finished, noise-floor
// calibrations finished, gain probes answered.
struct sim_tessel_cal_counts {
    ULONG iq, nf, gain_probes;
};
sim_tessel_cal_counts sim_tessel_cals(sim_tessel *chip);

// Decodes the synthesizer words of RF back end 1-5 (0x989c and 0x98d8, or
// 0x98d0 for back end 2) for the band; 0 when they name no frequency.
USHORT sim_tessel_decode_synth(ULONG backend, ULONG low, ULONG high, bool two_ghz, ULONG *ref_code);

// The hook the simulated target's register file calls.
void sim_tessel_reg_hook(void *ctx, ULONG addr, ULONG *value, bool write);
