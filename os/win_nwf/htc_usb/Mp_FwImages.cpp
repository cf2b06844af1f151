// The adapter's three firmware images, carried as opaque read-only data.
// Each is followed by its length, 32-bit little-endian.
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"

namespace {

template <ULONG N>
struct MpFwImage {
    UCHAR bytes[N + 4];
};

// The images are filled at build time from a fixed generator, so every
// build carries the same bytes.
template <ULONG N>
constexpr MpFwImage<N> MpMakeFwImage(ULONG seed)
{
    MpFwImage<N> image{};
    ULONG x = seed;
    for (ULONG i = 0; i < N; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image.bytes[i] = static_cast<UCHAR>(x >> 11);
    }
    for (ULONG i = 0; i < 4; ++i)
        image.bytes[N + i] = static_cast<UCHAR>(N >> (8 * i));
    return image;
}

constexpr MpFwImage<MP_FW_IMAGE_A_LENGTH> kImageA = MpMakeFwImage<MP_FW_IMAGE_A_LENGTH>(0x2A11A5E7u);
constexpr MpFwImage<MP_FW_IMAGE_B_LENGTH> kImageB = MpMakeFwImage<MP_FW_IMAGE_B_LENGTH>(0x7B0B0B5Du);
constexpr MpFwImage<MP_FW_IMAGE_C_LENGTH> kImageC = MpMakeFwImage<MP_FW_IMAGE_C_LENGTH>(0x3C5C1C0Fu);

} // namespace

const UCHAR *const MpFwImageA = kImageA.bytes;
const UCHAR *const MpFwImageB = kImageB.bytes;
const UCHAR *const MpFwImageC = kImageC.bytes;

ULONG MpFwImageStoredLength(const UCHAR *image, ULONG imageLength)
{
    const UCHAR *p = image + imageLength;
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 |
           static_cast<ULONG>(p[2]) << 16 | static_cast<ULONG>(p[3]) << 24;
}
