// Fuzz target: HCI commands, received PAL frames, OS event records and
// host ACL data into a PAL, optionally with a secured link to a second PAL
// or a test link in place first.
//   [mode: bit 0 secured link, bit 1 test link] then chunks [kind][length][bytes]:
//   kind 0 HCI command, 1 received frame (byte 0 bit 0: from the peer's
//   address), 2 OS event (byte 0 the code), 3 host ACL data, 4 run cycles.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include "support/fuzz_input.h"
#include "support/pal_harness.h"

int wyn_fuzz_pal(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    const uint8_t mode = in.u8();
    pal_harness h(2);
    if (!h.start()) {
        ++fuzz_setup_failures();
        return 0;
    }
    if (mode & 1)
        h.bring_up(1, pal_harness::key32(0x33), pal_harness::key32(0x33));
    if (mode & 2)
        pal_test_link_open(h.ctx(0), 2);
    pal_context *ctx = h.ctx(0);
    while (!in.empty()) {
        const uint8_t kind = in.u8() % 5;
        const uint8_t *bytes = nullptr;
        const size_t n = in.take(in.u8(), &bytes);
        // Each input in a buffer of exactly its size, so a read past it is caught.
        auto buf = std::make_unique<UCHAR[]>(n ? n : 1);
        if (n)
            std::memcpy(buf.get(), bytes, n);
        switch (kind) {
        case 0: pal_hci_dispatch(ctx, n ? buf.get() : nullptr, static_cast<ULONG>(n)); break;
        case 1:
            if (n >= 16 && (buf[0] & 1))
                std::memcpy(buf.get() + 10, h.side[1].addr, 6);
            pal_rx_frame(ctx, n ? buf.get() : nullptr, static_cast<ULONG>(n));
            break;
        case 2: {
            UCHAR rec[PAL_OS_EVENT_LEN] = {};
            std::memcpy(rec, buf.get(), n < sizeof rec ? n : sizeof rec);
            pal_os_event(ctx, n ? rec[0] : 0, rec);
            break;
        }
        case 3: pal_acl_from_host(ctx, n ? buf.get() : nullptr, static_cast<ULONG>(n)); break;
        default:
            for (int c = 0; c < (n ? buf[0] % 64 : 1); ++c)
                h.cycle();
            break;
        }
        h.carry();
    }
    h.settle(100);
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_pal(d, n); }
#endif
