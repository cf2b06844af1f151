// The key cache of the 802.11n family: 32-byte entries in the register space
// from 0x8800 holding key words, the key type and the peer's address. TKIP
// MIC keys and the keys of cipher 6 take a partner entry 64 places up.
#include <openssl/crypto.h>
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

constexpr ULONG PARTNER_OFFSET = 64;
constexpr ULONG KEY_FLAG_MIC_PARTNER = 1u << 27; // key flag word
constexpr ULONG KEY_FLAG2_BOTH_MICS = 1u << 2;   // second key flag word
constexpr ULONG TYPE_WEP40 = 0, TYPE_WEP104 = 1, TYPE_WEP128 = 3, TYPE_TKIP = 4, TYPE_CIPHER_1_6 = 5,
                TYPE_AES_CCM = 6, TYPE_CLEAR = 7, TYPE_MAC_FLAG = 0x10;
constexpr ULONG MAC_VALID = 0x8000;

// The scramble the firmware expects on the key and MIC words of cipher 6.
constexpr ULONG SCRAMBLE_MASK = 0x3e5a71c9;

// Entries the key cache really has: the EEPROM's size, at most what the
// register window holds, so no index reaches past it.
ULONG kc_size(const wyn_hal *hal)
{
    ULONG s = hal->caps.keycache_size;
    return s < WH_KEYCACHE_ENTRIES ? s : WH_KEYCACHE_ENTRIES;
}

// Words 0x04 and 0x0c hold 16 bits and take the mask's low half.
void scramble_words(ULONG w[5])
{
    for (ULONG i = 0; i < 5; i++)
        w[i] ^= (i & 1) ? SCRAMBLE_MASK & 0xffff : SCRAMBLE_MASK;
}

ULONG kc_reg(ULONG index, ULONG offset) { return WH_KEYCACHE_BASE + 32 * index + offset; }

ULONG le32(const UCHAR *p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }
ULONG le16(const UCHAR *p) { return ULONG(p[0]) | ULONG(p[1]) << 8; }

// The receive timing option is tracked on MAC version 64 (capability 52) with a channel.
bool timing_tracked(const wyn_hal *hal) { return hal->curchan && hal->mac_version == 64; }
bool needs_timing_off(ULONG type)
{
    ULONG t = type & ~TYPE_MAC_FLAG;
    return t == TYPE_WEP40 || t == TYPE_WEP104 || t == TYPE_WEP128 || t == TYPE_TKIP;
}

void write_words(wyn_hal *hal, ULONG index, const ULONG w[5])
{
    for (ULONG i = 0; i < 5; i++)
        wh_reg_write(hal, kc_reg(index, 4 * i), w[i]);
}

// The main entry with its first two words inverted, so that the chip does
// not use it before the partner entry is in place.
void write_main_guarded(wyn_hal *hal, ULONG index, const ULONG w[5], ULONG type, const UCHAR *mac)
{
    wh_batch_begin(hal);
    wh_reg_write(hal, kc_reg(index, 0x00), ~w[0]);
    wh_reg_write(hal, kc_reg(index, 0x04), ~w[1]);
    wh_reg_write(hal, kc_reg(index, 0x08), w[2]);
    wh_reg_write(hal, kc_reg(index, 0x0c), w[3]);
    wh_reg_write(hal, kc_reg(index, 0x10), w[4]);
    wh_reg_write(hal, kc_reg(index, 0x14), type);
    wh_batch_end(hal);
    wh_keycache_set_mac(hal, index, mac);
}

// Ends the partner's section: its address words, then the true first words of the main entry.
void finish_partner(wyn_hal *hal, ULONG index, const ULONG w[5])
{
    ULONG j = index + PARTNER_OFFSET;
    wh_reg_write(hal, kc_reg(j, 0x18), 0);
    wh_reg_write(hal, kc_reg(j, 0x1c), 0);
    wh_reg_write(hal, kc_reg(index, 0x00), w[0]);
    wh_reg_write(hal, kc_reg(index, 0x04), w[1]);
    wh_batch_end(hal);
}

} // namespace

ULONG wh_keycache_size(wyn_hal *hal) { return kc_size(hal); }

int wh_keycache_set_mac(wyn_hal *hal, ULONG index, const UCHAR *mac)
{
    if (index >= kc_size(hal))
        return 0;
    ULONG lo = 0, hi = MAC_VALID;
    if (mac) {
        lo = (le32(mac) >> 1) | (ULONG(mac[4] & 1) << 31);
        hi = (ULONG(mac[4]) >> 1) | (ULONG(mac[5]) << 7);
        // A group address leaves the entry invalid for lookups by address.
        if (!(mac[0] & 1))
            hi |= MAC_VALID;
    }
    wh_batch_begin(hal);
    wh_reg_write(hal, kc_reg(index, 0x18), lo);
    wh_reg_write(hal, kc_reg(index, 0x1c), hi);
    wh_batch_end(hal);
    return 1;
}

int wh_keycache_is_valid(wyn_hal *hal, ULONG index)
{
    if (index >= kc_size(hal))
        return 0;
    return (wh_reg_read(hal, kc_reg(index, 0x1c)) & MAC_VALID) ? 1 : 0;
}

int wh_keycache_reset(wyn_hal *hal, ULONG index)
{
    ULONG size = kc_size(hal);
    if (index >= size)
        return 0;
    ULONG old = wh_reg_read(hal, kc_reg(index, 0x14));
    wh_batch_begin(hal);
    for (ULONG off = 0; off <= 0x10; off += 4)
        wh_reg_write(hal, kc_reg(index, off), 0);
    wh_reg_write(hal, kc_reg(index, 0x14), TYPE_CLEAR);
    wh_reg_write(hal, kc_reg(index, 0x18), 0);
    wh_reg_write(hal, kc_reg(index, 0x1c), 0);
    if ((old & ~TYPE_MAC_FLAG) == TYPE_TKIP && (hal->keycache_flags & KEY_FLAG_MIC_PARTNER) &&
        index + PARTNER_OFFSET < size)
        for (ULONG off = 0; off <= 0x0c; off += 4)
            wh_reg_write(hal, kc_reg(index + PARTNER_OFFSET, off), 0);
    wh_batch_end(hal);
    if (timing_tracked(hal) && needs_timing_off(old) && hal->timing_key_count > 0) {
        if (--hal->timing_key_count == 0)
            wh_set_rx_timing_option(hal, 1);
    }
    return 1;
}

int wh_keycache_set_entry(wyn_hal *hal, ULONG index, const wyn_hal_key *key, const UCHAR *mac,
                          int scramble)
{
    ULONG size = kc_size(hal);
    if (index >= size || !key)
        return 0;
    hal->last_cipher = key->cipher;
    ULONG cipher = key->cipher & 0xf;
    bool partner_mic = (hal->keycache_flags & KEY_FLAG_MIC_PARTNER) != 0;
    ULONG type;
    switch (cipher) {
    case WH_CIPHER_WEP:
        if (key->length < 5)
            return 0;
        type = key->length == 5 ? TYPE_WEP40 : key->length <= 13 ? TYPE_WEP104 : TYPE_WEP128;
        break;
    case WH_CIPHER_1:
    case WH_CIPHER_6:
        type = TYPE_CIPHER_1_6;
        break;
    case WH_CIPHER_AES_CCM:
        if (!(hal->caps.cap_word1 & (1u << 12)))
            return 0;
        type = TYPE_AES_CCM;
        break;
    case WH_CIPHER_TKIP:
        if (partner_mic && index + PARTNER_OFFSET >= size)
            return 0;
        type = TYPE_TKIP;
        break;
    case WH_CIPHER_CLEAR:
        type = TYPE_CLEAR;
        break;
    default:
        return 0;
    }
    bool cipher6 = key->cipher == WH_CIPHER_6;
    // Cipher 6 always writes its partner entry: it must exist.
    if (cipher6 && index + PARTNER_OFFSET >= size)
        return 0;

    bool scr = scramble && cipher == WH_CIPHER_6;
    const UCHAR *k = key->key;
    ULONG w[5] = {le32(k), le16(k + 4), le32(k + 6), le16(k + 10), le32(k + 12)};
    if (scr)
        scramble_words(w);
    if (key->length <= 13)
        w[4] &= 0xff;

    if (key->cipher & WH_CIPHER_MAC_FLAG) {
        static const UCHAR bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        bool is_bcast = mac && mac[0] == bcast[0] && mac[1] == bcast[1] && mac[2] == bcast[2] &&
                        mac[3] == bcast[3] && mac[4] == bcast[4] && mac[5] == bcast[5];
        type = is_bcast ? type & ~TYPE_MAC_FLAG : type | TYPE_MAC_FLAG;
    }

    const UCHAR *m = key->mic;
    ULONG j = index + PARTNER_OFFSET;
    if (cipher == WH_CIPHER_TKIP && partner_mic) {
        write_main_guarded(hal, index, w, type, mac);
        ULONG p[5] = {le32(m), 0, le32(m + 4), 0, 0};
        if (hal->keycache_flags2 & KEY_FLAG2_BOTH_MICS) {
            p[1] = le16(m + 10);
            p[3] = le16(m + 8);
            p[4] = le32(m + 12);
        }
        wh_batch_begin(hal);
        write_words(hal, j, p);
        OPENSSL_cleanse(p, sizeof p);
        wh_reg_write(hal, kc_reg(j, 0x14), TYPE_CLEAR);
        finish_partner(hal, index, w);
    } else if (cipher6) {
        write_main_guarded(hal, index, w, type, mac);
        wh_reg_rmw(hal, 0x8344, 0, 1u << 18);
        wh_batch_begin(hal);
        if (hal->keycache_flags2 & KEY_FLAG2_BOTH_MICS) {
            ULONG p[5] = {le32(m), le16(m + 4), le32(m + 6), le16(m + 10), le32(m + 12)};
            if (scr)
                scramble_words(p);
            write_words(hal, j, p);
            OPENSSL_cleanse(p, sizeof p);
            wh_reg_write(hal, kc_reg(j, 0x14), TYPE_CLEAR);
        }
        finish_partner(hal, index, w);
    } else {
        wh_batch_begin(hal);
        write_words(hal, index, w);
        wh_reg_write(hal, kc_reg(index, 0x14), type);
        wh_batch_end(hal);
        wh_keycache_set_mac(hal, index, mac);
    }
    // The key's words are in the chip now: none stays on the stack.
    OPENSSL_cleanse(w, sizeof w);

    if (timing_tracked(hal) && needs_timing_off(type)) {
        hal->timing_key_count++;
        wh_set_rx_timing_option(hal, 0);
    }
    return 1;
}
