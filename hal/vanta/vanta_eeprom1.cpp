// EEPROM layout 1 of the 802.11n family (one chain, 2 GHz only): board
// values with the bias nibbles of the modal version, the power detector of
// chain 0, target powers with four-edge conformance limits, and the per-rate
// power registers.
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

// Turns the EEPROM image of this layout into register values for one chain. Small helpers read
// bytes, nibbles and the layout's minor revision, and that revision decides whether newer fields
// are read or a fixed default or existing register value is used instead. Board setup writes the
// modal values, then the bias nibbles, then tables derived from the registers just written.
// Setting transmit power is a separate path: it computes the per-rate powers, programs the
// detector, and packs the powers into registers. Pier, target power and conformance limit decoding
// is left to shared routines that receive this layout's offsets.
constexpr ULONG M = 52; // modal header
constexpr ULONG BINS = 120, PIERS = 3, PD_DATA = 123;
constexpr wh_pier_format PIER_FMT = {20, 10, 58};
constexpr ULONG HT40 = WH_CHAN_HT40PLUS | WH_CHAN_HT40MINUS;

// An offset past the end of the image reads as 0, so callers can't tell it from a stored zero.
UCHAR b(const wyn_hal *hal, ULONG off) { return off < WH_EEPROM_BYTES ? wh_ee_bytes(hal)[off] : 0; }
UCHAR lo(const wyn_hal *hal, ULONG off) { return b(hal, off) & 0xf; }
UCHAR hi(const wyn_hal *hal, ULONG off) { return b(hal, off) >> 4; }
// Only the low 12 bits of the word at byte 4 count: 0xe003 gives 3. Callers compare the result
// with 2 and 3 before using fields such as M + 28 or M + 31.
ULONG minor(const wyn_hal *hal) { return wh_ee_u16(hal, 4) & 0xfff; }
void field(wyn_hal *hal, ULONG reg, ULONG shift, ULONG width, ULONG value) { wh_ee_field(hal, reg, shift, width, value); }

// Each 3-bit field at the given shifts set to v, the other bits kept.
ULONG fields3(ULONG reg_value, const ULONG *shifts, ULONG n, ULONG v)
{
    // The field is cleared before the OR, since otherwise old bits would merge with v. With v = 2
    // and shift 12, bits 12 to 14 become 010.
    for (ULONG i = 0; i < n; i++)
        reg_value = (reg_value & ~(7u << shifts[i])) | (v & 7) << shifts[i];
    return reg_value;
}

void antenna_diversity(wyn_hal *hal)
{
    // The high nibbles of these two bytes belong to diversity; their low nibbles are the fifth ob
    // and a values that bias() reads.
    ULONG c1 = hi(hal, M + 39), c2 = hi(hal, M + 41);
    ULONG setting = hal->caps.ant_div_a;
    ULONG v = wh_reg_read(hal, 0x99ac) & ~(0x7fu << 24);
    // The nibbles are scattered over bits 24 to 30: c1 = 5 sets bits 24 and 30, and c2 = 6 sets
    // bits 26 and 27. Settings 1 and 2 ignore the EEPROM and use fixed patterns, and any other
    // value leaves all seven bits clear.
    if (setting == 0)
        v |= (c1 & 1) << 24 | (c2 & 3) << 25 | ((c2 >> 2) & 3) << 27 | ((c1 >> 1) & 1) << 29 | ((c1 >> 2) & 1) << 30;
    else if (setting == 1)
        v |= 1u << 25 | 1u << 28 | 1u << 30;
    else if (setting == 2)
        v |= 1u << 26 | 1u << 27 | 1u << 29;
    wh_reg_write(hal, 0x99ac, v);
    field(hal, 0xa208, 13, 1, setting == 0 ? (c1 >> 3) & 1 : 0);
    // This runs after the write above and replaces the c2 bits 25 to 28 with a fixed pattern,
    // while bits 24, 29 and 30 keep what c1 gave them.
    if ((hal->caps.cap_word2 & (1u << 24)) && setting != 1 && setting != 2)
        wh_reg_rmw(hal, 0x99ac, 0xfu << 25 | 0x3fu << 9, 1u << 25 | 1u << 28);
}

void bias(wyn_hal *hal)
{
    ULONG ob[5], a[5], bb[5];
    // The modal version decides how many nibbles are stored. If byte M + 25 is 0x53, version 0
    // uses 3 for all five ob values, version 1 uses 3 for the first and 5 for the rest, and later
    // versions use 3 and 5 for the first two and read the others from M + 38 and M + 39.
    ULONG mv = b(hal, M + 37);
    if (mv == 0) {
        for (ULONG k = 0; k < 5; k++) {
            ob[k] = lo(hal, M + 25);
            a[k] = bb[k] = lo(hal, M + 26);
        }
    } else if (mv == 1) {
        ob[0] = lo(hal, M + 25);
        a[0] = lo(hal, M + 26);
        bb[0] = lo(hal, M + 36);
        for (ULONG k = 1; k < 5; k++) {
            ob[k] = hi(hal, M + 25);
            a[k] = hi(hal, M + 26);
            bb[k] = hi(hal, M + 36);
        }
    } else {
        const ULONG o[3] = {25, 26, 36}, x[3] = {38, 40, 42};
        ULONG *dst[3] = {ob, a, bb};
        for (ULONG i = 0; i < 3; i++) {
            dst[i][0] = lo(hal, M + o[i]);
            dst[i][1] = hi(hal, M + o[i]);
            dst[i][2] = lo(hal, M + x[i]);
            dst[i][3] = hi(hal, M + x[i]);
            dst[i][4] = lo(hal, M + x[i] + 1);
        }
    }
    // This MAC version takes just the first three ob values and the first a and bb values, each
    // written to its own field.
    if (hal->mac_version == 320) {
        wh_ee_field_settle(hal, 0x7828, 18, 3, ob[0]);
        wh_ee_field_settle(hal, 0x7828, 15, 3, ob[1]);
        wh_ee_field_settle(hal, 0x7828, 12, 3, ob[2]);
        wh_ee_field_settle(hal, 0x7828, 21, 3, a[0]);
        wh_ee_field_settle(hal, 0x782c, 29, 3, bb[0]);
        return;
    }
    // Elsewhere the fifteen values fill two registers, with a split across them: its first three
    // go in 0x7828 and its last two in 0x782c. Nibbles hold four bits but fields three, so a
    // stored 9 is written as 1.
    static const ULONG s7828[8] = {21, 18, 15, 12, 9, 6, 3, 0}, s782c[7] = {29, 26, 23, 20, 17, 14, 11};
    const ULONG v7828[8] = {ob[0], ob[1], ob[2], ob[3], ob[4], a[0], a[1], a[2]};
    const ULONG v782c[7] = {a[3], a[4], bb[0], bb[1], bb[2], bb[3], bb[4]};
    // The fields cover bits 0 to 23 here and bits 11 to 31 in 0x782c, so the masks keep just the
    // bits outside them.
    ULONG r = wh_reg_read(hal, 0x7828) & 0xff000000u;
    for (ULONG i = 0; i < 8; i++)
        r |= (v7828[i] & 7) << s7828[i];
    wh_reg_write_settle(hal, 0x7828, r);
    r = wh_reg_read(hal, 0x782c) & 0x7ffu;
    for (ULONG i = 0; i < 7; i++)
        r |= (v782c[i] & 7) << s782c[i];
    wh_reg_write_settle(hal, 0x782c, r);
}

void rssi_tables(wyn_hal *hal)
{
    static const ULONG regs[9] = {0x9934, 0x9938, 0xa234, 0xa238, 0xa38c, 0xa390, 0xa3cc, 0xa3d0, 0xa3d4};
    static const ULONG t1[9] = {0x1a1a1a1a, 0x0c121a1a, 0x1a1a1a1a, 0x1a1a1a1a, 0x1a1a1a1a,
                                0x0c12161a, 0x14141414, 0x0a101414, 0x0a0a0a0a};
    // Sets 0 and 1 are constants, while set 2 is a snapshot of the nine per-rate power registers
    // as they stand at this call.
    for (ULONG r = 0; r < 9; r++) {
        hal->rssi_sets[0][r] = t1[r];
        hal->rssi_sets[1][r] = r < 6 ? 0x1e1e1e1e : 0x18181818;
        hal->rssi_sets[2][r] = wh_reg_read(hal, regs[r]);
    }
    hal->rssi_7838 = wh_reg_read(hal, 0x7838);
    static const ULONG s7828_320[4] = {21, 18, 15, 12}, s782c_320[1] = {29};
    static const ULONG s7828[8] = {21, 18, 15, 12, 9, 6, 3, 0}, s782c[7] = {29, 26, 23, 20, 17, 14, 11};
    bool v320 = hal->mac_version == 320;
    ULONG r7828 = wh_reg_read(hal, 0x7828), r782c = wh_reg_read(hal, 0x782c);
    // Index 0 holds the live bias registers here, unlike rssi_sets, where the live copy is index
    // 2. The shift lists match the fields bias() writes for the same MAC version.
    for (ULONG level = 0; level < 3; level++) {
        // Level 3 keeps the registers as they are, levels 1 and 2 set every bias field to the level.
        hal->rssi_7828[level] = level == 0 ? r7828 : fields3(r7828, v320 ? s7828_320 : s7828, v320 ? 4 : 8, level);
        hal->rssi_782c[level] = level == 0 ? r782c : fields3(r782c, v320 ? s782c_320 : s782c, v320 ? 1 : 7, level);
    }
}

void baseband_scale(wyn_hal *hal)
{
    ULONG s = b(hal, M + 46) & 0x1f;
    ULONG v = hal->mac_version;
    if (!(v == 192 || v == 320) || wh_eeprom_get_param(hal, 20) != 0 || s == 0)
        return;
    // Six copies of the 5-bit scale fill bits 0 to 29: s = 3 gives 0x06318c63. The top two bits of
    // each register are kept.
    ULONG six = 0;
    for (ULONG k = 0; k < 6; k++)
        six |= s << (5 * k);
    for (ULONG reg : {0xa278u, 0xa394u, 0xa3dcu})
        wh_reg_write(hal, reg, (wh_reg_read(hal, reg) & 0xc0000000u) | six);
    // Bits 10 to 14 lie between the copies and keep their old value, as do bits 20 and up.
    wh_reg_write(hal, 0xa27c, (wh_reg_read(hal, 0xa27c) & (0x1fu << 10 | 0xfff00000u)) | s | s << 5 | s << 15);
    for (ULONG reg : {0xa398u, 0xa3e0u})
        wh_reg_rmw(hal, reg, 0x3ffu, s | s << 5);
}

} // namespace

int wh_eeprom1_board_values(wyn_hal *hal, const wyn_hal_channel *chan)
{
    ULONG ant;
    // When the lookup returns nonzero, ant isn't used and 0x9964 keeps its current value.
    if (wh_eeprom_get_antenna_config(hal, chan, 0, &ant) == 0)
        wh_reg_write(hal, 0x9964, ant);
    wh_reg_write(hal, 0x9960, wh_ee_u32(hal, M));
    field(hal, 0x9920, 5, 6, b(hal, M + 22));
    field(hal, 0x9920, 0, 5, b(hal, M + 23));
    // Before minor revision 3 this constant stands in for byte M + 10, and the gain fields of
    // 0xa20c and 0xb20c are left alone.
    ULONG att = 23;
    if (minor(hal) >= 3) {
        att = b(hal, M + 10);
        for (ULONG reg : {0xa20cu, 0xb20cu}) {
            field(hal, reg, 12, 5, b(hal, M + 32));
            field(hal, reg, 0, 6, b(hal, M + 31));
            field(hal, reg, 17, 5, b(hal, M + 35));
            field(hal, reg, 6, 6, b(hal, M + 34));
        }
    }
    for (ULONG reg : {0x9848u, 0xa848u}) {
        field(hal, reg, 7, 7, att);
        field(hal, reg, 14, 7, b(hal, M + 11));
    }
    if (b(hal, M + 37) > 2)
        antenna_diversity(hal);
    // This has to come before rssi_tables(), which reads the bias registers back and builds its
    // variants from them.
    bias(hal);
    field(hal, 0x9844, 7, 7, b(hal, M + 9));
    field(hal, 0x9850, 0, 8, b(hal, M + 12));
    ULONG pa_off = b(hal, M + 15), pa_on = b(hal, M + 17);
    wh_reg_write(hal, 0x9834, pa_off << 24 | pa_off << 16 | pa_on << 8 | pa_on);
    field(hal, 0x9828, 16, 8, b(hal, M + 16));
    field(hal, 0x9864, 12, 8, b(hal, M + 18));
    field(hal, 0x99b8, 0, 8, b(hal, M + 18));
    if (minor(hal) >= 2) {
        field(hal, 0x9824, 0, 8, b(hal, M + 28));
        field(hal, 0x9824, 8, 8, b(hal, M + 29));
    }
    // HT40 channels overwrite the field already set from M + 9, so this must stay after that
    // write.
    if (minor(hal) >= 3 && (chan->flags & HT40))
        field(hal, 0x9844, 7, 7, b(hal, M + 33));
    if (hal->opmode == 1 && hal->cfg.rssi_txpower_enable)
        rssi_tables(hal);
    baseband_scale(hal);
    return 1;
}

// This layout's piers through the shared detector-table build.
static BOOLEAN wh_eeprom1_build_detector_table(wyn_hal *hal, const wyn_hal_channel *chan, ULONG pier_data, ULONG bins,
                                               ULONG max_piers, ULONG overlap, LONG *min_power, USHORT bounds[4],
                                               UCHAR table[128], ULONG ngains)
{
    return wh_eeprom_build_detector_table(hal, chan, PIER_FMT, pier_data, bins, max_piers, overlap, min_power, bounds,
                                          table, ngains);
}

int wh_eeprom1_program_detector(wyn_hal *hal, const wyn_hal_channel *chan, LONG *offset_out)
{
    // Older revisions have no overlap byte, so the low nibble already in 0xa26c is used and
    // written back unchanged below.
    ULONG overlap = minor(hal) < 2 ? (wh_reg_read(hal, 0xa26c) & 0xf) : b(hal, M + 24);
    ULONG n = wh_eeprom_set_gain_list(hal, b(hal, M + 20), 2);
    // With this bit clear no detector table is built, yet the call still succeeds and reports an
    // offset of 0.
    if (b(hal, 19) & 1) {
        UCHAR table[128] = {};
        USHORT bounds[4] = {};
        LONG minp;
        if (!wh_eeprom1_build_detector_table(hal, chan, PD_DATA, BINS, PIERS, overlap, &minp, bounds,
                                            table, n))
            return 0;
        wh_batch_begin(hal);
        // The whole word is replaced, with bits 28 to 31 zero. Overlap 5 and bounds 20, 40, 63, 63
        // give 0x0fffa145.
        wh_reg_write(hal, 0xa26c, (overlap & 0xf) | (bounds[0] & 0x3fu) << 4 | (bounds[1] & 0x3fu) << 10 |
                                      (bounds[2] & 0x3fu) << 16 | (bounds[3] & 0x3fu) << 22);
        wh_eeprom_write_detector_table(hal, 0, table);
    }
    if (offset_out)
        *offset_out = 0;
    return 1;
}

int wh_eeprom1_rate_powers(wyn_hal *hal, const wyn_hal_channel *chan, SHORT rates[WH_RATE_POWERS], ULONG ctl,
                           ULONG twice_ant_red, ULONG twice_max_reg, ULONG limit, ULONG chain_mask)
{
    // The zero 5 GHz offsets go with a record count of 0. The conformance index has 12 one-byte
    // entries from 267, ending where the edge data starts at 279.
    static const wh_power_format fmt = {
        .ant_gain = 8, .ant_gains = 1, .ant_signed = false, .chain_reduction = {0, 0, 0, 0},
        .cck = 183, .cck_records = 3,
        .ofdm_2g = 198, .ht20_2g = 213, .ht40_2g = 240, .records_2g = 3,
        .ofdm_5g = 0, .ht20_5g = 0, .ht40_5g = 0, .records_5g = 0,
        .ctl_index = 267, .ctl_entries = 12, .ctl_data = 279, .ctl_chains = 1, .ctl_edges = 4,
    };
    return wh_eeprom_rate_powers(hal, fmt, chan, rates, ctl, twice_ant_red, twice_max_reg, limit, chain_mask);
}

ULONG wh_eeprom1_tx_power(wyn_hal *hal, const wyn_hal_channel *chan, ULONG ctl, ULONG twice_ant_red,
                          ULONG twice_max_reg, ULONG limit)
{
    const bool ht40 = (chan->flags & HT40) != 0;
    // The HT40 increment is 2 for revisions that don't store one.
    LONG inc = minor(hal) >= 2 ? b(hal, M + 30) : 2;
    SHORT r[WH_RATE_POWERS];
    // The helpers return 0 on failure, whereas this function returns 0 on success. Both must
    // succeed before any rate power is written.
    if (!wh_eeprom1_rate_powers(hal, chan, r, ctl, twice_ant_red, twice_max_reg, limit, 0))
        return WH_RESET_STATUS_FAILED;
    if (!wh_eeprom1_program_detector(hal, chan, nullptr))
        return WH_RESET_STATUS_FAILED;
    // The cap comes before the offset is added, so the order matters: with an offset of -10, a
    // power of 70 becomes 53, not 60.
    for (SHORT &v : r)
        if (v > 63)
            v = 63;
    // The reported maximum is the first rate of the channel's mode, taken after the cap but before
    // the offset.
    hal->max_power_level = static_cast<USHORT>(ht40 ? r[24] : (chan->flags & WH_CHAN_HT20) ? r[16] : r[0]);
    LONG off = wh_eeprom_power_offset(hal);
    for (SHORT &v : r)
        v = static_cast<SHORT>(v + off);
    auto f = [&](ULONG i, LONG add = 0) { return wh_power_field(r[i] + add); };
    auto word = [](ULONG a, ULONG b_, ULONG c, ULONG d) { return a << 24 | b_ << 16 | c << 8 | d; };
    wh_batch_begin(hal);
    wh_reg_write(hal, 0x9934, word(f(3), f(2), f(1), f(0)));
    wh_reg_write(hal, 0x9938, word(f(7), f(6), f(5), f(4)));
    // Rates are not in index order here: rate 15 sits between 9 and 8, and rates 11 to 14 fill the
    // next register.
    wh_reg_write(hal, 0xa234, word(f(10), f(9), f(15), f(8)));
    wh_reg_write(hal, 0xa238, word(f(14), f(13), f(12), f(11)));
    wh_reg_write(hal, 0xa38c, word(f(19), f(18), f(17), f(16)));
    wh_reg_write(hal, 0xa390, word(f(23), f(22), f(21), f(20)));
    if (ht40) {
        // Only rates 24 to 31 get the HT40 increment; 32 to 35 are written without it.
        wh_reg_write(hal, 0xa3cc, word(f(27, inc), f(26, inc), f(25, inc), f(24, inc)));
        wh_reg_write(hal, 0xa3d0, word(f(31, inc), f(30, inc), f(29, inc), f(28, inc)));
        wh_reg_write(hal, 0xa3d4, word(f(35), f(34), f(33), f(32)));
    }
    if (hal->cfg.desc_tpc) {
        SHORT d[WH_RATE_POWERS];
        // Powers are computed afresh with chain mask 1 because r is already capped and offset.
        // These get a fixed 10 added and no cap here. If this call fails, recording is skipped but
        // 0x993c is still written and the function still reports success.
        if (wh_eeprom1_rate_powers(hal, chan, d, ctl, twice_ant_red, twice_max_reg, limit, 1)) {
            for (SHORT &v : d)
                v = static_cast<SHORT>(v + 10);
            wh_record_target_powers(hal, wh_chan2wmode(hal, chan), chan, inc, d, 1);
        }
        wh_reg_write(hal, 0x993c, 64);
    }
    wh_batch_end(hal);
    return 0;
}
