// least form until the power layer lands: the power-management mode status.
#include "os/win_nwf/Mp_OidQueryPeers.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_vap.h"

NDIS_STATUS MpQueryPowerMgmtModeStatus(MP_PORT *, PVOID, ULONG, ULONG *, ULONG *) { return NDIS_STATUS_NOT_SUPPORTED; }
