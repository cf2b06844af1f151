// Channel-list lookups and the public-safety numbering test.
#include "hal/wyn_hal.h"

namespace {
// Only these flag bits take part in comparing channels; entries that differ in other flags count
// as the same channel.
constexpr ULONG CHAN_KEY_FLAGS = 0x7c1f0;

bool same_channel(const wyn_hal_channel &a, const wyn_hal_channel &b)
{
    return a.freq == b.freq && (a.flags & CHAN_KEY_FLAGS) == (b.flags & CHAN_KEY_FLAGS);
}
} // namespace

wyn_hal_reg_channel *wyn_hal_checkchannel(wyn_hal *hal, const wyn_hal_channel *chan)
{
    KIRQL irql;
    KeAcquireSpinLock(&hal->chan_lock, &irql);
    wyn_hal_reg_channel *found = nullptr;
    // The current channel is tried first, which spares the list walk in the common case.
    if (hal->curchan && same_channel(hal->curchan->chan, *chan)) {
        found = hal->curchan;
    } else {
        ULONG n = hal->nchans < WH_MAX_CHANNELS ? hal->nchans : WH_MAX_CHANNELS;
        for (ULONG i = 0; i < n; i++) {
            if (same_channel(hal->chans[i].chan, *chan)) {
                found = &hal->chans[i];
                break;
            }
        }
    }
    // A record marked both ways counts as absent.
    if (found && (found->chan.priv_flags & 0x03) == 0x03)
        found = nullptr;
    // The lock covers the search only. The result points at the handle's own record and is not a
    // copy.
    KeReleaseSpinLock(&hal->chan_lock, irql);
    return found;
}

int wh_channel_is_listed(wyn_hal *hal, const wyn_hal_channel *chan)
{
    return wyn_hal_checkchannel(hal, chan) != nullptr;
}

BOOLEAN wyn_hal_is_public_safety(wyn_hal *hal)
{
    // Bit 0x4000 is ignored, so 0x4012 is treated like 18. Domains 0 and 511 depend on the country
    // as well.
    USHORT rd = hal->caps.regdomain & static_cast<USHORT>(~0x4000);
    if (rd == 18 || rd == (0x8000 | 842))
        return TRUE;
    return (rd == 0 || rd == 511) && hal->current_country == 842;
}
