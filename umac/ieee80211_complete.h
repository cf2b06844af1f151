// Completion of transmitted frames to the upper MAC.
#pragma once
#include "os/win_nwf/include/wbuf.h"

// Status flags of a completion: bit 0 failed, bit 1 excessive retries.
constexpr ULONG IEEE80211_TX_STATUS_FAILED = 0x1;
constexpr ULONG IEEE80211_TX_STATUS_XRETRY = 0x2;
constexpr ULONG IEEE80211_TX_STATUS_FILTERED = IEEE80211_TX_STATUS_XRETRY;
struct ieee80211_tx_status {
    ULONG flags;
    ULONG word;      // retry count of the last attempt
    UCHAR byte = 0;  // beamforming status: 0 or bit 7 set, nothing to apply
    ULONG word4 = 0; // beamforming value, against the node's report stamp
};

// Completes a transmitted or dropped frame; the frame is released.
void ieee80211_complete_wbuf(wbuf *frame, const ieee80211_tx_status *status);

struct ieee80211vap;
// Counts a finished frame of the vap (status 0 sent): one frame and the
// frame's length in bytes in the unicast record, or in the multicast
// record when hdr's first address is a group address.
void ieee80211_update_tx_stats(ieee80211vap *vap, wbuf *frame, const UCHAR *hdr, int status);
