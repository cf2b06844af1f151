// least forms until the glue receive layer lands: the upper MAC's receive
// status as the receive road reads it.
#pragma once
#include "platform/ndis.h"

struct ieee80211_rx_status {
    ULONG rxs_lmac_word0;
    ULONG rxs_flags;
    LONG rxs_rssi;
    LONG rxs_signal_dbm;
    ULONG rxs_rate_kbps;
    ULONG rxs_ratecode;
    ULONG rxs_hw_ratecode;
    CHAR rxs_chain_ctl[3];
    CHAR rxs_chain_ext[3];
    ULONG rxs_phymode;
    ULONG rxs_freq;
    ULONGLONG rxs_tsf;
    ULONG rxs_lmac_word10;
};
constexpr ULONG IEEE80211_RXS_CRC_ERROR = 0x1;
