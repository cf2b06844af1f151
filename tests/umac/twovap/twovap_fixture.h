// Two station vaps of one adapter, each joined through MLME to its own
// scripted access point on its own channel (A on channel 1, B on 6), on the
// whole driver and the simulated air; the resource manager in multi-channel
// mode shares the radio between them by its off-channel schedule.
//
// Both vaps are driven at the upper-MAC level, as the station port would
// drive its own: MLME requests with a recording handler table, data frames
// built in the driver's transmit buffers and given to the vap's send entry,
// and an event table of the test on each vap that hands frames to the lower
// MAC and records what each vap receives.
#pragma once
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/wdf_driver_fixture.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control.h"
#include "sim/sim_chip.h"
#include "tools/wyn-sim/road_session.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_power_queue.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/resmgr/ieee80211_resmgr_oc.h"
#include "umac/resmgr/ieee80211_resmgr_vap.h"

namespace twovap_fixture {

// Where a test frame carries its link tag and number: right behind the
// LLC/SNAP header, in the body the access point echoes unchanged.
constexpr ULONG kTagAt = 0;
constexpr ULONG kNumberAt = 1;
constexpr ULONG kBody = 48;
constexpr UCHAR kLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
constexpr UCHAR kDa[6] = {0x02, 0x00, 0x00, 0x77, 0x88, 0x99};

// One station link: its vap, its access point, and what its event table saw.
struct link {
    char tag = 'A';
    ieee80211vap *vap = nullptr;
    sim_ap *ap = nullptr;
    sim_ap_config cfg;
    wlan_event_handler_table events{};
    // Written on the driver's threads.
    std::mutex lock;
    std::vector<USHORT> received;     // numbers of the test frames indicated to this vap
    std::vector<char> foreign;        // tags of test frames of the other link indicated here
    ULONG sent = 0;                   // given to the send entry
    ULONG refused = 0;                // the send entry returned an error
    // MLME completions: join, authentication, association, and the last status.
    LONG mlme_done[3] = {};
    LONG mlme_status = 0;

    size_t count_received()
    {
        std::lock_guard<std::mutex> g(lock);
        return received.size();
    }
    std::vector<USHORT> take_received()
    {
        std::lock_guard<std::mutex> g(lock);
        return received;
    }
};

// Slot 0: a received frame, as an 802.11 data frame or converted to an
// Ethernet frame; the test's frames are recorded by link tag and number,
// everything is released.
inline int on_rx(PVOID owner, wbuf *frame, ULONG, ULONG, const ieee80211_rx_status *)
{
    auto *l = static_cast<link *>(owner);
    UCHAR head[64] = {};
    const ULONG got = wbuf_copydata(frame, 0, std::min<ULONG>(wbuf_get_pktlen(frame), sizeof head), head);
    const UCHAR *body = nullptr;
    if (got >= 14 + kNumberAt + 2 && std::memcmp(head, l->vap->vap_myaddr, 6) == 0 && head[12] == 0x08 &&
        head[13] == 0x00) {
        body = head + 14;
    } else if (got >= 24 && (head[0] & 0x0C) == 0x08) {
        const ULONG hl = (head[0] & 0x80) ? 26 : 24;
        if (got >= hl + sizeof kLlc + kNumberAt + 2 && std::memcmp(head + hl, kLlc, sizeof kLlc) == 0)
            body = head + hl + sizeof kLlc;
    }
    if (body) {
        std::lock_guard<std::mutex> g(l->lock);
        if (static_cast<char>(body[kTagAt]) == l->tag)
            l->received.push_back(static_cast<USHORT>(body[kNumberAt] << 8 | body[kNumberAt + 1]));
        else
            l->foreign.push_back(static_cast<char>(body[kTagAt]));
    }
    wbuf_free(frame);
    return 0;
}

// Slot 3: the vap's frames go to the lower MAC as the port's gate hands them.
inline int on_tx(PVOID, wbuf *frame) { return wyn_hw_tx_send(frame); }

inline void mlme_done(PVOID arg, int slot, int status)
{
    auto *l = static_cast<link *>(arg);
    InterlockedExchange(&l->mlme_status, status);
    InterlockedIncrement(&l->mlme_done[slot]);
}
inline void mlme_join(PVOID arg, int status) { mlme_done(arg, 0, status); }
inline void mlme_auth(PVOID arg, int status) { mlme_done(arg, 1, status); }
inline void mlme_assoc(PVOID arg, int status, USHORT, wbuf *) { mlme_done(arg, 2, status); }

inline const ieee80211_mlme_event_handler_table *mlme_table()
{
    static const ieee80211_mlme_event_handler_table t = [] {
        ieee80211_mlme_event_handler_table x{};
        x.slots[IEEE80211_MLME_SLOT_JOIN_COMPLETE] = reinterpret_cast<PVOID>(&mlme_join);
        x.slots[IEEE80211_MLME_SLOT_AUTH_COMPLETE] = reinterpret_cast<PVOID>(&mlme_auth);
        x.slots[IEEE80211_MLME_SLOT_ASSOC_COMPLETE] = reinterpret_cast<PVOID>(&mlme_assoc);
        return x;
    }();
    return &t;
}

inline int take_scan_entry(PVOID arg, ieee80211_scan_entry *se)
{
    auto **out = static_cast<ieee80211_scan_entry **>(arg);
    wlan_scan_entry_add_reference(se, __func__, __LINE__);
    *out = se;
    return 1;
}

} // namespace twovap_fixture

class TwoVapTest : public WdfDriverTest {
public:
    using link = twovap_fixture::link;
    static constexpr ULONG kRequestMs = 5000;

    void SetUp() override
    {
        WdfDriverTest::SetUp();
        if (HasFatalFailure())
            return;
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        s.apcfg.ssid = "twovap-a";
        s.apcfg.channel = 1;
        ASSERT_TRUE(wyn_road_bring_up(&s, &handle_)) << "the adapter did not come up";
        ic = s.vap->vap_ic;
        rm = ic->ic_resmgr;
        ASSERT_NE(rm, nullptr);
        ASSERT_NE(rm->rm_oc_sched, nullptr) << "the device has TSF timers: the scheduler exists";
        sim_air_follow_chip(s.air, s.chip);
        sim_air_set_logging(s.air, true);
        // The test drives MLME on both vaps: the port's handlers come off A.
        wyn_road_own_vap(&s);

        a.tag = 'A';
        a.vap = s.vap;
        a.ap = s.ap;
        a.cfg = s.apcfg;
        b.tag = 'B';
        b.cfg = s.apcfg;
        b.cfg.ssid = "twovap-b";
        b.cfg.channel = 6;
        b.cfg.bssid[5] = 0x02;
        b.ap = sim_ap_create(s.air, b.cfg);
        ASSERT_NE(b.ap, nullptr);
        ASSERT_EQ(wlan_vap_alloc_macaddr(ic, mac_b), 0);
        b.vap = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, mac_b);
        ASSERT_NE(b.vap, nullptr);
        // B hands frames over as A does: 802.11 frames.
        wlan_set_param(b.vap, 22, wlan_get_param(a.vap, 22));
        // Open networks: open authentication, as the port sets it for one.
        const ULONG open = IEEE80211_AUTH_OPEN;
        for (ieee80211vap *v : {a.vap, b.vap})
            ASSERT_EQ(wlan_set_auth_modes(v, &open, 1), 0);
        port_events = a.vap->vap_os_events;
        port_owner = a.vap->vap_os_owner;
        for (link *l : {&a, &b}) {
            l->events.slots[0] = reinterpret_cast<PVOID>(&twovap_fixture::on_rx);
            l->events.slots[3] = reinterpret_cast<PVOID>(&twovap_fixture::on_tx);
            wlan_vap_set_os_handle(l->vap, l);
            wlan_vap_register_event_handlers(l->vap, &l->events);
            sim_ap_start_beacons(l->ap);
        }
        ASSERT_EQ(ieee80211_resmgr_setmode(rm, IEEE80211_RESMGR_MODE_MULTI_CHANNEL), 0);
    }

    void TearDown() override
    {
        for (link *l : {&a, &b})
            if (l->ap) {
                sim_ap_stop_beacons(l->ap);
                for (const std::string &v : sim_ap_violations(l->ap))
                    ADD_FAILURE() << l->tag << ": the access point decoded a malformed frame: " << v;
            }
        if (b.vap) {
            wlan_mlme_stop_bss(b.vap, 0);
            wlan_vap_delete(b.vap);
            plat_workitems_drain();
            wlan_vap_free_macaddr(ic, mac_b);
        }
        if (a.vap) {
            // A stays joined: the halt takes what its queue still holds.
            wlan_vap_set_os_handle(a.vap, port_owner);
            wlan_vap_register_event_handlers(a.vap, port_events);
        }
        // B's access point leaves the air before the air goes.
        if (b.ap)
            sim_ap_destroy(b.ap);
        b.ap = nullptr;
        wyn_road_down(&s);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        WdfDriverTest::TearDown();
    }

    template <typename Pred> bool wait_for(Pred &&pred) { return wyn_road_wait(&s, pred, [](PNET_BUFFER_LIST) {}); }

    // The access point's entry in the vap's scan table after a scan of its
    // channel, with a reference the caller removes; null when none.
    ieee80211_scan_entry *scan_entry(link &l)
    {
        ieee80211vap *vap = l.vap;
        USHORT requestor = 0;
        if (wlan_scan_get_requestor_id(vap, "twovap", &requestor) != 0)
            return nullptr;
        wyn_scan_events events;
        if (wlan_scan_register_event_handler(vap, &wyn_scan_events::handler, &events) != 0) {
            wlan_scan_clear_requestor_id(vap, requestor);
            return nullptr;
        }
        ieee80211_scan_params p = wyn_scan_params(vap, false);
        const ULONG chan = l.cfg.channel;
        p.num_channels = 1;
        p.chan_list = &chan;
        ULONG id = 0, reason = ~0u;
        const bool ok = wlan_scan_start(vap, &p, requestor, 2, &id) == 0 &&
                        wait_for([&] { return events.completed(id, &reason); }) &&
                        reason == IEEE80211_REASON_COMPLETED;
        wlan_scan_unregister_event_handler(vap, &wyn_scan_events::handler, &events);
        wlan_scan_clear_requestor_id(vap, requestor);
        ieee80211_scan_entry *se = nullptr;
        if (ok)
            wlan_scan_macaddr_iterate(vap, l.cfg.bssid, &twovap_fixture::take_scan_entry, &se);
        return se;
    }

    template <typename Request> ::testing::AssertionResult mlme_step(link &l, int slot, const char *what, Request &&rq)
    {
        const LONG before = InterlockedCompareExchange(&l.mlme_done[slot], 0, 0);
        const int rc = rq();
        if (rc != 0)
            return ::testing::AssertionFailure() << l.tag << ": " << what << " returned " << rc;
        if (!wait_for([&] { return InterlockedCompareExchange(&l.mlme_done[slot], 0, 0) > before; }))
            return ::testing::AssertionFailure() << l.tag << ": " << what << " never completed";
        const LONG st = InterlockedCompareExchange(&l.mlme_status, 0, 0);
        if (st != 0)
            return ::testing::AssertionFailure() << l.tag << ": " << what << " completed with " << st;
        return ::testing::AssertionSuccess();
    }

    // Scan, join, open authentication and association through MLME; then
    // what the station port does on an open network.
    ::testing::AssertionResult connect(link &l)
    {
        ieee80211_scan_entry *se = scan_entry(l);
        if (!se)
            return ::testing::AssertionFailure() << l.tag << ": its access point is not in the scan table";
        const ieee80211_mlme_event_handler_table *t = twovap_fixture::mlme_table();
        if (wlan_vap_register_mlme_event_handlers(l.vap, &l, t) != 0) {
            wlan_scan_entry_remove_reference(se, __func__, __LINE__);
            return ::testing::AssertionFailure() << l.tag << ": no room for the MLME handlers";
        }
        ::testing::AssertionResult r =
            mlme_step(l, 0, "join", [&] { return wlan_mlme_join_infra(l.vap, se, kRequestMs); });
        wlan_scan_entry_remove_reference(se, __func__, __LINE__);
        if (r)
            r = mlme_step(l, 1, "authentication", [&] { return wlan_mlme_auth_request(l.vap, kRequestMs); });
        if (r)
            r = mlme_step(l, 2, "association", [&] { return wlan_mlme_assoc_request(l.vap, kRequestMs); });
        wlan_vap_unregister_mlme_event_handlers(l.vap, &l, t);
        if (!r)
            return r;
        if (!l.vap->vap_bss || !(l.vap->vap_state_flags & IEEE80211_VAP_RUNNING))
            return ::testing::AssertionFailure() << l.tag << ": associated but not running";
        ieee80211_node_authorize(l.vap->vap_bss);
        wlan_mlme_connection_up(l.vap);
        return ::testing::AssertionSuccess();
    }

    // A data frame of the link to its access point (to the DS, 802.11
    // header, LLC/SNAP) carrying its tag and number, in one of the driver's
    // transmit buffers, given to the vap's send entry.
    bool send(link &l, USHORT n)
    {
        using namespace twovap_fixture;
        const ULONG len = 24 + sizeof kLlc + kBody;
        wbuf *f = wbuf_alloc(nullptr, ic->ic_osdev, WBUF_TX, 0);
        if (!f)
            return false;
        // Appended behind the buffer's headroom: the QoS control field goes in front.
        UCHAR *h = wbuf_append(f, len);
        if (!h) {
            wbuf_free(f);
            return false;
        }
        std::memset(h, 0, len);
        h[0] = 0x08;
        h[1] = 0x01;
        std::memcpy(h + 4, l.cfg.bssid, 6);
        std::memcpy(h + 10, l.vap->vap_myaddr, 6);
        std::memcpy(h + 16, kDa, 6);
        std::memcpy(h + 24, kLlc, sizeof kLlc);
        UCHAR *body = h + 24 + sizeof kLlc;
        body[kTagAt] = static_cast<UCHAR>(l.tag);
        body[kNumberAt] = static_cast<UCHAR>(n >> 8);
        body[kNumberAt + 1] = static_cast<UCHAR>(n);
        for (ULONG i = kNumberAt + 2; i < kBody; ++i)
            body[i] = static_cast<UCHAR>(i + n);
        // The send may complete the frame before it returns.
        const int rc = ieee80211_vap_send(l.vap, f);
        std::lock_guard<std::mutex> g(l.lock);
        ++l.sent;
        if (rc != 0)
            ++l.refused;
        return true;
    }

    // The test frames the adapter put on the air to an access point, in
    // order: (link tag, number, frequency, the sender's address).
    struct air_data {
        char tag;
        USHORT number;
        USHORT freq;
        UCHAR ta[6];
        UCHAR tid;
        USHORT seq;
        ULONGLONG at;
    };
    std::vector<air_data> data_to(const link &l)
    {
        using namespace twovap_fixture;
        std::vector<air_data> out;
        for (const sim_air_frame &f : sim_air_frames(s.air)) {
            const std::vector<UCHAR> &x = f.bytes;
            if (f.sender != -1 || x.size() < 24 || (x[0] & 0x0C) != 0x08 || (x[0] & 0x40) ||
                std::memcmp(&x[4], l.cfg.bssid, 6) != 0)
                continue;
            const size_t hl = (x[0] & 0x80) ? 26 : 24;
            if (x.size() < hl + sizeof kLlc + kNumberAt + 2 || std::memcmp(&x[hl], kLlc, sizeof kLlc) != 0)
                continue;
            const UCHAR *body = &x[hl + sizeof kLlc];
            air_data d{};
            d.tag = static_cast<char>(body[kTagAt]);
            d.number = static_cast<USHORT>(body[kNumberAt] << 8 | body[kNumberAt + 1]);
            d.freq = f.freq;
            std::memcpy(d.ta, &x[10], 6);
            d.tid = (x[0] & 0x80) ? (x[24] & 0x0F) : 0;
            d.seq = static_cast<USHORT>((x[22] | x[23] << 8) >> 4);
            d.at = f.tsf;
            out.push_back(d);
        }
        return out;
    }

    // Every frame the vap put on the air: (subtype byte, PM bit, frequency, time).
    struct air_own {
        UCHAR fc0;
        bool pm;
        USHORT freq;
        ULONGLONG at;
    };
    std::vector<air_own> frames_of(const link &l)
    {
        std::vector<air_own> out;
        for (const sim_air_frame &f : sim_air_frames(s.air)) {
            const std::vector<UCHAR> &x = f.bytes;
            if (f.sender != -1 || x.size() < 16 || (x[0] & 0x0C) == 0x04 ||
                std::memcmp(&x[10], l.vap->vap_myaddr, 6) != 0)
                continue;
            out.push_back({x[0], (x[1] & 0x10) != 0, f.freq, f.tsf});
        }
        return out;
    }

    // What a failure message needs.
    std::string state(link &l)
    {
        ieee80211_node_saveq_info q{};
        if (l.vap->vap_bss)
            ieee80211_node_saveq_get_info(l.vap->vap_bss, &q);
        std::lock_guard<std::mutex> g(l.lock);
 return std::string(1, l.tag) + ": sent " + std::to_string(l.sent) + " refused " + std::to_string(l.refused) +
               " echoed " + std::to_string(l.received.size()) + " on air " + std::to_string(data_to(l).size()) +
               " held " + std::to_string(q.data_count) + " pause flags " + std::to_string(l.vap->vap_pause_flags) +
               " ap held " + std::to_string(sim_ap_get_stats(l.ap).ps_held) + " ap data heard " +
               std::to_string(sim_ap_get_stats(l.ap).data_heard) + " echoed " +
               std::to_string(sim_ap_get_stats(l.ap).echoed) + " tunes " + std::to_string(sim_chip_tunes(s.chip).size()) +
               " curchan " + std::to_string(ic->ic_curchan ? ic->ic_curchan->chan_ieee : 0) + " rm state " +
               std::to_string(ieee80211_resmgr_sm_get_state(rm)) + " mc " +
               std::to_string(ieee80211_resmgr_is_multichan_mode(rm)) + " rv state " +
               std::to_string(ieee80211_resmgr_vap_priv_of(l.vap)->rv_state) + " run " +
               std::to_string(rm->rm_oc_sched->run_state) + " slot " + std::to_string(rm->rm_cur_slot.type) +
               (rm->rm_cur_slot.vap == a.vap ? "A" : rm->rm_cur_slot.vap == b.vap ? "B" : "-") + "\n";
    }

    // The schedule and the vaps' requests, for failure messages.
    std::string sched_dump()
    {
        ieee80211_resmgr_oc_sched *sc = rm->rm_oc_sched;
        std::string out = "last " + std::to_string(sc->last_tsf) + " now " +
                          std::to_string(static_cast<ULONG>(ic->ic_gettsf64(ic))) + " runs";
        for (ULONG r : sc->runs)
            out += " " + std::to_string(r);
        out += " win " + std::to_string(sc->sched[0].window_start) + ".." + std::to_string(sc->sched[0].window_end) + "\n";
        for (auto *x = sc->sched[0].slots.head; x; x = x->next)
            out += std::string(x->req->vap == a.vap ? "A" : x->req->vap == b.vap ? "B" : "-") + " p" +
                   std::to_string(x->req->periodic) + " st" + std::to_string(x->req->status) + " " +
                   std::to_string(x->start) + ".." + std::to_string(x->end) + " (" + std::to_string(x->end - x->start) +
                   ")\n";
        for (link *l : {&a, &b})
            for (int i = 0; i < 5; ++i) {
                auto *q = ieee80211_resmgr_vap_priv_of(l->vap)->rv_sched_req[i];
                out += std::string(1, l->tag) + " req" + std::to_string(i) + " st " + std::to_string(q->status) +
                       " dur " + std::to_string(q->duration) + " int " + std::to_string(q->interval) + " next " +
                       std::to_string(q->next_start) + "\n";
            }
        return out;
    }

    // The radio serves the other channel: the vap is asleep, its access
    // point's node is paused, and the other vap is awake.
    bool away(link &l)
    {
        const link &other = &l == &a ? b : a;
        return ieee80211_resmgr_vap_priv_of(l.vap)->rv_state == IEEE80211_RESMGR_VAP_PAUSED && l.vap->vap_bss &&
               ieee80211_node_is_paused(l.vap->vap_bss) &&
               ieee80211_resmgr_vap_priv_of(other.vap)->rv_state == IEEE80211_RESMGR_VAP_ACTIVE;
    }

    ieee80211_resmgr_oc_sched_req *req_of(const link &l, int i) const
    {
        return ieee80211_resmgr_vap_priv_of(l.vap)->rv_sched_req[i];
    }

    USHORT freq_of(const link &l) const { return sim_ap_freq(l.cfg.channel, false); }

    wyn_road_session s;
    ieee80211com *ic = nullptr;
    ieee80211_resmgr *rm = nullptr;
    link a, b;
    UCHAR mac_b[6] = {};

private:
    const wlan_event_handler_table *port_events = nullptr;
    PVOID port_owner = nullptr;
    char handle_ = 0;
};
