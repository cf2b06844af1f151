// The vap layer: creation and set-up, deletion and release, the vap list
// walk, the handler registries and the small vap accessors.
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_beacon.h"
#include "umac/ieee80211_vap_info.h"
#include "umac/crypto/ieee80211_crypto.h"
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "platform/ke.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_proto.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/resmgr/ieee80211_resmgr_vap.h"
#include "umac/scan/ieee80211_scan_vap.h"
#include "umac/ieee80211_node.h"

namespace {

// The parameter block is an array of 32-bit words that this helper indexes by byte, while
// block_word indexes it by word: block_byte(ic, 56) reads the first byte of what block_word(ic,
// 14) returns.
UCHAR block_byte(const ieee80211com *ic, int n) { return reinterpret_cast<const UCHAR *>(ic->ic_params)[n]; }
ULONG block_word(const ieee80211com *ic, int n) { return ic->ic_params[n]; }
// Takes a byte offset, not a half-word index. The copy goes through memcpy because the offset need
// not fall on a word boundary: offset 30 is the upper half of word 7.
USHORT block_half(const ieee80211com *ic, int byte)
{
    USHORT v;
    std::memcpy(&v, reinterpret_cast<const UCHAR *>(ic->ic_params) + byte, sizeof v);
    return v;
}

// The phy modes whose desired channel starts as the best channel of the mode.
constexpr ULONG BEST_CHANNEL_MODES[] = {1, 2, 3, 7, 8, 9, 10, 11, 12};

// Removes every (fn, arg) pair and takes the first empty slot.
template <typename F, typename A>
int registry_add(ieee80211vap *vap, F *fns, A *args, int n, F fn, A arg)
{
    // Stays the result unless the second loop finds a free slot. Registering a pair that is
    // already present cannot fail, since the first loop has just freed its slot.
    int status = IEEE80211_E_NOMEM;
    qfw_os_spin_lock(&vap->vap_lock);
    for (int i = 0; i < n; ++i)
        if (fns[i] == fn && args[i] == arg) {
            fns[i] = nullptr;
            args[i] = nullptr;
        }
    // The pair may land in an earlier slot than before: with slots A, empty, B, adding B again
    // clears the third slot and fills the second.
    for (int i = 0; i < n; ++i)
        if (!fns[i]) {
            fns[i] = fn;
            args[i] = arg;
            status = 0;
            break;
        }
    qfw_os_spin_unlock(&vap->vap_lock);
    return status;
}

// Clears the first matching pair and stops there, which is enough because registry_add leaves at
// most one copy of a pair. A pair that is not found gives IEEE80211_E_ALREADY and changes nothing.
template <typename F, typename A>
int registry_remove(ieee80211vap *vap, F *fns, A *args, int n, F fn, A arg)
{
    int status = IEEE80211_E_ALREADY;
    qfw_os_spin_lock(&vap->vap_lock);
    for (int i = 0; i < n; ++i)
        if (fns[i] == fn && args[i] == arg) {
            fns[i] = nullptr;
            args[i] = nullptr;
            status = 0;
            break;
        }
    qfw_os_spin_unlock(&vap->vap_lock);
    return status;
}

// Whether vap is still on the device's list; called with ic_lock held, the
// vap itself is not read.
bool vap_linked(const ieee80211com *ic, const ieee80211vap *vap)
{
    for (const ieee80211vap *v = ic->ic_vaps; v; v = v->vap_next)
        if (v == vap)
            return !ieee80211_vap_is_deleted(v);
    return false;
}

} // namespace

// ---- Creation ---------------------------------------------------------------------------------
ieee80211vap *wlan_vap_create(ieee80211com *ic, ULONG opmode, ULONG vapClass, ULONG flags, const UCHAR *macaddr)
{
    // A device without the creation hook ends the same way as a hook that fails: null is returned
    // and nothing has been linked.
    ieee80211vap *vap = ic->ic_vap_create ? ic->ic_vap_create(ic, opmode, vapClass, flags, macaddr) : nullptr;
    if (!vap) {
        DbgPrint("%s: failed to create a vap object\n", __func__);
        return nullptr;
    }
    // The power-save handler and the resource manager are attached before the vap joins the list,
    // so a walk cannot meet a vap that lacks them.
    ieee80211_sta_power_register_event_handler(static_cast<ieee80211_sta_power *>(vap->vap_sta_power),
                                               ieee80211_vap_sta_power_handler, vap);
    ieee80211_resmgr_vattach(ic->ic_resmgr, vap);
    // Must be cleared before the vap is linked: with the bit still set, wlan_iterate_vap_list
    // would pass the vap over and wlan_vap_delete would return without unlinking it.
    ieee80211_vap_word_and(vap->vap_state_flags, ~(ULONG)IEEE80211_VAP_DELETED);
    qfw_os_spin_lock(&ic->ic_lock);
    // An empty list's tail is the address of the head pointer itself, set here on first use, so
    // appending needs no separate case for the first vap.
    if (!ic->ic_vaps_tail)
        ic->ic_vaps_tail = &ic->ic_vaps;
    vap->vap_next = nullptr;
    // vap_prev is the address of the pointer that leads to this vap, not the previous vap. With A
    // then B on the list, B's vap_prev is &A->vap_next and A's is &ic->ic_vaps.
    vap->vap_prev = ic->ic_vaps_tail;
    *ic->ic_vaps_tail = vap;
    ic->ic_vaps_tail = &vap->vap_next;
    qfw_os_spin_unlock(&ic->ic_lock);
    return vap;
}

// Fills the record from the device and its parameter block first, then attaches the modules that
// work on it. It returns 1, whereas ieee80211_vap_attach reports success as 0.
int ieee80211_vap_setup(ieee80211com *ic, ieee80211vap *vap, ULONG opmode, ULONG vapClass, ULONG flags,
                        const UCHAR *)
{
    vap->vap_ic = ic;
    vap->vap_create_flags = flags;
    // The vap works on its own copies of the device flags, so the bits added further down for its
    // mode do not reach the device or other vaps.
    vap->vap_ic_flags = ic->ic_flags;
    vap->vap_ic_flags_ext = ic->ic_flags_ext;
    vap->vap_options = static_cast<USHORT>(ic->ic_vap_options & ~0x40);
    vap->vap_mcast_rate_param = 0;
    // The mode bits the device can offer are removed here and the switch below puts back only the
    // one that fits this vap. A station gets none of them back.
    vap->vap_caps = ic->ic_caps & ~(IEEE80211_C_IBSS | IEEE80211_C_HOSTAP | IEEE80211_C_AHDEMO | IEEE80211_C_MONITOR);
    vap->vap_node_count = 0;
    vap->vap_tail_one = 1;
    vap->vap_tail_zero = 0;
    vap->vap_param106 = 0xFFFF;
    InterlockedExchange(&vap->vap_atomic_word, 0);
    // Clears just the first 4 bytes of each 12-byte record; the other 8 keep what they held.
    for (auto &r : vap->vap_tx_records)
        std::memset(r, 0, 4);
    vap->vap_flags |= IEEE80211_VAPF_2 | IEEE80211_VAPF_DOTH;

    switch (opmode) {
    case IEEE80211_M_IBSS:
        vap->vap_caps |= IEEE80211_C_IBSS;
        vap->vap_options &= ~0x8;
        break;
    case IEEE80211_M_STA:
        vap->vap_state_flags |= IEEE80211_VAP_STA;
        break;
    case IEEE80211_M_WDS:
        vap->vap_caps |= IEEE80211_C_WDS;
        // The mask 0x9 drops option bit 0x1 as well as 0x8. WDS, host AP and monitor lose both,
        // the two ad hoc modes lose only 0x8, and a station keeps both.
        vap->vap_options &= ~0x9;
        vap->vap_ic_flags_ext |= 0x1;
        break;
    case IEEE80211_M_AHDEMO:
        vap->vap_caps |= IEEE80211_C_AHDEMO;
        vap->vap_options &= ~0x8;
        break;
    case IEEE80211_M_HOSTAP:
        vap->vap_caps |= IEEE80211_C_HOSTAP;
        vap->vap_options &= ~0x9;
        // The ports report the beacon with each association they complete.
        vap->vap_beacon_copy_on = 1;
        break;
    case IEEE80211_M_MONITOR:
        vap->vap_caps |= IEEE80211_C_MONITOR;
        vap->vap_options &= ~0x9;
        break;
    default:
        break;
    }
    vap->vap_opmode = opmode;
    vap->vap_tail_one2 = 1;
    vap->vap_class = vapClass;
    vap->vap_option_byte = 0;
    qfw_os_spinlock_init(&vap->vap_lock);
    vap->vap_bsschan = ic->ic_curchan;
    // Tests the device's mode rather than the vap's own. The acquire load pairs with the release
    // store wlan_vap_delete makes when the last vap leaves.
    if (__atomic_load_n(&ic->ic_opmode, __ATOMIC_ACQUIRE) == IEEE80211_M_STA && (vap->vap_caps & IEEE80211_C_STA_FLAG))
        vap->vap_ic_flags |= 0x4000;

    vap->vap_dtim_period = 1;
    vap->vap_param3 = 1;
    vap->vap_param4 = 3;
    // Takes word 32 of the block but at most 3: a value of 7 becomes 3, a value of 2 stays 2.
    vap->vap_param4b = block_word(ic, 32) < 3 ? block_word(ic, 32) : 3;
    if (flags & IEEE80211_CLONE_P2P_CLIENT)
        vap->vap_param4 = block_word(ic, 31);

    vap->vap_des_mode = 0;
    vap->vap_des_word = 0;
    vap->vap_des_modes = 1;
    vap->vap_des_chan[0] = ieee80211_chan_anyc();
    // Entries for modes outside the list are not written here; entry 0 has just been set to the
    // any-channel marker.
    for (ULONG m : BEST_CHANNEL_MODES)
        vap->vap_des_chan[m] = ieee80211_find_dot11_channel(ic, 0, m);

    vap->vap_opt[0] = block_byte(ic, 56);
    vap->vap_opt[1] = block_byte(ic, 0);
    vap->vap_opt[2] = block_byte(ic, 1);
    if (opmode == IEEE80211_M_STA)
        vap->vap_opt[3] = block_byte(ic, 2);
    vap->vap_fixed_rate_param = block_word(ic, 1);
    vap->vap_param49 = block_word(ic, 2);
    vap->vap_max_aid = 128;
    vap->vap_keepalive_period = 60;
    // Converts seconds to 15-second ticks, rounding up: 60 gives 74 / 15 = 4, and 61 would give 5.
    vap->vap_keepalive_ticks = (60 + 14) / 15;
    vap->vap_param104 = block_byte(ic, 94);
    vap->vap_param105 = block_byte(ic, 95);

    vap->vap_wme_enable = block_byte(ic, 71);
    // WME needs both the device capability and the block's setting; otherwise the flag is cleared
    // explicitly, as vap_flags is not reset by this function.
    if ((ic->ic_caps & IEEE80211_C_WME) && vap->vap_wme_enable)
        vap->vap_flags |= IEEE80211_VAPF_WME;
    else
        vap->vap_flags &= ~IEEE80211_VAPF_WME;
    vap->vap_wme_byte = 0;
    vap->vap_opt2[0] = block_byte(ic, 81);
    vap->vap_opt2[1] = block_byte(ic, 82);

    // Bytes 75 to 78 each switch one bit of the mask, any nonzero value counting as on: 1, 0, 0, 1
    // gives 0x9.
    ULONG uapsd = 0;
    for (int i = 0; i < 4; ++i)
        if (block_byte(ic, 75 + i))
            uapsd |= 1u << i;
    ieee80211_vap_set_uapsd_flags(vap, uapsd);

    std::memcpy(vap->vap_myaddr, ic->ic_myaddr, 6);
    std::memcpy(vap->vap_hwaddr, ic->ic_hwaddr, 6);
    // Empties the event registry before the attach calls below, so that a handler registered by
    // one of them would not be wiped.
    for (int i = 0; i < IEEE80211_MAX_VAP_EVENT_HANDLERS; ++i) {
        vap->vap_event_handlers[i] = nullptr;
        vap->vap_event_args[i] = nullptr;
    }

    ieee80211_vap_copy_rates(vap);
    ieee80211_vap_protocol_attach(vap);
    ieee80211_vap_inact_defaults(vap);
    ieee80211_crypto_vap_attach(vap);
    ieee80211_vap_pause_attach(ic, vap);
    // Power save: sleep times of modes 3, 2, 1 (u16 at bytes 30, 32, 34),
    // inactivity times (u32 at 36, 40, 44), smart power save (byte 80) and
    // PS-Poll on TIM (byte 72); smart power save's rate and RSSI thresholds
    // (words at bytes 48 and 52).
    vap->vap_smartps_rate_thresh = static_cast<UCHAR>(block_word(ic, 12));
    vap->vap_smartps_rssi_thresh = static_cast<UCHAR>(block_word(ic, 13));
    // The block is read by byte and by word in one call: words 9, 10 and 11 are the times at bytes
    // 36, 40 and 44.
    ieee80211_power_vattach(vap, 1, block_half(ic, 30), block_half(ic, 32), block_half(ic, 34), block_word(ic, 9),
                            block_word(ic, 10), block_word(ic, 11), block_byte(ic, 80), block_byte(ic, 72));
    wlan_mlme_vattach(vap);
    wlan_scan_register_event_handler(vap, ieee80211_state_scan_evhandler, vap);

    // Takes over the scan table that ieee80211_vap_detach left on the device. Clearing the pointer
    // and the flag together gives the table a single owner and makes the reservation good for one
    // vap.
    if (ic->ic_scan_table_reserved) {
        vap->vap_scan_table = ic->ic_reserved_scan_table;
        ic->ic_reserved_scan_table = nullptr;
        ic->ic_scan_table_reserved = 0;
    } else {
        ieee80211_scan_table_vattach(vap, &vap->vap_scan_table, ic->ic_osdev);
        // A table still parked while no reservation is in force has no vap to go to, so it is
        // released here.
        if (ic->ic_reserved_scan_table) {
            wyn_dprintf("Memory leak, reserved scan table should be released .\n");
            ieee80211_scan_table_vdetach(&ic->ic_reserved_scan_table);
        }
    }
    // The candidate list is given the scan table, so it has to come after the table is settled;
    // ieee80211_vap_detach drops the list before the table for the same reason.
    ieee80211_candidate_list_attach(&vap->vap_candidates, vap, vap->vap_scan_table, ic->ic_scanner, ic->ic_osdev);
    ieee80211_aplist_config_attach(&vap->vap_aplist_config, ic->ic_osdev);
    ieee80211_aplist_config_init(vap->vap_aplist_config);
    ieee80211_acl_attach(vap);
    ieee80211_csa_timer_attach(vap);
    return 1;
}

int ieee80211_vap_attach(ieee80211vap *vap)
{
    ieee80211_add_vap_target(vap);
    int status = ieee80211_node_latevattach(vap);
    // Only a successful node attach is followed by the target update, which is given the bss node.
    if (status == 0)
        ieee80211_target_ic_update(vap->vap_bss);
    // Clears the detach hooks after the node attach, so a hook has to be installed after this
    // function or it is lost.
    std::memset(vap->vap_detach_hooks, 0, sizeof vap->vap_detach_hooks);
    vap->vap_detach_hook[0] = vap->vap_detach_hook[1] = nullptr;
    // Without the block the vap's lower-MAC information is not reported.
    (void)ieee80211_vap_wyn_info_attach(vap);
    return status;
}

// ---- Deletion ---------------------------------------------------------------------------------
int wlan_vap_delete(ieee80211vap *vap)
{
    if (!vap || !vap->vap_ic)
        return 0;
    ieee80211com *ic = vap->vap_ic;
    // Runs before the deleted test and again in ieee80211_vap_detach, so it has to tolerate being
    // repeated for the same vap.
    ieee80211_vap_pause_detach(ic, vap);
    qfw_os_spin_lock(&ic->ic_lock);
    // The test, the unlinking and the setting of the bit share one hold of ic_lock. Of two
    // concurrent deletions only one gets past this point; the other returns 0.
    if (ieee80211_vap_is_deleted(vap)) {
        qfw_os_spin_unlock(&ic->ic_lock);
        return 0;
    }
    *vap->vap_prev = vap->vap_next;
    // When the last entry goes, the tail moves back to the pointer that led to it. For the sole
    // vap that is &ic->ic_vaps, the empty-list state that wlan_vap_create appends to.
    if (vap->vap_next)
        vap->vap_next->vap_prev = vap->vap_prev;
    else
        ic->ic_vaps_tail = vap->vap_prev;
    vap->vap_next = nullptr;
    vap->vap_prev = nullptr;
    if (!ic->ic_vaps)
        __atomic_store_n(&ic->ic_opmode, static_cast<ULONG>(IEEE80211_M_STA), __ATOMIC_RELEASE);
    ieee80211_vap_word_or(vap->vap_state_flags, IEEE80211_VAP_DELETED);
    qfw_os_spin_unlock(&ic->ic_lock);

    // Stopping begins once the vap is off the list and ic_lock is released, so no new walk picks
    // it up meanwhile.
    wlan_mlme_stop_bss(vap, 27);
    // A pending channel switch holds the bss node, whose last reference frees the vap.
    ieee80211_csa_timer_detach(vap);
    // This reference keeps the node alive across the leave call and is dropped straight after it.
    ieee80211_node *bss = ieee80211_ref_bss_node(vap);
    if (bss) {
        ieee80211_sta_leave(bss);
        ieee80211_free_node(bss);
    }
    // The last reference to the bss node posts the stopped event that frees
    // the vap; a vap that never had one is stopped here.
    ieee80211_vap_node_detach(vap);
    // From here bss serves only as a yes-or-no answer and must not be dereferenced. When it was
    // set, the vap may already be gone too, so nothing past this point may touch it in that case.
    if (!bss)
        ieee80211_state_event_defer_stopped(vap);
    return 0;
}

void ieee80211_vap_free(ieee80211vap *vap)
{
    // The device and the owner are read before the delete hook runs, because the vap cannot be
    // used afterwards and the notice still needs both.
    ieee80211com *ic = vap->vap_ic;
    PVOID owner = ieee80211_vap_os_owner(vap);
    if (ic->ic_vap_delete)
        ic->ic_vap_delete(vap);
    ieee80211_device_deliver_vap_freed(ic, owner);
}

void ieee80211_vap_detach(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    // A scan of the vap may still be ending (or its answer queued): the
    // scanner lets go of the vap before its memory goes.
    ieee80211_scan_quiesce(ic->ic_scanner, vap);
    if (vap->vap_wyn_info)
        ieee80211_vap_wyn_info_detach(static_cast<ieee80211_vap_wyn_info *>(vap->vap_wyn_info));
    // Only logged: the detach carries on whether or not wlan_vap_delete came first.
    if (!ieee80211_vap_is_deleted(vap))
        wyn_dprintf("vap is not deleted by user\n");
    ieee80211_node_vap_free_aid(vap);
    ieee80211_vap_protocol_detach(vap);
    ieee80211_power_vdetach(vap);
    wlan_scan_unregister_event_handler(vap, ieee80211_state_scan_evhandler, vap);
    wlan_mlme_vdetach(vap);
    ieee80211_mlme_app_ie_vdetach(vap);
    ieee80211_vap_pause_detach(ic, vap);
    ieee80211_crypto_vap_detach(vap);
    // The hooks run after the MLME, power and crypto parts are detached, but while the candidate
    // list, the scan table and vap_lock still exist.
    for (auto hook : vap->vap_detach_hook)
        if (hook)
            hook(vap);
    ieee80211_candidate_list_detach(&vap->vap_candidates);
    ieee80211_aplist_config_detach(&vap->vap_aplist_config);
    ieee80211_resmgr_vdetach(ic->ic_resmgr, vap);
    ieee80211_acl_detach(vap);
    // With a reservation in force the table is parked on the device for the next
    // ieee80211_vap_setup instead of being released. The flag stays set until that set-up claims
    // the table.
    if (ic->ic_scan_table_reserved) {
        ic->ic_reserved_scan_table = vap->vap_scan_table;
        vap->vap_scan_table = nullptr;
    } else {
        ieee80211_scan_table_vdetach(&vap->vap_scan_table);
    }
    ieee80211_acl_detach(vap);
    ieee80211_csa_timer_detach(vap);
    ieee80211_beacon_copy_free(vap);
    // Goes last, since the handler registries and event delivery all take this lock.
    qfw_os_lock_destroy(&vap->vap_lock);
}

// ---- The walk -----------------------------------------------------------------------------------
int wlan_iterate_vap_list(ieee80211com *ic, ieee80211_vap_iter_func fn, PVOID arg)
{
    // References are taken without leaving ic_lock, so the walk never goes
    // on from a vap that was unlinked or freed meanwhile; a vap that left
    // the list before its turn is not visited.
    ieee80211_node *held[IEEE80211_MAX_VAP_WALK];
    ieee80211vap *vaps[IEEE80211_MAX_VAP_WALK];
    int n = 0;
    qfw_os_spin_lock(&ic->ic_lock);
    for (ieee80211vap *vap = ic->ic_vaps; vap && n < IEEE80211_MAX_VAP_WALK; vap = vap->vap_next)
        if (!ieee80211_vap_is_deleted(vap) && vap->vap_bss) {
            vaps[n] = vap;
            // The reference is taken under the same lock that found the vap, so the node cannot go
            // away between the two steps. Vaps without a bss node are left out, as there is
            // nothing to hold.
            held[n++] = ieee80211_ref_node(vap->vap_bss);
        }
    qfw_os_spin_unlock(&ic->ic_lock);
    for (int i = 0; i < n; ++i) {
        qfw_os_spin_lock(&ic->ic_lock);
        // An earlier callback or another thread may have deleted this vap since it was gathered.
        // The list is searched again, and the held node must still name the same vap, before the
        // callback gets it.
        bool live = vap_linked(ic, vaps[i]) && held[i]->vap == vaps[i];
        qfw_os_spin_unlock(&ic->ic_lock);
        if (live)
            fn(arg, vaps[i]);
        // Dropped even when the callback was skipped. It may be the last reference, after which
        // the vap can be freed, so vaps[i] is not used again.
        ieee80211_free_node(held[i]);
    }
    // Counts the vaps gathered: if three were held and the first callback deleted the second, fn
    // ran twice and the result is still 3.
    return n;
}

// ---- Handler registries ---------------------------------------------------------------------------
int ieee80211_vap_register_event_handler(ieee80211vap *vap, ieee80211_vap_event_handler fn, PVOID arg)
{
    return registry_add(vap, vap->vap_event_handlers, vap->vap_event_args, IEEE80211_MAX_VAP_EVENT_HANDLERS, fn, arg);
}
int ieee80211_vap_unregister_event_handler(ieee80211vap *vap, ieee80211_vap_event_handler fn, PVOID arg)
{
    return registry_remove(vap, vap->vap_event_handlers, vap->vap_event_args, IEEE80211_MAX_VAP_EVENT_HANDLERS, fn, arg);
}
int ieee80211_vap_register_misc_event_handlers(ieee80211vap *vap, PVOID arg,
                                               const ieee80211_vap_misc_event_handler_table *t)
{
    // The table pointer is stored, not its contents, so the table must stay valid until it is
    // unregistered. Pointer and argument together identify the entry.
    return registry_add(vap, vap->vap_misc_handlers, vap->vap_misc_args, IEEE80211_MAX_VAP_HANDLER_TABLES, t, arg);
}
int ieee80211_vap_unregister_misc_event_handlers(ieee80211vap *vap, PVOID arg,
                                                 const ieee80211_vap_misc_event_handler_table *t)
{
    return registry_remove(vap, vap->vap_misc_handlers, vap->vap_misc_args, IEEE80211_MAX_VAP_HANDLER_TABLES, t, arg);
}
int ieee80211_vap_register_mlme_event_handlers(ieee80211vap *vap, PVOID arg,
                                               const ieee80211_mlme_event_handler_table *t)
{
    return registry_add(vap, vap->vap_mlme_handlers, vap->vap_mlme_args, IEEE80211_MAX_VAP_HANDLER_TABLES, t, arg);
}
int ieee80211_vap_unregister_mlme_event_handlers(ieee80211vap *vap, PVOID arg,
                                                 const ieee80211_mlme_event_handler_table *t)
{
    return registry_remove(vap, vap->vap_mlme_handlers, vap->vap_mlme_args, IEEE80211_MAX_VAP_HANDLER_TABLES, t, arg);
}

void ieee80211_vap_deliver_event(ieee80211vap *vap, const ieee80211_vap_event *event)
{
    qfw_os_spin_lock(&vap->vap_lock);
    for (int i = 0; i < IEEE80211_MAX_VAP_EVENT_HANDLERS; ++i) {
        // Function and argument are copied under the lock so that they belong together, then
        // called with the lock released, which lets a handler register or unregister handlers
        // itself.
        ieee80211_vap_event_handler fn = vap->vap_event_handlers[i];
        PVOID arg = vap->vap_event_args[i];
        if (!fn)
            continue;
        qfw_os_spin_unlock(&vap->vap_lock);
        fn(vap, event, arg);
        // The walk resumes at the next index against the current registry: a handler added to a
        // later slot during the call still receives this event, one added to an earlier slot does
        // not.
        qfw_os_spin_lock(&vap->vap_lock);
    }
    qfw_os_spin_unlock(&vap->vap_lock);
}

void ieee80211_vap_deliver_misc(ieee80211vap *vap, int slot, PVOID value)
{
    qfw_os_spin_lock(&vap->vap_lock);
    for (int i = 0; i < IEEE80211_MAX_VAP_HANDLER_TABLES; ++i) {
        const ieee80211_vap_misc_event_handler_table *t = vap->vap_misc_handlers[i];
        PVOID arg = vap->vap_misc_args[i];
        // A table may leave slots empty and is then passed over. The slot number is not checked,
        // so callers must pass 0 to 11.
        if (!t || !t->slots[slot])
            continue;
        qfw_os_spin_unlock(&vap->vap_lock);
        t->slots[slot](vap, arg, value);
        qfw_os_spin_lock(&vap->vap_lock);
    }
    qfw_os_spin_unlock(&vap->vap_lock);
}

// ---- Accessors ------------------------------------------------------------------------------------
USHORT wlan_get_bss_beacon_interval(ieee80211vap *vap) { return vap->vap_bss ? vap->vap_bss->intval : 0; }
// Without a bss node the value is dropped silently; the getter above returns 0 in that state.
void wlan_set_bss_beacon_interval(ieee80211vap *vap, USHORT intval)
{
    if (vap->vap_bss)
        vap->vap_bss->intval = intval;
}

NTSTATUS wlan_vap_get_bssid(ieee80211vap *vap, UCHAR out[6])
{
    // Remains the result when there is no bss node, and out is then left unwritten.
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    qfw_os_spin_lock(&vap->vap_lock);
    if (vap->vap_bss) {
        std::memcpy(out, vap->vap_bss->bssid, 6);
        status = 0;
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    return status;
}

int wlan_get_bss_rssi_info(ieee80211vap *vap, UCHAR out[8], ULONG kind)
{
    // Holds its own reference so the node stays valid while its signal data is read. Without a
    // node, out is left unwritten.
    ieee80211_node *ni = ieee80211_ref_bss_node(vap);
    if (!ni)
        return IEEE80211_E_NOTAVAIL;
    ieee80211_node_get_rssi_info(ni, out, kind);
    ieee80211_free_node(ni);
    return 0;
}

int wlan_vap_alloc_macaddr(ieee80211com *ic, UCHAR mac[6])
{
    // A device without the hook gives -1; otherwise the hook's own result is passed through.
    return ic->ic_vap_alloc_macaddr ? ic->ic_vap_alloc_macaddr(ic, mac) : -1;
}
int wlan_vap_free_macaddr(ieee80211com *ic, const UCHAR mac[6])
{
    return ic->ic_vap_free_macaddr ? ic->ic_vap_free_macaddr(ic, mac) : -1;
}

int ieee80211_vap_match_ssid(const ieee80211vap *vap, const UCHAR *ssid, ULONG len)
{
    // The length is compared first, so a name that is only a prefix of another does not match. An
    // empty list matches nothing, and the second bound keeps the index inside the 20-entry array.
    for (int i = 0; i < vap->vap_des_nssid && i < IEEE80211_SCAN_MAX_SSID; ++i)
        if (vap->vap_des_ssid[i].len == len && std::memcmp(vap->vap_des_ssid[i].ssid, ssid, len) == 0)
            return 1;
    return 0;
}
