// The P2P device object: its vap, listen and dwell visits as one-channel
// scans, the scanner's events through its message queue, the management
// input filter and the probe response it answers with.
#include "umac/p2p/ieee80211_p2p_device.h"
#include <cstdio>
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_var.h"
#include "umac/p2p/ieee80211_p2p_action.h"
#include "umac/scan/ieee80211_scan_entry.h"

// The element writers of the management frames (their header clashes with
// the Wi-Fi Direct codec's element identifiers).
UCHAR *ieee80211_add_ssid_ie(UCHAR *frm, const UCHAR *ssid, ULONG len);
UCHAR *ieee80211_add_rates_ie(UCHAR *frm, const ieee80211_rateset *rs);
UCHAR *ieee80211_add_xrates_ie(UCHAR *frm, const ieee80211_rateset *rs);
UCHAR *ieee80211_add_erp_ie(UCHAR *frm, ieee80211com *ic);
UCHAR *ieee80211_add_country_ie(UCHAR *frm, ieee80211vap *vap);

namespace {

constexpr UCHAR ELEMID_DSPARMS = 3;
constexpr ULONG P2P_VAP_PARAM_62 = 62;
constexpr ULONG P2P_VAP_PARAM_68 = 68;
constexpr ULONG P2P_PROBERESP_SIZE = 2500;
// Seven characters without a terminator, so its length is taken with sizeof and never with strlen.
const UCHAR P2P_WILDCARD_SSID[7] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};
// Indexed by the event kind; wlan_p2p_dev_event_name checks the bound against this table's size.
const char *const kEventNames[] = {"CHAN_START",        "CHAN_END",          "DEV_FOUND", "GO_NEG_RECVD",
                                   "GO_NEG_COMPLETE",   "SD_REQUEST_RECVD",  "SD_RESPONSE_RECVD",
                                   "RX_FRAME",          "PROV_DISC_REQ",     "PROV_DISC_RESP"};

// The fixed rate set of Wi-Fi Direct vaps: OFDM only, 6 to 54 Mb/s.
const UCHAR P2P_RATES[8] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};

// The scanner's 20-byte event as the queue carries it.
struct p2p_scan_msg {
    ULONG type;
    ULONG reason;
    // Carried as a pointer, not a copy: the message handler reads the channel's flags through it
    // later.
    ieee80211_channel *chan;
    USHORT requestor;
    ULONG scan_id;
};
static_assert(sizeof(p2p_scan_msg) <= P2P_DEV_MESG_LEN, "scan message too long for the queue");

ULONG now_ms() { return static_cast<ULONG>(OS_GET_UPTIME_MS()); }

wlan_p2p_device *dev_of_vap(ieee80211vap *vap)
{
    return vap ? static_cast<wlan_p2p_device *>(vap->vap_p2p_owner) : nullptr;
}

// Reports an event to the registered callback. The pair is copied under the lock and called
// without it, because the callback may call back into functions that take the same lock. Callers
// must therefore not hold dev->lock.
void raise(wlan_p2p_device *dev, const wlan_p2p_dev_event &ev)
{
    qfw_os_spin_lock(&dev->lock);
    wlan_p2p_dev_event_cb cb = dev->cb;
    PVOID ctx = dev->cb_ctx;
    qfw_os_spin_unlock(&dev->lock);
    if (cb)
        cb(ctx, &ev);
}

// Prints the eight bytes by meaning: 0-1 category, 2-5 OUI, 6-7 subcategory. A negative index
// stands for a single type and leaves the brackets out.
void print_type(const char *who, const char *what, int index, const UCHAR t[8])
{
    if (index < 0)
        wyn_dprintf("%s: %s: cat=%x %x, subcat=%x %x, oui=%x %x %x %x\n", who, what, t[0], t[1], t[6], t[7], t[2],
                    t[3], t[4], t[5]);
    else
        wyn_dprintf("%s: %s[%d]: cat=%x %x, subcat=%x %x, oui=%x %x %x %x\n", who, what, index, t[0], t[1], t[6],
                    t[7], t[2], t[3], t[4], t[5]);
}

// A zero category marks a type that is not set; in a request it stands for any type.
bool category_zero(const UCHAR t[8]) { return t[0] == 0 && t[1] == 0; }

// As output filter it returns 0 for each frame and leaves the frame untouched.
int consume_none(ieee80211vap *, wbuf *) { return 0; }

// Called with the lock held: starts the prepared scan as kind.
int wlan_p2p_start_channel_scan(wlan_p2p_device *dev, ULONG kind)
{
    if (dev->cur_kind != P2P_ACT_IDLE) {
        ieee80211_scan_info info;
        // The record may still name a visit that the scanner no longer knows, for instance when
        // its end has not been handled yet. Then nothing is left to wait for, and the new scan
        // starts now.
        const bool gone = (dev->cur_kind == P2P_ACT_LISTEN || dev->cur_kind == P2P_ACT_DWELL) &&
                          wlan_scan_get_request_info(dev->vap, dev->scan_id, &info) != 0;
        if (!gone) {
            // There is one waiting place. The parameters are already in scan_req, so the kind is
            // all that must be remembered; 0 tells the caller that the request was accepted.
            dev->pending_kind = kind;
            return 0;
        }
    }
    // Marked busy before the start and set back to idle if the start fails. The lock held by the
    // caller keeps the message handler from seeing the state between.
    dev->cur_kind = kind;
    ULONG id = 0;
    if (wlan_scan_start(dev->vap, &dev->scan_req, dev->requestor, dev->req_priority, &id) != 0) {
        dev->cur_kind = P2P_ACT_IDLE;
        return IEEE80211_E_PENDING;
    }
    dev->scan_id = id;
    // The cur_ values describe the running visit. They are kept apart from the req_ values because
    // a later request overwrites those while this visit still has to report its own.
    dev->cur_ctx = dev->req_ctx;
    dev->cur_freq = dev->req_freq;
    dev->cur_dwell = dev->req_dwell;
    return 0;
}

// The flag is claimed under the lock and the scanner called outside it, so that of several callers
// one registers and the scanner is never called with dev->lock held here.
void register_scan_handler(wlan_p2p_device *dev)
{
    qfw_os_spin_lock(&dev->lock);
    const bool need = !dev->evh_registered;
    dev->evh_registered = 1;
    qfw_os_spin_unlock(&dev->lock);
    if (need)
        wlan_scan_register_event_handler(dev->vap, ieee80211_p2p_scan_evhandler, dev);
}

void unregister_scan_handler(wlan_p2p_device *dev)
{
    qfw_os_spin_lock(&dev->lock);
    // The old flag makes a second call harmless: both the message handler and a stop or delete may
    // get here.
    const bool had = dev->evh_registered != 0;
    dev->evh_registered = 0;
    qfw_os_spin_unlock(&dev->lock);
    if (had)
        wlan_scan_unregister_event_handler(dev->vap, ieee80211_p2p_scan_evhandler, dev);
}

// Translates the scanner's reason for the CHAN_END event. A completed scan and a timed-out one
// give the same code, since a one-channel visit that lasted its full dwell has simply run out.
ULONG end_code(ULONG reason)
{
    if (reason == IEEE80211_REASON_CANCELLED)
        return P2P_CHAN_END_CANCELLED;
    if (reason == IEEE80211_REASON_TIMEDOUT || reason == IEEE80211_REASON_COMPLETED)
        return P2P_CHAN_END_TIMEDOUT;
    return P2P_CHAN_END_OTHER;
}

bool is_group(const UCHAR *a) { return (a[0] & 1) != 0; }

} // namespace

const char *wlan_p2p_dev_event_name(ULONG kind)
{
    return kind < sizeof kEventNames / sizeof kEventNames[0] ? kEventNames[kind] : "UNKNOWN";
}

// Writes 17 characters and a terminator, or an empty text for a null address. It returns the
// buffer so that it can stand directly in a print's arguments.
char *wlan_p2p_mac_to_text(const UCHAR *mac, char out[P2P_MAC_TEXT_LEN])
{
    if (!mac) {
        out[0] = 0;
        return out;
    }
    std::snprintf(out, P2P_MAC_TEXT_LEN, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return out;
}

// ---- Shared vap routines ---------------------------------------------------------------------------
void wlan_p2p_set_rates(ieee80211vap *vap)
{
    // Each listed mode gets the same eight rates. A rate byte counts 500 kb/s in its low seven
    // bits, and the top bit marks a basic rate: 0x8C is basic 12, thus 6 Mb/s, and 0x6C is 108,
    // thus 54 Mb/s. No CCK rate remains in any of these modes.
    for (ULONG mode : {1u, 3u, 7u, 8u, 9u, 10u, 11u, 12u})
        wlan_set_operational_rates(vap, mode, P2P_RATES, sizeof P2P_RATES);
}

void wlan_vap_set_p2p_flag(ieee80211vap *vap)
{
    if (vap)
        ieee80211_vap_word_or(vap->vap_flags, IEEE80211_VAP_P2P);
}

void wlan_vap_clear_p2p_flag(ieee80211vap *vap)
{
    if (vap)
        ieee80211_vap_word_and(vap->vap_flags, ~IEEE80211_VAP_P2P);
}

void wlan_vap_set_owner(ieee80211vap *vap, PVOID owner) { vap->vap_p2p_owner = owner; }
PVOID wlan_vap_get_owner(ieee80211vap *vap) { return vap ? vap->vap_p2p_owner : nullptr; }

// ---- Creation ----------------------------------------------------------------------------------------
wlan_p2p_device *wlan_p2p_create(ieee80211com *ic, const wlan_p2p_dev_params *params)
{
    // Tested before anything is allocated, so this exit has nothing to undo.
    if (!wlan_get_device_param(ic, 22)) {
        wyn_dprintf("%s: Error: P2P unsupported.\n", __func__);
        return nullptr;
    }
    auto *dev = static_cast<wlan_p2p_device *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(wlan_p2p_device), 0));
    if (!dev) {
        wyn_dprintf("%s p2p device allocation failed\n", __func__);
        return nullptr;
    }
    // The error paths rely on the zeroes: fail_types, for one, frees the secondary types just when
    // the pointer is set.
    std::memset(static_cast<void *>(dev), 0, sizeof *dev);
    dev->ic = ic;
    dev->os = ic->ic_osdev;
    qfw_os_spinlock_init(&dev->lock);

    static const UCHAR zero[6] = {};
    // An address of six zero bytes means that none was given; the vap is then created with a null
    // address and another flag value.
    const bool own_mac = params && std::memcmp(params->macaddr, zero, 6) != 0;
    dev->vap = own_mac ? wlan_vap_create(ic, IEEE80211_M_HOSTAP, 2, 0x20, params->macaddr)
                       : wlan_vap_create(ic, IEEE80211_M_HOSTAP, 2, 0x21, nullptr);
    if (!dev->vap) {
        wyn_dprintf("%s p2p vap creation failed\n", __func__);
        qfw_os_lock_destroy(&dev->lock);
        OS_MEM_FREE(dev);
        return nullptr;
    }
    // The device's operating mode counts the P2P device apart from a plain
    // access point.
    ieee80211_vap_word_or(dev->vap->vap_state_flags, IEEE80211_VAP_STATE_P2P);
    ieee80211_ssid ssid{};
    ssid.len = sizeof P2P_WILDCARD_SSID;
    std::memcpy(ssid.ssid, P2P_WILDCARD_SSID, sizeof P2P_WILDCARD_SSID);
    // From here on a failure must also delete the vap, which fail_vap does before it frees the
    // device.
    if (wlan_set_desired_ssidlist(dev->vap, 1, &ssid) != 0) {
        wyn_dprintf("%s setting SSID failed\n", __func__);
        goto fail_vap;
    }
    wlan_set_desired_phymode(dev->vap, 3);
    wlan_p2p_set_rates(dev->vap);
    wlan_vap_set_p2p_flag(dev->vap);
    ieee80211_create_bss(dev->vap, P2P_WILDCARD_SSID, sizeof P2P_WILDCARD_SSID);
    wlan_set_param(dev->vap, P2P_VAP_PARAM_62, 12);
    // Clears the two low bits of the discovery mode, which the input filter takes as leave to
    // answer probe requests outside a listen. The atomic form keeps the other bits intact.
    __atomic_and_fetch(&ic->ic_p2p_disc_mode, static_cast<USHORT>(~3u), __ATOMIC_ACQ_REL);

    if (params && params->name[0]) {
        std::memcpy(dev->name, params->name, sizeof dev->name);
        // The copy takes the whole array, so the terminator is forced in case the given name fills
        // it.
        dev->name[sizeof dev->name - 1] = 0;
    } else {
        char text[P2P_MAC_TEXT_LEN];
        // Without a given name the vap's address supplies one, such as p2p-02:00:00:00:00:01;
        // snprintf cuts it if the field is shorter.
        std::snprintf(dev->name, sizeof dev->name, "p2p-%s", wlan_p2p_mac_to_text(dev->vap->vap_myaddr, text));
    }

    // The queue carries the scanner's events to wlan_p2p_mesg_handler. Failures after this point
    // have to destroy it, hence the step from fail_vap to fail_mq.
    if (OS_MESGQ_INIT(dev->os, &dev->mq, P2P_DEV_MESG_LEN, P2P_DEV_MESG_COUNT, wlan_p2p_mesg_handler, dev, 0, 0) !=
        STATUS_SUCCESS) {
        wyn_dprintf("HSM: %s : OS_MESGQ_INIT failed\n", dev->name);
        goto fail_vap;
    }
    dev->mq_ready = 1;

    // Without a category the primary type stays unset, and wlan_p2p_req_dev_type_match then lets
    // each request through.
    if (params && !category_zero(params->pri_dev_type)) {
        std::memcpy(dev->pri_dev_type, params->pri_dev_type, 8);
        print_type(dev->name, "Primary Device Type", -1, dev->pri_dev_type);
    }
    if (params && !category_zero(params->sec_dev_types[0])) {
        dev->sec_dev_types = static_cast<UCHAR *>(OS_MEM_ALLOC(dev->os, sizeof params->sec_dev_types, 0));
        if (!dev->sec_dev_types) {
            wyn_dprintf("%s p2p secondary device type list allocation failed. size=%d\n", dev->name,
                        static_cast<int>(sizeof params->sec_dev_types));
            goto fail_mq;
        }
        std::memset(dev->sec_dev_types, 0, sizeof params->sec_dev_types);
        // The list ends at the first entry with a zero category: if the third is zero, two types
        // are stored even when a fourth is filled. The buffer always has room for five.
        for (int i = 0; i < 5 && !category_zero(params->sec_dev_types[i]); ++i) {
            std::memcpy(dev->sec_dev_types + 8 * i, params->sec_dev_types[i], 8);
            print_type(dev->name, "Secondary Device Type", i, params->sec_dev_types[i]);
            ++dev->num_sec_dev_types;
        }
    }

    // The owner is set before the filters, because the input filter finds the device through it
    // and passes frames by while it is null.
    wlan_vap_set_owner(dev->vap, dev);
    wlan_vap_set_input_filter(dev->vap, ieee80211_p2p_input_filter_mgmt);
    wlan_vap_set_output_filter(dev->vap, consume_none);
    if (wlan_scan_get_requestor_id(dev->vap, "P2P_DEVICE_UMAC", &dev->requestor) != 0) {
        wyn_dprintf("HSM: %s : wlan_scan_get_requestor_id failed\n", dev->name);
        // The filters come off before the owner and before the memory is freed, so no frame is led
        // to a device that is going away.
        wlan_vap_set_input_filter(dev->vap, nullptr);
        wlan_vap_set_output_filter(dev->vap, nullptr);
        wlan_vap_set_owner(dev->vap, nullptr);
        goto fail_types;
    }
    return dev;

// The labels fall through in the reverse order of creation; each jump enters at the last thing
// that was set up.
fail_types:
    if (dev->sec_dev_types)
        OS_MEM_FREE(dev->sec_dev_types);
fail_mq:
    OS_MESGQ_DESTROY(&dev->mq);
fail_vap:
    wlan_vap_delete(dev->vap);
    qfw_os_lock_destroy(&dev->lock);
    OS_MEM_FREE(dev);
    return nullptr;
}

// Takes the device apart so that each source of calls is gone before what it uses: scan events,
// queue, running visits, filters, then the vap and the memory. A null device is accepted.
int wlan_p2p_delete(wlan_p2p_device *dev)
{
    if (!dev)
        return 0;
    __atomic_and_fetch(&dev->ic->ic_p2p_disc_mode, static_cast<USHORT>(~3u), __ATOMIC_ACQ_REL);
    // No scanner event reaches the queue once the handler is gone; the
    // queue then waits for a drain that still runs.
    unregister_scan_handler(dev);
    OS_MESGQ_DESTROY(&dev->mq);
    // Visits still ending go before their vap: the scanner lets go of it
    // while the threads that end a scan still run.
    if (dev->ic->ic_scanner)
        ieee80211_scan_quiesce(dev->ic->ic_scanner, dev->vap);
    // Given back after the visits have ended, since they run under this identifier.
    wlan_scan_clear_requestor_id(dev->vap, dev->requestor);
    wlan_vap_set_input_filter(dev->vap, nullptr);
    wlan_vap_set_output_filter(dev->vap, nullptr);
    wlan_vap_set_owner(dev->vap, nullptr);
    wlan_vap_delete(dev->vap);
    if (dev->sec_dev_types)
        OS_MEM_FREE(dev->sec_dev_types);
    qfw_os_lock_destroy(&dev->lock);
    OS_MEM_FREE(dev);
    return 0;
}

// Installs, replaces or removes the callback. A different callback is refused while one is set, so
// a change of owner needs a removal with null first; the same callback may come again with a new
// context.
NTSTATUS wlan_p2p_set_event_callback(wlan_p2p_device *dev, PVOID ctx, wlan_p2p_dev_event_cb cb)
{
    qfw_os_spin_lock(&dev->lock);
    if (cb && dev->cb && dev->cb != cb) {
        qfw_os_spin_unlock(&dev->lock);
        return STATUS_INVALID_PARAMETER;
    }
    dev->cb = cb;
    // A removal clears the context too, so that no stale pointer stays behind.
    dev->cb_ctx = cb ? ctx : nullptr;
    qfw_os_spin_unlock(&dev->lock);
    return STATUS_SUCCESS;
}

// Puts the vap back on the wildcard name DIRECT- that it got at creation.
int wlan_p2p_reset_ssid(wlan_p2p_device *dev)
{
    return ieee80211_create_bss(dev->vap, P2P_WILDCARD_SSID, sizeof P2P_WILDCARD_SSID);
}

NTSTATUS wlan_p2p_set_primary_dev_type(wlan_p2p_device *dev, const UCHAR type[8])
{
    // A zero category must not be stored, since the matching reads it as no type set and would
    // then accept each request.
    if (category_zero(type)) {
        print_type(dev->name, "ERROR: invalid primary Device Type", -1, type);
        return STATUS_INVALID_PARAMETER;
    }
    qfw_os_spin_lock(&dev->lock);
    std::memcpy(dev->pri_dev_type, type, 8);
    qfw_os_spin_unlock(&dev->lock);
    print_type(dev->name, "Primary Device Type", -1, type);
    return STATUS_SUCCESS;
}

// Replaces the whole list; a count of 0 removes it. The copy is made before the lock and the old
// list freed after it, so the lock covers just the exchange of pointer and count, which the
// matching reads together.
NTSTATUS wlan_p2p_set_secondary_dev_type(wlan_p2p_device *dev, ULONG count, const UCHAR *list)
{
    if (count && category_zero(list)) {
        print_type(dev->name, "ERROR: invalid first secondary Device Type", -1, list);
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR *copy = nullptr;
    if (count) {
        // Each type takes eight bytes, so three types need 24.
        copy = static_cast<UCHAR *>(OS_MEM_ALLOC(dev->os, count * 8, 0));
        if (!copy) {
            wyn_dprintf("%s p2p secondary device type list allocation failed. size=%d\n", dev->name,
                        static_cast<int>(count * 8));
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(copy, list, count * 8);
    }
    qfw_os_spin_lock(&dev->lock);
    UCHAR *old = dev->sec_dev_types;
    dev->sec_dev_types = copy;
    dev->num_sec_dev_types = count;
    qfw_os_spin_unlock(&dev->lock);
    if (old)
        OS_MEM_FREE(old);
    // Prints from the caller's list: once the lock is released, another call may already have
    // replaced and freed the copy.
    for (ULONG i = 0; i < count; ++i)
        print_type(dev->name, "Secondary Device Type", static_cast<int>(i), list + 8 * i);
    return STATUS_SUCCESS;
}

// Gives the frequency and flags of the current channel and returns 1, or returns 0 when there is
// none. The driver's hook is asked first if there is one; the values finally written come from the
// channel it returns.
int wlan_p2p_get_current_channel(wlan_p2p_device *dev, ULONG *freq, ULONG *flags)
{
    ieee80211com *ic = dev->ic;
    ieee80211_channel *c = ic->ic_get_current_channel ? ic->ic_get_current_channel(ic, freq, flags) : ic->ic_curchan;
    if (!c)
        return 0;
    *freq = c->chan_freq;
    *flags = c->chan_flags;
    return 1;
}

// ---- Listen and dwell ----------------------------------------------------------------------------------
int wlan_p2p_request_channel(wlan_p2p_device *dev, ULONG freq, ULONG ctx, ULONG dwell, ULONG kind, ULONG priority)
{
    if (!dev->vap) {
        wyn_dprintf("vap not set\n");
        return -1;
    }
    // Registered before the scan starts, so that its first event is not missed, and before the
    // lock is taken, because the registration takes the lock itself.
    register_scan_handler(dev);
    qfw_os_spin_lock(&dev->lock);
    // A waiting request may be replaced by a newer one of its own kind, whose values overwrite the
    // old below. One of another kind is turned away with -1 and the waiting one stays as it is.
    if (dev->pending_kind != P2P_ACT_IDLE && dev->pending_kind != kind) {
        qfw_os_spin_unlock(&dev->lock);
        return -1;
    }
    ieee80211_scan_params &p = dev->scan_req;
    wlan_set_default_scan_parameters(dev->vap, &p, 1, TRUE, TRUE, TRUE, TRUE, 0, nullptr, 0);
    p.type = IEEE80211_SCAN_FOREGROUND;
    p.flags = 0x2D | 0x80;
    // Shortest and longest dwell are equal, for active and passive alike, so a request of 200 ms
    // stays on the channel for 200 ms in either case.
    p.min_dwell_time_active = p.max_dwell_time_active = static_cast<LONG>(dwell);
    p.min_dwell_time_passive = p.max_dwell_time_passive = static_cast<LONG>(dwell);
    p.min_rest_time = p.max_rest_time = 100;
    p.repeat_probe_time = 0;
    // The channel list lives in the device because scan_req keeps a pointer to it, and a waiting
    // request is started from the message handler long after this call has returned.
    dev->chan_list[0] = freq;
    p.num_channels = 1;
    p.chan_list = dev->chan_list;
    dev->req_priority = priority;
    dev->req_ctx = ctx;
    dev->req_freq = freq;
    dev->req_dwell = dwell;
    // Called under the lock, so that testing for a running visit and filling scan_req count as one
    // step.
    const int rc = wlan_p2p_start_channel_scan(dev, kind);
    qfw_os_spin_unlock(&dev->lock);
    return rc;
}

int wlan_p2p_start_scan(wlan_p2p_device *dev, int listen, ULONG freq, ULONG ctx, ULONG dwell_ms, ULONG priority)
{
    return wlan_p2p_request_channel(dev, freq, ctx, dwell_ms, listen ? P2P_ACT_LISTEN : P2P_ACT_DWELL, priority);
}

namespace {

// Ends the device's listen or dwell: the end arrives as its CHAN_END.
void wlan_p2p_cancel_internal(wlan_p2p_device *dev, ULONG flags)
{
    if (!dev->vap) {
        wyn_dprintf("vap not set\n");
        return;
    }
    qfw_os_spin_lock(&dev->lock);
    // The waiting request goes first; otherwise the end of the cancelled visit would start it.
    if (dev->pending_kind == P2P_ACT_LISTEN || dev->pending_kind == P2P_ACT_DWELL)
        dev->pending_kind = P2P_ACT_IDLE;
    // cur_kind is left as it is: the message handler needs it to recognise the end and to report
    // CHAN_END, and sets it to idle then.
    const bool running = dev->cur_kind == P2P_ACT_LISTEN || dev->cur_kind == P2P_ACT_DWELL;
    qfw_os_spin_unlock(&dev->lock);
    if (running)
        wlan_scan_cancel(dev->vap, dev->requestor, WLAN_SCAN_CANCEL_ALL, flags);
}

// Ends the device's activity without a CHAN_END: the scan handler goes
// first, and what its message queue holds is dropped.
void wlan_p2p_stop_internal(wlan_p2p_device *dev, ULONG mode)
{
    unregister_scan_handler(dev);
    // Modes 1 and 2 pass on as the same cancel flags; any other mode cancels with 0.
    const ULONG flags = mode == 1 ? 1 : mode == 2 ? 2 : 0;
    qfw_os_spin_lock(&dev->lock);
    dev->pending_kind = P2P_ACT_IDLE;
    const bool running = dev->cur_kind != P2P_ACT_IDLE;
    qfw_os_spin_unlock(&dev->lock);
    if (running)
        wlan_scan_cancel(dev->vap, dev->requestor, WLAN_SCAN_CANCEL_ALL, flags);
    qfw_os_spin_lock(&dev->lock);
    // Set by hand, because with the handler gone no end event will do it.
    dev->cur_kind = P2P_ACT_IDLE;
    qfw_os_spin_unlock(&dev->lock);
    // Drained last, so that messages queued before the handler was removed are dropped as well.
    OS_MESGQ_DRAIN(&dev->mq, nullptr);
}

} // namespace

int wlan_p2p_cancel_scan(wlan_p2p_device *dev, ULONG flags)
{
    wlan_p2p_cancel_internal(dev, flags);
    return 0;
}

int wlan_p2p_stop(wlan_p2p_device *dev, ULONG mode)
{
    wlan_p2p_stop_internal(dev, mode);
    return 0;
}

// Runs in the scanner's calls and does little there: it picks the events that matter and queues a
// copy, leaving the state changes and the callback to wlan_p2p_mesg_handler.
void ieee80211_p2p_scan_evhandler(ieee80211vap *vap, PVOID event, PVOID arg)
{
    auto *dev = static_cast<wlan_p2p_device *>(arg);
    const auto *ev = static_cast<const ieee80211_scan_event *>(event);
    if (!dev || !ev || vap != dev->vap)
        return;
    // Ends are queued whoever asked for the scan, since the end of a foreign scan is also a chance
    // to notice that the device's own has gone.
    bool post = ev->type == IEEE80211_SCAN_COMPLETED || ev->type == IEEE80211_SCAN_DEQUEUED ||
                ev->type == IEEE80211_SCAN_PREEMPTED;
    if (ev->type == IEEE80211_SCAN_FOREIGN_CHANNEL) {
        qfw_os_spin_lock(&dev->lock);
        // Read under the lock because a start writes the scan identifier while holding it. Arrival
        // on the channel matters just for the device's own scan.
        const bool own = ev->requestor == dev->requestor && ev->scan_id == dev->scan_id;
        qfw_os_spin_unlock(&dev->lock);
        if (own) {
            wlan_set_param(dev->vap, P2P_VAP_PARAM_68, 0);
            post = true;
        }
    }
    if (!post)
        return;
    // The message holds the event's values, so the scanner's event need not outlive this call.
    p2p_scan_msg m{ev->type, ev->reason, ev->chan, ev->requestor, ev->scan_id};
    if (OS_MESGQ_SEND(&dev->mq, 0, sizeof m, &m) != STATUS_SUCCESS)
        wyn_dprintf("%s: message queue send failed\n", dev->name);
}

void wlan_p2p_mesg_handler(PVOID ctx, USHORT type, USHORT len, PVOID data)
{
    auto *dev = static_cast<wlan_p2p_device *>(ctx);
    // A message shorter than the struct would be read past its end.
    if (type != 0 || len < sizeof(p2p_scan_msg) || !data)
        return;
    p2p_scan_msg m;
    std::memcpy(&m, data, sizeof m);
    wlan_p2p_dev_event ev{};
    bool have = false;
    qfw_os_spin_lock(&dev->lock);
    if (m.type == IEEE80211_SCAN_COMPLETED || m.type == IEEE80211_SCAN_DEQUEUED ||
        m.type == IEEE80211_SCAN_PREEMPTED) {
        // An end belongs to the device when requestor and scan identifier both match and something
        // is running; a late end from an earlier scan has another identifier.
        bool ends = m.requestor == dev->requestor && m.scan_id == dev->scan_id && dev->cur_kind != P2P_ACT_IDLE;
        // Otherwise the scanner is asked whether the visit still exists. If it does not, this
        // foreign end closes the visit too, and the device does not stay busy for ever.
        if (!ends && (dev->cur_kind == P2P_ACT_LISTEN || dev->cur_kind == P2P_ACT_DWELL)) {
            ieee80211_scan_info info;
            ends = wlan_scan_get_request_info(dev->vap, dev->scan_id, &info) != 0;
        }
        if (!ends) {
            qfw_os_spin_unlock(&dev->lock);
            return;
        }
        if (dev->cur_kind == P2P_ACT_LISTEN || dev->cur_kind == P2P_ACT_DWELL) {
            ev.kind = P2P_DEV_EVENT_CHAN_END;
            ev.req_ctx = dev->cur_ctx;
            ev.freq = static_cast<USHORT>(dev->cur_freq);
            ev.code = end_code(m.reason);
            ev.dwell = dev->cur_dwell;
            have = true;
        }
        // Idle before the event is raised: a callback that asks for the next channel then gets its
        // scan started at once instead of having it queued.
        dev->cur_kind = P2P_ACT_IDLE;
        if (have) {
            // raise takes the lock itself, so it is released around the call, and the state has to
            // be looked at again afterwards.
            qfw_os_spin_unlock(&dev->lock);
            raise(dev, ev);
            have = false;
            qfw_os_spin_lock(&dev->lock);
        }
        // Not idle means the callback has started a visit of its own; a waiting request then goes
        // on waiting.
        if (dev->cur_kind == P2P_ACT_IDLE) {
            // With nothing running or waiting the scan handler is removed; the next request
            // registers it again. The lock goes first, since the removal takes it.
            if (dev->pending_kind == P2P_ACT_IDLE) {
                qfw_os_spin_unlock(&dev->lock);
                unregister_scan_handler(dev);
                return;
            }
            // The waiting request starts now, behind the one that ended.
            dev->req_priority = 2;
            const ULONG kind = dev->pending_kind;
            dev->pending_kind = P2P_ACT_IDLE;
            // Same steps as a direct start: busy first, then the scan, then the cur_ values copied
            // from the request.
            dev->cur_kind = kind;
            ULONG id = 0;
            if (wlan_scan_start(dev->vap, &dev->scan_req, dev->requestor, 2, &id) == 0) {
                dev->scan_id = id;
                dev->cur_ctx = dev->req_ctx;
                dev->cur_freq = dev->req_freq;
                dev->cur_dwell = dev->req_dwell;
            } else {
                dev->cur_kind = P2P_ACT_IDLE;
                dev->pending_kind = kind;
            }
        }
        qfw_os_spin_unlock(&dev->lock);
        return;
    }
    // The scanner has reached the channel, so the visit begins for the caller. The identifiers are
    // compared again here because a new scan may have started while the message was queued.
    if (m.type == IEEE80211_SCAN_FOREIGN_CHANNEL && m.requestor == dev->requestor && m.scan_id == dev->scan_id &&
        (dev->cur_kind == P2P_ACT_LISTEN || dev->cur_kind == P2P_ACT_DWELL)) {
        ev.kind = P2P_DEV_EVENT_CHAN_START;
        ev.req_ctx = dev->cur_ctx;
        ev.freq = static_cast<USHORT>(dev->cur_freq);
        // A message without a channel reports flags of 0.
        ev.chan_flags = m.chan ? m.chan->chan_flags : 0;
        ev.dwell = dev->cur_dwell;
        have = true;
    }
    qfw_os_spin_unlock(&dev->lock);
    if (have)
        raise(dev, ev);
}

// ---- Receive -----------------------------------------------------------------------------------------
int wlan_p2p_peer_cache_check(wlan_p2p_device *dev, const UCHAR *wh, ULONG len)
{
    // Returns 1 for a frame to be handled and 0 for a repeated one. A frame without a full 24-byte
    // header cannot be compared and counts as new.
    if (len < 24)
        return 1;
    const UCHAR *ta = wh + 10;
    // The sequence control field is little-endian, with the fragment number in its low four bits:
    // the bytes 30 12 give 0x1230, sequence number 0x123, fragment 0.
    const USHORT seq = static_cast<USHORT>(wh[22] | wh[23] << 8);
    const ULONG now = now_ms();
    qfw_os_spin_lock(&dev->lock);
    static const UCHAR zero[6] = {};
    wlan_p2p_peer_cache_entry *hit = nullptr, *free_slot = nullptr;
    for (wlan_p2p_peer_cache_entry &e : dev->peer_cache) {
        // An address of zeroes marks a free entry, so clearing an aged one frees it. The unsigned
        // difference stays right when the millisecond counter wraps: 5 minus 0xFFFFFFFB is 10.
        if (std::memcmp(e.ta, zero, 6) != 0 && now - e.time > P2P_PEER_CACHE_AGE_MS)
            std::memset(&e, 0, sizeof e);
        if (std::memcmp(e.ta, zero, 6) != 0 && std::memcmp(e.ta, ta, 6) == 0) {
            hit = &e;
            break;
        }
        // The first free entry is noted, but the search goes on, since the sender may still be
        // found further along.
        if (!free_slot && std::memcmp(e.ta, zero, 6) == 0)
            free_slot = &e;
    }
    // With the cache full the frame is let through unrecorded; losing a real frame would be worse
    // than handling one twice.
    if (!hit && !free_slot) {
        qfw_os_spin_unlock(&dev->lock);
        return 1;
    }
    if (!hit) {
        hit = free_slot;
        std::memcpy(hit->ta, ta, 6);
        // A new sender gets a number that differs from this frame's, so that its first frame is
        // not dropped even with the Retry bit set: 0x1230 stores 0x122F, and 0 wraps to 0xFFFF.
        hit->seq = static_cast<USHORT>(seq - 1);
    }
    // A repetition needs both the Retry bit (0x08 in the second byte) and the number last seen
    // from this sender. It does not renew the entry's age.
    if ((wh[1] & 0x08) && hit->seq == seq) {
        qfw_os_spin_unlock(&dev->lock);
        return 0;
    }
    hit->seq = seq;
    hit->time = now;
    qfw_os_spin_unlock(&dev->lock);
    return 1;
}

// Not symmetric: a is the requested type, b the device's own. Apart from equality, a match needs
// the same category and six zero bytes after it in a, so a request of 00 01 followed by zeroes
// fits each subcategory of category 1.
int wlan_p2p_dev_type_match(const UCHAR a[8], const UCHAR b[8])
{
    if (std::memcmp(a, b, 8) == 0)
        return 1;
    static const UCHAR zero[6] = {};
    return a[0] == b[0] && a[1] == b[1] && std::memcmp(a + 2, zero, 6) == 0;
}

int wlan_p2p_req_dev_type_match(wlan_p2p_device *dev, const UCHAR requested[8])
{
    if (category_zero(requested))
        return 1;
    // Held over the whole search, because wlan_p2p_set_secondary_dev_type may swap the list and
    // free the old one.
    qfw_os_spin_lock(&dev->lock);
    // An unset primary type matches each request; the secondary types are tried just when the
    // primary one fails.
    int ok = category_zero(dev->pri_dev_type) || wlan_p2p_dev_type_match(requested, dev->pri_dev_type);
    for (ULONG i = 0; !ok && i < dev->num_sec_dev_types; ++i)
        ok = wlan_p2p_dev_type_match(requested, dev->sec_dev_types + 8 * i);
    qfw_os_spin_unlock(&dev->lock);
    return ok;
}

// Builds a probe response from the vap's BSS node and the stored elements, and sends it to dst.
// The stored elements are measured before they are copied, so a response too large for the buffer
// is given up rather than cut.
int wlan_p2p_send_proberesp(ieee80211_node *ni, const UCHAR dst[6])
{
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = vap->vap_ic;
    ieee80211_node *bss = vap->vap_bss;
    if (!bss)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    wbuf *frame = wbuf_alloc(nullptr, ic->ic_osdev, WBUF_TX, 0);
    // The length is set to the full 2500 bytes for writing and reduced to what was used at the
    // end.
    if (!frame || wbuf_set_pktlen(frame, P2P_PROBERESP_SIZE) != 0) {
        if (frame)
            wbuf_free(frame);
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    }
    UCHAR *wh = wbuf_header(frame);
    ieee80211_send_setup(vap, ni, wh, IEEE80211_FC0_PROBE_RESP, vap->vap_myaddr, dst, ni->bssid);
    UCHAR *frm = wh + 24;
    // Fixed fields: 8 bytes of timestamp, left zero here, 2 of beacon interval and 2 of
    // capabilities, 12 in all. An interval of 100 is written as 64 00.
    std::memset(frm, 0, 8);
    frm[8] = static_cast<UCHAR>(bss->intval);
    frm[9] = static_cast<UCHAR>(bss->intval >> 8);
    ieee80211_channel *cur = ic->ic_curchan;
    const ULONG cf = cur ? cur->chan_flags : 0;
    // The ESS and IBSS bits stay clear in each case. The bits set below are privacy (0x0010),
    // short preamble (0x0020), short slot (0x0400) and spectrum management (0x0100).
    USHORT cap = 0;
    if (vap->vap_ic_flags & IEEE80211_F_PRIVACY)
        cap |= 0x0010;
    if ((ic->ic_flags & IEEE80211_F_SHPREAMBLE) && (cf & 0x80))
        cap |= 0x0020;
    if (ic->ic_flags & IEEE80211_F_SHSLOT)
        cap |= 0x0400;
    if ((ic->ic_feature_flags & IEEE80211_FEAT_SPECTRUM_MGMT) && ieee80211_vap_doth_is_set(vap))
        cap |= 0x0100;
    frm[10] = static_cast<UCHAR>(cap);
    frm[11] = static_cast<UCHAR>(cap >> 8);
    frm += 12;
    // The length is capped, so a stored value above the SSID limit cannot run past the name.
    frm = ieee80211_add_ssid_ie(frm, bss->essid, bss->esslen > IEEE80211_NWID_LEN ? IEEE80211_NWID_LEN : bss->esslen);
    frm = ieee80211_add_rates_ie(frm, &bss->rates);
    if (!((cf & 0x800) && (cf & 0x80))) {
        frm[0] = ELEMID_DSPARMS;
        frm[1] = 1;
        frm[2] = cur ? cur->chan_ieee : 0;
        frm += 3;
    }
    if (ic->ic_flags_ext & IEEE80211_FEXT_COUNTRYIE)
        frm = ieee80211_add_country_ie(frm, vap);
    if ((cf & 0xC0) == 0xC0 || (cf & 0x480) == 0x480 || ((cf & 0x80) && (cf & 0x70000)))
        frm = ieee80211_add_erp_ie(frm, ic);
    frm = ieee80211_add_xrates_ie(frm, &bss->rates);
    // The stored elements go in only when they fit the frame.
    qfw_os_spin_lock(&vap->vap_lock);
    ieee80211_vap_ie_store &st = vap->vap_ie_store;
    // Held from this sum to the last copy, the vap lock keeps the elements from changing after
    // they were measured.
    ULONG extra = st.optie[IEEE80211_FRAME_INDEX_PROBE_RESP].buf ? st.optie[IEEE80211_FRAME_INDEX_PROBE_RESP].length : 0;
    for (wlan_mlme_app_ie_entry *e = st.applist[IEEE80211_FRAME_INDEX_PROBE_RESP].head; e; e = e->next)
        extra += e->buf ? e->length : 0;
    // With 300 bytes written and 2300 stored the sum is 2600, above 2500, so the frame is freed
    // and nothing is sent.
    if (static_cast<ULONG>(frm - wh) + extra > P2P_PROBERESP_SIZE) {
        qfw_os_spin_unlock(&vap->vap_lock);
        wbuf_free(frame);
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    }
    if (st.optie[IEEE80211_FRAME_INDEX_PROBE_RESP].buf) {
        std::memcpy(frm, st.optie[IEEE80211_FRAME_INDEX_PROBE_RESP].buf, st.optie[IEEE80211_FRAME_INDEX_PROBE_RESP].length);
        frm += st.optie[IEEE80211_FRAME_INDEX_PROBE_RESP].length;
    }
    frm = ieee80211_mlme_app_ie_append(vap, IEEE80211_FRAME_INDEX_PROBE_RESP, frm);
    qfw_os_spin_unlock(&vap->vap_lock);
    // Cuts the length from the full buffer to the bytes written; without it the unused rest would
    // go out too.
    wbuf_set_pktlen(frame, static_cast<ULONG>(frm - wh));
    return ieee80211_send_mgmt(vap, ni, frame, 1);
}

// Looks at each management frame for the P2P vap: fills one event, keeps the scan table current,
// answers probe requests while listening and raises what the callback should see. The result is 0
// for probe responses and action frames, also repeated ones, and 1 for most others.
int ieee80211_p2p_input_filter_mgmt(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    wlan_p2p_device *dev = dev_of_vap(vap);
    if (!dev || !frame)
        return 0;
    // Action frames (0xD0) pass even before the vap is ready; other subtypes are left alone until
    // then.
    if (!ieee80211_vap_is_ready(vap) && subtype != 0xD0)
        return 0;
    ULONG freq = 0, flags = 0;
    if (!wlan_p2p_get_current_channel(dev, &freq, &flags))
        return 1;
    const UCHAR *wh = wbuf_header(frame);
    const ULONG len = wbuf_get_pktlen(frame);
    if (len < 24)
        return 1;
    // Address 1 must be the vap's own or a group address; frames to other stations are not looked
    // at further.
    if (std::memcmp(wh + 4, vap->vap_myaddr, 6) != 0 && !is_group(wh + 4))
        return 1;
    // Action frames may have no element list, so a null result ends the work for the other
    // subtypes alone.
    const UCHAR *ies = ieee80211_get_mgmt_ies(frame, subtype);
    if (!ies && subtype != 0xD0)
        return 1;
    const ULONG ies_len = ies ? static_cast<ULONG>(wh + len - ies) : 0;

    wlan_p2p_dev_event ev{};
    ev.kind = P2P_DEV_EVENT_RX_FRAME;
    // The event points into the received frame (frame, ies, ta) and copies nothing, so these
    // pointers follow the frame's lifetime.
    ev.frame = wh;
    ev.frame_len = len;
    ev.freq = static_cast<USHORT>(freq);
    ev.subtype = static_cast<USHORT>(subtype);
    ev.ies = ies;
    ev.ies_len = ies_len;
    ev.ta = wh + 10;
    ev.rssi = rs ? rs->rxs_rssi : 0;
    ev.chan_flags = flags;
    ev.buf = frame;
    qfw_os_spin_lock(&dev->lock);
    // Context, kind and frequency are taken together, so that the listening test below sees one
    // consistent visit.
    ev.req_ctx = dev->cur_ctx;
    const ULONG cur_kind = dev->cur_kind, cur_freq = dev->cur_freq;
    qfw_os_spin_unlock(&dev->lock);

    // Probe responses (0x50) and beacons (0x80) refresh the scan table. The returned entry carries
    // a reference that is dropped at once, since it is not used here.
    if (subtype == 0x50 || subtype == 0x80)
        if (ieee80211_scan_entry *se = ieee80211_mgmt_update_scan_table(ni, frame, wh, subtype, rs))
            ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
    switch (subtype) {
    case 0x40: {
        // Requests count when the visit's channel is the current one and the device is either in a
        // listen or has a discovery mode bit set. A plain dwell does not answer.
        const bool listening = cur_freq == freq && (cur_kind == P2P_ACT_LISTEN || (dev->ic->ic_p2p_disc_mode & 3));
        if (!listening)
            return 1;
        ieee80211_p2p_parse_result r;
        std::memset(static_cast<void *>(&r), 0, sizeof r);
        if (ieee80211_p2p_parse_ies(dev->os, dev->ic, ies, ies_len, &r) != 0)
            return 1;
        // Requests without P2P attributes are neither reported nor answered here.
        if (r.attrs) {
            raise(dev, ev);
            ieee80211_rateset rs_req{};
            for (UCHAR i = 0; i < r.num_rates && i < IEEE80211_RATE_MAXSIZE; ++i)
                rs_req.rs_rates[rs_req.rs_nrates++] = r.rates[i];
            // An answer goes just to a request that names the DIRECT wildcard, lists rates that
            // are not 802.11b alone, and asks for a type this device has. The event above is
            // raised even when the answer is withheld.
            if ((r.ssid_flags & IEEE80211_P2P_SSID_DIRECT) && rs_req.rs_nrates &&
                !ieee80211_is_11b_rateset(vap, &rs_req) && wlan_p2p_req_dev_type_match(dev, r.req_dev_type)) {
                const int rc = wlan_p2p_send_proberesp(ni, wh + 10);
                if (rc != 0)
                    wyn_dprintf("%s: sending of PROBE_RESP failed. ret=0x%x\n", dev->name, rc);
            }
        }
        // Reached by each path on which the parse succeeded, since the result may own memory.
        ieee80211_p2p_parse_result_free(&r);
        return 1;
    }
    case 0x50:
        raise(dev, ev);
        return 0;
    case 0x80:
        return 1;
    case 0xD0: {
        // Two filters for repeated action frames: first by sender and sequence number, then, for
        // public action frames, by subtype and dialog token, which also catches a repeat that was
        // sent under a new sequence number.
        if (!wlan_p2p_peer_cache_check(dev, wh, len))
            return 0;
        UCHAR pa_subtype = 0, token = 0;
        if (ieee80211_p2p_is_public_action(wh, len, &pa_subtype, &token) &&
            !ieee80211_p2p_dup_check(dev->os, dev->dup_cache, wh, pa_subtype, token))
            return 0;
        raise(dev, ev);
        return 0;
    }
    default:
        return 1;
    }
}
