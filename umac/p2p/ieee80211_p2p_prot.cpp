// The Wi-Fi Direct protocol object: creation and deletion, the port's
// calls, the probe elements, the scan control and the two event routines
// through which the scanner and the P2P device reach the machine.
#include <cstdio>
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_country.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_var.h"
#include "umac/p2p/ieee80211_p2p_action.h"

namespace {

// The probe-response element set: every attribute of the device with up
// to 255 secondary device types, split over vendor elements.
constexpr ULONG P2P_PROBERESP_IE_ROOM = 2400;

// Clears bits 0 and 1 and keeps the others: 0x0007 becomes 0x0004. The atomic operation keeps a
// concurrent change of another bit in the same word from being lost.
void clear_mode_bits(ieee80211com *ic) { __atomic_and_fetch(&ic->ic_p2p_disc_mode, static_cast<USHORT>(~3u), __ATOMIC_ACQ_REL); }

bool has_5g(ieee80211com *ic)
{
    for (int i = 0; i < ic->ic_nchans; ++i)
        if (ic->ic_channels[i].chan_flags & IEEE80211_CHAN_5GHZ)
            return true;
    return false;
}

// Attributes staged apart, then written as as many P2P elements as they need.
struct stage {
    // 255 secondary device types of 8 bytes take 2040 of the 2400 bytes, which leaves 360 for
    // everything else.
    UCHAR buf[P2P_PROBERESP_IE_ROOM];
    // Holds pointers into buf of this same object. A copied stage would still write into the
    // original's buffer, so pass it by reference.
    ie_writer w;
    stage() { ie_writer_init(&w, buf, sizeof buf); }
};

// Splits the staged attributes over elements. They are staged first because the split depends on
// their total length: 600 bytes need three elements at 251 bytes each. Either buffer running over
// gives STATUS_BUFFER_OVERFLOW, and *out_len is set only on success.
NTSTATUS write_elements(const stage &s, UCHAR *out, ULONG size, ULONG *out_len)
{
    if (!ie_writer_ok(&s.w))
        return STATUS_BUFFER_OVERFLOW;
    ie_writer w;
    ie_writer_init(&w, out, size);
    ieee80211_p2p_write_ies(&w, s.buf, ie_writer_len(&s.w));
    if (!ie_writer_ok(&w))
        return STATUS_BUFFER_OVERFLOW;
    *out_len = ie_writer_len(&w);
    return STATUS_SUCCESS;
}

// Releases what wlan_p2p_prot_create has set up, newest first. The number says how many steps had
// succeeded: 1 machine, 2 element set, 3 scan handler, 4 device callback, 5 requestor, 6 timers;
// each test lets the lower ones run too. The device and the three locks must exist even for 0. A
// new setup step needs its own number here and at the calls that follow it.
void undo_create(wlan_p2p_prot *prot, int stage)
{
    if (stage >= 6)
        wlan_p2p_prot_timers_free(prot);
    if (stage >= 5)
        wlan_scan_clear_requestor_id(prot->vap, prot->requestor);
    if (stage >= 4)
        wlan_p2p_set_event_callback(prot->device, nullptr, nullptr);
    if (stage >= 3 && prot->event_registered)
        wlan_scan_unregister_event_handler(prot->vap, wlan_p2p_prot_scan_event_cb, prot);
    if (stage >= 2 && prot->app_ie)
        wlan_mlme_app_ie_delete(prot->app_ie);
    if (stage >= 1)
        wlan_p2p_prot_sm_delete(prot);
    wlan_p2p_delete(prot->device);
    qfw_os_lock_destroy(&prot->filt_lock);
    qfw_os_lock_destroy(&prot->post_lock);
    qfw_os_lock_destroy(&prot->lock);
    OS_MEM_FREE(prot);
}

} // namespace

// ---- Creation and deletion -------------------------------------------------------------------------
wlan_p2p_prot *wlan_p2p_prot_create(ieee80211com *ic, const wlan_p2p_dev_params *params, PVOID cb_ctx,
                                    wlan_p2p_prot_callback cb)
{
    if (!wlan_get_device_param(ic, 22)) {
        wyn_dprintf("%s: Error: P2P unsupported.\n", __func__);
        return nullptr;
    }
    if (!cb) {
        wyn_dprintf("%s: Error: No event handler callback parameter.\n", __func__);
        return nullptr;
    }
    auto *prot = static_cast<wlan_p2p_prot *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(wlan_p2p_prot), 0));
    if (!prot) {
        wyn_dprintf("%s p2p protocol device allocation failed\n", __func__);
        return nullptr;
    }
    // The zero fill matters later: deletion tests sec_dev_types and probereq_ie for null, and the
    // scan channel count starts from 0.
    std::memset(static_cast<void *>(prot), 0, sizeof *prot);
    prot->os = ic->ic_osdev;
    prot->ic = ic;
    qfw_os_spinlock_init(&prot->lock);
    qfw_os_spinlock_init(&prot->post_lock);
    qfw_os_spinlock_init(&prot->filt_lock);
    // A notification event stays signalled until it is reset, so a wait that begins after the
    // signal still returns.
    KeInitializeEvent(&prot->detach_done, NotificationEvent, FALSE);
    prot->device = wlan_p2p_create(ic, params);
    // A device without a vap is of no use, as everything below works through it. The release is
    // written out here because undo_create deletes the device without testing for null.
    if (!prot->device || !prot->device->vap) {
        wyn_dprintf("%s p2p device creation failed\n", __func__);
        if (prot->device)
            wlan_p2p_delete(prot->device);
        qfw_os_lock_destroy(&prot->filt_lock);
        qfw_os_lock_destroy(&prot->post_lock);
        qfw_os_lock_destroy(&prot->lock);
        OS_MEM_FREE(prot);
        return nullptr;
    }
    prot->vap = prot->device->vap;
    prot->cb = cb;
    prot->cb_ctx = cb_ctx;
    // Bits left in the shared ic by an earlier object must not carry over into this one.
    clear_mode_bits(ic);
    prot->scan.vap = prot->vap;
    prot->cur_peer_freq = 0;
    prot->scan.chan_req_id = 0;
    prot->scan.cancelled_req_id = P2P_NO_REQ_ID;

    if (wlan_p2p_prot_sm_create(prot) != 0) {
        undo_create(prot, 0);
        return nullptr;
    }
    prot->app_ie = wlan_mlme_app_ie_create(prot->vap);
    if (!prot->app_ie) {
        undo_create(prot, 1);
        return nullptr;
    }
    prot->event_registered = wlan_scan_register_event_handler(prot->vap, wlan_p2p_prot_scan_event_cb, prot) == 0;
    if (!prot->event_registered) {
        undo_create(prot, 2);
        return nullptr;
    }
    if (wlan_p2p_set_event_callback(prot->device, prot, wlan_p2p_prot_device_event_cb) != STATUS_SUCCESS) {
        undo_create(prot, 3);
        return nullptr;
    }
    if (wlan_scan_get_requestor_id(prot->vap, "P2P_PROT", &prot->requestor) != 0) {
        undo_create(prot, 4);
        return nullptr;
    }
    wlan_p2p_prot_timers_init(prot);
    std::memset(prot->group_chan, 0, sizeof prot->group_chan);
    prot->listen_rand_min = 1;
    prot->listen_rand_max = 3;

    wlan_p2p_scan_ctl &sc = prot->scan;
    sc.social[0] = 1;
    sc.social[1] = 6;
    sc.social[2] = 11;
    // Listening is limited to the social channels: a configured 3 becomes 11, in the shared ic as
    // well.
    if (ic->ic_p2p_listen_chan != 1 && ic->ic_p2p_listen_chan != 6 && ic->ic_p2p_listen_chan != 11)
        ic->ic_p2p_listen_chan = 11;
    prot->listen_chan_obj = ieee80211_find_dot11_channel(ic, ic->ic_p2p_listen_chan, 0);
    if (!prot->listen_chan_obj) {
        undo_create(prot, 6);
        return nullptr;
    }
    wlan_p2p_country_string(ic, prot->country);
    wlan_p2p_prot_build_chan_list(prot);
    // Flattens the class entries into one list of channel numbers for the scanner. A number can
    // stand under several classes, such as 36 in 115 and 116, and is scanned once.
    for (ULONG i = 0; i < prot->chan_list.count; ++i) {
        const ieee80211_p2p_chan_list_entry &e = prot->chan_list.entry[i];
        for (ULONG j = 0; j < e.count && sc.chan_count < IEEE80211_SCAN_MAX_CHANNELS; ++j) {
            bool dup = false;
            for (ULONG k = 0; k < sc.chan_count && !dup; ++k)
                dup = sc.chans[k] == e.chans[j];
            if (!dup)
                sc.chans[sc.chan_count++] = e.chans[j];
        }
    }
    // The configured pair must be in the list as a pair: the right channel under another class
    // also falls back to class 81, channel 11. This needs the list built above.
    if (!wlan_p2p_chan_list_has(&prot->chan_list, ic->ic_p2p_op_class, ic->ic_p2p_op_chan)) {
        ic->ic_p2p_op_chan = 11;
        ic->ic_p2p_op_class = 81;
    }
    // Class 81 fits because the listen channel is 1, 6 or 11 by now.
    prot->listen_class = 81;
    prot->listen_chan = ic->ic_p2p_listen_chan;
    prot->op_class = ic->ic_p2p_op_class;
    prot->op_chan = ic->ic_p2p_op_chan;
    prot->avail_interval = 0;
    // Scans are started under this number, and wlan_p2p_prot_scan_event_cb drops events that carry
    // another one.
    sc.requestor = prot->requestor;
    // Posted last, since the machine may use the object as soon as it handles the event.
    wlan_p2p_prot_post(prot, P2P_EV_DISC_START, nullptr);
    return prot;
}

// Waits until the machine has handled the detach event, so a call from the machine's own queue
// would wait for itself. Null is accepted and does nothing.
int wlan_p2p_prot_delete(wlan_p2p_prot *prot)
{
    if (!prot)
        return 0;
    clear_mode_bits(prot->ic);
    // The shutdown runs on the machine's queue; nothing below is released
    // before it has run to its end.
    wlan_p2p_prot_post(prot, P2P_EV_DISC_DETACH, nullptr);
    wlan_p2p_prot_wait_detached(prot);
    wlan_p2p_prot_timers_free(prot);
    wlan_scan_clear_requestor_id(prot->vap, prot->requestor);
    // The device and scan callbacks both post to the machine, so they are detached before
    // wlan_p2p_prot_sm_delete.
    wlan_p2p_set_event_callback(prot->device, nullptr, nullptr);
    wlan_p2p_stop(prot->device, 0);
    if (prot->event_registered)
        wlan_scan_unregister_event_handler(prot->vap, wlan_p2p_prot_scan_event_cb, prot);
    wlan_mlme_app_ie_delete(prot->app_ie);
    wlan_p2p_prot_sm_delete(prot);
    if (prot->sec_dev_types)
        OS_MEM_FREE(prot->sec_dev_types);
    if (prot->probereq_ie)
        OS_MEM_FREE(prot->probereq_ie);
    wlan_p2p_prot_release_rx_records(prot);
    // The device goes after the calls above because they still use its vap.
    wlan_p2p_delete(prot->device);
    qfw_os_lock_destroy(&prot->filt_lock);
    qfw_os_lock_destroy(&prot->post_lock);
    qfw_os_lock_destroy(&prot->lock);
    OS_MEM_FREE(prot);
    return 0;
}

// ---- Port calls --------------------------------------------------------------------------------------
NTSTATUS wlan_p2p_prot_discovery_stop(wlan_p2p_prot *prot)
{
    // The stop is only queued: success means it was requested, and the scan may still be running
    // on return.
    wlan_p2p_prot_post(prot, P2P_EV_DISC_SCAN_STOP, nullptr);
    return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_prot_stop(wlan_p2p_prot *prot, ULONG kind)
{
    // The device is stopped directly, while the machine learns of it through the queue and may
    // react after this call has returned.
    wlan_p2p_stop(prot->device, kind);
    clear_mode_bits(prot->ic);
    wlan_p2p_prot_post(prot, P2P_EV_DISC_STOP, nullptr);
    return STATUS_SUCCESS;
}

// Values are cut to the width of their field, and a type without a case changes nothing yet
// returns STATUS_SUCCESS. Only type 20 checks its value, 0 to 2, and also tells the machine.
NTSTATUS wlan_p2p_prot_set_param(wlan_p2p_prot *prot, ULONG type, ULONG value)
{
    bool disc = false;
    qfw_os_spin_lock(&prot->lock);
    switch (type) {
    case 2: prot->config_methods = static_cast<USHORT>(value); break;
    case 3: prot->dev_cap = static_cast<UCHAR>(value); break;
    case 10: prot->group_cap = static_cast<UCHAR>(value); break;
    case 17: prot->param17 = static_cast<UCHAR>(value); break;
    case 18: prot->param18 = static_cast<UCHAR>(value); break;
    case 20:
        if (value > 2) {
            qfw_os_spin_unlock(&prot->lock);
            return STATUS_INVALID_PARAMETER;
        }
        prot->disc_mode = value;
        if (value == 0)
            clear_mode_bits(prot->ic);
        disc = true;
        break;
    default: break;
    }
    qfw_os_spin_unlock(&prot->lock);
    // Posted after the unlock, so that nothing done by the post runs under prot->lock.
    if (disc)
        wlan_p2p_prot_post(prot, P2P_EV_LISTEN_ST_DISC_REQ, nullptr);
    return STATUS_SUCCESS;
}

// *value is written for type 21 only. For another type it keeps what the caller stored there, and
// the result is still STATUS_SUCCESS.
NTSTATUS wlan_p2p_prot_get_param(wlan_p2p_prot *prot, ULONG type, ULONG *value)
{
    qfw_os_spin_lock(&prot->lock);
    if (type == 21)
        *value = prot->listen_chan;
    qfw_os_spin_unlock(&prot->lock);
    return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_prot_set_dev_type(wlan_p2p_prot *prot, ULONG type, const UCHAR *buf, ULONG len)
{
    switch (type) {
    case 0: {
        // The device takes the type first; when it refuses, the copy used for the frames stays as
        // it was.
        if (len != 8 || !buf || wlan_p2p_set_primary_dev_type(prot->device, buf) != STATUS_SUCCESS)
            return STATUS_INVALID_PARAMETER;
        qfw_os_spin_lock(&prot->lock);
        std::memcpy(prot->pri_dev_type, buf, 8);
        qfw_os_spin_unlock(&prot->lock);
        return STATUS_SUCCESS;
    }
    case 1: {
        // The Device Info attribute counts secondary types in one byte.
        if (len % 8 || len / 8 > 255 || (len && !buf))
            return STATUS_INVALID_PARAMETER;
        const NTSTATUS st = wlan_p2p_set_secondary_dev_type(prot->device, len / 8, buf);
        if (st != STATUS_SUCCESS)
            return st == STATUS_INSUFFICIENT_RESOURCES ? st : STATUS_INVALID_PARAMETER;
        // A length of 0 leaves copy null and the count 0, which clears the list.
        UCHAR *copy = nullptr;
        if (len) {
            copy = static_cast<UCHAR *>(OS_MEM_ALLOC(prot->os, len, 0));
            if (!copy)
                return STATUS_INSUFFICIENT_RESOURCES;
            std::memcpy(copy, buf, len);
        }
        // Pointer and count change together under the lock, so a frame builder never pairs the new
        // count with the old array; 24 bytes give 3 types. Builders read the array under this same
        // lock, so the old one can be freed once the lock is released.
        qfw_os_spin_lock(&prot->lock);
        UCHAR *old = prot->sec_dev_types;
        prot->sec_dev_types = copy;
        prot->num_sec_dev_types = len / 8;
        qfw_os_spin_unlock(&prot->lock);
        if (old)
            OS_MEM_FREE(old);
        return STATUS_SUCCESS;
    }
    case 19: {
        // Longer names are cut to 32 bytes, and a null buffer gives an empty name. The terminator
        // of a full name goes to index 32, so dev_name needs 33 bytes.
        const ULONG n = buf ? (len > 32 ? 32 : len) : 0;
        qfw_os_spin_lock(&prot->lock);
        if (n)
            std::memcpy(prot->dev_name, buf, n);
        prot->dev_name[n] = 0;
        prot->dev_name_len = static_cast<USHORT>(n);
        qfw_os_spin_unlock(&prot->lock);
        return STATUS_SUCCESS;
    }
    default: return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS wlan_p2p_prot_set_ie(wlan_p2p_prot *prot, ULONG type, const UCHAR *buf, ULONG len)
{
    // The lengths are handed on as USHORT; without this limit 0x10001 would turn into 1.
    if (len > 0xFFFF)
        return STATUS_INVALID_PARAMETER;
    // Type 0 goes through the machine's queue and takes effect later; type 2 is set on the vap at
    // once.
    if (type == 0)
        return wlan_p2p_prot_set_probe_ie(prot, buf, len);
    if (type == 2)
        return wlan_mlme_set_optie(prot->vap, IEEE80211_FRAME_INDEX_PROBE_RESP, buf, static_cast<USHORT>(len));
    return STATUS_INVALID_PARAMETER;
}

// The class needs no update: all three accepted channels belong to class 81, set at creation.
NTSTATUS wlan_p2p_prot_set_listen_channel(wlan_p2p_prot *prot, ieee80211com *ic, ULONG chan)
{
    if (chan != 1 && chan != 6 && chan != 11)
        return STATUS_INVALID_PARAMETER;
    // The frames and the query read the object's copy: it follows at once,
    // not only at the next discoverability change.
    ieee80211_channel *c = ieee80211_find_dot11_channel(ic, static_cast<int>(chan), 0);
    qfw_os_spin_lock(&prot->lock);
    ic->ic_p2p_listen_chan = static_cast<UCHAR>(chan);
    prot->listen_chan = static_cast<UCHAR>(chan);
    // A failed lookup keeps the earlier channel object, so listen_chan_obj does not become null
    // here.
    if (c)
        prot->listen_chan_obj = c;
    qfw_os_spin_unlock(&prot->lock);
    wyn_dprintf("%s: listen_chan changed to %d.\n", prot->device->name, static_cast<int>(chan));
    return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_prot_set_operating_channel(wlan_p2p_prot *prot, ieee80211com *ic, ULONG chan)
{
    const bool g = chan >= 1 && chan <= 11;
    const bool a = chan >= 149 && chan <= 169;
    if (!g && !a)
        return STATUS_INVALID_PARAMETER;
    if (a && !has_5g(ic)) {
        wyn_dprintf("%s: 5G not supported.\n", prot->device->name);
        return STATUS_INVALID_PARAMETER;
    }
    // The frame builders read the object's class and channel: the next
    // frame offers the channel set here. A 5 GHz channel without a global
    // class keeps the class the device had.
    UCHAR n = 0;
    // Channel 6 gives 2437 and class 81, 149 gives 5745 and class 124; 165 gives 5825, which has
    // no class, so cls is -1.
    const int cls = wlan_p2p_freq_to_opclass(g ? 2407 + 5 * chan : 5000 + 5 * chan, &n);
    // Class and channel change under one lock, so a frame builder sees a pair that belongs
    // together.
    qfw_os_spin_lock(&prot->lock);
    ic->ic_p2p_op_chan = static_cast<UCHAR>(chan);
    if (cls > 0)
        ic->ic_p2p_op_class = static_cast<UCHAR>(cls);
    prot->op_chan = ic->ic_p2p_op_chan;
    prot->op_class = ic->ic_p2p_op_class;
    qfw_os_spin_unlock(&prot->lock);
    wyn_dprintf("%s: op_chan changed to %d.\n", prot->device->name, static_cast<int>(chan));
    return STATUS_SUCCESS;
}

int wlan_p2p_prot_channel_in_list(wlan_p2p_prot *prot, UCHAR op_class, UCHAR chan)
{
    return wlan_p2p_chan_list_has(&prot->chan_list, op_class, chan) ? 1 : 0;
}

int wlan_p2p_prot_reset_ssid(wlan_p2p_prot *prot) { return wlan_p2p_reset_ssid(prot->device); }
int wlan_p2p_prot_release_device(wlan_p2p_prot *) { return 0; }

// ---- Probe elements ----------------------------------------------------------------------------------
NTSTATUS wlan_p2p_build_probereq_p2p_ie(wlan_p2p_prot *prot, const wlan_p2p_disc_params *params, UCHAR *buf,
                                        ULONG size, ULONG *out_len)
{
    stage s;
    // The lock covers only the reading of the fields. The stage is private to this call, so the
    // elements are written after the unlock.
    qfw_os_spin_lock(&prot->lock);
    ieee80211_p2p_add_capability_attr(&s.w, prot->dev_cap, prot->group_cap);
    // The Device ID attribute names a single device, so it is added only when exactly one filter
    // is given; with none or several the request names no one.
    if (params && params->filter_count == 1 && params->filters)
        ieee80211_p2p_add_device_id_attr(&s.w, params->filters[0].addr);
    ieee80211_p2p_add_listen_channel_attr(&s.w, prot->country, prot->listen_class, prot->listen_chan);
    // An interval of 0 means there is no extended listen timing to announce, and the attribute is
    // left out.
    if (prot->avail_interval)
        ieee80211_p2p_add_ext_listen_timing_attr(&s.w, prot->avail_period, prot->avail_interval);
    qfw_os_spin_unlock(&prot->lock);
    return write_elements(s, buf, size, out_len);
}

NTSTATUS wlan_p2p_build_proberesp_p2p_ie(wlan_p2p_prot *prot, UCHAR *buf, ULONG size, ULONG *out_len)
{
    stage s;
    qfw_os_spin_lock(&prot->lock);
    ieee80211_p2p_add_capability_attr(&s.w, prot->dev_cap, prot->group_cap);
    if (prot->avail_interval)
        ieee80211_p2p_add_ext_listen_timing_attr(&s.w, prot->avail_period, prot->avail_interval);
    // Limits the name to the 32 bytes the attribute allows, whatever length is stored.
    const ULONG name_len = prot->dev_name_len < IEEE80211_P2P_DEVICE_NAME_MAX ? prot->dev_name_len
                                                                              : IEEE80211_P2P_DEVICE_NAME_MAX;
    // num_sec_dev_types fits in one byte because wlan_p2p_prot_set_dev_type refuses more than 255
    // types.
    ieee80211_p2p_add_device_info_attr(&s.w, prot->vap->vap_myaddr, prot->config_methods, prot->pri_dev_type,
                                       static_cast<UCHAR>(prot->num_sec_dev_types), prot->sec_dev_types,
                                       prot->dev_name, name_len);
    qfw_os_spin_unlock(&prot->lock);
    return write_elements(s, buf, size, out_len);
}

// Rebuilds the whole element set from the current fields and replaces the one in use. When the
// allocation or the build fails, the earlier set stays. The setters above do not call it directly,
// so a changed field shows in probe responses only after the next call.
void wlan_p2p_prot_update_probe_resp_ie(wlan_p2p_prot *prot)
{
    // Allocated rather than placed on the stack, where the builder already keeps a stage of the
    // same size.
    auto *buf = static_cast<UCHAR *>(OS_MEM_ALLOC(prot->os, P2P_PROBERESP_IE_ROOM, 0));
    if (!buf)
        return;
    ULONG len = 0;
    if (wlan_p2p_build_proberesp_p2p_ie(prot, buf, P2P_PROBERESP_IE_ROOM, &len) == STATUS_SUCCESS)
        wlan_mlme_app_ie_set(prot->app_ie, IEEE80211_FRAME_INDEX_PROBE_RESP, buf, static_cast<USHORT>(len));
    OS_MEM_FREE(buf);
}

NTSTATUS wlan_p2p_prot_set_probe_ie(wlan_p2p_prot *prot, const UCHAR *buf, ULONG len)
{
    // Empty input succeeds without any change, so it does not remove elements set earlier.
    if (!buf || !len)
        return STATUS_SUCCESS;
    if (len > 0xFFFF)
        return STATUS_INVALID_PARAMETER;
    // The event is handled later, when the caller's buffer may be gone, so it carries a copy. Once
    // the post succeeds the copy belongs to the event; when it fails, it is freed here.
    auto *copy = static_cast<UCHAR *>(OS_MEM_ALLOC(prot->os, len, 0));
    if (!copy)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(copy, buf, len);
    wlan_p2p_sm_event ev{};
    ev.ptr = copy;
    ev.len = len;
    if (!wlan_p2p_prot_post(prot, P2P_EV_APP_IE_UPDATE, &ev)) {
        OS_MEM_FREE(copy);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Takes over buf: it becomes probereq_ie and is freed by the next call or when the object is
// deleted. While probereq_overridden is set, the elements are only stored and the vap's probe
// requests stay as they are.
void wlan_p2p_prot_apply_probe_ie(wlan_p2p_prot *prot, UCHAR *buf, ULONG len)
{
    qfw_os_spin_lock(&prot->lock);
    UCHAR *old = prot->probereq_ie;
    prot->probereq_ie = buf;
    prot->probereq_ie_len = static_cast<USHORT>(len);
    const bool overridden = prot->probereq_overridden != 0;
    qfw_os_spin_unlock(&prot->lock);
    if (old)
        OS_MEM_FREE(old);
    if (!overridden)
        wlan_mlme_set_optie(prot->vap, IEEE80211_FRAME_INDEX_PROBE_REQ, buf, static_cast<USHORT>(len));
}

// ---- Scan control ------------------------------------------------------------------------------------
int wlan_p2p_scan_setup(wlan_p2p_scan_ctl *sc, ULONG mode, wlan_p2p_scan_adjust_fn adjust, PVOID adjust_ctx)
{
    // Listening needs no scan, so 0 here does not mean that one was started; scan_pending tells
    // that.
    if (mode == P2P_SCAN_LISTEN)
        return 0;
    // Relies on the scan modes being numbered in sequence from P2P_SCAN_FULL to P2P_SCAN_SINGLE.
    if (mode < P2P_SCAN_FULL || mode > P2P_SCAN_SINGLE)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    ieee80211_scan_params &p = sc->params;
    ieee80211vap *vap = sc->vap;
    // The defaults come first, so that the settings below override them.
    wlan_set_default_scan_parameters(vap, &p, 1, sc->active ? TRUE : FALSE, TRUE, TRUE, FALSE, 1, &sc->ssid, 0);
    if (sc->ies_len && sc->ies) {
        p.ie_len = sc->ies_len;
        p.ie_data = sc->ies;
    } else {
        p.ie_len = 0;
        p.ie_data = nullptr;
    }
    p.type = IEEE80211_SCAN_FOREGROUND;
    // Replaces the default flags; the cases below only add to this value.
    p.flags = 0x2E;
    const bool others = ieee80211_scan_has_other_vaps(vap) != 0;
    ULONG n = 0;
    switch (mode) {
    case P2P_SCAN_FULL:
    case P2P_SCAN_PARTIAL: {
        if (mode == P2P_SCAN_FULL) {
            for (ULONG i = 0; i < sc->chan_count; ++i)
                sc->scan_chans[n++] = sc->chans[i];
        } else {
            // A chunk from 1 to 6 is used as given; 0 or anything larger becomes 7. With 11
            // channels and a chunk of 0, the first call takes 7 channels, the next the remaining
            // 4, and the cursor ends at 11.
            ULONG chunk = sc->chunk && sc->chunk < 7 ? sc->chunk : 7;
            if (chunk > sc->chan_count)
                chunk = sc->chan_count;
            // The subtraction below is unsigned: a cursor beyond the list, for instance after the
            // list became shorter, would wrap to a huge number.
            if (sc->cursor > sc->chan_count)
                sc->cursor = 0;
            if (chunk > sc->chan_count - sc->cursor)
                chunk = sc->chan_count - sc->cursor;
            for (ULONG i = 0; i < chunk; ++i)
                sc->scan_chans[n++] = sc->chans[sc->cursor + i];
            sc->cursor += chunk;
            ieee80211com *ic = vap->vap_ic;
            // One channel is added behind the chunk, so a partial scan has at most 8 entries. It
            // comes from the shared ic, not from the object's copy.
            if (vap->vap_ic_flags_ext & 0x80)
                sc->scan_chans[n++] = ic->ic_p2p_op_chan;
            else if (!sc->no_appended)
                sc->scan_chans[n++] = ic->ic_p2p_listen_chan;
        }
        // An active scan stays 20 on channels it may probe and 110 on passive ones; otherwise both
        // are 110.
        const LONG dwell = sc->active ? 20 : 110;
        p.min_dwell_time_active = p.max_dwell_time_active = dwell;
        p.min_dwell_time_passive = p.max_dwell_time_passive = 110;
        if (sc->legacy)
            p.flags |= IEEE80211_SCAN_ADD_BCAST_PROBE;
        p.repeat_probe_time = 15;
        // Other vaps need the radio in between, so the scan gets a minimum rest time only when
        // there are any.
        if (others) {
            p.multiple_ports = 1;
            p.min_rest_time = 50;
        }
        break;
    }
    case P2P_SCAN_SOCIAL:
        for (ULONG c : sc->social)
            sc->scan_chans[n++] = c;
        p.min_dwell_time_active = p.max_dwell_time_active = 20;
        p.min_dwell_time_passive = p.max_dwell_time_passive = 20;
        p.flags |= IEEE80211_SCAN_ADD_BCAST_PROBE;
        p.repeat_probe_time = 0;
        p.multiple_ports = 0;
        if (others) {
            p.multiple_ports = 1;
            p.min_rest_time = 50;
        }
        break;
    case P2P_SCAN_SINGLE:
        sc->scan_chans[n++] = sc->known_freq;
        p.min_dwell_time_active = p.max_dwell_time_active = 40;
        p.min_dwell_time_passive = p.max_dwell_time_passive = 110;
        p.flags |= IEEE80211_SCAN_ADD_BCAST_PROBE;
        p.repeat_probe_time = 20;
        // A single-channel scan ignores other vaps and sets no rest time.
        p.multiple_ports = 0;
        break;
    default: return static_cast<int>(STATUS_UNSUCCESSFUL);
    }
    p.max_offchannel_time = 250;
    p.flags |= IEEE80211_SCAN_BURST;
    p.idle_time = 10;
    p.num_channels = n;
    p.chan_list = sc->scan_chans;
    // Cleared before the start, so a failed start leaves nothing to cancel. An earlier scan that
    // is still pending has to be cancelled before this call, as its mark is lost here.
    sc->scan_pending = 0;
    ULONG priority = 2;
    // Runs after all settings are made, so the hook sees the final values and can change any of
    // them, the priority included.
    if (adjust)
        adjust(adjust_ctx, &p, mode, &priority);
    ULONG id = 0;
    const int rc = wlan_scan_start(vap, &p, sc->requestor, priority, &id);
    if (rc == 0) {
        sc->scan_id = id;
        sc->scan_pending = 1;
    }
    return rc;
}

// Marks the scan as no longer pending at once, so a new one can start before the cancelled one
// reports its end. The cancelled id is kept to recognise that late event; there is room for one,
// and a second cancel replaces it.
void wlan_p2p_scan_cancel_pending(wlan_p2p_scan_ctl *sc)
{
    if (!sc->scan_pending)
        return;
    wlan_scan_cancel(sc->vap, sc->requestor, sc->scan_id, 0);
    sc->scan_cancel_in_progress = 1;
    sc->cancelled_scan_id = sc->scan_id;
    sc->scan_pending = 0;
}

// Returns 1 once, for the event of the cancelled scan. With scan 5 cancelled and scan 6 started,
// the end of 5 gives 1 and the end of 6 gives 0.
int wlan_p2p_scan_cancel_done(wlan_p2p_scan_ctl *sc, ULONG scan_id)
{
    if (sc->scan_cancel_in_progress && sc->cancelled_scan_id == scan_id) {
        sc->scan_cancel_in_progress = 0;
        return 1;
    }
    return 0;
}

// ---- Event routines ----------------------------------------------------------------------------------
void wlan_p2p_prot_scan_event_cb(ieee80211vap *, PVOID event, PVOID arg)
{
    auto *prot = static_cast<wlan_p2p_prot *>(arg);
    const auto *ev = static_cast<const ieee80211_scan_event *>(event);
    // The handler is registered on the vap, where others can scan too; only events of this
    // object's own requestor count.
    if (!prot || !ev || ev->requestor != prot->requestor)
        return;
    USHORT e;
    switch (ev->type) {
    case IEEE80211_SCAN_STARTED: e = P2P_EV_DISC_SCAN_STARTED; break;
    case IEEE80211_SCAN_COMPLETED: e = P2P_EV_DISC_SCAN_DONE; break;
    case IEEE80211_SCAN_DEQUEUED: e = P2P_EV_DISC_SCAN_DEQUEUED; break;
    default: return;
    }
    wlan_p2p_sm_event d{};
    d.a = ev->type;
    d.b = ev->reason;
    // Here ptr is the scanner's channel and not a buffer that passes to the machine, as it is in
    // P2P_EV_APP_IE_UPDATE.
    d.ptr = ev->chan;
    d.requestor = ev->requestor;
    d.scan_id = ev->scan_id;
    wlan_p2p_prot_post(prot, e, &d);
}

// Channel starts and ends are queued for the machine, while received frames go straight to the
// filter in the caller's context. Other kinds are ignored.
void wlan_p2p_prot_device_event_cb(PVOID ctx, const wlan_p2p_dev_event *ev)
{
    auto *prot = static_cast<wlan_p2p_prot *>(ctx);
    if (!prot || !ev)
        return;
    if (ev->kind == P2P_DEV_EVENT_CHAN_START || ev->kind == P2P_DEV_EVENT_CHAN_END) {
        wlan_p2p_sm_event d{};
        d.a = ev->kind;
        d.b = ev->code;
        // Carries the context of the channel request back, so that an event can be matched to the
        // request it answers.
        d.req_id = ev->req_ctx;
        d.freq = ev->freq;
        d.flags = ev->chan_flags;
        d.dwell = ev->dwell;
        wlan_p2p_prot_post(prot, ev->kind == P2P_DEV_EVENT_CHAN_START ? P2P_EV_ON_CHAN_START : P2P_EV_ON_CHAN_END, &d);
        return;
    }
    if (ev->kind == P2P_DEV_EVENT_RX_FRAME)
        wlan_p2p_prot_rx_mgmt_filter(prot, ev);
}

void wlan_p2p_prot_rx_mgmt_filter(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev)
{
    // 24 bytes is the 802.11 management header. A frame of just that length passes, and the action
    // parser then gets a body of length 0.
    if (!ev->frame || ev->frame_len < 24)
        return;
    if (ev->subtype == 0xD0) {
        wlan_p2p_recv_action_frame(prot, ev, ev->frame + 24, ev->frame_len - 24);
        return;
    }
    // Besides action frames (0xD0), only probe responses (0x50) and beacons (0x80) are of
    // interest.
    if (ev->subtype != 0x50 && ev->subtype != 0x80)
        return;
    // The event carries only the kind and the frequency, not the frame, so whatever is needed from
    // the frame must be taken during the match.
    if (wlan_p2p_disc_rx_match(prot, ev)) {
        wlan_p2p_sm_event d{};
        d.a = ev->kind;
        d.freq = ev->freq;
        wlan_p2p_prot_post(prot, P2P_EV_DISC_RX_MGMT, &d);
    }
}
