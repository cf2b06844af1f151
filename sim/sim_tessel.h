// The simulated legacy-family chip behind WMI register access: a register
// file that answers the probe (revision, EEPROM-size field, PHY and radio
// revisions), keeps every register the self-test writes, serves the
// calibration EEPROM through its four-register window, models the wake
// handshake, the reset-control register, GPIO inputs, interrupt status
// registers acknowledged by writing their bits back, and the wake status;
// and logs every write for tests to compare against.
#pragma once
#include <utility>
#include <vector>
#include "platform/types.h"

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

// ---- Inspection -------------------------------------------------------------------------------------
ULONG sim_tessel_reg(sim_tessel *chip, ULONG address);
void sim_tessel_set_reg(sim_tessel *chip, ULONG address, ULONG value);
std::vector<std::pair<ULONG, ULONG>> sim_tessel_writes(sim_tessel *chip);
// The writes to addresses in [first, last].
std::vector<std::pair<ULONG, ULONG>> sim_tessel_writes_in(sim_tessel *chip, ULONG first, ULONG last);
void sim_tessel_clear_log(sim_tessel *chip);
ULONG sim_tessel_reads(sim_tessel *chip);
std::vector<USHORT> sim_tessel_eeprom(sim_tessel *chip);

// The hook the simulated target's register file calls.
void sim_tessel_reg_hook(void *ctx, ULONG addr, ULONG *value, bool write);
