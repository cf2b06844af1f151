// The device's node table: set-up, references, iteration and release.
#include "umac/ieee80211_node.h"
#include <cstring>
#include "umac/ieee80211_var.h"

namespace {

ieee80211_node *default_node_alloc(ieee80211_node_table *nt, ieee80211vap *vap, BOOLEAN)
{
    ieee80211com *ic = nt->nt_ic;
    auto *ni = static_cast<ieee80211_node *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(ieee80211_node), 0));
    if (!ni) {
        wyn_dprintf("Can't create an node\n");
        return nullptr;
    }
    std::memset(static_cast<void *>(ni), 0, sizeof *ni);
    ni->vap = vap;
    ni->ic = ic;
    return ni;
}

void default_node_cleanup(ieee80211_node *ni) { ni->associd = 0; }

void default_node_free(ieee80211_node *ni)
{
    if (ni->ic && ni->ic->ic_node_cleanup)
        ni->ic->ic_node_cleanup(ni);
    OS_MEM_FREE(ni);
}

UCHAR default_node_getrssi(const ieee80211_node *ni, int, int) { return ni->rssi; }

void unlink_node(ieee80211_node_table *nt, ieee80211_node *ni)
{
    *ni->list_prev = ni->list_next;
    if (ni->list_next)
        ni->list_next->list_prev = ni->list_prev;
    else
        nt->nt_node_tail = ni->list_prev;
    *ni->hash_prev = ni->hash_next;
    if (ni->hash_next)
        ni->hash_next->hash_prev = ni->hash_prev;
    ni->list_next = ni->hash_next = nullptr;
    ni->list_prev = ni->hash_prev = nullptr;
    ni->table = nullptr;
}

} // namespace

void ieee80211_node_table_init(ieee80211com *ic, ieee80211_node_table *nt, const char *name)
{
    nt->nt_ic = ic;
    OS_RWLOCK_INIT(&nt->nt_lock);
    OS_RWLOCK_INIT(&nt->nt_spare_lock);
    nt->nt_node = nullptr;
    nt->nt_node_tail = &nt->nt_node;
    std::memset(nt->nt_hash, 0, sizeof nt->nt_hash);
    nt->nt_name = name;
    nt->nt_gen = 1;
}

void ieee80211_node_attach(ieee80211com *ic)
{
    ieee80211_node_table_init(ic, &ic->ic_sta, "station");
    ic->ic_node_alloc = default_node_alloc;
    ic->ic_node_free = default_node_free;
    ic->ic_node_cleanup = default_node_cleanup;
    ic->ic_node_getrssi = default_node_getrssi;
}

void ieee80211_node_detach(ieee80211com *ic)
{
    ieee80211_node_table *nt = &ic->ic_sta;
    if (!nt->nt_node_tail)
        return; // never set up, or already released
    for (;;) {
        if (OS_RWLOCK_WRITE_LOCK(&nt->nt_lock, __func__, __LINE__) != OS_LOCK_HELD)
            break;
        ieee80211_node *ni = nt->nt_node;
        if (ni)
            unlink_node(nt, ni);
        OS_RWLOCK_WRITE_UNLOCK(&nt->nt_lock, __func__, __LINE__);
        if (!ni)
            break;
        ieee80211_free_node(ni); // the table's reference
    }
    nt->nt_node_tail = nullptr;
}

void ieee80211_node_table_link(ieee80211_node_table *nt, ieee80211_node *ni)
{
    if (OS_RWLOCK_WRITE_LOCK(&nt->nt_lock, __func__, __LINE__) != OS_LOCK_HELD)
        return;
    ni->table = nt;
    ni->list_next = nullptr;
    ni->list_prev = nt->nt_node_tail;
    *nt->nt_node_tail = ni;
    nt->nt_node_tail = &ni->list_next;
    ieee80211_node **bucket = &nt->nt_hash[ni->macaddr[5] & (IEEE80211_NODE_HASHSIZE - 1)];
    ni->hash_next = *bucket;
    if (*bucket)
        (*bucket)->hash_prev = &ni->hash_next;
    ni->hash_prev = bucket;
    *bucket = ni;
    OS_RWLOCK_WRITE_UNLOCK(&nt->nt_lock, __func__, __LINE__);
}

void ieee80211_iterate_node(ieee80211com *ic, ieee80211_iter_func fn, PVOID arg)
{
    ieee80211_node_table *nt = &ic->ic_sta;
    if (!nt->nt_node_tail || OS_RWLOCK_READ_LOCK(&nt->nt_lock, __func__, __LINE__) != OS_LOCK_HELD)
        return;
    for (ieee80211_node *ni = nt->nt_node; ni; ni = ni->list_next)
        fn(arg, ni);
    OS_RWLOCK_READ_UNLOCK(&nt->nt_lock, __func__, __LINE__);
}

ieee80211_node *ieee80211_ref_node(ieee80211_node *ni)
{
    InterlockedIncrement(&ni->refcount);
    return ni;
}

void ieee80211_free_node(ieee80211_node *ni)
{
    if (!ni)
        return;
    if (InterlockedDecrement(&ni->refcount) == 0 && ni->ic && ni->ic->ic_node_free)
        ni->ic->ic_node_free(ni);
}

void ieee80211_timeout_stations(ieee80211_node_table *nt)
{
    // One aging pass: a new generation.
    ++nt->nt_gen;
}
