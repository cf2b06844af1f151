// Fuzz target: HTC frames and WMI messages as they arrive from the target.
// Each input brings HTC and WMI up against the simulated target (answering
// inline, so nothing waits), then feeds records to HIF's receive path:
//   [selector][length, 2 bytes big-endian][length bytes]
// Selector bit 0 picks the pipe (0: message-in, 1: receive); 0xFF runs the
// WMI event drain at that point. A record cut short by the end of the input
// is delivered with what there is. Events left at the end are drained too.
#include <cstddef>
#include <cstdint>
#include "platform/control.h"
#include "support/fuzz_input.h"
#include "tests/htc/htc/htc_test_device.h"

namespace {

volatile ULONG g_sum; // what the callbacks read, so that every byte is touched

void touch(const UCHAR *p, ULONG n)
{
    ULONG s = 0;
    for (ULONG i = 0; i < n; ++i)
        s += p[i];
    g_sum = g_sum + s;
}

void on_recv(PVOID, wbuf *b, HTC_ENDPOINT_ID)
{
    touch(b->data, b->pkt_len);
    wbuf_free(b);
}

void on_txcomp(PVOID, wbuf *b, HTC_ENDPOINT_ID) { wbuf_free(b); }

void on_event(wyn_hw_os_block *, USHORT id, UCHAR *data, ULONG length)
{
    touch(data, length);
    g_sum = g_sum + id;
}

} // namespace

int wyn_fuzz_htc_rx(const uint8_t *data, size_t size)
{
    plat_clock_use_virtual(true);
    htc_test_device dev;
    const bool up = dev.open(true, on_recv, on_txcomp, on_event);
    if (!up)
        ++fuzz_setup_failures();
    if (up) {
        size_t pos = 0;
        while (pos < size) {
            UCHAR sel = data[pos++];
            if (sel == 0xFF) {
                MpCommonThreadRunDeferredCalls(dev.osb, nullptr);
                continue;
            }
            size_t len = 0;
            if (pos + 2 <= size)
                len = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
            pos += 2;
            if (pos > size)
                break;
            if (len > size - pos)
                len = size - pos;
            dev.link.deliver(sel & 1 ? SIM_HTC_PIPE_DATA_IN : SIM_HTC_PIPE_MSG_IN, data + pos,
                             static_cast<ULONG>(len));
            pos += len;
        }
        MpCommonThreadRunDeferredCalls(dev.osb, nullptr);
    }
    dev.close();
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return wyn_fuzz_htc_rx(data, size);
}
#endif
