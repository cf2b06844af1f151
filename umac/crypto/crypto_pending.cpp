// Least forms until the vap and node layers land (see crypto_pending.h).
#include "umac/crypto/crypto_pending.h"
#include <cstring>
#include "umac/crypto/ieee80211_crypto.h"

ieee80211_node *ieee80211_find_node(ieee80211_node_table *nt, const UCHAR *mac)
{
    if (!nt || !mac || !nt->nt_node_tail || OS_RWLOCK_READ_LOCK(&nt->nt_lock, __func__, __LINE__) != OS_LOCK_HELD)
        return nullptr;
    ieee80211_node *found = nullptr;
    for (ieee80211_node *ni = nt->nt_node; ni; ni = ni->list_next)
        if (std::memcmp(ni->macaddr, mac, 6) == 0) {
            found = ieee80211_ref_node(ni);
            break;
        }
    OS_RWLOCK_READ_UNLOCK(&nt->nt_lock, __func__, __LINE__);
    return found;
}

ieee80211_node *ieee80211_alloc_node(ieee80211_node_table *nt, ieee80211vap *vap, const UCHAR *mac)
{
    ieee80211com *ic = nt->nt_ic;
    if (!ic->ic_node_alloc)
        return nullptr;
    ieee80211_node *ni = ic->ic_node_alloc(nt, vap, FALSE);
    if (!ni)
        return nullptr;
    std::memcpy(ni->macaddr, mac, 6);
    ni->vendor_param = 0x7FFF;
    ieee80211_crypto_key_reset(vap, &ni->ucast_key, IEEE80211_KEYIX_NONE);
    for (ieee80211_key &k : ni->node_keys)
        ieee80211_crypto_key_reset(vap, &k, IEEE80211_KEYIX_NONE);
    ni->refcount = 2; // the table's and the caller's
    ieee80211_node_table_link(nt, ni);
    return ni;
}

void ieee80211_vap_deliver_event(ieee80211vap *, ULONG) {}

void ieee80211_vap_misc_notify(ieee80211vap *, int, const UCHAR *, ULONG) {}

void ieee80211_node_authorize(ieee80211_node *ni) { ni->flags |= 0x1; }
void ieee80211_node_unauthorize(ieee80211_node *ni) { ni->flags &= ~0x1u; }

// Without the scan layer every BSSID is accepted.
ieee80211_aplist_config *ieee80211_vap_get_aplist_config(ieee80211vap *) { return nullptr; }
int ieee80211_aplist_get_accept_any_bssid(ieee80211_aplist_config *) { return 1; }
int ieee80211_aplist_get_desired_bssid_count(ieee80211_aplist_config *) { return 0; }
int ieee80211_aplist_get_desired_bssid(ieee80211_aplist_config *, int, UCHAR **) { return 0x7FFFFFFB; }

int wyn_cb_rate_newassoc(PVOID, ieee80211_node *, int) { return 0; }
