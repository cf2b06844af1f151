// The simulated legacy-family chip: see sim_tessel.h.
#include "sim/sim_tessel.h"
#include <map>
#include <mutex>

struct sim_tessel {
    std::mutex lock;
    sim_tessel_config cfg;
    std::vector<USHORT> eeprom;
    std::map<ULONG, ULONG> regs;
    std::vector<std::pair<ULONG, ULONG>> log;
    ULONG reads = 0;
    bool never_wakes = false, reset_stuck = false, ee_stuck = false, ee_write_error = false, gone = false;
    ULONG faulty = 0;
    bool faulty_written = false;
    ULONG ee_status = 0, ee_data = 0;
    ULONG gpio_in = 0;
    ULONG wake_status = 0;
};

namespace {

constexpr ULONG EE_ADDR = 0x6000, EE_DATA = 0x6004, EE_CMD = 0x6008, EE_STS = 0x600c;

ULONG reg(sim_tessel *c, ULONG a)
{
    auto it = c->regs.find(a);
    return it == c->regs.end() ? 0 : it->second;
}

ULONG reverse8(ULONG v)
{
    ULONG r = 0;
    for (int i = 0; i < 8; i++)
        r |= ((v >> i) & 1) << (7 - i);
    return r;
}

// The radio's revision as the serial read-out shows it: nibbles swapped
// after a bit reversal, in bits 24-31.
ULONG radio_readout(ULONG rev)
{
    ULONG b = reverse8(rev & 0xff);
    return (((b >> 4) & 0xf) | ((b << 4) & 0xf0)) << 24;
}

bool asleep(sim_tessel *c) { return c->never_wakes || (reg(c, 0x4004) & 0x30000) != 0; }

ULONG read_locked(sim_tessel *c, ULONG a)
{
    c->reads++;
    if (c->gone)
        return 0xffffffff;
    switch (a) {
    case 0x4020:
        return ((c->cfg.mac_version & 0xf) << 4) | (c->cfg.mac_rev & 0xf);
    case 0x4010:
        return (reg(c, a) & ~(0x18u | 0x10000u)) | ((c->cfg.eeprom_size_field & 3) << 3) |
               (asleep(c) ? 0x10000u : 0);
    case 0x9818:
        return c->cfg.phy_rev;
    case 0x9c00:
        return radio_readout(reg(c, 0x9800) == 0x4007 ? c->cfg.radio2_rev : c->cfg.radio5_rev);
    case 0x4000:
        return c->reset_stuck ? (reg(c, a) | 3) : reg(c, a);
    case 0x4008:
        return (reg(c, 0x24) & 1) && (read_locked(c, 0x80) & reg(c, 0xa0)) ? 1 : 0;
    case 0x401c:
        return c->gpio_in;
    case 0x80: {
        // The primary status also shows the secondary registers' summaries.
        ULONG v = reg(c, a);
        const ULONG s0 = reg(c, 0x84), s1 = reg(c, 0x88);
        if (s0 & 0x3ff)
            v |= 1u << 6;
        if (s0 & 0x3ff0000)
            v |= 1u << 8;
        if (s1 & 0x3ff)
            v |= 1u << 7;
        if (s1 & 0x3ff0000)
            v |= 1u << 10;
        if (reg(c, 0x8c))
            v |= 1u << 23;
        return v;
    }
    case 0x8174:
        return c->wake_status;
    case EE_STS:
        return c->ee_status;
    case EE_DATA:
        return c->ee_data;
    default:
        break;
    }
    ULONG v = reg(c, a);
    return a == c->faulty && c->faulty_written ? v ^ 1 : v;
}

void write_locked(sim_tessel *c, ULONG a, ULONG v)
{
    c->log.emplace_back(a, v);
    if (a == c->faulty)
        c->faulty_written = true;
    if (c->gone)
        return;
    switch (a) {
    case 0x80:
    case 0x84:
    case 0x88:
    case 0x8c:
        // Write one to clear.
        c->regs[a] = reg(c, a) & ~v;
        return;
    case EE_CMD: {
        const ULONG w = reg(c, EE_ADDR);
        if (c->ee_stuck) {
            c->ee_status = 0;
        } else if (v == 1) {
            c->ee_data = w < c->eeprom.size() ? c->eeprom[w] : 0xffff;
            c->ee_status = 2;
        } else if (v == 2) {
            if (c->ee_write_error) {
                c->ee_status = 4;
            } else {
                if (w < 0x10000) {
                    if (w >= c->eeprom.size())
                        c->eeprom.resize(w + 1, 0xffff);
                    c->eeprom[w] = static_cast<USHORT>(reg(c, EE_DATA));
                }
                c->ee_status = 8;
            }
        }
        c->regs[a] = v;
        return;
    }
    case EE_DATA:
        c->regs[a] = v;
        c->ee_data = v;
        return;
    case 0x4010:
        // The EEPROM-size field and the sleep flag are the chip's own.
        c->regs[a] = v & ~(0x18u | 0x10000u);
        return;
    default:
        c->regs[a] = v;
        return;
    }
}

} // namespace

sim_tessel *sim_tessel_create(const sim_tessel_config &cfg, const std::vector<USHORT> &eeprom)
{
    auto *c = new sim_tessel();
    c->cfg = cfg;
    c->eeprom = eeprom;
    // Power-on: asleep until woken.
    c->regs[0x4004] = 0x10000;
    return c;
}

void sim_tessel_destroy(sim_tessel *chip) { delete chip; }

ULONG sim_tessel_read(sim_tessel *chip, ULONG address)
{
    std::lock_guard<std::mutex> g(chip->lock);
    return read_locked(chip, address);
}

void sim_tessel_write(sim_tessel *chip, ULONG address, ULONG value)
{
    std::lock_guard<std::mutex> g(chip->lock);
    write_locked(chip, address, value);
}

void sim_tessel_reg_hook(void *ctx, ULONG addr, ULONG *value, bool write)
{
    auto *chip = static_cast<sim_tessel *>(ctx);
    if (write)
        sim_tessel_write(chip, addr, *value);
    else
        *value = sim_tessel_read(chip, addr);
}

#define KNOB(name, field, type)                              \
    void name(sim_tessel *chip, type v)                      \
    {                                                        \
        std::lock_guard<std::mutex> g(chip->lock);           \
        chip->field = v;                                     \
    }
KNOB(sim_tessel_set_never_wakes, never_wakes, bool)
KNOB(sim_tessel_set_reset_stuck, reset_stuck, bool)
KNOB(sim_tessel_set_faulty_register, faulty, ULONG)
KNOB(sim_tessel_set_eeprom_stuck, ee_stuck, bool)
KNOB(sim_tessel_set_eeprom_write_error, ee_write_error, bool)
KNOB(sim_tessel_set_gone, gone, bool)
KNOB(sim_tessel_set_wake_status, wake_status, ULONG)
#undef KNOB

void sim_tessel_raise(sim_tessel *chip, ULONG r, ULONG bits)
{
    std::lock_guard<std::mutex> g(chip->lock);
    chip->regs[r] = reg(chip, r) | bits;
}

void sim_tessel_set_gpio_input(sim_tessel *chip, ULONG line, int level)
{
    std::lock_guard<std::mutex> g(chip->lock);
    if (line >= 32)
        return;
    if (level)
        chip->gpio_in |= 1u << line;
    else
        chip->gpio_in &= ~(1u << line);
}

ULONG sim_tessel_reg(sim_tessel *chip, ULONG address)
{
    std::lock_guard<std::mutex> g(chip->lock);
    return reg(chip, address);
}

void sim_tessel_set_reg(sim_tessel *chip, ULONG address, ULONG value)
{
    std::lock_guard<std::mutex> g(chip->lock);
    chip->regs[address] = value;
}

std::vector<std::pair<ULONG, ULONG>> sim_tessel_writes(sim_tessel *chip)
{
    std::lock_guard<std::mutex> g(chip->lock);
    return chip->log;
}

std::vector<std::pair<ULONG, ULONG>> sim_tessel_writes_in(sim_tessel *chip, ULONG first, ULONG last)
{
    std::lock_guard<std::mutex> g(chip->lock);
    std::vector<std::pair<ULONG, ULONG>> out;
    for (const auto &w : chip->log)
        if (w.first >= first && w.first <= last)
            out.push_back(w);
    return out;
}

void sim_tessel_clear_log(sim_tessel *chip)
{
    std::lock_guard<std::mutex> g(chip->lock);
    chip->log.clear();
}

ULONG sim_tessel_reads(sim_tessel *chip)
{
    std::lock_guard<std::mutex> g(chip->lock);
    return chip->reads;
}

std::vector<USHORT> sim_tessel_eeprom(sim_tessel *chip)
{
    std::lock_guard<std::mutex> g(chip->lock);
    return chip->eeprom;
}
