// Least form until the key layer lands: the key slot as the vap and node
// records hold it. Deleted at merge in favour of the key layer's record.
#pragma once
#include "platform/types.h"

struct ieee80211_cipher;
struct ieee80211_key {
    UCHAR key_len;
    UCHAR key_flags;
    ULONG key_valid;
    USHORT key_index;
    UCHAR key_data[32];
    ULONGLONG key_tsc;
    const ieee80211_cipher *key_cipher;
};
