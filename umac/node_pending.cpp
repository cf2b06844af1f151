// Least forms until the vap layer lands: what the node half uses of it.
#include <cstring>
#include "umac/ieee80211_vap.h"

int ieee80211_vap_match_ssid(ieee80211vap *vap, const UCHAR *ssid, ULONG len)
{
    const LONG n = vap->vap_des_nssid < IEEE80211_MAX_DESIRED_SSIDS ? vap->vap_des_nssid : IEEE80211_MAX_DESIRED_SSIDS;
    for (LONG i = 0; i < n; ++i) {
        const ieee80211_desired_ssid &d = vap->vap_des_ssid[i];
        if (d.len == len && len <= sizeof d.ssid && std::memcmp(d.ssid, ssid, len) == 0)
            return 1;
    }
    return 0;
}
