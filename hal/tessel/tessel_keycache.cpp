// The legacy family's key cache: 32-byte entries of eight registers, key
// types by cipher and length, the separate TKIP MIC entry and a write order
// that never leaves a usable half-written key.
#include <openssl/crypto.h>
#include "hal/tessel/tessel.h"
#include "hal/wyn_hal_reg.h"

namespace {

// Codes for register 0x14 of an entry. KT_CLEAR also marks erased entries and the MIC half of a
// TKIP pair.
enum : ULONG { KT_WEP40 = 0, KT_WEP104 = 1, KT_WEP128 = 3, KT_TKIP = 4, KT_OCB = 5, KT_CCM = 6, KT_CLEAR = 7 };
// The MIC of TKIP entry n lives in entry n + 64, so with 128 entries only 0 to 63 can hold such a
// key.
constexpr ULONG MIC_OFFSET = 64;
constexpr ULONG VALID = 0x8000;

// Entry 3, offset 0x14 is at the base plus 96 + 20, that is 0x74.
ULONG entry_reg(ULONG entry, ULONG off) { return WH_KEYCACHE_BASE + 32 * entry + off; }

// Entries beyond the key-cache register window would land on other
// registers: the EEPROM's size is taken only as far as the window goes.
ULONG kc_entries(const wyn_hal *hal)
{
    ULONG s = hal->caps.keycache_size;
    return s < WH_KEYCACHE_ENTRIES ? s : WH_KEYCACHE_ENTRIES;
}

ULONG le32(const UCHAR *p) { return p[0] | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }
ULONG le16(const UCHAR *p) { return p[0] | ULONG(p[1]) << 8; }

bool separate_mic(const wyn_hal *hal) { return (hal->keycache_flags & (1u << 27)) != 0; }

} // namespace

void wh_tessel_keycache_write(wyn_hal *hal, ULONG reg, ULONG value)
{
    wh_reg_write(hal, reg, value);
    // The value read is of no interest; the read forces the posted write out before the next one
    // follows.
    if (wh_tessel(hal)->kc_readback)
        wh_reg_read(hal, 0x4010);
}

int wh_tessel_keycache_reset(wyn_hal *hal, ULONG entry)
{
    if (entry >= kc_entries(hal))
        return 0;
    // Read before the entry is wiped, since the old type is the only sign that a MIC entry belongs
    // to it.
    ULONG old_type = wh_reg_read(hal, entry_reg(entry, 0x14));
    for (ULONG off = 0; off <= 0x10; off += 4)
        wh_tessel_keycache_write(hal, entry_reg(entry, off), 0);
    wh_tessel_keycache_write(hal, entry_reg(entry, 0x14), KT_CLEAR);
    wh_tessel_keycache_write(hal, entry_reg(entry, 0x18), 0);
    wh_tessel_keycache_write(hal, entry_reg(entry, 0x1c), 0);
    if (old_type == KT_TKIP && separate_mic(hal) && entry + MIC_OFFSET < kc_entries(hal)) {
        const ULONG mic = entry + MIC_OFFSET;
        for (ULONG off = 0; off <= 0x0c; off += 4)
            wh_tessel_keycache_write(hal, entry_reg(mic, off), 0);
    }
    return 1;
}

int wh_tessel_keycache_is_valid(wyn_hal *hal, ULONG entry)
{
    if (entry >= kc_entries(hal))
        return 0;
    return (wh_reg_read(hal, entry_reg(entry, 0x1c)) & VALID) ? 1 : 0;
}

int wh_tessel_keycache_set_mac(wyn_hal *hal, ULONG entry, const UCHAR *mac)
{
    if (entry >= kc_entries(hal))
        return 0;
    // Without an address the entry is still marked valid, with address bits of zero.
    ULONG lo = 0, hi = VALID;
    if (mac) {
        // The address is stored without its lowest bit, the group bit, so everything moves right
        // by one and bit 0 of mac[4] becomes bit 31. 00:11:22:33:44:55 gives lo 0x19910880 and hi
        // 0xaaa2, valid bit included.
        lo = (le32(mac) >> 1) | (ULONG(mac[4] & 1) << 31);
        // The shift leaves 15 address bits, which keeps bit 15 free for VALID. A group address is
        // written without it.
        hi = (le16(mac + 4) >> 1) | ((mac[0] & 1) ? 0 : VALID);
    }
    wh_tessel_keycache_write(hal, entry_reg(entry, 0x18), lo);
    wh_tessel_keycache_write(hal, entry_reg(entry, 0x1c), hi);
    return 1;
}

int wh_tessel_keycache_set(wyn_hal *hal, ULONG entry, const wyn_hal_key *key, const UCHAR *mac, int scramble)
{
    const ULONG size = kc_entries(hal);
    if (!key || entry >= size)
        return 0;
    const bool sep = separate_mic(hal);
    ULONG type;
    switch (key->cipher & 0x0f) {
    case WH_CIPHER_WEP:
        if (key->length < 5)
            return 0;
        // Length 5 is WEP40, 6 to 13 WEP104 and anything longer WEP128.
        type = key->length == 5 ? KT_WEP40 : key->length <= 13 ? KT_WEP104 : KT_WEP128;
        break;
    case 1: // AES-OCB
        type = KT_OCB;
        break;
    case WH_CIPHER_AES_CCM:
        if (!(hal->caps.cap_word1 & (1u << 12)))
            return 0;
        type = KT_CCM;
        break;
    case WH_CIPHER_TKIP:
        // Refused before any register is touched, as the MIC entry would fall outside the cache.
        if (sep && entry + MIC_OFFSET >= size)
            return 0;
        type = KT_TKIP;
        break;
    case WH_CIPHER_CLEAR:
        type = KT_CLEAR;
        break;
    default:
        return 0;
    }
    const UCHAR *k = key->key;
    const ULONG mask = scramble ? WH_TESSEL_KEY_SCRAMBLE : 0;
    // The key's words, wiped once they are in the chip.
    ULONG w[5] = {le32(k) ^ mask, (le16(k + 4) ^ mask) & 0xffff, le32(k + 6) ^ mask, (le16(k + 10) ^ mask) & 0xffff,
                  key->length > 13 ? (le32(k + 12) ^ mask) : ((k[12] ^ mask) & 0xff)};

    if (!(type == KT_TKIP && sep)) {
        for (ULONG i = 0; i < 5; ++i)
            wh_tessel_keycache_write(hal, entry_reg(entry, 4 * i), w[i]);
        // Unlike a plain memset, this wipe is not removed by the compiler although w is not read
        // again.
        OPENSSL_cleanse(w, sizeof w);
        wh_tessel_keycache_write(hal, entry_reg(entry, 0x14), type);
        return wh_tessel_keycache_set_mac(hal, entry, mac);
    }

    // The entry holds a wrong key until its MIC entry is complete.
    wh_tessel_keycache_write(hal, entry_reg(entry, 0x00), ~w[0]);
    // Words 0 and 1 go in inverted: a first word of 0x03020100 is written as 0xfcfdfeff. The entry
    // becomes valid below, but a frame that matches it early meets a wrong key, not a right key
    // without its MIC.
    wh_tessel_keycache_write(hal, entry_reg(entry, 0x04), ~w[1] & 0xffff);
    wh_tessel_keycache_write(hal, entry_reg(entry, 0x08), w[2]);
    wh_tessel_keycache_write(hal, entry_reg(entry, 0x0c), w[3]);
    wh_tessel_keycache_write(hal, entry_reg(entry, 0x10), w[4]);
    wh_tessel_keycache_write(hal, entry_reg(entry, 0x14), type);
    wh_tessel_keycache_set_mac(hal, entry, mac);

    const ULONG mic = entry + MIC_OFFSET;
    const UCHAR *rx = key->mic;
    const UCHAR *tx = key->mic + 8;
    // With bit 2 set, one entry carries both MICs: the first eight bytes of key->mic in words 0
    // and 2, the second eight split over words 1, 3 and 4. Otherwise only the first eight are
    // written.
    if (wh_tessel(hal)->mic_mode & 4) {
        wh_tessel_keycache_write(hal, entry_reg(mic, 0x00), le32(rx));
        wh_tessel_keycache_write(hal, entry_reg(mic, 0x04), le16(tx + 2));
        wh_tessel_keycache_write(hal, entry_reg(mic, 0x08), le32(rx + 4));
        wh_tessel_keycache_write(hal, entry_reg(mic, 0x0c), le16(tx));
        wh_tessel_keycache_write(hal, entry_reg(mic, 0x10), le32(tx + 4));
    } else {
        wh_tessel_keycache_write(hal, entry_reg(mic, 0x00), le32(rx));
        wh_tessel_keycache_write(hal, entry_reg(mic, 0x04), 0);
        wh_tessel_keycache_write(hal, entry_reg(mic, 0x08), le32(rx + 4));
        wh_tessel_keycache_write(hal, entry_reg(mic, 0x0c), 0);
        wh_tessel_keycache_write(hal, entry_reg(mic, 0x10), 0);
    }
    wh_tessel_keycache_write(hal, entry_reg(mic, 0x14), KT_CLEAR);
    // No valid bit here, so the MIC entry cannot match a frame by address.
    wh_tessel_keycache_write(hal, entry_reg(mic, 0x18), 0);
    wh_tessel_keycache_write(hal, entry_reg(mic, 0x1c), 0);
    // Only now, with the MIC complete, do the true words replace the inverted ones. Moving these
    // two writes up would defeat the order.
    wh_tessel_keycache_write(hal, entry_reg(entry, 0x00), w[0]);
    wh_tessel_keycache_write(hal, entry_reg(entry, 0x04), w[1]);
    OPENSSL_cleanse(w, sizeof w);
    return 1;
}
