// The whole data road on the simulated adapter, as wyn-sim's road section,
// the end-to-end tests and the road benchmarks drive it: the adapter
// initialised and restarted through the miniport's entry points, its
// station port's vap joined to a scripted open access point on the
// simulated air through MLME (the access point's beacon taken from the
// vap's scan table, then join, open authentication and association), data
// frames given to MPSendNetBufferLists and the access point's echoes taken
// from the receive indications and returned.
//
//   wyn_road_session s;
//   if (wyn_road_up(&s, handleTag)) {        // the WDF driver must exist
//       PNET_BUFFER_LIST n = wyn_road_frame(&s, 64, 0);
//       MPSendNetBufferLists(s.adapter, n, s.port->PortNumber, 0);
//       ... wyn_road_wait(...) on the counts ...
//   }
//   wyn_road_down(&s);                        // always, also after a failure
#pragma once
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/port_main.h"
#include "platform/control.h"
#include "platform/control_nbl.h"
#include "sim/sim_air.h"
#include "sim/sim_chip.h"
#include "sim/sim_eeprom_gen.h"
#include "sim/sim_target_data.h"
#include "sim/sim_target_beacon.h"
#include "tools/wyn-sim/scan_air_session.h"
#include "tools/wyn-sim/sim_adapter.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan_entry.h"

// Where each frame's number rides in its IPv4/UDP body (after the 802.11
// header and the LLC/SNAP header): two bytes, big-endian.
constexpr ULONG WYN_ROAD_HDR = 24;
constexpr ULONG WYN_ROAD_LLC = 8;
constexpr ULONG WYN_ROAD_NUMBER_AT = WYN_ROAD_HDR + WYN_ROAD_LLC + 28;
constexpr ULONG WYN_ROAD_MIN_PAYLOAD = 30;
// Room NDIS leaves in front of a frame (the QoS control field goes there).
constexpr ULONG WYN_ROAD_BACKFILL = 64;

struct wyn_road_session {
    wyn_sim_adapter a;
    sim_chip *chip = nullptr;
    // Set before the bring-up: the adapter carries a legacy-family chip.
    bool tessel = false;
    sim_tessel *tessel_chip = nullptr;
    // Set before the bring-up: the 802.11n chip's revision and EEPROM words
    // (null: the defaults).
    const sim_chip_config *chip_config = nullptr;
    const std::vector<USHORT> *eeprom = nullptr;
    MP_ADAPTER *adapter = nullptr;
    MP_PORT *port = nullptr;
    ieee80211vap *vap = nullptr;
    sim_air *air = nullptr;
    sim_target_data *data = nullptr;
    sim_ap *ap = nullptr;
    // The access point a connection needs: it offers WMM, so the station's
    // data frames are QoS data.
    sim_ap_config apcfg = [] {
        sim_ap_config c;
        c.wmm = true;
        return c;
    }();
    bool beaconing = false;
    // Set before the bring-up: the simulated firmware sends the beacons the
    // host hands it at the TBTTs of the timers the host programs (our own
    // access points, group owners and ad hoc networks on the air).
    bool fw_beacons = false;
    sim_target_beacon *bcn = nullptr;
    NDIS_HANDLE pool = nullptr;
    bool initialized = false;
    bool paused = false;
    bool halted = false;
    // The station port's handlers are off the vap (wyn_road_own_vap).
    bool vap_owned = false;
    // Sends the session made and has not freed yet.
    std::vector<PNET_BUFFER_LIST> live;
    // What came back from the stand-in's records.
    ULONG completed = 0;
    ULONG completed_failed = 0;
    ULONG indicated = 0;
    ULONG returned = 0;
    ULONG duplicate_completions = 0;
    // MLME completions of the join (join, authentication, association) and
    // the status of the last one; written on the driver's threads.
    volatile LONG mlme_done[3] = {};
    volatile LONG mlme_status = 0;
};

// Collects until done() holds, looking each time the platform comes to rest;
// false when guard_ms of platform time pass first, or at a hang.
template <typename Done, typename Seen>
bool wyn_road_wait(wyn_road_session *s, Done &&done, Seen &&seen, int guard_ms = 120000);

// The device's channel of that number (2 GHz, plain 20 MHz entry), or null.
inline ieee80211_channel *wyn_road_channel(ieee80211com *ic, UCHAR ieee)
{
    for (int i = 0; i < ic->ic_nchans; ++i)
        if (ic->ic_channels[i].chan_ieee == ieee)
            return &ic->ic_channels[i];
    return nullptr;
}

// Until the receive path has finished every frame the simulated adapter
// handed to the host so far: each one's handling returned, delivered or
// dropped (a frame a reorder buffer keeps counts as finished). Frames
// still arriving (beacons) are not waited for: stop them first when a
// count they change is to be read.
inline bool wyn_road_rx_idle(wyn_road_session *s)
{
    if (!s->data || !s->adapter || !s->adapter->HwDevice || !s->adapter->HwDevice->sc_dev)
        return false;
    wyn_softc *sc = s->adapter->HwDevice->sc_dev;
    const ULONG handed = sim_target_data_get_stats(s->data).to_host;
    return wyn_road_wait(
        s, [&] { return static_cast<ULONG>(InterlockedCompareExchange(&sc->sc_rx_handled, 0, 0)) >= handed; },
        [](PNET_BUFFER_LIST) {});
}

// Until the resource manager has handled every event posted to it: each
// queued event holds the vap's bss node until its handler returns (the
// vap's UP at the association is one).
inline bool wyn_road_resmgr_idle(wyn_road_session *s)
{
    ieee80211_resmgr *rm = s->vap ? s->vap->vap_ic->ic_resmgr : nullptr;
    if (!rm || !rm->rm_sm)
        return true;
    os_mesg_queue_t *q = &rm->rm_sm->mesg_q;
    // The count is kept under the queue's spin lock: read it under that lock.
    auto queued = [q] {
        KIRQL old;
        KeAcquireSpinLock(&q->lock, &old);
        const LONG n = q->num_queued;
        KeReleaseSpinLock(&q->lock, old);
        return n;
    };
    return wyn_road_wait(s, [&] { return queued() == 0; }, [](PNET_BUFFER_LIST) {});
}

// For a caller that drives the station vap's MLME, connection machines and
// scans itself: the station port's handler tables and scan handler come off
// the vap and its scan-and-roam check stops, so that the port neither takes
// handler-table room nor answers what MLME reports (a beacon loss would
// start its check scan). The halt puts the handlers back.
inline void wyn_road_own_vap(wyn_road_session *s)
{
    if (!s->port || s->vap_owned)
        return;
    StaDetachVapHandlers(s->port);
    s->vap_owned = true;
}

// The station port's handlers back on the vap; false when the vap had no
// room for them.
inline bool wyn_road_share_vap(wyn_road_session *s)
{
    if (!s->port || !s->vap_owned)
        return true;
    s->vap_owned = false;
    return StaAttachVapHandlers(s->port) == NDIS_STATUS_SUCCESS;
}

// Beacons of the access point on (a joined station needs them) or off.
inline void wyn_road_beacons(wyn_road_session *s, bool on)
{
    if (!s->ap || s->beaconing == on)
        return;
    if (on)
        sim_ap_start_beacons(s->ap);
    else
        sim_ap_stop_beacons(s->ap);
    s->beaconing = on;
}

// The beacons stopped, every frame heard before handled and every event
// the resource manager was given handled: what they change (node
// reference counts) stays still until wyn_road_beacons(s, true).
inline bool wyn_road_quiet(wyn_road_session *s)
{
    wyn_road_beacons(s, false);
    return wyn_road_rx_idle(s) && wyn_road_resmgr_idle(s);
}

namespace wyn_road_mlme {

inline int take_entry(PVOID arg, ieee80211_scan_entry *se)
{
    auto **out = static_cast<ieee80211_scan_entry **>(arg);
    wlan_scan_entry_add_reference(se, __func__, __LINE__);
    *out = se;
    return 1;
}
inline void done(PVOID arg, int slot, int status)
{
    auto *s = static_cast<wyn_road_session *>(arg);
    InterlockedExchange(&s->mlme_status, status);
    InterlockedIncrement(&s->mlme_done[slot]);
}
inline void join(PVOID arg, int status) { done(arg, 0, status); }
inline void auth(PVOID arg, int status) { done(arg, 1, status); }
inline void assoc(PVOID arg, int status, USHORT, wbuf *) { done(arg, 2, status); }

inline const ieee80211_mlme_event_handler_table *table()
{
    static const ieee80211_mlme_event_handler_table t = [] {
        ieee80211_mlme_event_handler_table x{};
        x.slots[IEEE80211_MLME_SLOT_JOIN_COMPLETE] = reinterpret_cast<PVOID>(&join);
        x.slots[IEEE80211_MLME_SLOT_AUTH_COMPLETE] = reinterpret_cast<PVOID>(&auth);
        x.slots[IEEE80211_MLME_SLOT_ASSOC_COMPLETE] = reinterpret_cast<PVOID>(&assoc);
        return x;
    }();
    return &t;
}

// One request and its completion with status 0.
template <typename Request> bool step(wyn_road_session *s, int slot, Request &&request)
{
    const LONG before = InterlockedCompareExchange(&s->mlme_done[slot], 0, 0);
    if (request() != 0)
        return false;
    return wyn_road_wait(s, [&] { return InterlockedCompareExchange(&s->mlme_done[slot], 0, 0) > before; },
                         [](PNET_BUFFER_LIST) {}) &&
           InterlockedCompareExchange(&s->mlme_status, 0, 0) == 0;
}

} // namespace wyn_road_mlme

// The access point's entry in the station vap's scan table, with a
// reference the caller removes (wlan_scan_entry_remove_reference), or null:
// a scan of the access point's channel, as the station port asks for one
// before it connects, puts the beacons heard there in the table.
inline ieee80211_scan_entry *wyn_road_scan_entry(wyn_road_session *s, ieee80211vap *vap)
{
    USHORT requestor = 0;
    if (wlan_scan_get_requestor_id(vap, "road", &requestor) != 0)
        return nullptr;
    wyn_scan_events events;
    if (wlan_scan_register_event_handler(vap, &wyn_scan_events::handler, &events) != 0) {
        wlan_scan_clear_requestor_id(vap, requestor);
        return nullptr;
    }
    ieee80211_scan_params p = wyn_scan_params(vap, false);
    const ULONG chan = s->apcfg.channel;
    p.num_channels = 1;
    p.chan_list = &chan;
    ULONG id = 0, reason = ~0u;
    bool ok = wlan_scan_start(vap, &p, requestor, 2, &id) == 0 &&
              wyn_road_wait(s, [&] { return events.completed(id, &reason); }, [](PNET_BUFFER_LIST) {}) &&
              reason == IEEE80211_REASON_COMPLETED;
    wlan_scan_unregister_event_handler(vap, &wyn_scan_events::handler, &events);
    wlan_scan_clear_requestor_id(vap, requestor);
    // Frames heard during the scan have all been handled.
    ok = ok && wyn_road_rx_idle(s);
    ieee80211_scan_entry *se = nullptr;
    if (ok)
        wlan_scan_macaddr_iterate(vap, s->apcfg.bssid, &wyn_road_mlme::take_entry, &se);
    return se;
}
inline ieee80211_scan_entry *wyn_road_scan_entry(wyn_road_session *s) { return wyn_road_scan_entry(s, s->vap); }

// A station-mode vap (the station port's or another) joined to the access
// point through MLME: beacons on, its scan entry, join, open
// authentication and association, each completed with 0; the bss node
// authorised and the connection up.
inline bool wyn_road_join_vap(wyn_road_session *s, ieee80211vap *vap)
{
    constexpr ULONG kRequestMs = 5000;
    wyn_road_beacons(s, true);
    ieee80211_scan_entry *se = wyn_road_scan_entry(s, vap);
    if (!se)
        return false;
    const ieee80211_mlme_event_handler_table *t = wyn_road_mlme::table();
    bool ok = wlan_vap_register_mlme_event_handlers(vap, s, t) == 0;
    ok = ok && wyn_road_mlme::step(s, 0, [&] { return wlan_mlme_join_infra(vap, se, kRequestMs); });
    wlan_scan_entry_remove_reference(se, __func__, __LINE__);
    ok = ok && wyn_road_mlme::step(s, 1, [&] { return wlan_mlme_auth_request(vap, kRequestMs); });
    ok = ok && wyn_road_mlme::step(s, 2, [&] { return wlan_mlme_assoc_request(vap, kRequestMs); });
    wlan_vap_unregister_mlme_event_handlers(vap, s, t);
    ok = ok && vap->vap_bss && (vap->vap_state_flags & IEEE80211_VAP_RUNNING) && wyn_road_resmgr_idle(s);
    if (!ok)
        return false;
    ieee80211_node_authorize(vap->vap_bss);
    wlan_mlme_connection_up(vap);
    return true;
}

// The station's vap joined to the access point as a connection does it:
// the access point beaconing, its scan entry taken from the vap's scan
// table, join, open authentication and association through MLME, each
// completed with 0; then what the station port does on an open network:
// the bss node authorised, the connection up, the port connected.
inline bool wyn_road_join(wyn_road_session *s)
{
    if (!wyn_road_join_vap(s, s->vap))
        return false;
    auto *sta = reinterpret_cast<MP_STA_PORT *>(s->port);
    sta->connectionState = STA_CONNECTION_BLOCK_STATE_ACTIVE;
    sta->associationState = STA_CONNECTION_STATE_CONNECTED;
    return true;
}

// Whether the simulated adapter keeps a copy of everything the driver hands
// it (USB transfers, their frames, WMI commands, register writes and tunes,
// what it sends on the air). A session that serves a long run (a fuzz
// target's thousands of inputs) turns the copies off: nothing reads them,
// and they would grow with every transfer.
inline void wyn_road_set_logging(wyn_road_session *s, bool on)
{
    if (s->a.dev)
        sim_usb_set_logging(s->a.dev, on);
    if (s->a.stream)
        sim_usb_stream_set_logging(s->a.stream, on);
    if (s->a.target)
        sim_htc_set_logging(s->a.target, on);
    if (s->chip)
        sim_chip_set_logging(s->chip, on);
    if (s->data)
        sim_target_data_set_logging(s->data, on);
}

// Initialize and Restart on a fresh simulated adapter with a chip behind
// it, the air with the access point behind the target; the station port's
// vap not yet joined. An air capture goes to `capture` when it is open.
inline bool wyn_road_bring_up(wyn_road_session *s, NDIS_HANDLE handle, std::FILE *capture = nullptr)
{
    wyn_sim_adapter_create_device(&s->a);
    if (s->tessel) {
        s->tessel_chip = wyn_sim_adapter_tessel_behind(&s->a);
        s->chip = sim_tessel_chip(s->tessel_chip);
        wyn_hw_set_attach_device_id(0x13);
    } else {
        s->chip = wyn_sim_adapter_chip_behind(&s->a, s->chip_config, s->eeprom);
    }
    wyn_sim_adapter_prepare(&s->a, 0x0108);
    sim_usb_plug(s->a.dev);
    NDIS_MINIPORT_INIT_PARAMETERS ip{};
    if (MPInitialize(handle, nullptr, &ip) != NDIS_STATUS_SUCCESS)
        return false;
    s->initialized = true;
    s->adapter = wyn_sim_adapter_context();
    NDIS_MINIPORT_RESTART_PARAMETERS rp{};
    if (!s->adapter || MPRestart(s->adapter, &rp) != NDIS_STATUS_SUCCESS)
        return false;
    s->port = s->adapter->PortList[0];
    s->vap = s->port ? s->port->Vap : nullptr;
    if (!s->vap)
        return false;
    // The packet filter the operating system sets: directed frames.
    InterlockedOr(&s->port->PacketFilter, 0x1);
    s->air = sim_air_create();
    sim_air_set_logging(s->air, false);
    sim_air_set_capture(s->air, capture);
    s->data = sim_target_data_create(s->a.target, s->air);
    sim_target_data_set_chip(s->data, s->chip);
    s->ap = sim_ap_create(s->air, s->apcfg);
    if (s->fw_beacons && s->adapter->HwDevice && s->adapter->HwDevice->sc_dev) {
        // Behind the frame path, so that the beacon road sees the host's
        // beacon and after-beacon services first.
        s->bcn = sim_target_beacon_attach(s->a.target, s->air);
        sim_target_beacon_set_chip(s->bcn, s->chip, static_cast<ULONG>(s->adapter->HwDevice->sc_dev->sc_bhalq));
    }
    NET_BUFFER_LIST_POOL_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(p)};
    p.fAllocateNetBuffer = TRUE;
    p.PoolTag = POOL_TAG("RdNb");
    s->pool = NdisAllocateNetBufferListPool(nullptr, &p);
    return s->pool != nullptr;
}

// The bring-up, then the join.
inline bool wyn_road_up(wyn_road_session *s, NDIS_HANDLE handle, std::FILE *capture = nullptr)
{
    return wyn_road_bring_up(s, handle, capture) && wyn_road_join(s);
}

// A native 802.11 data frame of the station to the access point (to DS,
// no QoS: the miniport adds what the peer needs) over one MDL with
// backfill in front, with an
// LLC/SNAP IPv4/UDP body of `payload` bytes (at least 30) carrying n.
inline PNET_BUFFER_LIST wyn_road_frame(wyn_road_session *s, ULONG payload, USHORT n)
{
    static const UCHAR kDa[6] = {0x02, 0x00, 0x00, 0x77, 0x88, 0x99};
    static const UCHAR llc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    if (payload < WYN_ROAD_MIN_PAYLOAD)
        payload = WYN_ROAD_MIN_PAYLOAD;
    const ULONG len = WYN_ROAD_HDR + WYN_ROAD_LLC + payload;
    auto *block = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, WYN_ROAD_BACKFILL + len, POOL_TAG("RdFr")));
    if (!block)
        return nullptr;
    std::memset(block, 0, WYN_ROAD_BACKFILL + len);
    UCHAR *mem = block + WYN_ROAD_BACKFILL;
    mem[0] = 0x08;
    mem[1] = 0x01;
    std::memcpy(mem + 4, s->apcfg.bssid, 6);
    std::memcpy(mem + 10, s->vap->vap_myaddr, 6);
    std::memcpy(mem + 16, kDa, 6);
    std::memcpy(mem + WYN_ROAD_HDR, llc, sizeof llc);
    UCHAR *ip = mem + WYN_ROAD_HDR + WYN_ROAD_LLC;
    ip[0] = 0x45;
    ip[2] = static_cast<UCHAR>(payload >> 8);
    ip[3] = static_cast<UCHAR>(payload);
    ip[8] = 64;
    ip[9] = 17;
    const UCHAR src[4] = {10, 0, 0, 2}, dst[4] = {10, 0, 0, 1};
    std::memcpy(ip + 12, src, 4);
    std::memcpy(ip + 16, dst, 4);
    ip[20] = 0x30;
    ip[21] = 0x39;
    ip[22] = 0x30;
    ip[23] = 0x39;
    ip[24] = static_cast<UCHAR>((payload - 20) >> 8);
    ip[25] = static_cast<UCHAR>(payload - 20);
    mem[WYN_ROAD_NUMBER_AT] = static_cast<UCHAR>(n >> 8);
    mem[WYN_ROAD_NUMBER_AT + 1] = static_cast<UCHAR>(n);
    for (ULONG i = WYN_ROAD_NUMBER_AT + 2; i < len; ++i)
        mem[i] = static_cast<UCHAR>(i + n);
    PMDL mdl = NdisAllocateMdl(nullptr, block, WYN_ROAD_BACKFILL + len);
    PNET_BUFFER_LIST nbl =
        mdl ? NdisAllocateNetBufferAndNetBufferList(s->pool, 0, 0, mdl, WYN_ROAD_BACKFILL, len) : nullptr;
    if (!nbl) {
        if (mdl)
            NdisFreeMdl(mdl);
        ExFreePool(block);
        return nullptr;
    }
    s->live.push_back(nbl);
    return nbl;
}

inline void wyn_road_free_frame(PNET_BUFFER_LIST nbl)
{
    PMDL m = nbl->FirstNetBuffer->MdlChain;
    while (m) {
        PMDL next = m->Next;
        ExFreePool(MmGetMdlVirtualAddress(m));
        NdisFreeMdl(m);
        m = next;
    }
    NdisFreeNetBufferList(nbl);
}

// The bytes of an indicated list's first NET_BUFFER.
inline std::vector<UCHAR> wyn_road_nbl_bytes(PNET_BUFFER_LIST nbl)
{
    std::vector<UCHAR> out;
    PNET_BUFFER nb = nbl ? nbl->FirstNetBuffer : nullptr;
    if (!nb)
        return out;
    ULONG left = nb->DataLength, off = nb->CurrentMdlOffset;
    for (PMDL m = nb->CurrentMdl; m && left; m = m->Next, off = 0) {
        auto *va = static_cast<const UCHAR *>(MmGetSystemAddressForMdlSafe(m, NormalPoolPriority));
        ULONG take = m->ByteCount - off < left ? m->ByteCount - off : left;
        out.insert(out.end(), va + off, va + off + take);
        left -= take;
    }
    return out;
}

// Takes what the stand-in recorded: completed sends of the session's pool
// are checked off (each exactly once) and freed, while other senders'
// completions (an OS session's beside it) stay recorded for them;
// indicated lists are handed to `seen` (may be null) and returned to the
// miniport, except those indicated with the resources flag, which the
// miniport already took back.
template <typename Seen> void wyn_road_collect(wyn_road_session *s, Seen &&seen)
{
    std::vector<plat_nbl_completion> done;
    if (s->pool)
        done = plat_nbl_take_completed_of(s->pool);
    for (const plat_nbl_completion &c : done) {
        bool found = false;
        for (size_t i = 0; i < s->live.size(); ++i) {
            if (s->live[i] != c.nbl)
                continue;
            s->live[i] = s->live.back();
            s->live.pop_back();
            found = true;
            break;
        }
        if (!found) {
            ++s->duplicate_completions;
            continue;
        }
        ++s->completed;
        if (c.status != NDIS_STATUS_SUCCESS)
            ++s->completed_failed;
        wyn_road_free_frame(c.nbl);
    }
    for (const plat_nbl_indication &ind : plat_nbl_take_indicated()) {
        ++s->indicated;
        seen(ind.nbl);
        if (ind.flags & NDIS_RECEIVE_FLAGS_RESOURCES)
            continue;
        ind.nbl->Next = nullptr;
        MPReturnNetBufferLists(s->adapter, ind.nbl, 0);
        ++s->returned;
    }
}

inline void wyn_road_collect(wyn_road_session *s)
{
    wyn_road_collect(s, [](PNET_BUFFER_LIST) {});
}

template <typename Done, typename Seen> bool wyn_road_wait(wyn_road_session *s, Done &&done, Seen &&seen, int guard_ms)
{
    return plat_wait_until(
        [&] {
            wyn_road_collect(s, seen);
            return done();
        },
        static_cast<ULONG>(guard_ms), "the road to reach a state");
}

// Pauses as NDIS does: the pause waits for every indicated list to come
// back, so the operating system keeps returning lists (and taking
// completions) on another thread until it ends.
inline void wyn_road_pause(wyn_road_session *s)
{
    if (!s->initialized || s->halted || s->paused)
        return;
    std::atomic<bool> paused{false};
    std::thread os([s, &paused] {
        plat_thread_name("road-os");
        plat_wait_until(
            [s, &paused] {
                wyn_road_collect(s);
                return paused.load();
            },
            0, "the pause to end");
    });
    NDIS_MINIPORT_PAUSE_PARAMETERS pp{};
    MPPause(s->adapter, &pp);
    paused.store(true);
    plat_wait_kick();
    plat_thread_join(os);
    wyn_road_collect(s);
    s->paused = true;
}

// Halts as NDIS does: a running adapter is paused first, so that no list
// is still indicated when Halt frees the receive pools.
inline void wyn_road_halt(wyn_road_session *s)
{
    if (!s->initialized || s->halted)
        return;
    wyn_road_share_vap(s);
    wyn_road_pause(s);
    MPHalt(s->adapter, NdisHaltDeviceDisabled);
    s->halted = true;
    plat_workitems_drain();
    wyn_road_collect(s);
}

// Halts when still running, takes the air and the adapter down and frees
// every send the session still holds.
inline void wyn_road_down(wyn_road_session *s)
{
    wyn_road_beacons(s, false);
    wyn_road_halt(s);
    plat_usb_drain();
    wyn_road_collect(s);
    if (s->bcn)
        sim_target_beacon_detach(s->bcn);
    s->bcn = nullptr;
    if (s->data)
        sim_target_data_destroy(s->data);
    if (s->ap)
        sim_ap_destroy(s->ap);
    if (s->air)
        sim_air_destroy(s->air);
    s->data = nullptr;
    s->ap = nullptr;
    s->air = nullptr;
    if (s->chip)
        sim_htc_set_reg_hook(s->a.target, nullptr, nullptr);
    wyn_sim_adapter_down(&s->a);
    if (s->tessel_chip) {
        sim_tessel_destroy(s->tessel_chip);
        wyn_hw_set_attach_device_id(WYN_HW_DEVICE_ID);
    } else if (s->chip) {
        sim_chip_destroy(s->chip);
    }
    s->tessel_chip = nullptr;
    s->chip = nullptr;
    for (PNET_BUFFER_LIST n : s->live)
        wyn_road_free_frame(n);
    s->live.clear();
    if (s->pool)
        NdisFreeNetBufferListPool(s->pool);
    s->pool = nullptr;
}
