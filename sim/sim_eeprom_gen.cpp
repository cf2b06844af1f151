// Builds synthetic EEPROM images for the simulated chip.
#include "sim/sim_eeprom_gen.h"
#include <algorithm>
#include <cstring>

namespace {

struct layout_info {
    ULONG first_word;
    ULONG bytes;
    ULONG custom;
    std::vector<ULONG> modal;
    std::vector<ULONG> ant32;  // 32-bit antenna control fields
    std::vector<ULONG> spur16; // 16-bit spur frequencies
};

const layout_info &info(int layout)
{
    static const layout_info l0{256, 3558, 64, {128, 232},
                                {128, 132, 136, 140, 232, 236, 240, 244},
                                {212, 216, 220, 224, 228, 316, 320, 324, 328, 332}};
    static const layout_info l1{64, 376, 32, {52}, {52, 56}, {100, 104, 108, 112, 116}};
    static const layout_info l2{256, 726, 64, {96}, {96, 100, 104}, {175, 179, 183, 187, 191}};
    return layout == 1 ? l1 : layout == 2 ? l2 : l0;
}

void put16(std::vector<UCHAR> &img, ULONG off, USHORT v)
{
    if (off + 2 > img.size())
        return;
    img[off] = static_cast<UCHAR>(v);
    img[off + 1] = static_cast<UCHAR>(v >> 8);
}

void put32(std::vector<UCHAR> &img, ULONG off, ULONG v)
{
    put16(img, off, static_cast<USHORT>(v));
    put16(img, off + 2, static_cast<USHORT>(v >> 16));
}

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

// The image before its checksum (host order).
std::vector<UCHAR> body(const sim_eeprom_opts &s)
{
    const layout_info &l = info(s.layout);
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
    std::memcpy(&img[l.custom], s.string, sizeof s.string);
    // Distinct antenna words and empty spur lists, so that byte order shows.
    for (size_t k = 0; k < l.ant32.size(); k++)
        put32(img, l.ant32[k], 0x01020304u + 0x10101010u * static_cast<ULONG>(k));
    for (ULONG off : l.spur16)
        put16(img, off, 0x8000);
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
    ULONG bound = s.layout == 2 ? 727 : l.bytes;
    ULONG len = word(img, 0);
    return std::min(len, bound) / 2;
}

} // namespace

ULONG sim_eeprom_first_word(int layout) { return info(layout).first_word; }
ULONG sim_eeprom_image_bytes(int layout) { return info(layout).bytes; }

std::vector<UCHAR> sim_eeprom_image(const sim_eeprom_opts &s)
{
    std::vector<UCHAR> img = body(s);
    ULONG n = checksum_words(s, img);
    USHORT x = 0;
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
    ULONG len = word(img, 0);
    if (s.swapped)
        len = swap16(static_cast<USHORT>(len));
    const layout_info &li = info(s.layout);
    ULONG bound = s.layout == 2 ? 727 : li.bytes;
    ULONG n = std::min(len, bound) / 2;
    USHORT x = 0;
    for (ULONG i = 0; i < n; i++)
        x ^= word(img, i);
    USHORT cs = static_cast<USHORT>(x ^ 0xffff ^ (s.bad_checksum ? 1 : 0));
    // The checksum word is XORed in as the image holds it.
    if (n > 1)
        put16(img, 2, cs);

    std::vector<USHORT> ee(SIM_EEPROM_WORDS, 0xffff);
    ee[0] = s.swapped ? swap16(s.magic) : s.magic;
    for (ULONG i = 0; i < img.size() / 2 && l.first_word + i < SIM_EEPROM_WORDS; i++)
        ee[l.first_word + i] = s.swapped ? swap16(word(img, i)) : word(img, i);
    return ee;
}
