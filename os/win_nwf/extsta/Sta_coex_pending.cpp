// Least form of the station port's 20/40 coexistence walk.
#include "os/win_nwf/extsta/Sta_coex_pending.h"
#include "umac/ieee80211_channel.h"
#include "umac/scan/ieee80211_scan_entry.h"

// Tallies fresh scan entries into the caller's record, HT ones by their intolerant bit and others
// by channel; counts add up across calls and are not cleared here.
int StaCoexistenceScanCallback(PVOID arg, ieee80211_scan_entry *se)
{
    auto *rec = static_cast<StaCoexistenceScanRecord *>(arg);
    if (!rec || !se || ieee80211_scan_entry_age(se) >= rec->ageLimit)
        return 0;
    const UCHAR *htcap = ieee80211_scan_entry_htcap(se);
    if (htcap) {
        // Element id, length, then the HT capability info (little-endian).
        if (htcap[1] >= 2 && (static_cast<USHORT>(htcap[2] | htcap[3] << 8) & 0x4000))
            rec->intolerantCount++;
        // Even a tolerant HT entry ends here, so its channel is never listed.
        return 0;
    }
    const ieee80211_channel *c = ieee80211_scan_entry_channel(se);
    if (!c || !(c->chan_flags & IEEE80211_CHAN_2GHZ))
        return 0;
    for (ULONG i = 0; i < rec->channelCount; ++i)
        if (rec->channels[i] == c->chan_ieee)
            return 0;
    // With 16 channels held, a further one is dropped, keeping the index inside the array.
    if (rec->channelCount < STA_COEX_MAX_CHANNELS)
        rec->channels[rec->channelCount++] = c->chan_ieee;
    return 0;
}
