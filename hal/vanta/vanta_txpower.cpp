// Transmit power of the 802.11n family: the rate tables of each wireless
// mode, the per-rate target powers of the current channel, the power limit,
// the RSSI-dependent register sets and the open-loop temperature correction.
#include <mutex>
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

// Builds the rate tables from fixed rows, keeps a power per rate and chain count, and adjusts
// power registers at run time. The row order of a table is also the row index into
// hal->rate_power, so wh_record_target_powers has to follow the order in which the builders add
// rows. wh_get_rate_power reads those entries back for the transmit descriptors. The RSSI and
// temperature parts keep their last level or correction in the handle to avoid needless register
// writes.
struct row {
    ULONG kbps;
    UCHAR code, sp, dot11;
};
// In the last column 0x80 marks a basic rate and the low seven bits count units of 500 kbit/s:
// 0x96 is 22 units, or 11 Mbit/s.
const row B1{1000, 0x1b, 0, 0x82}, B2{2000, 0x1a, 0x04, 0x84}, B5{5500, 0x19, 0x04, 0x8b},
    B11{11000, 0x18, 0x04, 0x96};
const row OFDM[8] = {{6000, 0x0b, 0, 0x8c},  {9000, 0x0f, 0, 0x12},  {12000, 0x0a, 0, 0x98},
                     {18000, 0x0e, 0, 0x24}, {24000, 0x09, 0, 0xb0}, {36000, 0x0d, 0, 0x48},
                     {48000, 0x08, 0, 0x60}, {54000, 0x0c, 0, 0x6c}};
const row XR[5] = {{250, 0x03, 0, 0x81}, {500, 0x07, 0, 0x81}, {1000, 0x02, 0, 0x82},
                   {2000, 0x06, 0, 0x84}, {3000, 0x01, 0, 0x86}};
const ULONG MCS_LO[8] = {6500, 13000, 19500, 26000, 39000, 52000, 58500, 65000};
const ULONG MCS_HI[8] = {13000, 26000, 39000, 52000, 78000, 104000, 117000, 130000};

struct builder {
    wyn_hal_rate_table t{};
    // ctl is a row index into the table being built, so it is only right for a fixed order of
    // calls to cck, ofdm and mcs.
    void add(const row &r, UCHAR phy, UCHAR ctl, UCHAR valid = 1)
    {
        wyn_hal_rate &e = t.info[t.rate_count++];
        e.valid = valid;
        e.phy = phy;
        e.rate_kbps = r.kbps;
        e.rate_code = r.code;
        e.short_preamble = r.sp;
        e.dot11_rate = r.dot11;
        e.control_rate = ctl;
    }
    // The OFDM rows; g: the 11g forms of the basic-rate marks, xr: the
    // extended-range form of 24 Mbit/s; first_invalid: 6 and 9 Mbit/s exist but are not used.
    void ofdm(UCHAR phy, const UCHAR ctl[8], bool g, bool xr, bool first_invalid)
    {
        for (int i = 0; i < 8; i++) {
            // A copy, because the basic-rate mark may be cleared for this table only: 0x8c becomes
            // 0x0c for 6 Mbit/s in 11g.
            row r = OFDM[i];
            if (g && (i == 0 || i == 2 || i == 4))
                r.dot11 &= 0x7f;
            if (xr && i == 4)
                r.dot11 &= 0x7f;
            add(r, phy, ctl[i], first_invalid && i < 2 ? 0 : 1);
        }
    }
    void cck(const UCHAR ctl[4])
    {
        const row *rows[4] = {&B1, &B2, &B5, &B11};
        for (int i = 0; i < 4; i++)
            add(*rows[i], WH_PHY_CCK, ctl[i]);
    }
    void mcs(const UCHAR ctl[8])
    {
        // The second half repeats the control rates of the first at twice the speed. Index 2 of
        // that half gets code 0x8a, dot11 value 10 and 39000 kbit/s.
        for (int half = 0; half < 2; half++)
            for (int i = 0; i < 8; i++) {
                row r{half ? MCS_HI[i] : MCS_LO[i], static_cast<UCHAR>(0x80 + 8 * half + i), 0,
                      static_cast<UCHAR>(8 * half + i)};
                add(r, WH_PHY_HT, ctl[i]);
            }
    }
};

const UCHAR CTL_A[8] = {0, 0, 2, 2, 4, 4, 4, 4};
// In the 11g table this is CTL_A moved up by four, since four CCK rows come first: 36 Mbit/s
// points to row 8, which is 24 Mbit/s.
const UCHAR CTL_G_OFDM[8] = {4, 4, 6, 6, 8, 8, 8, 8};

wyn_hal_rate_table make_11a(UCHAR phy)
{
    builder b;
    b.ofdm(phy, CTL_A, false, false, false);
    return b.t;
}
wyn_hal_rate_table make_11b()
{
    builder b;
    const UCHAR ctl[4] = {0, 1, 1, 1};
    b.cck(ctl);
    return b.t;
}
wyn_hal_rate_table make_11g(bool ht)
{
    builder b;
    const UCHAR ctl[4] = {0, 1, 2, 3};
    b.cck(ctl);
    b.ofdm(WH_PHY_OFDM, CTL_G_OFDM, true, false, true);
    if (ht) {
        const UCHAR m[8] = {4, 6, 6, 8, 8, 8, 8, 8};
        b.mcs(m);
    }
    return b.t;
}
wyn_hal_rate_table make_xr()
{
    builder b;
    const UCHAR ctl[5] = {0, 0, 1, 2, 3};
    for (int i = 0; i < 5; i++)
        b.add(XR[i], WH_PHY_HT, ctl[i]);
    b.ofdm(WH_PHY_OFDM, CTL_G_OFDM, false, true, false);
    // One value for each row, the five XR rows first and then the eight OFDM rows; both preamble
    // lengths share it.
    static const USHORT ack[13] = {612, 457, 228, 160, 140, 60, 60, 48, 48, 44, 44, 44, 44};
    for (int i = 0; i < 13; i++)
        b.t.info[i].lp_ack_duration = b.t.info[i].sp_ack_duration = ack[i];
    return b.t;
}
wyn_hal_rate_table make_5g_ht()
{
    builder b;
    b.ofdm(WH_PHY_OFDM, CTL_A, false, false, false);
    const UCHAR m[8] = {0, 2, 2, 4, 4, 4, 4, 4};
    b.mcs(m);
    return b.t;
}

enum { RT_11A, RT_TURBO, RT_11B, RT_11G, RT_XR, RT_2G_HT, RT_5G_HT, RT_COUNT };

// Each table has its own flag, so setting up one mode neither repeats nor waits for another.
struct shared_tables {
    wyn_hal_rate_table t[RT_COUNT];
    std::once_flag once[RT_COUNT];
};

shared_tables &tables()
{
    // The initialiser order must match the RT_ constants, which index both arrays. As a
    // function-local static it is built once, on first use, even with several threads.
    static shared_tables s{{make_11a(WH_PHY_OFDM), make_11a(WH_PHY_TURBO), make_11b(), make_11g(false), make_xr(),
                            make_11g(true), make_5g_ht()},
                           {}};
    return s;
}

// Expects a single mode bit; a combination of bits falls through to -1.
int table_of(ULONG mode)
{
    switch (mode) {
    case 0x1:
        return RT_11A;
    case 0x2:
    case 0x20:
        return RT_TURBO;
    case 0x4:
        return RT_11B;
    case 0x8:
        return RT_11G;
    case 0x100:
        return RT_XR;
    case 0x800:
    case 0x2000:
    case 0x4000:
        return RT_2G_HT;
    case 0x1000:
    case 0x8000:
    case 0x10000:
        return RT_5G_HT;
    default:
        return -1;
    }
}

// Columns stand for one, two and three chains. Masks such as 2 or 6 give -1, which makes
// wh_record_target_powers ignore the call.
LONG column_of(ULONG mask) { return mask == 1 ? 0 : (mask == 3 || mask == 5) ? 1 : mask == 7 ? 2 : -1; }

} // namespace

// Returns null for an unknown mode. The pointer leads to storage that lasts as long as the program
// and is shared, so callers must not change the table.
const wyn_hal_rate_table *wh_get_rate_table(wyn_hal *hal, ULONG mode)
{
    int i = table_of(mode);
    if (i < 0)
        return nullptr;
    shared_tables &s = tables();
    // The tables are shared by every handle: set up once, whoever asks first.
    std::call_once(s.once[i], [&] { wh_setup_rate_table(hal, &s.t[i]); });
    return &s.t[i];
}

void wh_record_target_powers(wyn_hal *hal, ULONG wmode, const wyn_hal_channel *chan, LONG ht40_inc,
                             const SHORT *in, ULONG chain_mask)
{
    LONG c = column_of(chain_mask);
    if (c < 0 || !in)
        return;
    auto set = [&](ULONG row, LONG v) { hal->rate_power[row][c] = static_cast<SHORT>(v); };
    auto min2 = [](SHORT a, SHORT b) { return a < b ? a : b; };
    bool ht40 = chan && (chan->flags & (WH_CHAN_HT40PLUS | WH_CHAN_HT40MINUS));
    // Both halves of the HT rows get the same power: rows 2 and 10 share in[18], or in[26] plus
    // ht40_inc on a 40 MHz channel. A null channel counts as 20 MHz.
    auto ht_rows = [&](ULONG first) {
        for (ULONG k = 0; k < 8; k++) {
            LONG v = ht40 ? in[24 + k] + ht40_inc : in[16 + k];
            set(first + k, v);
            set(first + 8 + k, v);
        }
    };
    int t = table_of(wmode);
    switch (t) {
    case RT_11A:
        for (ULONG k = 0; k < 8; k++)
            set(k, in[k]);
        break;
    // The 11g order puts CCK in rows 0 to 3 and OFDM from row 4. Rows 1 to 3 each cover two input
    // powers and take the lower, so neither is exceeded.
    case RT_11G:
    case RT_2G_HT:
        set(0, in[8]);
        set(1, min2(in[9], in[10]));
        set(2, min2(in[11], in[12]));
        set(3, min2(in[13], in[14]));
        for (ULONG k = 0; k < 8; k++)
            set(4 + k, in[k]);
        // The HT rows follow 4 CCK and 8 OFDM rows, hence 12; on 5 GHz there is no CCK and they
        // start at 8.
        if (t == RT_2G_HT)
            ht_rows(12);
        break;
    case RT_5G_HT:
        for (ULONG k = 0; k < 8; k++)
            set(k, in[k]);
        ht_rows(8);
        break;
    // Turbo, 11b, XR and unknown modes leave the recorded powers as they were.
    default:
        break;
    }
}

SHORT wh_get_rate_power(wyn_hal *hal, ULONG, ULONG rate_index, ULONG chain_mask)
{
    if (rate_index >= 36)
        return 0;
    // Unlike column_of, this sends any other mask to the three-chain column instead of rejecting
    // it.
    LONG c = chain_mask == 1 ? 0 : (chain_mask == 3 || chain_mask == 5) ? 1 : 2;
    return hal->rate_power[rate_index][c];
}

ULONG wh_apply_tx_power(wyn_hal *hal, wyn_hal_reg_channel *rc)
{
    if (!rc)
        return WH_RESET_STATUS_FAILED;
    const wyn_hal_channel *chan = &rc->chan;
    void *image;
    wh_eeprom_get_image(hal, &image);
    ULONG limit = hal->tx_power_limit < 63 ? hal->tx_power_limit : 63;
    // The regulatory maximum is read as a signed byte before doubling, so 0xff counts as -1 and
    // not as 255.
    ULONG twice_max = static_cast<ULONG>(2 * LONG(static_cast<CHAR>(rc->max_reg_power)));
    return wh_eeprom_set_tx_power(hal, image, chan, wyn_hal_get_ctl(hal, chan),
                                  wyn_hal_get_antenna_gain(hal, chan), twice_max, limit);
}

BOOLEAN wh_set_tx_power_limit(wyn_hal *hal, ULONG limit, ULONG offset, ULONG)
{
    hal->tx_power_limit = limit < 63 ? limit : 63;
    hal->tx_power_offset = static_cast<SHORT>(offset);
    // Limit and offset are already stored, so although FALSE is returned without a channel, a
    // later wh_apply_tx_power uses the new limit.
    if (!hal->curchan)
        return FALSE;
    return wh_apply_tx_power(hal, hal->curchan) == 0;
}

void wh_rssi_power_adjust(wyn_hal *hal, LONG rssi)
{
    if (hal->opmode != 1 || !hal->cfg.rssi_txpower_enable)
        return;
    const ULONG *sw = hal->cfg.rssi_txpower_level;
    // Starting from the present level means that nothing changes when no enabled range matches.
    ULONG level = hal->rssi_power_level;
    // Each range has its own switch. With all three on, an RSSI of 60 gives level 1, 40 gives
    // level 2 and 30 gives level 3.
    if (sw[0] && rssi >= 57)
        level = 1;
    else if (sw[1] && rssi > 36)
        level = 2;
    else if (sw[2])
        level = 3;
    ULONG ver = hal->mac_version;
    // Level 0 has to stop here because the register sets below are indexed by level - 1.
    if (level == hal->rssi_power_level || level == 0 || !(ver == 128 || ver == 192 || ver == 320 || ver == 384))
        return;
    hal->rssi_power_level = level;
    static const ULONG regs[9] = {0x9934, 0x9938, 0xa234, 0xa238, 0xa38c, 0xa390, 0xa3cc, 0xa3d0, 0xa3d4};
    for (ULONG i = 0; i < 9; i++)
        wh_reg_write(hal, regs[i], hal->rssi_sets[level - 1][i]);
    // Level 1 takes the second analog value, 2 the third, 3 the first.
    ULONG a = level == 1 ? 1 : level == 2 ? 2 : 0;
    if (ver == 320 || ver == 192) {
        wh_reg_write(hal, 0x7838, level == 1 ? hal->rssi_7838 | 2 : hal->rssi_7838);
        wh_reg_write(hal, 0x7828, hal->rssi_7828[a]);
        wh_reg_write(hal, 0x782c, hal->rssi_782c[a]);
        if (ver == 192) {
            static const ULONG v[3][2] = {{0x2d6b5ad6, 0x050b0ad6}, {0x35ad6b5a, 0x050d0b5a}, {0x39ce739c, 0x050e039c}};
            wh_reg_write(hal, 0xa278, v[level - 1][0]);
            wh_reg_write(hal, 0xa27c, v[level - 1][1]);
        }
    } else if (ver == 384) {
        wh_reg_write(hal, 0x7808, hal->rssi_7828[a]);
        wh_reg_write(hal, 0x785c, hal->rssi_7828[a]);
        wh_reg_rmw(hal, 0xa27c, 0x1fu << 10, 0);
    }
}

void wh_olpc_setup(wyn_hal *hal)
{
    // wh_olpc_temp_compensate makes the same test. The two must agree, because this path returns
    // without saving the gains that the other path corrects.
    if (hal->mac_version >= 384 && wh_eeprom_get_param(hal, 19)) {
        wh_reg_rmw(hal, 0xa27c, 0, 1u << 31);
        wh_reg_rmw_settle(hal, 0x7898, 3u << 14, 14, 2);
        wh_delay_us(100);
        return;
    }
    // These gains are the baseline for every later correction, so they must be read while the
    // registers are still uncorrected; the stored correction restarts at zero to match.
    for (ULONG i = 0; i < 22; i++)
        hal->olpc_gain[i] = (wh_reg_read(hal, 0xa300 + 4 * i) >> 12) & 0x7f;
    hal->olpc_temp_corr = 0;
}

void wh_olpc_temp_compensate(wyn_hal *hal)
{
    LONG t = static_cast<LONG>((wh_reg_read(hal, 0xa264) >> 1) & 0xff);
    LONG cal = static_cast<LONG>(hal->olpc_cal_temp);
    if (hal->mac_version >= 384 && wh_eeprom_get_param(hal, 19)) {
        // A zero calibration or current reading is taken as no reading, and the registers stay as
        // they are.
        if (!cal || !t)
            return;
        LONG slope = static_cast<LONG>(wh_eeprom_get_param(hal, 25));
        // A zero slope gives no correction, which avoids a division by zero.
        LONG c = slope ? (t - cal) * 4 / slope : 0;
        // Keeps the low six bits in two's complement, so a correction of -3 is written as 0x3d.
        ULONG bits = static_cast<ULONG>(c) & 0x3f;
        wh_reg_rmw(hal, 0xa398, 0x3fu << 10, bits << 10);
        wh_reg_rmw(hal, 0xb398, 0x3fu << 10, bits << 10);
        return;
    }
    if (!cal || !t)
        return;
    // Adding half the divisor rounds a rise to the nearest step: with a divisor of 10, a rise of
    // 14 gives 1 and a rise of 15 gives 2.
    LONG delta = wh_eeprom_get_param(hal, 22) ? (t - cal + 4) / 8 : (t - cal + 5) / 10;
    if (delta == hal->olpc_temp_corr)
        return;
    hal->olpc_temp_corr = delta;
    // Each value is worked out from the saved gain, not from the register, so corrections do not
    // add up. A saved gain of 3 with a delta of 5 is held at 0. Entry 0 is never corrected.
    for (ULONG i = 1; i < 22; i++) {
        LONG v = static_cast<LONG>(hal->olpc_gain[i]) - delta;
        wh_reg_rmw(hal, 0xa300 + 4 * i, 0x7fu << 12, (static_cast<ULONG>(v < 0 ? 0 : v) & 0x7f) << 12);
    }
}
