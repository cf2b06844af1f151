// The simulated chip's register model.
#include "sim/sim_chip.h"
#include <map>
#include <mutex>
#include <unordered_map>
#include "platform/control.h"
#include "sim/sim_target_chan.h"

namespace {

// Per-version chip data of the simulated silicon (our own values).
struct chip_data {
    ULONG mac_version;
    USHORT phy_rev;
    UCHAR analog_rev; // as the hardware layer decodes it
};
// sim_chip_create starts from the fourth entry (mac_version 128) and uses it for a version not
// listed here, so reordering the table changes that default.
const chip_data g_chip_data[] = {
    {12, 0x0041, 0xc0}, {13, 0x0042, 0xc0}, {64, 0x0061, 0xd0}, {128, 0x0081, 0xd0},
    {192, 0x00c1, 0xe0}, {320, 0x0141, 0xe0}, {384, 0x0181, 0xf0},
};

constexpr ULONG REG_RESET = 0x7000;
constexpr ULONG REG_PWR_ON = 0x7040;
constexpr ULONG REG_SPECTRAL = 0x9910;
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
constexpr ULONG EE_WRITE_PROTECT = 0x8; // 0x4048
constexpr ULONG REG_TSF_LO = 0x804c;
constexpr ULONG REG_TSF_HI = 0x8050;
constexpr ULONG REG_TSF_CTL = 0x8020;
constexpr ULONG TSF_RESET = 1u << 24;
constexpr ULONG REG_ASYNC = 0x4038;
constexpr ULONG REG_PRIMARY = 0x80;
constexpr ULONG REG_SECONDARY = 0x8c;
constexpr ULONG REG_TIMER = 0x98;
constexpr ULONG REG_IER = 0x24;
constexpr ULONG REG_ASYNC_ENABLE = 0x403c;
constexpr ULONG KC_BASE = 0x8800;
// The cycle counters advance 44 per microsecond at a share of 100 percent.
constexpr ULONGLONG CYCLES_PER_US = 44;
constexpr ULONG REG_CR = 0x0008;
constexpr ULONG CR_RXE = 0x4, CR_RXD = 0x20;
constexpr ULONG REG_TXE = 0x840;
constexpr ULONG REG_TXD = 0x880;
constexpr ULONG REG_TXQ_PENDING = 0xa00;
constexpr ULONG REG_OBS = 0x806c;
constexpr ULONG REG_PHYERR_OFDM = 0x812c;
constexpr ULONG REG_PHYERR_CCK = 0x8134;

// Registers whose bits the host clears by writing them back.
bool write_one_to_clear(ULONG a)
{
    // Storing a value here from the host clears bits, so setting one has to bypass write(), as
    // sim_chip_raise and sim_chip_set_reg do.
    switch (a) {
    case 0x4038:
    case 0x4028:
    case 0x80:
    case 0x8c:
    case 0x98:
    case 0x84:
    case 0x88:
        return true;
    default:
        return false;
    }
}

// The read-and-clear copies of the status registers.
ULONG read_clear_source(ULONG a)
{
    // 0 stands for "not a read-and-clear address"; callers test the result as a condition, so no
    // source register may have address 0.
    switch (a) {
    case 0xc0:
        return 0x80;
    case 0xc4:
        return 0x84;
    case 0xc8:
        return 0x88;
    case 0xd8:
        return 0x98;
    default:
        return 0;
    }
}

// The cycle counters and their share of the clock.
constexpr ULONG CYCLE_REGS[5] = {0x80ec, 0x80f0, 0x80f4, 0x80f8, 0x8328};
// Index 0 is a valid result, so callers compare with >= 0 instead of testing for nonzero.
int cycle_index(ULONG a)
{
    for (int i = 0; i < 5; i++)
        if (CYCLE_REGS[i] == a)
            return i;
    return -1;
}

// Writes the low n bytes of v, lowest first. n must not exceed 4, since the shift would otherwise
// reach the width of ULONG.
void put_le(UCHAR *p, ULONG v, int n)
{
    for (int i = 0; i < n; i++)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
}

// Sixteen bytes from five key-cache words: 4, 2, 4, 2 and 4 bytes.
void key_bytes(UCHAR *out, const ULONG w[5])
{
    // The upper halves of w[1] and w[3] are ignored; the offsets 0, 4, 6, 10 and 12 leave no gap
    // in the sixteen bytes.
    put_le(out, w[0], 4);
    put_le(out + 4, w[1], 2);
    put_le(out + 6, w[2], 4);
    put_le(out + 10, w[3], 2);
    put_le(out + 12, w[4], 4);
}

UCHAR reverse8(UCHAR v)
{
    // The lowest bit of v enters r first and is pushed to the top: 0xd0 becomes 0x0b.
    UCHAR r = 0;
    for (int i = 0; i < 8; i++, v >>= 1)
        r = static_cast<UCHAR>((r << 1) | (v & 1));
    return r;
}

} // namespace

struct sim_chip {
    // Guards all the state below. The member functions expect it to be held and never take it
    // themselves; it is not recursive, so code called from them must not go back through the
    // locking sim_chip_ functions.
    std::mutex lock;
    sim_chip_config cfg;
    USHORT phy_rev = 0;
    UCHAR analog_rev = 0;
    // Looked up on every register access and never walked in order.
    std::unordered_map<ULONG, ULONG> regs;
    // Host reads per address, counted by read() alone and also while logging is off.
    std::unordered_map<ULONG, ULONG> reads;
    std::vector<std::pair<ULONG, ULONG>> writes;
    std::vector<sim_chip_tune> tunes;
    bool logging = true; // register writes and tunes kept
    USHORT tuned_mhz = 0;
    std::vector<USHORT> eeprom = std::vector<USHORT>(2048, 0xffff);
    // The word last read from or written to the EEPROM window; the status register hands it out
    // once the busy polls are used up.
    ULONG ee_latch = 0;
    // An EEPROM that answers at once: a bring-up reads some 1,800 words,
    // and every busy poll is one more WMI round trip for each of them.
    int ee_busy_polls = 0;
    // Polls of the status register that still report busy. A negative count is never decremented,
    // so the EEPROM then stays busy for good.
    int ee_busy_left = 0;
    ULONG ee_busy_bit = 0;
    ULONG ee_writes = 0;
    ULONG gpio_in = 0;
    bool never_on = false;
    bool never_awake = false;
    bool reset_stuck = false;
    // While set, each host read gives 0xffffffff; writes still reach the register model.
    bool gone = false;
    // The TSF: its value at tsf_t0 (platform microseconds).
    ULONGLONG tsf_base = 0, tsf_t0 = 0;
    // The cycle counters: value at their t0, and share of the clock in percent.
    ULONG cyc_base[5] = {};
    ULONGLONG cyc_t0[5] = {};
    ULONG cyc_pct[5] = {0, 0, 0, 100, 0};
    // Baseband calibration and noise floor.
    ULONG cal_stuck = 0;
    // Entries 0 to 2 show in 0x9864 of chains 0 to 2, entries 3 to 5 in 0x99bc of the same chains.
    LONG nf[6] = {-105, -105, -105, -105, -105, -105};
    // One row per chain, read at 0x9c10 to 0x9c1c of that chain. 0xffffff38 and 0xffffff9c are
    // -200 and -100 as signed words.
    ULONG cal_res[3][4] = {{4000, 3800, 0xffffff38u, 3900}, {4100, 3900, 0xffffff9cu, 4000}, {4200, 4000, 50, 4100}};
    ULONG pa_target = 0x2a;

    // Transmit queues: how each holds its frames, stop requests and their time.
    int txq_hold[10] = {};
    ULONGLONG txq_stop_at[10] = {};
    // One bit per queue, as last written to REG_TXD; a bit stays in force until a later write
    // leaves it out.
    ULONG txq_stop_req = 0;
    ULONGLONG tx_stop_delay_us = 0;
    bool rx_dma_stuck = false;
    bool rx_abort_stuck = false;
    // PHY-error counters: value at their t0, and errors per second of noise.
    ULONG phy_base[2] = {};
    ULONGLONG phy_t0[2] = {};
    ULONG phy_rate[2] = {};
    // Address to XOR mask: the stored value changes by the mask after each host read that gets to
    // it.
    std::map<ULONG, ULONG> jitter;
    sim_chip_family family{};
    bool has_family = false;

    // Nothing ticks: the value is worked out from the platform clock at each call, so it advances
    // between reads without a timer.
    ULONGLONG tsf() const { return tsf_base + (plat_clock_now_us() - tsf_t0); }
    void set_tsf(ULONGLONG v)
    {
        tsf_base = v;
        tsf_t0 = plat_clock_now_us();
    }
    // The share scales the elapsed clock: 1000 us at 50 percent adds 1000 * 44 * 50 / 100 = 22000.
    // The product is 64 bits wide and the result is cut to 32, so the counter wraps.
    ULONG cycles(int i) const
    {
        ULONGLONG dt = plat_clock_now_us() - cyc_t0[i];
        return static_cast<ULONG>(cyc_base[i] + dt * CYCLES_PER_US * cyc_pct[i] / 100);
    }
    void set_cycles(int i, ULONG v)
    {
        cyc_base[i] = v;
        cyc_t0[i] = plat_clock_now_us();
    }

    int phy_index(ULONG a) const { return a == REG_PHYERR_OFDM ? 0 : a == REG_PHYERR_CCK ? 1 : -1; }
    // Errors grow linearly with time: at 200 per second, 500000 us add 100. The division rounds
    // down, so a low rate shows nothing until a whole error has built up.
    ULONG phy_count(int i) const
    {
        ULONGLONG dt = plat_clock_now_us() - phy_t0[i];
        return static_cast<ULONG>(phy_base[i] + dt * phy_rate[i] / 1000000);
    }
    void set_phy_count(int i, ULONG v)
    {
        phy_base[i] = v;
        phy_t0[i] = plat_clock_now_us();
    }

    // A stopped queue gives up its frames once the stop has had its time,
    // unless it is held (until a quiet period, or for good).
    void settle_tx()
    {
        // Bit 22 of 0x8048 is the quiet period that releases queues in SIM_TXQ_HELD_UNTIL_QUIET.
        bool quiet = (stored(0x8048) & (1u << 22)) != 0;
        for (ULONG q = 0; q < 10; q++) {
            // Runs only when the host writes REG_TXD or reads the enable or pending registers, so
            // a delay that ends in between takes effect at the next such access. With a delay of 0
            // the queue is already empty when the REG_TXD write returns.
            if (!(txq_stop_req & (1u << q)) || plat_clock_now_us() < txq_stop_at[q] + tx_stop_delay_us)
                continue;
            if (txq_hold[q] == SIM_TXQ_HELD || (txq_hold[q] == SIM_TXQ_HELD_UNTIL_QUIET && !quiet))
                continue;
            // The pending count and the enable bit go together, so the host cannot see a queue
            // that is enabled but already stopped.
            regs[REG_TXQ_PENDING + 4 * q] = 0;
            regs[REG_TXE] = stored(REG_TXE) & ~(1u << q);
        }
    }

    // The primary status shows the secondary, timer and transmit status
    // registers as summary bits (transmit: one per half of 0x84 and 0x88).
    ULONG primary() const
    {
        // The summary bits are computed on each call and not stored, so clearing 0x80 does not
        // remove them; they go when the register behind them is cleared. Bit 0 set in 0x84, for
        // instance, shows as 0x40 here until the host writes that bit back to 0x84 or reads 0xc4.
        ULONG s = stored(REG_PRIMARY);
        if (stored(REG_SECONDARY))
            s |= 1u << 23;
        if (stored(REG_TIMER))
            s |= 1u << 28;
        ULONG t0 = stored(0x84), t1 = stored(0x88);
        if (t0 & 0x3ff)
            s |= 0x40;
        if (t0 & 0x3ff0000)
            s |= 0x100;
        if (t1 & 0x3ff)
            s |= 0x80;
        if (t1 & 0x3ff0000)
            s |= 0x400;
        return s;
    }

    // The MAC's interrupt reaches the host interface (bit 1 of 0x4038) only
    // while the global enable 0x24 and the asynchronous enable 0x403c let it.
    bool mac_line() const
    {
        // Uses primary() and not the stored word, so a cause present only in the secondary, timer
        // or transmit registers raises the line too.
        return primary() != 0 && (stored(REG_IER) & 1) && (stored(REG_ASYNC_ENABLE) & 2);
    }

    // The GPIO interrupt is level-triggered: a pin whose bit 18 + pin is
    // enabled in 0x403c shows that bit in 0x4038 while its input is at the
    // armed level (0 when its bit of 0x4050 is set, else 1).
    ULONG gpio_causes() const
    {
        // Shifting by 18 leaves fourteen enable bits, which is why the loop ends at pin 13.
        const ULONG enabled = stored(REG_ASYNC_ENABLE) >> 18, low = stored(0x4050);
        ULONG out = 0;
        for (ULONG pin = 0; pin < 14; ++pin)
            if ((enabled >> pin) & 1) {
                // Example: with pin 2 enabled and bit 2 of 0x4050 set, the armed level is 0, so a
                // low input gives 1 << 20 and a high one gives nothing.
                const ULONG level = (gpio_in >> pin) & 1, armed = ((low >> pin) & 1) ? 0 : 1;
                if (level == armed)
                    out |= 1u << (18 + pin);
            }
        return out;
    }

    // A plain store, with the registers that run on their own rebased.
    void store(ULONG a, ULONG v)
    {
        // Registers computed from the clock never enter regs; a value put there would not be seen
        // by their read paths. Writing one restarts its counting from v now.
        if (int i = phy_index(a); i >= 0) {
            set_phy_count(i, v);
            return;
        }
        int c = cycle_index(a);
        if (c >= 0) {
            set_cycles(c, v);
            return;
        }
        if (a == REG_TSF_LO) {
            // Replaces one half and keeps the other as the running clock has it at this moment, so
            // a 64-bit value takes two stores and time passes between them.
            set_tsf((tsf() & ~0xffffffffull) | v);
            return;
        }
        if (a == REG_TSF_HI) {
            set_tsf((tsf() & 0xffffffffull) | (ULONGLONG(v) << 32));
            return;
        }
        regs[a] = v;
    }

    ULONG stored(ULONG a) const
    {
        // find and not operator[], so that looking at a register does not create it:
        // sim_chip_gpio_out tells from an entry's presence whether the second GPIO bank was used.
        // A register never stored reads as 0.
        auto it = regs.find(a);
        return it == regs.end() ? 0 : it->second;
    }

    ULONG revision() const
    {
        // A nonzero revision_raw overrides everything below.
        if (cfg.revision_raw)
            return cfg.revision_raw;
        ULONG v = cfg.mac_version;
        // Short form for versions under 16: version 13 revision 1 gives 0xd1. The low nibble is at
        // most 7, so the low byte can never be the 0xff that ends the long form.
        if (v < 16)
            return (v << 4) | (cfg.mac_rev & 7);
        // Long form: version 128 revision 2 with host_if nonzero gives 0x80000 | 0x200 | 0xff =
        // 0x802ff. The mask drops the low six bits of the version, so only multiples of 64 come
        // through whole.
        return ((v << 12) & 0xfffc0000u) | ((cfg.mac_rev & 0xf) << 8) | (cfg.host_if ? 0 : 0x2000) | 0xff;
    }

    ULONG power_status() const
    {
        // The power-on bit is checked first: until it is set, or with never_on, the wake bit has
        // no effect. never_awake leaves a powered chip at 3.
        if (never_on || !(stored(REG_PWR_ON) & 1))
            return 1;
        if ((stored(REG_PWR_WAKE) & 1) && !never_awake)
            return 2;
        return 3;
    }

    ULONG gpio_field_start() const
    {
        // The lowest bit of the input field in 0x4048 for each version; the order of the tests
        // matters, as 320 would otherwise fall under the >= 192 case.
        ULONG v = cfg.mac_version;
        return v == 320 ? 16 : v >= 384 ? 11 : v >= 192 ? 12 : v < 128 ? 14 : 10;
    }

    ULONG read(ULONG a)
    {
        // Counted before the gone check, so polls of a vanished chip show in sim_chip_reads_of
        // too.
        reads[a]++;
        if (gone)
            return 0xffffffff;
        // A family answers first; what it declines goes to shared_read and never to the EEPROM
        // window, the baseband or the switch below.
        if (has_family) {
            ULONG v;
            if (family.read(family.ctx, self(), a, &v))
                return v;
            return shared_read(a);
        }
        ULONG ext;
        if (read_more(a, ext))
            return ext;
        int c = cycle_index(a);
        if (c >= 0)
            return cycles(c);
        // The value is taken before the source is cleared. For 0xc0 only 0x80 itself is cleared;
        // summary bits come back until their own registers are cleared.
        if (ULONG src = read_clear_source(a)) {
            ULONG v = src == REG_PRIMARY ? primary() : stored(src);
            regs[src] = 0;
            return v;
        }
        // A read in the window only latches the word and returns 0; the host gets the data from
        // REG_EE_STATUS. Address 0x2010 selects word 4, and a word past the loaded image latches
        // 0xffff.
        if (a >= EE_WINDOW && a < EE_WINDOW_END) {
            ULONG w = (a - EE_WINDOW) / 4;
            ee_latch = w < eeprom.size() ? eeprom[w] : 0xffff;
            ee_busy_left = ee_busy_polls;
            ee_busy_bit = EE_READ_BUSY;
            return 0;
        }
        if (ULONG v; baseband(a, &v))
            return v;
        switch (a) {
        case REG_REVISION:
            return revision();
        case REG_PWR_STATUS:
            // The low four bits always come from power_status(); whatever the host wrote there is
            // replaced.
            return (stored(a) & ~0xfu) | power_status();
        case REG_RESET:
            return reset_stuck ? stored(a) | 3 : stored(a);
        case REG_PHY_REV:
            return phy_rev;
        case REG_ANALOG: {
            // The hardware layer swaps the top byte's nibbles and reverses its bits.
            UCHAR s = reverse8(analog_rev);
            // Worked example: 0xd0 reversed is 0x0b, its nibbles swapped give 0xb0, and the
            // register reads 0xb0000000; swapping and reversing that again gives 0xd0.
            UCHAR top = static_cast<UCHAR>((s << 4) | (s >> 4));
            return ULONG(top) << 24;
        }
        case REG_EE_STATUS:
            // With ee_busy_polls at 2, two reads return the busy bit and the third returns the
            // word. Later reads repeat the word until the next window access.
            if (ee_busy_left < 0 || ee_busy_left > 0) {
                if (ee_busy_left > 0)
                    ee_busy_left--;
                return ee_busy_bit;
            }
            return ee_latch & 0xffff;
        case REG_GPIO_IN: {
            // The inputs replace only their own field, and the bits outside it read as stored,
            // among them the output levels. Version 128 starts at bit 10 with width 22, so the
            // mask is 0xfffffc00.
            ULONG start = gpio_field_start();
            ULONG width = cfg.mac_version == 320 ? 16 : 32 - start;
            ULONG mask = (width >= 32 ? 0xffffffffu : ((1u << width) - 1)) << start;
            return (stored(a) & ~mask) | ((gpio_in << start) & mask);
        }
        case REG_GPIO2_IN:
            // This bank shows the inputs inverted: a high pin reads as 0.
            return ~gpio_in & 0xffff;
        case REG_TSF_LO:
            // Each half is sampled at its own read, so the low half can wrap between the two and a
            // reader has to check for it.
            return static_cast<ULONG>(tsf());
        case REG_TSF_HI:
            return static_cast<ULONG>(tsf() >> 32);
        case REG_PRIMARY:
            return primary();
        case REG_ASYNC:
            // Both added terms are live, so writing the bits back does not remove them while their
            // cause lasts.
            return stored(a) | (mac_line() ? 2 : 0) | gpio_causes();
        default:
            return stored(a);
        }
    }

    sim_chip *self();

    // What every family's register file does: counters, interrupt status,
    // transmit queues; everything else reads back as stored.
    ULONG shared_read(ULONG a)
    {
        // Family callbacks also get here through sim_chip_family_shared_read. 0x4038 reads as
        // stored on this path, without the live causes that read() adds.
        ULONG ext;
        if (read_more(a, ext))
            return ext;
        int c = cycle_index(a);
        if (c >= 0)
            return cycles(c);
        if (ULONG src = read_clear_source(a)) {
            ULONG v = src == REG_PRIMARY ? primary() : stored(src);
            regs[src] = 0;
            return v;
        }
        switch (a) {
        case REG_TSF_LO:
            return static_cast<ULONG>(tsf());
        case REG_TSF_HI:
            return static_cast<ULONG>(tsf() >> 32);
        case REG_PRIMARY:
            return primary();
        default:
            return stored(a);
        }
    }

    // The baseband registers with behaviour: FALSE for the others.
    bool baseband(ULONG a, ULONG *out)
    {
        // From version 128 the noise-floor fields start at bit 20 of 0x9864 and bit 16 of 0x99bc;
        // below that at bits 19 and 23.
        bool late = cfg.mac_version >= 128;
        // Nine bits of two's complement: -105 becomes 0x197, and at shift 20 it reads as
        // 0x19700000.
        auto nf_field = [](LONG dbm, ULONG shift) { return (ULONG(dbm) & 0x1ff) << shift; };
        for (ULONG c = 0; c < 3; c++) {
            ULONG off = 0x1000 * c;
            if (a == 0x9920 + off) {
                // A measurement finishes as soon as it is looked at.
                ULONG v = stored(a);
                regs[a] = v & ~(1u << 16);
                *out = v & ~(1u << 16);
                return true;
            }
            // The four words of a chain are consecutive: for chain 0, 0x9c18 gives cal_res[0][2].
            // Unaligned addresses fall through to the plain store.
            if (a >= 0x9c10 + off && a <= 0x9c1c + off && (a & 3) == 0) {
                *out = cal_res[c][(a - 0x9c10 - off) / 4];
                return true;
            }
            if (a == 0x9864 + off) {
                ULONG shift = late ? 20 : 19;
                *out = (stored(a) & ~(0x1ffu << shift)) | nf_field(nf[c], shift);
                return true;
            }
            if (a == 0x99bc + off) {
                ULONG shift = late ? 16 : 23;
                *out = (stored(a) & ~(0x1ffu << shift)) | nf_field(nf[3 + c], shift);
                return true;
            }
        }
        switch (a) {
        case 0x9860: {
            ULONG v = stored(a);
            // A calibration bit the host sets is finished at the first read, so its poll ends at
            // once. With cal_stuck at 2, a stored 3 reads as 2 for as long as the fault is set,
            // and the host's time-out path runs.
            ULONG settle = 3u & ~cal_stuck;
            regs[a] = v & ~settle;
            *out = v & ~settle;
            return true;
        }
        // Bit 0 follows bit 0 of 0x997c at once, so a request written there is granted, and its
        // release seen, on the next read.
        case 0x9c20:
            *out = (stored(a) & ~1u) | (stored(0x997c) & 1);
            return true;
        case 0x7840: {
            // The comparator tells whether the code tried is at most the target.
            ULONG code = cfg.mac_version == 320 ? (stored(0x7834) >> 20) & 0x7f
                                                : ((stored(0x7834) >> 20) & 0x3f) << 1 | ((stored(0x7828) >> 25) & 1);
            *out = (stored(a) & ~1u) | (code <= pa_target ? 1 : 0);
            return true;
        }
        default:
            return false;
        }
    }

    // Transmit and receive DMA, PHY-error counters, moving registers.
    bool read_more(ULONG a, ULONG &v)
    {
        // Asked before the ordinary decoding; true means v holds the answer and the caller must
        // look no further.
        if (int i = phy_index(a); i >= 0) {
            v = phy_count(i);
            return true;
        }
        if (a == REG_TXE || (a >= REG_TXQ_PENDING && a < REG_TXQ_PENDING + 40)) {
            // Settling comes first so that a poll sees a queue whose delay has just run out as
            // empty.
            settle_tx();
            v = stored(a);
            return true;
        }
        // With both bits of 0x2000020 set in 0x8048, the field 0x1f00000 reads as 0, which tells
        // the host the receiver has gone idle; rx_abort_stuck leaves the stored field showing.
        if (a == REG_OBS && (stored(0x8048) & 0x2000020) == 0x2000020 && !rx_abort_stuck) {
            v = stored(a) & ~0x1f00000u;
            return true;
        }
        // The old value is returned and the toggled one stored, so with a mask of 1 a register at
        // 0 reads 0, 1, 0, 1.
        auto j = jitter.find(a);
        if (j != jitter.end()) {
            v = stored(a);
            regs[a] = v ^ j->second;
            return true;
        }
        return false;
    }

    bool write_more(ULONG a, ULONG v)
    {
        if (int i = phy_index(a); i >= 0) {
            set_phy_count(i, v);
            return true;
        }
        if (a == REG_TXD) {
            // Only a queue newly asked to stop gets a start time. Writing the same request again
            // while polling must not restart the delay, or the stop might never complete.
            for (ULONG q = 0; q < 10; q++)
                if ((v & (1u << q)) && !(txq_stop_req & (1u << q)))
                    txq_stop_at[q] = plat_clock_now_us();
            // The request is replaced, not added to: a bit left out withdraws that queue's stop.
            // It has to be set before settle_tx(), which reads it.
            txq_stop_req = v & 0x3ff;
            regs[a] = v;
            settle_tx();
            return true;
        }
        if (a == REG_TXE) {
            // Writing ones enables queues and writing zeros does nothing; the host disables a
            // queue only through REG_TXD.
            regs[a] = stored(a) | v;
            return true;
        }
        // Only the receive-enable bit changes and the written value itself is not kept. A write
        // without CR_RXD falls through to the plain store.
        if (a == REG_CR && (v & CR_RXD)) {
            // A receive stop (or a sleep request) ends receive DMA.
            regs[a] = rx_dma_stuck ? stored(a) | CR_RXE : stored(a) & ~CR_RXE;
            return true;
        }
        return false;
    }

    void write(ULONG a, ULONG v)
    {
        // Logged first and as written, before a family takes the write or a self-clearing bit is
        // removed.
        if (logging)
            writes.emplace_back(a, v);
        // The family may consume a write outright. One it declines still gets the shared queue and
        // receive handling in write_more.
        if (has_family && family.write(family.ctx, self(), a, v))
            return;
        if (write_more(a, v))
            return;
        if (has_family) {
            if (write_one_to_clear(a)) {
                regs[a] = stored(a) & ~v;
                return;
            }
            // The reset bit clears itself: it is stripped before the store, so a read back shows
            // the reset as done.
            if (a == REG_TSF_CTL && (v & TSF_RESET)) {
                set_tsf(0);
                v &= ~TSF_RESET;
            }
            store(a, v);
            return;
        }
        if (a >= EE_WINDOW && a < EE_WINDOW_END) {
            ULONG w = (a - EE_WINDOW) / 4;
            // GPIO output 3 is the EEPROM's write protection: a write under it is lost.
            bool protect = (stored(REG_GPIO_IN) & EE_WRITE_PROTECT) != 0;
            // A write outside the image or under protection changes nothing, yet it still goes
            // through the busy sequence below and latches its value.
            if (w < eeprom.size() && !protect)
                eeprom[w] = static_cast<USHORT>(v);
            if (!protect)
                ee_writes++;
            ee_latch = v & 0xffff;
            ee_busy_left = ee_busy_polls;
            ee_busy_bit = EE_WRITE_BUSY;
            return;
        }
        if (write_one_to_clear(a)) {
            regs[a] = stored(a) & ~v;
            return;
        }
        if (a == REG_TSF_CTL && (v & TSF_RESET)) {
            set_tsf(0);
            v &= ~TSF_RESET;
        }
        // A warm or cold reset returns the spectral-scan configuration to its reset value.
        if (a == REG_RESET && (v & 3))
            store(REG_SPECTRAL, 0);
        store(a, v);
    }

    // An entry takes 32 bytes: five key words, the type at 0x14 and the address at 0x18 and 0x1c.
    sim_keycache_entry keycache(ULONG index, bool descramble) const
    {
        sim_keycache_entry e{};
        auto word = [&](ULONG i, ULONG off) { return stored(KC_BASE + 32 * i + off); };
        ULONG w[5];
        for (ULONG k = 0; k < 5; k++)
            w[k] = word(index, 4 * k);
        e.type = word(index, 0x14);
        // Bit 4 of the type is a flag beside the cipher; without masking it, none of the
        // comparisons below would match.
        ULONG base = e.type & ~0x10u;
        ULONG lo = word(index, 0x18), hi = word(index, 0x1c);
        e.valid = (hi & 0x8000) != 0;
        // The address is stored shifted right by one bit, with bit 15 of hi as the valid flag.
        // 02:11:22:33:44:55 is held as lo 0x19910881 and hi 0xaaa2: lo << 1 gives the first four
        // bytes, (0x22 << 1) | 0 gives 0x44, and hi >> 7 cut to a byte gives 0x55 without the
        // flag.
        put_le(e.mac, lo << 1, 4);
        e.mac[4] = static_cast<UCHAR>(((hi & 0x7f) << 1) | (lo >> 31));
        e.mac[5] = static_cast<UCHAR>(hi >> 7);
        // A group address is stored without its group bit and marked invalid.
        if (!e.valid && (lo || (hi & 0x7fff)))
            e.mac[0] |= 1;
        // Only type 5 is unscrambled. XOR undoes itself, and the odd words use just the low 16
        // bits of the constant because they carry two key bytes.
        bool scrambled = descramble && base == 5;
        auto unscramble = [&](ULONG *v) {
            if (scrambled)
                for (ULONG k = 0; k < 5; k++)
                    v[k] ^= (k & 1) ? SIM_KEYCACHE_SCRAMBLE & 0xffff : SIM_KEYCACHE_SCRAMBLE;
        };
        unscramble(w);
        key_bytes(e.key, w);
        e.key_len = base == 0 ? 5 : base == 1 ? 13 : base == 7 ? 0 : 16;
        // The MIC key lives in the entry 64 places higher, so only indexes below 64 can have one.
        ULONG j = index + 64;
        if ((base == 4 || base == 5) && j < 128) {
            ULONG p[5];
            for (ULONG k = 0; k < 5; k++)
                p[k] = word(j, 4 * k);
            e.has_mic = true;
            if (base == 4) {
                // Receive MIC key in bytes 0-7, transmit MIC key in 8-15
                // (chips other than MAC 128 revision 0 keep both).
                put_le(e.mic, p[0], 4);
                put_le(e.mic + 4, p[2], 4);
                if (!(cfg.mac_version == 128 && cfg.mac_rev == 0)) {
                    put_le(e.mic + 8, p[3], 2);
                    put_le(e.mic + 10, p[1], 2);
                    put_le(e.mic + 12, p[4], 4);
                }
            } else {
                // Type 5 keeps its MIC key in the same word layout as the cipher key, scrambled
                // the same way.
                unscramble(p);
                key_bytes(e.mic, p);
            }
        }
        return e;
    }
};

sim_chip *sim_chip::self() { return this; }

sim_chip *sim_chip_create(const sim_chip_config &cfg)
{
    auto *c = new sim_chip;
    c->cfg = cfg;
    const chip_data *d = &g_chip_data[3];
    for (const chip_data &e : g_chip_data)
        if (e.mac_version == cfg.mac_version)
            d = &e;
    // A negative phy_rev or analog_rev in the configuration means "take it from the table".
    c->phy_rev = cfg.phy_rev >= 0 ? static_cast<USHORT>(cfg.phy_rev) : d->phy_rev;
    c->analog_rev = cfg.analog_rev >= 0 ? static_cast<UCHAR>(cfg.analog_rev) : d->analog_rev;
    // A synthesiser delay and a temperature reading to start with.
    c->regs[0x9914] = 1000;
    c->regs[0xa264] = 100u << 1;
    // The TSF and the cycle counters start from 0 now.
    c->set_tsf(0);
    for (int i = 0; i < 5; i++)
        c->set_cycles(i, 0);
    return c;
}

// The interface from sim_chip_get_io holds the bare pointer, so nothing may use it after this.
void sim_chip_destroy(sim_chip *chip) { delete chip; }

ULONG sim_chip_read(sim_chip *c, ULONG a)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->read(a);
}

void sim_chip_write(sim_chip *c, ULONG a, ULONG v)
{
    {
        // The value must be stored, and the lock released, before the synthesiser step:
        // sim_chip_channel looks at the registers again and takes the lock itself.
        std::lock_guard<std::mutex> g(c->lock);
        c->write(a, v);
    }
    // The synthesiser's word: decoded without the lock (the decoder reads it back).
    bool synth = a == 0x9874;
    {
        std::lock_guard<std::mutex> g(c->lock);
        // With a family its two synthesiser addresses replace 0x9874; an entry of 0 means unused,
        // hence the test that a is not 0.
        if (c->has_family)
            synth = a != 0 && (a == c->family.synth_regs[0] || a == c->family.synth_regs[1]);
    }
    if (synth) {
        const USHORT mhz = sim_chip_channel(c);
        std::lock_guard<std::mutex> g(c->lock);
        // Only a change to a decodable channel is recorded. tuned_mhz follows even when logging is
        // off or mhz is 0, so returning to the same channel after an undecodable word is recorded
        // again.
        if (mhz != 0 && mhz != c->tuned_mhz && c->logging)
            c->tunes.push_back(sim_chip_tune{mhz, plat_clock_now_us()});
        c->tuned_mhz = mhz;
    }
}

std::vector<sim_chip_tune> sim_chip_tunes(sim_chip *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->tunes;
}

void sim_chip_clear_tunes(sim_chip *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    // tuned_mhz stays, so writing the current channel again after this adds no entry.
    c->tunes.clear();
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
    // The image's length becomes the EEPROM's size: words past it read as 0xffff and writes to
    // them are lost.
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
    // Takes effect at the next window access, which loads the countdown. Negative: busy for good.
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

int sim_chip_gpio_out(sim_chip *c, ULONG pin)
{
    std::lock_guard<std::mutex> g(c->lock);
    // -1 means the pin is not driven. Two direction bits per pin in one 32-bit word allow sixteen
    // pins. The second bank is recognised by its registers having been stored at all, since a
    // direction word of 0 is itself a setting: all outputs.
    if (pin >= 16)
        return -1;
    // The second bank, once the host drives it: direction 0x52000 (a set
    // bit is an input), level 0x52008 inverted.
    if (c->regs.count(0x52000) || c->regs.count(0x52008)) {
        if (c->stored(0x52000) & (1u << pin))
            return -1;
        return (c->stored(0x52008) & (1u << pin)) ? 0 : 1;
    }
    // The first bank: two direction bits per pin in 0x404c (3 drives),
    // the level in 0x4048.
    if (((c->stored(0x404c) >> (2 * pin)) & 3) != 3)
        return -1;
    return static_cast<int>((c->stored(REG_GPIO_IN) >> pin) & 1);
}

ULONG sim_chip_reg(sim_chip *c, ULONG a)
{
    // A look without side effects: no count, no clearing, no jitter, no settling of queues. It
    // bypasses the gone state and the family, and status registers come without their live bits.
    std::lock_guard<std::mutex> g(c->lock);
    int i = cycle_index(a);
    if (i >= 0)
        return c->cycles(i);
    if (a == REG_TSF_LO || a == REG_TSF_HI)
        return static_cast<ULONG>(a == REG_TSF_LO ? c->tsf() : c->tsf() >> 32);
    if (int p = c->phy_index(a); p >= 0)
        return c->phy_count(p);
    return c->stored(a);
}

ULONGLONG sim_chip_tsf64(sim_chip *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->tsf();
}

void sim_chip_set_reg(sim_chip *c, ULONG a, ULONG v)
{
    std::lock_guard<std::mutex> g(c->lock);
    // Skips the log, the family and the write-one-to-clear rule, so a status register takes
    // exactly v.
    c->store(a, v);
}

void sim_chip_set_gone(sim_chip *c, bool gone)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->gone = gone;
}

void sim_chip_raise(sim_chip *c, ULONG reg, ULONG bits)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->regs[reg] = c->stored(reg) | bits;
}

void sim_chip_raise_intr(sim_chip *c, ULONG bits)
{
    // Secondary status bits and the status bit of the hardware layer each shows as.
    static const ULONG secondary[7][2] = {
        {24, 0x200000}, {29, 0x400000}, {26, 0x800000}, {25, 0x2000000},
        {30, 0x4000000}, {23, 0x20000000}, {22, 0x10000000},
    };
    // 0x1, 0x40 and 0x100 are outside this mask and are raised separately.
    constexpr ULONG PRIMARY_AS_IS = 0x107d8be; // shown in the status word unchanged
    std::lock_guard<std::mutex> g(c->lock);
    auto raise = [c](ULONG reg, ULONG v) { c->regs[reg] = c->stored(reg) | v; };
    if (bits & 0x1)
        raise(REG_PRIMARY, 0x1);
    if (bits & PRIMARY_AS_IS)
        raise(REG_PRIMARY, bits & PRIMARY_AS_IS);
    if (bits & 0x40)
        raise(0x84, 0x1); // transmit queue 0
    if (bits & 0x100)
        raise(REG_TIMER, 0x10);
    if (bits & 0x8000000)
        raise(REG_TIMER, 0x00800080); // generic timer 7 fired
    // Example: 0x200000 sets bit 24 of 0x8c, and primary() then shows bit 23.
    for (const auto &m : secondary)
        if (bits & m[1])
            raise(REG_SECONDARY, 1u << m[0]);
    if (bits & 0x40000000)
        raise(0x4028, 1u << 12); // the host interface asks for a reset
}

void sim_chip_set_cycle_load(sim_chip *c, ULONG pct_80ec, ULONG pct_80f0, ULONG pct_80f4, ULONG pct_8328)
{
    std::lock_guard<std::mutex> g(c->lock);
    const ULONG pct[5] = {pct_80ec, pct_80f0, pct_80f4, 100, pct_8328};
    for (int i = 0; i < 5; i++) {
        // Fixes the count reached so far before the share changes; otherwise the new share would
        // apply to all the time since the last rebase and the counter would jump, perhaps
        // backwards.
        c->set_cycles(i, c->cycles(i));
        c->cyc_pct[i] = pct[i];
    }
}

sim_keycache_entry sim_chip_keycache(sim_chip *c, ULONG index, bool descramble)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->keycache(index, descramble);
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
    // Counts writes made while unprotected, including those past the end of the image.
    return c->ee_writes;
}

void sim_chip_set_logging(sim_chip *c, bool on)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->logging = on;
}

void sim_chip_clear_log(sim_chip *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    // Leaves the tunes and the EEPROM write count alone.
    c->reads.clear();
    c->writes.clear();
}

void sim_chip_set_cal_stuck(sim_chip *c, ULONG bits)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->cal_stuck = bits;
}

void sim_chip_set_noise_floor(sim_chip *c, ULONG chain, LONG dbm)
{
    std::lock_guard<std::mutex> g(c->lock);
    // Values outside -256 to 255 do not fit the nine-bit field and read back as another number.
    if (chain < 6)
        c->nf[chain] = dbm;
}

void sim_chip_set_cal_results(sim_chip *c, ULONG chain, const ULONG v[4])
{
    std::lock_guard<std::mutex> g(c->lock);
    if (chain < 3)
        for (int k = 0; k < 4; k++)
            c->cal_res[chain][k] = v[k];
}

void sim_chip_set_pa_target(sim_chip *c, ULONG code)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->pa_target = code;
}

// ---- Transmit and receive DMA, noise, hang signatures, wake on wireless ----------------------------
void sim_chip_set_tx_pending(sim_chip *c, ULONG q, ULONG frames)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (q >= 10)
        return;
    // The count is capped at 3. If a stop request for the queue is still in force, the next
    // settle_tx() empties it again unless it is held.
    c->regs[REG_TXQ_PENDING + 4 * q] = frames > 3 ? 3 : frames;
    if (frames)
        c->regs[REG_TXE] = c->stored(REG_TXE) | 1u << q;
    else
        c->regs[REG_TXE] = c->stored(REG_TXE) & ~(1u << q);
}

void sim_chip_hold_tx_queue(sim_chip *c, ULONG q, int hold)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (q < 10)
        c->txq_hold[q] = hold;
}

void sim_chip_set_tx_stop_delay(sim_chip *c, ULONG us)
{
    std::lock_guard<std::mutex> g(c->lock);
    // Compared when queues settle, so it also applies to stops already under way.
    c->tx_stop_delay_us = us;
}

void sim_chip_set_rx_stuck(sim_chip *c, bool dma_stuck, bool abort_stuck)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->rx_dma_stuck = dma_stuck;
    c->rx_abort_stuck = abort_stuck;
}

void sim_chip_set_phy_noise(sim_chip *c, ULONG ofdm_per_s, ULONG cck_per_s)
{
    std::lock_guard<std::mutex> g(c->lock);
    const ULONG rate[2] = {ofdm_per_s, cck_per_s};
    for (int i = 0; i < 2; i++) {
        // Rebased before the rate changes, for the same reason as the cycle counters.
        c->set_phy_count(i, c->phy_count(i));
        c->phy_rate[i] = rate[i];
    }
}

void sim_chip_set_reg_jitter(sim_chip *c, ULONG address, ULONG toggle)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (toggle)
        c->jitter[address] = toggle;
    else
        c->jitter.erase(address);
}

void sim_chip_wow_wake(sim_chip *c, ULONG reason_bits)
{
    std::lock_guard<std::mutex> g(c->lock);
    // Reasons accumulate with those already stored.
    c->regs[0x825c] = c->stored(0x825c) | reason_bits;
}

void sim_chip_set_family(sim_chip *c, const sim_chip_family *family)
{
    std::lock_guard<std::mutex> g(c->lock);
    // Null returns to the built-in model. The callbacks are copied but ctx stays the caller's and
    // must outlive their use; stored registers carry over the change.
    c->has_family = family != nullptr;
    c->family = family ? *family : sim_chip_family{};
}

// These three are for the family's callbacks, which run with the lock held; they take none, so
// calling them from elsewhere would race with the other accesses.
ULONG sim_chip_family_stored(sim_chip *c, ULONG a) { return c->stored(a); }
void sim_chip_family_store(sim_chip *c, ULONG a, ULONG v) { c->store(a, v); }
ULONG sim_chip_family_shared_read(sim_chip *c, ULONG a) { return c->shared_read(a); }

bool sim_chip_family_channel(sim_chip *c, USHORT *mhz)
{
    std::lock_guard<std::mutex> g(c->lock);
    // On false *mhz is left untouched. The callback runs under the lock, so it too must read
    // registers through the sim_chip_family_ functions.
    if (!c->has_family || !c->family.channel)
        return false;
    *mhz = c->family.channel(c->family.ctx, c);
    return true;
}
