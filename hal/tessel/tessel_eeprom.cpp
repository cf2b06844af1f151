// The legacy family's EEPROM: word access through the chip's four-register
// window, the size and checksum rule, and the parse of the identity, board
// values, calibration maps, target powers and band edges into the record
// the reset, calibration and RF code read.
#include <cstring>
#include "hal/tessel/tessel.h"
#include "hal/wyn_hal_reg.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"

namespace {

// A read sets the address, writes 1 to the command register and polls the status; a write also
// loads the data register before writing 2 to the command register.
constexpr ULONG EE_ADDR = 0x6000, EE_DATA = 0x6004, EE_CMD = 0x6008, EE_STS = 0x600c;

// Offsets of the old (version 0x3002) and new header layouts.
struct layout {
    // Absolute word addresses; block is indexed by mode in the order A, B, G, and ctl is where the
    // list of band-edge group codes starts.
    ULONG header, ant_gain, block[3], ctl;
};
constexpr layout OLD_LAYOUT = {0xc2, 0xc4, {0xc5, 0xd0, 0xda}, 0xe4};
constexpr layout NEW_LAYOUT = {0xc2, 0xc3, {0xd4, 0xf2, 0x10d}, 0x128};

// Field of n bits starting at bit lo. n has to stay below 32, since the mask is built with a
// 32-bit shift. bits(0xABCD, 8, 7) shifts to 0xAB and masks with 0x7f, giving 0x2B.
ULONG bits(ULONG w, ULONG lo, ULONG n) { return (w >> lo) & ((1u << n) - 1); }
// Only the low byte counts, so callers may pass a whole word. It is then read as signed: 0xF6
// becomes -10.
CHAR sbyte(ULONG v) { return static_cast<CHAR>(static_cast<UCHAR>(v)); }

// Consecutive words read one after another; the first failed read sticks.
struct word_reader {
    wyn_hal *hal;
    ULONG addr;
    bool ok = true;
    // Once a read has failed, later calls touch no hardware and return 0. A caller can therefore
    // decode a whole block and test ok once at the end, before the values are relied on.
    USHORT next()
    {
        USHORT w = 0;
        if (ok && !wh_tessel_eeprom_read(hal, addr, &w)) {
            ok = false;
            w = 0;
        }
        // The address moves on even after a failure, so code that computes positions from addr
        // behaves the same on both paths.
        addr++;
        return w;
    }
};

// A bit stream read from bit 15 of the first word down, fields most
// significant bit first.
struct msb_stream {
    // Held by reference: the stream advances the caller's reader and its failures show up in that
    // reader's ok. Unused bits of the current word are lost with the stream, so a new stream on
    // the same reader starts at a fresh word.
    word_reader &r;
    ULONG word = 0;
    ULONG left = 0;
    // A word is fetched only when its first bit is needed, so the reader's address shows exactly
    // how many words were consumed. With a first word of 0xE400, take(7) returns the top bits
    // 1110010, or 114, and leaves nine bits for the next field.
    ULONG take(ULONG n)
    {
        ULONG v = 0;
        while (n--) {
            if (left == 0) {
                word = r.next();
                left = 16;
            }
            left--;
            v = (v << 1) | ((word >> left) & 1);
        }
        return v;
    }
};

// A bit stream read from bit 0 of the first word up, fields least
// significant bit first.
struct lsb_stream {
    // Works on words already in memory, so it has no failure state; the caller checks its reader
    // instead.
    const USHORT *words;
    ULONG nwords;
    ULONG pos = 0;
    // A field may straddle two words: seven bits from position 12 take the top four bits of word 0
    // as the low part and the bottom three of word 1 as the high part. Bits beyond nwords read as
    // zero while the position still advances.
    ULONG take(ULONG n)
    {
        ULONG v = 0;
        for (ULONG i = 0; i < n; i++, pos++) {
            ULONG w = pos / 16;
            if (w < nwords && ((words[w] >> (pos % 16)) & 1))
                v |= 1u << i;
        }
        return v;
    }
};

// Mode A codes go through the 5 GHz rule, modes B and G through the 2.4 GHz one. Both depend on
// ee->version, which has to be set first.
USHORT conv(const wyn_eeprom_tessel *ee, ULONG mode, USHORT code)
{
    return mode == WH_TESSEL_MODE_A ? wh_tessel_chan_code_to_mhz_5g(ee, code)
                                    : wh_tessel_chan_code_to_mhz_2g(ee, code);
}

ULONG popcount4(ULONG m)
{
    ULONG n = 0;
    for (ULONG i = 0; i < 4; i++)
        n += (m >> i) & 1;
    return n;
}

} // namespace

// ---- Word access ------------------------------------------------------------------------------------
int wh_tessel_eeprom_read(wyn_hal *hal, ULONG word, USHORT *value)
{
    wh_reg_write(hal, EE_ADDR, word);
    wh_reg_write(hal, EE_CMD, 1);
    // The data register is read only once the low two status bits have reached 2. On a timeout or
    // a failed data read the function returns 0 and leaves *value untouched, so callers must not
    // use it then.
    if (!wh_wait_reg(hal, EE_STS, 3, 2, 100000))
        return 0;
    ULONG v;
    // A failed read of the data is not a word of the EEPROM.
    if (!wh_reg_read_checked(hal, EE_DATA, &v))
        return 0;
    *value = static_cast<USHORT>(v);
    return 1;
}

// Depending on bus type and MAC version, the write is bracketed by driving a GPIO low or by
// setting register 0x4014 to 0xffff, and that state is undone afterwards. Returns 1 only if the
// chip reported completion.
int wh_tessel_eeprom_write(wyn_hal *hal, ULONG word, USHORT value)
{
    const ULONG v = hal->mac_version;
    const bool pcie = wh_tessel(hal)->pcie != 0;
    ULONG saved = 0;
    // -1 stands for no GPIO. A MAC version that matches none of the cases below leaves both this
    // and save_4014 unset, and the write goes out with no bracketing.
    int gpio = -1;
    bool save_4014 = false;
    if (pcie) {
        if (v == 14)
            save_4014 = true;
        else
            gpio = 3;
    } else if (v == 7 || v == 9 || v == 10 || v == 11) {
        gpio = 4;
    } else if (v == 15) {
        save_4014 = true;
    }
    if (save_4014) {
        saved = wh_reg_read(hal, 0x4014);
        wh_reg_write(hal, 0x4014, 0xffff);
    } else if (gpio >= 0) {
        // The pin must be an output before its level can be driven, hence configuration first and
        // the low level second.
        wh_tessel_gpio_cfg_output(hal, static_cast<ULONG>(gpio), 0);
        wh_tessel_gpio_set(hal, static_cast<ULONG>(gpio), 0);
    }
    wh_reg_write(hal, EE_ADDR, word);
    wh_reg_write(hal, EE_DATA, value);
    wh_reg_write(hal, EE_CMD, 2);
    int done = 0;
    // Up to 15000 polls with a one-microsecond busy wait each, so a silent chip costs at least 15
    // ms of processor time. A failed status read uses up one poll but does not end the wait.
    for (int i = 0; i < 15000; i++) {
        KeStallExecutionProcessor(1);
        ULONG s;
        if (!wh_reg_read_checked(hal, EE_STS, &s))
            continue;
        // Bit 3 means done and bit 2 ends the wait without success. Bit 3 is tested first, so it
        // wins if both are set.
        if (s & 8) {
            done = 1;
            break;
        }
        if (s & 4)
            break;
    }
    // Reached after success, error and timeout alike, so the register or pin does not stay in its
    // write state.
    if (save_4014)
        wh_reg_write(hal, 0x4014, saved);
    else if (gpio >= 0)
        wh_tessel_gpio_set(hal, static_cast<ULONG>(gpio), 1);
    return done;
}

// ---- Size and checksum ------------------------------------------------------------------------------
ULONG wh_tessel_eeprom_checked_length(USHORT word_1c, USHORT word_1b)
{
    // A zero size word selects the fixed length of 0x340 words.
    if (word_1c == 0)
        return 0x340;
    // The upper twelve bits of word_1c become bits 16 to 27 of the size and word_1b its low 16
    // bits; the low four bits of word_1c are ignored. So 0x0001 with 0x0400 gives a size of 0x400
    // and, within the maximum, a checked length of 0x340.
    ULONG size = ((static_cast<ULONG>(word_1c) & 0xfff0) << 12) | word_1b;
    // Sizes up to 0xc0 are refused because the subtraction below would give zero or wrap. The 0
    // returned here means invalid, which the checksum routine turns into its own status.
    if (size <= 0xc0 || size > WH_TESSEL_EEPROM_MAX_WORDS)
        return 0;
    return size - 0xc0;
}

ULONG wh_tessel_eeprom_check(wyn_hal *hal)
{
    USHORT hi, lo;
    if (!wh_tessel_eeprom_read(hal, 0x1c, &hi) || !wh_tessel_eeprom_read(hal, 0x1b, &lo))
        return WH_TESSEL_STATUS_EEPROM_READ;
    ULONG len = wh_tessel_eeprom_checked_length(hi, lo);
    if (len == 0)
        return WH_STATUS_EEPROM_INVALID;
    // The XOR of the words from 0xc0 on must be 0xffff: 0x1234 and 0xedcb alone would pass, while
    // an area of zeros fails. A word that cannot be read gives the read status instead, so callers
    // can tell a bus problem from bad contents.
    USHORT sum = 0;
    for (ULONG a = 0xc0; a < 0xc0 + len; a++) {
        USHORT w;
        if (!wh_tessel_eeprom_read(hal, a, &w))
            return WH_TESSEL_STATUS_EEPROM_READ;
        sum ^= w;
    }
    return sum == 0xffff ? WH_STATUS_OK : WH_STATUS_EEPROM_INVALID;
}

// ---- Channel codes ------------------------------------------------------------------------------------
USHORT wh_tessel_chan_code_to_mhz_5g(const wyn_eeprom_tessel *ee, USHORT code)
{
    // 255 marks an unused entry and passes through unconverted, so later code can still recognise
    // it. Zero is not special here: it would become 4800 or 5100, so callers that treat it as
    // empty must test before converting.
    if (code == 255)
        return 255;
    // Newer versions count in 5 MHz steps from 4800, so code 76 is 5180. Version 0x3002 uses 10
    // MHz steps below code 63 and 5 MHz steps from there on: 8 is 5180, 62 is 5720 and 63 is 5725.
    if (ee->version > 0x3002)
        return static_cast<USHORT>(code * 5 + 4800);
    return static_cast<USHORT>(code < 63 ? code * 10 + 5100 : code * 5 + 5410);
}

USHORT wh_tessel_chan_code_to_mhz_2g(const wyn_eeprom_tessel *ee, USHORT code)
{
    if (code == 255)
        return 255;
    // The same channel has different codes by version: 2412 MHz is code 112 in newer layouts and
    // 12 in 0x3002.
    return static_cast<USHORT>(code + (ee->version > 0x3002 ? 2300 : 2400));
}

// ---- Defaults ------------------------------------------------------------------------------------------
void wh_tessel_eeprom_defaults(wyn_eeprom_tessel *ee)
{
    // Versions below 0x4000 have no B and G calibration channels in their mode blocks, so these
    // values are what the map 0 parse copies into its records. They must be in place before the
    // parse, which does not set them itself.
    static const USHORT b_chans[3] = {2412, 2447, 2484};
    static const USHORT g_chans[3] = {2312, 2412, 2484};
    ee->n_cal_chans_a = WH_TESSEL_A_CHANS;
    for (auto &r : ee->m0_a)
        r.count = WH_TESSEL_DET_VALUES;
    for (ULONG i = 0; i < WH_TESSEL_BG_CHANS; i++) {
        ee->cal_chans_b[i] = b_chans[i];
        ee->cal_chans_g[i] = g_chans[i];
        ee->m0_b[i].count = WH_TESSEL_DET_VALUES;
        ee->m0_g[i].count = WH_TESSEL_DET_VALUES;
    }
}

// ---- Header ----------------------------------------------------------------------------------------------
namespace {

// Decodes one mode's block strictly in word order. Each next() moves on by one word, so every
// version test that guards a next() is part of the layout: changing one shifts all the fields
// after it. The mode and version together decide how many words are consumed.
void read_mode_block(wyn_hal *hal, wyn_eeprom_tessel *ee, ULONG m, word_reader &r)
{
    const USHORT ver = ee->version;
    auto &ac = ee->ant_ctl;
    ULONG w = r.next();
    ee->switch_settling[m] = static_cast<USHORT>(bits(w, 8, 7));
    ee->txrx_atten[m] = static_cast<USHORT>(bits(w, 2, 6));
    // Six-bit fields that cross a word boundary arrive in two parts. Here the low two bits of this
    // word are the top of the value and the next word's top four bits complete it: 2 gives 0x20,
    // and 0xB then makes 0x2B. Plain assignment first and |= second keeps old contents out.
    ac[0][m] = static_cast<USHORT>(bits(w, 0, 2) << 4);
    w = r.next();
    ac[0][m] |= static_cast<USHORT>(bits(w, 12, 4));
    ac[1][m] = static_cast<USHORT>(bits(w, 6, 6));
    ac[2][m] = static_cast<USHORT>(bits(w, 0, 6));
    w = r.next();
    ac[3][m] = static_cast<USHORT>(bits(w, 10, 6));
    ac[4][m] = static_cast<USHORT>(bits(w, 4, 6));
    ac[5][m] = static_cast<USHORT>(bits(w, 0, 4) << 2);
    w = r.next();
    ac[5][m] |= static_cast<USHORT>(bits(w, 14, 2));
    ac[6][m] = static_cast<USHORT>(bits(w, 8, 6));
    ac[7][m] = static_cast<USHORT>(bits(w, 2, 6));
    ac[8][m] = static_cast<USHORT>(bits(w, 0, 2) << 4);
    w = r.next();
    ac[8][m] |= static_cast<USHORT>(bits(w, 12, 4));
    ac[9][m] = static_cast<USHORT>(bits(w, 6, 6));
    ac[10][m] = static_cast<USHORT>(bits(w, 0, 6));
    w = r.next();
    ee->adc_desired[m] = sbyte(bits(w, 8, 8));
    // The low byte differs by mode. Mode A packs four ob/db pairs, stored from index 3 down to 0,
    // and needs one more word than B and G, which hold a single pair in this word.
    if (m == WH_TESSEL_MODE_A) {
        ee->ob_a[3] = static_cast<UCHAR>(bits(w, 5, 3));
        ee->db_a[3] = static_cast<UCHAR>(bits(w, 2, 3));
        ee->ob_a[2] = static_cast<UCHAR>(bits(w, 0, 2) << 1);
        w = r.next();
        ee->ob_a[2] |= static_cast<UCHAR>(bits(w, 15, 1));
        ee->db_a[2] = static_cast<UCHAR>(bits(w, 12, 3));
        ee->ob_a[1] = static_cast<UCHAR>(bits(w, 9, 3));
        ee->db_a[1] = static_cast<UCHAR>(bits(w, 6, 3));
        ee->ob_a[0] = static_cast<UCHAR>(bits(w, 3, 3));
        ee->db_a[0] = static_cast<UCHAR>(bits(w, 0, 3));
    } else if (m == WH_TESSEL_MODE_B) {
        ee->ob_b = static_cast<UCHAR>(bits(w, 4, 3));
        ee->db_b = static_cast<UCHAR>(bits(w, 0, 3));
    } else {
        ee->ob_g = static_cast<UCHAR>(bits(w, 4, 3));
        ee->db_g = static_cast<UCHAR>(bits(w, 0, 3));
    }
    w = r.next();
    ee->xlna_on[m] = static_cast<USHORT>(bits(w, 8, 8));
    ee->thresh62[m] = static_cast<USHORT>(bits(w, 0, 8));
    w = r.next();
    ee->xpa_off[m] = static_cast<USHORT>(bits(w, 8, 8));
    ee->xpa_on[m] = static_cast<USHORT>(bits(w, 0, 8));
    w = r.next();
    ee->pga_desired[m] = sbyte(bits(w, 8, 8));
    ee->nf_thresh[m] = sbyte(bits(w, 0, 8));
    w = r.next();
    ee->xlna_gain[m] = static_cast<USHORT>(bits(w, 5, 8));
    ee->gain_mask[m] = static_cast<USHORT>(bits(w, 1, 4));
    ee->xpd[m] = static_cast<USHORT>(bits(w, 0, 1));
    // These flags sit in bit 13 of the word already read, just above xlna_gain, so no extra word
    // is taken. Mode B has no such flag.
    if (ver >= 0x4000) {
        if (m == WH_TESSEL_MODE_A)
            ee->fixed_bias5 = static_cast<USHORT>(bits(w, 13, 1));
        else if (m == WH_TESSEL_MODE_G)
            ee->fixed_bias2 = static_cast<USHORT>(bits(w, 13, 1));
    }
    if (ver >= 0x3003) {
        w = r.next();
        ee->false_detect[m] = static_cast<USHORT>(bits(w, 6, 7));
        if (m == WH_TESSEL_MODE_A) {
            ee->ear_power5 = static_cast<USHORT>(bits(w, 0, 6));
        } else {
            ULONG k = m == WH_TESSEL_MODE_B ? 0 : 1;
            ee->ob_2g[k] = static_cast<UCHAR>(bits(w, 0, 3));
            ee->db_2g[k] = static_cast<UCHAR>(bits(w, 3, 3));
        }
        // Low three bits of a six-bit value whose upper three come from the next word: 5 here and
        // 2 there make 5 + 16 = 21. The |= below relies on this assignment having run, which holds
        // because 0x3004 also passes the 0x3003 test.
        if (ver >= 0x3004)
            ee->gain_i[m] = static_cast<USHORT>(bits(w, 13, 3));
    }
    if (ver >= 0x3004) {
        w = r.next();
        ee->gain_i[m] |= static_cast<USHORT>(bits(w, 0, 3) << 3);
        if (m == WH_TESSEL_MODE_G) {
            ee->cck_ofdm_power_delta = static_cast<UCHAR>(bits(w, 3, 8));
            if (ver >= 0x4006)
                ee->ch14_filter_delta = static_cast<USHORT>(bits(w, 11, 5));
        }
        if (m == WH_TESSEL_MODE_A && ver >= 0x4000) {
            ee->iq_i5 = static_cast<USHORT>(bits(w, 8, 6));
            ee->iq_q5 = static_cast<USHORT>(bits(w, 3, 5));
        }
    } else {
        // Layouts before 0x3004 do not store these two, so fixed values stand in.
        ee->gain_i[m] = 10;
        ee->cck_ofdm_power_delta = 15;
    }
    if (ver < 0x4000)
        return;
    if (m == WH_TESSEL_MODE_A) {
        if (ver >= 0x4001) {
            w = r.next();
            ee->margin[0] = static_cast<USHORT>(bits(w, 0, 6));
            if (ver >= 0x5000) {
                ee->switch_settling_turbo[0] = static_cast<USHORT>(bits(w, 6, 7));
                ee->txrx_atten_turbo[0] = static_cast<USHORT>(bits(w, 13, 3));
                w = r.next();
                ee->txrx_atten_turbo[0] |= static_cast<USHORT>(bits(w, 0, 3) << 3);
                ee->margin_turbo[0] = static_cast<USHORT>(bits(w, 3, 6));
                // The signed byte is split seven bits and one bit across two words. It is gathered
                // unsigned first because its sign bit arrives last: 0x76 with a final 1 makes
                // 0xF6, which sbyte turns into -10.
                ULONG adc = bits(w, 9, 7);
                w = r.next();
                adc |= bits(w, 0, 1) << 7;
                ee->adc_desired_turbo[0] = sbyte(adc);
                ee->pga_desired_turbo[0] = sbyte(bits(w, 1, 8));
            }
        }
    } else if (m == WH_TESSEL_MODE_B) {
        // From 0x4000 on the B channels replace the defaults set before the parse. Codes are
        // converted at once, so cal_chans_b holds MHz, or 255 for an unused entry.
        w = r.next();
        ee->cal_chans_b[0] = conv(ee, m, static_cast<USHORT>(bits(w, 0, 8)));
        ee->cal_chans_b[1] = conv(ee, m, static_cast<USHORT>(bits(w, 8, 8)));
        w = r.next();
        ee->cal_chans_b[2] = conv(ee, m, static_cast<USHORT>(bits(w, 0, 8)));
        if (ver >= 0x4001)
            ee->margin[1] = static_cast<USHORT>(bits(w, 8, 6));
    } else {
        w = r.next();
        ee->cal_chans_g[0] = conv(ee, m, static_cast<USHORT>(bits(w, 0, 8)));
        ee->cal_chans_g[1] = conv(ee, m, static_cast<USHORT>(bits(w, 8, 8)));
        w = r.next();
        ee->turbo_max_power2 = static_cast<USHORT>(bits(w, 0, 7));
        ee->ear_power2 = static_cast<USHORT>(bits(w, 7, 6));
        w = r.next();
        ee->cal_chans_g[2] = conv(ee, m, static_cast<USHORT>(bits(w, 0, 8)));
        if (ver >= 0x4001)
            ee->margin[2] = static_cast<USHORT>(bits(w, 8, 6));
        w = r.next();
        ee->iq_i2 = static_cast<USHORT>(bits(w, 5, 6));
        ee->iq_q2 = static_cast<USHORT>(bits(w, 0, 5));
        if (ver >= 0x4002) {
            w = r.next();
            ee->cck_ofdm_gain_delta = static_cast<UCHAR>(bits(w, 0, 8));
            if (ver >= 0x5000) {
                ee->switch_settling_turbo[1] = static_cast<USHORT>(bits(w, 8, 7));
                // Split the other way round from mode A: one low bit here and five high bits in
                // the next word. The ADC byte below is split five and three.
                ee->txrx_atten_turbo[1] = static_cast<USHORT>(bits(w, 15, 1));
                w = r.next();
                ee->txrx_atten_turbo[1] |= static_cast<USHORT>(bits(w, 0, 5) << 1);
                ee->margin_turbo[1] = static_cast<USHORT>(bits(w, 5, 6));
                ULONG adc = bits(w, 11, 5);
                w = r.next();
                adc |= bits(w, 0, 3) << 5;
                ee->adc_desired_turbo[1] = sbyte(adc);
                ee->pga_desired_turbo[1] = sbyte(bits(w, 3, 8));
            }
        }
    }
    (void)hal;
}

} // namespace

int wh_tessel_eeprom_read_header(wyn_hal *hal, wyn_eeprom_tessel *ee)
{
    // The caller must have set ee->version already; it selects the layout, the field widths and
    // the channel code rules throughout the parse.
    const USHORT ver = ee->version;
    const layout &L = ver == 0x3002 ? OLD_LAYOUT : NEW_LAYOUT;
    // Preset because the mode G block stores these only from versions 0x4002 and 0x4006 on. Moving
    // them after the block loop would overwrite the values read.
    ee->cck_ofdm_gain_delta = 15;
    ee->ch14_filter_delta = 15;
    ee->n_ctl = ver == 0x3002 ? 16 : 32;

    word_reader r{hal, L.header};
    ULONG w = r.next();
    ee->turbo5_disable = static_cast<USHORT>(bits(w, 15, 1));
    ee->rfkill = static_cast<USHORT>(bits(w, 14, 1));
    ee->device_type = static_cast<USHORT>(bits(w, 11, 3));
    ee->turbo_max_power5 = static_cast<USHORT>(bits(w, 4, 7));
    // Bit 3 carries this flag only from 0x4000 on; for older layouts the driver configuration
    // decides.
    if (ver >= 0x4000)
        ee->turbo2_disable = static_cast<USHORT>(bits(w, 3, 1));
    else
        ee->turbo2_disable = hal->cfg.tessel_eeprom_34 ? 1 : 0;
    ee->g_enabled = static_cast<USHORT>(bits(w, 2, 1));
    ee->b_enabled = static_cast<USHORT>(bits(w, 1, 1));
    ee->a_enabled = static_cast<USHORT>(bits(w, 0, 1));
    // Moving addr keeps the reader's ok, so the single test further down covers all these separate
    // header reads.
    r.addr = L.ant_gain;
    w = r.next();
    ee->ant_gain_max5 = sbyte(bits(w, 8, 8));
    ee->ant_gain_max2 = sbyte(bits(w, 0, 8));
    // map_kind later selects the power calibration format, and tp_start is the word address from
    // which the target powers and band edges are located.
    if (ver >= 0x4000) {
        r.addr = 0xc4;
        w = r.next();
        ee->map_kind = static_cast<USHORT>(bits(w, 14, 2));
        ee->ear_off5 = bits(w, 13, 1);
        ee->ear_off2 = bits(w, 12, 1);
        ee->ear_start = static_cast<USHORT>(bits(w, 0, 12));
        w = r.next();
        ee->tp_start = static_cast<USHORT>(bits(w, 0, 12));
        ee->xtal32k = static_cast<UCHAR>(bits(w, 14, 1));
    }
    if (ver >= 0x5000) {
        r.addr = 0xc8;
        w = r.next();
        ee->pcal_start = static_cast<USHORT>(bits(w, 4, 12));
    }
    if (!r.ok)
        return 0;

    // The blocks lie at fixed addresses, so each gets a new reader and the number of words used by
    // one mode does not affect the next.
    for (ULONG m = 0; m < 3; m++) {
        word_reader mr{hal, L.block[m]};
        read_mode_block(hal, ee, m, mr);
        if (!mr.ok)
            return 0;
    }

    // The mode blocks carry these pairs only from 0x3003 on; version 0x3002 keeps them in two
    // words of their own.
    if (ver == 0x3002) {
        word_reader er{hal, 0xec};
        w = er.next();
        ee->ob_2g[0] = static_cast<UCHAR>(bits(w, 0, 3));
        ee->db_2g[0] = static_cast<UCHAR>(bits(w, 3, 3));
        w = er.next();
        ee->ob_2g[1] = static_cast<UCHAR>(bits(w, 0, 3));
        ee->db_2g[1] = static_cast<UCHAR>(bits(w, 3, 3));
        if (!er.ok)
            return 0;
    }
    static const USHORT corner[4] = {0, 1, 1, 4};
    std::memcpy(ee->corner_cal, corner, sizeof corner);

    word_reader cr{hal, L.ctl};
    // Two codes per word, high byte first: 0x1120 gives 0x11 for the even index and 0x20 for the
    // odd one. cr is left at the word after the list, where the spur table begins.
    for (ULONG k = 0; k < ee->n_ctl / 2u; k++) {
        w = cr.next();
        ee->ctl[2 * k] = static_cast<UCHAR>(w >> 8);
        ee->ctl[2 * k + 1] = static_cast<UCHAR>(w);
    }
    if (ver >= 0x5003) {
        // The table holds five words for column 0 followed by five for column 1. With the list at
        // 0x128 and sixteen code words, spur[0] comes from 0x138 and 0x13d. Each failure is folded
        // into cr.ok for the common test below.
        for (ULONG i = 0; i < 5; i++) {
            word_reader sr{hal, cr.addr};
            ee->spur[i][0] = sr.next();
            sr.addr = cr.addr + 5;
            ee->spur[i][1] = sr.next();
            cr.ok = cr.ok && sr.ok;
            cr.addr++;
        }
    } else {
        for (auto &s : ee->spur)
            s[0] = s[1] = 0x8000;
    }
    if (!cr.ok)
        return 0;
    // Replaces what the mode blocks put into these two fields, so it has to stay after the block
    // loop.
    if (ver == 0x3002) {
        static const SHORT nf[3] = {-54, -1, -1};
        static const USHORT t62[3] = {15, 28, 28};
        for (int m = 0; m < 3; m++) {
            ee->nf_thresh[m] = nf[m];
            ee->thresh62[m] = t62[m];
        }
    }
    USHORT rc;
    if (!wh_tessel_eeprom_read(hal, ver >= 0x4000 ? 0xca : 0xcf, &rc))
        return 0;
    ee->reg_cap = rc;
    // A capability bit can switch mode A on although its header flag is clear. It is settled here
    // because the channel and calibration readers that run next test a_enabled.
    if (!ee->a_enabled && (rc & (ver >= 0x4000 ? 0x800 : 0x8000)))
        ee->a_enabled = 1;
    return 1;
}

// ---- 11a calibration channels -------------------------------------------------------------------------
int wh_tessel_eeprom_read_11a_channels(wyn_hal *hal, wyn_eeprom_tessel *ee)
{
    const USHORT ver = ee->version;
    // Map kinds other than 0 do not need these channels when mode A is off. Map 0 does, since its
    // reader goes through the mode A records regardless of a_enabled.
    if (ver >= 0x4000 && ee->map_kind != 0 && !ee->a_enabled)
        return 1;
    const ULONG n = WH_TESSEL_A_CHANS;
    if (ver == 0x3002) {
        word_reader r{hal, 0x100};
        // Seven-bit codes packed without regard to word boundaries: the third takes the last two
        // bits of the first word and the first five of the second.
        msb_stream s{r};
        for (ULONG i = 0; i < n; i++)
            ee->cal_chans_a[i] = wh_tessel_chan_code_to_mhz_5g(ee, static_cast<USHORT>(s.take(7)));
        if (!r.ok)
            return 0;
    } else {
        word_reader r{hal, 0x150};
        for (ULONG i = 0; i < n; i += 2) {
            ULONG w = r.next();
            // The high byte comes first here, while the channel lists in the map 1 and map 2 data
            // are read low byte first.
            ee->cal_chans_a[i] = wh_tessel_chan_code_to_mhz_5g(ee, static_cast<USHORT>(w >> 8));
            if (i + 1 < n)
                ee->cal_chans_a[i + 1] = wh_tessel_chan_code_to_mhz_5g(ee, static_cast<USHORT>(w & 0xff));
        }
        if (!r.ok)
            return 0;
    }
    ee->n_cal_chans_a = static_cast<USHORT>(n);
    return 1;
}

// ---- Power calibration ------------------------------------------------------------------------------------
void wh_tessel_eeprom_fill_detector_values(wh_tessel_map0_rec *rec)
{
    // Spreads the detector values evenly from det_min to det_max in steps of ten percent, rounding
    // down. With a range of 10 to 50, k = 3 gives (30 * 50 + 70 * 10) / 100 = 22. Both limits must
    // be set before the call.
    for (ULONG k = 0; k < WH_TESSEL_DET_VALUES; k++) {
        ULONG p = 10 * k;
        rec->det[k] = static_cast<USHORT>((p * rec->det_max + (100 - p) * rec->det_min) / 100);
    }
}

namespace {

int read_map0(wyn_hal *hal, wyn_eeprom_tessel *ee)
{
    const ULONG base = ee->version == 0x3002 ? 0x100 : 0x150;
    // Offsets count from the start of the calibration area; the first five words there hold the
    // mode A channel codes. Mode A is read even when disabled, whereas B and G depend on their
    // header flags.
    struct {
        ULONG offset;
        wh_tessel_map0_rec *recs;
        const USHORT *chans;
        ULONG n;
        bool enabled;
    } modes[3] = {{5, ee->m0_a, ee->cal_chans_a, ee->n_cal_chans_a, true},
                  {55, ee->m0_b, ee->cal_chans_b, WH_TESSEL_BG_CHANS, ee->b_enabled != 0},
                  {70, ee->m0_g, ee->cal_chans_g, WH_TESSEL_BG_CHANS, ee->g_enabled != 0}};
    for (auto &m : modes) {
        if (!m.enabled)
            continue;
        word_reader r{hal, base + m.offset};
        for (ULONG c = 0; c < m.n && c < WH_TESSEL_A_CHANS; c++) {
            wh_tessel_map0_rec &rec = m.recs[c];
            // A new stream per channel makes each record start on a word boundary.
            msb_stream s{r};
            rec.chan = m.chans[c];
            rec.det_max = static_cast<USHORT>(s.take(6));
            rec.det_min = static_cast<USHORT>(s.take(6));
            // Powers are stored as six-bit codes in units of 50, so a code of 25 becomes 1250.
            for (ULONG k = 0; k < WH_TESSEL_DET_VALUES; k++)
                rec.power[k] = static_cast<SHORT>(s.take(6) * 50);
            s.take(2);
            rec.count = WH_TESSEL_DET_VALUES;
            wh_tessel_eeprom_fill_detector_values(&rec);
        }
        if (!r.ok)
            return 0;
    }
    return 1;
}

// The mode's table, zeroed, kept in the record so a failed parse still frees it.
wh_tessel_map1_mode *wh_tessel_eeprom_alloc_map1(wyn_hal *hal, wyn_eeprom_tessel *ee, ULONG m)
{
    // The zeroing matters: expansion sets npoints only for gains in the mask, so the remaining
    // gain records keep a count of zero.
    auto *mode = static_cast<wh_tessel_map1_mode *>(
        wyn_hal_malloc(hal->memhandle, sizeof(wh_tessel_map1_mode), qfw_os_mem_zero));
    ee->map1[m] = mode;
    return mode;
}

// One channel's five words into its four gain records: the lower of the
// mask's (at most two) gains takes the four-point curve, the higher the
// three-point one.
void wh_tessel_eeprom_expand_map1(const wyn_eeprom_tessel *ee, wh_tessel_map1_chan *ch, USHORT chan,
                                  const ULONG (&w)[5], ULONG mask)
{
    // 4 means no such gain. Mask 0b1001 gives lo = 0 and hi = 3; a mask with one bit sets only lo,
    // and an empty one leaves both curves unset. The caller refuses more than two bits, as a third
    // would overwrite hi.
    ULONG lo = 4, hi = 4;
    for (ULONG g = 0; g < 4; g++)
        if (mask & (1u << g)) {
            if (lo == 4)
                lo = g;
            else
                hi = g;
        }
    // Words 0 and 1 hold the four signed powers of the lower gain, and word 2 three five-bit
    // detector steps. Words 3 and 4 supply the three powers of the higher gain.
    SHORT a2 = sbyte(w[0]), a4 = sbyte(w[0] >> 8), a6 = sbyte(w[1]), a8 = sbyte(w[1] >> 8);
    SHORT a3 = static_cast<SHORT>(bits(w[2], 0, 5)), a5 = static_cast<SHORT>(bits(w[2], 5, 5));
    SHORT a7 = static_cast<SHORT>(bits(w[2], 10, 5));
    SHORT a10 = sbyte(w[3]), a11 = sbyte(w[3] >> 8), a12 = sbyte(w[4]);
    SHORT a9, a1;
    // The high byte of the fifth word changes use with the version. Before 0x4003 it is the
    // maximum power and the detector curve starts at 1; later its low six bits are the starting
    // detector value and the maximum is the power of the fourth point.
    if (ee->version < 0x4003) {
        a9 = sbyte(w[4] >> 8);
        a1 = 1;
    } else {
        a9 = a8;
        a1 = static_cast<SHORT>(bits(w[4], 8, 6));
    }
    ch->chan = chan;
    ch->max_power = a9;
    for (ULONG g = 0; g < 4; g++)
        ch->gains[g].gain = static_cast<USHORT>(g);
    if (lo < 4) {
        wh_tessel_map1_gain &gl = ch->gains[lo];
        gl.npoints = 4;
        // Steps are added up into absolute detector values: a start of 1 with steps 5, 7 and 10
        // gives 1, 6, 13 and 23.
        gl.det[0] = a1;
        gl.det[1] = static_cast<SHORT>(a1 + a3);
        gl.det[2] = static_cast<SHORT>(a1 + a3 + a5);
        gl.det[3] = static_cast<SHORT>(a1 + a3 + a5 + a7);
        gl.power[0] = a2;
        gl.power[1] = a4;
        gl.power[2] = a6;
        gl.power[3] = a8;
    }
    if (hi < 4) {
        wh_tessel_map1_gain &gh = ch->gains[hi];
        gh.npoints = 3;
        // The higher gain's detector positions are fixed; only its powers come from the EEPROM.
        gh.det[0] = 20;
        gh.det[1] = 35;
        gh.det[2] = 63;
        gh.power[0] = a10;
        gh.power[1] = a11;
        gh.power[2] = a12;
    }
}

int wh_tessel_eeprom_read_power_cal_map1(wyn_hal *hal, wyn_eeprom_tessel *ee)
{
    // One reader runs through all modes because their data follow each other. A disabled mode is
    // skipped without consuming words, so the enable flags affect where the next mode's data are
    // looked for.
    word_reader r{hal, 0x150};
    for (ULONG m = 0; m < 3; m++) {
        const bool enabled = m == 0 ? ee->a_enabled : m == 1 ? ee->b_enabled : ee->g_enabled;
        if (!enabled)
            continue;
        USHORT chans[WH_TESSEL_A_CHANS];
        ULONG n = 0;
        if (m == WH_TESSEL_MODE_A) {
            // The list takes its five words whether or not it fills them.
            bool stop = false;
            for (ULONG i = 0; i < WH_TESSEL_A_CHANS / 2; i++) {
                ULONG w = r.next();
                USHORT codes[2] = {static_cast<USHORT>(w & 0xff), static_cast<USHORT>(w >> 8)};
                for (USHORT c : codes) {
                    // A zero code ends the list. The loop still runs on so that the reader reaches
                    // the first channel record.
                    if (stop || c == 0 || n >= WH_TESSEL_A_CHANS) {
                        stop = true;
                        continue;
                    }
                    chans[n++] = wh_tessel_chan_code_to_mhz_5g(ee, c);
                }
            }
        } else {
            // B and G have no list here; their channels come from the header or the defaults.
            // Entries of 255 are dropped, and no record is read for them.
            const USHORT *list = m == WH_TESSEL_MODE_B ? ee->cal_chans_b : ee->cal_chans_g;
            for (ULONG i = 0; i < WH_TESSEL_BG_CHANS; i++)
                if (list[i] != 255)
                    chans[n++] = list[i];
        }
        const ULONG mask = ee->gain_mask[m] & 0xf;
        const ULONG ngains = popcount4(mask);
        // An empty channel list or more than two gains fails the whole parse, since the five-word
        // record has room for two curves only.
        if (n == 0 || ngains > 2)
            return 0;
        wh_tessel_map1_mode *mode = wh_tessel_eeprom_alloc_map1(hal, ee, m);
        if (!mode)
            return 0;
        mode->nchans = static_cast<USHORT>(n);
        for (ULONG c = 0; c < n; c++) {
            // Braced initialisers are evaluated left to right, so the words arrive in address
            // order. The same calls as function arguments would have no such guarantee.
            const ULONG words[5] = {r.next(), r.next(), r.next(), r.next(), r.next()};
            wh_tessel_eeprom_expand_map1(ee, &mode->chans[c], chans[c], words, mask);
        }
        if (!r.ok)
            return 0;
    }
    return 1;
}

// Words per channel record, indexed by the number of gains. Each gain takes 42 bits except the
// last, which takes 52 for its extra point: two gains need 94 bits and so 6 words, three need 136
// and so 9.
const ULONG MAP2_WORDS[5] = {0, 4, 6, 9, 12};

// The mode's channel list (stopping at a zero code) and its gain mask.
ULONG wh_tessel_eeprom_init_map2(const wyn_eeprom_tessel *ee, ULONG m, wh_tessel_map2_mode *mode, word_reader &r,
                                 ULONG max_chans, ULONG list_words, ULONG mask)
{
    // All list_words words are read even after the list has ended, which leaves the reader at the
    // first channel record. The returned count tells the caller how many records follow.
    ULONG nch = 0;
    bool stop = false;
    for (ULONG i = 0; i < list_words; i++) {
        ULONG w = r.next();
        USHORT codes[2] = {static_cast<USHORT>(w & 0xff), static_cast<USHORT>(w >> 8)};
        for (USHORT c : codes) {
            if (stop || c == 0 || nch >= max_chans) {
                stop = true;
                continue;
            }
            mode->chans[nch++].chan = conv(ee, m, c);
        }
    }
    mode->nchans = static_cast<USHORT>(nch);
    mode->gain_mask = static_cast<USHORT>(mask);
    return nch;
}

// One channel's packed record into the point lists of the mask's gains.
void wh_tessel_eeprom_expand_map2(wh_tessel_map2_chan *ch, const USHORT *words, ULONG rec_words, ULONG mask)
{
    // Gain indices from the highest set down: slot 0 is the highest.
    ULONG gains[4], ng = 0;
    // The record stores gains from high to low: mask 0b0110 yields gain 2 in slot 0 and gain 1 in
    // slot 1. The result is still filed under the gain's own index.
    for (int g = 3; g >= 0; g--)
        if (mask & (1u << g))
            gains[ng++] = static_cast<ULONG>(g);
    lsb_stream s{words, rec_words};
    for (ULONG slot = 0; slot < ng; slot++) {
        const bool last = slot + 1 == ng;
        // The last slot, the lowest gain in the mask, has five points and the others four.
        const ULONG ndelta = last ? 4 : 3;
        wh_tessel_map2_gain &g = ch->gains[gains[slot]];
        // The first point is absolute, with power in units of 4; later points add unsigned steps,
        // with power in units of 2. A first code of 3 and a step of 2 give 12 and then 16, and
        // neither curve can fall from one point to the next.
        ULONG pi = s.take(5), di = s.take(7);
        g.npoints = static_cast<USHORT>(ndelta + 1);
        g.power[0] = static_cast<SHORT>(pi * 4);
        g.det[0] = static_cast<SHORT>(di);
        for (ULONG k = 1; k <= ndelta; k++) {
            ULONG pd = s.take(4), dd = s.take(6);
            g.power[k] = static_cast<SHORT>(g.power[k - 1] + 2 * pd);
            g.det[k] = static_cast<SHORT>(g.det[k - 1] + dd);
        }
    }
}

int wh_tessel_eeprom_read_power_cal_map2(wyn_hal *hal, wyn_eeprom_tessel *ee)
{
    ULONG start = ee->pcal_start;
    static const ULONG max_chans[3] = {WH_TESSEL_A_CHANS, WH_TESSEL_MAP2_BG_CHANS, WH_TESSEL_MAP2_BG_CHANS};
    for (ULONG m = 0; m < 3; m++) {
        const bool enabled = m == 0 ? ee->a_enabled : m == 1 ? ee->b_enabled : ee->g_enabled;
        const ULONG list_words = max_chans[m] / 2;
        wh_tessel_map2_mode &mode = ee->map2[m];
        const ULONG mask = ee->gain_mask[m] & 0xf;
        const ULONG n = popcount4(mask);
        // The mask is cut to four bits, so the count stays within the table's five entries.
        const ULONG rec_words = MAP2_WORDS[n];
        if (!enabled)
            continue;
        word_reader r{hal, start};
        const ULONG nch = wh_tessel_eeprom_init_map2(ee, m, &mode, r, max_chans[m], list_words, mask);
        for (ULONG c = 0; c < nch; c++) {
            // Twelve words is the largest record in MAP2_WORDS.
            USHORT words[12] = {};
            for (ULONG k = 0; k < rec_words; k++)
                words[k] = r.next();
            wh_tessel_eeprom_expand_map2(&mode.chans[c], words, rec_words, mask);
        }
        if (!r.ok)
            return 0;
        // Steps over the channel list and the records just read, so 5 and 2 must agree with
        // list_words. Ten mode A channels with two gains take 5 + 6 * 10 = 65 words. Disabled
        // modes do not move start.
        start += (m == 0 ? 5 : 2) + rec_words * nch;
    }
    return 1;
}

} // namespace

int wh_tessel_eeprom_read_power_cal(wyn_hal *hal, wyn_eeprom_tessel *ee)
{
    // The version is tested first because the header reader fills map_kind only from 0x4000 on.
    // Any combination not matched here, such as kind 2 below version 0x5000, is read as map 0.
    if (ee->version >= 0x4000 && ee->map_kind == 1)
        return wh_tessel_eeprom_read_power_cal_map1(hal, ee);
    if (ee->version >= 0x5000 && ee->map_kind == 2)
        return wh_tessel_eeprom_read_power_cal_map2(hal, ee);
    return read_map0(hal, ee);
}

// ---- Target powers and band edges -------------------------------------------------------------------------
int wh_tessel_eeprom_read_target_powers(wyn_hal *hal, wyn_eeprom_tessel *ee)
{
    const USHORT ver = ee->version;
    // The table offsets start at 85, so subtracting 85 makes the mode A list begin exactly at
    // tp_start. For a small tp_start the unsigned subtraction wraps, and adding the offset wraps
    // it back.
    const ULONG base = ver == 0x3002 ? 0x100 : ver < 0x4000 ? 0x150 : static_cast<ULONG>(ee->tp_start) - 85;
    struct {
        ULONG offset, n;
        wh_tessel_target_power *tp;
        USHORT *count;
        ULONG mode;
        bool enabled;
    } lists[3] = {{85, 8, ee->tp_a, &ee->n_tp_a, WH_TESSEL_MODE_A, true},
                  {101, 2, ee->tp_b, &ee->n_tp_b, WH_TESSEL_MODE_B, ee->b_enabled || ee->g_enabled},
                  {105, 3, ee->tp_g, &ee->n_tp_g, WH_TESSEL_MODE_G, ee->b_enabled || ee->g_enabled}};
    // A code of seven or eight bits plus four six-bit powers makes 31 or 32 bits, which is two
    // words per stored entry.
    const ULONG code_bits = ver == 0x3002 ? 7 : 8;
    for (auto &l : lists) {
        if (!l.enabled)
            continue;
        word_reader r{hal, base + l.offset};
        *l.count = 0;
        for (ULONG i = 0; i < l.n; i++) {
            const ULONG at = r.addr;
            msb_stream s{r};
            ULONG code = s.take(code_bits);
            // Entries with a zero code are not stored, so the table has no gaps and the count may
            // be lower than l.n.
            if (code == 0) {
                r.addr = at + 1;
                continue;
            }
            wh_tessel_target_power &tp = l.tp[*l.count];
            tp.chan = conv(ee, l.mode, static_cast<USHORT>(code));
            for (ULONG k = 0; k < 4; k++)
                tp.power[k] = static_cast<USHORT>(s.take(6));
            r.addr = at + 2;
            (*l.count)++;
        }
        if (!r.ok)
            return 0;
    }
    return 1;
}

int wh_tessel_eeprom_read_band_edges(wyn_hal *hal, wyn_eeprom_tessel *ee)
{
    const USHORT ver = ee->version;
    // The edges follow the target powers: 111 is the offset just past the mode G list, and 26 is
    // the same place counted from tp_start (111 - 85).
    ULONG addr = ver < 0x4000 ? (ver == 0x3002 ? 0x100u : 0x150u) + 111 : static_cast<ULONG>(ee->tp_start) + 26;
    for (ULONG g = 0; g < ee->n_ctl && g < WH_TESSEL_CTLS; g++) {
        wh_tessel_band_edge *e = ee->edges[g];
        // Cleared before the code is tested, so an unused group ends up with zero edges, not old
        // data.
        std::memset(e, 0, sizeof ee->edges[g]);
        const ULONG code = ee->ctl[g];
        // Version 0x3002 packs eight seven-bit frequencies and eight six-bit powers into 104 bits,
        // hence seven words; later versions use four words for each half.
        const ULONG words = ver == 0x3002 ? 7 : 8;
        if (code == 0) {
            // An unused group still occupies its space, so the address must move past it.
            addr += words;
            continue;
        }
        word_reader r{hal, addr};
        if (ver == 0x3002) {
            msb_stream s{r};
            for (ULONG k = 0; k < WH_TESSEL_EDGES; k++)
                e[k].freq = static_cast<USHORT>(s.take(7));
            for (ULONG k = 0; k < WH_TESSEL_EDGES; k++)
                e[k].power = static_cast<USHORT>(s.take(6));
        } else {
            for (ULONG k = 0; k < WH_TESSEL_EDGES; k += 2) {
                ULONG w = r.next();
                // freq holds the raw channel code at this stage; it becomes MHz once the whole
                // group has been read.
                e[k].freq = static_cast<USHORT>(w >> 8);
                e[k + 1].freq = static_cast<USHORT>(w & 0xff);
            }
            for (ULONG k = 0; k < WH_TESSEL_EDGES; k += 2) {
                ULONG w = r.next();
                e[k].power = static_cast<USHORT>(bits(w, 8, 6));
                e[k].flag = bits(w, 14, 1);
                e[k + 1].power = static_cast<USHORT>(bits(w, 0, 6));
                e[k + 1].flag = bits(w, 6, 1);
            }
        }
        if (!r.ok)
            return 0;
        // The low four bits of the code select the band: 0 and 3 mean 5 GHz and the rest 2.4 GHz.
        // So 0x10 and 0x13 convert by the 5 GHz rule and 0x11 by the other.
        const bool two_ghz = (code & 0xf) != 0 && (code & 0xf) != 3;
        // Empty edges stay at zero; converting them would turn code 0 into a real-looking
        // frequency such as 4800.
        for (ULONG k = 0; k < WH_TESSEL_EDGES; k++)
            if (e[k].freq || e[k].power)
                e[k].freq = two_ghz ? wh_tessel_chan_code_to_mhz_2g(ee, e[k].freq)
                                    : wh_tessel_chan_code_to_mhz_5g(ee, e[k].freq);
        addr += words;
    }
    return 1;
}

// ---- Parse, fixes, free ------------------------------------------------------------------------------------
int wh_tessel_eeprom_parse(wyn_hal *hal, wyn_eeprom_tessel *ee)
{
    // The order matters and the first failure stops the chain. The header supplies enable flags,
    // gain masks, group codes and start addresses to the rest, and map 0 copies the channels read
    // just before it. After a failure the record is partly filled and may own map 1 tables, so it
    // still has to be freed.
    return wh_tessel_eeprom_read_header(hal, ee) && wh_tessel_eeprom_read_11a_channels(hal, ee) &&
           wh_tessel_eeprom_read_power_cal(hal, ee) && wh_tessel_eeprom_read_target_powers(hal, ee) &&
           wh_tessel_eeprom_read_band_edges(hal, ee);
}

void wh_tessel_eeprom_fix_spurs(wyn_hal *hal, wyn_eeprom_tessel *ee)
{
    // Applies only to MAC versions 9 and 10 with a layout too old to carry a spur table. It has to
    // run after the header is read, which would otherwise reset these entries to 0x8000.
    if (ee->version >= 0x5003 || (hal->mac_version != 9 && hal->mac_version != 10))
        return;
    ee->spur[0][1] = 1640;
    ee->spur[1][1] = 1200;
    ee->spur[2][1] = 0x8000;
    ee->spur[0][0] = 0x8000;
}

namespace {

void wh_tessel_eeprom_free_map1(wyn_hal *hal, wyn_eeprom_tessel *ee)
{
    // Each pointer is cleared in the record before its table is released, so a second call finds
    // null and does nothing.
    for (auto &p : ee->map1) {
        wh_tessel_map1_mode *m = p;
        p = nullptr;
        if (m)
            wyn_hal_free(hal->memhandle, m);
    }
}

} // namespace

void wh_tessel_eeprom_free(wyn_hal *hal, wyn_eeprom_tessel *ee)
{
    // Whatever the version or map kind: a parse that failed part-way
    // leaves its allocations too.
    wh_tessel_eeprom_free_map1(hal, ee);
}
