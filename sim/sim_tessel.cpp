// The simulated legacy-family chip: see sim_tessel.h.
#include "sim/sim_tessel.h"
#include <mutex>
#include "sim/sim_chip.h"

// The state of a simulated chip beyond its plain registers. The register hooks run inside the
// chip's lock and then take this one, so code holding this lock must not call a chip function that
// locks; the wrappers further down forward to the chip without holding it.
struct sim_tessel {
    sim_chip *chip = nullptr;
    // Guards the knobs below; taken inside the chip's lock by the hooks.
    std::mutex lock;
    sim_tessel_config cfg;
    ULONG backend = 2;
    std::vector<USHORT> eeprom;
    ULONG reads = 0;
    bool never_wakes = false, reset_stuck = false, ee_stuck = false, ee_write_error = false, gone = false;
    ULONG faulty = 0;
    bool faulty_written = false;
    ULONG ee_status = 0, ee_data = 0;
    ULONG gpio_in = 0;
    ULONG wake_status = 0;
    // Calibration.
    LONG nf_dbm = -96;
    ULONG iq[3] = {0x4000, 0x4000, 0x20};
    ULONG gain = 28, gain_flags = 0;
    ULONG cal_stuck = 0;
    bool iq_stuck = false;
    bool settle_stuck = false;
    sim_tessel_cal_counts cals{};
    // Synthesizer.
    sim_tessel_tuning tuning{};
};

namespace {

constexpr ULONG EE_ADDR = 0x6000, EE_DATA = 0x6004, EE_CMD = 0x6008, EE_STS = 0x600c;

// Mirrors the low n bits and drops those above: reverse(3, 8) is 0xC0.
ULONG reverse(ULONG v, ULONG n)
{
    ULONG r = 0;
    for (ULONG i = 0; i < n; i++)
        r |= ((v >> i) & 1) << (n - 1 - i);
    return r;
}

// The radio's revision as the serial read-out shows it: nibbles swapped
// after a bit reversal, in bits 24-31.
ULONG radio_readout(ULONG rev)
{
    // Revision 0x12 reverses to 0x48, the nibble swap makes it 0x84, and the read-out is
    // 0x84000000.
    ULONG b = reverse(rev & 0xff, 8);
    return (((b >> 4) & 0xf) | ((b << 4) & 0xf0)) << 24;
}

// The radio the hardware layer drives this chip with (its choice order).
ULONG backend_of(const sim_tessel_config &c)
{
    // The first match wins, so the order is part of the result: MAC version 14 with radio revision
    // 0x51 has major 5 and gives 3, not the 5 that its MAC version alone would give.
    const ULONG v = c.mac_version, major = (c.radio5_rev >> 4) & 0xf;
    if (v == 9 || v == 10)
        return 4;
    if (v == 7 || v == 11)
        return 1;
    if (major >= 3 && major <= 6)
        return 3;
    if (v == 14 || v == 15)
        return 5;
    return 2;
}

bool asleep(sim_tessel *t, sim_chip *c)
{
    // Either of bits 16 and 17 in 0x4004 means asleep, so clearing both wakes the chip with no
    // delay, unless never_wakes holds it down.
    return t->never_wakes || (sim_chip_family_stored(c, 0x4004) & 0x30000) != 0;
}

void retune(sim_tessel *t, sim_chip *c)
{
    // The synthesizer word is split over two registers, with the low part in 0x989c and the high
    // part in a register that depends on the backend. The driver must have written 0x989c and the
    // band bit in 0xa200 before the high part.
    const ULONG high = sim_chip_family_stored(c, t->backend == 2 ? 0x98d0 : 0x98d8);
    const bool two = (sim_chip_family_stored(c, 0xa200) & 2) != 0;
    ULONG ref = 0;
    const USHORT mhz = sim_tessel_decode_synth(t->backend, sim_chip_family_stored(c, 0x989c), high, two, &ref);
    // A word that decodes to no channel leaves the last tuning and its counters untouched.
    if (mhz) {
        t->tuning.mhz = mhz;
        t->tuning.ref_code = ref;
        t->tuning.tunes++;
        if (mhz < 4800)
            t->tuning.tunes_2ghz++;
        else
            t->tuning.tunes_5ghz++;
    }
}

// The GPIO interrupt, level-triggered: while 0x4014 bit 15 enables it and
// the line in bits 12-14 reads the level of bit 16, the primary status
// shows bit 24.
constexpr ULONG ISR_GPIO = 0x01000000;
ULONG gpio_cause(const sim_tessel *t, sim_chip *c)
{
    const ULONG cr = sim_chip_family_stored(c, 0x4014);
    if (!(cr & (1u << 15)))
        return 0;
    const ULONG line = (cr >> 12) & 7, level = (cr >> 16) & 1;
    return ((t->gpio_in >> line) & 1) == level ? ISR_GPIO : 0;
}

// Called for register reads. True means *out is the answer; false leaves the register to the
// chip's ordinary handling. Some reads change state, since calibrations and probes complete when
// they are looked at.
bool fam_read(void *ctx, sim_chip *c, ULONG a, ULONG *out)
{
    auto *t = static_cast<sim_tessel *>(ctx);
    std::lock_guard<std::mutex> g(t->lock);
    t->reads++;
    // Tested before the registers so that a chip that is gone reads as all ones and no calibration
    // completes. The read is still counted.
    if (t->gone) {
        *out = 0xffffffff;
        return true;
    }
    const ULONG stored = sim_chip_family_stored(c, a);
    switch (a) {
    // Version 5 with revision 9 reads as 0x59.
    case 0x4020:
        *out = ((t->cfg.mac_version & 0xf) << 4) | (t->cfg.mac_rev & 0xf);
        return true;
    // The size field in bits 3-4 and the sleep flag in bit 16 are made up afresh on each read,
    // whatever is stored; a size field of 2 contributes 0x10.
    case 0x4010:
        *out = (stored & ~(0x18u | 0x10000u)) | ((t->cfg.eeprom_size_field & 3) << 3) |
               (asleep(t, c) ? 0x10000u : 0);
        return true;
    case 0x9818:
        *out = t->cfg.phy_rev;
        return true;
    // The value last written to 0x9800 chooses the radio: 0x4007 selects the 2 GHz revision,
    // anything else the 5 GHz one.
    case 0x9c00:
        *out = radio_readout(sim_chip_family_stored(c, 0x9800) == 0x4007 ? t->cfg.radio2_rev : t->cfg.radio5_rev);
        return true;
    // While reset_stuck is set, bits 0 and 1 never read as clear, so a wait for the reset to
    // finish runs to its limit.
    case 0x4000:
        *out = t->reset_stuck ? (stored | 3) : stored;
        return true;
    // Reads 1 only if bit 0 of 0x24 is set and a pending cause, GPIO included, is also enabled in
    // the mask at 0xa0.
    case 0x4008:
        *out = (sim_chip_family_stored(c, 0x24) & 1) &&
                       ((sim_chip_family_shared_read(c, 0x80) | gpio_cause(t, c)) & sim_chip_family_stored(c, 0xa0))
                   ? 1
                   : 0;
        return true;
    // The GPIO cause is added on each read and not stored, so acknowledging the status cannot
    // remove it while the line holds its level.
    case 0x80:
    case 0xc0:
        *out = sim_chip_family_shared_read(c, a) | gpio_cause(t, c);
        return true;
    case 0x401c:
        *out = t->gpio_in;
        return true;
    case 0x8174:
        *out = t->wake_status;
        return true;
    case EE_STS:
        *out = t->ee_status;
        return true;
    case EE_DATA:
        *out = t->ee_data;
        return true;
    case 0x9860: {
        // AGC (bit 0) and noise-floor (bit 1) calibrations finish as soon as they are looked at.
        const ULONG settle = 3u & ~t->cal_stuck;
        // A stuck bit is left out of settle, so it stays set and is not counted. With cal_stuck 2
        // the AGC bit still clears, but the noise-floor bit does not.
        if (stored & settle & 2)
            t->cals.nf++;
        // The cleared value is stored back, or the next read would count the same calibration
        // again.
        sim_chip_family_store(c, a, stored & ~settle);
        *out = stored & ~settle;
        return true;
    }
    case 0x9920:
        // Bit 16 requests the measurement and clears on the first read, which counts it once. With
        // iq_stuck it stays set for good.
        if ((stored & (1u << 16)) && !t->iq_stuck) {
            t->cals.iq++;
            sim_chip_family_store(c, a, stored & ~(1u << 16));
            *out = stored & ~(1u << 16);
        } else {
            *out = stored;
        }
        return true;
    // The offset picks the result: 0x9c14 is 4 bytes on, so it returns iq[1].
    case 0x9c10:
    case 0x9c14:
    case 0x9c18:
        *out = t->iq[(a - 0x9c10) / 4];
        return true;
    // The noise floor is a 9-bit two's complement number in bits 19-27: -96 is 0x1A0, which lands
    // as 0x0D000000.
    case 0x9864:
        *out = (stored & ~(0x1ffu << 19)) | ((static_cast<ULONG>(t->nf_dbm) & 0x1ff) << 19);
        return true;
    // Bit 0 echoes bit 0 of 0x997c, so a request made there is granted at once.
    case 0x9c20:
        *out = (stored & ~1u) | (sim_chip_family_stored(c, 0x997c) & 1);
        return true;
    case 0x9c24:
        *out = t->settle_stuck ? (stored | 0x10u) : (stored & ~0x10u);
        return true;
    case 0x9930:
        // Bit 15 arms a probe and the first read completes it: bits 15 and up are replaced by the
        // flags in bits 23-24 and the gain in bits 25-31. Gain 28 with flags 0 adds 0x38000000.
        // The result is stored, so later reads repeat it until bit 15 is written again.
        if (stored & 0x8000) {
            const ULONG v = (stored & 0x7fffu & ~0x8000u) | ((t->gain & 0x7f) << 25) | ((t->gain_flags & 3) << 23);
            sim_chip_family_store(c, a, v);
            t->cals.gain_probes++;
            *out = v;
        } else {
            *out = stored;
        }
        return true;
    default:
        break;
    }
    // This comes after the switch, so registers answered there are not affected. Flipping bit 0
    // makes a write followed by a read-back compare unequal.
    if (a == t->faulty && t->faulty_written) {
        *out = sim_chip_family_shared_read(c, a) ^ 1;
        return true;
    }
    return false;
}

// True means the write has been dealt with here, including one that is dropped because the chip is
// gone; false hands it to the chip.
bool fam_write(void *ctx, sim_chip *c, ULONG a, ULONG v)
{
    auto *t = static_cast<sim_tessel *>(ctx);
    std::lock_guard<std::mutex> g(t->lock);
    if (a == t->faulty)
        t->faulty_written = true;
    if (t->gone)
        return true;
    switch (a) {
    case EE_CMD: {
        // The word address has to be in EE_ADDR before the command is written, since the command
        // acts at once.
        const ULONG w = sim_chip_family_stored(c, EE_ADDR);
        // A stuck EEPROM shows status 0 after any command, so neither completion nor error is ever
        // reported.
        if (t->ee_stuck) {
            t->ee_status = 0;
        } else if (v == 1) {
            // Words past the end of the image read as 0xffff, the same value that fills the gap
            // when a write extends it.
            t->ee_data = w < t->eeprom.size() ? t->eeprom[w] : 0xffff;
            t->ee_status = 2;
        } else if (v == 2) {
            if (t->ee_write_error) {
                t->ee_status = 4;
            } else {
                if (w < 0x10000) {
                    // Writing word 100 to a 64-word image grows it to 101 words, with 64 to 99 set
                    // to 0xffff.
                    if (w >= t->eeprom.size())
                        t->eeprom.resize(w + 1, 0xffff);
                    // The word written comes from the stored register and not from ee_data, so a
                    // read command in between does not change what will be written.
                    t->eeprom[w] = static_cast<USHORT>(sim_chip_family_stored(c, EE_DATA));
                }
                t->ee_status = 8;
            }
        }
        sim_chip_family_store(c, a, v);
        return true;
    }
    case EE_DATA:
        sim_chip_family_store(c, a, v);
        t->ee_data = v;
        return true;
    case 0x4010:
        // The EEPROM-size field and the sleep flag are the chip's own.
        sim_chip_family_store(c, a, v & ~(0x18u | 0x10000u));
        return true;
    case 0x8020:
        // Bit 24 restarts the TSF; the register keeps what was written.
        if (v & (1u << 24)) {
            sim_chip_family_store(c, 0x8050, 0);
            sim_chip_family_store(c, 0x804c, 0);
        }
        sim_chip_family_store(c, a, v);
        return true;
    case 0x9800:
        // The radio read-out selects with 0x9800 as well; a table load
        // follows a chip reset (0x987c is the clock it selected).
        if (v == 7 && sim_chip_family_stored(c, 0xa200) != 0)
            t->tuning.table_loads++;
        sim_chip_family_store(c, a, v);
        return true;
    case 0x997c:
        if (v & 1)
            t->tuning.fast_changes++;
        sim_chip_family_store(c, a, v);
        return true;
    case 0x98d8:
    case 0x98d0:
        // The value is stored before retune runs, because retune reads it back from the register
        // store.
        sim_chip_family_store(c, a, v);
        // True for 0x98d0 with backend 2, or 0x98d8 with any other backend; a write to the
        // register the backend does not use is kept but tunes nothing.
        if ((a == 0x98d0) == (t->backend == 2))
            retune(t, c);
        return true;
    default:
        return false;
    }
}

USHORT fam_channel(void *ctx, sim_chip *)
{
    auto *t = static_cast<sim_tessel *>(ctx);
    std::lock_guard<std::mutex> g(t->lock);
    return t->tuning.mhz;
}

} // namespace

// Turns the two halves of a synthesizer word back into MHz. Returns 0 when the marker bits are
// missing or the number is no channel; ref_code may be null and is 0 unless the 5 GHz branch at
// the end sets it.
USHORT sim_tessel_decode_synth(ULONG backend, ULONG low, ULONG high, bool two_ghz, ULONG *ref_code)
{
    if (ref_code)
        *ref_code = 0;
    if (backend == 2) {
        const ULONG w = (low & 0xff) | (high & 0xff) << 8;
        if (!(w & 1) || !(w & 0x400))
            return 0;
        const ULONG r = reverse((w >> 2) & 0xff, 8);
        // Bit 1 chooses whether r counts single or double steps. Low 0xC3 with high 0x04 gives w
        // 0x4C3, r 12 and bit 1 set, so prog is 36 and the 5 GHz result is 5180.
        const LONG prog = ((w >> 1) & 1) ? static_cast<LONG>(r) + 24 : 2 * static_cast<LONG>(r) + 24;
        if (!two_ghz)
            return static_cast<USHORT>(5000 + 5 * prog);
        LONG ch;
        if (prog == 124)
            return 2484;
        if (prog == 116)
            ch = 1; // channels -6 to 1 share this word: only 1 is a channel anyone uses
        else if (prog >= 136 && prog <= 180 && (prog - 136) % 4 == 0)
            ch = 15 + (prog - 136) / 4;
        else
            ch = prog - 115;
        // A prog of 121 gives channel 6, which becomes 2407 + 30 = 2437 MHz; numbers outside -19
        // to 26 count as no tuning.
        if (ch < -19 || ch > 26)
            return 0;
        return static_cast<USHORT>(2407 + 5 * ch);
    }
    // These backends use a 15-bit word in which bits 0 and 12 must be set; the selector is in bits
    // 4-11, stored in reverse order.
    const ULONG w = (low & 0xff) | (high & 0x7f) << 8;
    if (!(w & 1) || !(w & 0x1000))
        return 0;
    const ULONG sel = reverse((w >> 4) & 0xff, 8);
    if (two_ghz) {
        // Backend 5 counts in single MHz, so selector 165 is 2437. The others count 5 MHz steps in
        // the upper six bits from one of two bases: selector 176 is 44 steps, and 2192 + 220 is
        // 2412.
        if (backend == 5)
            return static_cast<USHORT>(2272 + sel);
        return static_cast<USHORT>(((w >> 1) & 1 ? 2224 : 2192) + 5 * (sel >> 2));
    }
    const ULONG code = reverse((w >> 2) & 3, 2);
    if (ref_code)
        *ref_code = code;
    // With code 0 the selector counts 2.5 MHz steps, rounded down: 1 is 4802 and 3 is 4807, while
    // 0 is no channel. Any other code counts 5 MHz steps, so 76 is 5180.
    if (code == 0)
        return sel ? static_cast<USHORT>(4802 + (sel - 1) * 5 / 2) : 0;
    return static_cast<USHORT>(4800 + 5 * sel);
}

sim_tessel *sim_tessel_create(const sim_tessel_config &cfg, const std::vector<USHORT> &eeprom)
{
    auto *t = new sim_tessel();
    t->cfg = cfg;
    // The backend has to be known before the hooks are installed, since it decides which register
    // is named to the chip there.
    t->backend = backend_of(cfg);
    t->eeprom = eeprom;
    sim_chip_config cc;
    cc.mac_version = cfg.mac_version;
    cc.mac_rev = cfg.mac_rev;
    t->chip = sim_chip_create(cc);
    sim_chip_family f{t, fam_read, fam_write, fam_channel, {t->backend == 2 ? 0x98d0u : 0x98d8u, 0}};
    sim_chip_set_family(t->chip, &f);
    // Power-on: asleep until woken; no synthesizer delay programmed yet.
    sim_chip_set_reg(t->chip, 0x4004, 0x10000);
    sim_chip_set_reg(t->chip, 0x9914, 0);
    sim_chip_set_reg(t->chip, 0xa264, 0);
    return t;
}

void sim_tessel_destroy(sim_tessel *t)
{
    if (!t)
        return;
    // The chip goes first because its hooks hold t as their context.
    sim_chip_destroy(t->chip);
    delete t;
}

sim_chip *sim_tessel_chip(sim_tessel *t) { return t->chip; }

ULONG sim_tessel_backend(sim_tessel *t) { return t->backend; }

ULONG sim_tessel_read(sim_tessel *t, ULONG address) { return sim_chip_read(t->chip, address); }

void sim_tessel_write(sim_tessel *t, ULONG address, ULONG value) { sim_chip_write(t->chip, address, value); }

// The ctx must be the sim_tessel itself. A read fills *value; a write leaves it as it was.
void sim_tessel_reg_hook(void *ctx, ULONG addr, ULONG *value, bool write)
{
    auto *t = static_cast<sim_tessel *>(ctx);
    if (write)
        sim_tessel_write(t, addr, *value);
    else
        *value = sim_tessel_read(t, addr);
}

// Generates one setter per knob. A setter only changes the field under the lock; the effect shows
// at the next register access that consults it.
#define KNOB(name, field, type)                              \
    void name(sim_tessel *t, type v)                         \
    {                                                        \
        std::lock_guard<std::mutex> g(t->lock);              \
        t->field = v;                                        \
    }
KNOB(sim_tessel_set_never_wakes, never_wakes, bool)
KNOB(sim_tessel_set_reset_stuck, reset_stuck, bool)
KNOB(sim_tessel_set_faulty_register, faulty, ULONG)
KNOB(sim_tessel_set_eeprom_stuck, ee_stuck, bool)
KNOB(sim_tessel_set_eeprom_write_error, ee_write_error, bool)
KNOB(sim_tessel_set_gone, gone, bool)
KNOB(sim_tessel_set_wake_status, wake_status, ULONG)
KNOB(sim_tessel_set_settle_stuck, settle_stuck, bool)
KNOB(sim_tessel_set_noise_floor, nf_dbm, LONG)
#undef KNOB

void sim_tessel_set_iq_results(sim_tessel *t, ULONG i_power, ULONG q_power, ULONG correlation)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->iq[0] = i_power;
    t->iq[1] = q_power;
    t->iq[2] = correlation;
}

void sim_tessel_set_gain_probe(sim_tessel *t, ULONG gain, ULONG flags)
{
    // The values are masked to 7 and 2 bits when a probe is read, so a larger gain loses its upper
    // bits. A result already delivered does not change.
    std::lock_guard<std::mutex> g(t->lock);
    t->gain = gain;
    t->gain_flags = flags;
}

void sim_tessel_set_cal_stuck(sim_tessel *t, ULONG bits_9860, bool iq)
{
    // Takes bits of 0x9860, 1 for AGC and 2 for noise floor; 0 lets both finish again.
    std::lock_guard<std::mutex> g(t->lock);
    t->cal_stuck = bits_9860;
    t->iq_stuck = iq;
}

void sim_tessel_set_phy_noise(sim_tessel *t, ULONG ofdm_per_s, ULONG cck_per_s)
{
    sim_chip_set_phy_noise(t->chip, ofdm_per_s, cck_per_s);
}

void sim_tessel_raise(sim_tessel *t, ULONG r, ULONG bits) { sim_chip_raise(t->chip, r, bits); }

void sim_tessel_set_gpio_input(sim_tessel *t, ULONG line, int level)
{
    std::lock_guard<std::mutex> g(t->lock);
    if (line >= 32)
        return;
    if (level)
        t->gpio_in |= 1u << line;
    else
        t->gpio_in &= ~(1u << line);
}

ULONG sim_tessel_reg(sim_tessel *t, ULONG address) { return sim_chip_reg(t->chip, address); }

void sim_tessel_set_reg(sim_tessel *t, ULONG address, ULONG value) { sim_chip_set_reg(t->chip, address, value); }

std::vector<std::pair<ULONG, ULONG>> sim_tessel_writes(sim_tessel *t) { return sim_chip_writes(t->chip); }

std::vector<std::pair<ULONG, ULONG>> sim_tessel_writes_in(sim_tessel *t, ULONG first, ULONG last)
{
    std::vector<std::pair<ULONG, ULONG>> out;
    // Both bounds are inclusive, and the matches keep the order of the chip's log.
    for (const auto &w : sim_chip_writes(t->chip))
        if (w.first >= first && w.first <= last)
            out.push_back(w);
    return out;
}

void sim_tessel_clear_log(sim_tessel *t) { sim_chip_clear_log(t->chip); }

ULONG sim_tessel_reads(sim_tessel *t)
{
    std::lock_guard<std::mutex> g(t->lock);
    return t->reads;
}

std::vector<USHORT> sim_tessel_eeprom(sim_tessel *t)
{
    // Returns a copy, which includes the words that EEPROM write commands have changed or
    // appended.
    std::lock_guard<std::mutex> g(t->lock);
    return t->eeprom;
}

sim_tessel_tuning sim_tessel_tuned(sim_tessel *t)
{
    std::lock_guard<std::mutex> g(t->lock);
    return t->tuning;
}

sim_tessel_cal_counts sim_tessel_cals(sim_tessel *t)
{
    std::lock_guard<std::mutex> g(t->lock);
    return t->cals;
}
