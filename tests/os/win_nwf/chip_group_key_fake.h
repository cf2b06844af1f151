// A chip that took a group rekey while the host slept, as the wake path
// asks it: wake on WLAN and its key update on (each can be switched off),
// and the key slot answering index 1 with 32 bytes of 0xC1, counted.
#pragma once
#include <cstring>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace chip_group_key_fake {
inline int queries;
inline bool enabled = true, cap20 = true;
inline wyn_dev_ops ops;
inline int query(wyn_softc *, ULONG *out, PVOID arg)
{
    ++queries;
    *out = 1;
    std::memset(arg, 0xC1, 32);
    return 0;
}
inline BOOLEAN wow_enabled(wyn_softc *) { return enabled ? TRUE : FALSE; }
inline BOOLEAN cap_bit20(wyn_softc *) { return cap20 ? TRUE : FALSE; }
// Puts the chip in front of the device's operations; the real ones, to put back.
inline const wyn_dev_ops *install(wyn_hw_device *dev)
{
    const wyn_dev_ops *real = dev->sc_ops;
    ops = *real;
    ops.hal_query_slot = query;
    ops.wow_enabled = wow_enabled;
    ops.wow_cap_bit20 = cap_bit20;
    dev->sc_ops = &ops;
    queries = 0;
    enabled = cap20 = true;
    return real;
}
} // namespace chip_group_key_fake
