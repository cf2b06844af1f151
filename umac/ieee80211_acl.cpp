// The MAC access-control list of an AP vap: a list in insertion order and
// 32 buckets by the last address byte, under one spin lock.
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_vap.h"

namespace {
// Keeps a set of MAC addresses for a vap and decides from it and a policy whether an address is
// let in. Every entry sits on two chains at once, one for emptying the list in order and one for
// lookup, and both change together under acl_lock. Adding an address or setting a policy creates
// the list on demand.
constexpr int ACL_HASHSIZE = 32;

struct acl_entry {
    acl_entry *list_next;
    // Holds the address of the pointer that leads to this entry, either the head or the previous
    // entry's list_next, so unlinking needs no special case for the first entry. hash_prev works
    // likewise.
    acl_entry **list_prev;
    acl_entry *hash_next;
    acl_entry **hash_prev;
    UCHAR macaddr[6];
};
} // namespace

struct ieee80211_acl {
    PVOID acl_osdev;
    qfw_os_spinlock acl_lock;
    ULONG acl_policy;
    acl_entry *acl_list;
    acl_entry **acl_list_tail;
    acl_entry *acl_hash[ACL_HASHSIZE];
};

namespace {

// The caller holds acl_lock. Last bytes 0x25 and 0x45 both select bucket 5, so the full address is
// compared.
acl_entry *find_locked(ieee80211_acl *acl, const UCHAR mac[6])
{
    for (acl_entry *e = acl->acl_hash[mac[5] & (ACL_HASHSIZE - 1)]; e; e = e->hash_next)
        if (std::memcmp(e->macaddr, mac, 6) == 0)
            return e;
    return nullptr;
}

// The caller holds acl_lock and still owns the entry afterwards. Removing the last entry moves the
// tail back, or the next add would write into freed memory.
void unlink_locked(ieee80211_acl *acl, acl_entry *e)
{
    *e->list_prev = e->list_next;
    if (e->list_next)
        e->list_next->list_prev = e->list_prev;
    else
        acl->acl_list_tail = e->list_prev;
    *e->hash_prev = e->hash_next;
    if (e->hash_next)
        e->hash_next->hash_prev = e->hash_prev;
}

} // namespace

int ieee80211_acl_attach(ieee80211vap *vap)
{
    if (vap->vap_acl)
        return 0;
    auto *acl = static_cast<ieee80211_acl *>(OS_MEM_ALLOC(vap->vap_ic->ic_osdev, sizeof(ieee80211_acl), 0));
    if (!acl)
        return IEEE80211_E_NOMEM;
    std::memset(static_cast<void *>(acl), 0, sizeof *acl);
    acl->acl_osdev = vap->vap_ic->ic_osdev;
    qfw_os_spinlock_init(&acl->acl_lock);
    acl->acl_policy = IEEE80211_ACL_OPEN;
    // An add writes through the tail, so it must point at the empty head before the list is used.
    acl->acl_list_tail = &acl->acl_list;
    vap->vap_acl = acl;
    return 0;
}

int ieee80211_acl_flush(ieee80211vap *vap)
{
    ieee80211_acl *acl = vap->vap_acl;
    if (!acl)
        return IEEE80211_E_INVAL;
    // Each round unlinks one entry under the lock and frees it outside. The policy is kept.
    for (;;) {
        qfw_os_spin_lock(&acl->acl_lock);
        acl_entry *e = acl->acl_list;
        if (e)
            unlink_locked(acl, e);
        qfw_os_spin_unlock(&acl->acl_lock);
        if (!e)
            break;
        OS_MEM_FREE(e);
    }
    return 0;
}

int ieee80211_acl_detach(ieee80211vap *vap)
{
    ieee80211_acl *acl = vap->vap_acl;
    if (!acl)
        return IEEE80211_E_ALREADY;
    ieee80211_acl_flush(vap);
    qfw_os_lock_destroy(&acl->acl_lock);
    OS_MEM_FREE(acl);
    // With no list, checks admit every address; a later add starts afresh with the open policy.
    vap->vap_acl = nullptr;
    return 0;
}

int wlan_acl_add(ieee80211vap *vap, const UCHAR mac[6])
{
    if (!vap->vap_acl && ieee80211_acl_attach(vap) != 0)
        return IEEE80211_E_NOMEM;
    ieee80211_acl *acl = vap->vap_acl;
    // Allocating before locking keeps the allocator out of the spin lock; a duplicate just frees
    // the new entry.
    auto *e = static_cast<acl_entry *>(OS_MEM_ALLOC(acl->acl_osdev, sizeof(acl_entry), 0));
    if (!e)
        return IEEE80211_E_NOMEM;
    qfw_os_spin_lock(&acl->acl_lock);
    if (find_locked(acl, mac)) {
        qfw_os_spin_unlock(&acl->acl_lock);
        OS_MEM_FREE(e);
        return IEEE80211_E_ALREADY;
    }
    std::memcpy(e->macaddr, mac, 6);
    e->list_next = nullptr;
    e->list_prev = acl->acl_list_tail;
    *acl->acl_list_tail = e;
    acl->acl_list_tail = &e->list_next;
    acl_entry **bucket = &acl->acl_hash[mac[5] & (ACL_HASHSIZE - 1)];
    e->hash_next = *bucket;
    // The old first entry must now point back at the new one, or unlinking it would drop the new
    // entry from the bucket.
    if (*bucket)
        (*bucket)->hash_prev = &e->hash_next;
    e->hash_prev = bucket;
    *bucket = e;
    qfw_os_spin_unlock(&acl->acl_lock);
    return 0;
}

int ieee80211_acl_set_policy(ieee80211vap *vap, ULONG policy)
{
    if (policy > IEEE80211_ACL_DENY)
        return IEEE80211_E_INVAL;
    if (!vap->vap_acl && ieee80211_acl_attach(vap) != 0)
        return IEEE80211_E_NOMEM;
    vap->vap_acl->acl_policy = policy;
    return 0;
}

int wlan_set_acl_policy(ieee80211vap *vap, int command)
{
    // Commands 0 to 2 are used directly as policy values.
    switch (command) {
    case 0:
    case 1:
    case 2: ieee80211_acl_set_policy(vap, static_cast<ULONG>(command)); break;
    case 3: ieee80211_acl_flush(vap); break;
    case 4: ieee80211_acl_detach(vap); break;
    default: break;
    }
    return 0;
}

int ieee80211_acl_check(ieee80211vap *vap, const UCHAR mac[6])
{
    ieee80211_acl *acl = vap->vap_acl;
    if (!acl)
        return 1;
    if (vap->vap_wps_enabled) {
        wyn_dprintf("\n WPS Enabled : Ignoring MAC Filtering\n");
        return 1;
    }
    switch (acl->acl_policy) {
    case IEEE80211_ACL_OPEN: return 1;
    case IEEE80211_ACL_ALLOW:
    case IEEE80211_ACL_DENY: {
        qfw_os_spin_lock(&acl->acl_lock);
        bool found = find_locked(acl, mac) != nullptr;
        qfw_os_spin_unlock(&acl->acl_lock);
        // A listed address gives true == true, so 1, under ALLOW and false == true, so 0, under
        // DENY; an unlisted one gets the reverse.
        return (acl->acl_policy == IEEE80211_ACL_ALLOW) == found ? 1 : 0;
    }
    default: return 0;
    }
}
