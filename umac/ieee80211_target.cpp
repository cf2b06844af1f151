// The host's mirror of the firmware's vap and node tables, and the
// big-endian records that tell the firmware about vaps, nodes and the device.
#include <cstring>
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"

namespace {

// Stores the low 16 bits of v high byte first, whatever the host's byte order, and drops the rest:
// 0x1234 becomes 12 34.
void put16(UCHAR *p, ULONG v)
{
    p[0] = static_cast<UCHAR>(v >> 8);
    p[1] = static_cast<UCHAR>(v);
}
// put16 drops the upper half of its argument, so v can be passed unmasked for the second half:
// 0x400C2400 becomes 40 0C 24 00.
void put32(UCHAR *p, ULONG v)
{
    put16(p, v >> 16);
    put16(p + 2, v);
}

// The mirror slot of the first valid vap entry with the vap's address.
UCHAR vap_index_of(ieee80211com *ic, const ieee80211vap *vap)
{
    // Both callers already hold ic_target_lock, so it is not taken here. A null vap, or one whose
    // address is in no valid entry, yields IEEE80211_TARGET_NO_VAP.
    if (vap)
        for (const ieee80211_vap_target &t : ic->ic_vap_target)
            if (t.in_use == 1 && !ieee80211_mac_differs(t.mac, vap->vap_myaddr))
                return t.vap_index;
    return IEEE80211_TARGET_NO_VAP;
}

// An unset hook gives 0. The table functions call this after releasing ic_target_lock, with a
// record on their own stack, so the hook runs without that lock.
int send(int (*fn)(ieee80211com *, const UCHAR *, ULONG), ieee80211com *ic, const UCHAR *rec, ULONG len)
{
    return fn ? fn(ic, rec, len) : 0;
}

} // namespace

// 1 means different and 0 means equal, so callers negate the result to test for a match.
int ieee80211_mac_differs(const UCHAR *a, const UCHAR *b) { return std::memcmp(a, b, 6) != 0 ? 1 : 0; }

void ieee80211_target_vap_build(UCHAR out[IEEE80211_TARGET_VAP_LEN], UCHAR index, ULONG opmode, const UCHAR mac[6],
                                ULONG vapFlags, USHORT maxFrame, UCHAR spare)
{
    // Cleared first so that the gaps between fields go out as zeros and not as stack contents.
    // With a null mac, bytes 12 to 17 stay zero too.
    std::memset(out, 0, IEEE80211_TARGET_VAP_LEN);
    out[0] = index;
    put32(out + 8, opmode);
    if (mac)
        std::memcpy(out + 12, mac, 6);
    put32(out + 24, vapFlags);
    put16(out + 38, maxFrame);
    out[42] = spare;
}

// The two indexes and own come from the caller's mirror entry, the rest from the node as it stands
// now. Create and update records share this layout.
void ieee80211_target_node_build(UCHAR out[IEEE80211_TARGET_NODE_LEN], const ieee80211_node *ni, UCHAR index,
                                 UCHAR vapIndex, UCHAR own)
{
    std::memset(out, 0, IEEE80211_TARGET_NODE_LEN);
    put16(out + 0, ni->associd);
    put16(out + 2, ni->target_param);
    std::memcpy(out + 8, ni->macaddr, 6);
    std::memcpy(out + 14, ni->bssid, 6);
    out[20] = index;
    out[21] = vapIndex;
    put32(out + 24, wlan_node_flags(ni));
    put16(out + 28, ni->htcap);
    put16(out + 32, ni->capinfo);
    out[46] = own;
    put16(out + 48, ni->maxampdu);
}

// Returns the create hook's result, but also 0 for a vap already listed, a full table or an unset
// hook, so 0 alone does not tell these apart.
int ieee80211_add_vap_target(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    const UCHAR *mac = vap->vap_myaddr;
    wyn_dprintf("%s, mac: 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x\n", __func__, mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
    ieee80211_vap_target *slot = nullptr;
    bool twice = false;
    UCHAR rec[IEEE80211_TARGET_VAP_LEN];
    qfw_os_spin_lock(&ic->ic_target_lock);
    for (int i = 0; i < IEEE80211_VAP_TARGET_MAX; ++i) {
        ieee80211_vap_target &t = ic->ic_vap_target[i];
        // The address is compared before in_use is looked at, so a freed entry must not keep its
        // old address.
        if (!ieee80211_mac_differs(t.mac, mac)) {
            twice = true;
            break;
        }
        // The slot's position becomes the index the firmware is told: with slot 0 held by another
        // address and slot 1 free, the vap gets index 1.
        if (t.in_use != 1) {
            t.in_use = 1;
            std::memcpy(t.mac, mac, 6);
            t.vap_index = static_cast<UCHAR>(i);
            slot = &t;
            break;
        }
    }
    // The record is built before the unlock; afterwards another thread may release or refill the
    // slot, so just the pointer is tested from there on.
    if (slot) {
        slot->vap_word = vap->vap_opmode;
        slot->word = IEEE80211_TARGET_MAX_FRAME;
        slot->option = 0;
        ieee80211_target_vap_build(rec, slot->vap_index, vap->vap_opmode, mac, vap->vap_flags, slot->word,
                                   slot->option);
    }
    qfw_os_spin_unlock(&ic->ic_target_lock);
    if (twice) {
        wyn_dprintf("%s: add the same vap twice\n", __func__);
        return 0;
    }
    if (!slot) {
        wyn_dprintf("%s: exceed maximum vap number\n", __func__);
        return 0;
    }
    int rc = send(ic->ic_target_vap_create, ic, rec, sizeof rec);
    wyn_dprintf("%s Exit \n", __func__);
    return rc;
}

void ieee80211_delete_vap_target(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    int index = -1;
    qfw_os_spin_lock(&ic->ic_target_lock);
    for (ieee80211_vap_target &t : ic->ic_vap_target) {
        if (t.in_use != 1 || ieee80211_mac_differs(t.mac, vap->vap_myaddr))
            continue;
        t.in_use = 0;
        // Without this, adding the same vap again would match its old address here and be turned
        // away as a duplicate.
        std::memset(t.mac, 0, 6);
        // Copied out under the lock, since a new vap may take the entry as soon as the lock is
        // released.
        index = t.vap_index;
        break;
    }
    qfw_os_spin_unlock(&ic->ic_target_lock);
    if (index < 0) {
        wyn_dprintf("%s: Can't find desired vap\n", __func__);
        return;
    }
    wyn_dprintf("%s: vapindex: %d\n", __func__, index);
    UCHAR rec[IEEE80211_TARGET_VAP_LEN];
    // Removal uses a full-length vap record in which the index is the one value filled in.
    ieee80211_target_vap_build(rec, static_cast<UCHAR>(index), 0, nullptr, 0, 0, 0);
    send(ic->ic_target_vap_remove, ic, rec, sizeof rec);
}

void ieee80211_add_node_target(ieee80211_node *ni, ieee80211vap *vap, UCHAR own)
{
    ieee80211com *ic = ni->ic;
    ieee80211_node_target *slot = nullptr;
    int twice = -1;
    UCHAR rec[IEEE80211_TARGET_NODE_LEN];
    qfw_os_spin_lock(&ic->ic_target_lock);
    for (int i = 0; i < IEEE80211_NODE_TARGET_MAX; ++i) {
        ieee80211_node_target &t = ic->ic_node_target[i];
        if (!ieee80211_mac_differs(t.mac, ni->macaddr)) {
            twice = i;
            break;
        }
        if (t.in_use != 1) {
            std::memcpy(t.mac, ni->macaddr, 6);
            t.in_use = 1;
            t.node_index = static_cast<UCHAR>(i);
            slot = &t;
            break;
        }
    }
    if (slot) {
        // The vap has to be in the mirror before its nodes; otherwise the node is recorded and
        // announced with IEEE80211_TARGET_NO_VAP.
        slot->vap_index = vap_index_of(ic, vap);
        // own is remembered under the name valid: updates repeat it to the firmware, and a delete
        // with keepOwn 1 spares entries where it is 1.
        slot->valid = own;
        ieee80211_target_node_build(rec, ni, slot->node_index, slot->vap_index, own);
    }
    qfw_os_spin_unlock(&ic->ic_target_lock);
    if (twice >= 0) {
        wyn_dprintf("%s: add the same node twice, index: %d\n", __func__, twice);
        return;
    }
    if (!slot) {
        wyn_dprintf("%s: exceed maximum node number\n", __func__);
        return;
    }
    send(ic->ic_target_node_create, ic, rec, sizeof rec);
}

void ieee80211_update_node_target(ieee80211_node *ni, ieee80211vap *vap)
{
    ieee80211com *ic = ni->ic;
    bool found = false;
    UCHAR rec[IEEE80211_TARGET_NODE_LEN];
    qfw_os_spin_lock(&ic->ic_target_lock);
    for (ieee80211_node_target &t : ic->ic_node_target) {
        if (ieee80211_mac_differs(t.mac, ni->macaddr))
            continue;
        // The index given at creation is reused, so the firmware changes the node it already has.
        // A node that is not in the mirror sends nothing.
        if (t.in_use == 1) {
            ieee80211_target_node_build(rec, ni, t.node_index, vap_index_of(ic, vap), t.valid);
            found = true;
        }
        break;
    }
    qfw_os_spin_unlock(&ic->ic_target_lock);
    if (found)
        send(ic->ic_target_cmd35, ic, rec, sizeof rec);
}

void ieee80211_delete_node_target(ieee80211_node *ni, ieee80211com *ic, ieee80211vap *, UCHAR keepOwn)
{
    if (!ic)
        return;
    int index = -1;
    qfw_os_spin_lock(&ic->ic_target_lock);
    for (ieee80211_node_target &t : ic->ic_node_target) {
        if (t.in_use != 1 || ieee80211_mac_differs(t.mac, ni->macaddr))
            continue;
        // The entry stays when keepOwn and valid are both 1; index then remains -1 and the
        // firmware is not told of a removal.
        if (keepOwn != 1 || t.valid != 1) {
            std::memset(t.mac, 0, 6);
            t.in_use = 0;
            index = t.node_index;
        }
        break;
    }
    qfw_os_spin_unlock(&ic->ic_target_lock);
    if (index >= 0) {
        // Unlike vap removal, this hook gets the bare index as a single byte, not a whole record.
        const UCHAR byte = static_cast<UCHAR>(index);
        send(ic->ic_target_node_remove, ic, &byte, 1);
    }
}

void ieee80211_target_ic_update(ieee80211_node *ni)
{
    ieee80211com *ic = ni->ic;
    // Stays 0 when the device has no ic_get_config hook. Of the result, the low byte alone reaches
    // the record, so 0x105 would be sent as 0x05.
    ULONG config = 0;
    if (ic->ic_get_config)
        ic->ic_get_config(ic, &config);
    UCHAR rec[IEEE80211_TARGET_IC_LEN] = {};
    put32(rec + 0, 0x400C2400);
    put32(rec + 4, 0x00106080);
    put32(rec + 8, 0x0000FFFF);
    rec[12] = 0x14;
    rec[13] = static_cast<UCHAR>(config);
    rec[14] = 1;
    rec[15] = 0;
    rec[16] = 1;
    send(ic->ic_target_ic_update, ic, rec, sizeof rec);
}
