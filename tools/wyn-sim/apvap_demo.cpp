// wyn-sim's section on the access-point vap: a fresh adapter runs an
// access point started through the MLME; one scripted client station
// authenticates (open system), associates, dozes with a null frame, and is
// served by PS-Poll once the access point's beacons name it in their TIM.
// What the port is told and what the station heard are printed.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "platform/control.h"
#include "sim/sim_sta.h"
#include "sim/sim_target_beacon.h"
#include "tools/wyn-sim/air_demo.h"
#include "tools/wyn-sim/road_session.h"
#include "umac/ieee80211_ap.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_vap.h"

namespace {

const char kApDemoSsid[] = "wyn-sim-ap";
constexpr UCHAR kApDemoChannel = 6;
constexpr USHORT kApDemoFreq = 2437;

// The mutex guards both the lines and the counts: the MLME callbacks append to them, and the
// section reads the lines back at the end under the same lock.
struct apvap_demo_log {
    std::mutex lock;
    std::vector<std::string> lines;
    int counts[16] = {};
};
// The callbacks' argument carries the vap, so they find the log through this one pointer instead.
// apvap_demo_add uses it unchecked, so it must be set before a handler can run and stay set until
// the adapter is down.
apvap_demo_log *&apvap_demo_now()
{
    static apvap_demo_log *l = nullptr;
    return l;
}
// The slot indexes counts directly and must stay below 16; the handlers here pass 0, 8 and 10.
void apvap_demo_add(int slot, const std::string &text)
{
    apvap_demo_log *log = apvap_demo_now();
    std::lock_guard<std::mutex> g(log->lock);
    log->lines.push_back(text);
    ++log->counts[slot];
}
std::string apvap_demo_mac(const UCHAR *m)
{
    // Six pairs of hex digits and five colons make 17 characters, plus the terminating null.
    char t[18];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}
void apvap_demo_started(PVOID, int status) { apvap_demo_add(0, "slot 0 BSS started, status " + std::to_string(status)); }
void apvap_demo_auth(PVOID, const UCHAR *mac, USHORT status)
{
    apvap_demo_add(8, "slot 8 " + apvap_demo_mac(mac) + " authenticated, status " + std::to_string(status));
}
// The port accepts the station.
void apvap_demo_assoc(PVOID arg, const UCHAR *mac, USHORT status, wbuf *, wbuf *)
{
    // Both vap arguments of the registration are the access point, so arg is that vap.
    auto *vap = static_cast<ieee80211vap *>(arg);
    // The lookup returns a referenced node, which is given back once the status is stored; without
    // that the node would outlive the vap's teardown. Zero is the accepting status.
    if (ieee80211_node *ni = ieee80211_find_node(&vap->vap_ic->ic_sta, mac)) {
        ni->assoc_status = 0;
        ieee80211_free_node(ni);
    }
    apvap_demo_add(10, "slot 10 " + apvap_demo_mac(mac) + " asks to associate, status " + std::to_string(status) +
                           ": accepted");
}

} // namespace

// Each step runs only while ok still holds, but the teardown below runs in any case, guarded by
// what was really created. The result is true only when every step passed, no peer decoded a
// malformed frame, the capture section succeeded and no tracked block is left.
bool wyn_sim_apvap_demo()
{
    std::fflush(stdout);
    plat_clock_use_virtual(true);
    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);
    static char handleTag;
    apvap_demo_log log;
    apvap_demo_now() = &log;
    wyn_road_session s;
    s.apcfg.channel = 1; // the road's access point stays out of the way
    bool ok = wyn_road_bring_up(&s, &handleTag, wyn_sim_air_capture());
    sim_target_beacon *bcn = nullptr;
    ieee80211vap *ap = nullptr;
    ieee80211com *ic = nullptr;
    ieee80211_mlme_event_handler_table table{};
    table.slots[IEEE80211_MLME_SLOT_JOIN_COMPLETE] = reinterpret_cast<PVOID>(&apvap_demo_started);
    table.slots[IEEE80211_MLME_SLOT_AUTH_INDICATION] = reinterpret_cast<PVOID>(&apvap_demo_auth);
    table.slots[IEEE80211_MLME_SLOT_ASSOC_INDICATION] = reinterpret_cast<PVOID>(&apvap_demo_assoc);
    // The waits need a handler for received buffer lists; this section has no use for them.
    auto none = [](PNET_BUFFER_LIST) {};
    if (ok) {
        sim_air_follow_chip(s.air, s.chip);
        bcn = sim_target_beacon_attach(s.a.target, s.air);
        ic = &s.adapter->HwDevice->ic;
        ap = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 0, IEEE80211_CLONE_NOADDR, nullptr);
        ok = ap && wlan_vap_register_mlme_event_handlers(ap, ap, &table) == 0;
    }
    if (ok) {
        ieee80211_ssid ssid{};
        // The array's terminating null is not part of the SSID: sizeof gives 11, the length is 10.
        ssid.len = sizeof kApDemoSsid - 1;
        std::memcpy(ssid.ssid, kApDemoSsid, ssid.len);
        ieee80211_channel *chan = nullptr;
        // The flags are compared for equality, so a channel 6 entry carrying further flags is
        // passed over. If several entries match, the last one wins.
        for (int i = 0; i < ic->ic_nchans; ++i)
            if (ic->ic_channels[i].chan_ieee == kApDemoChannel && ic->ic_channels[i].chan_flags == IEEE80211_CHAN_G)
                chan = &ic->ic_channels[i];
        ok = chan && wlan_set_desired_ssidlist(ap, 1, &ssid) == 0;
        if (ok) {
            ap->vap_des_mode = IEEE80211_MODE_11G;
            ap->vap_des_chan[IEEE80211_MODE_11G] = chan;
            // The start may finish later, so a pending return is no failure; the wait then runs
            // until the vap is active.
            const int rc = wlan_mlme_start_bss(ap);
            ok = (rc == 0 || rc == IEEE80211_E_PENDING) &&
                 wyn_road_wait(&s, [&] { return ieee80211_vap_is_active(ap); }, none);
        }
        if (ok) {
            wlan_mlme_connection_up(ap);
            // Attached only when the vap has no TIM handler yet, so an existing power-save state
            // is not set up twice.
            if (!ap->vap_set_tim)
                ieee80211_ap_power_vattach(ap);
            ap->vap_bss->intval = 100;
            plat_workitems_drain();
            // The interval in microseconds has to agree with intval above: 100 time units of 1,024
            // microseconds are 102,400.
            sim_target_beacon_start(bcn, 102400);
        }
    }
    std::printf("ap: access-point vap %s \"%s\" on channel %u: %s\n", ap ? apvap_demo_mac(ap->vap_myaddr).c_str() : "-",
                kApDemoSsid, kApDemoChannel, ok ? "running" : "FAILED");

    sim_sta *st = nullptr;
    ieee80211_node *ni = nullptr;
    if (ok) {
        sim_sta_config c;
        std::memcpy(c.bssid, ap->vap_myaddr, 6);
        c.ssid = kApDemoSsid;
        c.freq = kApDemoFreq;
        st = sim_sta_create(s.air, c);
        sim_sta_auth(st);
        ok = wyn_road_wait(&s, [&] { return sim_sta_get_stats(st).authenticated; }, none);
        if (ok) {
            sim_sta_assoc(st, false);
            // A refusal also ends this wait, since it counts any response; the status checked
            // afterwards tells the two apart.
            ok = wyn_road_wait(&s, [&] { return sim_sta_get_stats(st).assoc_responses > 0; }, none) &&
                 sim_sta_get_stats(st).assoc_status == 0;
        }
        ni = ok ? ieee80211_find_node(&ic->ic_sta, c.mac) : nullptr;
        if (ni)
            ieee80211_free_node(ni); // the table keeps it while the section looks
        ok = ok && ni;
        std::printf("ap: station %s associated with AID %u: %s\n", apvap_demo_mac(c.mac).c_str(),
                    sim_sta_get_stats(st).aid, ok ? "done" : "FAILED");
    }
    if (ok) {
        sim_sta_doze(st, true);
        // The access point must have seen the station doze before anything is sent, or the frames
        // would go out at once instead of being held.
        ok = wyn_road_wait(&s, [&] { return (wlan_node_flags(ni) & IEEE80211_NODE_PWR_MGT) != 0; }, none);
        static const UCHAR body[] = {0x7F, 0x00, 0x00, 0x00};
        // Two frames are queued so that the two polls below have one each.
        for (int i = 0; ok && i < 2; ++i)
            ok = wlan_send_mgmt_frame(ap, 0, nullptr, nullptr, ni->macaddr, ap->vap_myaddr, ap->vap_bss->bssid, body,
                                      sizeof body) == 0;
        std::printf("ap: station dozes (PM=1 null frame), stations in power save %lu, frames held for it %lu: %s\n",
                    static_cast<unsigned long>(ap->vap_ps_sta), static_cast<unsigned long>(ni->mgmtq.nsq_len),
                    ok ? "done" : "FAILED");
        ok = ok && wyn_road_wait(&s, [&] { return sim_sta_get_stats(st).tim_set; }, none);
        std::printf("ap: beacon TIM names AID %u: %s\n", sim_sta_get_stats(st).aid, ok ? "yes" : "FAILED");
        for (int poll = 1; ok && poll <= 2; ++poll) {
            // The count is taken before the poll so that exactly one more frame satisfies the
            // wait: with 3 heard before, it ends at 4. After the first poll one of the two frames
            // should still be held, which is when More Data matters.
            const ULONG heard = sim_sta_get_stats(st).frames_heard;
            sim_sta_pspoll(st);
            ok = wyn_road_wait(&s, [&] { return sim_sta_get_stats(st).frames_heard == heard + 1; }, none);
            std::printf("ap: PS-Poll %d served with one frame%s, %lu still held: %s\n", poll,
                        sim_sta_get_stats(st).more_data ? " (More Data)" : "",
                        static_cast<unsigned long>(ni->mgmtq.nsq_len), ok ? "done" : "FAILED");
        }
        // With the queue emptied, a later beacon has to drop the station's bit before the station
        // is woken.
        ok = ok && wyn_road_wait(&s, [&] { return !sim_sta_get_stats(st).tim_set; }, none);
        if (ok) {
            sim_sta_doze(st, false);
            ok = wyn_road_wait(&s, [&] { return (wlan_node_flags(ni) & IEEE80211_NODE_PWR_MGT) == 0; }, none);
        }
        std::printf("ap: TIM bit cleared, station awake again: %s\n", ok ? "done" : "FAILED");
    }
    {
        std::lock_guard<std::mutex> g(log.lock);
        for (const std::string &l : log.lines)
            std::printf("ap: port told: %s\n", l.c_str());
    }
    size_t violations = 0;
    if (st) {
        for (const std::string &l : sim_sta_heard(st))
            std::printf("ap: station heard: %s\n", l.c_str());
        for (const std::string &v : sim_sta_violations(st))
            std::printf("ap: station decoded a malformed frame: %s\n", v.c_str());
        // Counted before the station is destroyed, as its records go with it.
        violations = sim_sta_violations(st).size();
        sim_sta_destroy(st);
    }
    if (bcn) {
        sim_target_beacon_stop(bcn);
        violations += sim_target_beacon_violations(bcn).size();
    }
    std::printf("ap: malformed frames decoded by the peers: %zu\n", violations);
    ok = ok && violations == 0;
    if (ap) {
        // Beacons stop before the BSS and the vap: the beacon holds the bss node, whose last
        // reference frees the vap.
        if (ap->vap_cb.vap_cb_beacon_stop)
            ap->vap_cb.vap_cb_beacon_stop(ap);
        wlan_mlme_stop_bss(ap, 0x40);
        plat_workitems_drain();
        wlan_vap_delete(ap);
    }
    // Work items still queued finish before the beacon side is detached and the adapter halted.
    plat_workitems_drain();
    if (bcn)
        sim_target_beacon_detach(bcn);
    // The capture call stands first so that it runs even when an earlier step failed.
    ok = wyn_sim_air_capture_section("ap", s.air) && ok;
    if (s.initialized) {
        wyn_road_pause(&s);
        wyn_road_halt(&s);
    }
    wyn_road_down(&s);
    // The log lives on this stack frame, so the pointer is cleared before returning, and only
    // after the adapter is down.
    apvap_demo_now() = nullptr;
    const ULONG left = qfw_os_mem_tracked_count();
    std::printf("ap: Pause and Halt done; tracked blocks left after Halt: %lu\n", static_cast<unsigned long>(left));
    return ok && left == 0;
}
