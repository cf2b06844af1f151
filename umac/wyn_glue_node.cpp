// The glue's node members, U-APSD trigger tracking and firmware indexes.
#include "umac/wyn_glue_node.h"
#include "umac/ieee80211_txbf.h"
#include "umac/ieee80211_amsdu.h"
#include "umac/crypto/ieee80211_crypto.h"
#include <cstring>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/wyn_glue.h"
#include "umac/wyn_glue_key.h"
#include "umac/crypto/ieee80211_crypto.h"

namespace {

// Ties the upper MAC's stations to the lower MAC: builds and tears down node records carrying a
// lower-MAC handle, follows power save on received frames and looks up firmware indexes.
// wyn_glue_node_attach installs the members, and cleanup and free then chain to the defaults in
// saved_callbacks. On receive, rx_node references the sender, track_pm follows sleep and wake, and
// track_trigger opens a service period through uapsd_release. The node flags
// IEEE80211_NODE_UAPSD_SLEEP and IEEE80211_NODE_UAPSD_SP carry that state from frame to frame.
// keyix_lock guards the key-cache owners, ic_target_lock the firmware records.
wyn_hw_device *dev_of(ieee80211com *ic) { return reinterpret_cast<wyn_hw_device *>(ic); }
// Tests both the lower MAC's object and its operation table, since the calls below dereference
// sc_ops and pass sc_dev; a null ic counts as no lower MAC.
bool has_lmac(ieee80211com *ic) { return ic && dev_of(ic)->sc_dev && dev_of(ic)->sc_ops; }

typedef void (*node_fn)(ieee80211_node *);

// Releases what the lower MAC parked for the node (the service period's
// length, access category, no end-of-service-period). -1 without a lower MAC.
// The lower MAC hands a released period to the firmware whole, so the
// period ends here unless it was released without an end.
int uapsd_release(ieee80211com *ic, ieee80211_node *ni, ULONG maxsp, int ac, int noEosp)
{
    wyn_dev_node *an = has_lmac(ic) ? wyn_node_of(ni)->wn_handle : nullptr;
    if (!an)
        return -1;
    // The result is what the lower MAC reports as still parked; track_trigger takes 0 as nothing
    // left and so must not confuse it with the -1 above.
    const int left = dev_of(ic)->sc_ops->process_uapsd_trigger(dev_of(ic)->sc_dev, an, maxsp,
                                                               static_cast<ULONG>(ac), static_cast<UCHAR>(noEosp));
    if (!noEosp)
        wlan_node_flags_clear(ni, IEEE80211_NODE_UAPSD_SP);
    return left;
}

// Bytes of a received frame up to the end of the address its sender is
// looked up by: the receiver for control frames other than PS-Poll and
// BlockAckReq, else the transmitter.
ULONG rx_lookup_end(const UCHAR *wh)
{
    // Frame control's first byte holds the type in bits 2-3 and the subtype in bits 4-7. An ACK
    // (0xD4) gives type 0x04, subtype 0xD0 and so 10 bytes: frame control, duration and the first
    // address. A PS-Poll (0xA4) gives 16, which takes in the second address.
    const UCHAR type = wh[0] & 0x0C, subtype = wh[0] & 0xF0;
    return type == 0x04 && subtype != 0xA0 && subtype != 0x80 ? 10 : 16;
}
// A trigger is read up to the QoS control field.
constexpr ULONG TRIGGER_MIN = 26;

// The sender of a received frame, referenced: the owner of its key-cache
// entry, else the table's lookup by address. Null when the frame is too
// short to name one.
ieee80211_node *rx_node(ieee80211com *ic, const UCHAR *wh, ULONG len, ULONG keyix, int nolock)
{
    wyn_hw_device *dev = dev_of(ic);
    ieee80211_node *ni = nullptr;
    if (keyix < WYN_GLUE_KEYIX_MAX) {
        // The reference is taken under the lock because wyn_ic_node_cleanup empties the slot under
        // the same lock and then drops the table's reference; without it the node could go away
        // between the read and the ref.
        NdisAcquireSpinLock(&dev->keyix_lock);
        ni = dev->keyix_node[keyix];
        if (ni)
            ieee80211_ref_node(ni);
        NdisReleaseSpinLock(&dev->keyix_lock);
    }
    // The test for 2 bytes comes first because rx_lookup_end reads the header. A node found by key
    // index is returned whatever the length, so callers still check len before they read the
    // frame.
    if (ni || len < 2 || len < rx_lookup_end(wh))
        return ni;
    return nolock ? ieee80211_find_rxnode_nolock(ic, wh) : ieee80211_find_rxnode(ic, wh);
}

// Little-endian sequence control, fragment number in the low 4 bits: bytes 0x30, 0x12 give 0x1230,
// sequence 0x123, fragment 0. The caller must have checked that 24 bytes are there.
USHORT seqctl_of(const UCHAR *wh) { return static_cast<USHORT>(wh[22] | wh[23] << 8); }

// A PM bit that differs from the tracked state: the station fell asleep or woke.
void track_pm(ieee80211com *ic, ieee80211_node *ni, const UCHAR *wh)
{
    const bool pm = (wh[1] & 0x10) != 0;
    if (pm == ((wlan_node_flags(ni) & IEEE80211_NODE_UAPSD_SLEEP) != 0))
        return;
    // Either change of state ends an open service period; a flag left set would make track_trigger
    // ignore the station's next triggers.
    wlan_node_flags_clear(ni, IEEE80211_NODE_UAPSD_SP);
    if (pm) {
        // Forgets the triggers of the previous sleep, so that a retried frame in this one is not
        // taken for a duplicate of an old sequence number.
        for (USHORT &s : ni->uapsd_last_seq)
            s = 0xFFFF;
        InterlockedIncrement(&ni->uapsd_stats[IEEE80211_UAPSD_SLEEPS]);
        wlan_node_flags_set(ni, IEEE80211_NODE_UAPSD_SLEEP);
    } else {
        InterlockedIncrement(&ni->uapsd_stats[IEEE80211_UAPSD_WAKEUPS]);
        wlan_node_flags_clear(ni, IEEE80211_NODE_UAPSD_SLEEP);
        // An awake station needs no trigger, so parked frames are released at once. With noEosp
        // set, uapsd_release leaves the service-period flag alone; it was already cleared above.
        uapsd_release(ic, ni, 100, 0, 1);
    }
}

// A QoS frame of a sleeping station on a trigger-enabled category starts a
// service period, unless it is a retry of the last trigger.
void track_trigger(ieee80211com *ic, ieee80211_node *ni, const UCHAR *wh, bool countInSp)
{
    // The TID is the low 4 bits of the QoS control field, at byte 24 of a three-address header, so
    // callers check TRIGGER_MIN first. TID 6 gives category 3.
    const int ac = wyn_tid_to_ac(wh[24] & 0x0F);
    if (!ni->uapsd_trigger[ac])
        return;
    const USHORT seq = seqctl_of(wh);
    // Both the retry bit and the same sequence control are needed: a retry whose first copy was
    // not recorded still counts as a trigger.
    if ((wh[1] & 0x08) && seq == ni->uapsd_last_seq[ac]) {
        InterlockedIncrement(&ni->uapsd_stats[IEEE80211_UAPSD_DUP_TRIGGERS]);
        return;
    }
    // Sets the flag and tests its earlier value in one call, so a trigger arriving inside a period
    // changes nothing but, if asked, the counter.
    if (wlan_node_flags_set(ni, IEEE80211_NODE_UAPSD_SP) & IEEE80211_NODE_UAPSD_SP) {
        if (countInSp)
            InterlockedIncrement(&ni->uapsd_stats[IEEE80211_UAPSD_TRIGGERS_IN_SP]);
        return;
    }
    InterlockedIncrement(&ni->uapsd_stats[IEEE80211_UAPSD_TRIGGERS]);
    // Recorded just for a trigger that opens a period. One ignored inside a period leaves no trace
    // here, so its retry can open the next period.
    ni->uapsd_last_seq[ac] = seq;
    // The TIM bit goes off when nothing is left parked and all four categories are trigger-enabled
    // (low bits of qosinfo 0x0F). With 0x07, one category still relies on the TIM to announce its
    // frames, so the bit is left as it is.
    if (uapsd_release(ic, ni, ni->uapsd_maxsp, ac, 0) == 0 && ni->vap && ni->vap->vap_set_tim &&
        (ni->qosinfo & 0x0F) == 0x0F)
        ni->vap->vap_set_tim(ni, 0);
}

// QoS data (0x88) and QoS null (0xC8), compared as whole bytes; other QoS subtypes do not match.
bool is_qos_frame(const UCHAR *wh) { return wh[0] == 0x88 || wh[0] == 0xC8; }

struct pause_arg {
    // Null selects the nodes of every vap.
    ieee80211vap *vap;
    int pause;
};

void pause_node(PVOID a, ieee80211_node *ni)
{
    auto *p = static_cast<pause_arg *>(a);
    if (p->vap && ni->vap != p->vap)
        return;
    const bool paused = (wlan_node_flags(ni) & IEEE80211_NODE_PAUSED) != 0;
    // A node already in the wanted state is skipped, so repeated calls reach the lower MAC once
    // per change.
    if ((p->pause != 0) == paused)
        return;
    if (p->pause) {
        wlan_node_flags_set(ni, IEEE80211_NODE_PAUSED);
        // Ends the open period, so that the first trigger after the resume can start a new one.
        if (ieee80211_node_is_uapsd(ni))
            wlan_node_flags_clear(ni, IEEE80211_NODE_UAPSD_SP);
    } else {
        wlan_node_flags_clear(ni, IEEE80211_NODE_PAUSED);
    }
    ieee80211com *ic = ni->ic;
    if (has_lmac(ic))
        dev_of(ic)->sc_ops->node_pause_control(dev_of(ic)->sc_dev, wyn_node_of(ni)->wn_handle, p->pause);
}

// The firmware-record members.
int target_node_create(ieee80211com *ic, const UCHAR *r, ULONG n)
{
    // This and the five members below pass the record through unchanged and return 0 when there is
    // no lower MAC.
    return has_lmac(ic) ? dev_of(ic)->sc_ops->wmi_node_create(dev_of(ic)->sc_dev, r, n) : 0;
}
int target_vap_create(ieee80211com *ic, const UCHAR *r, ULONG n)
{
    return has_lmac(ic) ? dev_of(ic)->sc_ops->wmi_vap_create(dev_of(ic)->sc_dev, r, n) : 0;
}
int target_cmd35(ieee80211com *ic, const UCHAR *r, ULONG n)
{
    return has_lmac(ic) ? dev_of(ic)->sc_ops->wmi_cmd35(dev_of(ic)->sc_dev, r, n) : 0;
}
int target_ic_update(ieee80211com *ic, const UCHAR *r, ULONG n)
{
    return has_lmac(ic) ? dev_of(ic)->sc_ops->wmi_target_ic_update(dev_of(ic)->sc_dev, r, n) : 0;
}
int target_vap_remove(ieee80211com *ic, const UCHAR *r, ULONG n)
{
    return has_lmac(ic) ? dev_of(ic)->sc_ops->wmi_vap_remove(dev_of(ic)->sc_dev, r, n) : 0;
}
int target_node_remove(ieee80211com *ic, const UCHAR *r, ULONG n)
{
    return has_lmac(ic) ? dev_of(ic)->sc_ops->wmi_node_remove(dev_of(ic)->sc_dev, r, n) : 0;
}

} // namespace

// TIDs 1 and 2 map to 1, 4 and 5 to 2, 0 and 3 to 0, and all others, 8 to 15 included, to 3. The
// result stays within 0 to 3 for any input, so track_trigger can index its per-category arrays
// with it.
int wyn_tid_to_ac(int tid)
{
    switch (tid) {
    case 1:
    case 2:
        return 1;
    case 4:
    case 5:
        return 2;
    case 0:
    case 3:
        return 0;
    default:
        return 3;
    }
}

namespace {
// A paused vap's nodes hold their frames in the lower MAC, and the firmware
// holds what it already has for them, until the vap resumes.
void vap_pause_notify(ieee80211com *ic, ieee80211vap *vap, ULONG paused)
{
    if (ic->ic_vap_pause_nodes)
        ic->ic_vap_pause_nodes(ic, vap, paused ? 1 : 0);
}
} // namespace

void wyn_glue_node_attach(ieee80211com *ic)
{
    ic->ic_node_alloc = wyn_ic_node_alloc;
    // The cleanup and free members call saved_callbacks[1] and [0]. Were those saved after this
    // point, they would hold these same functions, which would then call themselves without end.
    ic->ic_node_cleanup = wyn_ic_node_cleanup;
    ic->ic_node_free = wyn_ic_node_free;
    ic->ic_newassoc = wyn_ic_newassoc;
    ic->ic_vap_pause_nodes = wyn_ic_vap_pause_nodes;
    ic->ic_vap_pause_notify = vap_pause_notify;
    ic->ic_target_node_create = target_node_create;
    ic->ic_target_vap_create = target_vap_create;
    ic->ic_target_cmd35 = target_cmd35;
    ic->ic_target_ic_update = target_ic_update;
    ic->ic_target_vap_remove = target_vap_remove;
    ic->ic_target_node_remove = target_node_remove;
}

ieee80211_node *wyn_ic_node_alloc(ieee80211_node_table *nt, ieee80211vap *vap, BOOLEAN flag)
{
    ieee80211com *ic = nt->nt_ic;
    if (!has_lmac(ic) || !vap)
        return nullptr;
    // One block holds both the upper MAC's node and the glue's fields. wn_node must stay the first
    // member, because wyn_node_of gets back to the record by a plain cast.
    auto *wn = static_cast<wyn_node *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(wyn_node), 0));
    if (!wn)
        return nullptr;
    std::memset(static_cast<void *>(wn), 0, sizeof *wn);
    // The lower MAC is handed the address of the embedded node while its vap and ic are still
    // null; they are filled in once the attach has succeeded.
    wn->wn_handle = dev_of(ic)->sc_ops->node_attach(dev_of(ic)->sc_dev, static_cast<int>(vap->vap_id), &wn->wn_node,
                                                     flag ? 1 : 0);
    if (!wn->wn_handle) {
        OS_MEM_FREE(wn);
        return nullptr;
    }
    wn->wn_node.vap = vap;
    wn->wn_node.ic = ic;
    // Without stage queues the node's frames are simply not staged.
    (void)wyn_amsdu_node_attach(ic, &wn->wn_amsdu);
    return &wn->wn_node;
}

void wyn_ic_node_cleanup(ieee80211_node *ni)
{
    ieee80211com *ic = ni->ic;
    wyn_hw_device *dev = dev_of(ic);
    // The key-cache entry of the node's pairwise key no longer names it.
    const USHORT ix = ni->ucast_key.key_index;
    if (ni->ucast_key.key_valid && ix < WYN_GLUE_KEYIX_MAX) {
        ieee80211_node *owner = nullptr;
        NdisAcquireSpinLock(&dev->keyix_lock);
        // The slot is cleared just when it still names this node; by now the index may belong to
        // another one, whose entry must stay.
        if (dev->keyix_node[ix] == ni) {
            owner = ni;
            dev->keyix_node[ix] = nullptr;
        }
        NdisReleaseSpinLock(&dev->keyix_lock);
        // Drops the reference the table held, after the lock is released, so that whatever the
        // release sets off does not run under the spin lock.
        if (owner)
            ieee80211_free_node(owner);
    }
    if (has_lmac(ic)) {
        dev->sc_ops->node_cleanup(dev->sc_dev, wyn_node_of(ni)->wn_handle);
        dev->sc_ops->node_set_ps_word(dev->sc_dev, wyn_node_of(ni)->wn_handle, 0);
    }
    // The default cleanup runs last, after the lower MAC has let go of its state for the node, and
    // is skipped when none was saved.
    if (auto saved = reinterpret_cast<node_fn>(dev_of(ic)->saved_callbacks[1]))
        saved(ni);
}

void wyn_ic_node_free(ieee80211_node *ni)
{
    ieee80211com *ic = ni->ic;
    // Read ahead, like ic, because the saved callback below frees the record that holds it, while
    // the lower MAC's node is freed after that.
    wyn_dev_node *handle = wyn_node_of(ni)->wn_handle;
    wyn_amsdu_node_detach(ic, &wyn_node_of(ni)->wn_amsdu);
    wyn_glue_mark_node_actions_deleted(dev_of(ic), ni);
    if (auto saved = reinterpret_cast<node_fn>(dev_of(ic)->saved_callbacks[0]))
        saved(ni); // frees the node's memory
    if (has_lmac(ic))
        dev_of(ic)->sc_ops->node_free(dev_of(ic)->sc_dev, handle);
}

void wyn_ic_newassoc(ieee80211_node *ni, int isNew)
{
    ieee80211com *ic = ni->ic;
    ieee80211vap *vap = ni->vap;
    if (has_lmac(ic)) {
        wyn_cb_rate_newassoc(ic, ni, isNew);
        dev_of(ic)->sc_ops->node_update_aggr(dev_of(ic)->sc_dev, wyn_node_of(ni)->wn_handle, isNew,
                                             ieee80211_node_is_uapsd(ni) ? 1 : 0);
    }
    if (!vap || vap->vap_opmode != IEEE80211_M_HOSTAP)
        return;
    if (isNew && !vap->vap_wps_enabled) {
        ni->vendor_param = 0x7FFF;
        // An open BSS: the station's clear key-cache entry.
        constexpr ULONG SECURE = (1u << IEEE80211_AUTH_8021X) | (1u << IEEE80211_AUTH_WPA) |
                                 (1u << IEEE80211_AUTH_RSNA) | (1u << IEEE80211_AUTH_WAPI);
        // authmodes is a mask with one bit per authentication mode. Any of the four modes in
        // SECURE rules the clear entry out, as does a vap without a BSS node.
        if (vap->vap_bss && !(vap->vap_bss->rsn.authmodes & SECURE))
            wyn_node_key_setup(ni);
    }
    // Outside the isNew test, so a reassociating station gets its key index and feedback request
    // too, the index first.
    if (ni->txbf_flags & IEEE80211_TXBF_MODES) {
        ieee80211_txbf_alloc_key_index(ic, ni);
        ieee80211_txbf_request_feedback(ni);
    }
}

int wyn_ic_vap_pause_nodes(ieee80211com *ic, ieee80211vap *vap, int pause)
{
    pause_arg a{vap, pause};
    // Each matching node is paused in the lower MAC first; the firmware then gets a single command
    // naming the vap's BSS node. A null vap pauses all nodes but sends no firmware command.
    ieee80211_iterate_node(ic, pause_node, &a);
    if (vap && vap->vap_bss && has_lmac(ic))
        dev_of(ic)->sc_ops->wmi_node_pause(dev_of(ic)->sc_dev, wyn_node_of(vap->vap_bss)->wn_handle,
                                           pause ? 1u : 0u);
    return 0;
}

// ---- Receive-side tracking ------------------------------------------------------------------------
int wyn_cb_rx_ps_track(ieee80211com *ic, const UCHAR *wh, ULONG len, ULONG keyix, int nolock)
{
    if (!ic || !wh)
        return 0;
    ieee80211_node *ni = rx_node(ic, wh, len, keyix, nolock);
    if (!ni)
        return 0;
    const ULONG flags = wlan_node_flags(ni);
    // Works on one snapshot of the flags. A node inside a service period is left alone, even when
    // the PM bit has changed.
    if (len >= 2 && (flags & IEEE80211_NODE_UAPSD) && !(flags & IEEE80211_NODE_UAPSD_SP)) {
        const bool pm = (wh[1] & 0x10) != 0;
        // A frame that changes the PM bit counts as that change alone: the QoS null that puts a
        // station to sleep does not also trigger a period.
        if (pm != ((flags & IEEE80211_NODE_UAPSD_SLEEP) != 0))
            track_pm(ic, ni, wh);
        else if (is_qos_frame(wh) && len >= TRIGGER_MIN && (flags & IEEE80211_NODE_UAPSD_SLEEP))
            track_trigger(ic, ni, wh, false);
    }
    ieee80211_free_node(ni);
    return 0;
}

int wyn_cb_rx_uapsd_trigger(ieee80211com *ic, const UCHAR *wh, ULONG len, ULONG keyix, int triggerCheck)
{
    if (!ic || !wh)
        return 0;
    ieee80211_node *ni = rx_node(ic, wh, len, keyix, 0);
    if (!ni)
        return 0;
    const ULONG flags = wlan_node_flags(ni);
    if (len >= 2 && (flags & IEEE80211_NODE_UAPSD) && !(flags & IEEE80211_NODE_PAUSED)) {
        // Each call does one job: triggers when triggerCheck is set, otherwise the PM bit, here
        // even inside a service period. The frame type is not tested on this path, so triggerCheck
        // is for frames that carry a QoS control field.
        if (triggerCheck) {
            if ((flags & IEEE80211_NODE_UAPSD_SLEEP) && len >= TRIGGER_MIN)
                track_trigger(ic, ni, wh, true);
        } else {
            track_pm(ic, ni, wh);
        }
    }
    // Gives back the reference rx_node took.
    ieee80211_free_node(ni);
    return 0;
}

void wyn_cb_uapsd_eosp_done(ieee80211_node *ni, wbuf *frame, int keepCount)
{
    // Byte 24 is read below, so a frame must reach the end of the QoS control field.
    if (!ni || !frame || wbuf_get_pktlen(frame) < 26)
        return;
    const UCHAR *wh = wbuf_header(frame);
    // Bit 0x10 of the QoS control field marks the end of the service period; other frames leave
    // the period open.
    if (!is_qos_frame(wh) || !(wh[24] & 0x10))
        return;
    wlan_node_flags_clear(ni, IEEE80211_NODE_UAPSD_SP);
    if (!keepCount)
        InterlockedIncrement(&ni->uapsd_stats[IEEE80211_UAPSD_EOSP]);
}

// ---- Firmware indexes -----------------------------------------------------------------------------
UCHAR wyn_find_tgt_node_index(ieee80211_node *ni)
{
    ieee80211com *ic = ni ? ni->ic : nullptr;
    if (!ic)
        return WYN_TGT_NODE_NONE;
    UCHAR index = WYN_TGT_NODE_NONE;
    bool viaBss = false;
    qfw_os_spin_lock(&ic->ic_target_lock);
    for (const ieee80211_node_target &t : ic->ic_node_target)
        if (t.in_use == 1 && !ieee80211_mac_differs(t.mac, ni->macaddr)) {
            index = t.node_index;
            break;
        }
    ieee80211vap *vap = ni->vap;
    // A node without a record of its own falls back to the index of its vap's BSS node, provided
    // one of the 0xE0 create flags is set.
    if (index == WYN_TGT_NODE_NONE && vap && (vap->vap_create_flags & 0xE0) && vap->vap_bss) {
        for (const ieee80211_node_target &t : ic->ic_node_target)
            if (t.in_use == 1 && !ieee80211_mac_differs(t.mac, vap->vap_bss->macaddr)) {
                index = t.node_index;
                viaBss = true;
                break;
            }
    }
    qfw_os_spin_unlock(&ic->ic_target_lock);
    // viaBss carries the outcome past the unlock, so the message is printed without holding the
    // spin lock.
    if (viaBss)
        wyn_dprintf("%s new found nodeindex(%d) for p2p\n", "wyn_find_tgt_node_index", index);
    return index;
}

UCHAR wyn_cb_tgt_node_index(ieee80211com *, ieee80211_node *ni) { return wyn_find_tgt_node_index(ni); }

UCHAR wyn_cb_tgt_vap_index(ieee80211com *ic, ieee80211_node *ni)
{
    // Null arguments give 0, while a node without a record gives 0xFF. Unlike the node index,
    // there is no fallback to the BSS node.
    if (!ic || !ni)
        return 0;
    UCHAR index = 0xFF;
    qfw_os_spin_lock(&ic->ic_target_lock);
    for (const ieee80211_node_target &t : ic->ic_node_target)
        if (t.in_use == 1 && !ieee80211_mac_differs(t.mac, ni->macaddr)) {
            index = t.vap_index;
            break;
        }
    qfw_os_spin_unlock(&ic->ic_target_lock);
    return index;
}

PVOID wyn_node_handle(ieee80211_node *ni) { return ni ? wyn_node_of(ni)->wn_handle : nullptr; }

ULONG wyn_node_ucast_keyix(ieee80211_node *ni) { return ni ? ni->ucast_key.key_index : IEEE80211_KEYIX_NONE; }

ULONG wyn_node_cipher_hdrlen(ieee80211_node *ni)
{
    // No node, no key or no cipher all mean that no header is added, hence 0.
    if (!ni || ni->ucast_key.key_index == IEEE80211_KEYIX_NONE || !ni->ucast_key.key_cipher)
        return 0;
    return ni->ucast_key.key_cipher->header_len;
}
