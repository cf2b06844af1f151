// The glue's vaps: every vap of the upper MAC paired with a lower-MAC
// interface, its members reaching the lower MAC, and the device operating
// mode recomputed from the vaps at every up, join, down and listen.
#include "umac/wyn_glue_vap.h"
#include "umac/wyn_glue_key.h"
#include <cstring>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ke.h"
#include "platform/ndis.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/ieee80211_cwm.h"
#include "umac/ieee80211_node.h"
#include "umac/wyn_glue.h"

namespace {

// Interface ids run from 0 to 7, so 8 is both the loop bound and the "none free" answer of
// lowest_free. An address can also decode to 8 (first octet 0x72 gives 7 + 1), which is why
// callers compare an id with this bound before using it as a shift count.
constexpr ULONG NO_IF_ID = 8;
constexpr ULONG CAP_BSSID_MASK = 7;
constexpr ULONG CAP_NODE_KEY = 20;

// The cast holds only while the ieee80211com is the first member of wyn_hw_device; wv_of relies on
// the same layout for the vap inside wyn_vap. Moving either member breaks every helper below.
wyn_hw_device *dev_of(ieee80211com *ic) { return reinterpret_cast<wyn_hw_device *>(ic); }
wyn_vap *wv_of(ieee80211vap *vap) { return reinterpret_cast<wyn_vap *>(vap); }
wyn_hw_device *dev_of(ieee80211vap *vap) { return wv_of(vap)->wv_dev; }
const wyn_dev_ops *ops_of(ieee80211vap *vap) { return dev_of(vap)->sc_ops; }
wyn_softc *sc_of(ieee80211vap *vap) { return dev_of(vap)->sc_dev; }

bool is_ap_like(ULONG opmode) { return opmode == IEEE80211_M_HOSTAP || opmode == IEEE80211_M_BTAMP; }

// The ids carried by the vaps' addresses, with those the allocator reserved.
ULONG ids_in_use(wyn_hw_device *dev, ULONG *count)
{
    ieee80211com *ic = &dev->ic;
    ULONG mask = dev->if_reserve_mask, n = 0;
    qfw_os_spin_lock(&ic->ic_lock);
    for (ieee80211vap *v = ic->ic_vaps; v; v = v->vap_next) {
        // Each vap on the list is counted, even when its address yields an id outside the mask, so
        // the count can exceed the number of bits set.
        ++n;
        ULONG id = wyn_vap_addr_if_id(v->vap_myaddr);
        if (id < NO_IF_ID)
            mask |= 1u << id;
    }
    qfw_os_spin_unlock(&ic->ic_lock);
    if (count)
        *count = n;
    return mask;
}

// Returns the lowest clear bit among the eight ids: mask 0x0B (ids 0, 1 and 3 taken) gives 2, and
// 0xFF gives NO_IF_ID.
ULONG lowest_free(ULONG mask)
{
    for (ULONG id = 0; id < NO_IF_ID; ++id)
        if (!(mask & (1u << id)))
            return id;
    return NO_IF_ID;
}

// While this bit is set, vap_cb_beacon_sync does not call the lower MAC; clearing it lets the next
// call on an active vap through.
bool set_beacon_sync(wyn_hw_device *dev, bool on)
{
    if (on)
        wyn_glue_word_or(dev->glue_flags, WYN_GLUE_F_BEACON_SYNC);
    else
        wyn_glue_word_clear(dev->glue_flags, WYN_GLUE_F_BEACON_SYNC);
    return on;
}

// ---- Walks over the vaps -----------------------------------------------------------------------
struct opmode_census {
    ieee80211vap *self;
    // Only the value 1 lets self into the census. A vap going down passes 0, so the mode is worked
    // out from the vaps that remain.
    int count_self;
    int ibss, sta, sta_ap, ap, p2p_ap;
};

// Sorts one ready vap into the census. WDS and monitor vaps fall to the default case and have no
// influence on the counts.
void count_opmode(PVOID arg, ieee80211vap *v)
{
    auto *c = static_cast<opmode_census *>(arg);
    if (!ieee80211_vap_is_ready(v) || (v == c->self && c->count_self != 1))
        return;
    switch (v->vap_opmode) {
    case IEEE80211_M_IBSS: ++c->ibss; break;
    case IEEE80211_M_STA:
        // A station cloned to act as an access point is counted apart, because
        // wyn_vap_opmode_compute lets it pull the device towards HOSTAP and not STA.
        if (v->vap_create_flags & IEEE80211_CLONE_STA_AS_AP)
            ++c->sta_ap;
        else
            ++c->sta;
        break;
    case IEEE80211_M_HOSTAP:
    case IEEE80211_M_BTAMP:
        if (ieee80211_vap_word_load(v->vap_state_flags) & IEEE80211_VAP_STATE_P2P)
            ++c->p2p_ap;
        else
            ++c->ap;
        break;
    default: break;
    }
}

struct survey {
    ieee80211vap *self;
    // These describe the other vaps only: survey_one skips self, so a caller never sees its own
    // state reflected here. Active and ready are tested independently.
    bool ap_running, running, ready;
    bool amp_running;
};

void survey_one(PVOID arg, ieee80211vap *v)
{
    auto *s = static_cast<survey *>(arg);
    if (v == s->self)
        return;
    if (ieee80211_vap_is_active(v)) {
        s->running = true;
        if (is_ap_like(v->vap_opmode))
            s->ap_running = true;
        if (v->vap_opmode == IEEE80211_M_BTAMP)
            s->amp_running = true;
    }
    if (ieee80211_vap_is_ready(v))
        s->ready = true;
}

survey survey_others(ieee80211vap *vap)
{
    survey s{vap, false, false, false, false};
    wlan_iterate_vap_list(vap->vap_ic, survey_one, &s);
    return s;
}

struct wme_pick {
    ieee80211vap *sta, *ap;
    bool amp;
};

// Keeps the first active station and the first active HOSTAP vap in list order. A BTAMP vap is
// only noted, never picked as a source of parameters.
void pick_wme(PVOID arg, ieee80211vap *v)
{
    auto *p = static_cast<wme_pick *>(arg);
    if (ieee80211_vap_is_not_active(v))
        return;
    if (v->vap_opmode == IEEE80211_M_BTAMP)
        p->amp = true;
    else if (v->vap_opmode == IEEE80211_M_STA && !p->sta)
        p->sta = v;
    else if (v->vap_opmode == IEEE80211_M_HOSTAP && !p->ap)
        p->ap = v;
}

// Recomputes the mode from the ready vaps, publishes it in ic_opmode and then tells the lower MAC.
// The count-self argument goes straight to the census.
void set_device_opmode(ieee80211vap *vap, int countSelf)
{
    ieee80211com *ic = vap->vap_ic;
    // The receive path reads the device opmode without a lock.
    const ULONG opmode = wyn_vap_opmode_compute(vap, countSelf);
    __atomic_store_n(&ic->ic_opmode, opmode, __ATOMIC_RELEASE);
    ops_of(vap)->set_opmode(sc_of(vap), opmode);
}

// Without a bss the result points at six static zero bytes, so the lower MAC is handed a readable
// address in either case.
const UCHAR *bssid_of(ieee80211vap *vap)
{
    static const UCHAR zero[6] = {};
    return vap->vap_bss ? vap->vap_bss->bssid : zero;
}

// ---- The members -----------------------------------------------------------------------------
int vap_cb_up(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    wyn_hw_device *dev = dev_of(vap);
    survey s = survey_others(vap);
    ieee80211_cwm_vap_up(ic, vap);
    bool amp = vap->vap_opmode == IEEE80211_M_BTAMP;
    // Pushes the WME settings when exactly one side is BTAMP: this vap comes up as BTAMP with no
    // other active, or another kind comes up beside an active one. If both or neither are BTAMP,
    // nothing is pushed here.
    if (amp != s.amp_running)
        ieee80211_wme_push_update(ic);
    ieee80211_node *bss = vap->vap_bss;
    // The word is cleared for every opmode first; the station case below sets it to 1 again when
    // the lower MAC reports the node-key capability.
    ops_of(vap)->node_set_ps_word(sc_of(vap), bss, 0);

    ULONG flags = 0;
    USHORT aid = 0;
    switch (vap->vap_opmode) {
    case IEEE80211_M_IBSS:
    case IEEE80211_M_HOSTAP:
    case IEEE80211_M_BTAMP:
        if (vap->vap_options & 0x1)
            flags |= 0x40;
        if (vap->vap_ic_flags & 0x10)
            flags |= 0x8;
        // Only the first AP-like vap touches the beacon timing flags. With another one active,
        // 0x10, 0x2 and 0x20 stay clear and the beacon-sync bit keeps its value. A first HOSTAP
        // vap that is not yet active and has no tsf gets 0x10 | 0x2 = 0x12, plus any option flags.
        if (!s.ap_running) {
            flags |= 0x10;
            if (ieee80211_vap_is_not_active(vap))
                flags |= 0x2;
            // A non-zero tsf in the bss sets the sync bit in all three modes. Without one, IBSS
            // still sets it, while HOSTAP and BTAMP clear it so that a later vap_cb_beacon_sync
            // can reach the lower MAC.
            if (bss && bss->tsf) {
                set_beacon_sync(dev, true);
                flags |= 0x20;
            } else {
                set_beacon_sync(dev, vap->vap_opmode == IEEE80211_M_IBSS);
            }
        }
        break;
    case IEEE80211_M_STA:
        aid = bss ? bss->associd : 0;
        set_beacon_sync(dev, true);
        // A station starts from 0x20 and adds to it: an HT access point without the vendor
        // capability bit gives 0x20 | 0x4 = 0x24.
        flags = 0x20;
        if (bss && (bss->vendor_caps & 0x1))
            flags |= 0x40;
        if (bss && (wlan_node_flags(bss) & IEEE80211_NODE_HT))
            flags |= 0x4;
        if (ops_of(vap)->get_caps(sc_of(vap), CAP_NODE_KEY)) {
            // The lower MAC finds the access point's frames by its key-cache entry.
            if (bss)
                wyn_node_key_setup(bss);
            ops_of(vap)->node_set_ps_word(sc_of(vap), bss, 1);
        }
        break;
    default: break;
    }
    // The device mode is settled before the interface is brought up, so the lower MAC already has
    // the new opmode when vap_up runs.
    set_device_opmode(vap, 1);
    // The lower MAC's answer is the member's: a refused up is not a running vap.
    return ops_of(vap)->vap_up(sc_of(vap), wv_of(vap)->wv_if_id, bssid_of(vap), aid, flags);
}

int vap_cb_join(ieee80211vap *vap)
{
    survey s = survey_others(vap);
    // For other opmodes a join succeeds without changing the device mode or calling the lower MAC.
    if (vap->vap_opmode != IEEE80211_M_STA && vap->vap_opmode != IEEE80211_M_IBSS)
        return 0;
    ieee80211_cwm_reevaluate(vap->vap_ic);
    ops_of(vap)->node_set_ps_word(sc_of(vap), vap->vap_bss, 0);
    set_device_opmode(vap, 1);
    // Flag 2 is passed only when no other vap is ready, that is, when this join does not share the
    // device with one.
    ULONG flags = s.ready ? 0 : 2;
    if (vap->vap_bss && (wlan_node_flags(vap->vap_bss) & IEEE80211_NODE_HT))
        flags |= 0x4;
    return ops_of(vap)->vap_join(sc_of(vap), wv_of(vap)->wv_if_id, bssid_of(vap), flags);
}

int vap_cb_down(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    wyn_hw_device *dev = dev_of(vap);
    // Saved before the recomputation below, so that the end of the function can tell whether this
    // down changed the device mode.
    ULONG old = __atomic_load_n(&ic->ic_opmode, __ATOMIC_ACQUIRE);
    ieee80211_cwm_vap_down(ic, vap);
    wme_pick p{nullptr, nullptr, false};
    wlan_iterate_vap_list(ic, pick_wme, &p);
    // With no BTAMP vap active, WME parameters are refreshed from a remaining vap, a station
    // taking precedence over an access point. The walk does not exclude this vap, so it can be
    // picked while it still counts as active.
    if (!p.amp && (p.sta || p.ap))
        ieee80211_wme_updateparams(p.sta ? p.sta : p.ap);
    survey s = survey_others(vap);
    // The last argument is 1 when no other vap is ready, and 0 when the device must keep serving
    // others.
    int status = ops_of(vap)->vap_down(sc_of(vap), wv_of(vap)->wv_if_id, s.ready ? 0 : 1);
    // With no other ready vap, ic_opmode keeps its old value. Otherwise this vap is left out: when
    // a station goes down beside a ready non-P2P HOSTAP vap, the result changes from STA to
    // HOSTAP.
    if (s.ready)
        set_device_opmode(vap, 0);
    const ULONG now = __atomic_load_n(&ic->ic_opmode, __ATOMIC_ACQUIRE);
    // The sync bit is set when a station goes down, and also when the departure of another kind of
    // vap has just turned the device into a station.
    if (vap->vap_opmode == IEEE80211_M_STA || (now != old && now == IEEE80211_M_STA))
        set_beacon_sync(dev, true);
    return status;
}

int vap_cb_listen(ieee80211vap *vap)
{
    // Listening yields to any other ready vap: the call reports success but leaves the device mode
    // and the lower MAC alone.
    if (survey_others(vap).ready)
        return 0;
    set_device_opmode(vap, 1);
    return ops_of(vap)->vap_listen(sc_of(vap), wv_of(vap)->wv_if_id);
}

int vap_cb_beacon_stop(ieee80211vap *vap)
{
    ops_of(vap)->node_set_ps_word(sc_of(vap), vap->vap_bss, 0);
    return ops_of(vap)->vap_beacon_stop(sc_of(vap), wv_of(vap)->wv_if_id);
}

void vap_cb_beacon_sync(ieee80211vap *vap)
{
    if (ieee80211_vap_is_active(vap) && !(wyn_glue_word(dev_of(vap)->glue_flags) & WYN_GLUE_F_BEACON_SYNC))
        ops_of(vap)->beacon_sync(sc_of(vap), wv_of(vap)->wv_if_id);
}

void vap_cb_set_target_param(ieee80211vap *vap, ULONG value, const UCHAR *mac)
{
    ieee80211_node *ni = ieee80211_find_txnode(vap, mac);
    if (!ni)
        return;
    ieee80211_node_set_target_param(ni, value);
    // The lookup returned the node with a reference, which must be given back once the value is
    // stored.
    ieee80211_free_node(ni);
}

int vap_cb_info_reg_notify(ieee80211vap *vap, ULONG mask, PVOID fn, PVOID arg)
{
    // The callback travels through the upper MAC as an untyped pointer, so the registrant must
    // supply a function of exactly this type; nothing checks it here.
    return ops_of(vap)->reg_vap_info_notify(sc_of(vap), wv_of(vap)->wv_if_id, mask,
                                            reinterpret_cast<wyn_vap_info_notify_fn>(fn), arg);
}
int vap_cb_info_update_notify(ieee80211vap *vap, ULONG mask)
{
    return ops_of(vap)->vap_info_update_notify(sc_of(vap), wv_of(vap)->wv_if_id, mask);
}
int vap_cb_info_dereg_notify(ieee80211vap *vap) { return ops_of(vap)->dereg_vap_info_notify(sc_of(vap), wv_of(vap)->wv_if_id); }
int vap_cb_info_get(ieee80211vap *vap, ULONG item, PVOID out, PVOID)
{
    // The caller's buffer is written as ULONGs, so it must be sized and aligned for them whatever
    // the item.
    return ops_of(vap)->vap_info_get(sc_of(vap), wv_of(vap)->wv_if_id, item, static_cast<ULONG *>(out));
}
void vap_cb_antcfg_event(ieee80211vap *vap, ULONG event)
{
    // Event 2 becomes 1 and event 3 becomes 0 for the lower MAC; other events are ignored.
    if (event == 2 || event == 3)
        ops_of(vap)->antcfg_update(sc_of(vap), event == 2 ? 1 : 0);
}
int vap_cb_wow_set_offload(ieee80211com *ic, const ieee80211_wow_conn_info *record)
{
    // The record is passed on as raw bytes, so a change in its size has to stop the build here.
    static_assert(sizeof(ieee80211_wow_conn_info) == 64, "the lower MAC's 64-byte parameter record");
    return dev_of(ic)->sc_ops->wow_set_offload_params(dev_of(ic)->sc_dev, reinterpret_cast<const UCHAR *>(record));
}
int vap_cb_wow_get_offload(ieee80211com *ic, PVOID out, ULONG type)
{
    return dev_of(ic)->sc_ops->wow_get_offload_info(dev_of(ic)->sc_dev, out, type);
}
// The sequence number a TID of the node goes on from (16: not QoS); the
// node keeps it with its other transmit sequence state.
int vap_cb_wow_set_node_param(ieee80211com *, ieee80211_node *ni, ULONG index, ULONG value)
{
    if (!ni || index >= sizeof ni->txseqs / sizeof ni->txseqs[0])
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    // Sequence numbers are 12 bits wide, so higher bits are dropped: 0x1005 is stored as 0x005.
    ni->txseqs[index] = static_cast<USHORT>(value & 0xFFF);
    return 0;
}

void fill_callbacks(ieee80211vap *vap)
{
    ieee80211vap_callbacks &cb = vap->vap_cb;
    // Slots not assigned below end up null, and anything placed in vap_cb before this call is
    // lost.
    std::memset(&cb, 0, sizeof cb);
    cb.vap_cb_up = vap_cb_up;
    cb.vap_cb_join = vap_cb_join;
    cb.vap_cb_down = vap_cb_down;
    cb.vap_cb_listen = vap_cb_listen;
    cb.vap_cb_beacon_stop = vap_cb_beacon_stop;
    cb.vap_cb_beacon_sync = vap_cb_beacon_sync;
    cb.vap_cb_set_target_param = vap_cb_set_target_param;
    cb.vap_cb_info_reg_notify = vap_cb_info_reg_notify;
    cb.vap_cb_info_update_notify = vap_cb_info_update_notify;
    cb.vap_cb_info_dereg_notify = vap_cb_info_dereg_notify;
    cb.vap_cb_info_get = vap_cb_info_get;
    cb.vap_cb_antcfg_event = vap_cb_antcfg_event;
    cb.vap_cb_wow_set_offload = vap_cb_wow_set_offload;
    cb.vap_cb_wow_get_offload = vap_cb_wow_get_offload;
    cb.vap_cb_wow_set_node_param = vap_cb_wow_set_node_param;
}

int vap_config(ieee80211vap *vap)
{
    // The third word packs three settings from bit 0, bit 8 and bit 16 upwards: values 1, 2 and 3
    // give 0x030201.
    ULONG record[3] = {vap->vap_fixed_rate_param, vap->vap_param49,
                       static_cast<ULONG>(vap->vap_opt[3]) | static_cast<ULONG>(vap->vap_param104) << 8 |
                           static_cast<ULONG>(vap->vap_param105) << 16};
    return ops_of(vap)->vap_config(sc_of(vap), wv_of(vap)->wv_if_id, record);
}

int addr_alloc_cb(ieee80211com *ic, UCHAR mac[6]) { return wyn_vap_alloc_macaddr(ic, mac); }
void addr_free_cb(ieee80211com *ic, const UCHAR mac[6]) { wyn_vap_free_macaddr(ic, mac); }

} // namespace

// ---- Interface ids and addresses ------------------------------------------------------------------
ULONG wyn_vap_addr_if_id(const UCHAR mac[6]) { return (mac[0] & 0x02) ? ((mac[0] >> 4) & 7) + 1 : 0; }

// The inverse of wyn_vap_addr_if_id. Id 0 is the base address unchanged; id n puts n - 1 in bits 4
// to 6 of the first octet and sets the locally administered bit. Base octet 0x00 with id 3 gives
// 0x22, which decodes to 2 + 1 = 3.
void wyn_vap_addr_with_id(const UCHAR base[6], ULONG n, UCHAR out[6])
{
    std::memcpy(out, base, 6);
    if (n)
        out[0] = static_cast<UCHAR>((base[0] & 0x0F) | (((n - 1) & 7) << 4) | 0x02);
}

int wyn_vap_alloc_macaddr(ieee80211com *ic, UCHAR mac[6])
{
    wyn_hw_device *dev = dev_of(ic);
    ULONG used = ids_in_use(dev, nullptr);
    static const UCHAR zero[6] = {};
    ULONG id;
    // A non-zero mac asks for that particular address; all zeros asks for the lowest free id. On
    // success, mac holds the resulting address either way.
    if (std::memcmp(mac, zero, 6) != 0) {
        UCHAR a[6], b[6];
        std::memcpy(a, mac, 6);
        std::memcpy(b, ic->ic_hwaddr, 6);
        // Masking the id bits and forcing the local bit on the hardware side makes the comparison
        // ignore the id but demand a locally administered variant of this device's address. With
        // hardware octet 0x00, a request of 0x22 matches, while the plain hardware address is
        // refused.
        a[0] &= 0x0F;
        b[0] = static_cast<UCHAR>((b[0] & 0x0F) | 0x02);
        if (std::memcmp(a, b, 6) != 0)
            return -1;
        id = wyn_vap_addr_if_id(mac);
        if (id >= NO_IF_ID || (used & (1u << id)))
            return -1;
    } else {
        id = lowest_free(used);
        if (id >= NO_IF_ID)
            return -1;
    }
    // The reservation keeps the id taken before any vap carries it, and wyn_vap_create insists on
    // finding this bit for a vap that brings its own address.
    dev->if_reserve_mask |= 1u << id;
    wyn_vap_addr_with_id(ic->ic_hwaddr, id, mac);
    return 0;
}

int wyn_vap_free_macaddr(ieee80211com *ic, const UCHAR mac[6])
{
    wyn_hw_device *dev = dev_of(ic);
    ULONG id = wyn_vap_addr_if_id(mac);
    // Id 1 is never released here, and an id that is not reserved is an error. Only the
    // reservation goes: a vap still on the list keeps its id in use through its address.
    if (id == 1 || id >= NO_IF_ID || !(dev->if_reserve_mask & (1u << id)))
        return -1;
    dev->if_reserve_mask &= ~(1u << id);
    return 0;
}

// ---- Creation and deletion ------------------------------------------------------------------------
ieee80211vap *wyn_vap_create(ieee80211com *ic, ULONG opmode, ULONG vapClass, ULONG flags, const UCHAR *mac)
{
    wyn_hw_device *dev = dev_of(ic);
    ULONG nvaps = 0;
    ULONG used = ids_in_use(dev, &nvaps);

    // Two modes are derived: one for the whole device and one for this interface. A WDS vap, for
    // example, runs the device as HOSTAP but its own interface as WDS.
    ULONG devOpmode, lmacOpmode, staAp = 0;
    switch (opmode) {
    case IEEE80211_M_IBSS: devOpmode = lmacOpmode = IEEE80211_M_IBSS; break;
    case IEEE80211_M_STA:
        lmacOpmode = IEEE80211_M_STA;
        devOpmode = IEEE80211_M_STA;
        if (flags & IEEE80211_CLONE_STA_AS_AP) {
            devOpmode = IEEE80211_M_HOSTAP;
            staAp = 1;
        }
        break;
    case IEEE80211_M_WDS: devOpmode = IEEE80211_M_HOSTAP; lmacOpmode = IEEE80211_M_WDS; break;
    case IEEE80211_M_HOSTAP:
    case IEEE80211_M_BTAMP: devOpmode = lmacOpmode = IEEE80211_M_HOSTAP; break;
    case IEEE80211_M_MONITOR: devOpmode = lmacOpmode = IEEE80211_M_MONITOR; break;
    default: return nullptr;
    }

    ULONG ifId;
    // Without an address the id is chosen here: 1 if asked for, the lowest free one when other
    // vaps exist, this is not WDS and the lower MAC has the capability, otherwise 0.
    if (flags & IEEE80211_CLONE_NOADDR) {
        if (flags & IEEE80211_CLONE_IFID1)
            ifId = 1;
        else if (nvaps && opmode != IEEE80211_M_WDS && dev->sc_ops->get_caps(dev->sc_dev, CAP_BSSID_MASK))
            ifId = lowest_free(used);
        else
            ifId = 0;
    } else {
        static const UCHAR zero[6] = {};
        const UCHAR *addr = mac ? mac : zero;
        ifId = wyn_vap_addr_if_id(addr);
        if (ifId >= NO_IF_ID || !(dev->if_reserve_mask & (1u << ifId))) {
            DbgPrint("%s: the vap mac address was not pre allocated \n", "wyn_vap_create");
            return nullptr;
        }
        // The address is rebuilt from the hardware address and the decoded id and compared in
        // full, because the id alone says nothing about the other five octets.
        UCHAR expect[6];
        wyn_vap_addr_with_id(ic->ic_hwaddr, ifId, expect);
        if (std::memcmp(expect, addr, 6) != 0) {
            DbgPrint("%s: invalid (not locally administered) mac address was passed\n", "wyn_vap_create");
            return nullptr;
        }
    }

    auto *wv = static_cast<wyn_vap *>(OS_MEM_ALLOC(dev->os_block, sizeof(wyn_vap), 0));
    if (!wv) {
        DbgPrint("Can't allocate memory for wyn_vap.\n");
        return nullptr;
    }
    std::memset(static_cast<void *>(wv), 0, sizeof *wv);
    wv->wv_dev = dev;
    wv->wv_if_id = ifId;
    ieee80211vap *vap = &wv->vap;

    // Only the first vap decides the device mode. Later ones attach under the current mode, and
    // the store at the end writes that same value back.
    if (nvaps)
        devOpmode = __atomic_load_n(&ic->ic_opmode, __ATOMIC_ACQUIRE);
    // The interface is attached before any upper-MAC setup, so a refusal leaves only the
    // allocation to undo.
    if (dev->sc_ops->vap_attach(dev->sc_dev, ifId, vap, devOpmode, lmacOpmode, staAp) != 0) {
        DbgPrint("Unable to add an interface for wyn_dev.\n");
        OS_MEM_FREE(wv);
        return nullptr;
    }
    ieee80211_vap_setup(ic, vap, opmode, vapClass, flags, mac);
    vap->vap_wme_adjust = 1;
    vap->vap_id = ifId;
    vap_config(vap);
    // Writes the id into the vap's own address, since ids_in_use recovers ids from addresses
    // alone. This matters most for vaps created without an address.
    wyn_vap_addr_with_id(vap->vap_myaddr, ifId, vap->vap_myaddr);
    // The members and the key hooks are in place before the vap is attached to the upper MAC.
    fill_callbacks(vap);
    wyn_glue_key_attach(vap);
    ieee80211_vap_attach(vap);
    __atomic_store_n(&ic->ic_opmode, devOpmode, __ATOMIC_RELEASE);
    return vap;
}

void wyn_vap_delete(ieee80211vap *vap)
{
    wyn_vap *wv = wv_of(vap);
    wyn_hw_device *dev = wv->wv_dev;
    if (vap->vap_state != IEEE80211_S_INIT)
        DbgPrint("vap not return to init state");
    // The argument is in microseconds, so this waits 10 ms. The sleep blocks, so deletion must be
    // called at passive level.
    NdisMSleep(10000);
    // A refused detach is only logged; the upper-MAC teardown and the free still follow.
    if (dev->sc_ops->vap_detach(dev->sc_dev, wv->wv_if_id) != 0)
        DbgPrint("invalid interface id");
    ieee80211_delete_vap_target(vap);
    ieee80211_vap_detach(vap);
    // The vap is embedded in this allocation, so the caller's pointer is dead from here on, and
    // the free has to come last.
    OS_MEM_FREE(wv);
}

// ---- The device opmode ------------------------------------------------------------------------------
ULONG wyn_vap_opmode_compute(ieee80211vap *vap, int countSelf)
{
    opmode_census c{vap, countSelf, 0, 0, 0, 0, 0};
    wlan_iterate_vap_list(vap->vap_ic, count_opmode, &c);
    // The order is the priority: IBSS wins over a station, and a station over access points. A
    // ready station beside a ready access point therefore gives STA.
    if (c.ibss)
        return IEEE80211_M_IBSS;
    if (c.sta)
        return IEEE80211_M_STA;
    if (c.ap || c.sta_ap)
        return IEEE80211_M_HOSTAP;
    // When only P2P access points are ready, the device runs as a station, unless the vap asking
    // is a monitor.
    if (vap->vap_opmode != IEEE80211_M_MONITOR && c.p2p_ap)
        return IEEE80211_M_STA;
    // Nothing decisive was counted, for instance because no vap is ready yet, so the asking vap's
    // own mode applies.
    return vap->vap_opmode;
}

void wyn_glue_vap_fill_members(ieee80211com *ic)
{
    ic->ic_vap_create = wyn_vap_create;
    ic->ic_vap_delete = wyn_vap_delete;
    ic->ic_vap_alloc_macaddr = wyn_vap_alloc_macaddr;
    ic->ic_vap_free_macaddr = wyn_vap_free_macaddr;
    ic->ic_vap_config = vap_config;
    ic->ic_callbacks.vap_addr_alloc = addr_alloc_cb;
    ic->ic_callbacks.vap_addr_free = addr_free_cb;
}

// ---- The vap's beacon positions and management rate -------------------------------------------------
ieee80211_beacon_layout *wyn_vap_beacon_layout(ieee80211vap *vap)
{
    return vap ? &reinterpret_cast<wyn_vap *>(vap)->wv_beacon_layout : nullptr;
}

// A null vap gives 0, which wyn_tx_prepare takes as no rate set, leaving the rate hint empty.
USHORT wyn_vap_mgmt_rate(ieee80211vap *vap) { return vap ? vap->vap_mgmt_rate : 0; }
