// least forms until the ports and power layers land: the vap answers of the
// port framework and the power-management mode status, as far as the native
// 802.11 queries call them.
#include "os/win_nwf/Mp_OidQueryPeers.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_vap.h"

ULONG Port11GetAuthAlgorithm(MP_PORT *port)
{
    ULONG modes[8];
    int n = port->Vap ? wlan_get_auth_modes(port->Vap, modes, 8) : 0;
    if (n <= 0)
        return 1;
    bool psk = (static_cast<ULONG>(wlan_get_rsn_param(port->Vap, 3)) & 0x22) != 0;
    switch (modes[0]) {
    case IEEE80211_AUTH_SHARED: return 2;
    case IEEE80211_AUTH_WPA: return psk ? 4 : 3;
    case IEEE80211_AUTH_RSNA: return psk ? 7 : 6;
    case IEEE80211_AUTH_CCKM: return 0x80000001;
    default: return 1;
    }
}

// A WEP pairwise key's length tells WEP-40 from WEP-104.
ULONG Port11GetCipherAlgorithm(MP_PORT *port)
{
    ULONG kinds[8];
    int n = port->Vap ? wlan_get_ucast_ciphers(port->Vap, kinds, 8) : 0;
    if (n <= 0)
        return 0;
    return Port11MapCipherAlgorithm(kinds[0], static_cast<ULONG>(wlan_get_rsn_param(port->Vap, 0)));
}

NDIS_STATUS MpQueryPowerMgmtModeStatus(MP_PORT *, PVOID, ULONG, ULONG *, ULONG *) { return NDIS_STATUS_NOT_SUPPORTED; }
