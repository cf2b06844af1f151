// Synthetic calibration EEPROM images of the simulated chip: a magic word,
// then the image of one of the three layouts at its first word, with a
// valid version and XOR checksum and the MAC address of the caller's
// choosing. Any byte or field can be set before the checksum is made.
#pragma once
#include <utility>
#include <vector>
#include "platform/types.h"

constexpr ULONG SIM_EEPROM_WORDS = 2048; // the whole EEPROM
constexpr USHORT SIM_EEPROM_MAGIC = 0xa55a;

struct sim_eeprom_opts {
    int layout = 0;                // 0, 1 or 2
    // Burned in, so universally administered: the driver makes the address
    // of each further interface by setting the locally administered bit and
    // the interface id in the first byte, so a burned-in address with that
    // bit already set would give interface 1 (the P2P device) the address of
    // interface 0 (the station). One of the addresses kept for
    // documentation, which no maker owns.
    UCHAR mac[6] = {0x00, 0x00, 0x5E, 0x00, 0x53, 0x56};
    USHORT major = 14;
    USHORT minor = 22;
    USHORT regdomain0 = 0x10;
    USHORT regdomain1 = 0;
    UCHAR op_flags = 3;            // bit 0: 5 GHz, bit 1: 2 GHz
    UCHAR rx_mask = 3;
    UCHAR tx_mask = 3;
    USHORT rf_silent = 0;
    USHORT cap_word = 0;           // device capability word
    UCHAR device_type = 5;
    char string[12] = {'S', 'I', 'M', '-', 'B', 'O', 'A', 'R', 'D', '-', '0', '1'};
    int length = -1;               // checksummed bytes; -1: the whole image
    bool bad_checksum = false;
    bool swapped = false;          // written by a big-endian writer: every word arrives swapped
    USHORT magic = SIM_EEPROM_MAGIC;
    // Set in the image (host order) before the checksum: bytes, 16-bit and 32-bit fields.
    std::vector<std::pair<ULONG, UCHAR>> bytes;
    std::vector<std::pair<ULONG, USHORT>> u16s;
    std::vector<std::pair<ULONG, ULONG>> u32s;
};

ULONG sim_eeprom_first_word(int layout);
ULONG sim_eeprom_image_bytes(int layout);
// The image as the hardware layer should hold it after its check (host order).
std::vector<UCHAR> sim_eeprom_image(const sim_eeprom_opts &opts);
// The whole EEPROM, word 0 first, as the chip serves it.
std::vector<USHORT> sim_eeprom_build(const sim_eeprom_opts &opts);
