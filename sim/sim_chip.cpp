// The simulated chip's register model.
#include "sim/sim_chip.h"
#include <map>
#include <mutex>

namespace {

// Per-version chip data of the simulated silicon (our own values).
struct chip_data {
    ULONG mac_version;
    USHORT phy_rev;
    UCHAR analog_rev; // as the hardware layer decodes it
};
const chip_data g_chip_data[] = {
    {12, 0x0041, 0xc0}, {13, 0x0042, 0xc0}, {64, 0x0061, 0xd0}, {128, 0x0081, 0xd0},
    {192, 0x00c1, 0xe0}, {320, 0x0141, 0xe0}, {384, 0x0181, 0xf0},
};

constexpr ULONG REG_RESET = 0x7000;
constexpr ULONG REG_PWR_ON = 0x7040;
constexpr ULONG REG_PWR_STATUS = 0x7044;
constexpr ULONG REG_PWR_WAKE = 0x704c;
constexpr ULONG REG_REVISION = 0x4020;
constexpr ULONG REG_GPIO_IN = 0x4048;
constexpr ULONG REG_GPIO2_IN = 0x52004;
constexpr ULONG REG_PHY_REV = 0x9818;
constexpr ULONG REG_ANALOG = 0x9c00;
constexpr ULONG REG_EE_STATUS = 0x407c;
constexpr ULONG EE_WINDOW = 0x2000;
constexpr ULONG EE_WINDOW_END = 0x4000;
constexpr ULONG EE_READ_BUSY = 0x10000;
constexpr ULONG EE_WRITE_BUSY = 0x20000;

UCHAR reverse8(UCHAR v)
{
    UCHAR r = 0;
    for (int i = 0; i < 8; i++, v >>= 1)
        r = static_cast<UCHAR>((r << 1) | (v & 1));
    return r;
}

} // namespace

struct sim_chip {
    std::mutex lock;
    sim_chip_config cfg;
    USHORT phy_rev = 0;
    UCHAR analog_rev = 0;
    std::map<ULONG, ULONG> regs;
    std::map<ULONG, ULONG> reads;
    std::vector<std::pair<ULONG, ULONG>> writes;
    std::vector<USHORT> eeprom = std::vector<USHORT>(2048, 0xffff);
    ULONG ee_latch = 0;
    int ee_busy_polls = 2;
    int ee_busy_left = 0;
    ULONG ee_busy_bit = 0;
    ULONG ee_writes = 0;
    ULONG gpio_in = 0;
    bool never_on = false;
    bool never_awake = false;
    bool reset_stuck = false;

    ULONG stored(ULONG a) const
    {
        auto it = regs.find(a);
        return it == regs.end() ? 0 : it->second;
    }

    ULONG revision() const
    {
        if (cfg.revision_raw)
            return cfg.revision_raw;
        ULONG v = cfg.mac_version;
        if (v < 16)
            return (v << 4) | (cfg.mac_rev & 7);
        return ((v << 12) & 0xfffc0000u) | ((cfg.mac_rev & 0xf) << 8) | (cfg.host_if ? 0 : 0x2000) | 0xff;
    }

    ULONG power_status() const
    {
        if (never_on || !(stored(REG_PWR_ON) & 1))
            return 1;
        if ((stored(REG_PWR_WAKE) & 1) && !never_awake)
            return 2;
        return 3;
    }

    ULONG gpio_field_start() const
    {
        ULONG v = cfg.mac_version;
        return v == 320 ? 16 : v >= 384 ? 11 : v >= 192 ? 12 : v < 128 ? 14 : 10;
    }

    ULONG read(ULONG a)
    {
        reads[a]++;
        if (a >= EE_WINDOW && a < EE_WINDOW_END) {
            ULONG w = (a - EE_WINDOW) / 4;
            ee_latch = w < eeprom.size() ? eeprom[w] : 0xffff;
            ee_busy_left = ee_busy_polls;
            ee_busy_bit = EE_READ_BUSY;
            return 0;
        }
        switch (a) {
        case REG_REVISION:
            return revision();
        case REG_PWR_STATUS:
            return (stored(a) & ~0xfu) | power_status();
        case REG_RESET:
            return reset_stuck ? stored(a) | 3 : stored(a);
        case REG_PHY_REV:
            return phy_rev;
        case REG_ANALOG: {
            // The hardware layer swaps the top byte's nibbles and reverses its bits.
            UCHAR s = reverse8(analog_rev);
            UCHAR top = static_cast<UCHAR>((s << 4) | (s >> 4));
            return ULONG(top) << 24;
        }
        case REG_EE_STATUS:
            if (ee_busy_left < 0 || ee_busy_left > 0) {
                if (ee_busy_left > 0)
                    ee_busy_left--;
                return ee_busy_bit;
            }
            return ee_latch & 0xffff;
        case REG_GPIO_IN: {
            ULONG start = gpio_field_start();
            ULONG width = cfg.mac_version == 320 ? 16 : 32 - start;
            ULONG mask = (width >= 32 ? 0xffffffffu : ((1u << width) - 1)) << start;
            return (stored(a) & ~mask) | ((gpio_in << start) & mask);
        }
        case REG_GPIO2_IN:
            return ~gpio_in & 0xffff;
        default:
            return stored(a);
        }
    }

    void write(ULONG a, ULONG v)
    {
        writes.emplace_back(a, v);
        if (a >= EE_WINDOW && a < EE_WINDOW_END) {
            ULONG w = (a - EE_WINDOW) / 4;
            if (w < eeprom.size())
                eeprom[w] = static_cast<USHORT>(v);
            ee_writes++;
            ee_latch = v & 0xffff;
            ee_busy_left = ee_busy_polls;
            ee_busy_bit = EE_WRITE_BUSY;
            return;
        }
        regs[a] = v;
    }
};

sim_chip *sim_chip_create(const sim_chip_config &cfg)
{
    auto *c = new sim_chip;
    c->cfg = cfg;
    const chip_data *d = &g_chip_data[3];
    for (const chip_data &e : g_chip_data)
        if (e.mac_version == cfg.mac_version)
            d = &e;
    c->phy_rev = cfg.phy_rev >= 0 ? static_cast<USHORT>(cfg.phy_rev) : d->phy_rev;
    c->analog_rev = cfg.analog_rev >= 0 ? static_cast<UCHAR>(cfg.analog_rev) : d->analog_rev;
    return c;
}

void sim_chip_destroy(sim_chip *chip) { delete chip; }

ULONG sim_chip_read(sim_chip *c, ULONG a)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->read(a);
}

void sim_chip_write(sim_chip *c, ULONG a, ULONG v)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->write(a, v);
}

sim_chip_io sim_chip_get_io(sim_chip *chip)
{
    return sim_chip_io{chip,
                       [](void *ctx, ULONG a) { return sim_chip_read(static_cast<sim_chip *>(ctx), a); },
                       [](void *ctx, ULONG a, ULONG v) { sim_chip_write(static_cast<sim_chip *>(ctx), a, v); }};
}

void sim_chip_load_eeprom(sim_chip *c, const std::vector<USHORT> &words)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->eeprom = words;
}

std::vector<USHORT> sim_chip_eeprom(sim_chip *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->eeprom;
}

void sim_chip_set_eeprom_busy(sim_chip *c, int polls)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->ee_busy_polls = polls;
}

void sim_chip_set_gpio_input(sim_chip *c, ULONG pin, int level)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (pin >= 32)
        return;
    if (level)
        c->gpio_in |= 1u << pin;
    else
        c->gpio_in &= ~(1u << pin);
}

void sim_chip_set_power_fault(sim_chip *c, bool never_powers_on, bool never_wakes)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->never_on = never_powers_on;
    c->never_awake = never_wakes;
}

void sim_chip_set_reset_stuck(sim_chip *c, bool stuck)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->reset_stuck = stuck;
}

ULONG sim_chip_reg(sim_chip *c, ULONG a)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->stored(a);
}

void sim_chip_set_reg(sim_chip *c, ULONG a, ULONG v)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->regs[a] = v;
}

ULONG sim_chip_reads_of(sim_chip *c, ULONG a)
{
    std::lock_guard<std::mutex> g(c->lock);
    auto it = c->reads.find(a);
    return it == c->reads.end() ? 0 : it->second;
}

std::vector<std::pair<ULONG, ULONG>> sim_chip_writes(sim_chip *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->writes;
}

ULONG sim_chip_eeprom_writes(sim_chip *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->ee_writes;
}

void sim_chip_clear_log(sim_chip *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->reads.clear();
    c->writes.clear();
}
