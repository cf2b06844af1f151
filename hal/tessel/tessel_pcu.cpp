// The legacy family's MAC/PCU operations: addresses and masks, association
// id, slot and ACK timing with the coverage class, TSF, MIB counters, the
// antenna switch table, beacon timers, sleep-clock timing, the regulatory
// domain and the rate tables of each wireless mode.
#include <cstring>
#include <mutex>
#include "hal/tessel/tessel.h"
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

// Built byte by byte, so the pointer needs no alignment and the result does not depend on the
// host's byte order.
ULONG le32(const UCHAR *p) { return p[0] | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }
ULONG le16(const UCHAR *p) { return p[0] | ULONG(p[1]) << 8; }
void put16(UCHAR *p, ULONG v)
{
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}
void put64(UCHAR *p, ULONGLONG v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
}

bool radio_3_6(const wyn_hal *hal)
{
    // The major number is the upper half of the revision byte: 0x51 gives 5, which is in the
    // range.
    ULONG major = (hal->analog5_rev >> 4) & 0xf;
    return major >= 3 && major <= 6;
}

// ---- Rate tables -------------------------------------------------------------------------------------
struct row {
    UCHAR valid, phy;
    ULONG kbps;
    UCHAR code, sp, dot11, ctl;
    USHORT ack;
};

constexpr UCHAR C = WH_PHY_CCK, O = WH_PHY_OFDM, T = WH_PHY_TURBO, X = 4;

// The ctl column holds row indexes, not rates: 4 means the 24000 row. Adding or removing a row
// shifts them.
const row R_11A[] = {{1, O, 6000, 0x0b, 0, 0x8c, 0, 0},  {1, O, 9000, 0x0f, 0, 0x12, 0, 0},
                     {1, O, 12000, 0x0a, 0, 0x98, 2, 0}, {1, O, 18000, 0x0e, 0, 0x24, 2, 0},
                     {1, O, 24000, 0x09, 0, 0xb0, 4, 0}, {1, O, 36000, 0x0d, 0, 0x48, 4, 0},
                     {1, O, 48000, 0x08, 0, 0x60, 4, 0}, {1, O, 54000, 0x0c, 0, 0x6c, 4, 0}};
// The same rate codes as R_11A at half the speed: code 0x0b is 6000 there and 3000 here.
const row R_HALF[] = {{1, O, 3000, 0x0b, 0, 0x86, 0, 0},  {1, O, 4500, 0x0f, 0, 0x09, 0, 0},
                      {1, O, 6000, 0x0a, 0, 0x8c, 2, 0},  {1, O, 9000, 0x0e, 0, 0x12, 2, 0},
                      {1, O, 12000, 0x09, 0, 0x98, 4, 0}, {1, O, 18000, 0x0d, 0, 0x24, 4, 0},
                      {1, O, 24000, 0x08, 0, 0x30, 4, 0}, {1, O, 27000, 0x0c, 0, 0x36, 4, 0}};
// A quarter of the R_11A speeds. dot11 cannot express 2250 kb/s exactly, so 4.5 units are rounded
// down to 4.
const row R_QUARTER[] = {{1, O, 1500, 0x0b, 0, 0x83, 0, 0}, {1, O, 2250, 0x0f, 0, 0x04, 0, 0},
                         {1, O, 3000, 0x0a, 0, 0x86, 2, 0}, {1, O, 4500, 0x0e, 0, 0x09, 2, 0},
                         {1, O, 6000, 0x09, 0, 0x8c, 4, 0}, {1, O, 9000, 0x0d, 0, 0x12, 4, 0},
                         {1, O, 12000, 0x08, 0, 0x18, 4, 0}, {1, O, 13500, 0x0c, 0, 0x1b, 4, 0}};
const row R_TURBO5[] = {{1, T, 6000, 0x0b, 0, 0x8c, 0, 0},  {1, T, 9000, 0x0f, 0, 0x12, 0, 0},
                        {1, T, 12000, 0x0a, 0, 0x98, 2, 0}, {1, T, 18000, 0x0e, 0, 0x24, 2, 0},
                        {1, T, 24000, 0x09, 0, 0xb0, 4, 0}, {1, T, 36000, 0x0d, 0, 0x48, 4, 0},
                        {1, T, 48000, 0x08, 0, 0x60, 4, 0}, {1, T, 54000, 0x0c, 0, 0x6c, 4, 0}};
// There is no 9000 row, so 24000 sits at index 3 and the ctl values are 3 where R_TURBO5 has 4.
const row R_TURBO2[] = {{1, T, 6000, 0x0b, 0, 0x8c, 0, 0},  {1, T, 12000, 0x0a, 0, 0x98, 2, 0},
                        {1, T, 18000, 0x0e, 0, 0x24, 2, 0}, {1, T, 24000, 0x09, 0, 0xb0, 3, 0},
                        {1, T, 36000, 0x0d, 0, 0x48, 3, 0}, {1, T, 48000, 0x08, 0, 0x60, 3, 0},
                        {1, T, 54000, 0x0c, 0, 0x6c, 3, 0}};
const row R_11B[] = {{1, C, 1000, 0x1b, 0, 0x82, 0, 0},
                     {1, C, 2000, 0x1a, 0x04, 0x84, 1, 0},
                     {1, C, 5500, 0x19, 0x04, 0x8b, 1, 0},
                     {1, C, 11000, 0x18, 0x04, 0x96, 1, 0}};
// The 6000 and 9000 rows are marked not valid but keep their places, so that the indexes behind
// them, such as ctl 8 for 24000, still hold.
const row R_11G[] = {{1, C, 1000, 0x1b, 0, 0x82, 0, 0},     {1, C, 2000, 0x1a, 0x04, 0x84, 1, 0},
                     {1, C, 5500, 0x19, 0x04, 0x8b, 2, 0},  {1, C, 11000, 0x18, 0x04, 0x96, 3, 0},
                     {0, O, 6000, 0x0b, 0, 0x0c, 4, 0},     {0, O, 9000, 0x0f, 0, 0x12, 4, 0},
                     {1, O, 12000, 0x0a, 0, 0x18, 6, 0},    {1, O, 18000, 0x0e, 0, 0x24, 6, 0},
                     {1, O, 24000, 0x09, 0, 0x30, 8, 0},    {1, O, 36000, 0x0d, 0, 0x48, 8, 0},
                     {1, O, 48000, 0x08, 0, 0x60, 8, 0},    {1, O, 54000, 0x0c, 0, 0x6c, 8, 0}};
const row R_XR[] = {{1, X, 250, 0x03, 0, 0x81, 0, 612},   {1, X, 500, 0x07, 0, 0x81, 0, 457},
                    {1, X, 1000, 0x02, 0, 0x82, 1, 228},  {1, X, 2000, 0x06, 0, 0x84, 2, 160},
                    {1, X, 3000, 0x01, 0, 0x86, 3, 140},  {1, O, 6000, 0x0b, 0, 0x8c, 4, 60},
                    {1, O, 9000, 0x0f, 0, 0x12, 4, 60},   {1, O, 12000, 0x0a, 0, 0x98, 6, 48},
                    {1, O, 18000, 0x0e, 0, 0x24, 6, 48},  {1, O, 24000, 0x09, 0, 0x30, 8, 44},
                    {1, O, 36000, 0x0d, 0, 0x48, 8, 44},  {1, O, 48000, 0x08, 0, 0x60, 8, 44},
                    {1, O, 54000, 0x0c, 0, 0x6c, 8, 44}};

// Indexes into shared_tables; the order must match the initialiser list of its t member.
enum { RT_A, RT_HALF, RT_QUARTER, RT_TURBO5, RT_TURBO2, RT_B, RT_G, RT_XR, RT_COUNT };

// The row count comes from the array's size, so rate_count cannot drift from the data. The unused
// info entries stay zero.
template <size_t N> wyn_hal_rate_table make(const row (&rows)[N])
{
    wyn_hal_rate_table t{};
    t.rate_count = N;
    for (size_t i = 0; i < N; i++) {
        wyn_hal_rate &e = t.info[i];
        e.valid = rows[i].valid;
        e.phy = rows[i].phy;
        e.rate_kbps = rows[i].kbps;
        e.rate_code = rows[i].code;
        e.short_preamble = rows[i].sp;
        e.dot11_rate = rows[i].dot11;
        e.control_rate = rows[i].ctl;
        e.lp_ack_duration = e.sp_ack_duration = rows[i].ack;
    }
    return t;
}

// Each table has its own flag at the same index, so setting up one mode neither waits for nor
// triggers another.
struct shared_tables {
    wyn_hal_rate_table t[RT_COUNT] = {make(R_11A),    make(R_HALF), make(R_QUARTER), make(R_TURBO5),
                                      make(R_TURBO2), make(R_11B),  make(R_11G),     make(R_XR)};
    std::once_flag once[RT_COUNT];
};

shared_tables &tables()
{
    // A function-local static is built on first use, once even with several threads, and lives
    // until the program ends, so the table pointers handed out stay good.
    static shared_tables s;
    return s;
}

} // namespace

const wyn_hal_rate_table *wh_tessel_get_rate_table(wyn_hal *hal, ULONG mode)
{
    int i;
    switch (mode) {
    case 0x1: {
        i = RT_A;
        wyn_hal_reg_channel rc;
        // curchan is looked at only between hold and release; the flags are copied out for use
        // afterwards. With no channel they are 0 and the full-width table is chosen.
        wyn_hal_chan_hold(hal);
        const wyn_hal_reg_channel *c = hal->curchan;
        ULONG flags = c ? c->chan.flags : 0;
        wyn_hal_chan_release(hal);
        (void)rc;
        if (flags & WH_CHAN_HALF)
            i = RT_HALF;
        else if (flags & WH_CHAN_QUARTER)
            i = RT_QUARTER;
        break;
    }
    case 0x2: i = RT_TURBO5; break;
    case 0x4: i = RT_B; break;
    case 0x8: i = RT_G; break;
    case 0x20: i = RT_TURBO2; break;
    case 0x100: i = RT_XR; break;
    case 0x200: i = RT_HALF; break;
    case 0x400: i = RT_QUARTER; break;
    // The mode must be exactly one of the listed values; a combination of bits gets no table, so
    // callers have to check for null.
    default: return nullptr;
    }
    shared_tables &s = tables();
    // Shared by every handle: set up once, by whoever asks first.
    std::call_once(s.once[i], [&] { wh_setup_rate_table(hal, &s.t[i]); });
    return &s.t[i];
}

// ---- Addresses, association, regulatory domain ------------------------------------------------------
void wh_tessel_reapply_opmode(wyn_hal *hal) { wh_set_operating_mode(hal, hal->opmode); }

void wh_tessel_get_macaddr(wyn_hal *hal, UCHAR *mac) { std::memcpy(mac, hal->macaddr, 6); }

int wh_tessel_set_macaddr(wyn_hal *hal, const UCHAR *mac)
{
    // Changes the stored copy only; no register is written here.
    std::memcpy(hal->macaddr, mac, 6);
    return 1;
}

void wh_tessel_get_bssid_mask(wyn_hal *hal, UCHAR *mask) { std::memcpy(mask, hal->bssid_mask, 6); }

int wh_tessel_set_bssid_mask(wyn_hal *hal, const UCHAR *mask)
{
    // The copy answers wh_tessel_get_bssid_mask without a register read, so copy and registers
    // must change together.
    std::memcpy(hal->bssid_mask, mask, 6);
    wh_reg_write(hal, 0x80e0, le32(mask));
    wh_reg_write(hal, 0x80e4, le16(mask + 4));
    return 1;
}

int wh_tessel_set_regdomain(wyn_hal *hal, USHORT domain, ULONG *status)
{
    wh_tessel_priv *t = wh_tessel(hal);
    // Asking for the present domain succeeds even on a protected EEPROM. *status is written only
    // on failure.
    if (t->regdomain == domain)
        return 1;
    if (t->ee.protect & 0x80) {
        *status = WH_STATUS_EEPROM_REFUSED;
        return 0;
    }
    // A domain can be set only while it is still 0: after 0 becomes 0x30, only 0x30 is accepted.
    // The copy in caps has to follow it.
    if (t->regdomain == 0) {
        t->regdomain = domain;
        hal->caps.regdomain = domain;
        return 1;
    }
    *status = WH_STATUS_NO_POWER;
    return 0;
}

void wh_tessel_write_assoc(wyn_hal *hal, const UCHAR *bssid, USHORT assoc_id)
{
    std::memcpy(hal->bssid, bssid, 6);
    hal->assoc_id = assoc_id;
    wh_reg_write(hal, 0x8008, le32(bssid));
    // The register is shared: the last two BSSID bytes are in the low half, and 14 bits of the id
    // start at bit 16. An id of 0xc001 is stored whole in the handle but reaches the chip as 1.
    wh_reg_write(hal, 0x800c, le16(bssid + 4) | (ULONG(assoc_id & 0x3fff) << 16));
}

void wh_tessel_set_sta_assoc(wyn_hal *hal, const UCHAR *bssid, USHORT assoc_id)
{
    wh_set_operating_mode(hal, 1);
    wh_tessel_write_assoc(hal, bssid, assoc_id);
}

// ---- TSF, presence, MIB counters -------------------------------------------------------------------
ULONG wh_tessel_no_value(wyn_hal *) { return 0xffffffff; }

void wh_tessel_reset_tsf(wyn_hal *hal)
{
    // The register also holds the beacon interval and TIM offset, so its value is read first and
    // kept.
    ULONG v = wh_reg_read(hal, 0x8020) | (1u << 24);
    wh_reg_write(hal, 0x8020, v);
    wh_reg_write(hal, 0x8020, v);
}

BOOLEAN wh_tessel_chip_present(wyn_hal *hal)
{
    ULONG v = wh_reg_read(hal, 0x4020);
    // Version and revision are the two low hex digits: 0x56 means version 5, revision 6. An absent
    // device reads as all ones and so fails on a chip with other numbers.
    return ((v >> 4) & 0xf) == hal->mac_version && (v & 0xf) == hal->mac_rev;
}

void wh_tessel_update_mib_counters(wyn_hal *hal)
{
    // This order fixes what each index of mib_counters means, so it must not be sorted by address.
    static const ULONG regs[5] = {0x8090, 0x808c, 0x8088, 0x8094, 0x8098};
    // Each reading is added on, so the sums rely on the registers giving only what was counted
    // since the last read.
    for (int i = 0; i < 5; i++)
        hal->mib_counters[i] += wh_reg_read(hal, regs[i]);
}

void wh_tessel_get_mib_stats(wyn_hal *hal, ULONG counters[5])
{
    // Returns the stored sums without touching the chip; wh_tessel_update_mib_counters has to run
    // first for fresh numbers.
    for (int i = 0; i < 5; i++)
        counters[i] = hal->mib_counters[i];
}

void wh_tessel_clear_mib(wyn_hal *hal)
{
    ULONG v = wh_reg_read(hal, 0x0040);
    // Bit 2 is raised and lowered again. The sums in hal->mib_counters are not reset by this.
    wh_reg_write(hal, 0x0040, v | 4);
    wh_reg_write(hal, 0x0040, v & ~4u);
}

ULONG wh_tessel_get_nf_field(wyn_hal *hal) { return (wh_reg_read(hal, 0x9864) >> 12) & 0x7f; }
ULONG wh_tessel_get_9c1c_low(wyn_hal *hal) { return wh_reg_read(hal, 0x9c1c) & 0xff; }
void wh_tessel_store_value(wyn_hal *hal, ULONG value) { hal->value195 = value; }

void wh_tessel_get_fixed_table(wyn_hal *, UCHAR out[8])
{
    static const UCHAR v[8] = {2, 4, 6, 2, 2, 2, 4, 2};
    std::memcpy(out, v, sizeof v);
}

void wh_tessel_set_private_flag(wyn_hal *hal)
{
    wh_tessel(hal)->priv_byte95 = 1;
    wh_reg_write(hal, 0x993c, 127);
}

// ---- Timing ---------------------------------------------------------------------------------------------
int wh_tessel_set_slot_time(wyn_hal *hal, ULONG us)
{
    // The upper limit is the largest time whose clock count still fits 16 bits, so it depends on
    // the clock rate. On refusal -1 is recorded while the register keeps its old value.
    if (us < 6 || us > wh_mac_clks_to_usec(hal, 0xffff)) {
        hal->slot_time = -1;
        return 0;
    }
    wh_reg_write(hal, 0x1070, wh_mac_usec_to_clks(hal, us));
    hal->slot_time = static_cast<LONG>(us);
    return 1;
}

int wh_tessel_set_ack_timeout(wyn_hal *hal, ULONG us)
{
    if (us > wh_mac_clks_to_usec(hal, 0x3fff)) {
        hal->ack_timeout = -1;
        return 0;
    }
    // The field has 14 bits, hence the 0x3fff limit above. The upper half of the register holds
    // another timeout and is preserved.
    wh_reg_rmw(hal, 0x8014, 0x3fff, wh_mac_usec_to_clks(hal, us) & 0x3fff);
    hal->ack_timeout = static_cast<LONG>(us);
    return 1;
}

ULONG wh_tessel_get_ack_timeout(wyn_hal *hal) { return wh_mac_clks_to_usec(hal, wh_reg_read(hal, 0x8014) & 0x3fff); }

void wh_tessel_set_coverage_class(wyn_hal *hal, ULONG_PTR cls_arg, ULONG_PTR apply)
{
    // Only the low byte counts. The class is stored even when nothing is applied, and class 0
    // leaves the timing registers as they are.
    const UCHAR cls = static_cast<UCHAR>(cls_arg);
    wh_tessel(hal)->coverage_class = cls;
    if (!apply || !cls)
        return;
    wyn_hal_chan_hold(hal);
    const wyn_hal_reg_channel *c = hal->curchan;
    const ULONG flags = c ? c->chan.flags : 0;
    wyn_hal_chan_release(hal);
    if (!c)
        return;
    const ULONG ofdm5[4] = {0x140, 0x10100, 0x20100, 0x40100};
    bool ok = false;
    // All bits of one combination must be present; a single shared bit is not enough.
    for (ULONG f : ofdm5)
        ok = ok || (flags & f) == f;
    if (!ok)
        return;
    const ULONG clk = wh_get_clock_rate(hal);
    // Each class adds 3 us to the slot and 6 us to the ACK time, for the way there and back.
    const ULONG slot = 3u * cls, ack = 6u * cls;
    if (flags & WH_CHAN_HALF) {
        wh_reg_write(hal, 0x1070, slot * (clk / 2) + 260);
        wh_reg_write(hal, 0x10b0, ack * (clk / 2) + 3500);
    } else if (flags & WH_CHAN_QUARTER) {
        wh_reg_write(hal, 0x1070, slot * (clk / 4) + 210);
        wh_reg_write(hal, 0x10b0, ack * (clk / 4) + 3400);
    } else {
        // With class 2 and a rate of 40 clocks per us, the slot register gets 6 * 40 + 360 = 600
        // and 0x10b0 gets 12 * 40 + 3680 = 4160.
        wh_reg_write(hal, 0x1070, slot * clk + 360);
        wh_reg_write(hal, 0x10b0, ack * clk + 3680);
    }
    const ULONG v = (slot * clk + 1000) & 0x3fff;
    // The same 14-bit timeout goes into both halves of the register, so a value set by
    // wh_tessel_set_ack_timeout is replaced.
    wh_reg_write(hal, 0x8014, v | v << 16);
}

int wh_tessel_set_antenna_switch(wyn_hal *hal, ULONG setting, const wyn_hal_channel *chan)
{
    if (!chan)
        return 0;
    ULONG flags = chan->flags;
    // These two MAC versions take a CCK channel as an OFDM one, so the antenna column is chosen
    // accordingly. Only the local copy of the flags changes.
    if ((hal->mac_version == 14 || hal->mac_version == 15) && (flags & WH_CHAN_CCK))
        flags = (flags & ~WH_CHAN_CCK) | WH_CHAN_OFDM;
    ULONG col;
    // Bits 16 to 18 are part of the mask, so a channel with one of them set matches no case and is
    // refused.
    switch (flags & 0x701e0) {
    case 0xa0: col = WH_TESSEL_MODE_B; break;
    case 0xc0: col = WH_TESSEL_MODE_G; break;
    case 0x140: col = WH_TESSEL_MODE_A; break;
    default: return 0;
    }
    const auto &ac = wh_tessel(hal)->ee.ant_ctl;
    // Five 6-bit fields per register, rows 1 to 5 in a and 6 to 10 in b. Entries of 1 and 2 in the
    // first two rows give 0x81; a value above 63 would spill into its neighbour.
    ULONG a = ac[1][col] | ac[2][col] << 6 | ac[3][col] << 12 | ac[4][col] << 18 | ac[5][col] << 24;
    ULONG b = ac[6][col] | ac[7][col] << 6 | ac[8][col] << 12 | ac[9][col] << 18 | ac[10][col] << 24;
    // Setting 0 keeps the two sets apart, 1 uses the first for both and 2 the second for both. An
    // unknown setting returns before any register is written.
    switch (setting) {
    case 0: break;
    case 1: b = a; break;
    case 2: a = b; break;
    default: return 0;
    }
    wh_tessel(hal)->ant_switch = setting;
    wh_reg_write(hal, 0x9960, a);
    wh_reg_write(hal, 0x9964, b);
    return 1;
}

// ---- Beacon timers ---------------------------------------------------------------------------------
namespace {

// A response time longer than the time to the first beacon would wrap round
// to a timer far in the future: the timer fires at once instead.
ULONG before(ULONG next, ULONG response)
{
    // next counts units of 128 us and response is in us. For 800 and 2000, 102400 - 2000 = 100400,
    // and shifting back gives 784; for 10 and 2000 the result is 0.
    ULONG t = next << 7;
    return t > response ? (t - response) >> 7 : 0;
}

} // namespace

void wh_tessel_beacon_init(wyn_hal *hal, ULONG next, ULONG period, ULONG opmode)
{
    const wyn_hal_cfg_block &cfg = hal->cfg;
    switch (opmode) {
    case 1:
    case 8:
    case 10:
        // next comes in eighths of the register's unit: 800 is written as 100. These modes use no
        // other timer, so the next two registers get far-off values.
        wh_reg_write(hal, 0x8028, next >> 3);
        wh_reg_write(hal, 0x802c, 0xffff);
        wh_reg_write(hal, 0x8030, 0x7ffff);
        break;
    case 0:
        // Mode 0 needs this extra bit and then shares the timer setup of mode 6.
        wh_reg_rmw(hal, 0x0030, 0, 1u << 11);
        [[fallthrough]];
    case 6:
        wh_reg_write(hal, 0x8028, hal->opmode == 6 ? 0 : next >> 3);
        wh_reg_write(hal, 0x802c, before(next, cfg.bcn_timing_a));
        wh_reg_write(hal, 0x8030, before(next, cfg.bcn_timing_d));
        break;
    default:
        break;
    }
    const ULONG adj = wh_tessel(hal)->bcn_interval_adj;
    // Lies at least one unit after the beacon time in 0x8028: a next of 800 gives 101 when no
    // adjustment is set.
    wh_reg_write(hal, 0x8034, (next >> 3) + (adj ? adj : 1));
    // Keeps the 16-bit interval and two flags: bit 23 is passed on to the register, and bit 24
    // asks for a TSF reset.
    period &= 0xffff | (1u << 23) | (1u << 24);
    if (period & (1u << 24)) {
        wyn_hal_chan_hold(hal);
        if (hal->curchan) {
            wh_tessel_chan_mark m;
            wh_tessel_mark_channel(hal, &m);
            // The time saved with the channel is zeroed along with the chip's, as the old value no
            // longer fits a restarted TSF.
            hal->curchan->tsf = 0;
        }
        wyn_hal_chan_release(hal);
        wh_reg_write(hal, 0x8020, 0x1000000);
    }
    // Written last, and without bit 24, so the reset request is not repeated. A period of 800
    // becomes 100.
    wh_reg_write(hal, 0x8020, ((period & 0xffff) >> 3) | (period & (1u << 23)));
}

void wh_tessel_set_sta_beacon_timers(wyn_hal *hal, const wyn_hal_sta_beacon_state *bs)
{
    if (bs->cfp_max_duration) {
        wh_reg_rmw(hal, 0x8004, 0, 1u << 20);
        wh_reg_write(hal, 0x8024, bs->cfp_period);
        wh_reg_write(hal, 0x8038, bs->cfp_max_duration);
        // This register counts in eighths, hence the shift, while 0x8028 below takes the beacon
        // time as it is.
        wh_reg_write(hal, 0x8030, bs->next_cfp_start << 3);
    } else {
        wh_reg_rmw(hal, 0x8004, 1u << 20, 0);
    }
    wh_reg_write(hal, 0x8028, bs->next_tbtt);
    // Zero means no TIM offset and must stay zero; otherwise 4 is added. An offset of 36 becomes
    // 40, or 0x280000 in the register.
    ULONG tim = bs->tim_offset ? bs->tim_offset + 4u : 0;
    wh_reg_write(hal, 0x8020,
                 (wh_reg_read(hal, 0x8020) & 0xff800000) | (bs->interval & 0xffff) | ((tim << 16) & 0x7f0000));
    // Only bits 8 to 15 belong to the threshold; the rest of the register is kept.
    wh_reg_rmw(hal, 0x8018, 0xff00, (ULONG(bs->bmiss_threshold) & 0xff) << 8);
    // 0x0080 is the primary interrupt status, where writing a bit back acknowledges it. This drops
    // a bit 18 event left from before the new threshold.
    wh_reg_write(hal, 0x0080, 0x40000);
    ULONG interval = bs->interval & 0xffff;
    ULONG dtim = bs->dtim_period;
    // A sleep longer than the beacon interval or DTIM period stretches both: with 100, 300 and a
    // sleep of 500, both become 500.
    if (bs->sleep_duration > interval)
        interval = bs->sleep_duration;
    if (bs->sleep_duration > dtim)
        dtim = bs->sleep_duration;
    // The time is turned into eighths and moved three units earlier: 300 gives 2400 - 24 = 2376.
    wh_reg_write(hal, 0x80d4, ((bs->next_dtim * 8 - 24) & 0x7ffff) | 0x0a180000);
    // If both periods are equal the station wakes only for DTIM beacons, so the first wake-up must
    // be the next DTIM. An interval of 100, a DTIM period of 300 and a sleep of 300 lead here.
    ULONG n = interval == dtim ? bs->next_dtim : bs->next_tbtt;
    wh_reg_write(hal, 0x80d8, ((n * 8 - 24) & 0x7ffff) | 0x0a000000);
    wh_reg_write(hal, 0x80dc, interval | dtim << 16);
    wh_reg_write(hal, 0x813c, bs->reg_813c);
}

// ---- Sleep-clock timing ---------------------------------------------------------------------------
namespace {

bool use_32k(wyn_hal *hal, ULONG opmode)
{
    const wh_tessel_priv *t = wh_tessel(hal);
    return opmode != 6 && t->ee.xtal32k && t->sleep_clock_mode <= 1;
}

// for_reset decides the value for 0x9878 and part of the choice for 0x99f8; without it 0x9878 is
// always 14.
void ref_clock_timing(wyn_hal *hal, bool for_reset)
{
    const ULONG v = hal->mac_version;
    wh_reg_rmw(hal, 0x4010, (3u << 24) | (1u << 1), 0);
    wh_reg_write(hal, 0x8104, 1);
    wh_reg_write(hal, 0x9870, 31);
    wh_reg_write(hal, 0x9874, 127);
    ULONG r9878;
    if (!for_reset) {
        r9878 = 14;
    } else if (v == 15) {
        // On MAC version 15 the value depends on the regulatory domain: the listed codes get 2,
        // the others 10.
        USHORT rd = wyn_hal_regdomain_from_code(hal, wh_tessel(hal)->regdomain);
        bool low = rd == 0x07 || rd == 0x08 || (rd >= 0x30 && rd <= 0x39) || rd == 0x3c || rd == 0x68;
        r9878 = low ? 2 : 10;
    } else {
        r9878 = (hal->hal_flags & 2) ? 50 : 14;
    }
    wh_reg_write(hal, 0x9878, r9878);
    wh_reg_write(hal, 0x99f0, 12);
    wh_reg_write(hal, 0x99f4, 255);
    // Radios of major 3 to 6 get 20 in either case, MAC version 15 only when for_reset is set.
    wh_reg_write(hal, 0x99f8, (radio_3_6(hal) || (for_reset && v == 15)) ? 20 : 24);
    wh_reg_rmw(hal, 0x801c, 0x7fu << 7, (radio_3_6(hal) ? 39u : 31u) << 7);
}

} // namespace

// The 32 kHz sleep clock would need a sleep-clock mode of 0 or 1, which no
// operation sets: the reference-clock timing is what the chip gets.
void wh_tessel_set_sleep_timing(wyn_hal *hal, ULONG) { ref_clock_timing(hal, true); }

void wh_tessel_set_32k_sleep(wyn_hal *hal, ULONG opmode)
{
    if (use_32k(hal, opmode))
        ref_clock_timing(hal, false);
}

// ---- Monitor status ---------------------------------------------------------------------------------
void wh_tessel_fill_monitor_status(wyn_hal *hal, UCHAR *capture, wyn_hal_rx_mon_set *set, const wyn_hal_desc *ds)
{
    // Without a descriptor both words are 0, so the record shows no error and a signal of 0.
    const ULONG s0 = ds ? ds->hw[4] : 0, s1 = ds ? ds->hw[5] : 0;
    const bool crc = s1 & (1u << 2), decrypt = s1 & (1u << 3), phy = s1 & (1u << 4);
    const UCHAR rssi = static_cast<UCHAR>((s0 >> 20) & 0xff);
    // The clock is read now, so the stamp is the time of this call. Both outputs share it.
    const ULONGLONG tsf = wh_get_tsf64(hal);
    // Either output may be null. A capture buffer must have room for 64 bytes, all of which are
    // cleared before the fields are filled in.
    if (capture) {
        std::memset(capture, 0, 64);
        put64(capture, tsf);
        capture[8] = crc ? 0x40 : 0;
        capture[15] = rssi;
        ULONG rf = (crc ? 0x0001 : 0) | (phy ? 0x0200 : 0) | (decrypt ? 0x0400 : 0);
        put16(capture + 16, rf);
    }
    if (!set)
        return;
    wyn_hal_chan_hold(hal);
    const wyn_hal_reg_channel *c = hal->curchan;
    // Copied while the channel is held, because the record is written after the release. Without a
    // channel both are 0.
    const ULONG freq = c ? c->chan.freq : 0, flags = c ? c->chan.flags : 0;
    wyn_hal_chan_release(hal);
    UCHAR *b = set->rec_b;
    std::memset(b, 0, sizeof set->rec_b);
    put64(b, tsf);
    put16(b + 8, (crc ? 0x4 : 0) | (phy ? 0x8 : 0));
    put16(b + 12, freq);
    // The record has room for 16 bits, so channel flags from bit 16 up are not reported.
    put16(b + 14, flags & 0xffff);
    // Turns the reading into a signed level relative to a floor of -96: 40 becomes -56, stored as
    // 0xc8.
    b[18] = static_cast<UCHAR>(rssi - 96);
    std::memset(set->flags, 0, sizeof set->flags);
    std::memset(set->rec_c, 0, sizeof set->rec_c);
}
