// Synthetic EEPROM images of the simulated legacy-family chip: identity
// words, the header and per-mode board values of the new layout (EEPROM
// versions 0x3003 and above), and power calibration data in map kind 0, 1
// or 2, with target powers, test groups and band edges, closed by a valid
// XOR checksum. Calibration values are our own; any word can be set raw
// before or after the checksum.
#pragma once
#include <utility>
#include <vector>
#include "platform/types.h"

constexpr ULONG SIM_TESSEL_EE_WORDS = 0x400; // the default image: checksum over 0xC0-0x3FF

// Map kind 0: per channel, a detector maximum and minimum and eleven powers (6 bits each).
struct sim_tessel_map0_chan {
    UCHAR det_max, det_min;
    UCHAR power[11];
};
// Map kind 1: the five words of one channel.
struct sim_tessel_map1_chan {
    CHAR a2, a4, a6, a8;
    UCHAR a3, a5, a7;          // 5 bits each
    CHAR a10, a11, a12;
    UCHAR a1;                  // 6 bits (EEPROM versions 0x4003 and above)
    CHAR a9;                   // versions below 0x4003
};
// One target-power entry: its channel (MHz) and the powers (half dB, 6 bits)
// of the four rate groups in the EEPROM's order: 6-24, 36, 48 and 54 Mbit/s
// (11a, 11g), or 1, 2, 5.5 and 11 Mbit/s (11b).
struct sim_tessel_target_power {
    USHORT mhz;
    UCHAR power[4];
};
// Map kind 2: one gain slot of one channel.
struct sim_tessel_map2_slot {
    UCHAR power_icept;         // 5 bits
    UCHAR det_icept;           // 7 bits
    UCHAR power_delta[4];      // 4 bits
    UCHAR det_delta[4];        // 6 bits
};

struct sim_tessel_ee_opts {
    USHORT version = 0x5003;
    int map_kind = 2;
    bool a = true, b = true, g = true;
    UCHAR gain_mask[3] = {0x9, 0x9, 0x9}; // per mode (11a, 11b, 11g), bits 0-3
    UCHAR mac[6] = {0x02, 0x54, 0x53, 0x00, 0x00, 0x01};
    USHORT regdomain = 0x10;
    char string[12] = {'T', 'S', 'L', '-', 'S', 'I', 'M', '-', 'B', 'R', 'D', '1'};
    USHORT protect = 0;
    USHORT capword = 0;        // word 0xC9
    USHORT regcap = 0x08c0;    // word 0xCA (0xCF below 0x4000)
    bool rfkill = false;       // header bit 14
    USHORT rfkill_word = 0;    // word 15
    USHORT option_word = 0;    // word 11
    USHORT serdes_word = 0x40; // word 2
    UCHAR device_type = 5;
    bool turbo5_disable = true, turbo2_disable = true;
    bool ear_off5 = false, ear_off2 = false;
    bool xtal32k = false;
    // Calibration channels (MHz): 11a up to 10; 11b and 11g up to 4 (map
    // kind 2) or 3 (header, map kinds 0 and 1). Empty: our defaults.
    std::vector<USHORT> chans_a, chans_b, chans_g;
    // Calibration data per mode; empty: synthetic values.
    std::vector<sim_tessel_map0_chan> map0[3];
    std::vector<sim_tessel_map1_chan> map1[3];
    std::vector<std::vector<sim_tessel_map2_slot>> map2[3]; // per channel, per slot (highest gain first)
    // Target powers per mode (11a up to 8 entries, 11b 2, 11g 3); empty: ours,
    // which lie above every band edge.
    std::vector<sim_tessel_target_power> target_powers[3];
    std::vector<UCHAR> ctls = {0x10, 0x11, 0x12, 0x30, 0x31, 0x32};
    ULONG image_words = SIM_TESSEL_EE_WORDS;
    int size_hi = -1, size_lo = -1; // words 0x1C and 0x1B; -1: 0 (the default length)
    bool bad_checksum = false;
    std::vector<std::pair<ULONG, USHORT>> words;       // set before the checksum
    std::vector<std::pair<ULONG, USHORT>> words_after; // set after it
};

// The whole EEPROM, word 0 first.
std::vector<USHORT> sim_tessel_eeprom_build(const sim_tessel_ee_opts &opts);
// Where the builder puts the blocks it writes.
constexpr ULONG SIM_TESSEL_EE_TP_START = 0x1a5;      // map kinds 0 and 1
constexpr ULONG SIM_TESSEL_EE_TP_START_MAP2 = 0x240;
constexpr ULONG SIM_TESSEL_EE_PCAL_START = 0x160;    // map kind 2
// The channels the builder uses for a mode when the caller gives none.
std::vector<USHORT> sim_tessel_eeprom_default_chans(int mode, int map_kind);
