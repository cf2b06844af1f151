// The P2P client's group-owner search timing; see the header.
#include "umac/p2p/ieee80211_p2p_prot_client.h"

LONG wlan_p2p_prot_client_opchan_delay(ULONGLONG since_start_ms, ULONG join_timeout_ms)
{
    const ULONGLONG e = since_start_ms;
    const ULONGLONG t = join_timeout_ms;
    if (e + 500 < t)
        return 500;
    if (e < t)
        return 100;
    if (e < t + 500)
        return 0;
    if (e < t + 3000)
        return 100;
    return P2P_CLIENT_GIVE_UP;
}

ULONG wlan_p2p_prot_client_rescan_delay(ULONG mode, ULONG discoverability, ULONG scan_count, ULONG *cursor,
                                        ULONG num_chans)
{
    if (mode == P2P_CLIENT_SCAN_PARTIAL) {
        if (*cursor >= num_chans)
            *cursor = 0;
        return discoverability == 1 || discoverability == 2 ? 100 : 0;
    }
    if (scan_count < 5)
        return 0;
    return scan_count < 15 ? 300 : 600;
}

int wlan_p2p_prot_client_go_ready(ULONG gf_state, ULONG sr_state, ULONG gf_flag, ULONG sr_flag)
{
    if (gf_state != (gf_flag ? 2u : 1u))
        return 0;
    return !sr_flag || sr_state == 2;
}
