// The P2P client object on a station vap joined to its group owner: the
// group owner's NoA from beacons, probe responses and NoA frames into the
// presence schedule, what the listeners hear, the refresh after thirty
// minutes, and the P2P IE of the requests it sends.
#include "tests/umac/p2p/p2p_go_fixture.h"
#include "umac/ieee80211_beacon_parse.h"
#include "umac/ieee80211_tsftimer.h"
#include "umac/mlme/ieee80211_sta_power.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_go_ps.h"
#include "platform/control.h"
#include <atomic>
#include <thread>

namespace p2p_client_obj_test {
using namespace p2p_go_fx;

const UCHAR kMe[6] = {0x02, 0x63, 0x00, 0x00, 0x00, 0x01};
const UCHAR kOther[6] = {0x02, 0x63, 0x00, 0x00, 0x00, 0x09};

struct desc {
    UCHAR count;
    ULONG duration, interval, start;
};
// A NoA attribute: index, CTWindow (TU) with OppPS, descriptors.
std::vector<UCHAR> noa_attr(UCHAR index, UCHAR ctwindow, bool oppps, std::vector<desc> ds)
{
    std::vector<UCHAR> a = {12, 0, 0, index, static_cast<UCHAR>(ctwindow | (oppps ? 0x80 : 0))};
    auto put32 = [&](ULONG v) {
        for (int i = 0; i < 4; ++i)
            a.push_back(static_cast<UCHAR>(v >> (8 * i)));
    };
    for (const desc &d : ds) {
        a.push_back(d.count);
        put32(d.duration);
        put32(d.interval);
        put32(d.start);
    }
    a[1] = static_cast<UCHAR>(a.size() - 3);
    return a;
}

class P2pClientObjTest : public P2pGoTest {
protected:
    bool with_go() const override { return false; }
    void SetUp() override
    {
        P2pGoTest::SetUp();
        if (HasFatalFailure())
            return;
        client = wlan_p2p_client_create(ic, kMe);
        ASSERT_NE(client, nullptr);
        ieee80211vap *vap = client->vap;
        ASSERT_EQ(ieee80211_vap_register_mlme_event_handlers(vap, this, &table), 0);
        ieee80211_scan_entry se = ap_entry();
        ASSERT_EQ(wlan_mlme_join_infra(vap, &se, 1000), 0);
        ieee80211_mlme_sta_join(vap, 0);
        ieee80211_mlme_sta_join_bcn(vap->vap_bss);
        ic->ic_curchan = chan6;
        settle();
        ASSERT_TRUE(ieee80211_vap_is_ready(vap)) << "the client's vap is not ready";
        sent.clear();
        calls.clear();
    }
    void TearDown() override
    {
        if (client)
            wlan_p2p_client_delete(client);
        P2pGoTest::TearDown();
    }
    // A beacon (or probe response) of the group owner with those P2P attributes.
    int from_go(const std::vector<UCHAR> &attrs, UCHAR fc0 = 0x80, const UCHAR *ta = kAp)
    {
        static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        std::vector<UCHAR> body = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x00};
        body = cat({body, ssid_ie("DIRECT-xy"), ofdm_rates_ie()});
        if (!attrs.empty())
            body = cat({body, p2p_ie(attrs)});
        const int rc = rx_client(mgmt(fc0, fc0 == 0x80 ? bcast : client->vap->vap_myaddr, ta, ta, body));
        settle();
        return rc;
    }
    int rx_client(const std::vector<UCHAR> &bytes)
    {
        crypto_fixture::test_frame f(bytes);
        ieee80211_rx_status rs{};
        ieee80211_node *ni = ieee80211_ref_node(client->vap->vap_bss);
        const int rc = wlan_p2p_client_input_filter(ni, f.w(), bytes[0] & 0xF0, &rs);
        ieee80211_free_node(ni);
        return rc;
    }
    std::vector<ieee80211_p2p_go_schedule_req> sched() const
    {
        return {client->sched->reqs, client->sched->reqs + client->sched->count};
    }
    static void heard(wlan_p2p_client *, const wlan_p2p_client_event *ev, PVOID ctx)
    {
        static_cast<std::vector<wlan_p2p_client_event> *>(ctx)->push_back(*ev);
    }

    wlan_p2p_client *client = nullptr;
};

TEST_F(P2pClientObjTest, GroupOwnersNoaBecomesTheScheduleWithItsPriorities)
{
    const ULONG next = [&] {
        ULONG t = 0;
        ieee80211_vap_get_next_tbtt(client->vap, &t);
        return t;
    }();
    // CTWindow 10 TU and a periodic absence: the presence first (1), the absence second (2).
    ieee80211_vap_word_or(client->vap->vap_state_flags, IEEE80211_VAP_RUNNING); // associated
    from_go(noa_attr(1, 10, true, {{255, 30000, 102400, 1050000}}));
    auto s = sched();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].type, 1u);
    EXPECT_EQ(s[0].priority, 1);
    EXPECT_EQ(s[0].count, 255);
    EXPECT_EQ(s[0].duration, 10u * 1024);
    EXPECT_EQ(s[0].interval, 102400u);
    EXPECT_EQ(s[0].start, next);
    EXPECT_EQ(s[1].type, 0u);
    EXPECT_EQ(s[1].priority, 2);
    EXPECT_EQ(s[1].start, 1050000u);
    EXPECT_EQ(ic->ic_min_offchan_wait, 220u) << "the device's guard";
    // Paused for the owner's absence, the client counts as busy.
    client->vap->vap_min_beacons = 0;
    client->vap->vap_min_idle_ms = 0;
    ieee80211_vap_pause(client->vap);
    EXPECT_EQ(ieee80211_vap_is_idle(client->vap), 0) << "a paused client with the guard up is busy";
    ic->ic_min_offchan_wait = 0;
    EXPECT_NE(ieee80211_vap_is_idle(client->vap), 0) << "without the guard";
    ic->ic_min_offchan_wait = 220;
    ieee80211_vap_unpause(client->vap);

    // The same index with other descriptors changes nothing.
    from_go(noa_attr(1, 0, false, {{1, 5000, 0, 1100000}}));
    EXPECT_EQ(sched().size(), 2u);
    EXPECT_EQ(sched()[1].start, 1050000u);

    // A one-shot absence under a new index wins over everything (priority 0).
    from_go(noa_attr(2, 0, false, {{1, 5000, 0, 1100000}}));
    s = sched();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].priority, 0);
    EXPECT_EQ(s[0].count, 1);
}

// The offset between a beacon's timestamp and its local receive time, air
// time taken off, counts as changed only beyond an 80 us dead band; a
// change moves the client's absences onto the new offset, and only a vap
// that is a Wi-Fi Direct client has its absences moved.
TEST_F(P2pClientObjTest, BeaconTsfChangesMoveTheAbsences)
{
    ieee80211_vap_word_or(client->vap->vap_state_flags, IEEE80211_VAP_RUNNING);
    constexpr ULONG START = 1050000;
    from_go(noa_attr(1, 0, false, {{255, 30000, 102400, START}}));
    ASSERT_EQ(sched().size(), 1u);
    ASSERT_EQ(sched()[0].start, START);
    constexpr ULONGLONG T = 1000000;
    struct step {
        LONGLONG beacon_minus_local; // before the air-time correction
        ULONG rate_kbps;
        size_t len;
        LONG moved; // the absence's start, less START, after the beacon
    };
    struct row {
        const char *name;
        std::vector<step> steps;
        bool p2p_client;
    };
    const row rows[] = {
        {"79 us ignored", {{79, 0, 36, 0}}, true},
        {"100 then 150, same sign", {{100, 0, 36, -100}, {150, 0, 36, -100}}, true},
        {"100 then -100", {{100, 0, 36, -100}, {-100, 0, 36, 100}}, true},
        {"-100 then -200", {{-100, 0, 36, 100}, {-200, 0, 36, 200}}, true},
        {"1 Mb/s, 100 bytes: 608 us of air time", {{-608, 1000, 100, 0}}, true},
        {"1 Mb/s uncorrected would be a change", {{0, 1000, 100, -608}}, true},
        {"5.5 Mb/s counts as 5", {{-1561, 5500, 1000, 0}}, true},
        {"not a Wi-Fi Direct client", {{200, 0, 36, 0}}, false},
    };
    ieee80211vap *vap = client->vap;
    const ULONG flags = vap->vap_create_flags;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vap->vap_tsf_offset = 0;
        vap->vap_tsf_sign = 0;
        wlan_p2p_client_update_schedule(client);
        settle();
        ASSERT_EQ(sched()[0].start, START);
        vap->vap_create_flags = r.p2p_client ? flags : flags & ~IEEE80211_CLONE_P2P_CLIENT;
        for (const step &st : r.steps) {
            std::vector<UCHAR> b(st.len, 0);
            b[0] = 0x80;
            const ULONGLONG tsf = static_cast<ULONGLONG>(static_cast<LONGLONG>(T) + st.beacon_minus_local);
            for (int i = 0; i < 8; ++i)
                b[24 + i] = static_cast<UCHAR>(tsf >> (8 * i));
            crypto_fixture::test_frame f(b);
            ieee80211_rx_status rs{};
            rs.rxs_tsf = T;
            rs.rxs_rate_kbps = st.rate_kbps;
            ieee80211_beacon_tsf_check(vap, f.w(), &rs);
            settle();
            EXPECT_EQ(static_cast<LONG>(sched()[0].start - START), st.moved);
        }
    }
    vap->vap_create_flags = flags;
}

TEST_F(P2pClientObjTest, DescriptorsThatBreakTheRulesNeverReachTheSchedule)
{
    // Interval 0 with count 3, and an interval no longer than the duration.
    from_go(noa_attr(1, 0, false, {{3, 30000, 0, 1050000}, {255, 30000, 30000, 1060000}, {255, 20000, 102400, 1070000}}));
    const auto s = sched();
    ASSERT_EQ(s.size(), 1u) << "only the sound descriptor";
    EXPECT_EQ(s[0].start, 1070000u);
    // The schedule evaluates what it has without a fault.
    at(1070000);
    at(1090000);
}

TEST_F(P2pClientObjTest, NoaGoneClearsOppPsAndEmptiesTheSchedule)
{
    std::vector<wlan_p2p_client_event> evs;
    ASSERT_EQ(wlan_p2p_client_register_handler(client, heard, &evs, P2P_CLIENT_EV_OPPPS | P2P_CLIENT_EV_CTWINDOW), 0);
    from_go(noa_attr(1, 10, true, {{255, 30000, 102400, 1050000}}));
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].type, P2P_CLIENT_EV_OPPPS);
    EXPECT_EQ(evs[0].value, 1);
    EXPECT_EQ(evs[1].type, P2P_CLIENT_EV_CTWINDOW);
    EXPECT_EQ(evs[1].value, 10);
    evs.clear();
    from_go({2, 2, 0, 0x25, 0x00}); // Capability only
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].type, P2P_CLIENT_EV_OPPPS);
    EXPECT_EQ(evs[0].value, 0);
    EXPECT_TRUE(sched().empty());
    EXPECT_EQ(ic->ic_min_offchan_wait, 0u);
}

TEST_F(P2pClientObjTest, NoaFramesAreTakenOnlyFromTheGroupOwnerAndAlwaysRaised)
{
    std::vector<USHORT> raised;
    ASSERT_EQ(wlan_p2p_client_set_event_callback(client, &raised,
                                                 [](PVOID c, const wlan_p2p_dev_event *ev) {
                                                     static_cast<std::vector<USHORT> *>(c)->push_back(ev->subtype);
                                                 }),
              STATUS_SUCCESS);
    auto noa_frame = [&](const UCHAR *ta, UCHAR index) {
        std::vector<UCHAR> body = {127, 0x50, 0x6F, 0x9A, 0x09, 0, 0};
        body = cat({body, p2p_ie(noa_attr(index, 0, false, {{255, 30000, 102400, 1050000}}))});
        rx_client(mgmt(0xD0, client->vap->vap_myaddr, ta, kAp, body));
        settle();
    };
    noa_frame(kOther, 1);
    EXPECT_TRUE(sched().empty()) << "another transmitter's NoA is not taken";
    const UCHAR nearGo[6] = {kAp[0], kAp[1], kAp[2], kAp[3], kAp[4], UCHAR(kAp[5] ^ 0x01)};
    noa_frame(nearGo, 1);
    EXPECT_TRUE(sched().empty()) << "nor one of a transmitter one last byte from the group owner";
    noa_frame(kAp, 1);
    EXPECT_EQ(sched().size(), 1u);
    EXPECT_EQ(raised, (std::vector<USHORT>{0xD0, 0xD0, 0xD0}));
}

TEST_F(P2pClientObjTest, ListenersOfTheWantedGroupHearItsFrames)
{
    ieee80211_ssid ssid{};
    ssid.len = 9;
    std::memcpy(ssid.ssid, "DIRECT-xy", 9);
    ASSERT_EQ(wlan_p2p_client_set_ssid(client, &ssid), STATUS_SUCCESS);
    std::vector<wlan_p2p_client_event> evs;
    ASSERT_EQ(wlan_p2p_client_register_handler(client, heard, &evs,
                                               P2P_CLIENT_EV_GROUP_BEACON | P2P_CLIENT_EV_GO_PROBE_RESP),
              0);
    // Group formation set in the group capability.
    from_go({2, 2, 0, 0x25, 0x41}, 0x80, kOther);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].type, P2P_CLIENT_EV_GROUP_BEACON);
    EXPECT_EQ(evs[0].gf_state, 2u);
    EXPECT_EQ(evs[0].sr_state, 0u);
    EXPECT_EQ(std::memcmp(evs[0].ta, kOther, 6), 0);
    evs.clear();
    from_go({2, 2, 0, 0x25, 0x01}, 0x50, kAp);
    ASSERT_EQ(evs.size(), 1u) << "the group owner's probe response only (no probe-response group listener)";
    EXPECT_EQ(evs[0].type, P2P_CLIENT_EV_GO_PROBE_RESP);
}

TEST_F(P2pClientObjTest, HandlerSlotsAndTheirRefusals)
{
    // The power-save machine holds one slot.
    std::vector<wlan_p2p_client_event> e[5];
    e[3].clear();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(wlan_p2p_client_register_handler(client, heard, &e[i], 1), 0) << i;
    EXPECT_EQ(wlan_p2p_client_register_handler(client, heard, &e[0], 2), 0) << "the same handler again replaces it";
    EXPECT_EQ(wlan_p2p_client_register_handler(client, heard, &e[4], 1), static_cast<int>(STATUS_INSUFFICIENT_RESOURCES));
    (void)e[3];
    EXPECT_EQ(wlan_p2p_client_unregister_handler(client, heard, &e[4]), 0x3FFEFFE3);
    EXPECT_EQ(wlan_p2p_client_unregister_handler(client, heard, &e[1]), 0);
    EXPECT_EQ(wlan_p2p_client_register_handler(client, heard, &e[4], 1), 0);
    EXPECT_EQ(wlan_p2p_client_register_handler(nullptr, heard, &e[4], 1), IEEE80211_E_INVAL);
}

TEST_F(P2pClientObjTest, ThirtyMinutesLaterTheNextBeaconRefreshesTheSchedule)
{
    const std::vector<UCHAR> noa = noa_attr(1, 10, false, {{255, 30000, 102400, 1050000}});
    from_go(noa);
    ASSERT_EQ(sched().size(), 2u);
    const ULONG first = sched()[0].start;
    hw.tsf += 5 * 102400;
    from_go(noa);
    EXPECT_EQ(sched()[0].start, first) << "not yet";
    plat_clock_advance_ms(P2P_CLIENT_REFRESH_MS);
    settle();
    from_go(noa);
    ASSERT_EQ(sched().size(), 2u);
    EXPECT_EQ(sched()[0].start, first + 5 * 102400) << "rebuilt from the next TBTT";
}

// A TSF the chip did not answer for is no time to place absences by: the
// schedule set from the last good read stays, a new set is refused, no
// report is made up, and the next good read places the group owner's NoA.
TEST_F(P2pClientObjTest, AnUnreadableTsfLeavesTheScheduleAsItWas)
{
    from_go(noa_attr(1, 10, false, {{255, 30000, 102400, 1050000}}));
    const auto kept = sched();
    ASSERT_EQ(kept.size(), 2u);
    const ULONGLONG good = hw.tsf;
    hw.tsf = IEEE80211_TSF64_READ_FAILED;
    from_go(noa_attr(2, 0, false, {{1, 5000, 0, 1100000}}));
    ASSERT_EQ(sched().size(), kept.size()) << "placed by the failure value";
    EXPECT_EQ(sched()[0].start, kept[0].start);
    EXPECT_EQ(sched()[1].start, kept[1].start);
    const wlan_p2p_noa_item items[1] = {{1, 0, 10, 20}};
    EXPECT_NE(wlan_p2p_client_set_noa(client, 1, items), 0);
    wlan_p2p_noa_report report{};
    EXPECT_NE(wlan_p2p_client_get_noa(client, &report), 0) << "a report at the failure value";
    hw.tsf = good;
    from_go(noa_attr(3, 0, false, {{1, 5000, 0, 1100000}}));
    ASSERT_EQ(sched().size(), 1u);
    EXPECT_EQ(sched()[0].start, 1100000u);
    EXPECT_EQ(wlan_p2p_client_get_noa(client, &report), 0);
    EXPECT_EQ(report.tsf, static_cast<ULONG>(good));
}

// The client's power save starts on the group owner's first beacon: with
// the TSF unreadable the CTWindow cannot be placed, and the group owner is
// taken as present (the failure value as a time put it outside its window).
TEST_F(P2pClientObjTest, PowerSaveStartsWithTheGroupOwnerPresentWhileTheTsfIsUnreadable)
{
    ASSERT_NE(client->power, nullptr);
    ASSERT_FALSE(client->power->flags & P2P_CP_STARTED);
    hw.tsf = IEEE80211_TSF64_READ_FAILED;
    from_go(noa_attr(1, 10, true, {}));
    ASSERT_TRUE(client->power->flags & P2P_CP_STARTED);
    EXPECT_TRUE(client->power->flags & P2P_CP_GO_OPPPS);
    EXPECT_TRUE(client->power->flags & P2P_CP_GO_PRESENT_F);
}

TEST_F(P2pClientObjTest, AssociationAndProbeRequestsGetAnEmptyP2pIe)
{
    ieee80211_send_probereq(client->vap->vap_bss, client->vap->vap_myaddr, kAp, kAp,
                            reinterpret_cast<const UCHAR *>("DIRECT-xy"), 9, nullptr, 0);
    ieee80211_send_assocreq(client->vap->vap_bss, 0, nullptr);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto &f : sent) {
        ASSERT_GE(f.size(), 6u);
        EXPECT_EQ(std::vector<UCHAR>(f.end() - 6, f.end()), (std::vector<UCHAR>{0xDD, 4, 0x50, 0x6F, 0x9A, 9}))
            << std::hex << int(f[0]);
    }
}

TEST_F(P2pClientObjTest, TheClientPausesExactlyDuringTheAnnouncedAbsences)
{
    // 30 ms absent every 102 400 us from 1 050 000.
    from_go(noa_attr(1, 0, false, {{255, 30000, 102400, 1050000}}));
    ASSERT_NE(client->power, nullptr);
    struct step {
        ULONG tsf;
        bool paused;
    } const steps[] = {
        {1049999, false}, {1050000, true}, {1079999, true}, {1080000, false},
        {1152399, false}, {1152400, true}, {1182400, false},
    };
    for (const step &s : steps) {
        at(s.tsf);
        EXPECT_EQ((client->vap->vap_pause_flags & IEEE80211_VAP_PAUSED) != 0, s.paused) << s.tsf;
    }
    // The group owner drops its NoA: present for good.
    from_go(noa_attr(2, 0, false, {}));
    at(1254800);
    EXPECT_FALSE(client->vap->vap_pause_flags & IEEE80211_VAP_PAUSED);
    EXPECT_EQ(wlan_p2p_client_power_state(client->power), P2P_CP_GO_PRESENT);
}

TEST_F(P2pClientObjTest, OneShotAbsencePausesTheStationTimerUntilThePresence)
{
    from_go(noa_attr(1, 0, false, {{1, 20000, 0, 1050000}}));
    at(1050000);
    EXPECT_TRUE(client->power->flags & P2P_CP_STA_TIMER_PAUSED);
    EXPECT_TRUE(client->vap->vap_pause_flags & IEEE80211_VAP_PAUSED);
    at(1070000);
    EXPECT_FALSE(client->power->flags & P2P_CP_STA_TIMER_PAUSED);
    EXPECT_FALSE(client->vap->vap_pause_flags & IEEE80211_VAP_PAUSED);
}

TEST_F(P2pClientObjTest, VapDownStopsTheMachineUnpausedAndPresent)
{
    static ULONG mask;
    mask = 1u << client->vap->vap_id;
    ic->ic_vap_mask = [](ieee80211com *, ULONG type, const ULONG *m) {
        mask = type == 0 ? (mask | *m) : (mask & ~*m);
        return 0;
    };
    from_go(noa_attr(1, 0, false, {{255, 30000, 102400, 1050000}}));
    at(1050000);
    ASSERT_TRUE(client->vap->vap_pause_flags & IEEE80211_VAP_PAUSED);
    ieee80211_vap_event ev{1};
    ieee80211_vap_deliver_event(client->vap, &ev);
    settle();
    EXPECT_EQ(wlan_p2p_client_power_state(client->power), P2P_CP_OFF);
    EXPECT_FALSE(client->vap->vap_pause_flags & IEEE80211_VAP_PAUSED);
    EXPECT_TRUE(client->power->flags & P2P_CP_GO_PRESENT_F);
    EXPECT_EQ(mask, 0u) << "vap down clears its bit in the lower MAC's vap mask";
    ieee80211_vap_event up{0};
    ieee80211_vap_deliver_event(client->vap, &up);
    settle();
    EXPECT_EQ(mask, 1u << client->vap->vap_id);
    ic->ic_vap_mask = nullptr;
}

// A client starting exactly at the end of its owner's CTWindow ends the
// window at once: the dozing owner does not count as present until the
// next TBTT.
TEST_F(P2pClientObjTest, StartingAtTheEndOfTheCtwindowEndsItAtOnce)
{
    hw.tsf = 10 * 102400 + 10500; // 10 ms into the beacon interval
    from_go(noa_attr(1, 10, true, {}));
    ASSERT_TRUE(client->power->flags & P2P_CP_STARTED);
    settle();
    EXPECT_EQ(wlan_p2p_client_power_state(client->power), P2P_CP_GO_ABSENT_TBTT)
        << "the owner counts as present in its doze";
}

// A data frame the client sends with the power-management bit tells the
// machine so: with an opportunistic-power-save owner the owner's node is
// held until the owner is back.
TEST_F(P2pClientObjTest, APowerManagementFrameHoldsTheOwnersNode)
{
    hw.tsf = 10 * 102400 + 2000;
    from_go(noa_attr(1, 10, true, {}));
    settle();
    ASSERT_EQ(wlan_p2p_client_power_state(client->power), P2P_CP_GO_PRESENT);
    ASSERT_EQ(ieee80211_send_nulldata(client->vap->vap_bss, 1), 0);
    settle();
    EXPECT_TRUE(client->power->flags & P2P_CP_NODE_PAUSED) << "the send filter never reported the frame";
}

TEST_F(P2pClientObjTest, OppPsWithoutABeaconIntervalArmsNoTbttTimer)
{
    // The client sleeps, so the group owner may doze: the TBTT timer follows.
    __atomic_fetch_or(&client->power->flags, P2P_CP_IN_PS, __ATOMIC_ACQ_REL);
    client->vap->vap_bss->intval = 0;
    from_go(noa_attr(1, 10, true, {}));
    EXPECT_TRUE(client->power->flags & P2P_CP_GO_OPPPS);
    EXPECT_EQ(client->power->tsf_timer->armed, 0u) << "a timer at the next TBTT that is now fires for ever";
    client->vap->vap_bss->intval = 100;
    from_go(noa_attr(2, 10, false, {}));
    from_go(noa_attr(3, 10, true, {}));
    EXPECT_NE(client->power->tsf_timer->armed, 0u);
}

TEST_F(P2pClientObjTest, TsfResyncGivesBackTheMachinesPauseOnlyOnce)
{
    from_go(noa_attr(1, 0, false, {{255, 30000, 102400, 1050000}}));
    at(1050000);
    ASSERT_TRUE(client->vap->vap_pause_flags & IEEE80211_VAP_PAUSED);
    // Another part of the driver holds its own pause meanwhile.
    ieee80211_vap_pause(client->vap);
    // The TSF jumped: the machine lets go of its pause.
    ieee80211_tsftimer_outofrange_action(ic->ic_tsftimer_mgr);
    settle();
    EXPECT_FALSE(client->power->flags & P2P_CP_VAP_PAUSED);
    at(1080000);
    EXPECT_TRUE(client->vap->vap_pause_flags & IEEE80211_VAP_PAUSED) << "the other pause is still held";
    ieee80211_vap_unpause(client->vap);
    EXPECT_FALSE(client->vap->vap_pause_flags & IEEE80211_VAP_PAUSED);
    at(1152400);
    EXPECT_TRUE(client->vap->vap_pause_flags & IEEE80211_VAP_PAUSED) << "the next absence pauses again";
    at(1182400);
    EXPECT_FALSE(client->vap->vap_pause_flags & IEEE80211_VAP_PAUSED);
}

// A handler that, once called, holds its call until released.
struct held_handler {
    KEVENT entered;
    KEVENT release;
    std::atomic<int> order{0};
    int returned = 0;
    int unregistered = 0;
};
void hold_call(wlan_p2p_client *, const wlan_p2p_client_event *, PVOID ctx)
{
    auto *h = static_cast<held_handler *>(ctx);
    KeSetEvent(&h->entered, 0, FALSE);
    KeWaitForSingleObject(&h->release, Executive, KernelMode, FALSE, nullptr);
    h->returned = ++h->order;
}
void unregister_self(wlan_p2p_client *c, const wlan_p2p_client_event *ev, PVOID ctx)
{
    static_cast<std::vector<wlan_p2p_client_event> *>(ctx)->push_back(*ev);
    EXPECT_EQ(wlan_p2p_client_unregister_handler(c, unregister_self, ctx), 0);
}

// The caller of an unregistration frees the handler's context next (the
// protocol client its whole object): it returns only once a call of the pair
// under way on the receive road has returned, and a handler may still
// unregister itself from inside its call.
TEST_F(P2pClientObjTest, UnregisterWaitsForACallUnderWayOnAnotherThread)
{
    held_handler h;
    KeInitializeEvent(&h.entered, NotificationEvent, FALSE);
    KeInitializeEvent(&h.release, NotificationEvent, FALSE);
    ASSERT_EQ(wlan_p2p_client_register_handler(client, hold_call, &h, P2P_CLIENT_EV_GROUP_BEACON), 0);
    ieee80211_ssid ssid{};
    ssid.len = 9;
    std::memcpy(ssid.ssid, "DIRECT-xy", 9);
    ASSERT_EQ(wlan_p2p_client_set_ssid(client, &ssid), STATUS_SUCCESS);
    static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<UCHAR> body = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x00};
    body = cat({body, ssid_ie("DIRECT-xy"), ofdm_rates_ie(), p2p_ie({2, 2, 0, 0x25, 0x01})});
    const std::vector<UCHAR> beacon = mgmt(0x80, bcast, kOther, kOther, body);
    std::thread deliver([&] { rx_client(beacon); });
    KeWaitForSingleObject(&h.entered, Executive, KernelMode, FALSE, nullptr);
    const int waiting = plat_clock_timed_waiters();
    std::thread unregister([&] {
        EXPECT_EQ(wlan_p2p_client_unregister_handler(client, hold_call, &h), 0);
        h.unregistered = ++h.order;
    });
    EXPECT_TRUE(plat_clock_wait_for_waiters(waiting + 1)) << "the unregistration did not wait";
    EXPECT_EQ(h.unregistered, 0);
    KeSetEvent(&h.release, 0, FALSE);
    plat_thread_join(unregister);
    plat_thread_join(deliver);
    EXPECT_EQ(h.returned, 1);
    EXPECT_EQ(h.unregistered, 2);

    std::vector<wlan_p2p_client_event> evs;
    ASSERT_EQ(wlan_p2p_client_register_handler(client, unregister_self, &evs, P2P_CLIENT_EV_GROUP_BEACON), 0);
    rx_client(beacon);
    rx_client(beacon);
    EXPECT_EQ(evs.size(), 1u) << "heard once, then gone";
}

} // namespace p2p_client_obj_test
