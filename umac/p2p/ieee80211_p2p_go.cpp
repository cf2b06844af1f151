// The group owner's frame parts; see the header.
#include "umac/p2p/ieee80211_p2p_go.h"
#include <cstring>
#include "umac/ieee80211.h"
#include "umac/ieee80211_var.h"

// A non-zero port_status wins over the frame's own status code. Otherwise code 0 maps to 0, code 5
// to 3 and other codes to 4, so code 17 with port_status 0 gives 4.
UCHAR wlan_p2p_GO_assoc_p2p_status(USHORT status_code, UCHAR port_status)
{
    if (port_status)
        return port_status;
    if (status_code == 0)
        return 0;
    return status_code == 5 ? 3 : 4;
}

ULONG wlan_p2p_GO_append_assoc_ie(UCHAR *frame, ULONG len, ULONG room, UCHAR status)
{
    // The empty P2P IE takes 6 bytes (element ID, length, three OUI bytes, OUI type). A status
    // attribute adds 4 more: ID, two length bytes and the value.
    const ULONG need = 6 + (status ? 4 : 0);
    // The len > room test must come first, because room - len is unsigned and would wrap.
    // Returning len unchanged tells the caller that nothing was appended.
    if (len > room || room - len < need)
        return len;
    ie_writer w;
    ie_writer_init(&w, frame + len, room - len);
    UCHAR *len_byte = ieee80211_p2p_add_ie_header(&w);
    if (status)
        ieee80211_p2p_add_status_attr(&w, status);
    ie_writer_close_ie(&w, len_byte, nullptr);
    return ie_writer_ok(&w) ? len + ie_writer_len(&w) : len;
}

// Joins the group attributes and the NoA attribute into one run and writes them as P2P IE data.
// The group attributes go in for P2P_GO_IE_BEACON only. The result is the number of bytes written,
// or 0 when there is nothing to write or it does not fit.
ULONG wlan_p2p_GO_compose_p2p_ie(UCHAR *out, ULONG room, ULONG kind, const UCHAR *group_attrs, ULONG group_len,
                                 const UCHAR *noa_attr, ULONG noa_len)
{
    if (group_len == 0 && noa_len == 0)
        return 0;
    const bool with_group = kind == P2P_GO_IE_BEACON && group_len;
    const ULONG total = (with_group ? group_len : 0) + noa_len;
    UCHAR attrs[2 * IEEE80211_P2P_IE_MAX_ATTRS];
    // Both parts share this array, so the limit applies to their sum. On 0,
    // wlan_p2p_GO_build_p2p_ie sets no beacon element at all.
    if (total > sizeof attrs)
        return 0;
    if (with_group)
        std::memcpy(attrs, group_attrs, group_len);
    if (noa_len)
        std::memcpy(attrs + (with_group ? group_len : 0), noa_attr, noa_len);
    ie_writer w;
    ie_writer_init(&w, out, room);
    ieee80211_p2p_write_ies(&w, attrs, total);
    // A writer that ran out of room reports 0, so a cut-off element is not passed on.
    return ie_writer_ok(&w) ? ie_writer_len(&w) : 0;
}

static bool is_p2p_ie(const UCHAR *e)
{
    // The length test stands before the payload bytes because e[5] lies inside the element only
    // when its length is at least 4. The caller must already have checked that the element fits
    // its buffer.
    return e[0] == IEEE80211_ELEMID_VENDOR && e[1] > 3 && e[2] == 0x50 && e[3] == 0x6F && e[4] == 0x9A &&
           e[5] == IEEE80211_P2P_OUI_TYPE;
}

// Sorts the elements into P2P and other ones, keeping their order within each output. Both output
// buffers must hold len bytes, since the whole input may land in one of them. On malformed input
// both lengths stay 0, whatever was copied before the bad element.
int wlan_p2p_GO_split_appie(const UCHAR *ies, ULONG len, UCHAR *p2p, ULONG *p2p_len, UCHAR *other,
                            ULONG *other_len)
{
    ULONG np = 0, no = 0;
    *p2p_len = *other_len = 0;
    for (ULONG at = 0; at < len;) {
        // The first test guards the read of the length byte, the second the element's body. With 5
        // bytes left and a length byte of 4, the element needs 6 and the list is rejected; so is a
        // single trailing byte.
        if (len - at < 2 || len - at < 2u + ies[at + 1])
            return IEEE80211_E_INVAL;
        const ULONG n = 2u + ies[at + 1];
        if (is_p2p_ie(ies + at)) {
            std::memcpy(p2p + np, ies + at, n);
            np += n;
        } else {
            std::memcpy(other + no, ies + at, n);
            no += n;
        }
        at += n;
    }
    *p2p_len = np;
    *other_len = no;
    return 0;
}

namespace {

// A probe request's SSID names this group.
bool wlan_p2p_GO_ssid_match(const UCHAR *ssid, ULONG len, const UCHAR *go_ssid, ULONG go_len)
{
    return len == go_len && (len == 0 || std::memcmp(ssid, go_ssid, len) == 0);
}

} // namespace

// Decides from the probe's SSID element and rate count whether the group answers. An empty SSID is
// answered unless the group is hidden, the 7-byte wildcard is answered even then, and other SSIDs
// must equal the group's own. A missing SSID element or a probe without rates gets no answer.
int wlan_p2p_GO_probe_answered(const UCHAR *ssid_elem, ULONG num_rates, const UCHAR *go_ssid, ULONG go_ssid_len,
                               int hidden)
{
    static const char kWildcard[] = "DIRECT-";
    if (!ssid_elem || num_rates == 0)
        return 0;
    const ULONG n = ssid_elem[1];
    const UCHAR *s = ssid_elem + 2;
    if (hidden && n == 0)
        return 0;
    if (n == 0)
        return 1;
    // sizeof counts the terminating zero, hence the - 1. The length must match exactly, so
    // "DIRECT-ab" is not a wildcard and goes on to the comparison with the group's SSID.
    if (n == sizeof kWildcard - 1 && std::memcmp(s, kWildcard, n) == 0)
        return 1;
    return wlan_p2p_GO_ssid_match(s, n, go_ssid, go_ssid_len) ? 1 : 0;
}

// The P2P requirement is checked before the limit, so a refused non-P2P station is dropped even
// when there is room. A station that already has an AID passes at a full limit and can
// reassociate. With limit 4 and 4 stations a new one is refused; with 3 it passes.
ULONG wlan_p2p_GO_assoc_decision(int has_p2p_ie, int refuse_non_p2p, int has_aid, ULONG assoc_count, ULONG limit)
{
    if (!has_p2p_ie && refuse_non_p2p)
        return P2P_GO_ASSOC_DROP;
    if (!has_aid && assoc_count >= limit)
        return P2P_GO_ASSOC_REFUSE;
    return P2P_GO_ASSOC_PASS;
}

// ---- The group-owner object ------------------------------------------------------------------------
#include <cstdio>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/p2p/ieee80211_p2p_action.h"
#include "umac/p2p/ieee80211_p2p_go_group.h"
#include "umac/p2p/ieee80211_p2p_go_ps.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/resmgr/ieee80211_resmgr_vap.h"

namespace {

constexpr ULONG GO_VAP_FLAGS_OWN_ADDR = IEEE80211_CLONE_P2P_GO;
constexpr UCHAR P2P_ACTION_NOA = 0;
constexpr UCHAR P2P_ACTION_PRESENCE_REQ = 1;
constexpr UCHAR P2P_ACTION_PRESENCE_RESP = 2;
constexpr UCHAR CATEGORY_VENDOR = 127;

// The cast holds only for a vap whose owner was set by wlan_p2p_GO_create. The result is null once
// the owner has been cleared, and both filters then let the frame through.
wlan_p2p_go *go_of(ieee80211vap *vap) { return vap ? static_cast<wlan_p2p_go *>(vap->vap_p2p_owner) : nullptr; }

bool is_group_addr(const UCHAR *a) { return (a[0] & 1) != 0; }

// Copies the callback and its context under the lock so that they belong together, then calls
// after unlocking. The callback can therefore use functions that take go->lock, such as
// wlan_p2p_GO_set_group_attrs, without deadlocking.
void raise_rx(wlan_p2p_go *go, const wlan_p2p_dev_event &ev)
{
    qfw_os_spin_lock(&go->lock);
    wlan_p2p_dev_event_cb cb = go->cb;
    PVOID ctx = go->cb_ctx;
    qfw_os_spin_unlock(&go->lock);
    if (cb)
        cb(ctx, &ev);
}

// Walks the elements until a P2P IE turns up. A truncated element ends the walk and counts as not
// found, unlike in wlan_p2p_GO_split_appie, where it is an error.
bool frame_has_p2p_ie(const UCHAR *ies, ULONG len)
{
    for (ULONG at = 0; at + 2 <= len;) {
        const ULONG n = 2u + ies[at + 1];
        if (n > len - at)
            break;
        if (n >= 6 && is_p2p_ie(ies + at))
            return true;
        at += n;
    }
    return false;
}

// Runs for MLME events without looking at their kind and recomputes the intra-BSS flag of the vap:
// set while stations are associated and intra_bss is on, cleared otherwise.
void wlan_p2p_GO_oppps_cb(ieee80211vap *vap, const ieee80211_mlme_event *, PVOID arg)
{
    auto *go = static_cast<wlan_p2p_go *>(arg);
    qfw_os_spin_lock(&go->lock);
    if (__atomic_load_n(&vap->vap_sta_assoc, __ATOMIC_RELAXED) && go->intra_bss)
        ieee80211_vap_word_or(vap->vap_flags, P2P_GO_VAPF_INTRA_BSS);
    else
        ieee80211_vap_word_and(vap->vap_flags, ~P2P_GO_VAPF_INTRA_BSS);
    qfw_os_spin_unlock(&go->lock);
}

// The link outlives the group owner while a NoA frame is still under way, and whoever drops the
// last reference frees it. Don't call this with l->lock held, since the lock may be destroyed
// here.
void link_release(wlan_p2p_go_link *l)
{
    if (l && InterlockedDecrement(&l->refs) == 0) {
        qfw_os_lock_destroy(&l->lock);
        OS_MEM_FREE(l);
    }
}

// The NoA frame's end, sent or not: the power-save machine applies the
// announced change (its NOA_FRAME_DONE).
void noa_frame_done(ieee80211vap *, wbuf *, PVOID arg, const UCHAR *, const UCHAR *, const UCHAR *,
                    const ieee80211_tx_status *)
{
    auto *l = static_cast<wlan_p2p_go_link *>(arg);
    if (!l)
        return;
    // The lock is held across the post so that detach_link cannot clear l->go in between; deletion
    // waits there before it frees the power-save machine. After detaching, l->go is null and the
    // completion only drops its reference.
    qfw_os_spin_lock(&l->lock);
    if (l->go && l->go->ps)
        wlan_p2p_go_ps_post(l->go->ps, GO_PS_EV_NOA_FRAME_DONE);
    qfw_os_spin_unlock(&l->lock);
    // Must follow the unlock, because the last release destroys the lock and frees the link.
    link_release(l);
}

// Builds a P2P action frame (presence response or NoA) and sends it; a
// given completion runs once, at once when the frame cannot be sent.
int send_p2p_action(wlan_p2p_go *go, const UCHAR *da, UCHAR subtype, UCHAR token, const ieee80211_p2p_noa *noa,
                    ULONG tsf_offset, int with_status, UCHAR status, wbuf_complete_handler done = nullptr,
                    PVOID done_arg = nullptr)
{
    UCHAR body[P2P_GO_ACTION_BODY_MAX];
    ie_writer w;
    ie_writer_init(&w, body, sizeof body);
    // The body starts with the vendor category, OUI, OUI type, subtype and dialog token. The P2P
    // IE with the optional status and the NoA attribute follows.
    ie_writer_put_u8(&w, CATEGORY_VENDOR);
    ie_writer_put_be24(&w, IEEE80211_P2P_OUI);
    ie_writer_put_u8(&w, IEEE80211_P2P_OUI_TYPE);
    ie_writer_put_u8(&w, subtype);
    ie_writer_put_u8(&w, token);
    UCHAR *len_byte = ieee80211_p2p_add_ie_header(&w);
    if (with_status)
        ieee80211_p2p_add_status_attr(&w, status);
    // A null noa still produces a NoA attribute, built from an all-zero schedule.
    ieee80211_p2p_noa none{};
    if (!noa)
        noa = &none;
    UCHAR attr[P2P_GO_NOA_ATTR_MAX];
    const UCHAR *end = ieee80211_p2p_add_noa_attr(attr, noa, tsf_offset);
    // The attribute is built in a buffer of its own and then copied through the writer, so a lack
    // of room in the body shows up in ie_writer_ok below.
    ie_writer_put_bytes(&w, attr, static_cast<ULONG>(end - attr));
    ie_writer_close_ie(&w, len_byte, nullptr);
    const int rc = ie_writer_ok(&w) ? ieee80211_send_mgmt_frame(go->vap, da, go->vap->vap_myaddr, nullptr, body,
                                                                ie_writer_len(&w), done, done_arg)
                                    : IEEE80211_E_INVAL;
    // Covers both a body that did not fit and a failed send. Without this call the link reference
    // taken by wlan_p2p_GO_send_noa_frame would never be released, and the power-save machine
    // would wait for a frame end that does not come.
    if (rc != 0 && done) {
        const ieee80211_tx_status failed{IEEE80211_TX_STATUS_FAILED, 0};
        done(go->vap, nullptr, done_arg, nullptr, nullptr, nullptr, &failed);
    }
    return rc;
}

// Makes the pending IE the current one, pointer and length together under ie_lock, and frees the
// replaced buffer after unlocking. With nothing pending the current IE stays. A pending IE of
// length 0 has a non-null buffer and so replaces the current one with an empty one.
void wlan_p2p_GO_swap_p2p_ie(wlan_p2p_go *go)
{
    UCHAR *old = nullptr;
    qfw_os_spin_lock(&go->ie_lock);
    if (go->pend_ie) {
        old = go->cur_ie;
        go->cur_ie = go->pend_ie;
        go->cur_ie_len = go->pend_ie_len;
        go->pend_ie = nullptr;
        go->pend_ie_len = 0;
    }
    qfw_os_spin_unlock(&go->ie_lock);
    if (old)
        OS_MEM_FREE(old);
}

// Copies len bytes into a new buffer (at least one byte, so that an empty
// IE still counts as set).
UCHAR *dup_bytes(PVOID os, const UCHAR *src, ULONG len)
{
    auto *p = static_cast<UCHAR *>(OS_MEM_ALLOC(os, len ? len : 1, 0));
    if (p && len)
        std::memcpy(p, src, len);
    return p;
}

// Returns 1 when the probe is dealt with here, answered or deliberately ignored, and 0 when the
// SSID rules don't match and normal handling should go on.
int answer_probe(wlan_p2p_go *go, ieee80211_node *ni, const UCHAR *sa, const ieee80211_p2p_parse_result &r)
{
    ieee80211vap *vap = go->vap;
    ieee80211_node *bss = vap->vap_bss;
    const int hidden = (vap->vap_ic_flags & IEEE80211_F_HIDESSID) != 0;
    // The length is capped at IEEE80211_NWID_LEN, so the SSID comparison never reads beyond that
    // many bytes of essid.
    const ULONG ssid_len = bss ? (bss->esslen > IEEE80211_NWID_LEN ? IEEE80211_NWID_LEN : bss->esslen) : 0;
    if (!wlan_p2p_GO_probe_answered(r.ssid, r.num_rates, bss ? bss->essid : nullptr, ssid_len, hidden))
        return 0;
    ieee80211_rateset rs{};
    for (UCHAR i = 0; i < r.num_rates && i < IEEE80211_RATE_MAXSIZE; ++i)
        rs.rs_rates[rs.rs_nrates++] = r.rates[i];
    // A probe whose rates form an 802.11b-only set is consumed without a reply.
    if (ieee80211_is_11b_rateset(vap, &rs))
        return 1;
    // A prober that sent no P2P attributes gets a plain response without the P2P IE.
    if (!r.attrs) {
        ieee80211_send_proberesp(ni, sa, nullptr, 0);
        return 1;
    }
    // The pending IE is taken over just before it is used, so a newly set IE appears from this
    // response on.
    wlan_p2p_GO_swap_p2p_ie(go);
    qfw_os_spin_lock(&go->ie_lock);
    // The response is sent from a private copy because cur_ie may be replaced and freed by another
    // swap once ie_lock is released. If the copy cannot be allocated, ie_len becomes 0 and the
    // response goes out without the IE.
    UCHAR *ie = go->cur_ie_len ? dup_bytes(vap->vap_ic->ic_osdev, go->cur_ie, go->cur_ie_len) : nullptr;
    const ULONG ie_len = ie ? go->cur_ie_len : 0;
    qfw_os_spin_unlock(&go->ie_lock);
    ieee80211_send_proberesp(ni, sa, ie, ie_len);
    if (ie)
        OS_MEM_FREE(ie);
    return 1;
}

// Cuts the link back to the group owner, then drops the reference held since creation. Taking
// l->lock waits for a completion that is using l->go at that moment. A frame still under way keeps
// the link itself alive until its own release.
void detach_link(wlan_p2p_go *go)
{
    wlan_p2p_go_link *l = go->link;
    if (!l)
        return;
    qfw_os_spin_lock(&l->lock);
    l->go = nullptr;
    qfw_os_spin_unlock(&l->lock);
    go->link = nullptr;
    link_release(l);
}

} // namespace

ULONG ieee80211_vap_get_beacon_interval_us(ieee80211vap *vap)
{
    // The beacon interval is kept in time units of 1024 microseconds, so the shift by 10 converts
    // it: 100 becomes 102400. Without a BSS node the result is 0.
    return vap && vap->vap_bss ? static_cast<ULONG>(vap->vap_bss->intval) << 10 : 0;
}

// Returns false and leaves *tbtt untouched when the TSF cannot be read.
bool wlan_p2p_GO_next_tbtt(ieee80211vap *vap, ULONG *tbtt)
{
    ULONGLONG tsf = 0;
    if (!ieee80211_get_tsf64_checked(vap->vap_ic, &tsf))
        return false;
    *tbtt = wlan_p2p_GO_next_tbtt_at(tsf, ieee80211_vap_get_beacon_interval_us(vap));
    return true;
}

void wlan_p2p_GO_resmgr_noa_handler(PVOID arg, ieee80211_resmgr_noa *items, ULONG count)
{
    auto *go = static_cast<wlan_p2p_go *>(arg);
    // The count is bounded by the two fixed arrays below. A count of 0 is valid even with null
    // items.
    if (!go || !go->ps || count > P2P_GO_SCHED_MAX_REQS || (count && !items))
        return;
    wlan_p2p_resmgr_noa_item in[P2P_GO_SCHED_MAX_REQS];
    for (ULONG i = 0; i < count; ++i)
        in[i] = {items[i].count, static_cast<UCHAR>(items[i].kind), items[i].start, items[i].duration,
                 items[i].interval};
    ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS];
    const int n = wlan_p2p_GO_resmgr_items_to_reqs(count, in, reqs);
    // A negative n means the items could not be converted, and the schedule set before stays in
    // force.
    if (n >= 0)
        wlan_p2p_go_ps_set_noa(go->ps, static_cast<ULONG>(n), reqs);
}

// Builds the group owner and its vap, hooks the filters and event handlers in, and returns null on
// failure. A failed step jumps to the label that undoes what was set up before it. A missing
// power-save machine is not fatal: the object is then returned with ps null, which is why other
// functions test go->ps.
wlan_p2p_go *wlan_p2p_GO_create(ieee80211com *ic, const UCHAR *macaddr)
{
    if (!wlan_get_device_param(ic, 22)) {
        wyn_dprintf("%s: Error: P2P unsupported.\n", __func__);
        return nullptr;
    }
    auto *go = static_cast<wlan_p2p_go *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(wlan_p2p_go), 0));
    if (!go)
        return nullptr;
    // The failure path relies on the zeroed object, for instance on resmgr_registered being 0
    // until registration succeeds.
    std::memset(static_cast<void *>(go), 0, sizeof *go);
    go->ic = ic;
    go->link = static_cast<wlan_p2p_go_link *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(wlan_p2p_go_link), 0));
    if (!go->link) {
        OS_MEM_FREE(go);
        return nullptr;
    }
    std::memset(static_cast<void *>(go->link), 0, sizeof *go->link);
    // This first reference belongs to the group owner and is dropped by detach_link.
    go->link->refs = 1;
    qfw_os_spinlock_init(&go->link->lock);
    go->link->go = go;
    qfw_os_spinlock_init(&go->lock);
    qfw_os_spinlock_init(&go->ie_lock);
    // Without a given address, IEEE80211_CLONE_NOADDR is added to the creation flags.
    go->vap = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 1,
                              macaddr ? GO_VAP_FLAGS_OWN_ADDR : (GO_VAP_FLAGS_OWN_ADDR | IEEE80211_CLONE_NOADDR),
                              macaddr);
    if (!go->vap)
        goto fail_obj;
    // The device's operating mode counts a group owner apart from a plain
    // access point.
    ieee80211_vap_word_or(go->vap->vap_state_flags, IEEE80211_VAP_STATE_P2P);
    go->intra_bss = 1;
    go->app_ie = wlan_mlme_app_ie_create(go->vap);
    if (!go->app_ie)
        goto fail_vap;
    // The owner is set before the filters, which find the group owner through the vap and ignore
    // frames while there is none.
    wlan_vap_set_owner(go->vap, go);
    wlan_vap_set_input_filter(go->vap, wlan_p2p_GO_input_filter);
    wlan_vap_set_output_filter(go->vap, wlan_p2p_GO_output_filter);
    wlan_p2p_set_rates(go->vap);
    wlan_set_param(go->vap, 76, 1);
    wlan_set_param(go->vap, 62, 12);
    wlan_set_param(go->vap, 11, 6000);
    wlan_vap_set_p2p_flag(go->vap);

    go->ps = wlan_p2p_go_ps_create(ic->ic_osdev, go);
    if (!go->ps) {
        wlan_vap_clear_p2p_flag(go->vap);
    } else if (ic->ic_resmgr &&
               ieee80211_resmgr_register_noa_event_handler(ic->ic_resmgr, go->vap, wlan_p2p_GO_resmgr_noa_handler, go) == 0) {
        // Remembered so that the failure path and wlan_p2p_GO_delete unregister the handler only
        // if it was registered.
        go->resmgr_registered = 1;
        if (ic->ic_p2p_go_notices)
            ieee80211_vap_word_or(go->vap->vap_flags, P2P_GO_VAPF_ABSENCE_NOTICE);
        else
            ieee80211_vap_word_and(go->vap->vap_flags, ~P2P_GO_VAPF_ABSENCE_NOTICE);
    }
    if (wlan_mlme_register_event_handler(go->vap, wlan_p2p_GO_oppps_cb, go) != 0)
        goto fail_ps;
    wlan_p2p_GO_build_p2p_ie(go);
    go->client_limit = P2P_GO_CLIENT_LIMIT_NONE;
    return go;

// The labels fall through, from the latest step back to the earliest.
fail_ps:
    if (go->resmgr_registered)
        ieee80211_resmgr_unregister_noa_event_handler(ic->ic_resmgr, go->vap, wlan_p2p_GO_resmgr_noa_handler, go);
    wlan_p2p_go_ps_delete(go->ps);
    go->ps = nullptr;
    wlan_mlme_app_ie_delete(go->app_ie);
fail_vap:
    wlan_vap_set_input_filter(go->vap, nullptr);
    wlan_vap_set_output_filter(go->vap, nullptr);
    wlan_vap_set_owner(go->vap, nullptr);
    wlan_vap_delete(go->vap);
fail_obj:
    detach_link(go);
    qfw_os_lock_destroy(&go->ie_lock);
    qfw_os_lock_destroy(&go->lock);
    OS_MEM_FREE(go);
    return nullptr;
}

// Stops the sources of callbacks first (MLME events, resource manager, NoA completions), then
// deletes the power-save machine and the vap, and frees the buffers and the object last. The
// handlers carry go as their argument, so they must be gone before it is freed. A null go is
// accepted.
int wlan_p2p_GO_delete(wlan_p2p_go *go)
{
    if (!go)
        return 0;
    wlan_p2p_GO_group_delete(go);
    wlan_mlme_unregister_event_handler(go->vap, wlan_p2p_GO_oppps_cb, go);
    if (go->resmgr_registered)
        ieee80211_resmgr_unregister_noa_event_handler(go->ic->ic_resmgr, go->vap, wlan_p2p_GO_resmgr_noa_handler, go);
    // A NoA frame still under way reaches nothing once deletion began.
    detach_link(go);
    wlan_p2p_go_ps *ps = go->ps;
    wlan_p2p_go_ps_delete(ps);
    go->ps = nullptr;
    wlan_mlme_app_ie_delete(go->app_ie);
    wlan_vap_set_input_filter(go->vap, nullptr);
    wlan_vap_set_output_filter(go->vap, nullptr);
    wlan_vap_set_owner(go->vap, nullptr);
    wlan_vap_delete(go->vap);
    if (go->cur_ie)
        OS_MEM_FREE(go->cur_ie);
    if (go->pend_ie)
        OS_MEM_FREE(go->pend_ie);
    if (go->group_attrs)
        OS_MEM_FREE(go->group_attrs);
    qfw_os_lock_destroy(&go->ie_lock);
    qfw_os_lock_destroy(&go->lock);
    OS_MEM_FREE(go);
    return 0;
}

NTSTATUS wlan_p2p_GO_set_event_callback(wlan_p2p_go *go, PVOID ctx, wlan_p2p_dev_event_cb cb)
{
    qfw_os_spin_lock(&go->lock);
    // A different callback is refused while one is set; the owner must clear it with null first.
    // Setting the same callback again with a new context is allowed.
    if (cb && go->cb && go->cb != cb) {
        qfw_os_spin_unlock(&go->lock);
        return STATUS_INVALID_PARAMETER;
    }
    go->cb = cb;
    go->cb_ctx = ctx;
    // The input filter copies req_ctx into its events, so they carry 0 after a change of callback.
    go->req_ctx = 0;
    qfw_os_spin_unlock(&go->lock);
    return STATUS_SUCCESS;
}

// Stores a copy, so the caller keeps its own buffer. An earlier pending IE that was not yet taken
// over is discarded. The new one goes into use at the next swap in answer_probe.
int wlan_p2p_GO_set_pending_ie(wlan_p2p_go *go, const UCHAR *ie, ULONG len)
{
    UCHAR *copy = dup_bytes(go->ic->ic_osdev, ie, len);
    if (!copy)
        return IEEE80211_E_NOMEM;
    qfw_os_spin_lock(&go->ie_lock);
    UCHAR *old = go->pend_ie;
    go->pend_ie = copy;
    go->pend_ie_len = static_cast<USHORT>(len);
    qfw_os_spin_unlock(&go->ie_lock);
    if (old)
        OS_MEM_FREE(old);
    return 0;
}

// Splits the caller's elements: the non-P2P ones go to the MLME for this frame type, while the P2P
// ones become the pending IE that answer_probe later swaps in.
int wlan_p2p_GO_set_appie(wlan_p2p_go *go, ULONG frame_type, const UCHAR *ies, ULONG len)
{
    if (frame_type != IEEE80211_FRAME_INDEX_PROBE_RESP && frame_type != IEEE80211_FRAME_INDEX_ASSOC_RESP)
        return IEEE80211_E_INVAL;
    // Lengths are stored as USHORT, which sets the 0xFFFF bound.
    if (len > 0xFFFF || (len && !ies))
        return IEEE80211_E_INVAL;
    PVOID os = go->ic->ic_osdev;
    // Each buffer has room for the whole input, because all elements may be of one sort. An empty
    // input still allocates one byte, so that p2p is non-null and an empty IE can replace the
    // current one.
    UCHAR *p2p = static_cast<UCHAR *>(OS_MEM_ALLOC(os, len ? len : 1, 0));
    UCHAR *other = static_cast<UCHAR *>(OS_MEM_ALLOC(os, len ? len : 1, 0));
    if (!p2p || !other) {
        if (p2p)
            OS_MEM_FREE(p2p);
        if (other)
            OS_MEM_FREE(other);
        return IEEE80211_E_NOMEM;
    }
    ULONG p2p_len = 0, other_len = 0;
    if (wlan_p2p_GO_split_appie(ies, len, p2p, &p2p_len, other, &other_len) != 0) {
        wyn_dprintf("%s: invalid ie setup by os shim\n", __func__);
        OS_MEM_FREE(p2p);
        OS_MEM_FREE(other);
        return IEEE80211_E_INVAL;
    }
    const int rc = static_cast<int>(
        wlan_mlme_set_optie(go->vap, frame_type, other_len ? other : nullptr, static_cast<USHORT>(other_len)));
    OS_MEM_FREE(other);
    qfw_os_spin_lock(&go->ie_lock);
    UCHAR *old = go->pend_ie;
    // Ownership of p2p passes to the group owner here, so it is not freed in this function. This
    // happens even when the MLME call above failed; rc reports that call alone.
    go->pend_ie = p2p;
    go->pend_ie_len = static_cast<USHORT>(p2p_len);
    qfw_os_spin_unlock(&go->ie_lock);
    if (old)
        OS_MEM_FREE(old);
    return rc;
}

int wlan_p2p_GO_set_noa(wlan_p2p_go *go, ULONG count, const wlan_p2p_noa_item *items)
{
    if (!go->ps || (count && !items))
        return IEEE80211_E_INVAL;
    // Absences start from the next TBTT: without the TSF the schedule set
    // before stays.
    ULONG next = 0;
    if (!wlan_p2p_GO_next_tbtt(go->vap, &next))
        return IEEE80211_E_NOTAVAIL;
    ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS];
    const ULONG n = wlan_p2p_GO_noa_items_to_reqs(count, items, ieee80211_vap_get_beacon_interval_us(go->vap), next,
                                                  reqs);
    return wlan_p2p_go_ps_set_noa(go->ps, n, reqs);
}

// Reports the schedule from the last attribute stored by wlan_p2p_GO_refresh_noa_ie, copied under
// the lock, instead of asking the power-save machine.
int wlan_p2p_GO_get_noa(wlan_p2p_go *go, wlan_p2p_noa_report *report)
{
    UCHAR attr[P2P_GO_NOA_ATTR_MAX];
    qfw_os_spin_lock(&go->lock);
    const ULONG len = go->noa_len;
    std::memcpy(attr, go->noa_attr, len);
    qfw_os_spin_unlock(&go->lock);
    // The attribute has 3 header bytes, an index byte and a CTWindow byte, so fewer than 5 means
    // no attribute is set. That gives an empty report and success.
    if (len < 5) {
        wlan_p2p_noa_fill_report(nullptr, 0, report);
        return 0;
    }
    ieee80211_p2p_noa noa{};
    // Skips the attribute ID and length. Each descriptor takes 13 bytes, so a length of 31 gives
    // (31 - 5) / 13 = 2 descriptors.
    ieee80211_p2p_parse_noa(attr + 3, static_cast<UCHAR>((len - 5) / 13), &noa);
    ULONG tsf = 0;
    // Without the TSF the report is left unfilled.
    if (!ieee80211_get_tsf32_checked(go->ic, &tsf))
        return IEEE80211_E_NOTAVAIL;
    wlan_p2p_noa_fill_report(&noa, tsf, report);
    return 0;
}

int wlan_p2p_GO_set_param(wlan_p2p_go *go, ULONG type, ULONG value)
{
    switch (type) {
    case P2P_GO_PARAM_CTWINDOW:
    case P2P_GO_PARAM_OPPPS:
        return go->ps ? wlan_p2p_go_ps_set_param(go->ps, type, value) : IEEE80211_E_INVAL;
    case P2P_GO_PARAM_INTRA_BSS:
        // Applied to the vap at once, whether or not stations are associated. Later MLME events
        // recompute the flag in wlan_p2p_GO_oppps_cb.
        go->intra_bss = value != 0;
        if (go->intra_bss)
            ieee80211_vap_word_or(go->vap->vap_flags, P2P_GO_VAPF_INTRA_BSS);
        else
            ieee80211_vap_word_and(go->vap->vap_flags, ~P2P_GO_VAPF_INTRA_BSS);
        return 0;
    case P2P_GO_PARAM_REFUSE_NON_P2P:
        go->refuse_non_p2p = value != 0;
        return 0;
    case P2P_GO_PARAM_CLIENT_LIMIT:
        go->client_limit = static_cast<USHORT>(value);
        return 0;
    default:
        // Types not handled above belong to the group part, which decides whether they are valid.
        return wlan_p2p_GO_group_set_param(go, type, value);
    }
}

int wlan_p2p_GO_set_group_param(wlan_p2p_go *go, ULONG type, UCHAR *data, ULONG len)
{
    return wlan_p2p_GO_group_set_data(go, type, data, len);
}

// Replaces the group attributes carried in beacons with a copy of attrs; a len of 0 removes them.
int wlan_p2p_GO_set_group_attrs(wlan_p2p_go *go, const UCHAR *attrs, ULONG len)
{
    UCHAR *copy = nullptr;
    if (len) {
        if (len > 2 * IEEE80211_P2P_IE_MAX_ATTRS || !attrs)
            return IEEE80211_E_INVAL;
        copy = dup_bytes(go->ic->ic_osdev, attrs, len);
        if (!copy)
            return IEEE80211_E_NOMEM;
    }
    qfw_os_spin_lock(&go->lock);
    UCHAR *old = go->group_attrs;
    go->group_attrs = copy;
    go->group_len = static_cast<USHORT>(len);
    qfw_os_spin_unlock(&go->lock);
    if (old)
        OS_MEM_FREE(old);
    // Called after the unlock because it takes go->lock itself.
    wlan_p2p_GO_build_p2p_ie(go);
    return 0;
}

void wlan_p2p_GO_refresh_noa_ie(wlan_p2p_go *go, const ieee80211_p2p_noa *noa, ULONG tsf_offset)
{
    qfw_os_spin_lock(&go->lock);
    // A schedule with no descriptors and a zero CTWindow/OppPS byte is the same as none: the
    // length becomes 0 and the attribute disappears from beacons and probe responses.
    if (!noa || (noa->ctwindow_oppps == 0 && noa->count == 0)) {
        go->noa_len = 0;
    } else {
        const UCHAR *end = ieee80211_p2p_add_noa_attr(go->noa_attr, noa, tsf_offset);
        go->noa_len = static_cast<USHORT>(end - go->noa_attr);
    }
    qfw_os_spin_unlock(&go->lock);
    wlan_p2p_GO_build_p2p_ie(go);
}

// Recomputes the beacon's P2P IE from the stored group and NoA attributes, or removes it when
// there is nothing to announce.
void wlan_p2p_GO_build_p2p_ie(wlan_p2p_go *go)
{
    UCHAR buf[2 * IEEE80211_P2P_IE_MAX_ATTRS + P2P_GO_NOA_ATTR_MAX + 18];
    qfw_os_spin_lock(&go->lock);
    const ULONG n = wlan_p2p_GO_compose_p2p_ie(buf, sizeof buf, P2P_GO_IE_BEACON, go->group_attrs, go->group_len,
                                               go->noa_attr, go->noa_len);
    // Set while go->lock is still held, so that of two concurrent rebuilds the one composed last
    // is also the one stored last.
    wlan_mlme_app_ie_set(go->app_ie, IEEE80211_FRAME_INDEX_BEACON, n ? buf : nullptr, static_cast<USHORT>(n));
    qfw_os_spin_unlock(&go->lock);
}

// Extends outgoing management frames in place: association responses to P2P clients get a P2P IE,
// and probe responses that already have one get the NoA. It returns 0 in every case, so a frame is
// never held back, even when an addition does not fit.
int wlan_p2p_GO_output_filter(ieee80211vap *vap, wbuf *frame)
{
    wlan_p2p_go *go = go_of(vap);
    if (!go || !frame)
        return 0;
    UCHAR *wh = wbuf_header(frame);
    const ULONG len = wbuf_get_pktlen(frame);
    // Type bits of 0 in the frame control byte mark a management frame; 24 bytes is its header.
    if (len < 24 || (wh[0] & 0x0C) != 0)
        return 0;
    const ULONG subtype = wh[0] & 0xF0;
    // 0x10 is an association response and 0x30 a reassociation response.
    if (subtype == 0x10 || subtype == 0x30) {
        ieee80211_node *ni = wbuf_get_node(frame);
        if (!ni || !ni->p2p_client || len < 24 + 6)
            return 0;
        // The body starts with the two capability bytes, so the status code sits at 26 and 27, low
        // byte first: 0x11 0x00 reads as 17. The length check above covers both.
        const USHORT code = static_cast<USHORT>(wh[26] | wh[27] << 8);
        const UCHAR status = wlan_p2p_GO_assoc_p2p_status(code, ni->p2p_status);
        // Must agree with the size computed in wlan_p2p_GO_append_assoc_ie, since the frame is
        // grown by this amount before the IE is written.
        const ULONG need = 6 + (status ? 4 : 0);
        if (wbuf_tailroom(frame) < need || !wbuf_append(frame, need))
            return 0;
        // The header is fetched again after the append, and len is still the old length, so the IE
        // lands in the newly added bytes.
        wlan_p2p_GO_append_assoc_ie(wbuf_header(frame), len, len + need, status);
        return 0;
    }
    // A probe response has 12 fixed bytes after the header (timestamp, interval, capability), so
    // its elements start at 36.
    if (subtype == 0x50 && len > 36 && frame_has_p2p_ie(wh + 36, len - 36)) {
        UCHAR ie[P2P_GO_NOA_ATTR_MAX + 6];
        qfw_os_spin_lock(&go->lock);
        // The group attributes are left out here. With no NoA set the result is 0 and the frame
        // stays as it is.
        const ULONG n = wlan_p2p_GO_compose_p2p_ie(ie, sizeof ie, P2P_GO_IE_PROBE_RESP, nullptr, 0, go->noa_attr,
                                                   go->noa_len);
        qfw_os_spin_unlock(&go->lock);
        if (n && wbuf_tailroom(frame) >= n) {
            UCHAR *p = wbuf_append(frame, n);
            if (p)
                std::memcpy(p, ie, n);
        }
    }
    return 0;
}

int wlan_p2p_GO_send_presence_resp(wlan_p2p_go *go, const UCHAR *da, UCHAR token, const ieee80211_p2p_noa *noa,
                                   ULONG tsf_offset, UCHAR status)
{
    return send_p2p_action(go, da, P2P_ACTION_PRESENCE_RESP, token, noa, tsf_offset, 1, status);
}

int wlan_p2p_GO_send_noa_frame(wlan_p2p_go *go, const ieee80211_p2p_noa *noa, ULONG tsf_offset)
{
    static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    wlan_p2p_go_link *l = go->link;
    // The reference for noa_frame_done is taken before sending, because the completion may already
    // run inside the call below.
    if (l)
        InterlockedIncrement(&l->refs);
    return send_p2p_action(go, bcast, P2P_ACTION_NOA, 0, noa, tsf_offset, 0, 0, l ? noa_frame_done : nullptr, l);
}

// Sorts received management frames for the group owner. A result of 1 means the frame is consumed,
// 0 that normal handling goes on. Action frames and on-channel probe requests are also raised to
// the owner, and association requests pass through the P2P admission rules.
int wlan_p2p_GO_input_filter(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    wlan_p2p_go *go = go_of(vap);
    if (!go || !frame || !ieee80211_vap_is_ready(vap))
        return 0;
    ieee80211com *ic = vap->vap_ic;
    const UCHAR *wh = wbuf_header(frame);
    const ULONG len = wbuf_get_pktlen(frame);
    // Accepts frames sent to a group address or to this vap. The current channel must exist
    // because its frequency and flags are read below.
    if (len < 24 || (!is_group_addr(wh + 4) && std::memcmp(wh + 4, vap->vap_myaddr, 6) != 0) || !ic->ic_curchan)
        return 0;
    ieee80211_channel *own = ieee80211_node_get_chan(ni);
    ieee80211_channel *cur = ic->ic_curchan;
    const UCHAR *ies = ieee80211_get_mgmt_ies(frame, subtype);
    // Action frames may have no element list, so a null pointer is accepted for them alone.
    if (!ies && subtype != 0xD0)
        return 0;
    const ULONG ies_len = ies ? static_cast<ULONG>(wh + len - ies) : 0;

    wlan_p2p_dev_event ev{};
    ev.kind = P2P_DEV_EVENT_RX_FRAME;
    ev.frame = wh;
    ev.frame_len = len;
    ev.freq = cur->chan_freq;
    ev.chan_flags = cur->chan_flags;
    ev.subtype = static_cast<USHORT>(subtype);
    ev.ies = ies;
    ev.ies_len = ies_len;
    ev.ta = wh + 10;
    ev.rssi = rs ? rs->rxs_rssi : 0;
    ev.buf = frame;
    qfw_os_spin_lock(&go->lock);
    ev.req_ctx = go->req_ctx;
    qfw_os_spin_unlock(&go->lock);

    if (subtype == 0xD0) {
        // Presence requests are answered only when sent to this vap's own address, not to a group
        // address.
        if (ic->ic_p2p_enabled && std::memcmp(wh + 4, vap->vap_myaddr, 6) == 0) {
            UCHAR sub = 0, token = 0;
            const UCHAR *aies = nullptr;
            ULONG aies_len = 0;
            if (ieee80211_p2p_is_p2p_action(wh, len, &sub, &aies, &aies_len, &token) && aies &&
                sub == P2P_ACTION_PRESENCE_REQ) {
                ieee80211_p2p_parse_result r;
                std::memset(static_cast<void *>(&r), 0, sizeof r);
                // The result is zeroed before parsing and freed whether or not parsing succeeded.
                // A request without P2P attributes gets no reply.
                if (ieee80211_p2p_parse_ies(ic->ic_osdev, ic, aies, aies_len, &r) == 0 && r.attrs) {
                    ieee80211_p2p_noa noa{};
                    ULONG offset = 0;
                    // Without a power-save machine the reply carries the zeroed schedule.
                    if (go->ps)
                        wlan_p2p_go_ps_get_noa(go->ps, &noa, &offset);
                    wlan_p2p_GO_send_presence_resp(go, wh + 10, token, &noa, offset, 0);
                }
                ieee80211_p2p_parse_result_free(&r);
            }
        }
        UCHAR pa_sub = 0, pa_token = 0;
        // Public action frames pass through the duplicate cache, so a repeat it recognises is not
        // raised again. Other action frames skip the cache and are raised directly.
        if (!ieee80211_p2p_is_public_action(wh, len, &pa_sub, &pa_token) ||
            ieee80211_p2p_dup_check(ic->ic_osdev, go->dup_cache, wh, pa_sub, pa_token))
            raise_rx(go, ev);
        return 0;
    }
    // 0x00 is an association request, 0x20 a reassociation request and 0x40 a probe request; other
    // subtypes are left to normal handling.
    if (subtype != 0x00 && subtype != 0x20 && subtype != 0x40)
        return 0;
    // Requests heard while the radio is on another channel are swallowed, so the group does not
    // answer there. Action frames have already been handled above and are not affected.
    if (!own || cur->chan_freq != own->chan_freq)
        return 1;
    ieee80211_p2p_parse_result r;
    std::memset(static_cast<void *>(&r), 0, sizeof r);
    if (ieee80211_p2p_parse_ies(ic->ic_osdev, ic, ies, ies_len, &r) != 0) {
        ieee80211_p2p_parse_result_free(&r);
        return 0;
    }
    int consumed = 0;
    if ((subtype == 0x00 || subtype == 0x20) && ni == vap->vap_bss) {
        // A station the access point does not know yet: its own handling refuses it.
    } else if (subtype == 0x00 || subtype == 0x20) {
        // Must be set before a response is sent, because the output filter reads it to decide
        // whether the association response gets a P2P IE.
        ni->p2p_client = r.attrs ? 1 : 0;
        const ULONG d = wlan_p2p_GO_assoc_decision(r.attrs != nullptr, go->refuse_non_p2p != 0, ni->associd != 0,
                                                   __atomic_load_n(&vap->vap_sta_assoc, __ATOMIC_RELAXED), go->client_limit);
        if (d == P2P_GO_ASSOC_DROP) {
            // Dropped silently: consumed, with no response sent.
            consumed = 1;
        } else if (d == P2P_GO_ASSOC_REFUSE) {
            ieee80211_send_assocresp(ni, subtype == 0x20, P2P_GO_ASSOC_FULL_STATUS);
            consumed = 1;
        }
    } else {
        // Raised before the answer is decided, so the owner also sees probes that get no reply.
        raise_rx(go, ev);
        consumed = answer_probe(go, ni, wh + 10, r);
    }
    // Freed only now, since answer_probe still reads the SSID and rates from the result.
    ieee80211_p2p_parse_result_free(&r);
    return consumed;
}
