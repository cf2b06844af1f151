/*
 * Compares frames heard during sleep with patterns read from the simulated chip's registers at
 * each call, so a rewritten pattern counts from the next frame. Matches and a lost link are both
 * reported through sim_chip_wow_wake, and both need the armed bit. The only state kept here is a
 * count shared by all chips.
 */
#include "sim/sim_wow.h"
#include <atomic>
#include <vector>
#include "sim/sim_chip.h"

namespace {

constexpr ULONG REG_WOW = 0x825c;
constexpr ULONG WOW_ARMED = 1u << 18;
constexpr ULONG WOW_BEACON_MISS = 1u << 21;
constexpr ULONG PATTERNS = 6, PATTERN_BYTES = 256;
constexpr ULONG REG_PATTERN = 0xe100, REG_MASK = 0xec00;

std::atomic<ULONG> data_watched{0};

// Registers hold four bytes each, lowest first: k = 5 reads base + 4 and shifts by 8.
UCHAR reg_byte(sim_chip *chip, ULONG base, ULONG k)
{
    return static_cast<UCHAR>(sim_chip_reg(chip, base + (k & ~3u)) >> (8 * (k & 3)));
}

// Every byte the mask does not ignore is inside the frame and equal.
bool matches(sim_chip *chip, ULONG index, const UCHAR *frame, ULONG length)
{
    const ULONG pattern = REG_PATTERN + 256 * index, mask = REG_MASK + 32 * index;
    // Stays false when the mask ignores all 256 bytes, so such a pattern matches nothing.
    bool any = false;
    for (ULONG k = 0; k < PATTERN_BYTES; ++k) {
        if ((reg_byte(chip, mask, k / 8) >> (k % 8)) & 1)
            continue;
        if (k >= length || frame[k] != reg_byte(chip, pattern, k))
            return false;
        any = true;
    }
    return any;
}

} // namespace

bool sim_wow_armed(sim_chip *chip) { return chip && (sim_chip_reg(chip, REG_WOW) & WOW_ARMED); }

bool sim_wow_hear(sim_chip *chip, const UCHAR *frame, ULONG length)
{
    if (!sim_wow_armed(chip))
        return false;
    // The matcher sees a data frame as the chip lays it out for the host:
    // the header padded to a multiple of four bytes.
    std::vector<UCHAR> laid(frame, frame + length);
    if (length >= 2 && (frame[0] & 0x0C) == 0x08) {
        // A QoS data header of 26 bytes becomes 28, with two zero bytes inserted at offset 26.
        ULONG header = 24 + ((frame[1] & 3) == 3 ? 6 : 0) + ((frame[0] & 0x80) ? 2 : 0);
        ULONG padded = (header + 3) & ~3u;
        if (length >= header && padded > header)
            laid.insert(laid.begin() + header, padded - header, 0);
    }
    const ULONG enabled = sim_chip_reg(chip, REG_WOW) & 0x3F;
    for (ULONG i = 0; i < PATTERNS; ++i)
        if ((enabled & (1u << i)) && matches(chip, i, laid.data(), static_cast<ULONG>(laid.size())))
            sim_chip_wow_wake(chip, 1u << (8 + i));
    // Counted after matching, so a test that sees the count rise finds the wake bits already set.
    if (length >= 1 && (frame[0] & 0x0C) == 0x08)
        data_watched.fetch_add(1);
    return true;
}

bool sim_wow_link_lost(sim_chip *chip)
{
    if (!sim_wow_armed(chip))
        return false;
    sim_chip_wow_wake(chip, WOW_BEACON_MISS);
    return true;
}

ULONG sim_wow_data_watched() { return data_watched.load(); }
