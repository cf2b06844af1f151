// Noise floor of the 802.11n family: the calibration start, the per-channel
// history with its median filter and clamp, the interference mark, the load
// back into the baseband and the queries.
#include <algorithm>
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

const ULONG CTL_REGS[3] = {0x9864, 0xa864, 0xb864};
const ULONG EXT_REGS[3] = {0x99bc, 0xa9bc, 0xb9bc};
constexpr ULONG NF_RUNNING = 1u << 1;
constexpr ULONG NF_MARK = (1u << 15) | (1u << 17);
constexpr ULONG INTERFERENCE = 0x2;

// Bit 8 is the sign of a 9-bit two's complement reading: 0x190 is 400 - 512 = -112, while 0x0ff
// stays 255.
SHORT sext9(ULONG v) { return static_cast<SHORT>((v & 0x100) ? LONG(v & 0x1ff) - 512 : LONG(v & 0x1ff)); }

// Element 0 serves as the nominal floor, 1 as the lower and 2 as the upper bound. A set nf_range
// overrides both band tables, and a null channel gets the 2 GHz table, so callers may pass curchan
// unchecked.
const SHORT *range_of(wyn_hal *hal, const wyn_hal_reg_channel *rc)
{
    if (hal->nf_range)
        return hal->nf_range;
    return rc && (rc->chan.flags & WH_CHAN_5GHZ) ? hal->nf_5g : hal->nf_2g;
}

SHORT threshold(wyn_hal *hal, const wyn_hal_reg_channel *rc)
{
    return static_cast<SHORT>(range_of(hal, rc)[0] + static_cast<SHORT>(hal->nf_threshold));
}

bool running(wyn_hal *hal) { return (wh_reg_read(hal, 0x9860) & NF_RUNNING) != 0; }

// Which of the six chains (control 0-2, extension 0-2) the chip reads.
bool chain_read(const wyn_hal *hal, ULONG i)
{
    // Chains i and i + 3 share the index c, so control and extension are read or skipped together.
    // Versions 192 and 320 must be tested first, as the test for 128 and above would match them
    // too.
    ULONG v = hal->mac_version, c = i % 3;
    if (v == 192 || v == 320)
        return c == 0;
    if (v >= 128)
        return c < 2;
    return true;
}

// An index past the five rows falls back to row 0, so it cannot reach outside the history.
ULONG next_slot(const wyn_hal_reg_channel *rc) { return rc->chain_mode_index < 5 ? rc->chain_mode_index : 0; }

SHORT median5(SHORT a[5])
{
    std::sort(a, a + 5);
    return a[2];
}

// Sorts a copy, because median5 reorders its argument and the history rows must keep their order
// of arrival.
SHORT chain_median(const wyn_hal_reg_channel *rc, ULONG c)
{
    SHORT v[5];
    for (ULONG r = 0; r < 5; r++)
        v[r] = rc->nf_history[r][c];
    return median5(v);
}

} // namespace

void wh_nf_read_chains(wyn_hal *hal, SHORT out[6])
{
    bool late = hal->mac_version >= 128;
    for (ULONG i = 0; i < 6; i++) {
        out[i] = 0;
        if (!chain_read(hal, i))
            continue;
        bool ext = i >= 3;
        ULONG v = wh_reg_read(hal, ext ? EXT_REGS[i - 3] : CTL_REGS[i]);
        ULONG shift = ext ? (late ? 16 : 23) : (late ? 20 : 19);
        out[i] = sext9(v >> shift);
        if (hal->mac_version == 320 && i % 3 == 0 && out[i] >= -114)
            out[i] = -116;
    }
}

void wh_nf_start(wyn_hal *hal)
{
    if (running(hal)) {
        wh_reg_rmw(hal, 0x9860, NF_RUNNING, 0);
    } else {
        // The mark bits are set before the run bit so that the run begins with them in place;
        // wh_nf_load clears the same bits for its own run.
        wh_reg_rmw(hal, 0x9860, 0, NF_MARK);
        wh_reg_rmw(hal, 0x9860, 0, NF_RUNNING);
    }
    // A failed read is no time: the last start stands.
    ULONG tsf = 0;
    if (wh_reg_read_checked(hal, 0x804c, &tsf))
        hal->nf_cal_tsf = tsf;
}

BOOLEAN wh_nf_read(wyn_hal *hal, wyn_hal_reg_channel *rc)
{
    if (running(hal)) {
        ULONG now = 0;
        if (!wh_reg_read_checked(hal, 0x804c, &now))
            return FALSE; // no time to judge the run by
        // The unsigned difference stays right when the 32-bit microsecond count wraps. A run of
        // more than 90 seconds marks the channel; beyond 180 seconds only the start time moves
        // forward, and the count begins again.
        ULONG elapsed = now - hal->nf_cal_tsf;
        if (elapsed > 180000000u)
            hal->nf_cal_tsf = now;
        else if (elapsed > 90000000u)
            rc->chan.flags |= INTERFERENCE;
        return FALSE;
    }
    SHORT row[6];
    wh_nf_read_chains(hal, row);
    // Taken before the new row is stored, so the interference test below uses the unclamped median
    // of the earlier rows, while chain_nf includes the new reading.
    SHORT m = chain_median(rc, 0);
    ULONG slot = next_slot(rc);
    for (ULONG c = 0; c < 6; c++)
        rc->nf_history[slot][c] = row[c];
    const SHORT *rg = range_of(hal, rc);
    for (ULONG c = 0; c < 6; c++) {
        SHORT v = chain_median(rc, c);
        // The two bounds act differently: a median that is too low becomes the nominal value, one
        // that is too high is cut to the upper bound.
        if (v < rg[1])
            v = rg[0];
        else if (v > rg[2])
            v = rg[2];
        rc->chain_nf[c] = v;
    }
    rc->chain_mode_index = static_cast<UCHAR>((slot + 1) % 5);
    rc->noise_floor = rc->chain_nf[0];
    rc->chan.flags &= ~INTERFERENCE;
    if (hal->devid != 0xff1c && hal->devid != 0xff1d && threshold(hal, rc) < m)
        rc->chan.flags |= INTERFERENCE;
    return TRUE;
}

void wh_nf_load(wyn_hal *hal, wyn_hal_reg_channel *rc)
{
    ULONG mask = wh_reg_read(hal, 0x99a4) & 7;
    ULONG v = hal->mac_version;
    bool use[6] = {true, false, false, true, false, false};
    if (v == 128 || v == 384) {
        use[1] = use[4] = (mask & 6) != 0;
    } else if (v != 192 && v != 320) {
        if (mask & 4)
            use[1] = use[2] = use[4] = use[5] = true;
        else if (mask & 2)
            use[1] = use[4] = true;
    }
    auto reg = [](ULONG i) { return i < 3 ? CTL_REGS[i] : EXT_REGS[i - 3]; };
    // The nine-bit field counts in half steps: a floor of -116 is written as -232, which is 0x118.
    for (ULONG i = 0; i < 6; i++)
        if (use[i])
            wh_reg_rmw(hal, reg(i), 0x1ff, static_cast<ULONG>(rc->chain_nf[i] * 2) & 0x1ff);
    wh_reg_rmw(hal, 0x9860, NF_MARK, 0);
    wh_reg_rmw(hal, 0x9860, 0, NF_RUNNING);
    if (!wh_wait_reg(hal, 0x9860, NF_RUNNING, 0, 10000)) {
        // Only version 192 gets a second run, after register 0x981c has been taken to 0 and back
        // to 1. Elsewhere a time-out leaves the loaded values in the registers.
        if (v != 192)
            return;
        wh_reg_rmw(hal, 0x9860, NF_RUNNING, 0);
        wh_reg_write(hal, 0x981c, 0);
        wh_delay_us(10);
        wh_reg_write(hal, 0x981c, 1);
        wh_reg_rmw(hal, 0x9860, 0, NF_RUNNING);
        if (!wh_wait_reg(hal, 0x9860, NF_RUNNING, 0, 10000))
            return;
    }
    ULONG now[6] = {};
    for (ULONG i = 0; i < 6; i++)
        if (use[i])
            now[i] = wh_reg_read(hal, reg(i));
    wh_batch_begin(hal);
    // Once the run has taken the loaded values, each used field is set to 0x19c, which is -100 in
    // nine bits or -50 in whole steps. The bits above the field are kept.
    for (ULONG i = 0; i < 6; i++)
        if (use[i])
            wh_reg_write(hal, reg(i), (now[i] & ~0x1ffu) | 0x19c);
    wh_batch_end(hal);
}

void wh_get_chan_chain_values(wyn_hal *hal, SHORT out[6], const wyn_hal_channel *chan)
{
    ULONG r = hal->rx_chainmask_cur, mask = r | (r << 3);
    // A copy: a rebuild may replace the list while this reads it.
    wyn_hal_reg_channel rc;
    bool found = chan && wyn_hal_lookup_channel(hal, chan, &rc);
    ULONG slot = found ? next_slot(&rc) : 0;
    // The newest row lies just before the next slot to fill, so slot 0 wraps back to row 4.
    ULONG row = slot == 0 ? 4 : slot - 1;
    for (ULONG i = 0; i < 6; i++)
        out[i] = found && (mask & (1u << i)) ? rc.nf_history[row][i] : 0;
}

BOOLEAN wh_nf_history_high(wyn_hal *hal)
{
    BOOLEAN high = FALSE;
    // The hold covers every access to curchan and its history, so each path has to reach the
    // release below.
    wyn_hal_chan_hold(hal);
    if (const wyn_hal_reg_channel *rc = hal->curchan) {
        SHORT t = threshold(hal, rc);
        for (ULONG r = 0; r < 5; r++)
            if (rc->nf_history[r][0] > t)
                high = TRUE;
    }
    wyn_hal_chan_release(hal);
    return high;
}

SHORT wh_get_nf_reading(wyn_hal *hal)
{
    // During a run the result registers are not read; the caller gets the threshold plus 30
    // instead.
    if (running(hal))
        return static_cast<SHORT>(threshold(hal, hal->curchan) + 30);
    SHORT row[6];
    wh_nf_read_chains(hal, row);
    return row[0];
}

SHORT wh_get_ctl_nf(wyn_hal *hal)
{
    if (running(hal))
        return range_of(hal, hal->curchan)[0];
    SHORT row[6];
    wh_nf_read_chains(hal, row);
    return row[0];
}

SHORT wh_get_ext_nf(wyn_hal *hal)
{
    if (running(hal))
        return range_of(hal, hal->curchan)[0];
    SHORT row[6];
    wh_nf_read_chains(hal, row);
    return row[3];
}
