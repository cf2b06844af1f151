// The simulated chip behind WMI register access (commands 23 and 24): a
// register file with the behaviour the hardware layer polls for — the
// revision registers, the power-on and wake handshake, the reset bits, GPIO
// inputs, and the calibration EEPROM served through its register window
// (latched reads, busy bits for a few polls).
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
// Polls of 0x407c that still show busy after each EEPROM access; negative:
// the EEPROM never finishes.
void sim_chip_set_eeprom_busy(sim_chip *chip, int polls);
// Input level of a GPIO pin (first and second bank).
void sim_chip_set_gpio_input(sim_chip *chip, ULONG pin, int level);
// The chip never reports powered on, or never reports awake.
void sim_chip_set_power_fault(sim_chip *chip, bool never_powers_on, bool never_wakes);
// The reset bits of 0x7000 never clear.
void sim_chip_set_reset_stuck(sim_chip *chip, bool stuck);

// ---- Inspection -------------------------------------------------------------------------------------
// The stored value, without side effects.
ULONG sim_chip_reg(sim_chip *chip, ULONG address);
void sim_chip_set_reg(sim_chip *chip, ULONG address, ULONG value);
ULONG sim_chip_reads_of(sim_chip *chip, ULONG address);
std::vector<std::pair<ULONG, ULONG>> sim_chip_writes(sim_chip *chip);
ULONG sim_chip_eeprom_writes(sim_chip *chip);
void sim_chip_clear_log(sim_chip *chip);
