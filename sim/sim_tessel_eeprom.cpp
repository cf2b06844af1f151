// Synthetic EEPROM images of the simulated legacy-family chip: see
// sim_tessel_eeprom.h.
#include "sim/sim_tessel_eeprom.h"

namespace {

// Word buffer that the helpers below fill in turn, indexed by 16-bit word address. Two writes to
// one address are not detected: the later one wins, so the order of steps in
// sim_tessel_eeprom_build decides what the finished image holds.
struct image {
    std::vector<USHORT> w;
    void set(ULONG a, ULONG v)
    {
        // A write past the end is dropped silently, so a small image_words gives a shortened image
        // rather than a failure. This also lets callers step through addresses without checking
        // them.
        if (a < w.size())
            w[a] = static_cast<USHORT>(v);
    }
};

// Writes fields most significant bit first from bit 15 of the first word.
struct msb_writer {
    image &img;
    ULONG addr;
    ULONG bitpos = 0;
    // The position carries over between calls, so fields pack without gaps and may straddle words.
    // After an 8-bit field, a 6-bit one takes bits 7-2, and the next 6-bit one takes bits 1-0 and
    // then bits 15-12 of the following word.
    void put(ULONG v, ULONG n)
    {
        for (ULONG i = n; i-- > 0;) {
            ULONG a = addr + bitpos / 16, b = 15 - bitpos % 16;
            if (a < img.w.size()) {
                // Zero bits are cleared explicitly, so a record fully replaces whatever an earlier
                // step left in its words.
                if ((v >> i) & 1)
                    img.w[a] |= static_cast<USHORT>(1u << b);
                else
                    img.w[a] &= static_cast<USHORT>(~(1u << b));
            }
            bitpos++;
        }
    }
};

// Writes fields least significant bit first from bit 0 of the first word.
struct lsb_writer {
    image &img;
    ULONG addr;
    ULONG bitpos = 0;
    // Fills upward: after fields of 5 and 7 bits, a 4-bit field takes bits 12-15 and the next one
    // starts at bit 0 of the following word.
    void put(ULONG v, ULONG n)
    {
        for (ULONG i = 0; i < n; i++, bitpos++) {
            ULONG a = addr + bitpos / 16, b = bitpos % 16;
            if (a < img.w.size()) {
                if ((v >> i) & 1)
                    img.w[a] |= static_cast<USHORT>(1u << b);
                else
                    img.w[a] &= static_cast<USHORT>(~(1u << b));
            }
        }
    }
};

// 5180 MHz becomes 76 and 5825 MHz becomes 205. The codes are stored in eight bits, so only
// multiples of 5 MHz from 4800 to 6075 survive exactly.
USHORT code5(USHORT mhz) { return static_cast<USHORT>((mhz - 4800) / 5); }
// One code per MHz: 2412 becomes 112 and 2484 becomes 184. Eight bits reach 2555 MHz.
USHORT code2(USHORT mhz) { return static_cast<USHORT>(mhz - 2300); }

ULONG popcount4(ULONG m)
{
    // Only the low four bits count, which keeps the result within the five-entry words table in
    // map2.
    ULONG n = 0;
    for (int i = 0; i < 4; i++)
        n += (m >> i) & 1;
    return n;
}

// One mode's block of board values (new layout), with values of our own.
void mode_block(image &img, const sim_tessel_ee_opts &o, int m, const std::vector<USHORT> &chans)
{
    static const ULONG start[3] = {0xd4, 0xf2, 0x10d};
    // Every word goes through this moving cursor, so a version-dependent word shifts all words
    // after it. The longest block, mode 2 at version 0x5000, takes 19 words from 0x10d to 0x11f
    // and stays clear of the test groups at 0x128.
    ULONG a = start[m];
    // Eleven 6-bit values make 66 bits: the top two bits of the first share the word with settle
    // and atten, and the other 64 fill the next four words exactly.
    auto ant = [&](ULONG row) { return (row * 5 + static_cast<ULONG>(m) * 11 + 3) & 0x3f; };
    const ULONG ver = o.version;
    ULONG settle = 0x20 + m, atten = 0x10 + m;
    img.set(a++, settle << 8 | atten << 2 | (ant(0) >> 4));
    img.set(a++, (ant(0) & 0xf) << 12 | ant(1) << 6 | ant(2));
    img.set(a++, ant(3) << 10 | ant(4) << 4 | (ant(5) >> 2));
    img.set(a++, (ant(5) & 3) << 14 | ant(6) << 8 | ant(7) << 2 | (ant(8) >> 4));
    img.set(a++, (ant(8) & 0xf) << 12 | ant(9) << 6 | ant(10));
    // Negative values pass through UCHAR so that sign extension cannot spill into neighbouring
    // fields; -32 is stored as 0xe0.
    ULONG adc = static_cast<UCHAR>(-32 + m);
    if (m == 0) {
        // ob4 5, db4 4, ob3 3 (bits 1-2 here, bit 0 in the next word)
        img.set(a++, adc << 8 | 5u << 5 | 4u << 2 | (3u >> 1));
        // ob3 bit 0, db3 3, ob2 2, db2 2, ob1 1, db1 1
        img.set(a++, (3u & 1) << 15 | 3u << 12 | 2u << 9 | 2u << 6 | 1u << 3 | 1u);
    } else {
        img.set(a++, adc << 8 | (m == 1 ? 4u : 6u) << 4 | (m == 1 ? 2u : 3u));
    }
    img.set(a++, 0x2c00u | (0x1c + m));                         // XLNA on, threshold 62
    img.set(a++, 0x0700u | 0x0e);                               // XPA off, XPA on
    img.set(a++, static_cast<ULONG>(static_cast<UCHAR>(-38)) << 8 | static_cast<UCHAR>(-70 + m)); // PGA, noise floor
    // Bits 1-4 carry the gain mask. map2 counts the same mask to size its records, so the two must
    // come from the same option.
    img.set(a++, (1u << 13) | (0x0d + m) << 5 | (o.gain_mask[m] & 0xfu) << 1 | 1u);
    if (ver >= 0x3003) {
        ULONG gi = 0x15 + m; // gain I, 6 bits
        ULONG low = m == 0 ? 0x12u : (m == 1 ? (3u << 3 | 2u) : (4u << 3 | 3u));
        // The 6-bit gain is split: its low three bits go to bits 13-15 here and its high three to
        // bits 0-2 of the next word. For mode 0, 0x15 gives 5 here, making the word 0xa812, and 2
        // in the next.
        img.set(a++, (gi & 7) << 13 | (0x20u + m) << 6 | low);
        if (ver >= 0x3004) {
            ULONG w = gi >> 3;
            if (m == 2)
                w |= 0x9u << 3 | (ver >= 0x4006 ? 0x0bu << 11 : 0);
            if (m == 0 && ver >= 0x4000)
                w |= 0x11u << 8 | 0x07u << 3;
            img.set(a++, w);
        }
    }
    if (ver < 0x4000)
        return;
    // A channel missing from the list is written as 0xff, not as 0, which would be the code of
    // 2300 MHz.
    auto ch = [&](ULONG i) { return i < chans.size() ? code2(chans[i]) : 0xffu; };
    if (m == 0) {
        if (ver >= 0x4001) {
            img.set(a++, (ver >= 0x5000 ? (0x22u << 6 | (0x13u & 7) << 13) : 0) | 0x0a);
            if (ver >= 0x5000) {
                ULONG tadc = static_cast<UCHAR>(-30);
                // Both split values continue across words. 0x13 left its low three bits in the
                // previous word and puts 2 here; -30 is 0xe2, so its low seven bits go in bits
                // 9-15 and its top bit becomes bit 0 of the next word. The two words are 0xc45a
                // and 0x1b9.
                img.set(a++, (0x13u >> 3) | 0x0bu << 3 | (tadc & 0x7f) << 9);
                img.set(a++, (tadc >> 7) | static_cast<ULONG>(static_cast<UCHAR>(-36)) << 1);
            }
        }
    } else if (m == 1) {
        img.set(a++, ch(1) << 8 | ch(0));
        img.set(a++, (ver >= 0x4001 ? 0x0bu << 8 : 0) | ch(2));
    } else {
        img.set(a++, ch(1) << 8 | ch(0));
        img.set(a++, 0x0cu << 7 | 0x2e);
        img.set(a++, (ver >= 0x4001 ? 0x0cu << 8 : 0) | ch(2));
        img.set(a++, 0x21u << 5 | 0x0e);
        if (ver >= 0x4002) {
            img.set(a++, (ver >= 0x5000 ? (0x25u << 8 | 1u << 15) : 0) | 0x07);
            if (ver >= 0x5000) {
                ULONG tadc = static_cast<UCHAR>(-31);
                // Same scheme with other split points: bit 0 of 0x15 went to bit 15 of the
                // previous word, and -31 (0xe1) puts five bits here and three in the next word.
                img.set(a++, (0x15u >> 1) | 0x0du << 5 | (tadc & 0x1f) << 11);
                img.set(a++, (tadc >> 5) | static_cast<ULONG>(static_cast<UCHAR>(-35)) << 3);
            }
        }
    }
}

sim_tessel_map0_chan synth_map0(int m, ULONG c)
{
    sim_tessel_map0_chan r{};
    r.det_max = static_cast<UCHAR>(50 + 2 * c + m);
    r.det_min = static_cast<UCHAR>(4 + c);
    for (int k = 0; k < 11; k++)
        r.power[k] = static_cast<UCHAR>((10 + 4 * k + m + c) & 0x3f);
    return r;
}

sim_tessel_map1_chan synth_map1(int m, ULONG c)
{
    sim_tessel_map1_chan r{};
    r.a2 = static_cast<CHAR>(10 + c);
    r.a4 = static_cast<CHAR>(20 + c);
    r.a6 = static_cast<CHAR>(30 + c);
    r.a8 = static_cast<CHAR>(40 + c + m);
    r.a3 = 5;
    r.a5 = 7;
    r.a7 = 9;
    r.a10 = static_cast<CHAR>(-4);
    r.a11 = 12;
    r.a12 = 28;
    r.a1 = static_cast<UCHAR>(3 + m);
    r.a9 = 44;
    return r;
}

sim_tessel_map2_slot synth_map2(int m, ULONG c, ULONG slot)
{
    sim_tessel_map2_slot s{};
    // The masks match the field widths map2 writes, so a generated slot reads back unchanged.
    s.power_icept = static_cast<UCHAR>((6 + c + slot + m) & 0x1f);
    s.det_icept = static_cast<UCHAR>((12 + 3 * c + 5 * slot) & 0x7f);
    for (int k = 0; k < 4; k++) {
        s.power_delta[k] = static_cast<UCHAR>((2 + k + slot) & 0xf);
        s.det_delta[k] = static_cast<UCHAR>((8 + 3 * k + c) & 0x3f);
    }
    return s;
}

void map0(image &img, const sim_tessel_ee_opts &o, const std::vector<USHORT> *chans)
{
    // Each record is 6 + 6 + 66 + 2 = 80 bits, or five words. Ten 11a records therefore run from 5
    // to 55 and three 11b records from 55 to 70; the 11g ones end at 85, where the target powers
    // begin.
    static const ULONG offset[3] = {5, 55, 70};
    const bool en[3] = {true, o.b, o.g};
    for (int m = 0; m < 3; m++) {
        if (!en[m])
            continue;
        const ULONG n = m == 0 ? 10 : 3;
        msb_writer wr{img, 0x150 + offset[m]};
        for (ULONG c = 0; c < n; c++) {
            sim_tessel_map0_chan r = c < o.map0[m].size() ? o.map0[m][c] : synth_map0(m, c);
            wr.put(r.det_max, 6);
            wr.put(r.det_min, 6);
            for (int k = 0; k < 11; k++)
                wr.put(r.power[k], 6);
            wr.put(0, 2);
        }
    }
    (void)chans;
}

void map1(image &img, const sim_tessel_ee_opts &o, const std::vector<USHORT> *chans)
{
    // The cursor advances only for enabled modes, so the data of a disabled mode takes no space
    // and later modes move down.
    ULONG a = 0x150;
    const bool en[3] = {o.a, o.b, o.g};
    for (int m = 0; m < 3; m++) {
        if (!en[m])
            continue;
        ULONG n;
        if (m == 0) {
            n = chans[0].size() < 10 ? chans[0].size() : 10;
            for (ULONG i = 0; i < 5; i++) {
                ULONG lo = 2 * i < n ? code5(chans[0][2 * i]) : 0;
                ULONG hi = 2 * i + 1 < n ? code5(chans[0][2 * i + 1]) : 0;
                img.set(a++, hi << 8 | lo);
            }
        } else {
            // No channel list is written here for these modes; their three codes sit in the words
            // mode_block writes, hence the limit of three.
            n = chans[m].size() < 3 ? chans[m].size() : 3;
        }
        for (ULONG c = 0; c < n; c++) {
            sim_tessel_map1_chan r = c < o.map1[m].size() ? o.map1[m][c] : synth_map1(m, c);
            img.set(a++, ULONG(UCHAR(r.a4)) << 8 | UCHAR(r.a2));
            img.set(a++, ULONG(UCHAR(r.a8)) << 8 | UCHAR(r.a6));
            img.set(a++, (ULONG(r.a7) & 0x1f) << 10 | (ULONG(r.a5) & 0x1f) << 5 | (r.a3 & 0x1f));
            img.set(a++, ULONG(UCHAR(r.a11)) << 8 | UCHAR(r.a10));
            // The version decides which value shares the word with a12: a9 below 0x4003, the
            // six-bit a1 from there on.
            ULONG hi = o.version < 0x4003 ? UCHAR(r.a9) : (r.a1 & 0x3fu);
            img.set(a++, hi << 8 | UCHAR(r.a12));
        }
    }
}

void map2(image &img, const sim_tessel_ee_opts &o, const std::vector<USHORT> *chans)
{
    // Words per channel by number of gain slots. A slot takes 12 bits plus 10 per delta, with
    // three deltas, or four in the last slot: one slot is 52 bits in 4 words, two are 94 in 6,
    // three are 136 in 9 and four are 178 in 12.
    static const ULONG words[5] = {0, 4, 6, 9, 12};
    static const ULONG max_chans[3] = {10, 4, 4};
    ULONG start = SIM_TESSEL_EE_PCAL_START;
    const bool en[3] = {o.a, o.b, o.g};
    for (int m = 0; m < 3; m++) {
        if (!en[m])
            continue;
        const ULONG list_words = max_chans[m] / 2;
        const ULONG n = chans[m].size() < max_chans[m] ? chans[m].size() : max_chans[m];
        for (ULONG i = 0; i < list_words; i++) {
            auto code = [&](ULONG k) -> ULONG {
                if (k >= n)
                    return 0;
                return m == 0 ? code5(chans[m][k]) : code2(chans[m][k]);
            };
            img.set(start + i, code(2 * i + 1) << 8 | code(2 * i));
        }
        const ULONG ng = popcount4(o.gain_mask[m]);
        ULONG a = start + list_words;
        for (ULONG c = 0; c < n; c++) {
            // A fresh writer per channel restarts at bit 0, so each channel begins on a word
            // boundary and the padding bits stay unwritten.
            lsb_writer wr{img, a};
            for (ULONG slot = 0; slot < ng; slot++) {
                sim_tessel_map2_slot s = (c < o.map2[m].size() && slot < o.map2[m][c].size())
                                             ? o.map2[m][c][slot]
                                             : synth_map2(m, c, slot);
                wr.put(s.power_icept, 5);
                wr.put(s.det_icept, 7);
                const ULONG nd = slot + 1 == ng ? 4 : 3;
                for (ULONG k = 0; k < nd; k++) {
                    wr.put(s.power_delta[k], 4);
                    wr.put(s.det_delta[k], 6);
                }
            }
            a += words[ng];
        }
        // Must equal the list plus the records just written, since the next enabled mode starts
        // here. Ten 11a channels with two slots take 5 + 6 * 10 = 65 words.
        start += (m == 0 ? 5 : 2) + words[ng] * n;
    }
}

} // namespace

std::vector<USHORT> sim_tessel_eeprom_default_chans(int mode, int map_kind)
{
    switch (mode) {
    case 0:
        return {5180, 5220, 5260, 5300, 5500, 5580, 5660, 5745, 5785, 5825};
    case 1:
        if (map_kind == 2)
            return {2412, 2437, 2462, 2484};
        return {2412, 2447, 2484};
    default:
        if (map_kind == 2)
            return {2412, 2437, 2462, 2472};
        return {2312, 2412, 2484};
    }
}

std::vector<USHORT> sim_tessel_eeprom_build(const sim_tessel_ee_opts &o)
{
    image img;
    img.w.assign(o.image_words, 0);
    std::vector<USHORT> chans[3] = {o.chans_a, o.chans_b, o.chans_g};
    // Empty lists are filled before anything is written, because mode_block and the map writers
    // must agree on the same channels.
    for (int m = 0; m < 3; m++)
        if (chans[m].empty())
            chans[m] = sim_tessel_eeprom_default_chans(m, o.map_kind);

    img.set(2, o.serdes_word);
    img.set(11, o.option_word);
    img.set(15, o.rfkill_word);
    img.set(0x1b, o.size_lo < 0 ? 0 : o.size_lo);
    img.set(0x1c, o.size_hi < 0 ? 0 : o.size_hi);
    img.set(0x1d, ULONG(o.mac[4]) << 8 | o.mac[5]);
    img.set(0x1e, ULONG(o.mac[2]) << 8 | o.mac[3]);
    img.set(0x1f, ULONG(o.mac[0]) << 8 | o.mac[1]);
    img.set(1, o.protect);
    img.set(0x3f, o.protect);
    for (int i = 0; i < 6; i++)
        img.set(0xb0 + i, ULONG(UCHAR(o.string[2 * i + 1])) << 8 | UCHAR(o.string[2 * i]));
    img.set(0xbf, o.regdomain);
    img.set(0xc1, o.version);

    const ULONG ver = o.version;
    const ULONG tp_start = o.map_kind == 2 ? SIM_TESSEL_EE_TP_START_MAP2 : SIM_TESSEL_EE_TP_START;
    img.set(0xc2, (o.turbo5_disable ? 1u << 15 : 0) | (o.rfkill ? 1u << 14 : 0) | (o.device_type & 7u) << 11 |
                      (0x30u << 4) | (o.turbo2_disable ? 1u << 3 : 0) | (o.g ? 4u : 0) | (o.b ? 2u : 0) |
                      (o.a ? 1u : 0));
    img.set(0xc3, 0x05u << 8 | 0x03u);
    if (ver >= 0x4000) {
        img.set(0xc4, (ULONG(o.map_kind) & 3) << 14 | (o.ear_off5 ? 1u << 13 : 0) | (o.ear_off2 ? 1u << 12 : 0) |
                          0x2a0);
        img.set(0xc5, (o.xtal32k ? 1u << 14 : 0) | tp_start);
    }
    if (ver >= 0x5000)
        img.set(0xc8, SIM_TESSEL_EE_PCAL_START << 4);
    img.set(0xc9, o.capword);
    // The regulatory capability's 11a bit turns 11a on: an image without 11a
    // data leaves it off.
    const USHORT a_bit = ver >= 0x4000 ? 0x800 : 0x8000;
    img.set(ver >= 0x4000 ? 0xca : 0xcf, static_cast<USHORT>(o.a ? o.regcap : o.regcap & ~a_bit));

    for (int m = 0; m < 3; m++)
        mode_block(img, o, m, chans[m]);

    // Test groups: 16 words of two codes, high byte first; then the spur table.
    for (ULONG k = 0; k < 16; k++) {
        // The high byte holds the even-numbered code; missing codes become 0, which the band-edge
        // loop skips.
        ULONG hi = 2 * k < o.ctls.size() ? o.ctls[2 * k] : 0;
        ULONG lo = 2 * k + 1 < o.ctls.size() ? o.ctls[2 * k + 1] : 0;
        img.set(0x128 + k, hi << 8 | lo);
    }
    if (ver >= 0x5003) {
        for (ULONG i = 0; i < 5; i++) {
            img.set(0x138 + i, i < 2 ? 2440 + 20 * i : 0x8000);
            img.set(0x13d + i, i < 2 ? 5210 + 30 * i : 0x8000);
        }
    }

    // 11a calibration channels for map kind 0 (two codes a word, high byte first).
    if (o.map_kind == 0 || ver < 0x4000) {
        for (ULONG i = 0; i < 5; i++) {
            ULONG hi = 2 * i < chans[0].size() ? code5(chans[0][2 * i]) : 0;
            ULONG lo = 2 * i + 1 < chans[0].size() ? code5(chans[0][2 * i + 1]) : 0;
            img.set(0x150 + i, hi << 8 | lo);
        }
        map0(img, o, chans);
    } else if (o.map_kind == 1) {
        map1(img, o, chans);
    } else {
        map2(img, o, chans);
    }

    // Target powers: 8 entries for 11a at the start, 2 for 11b at +16, 3 for 11g at +20.
    const ULONG tp_base = ver >= 0x4000 ? tp_start - 85 : 0x150;
    // Writes 8 + 4 * 6 = 32 bits, exactly two words. For 5180 MHz and seed 0 the code is 76 and
    // the powers are 48, 46, 44 and 42, giving 0x4cc2 and 0xeb2a.
    auto tp = [&](ULONG a, USHORT code, ULONG seed) {
        msb_writer wr{img, a};
        wr.put(code, 8);
        for (ULONG k = 0; k < 4; k++)
            wr.put((0x30 - 2 * k - seed) & 0x3f, 6);
    };
    // Given entries go first, two words each; the empty ones after them take
    // one word each.
    auto given = [&](int m, ULONG at, ULONG n) {
        const std::vector<sim_tessel_target_power> &v = o.target_powers[m];
        // The address moves by two words on each pass, the continue included, and an absent entry
        // clears both of its words. Eight entries thus fill +85 to +100, right up to the 11b ones.
        for (ULONG i = 0; i < n; i++, at += 2) {
            msb_writer wr{img, at};
            if (i >= v.size()) {
                wr.put(0, 32);
                continue;
            }
            wr.put(m == 0 ? code5(v[i].mhz) : code2(v[i].mhz), 8);
            for (ULONG k = 0; k < 4; k++)
                wr.put(v[i].power[k] & 0x3f, 6);
        }
    };
    if (!o.target_powers[0].empty())
        given(0, tp_base + 85, 8);
    else
        for (ULONG i = 0; i < 8; i++)
            tp(tp_base + 85 + 2 * i, i < chans[0].size() ? code5(chans[0][i]) : 0, i);
    if (!o.target_powers[1].empty())
        given(1, tp_base + 101, 2);
    else
        for (ULONG i = 0; i < 2; i++)
            tp(tp_base + 101 + 2 * i, code2(i ? 2484 : 2412), i);
    if (!o.target_powers[2].empty())
        given(2, tp_base + 105, 3);
    else
        for (ULONG i = 0; i < 3; i++)
            tp(tp_base + 105 + 2 * i, code2(static_cast<USHORT>(2412 + 25 * i)), i + 1);

    // Band edges: 8 words per test group.
    ULONG be = ver >= 0x4000 ? tp_start + 26 : tp_base + 111;
    // The address advances for skipped groups too, so a group's index alone fixes where its edges
    // are.
    for (ULONG gidx = 0; gidx < 32; gidx++, be += 8) {
        if (gidx >= o.ctls.size() || o.ctls[gidx] == 0)
            continue;
        // The low four bits pick the band: 0 and 3 use 5 GHz codes, other values 2.4 GHz ones. A
        // code of 0x10 is 5 GHz, 0x11 is 2.4 GHz.
        const bool two = (o.ctls[gidx] & 0xf) != 0 && (o.ctls[gidx] & 0xf) != 3;
        for (ULONG k = 0; k < 4; k++) {
            ULONG f0 = two ? code2(static_cast<USHORT>(2412 + 10 * k)) : code5(static_cast<USHORT>(5180 + 160 * k));
            ULONG f1 = two ? code2(static_cast<USHORT>(2417 + 10 * k)) : code5(static_cast<USHORT>(5260 + 160 * k));
            img.set(be + k, f0 << 8 | f1);
            // Each byte holds a six-bit power with a flag in bit 6, and the flag alternates
            // between edges: 0x286a for k = 0, 0x6729 for k = 1.
            img.set(be + 4 + k, (0x28u - k) << 8 | (k & 1) << 14 | (0x2au - k) | ((k + 1) & 1) << 6);
        }
    }

    // Overrides go in before the checksum is computed, so it covers them; one aimed at 0xc0 is
    // itself replaced whenever a checksum is written.
    for (const auto &w : o.words)
        img.set(w.first, w.second);
    // The checksum word makes the XOR of the checksummed area 0xffff.
    ULONG len = 0x340;
    if (o.size_hi > 0) {
        // The low four bits of size_hi are masked off, so a value of 1 merely switches to size_lo:
        // with 0x800 there, the length is 0x740. A size of 0xc0 or less writes no checksum.
        ULONG size = ((ULONG(o.size_hi) & 0xfff0) << 12) | ULONG(o.size_lo < 0 ? 0 : o.size_lo);
        len = size > 0xc0 ? size - 0xc0 : 0;
    }
    // An area running past the image is skipped, as the loop below indexes the vector directly.
    if (len && 0xc0 + len <= img.w.size()) {
        USHORT x = 0;
        // Starts after the checksum word, whose old content must not enter the sum.
        for (ULONG a = 0xc1; a < 0xc0 + len; a++)
            x ^= img.w[a];
        img.w[0xc0] = static_cast<USHORT>(0xffff ^ x);
        if (o.bad_checksum)
            img.w[0xc0] ^= 1;
    }
    // These land after the checksum, so a changed word inside the summed area leaves the image
    // with a mismatching sum.
    for (const auto &w : o.words_after)
        img.set(w.first, w.second);
    return img.w;
}
