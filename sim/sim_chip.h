// The simulated chip behind WMI register access (commands 23 and 24): a
// register file with the behaviour the hardware layer polls for — the
// revision registers, the power-on and wake handshake, the reset bits, GPIO
// inputs, the synthesiser handshake, the calibration bits with their
// per-chain results, the noise-floor readings, the PA comparator, and the calibration EEPROM served through its register window
// (latched reads, busy bits for a few polls, writes lost while bit 3 of
// 0x4048 protects it); a TSF and cycle counters that
// run on the platform clock; interrupt cause and status registers that are
// acknowledged by writing their bits back; a key cache whose entries it
// decodes; transmit queues with pending frames, stop and enable, receive
// DMA stop and abort handshakes, PHY-error counters that rise with
// simulated noise, registers that can be made to move, and wake reasons.
//
// The WMI target reaches it through sim_chip_io (read and write by
// address); tests drive its knobs and read its log.
#pragma once
#include <utility>
#include <vector>
#include "platform/types.h"

struct sim_chip_config {
    ULONG mac_version = 128; // new-format revision for multiples of 64, old format below 16
    ULONG mac_rev = 1;
    bool host_if = true;     // the chip sits behind the serial host interface
    int phy_rev = -1;        // -1: the version's own value
    int analog_rev = -1;     // -1: the version's own value; else the decoded byte (0, 0xc0-0xf0, ...)
    ULONG revision_raw = 0;  // non-zero: register 0x4020 reads exactly this
};

struct sim_chip;

sim_chip *sim_chip_create(const sim_chip_config &cfg);
void sim_chip_destroy(sim_chip *chip);

// Register access as WMI commands 23 and 24 perform it.
ULONG sim_chip_read(sim_chip *chip, ULONG address);
void sim_chip_write(sim_chip *chip, ULONG address, ULONG value);

// The interface for the WMI target.
struct sim_chip_io {
    void *ctx;
    ULONG (*read)(void *ctx, ULONG address);
    void (*write)(void *ctx, ULONG address, ULONG value);
};
sim_chip_io sim_chip_get_io(sim_chip *chip);

// ---- Knobs ------------------------------------------------------------------------------------------
// The whole EEPROM, word 0 first (see sim_eeprom_gen.h).
void sim_chip_load_eeprom(sim_chip *chip, const std::vector<USHORT> &words);
std::vector<USHORT> sim_chip_eeprom(sim_chip *chip);
// Polls of 0x407c that still show busy after each EEPROM access (none until
// set); negative: the EEPROM never finishes.
void sim_chip_set_eeprom_busy(sim_chip *chip, int polls);
// Input level of a GPIO pin (first and second bank).
void sim_chip_set_gpio_input(sim_chip *chip, ULONG pin, int level);
// The chip never reports powered on, or never reports awake.
void sim_chip_set_power_fault(sim_chip *chip, bool never_powers_on, bool never_wakes);
// The reset bits of 0x7000 never clear.
void sim_chip_set_reset_stuck(sim_chip *chip, bool stuck);
// The chip is gone: every register reads all ones.
void sim_chip_set_gone(sim_chip *chip, bool gone);
// Raises cause bits in one of the interrupt cause or status registers
// (0x4038, 0x4028, 0x80, 0x8c, 0x98, 0x84, 0x88); the host acknowledges them
// by writing them back. Any bit of the primary status 0x80 (which also shows
// 0x8c as bit 23, 0x98 as bit 28, and the halves of the transmit status 0x84
// and 0x88 as bits 6, 8, 7 and 10) raises bit 1 of 0x4038.
void sim_chip_raise(sim_chip *chip, ULONG reg, ULONG bits);
// Raises the causes that the hardware layer reports as these bits of its
// interrupt status word (receive 0x1, transmit 0x40, the bits the primary
// status shows as they are, the TIM timer 0x100, the generic timer
// 0x8000000, the secondary bits TIM, DTIM, TSF out of range and the rest,
// and the fatal host-interface reset 0x40000000). The MAC's causes reach the
// host interface only while the global enable 0x24 (bit 0) and the
// asynchronous enable 0x403c (bit 1) are set; both are clear at power-on.
void sim_chip_raise_intr(sim_chip *chip, ULONG bits);
// Shares of the cycle counter 0x80f8 (44 per microsecond of the platform
// clock) that the counters 0x80ec, 0x80f0, 0x80f4 and 0x8328 count, in percent.
void sim_chip_set_cycle_load(sim_chip *chip, ULONG pct_80ec, ULONG pct_80f0, ULONG pct_80f4,
                             ULONG pct_8328);

// ---- Baseband calibration and noise floor ----------------------------------------------------------
// The self-clearing bits of 0x9860 (bit 0 offset calibration, bit 1 noise
// floor) and of the measurement registers 0x9920 + 0x1000 * chain (bit 16)
// clear at the first read after they were set, unless made to stick here.
void sim_chip_set_cal_stuck(sim_chip *chip, ULONG bits_9860);
// Noise floor in dBm that chain i reads (0-2 control, 3-5 extension), in
// the fields of the chip's generation.
void sim_chip_set_noise_floor(sim_chip *chip, ULONG chain, LONG dbm);
// The four measurement results of a chain (0x9c10-0x9c1c + 0x1000 * chain).
void sim_chip_set_cal_results(sim_chip *chip, ULONG chain, const ULONG v[4]);
// The PA offset code the comparator of 0x7840 tells (code <= target reads 1).
void sim_chip_set_pa_target(sim_chip *chip, ULONG code);

// ---- Transmit and receive DMA, noise, hang signatures, wake on wireless ----------------------------
// Frames waiting on transmit queue q (0xa00 + 4q shows at most 3; the queue's
// bit of 0x840 stays set while any wait). A stop request (0x880) empties a
// queue after the stop delay unless the queue is held.
void sim_chip_set_tx_pending(sim_chip *chip, ULONG q, ULONG frames);
enum { SIM_TXQ_FREE = 0, SIM_TXQ_HELD_UNTIL_QUIET = 1, SIM_TXQ_HELD = 2 };
// Held until quiet: the queue empties only inside a forced quiet period
// (0x8048 bit 22); held: it never empties.
void sim_chip_hold_tx_queue(sim_chip *chip, ULONG q, int hold);
void sim_chip_set_tx_stop_delay(sim_chip *chip, ULONG us);
// Receive DMA that ignores a stop (0x0008 bit 2 stays set; also a sleep
// request), and a receive abort that never quiets 0x806c bits 20-24.
void sim_chip_set_rx_stuck(sim_chip *chip, bool dma_stuck, bool abort_stuck);
// The PHY-error counters 0x812c (OFDM) and 0x8134 (CCK) count this many
// errors per second of the platform clock from their preset.
void sim_chip_set_phy_noise(sim_chip *chip, ULONG ofdm_per_s, ULONG cck_per_s);
// Every read of the register flips these bits of it (0: stable again).
void sim_chip_set_reg_jitter(sim_chip *chip, ULONG address, ULONG toggle);
// The level the chip drives on GPIO pin (0 to 15): 0 or 1, or -1 while the
// pin is an input. LED pins are read this way over virtual time.
int sim_chip_gpio_out(sim_chip *chip, ULONG pin);
// The chip woke for these reasons: bits of 0x825c (8-13 patterns, 17, 20, 21).
void sim_chip_wow_wake(sim_chip *chip, ULONG reason_bits);

// ---- Key cache ------------------------------------------------------------------------------------
// The scramble the chip takes off the key and MIC words of its cipher-6 keys.
constexpr ULONG SIM_KEYCACHE_SCRAMBLE = 0x3e5a71c9;

struct sim_keycache_entry {
    bool valid;          // usable for lookups by address
    ULONG type;          // as written, bit 4 included
    UCHAR mac[6];
    ULONG key_len;       // key bytes the type holds
    UCHAR key[16];
    bool has_mic;        // TKIP and cipher-6 keys: MIC keys from the partner entry
    UCHAR mic[16];
};
// Entry index decoded from the key-cache registers; descramble takes the
// cipher-6 scramble off its words.
sim_keycache_entry sim_chip_keycache(sim_chip *chip, ULONG index, bool descramble = false);

// ---- Chip family -------------------------------------------------------------------------------------
// A chip family's own register behaviour, consulted before the register
// file's shared behaviour (TSF, cycle and PHY-error counters, interrupt
// status, transmit queues, receive DMA, key cache) and instead of the
// 802.11n family's: the legacy family's chip (sim_tessel.h) installs one.
// Its routines run under the chip's lock and reach the register file only
// through the sim_chip_family_* calls below.
struct sim_chip_family {
    void *ctx;
    // true when the family answered the read (*v) or took the write.
    bool (*read)(void *ctx, sim_chip *chip, ULONG address, ULONG *v);
    bool (*write)(void *ctx, sim_chip *chip, ULONG address, ULONG value);
    // The frequency the synthesizer is tuned to (MHz), 0 when none.
    USHORT (*channel)(void *ctx, sim_chip *chip);
    // Writes to these registers may retune the synthesizer (0: none).
    ULONG synth_regs[2];
};
void sim_chip_set_family(sim_chip *chip, const sim_chip_family *family);
// From a family routine: the stored value, a store, and the shared read.
ULONG sim_chip_family_stored(sim_chip *chip, ULONG address);
void sim_chip_family_store(sim_chip *chip, ULONG address, ULONG value);
ULONG sim_chip_family_shared_read(sim_chip *chip, ULONG address);
// The family's synthesizer frequency; false without a family.
bool sim_chip_family_channel(sim_chip *chip, USHORT *mhz);

// ---- Inspection -------------------------------------------------------------------------------------
// The stored value (the running value of the TSF and the cycle counters),
// without side effects.
ULONG sim_chip_reg(sim_chip *chip, ULONG address);
// The chip's running 64-bit TSF, read at once.
ULONGLONG sim_chip_tsf64(sim_chip *chip);
// Stores a value without side effects; for the TSF and the cycle counters,
// the value they run on from.
void sim_chip_set_reg(sim_chip *chip, ULONG address, ULONG value);
ULONG sim_chip_reads_of(sim_chip *chip, ULONG address);
std::vector<std::pair<ULONG, ULONG>> sim_chip_writes(sim_chip *chip);
// EEPROM writes that landed (not those lost to the write protection).
ULONG sim_chip_eeprom_writes(sim_chip *chip);
void sim_chip_clear_log(sim_chip *chip);
// Off: register writes and tunes are no longer kept (on by default); for
// long runs, whose logs would grow with every write.
void sim_chip_set_logging(sim_chip *chip, bool on);
// The firmware's report of each channel change: the frequency the
// synthesiser was tuned to (MHz) and the platform-clock time (µs) it moved
// there. A write that leaves the frequency as it was adds nothing.
struct sim_chip_tune {
    USHORT mhz;
    ULONGLONG at_us;
};
std::vector<sim_chip_tune> sim_chip_tunes(sim_chip *chip);
void sim_chip_clear_tunes(sim_chip *chip);
