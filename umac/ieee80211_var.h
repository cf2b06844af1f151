// The upper-MAC device.
#pragma once
#include "platform/types.h"

// Its first word is the OS handle (the bridge's OS binding block).
struct ieee80211com {
    PVOID ic_osdev;
};
