// Least forms until the node layer lands: the bss node of a vap kept in the
// device's node table, and the host mirror of the firmware's vap table.
// Deleted when that layer is merged.
#include "umac/vap_pending.h"
#include <cstring>

namespace {

// Creates and replaces the bss node of a vap in the device's node table, finds nodes there by
// address and takes them out when the vap goes. Each node sits in a list and in a hash chain, and
// the table owns one reference to it, which whoever unlinks the node gives back after releasing
// nt_lock. A null nt_node_tail counts as a table not ready for use, so allocation and lookups then
// return null.
void table_unlink(ieee80211_node_table *nt, ieee80211_node *ni)
{
    *ni->list_prev = ni->list_next;
    // The prev fields hold the address of the pointer that leads to the node, so the first node
    // needs no special case. When the last node goes, the tail moves back to that pointer.
    if (ni->list_next)
        ni->list_next->list_prev = ni->list_prev;
    else
        nt->nt_node_tail = ni->list_prev;
    *ni->hash_prev = ni->hash_next;
    if (ni->hash_next)
        ni->hash_next->hash_prev = ni->hash_prev;
    // The null table marks the node as unlinked, which keeps ieee80211_sta_leave from dropping the
    // table's reference a second time.
    ni->list_next = ni->hash_next = nullptr;
    ni->list_prev = ni->hash_prev = nullptr;
    ni->table = nullptr;
}

// A node of the vap with its own address: one reference for the caller,
// one for the table.
ieee80211_node *alloc_own_node(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    if (!ic->ic_node_alloc || !ic->ic_sta.nt_node_tail)
        return nullptr;
    ieee80211_node *ni = ic->ic_node_alloc(&ic->ic_sta, vap, FALSE);
    if (!ni)
        return nullptr;
    ni->vap = vap;
    ni->ic = ic;
    std::memcpy(ni->macaddr, vap->vap_myaddr, 6);
    std::memcpy(ni->bssid, vap->vap_myaddr, 6);
    ni->intval = ic->ic_bintval ? ic->ic_bintval : 100;
    ni->chan = vap->vap_bsschan;
    // Both references are counted before the link lets lookups find the node and add their own.
    ni->refcount = 2;
    ieee80211_node_table_link(&ic->ic_sta, ni);
    return ni;
}

// The new node is made first, so on failure the vap keeps its old one. An ssid that is null or
// longer than essid is not copied, and the call still succeeds. The caller's reference from
// alloc_own_node passes to vap_bss.
int replace_bss(ieee80211vap *vap, const UCHAR *ssid, ULONG len)
{
    ieee80211_node *ni = alloc_own_node(vap);
    if (!ni) {
        wyn_dprintf("Failed to create bss node\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (ssid && len <= sizeof ni->essid) {
        ni->esslen = static_cast<UCHAR>(len);
        std::memcpy(ni->essid, ssid, len);
    }
    ni->bss_node = ni;
    ieee80211_node *old = vap->vap_bss;
    vap->vap_bss = ni;
    if (old) {
        // Leaving gives back the table's reference, and the next call gives back the one vap_bss
        // held.
        ieee80211_sta_leave(old);
        ieee80211_free_node(old);
    }
    return 0;
}

} // namespace

void ieee80211_vap_inact_defaults(ieee80211vap *) {}
int ieee80211_node_latevattach(ieee80211vap *vap) { return ieee80211_reset_bss(vap); }
void ieee80211_node_vap_free_aid(ieee80211vap *) {}

void ieee80211_vap_node_detach(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    ieee80211_node_table *nt = &ic->ic_sta;
    // Takes out one node per pass and starts again from the head, because the lock is released
    // before the node is freed and the list may change meanwhile.
    for (;;) {
        ieee80211_node *victim = nullptr;
        if (!nt->nt_node_tail || OS_RWLOCK_WRITE_LOCK(&nt->nt_lock, __func__, __LINE__) != OS_LOCK_HELD)
            break;
        for (ieee80211_node *ni = nt->nt_node; ni; ni = ni->list_next)
            if (ni->vap == vap) {
                victim = ni;
                table_unlink(nt, ni);
                break;
            }
        OS_RWLOCK_WRITE_UNLOCK(&nt->nt_lock, __func__, __LINE__);
        if (!victim)
            break;
        ieee80211_free_node(victim);
    }
    // The loop dropped only the table's reference to the bss node; the vap's own is dropped here.
    ieee80211_node *bss = vap->vap_bss;
    vap->vap_bss = nullptr;
    ieee80211_free_node(bss);
}

int ieee80211_reset_bss(ieee80211vap *vap) { return replace_bss(vap, nullptr, 0); }

// The caller owns the added reference and returns it with ieee80211_free_node. Null means no
// usable table, no lock or no bss node.
ieee80211_node *ieee80211_ref_bss_node(ieee80211vap *vap)
{
    ieee80211_node_table *nt = &vap->vap_ic->ic_sta;
    if (!nt->nt_node_tail || OS_RWLOCK_READ_LOCK(&nt->nt_lock, __func__, __LINE__) != OS_LOCK_HELD)
        return nullptr;
    ieee80211_node *ni = vap->vap_bss ? ieee80211_ref_node(vap->vap_bss) : nullptr;
    OS_RWLOCK_READ_UNLOCK(&nt->nt_lock, __func__, __LINE__);
    return ni;
}

int ieee80211_sta_leave(ieee80211_node *ni)
{
    ieee80211_node_table *nt = ni->table;
    if (!nt || OS_RWLOCK_WRITE_LOCK(&nt->nt_lock, __func__, __LINE__) != OS_LOCK_HELD)
        return 0;
    // Checked again under the lock, as another thread may have unlinked the node since the first
    // read. Only the call that unlinks it drops the table's reference and returns 1.
    bool removed = ni->table == nt;
    if (removed)
        table_unlink(nt, ni);
    OS_RWLOCK_WRITE_UNLOCK(&nt->nt_lock, __func__, __LINE__);
    if (removed)
        ieee80211_free_node(ni);
    return removed ? 1 : 0;
}

int ieee80211_create_bss(ieee80211vap *vap, const UCHAR *ssid, ULONG len) { return replace_bss(vap, ssid, len); }
// A node copies the channel when it is made, so this must be called for it to follow a later
// change of vap_bsschan.
void ieee80211_node_set_chan(ieee80211_node *ni)
{
    if (ni && ni->vap)
        ni->chan = ni->vap->vap_bsschan;
}

ieee80211_node *ieee80211_find_txnode(ieee80211vap *vap, const UCHAR *mac)
{
    ieee80211_node_table *nt = &vap->vap_ic->ic_sta;
    if (!nt->nt_node_tail || OS_RWLOCK_READ_LOCK(&nt->nt_lock, __func__, __LINE__) != OS_LOCK_HELD)
        return nullptr;
    ieee80211_node *found = nullptr;
    // The low bits of the last address byte pick the chain, which needs a power-of-two table size:
    // with 32 chains, 0x45 would give chain 5. The vap is compared too, since several vaps may
    // know the same address.
    for (ieee80211_node *ni = nt->nt_hash[mac[5] & (IEEE80211_NODE_HASHSIZE - 1)]; ni; ni = ni->hash_next)
        if (ni->vap == vap && std::memcmp(ni->macaddr, mac, 6) == 0) {
            found = ieee80211_ref_node(ni);
            break;
        }
    OS_RWLOCK_READ_UNLOCK(&nt->nt_lock, __func__, __LINE__);
    return found;
}

void ieee80211_node_set_target_param(ieee80211_node *ni, ULONG value) { ni->target_param = value; }

void ieee80211_node_get_rssi_info(ieee80211_node *ni, UCHAR out[8], ULONG)
{
    std::memset(out, 0, 8);
    out[0] = ni->rssi;
}

int ieee80211_add_vap_target(ieee80211vap *vap)
{
    int slot = ieee80211_add_vap_target(vap->vap_ic, vap->vap_myaddr, static_cast<UCHAR>(vap->vap_id),
                                        vap->vap_opmode, 2304, 0);
    // Turns a slot number into a yes or no: slot 0 is valid and gives 1, a negative result gives
    // 0.
    return slot < 0 ? 0 : 1;
}

void ieee80211_delete_vap_target(ieee80211vap *vap)
{
    ieee80211_delete_vap_target(vap->vap_ic, static_cast<UCHAR>(vap->vap_id));
}

void ieee80211_target_ic_update(ieee80211_node *) {}
