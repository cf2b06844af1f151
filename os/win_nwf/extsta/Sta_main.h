// The extensible station port.
#pragma once
#include "os/win_nwf/port_main.h"

constexpr ULONG STA_CONNECTION_BLOCK_STATE_ACTIVE = 3;
constexpr ULONG STA_CONNECTION_STATE_CONNECTED = 11;

struct STA_CONNECTION_BLOCK {
    ULONG BlockState;
    ULONG ConnectionState;
};

// A station port: the common part followed by the station's own.
struct MP_STA_PORT {
    MP_PORT Common;
    STA_CONNECTION_BLOCK Connection;
};
