// Least forms of the legacy family's reset, RF back-end, gain-ladder and
// noise-immunity routines that attach and detach call: they wait for the
// reset and channel change, RF back-end, calibration and noise-immunity
// work of this family, which replaces them.
#include <cstring>
#include "hal/tessel/tessel.h"
#include "hal/wyn_hal_reg.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"

namespace {

// The major revision sits in bits 4-7 of analog5_rev: 0x36 gives 3 and passes, while 0x21 gives 2
// and does not.
bool radio_3_6(const wyn_hal *hal)
{
    ULONG major = (hal->analog5_rev >> 4) & 0xf;
    return major >= 3 && major <= 6;
}

// The 0xd0 test needs bits 0x40 and 0x80 set and bit 0x10 clear, so 0xc0 passes and 0xd0 fails.
// Each later pair needs both of its bits.
bool narrow_2g(ULONG f)
{
    return (f & WH_CHAN_CCK) || (f & 0xd0) == 0xc0 || (f & 0x10080) == 0x10080 || (f & 0x20080) == 0x20080 ||
           (f & 0x40080) == 0x40080;
}

} // namespace

// ---- Reset control -------------------------------------------------------------------------------------
BOOLEAN wh_tessel_stop_dma(wyn_hal *hal)
{
    wh_reg_rmw(hal, 0x0008, 0, 0x20);
    wh_reg_rmw(hal, 0x0880, 0, 0x3ff);
    for (int i = 0; i < 10; i++) {
        bool rx = !(wh_reg_read(hal, 0x0008) & 4);
        bool tx = !(wh_reg_read(hal, 0x0840) & 0x3ff);
        if (rx && tx) {
            // The two idle flags do not end the wait by themselves. The low two bits of all ten
            // queue words must also be zero in the same pass.
            ULONG pending = 0;
            for (ULONG q = 0; q < 10; q++)
                pending += wh_reg_read(hal, 0x0a00 + 4 * q) & 3;
            if (pending == 0)
                return TRUE;
        }
        wh_delay_us(50);
    }
    return FALSE;
}

BOOLEAN wh_tessel_set_reset_reg(wyn_hal *hal, ULONG bits)
{
    const bool g914 = wh_tessel_group_9_14(hal) != FALSE;
    if (g914)
        bits &= ~0x10u;
    if (bits & 0x11) {
        if (!wh_tessel_set_power_mode(hal, 0, 1))
            return FALSE;
        wh_reg_write(hal, 0x0024, 0);
        wh_reg_read(hal, 0x0024);
        // The outcome of the DMA stop decides how wide the reset is: a request of 0x13 goes out as
        // 0x3 once DMA is idle, and as 0x13 when it is not, unless g914 holds.
        if (wh_tessel_stop_dma(hal)) {
            wh_delay_us(15);
            wh_reg_read(hal, 0x000c);
            bits &= ~0x10u;
        } else {
            wh_delay_us(15);
            wh_reg_read(hal, 0x000c);
            bits |= g914 ? 0x3u : 0x13u;
            const ULONG v = hal->mac_version;
            if (wh_tessel(hal)->extra == 0 && (v < 5 || (v == 5 && hal->mac_rev < 5))) {
                for (int i = 0; i < 32; i++) {
                    UCHAR b[2];
                    wyn_hal_get_bus_data(hal, 6, b, 2);
                }
            }
        }
    }
    wh_reg_read(hal, 0x000c);
    wh_reg_write(hal, 0x4000, bits);
    wh_delay_us(15);
    // A request of 0 would leave an empty mask. All ones makes the wait check that both low bits
    // have really cleared.
    const ULONG mask = bits ? bits : 0xffffffff;
    BOOLEAN ok = wh_wait_reg(hal, 0x4000, mask & 3, bits & 3, 100000) ? TRUE : FALSE;
    if (!(bits & 1)) {
        wh_reg_write(hal, 0x0014, 0);
        if (wh_tessel_set_power_mode(hal, 0, 1))
            wh_reg_read(hal, 0x00c0);
    }
    return ok;
}

BOOLEAN wh_tessel_chip_reset(wyn_hal *hal, const wyn_hal_channel *chan)
{
    if (!wh_tessel_set_reset_reg(hal, 0x13) || !wh_tessel_set_power_mode(hal, 0, 1) ||
        !wh_tessel_set_reset_reg(hal, 0))
        return FALSE;
    hal->full_sleep = 0;
    if (!chan)
        return TRUE;
    const ULONG f = chan->flags, v = hal->mac_version;
    const bool narrow = narrow_2g(f);
    ULONG clock, mode;
    if (v == 9 || v == 10) {
        clock = narrow ? 0xeb : 0x04;
        mode = 8;
    } else if (radio_3_6(hal) || v == 7 || v == 11 || v == 14 || v == 15) {
        clock = narrow ? 0xeb : (f & WH_CHAN_HALF) ? 0x1ea : (f & WH_CHAN_QUARTER) ? 0x2ea : 0xea;
        mode = 8;
    } else {
        clock = narrow ? 0xab : (f & WH_CHAN_HALF) ? 0x1aa : (f & WH_CHAN_QUARTER) ? 0x2aa : 0xaa;
        mode = 0;
    }
    if ((f & WH_CHAN_OFDM) && narrow)
        mode += 4;
    else if (!(f & WH_CHAN_OFDM))
        mode += 1;
    if (!(f & WH_CHAN_5GHZ))
        mode += 2;
    const ULONG turbo = (f & WH_CHAN_TURBO) ? 3 : 0;
    const ULONG cur = wh_reg_read(hal, 0x987c);
    auto set_clock = [&] {
        if (cur != clock) {
            wh_reg_write(hal, 0x987c, clock);
            wh_delay_us(300);
        }
    };
    // The clock is switched last on a narrow channel and first on the others, so set_clock is
    // shared by both orders and skips its 300 us wait when the clock already matches.
    if (narrow) {
        wh_reg_write(hal, 0x9804, turbo);
        wh_reg_write(hal, 0xa200, mode);
        set_clock();
    } else {
        set_clock();
        wh_reg_write(hal, 0x9804, turbo);
        wh_reg_write(hal, 0xa200, mode);
    }
    return TRUE;
}

BOOLEAN wh_tessel_phy_disable(wyn_hal *hal) { return wh_tessel_set_reset_reg(hal, 2); }

// The chip is left held in reset, since nothing here writes the releasing 0. A later
// wh_tessel_chip_reset does that.
BOOLEAN wh_tessel_disable(wyn_hal *hal)
{
    if (!wh_tessel_set_power_mode(hal, 0, 1))
        return FALSE;
    return wh_tessel_set_reset_reg(hal, 0x13);
}

// ---- RF back ends ----------------------------------------------------------------------------------------
namespace {

// Buffer sizes of one back end. A work_bytes of 0 means the back end has no work buffer, and
// power_size is the figure stored beside the table, which in row 3 is 64 against 128 allocated
// bytes.
struct backend_sizes {
    ULONG bank_bytes, power_bytes, power_size, work_bytes;
};
// Indexed by back-end number. Row 0 is a filler, as the attach routines pass 1 to 5.
const backend_sizes SIZES[6] = {{0, 0, 0, 0},         {132, 256, 256, 1536}, {180, 128, 128, 0},
                                {224, 128, 64, 896},   {172, 256, 256, 1536}, {144, 256, 256, 1536}};

// The caller's pointer is cleared before the memory goes back, so a second detach finds null and
// frees nothing.
void free_buf(wyn_hal *hal, ULONG *&p)
{
    ULONG *b = p;
    p = nullptr;
    if (b)
        wyn_hal_free(hal->memhandle, b);
}

void rf_detach_all(wyn_hal *hal)
{
    wh_tessel_rf &rf = wh_tessel(hal)->rf;
    free_buf(hal, rf.power_table);
    free_buf(hal, rf.bank);
    free_buf(hal, rf.work);
}

// Each buffer is requested only if the one before it was obtained. The shared rf state is filled
// in after all of them succeed, so a failed attach leaves it as it was and reports
// WH_STATUS_NO_MEMORY.
int rf_attach(wyn_hal *hal, ULONG backend, ULONG *status)
{
    const backend_sizes &s = SIZES[backend];
    wh_tessel_rf &rf = wh_tessel(hal)->rf;
    auto alloc = [&](ULONG bytes) { return static_cast<ULONG *>(wyn_hal_malloc(hal->memhandle, bytes, qfw_os_mem_zero)); };
    ULONG *bank = alloc(s.bank_bytes);
    ULONG *power = bank ? alloc(s.power_bytes) : nullptr;
    ULONG *work = (power && s.work_bytes) ? alloc(s.work_bytes) : nullptr;
    // A null work buffer counts as failure only when the row asks for one; back end 2 does not.
    if (!bank || !power || (s.work_bytes && !work)) {
        if (bank)
            wyn_hal_free(hal->memhandle, bank);
        if (power)
            wyn_hal_free(hal->memhandle, power);
        *status = WH_STATUS_NO_MEMORY;
        return 0;
    }
    rf.backend = backend;
    rf.bank = bank;
    rf.power_table = power;
    rf.power_table_size = s.power_size;
    rf.work = work;
    rf.detach = rf_detach_all;
    return 1;
}

// Picks the value of the first threshold strictly below freq. 5180 passes over 5209 and stops at
// 3000, index 9; exactly 5790 falls to index 1. A frequency of 0 is above no threshold and gives
// 0.
SHORT nf_lookup(const SHORT *values, ULONG freq)
{
    static const USHORT freqs[11] = {5790, 5730, 5690, 5660, 5610, 5530, 5450, 5379, 5209, 3000, 0};
    for (int i = 0; i < 11; i++)
        if (freqs[i] < freq)
            return values[i];
    return 0;
}

} // namespace

int wh_rf1_attach(wyn_hal *hal, ULONG *status) { return rf_attach(hal, 1, status); }
int wh_rf2_attach(wyn_hal *hal, ULONG *status) { return rf_attach(hal, 2, status); }
int wh_rf3_attach(wyn_hal *hal, ULONG *status) { return rf_attach(hal, 3, status); }
int wh_rf4_attach(wyn_hal *hal, ULONG *status) { return rf_attach(hal, 4, status); }
int wh_rf5_attach(wyn_hal *hal, ULONG *status) { return rf_attach(hal, 5, status); }

ULONG wh_tessel_rf_attach(wyn_hal *hal)
{
    const ULONG v = hal->mac_version;
    int (*attach)(wyn_hal *, ULONG *);
    // The order of these tests matters: versions 7, 9, 10 and 11 are settled by MAC version before
    // the radio revision is looked at, so a version 7 chip with radio major 3 still gets back end
    // 1.
    if (v == 9 || v == 10)
        attach = wh_rf4_attach;
    else if (v == 7 || v == 11)
        attach = wh_rf1_attach;
    else if (radio_3_6(hal))
        attach = wh_rf3_attach;
    else if (v == 14 || v == 15)
        attach = wh_rf5_attach;
    else
        attach = wh_rf2_attach;
    ULONG status = WH_STATUS_OK;
    return attach(hal, &status) ? WH_STATUS_OK : status;
}

SHORT wh_rf_nf_adjust(wyn_hal *, const wyn_hal_reg_channel *rc)
{
    static const SHORT v[11] = {11, 10, 9, 8, 7, 5, 4, 2, 0, 1, 0};
    return rc ? nf_lookup(v, rc->chan.freq) : 0;
}

SHORT wh_rf2_nf_adjust(wyn_hal *, const wyn_hal_reg_channel *rc)
{
    // Entries run parallel to the thresholds in nf_lookup, so 5180 gives 5 here and 1 in
    // wh_rf_nf_adjust.
    static const SHORT v[11] = {6, 4, 3, 2, 1, 0, 0, 1, 3, 5, 0};
    return rc ? nf_lookup(v, rc->chan.freq) : 0;
}

// ---- Gain ladder and noise immunity ---------------------------------------------------------------------
void wh_tessel_init_gain_opt(wyn_hal *hal)
{
    wh_tessel_priv *t = wh_tessel(hal);
    const bool r36 = radio_3_6(hal);
    t->gain_ladder = r36 ? 2 : 1;
    t->gain_high_trigger = r36 ? 85 : 35;
}

void wh_tessel_ani_attach(wyn_hal *hal)
{
    wh_tessel_priv *t = wh_tessel(hal);
    const ULONG v = hal->mac_version;
    t->ani_mib_mode = (v > 5 || (v == 5 && hal->mac_rev == 9)) ? 1 : 0;
    t->ani_period = 100;
    hal->ani_enable = hal->cfg.ani_enable ? 1 : 0;
}

// Only the period is cleared; ani_enable and ani_mib_mode keep what attach gave them.
void wh_tessel_ani_detach(wyn_hal *hal) { wh_tessel(hal)->ani_period = 0; }
