// Fuzz target: the message-in pipe. The input's first byte sets the
// management-buffer stop flag (bit 0); then come transfers:
//   [length, 1 byte][length bytes]
// with length cut to what the input holds, so transfers of 0 and of more
// than the pipe's 64 bytes occur too. Every message is handed up and
// freed; at the end no management buffer may be left out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include "os/win_nwf/htc_usb/usb_stream_env.h"
#include "platform/control.h"
#include "support/fuzz_input.h"


int wyn_fuzz_usb_msgin(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    usb_stream_env local;
    usb_stream_env *env = usb_stream_env_fuzz_open(&local);
    if (!env) {
        ++fuzz_setup_failures();
        return 0;
    }
    env->ad->MgmtWbufStop = data[0] & 1;
    size_t pos = 1;
    while (pos < size) {
        size_t len = data[pos++];
        if (len > size - pos)
            len = size - pos;
        MpUsbMsgInDeliver(env->ad, data + pos, static_cast<ULONG>(len));
        pos += len;
    }
    if (env->ad->MgmtWbufOutstanding != 0 ||
        usb_stream_env_free_count(env->ad->WbufPool7) != env->ad->WbufPool7.Count)
        std::abort(); // a message buffer was lost
    usb_stream_env_fuzz_close(env);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_usb_msgin(d, n); }
#endif
