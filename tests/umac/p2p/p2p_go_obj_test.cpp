// The group-owner object on its access-point vap: creation, the beacon's
// P2P IE with the current NoA, the NoA broadcast and presence answers, the
// client limit, probe-request answers and the P2P elements its frames get.
#include "tests/umac/p2p/p2p_go_fixture.h"
#include "umac/resmgr/ieee80211_resmgr_vap.h"
#include "umac/wyn_glue_vap.h"

namespace p2p_go_obj_test {
using namespace p2p_go_fx;

TEST_F(P2pGoTest, CreationMakesAP2pAccessPointVapAndDeviceWithoutP2pGetsNone)
{
    EXPECT_EQ(go->vap->vap_opmode, static_cast<ULONG>(IEEE80211_M_HOSTAP));
    EXPECT_EQ(std::memcmp(go->vap->vap_myaddr, kGo, 6), 0);
    EXPECT_TRUE(go->vap->vap_flags & IEEE80211_VAP_P2P);
    // Until the port sets a limit the field holds the largest 16-bit value.
    EXPECT_EQ(go->client_limit, 0xFFFF);
    EXPECT_EQ(go->intra_bss, 1u);
    EXPECT_EQ(wlan_vap_get_owner(go->vap), go);
    EXPECT_TRUE(beacon_p2p(beacon()).empty()) << "nothing to announce yet";

    // Without the device's P2P feature flag creation must return null, even though a group owner
    // was made on the same device before.
    ic->ic_feature_flags &= ~IEEE80211_FEAT_P2P;
    EXPECT_EQ(wlan_p2p_GO_create(ic, kCli1), nullptr);
}

// The device runs a lone group owner in station mode; beside a plain
// access point it is an access point.
TEST_F(P2pGoTest, TheDeviceOpmodeCountsTheGroupOwnerApartFromAPlainAccessPoint)
{
    // Both vaps get the ready flag by hand, so the two computations differ in nothing but the
    // plain access point being there.
    ieee80211_vap_word_or(go->vap->vap_state_flags, IEEE80211_VAP_READY);
    EXPECT_EQ(wyn_vap_opmode_compute(go->vap, 1), static_cast<ULONG>(IEEE80211_M_STA)) << "a group owner alone";
    ieee80211vap *ap = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 0, IEEE80211_CLONE_NOADDR, nullptr);
    ASSERT_NE(ap, nullptr);
    ieee80211_vap_word_or(ap->vap_state_flags, IEEE80211_VAP_READY);
    EXPECT_EQ(wyn_vap_opmode_compute(go->vap, 1), static_cast<ULONG>(IEEE80211_M_HOSTAP)) << "with a plain AP";
    wlan_vap_delete(ap);
    settle();
}

TEST_F(P2pGoTest, EventCallbackRefusesASecondOne)
{
    auto a = [](PVOID, const wlan_p2p_dev_event *) {};
    auto b = [](PVOID, const wlan_p2p_dev_event *) {};
    EXPECT_EQ(wlan_p2p_GO_set_event_callback(go, this, a), STATUS_SUCCESS);
    EXPECT_EQ(wlan_p2p_GO_set_event_callback(go, this, b), STATUS_INVALID_PARAMETER);
    // Registering the same callback with the same context again does not count as a second one and
    // succeeds.
    EXPECT_EQ(wlan_p2p_GO_set_event_callback(go, this, a), STATUS_SUCCESS);
    // A null callback empties the slot, which is what lets b in afterwards.
    EXPECT_EQ(wlan_p2p_GO_set_event_callback(go, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(wlan_p2p_GO_set_event_callback(go, this, b), STATUS_SUCCESS);
}

// Absences start from the next TBTT: while the TSF cannot be read a new
// set is refused and the one before stays, and no report is made up.
TEST_F(P2pGoTest, NoaItemsWithTheTsfUnreadableLeaveTheScheduleAsItWas)
{
    // The third number is the offset from the next TBTT and the fourth the duration, both in units
    // of 1000 microseconds.
    const wlan_p2p_noa_item first[1] = {{1, 0, 10, 20}};
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 1, first), 0);
    ASSERT_EQ(go->ps->num_reqs, 1u);
    // A copy, not a reference, so that an overwrite of the stored request shows in the comparison
    // below.
    const ieee80211_p2p_go_schedule_req kept = go->ps->reqs[0];
    hw.tsf = IEEE80211_TSF64_READ_FAILED;
    // Offset and duration both differ from the first item, so even a partly applied set would be
    // noticed.
    const wlan_p2p_noa_item second[1] = {{1, 0, 30, 40}};
    EXPECT_NE(wlan_p2p_GO_set_noa(go, 1, second), 0);
    ASSERT_EQ(go->ps->num_reqs, 1u);
    EXPECT_EQ(go->ps->reqs[0].start, kept.start);
    EXPECT_EQ(go->ps->reqs[0].duration, kept.duration);
    wlan_p2p_noa_report report{};
    EXPECT_NE(wlan_p2p_GO_get_noa(go, &report), 0) << "a report at the failure value";
}

TEST_F(P2pGoTest, NoaItemsBecomeRequestsTheBeaconAndTheBroadcastAnnounce)
{
    // Six items, the second without a duration: requests from 1, 3, 4, 5.
    const wlan_p2p_noa_item items[6] = {{1, 0, 10, 20}, {1, 0, 10, 0}, {1, 0, 20, 5},
                                        {1, 0, 30, 6},  {1, 0, 40, 7}, {1, 0, 50, 8}};
    // The next TBTT is read before the items are set because the expected start times are counted
    // from it.
    ULONG next = 0;
    ASSERT_TRUE(wlan_p2p_GO_next_tbtt(go->vap, &next));
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 6, items), 0);
    // The item without a duration is skipped and four requests are the most that are kept, so the
    // sixth item is dropped.
    ASSERT_EQ(go->ps->num_reqs, 4u);
    // The priority is the item's place in the list counted from 1. The skipped second item
    // therefore leaves a gap between 1 and 3.
    const UCHAR prio[4] = {1, 3, 4, 5};
    const USHORT offs[4] = {10, 20, 30, 40};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(go->ps->reqs[i].priority, prio[i]) << i;
        // The offsets are turned into microseconds: the first request starts 10 * 1000 after the
        // next TBTT. Each request repeats at the beacon interval.
        EXPECT_EQ(go->ps->reqs[i].start, next + offs[i] * 1000u) << i;
        EXPECT_EQ(go->ps->reqs[i].interval, kBintvalUs) << i;
    }
    EXPECT_EQ(go->ps->reqs[0].duration, 20000u);

    // The beacon carries the NoA under index 1 with the four descriptors.
    bool found = false;
    const std::vector<UCHAR> noa = attr(beacon_p2p(beacon()), 12, &found);
    ASSERT_TRUE(found) << "no NoA in the beacon";
    // Attribute 12 is the NoA: an index byte, a byte with CTWindow and OppPS, then 13 bytes for
    // each descriptor, here 2 + 52 = 54.
    ASSERT_EQ(noa.size(), 2u + 4 * 13);
    EXPECT_EQ(noa[0], 1) << "index";
    // Inside a descriptor the count is at 0, the duration at 1, the interval at 5 and the start
    // time at 9, the last three as little-endian 32-bit values.
    EXPECT_EQ(le32(&noa[2 + 1]), 20000u) << "first duration";
    EXPECT_EQ(le32(&noa[2 + 5]), kBintvalUs) << "first interval";
    EXPECT_EQ(le32(&noa[2 + 9]), next + 10000u) << "first start";

    // And a NoA action frame went to everyone.
    auto frames = p2p_actions(0);
    ASSERT_EQ(frames.size(), 1u);
    // Byte 4 is the first of the receiver address, so 0xFF marks the broadcast.
    EXPECT_EQ(frames[0][4], 0xFF);
    // The P2P elements start at 31: a 24-byte header, the category, three OUI bytes, the OUI type,
    // the subtype and the dialog token. The frame must carry the same NoA bytes as the beacon.
    EXPECT_EQ(attr(p2p_attrs(frames[0].data() + 31, frames[0].size() - 31), 12), noa);

    wlan_p2p_noa_report rep{};
    ASSERT_EQ(wlan_p2p_GO_get_noa(go, &rep), 0);
    EXPECT_EQ(rep.index, 1);
    EXPECT_EQ(rep.num_descs, 4);
    EXPECT_EQ(rep.desc[0].duration, 20000u);
    EXPECT_EQ(rep.desc[0].start_time, next + 10000u);
    // The report holds the low 32 bits of the TSF, as the descriptors' start times do.
    EXPECT_EQ(rep.tsf, static_cast<ULONG>(hw.tsf));
}

// The resource manager's notices (its off-channel visits) become the
// group owner's own announced absences, widened by 5 ms each side, and
// more than four are ignored.
TEST_F(P2pGoTest, ResourceManagerNoticesBecomeAnnouncedAbsences)
{
    ieee80211_resmgr_noa notices[5] = {};
    notices[0] = {1, 1, 2000000, 30000, 0};
    // Five notices are refused as a whole rather than cut to four, so no request may appear.
    wlan_p2p_GO_resmgr_noa_handler(go, notices, 5);
    EXPECT_EQ(go->ps->num_reqs, 0u) << "five notices";
    wlan_p2p_GO_resmgr_noa_handler(go, notices, 1);
    ASSERT_EQ(go->ps->num_reqs, 1u);
    // The start moves 5000 microseconds earlier, 2000000 to 1995000, and the duration grows by
    // twice that, 30000 to 40000.
    EXPECT_EQ(go->ps->reqs[0].start, 1995000u);
    EXPECT_EQ(go->ps->reqs[0].duration, 40000u);
    EXPECT_EQ(go->ps->reqs[0].count, 1u);
    bool found = false;
    const std::vector<UCHAR> noa = attr(beacon_p2p(beacon()), 12, &found);
    ASSERT_TRUE(found) << "the absence is not announced";
    ASSERT_EQ(noa.size(), 2u + 13);
    EXPECT_EQ(le32(&noa[2 + 9]), 1995000u);
    EXPECT_EQ(p2p_actions(0).size(), 1u) << "and broadcast";
}

TEST_F(P2pGoTest, EmptyNoaRemovesTheBeaconP2pIe)
{
    const wlan_p2p_noa_item item = {255, 0, 10, 20};
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 1, &item), 0);
    ASSERT_FALSE(beacon_p2p(beacon()).empty());
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 0, nullptr), 0);
    EXPECT_TRUE(beacon_p2p(beacon()).empty()) << "CTWindow 0, OppPS off, no descriptors: no NoA and no IE";
    wlan_p2p_noa_report rep{};
    // A non-zero index is put in first, so a call that returned 0 without writing the report would
    // fail the check.
    rep.index = 9;
    ASSERT_EQ(wlan_p2p_GO_get_noa(go, &rep), 0);
    EXPECT_EQ(rep.index, 0);
    EXPECT_EQ(rep.tsf, 0u) << "without a NoA the report is all zeros";

    // Group attributes alone keep an IE; a NoA goes after them.
    const UCHAR group[5] = {2, 2, 0, 0x25, 0x01};
    ASSERT_EQ(wlan_p2p_GO_set_group_attrs(go, group, sizeof group), 0);
    std::vector<UCHAR> a = beacon_p2p(beacon());
    EXPECT_EQ(a, std::vector<UCHAR>(group, group + 5));
    // OppPS is enough to bring the NoA back without any descriptor. The attribute is then 5 bytes:
    // a 3-byte header, the index at a[8] and the CTWindow and OppPS byte at a[9].
    ASSERT_EQ(wlan_p2p_GO_set_param(go, P2P_GO_PARAM_OPPPS, 1), 0);
    a = beacon_p2p(beacon());
    ASSERT_EQ(a.size(), 5u + 5);
    EXPECT_EQ(a[5], 12);
    EXPECT_EQ(a[9], 0x80) << "OppPS bit";
}

TEST_F(P2pGoTest, CtwindowAndOppPsRaiseTheIndexOnlyOnAChange)
{
    // Clients take a new index as a sign of a changed schedule, so setting the value it already
    // has must leave the index alone.
    ASSERT_EQ(wlan_p2p_GO_set_param(go, P2P_GO_PARAM_CTWINDOW, 10), 0);
    ASSERT_EQ(wlan_p2p_GO_set_param(go, P2P_GO_PARAM_CTWINDOW, 10), 0);
    std::vector<UCHAR> noa = attr(beacon_p2p(beacon()), 12);
    ASSERT_EQ(noa.size(), 2u);
    EXPECT_EQ(noa[0], 1) << "the same CTWindow twice raises the index once";
    EXPECT_EQ(noa[1], 10) << "CTWindow in bits 0-6";
    ASSERT_EQ(wlan_p2p_GO_set_param(go, P2P_GO_PARAM_OPPPS, 1), 0);
    ASSERT_EQ(wlan_p2p_GO_set_param(go, P2P_GO_PARAM_OPPPS, 1), 0);
    noa = attr(beacon_p2p(beacon()), 12);
    EXPECT_EQ(noa[0], 2);
    EXPECT_EQ(noa[1], 0x80 | 10) << "OppPS in bit 7";
    // 200 TU is above 127: ignored.
    ASSERT_EQ(wlan_p2p_GO_set_param(go, P2P_GO_PARAM_CTWINDOW, 200), 0);
    EXPECT_EQ(attr(beacon_p2p(beacon()), 12)[1], 0x80 | 10);
}

TEST_F(P2pGoTest, ParametersAndTheirRefusals)
{
    struct row {
        ULONG type, value;
        int rc;
    } const rows[] = {
        {P2P_GO_PARAM_INTRA_BSS, 0, 0}, {P2P_GO_PARAM_REFUSE_NON_P2P, 1, 0}, {P2P_GO_PARAM_CLIENT_LIMIT, 2, 0},
        {9, 1, IEEE80211_E_INVAL},
    };
    for (const row &r : rows)
        EXPECT_EQ(wlan_p2p_GO_set_param(go, r.type, r.value), r.rc) << r.type;
    EXPECT_EQ(go->intra_bss, 0u);
    // The setting is kept twice, in the object and as a vap flag, and the two must change
    // together.
    EXPECT_FALSE(go->vap->vap_flags & P2P_GO_VAPF_INTRA_BSS);
    EXPECT_EQ(go->refuse_non_p2p, 1u);
    EXPECT_EQ(go->client_limit, 2);
    // Any non-zero value switches it on; 5 is used to show that the test is not for 1.
    ASSERT_EQ(wlan_p2p_GO_set_param(go, P2P_GO_PARAM_INTRA_BSS, 5), 0);
    EXPECT_TRUE(go->vap->vap_flags & P2P_GO_VAPF_INTRA_BSS);
    EXPECT_EQ(wlan_p2p_GO_set_group_param(go, 1, nullptr, 0), IEEE80211_E_INVAL) << "no group object";
}

TEST_F(P2pGoTest, SetAppieSplitsP2pFromOtherElementsAndRefusesAnOverrun)
{
    // WPS and P2P elements share the vendor ID 0xDD, so the split has to go by the OUI and type
    // that follow it.
    const std::vector<UCHAR> wps = ie(0xDD, {0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10});
    const std::vector<UCHAR> p2p = p2p_ie();
    const std::vector<UCHAR> all = cat({wps, p2p});
    ASSERT_EQ(wlan_p2p_GO_set_appie(go, IEEE80211_FRAME_INDEX_PROBE_RESP, all.data(), ULONG(all.size())), 0);
    ASSERT_NE(go->pend_ie, nullptr);
    EXPECT_EQ(std::vector<UCHAR>(go->pend_ie, go->pend_ie + go->pend_ie_len), p2p);
    // A reference into the vap's store, so the check after the refused call reads the live entry
    // and not an earlier copy.
    const ieee80211_ie_blob &opt = go->vap->vap_ie_store.optie[IEEE80211_FRAME_INDEX_PROBE_RESP];
    ASSERT_EQ(opt.length, wps.size());
    EXPECT_EQ(std::vector<UCHAR>(opt.buf, opt.buf + opt.length), wps);

    // The last element runs past the end: refused, nothing changes.
    std::vector<UCHAR> bad = cat({ssid_ie("x"), ie(0xDD, {1, 2, 3, 4, 5})});
    // The last element still says 5 bytes but now has 4. The SSID element before it is whole, and
    // it must not be stored either.
    bad.pop_back();
    EXPECT_EQ(wlan_p2p_GO_set_appie(go, IEEE80211_FRAME_INDEX_PROBE_RESP, bad.data(), ULONG(bad.size())),
              IEEE80211_E_INVAL);
    EXPECT_EQ(std::vector<UCHAR>(go->pend_ie, go->pend_ie + go->pend_ie_len), p2p);
    EXPECT_EQ(opt.length, wps.size());
    EXPECT_EQ(wlan_p2p_GO_set_appie(go, IEEE80211_FRAME_INDEX_BEACON, all.data(), ULONG(all.size())),
              IEEE80211_E_INVAL)
        << "only probe and association responses";
}

TEST_F(P2pGoTest, PresenceRequestIsAnsweredWithStatusZeroAndTheCurrentNoa)
{
    const wlan_p2p_noa_item item = {255, 0, 10, 20};
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 1, &item), 0);
    // Setting the NoA broadcast an action frame, which would otherwise be mixed up with the
    // answer.
    sent.clear();
    std::vector<UCHAR> heard;
    // The callback is a plain function pointer, so the lambda can capture nothing and reaches
    // heard through the context argument.
    ASSERT_EQ(wlan_p2p_GO_set_event_callback(go, &heard,
                                             [](PVOID c, const wlan_p2p_dev_event *ev) {
                                                 static_cast<std::vector<UCHAR> *>(c)->push_back(
                                                     static_cast<UCHAR>(ev->subtype));
                                             }),
              STATUS_SUCCESS);
    // Presence request: P2P action subtype 1, token 7, a P2P IE with a NoA.
    std::vector<UCHAR> body = {127, 0x50, 0x6F, 0x9A, 0x09, 1, 7};
    // An NoA attribute with index 0, CTWindow 0 and no descriptors. The answer must carry the
    // group owner's own NoA and not echo this one.
    const std::vector<UCHAR> req_ie = p2p_ie({12, 2, 0, 0, 0});
    body.insert(body.end(), req_ie.begin(), req_ie.end());
    EXPECT_EQ(rx(mgmt(0xD0, kGo, kCli1, kGo, body)), 0);
    auto resp = p2p_actions(2);
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_EQ(std::memcmp(resp[0].data() + 4, kCli1, 6), 0);
    // The dialog token follows the 24-byte header, the category, the OUI, its type and the
    // subtype, which puts it at 30.
    EXPECT_EQ(resp[0][30], 7) << "the request's dialog token";
    const std::vector<UCHAR> a = p2p_attrs(resp[0].data() + 31, resp[0].size() - 31);
    bool st = false, noa = false;
    EXPECT_EQ(attr(a, 0, &st), std::vector<UCHAR>{0});
    EXPECT_TRUE(st);
    EXPECT_EQ(attr(a, 12, &noa), attr(beacon_p2p(beacon()), 12));
    EXPECT_TRUE(noa);
    EXPECT_EQ(heard, std::vector<UCHAR>{0xD0}) << "the request is raised to the port too";

    // Addressed to someone else: not answered.
    sent.clear();
    // The first address is now kCli2, while the BSSID is still the group owner's. The receiver
    // address decides whether it answers.
    EXPECT_EQ(rx(mgmt(0xD0, kCli2, kCli1, kGo, body)), 0);
    EXPECT_TRUE(p2p_actions(2).empty());
}

TEST_F(P2pGoTest, ClientLimitRefusesANewStationWithStatus17)
{
    ASSERT_EQ(wlan_p2p_GO_set_param(go, P2P_GO_PARAM_CLIENT_LIMIT, 2), 0);
    // The count is set by hand to the limit, so the next new station is one too many without two
    // real associations.
    go->vap->vap_sta_assoc = 2;
    // The four bytes before the elements are the capability field and the listen interval.
    const std::vector<UCHAR> req = mgmt(0x00, kGo, kCli3, kGo, cat({{0x01, 0x00, 0x0A, 0x00}, ssid_ie(kSsid),
                                                                     ofdm_rates_ie(), p2p_ie()}));
    // A station the group owner knows, not yet associated.
    ieee80211_node *ni = ieee80211_tmp_node(go->vap, kCli3);
    ASSERT_NE(ni, nullptr);
    EXPECT_EQ(rx(req, ni), 1) << "consumed";
    auto resps = [&] {
        std::vector<std::vector<UCHAR>> out;
        for (const auto &f : sent)
            if (f[0] == 0x10)
                out.push_back(f);
        return out;
    }();
    ASSERT_EQ(resps.size(), 1u);
    // The status code is little-endian at 26, after the 24-byte header and the capability field.
    EXPECT_EQ(resps[0][26] | resps[0][27] << 8, 17);
    EXPECT_TRUE(ni->p2p_client);

    // An associated client's reassociation passes.
    sent.clear();
    // A non-zero association ID marks the station as associated. It is in the count already, so
    // the limit must not turn it away.
    ni->associd = 0xC001;
    std::vector<UCHAR> re = req;
    re[0] = 0x20;
    // A reassociation request also carries the current access point's address, right after the
    // four fixed bytes: 24 + 4 = 28.
    re.insert(re.begin() + 28, kGo, kGo + 6);
    EXPECT_EQ(rx(re, ni), 0);
    EXPECT_TRUE(sent.empty());
    ni->associd = 0;

    // Below the limit it passes; a legacy station passes unless refused.
    go->vap->vap_sta_assoc = 1;
    const std::vector<UCHAR> legacy =
        mgmt(0x00, kGo, kCli3, kGo, cat({{0x01, 0x00, 0x0A, 0x00}, ssid_ie(kSsid), ofdm_rates_ie()}));
    EXPECT_EQ(rx(legacy, ni), 0);
    // The mark left by the earlier P2P request must be cleared, since it follows the latest
    // request and not the first.
    EXPECT_FALSE(ni->p2p_client);
    ASSERT_EQ(wlan_p2p_GO_set_param(go, P2P_GO_PARAM_REFUSE_NON_P2P, 1), 0);
    EXPECT_EQ(rx(legacy, ni), 1);
    EXPECT_TRUE(sent.empty()) << "dropped without an answer";
    ieee80211_free_node(ni);

    // A station the access point does not know comes with the BSS node: not
    // marked, not answered here.
    go->vap->vap_sta_assoc = 2;
    ASSERT_EQ(wlan_p2p_GO_set_param(go, P2P_GO_PARAM_REFUSE_NON_P2P, 0), 0);
    sent.clear();
    EXPECT_EQ(rx(req), 0);
    // The BSS node does not belong to one station, so a mark on it would be wrong for the others.
    EXPECT_FALSE(go->vap->vap_bss->p2p_client);
    EXPECT_TRUE(sent.empty());
    go->vap->vap_sta_assoc = 0;
}

// rc tells whether the group owner consumed the request and answered whether it sent a response.
// They are separate because a request can be consumed in silence.
struct probe_row {
    const char *name;
    std::string ssid;
    bool with_ssid, ofdm, p2p, other_channel;
    int rc;
    bool answered;
    bool hidden = false; // the group hides its SSID (vap parameter 33)
};

TEST_F(P2pGoTest, ProbeRequestsAnsweredByTheRules)
{
    // The rows give three outcomes: 1 and true is answered, 1 and false is consumed without an
    // answer, 0 and false is passed on. A foreign, missing or concealed SSID is passed on, while
    // CCK-only rates and a wrong channel end in silence.
    const probe_row rows[] = {
        {"wildcard DIRECT- with OFDM rates and a P2P IE", "DIRECT-", true, true, true, false, 1, true},
        {"the group's own SSID", kSsid, true, true, true, false, 1, true},
        {"empty SSID", "", true, true, false, false, 1, true},
        {"another SSID", "other", true, true, true, false, 0, false},
        {"no SSID element", "", false, true, true, false, 0, false},
        {"CCK rates only", "DIRECT-", true, false, true, false, 1, false},
        {"on another channel", "DIRECT-", true, true, true, true, 1, false},
        {"empty SSID, the SSID hidden", "", true, true, false, false, 0, false, true},
        {"the group's own SSID, the SSID hidden", kSsid, true, true, true, false, 1, true, true},
    };
    ieee80211_channel *chan1 = nullptr;
    for (int i = 0; i < ic->ic_nchans; ++i)
        if (ic->ic_channels[i].chan_ieee == 1 && ic->ic_channels[i].chan_flags == IEEE80211_CHAN_G)
            chan1 = &ic->ic_channels[i];
    ASSERT_NE(chan1, nullptr);
    for (const probe_row &r : rows) {
        sent.clear();
        std::vector<UCHAR> ies;
        if (r.with_ssid)
            ies = ssid_ie(r.ssid);
        ies = cat({ies, r.ofdm ? ofdm_rates_ie() : cck_rates_ie()});
        if (r.p2p)
            ies = cat({ies, p2p_ie()});
        static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        // The device is moved to channel 1 for this one request and put back to chan6 right after
        // it, so later rows are not affected.
        if (r.other_channel)
            ic->ic_curchan = chan1;
        // Set for every row, off as well as on, so that a row does not inherit the setting of the
        // one before.
        ASSERT_EQ(wlan_set_param(go->vap, 33, r.hidden ? 1 : 0), 0);
        EXPECT_EQ(rx(mgmt(0x40, bcast, kCli1, bcast, ies)), r.rc) << r.name;
        ic->ic_curchan = chan6;
        int n = 0;
        // 0x50 is the first byte of a probe response, and the comparison adds 1 for each one sent.
        for (const auto &f : sent)
            n += f[0] == 0x50;
        EXPECT_EQ(n, r.answered ? 1 : 0) << r.name;
    }
    wlan_set_param(go->vap, 33, 0);
}

TEST_F(P2pGoTest, P2pProbeAnswerCarriesThePortsIeAndASecondIeWithTheNoa)
{
    const std::vector<UCHAR> port_ie = p2p_ie({2, 2, 0, 0x25, 0x01});
    ASSERT_EQ(wlan_p2p_GO_set_appie(go, IEEE80211_FRAME_INDEX_PROBE_RESP, port_ie.data(), ULONG(port_ie.size())), 0);
    const wlan_p2p_noa_item item = {255, 0, 10, 20};
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 1, &item), 0);
    // Drops the NoA broadcast from the set_noa call above, so the probe response is the one frame
    // left.
    sent.clear();
    static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(rx(mgmt(0x40, bcast, kCli1, bcast, cat({ssid_ie("DIRECT-"), ofdm_rates_ie(), p2p_ie()}))), 1);
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<UCHAR> &f = sent[0];
    ASSERT_EQ(f[0], 0x50);
    int count = 0;
    // The elements of a probe response start at 36: a 24-byte header, an 8-byte timestamp, the
    // beacon interval and the capability field.
    const std::vector<UCHAR> a = p2p_attrs(f.data() + 36, f.size() - 36, &count);
    EXPECT_EQ(count, 2) << "the port's IE and the group owner's NoA IE";
    bool cap = false, noa = false;
    attr(a, 2, &cap);
    attr(a, 12, &noa);
    EXPECT_TRUE(cap);
    EXPECT_TRUE(noa);
    // set_appie only parks the P2P part. Answering the probe moves it into place, so the pointer
    // is null afterwards.
    EXPECT_EQ(go->pend_ie, nullptr) << "the pending IE was put in place";

    // A legacy request gets a plain answer.
    sent.clear();
    // The port's IE and the NoA are both still set, yet a request without a P2P IE must get an
    // answer with no P2P element.
    EXPECT_EQ(rx(mgmt(0x40, bcast, kCli1, bcast, cat({ssid_ie("DIRECT-"), ofdm_rates_ie()}))), 1);
    ASSERT_EQ(sent.size(), 1u);
    p2p_attrs(sent[0].data() + 36, sent[0].size() - 36, &count);
    EXPECT_EQ(count, 0);
}

TEST_F(P2pGoTest, AssociationResponsesToP2pClientsCarryTheP2pStatus)
{
    // A port status of 0 leaves the P2P status to the 802.11 code: 5 becomes 3, 17 becomes 4, and
    // success adds no Status attribute. In the last row the port's own 9 is sent although the code
    // is 0.
    struct row {
        USHORT code;
        UCHAR port;
        bool has_status;
        UCHAR p2p;
    } const rows[] = {{0, 0, false, 0}, {5, 0, true, 3}, {17, 0, true, 4}, {0, 9, true, 9}};
    for (const row &r : rows) {
        ieee80211_node *ni = ieee80211_tmp_node(go->vap, kCli2);
        ASSERT_NE(ni, nullptr);
        ni->p2p_client = 1;
        ni->p2p_status = r.port;
        sent.clear();
        ieee80211_send_assocresp(ni, 0, r.code);
        ASSERT_EQ(sent.size(), 1u) << r.code;
        const std::vector<UCHAR> &f = sent[0];
        int count = 0;
        // The elements of an association response start at 30: the 24-byte header, then
        // capability, status code and association ID of two bytes each.
        const std::vector<UCHAR> a = p2p_attrs(f.data() + 30, f.size() - 30, &count);
        // The P2P IE is there in the success row too, where it has no Status attribute.
        EXPECT_EQ(count, 1) << r.code;
        bool found = false;
        const std::vector<UCHAR> st = attr(a, 0, &found);
        EXPECT_EQ(found, r.has_status) << r.code;
        if (found) {
            EXPECT_EQ(st, std::vector<UCHAR>{r.p2p}) << r.code;
        }
        // A station without a P2P IE gets none.
        ni->p2p_client = 0;
        sent.clear();
        ieee80211_send_assocresp(ni, 0, r.code);
        ASSERT_EQ(sent.size(), 1u);
        p2p_attrs(sent[0].data() + 30, sent[0].size() - 30, &count);
        EXPECT_EQ(count, 0);
        ieee80211_free_node(ni);
    }
}

} // namespace p2p_go_obj_test
