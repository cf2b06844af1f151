// Builds synthetic EEPROM images for the simulated chip.
#include "sim/sim_eeprom_gen.h"
#include <algorithm>
#include <cstring>

namespace {

// Builds calibration images as low-byte-first arrays and serves them as 16-bit words. body()
// writes the common header, the layout's calibration tables and then the caller's overrides;
// sim_eeprom_image() adds the checksum to that, while sim_eeprom_build() can first reverse the
// multi-byte fields, then adds the checksum and places the image behind the magic word. Sizes and
// the swap lists come from info(), but the calibration writers use fixed offsets, so the two must
// change together. The checksum has to come last, because it sums the bytes written before it, up
// to the length in word 0.
struct layout_info {
    ULONG first_word;
    ULONG bytes;
    ULONG custom;
    std::vector<ULONG> modal;
    std::vector<ULONG> ant32;  // 32-bit antenna control fields
    std::vector<ULONG> spur16; // 16-bit spur frequencies
};

// The tables are function-local statics, so the returned reference stays valid for the whole run.
// first_word counts 16-bit words in the EEPROM, while the sizes and field offsets count bytes from
// the start of the image.
const layout_info &info(int layout)
{
    static const layout_info l0{256, 3558, 64, {128, 232},
                                {128, 132, 136, 140, 232, 236, 240, 244},
                                {212, 216, 220, 224, 228, 316, 320, 324, 328, 332}};
    static const layout_info l1{64, 376, 32, {52}, {52, 56}, {100, 104, 108, 112, 116}};
    static const layout_info l2{256, 726, 64, {96}, {96, 100, 104}, {175, 179, 183, 187, 191}};
    return layout == 1 ? l1 : layout == 2 ? l2 : l0;
}

// A field that doesn't fit whole is dropped, which lets callers pass unchecked override offsets:
// in the 376-byte image offset 374 is written and 375 is ignored.
void put16(std::vector<UCHAR> &img, ULONG off, USHORT v)
{
    if (off + 2 > img.size())
        return;
    img[off] = static_cast<UCHAR>(v);
    img[off + 1] = static_cast<UCHAR>(v >> 8);
}

// Low half first, so 0x01020304 is stored as 04 03 02 01.
void put32(std::vector<UCHAR> &img, ULONG off, ULONG v)
{
    put16(img, off, static_cast<USHORT>(v));
    put16(img, off + 2, static_cast<USHORT>(v >> 16));
}

// Has no range check: i must stay below half the image size. The checksum loops keep to that
// through their bound.
USHORT word(const std::vector<UCHAR> &img, ULONG i)
{
    return static_cast<USHORT>(img[2 * i] | (img[2 * i + 1] << 8));
}

void reverse(std::vector<UCHAR> &img, ULONG off, ULONG n)
{
    if (off + n <= img.size())
        std::reverse(img.begin() + off, img.begin() + off + n);
}

USHORT swap16(USHORT v) { return static_cast<USHORT>((v >> 8) | (v << 8)); }

// One row per detector gain with five points each. Both tables rise along a row, so a larger power
// goes with a larger detector value.
const UCHAR PIER_POWER[2][5] = {{0, 10, 20, 30, 40}, {30, 50, 70, 90, 110}};
const UCHAR PIER_VPD[2][5] = {{20, 50, 80, 110, 140}, {60, 100, 140, 180, 220}};
const UCHAR TARGET_LEGACY[4] = {34, 32, 30, 28}, TARGET_CCK[4] = {36, 36, 36, 34};
const UCHAR TARGET_HT20[8] = {34, 34, 32, 30, 28, 26, 24, 22}, TARGET_HT40[8] = {32, 32, 30, 28, 26, 24, 22, 20};

// Target power records {bin, powers}, one half-dB lower per record.
void targets(std::vector<UCHAR> &img, ULONG off, const UCHAR *bins, ULONG n, ULONG rates, const UCHAR *pw)
{
    // Records lie 1 + rates bytes apart and nothing checks the image's end. Eight HT20 records of
    // 9 bytes from 1828 end at 1900, exactly where the HT40 table starts; record 2 of
    // TARGET_LEGACY holds 32, 30, 28, 26.
    for (ULONG i = 0; i < n; i++) {
        img[off + i * (1 + rates)] = bins[i];
        for (ULONG r = 0; r < rates; r++)
            img[off + i * (1 + rates) + 1 + r] = static_cast<UCHAR>(pw[r] - i);
    }
}

// Conformance limits: per index entry and chain row, two band edges above
// the targets, the rest of the row empty.
void conformance(std::vector<UCHAR> &img, ULONG index, ULONG data, const UCHAR *entries, ULONG n, ULONG chains,
                 ULONG edges)
{
    for (ULONG e = 0; e < n; e++) {
        img[index + e] = entries[e];
        ULONG mode = entries[e] & 0xf;
        // Picks the band of the edges from the low four bits of the entry. 0x11 gives mode 1 and
        // the 2 GHz edges 112 and 172 (2412 and 2472 MHz); 0x10 gives mode 0 and the 5 GHz edges
        // 76 and 205 (5180 and 5825 MHz).
        bool two = mode == 1 || mode == 2 || mode == 5 || mode == 7;
        for (ULONG c = 0; c < chains; c++) {
            // Two bytes per edge, rows grouped by entry and then by chain. In layout 0, entry 1
            // and chain 2 land at 2103 + 16 * (3 * 1 + 2) = 2183.
            ULONG off = data + 2 * edges * (chains * e + c);
            // The whole row is filled as empty first, since the two real edges then overwrite its
            // first four bytes. edges must be at least 2.
            for (ULONG k = 0; k < edges; k++) {
                img[off + 2 * k] = 0xff;
                img[off + 2 * k + 1] = 0;
            }
            img[off] = two ? 112 : 76;
            img[off + 1] = 0x40 | 60;
            img[off + 2] = two ? 172 : 205;
            img[off + 3] = 0x40 | 58;
        }
    }
}

// Layout 0's radio calibration: modal settings, power-detector piers that
// rise with power, target powers per rate and conformance limits above them.
void layout0_calibration(std::vector<UCHAR> &img)
{
    // Pairs of offset within a modal block and value. They start at 16 because bytes 0 to 15 of
    // each block hold the four antenna words that body() writes later; offsets not listed stay
    // zero.
    static const UCHAR modal[][2] = {
        {16, 4},    {17, 4},    {18, 4},    {19, 0x2c}, {20, 0x12}, {21, 0x12}, {22, 0x12}, {23, 8},
        {24, 8},    {25, 8},    {26, 0xe2}, {27, 0xe0}, {31, 0x0e}, {32, 0x0e}, {33, 0x02}, {34, 0x1c},
        {38, 0x0a}, {40, 5},    {41, 5},    {42, 5},    {43, 3},    {44, 3},    {45, 3},    {46, 6},
        {47, 3},    {48, 3},    {50, 3},    {51, 5},    {52, 2},    {53, 0x0e}, {54, 4},    {55, 0x0a},
        {56, 0x0a}, {57, 0x0a}, {58, 0x0c}, {59, 0x0c}, {60, 0x0c}, {61, 0x2c}, {68, 3},    {69, 3},
    };
    for (ULONG m : {128u, 232u})
        for (const auto &f : modal)
            img[m + f[0]] = f[1];
    static const UCHAR bins5[8] = {76, 88, 104, 140, 160, 180, 189, 205}; // 5180 ... 5825 MHz
    static const UCHAR bins2[4] = {112, 137, 162, 172};                   // 2412, 2437, 2462, 2472 MHz
    std::memcpy(&img[336], bins5, 8);
    std::memcpy(&img[344], bins2, 4);
    // Fills one 40-byte slot: powers of both gains at 0-9, detector values at 20-29, the rest left
    // zero. Powers grow by one per pier and detector values by one per chain, so a mixed-up index
    // shows in the data.
    auto pier = [&](ULONG off, ULONG ch, ULONG p) {
        for (ULONG g = 0; g < 2; g++)
            for (ULONG k = 0; k < 5; k++) {
                img[off + 5 * g + k] = static_cast<UCHAR>(PIER_POWER[g][k] + p);
                img[off + 20 + 5 * g + k] = static_cast<UCHAR>(PIER_VPD[g][k] + ch);
            }
    };
    // The slots tile without gaps: three chains of 8 * 40 bytes from 348 end at 1308, where the 2
    // GHz piers start, and three of 4 * 40 end at 1788, the first target power table.
    for (ULONG ch = 0; ch < 3; ch++) {
        for (ULONG p = 0; p < 8; p++)
            pier(348 + 320 * ch + 40 * p, ch, p);
        for (ULONG p = 0; p < 4; p++)
            pier(1308 + 160 * ch + 40 * p, ch, p);
    }
    static const UCHAR cck_bins[3] = {112, 137, 172};
    targets(img, 1788, bins5, 8, 4, TARGET_LEGACY);
    targets(img, 1828, bins5, 8, 8, TARGET_HT20);
    targets(img, 1900, bins5, 8, 8, TARGET_HT40);
    targets(img, 1972, cck_bins, 3, 4, TARGET_CCK);
    targets(img, 1987, bins2, 4, 4, TARGET_LEGACY);
    targets(img, 2007, bins2, 4, 8, TARGET_HT20);
    targets(img, 2043, bins2, 4, 8, TARGET_HT40);
    static const UCHAR ctl_index[] = {0x10, 0x11, 0x12, 0x15, 0x16, 0x17, 0x18};
    conformance(img, 2079, 2103, ctl_index, sizeof ctl_index, 3, 8);
}

void set_modal(std::vector<UCHAR> &img, ULONG m, const UCHAR (*fields)[2], size_t n)
{
    for (size_t i = 0; i < n; i++)
        img[m + fields[i][0]] = fields[i][1];
}

// Layout 1: one chain on 2 GHz, modal version 2 bias nibbles, two detector
// gains in 20-byte piers.
void layout1_calibration(std::vector<UCHAR> &img)
{
    static const UCHAR modal[][2] = {
        {8, 4},     {9, 0x2c},  {10, 0x12}, {11, 8},    {12, 0xe2}, {15, 0x0e}, {16, 0x0e}, {17, 0x02},
        {18, 0x1c}, {19, 0xe0}, {20, 0x0a}, {22, 5},    {23, 3},    {24, 6},    {25, 0x43}, {26, 0x43},
        {28, 2},    {29, 0x0e}, {30, 4},    {31, 0x0a}, {32, 0x0c}, {33, 0x2c}, {36, 0x43}, {37, 2},
        {38, 0x43}, {39, 0x03}, {40, 0x43}, {41, 0x03}, {42, 0x43}, {43, 0x03},
    };
    set_modal(img, 52, modal, sizeof modal / sizeof modal[0]);
    static const UCHAR bins[3] = {112, 137, 162};
    std::memcpy(&img[120], bins, 3);
    // Each 20-byte pier holds ten powers and then ten detector values. Three piers from 123 end at
    // 183, where the CCK targets begin.
    for (ULONG p = 0; p < 3; p++)
        for (ULONG g = 0; g < 2; g++)
            for (ULONG k = 0; k < 5; k++) {
                img[123 + 20 * p + 5 * g + k] = static_cast<UCHAR>(PIER_POWER[g][k] + p);
                img[123 + 20 * p + 10 + 5 * g + k] = PIER_VPD[g][k];
            }
    targets(img, 183, bins, 3, 4, TARGET_CCK);
    targets(img, 198, bins, 3, 4, TARGET_LEGACY);
    targets(img, 213, bins, 3, 8, TARGET_HT20);
    targets(img, 240, bins, 3, 8, TARGET_HT40);
    static const UCHAR ctl_index[] = {0x11, 0x12, 0x15, 0x17};
    conformance(img, 267, 279, ctl_index, sizeof ctl_index, 1, 4);
}

// Layout 2: two chains on 2 GHz, open loop unless byte 31 is cleared; each
// pier slot holds the open-loop power at byte 0 and one closed-loop point
// per gain (powers at 0-3, detector values at 4-7).
void layout2_calibration(std::vector<UCHAR> &img)
{
    img[31] = 1;
    // Stored as the two's complement byte 0xfb.
    img[32] = static_cast<UCHAR>(-5);
    static const UCHAR modal[][2] = {
        {12, 4},    {13, 4},    {14, 0x2c}, {15, 0x12}, {16, 0x12}, {17, 8},    {18, 8},    {19, 0xe2},
        {20, 0x0e}, {21, 0x0e}, {22, 0x02}, {23, 0x1c}, {24, 0xb0}, {25, 0xb0}, {26, 0x0a}, {28, 5},
        {29, 5},    {30, 3},    {31, 3},    {32, 6},    {33, 1},    {34, 2},    {35, 0x0e}, {36, 4},
        {37, 0x0a}, {38, 0x0a}, {39, 0x0c}, {40, 0x0c}, {41, 0x2c}, {43, 3},    {44, 3},    {45, 3},
        {46, 3},    {47, 3},    {48, 3},
    };
    set_modal(img, 96, modal, sizeof modal / sizeof modal[0]);
    static const UCHAR bins[3] = {112, 137, 162};
    std::memcpy(&img[195], bins, 3);
    for (ULONG c = 0; c < 2; c++)
        for (ULONG p = 0; p < 3; p++) {
            // Chains are 120 bytes apart, three slots of 40. Chain 1, pier 2 is at 398; its gain 3
            // has power 24 + 60 + 4 = 88 and detector value 60 + 120 + 1 = 181.
            ULONG slot = 198 + 120 * c + 40 * p;
            for (ULONG g = 0; g < 4; g++) {
                img[slot + g] = static_cast<UCHAR>(24 + 20 * g + 2 * p);
                img[slot + 4 + g] = static_cast<UCHAR>(60 + 40 * g + c);
            }
            img[slot + 10] = 30; // calibration temperature
        }
    targets(img, 438, bins, 3, 4, TARGET_CCK);
    targets(img, 453, bins, 3, 4, TARGET_LEGACY);
    targets(img, 468, bins, 3, 8, TARGET_HT20);
    targets(img, 495, bins, 3, 8, TARGET_HT40);
    static const UCHAR ctl_index[] = {0x11, 0x12, 0x15, 0x17};
    conformance(img, 522, 534, ctl_index, sizeof ctl_index, 2, 4);
}

// The image before its checksum (host order).
std::vector<UCHAR> body(const sim_eeprom_opts &s)
{
    const layout_info &l = info(s.layout);
    // The size is rounded up to even so that word() can read the last word whole.
    std::vector<UCHAR> img(l.bytes + (l.bytes & 1), 0);
    ULONG len = s.length < 0 ? l.bytes : static_cast<ULONG>(s.length);
    put16(img, 0, static_cast<USHORT>(len));
    put16(img, 4, static_cast<USHORT>((s.major << 12) | (s.minor & 0xfff)));
    img[6] = s.op_flags;
    put16(img, 8, s.regdomain0);
    put16(img, 10, s.regdomain1);
    std::memcpy(&img[12], s.mac, 6);
    img[18] = s.rx_mask;
    img[19] = s.tx_mask;
    put16(img, 20, s.rf_silent);
    put16(img, 22, 0x1357);
    put16(img, 24, s.cap_word);
    img[30] = s.device_type;
    // Copies all 12 characters; no terminator is written.
    std::memcpy(&img[l.custom], s.string, sizeof s.string);
    if (s.layout == 0)
        layout0_calibration(img);
    else if (s.layout == 1)
        layout1_calibration(img);
    else
        layout2_calibration(img);
    // Distinct antenna words and empty spur lists, so that byte order shows.
    for (size_t k = 0; k < l.ant32.size(); k++)
        put32(img, l.ant32[k], 0x01020304u + 0x10101010u * static_cast<ULONG>(k));
    for (ULONG off : l.spur16)
        put16(img, off, 0x8000);
    // Overrides come after every default and run bytes, 16-bit, 32-bit, so where they overlap the
    // later kind wins. Overriding word 0 also changes how many words the checksum covers.
    for (auto &b : s.bytes)
        if (b.first < img.size())
            img[b.first] = b.second;
    for (auto &f : s.u16s)
        put16(img, f.first, f.second);
    for (auto &f : s.u32s)
        put32(img, f.first, f.second);
    return img;
}

ULONG checksum_words(const sim_eeprom_opts &s, const std::vector<UCHAR> &img)
{
    const layout_info &l = info(s.layout);
    // 727 / 2 rounds down to 363, the word count of the 726-byte image, so the sum stays inside
    // it. A shorter odd length loses its last byte: 375 sums 187 words.
    ULONG bound = s.layout == 2 ? 727 : l.bytes;
    ULONG len = word(img, 0);
    return std::min(len, bound) / 2;
}

} // namespace

ULONG sim_eeprom_first_word(int layout) { return info(layout).first_word; }
ULONG sim_eeprom_image_bytes(int layout) { return info(layout).bytes; }

// swapped and magic play no part here.
std::vector<UCHAR> sim_eeprom_image(const sim_eeprom_opts &s)
{
    std::vector<UCHAR> img = body(s);
    ULONG n = checksum_words(s, img);
    USHORT x = 0;
    // Word 1 is inside the sum but still zero unless an override wrote it. If the words give
    // 0x1234, the checksum is 0xedcb and the total 0xffff; bad_checksum flips one bit of it.
    for (ULONG i = 0; i < n; i++)
        x ^= word(img, i);
    // Word 1 is the checksum: the XOR of the summed words becomes 0xffff.
    put16(img, 2, static_cast<USHORT>(x ^ 0xffff ^ (s.bad_checksum ? 1 : 0)));
    return img;
}

std::vector<USHORT> sim_eeprom_build(const sim_eeprom_opts &s)
{
    const layout_info &l = info(s.layout);
    std::vector<UCHAR> img = body(s);
    if (s.swapped) {
        // A big-endian writer stores its multi-byte fields high byte first.
        for (ULONG off : {0u, 2u, 4u, 8u, 10u, 20u, 22u, 24u})
            reverse(img, off, 2);
        for (ULONG off : l.ant32)
            reverse(img, off, 4);
        for (ULONG off : l.spur16)
            reverse(img, off, 2);
    }
    // In a swapped image the length was reversed with the other fields, so it is turned back
    // before it is used as a count.
    ULONG len = word(img, 0);
    if (s.swapped)
        len = swap16(static_cast<USHORT>(len));
    const layout_info &li = info(s.layout);
    ULONG bound = s.layout == 2 ? 727 : li.bytes;
    ULONG n = std::min(len, bound) / 2;
    // XOR treats the two bytes of a word separately and 0xffff reads the same either way round, so
    // one sum serves both byte orders.
    USHORT x = 0;
    for (ULONG i = 0; i < n; i++)
        x ^= word(img, i);
    USHORT cs = static_cast<USHORT>(x ^ 0xffff ^ (s.bad_checksum ? 1 : 0));
    // The checksum word is XORed in as the image holds it.
    if (n > 1)
        put16(img, 2, cs);

    // Words outside the magic and the image stay 0xffff.
    std::vector<USHORT> ee(SIM_EEPROM_WORDS, 0xffff);
    ee[0] = s.swapped ? swap16(s.magic) : s.magic;
    // Swapping every served word back puts single-byte fields at their own offsets again and
    // leaves the multi-byte ones high byte first. The loop stops at the end of the image or of the
    // EEPROM, whichever comes first.
    for (ULONG i = 0; i < img.size() / 2 && l.first_word + i < SIM_EEPROM_WORDS; i++)
        ee[l.first_word + i] = s.swapped ? swap16(word(img, i)) : word(img, i);
    return ee;
}
