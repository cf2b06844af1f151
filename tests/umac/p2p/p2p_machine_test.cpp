// The discovery machine P2PPROTDISC on a hand-built protocol object, run
// one Common-thread pass at a time: stale channel events in every state,
// a stop during a discovery, events beyond its queue's room, and the
// completion of a request superseded by a confirmation. Its device has no
// vap, so any channel visit it asks for is refused without touching the
// radio.
#include <cstring>
#include <vector>
#include "tests/umac/p2p/p2p_fixture.h"

namespace {

class P2pMachineTest : public P2pTest {
protected:
    void SetUp() override
    {
        P2pTest::SetUp();
        device.vap = nullptr;
        qfw_os_spinlock_init(&device.lock);
        qfw_os_spinlock_init(&prot.post_lock);
        qfw_os_spinlock_init(&prot.filt_lock);
        KeInitializeEvent(&prot.detach_done, NotificationEvent, FALSE);
        prot.scan.cancelled_req_id = P2P_NO_REQ_ID;
        ASSERT_EQ(wlan_p2p_prot_sm_create(&prot), 0);
        wlan_p2p_prot_timers_init(&prot);
    }
    void TearDown() override
    {
        // The shutdown ends what the machine still holds.
        wlan_p2p_prot_post(&prot, P2P_EV_DISC_DETACH, nullptr);
        for (int i = 0; i < 20 && !KeReadStateEvent(&prot.detach_done); ++i)
            pass();
        EXPECT_NE(KeReadStateEvent(&prot.detach_done), 0) << "the shutdown never ran";
        wlan_p2p_prot_timers_free(&prot);
        wlan_p2p_prot_sm_delete(&prot);
        if (prot.probereq_ie)
            OS_MEM_FREE(prot.probereq_ie);
        qfw_os_lock_destroy(&prot.filt_lock);
        qfw_os_lock_destroy(&prot.post_lock);
        qfw_os_lock_destroy(&device.lock);
        P2pTest::TearDown();
    }
    // Runs the machine until its queue and backlog are empty.
    void run()
    {
        for (int i = 0; i < 50; ++i)
            pass();
    }
    UCHAR state() { return ieee80211_sm_get_curstate(prot.hsm); }
    void put_in(UCHAR s) { ieee80211_sm_reset(prot.hsm, s, nullptr); }
    void chan_event(USHORT event, ULONG id)
    {
        wlan_p2p_sm_event d{};
        d.req_id = id;
        d.freq = 2437;
        wlan_p2p_prot_post(&prot, event, &d);
    }
};

// An ON_CHAN_START or ON_CHAN_END of an older request id changes nothing,
// whatever the state.
TEST_F(P2pMachineTest, StaleChannelEventsAreIgnoredInEveryState)
{
    for (UCHAR s = P2P_DISC_IDLE; s < P2P_DISC_STATE_COUNT; ++s) {
        SCOPED_TRACE(wlan_p2p_prot_state_name(s));
        put_in(s);
        prot.scan.chan_req_id = 7;
        prot.scan.visit_requested = 1;
        prot.scan.visit_freq = 2462;
        prot.scan.on_chan = 0;
        chan_event(P2P_EV_ON_CHAN_START, 6);
        run();
        EXPECT_EQ(state(), s);
        EXPECT_EQ(prot.scan.on_chan, 0u);
        EXPECT_EQ(prot.scan.visit_freq, 2462);
        prot.scan.on_chan = 1;
        chan_event(P2P_EV_ON_CHAN_END, 5);
        run();
        EXPECT_EQ(state(), s);
        EXPECT_EQ(prot.scan.on_chan, 1u);
        EXPECT_EQ(prot.scan.visit_requested, 1u);
        prot.scan.visit_requested = 0;
        prot.scan.on_chan = 0;
    }
    // The current id does start the visit.
    put_in(P2P_DISC_PRE_LISTEN);
    prot.scan.chan_req_id = 9;
    prot.scan.visit_requested = 1;
    chan_event(P2P_EV_ON_CHAN_START, 9);
    run();
    EXPECT_EQ(state(), P2P_DISC_LISTEN);
    EXPECT_EQ(prot.scan.on_chan, 1u);
}

// Discoverable in IDLE: the listen cycle's timer waits the interval less
// the listen period before the next visit (0 when they are equal).
TEST_F(P2pMachineTest, TheListenCycleWaitsTheIntervalLessThePeriod)
{
    struct row {
        const char *name;
        ULONG mode;
        bool station;
        ULONG wait;
    } rows[] = {
        {"mode 1 alone: 500 of 1000", 1, false, 500},
        {"mode 2 alone: 500 of 500", 2, false, 0},
        {"mode 1 beside a running station: 300 of 1200", 1, true, 900},
        {"mode 2 beside a running station: 400 of 450", 2, true, 50},
    };
    ieee80211vap *sta = nullptr;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.station && !sta)
            sta = running_on(1);
        put_in(P2P_DISC_IDLE);
        prot.listen_cycle = 0;
        prot.timers[P2P_TMR_DISC_LISTEN].timer.period = 0xFFFF;
        prot.disc_mode = r.mode;
        wlan_p2p_prot_post(&prot, P2P_EV_LISTEN_ST_DISC_REQ, nullptr);
        pass();
        EXPECT_EQ(prot.listen_cycle, 1u);
        EXPECT_EQ(prot.timers[P2P_TMR_DISC_LISTEN].timer.period, r.wait);
        wlan_p2p_prot_post(&prot, P2P_EV_DISC_STOP, nullptr);
        run();
    }
    prot.disc_mode = 0;
}

// DISC_STOP while a discovery runs ends it with STATUS_NDIS_DOT11_MEDIA_IN_USE
// before the machine is idle.
TEST_F(P2pMachineTest, StopDuringADiscoveryEndsItBeforeIdle)
{
    wlan_p2p_disc_params p{};
    p.type = P2P_DISC_TYPE_AUTO;
    p.timeout = 5000;
    wlan_p2p_disc_req *r = wlan_p2p_disc_req_create(&prot, &p);
    ASSERT_NE(r, nullptr);
    put_in(P2P_DISC_DISCSCAN);
    prot.disc = r;
    prot.disc_running = 1;
    wlan_p2p_prot_post(&prot, P2P_EV_DISC_STOP, nullptr);
    run();
    ASSERT_EQ(port.disc_done.size(), 1u);
    EXPECT_EQ(port.disc_done[0], P2P_STATUS_MEDIA_IN_USE);
    EXPECT_EQ(state(), P2P_DISC_IDLE);
    EXPECT_EQ(prot.disc, nullptr);
    EXPECT_EQ(prot.disc_running, 0u);
}

// A second discovery while one is active ends at once with
// STATUS_UNSUCCESSFUL; the API refuses it earlier.
TEST_F(P2pMachineTest, ASecondDiscoveryEndsAtOnce)
{
    wlan_p2p_disc_params p{};
    p.type = P2P_DISC_TYPE_SCAN;
    p.timeout = 5000;
    wlan_p2p_disc_req *first = wlan_p2p_disc_req_create(&prot, &p);
    ASSERT_NE(first, nullptr);
    put_in(P2P_DISC_DISCSCAN);
    prot.disc = first;
    prot.disc_running = 1;
    EXPECT_EQ(wlan_p2p_prot_discover(&prot, &p), static_cast<NTSTATUS>(0xC001001D));
    wlan_p2p_disc_req *second = wlan_p2p_disc_req_create(&prot, &p);
    ASSERT_NE(second, nullptr);
    wlan_p2p_sm_event ev{};
    ev.ptr = second;
    wlan_p2p_prot_post(&prot, P2P_EV_DISC_SCAN_REQ, &ev);
    run();
    ASSERT_EQ(port.disc_done.size(), 1u);
    EXPECT_EQ(port.disc_done[0], P2P_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(prot.disc, first) << "the running one continues";
}

// More events than the machine's queue holds (six) are all handled, in
// the order they were posted: none is lost.
TEST_F(P2pMachineTest, EventsBeyondTheQueuesRoomAreHandledInOrder)
{
    wlan_p2p_action_params params{};
    params.type = P2P_REQ_INVITE_REQ;
    std::vector<wlan_p2p_tx_req *> reqs;
    for (UCHAR i = 0; i < 12; ++i) {
        wlan_p2p_tx_req *r = request(params);
        ASSERT_NE(r, nullptr);
        r->dialog_token = i;
        r->in_flight = 1;
        __atomic_add_fetch(&prot.inflight, 1, __ATOMIC_ACQ_REL);
        reqs.push_back(r);
    }
    // Posted before the machine runs (still off): each send completion
    // ends its request.
    for (wlan_p2p_tx_req *r : reqs) {
        wlan_p2p_sm_event d{};
        d.ptr = r;
        d.b = r->dialog_token;
        wlan_p2p_prot_post(&prot, P2P_EV_TX_COMPLETE, &d);
    }
    run();
    ASSERT_EQ(port.done.size(), reqs.size()) << "completions were lost";
    for (size_t i = 0; i < port.done.size(); ++i)
        EXPECT_EQ(port.done[i].status, i);
    EXPECT_EQ(prot.inflight, 0);
}

// A request waiting in a visit is superseded by the next one: a
// confirmation answers only our GO Negotiation Request to that peer with
// that token (its response proved delivery); any other waiting request
// ends unsuccessfully.
TEST_F(P2pMachineTest, ASupersededRequestSucceedsOnlyWhenTheConfirmationAnswersIt)
{
    struct row {
        const char *name;
        ULONG waiting_type;
        UCHAR waiting_token;
        ULONG want;
    } rows[] = {
        {"our GO Negotiation Request answered", P2P_REQ_GO_NEG_REQ, 0x31, 0},
        {"a GO Negotiation Request of another token", P2P_REQ_GO_NEG_REQ, 0x32, P2P_STATUS_UNSUCCESSFUL},
        {"an Invitation Request", P2P_REQ_INVITE_REQ, 0x31, P2P_STATUS_UNSUCCESSFUL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        port.done.clear();
        put_in(P2P_DISC_LISTEN);
        wlan_p2p_action_params wp{};
        wp.type = r.waiting_type;
        wlan_p2p_tx_req *waiting = request(wp);
        ASSERT_NE(waiting, nullptr);
        waiting->dialog_token = r.waiting_token;
        std::memcpy(waiting->peer, kPeer, 6);
        waiting->peer_freq = 2437;
        prot.cur_req = waiting;
        wlan_p2p_action_params cp{};
        cp.type = P2P_REQ_GO_NEG_CONF;
        wlan_p2p_tx_req *conf = request(cp);
        ASSERT_NE(conf, nullptr);
        conf->dialog_token = 0x31;
        std::memcpy(conf->peer, kPeer, 6);
        conf->peer_freq = 2437;
        wlan_p2p_sm_event d{};
        d.a = P2P_REQ_GO_NEG_CONF;
        d.ptr = conf;
        wlan_p2p_prot_post(&prot, P2P_EV_TX_GO_NEG_CONF, &d);
        run();
        ASSERT_GE(port.done.size(), 1u);
        EXPECT_EQ(port.done[0].type, r.waiting_type);
        EXPECT_EQ(port.done[0].status, r.want);
        // What the confirmation did next is not this test's: end it.
        wlan_p2p_prot_post(&prot, P2P_EV_DISC_STOP, nullptr);
        run();
    }
}

// Matches of received frames, which the air can send without end, never
// take the room a request's completion needs; a request the machine has
// no room for at all ends at once, with one indication.
TEST_F(P2pMachineTest, AFloodOfFrameMatchesCannotCrowdOutARequest)
{
    // Before the machine runs: its queue and backlog fill with matches.
    for (int i = 0; i < 64; ++i) {
        wlan_p2p_sm_event d{};
        d.freq = 2437;
        wlan_p2p_prot_post(&prot, P2P_EV_DISC_RX_MGMT, &d);
    }
    wlan_p2p_action_params params{};
    params.type = P2P_REQ_INVITE_REQ;
    wlan_p2p_tx_req *r = request(params);
    ASSERT_NE(r, nullptr);
    r->in_flight = 1;
    __atomic_add_fetch(&prot.inflight, 1, __ATOMIC_ACQ_REL);
    wlan_p2p_sm_event d{};
    d.ptr = r;
    d.b = 0x77;
    EXPECT_TRUE(wlan_p2p_prot_post(&prot, P2P_EV_TX_COMPLETE, &d)) << "the completion found no room";
    run();
    ASSERT_EQ(port.done.size(), 1u);
    EXPECT_EQ(port.done[0].status, 0x77u);

    // Every place taken by the machine's own events: a new request is
    // refused by an indication of its own, and only that one.
    port.done.clear();
    for (int i = 0; i < 6 + P2P_BACKLOG; ++i)
        chan_event(P2P_EV_ON_CHAN_END, P2P_NO_REQ_ID);
    wlan_p2p_action_params p{};
    p.type = P2P_REQ_INVITE_REQ;
    p.prot = &prot;
    std::memcpy(p.u.invite_req.peer, kPeer, 6);
    p.u.invite_req.dialog_token = 9;
    p.u.invite_req.timeout = 1000;
    ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(&prot, &p), STATUS_SUCCESS);
    ASSERT_EQ(port.done.size(), 1u) << "the request was lost";
    EXPECT_EQ(port.done[0].type, P2P_REQ_INVITE_REQ);
    EXPECT_EQ(port.done[0].status, P2P_STATUS_UNSUCCESSFUL);
    run();
    EXPECT_EQ(port.done.size(), 1u);
}

} // namespace
