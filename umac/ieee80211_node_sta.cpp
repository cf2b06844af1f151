// Station admission and leave with the device's station counters, and the
// aging pass of the inactivity timer.
#include <cstring>
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_node.h"

namespace {

// Accepts a channel carrying the complete G flag set, a dynamic one, or a 2 GHz channel with HT20.
// The G test compares against the whole mask because IEEE80211_CHAN_G may consist of several bits,
// and a partial match must not count.
bool is_11g_chan(const ieee80211_channel *c)
{
    if (!c || c == ieee80211_chan_anyc())
        return false;
    const ULONG f = c->chan_flags;
    return (f & IEEE80211_CHAN_G) == IEEE80211_CHAN_G || (f & IEEE80211_CHAN_DYN) ||
           ((f & IEEE80211_CHAN_2GHZ) && (f & IEEE80211_CHAN_HT20));
}

// An active station vap keeps the join and leave code from changing slot time and protection on
// the device; the station counters are still kept while it is active.
bool sta_vap_active(ieee80211com *ic)
{
    for (ieee80211vap *v = ic->ic_vaps; v; v = v->vap_next)
        if (v->vap_opmode == IEEE80211_M_STA && ieee80211_vap_is_active(v))
            return true;
    return false;
}

void mark_erp_update(ieee80211com *ic)
{
    // The non-ERP count belongs to the device, so a change concerns its vaps alike, not just the
    // one the station joined.
    for (ieee80211vap *v = ic->ic_vaps; v; v = v->vap_next)
        v->vap_erp_update = 1;
}

// The station counts are shared by every node of the vap and the device:
// nodes join and leave under their own locks on different threads, and the
// counts are read unlocked elsewhere.
ULONG dec(ULONG &counter)
{
    ULONG v = __atomic_load_n(&counter, __ATOMIC_RELAXED);
    while (v && !__atomic_compare_exchange_n(&counter, &v, v - 1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return v ? v - 1 : 0;
}

bool has_rate(const ieee80211_rateset &rs, UCHAR rate)
{
    for (int i = 0; i < rs.rs_nrates && i < IEEE80211_RATE_MAXSIZE; ++i) {
        // The top bit only marks a basic rate, so it is masked off: 0x82 matches a search for 2.
        const UCHAR r = rs.rs_rates[i] & 0x7F;
        if (r == rate)
            return true;
        if (r > rate)
            return false; // kept in ascending order
    }
    return false;
}

} // namespace

// Counts a station that lacks short slot time or the ERP rates, and adapts the device to it. The
// counters rise even where the device settings are left alone, because ieee80211_node_leave_11g
// lowers them again from the same capability bit and the ERP flag; neither should change in
// between.
void ieee80211_node_join_11g(ieee80211_node *ni)
{
    ieee80211com *ic = ni->ic;
    if (!(ni->capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME)) {
        ++ic->ic_longslot_sta;
        const ieee80211_channel *c = ni->vap ? ni->vap->vap_bsschan : nullptr;
        if (!(c && (c->chan_flags & 0xD0) == 0xD0) && !sta_vap_active(ic))
            ieee80211_set_shortslottime(ic, 0);
    }
    // ERP needs all seven listed rates, in units of 500 kb/s: 1, 2, 5.5, 11, 6, 12 and 24 Mb/s. A
    // station offering just 2, 4, 11 and 22 has four rates and fails at once.
    bool erp = ni->rates.rs_nrates >= 7;
    for (UCHAR r : {2, 4, 11, 22, 12, 24, 48})
        erp = erp && has_rate(ni->rates, r);
    if (erp) {
        wlan_node_flags_set(ni, IEEE80211_NODE_ERP);
        return;
    }
    ++ic->ic_nonerp_sta;
    if (sta_vap_active(ic))
        return;
    if (ic->ic_protmode) {
        ieee80211_ic_word_or(ic->ic_flags, IEEE80211_F_USEPROT);
        if (ic->ic_set_protmode)
            ic->ic_set_protmode(ic);
    }
    if (!(ni->capinfo & IEEE80211_CAPINFO_SHORT_PREAMBLE)) {
        ieee80211_ic_word_or(ic->ic_flags, IEEE80211_F_USEBARKER);
        ieee80211_ic_word_clear(ic->ic_flags, IEEE80211_F_SHPREAMBLE);
    }
    // Only the step from no non-ERP station to the first one changes what has to be announced;
    // later ones add to the count alone.
    if (ic->ic_nonerp_sta == 1)
        mark_erp_update(ic);
}

// Undoes the join's accounting. Short slot time, and short preamble with protection off, come back
// only when the respective count reaches zero, no station vap is active and, for slot time and
// preamble, the device has the capability.
void ieee80211_node_leave_11g(ieee80211_node *ni)
{
    ieee80211com *ic = ni->ic;
    if (!(ni->capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME)) {
        dec(ic->ic_longslot_sta);
        if (ic->ic_longslot_sta == 0 && (ic->ic_caps & IEEE80211_C_SHSLOT) && !sta_vap_active(ic))
            ieee80211_set_shortslottime(ic, 1);
    }
    if (!(wlan_node_flags(ni) & IEEE80211_NODE_ERP) && ic->ic_nonerp_sta) {
        --ic->ic_nonerp_sta;
        if (ic->ic_nonerp_sta == 0 && !sta_vap_active(ic)) {
            // The protection state ages with the next beacon; clear it here.
            ieee80211_ic_word_clear(ic->ic_flags, IEEE80211_F_USEPROT);
            if (ic->ic_caps & IEEE80211_C_SHPREAMBLE) {
                ieee80211_ic_word_or(ic->ic_flags, IEEE80211_F_SHPREAMBLE);
                ieee80211_ic_word_clear(ic->ic_flags, IEEE80211_F_USEBARKER);
            }
            mark_erp_update(ic);
        }
    }
}

// Gives the station an association id and counts it, or returns -1 when the vap is full or has no
// id left. A node that already has an id skips that part, so a repeated join is not counted twice,
// but it still restarts the inactivity counter and runs the callbacks.
int ieee80211_node_join(ieee80211_node *ni)
{
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = ni->ic;
    if (OS_SYNC_LOCK(&ni->lock, __func__, __LINE__) != OS_LOCK_HELD)
        return -1;
    if (ni->associd == 0) {
        // A vap_max_sta of 0 means no separate limit, and the size of the id space is used
        // instead.
        const ULONG maxSta = vap->vap_max_sta ? vap->vap_max_sta : vap->vap_max_aid;
        if (__atomic_load_n(&vap->vap_sta_assoc, __ATOMIC_RELAXED) >= maxSta || !vap->vap_aid_bitmap) {
            OS_SYNC_UNLOCK(&ni->lock);
            return -1;
        }
        // Ids start at 1, and the search stays below vap_max_aid: a vap_max_aid of 4 allows 1, 2
        // and 3. Id 33 lives in word 1, bit 1 of the bitmap.
        ULONG n = 1;
        while (n < vap->vap_max_aid && (vap->vap_aid_bitmap[n / 32] & (1u << (n % 32))))
            ++n;
        if (n >= vap->vap_max_aid) {
            // The lock must go first, since ieee80211_node_leave takes it itself. associd is still
            // 0 here, so the leave does not lower any station counter.
            OS_SYNC_UNLOCK(&ni->lock);
            ieee80211_node_leave(ni);
            return -1;
        }
        ni->associd = static_cast<USHORT>(n | IEEE80211_AID_FLAGS);
        vap->vap_aid_bitmap[n / 32] |= 1u << (n % 32);
        if (__atomic_add_fetch(&vap->vap_sta_assoc, 1, __ATOMIC_RELAXED) >= maxSta)
            vap->vap_sta_full = 1;
        __atomic_add_fetch(&ic->ic_sta_assoc, 1, __ATOMIC_RELAXED);
        const ULONG flags = wlan_node_flags(ni);
        if (ieee80211_node_is_ht(ni) && (flags & IEEE80211_NODE_40_INTOLERANT))
            ieee80211_update_40mhz_intolerant(ic);
        // NOHT is settled before the HT counters below are raised, so they are based on the flag's
        // final state.
        if (ic->ic_flags_ext & 0x20000)
            wlan_node_flags_clear(ni, IEEE80211_NODE_NOHT);
        else
            wlan_node_flags_set(ni, IEEE80211_NODE_NOHT);
        if (ieee80211_node_is_ht(ni)) {
            ++ic->ic_ht_sta_assoc;
            if (ni->htcap & 0x10)
                ++ic->ic_ht_gf_sta_assoc;
        }
        if (ni->chwidth == 1)
            ++ic->ic_ht40_sta_assoc;
        if (is_11g_chan(vap->vap_bsschan))
            ieee80211_node_join_11g(ni);
        if ((ni->htcap & 0x1) && ic->ic_ldpc_station)
            ic->ic_ldpc_station(ni, 0);
    }
    ni->inact = ni->inact_reload = vap->vap_inact[IEEE80211_INACT_SLOT_AUTH];
    if (vap->vap_sta_change)
        vap->vap_sta_change(ni);
    if (vap->vap_sta_join)
        vap->vap_sta_join(vap, ni);
    OS_SYNC_UNLOCK(&ni->lock);
    ieee80211_add_node_target(ni, vap, 0);
    return 0;
}

// Runs the vap's callbacks while the station is still counted, then lowers the counters and
// finally takes the node out of the table. The caller needs its own reference, because the node is
// still read after ieee80211_sta_leave.
int ieee80211_node_leave(ieee80211_node *ni)
{
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = ni->ic;
    if (vap->vap_sta_change)
        vap->vap_sta_change(ni);
    if (vap->vap_sta_leave)
        vap->vap_sta_leave(vap, ni);
    if (OS_SYNC_LOCK(&ni->lock, __func__, __LINE__) == OS_LOCK_HELD) {
        // Only a node with an association id was counted by ieee80211_node_join, so only such a
        // node is subtracted; IEEE80211_NODE_LEAVE_NOACCT leaves the counters alone.
        if (ni->associd && !(wlan_node_flags(ni) & IEEE80211_NODE_LEAVE_NOACCT)) {
            const ULONG maxSta = vap->vap_max_sta ? vap->vap_max_sta : vap->vap_max_aid;
            // With a limit of 10, going from 10 to 9 stations clears the full mark again.
            if (dec(vap->vap_sta_assoc) < maxSta)
                vap->vap_sta_full = 0;
            dec(ic->ic_sta_assoc);
            if (ieee80211_node_is_ht(ni)) {
                dec(ic->ic_ht_sta_assoc);
                if (ni->htcap & 0x10)
                    dec(ic->ic_ht_gf_sta_assoc);
            }
            if (ni->chwidth == 1)
                dec(ic->ic_ht40_sta_assoc);
            if (is_11g_chan(vap->vap_bsschan))
                ieee80211_node_leave_11g(ni);
            OS_SYNC_UNLOCK(&ni->lock);
            ieee80211_delete_node_target(ni, ic, vap, 0);
            if ((ni->htcap & 0x1) && ic->ic_ldpc_station)
                ic->ic_ldpc_station(ni, 1);
        } else {
            OS_SYNC_UNLOCK(&ni->lock);
        }
    }
    int rc = ieee80211_sta_leave(ni);
    // Evaluated after the node has left the table, so that the device's 40 MHz state can be worked
    // out without this station.
    if (ieee80211_node_is_ht(ni) && (wlan_node_flags(ni) & IEEE80211_NODE_40_INTOLERANT))
        ieee80211_update_40mhz_intolerant(ic);
    return rc;
}

// ---- Aging --------------------------------------------------------------------------------------------
namespace {
void age_saveq(PVOID, ieee80211_node *ni) { ieee80211_node_saveq_age(ni); }
} // namespace

void ieee80211_node_saveq_age_all(ieee80211_node_table *nt)
{
    // Ages the queues vap by vap through a snapshot limited to associated nodes; the iterator's
    // context argument is not needed.
    for (ieee80211vap *v = nt->nt_ic->ic_vaps; v; v = v->vap_next)
        ieee80211_node_iterate_vap_snapshot(v, age_saveq, nullptr, IEEE80211_SNAPSHOT_ASSOC);
}

// One aging pass: lowers each node's inactivity counter, probes associated stations that are
// nearly out of time and removes nodes that reached zero. Sending and removing cannot run under
// the table lock, so the walk stops at a node needing action, lets the lock go, acts, and starts
// again from the head.
void ieee80211_timeout_stations(ieee80211_node_table *nt)
{
    if (!__atomic_load_n(&nt->nt_node_tail, __ATOMIC_ACQUIRE))
        return;
    ieee80211_node_saveq_age_all(nt);
    const ULONG gen = nt->nt_gen++;
    for (;;) {
        if (OS_RWLOCK_WRITE_LOCK(&nt->nt_lock, __func__, __LINE__) != OS_LOCK_HELD)
            return;
        ieee80211_node *act = nullptr;
        bool expire = false;
        for (ieee80211_node *ni = nt->nt_node; ni; ni = ni->list_next) {
            // The generation stamp makes the restarts harmless: a node handled earlier in this
            // pass already carries gen and is skipped, so its counter goes down once per pass.
            if (ni->inact_gen == gen)
                continue;
            ieee80211vap *vap = ni->vap;
            // The vap's own bss node is aged but neither probed nor expired here; its lifetime is
            // tied to the vap.
            if (vap && ni == vap->vap_bss) {
                ieee80211_node_inact_dec(ni);
                ni->inact_gen = gen;
                continue;
            }
            ni->inact_gen = gen;
            ieee80211_node_inact_dec(ni);
            const USHORT inact = ieee80211_node_inact(ni);
            // With a probe threshold of 3, an associated station gets a null data frame at 3, 2
            // and 1, and falls through to the expiry below at 0.
            if (ni->associd && inact > 0 && vap && inact <= vap->vap_inact[IEEE80211_INACT_SLOT_PROBE]) {
                // The reference keeps the node alive once the lock is released; it is dropped at
                // the end of the turn.
                act = ieee80211_ref_node(ni);
                break;
            }
            if (inact == 0) {
                if (vap)
                    ieee80211_stat_inc(vap->vap_stats.is_node_timeout);
                act = ieee80211_ref_node(ni);
                expire = true;
                break;
            }
        }
        OS_RWLOCK_WRITE_UNLOCK(&nt->nt_lock, __func__, __LINE__);
        if (!act)
            return;
        ieee80211vap *vap = act->vap;
        if (!expire) {
            // An associated station is deauthenticated through the MLME. A node without an id just
            // leaves the table if it has no vap or belongs to an IBSS or station vap. The
            // remaining case has a vap, so its handlers can be told.
            ieee80211_send_nulldata(act, 0);
        } else if (act->associd) {
            wlan_mlme_deauth_request(vap, act->macaddr, 2);
        } else if (!vap || vap->vap_opmode == IEEE80211_M_IBSS || vap->vap_opmode == IEEE80211_M_STA) {
            ieee80211_sta_leave(act);
        } else {
            UCHAR mac[6];
            // The address is copied before the leave, so the handlers get a buffer that does not
            // depend on the node.
            std::memcpy(mac, act->macaddr, 6);
            ieee80211_node_leave(act);
            for (int i = 0; i < IEEE80211_MAX_VAP_HANDLER_TABLES; ++i) {
                const ieee80211_mlme_event_handler_table *t = vap->vap_mlme_handlers[i];
                if (t && t->slots[IEEE80211_MLME_SLOT_STA_LEFT])
                    reinterpret_cast<ieee80211_mlme_sta_left_fn>(t->slots[IEEE80211_MLME_SLOT_STA_LEFT])(
                        vap->vap_mlme_args[i], mac, 2);
            }
        }
        ieee80211_free_node(act);
    }
}
