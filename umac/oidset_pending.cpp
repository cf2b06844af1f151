// Least form until the country layer lands.
#include "os/win_nwf/Mp_OidSet.h"

NTSTATUS wlan_set_country(ieee80211vap *vap, const char *) { return vap ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER; }
