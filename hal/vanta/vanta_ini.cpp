// Register initialisation tables of the 802.11n family, per chip, and the
// calibration descriptors. The register values are our own synthetic data
// of the right shapes: rows of {address, value per column}. The first rows
// of the MAC version 128 tables carry the values the reset relies on.
#include "hal/vanta/vanta.h"

namespace {

// The rows lie one after another in a flat array: w[r * C] is the address of row r, and the C - 1
// words after it are its values.
template <ULONG R, ULONG C> struct table {
    ULONG w[R * C];
};

// Hashes seed, row and column into a repeatable value. The multiplications rely on unsigned
// wrap-around, and the shifts fold high bits into low ones. Adding 1 to r and c keeps row 0 and
// column 0 from dropping out of the hash.
constexpr ULONG mix(ULONG seed, ULONG r, ULONG c)
{
    ULONG x = seed * 2654435761u ^ (r + 1) * 40503u ^ (c + 1) * 2246822519u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return x;
}

// Registers whose synthetic value would upset what the reset polls or
// measures get a value the simulated chip settles with: no calibration or
// noise-floor bit left running, a synthesiser delay of 1000 (a 200 us wait), a transmit
// gain table of 16 entries.
constexpr ULONG tame(ULONG reg, ULONG value)
{
    switch (reg) {
    case 0x9860:
    case 0x9920:
    case 0xa920:
    case 0xb920:
    case 0x997c:
    case 0x99f0:
        return 0;
    case 0x9914:
        return 1000;
    case 0xa274:
        // Bits 13 to 18 hold the index of the last entry, so 15 stands for 16 entries. The other
        // bits keep their synthetic value.
        return (value & ~(0x3fu << 13)) | (15u << 13);
    default:
        return value;
    }
}

// Rows at base, base + 4, ...; synthetic values.
template <ULONG R, ULONG C> constexpr table<R, C> gen(ULONG base, ULONG seed)
{
    table<R, C> t{};
    for (ULONG r = 0; r < R; r++) {
        t.w[r * C] = base + 4 * r;
        // Starts at 1 because column 0 is the address. tame looks at that address, so row 5 of
        // rf_1 (0x9900 + 4 * 5 = 0x9914) gets 1000 in both value columns.
        for (ULONG c = 1; c < C; c++)
            t.w[r * C + c] = tame(base + 4 * r, mix(seed, r, c));
    }
    return t;
}

// Host-interface settings: nine words to 0x4040, then 0 to 0x4044.
constexpr table<10, 2> host_if(ULONG seed)
{
    table<10, 2> t{};
    // These nine rows share one address, so their order is what tells the words apart; sorting
    // them or merging equal addresses would lose data.
    for (ULONG r = 0; r < 9; r++) {
        t.w[2 * r] = 0x4040;
        t.w[2 * r + 1] = mix(seed, r, 1);
    }
    t.w[18] = 0x4044;
    t.w[19] = 0;
    return t;
}

// The result points into t.w and copies nothing, so t must have static storage, as the tables
// below have. A temporary would leave a dangling pointer.
template <ULONG R, ULONG C> constexpr wyn_ini_array arr(const table<R, C> &t) { return {t.w, R, C}; }

// ---- MAC versions 12 and 13, and 64 -----------------------------------------------------------------
constexpr auto m12_modes = gen<63, 6>(0xa000, 1201);
constexpr auto m12_common = gen<374, 2>(0xb000, 1202);
// The banks rf_0 to rf_7 are shared by three sets, those of MAC versions 12 and 13 and both of
// version 64, so a change here reaches them all. Their address ranges do not overlap.
constexpr auto rf_0 = gen<2, 2>(0x98d0, 1203);
constexpr auto rf_1 = gen<64, 3>(0x9900, 1204);
constexpr auto rf_2 = gen<2, 2>(0x98d8, 1205);
constexpr auto rf_3 = gen<2, 2>(0x98e0, 1206);
constexpr auto rf_4 = gen<1, 3>(0x98e8, 1207);
constexpr auto rf_5 = gen<33, 3>(0x9a00, 1208);
constexpr auto rf_6 = gen<33, 3>(0x9b00, 1209);
constexpr auto rf_7 = gen<3, 2>(0x98f0, 1210);
constexpr auto m12_patched = gen<37, 2>(0xb800, 1211);

constexpr auto m64_modes = gen<64, 6>(0xa000, 6401);
constexpr auto m64_common = gen<374, 2>(0xb000, 6402);
constexpr auto m64_patched = gen<32, 2>(0xb800, 6403);
// Covers the same addresses as m64_patched with another seed. It is the one difference between the
// two sets of MAC version 64.
constexpr auto m64_patched_rev1 = gen<32, 2>(0xb800, 6404);

// ---- MAC version 128 ------------------------------------------------------------------------------------
constexpr table<46, 6> m128_modes_build()
{
    auto t = gen<46, 6>(0xa000, 12801);
    const ULONG head[4][6] = {
        {0x1030, 0x230, 0x460, 0x2c0, 0x160, 0x1e0},
        {0x1070, 0x168, 0x2d0, 0x318, 0x18c, 0x1e0},
        {0x10b0, 0xe60, 0x1cc0, 0x7c70, 0x3e38, 0x1180},
        {0x8014, 0x03e803e8, 0x07d007d0, 0x10801600, 0x08400b00, 0x06e006e0},
    };
    // Replaces the addresses as well as the values, so 0xa000 to 0xa00c drop out of the table and
    // the generated rows begin at 0xa010. The fixed values do not pass through tame.
    for (ULONG r = 0; r < 4; r++)
        for (ULONG c = 0; c < 6; c++)
            t.w[r * 6 + c] = head[r][c];
    return t;
}
constexpr table<340, 2> m128_common_build()
{
    auto t = gen<340, 2>(0xb000, 12802);
    const ULONG head[4][2] = {{0x000c, 0}, {0x0030, 0x20015}, {0x0034, 5}, {0x0040, 0}};
    for (ULONG r = 0; r < 4; r++) {
        t.w[2 * r] = head[r][0];
        t.w[2 * r + 1] = head[r][1];
    }
    return t;
}
constexpr auto m128_modes = m128_modes_build();
constexpr auto m128_common = m128_common_build();
constexpr auto m128_host_a0 = host_if(12803);
constexpr auto m128_host_a1 = host_if(12804);
constexpr auto m128_host_b = host_if(12805);
constexpr auto m128_extra = gen<13, 3>(0x9c80, 12806);
// The three receive gain tables cover the same addresses, 0x9e00 to 0xa004, so loading a second
// one replaces the first.
constexpr auto m128_rx_gain0 = gen<130, 6>(0x9e00, 12807);
constexpr auto m128_rx_gain1 = gen<130, 6>(0x9e00, 12808);
constexpr auto m128_rx_gain2 = gen<130, 6>(0x9e00, 12809);
constexpr auto m128_tx_gain0 = gen<31, 6>(0xa300, 12810);
constexpr auto m128_tx_gain1 = gen<31, 6>(0xa300, 12811);

// ---- MAC version 192 ------------------------------------------------------------------------------------
constexpr auto m192_modes = gen<302, 6>(0xa000, 19201);
constexpr auto m192_common = gen<316, 2>(0xb000, 19202);
constexpr auto m192_host_a0 = host_if(19203);
constexpr auto m192_host_a1 = host_if(19204);
constexpr auto m192_host_b = host_if(19205);
// These rows run from 0xa300 to 0xa390, inside the range of m192_modes (0xa000 to 0xa4b4), so
// whichever of the two is loaded last decides these registers.
constexpr auto m192_tx_gain0 = gen<37, 6>(0xa300, 19206);
constexpr auto m192_tx_gain1 = gen<37, 6>(0xa300, 19207);
constexpr auto m192_tx_gain2 = gen<37, 6>(0xa300, 19208);
constexpr auto m192_tx_gain3 = gen<37, 6>(0xa300, 19209);

// ---- MAC version 320 ------------------------------------------------------------------------------------
constexpr auto m320_modes = gen<303, 6>(0xa000, 32001);
constexpr auto m320_common = gen<325, 2>(0xb000, 32002);
constexpr auto m320_t0 = gen<2, 6>(0xb800, 32003);
constexpr auto m320_t1 = gen<8, 6>(0xb810, 32004);
// t2 and t3 have one value column where the other four have five, so a column index that suits the
// others does not suit these.
constexpr auto m320_t2 = gen<3, 2>(0xb840, 32005);
constexpr auto m320_t3 = gen<3, 2>(0xb850, 32006);
constexpr auto m320_t4 = gen<33, 6>(0xb900, 32007);
constexpr auto m320_t5 = gen<33, 6>(0xba00, 32008);

// ---- MAC version 384 ------------------------------------------------------------------------------------
constexpr auto m384r0_modes = gen<43, 6>(0xa000, 38401);
constexpr auto m384r0_common = gen<368, 2>(0xb000, 38402);
constexpr auto m384r0_host_a0 = host_if(38403);
constexpr auto m384r0_host_a1 = host_if(38404);
constexpr auto m384r0_host_b = host_if(38405);
// 258 rows reach 0xa204 and cross the addresses of m384r0_modes, 0xa000 to 0xa0a8, so here too the
// load order matters.
constexpr auto m384r0_rx_gain = gen<258, 6>(0x9e00, 38406);
constexpr auto m384r0_tx_gain = gen<45, 6>(0xa300, 38407);
// The tables from revision 1 on have their own seeds. Their shapes match those of revision 0
// except for the common table, with 365 rows instead of 368.
constexpr auto m384_modes = gen<43, 6>(0xa000, 38411);
constexpr auto m384_common = gen<365, 2>(0xb000, 38412);
constexpr auto m384_host_a0 = host_if(38413);
constexpr auto m384_host_a1 = host_if(38414);
constexpr auto m384_host_b = host_if(38415);
constexpr auto m384_rx_gain = gen<258, 6>(0x9e00, 38416);
constexpr auto m384_tx_gain = gen<45, 6>(0xa300, 38417);
constexpr auto m384_rf_extra0 = gen<3, 2>(0xb880, 38418);
constexpr auto m384_rf_extra1 = gen<3, 2>(0xb890, 38419);

// wh_ini_tables picks an entry by position, so the order here must follow the values of
// wh_ini_chip. The members inside an entry are positional as well: an empty pair of braces holds
// the place of a table the chip does not have, and removing one would shift the later tables into
// the wrong members.
const wh_ini_set g_sets[WH_INI_COUNT] = {
    // MAC versions 12 and 13
    {arr(m12_modes), arr(m12_common),
     {arr(rf_0), arr(rf_1), arr(rf_2), arr(rf_3), arr(rf_4), arr(rf_5), arr(rf_6), arr(rf_7)},
     arr(m12_patched), {}, {}, {}, {}, {}, {}, {}},
    // MAC version 64
    {arr(m64_modes), arr(m64_common),
     {arr(rf_0), arr(rf_1), arr(rf_2), arr(rf_3), arr(rf_4), arr(rf_5), arr(rf_6), arr(rf_7)},
     arr(m64_patched), {}, {}, {}, {}, {}, {}, {}},
    // MAC version 64, revision 1
    {arr(m64_modes), arr(m64_common),
     {arr(rf_0), arr(rf_1), arr(rf_2), arr(rf_3), arr(rf_4), arr(rf_5), arr(rf_6), arr(rf_7)},
     arr(m64_patched_rev1), {}, {}, {}, {}, {}, {}, {}},
    // MAC version 128 from revision 1
    {arr(m128_modes), arr(m128_common), {}, {}, {arr(m128_host_a0), arr(m128_host_a1)},
     arr(m128_host_b), arr(m128_extra), {},
     {arr(m128_rx_gain0), arr(m128_rx_gain1), arr(m128_rx_gain2)},
     {arr(m128_tx_gain0), arr(m128_tx_gain1)}, {}},
    // MAC version 192 from revision 2
    {arr(m192_modes), arr(m192_common), {}, {}, {arr(m192_host_a0), arr(m192_host_a1)},
     arr(m192_host_b), {}, {}, {},
     {arr(m192_tx_gain0), arr(m192_tx_gain1), arr(m192_tx_gain2), arr(m192_tx_gain3)}, {}},
    // MAC version 320
    {arr(m320_modes), arr(m320_common), {}, {}, {}, {}, {},
     {arr(m320_t0), arr(m320_t1), arr(m320_t2), arr(m320_t3), arr(m320_t4), arr(m320_t5)}, {}, {},
     {}},
    // MAC version 384, revision 0
    {arr(m384r0_modes), arr(m384r0_common), {}, {}, {arr(m384r0_host_a0), arr(m384r0_host_a1)},
     arr(m384r0_host_b), {}, {}, {arr(m384r0_rx_gain)}, {arr(m384r0_tx_gain)}, {}},
    // MAC version 384 from revision 1
    {arr(m384_modes), arr(m384_common), {}, {}, {arr(m384_host_a0), arr(m384_host_a1)},
     arr(m384_host_b), {}, {}, {arr(m384_rx_gain)}, {arr(m384_tx_gain)},
     {arr(m384_rf_extra0), arr(m384_rf_extra1)}},
};

} // namespace

// chip must be below WH_INI_COUNT, as it is used directly as the index. The result points to
// static constant data that the caller does not free.
const wh_ini_set *wh_ini_tables(wh_ini_chip chip) { return &g_sets[chip]; }

// Calibration descriptors {type, samples, log2 of the measurements,
// collect, post-process}.
const wyn_hal_cal_desc wh_cal_desc_64[4] = {
    {8, 64, 2, wh_cal_iq_collect, wh_cal_iq_post},
    {2, 64, 2, wh_cal_adc_collect, wh_cal_adc_gain_post},
    {4, 64, 2, wh_cal_adc_collect, wh_cal_adc_dc_post},
    {1, 1, 5, wh_cal_adc_collect, wh_cal_adc_dc_post},
};
// The first three rows take 2^10 = 1024 measurements of 1 sample, where the set above takes 2^2 =
// 4 of 64; the fourth row is the same in both. ADC gain and offset share one collector and differ
// in the post-processing.
const wyn_hal_cal_desc wh_cal_desc_128[4] = {
    {8, 1, 10, wh_cal_iq_collect, wh_cal_iq_post},
    {2, 1, 10, wh_cal_adc_collect, wh_cal_adc_gain_post},
    {4, 1, 10, wh_cal_adc_collect, wh_cal_adc_dc_post},
    {1, 1, 5, wh_cal_adc_collect, wh_cal_adc_dc_post},
};
