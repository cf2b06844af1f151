// The device's node table: allocation, references, lookups, iteration,
// snapshots, reclaim and reset.
#include "umac/ieee80211_node.h"
#include "umac/crypto/ieee80211_crypto.h"
#include <cstdio>
#include <cstring>
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_txbf.h"
#include "umac/mlme/ieee80211_mlme_node.h"

namespace {

// The result must be compared with OS_LOCK_HELD. On any other value the table is not locked, so
// the caller backs out without touching the lists and without calling unlock_w.
int lock_w(ieee80211_node_table *nt, const char *f, int l) { return OS_RWLOCK_WRITE_LOCK(&nt->nt_lock, f, l); }
void unlock_w(ieee80211_node_table *nt, const char *f, int l) { OS_RWLOCK_WRITE_UNLOCK(&nt->nt_lock, f, l); }

// The zero fill matters: it leaves the links, table pointer, associd, flags and saved-element
// pointers empty, which the free path reads as nothing to undo. ic is set here already, because
// free_node_final reaches the device's free method through it.
ieee80211_node *ieee80211_default_node_alloc(ieee80211_node_table *nt, ieee80211vap *vap, BOOLEAN)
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

void clear_aid_bit(ieee80211vap *vap, USHORT associd)
{
    // The two top bits (IEEE80211_AID_FLAGS) are not part of the bitmap index. For associd 0xC023
    // the index is 0x23 = 35, so bit 3 of word 1 is cleared. An index at or above vap_max_aid is
    // ignored, since the bitmap has no room for it.
    const ULONG n = associd & 0x3FFF;
    if (vap && vap->vap_aid_bitmap && n < vap->vap_max_aid)
        vap->vap_aid_bitmap[n / 32] &= ~(1u << (n % 32));
}

void ieee80211_default_node_cleanup(ieee80211_node *ni)
{
    // A node flagged IEEE80211_NODE_TEMP skips the power-save leave here, and the queue detach in
    // the free method, so the flag must not change between the two.
    if (!(wlan_node_flags(ni) & IEEE80211_NODE_TEMP))
        ieee80211_node_ps_leave(ni);
    // Installed keys leave the key cache (and the cache's hold on the node).
    if (ni->vap) {
        // A key_index of IEEE80211_KEYIX_NONE marks a key that was never installed.
        // ieee80211_alloc_node gives every key this value, so only keys set since then are
        // deleted.
        if (ni->ucast_key.key_index != IEEE80211_KEYIX_NONE)
            ieee80211_crypto_key_delete(ni->vap, &ni->ucast_key, ni);
        for (ieee80211_key &k : ni->node_keys)
            if (k.key_index != IEEE80211_KEYIX_NONE)
                ieee80211_crypto_key_delete(ni->vap, &k, ni);
    }
    if (ni->associd)
        clear_aid_bit(ni->vap, ni->associd);
    // Zeroed only after the bitmap was updated, because associd is the only record of which bit
    // belonged to this node.
    ni->associd = 0;
    ni->atomic_word = 0;
    ni->stats_word = 0;
    ni->mgmt_txseq = 0;
}

void ieee80211_default_node_free(ieee80211_node *ni)
{
    // Teardown runs from the outside in: beamforming state, then the device's cleanup method, then
    // the power-save queues, and the memory last. Cleanup goes through the ic_node_cleanup
    // pointer, so a replacement set there is honoured.
    ieee80211_txbf_node_free(ni);
    if (ni->ic && ni->ic->ic_node_cleanup)
        ni->ic->ic_node_cleanup(ni);
    if (!(wlan_node_flags(ni) & IEEE80211_NODE_TEMP))
        ieee80211_node_saveq_detach(ni);
    OS_MEM_FREE(ni);
}

UCHAR ieee80211_default_node_getrssi(const ieee80211_node *ni, int, int) { return ni->rssi; }

// The caller must hold the table's lock and still owns the table's reference afterwards. list_prev
// and hash_prev hold the address of the pointer that leads to this node, so a first entry needs no
// special case. For a sole node list_prev is &nt_node: the head becomes null and the tail returns
// to &nt_node.
void unlink_node(ieee80211_node_table *nt, ieee80211_node *ni)
{
    *ni->list_prev = ni->list_next;
    if (ni->list_next)
        ni->list_next->list_prev = ni->list_prev;
    else
        __atomic_store_n(&nt->nt_node_tail, ni->list_prev, __ATOMIC_RELEASE);
    *ni->hash_prev = ni->hash_next;
    if (ni->hash_next)
        ni->hash_next->hash_prev = ni->hash_prev;
    ni->list_next = ni->hash_next = nullptr;
    ni->list_prev = ni->hash_prev = nullptr;
    // A null table is the mark of an unlinked node. ieee80211_node_reclaim tests it to ignore a
    // second removal, and ieee80211_iterate_node tests it to see whether its callback removed the
    // current node.
    ni->table = nullptr;
}

// Lookups test this before taking the table's lock (a detached table has
// none), while the table changes under that lock: an atomic read.
bool table_attached(ieee80211_node_table *nt) { return __atomic_load_n(&nt->nt_node_tail, __ATOMIC_ACQUIRE) != nullptr; }

// Appends to the list but inserts at the front of the hash bucket. It takes no reference and no
// lock; both are the caller's part.
void link_node(ieee80211_node_table *nt, ieee80211_node *ni)
{
    ni->table = nt;
    ni->list_next = nullptr;
    ni->list_prev = nt->nt_node_tail;
    *nt->nt_node_tail = ni;
    __atomic_store_n(&nt->nt_node_tail, &ni->list_next, __ATOMIC_RELEASE);
    // The bucket is the low five bits of the last address byte: 0x5A gives 0x1A, bucket 26.
    // find_locked must use the same formula or nodes become unfindable, and the mask needs a table
    // size that is a power of two.
    ieee80211_node **bucket = &nt->nt_hash[ni->macaddr[5] & (IEEE80211_NODE_HASHSIZE - 1)];
    ni->hash_next = *bucket;
    if (*bucket)
        (*bucket)->hash_prev = &ni->hash_next;
    ni->hash_prev = bucket;
    *bucket = ni;
}

// Only the sign of delta counts: a positive value adds one, anything else takes one away.
void vap_count(ieee80211vap *vap, int delta)
{
    if (!vap)
        return;
    // The spin lock makes the test for zero and the subtraction one step, so two releases at once
    // cannot take the count below zero.
    qfw_os_spin_lock(&vap->vap_lock);
    if (delta > 0)
        __atomic_fetch_add(&vap->vap_node_count, 1, __ATOMIC_ACQ_REL);
    else if (vap->vap_node_count)
        __atomic_fetch_sub(&vap->vap_node_count, 1, __ATOMIC_ACQ_REL);
    qfw_os_spin_unlock(&vap->vap_lock);
}

// The last reference is gone.
void free_node_final(ieee80211_node *ni)
{
    // These are copied now because the device's free method releases the node's memory, while the
    // vap and the bss node are still needed after it.
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = ni->ic;
    ieee80211_node *bss = ni->bss_node;
    const bool wasBss = ni->was_bss != 0;
    if (ni->associd && vap && vap->vap_aid_bitmap)
        clear_aid_bit(vap, ni->associd);
    if (wlan_node_flags(ni) & IEEE80211_NODE_TRACE_FREE)
        wyn_dprintf("%s %p<%s> in %s table\n", __func__, static_cast<void *>(ni), ieee80211_ether_sprintf(ni->macaddr),
                    ni->table ? ni->table->nt_name : "<gone>");
    ieee80211_crypto_node_free(ni);
    // An access point's copies of the station's request and its challenge.
    for (UCHAR **slot : {&ni->challenge, &ni->wpa_ie, &ni->wps_ie, &ni->wyn_ie, &ni->wme_ie}) {
        if (*slot) {
            OS_MEM_FREE(*slot);
            *slot = nullptr;
        }
    }
    // A reassembly left unfinished goes with its node.
    if (ni->rxfrag) {
        wbuf_free(ni->rxfrag);
        ni->rxfrag = nullptr;
    }
    // After this call ni may be compared as an address but no longer dereferenced.
    if (ic && ic->ic_node_free)
        ic->ic_node_free(ni);
    // A node that is its own bss node holds no separate reference, so there is none to drop. Its
    // share of the vap's node count is not taken off here but left to the stopped event.
    if (bss == ni) {
        if (vap)
            ieee80211_state_event_defer_stopped(vap);
        return;
    }
    // A deleted vap goes with its last node, which may outlive its bss node
    // (a station's frame still in flight): that node's count goes through
    // the stopped event too, as does a replaced bss node's.
    if (vap && (wasBss || ieee80211_vap_is_deleted(vap)))
        ieee80211_state_event_defer_stopped(vap);
    else
        vap_count(vap, -1);
    // Drops the reference this node held on a separate bss node. If it was the last one, this
    // function runs again for that node.
    if (bss)
        ieee80211_free_node(bss);
}

ieee80211_node *find_locked(ieee80211_node_table *nt, const UCHAR *mac)
{
    // The table is shared by all vaps and the match is by address alone, so the result may belong
    // to any vap. The reference is taken while the caller still holds the lock, and the caller
    // must release it with ieee80211_free_node.
    for (ieee80211_node *ni = nt->nt_hash[mac[5] & (IEEE80211_NODE_HASHSIZE - 1)]; ni; ni = ni->hash_next)
        if (std::memcmp(ni->macaddr, mac, 6) == 0)
            return ieee80211_ref_node(ni);
    return nullptr;
}

// The address a received frame is looked up by: the transmitter for data,
// management, PS-Poll and BAR frames, else the receiver.
const UCHAR *rx_lookup_addr(const UCHAR *wh)
{
    // The first header byte carries type and subtype. An ACK, 0xD4, has type 0x04 and subtype
    // 0xD0, so its address at offset 4 is used. A PS-Poll, 0xA4, or a data frame, 0x08, uses the
    // second address at offset 10.
    const UCHAR type = wh[0] & 0x0C;
    const UCHAR subtype = wh[0] & 0xF0;
    if (type == 0x04 && subtype != 0xA0 && subtype != 0x80)
        return wh + 4;
    return wh + 10;
}

// State carried from the locked walk to the unlocked one. count is the number of matches, stored
// the number kept in nodes, and each kept node holds a reference that must be dropped.
struct snapshot_arg {
    ieee80211vap *vap;
    ULONG filter;
    int count;
    int stored;
    ieee80211_node *nodes[IEEE80211_SNAPSHOT_MAX];
};

// Runs under the table's lock, so it only filters nodes and takes references; the user's function
// is called later.
void ieee80211_node_vap_snapshot_cb(PVOID a, ieee80211_node *ni)
{
    auto *s = static_cast<snapshot_arg *>(a);
    ieee80211vap *vap = s->vap;
    if (ni->vap != vap)
        return;
    // In these three modes the vap's bss node stands for the vap itself and is left out. In other
    // modes, such as station, the bss node is counted like any other.
    const ULONG op = vap->vap_opmode;
    if (ni == vap->vap_bss && (op == IEEE80211_M_HOSTAP || op == IEEE80211_M_IBSS || op == IEEE80211_M_BTAMP))
        return;
    // Modes other than access point and ad hoc have no test of their own, so their nodes count as
    // associated.
    bool assoc = true;
    if (op == IEEE80211_M_HOSTAP)
        assoc = ni->associd != 0;
    else if (op == IEEE80211_M_IBSS)
        assoc = ni->join_state == IEEE80211_NODE_JOIN_JOINED;
    if (!(s->filter & IEEE80211_SNAPSHOT_ASSOC) && assoc)
        return;
    if (!(s->filter & IEEE80211_SNAPSHOT_UNASSOC) && !assoc)
        return;
    // Matches beyond the array are counted but not kept: with 130 matches, stored ends at 128 and
    // count at 130.
    if (s->stored < IEEE80211_SNAPSHOT_MAX)
        s->nodes[s->stored++] = ieee80211_ref_node(ni);
    ++s->count;
}

} // namespace

// ---- Table life -----------------------------------------------------------------------------------
void ieee80211_node_table_init(ieee80211com *ic, ieee80211_node_table *nt, const char *name)
{
    nt->nt_ic = ic;
    OS_RWLOCK_INIT(&nt->nt_lock);
    OS_RWLOCK_INIT(&nt->nt_spare_lock);
    nt->nt_node = nullptr;
    // A tail that points at the head is the empty list, and a non-null tail is also what
    // table_attached takes as the sign of a live table. It is therefore stored after both locks
    // are initialised.
    __atomic_store_n(&nt->nt_node_tail, &nt->nt_node, __ATOMIC_RELEASE);
    std::memset(nt->nt_hash, 0, sizeof nt->nt_hash);
    nt->nt_name = name;
    nt->nt_gen = 1;
}

void ieee80211_node_attach(ieee80211com *ic)
{
    ieee80211_node_table_init(ic, &ic->ic_sta, "station");
    // The node code calls these methods through the device's pointers, so a replacement must be
    // stored after this call or it is overwritten.
    ic->ic_node_alloc = ieee80211_default_node_alloc;
    ic->ic_node_free = ieee80211_default_node_free;
    ic->ic_node_cleanup = ieee80211_default_node_cleanup;
    ic->ic_node_getrssi = ieee80211_default_node_getrssi;
}

void ieee80211_node_detach(ieee80211com *ic)
{
    ieee80211_node_table *nt = &ic->ic_sta;
    if (!table_attached(nt))
        return; // never set up, or already released
    // The table is emptied before the tail is cleared, because the reset itself returns at once on
    // a table without a tail.
    ieee80211_node_table_reset(nt, nullptr);
    __atomic_store_n(&nt->nt_node_tail, static_cast<ieee80211_node **>(nullptr), __ATOMIC_RELEASE);
}

// Unlike ieee80211_alloc_node, this takes no reference and leaves the vap's node count alone. If
// the lock is not obtained the node stays unlinked, and the caller is not told.
void ieee80211_node_table_link(ieee80211_node_table *nt, ieee80211_node *ni)
{
    if (lock_w(nt, __func__, __LINE__) != OS_LOCK_HELD)
        return;
    link_node(nt, ni);
    unlock_w(nt, __func__, __LINE__);
}

// ---- Allocation and references ---------------------------------------------------------------------
ieee80211_node *ieee80211_alloc_node(ieee80211_node_table *nt, ieee80211vap *vap, const UCHAR macaddr[6])
{
    ieee80211com *ic = nt->nt_ic;
    ieee80211_node *ni = ic->ic_node_alloc ? ic->ic_node_alloc(nt, vap, FALSE) : nullptr;
    if (!ni) {
        if (vap)
            ieee80211_stat_inc(vap->vap_stats.is_rx_nodealloc);
        return nullptr;
    }
    std::memset(ni->stats_block, 0, sizeof ni->stats_block);
    // This first reference belongs to the caller. With the table's reference added below, a node
    // returned successfully starts with a count of two.
    ni->refcount = 1;
    InterlockedExchange(&ni->atomic_word, 0);
    std::memcpy(ni->macaddr, macaddr, 6);
    ni->intval = ic->ic_bintval;
    ni->target_param = ic->ic_txpowlimit;
    if (vap) {
        ni->inact = vap->vap_inact[IEEE80211_INACT_SLOT_INIT];
        ni->inact_reload = vap->vap_inact[IEEE80211_INACT_SLOT_INIT];
    }
    ni->rsn.authmodes |= 0x2;
    ni->rsn.ucastciphers |= 0x80;
    ni->rsn.mcastciphers |= 0x80;
    // Every key must read as not installed before any path can free the node, since cleanup
    // deletes each key whose index is not IEEE80211_KEYIX_NONE.
    ieee80211_crypto_key_reset(vap, &ni->ucast_key, IEEE80211_KEYIX_NONE);
    for (ieee80211_key &k : ni->node_keys)
        ieee80211_crypto_key_reset(vap, &k, IEEE80211_KEYIX_NONE);
    ni->vendor_param = 0x7FFF;
    ni->join_state = IEEE80211_NODE_JOIN_NEW;
    ni->chwidth = ic->ic_cwm_is40 ? static_cast<UCHAR>(ic->ic_cwm_is40(ic) ? 1 : 0) : 0;
    for (int i = 0; i < IEEE80211_RXSEQ_COUNT; ++i)
        ni->rxseqs0[i] = ni->rxseqs1[i] = 0xFFFF;
    OS_SYNC_INIT(&ni->lock);

    if (lock_w(nt, __func__, __LINE__) != OS_LOCK_HELD) {
        ieee80211_free_node(ni);
        return nullptr;
    }
    link_node(nt, ni);
    ni->vap = vap;
    vap_count(vap, +1);
    ni->ic = ic;
    // Taken before the lock is released, so no other thread can find the node in the table without
    // the table's own reference behind it.
    ieee80211_ref_node(ni); // the table's
    // Pointing at itself means no reference on another node is held; free_node_final treats such a
    // node as a bss node.
    ni->bss_node = ni;
    unlock_w(nt, __func__, __LINE__);

    ieee80211_node_saveq_attach(ni);
    ieee80211_node_set_chan(ni);
    // Tested only after the node is linked and counted, so a vap deleted in the meantime is
    // noticed as well. The caller then gets null, as for a failed allocation.
    if (vap && ieee80211_vap_is_deleted(vap)) {
        // Never the vap's bss node: its release must not end the vap's stop.
        ni->bss_node = nullptr;
        ieee80211_sta_leave(ni);
        ieee80211_free_node(ni);
        return nullptr;
    }
    return ni;
}

// The caller must already hold a reference or the table's lock, or the node could be freed before
// the count rises. The increment is atomic because several readers of the table may do this at
// once.
ieee80211_node *ieee80211_ref_node(ieee80211_node *ni)
{
    InterlockedIncrement(&ni->refcount);
    return ni;
}

void ieee80211_free_node(ieee80211_node *ni)
{
    if (!ni)
        return;
    // Only the thread whose decrement reaches zero frees the node. After its own call a caller
    // must not use the pointer again unless it holds another reference.
    if (InterlockedDecrement(&ni->refcount) == 0)
        free_node_final(ni);
}

void ieee80211_node_reclaim(ieee80211_node_table *nt, ieee80211_node *ni)
{
    // A node that is already unlinked is left alone, so the table's reference is dropped once
    // only. The caller must hold the table's lock; the node itself lives on while others hold
    // references.
    if (!ni->table)
        return;
    if (__atomic_load_n(&ni->refcount, __ATOMIC_ACQUIRE) == 0)
        wyn_dprintf("%s ,line %u: nide_reclaim called with 0 refcount %d\n", __func__, __LINE__, 0);
    unlink_node(nt, ni);
    ieee80211_free_node(ni);
}

void ieee80211_node_table_reset(ieee80211_node_table *nt, ieee80211vap *vap)
{
    if (!table_attached(nt) || lock_w(nt, __func__, __LINE__) != OS_LOCK_HELD)
        return;
    ieee80211_node *ni = nt->nt_node;
    while (ni) {
        ieee80211_node *next = ni->list_next;
        // A null vap matches every node, which is how ieee80211_node_detach empties the table.
        if (!vap || ni->vap == vap) {
            // A node freed here can release only nodes outside the table
            // (its bss node is held by the table or by the vap too), so
            // the successor read above stays valid.
            if (ni->associd && ni->vap)
                clear_aid_bit(ni->vap, ni->associd);
            ieee80211_node_reclaim(nt, ni);
        }
        ni = next;
    }
    unlock_w(nt, __func__, __LINE__);
}

// ---- Lookups -----------------------------------------------------------------------------------------
ieee80211_node *ieee80211_find_node_nolock(ieee80211_node_table *nt, const UCHAR macaddr[6])
{
    // For callers that already hold the table's lock. The node found still carries a reference to
    // be released.
    return table_attached(nt) ? find_locked(nt, macaddr) : nullptr;
}

ieee80211_node *ieee80211_find_node(ieee80211_node_table *nt, const UCHAR macaddr[6])
{
    if (!table_attached(nt) || OS_RWLOCK_READ_LOCK(&nt->nt_lock, __func__, __LINE__) != OS_LOCK_HELD)
        return nullptr;
    // The reference is taken before the lock is released, so the node cannot vanish between the
    // lookup and its use by the caller.
    ieee80211_node *ni = find_locked(nt, macaddr);
    OS_RWLOCK_READ_UNLOCK(&nt->nt_lock, __func__, __LINE__);
    return ni;
}

ieee80211_node *ieee80211_find_rxnode(ieee80211com *ic, const UCHAR *wh)
{
    return ieee80211_find_node(&ic->ic_sta, rx_lookup_addr(wh));
}

ieee80211_node *ieee80211_find_rxnode_nolock(ieee80211com *ic, const UCHAR *wh)
{
    return ieee80211_find_node_nolock(&ic->ic_sta, rx_lookup_addr(wh));
}

ieee80211_node *ieee80211_find_txnode(ieee80211vap *vap, const UCHAR dest[6])
{
    ieee80211_node_table *nt = &vap->vap_ic->ic_sta;
    if (!table_attached(nt) || OS_RWLOCK_READ_LOCK(&nt->nt_lock, __func__, __LINE__) != OS_LOCK_HELD)
        return nullptr;
    ieee80211_node *ni = nullptr;
    if (vap->vap_bss) {
        // In station and WDS mode every frame goes to the bss node, whatever its destination.
        // Otherwise a unicast address is looked up, while a group address (lowest bit of the first
        // byte set, as in 01:00:5e) uses the bss node. An access point without associated stations
        // returns null for group frames and counts them.
        if (vap->vap_opmode == IEEE80211_M_STA || vap->vap_opmode == IEEE80211_M_WDS)
            ni = ieee80211_ref_node(vap->vap_bss);
        else if (!(dest[0] & 1))
            ni = find_locked(nt, dest);
        else if (vap->vap_opmode == IEEE80211_M_HOSTAP && __atomic_load_n(&vap->vap_sta_assoc, __ATOMIC_RELAXED) == 0)
            ieee80211_stat_inc(vap->vap_stats.is_tx_nonode);
        else
            ni = ieee80211_ref_node(vap->vap_bss);
    }
    OS_RWLOCK_READ_UNLOCK(&nt->nt_lock, __func__, __LINE__);
    return ni;
}

// ---- Iteration ---------------------------------------------------------------------------------------
// The callback may unlink any node, the current one included, and drop
// references; only this thread can change the list while the lock is
// held. The current node is held across the call, so it is never freed
// under the walk. When it is still linked afterwards its successor is read
// fresh; when it was unlinked the walk starts over from the head and skips
// the nodes already visited, so no freed or unlinked entry is followed.
void ieee80211_iterate_node(ieee80211com *ic, ieee80211_iter_func fn, PVOID arg)
{
    ieee80211_node_table *nt = &ic->ic_sta;
    if (!table_attached(nt) || OS_RWLOCK_READ_LOCK(&nt->nt_lock, __func__, __LINE__) != OS_LOCK_HELD)
        return;
    // Visited nodes are remembered by address and checked on a restart.
    constexpr int STACK_SEEN = 64;
    // The first 64 visited nodes need no allocation. Beyond that the array moves to the heap and
    // doubles: 128, 256 and so on.
    ieee80211_node *stackSeen[STACK_SEEN];
    ieee80211_node **seen = stackSeen;
    int nseen = 0, capacity = STACK_SEEN;
    auto visited = [&](const ieee80211_node *n) {
        for (int i = 0; i < nseen; ++i)
            if (seen[i] == n)
                return true;
        return false;
    };
    // Until a node is unlinked the walk only moves forward and cannot meet one twice, so the
    // linear search through seen is skipped. With the list A, B, C and B removed in its own
    // callback, the walk restarts at A, skips it as visited and goes on to C.
    bool restarted = false;
    ieee80211_node *ni = nt->nt_node;
    while (ni) {
        if (restarted && visited(ni)) {
            ni = ni->list_next;
            continue;
        }
        if (nseen == capacity) {
            auto *bigger = static_cast<ieee80211_node **>(
                OS_MEM_ALLOC(ic->ic_osdev, static_cast<ULONG>(sizeof(PVOID) * capacity * 2), 0));
            if (!bigger)
                break; // visiting a node twice is worse than stopping early
            std::memcpy(bigger, seen, sizeof(PVOID) * nseen);
            if (seen != stackSeen)
                OS_MEM_FREE(seen);
            seen = bigger;
            capacity *= 2;
        }
        // Recorded before the callback, so that a restart caused by this very call already knows
        // the node.
        seen[nseen++] = ni;
        ieee80211_ref_node(ni);
        fn(arg, ni);
        ieee80211_node *next;
        if (ni->table == nt) {
            next = ni->list_next;
        } else {
            next = nt->nt_node;
            restarted = true;
        }
        // The walk's own reference goes only after table and list_next were read, because this
        // call may free the node.
        ieee80211_free_node(ni);
        ni = next;
    }
    OS_RWLOCK_READ_UNLOCK(&nt->nt_lock, __func__, __LINE__);
    if (seen != stackSeen)
        OS_MEM_FREE(seen);
}

int ieee80211_node_iterate_vap_snapshot(ieee80211vap *vap, ieee80211_iter_func fn, PVOID arg, ULONG filter)
{
    // The work is done in two passes: the first gathers referenced nodes under the table's lock,
    // the second calls fn without it. fn may thus use the locked lookups, but a node may have left
    // the table by the time fn sees it.
    snapshot_arg s{vap, filter, 0, 0, {}};
    ieee80211_iterate_node(vap->vap_ic, ieee80211_node_vap_snapshot_cb, &s);
    for (int i = 0; i < s.stored; ++i) {
        // A null fn turns the call into a plain count; the references are released all the same.
        if (fn)
            fn(arg, s.nodes[i]);
        ieee80211_free_node(s.nodes[i]);
    }
    return s.count;
}

int wlan_iterate_station_list(ieee80211vap *vap, ieee80211_iter_func fn, PVOID arg)
{
    return ieee80211_node_iterate_vap_snapshot(vap, fn, arg, IEEE80211_SNAPSHOT_ASSOC);
}

int wlan_iterate_all_sta_list(ieee80211vap *vap, ieee80211_iter_func fn, PVOID arg)
{
    // With both filter bits set the association test passes every node, but the vap's own bss node
    // is still left out in the modes named in the callback.
    return ieee80211_node_iterate_vap_snapshot(vap, fn, arg, IEEE80211_SNAPSHOT_UNASSOC | IEEE80211_SNAPSHOT_ASSOC);
}

// ---- Vap attach ---------------------------------------------------------------------------------------
int ieee80211_node_latevattach(ieee80211vap *vap)
{
    const ULONG op = vap->vap_opmode;
    if (op == IEEE80211_M_HOSTAP || op == IEEE80211_M_BTAMP || op == IEEE80211_M_IBSS) {
        if (vap->vap_max_aid == 0)
            vap->vap_max_aid = IEEE80211_AID_DEF;
        // Rounds up to whole 32-bit words: 128 gives 159 / 32 = 4 words, 130 gives 161 / 32 = 5.
        const ULONG words = (vap->vap_max_aid + 31u) / 32u;
        vap->vap_aid_bitmap =
            static_cast<ULONG *>(OS_MEM_ALLOC(vap->vap_ic->ic_osdev, static_cast<ULONG>(words * sizeof(ULONG)), 0));
        if (!vap->vap_aid_bitmap) {
            wyn_dprintf("%s: no memory for AID bitmap!\n", __func__);
            // The limit goes to zero with the missing bitmap, so no AID counts as in range.
            vap->vap_max_aid = 0;
            return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
        }
        std::memset(vap->vap_aid_bitmap, 0, words * sizeof(ULONG));
    }
    return ieee80211_reset_bss(vap);
}

void ieee80211_node_vap_free_aid(ieee80211vap *vap)
{
    // Both checks only log; the bitmap is released in any case.
    if (!ieee80211_vap_is_deleted(vap))
        wyn_dprintf("vap is not deleted by user");
    if (vap->vap_node_count)
        wyn_dprintf("vap still has nodes");
    if (vap->vap_aid_bitmap)
        OS_MEM_FREE(vap->vap_aid_bitmap);
    // With the pointer null and the limit zero, a late clear_aid_bit does nothing and a second
    // call finds nothing to free.
    vap->vap_aid_bitmap = nullptr;
    vap->vap_max_aid = 0;
}

// ---- Accessors ----------------------------------------------------------------------------------------
const char *ieee80211_ether_sprintf(const UCHAR *mac)
{
    // Sized for 17 characters and the terminator. All callers share this one buffer, so the text
    // lasts only until the next call, and two addresses in one print statement need a copy of the
    // first.
    static char text[18];
    if (!mac)
        return "(null mac addr)";
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

BOOLEAN ieee80211_node_wep_tkip_ht_capable(const ieee80211_node *ni)
{
    // Both the node's flag and bit 0x2 of the device's capability word are needed; a node without
    // a device answers FALSE.
    return (wlan_node_flags(ni) & IEEE80211_NODE_WEPTKIP_HT) && ni->ic && (ni->ic->ic_cap_word & 0x2) ? TRUE : FALSE;
}

ieee80211_channel *ieee80211_node_get_chan(ieee80211_node *ni) { return ni->chan; }
