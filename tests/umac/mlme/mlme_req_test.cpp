// The MLME request engine: completion once, time-outs, cancels, requests
// that replace pending ones, event callbacks, requesters, BSS stop and the
// elapsed-time rule.
#include <gtest/gtest.h>
#include <functional>
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ke.h"
#include "tests/umac/mlme/mlme_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_var.h"

namespace {

// Drives the MLME request calls on vaps from the fixture and checks what was returned, sent and
// reported. Most tests walk a table of cases: each row makes a vap, starts something, moves the
// clock with pass, compares the recorded slots and statuses, and removes the vap. Rows share the
// fixture's records, which therefore have to be emptied before joined_sta runs again. A request
// that was started reports through its completion slot once, with 16 for a time-out or -1 when it
// is cancelled or replaced, and many tests let extra time go by to prove that no second report
// follows.
class MlmeReqTest : public MlmeTest {};

// In the unit pass takes; tests step just below and just above it.
constexpr ULONG kTimeout = 200;

TEST_F(MlmeReqTest, AttachTwiceKeepsTheBlockAndDetachWithoutOneFails)
{
    ieee80211vap *vap = mlme_vap();
    PVOID block = vap->vap_mlme;
    ASSERT_NE(block, nullptr);
    // Creating the vap has already attached a block, so a second attach is refused and the pointer
    // stays as it was.
    EXPECT_EQ(wlan_mlme_vattach(vap), -1);
    EXPECT_EQ(vap->vap_mlme, block);
    EXPECT_EQ(ieee80211_vap_mlme(vap)->im_ibss_peer_window, 2000u);
    // The scanner occupies requester slot 0 from the start, which is why ids handed out later
    // begin at slot 1.
    EXPECT_EQ(std::string(ieee80211_vap_mlme(vap)->im_requester_names[0]), "SCANNER");

    // A zeroed vap has no block to detach.
    ieee80211vap bare{};
    EXPECT_EQ(wlan_mlme_vdetach(&bare), -1);
}

// Each request kind: started, left to time out, then answered late.
struct timeout_case {
    const char *name;
    int slot;
    std::function<void(MlmeTest *, ieee80211vap *)> start;
    std::function<void(MlmeTest *, ieee80211vap *)> late_answer;
};

const UCHAR kMlmeReqAssocIes[] = {1, 4, 0x82, 0x84, 0x8B, 0x96};

std::vector<timeout_case> mlme_req_timeout_cases()
{
    return {
        {"Join", IEEE80211_MLME_SLOT_JOIN_COMPLETE,
         [](MlmeTest *t, ieee80211vap *vap) {
             ieee80211_scan_entry se = t->ap_entry();
             ASSERT_EQ(wlan_mlme_join_infra(vap, &se, kTimeout), 0);
             // The resource manager grants the channel: the join step
             // starts its timer.
             t->run_common();
             // Exactly one frame is expected in sent, so nothing may have been sent earlier in the
             // test.
             ASSERT_EQ(t->sent_kinds(), std::vector<UCHAR>{0x40}) << "the join step's probe request";
         },
         [](MlmeTest *, ieee80211vap *vap) { ieee80211_mlme_sta_join_bcn(vap->vap_bss); }},
        {"Auth", IEEE80211_MLME_SLOT_AUTH_COMPLETE,
         [](MlmeTest *, ieee80211vap *vap) { ASSERT_EQ(wlan_mlme_auth_request(vap, kTimeout), 0); },
         [](MlmeTest *, ieee80211vap *vap) {
             ieee80211_mlme_recv_auth(vap->vap_bss, 0, 2, 0, nullptr, 0, nullptr, 0, nullptr);
         }},
        {"Assoc", IEEE80211_MLME_SLOT_ASSOC_COMPLETE,
         [](MlmeTest *, ieee80211vap *vap) { ASSERT_EQ(wlan_mlme_assoc_request(vap, kTimeout), 0); },
         [](MlmeTest *, ieee80211vap *vap) {
             // 0x10 is the first frame byte of an association response; the reassociation row
             // passes 0x30 and expects its own completion slot.
             ieee80211_mlme_sta_assocresp(vap->vap_bss, 0x10, 0, 0, 0xC001, kMlmeReqAssocIes,
                                          sizeof kMlmeReqAssocIes, nullptr);
         }},
        {"Reassoc", IEEE80211_MLME_SLOT_REASSOC_COMPLETE,
         [](MlmeTest *, ieee80211vap *vap) {
             ASSERT_EQ(wlan_mlme_reassoc_request(vap, MlmeTest::kAp, kTimeout), 0);
         },
         [](MlmeTest *, ieee80211vap *vap) {
             ieee80211_mlme_sta_assocresp(vap->vap_bss, 0x30, 0, 0, 0xC001, kMlmeReqAssocIes,
                                          sizeof kMlmeReqAssocIes, nullptr);
         }},
    };
}

TEST_F(MlmeReqTest, EveryRequestTimesOutOnceWith16AndALateAnswerReportsNothing)
{
    for (const timeout_case &c : mlme_req_timeout_cases()) {
        SCOPED_TRACE(c.name);
        // Only calls is emptied here. The join row checks sent for exactly one frame, so it has to
        // stay first or sent must be cleared too.
        calls.clear();
        // The join row needs a vap that has not joined yet; the other requests start from a
        // finished join.
        ieee80211vap *vap = c.slot == IEEE80211_MLME_SLOT_JOIN_COMPLETE ? mlme_vap() : joined_sta();
        c.start(this, vap);
        // 199 of the 200 have passed here, and pass(2) below brings the total to 201, so the
        // report has to fall in that narrow window.
        pass(kTimeout - 1);
        EXPECT_TRUE(calls.empty()) << "no report before the time-out";
        EXPECT_EQ(wlan_mlme_operation_in_progress(vap), 1);
        pass(2);
        // Asserted rather than expected, because calls[0] is read next.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].slot, c.slot);
        EXPECT_EQ(calls[0].status, 16);
        EXPECT_FALSE(calls[0].hasFrame);
        EXPECT_EQ(wlan_mlme_operation_in_progress(vap), 0);
        c.late_answer(this, vap);
        // Two more time-out periods go by, which would expose a timer left running as well as a
        // report caused by the late answer.
        pass(kTimeout * 2);
        EXPECT_EQ(calls.size(), 1u) << "the late answer reported again";
        remove(vap);
    }
}

TEST_F(MlmeReqTest, CancelEndsWhateverIsPendingWithMinusOneOnce)
{
    struct cancel_case {
        const char *name;
        std::function<void(MlmeTest *, ieee80211vap *)> start;
        std::vector<int> slots; // reported by the cancel
    };
    const cancel_case cases[] = {
        {"Nothing", [](MlmeTest *, ieee80211vap *) {}, {}},
        {"AuthArmed", [](MlmeTest *, ieee80211vap *vap) { ASSERT_EQ(wlan_mlme_auth_request(vap, kTimeout), 0); },
         {IEEE80211_MLME_SLOT_AUTH_COMPLETE}},
        {"JoinWaitingForChannel",
         [](MlmeTest *t, ieee80211vap *vap) {
             // No Common-thread pass follows, so the channel grant has not arrived and the join is
             // cancelled while it waits.
             ieee80211_scan_entry se = t->ap_entry();
             ASSERT_EQ(wlan_mlme_join_infra(vap, &se, kTimeout), 0);
         },
         {IEEE80211_MLME_SLOT_JOIN_COMPLETE}},
        // An ad hoc start still waiting for its channel has no timer armed.
        {"AdhocWaitingForChannel",
         [](MlmeTest *, ieee80211vap *vap) { ieee80211_mlme_begin_request(vap, MLME_REQ_JOIN_ADHOC); },
         {IEEE80211_MLME_SLOT_ADHOC_COMPLETE}},
    };
    for (const cancel_case &c : cases) {
        SCOPED_TRACE(c.name);
        ieee80211vap *vap = joined_sta();
        c.start(this, vap);
        // Cancelling returns 0 even in the row where nothing is pending; only the list of reported
        // slots differs.
        EXPECT_EQ(wlan_mlme_cancel(vap), 0);
        EXPECT_EQ(slots(), c.slots);
        for (const slot_call &call : calls)
            EXPECT_EQ(call.status, -1);
        EXPECT_EQ(wlan_mlme_operation_in_progress(vap), 0);
        // Running well past the time-out shows that the cancel also stopped the timer; the second
        // cancel then finds nothing to report.
        pass(kTimeout * 2);
        EXPECT_EQ(wlan_mlme_cancel(vap), 0);
        EXPECT_EQ(slots(), c.slots) << "reported again after the cancel";
        // joined_sta in the next round expects to find its own join report alone.
        calls.clear();
        remove(vap);
    }
}

TEST_F(MlmeReqTest, ANewRequestEndsThePendingOneFirst)
{
    ieee80211vap *vap = joined_sta();
    ASSERT_EQ(wlan_mlme_auth_request(vap, kTimeout), 0);
    // Starting the association completes the pending authentication with -1 before the call
    // returns.
    ASSERT_EQ(wlan_mlme_assoc_request(vap, kTimeout), 0);
    ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_AUTH_COMPLETE});
    EXPECT_EQ(calls[0].status, -1);
    // Only the association's timer may fire now. A leftover authentication timer would add a third
    // entry to the list below.
    pass(kTimeout + 1);
    EXPECT_EQ(slots(), (std::vector<int>{IEEE80211_MLME_SLOT_AUTH_COMPLETE, IEEE80211_MLME_SLOT_ASSOC_COMPLETE}));
    EXPECT_EQ(calls[1].status, 16);
}

TEST_F(MlmeReqTest, AFailedSendEndsTheRequestSilently)
{
    ieee80211vap *vap = joined_sta();
    // The recording hook still takes and frees the frame, then hands this status back to the
    // request code.
    send_status = static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    // The return value is the caller's only notice: no completion slot is called, and the request
    // is no longer in progress afterwards.
    EXPECT_EQ(wlan_mlme_auth_request(vap, kTimeout), static_cast<int>(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ(wlan_mlme_assoc_request(vap, kTimeout), static_cast<int>(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ(wlan_mlme_operation_in_progress(vap), 0);
    pass(kTimeout * 2);
    EXPECT_TRUE(calls.empty());
}

// ---- Event callbacks ----
int g_mlme_req_events = 0;
void mlme_req_count_event(ieee80211vap *, const ieee80211_mlme_event *, PVOID) { ++g_mlme_req_events; }
// Unregisters itself from inside the delivery, so the delivery loop has to cope with its table
// changing under it.
void mlme_req_self_removing(ieee80211vap *vap, const ieee80211_mlme_event *, PVOID arg)
{
    ++g_mlme_req_events;
    wlan_mlme_unregister_event_handler(vap, mlme_req_self_removing, arg);
}

TEST_F(MlmeReqTest, EventCallbacksTakeFourSlotsAndMayLeaveDuringDelivery)
{
    ieee80211vap *vap = mlme_vap();
    // Left unset on purpose of use: only the addresses matter, as arguments that tell
    // registrations of the same function apart.
    int args[4];
    g_mlme_req_events = 0;
    EXPECT_EQ(wlan_mlme_register_event_handler(vap, mlme_req_count_event, &args[0]), 0);
    EXPECT_EQ(wlan_mlme_register_event_handler(vap, mlme_req_count_event, &args[0]), 0) << "same pair: one slot";
    EXPECT_EQ(wlan_mlme_register_event_handler(vap, mlme_req_count_event, &args[1]), 0);
    EXPECT_EQ(wlan_mlme_register_event_handler(vap, mlme_req_self_removing, &args[2]), 0);
    EXPECT_EQ(wlan_mlme_register_event_handler(vap, mlme_req_count_event, &args[3]), 0);
    // The four slots are now held by args[0] to args[3], so one more pair is turned away. The
    // unregister below fails with a different code because that pair was never stored.
    EXPECT_EQ(wlan_mlme_register_event_handler(vap, mlme_req_count_event, nullptr), 0x3FFFFF66);
    EXPECT_EQ(wlan_mlme_unregister_event_handler(vap, mlme_req_count_event, nullptr), 0x3FFFFFF3);

    ieee80211_mlme_event ev{IEEE80211_MLME_EVENT_BEACON_RESET, 0, 0, nullptr, 0, 0};
    ieee80211_mlme_deliver_event(ieee80211_vap_mlme(vap), &ev);
    // Three counting registrations plus the self-removing one make 4. The second delivery reaches
    // only the three that are left, giving 4 + 3 = 7.
    EXPECT_EQ(g_mlme_req_events, 4);
    ieee80211_mlme_deliver_event(ieee80211_vap_mlme(vap), &ev);
    EXPECT_EQ(g_mlme_req_events, 7) << "the self-removing callback left";
}

// ---- Requesters ----
TEST_F(MlmeReqTest, RequesterIdsAndMalformedIds)
{
    ieee80211vap *vap = mlme_vap();
    // The 26-character name is accepted but stored cut to its first 15 characters. The low byte of
    // the returned id is the slot index, here 1.
    EXPECT_EQ(wlan_mlme_register_requester(vap, "a-name-longer-than-fifteen"), 0x0ABCDE01u);
    EXPECT_EQ(std::string(ieee80211_vap_mlme(vap)->im_requester_names[1]), "a-name-longer-t");
    EXPECT_EQ(wlan_mlme_register_requester(vap, "two"), 0x0ABCDE02u);
    EXPECT_EQ(wlan_mlme_register_requester(vap, "three"), 0x0ABCDE03u);
    // Slots 1 to 3 are taken and slot 0 is the scanner's, so registration fails with 0, which is
    // not a valid id.
    EXPECT_EQ(wlan_mlme_register_requester(vap, "four"), 0u);

    struct id_case {
        ULONG id;
        int pause, unregister;
    };
    // The first row has the right upper bytes but index 4, one past the last slot; the second has
    // a usable index under the wrong upper bytes. Both must be refused by all three calls.
    const id_case ids[] = {
        {0x0ABCDE04, 0x3FFFFFF3, 0x3FFFFFF3},
        {0x0ABCDF01, 0x3FFFFFF3, 0x3FFFFFF3},
        {0x0ABCDE00, 0, 0x3FFFFFF3}, // the scanner's slot: pausable, never unregistered
        {0x0ABCDE02, 0, 0},
    };
    for (const id_case &c : ids) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(wlan_mlme_pause_sta_timer(vap, c.id), c.pause);
        // The resume undoes the pause just made, so no row leaves the timer held for the next one.
        EXPECT_EQ(wlan_mlme_resume_sta_timer(vap, c.id), c.pause);
        EXPECT_EQ(wlan_mlme_unregister_requester(vap, c.id), c.unregister);
    }
    // Slot 2 is the only one the table above released.
    EXPECT_EQ(wlan_mlme_register_requester(vap, "again"), 0x0ABCDE02u) << "the freed slot is taken again";
}

TEST_F(MlmeReqTest, TheStationTimerRestartsOnlyWhenEveryPauseIsResumed)
{
    ieee80211vap *vap = joined_sta();
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    const IEEE80211_MLME_REQUESTER a = wlan_mlme_register_requester(vap, "a");
    const IEEE80211_MLME_REQUESTER b = wlan_mlme_register_requester(vap, "b");
    ieee80211_mlme_sta_timer_start(vap);
    // Checked first, since the idle state expected below would prove nothing had the timer not
    // been running.
    ASSERT_EQ(mlme->im_sta_timer.state, OS_TIMER_ARMED);
    EXPECT_EQ(wlan_mlme_pause_sta_timer(vap, a), 0);
    EXPECT_EQ(mlme->im_sta_timer.state, OS_TIMER_IDLE);
    // A second pause by the same requester is not counted: the single resume by a below ends its
    // hold, and only b's is left.
    EXPECT_EQ(wlan_mlme_pause_sta_timer(vap, a), 0) << "pausing twice is harmless";
    EXPECT_EQ(wlan_mlme_pause_sta_timer(vap, b), 0);
    EXPECT_EQ(wlan_mlme_resume_sta_timer(vap, a), 0);
    EXPECT_EQ(mlme->im_sta_timer.state, OS_TIMER_IDLE) << "b still holds it";
    EXPECT_EQ(wlan_mlme_resume_sta_timer(vap, b), 0);
    // The last resume arms the timer again by itself, without another start call.
    EXPECT_EQ(mlme->im_sta_timer.state, OS_TIMER_ARMED);
    EXPECT_EQ(mlme->im_pause_mask, 0u);
}

// ---- Stopping a BSS ----
TEST_F(MlmeReqTest, StopBssKeepsOrResetsTheBssNode)
{
    ieee80211vap *vap = joined_sta();
    // Marks the vap connected, so the check after the first stop shows the flag being cleared even
    // though the node is kept.
    wlan_mlme_connection_up(vap);
    ieee80211_node *bss = vap->vap_bss;
    EXPECT_EQ(wlan_mlme_stop_bss(vap, 0x10), 0);
    EXPECT_EQ(vap->vap_bss, bss) << "0x10 keeps the bss node";
    EXPECT_EQ(wlan_mlme_is_connected(vap), 0);
    EXPECT_EQ(wlan_mlme_stop_bss(vap, 0), 0);
    // Without 0x10 the vap gets a different bss node, which carries the vap's own address in place
    // of the access point's.
    EXPECT_NE(vap->vap_bss, bss);
    EXPECT_EQ(std::memcmp(vap->vap_bss->macaddr, vap->vap_myaddr, 6), 0);
    // A null vap is answered with an error code instead of being used.
    EXPECT_EQ(wlan_mlme_stop_bss(nullptr, 0), 0x3FFFFFF3);
}

TEST_F(MlmeReqTest, StopBssNeverWaitsForTheReceiveGuardItCannotGet)
{
    // guard is the lock value before the stop and after the value expected once it returns.
    struct guard_case {
        const char *name;
        bool commonThread; // the caller is the Common thread
        bool holder;       // the caller holds the guard itself
        LONG guard;
        LONG after;
    };
    // In both held rows a stop that waited would hang the test, because nothing else here releases
    // the guard. The value must stay 1, as the stop did not take it.
    const guard_case cases[] = {
        {"FreeGuardIsTakenAndReleased", false, false, 0, 0},
        {"HeldOnTheCommonThread", true, false, 1, 1},
        {"HeldByTheCaller", false, true, 1, 1},
    };
    for (const guard_case &c : cases) {
        SCOPED_TRACE(c.name);
        ieee80211vap *vap = joined_sta();
        vap->vap_rx_guard = c.guard;
        // A held guard with no owner recorded stands for another holder; with the current thread
        // recorded, the caller itself is the holder.
        vap->vap_rx_guard_thread = c.holder ? KeGetCurrentThread() : nullptr;
        // Makes the test's own thread pass for the Common thread.
        osb->CommonThread.Thread = c.commonThread ? KeGetCurrentThread() : nullptr;
        EXPECT_EQ(wlan_mlme_stop_bss(vap, 0x18), 0);
        EXPECT_EQ(vap->vap_rx_guard, c.after) << "a guard held elsewhere is not released by the stop";
        osb->CommonThread.Thread = nullptr;
        // The guard is freed again by hand before the vap is removed, since the stop leaves a held
        // one as it found it.
        vap->vap_rx_guard = 0;
        vap->vap_rx_guard_thread = nullptr;
        remove(vap);
    }
}

// ---- Frames on request ----
TEST_F(MlmeReqTest, DeauthAndDisassocRequests)
{
    ieee80211vap *vap = joined_sta();
    const UCHAR unknown[6] = {0x02, 0, 0, 0, 0, 0x77};
    const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // An address with no node fails with the same code as a failed send, and nothing is sent or
    // reported.
    EXPECT_EQ(wlan_mlme_deauth_request(vap, unknown, 3), static_cast<int>(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ(wlan_mlme_disassoc_request(vap, unknown, 3), static_cast<int>(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ(wlan_mlme_remove_node(vap, unknown, 3), static_cast<int>(STATUS_INSUFFICIENT_RESOURCES));
    // On a station the broadcast address is accepted with 0 but has no effect.
    EXPECT_EQ(wlan_mlme_disassoc_request(vap, bcast, 3), 0);
    EXPECT_TRUE(sent.empty()) << "a station sends no broadcast disassociation";
    EXPECT_TRUE(calls.empty());

    EXPECT_EQ(wlan_mlme_deauth_request(vap, kAp, 3), 0);
    // 0xC0 is the first byte of a deauthentication frame.
    ASSERT_EQ(sent_kinds(), std::vector<UCHAR>{0xC0});
    ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_DEAUTH_COMPLETE});
    EXPECT_EQ(std::memcmp(calls[0].mac, kAp, 6), 0);
    send_status = static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(wlan_mlme_disassoc_request(vap, kAp, 8), static_cast<int>(STATUS_INSUFFICIENT_RESOURCES));
    // The one report is still the deauthentication's, so the disassociation has added none.
    EXPECT_EQ(calls.size(), 1u) << "a failed send is not reported";
}

// ---- Connection state and queries ----
std::vector<ULONG> g_mlme_req_vap_events;
// Keeps the event types in order, so an unexpected extra event fails the comparison too.
void mlme_req_vap_event(ieee80211vap *, const ieee80211_vap_event *ev, PVOID) { g_mlme_req_vap_events.push_back(ev->type); }

TEST_F(MlmeReqTest, ConnectionUpIsAnnouncedUnlessAKeyExchangeFollows)
{
    struct up_case {
        const char *name;
        ULONG opmode;
        ULONG authmode;
        UCHAR wps;
        bool announced;
    };
    // RSNA or WPS holds the announcement back on a station. The last row shows that RSNA alone
    // does not: an access point still announces.
    const up_case cases[] = {
        {"OpenStation", IEEE80211_M_STA, IEEE80211_AUTH_OPEN, 0, true},
        {"SharedStation", IEEE80211_M_STA, IEEE80211_AUTH_SHARED, 0, true},
        {"RsnaStation", IEEE80211_M_STA, IEEE80211_AUTH_RSNA, 0, false},
        {"WpsStation", IEEE80211_M_STA, IEEE80211_AUTH_OPEN, 1, false},
        {"RsnaAccessPoint", IEEE80211_M_HOSTAP, IEEE80211_AUTH_RSNA, 0, true},
    };
    for (const up_case &c : cases) {
        SCOPED_TRACE(c.name);
        ieee80211vap *vap = mlme_vap(c.opmode);
        // authmodes is a bit mask while the case holds a mode number, hence the shift.
        vap->vap_rsn.authmodes = 1u << c.authmode;
        vap->vap_wps_enabled = c.wps;
        g_mlme_req_vap_events.clear();
        ASSERT_EQ(ieee80211_vap_register_event_handler(vap, mlme_req_vap_event, nullptr), 0);
        wlan_mlme_connection_up(vap);
        // The connected flag is set in every row; only the announcement depends on the case.
        EXPECT_EQ(wlan_mlme_is_connected(vap), 1);
        EXPECT_EQ(g_mlme_req_vap_events,
                  c.announced ? std::vector<ULONG>{IEEE80211_VAP_EV_CONNECTION_UP} : std::vector<ULONG>{});
        wlan_mlme_clear_connected(vap);
        EXPECT_EQ(wlan_mlme_is_connected(vap), 0);
        remove(vap);
    }
}

TEST_F(MlmeReqTest, BssInUseMatchesBssidAndWholeSsid)
{
    // The vap is needed only for being joined to kAp; the queries below go to the device.
    ieee80211vap *vap = joined_sta();
    (void)vap;
    ieee80211_scan_entry se = ap_entry();
    EXPECT_EQ(ieee80211_mlme_is_bss_in_use(ic, &se), 1);
    // Same BSSID and the same first bytes, but "hom" against "home": the lengths have to match
    // too.
    se.se_ssid_len = 3;
    EXPECT_EQ(ieee80211_mlme_is_bss_in_use(ic, &se), 0) << "a prefix of the SSID is another SSID";
    se = ap_entry();
    // An entry without an SSID must not match, and its null pointer must not be read.
    se.se_ssid = nullptr;
    se.se_ssid_len = 0;
    EXPECT_EQ(ieee80211_mlme_is_bss_in_use(ic, &se), 0);
    se = ap_entry();
    // Flips the lowest bit of the last byte, 0x01 to 0x00, so the entry differs from the joined
    // BSS in that bit alone.
    se.se_bssid[5] ^= 1;
    EXPECT_EQ(ieee80211_mlme_is_bss_in_use(ic, &se), 0);
}

TEST_F(MlmeReqTest, AnAccessPointLetsEveryStationGoWithOneReportEach)
{
    // frames counts what goes on the air; the number of reports is 2 in every row and is checked
    // separately.
    struct ap_case {
        const char *name;
        bool broadcast; // a broadcast disassociation, else a BSS stop
        ULONG flags;
        size_t frames;
        int reason;
    };
    // The broadcast row reports the reason passed in the request, 3, while a stop reports 8. 0x50
    // is 0x10 plus 0x40, and with the added bit no frames are sent although both stations are
    // still reported.
    const ap_case cases[] = {
        {"BroadcastDisassoc", true, 0, 2, 3},
        {"Stop", false, 0x10, 2, 8},
        {"StopSilently", false, 0x50, 0, 8},
    };
    const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (const ap_case &c : cases) {
        SCOPED_TRACE(c.name);
        ieee80211vap *ap = mlme_vap(IEEE80211_M_HOSTAP);
        ieee80211_vap_ready_set(ap); // its BSS is up
        for (UCHAR i = 1; i <= 2; ++i) {
            const UCHAR mac[6] = {0x02, 0, 0, 0, 0x10, i};
            // The returned reference is dropped at the end of the loop body; the node stays
            // reachable through the station table.
            ieee80211_node *ni = ieee80211_alloc_node(&ic->ic_sta, ap, mac);
            ASSERT_NE(ni, nullptr);
            // The two stations get 0xC001 and 0xC002.
            ni->associd = static_cast<USHORT>(0xC000 | i);
            ieee80211_free_node(ni);
        }
        if (c.broadcast)
            EXPECT_EQ(wlan_mlme_disassoc_request(ap, bcast, 3), 0);
        else
            EXPECT_EQ(wlan_mlme_stop_bss(ap, c.flags), 0);
        EXPECT_EQ(sent.size(), c.frames);
        // 0xA0 is the first byte of a disassociation frame, which a stop sends as well.
        for (const auto &f : sent)
            EXPECT_EQ(f[0], 0xA0);
        EXPECT_EQ(slots(), (std::vector<int>{IEEE80211_MLME_SLOT_DISASSOC_COMPLETE,
                                             IEEE80211_MLME_SLOT_DISASSOC_COMPLETE}));
        for (const slot_call &call : calls)
            EXPECT_EQ(call.status, c.reason);
        const UCHAR first[6] = {0x02, 0, 0, 0, 0x10, 1};
        // A successful lookup hands back a reference, so the failure path below has to release it.
        ieee80211_node *gone = ieee80211_find_node(&ic->ic_sta, first);
        EXPECT_EQ(gone, nullptr) << "the station left the table";
        if (gone)
            ieee80211_free_node(gone);
        calls.clear();
        sent.clear();
        remove(ap);
    }
}

TEST_F(MlmeReqTest, AStationsDeauthenticationRemovesItFromTheAccessPointOnce)
{
    ieee80211vap *ap = mlme_vap(IEEE80211_M_HOSTAP);
    const UCHAR mac[6] = {0x02, 0, 0, 0, 0x20, 1};
    // This reference is held to the end of the test, which keeps ni readable after it has left the
    // table.
    ieee80211_node *ni = ieee80211_alloc_node(&ic->ic_sta, ap, mac);
    ASSERT_NE(ni, nullptr);
    ni->associd = 0xC001;
    ieee80211_mlme_recv_deauth(ni, 3);
    ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_DEAUTH_INDICATION});
    EXPECT_EQ(calls[0].status, 3);
    EXPECT_EQ(std::memcmp(calls[0].mac, mac, 6), 0);
    // A null table pointer marks the node as removed, and the disassociation below is ignored for
    // that reason.
    EXPECT_EQ(ni->table, nullptr);
    ieee80211_mlme_recv_disassoc(ni, 8);
    EXPECT_EQ(calls.size(), 1u) << "a station no longer in the table is not reported again";
    ieee80211_free_node(ni);
}

TEST_F(MlmeReqTest, AdhocPeersLeavingByDeauthOrDisassoc)
{
    struct adhoc_case {
        const char *name;
        bool disassoc;
        bool connected;
        UCHAR state;
        bool fromBss;
        std::vector<int> slots;
        UCHAR stateAfter;
    };
    // A deauthentication counts only if the vap is connected, the peer is in state 2 and it is not
    // the bss node; rows two to four each break one condition. The last row shows a disassociation
    // reported with neither connection nor state 2, and the state left alone.
    const adhoc_case cases[] = {
        {"DeauthFromJoinedPeer", false, true, 2, false, {IEEE80211_MLME_SLOT_DEAUTH_INDICATION}, 0},
        {"DeauthWhileNotConnected", false, false, 2, false, {}, 2},
        {"DeauthFromPeerNotJoined", false, true, 1, false, {}, 1},
        {"DeauthFromTheBssNode", false, true, 2, true, {}, 2},
        {"DisassocIsReportedDirectly", true, false, 1, false, {IEEE80211_MLME_SLOT_DISASSOC_INDICATION}, 1},
    };
    for (const adhoc_case &c : cases) {
        SCOPED_TRACE(c.name);
        ieee80211vap *vap = mlme_vap(IEEE80211_M_IBSS);
        if (c.connected)
            wlan_mlme_connection_up(vap);
        const UCHAR mac[6] = {0x02, 0, 0, 0, 0x30, 1};
        // Both branches yield a counted reference, so the single release at the end of the round
        // fits either.
        ieee80211_node *peer = c.fromBss ? ieee80211_ref_node(vap->vap_bss) : ieee80211_alloc_node(&ic->ic_sta, vap, mac);
        ASSERT_NE(peer, nullptr);
        peer->join_state = c.state;
        peer->ibss_missed = 5;
        if (c.disassoc)
            ieee80211_mlme_recv_disassoc(peer, 4);
        else
            ieee80211_mlme_recv_deauth(peer, 4);
        EXPECT_EQ(slots(), c.slots);
        EXPECT_EQ(peer->join_state, c.stateAfter);
        // calls is empty in the rows that expect no report, so its first entry may not be read
        // there.
        if (!c.slots.empty()) {
            EXPECT_EQ(calls[0].status, 4);
        }
        // A peer made for this row has to leave before its reference is dropped; the bss node
        // belongs to the vap and goes with it.
        if (!c.fromBss)
            ieee80211_sta_leave(peer);
        ieee80211_free_node(peer);
        calls.clear();
        remove(vap);
    }
}

// ---- Elapsed time ----
TEST_F(MlmeReqTest, ElapsedMillisecondsAreCappedAndOffset)
{
    // Moves the clock far enough that now - 80000 cannot wrap below zero.
    plat_clock_advance_ms(100000);
    const ULONGLONG now = OS_GET_UPTIME_MS();
    struct elapsed_case {
        ULONGLONG stamp;
        ULONG expected;
    };
    // A zero stamp gives 0, and so does a stamp equal to now. Otherwise the difference is capped
    // at 75000 and 1000 is added: 500 gives 1500, 75000 gives 76000, and 80000 is cut to 75000 and
    // also gives 76000.
    const elapsed_case cases[] = {
        {0, 0}, {now, 0}, {now - 500, 1500}, {now - 1, 1001}, {now - 75000, 76000}, {now - 80000, 76000},
    };
    for (const elapsed_case &c : cases) {
        SCOPED_TRACE(c.stamp);
        EXPECT_EQ(ieee80211_mlme_elapsed_ms(nullptr, c.stamp), c.expected);
    }
}

} // namespace
