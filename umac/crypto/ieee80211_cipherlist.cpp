// Least form until the security layer lands: the vap's enabled cipher
// kinds are those of its unicast and multicast sets, in kind order.
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_vap.h"

int wlan_get_cipher_list(ieee80211vap *vap, ULONG *kinds, ULONG capacity)
{
    ULONG set = vap->vap_rsn.ucastciphers | vap->vap_rsn.mcastciphers;
    ULONG count = 0;
    for (ULONG kind = 0; kind < IEEE80211_CIPHER_MAX; ++kind) {
        if (!(set & (1u << kind)))
            continue;
        if (count == capacity)
            return int(STATUS_INVALID_PARAMETER);
        kinds[count++] = kind;
    }
    return int(count);
}
