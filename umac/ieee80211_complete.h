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
