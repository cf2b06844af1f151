// Fuzz target: the USB receive stream splitter fed transfers as the bulk-in
// pipe delivers them. The input is a run of transfers:
//   [header, 2 bytes little-endian][length bytes]
// length is the header's low 14 bits (cut to what the input holds). With
// bit 15 set the transfer is a full one of 16,384 bytes: valid records fill
// it up to the length bytes, which end it (padded with zeros to the
// boundary), so that records split across transfers come easily. Every
// frame is handed up and freed; at the end no receive buffer may be left
// out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>
#include "os/win_nwf/htc_usb/usb_stream_env.h"
#include "platform/control.h"
#include "support/fuzz_input.h"

namespace {

constexpr ULONG FULL = MP_USB_RX_TRANSFER_SIZE;

void put_record(UCHAR *p, ULONG len)
{
    p[0] = static_cast<UCHAR>(len);
    p[1] = static_cast<UCHAR>(len >> 8);
    p[2] = static_cast<UCHAR>(MP_USB_RX_TAG);
    p[3] = static_cast<UCHAR>(MP_USB_RX_TAG >> 8);
    for (ULONG i = 0; i < len; ++i)
        p[4 + i] = static_cast<UCHAR>(i);
}

// Fills [0, n) (a multiple of 4) with whole records.
void fill(UCHAR *p, ULONG n)
{
    constexpr ULONG big = 3848; // a record of 3,852 bytes
    ULONG pos = 0;
    while (n - pos >= big + 4) {
        put_record(p + pos, big);
        pos += big + 4;
    }
    if (n - pos >= 4)
        put_record(p + pos, n - pos - 4);
}

} // namespace

int wyn_fuzz_usb_rx(const uint8_t *data, size_t size)
{
    usb_stream_env local;
    usb_stream_env *env = usb_stream_env_fuzz_open(&local);
    if (!env) {
        ++fuzz_setup_failures();
        return 0;
    }
    // The read's buffer, reused from transfer to transfer as the pipe does.
    std::vector<UCHAR> buffer(FULL);
    size_t pos = 0;
    while (pos < size) {
        ULONG header = data[pos];
        if (pos + 1 < size)
            header |= static_cast<ULONG>(data[pos + 1]) << 8;
        pos += 2;
        size_t avail = pos < size ? size - pos : 0;
        ULONG len = header & 0x3FFF;
        if (len > avail)
            len = static_cast<ULONG>(avail);
        ULONG n = len;
        if (header & 0x8000) {
            ULONG start = (FULL - len) & ~3u;
            fill(buffer.data(), start);
            std::copy(data + pos, data + pos + len, buffer.begin() + start);
            std::fill(buffer.begin() + start + len, buffer.end(), 0);
            n = FULL;
        } else {
            std::copy(data + pos, data + pos + len, buffer.begin());
        }
        MpUsbRxStreamParse(env->ad, buffer.data(), n);
        pos += len;
    }
    MpUsbRxStreamReset(env->ad);
    if (usb_stream_env_free_count(env->ad->WbufPool8) != env->ad->WbufPool8.Count)
        std::abort(); // a receive buffer was lost
    usb_stream_env_fuzz_close(env);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_usb_rx(d, n); }
#endif
