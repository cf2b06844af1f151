// The P2P client's search for its group owner: when the next scan comes
// and when a reported group owner is ready to be joined.
#pragma once
#include "platform/types.h"

enum : ULONG {
    P2P_CLIENT_SCAN_NONE = 0,
    P2P_CLIENT_SCAN_FULL = 1,
    P2P_CLIENT_SCAN_PARTIAL = 2,
    P2P_CLIENT_SCAN_OPCHAN = 5,
};
constexpr LONG P2P_CLIENT_GIVE_UP = -1;

// Delay in ms before the next scan of the known operating channel, from the
// time of the last scan end since the connect started and the join
// timeout (ms); P2P_CLIENT_GIVE_UP: search the whole channel list.
LONG wlan_p2p_prot_client_opchan_delay(ULONGLONG since_start_ms, ULONG join_timeout_ms);
// Delay in ms before the next search scan. A partial scan waits when the
// device is discoverable (field 1 or 2) and wraps its cursor at the end of
// the channel list; other scans slow down with their count.
ULONG wlan_p2p_prot_client_rescan_delay(ULONG mode, ULONG discoverability, ULONG scan_count, ULONG *cursor,
                                        ULONG num_chans);
// Whether the group owner's reported states let the client join: the
// group-formation state must be 2 when the join asks for group formation,
// else 1; with the selected-registrar flag the registrar state must be 2.
int wlan_p2p_prot_client_go_ready(ULONG gf_state, ULONG sr_state, ULONG gf_flag, ULONG sr_flag);
