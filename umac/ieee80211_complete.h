// Completion of transmitted frames to the upper MAC.
#pragma once
#include "os/win_nwf/include/wbuf.h"

// The status record of a completion: flags 0 sent, 1 failed.
constexpr ULONG IEEE80211_TX_STATUS_FAILED = 0x1;
constexpr ULONG IEEE80211_TX_STATUS_FILTERED = 0x2;
struct ieee80211_tx_status {
    ULONG flags;
    ULONG word;
    UCHAR byte = 0;
    ULONG word4 = 0;
};

// Completes a transmitted or dropped frame; the frame is released.
void ieee80211_complete_wbuf(wbuf *frame, const ieee80211_tx_status *status);

struct ieee80211vap;
// Counts a finished data frame of the vap (status 0 sent): one frame and
// the frame's length in bytes in the unicast record, or in the multicast
// record when hdr's first address is a group address.
void ieee80211_update_tx_stats(ieee80211vap *vap, wbuf *frame, const UCHAR *hdr, int status);
