// Wi-Fi Direct negotiation frames: byte-exact frames from each builder,
// the concurrent-channel and response-channel rules, bounded frame areas,
// and the validity table of each receive handler.
#include <algorithm>
#include "tests/umac/p2p/p2p_fixture.h"
#include "umac/p2p/ieee80211_p2p_prot_client.h"

namespace {

using bytes = std::vector<UCHAR>;

// Attribute pieces of the fixture's protocol object, as on the air.
const std::string CAP = "02 02 00 25";
// Each piece is an attribute: an id byte, a two-byte length with the low byte first, then the
// body, so 18 00 announces 24 bytes. CAP above is one byte short of its length of 2; each
// expectation appends the group capability byte itself.
const std::string DEVINFO = "0D 18 00 02 00 00 00 00 01 01 88 00 01 00 50 F2 04 00 01 00 10 11 00 03 70 32 70";
// Three country bytes, the class 0x51 (81), the number of channels and the channels 1, 6 and 11.
// Many expectations below follow from this being the device's own list.
const std::string FULLLIST = "0B 08 00 58 58 04 51 03 01 06 0B";
// What remains of the own list after intersecting it with a peer that offers 6 and 11; one channel
// fewer makes the length 7 instead of 8.
const std::string LIST_6_11 = "0B 07 00 58 58 04 51 02 06 0B";
const std::string LISTEN = "06 05 00 58 58 04 51 06";
const std::string OPCH_11 = "11 05 00 58 58 04 51 0B";
const std::string OPCH_6 = "11 05 00 58 58 04 51 06";
const std::string INTENDED = "09 06 00 02 00 00 00 00 03";
const std::string GROUPID = "0F 0F 00 02 00 00 00 00 01 44 49 52 45 43 54 2D 61 62";
const std::string OS_IES = "DD 04 02 5A 11 01";

// The fixed start of a built frame: six constant bytes, the subtype and the dialog token. That
// makes eight bytes, so the elements start at offset 8.
std::string pa(const char *subtype_token) { return std::string("04 09 50 6F 9A 09 ") + subtype_token; }
// The length byte covers the four bytes written here after it as well as the attributes: an
// element with 32 bytes of attributes has length 0x24.
std::string p2p(const char *len) { return std::string("DD ") + len + " 50 6F 9A 09"; }

class P2pActionTest : public P2pTest {
protected:
    // The values come back in the expected bytes: go_intent 0x0D ends the piece 04 01 00 0D, the
    // timeouts 10 and 20 become 05 02 00 0A 14, and group_cap 0x08 completes CAP.
    wlan_p2p_action_params go_neg_req()
    {
        wlan_p2p_action_params p{};
        p.type = P2P_REQ_GO_NEG_REQ;
        auto &q = p.u.go_neg_req;
        q.dialog_token = 5;
        std::memcpy(q.peer, kPeer, 6);
        q.timeout = 500;
        q.go_intent = 0x0D;
        q.go_timeout = 10;
        q.client_timeout = 20;
        std::memcpy(q.intended_addr, kIntended, 6);
        q.group_cap = 0x08;
        return p;
    }
    // A response to a received frame whose channel list was 81: 6, 11 and
    // whose Operating Channel was 81/ch.
    wlan_p2p_action_params response(ULONG type, UCHAR rx_chan = 6)
    {
        // client_timeout and group_cap stay zero from the initialisation, which is why the
        // expected response bytes show 0A 00 for the timeouts and a 00 after CAP.
        wlan_p2p_action_params p{};
        p.type = type;
        auto &q = p.u.resp;
        std::memcpy(q.peer, kPeer, 6);
        q.dialog_token = 5;
        q.timeout = 500;
        q.go_intent = 0x0E;
        q.go_timeout = 10;
        std::memcpy(q.intended_addr, kIntended, 6);
        std::memcpy(q.group_id.dev_addr, kDev, 6);
        std::memcpy(q.group_id.ssid, "DIRECT-ab", 9);
        q.group_id.ssid_len = 9;
        q.rx_op_chan_present = 1;
        // Same layout as the body of an Operating Channel attribute: country in bytes 0 to 2,
        // class in byte 3 and channel in byte 4. The invitation test later overwrites byte 3 to
        // get an unknown class.
        std::memcpy(q.rx_op_chan, "XX\x04\x51", 4);
        q.rx_op_chan[4] = rx_chan;
        q.rx_valid = 1;
        return p;
    }
    // What the response intake does with the received list.
    wlan_p2p_tx_req *response_req(const wlan_p2p_action_params &p, std::initializer_list<UCHAR> peer_chans = {6, 11})
    {
        // The channel rules work on the request's own fields and not on the parameters alone, so
        // the received list and its intersection are filled in here. With the default peer
        // channels, 1, 6, 11 against 6, 11 leaves 6 and 11 in isect.
        wlan_p2p_tx_req *r = request(p);
        r->dialog_token = 5;
        std::memcpy(r->peer, kPeer, 6);
        std::memcpy(r->rx_country, "XX\x04", 3);
        for (UCHAR c : peer_chans)
            wlan_p2p_chan_list_add(&r->rx_list, 81, c);
        r->rx_list_usable = 1;
        wlan_p2p_chan_list_intersect(&prot.chan_list, &r->rx_list, &r->isect);
        return r;
    }
    wlan_p2p_tx_req *built(const wlan_p2p_action_params &p, const bytes &ies = {})
    {
        wlan_p2p_tx_req *r = request(p, ies);
        // The token is read through the go_neg_req member whatever the type is, so tests that
        // build another kind of request set r->dialog_token again afterwards.
        r->dialog_token = p.u.go_neg_req.dialog_token;
        std::memcpy(r->peer, kPeer, 6);
        return r;
    }
    // The built frame's P2P parse (the driver's own parser).
    void reparse(const wlan_p2p_tx_req *r, ieee80211_p2p_parse_result *res)
    {
        // The parser gets the frame from offset 7, the dialog token, with the elements following
        // at offset 8. The caller has to free a filled result. A failed assertion here leaves only
        // this helper, not the test that called it.
        std::memset(res, 0, sizeof *res);
        ASSERT_EQ(ieee80211_p2p_parse_action_ies(prot.os, ic, r->frame + 7, r->frame_len - 7, res), 0);
    }
};

TEST_F(P2pActionTest, GoNegotiationRequestBytes)
{
    wlan_p2p_tx_req *r = built(go_neg_req(), hexb(OS_IES));
    ASSERT_EQ(wlan_p2p_build_action_frame(&prot, r), 0u);
    // The length 0x51 is 81: 4 bytes of OUI and type plus attributes of 5, 4, 5, 8, 9, 11, 27 and
    // 8 bytes. The OS elements follow the P2P element and are not part of its length.
    EXPECT_EQ(hexs(frame_of(r)), hexs(hexb(pa("00 05") + " " + p2p("51") + " " + CAP + " 08 04 01 00 0D 05 02 00 0A 14 " +
                                           LISTEN + " " + INTENDED + " " + FULLLIST + " " + DEVINFO + " " + OPCH_11 +
                                           " " + OS_IES)));
    // The request is now the outstanding one.
    // The peer's address bytes XOR to 0.
    EXPECT_EQ(r->signature, 5u | 1u << 8);
    // The signature here is 0x105. A request whose build failed keeps signature 0, which later
    // tests use to show that it never became the outstanding one.
    EXPECT_EQ(prot.cur_signature, r->signature);
    EXPECT_EQ(prot.outstanding, 1);
    EXPECT_EQ(prot.retrans_budget, 80u);
    // The 8 left out are the constant bytes, the subtype and the dialog token; only the elements
    // count as sent.
    EXPECT_EQ(r->sent_ies_len, r->frame_len - 8);
    // The port is given pairs of operating class and channel. The pair 0, 0 names no channel: a
    // new negotiation starts with the group channel cleared.
    EXPECT_EQ(port.group_chans, (std::vector<std::pair<UCHAR, UCHAR>>{{0, 0}}));
    // Completion takes the request over, so r is neither freed nor read after this call. Requests
    // that are never completed go through free_req instead.
    wlan_p2p_prot_complete_tx_req(&prot, r, 0);
    EXPECT_EQ(prot.outstanding, 0);
    ASSERT_EQ(port.done.size(), 1u);
    // The port gets the elements without the eight header bytes, so its copy begins with the P2P
    // element; five characters of the dump are two bytes.
    EXPECT_EQ(hexs(port.done[0].ies).substr(0, 5), "DD 51");
}

// The port's channel settings reach the next frame built, and the listen
// channel the query reports, without a discoverability change between.
TEST_F(P2pActionTest, ChannelSettingsTakeEffectForTheNextFrame)
{
    ASSERT_EQ(wlan_p2p_prot_set_operating_channel(&prot, ic, 6), STATUS_SUCCESS);
    ASSERT_EQ(wlan_p2p_prot_set_listen_channel(&prot, ic, 11), STATUS_SUCCESS);
    // 12 and 3 are not in the device's list of 1, 6 and 11. The checks that follow also show that
    // a refused value leaves the setting before it in force.
    EXPECT_EQ(wlan_p2p_prot_set_operating_channel(&prot, ic, 12), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wlan_p2p_prot_set_listen_channel(&prot, ic, 3), STATUS_INVALID_PARAMETER);
    ULONG listen = 0;
    wlan_p2p_prot_get_param(&prot, 21, &listen);
    EXPECT_EQ(listen, 11u);
    wlan_p2p_tx_req *r = built(go_neg_req());
    ASSERT_EQ(wlan_p2p_build_action_frame(&prot, r), 0u);
    const std::string f = hexs(frame_of(r));
    EXPECT_NE(f.find(OPCH_6), std::string::npos) << f;
    // Only the last byte differs from LISTEN: 0B is channel 11, set above, in place of the
    // fixture's 06.
    EXPECT_NE(f.find("06 05 00 58 58 04 51 0B"), std::string::npos) << "the listen channel advertised: " << f;
    wlan_p2p_prot_complete_tx_req(&prot, r, 0);
}

// A device without a country announces "XX" in the country strings it
// reports, never two zero bytes.
TEST_F(P2pActionTest, WithoutACountryTheStringIsXx)
{
    std::memset(ic->ic_country_record.ic_country_code, 0, sizeof ic->ic_country_record.ic_country_code);
    ic->ic_curchan = &ic->ic_channels[5];
    devvap->vap_bsschan = ic->ic_curchan;
    // The array starts as zeros, the very content that must not be reported, so a call that wrote
    // nothing would fail the comparison.
    UCHAR country[3] = {}, cls = 0, chan = 0;
    ASSERT_EQ(wlan_p2p_get_operating_class(ic, devvap, country, &cls, &chan), STATUS_SUCCESS);
    EXPECT_EQ(hexs(country, 3), "58 58 04");
    // Just the two letters are replaced. The third byte of the string is 04 with or without a
    // country.
    std::memcpy(ic->ic_country_record.ic_country_code, "DE", 2);
    ASSERT_EQ(wlan_p2p_get_operating_class(ic, devvap, country, &cls, &chan), STATUS_SUCCESS);
    EXPECT_EQ(hexs(country, 3), "44 45 04");
}

TEST_F(P2pActionTest, ProvisionDiscoveryBytes)
{
    wlan_p2p_action_params p{};
    p.type = P2P_REQ_PROV_DISC_REQ;
    p.u.prov_disc_req.dialog_token = 7;
    p.u.prov_disc_req.group_cap = 0x08;
    wlan_p2p_tx_req *r = built(p);
    // Set by hand because built() reads the token through the go_neg_req member of the union.
    r->dialog_token = 7;
    ASSERT_EQ(wlan_p2p_build_action_frame(&prot, r), 0u);
    // 0x24 is 36: 4 bytes of OUI and type, 5 for the capability and 27 for the Device Info.
    EXPECT_EQ(hexs(frame_of(r)), hexs(hexb(pa("07 07") + " " + p2p("24") + " " + CAP + " 08 " + DEVINFO)));
    // This request is not completed through the protocol object, so the test releases it itself.
    free_req(r);

    // With a group: the Group ID follows the Device Info.
    r = built(p);
    r->dialog_token = 7;
    // The group is set on the request and not in the parameters. Its attribute adds 18 bytes,
    // which takes the length from 0x24 to 0x36.
    r->has_group_id = 1;
    std::memcpy(r->group_id.dev_addr, kDev, 6);
    std::memcpy(r->group_id.ssid, "DIRECT-ab", 9);
    r->group_id.ssid_len = 9;
    ASSERT_EQ(wlan_p2p_build_action_frame(&prot, r), 0u);
    EXPECT_EQ(hexs(frame_of(r)), hexs(hexb(pa("07 07") + " " + p2p("36") + " " + CAP + " 08 " + DEVINFO + " " + GROUPID)));
    free_req(r);

    // The response is the header and the OS elements alone.
    wlan_p2p_tx_req *q = response_req(response(P2P_REQ_PROV_DISC_RESP));
    OS_MEM_FREE(q);
    wlan_p2p_action_params rp = response(P2P_REQ_PROV_DISC_RESP);
    // Made with request() and not response_req(): this answer carries no channel list, so no
    // received list or intersection is needed.
    q = request(rp, hexb(OS_IES));
    q->dialog_token = 5;
    ASSERT_EQ(wlan_p2p_build_action_frame(&prot, q), 0u);
    EXPECT_EQ(hexs(frame_of(q)), hexs(hexb(pa("08 05") + " " + OS_IES)));
    free_req(q);
}

TEST_F(P2pActionTest, GoNegotiationResponseAndConfirmationBytes)
{
    // Will be group owner: the peer's proposed channel 6 is common; the
    // chosen channel goes to the port as the group channel.
    wlan_p2p_action_params p = response(P2P_REQ_GO_NEG_RESP);
    // As group owner the device picks the channel. The peer named 6 and 6 is in the intersection,
    // so it wins over the device's own operating channel 11.
    p.u.resp.will_be_go = 1;
    wlan_p2p_tx_req *r = response_req(p);
    ASSERT_EQ(wlan_p2p_build_action_frame(&prot, r), 0u);
    // 0x5E is 94: 4 bytes of OUI and type, then attributes of 4, 5, 4, 5, 8, 9, 10, 27 and 18
    // bytes. The list is the intersection and not the full list, and the Group ID is there because
    // this side will be owner.
    EXPECT_EQ(hexs(frame_of(r)), hexs(hexb(pa("01 05") + " " + p2p("5E") + " 00 01 00 00 " + CAP +
                                           " 00 04 01 00 0E 05 02 00 0A 00 " + OPCH_6 + " " + INTENDED + " " +
                                           LIST_6_11 + " " + DEVINFO + " " + GROUPID)));
    EXPECT_EQ(port.group_chans, (std::vector<std::pair<UCHAR, UCHAR>>{{81, 6}}));
    free_req(r);

    // Confirmation of a device that will be client: the intersection and
    // the channel the Response named.
    port.group_chans.clear();
    // will_be_go stays 0 here, so the Operating Channel repeats the 11 taken from the received
    // frame.
    r = response_req(response(P2P_REQ_GO_NEG_CONF, 11));
    ASSERT_EQ(wlan_p2p_build_action_frame(&prot, r), 0u);
    EXPECT_EQ(hexs(frame_of(r)),
              hexs(hexb(pa("02 05") + " " + p2p("1F") + " 00 01 00 00 " + CAP + " 00 " + OPCH_11 + " " + LIST_6_11)));
    // A client does not decide the group's channel, so the port is told nothing.
    EXPECT_TRUE(port.group_chans.empty());
    free_req(r);
}

TEST_F(P2pActionTest, InvitationBytes)
{
    wlan_p2p_action_params p{};
    p.type = P2P_REQ_INVITE_REQ;
    auto &q = p.u.invite_req;
    q.dialog_token = 9;
    // go_timeout is left at zero, so the timeout attribute reads 05 02 00 00 0A; the flag byte 1
    // comes back in 12 01 00 01.
    q.client_timeout = 10;
    q.flags = 1;
    q.group_bssid_present = 1;
    std::memcpy(q.group_bssid, "\x02\x00\x00\x00\x00\x04", 6);
    std::memcpy(q.group_id.dev_addr, kDev, 6);
    std::memcpy(q.group_id.ssid, "DIRECT-ab", 9);
    q.group_id.ssid_len = 9;
    wlan_p2p_tx_req *r = built(p);
    r->dialog_token = 9;
    ASSERT_EQ(wlan_p2p_build_action_frame(&prot, r), 0u);
    // 0x56 is 86: 4 bytes of OUI and type, then attributes of 5, 4, 8, 9, 11, 18 and 27 bytes. An
    // invitation lists all own channels, since no peer list is known yet.
    EXPECT_EQ(hexs(frame_of(r)), hexs(hexb(pa("03 09") + " " + p2p("56") + " 05 02 00 00 0A 12 01 00 01 " + OPCH_11 +
                                           " 07 06 00 02 00 00 00 00 04 " + FULLLIST + " " + GROUPID + " " + DEVINFO)));
    // Its own group: the channel it named is the group's.
    EXPECT_EQ(port.group_chans, (std::vector<std::pair<UCHAR, UCHAR>>{{0, 0}, {81, 11}}));
    free_req(r);

    // Answering a re-invocation of the peer's group: the chosen channel
    // (own operating channel, common) is named and becomes the group's.
    port.group_chans.clear();
    wlan_p2p_action_params a = response(P2P_REQ_INVITE_RESP);
    // Without a channel from the peer the choice falls to the own operating channel 11, which is
    // in the intersection of 6 and 11.
    a.u.resp.rx_op_chan_present = 0;
    r = response_req(a);
    r->rx_reinvoke = 1;
    ASSERT_EQ(wlan_p2p_build_action_frame(&prot, r), 0u);
    EXPECT_EQ(hexs(frame_of(r)),
              hexs(hexb(pa("04 05") + " " + p2p("1F") + " 00 01 00 00 05 02 00 0A 00 " + OPCH_11 + " " + LIST_6_11)));
    EXPECT_EQ(port.group_chans, (std::vector<std::pair<UCHAR, UCHAR>>{{81, 11}}));
    free_req(r);
}

TEST_F(P2pActionTest, ConcurrentChannelRule)
{
    // restricted says that the device has to use the running channel; has says that a usable one
    // was found in the list, and chan counts only then. On a single channel the first running vap
    // decides, so 3 and 11 give restricted without a channel. With multi-channel operation one
    // running channel only suggests, while two different ones restrict to the first that is
    // listed, here 11.
    struct row {
        const char *name;
        std::vector<UCHAR> running;
        bool multi;
        int restricted, has;
        UCHAR chan;
    } rows[] = {
        {"nothing running", {}, false, 0, 0, 0},
        {"single channel, on a listed channel", {6}, false, 1, 1, 6},
        {"single channel, on an unlisted channel", {3}, false, 1, 0, 0},
        {"multi channel, one listed", {6}, true, 0, 1, 6},
        {"multi channel, one unlisted", {3}, true, 0, 0, 0},
        {"multi channel, two: the first listed one", {3, 11}, true, 1, 1, 11},
        {"single channel, two: the first alone counts", {3, 11}, false, 1, 0, 0},
        {"single channel, two on one channel", {6, 6}, false, 1, 1, 6},
        {"multi channel, two on one channel", {6, 6}, true, 0, 1, 6},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<ieee80211vap *> vaps;
        for (UCHAR c : r.running)
            vaps.push_back(running_on(c));
        // Set in each row, also to false, because the rows alternate between the two modes on one
        // device.
        multichannel(r.multi);
        // Left uninitialised on purpose of the check: restricted and has_chan have to be written
        // in each case, also with nothing running. The class and channel are read only when
        // has_chan says so.
        wlan_p2p_concurrent cc;
        wlan_p2p_prot_get_concurrent_channel(&prot, &prot.chan_list, &cc);
        EXPECT_EQ(cc.restricted, r.restricted);
        EXPECT_EQ(cc.has_chan, r.has);
        if (r.has) {
            EXPECT_EQ(cc.chan, r.chan);
            EXPECT_EQ(cc.op_class, 81);
        }
        // The vaps stay attached to the device, so their running flags have to be cleared or they
        // would count in the next row.
        for (ieee80211vap *v : vaps)
            ieee80211_vap_word_and(v->vap_state_flags, ~IEEE80211_VAP_RUNNING);
    }
}

TEST_F(P2pActionTest, GoNegotiationRequestFollowsTheRunningChannel)
{
    // Tied to channel 6: a single-entry list and that Operating Channel.
    running_on(6);
    wlan_p2p_tx_req *r = built(go_neg_req());
    ASSERT_EQ(wlan_p2p_build_action_frame(&prot, r), 0u);
    ieee80211_p2p_parse_result res;
    reparse(r, &res);
    // The parsed list starts at the country string: three bytes of country, class 0x51, one
    // channel, channel 6.
    EXPECT_EQ(hexs(res.channel_list, res.channel_list_len), "58 58 04 51 01 06");
    EXPECT_EQ(res.operating_channel[4], 6);
    ieee80211_p2p_parse_result_free(&res);
    // Completing clears the outstanding request before the second build; the parse result is
    // separate and has been freed on its own.
    wlan_p2p_prot_complete_tx_req(&prot, r, 0);

    // Tied to a channel the list lacks: refused before any frame is built.
    ieee80211_vap_word_and(ic->ic_vaps->vap_next->vap_state_flags, ~IEEE80211_VAP_RUNNING);
    running_on(3);
    r = built(go_neg_req());
    // With 3 running on a single channel the rule gives restricted but no listed channel, so there
    // is nothing that the request could offer.
    EXPECT_EQ(wlan_p2p_build_action_frame(&prot, r), P2P_STATUS_MEDIA_IN_USE);
    // The refusal leaves no trace: no frame length and no signature, so the request can simply be
    // freed.
    EXPECT_EQ(r->frame_len, 0u);
    EXPECT_EQ(r->signature, 0u);
    EXPECT_EQ(wlan_p2p_build_go_neg_req(&prot, r), P2P_STATUS_INVALID_PARAMETER);
    free_req(r);
}

TEST_F(P2pActionTest, ResponseChannelRule)
{
    // Each row runs a response (type 2) or a confirmation (type 3) through the builder and reads
    // the result back. An owner takes the peer's channel if it is common, then its own operating
    // channel, then the first common one: with the peer naming 3 and common channels 1 and 6,
    // neither 3 nor 11 fits and 1 is chosen.
    struct row {
        const char *name;
        ULONG type;
        // rx_op is a small code and not a channel: 0 means that the peer named none, 3 that it
        // named channel 3, and any other value that it named 6.
        ULONG status, rx_valid, will_be_go, rx_op;
        std::initializer_list<UCHAR> peer;
        std::vector<UCHAR> running;
        // A success status is replaced when the negotiation cannot work: 4 for an invalid request,
        // 7 without a usable common channel. A failure already set, such as 5, stays. In the rows
        // that end in a failure the full own list is sent instead of the intersection.
        UCHAR want_status;
        const char *want_list; // channels of class 81
        int want_op;           // -1: no Operating Channel
        bool group_id;
    } rows[] = {
        {"invalid request: status 4, full list, own channel", 2, 0, 0, 1, 1, {6, 11}, {}, 4, "01 06 0B", 11, true},
        {"no common channel: status 7", 2, 0, 1, 0, 1, {2, 3}, {}, 7, "01 06 0B", 11, false},
        {"a failure status the port chose stays", 2, 5, 1, 1, 1, {6, 11}, {}, 5, "01 06 0B", 11, true},
        {"client, nothing preferred: full list, no channel", 2, 0, 1, 0, 1, {6, 11}, {}, 0, "01 06 0B", -1, false},
        {"client, tied to 11: that channel alone", 2, 0, 1, 0, 1, {6, 11}, {11}, 0, "0B", 11, false},
        {"tied to a channel outside the intersection: status 7", 2, 0, 1, 1, 1, {6, 11}, {1}, 7, "01 06 0B", 11,
         true},
        {"owner: the peer's channel when common", 2, 0, 1, 1, 1, {6, 11}, {}, 0, "06 0B", 6, true},
        {"owner: own channel when the peer's is not common", 2, 0, 1, 1, 3, {6, 11}, {}, 0, "06 0B", 11, true},
        {"owner: the first common channel otherwise", 2, 0, 1, 1, 3, {1, 6}, {}, 0, "01 06", 1, true},
        {"confirmation of a client without the response's channel: status 4", 3, 0, 1, 0, 0, {6, 11}, {}, 4,
         "01 06 0B", 11, false},
        {"confirmation of an owner: its channel", 3, 0, 1, 1, 0, {6, 11}, {}, 0, "06 0B", 11, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The vaps of earlier rows are still on the device's list, so all running flags are
        // cleared before this row starts its own.
        for (ieee80211vap *v = ic->ic_vaps; v; v = v->vap_next)
            ieee80211_vap_word_and(v->vap_state_flags, ~IEEE80211_VAP_RUNNING);
        for (UCHAR c : r.running)
            running_on(c);
        wlan_p2p_action_params p = response(r.type, r.rx_op == 3 ? 3 : 6);
        p.u.resp.status = r.status;
        p.u.resp.rx_valid = r.rx_valid;
        p.u.resp.will_be_go = r.will_be_go;
        p.u.resp.rx_op_chan_present = r.rx_op != 0;
        wlan_p2p_tx_req *q = response_req(p, r.peer);
        // The build succeeds in the failure rows too: a refusal is itself a frame that has to
        // reach the peer, with the reason in its Status.
        ASSERT_EQ(wlan_p2p_build_action_frame(&prot, q), 0u);
        ieee80211_p2p_parse_result res;
        reparse(q, &res);
        ASSERT_NE(res.status, nullptr);
        EXPECT_EQ(res.status[0], r.want_status);
        ASSERT_NE(res.channel_list, nullptr);
        // Skips three bytes of country, the class and the channel count, so that only the channel
        // numbers are compared.
        EXPECT_EQ(hexs(res.channel_list + 5, res.channel_list_len - 5), r.want_list);
        if (r.want_op < 0) {
            EXPECT_EQ(res.operating_channel, nullptr);
        } else {
            ASSERT_NE(res.operating_channel, nullptr);
            EXPECT_EQ(res.operating_channel[4], r.want_op);
        }
        // In these rows the Group ID is present exactly when will_be_go is set, also when the
        // status is a failure.
        EXPECT_EQ(res.group_id != nullptr, r.group_id);
        ieee80211_p2p_parse_result_free(&res);
        free_req(q);
    }
}

TEST_F(P2pActionTest, InvitationResponseStatusAdjustment)
{
    // A new group (reinvoke 0) needs a channel from the peer, and it must lie in the intersection
    // and match a channel the device is tied to. A re-invocation passes without one. An invalid
    // request turns status 0 or 1 into 2, while the refusal 5 of a valid one stays. The channel
    // list is present only in the rows that end with status 0.
    struct row {
        const char *name;
        ULONG status, rx_valid, reinvoke;
        UCHAR peer_op; // 0: none
        std::initializer_list<UCHAR> peer;
        std::vector<UCHAR> running;
        UCHAR want;
        bool list;
    } rows[] = {
        {"invalid request", 0, 0, 1, 0, {6, 11}, {}, 2, false},
        {"status 1 of an invalid request", 1, 0, 1, 0, {6, 11}, {}, 2, false},
        {"a refusal stays", 5, 1, 1, 0, {6, 11}, {}, 5, false},
        {"no common channel", 0, 1, 1, 0, {2}, {}, 7, false},
        {"new group on a common channel", 0, 1, 0, 6, {6, 11}, {}, 0, true},
        {"new group on a channel outside the intersection", 0, 1, 0, 1, {6, 11}, {}, 7, false},
        {"new group without a channel", 0, 1, 0, 0, {6, 11}, {}, 7, false},
        {"tied to 6, new group on 6", 0, 1, 0, 6, {6, 11}, {6}, 0, true},
        {"tied to 6, new group on 11", 0, 1, 0, 11, {6, 11}, {6}, 7, false},
        {"tied to 6, new group on an unknown class", 0, 1, 0, 99, {6, 11}, {6}, 2, false},
        {"tied outside the intersection", 0, 1, 1, 0, {6, 11}, {1}, 7, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        for (ieee80211vap *v = ic->ic_vaps; v; v = v->vap_next)
            ieee80211_vap_word_and(v->vap_state_flags, ~IEEE80211_VAP_RUNNING);
        for (UCHAR c : r.running)
            running_on(c);
        // 99 marks an unknown operating class: the channel is then 6 and the class byte is
        // overwritten below. With 0 the field is marked absent, so its contents do not matter.
        wlan_p2p_action_params p = response(P2P_REQ_INVITE_RESP, r.peer_op == 99 ? 6 : r.peer_op);
        p.u.resp.status = r.status;
        p.u.resp.rx_valid = r.rx_valid;
        p.u.resp.rx_op_chan_present = r.peer_op != 0;
        if (r.peer_op == 99)
            p.u.resp.rx_op_chan[3] = 99;
        wlan_p2p_tx_req *q = response_req(p, r.peer);
        q->rx_reinvoke = r.reinvoke;
        // The same in each row, so the differences in status come from the other columns.
        q->rx_own_group = 1;
        ASSERT_EQ(wlan_p2p_build_action_frame(&prot, q), 0u);
        ieee80211_p2p_parse_result res;
        reparse(q, &res);
        // Byte 0 of the parsed Status is its value; the builder has already adjusted it, so it can
        // differ from the status put into the parameters.
        EXPECT_EQ(res.status[0], r.want);
        EXPECT_EQ(res.channel_list != nullptr, r.list);
        ieee80211_p2p_parse_result_free(&res);
        free_req(q);
    }
}

TEST_F(P2pActionTest, FrameAreaBoundsTheOsElements)
{
    // The first two rows sit on the edge: a provision discovery response is 8 bytes of header plus
    // the OS elements, so P2P_FRAME_AREA - 8 fills the area exactly and one byte more is refused.
    // A GO request takes 91 bytes of its own (8, then 2 and 81 for the P2P element), so 2200 gives
    // 2291 bytes, which fit, and 2300 gives 2391, which do not.
    struct row {
        ULONG type;
        ULONG ies;
        ULONG want;
    } rows[] = {
        {P2P_REQ_PROV_DISC_RESP, P2P_FRAME_AREA - 8, 0},
        {P2P_REQ_PROV_DISC_RESP, P2P_FRAME_AREA - 7, P2P_STATUS_INVALID_PARAMETER},
        {P2P_REQ_GO_NEG_REQ, 2200, 0},
        {P2P_REQ_GO_NEG_REQ, 2300, P2P_STATUS_INVALID_PARAMETER},
        {P2P_REQ_GO_NEG_REQ, 60000, P2P_STATUS_INVALID_PARAMETER},
        {P2P_REQ_INVITE_RESP, 2330, P2P_STATUS_INVALID_PARAMETER},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.type) + " with " + std::to_string(r.ies) + " bytes");
        wlan_p2p_action_params p = r.type == P2P_REQ_GO_NEG_REQ ? go_neg_req() : response(r.type);
        wlan_p2p_tx_req *q = r.type == P2P_REQ_GO_NEG_REQ ? built(p, bytes(r.ies, 0xDD)) : request(p, bytes(r.ies, 0xDD));
        // request() leaves the intersection unset, and an empty one would make the response a
        // short refusal. Intersecting the own list with itself keeps all its channels.
        if (r.type == P2P_REQ_INVITE_RESP)
            wlan_p2p_chan_list_intersect(&prot.chan_list, &prot.chan_list, &q->isect);
        EXPECT_EQ(wlan_p2p_build_action_frame(&prot, q), r.want);
        if (r.want == 0)
            EXPECT_EQ(q->frame_len, std::min<ULONG>(P2P_FRAME_AREA, q->frame_len));
        else
            EXPECT_EQ(q->signature, 0u);
        // A request that was built is completed, which also clears any outstanding state before
        // the next row; one that failed was never registered and is only freed.
        if (r.want == 0)
            wlan_p2p_prot_complete_tx_req(&prot, q, 0);
        else
            free_req(q);
    }
}

TEST_F(P2pActionTest, LongDeviceInfoSplitsTheElement)
{
    // 40 types of 8 bytes are 320 bytes, more than the 255 that the length byte of one element can
    // express, so the attribute has to continue in a second element.
    bytes sec(8 * 40);
    for (size_t i = 0; i < sec.size(); ++i)
        sec[i] = static_cast<UCHAR>(i);
    // The protocol object gets a plain pointer into the vector, so sec has to live and keep its
    // storage until the frame is built.
    prot.sec_dev_types = sec.data();
    prot.num_sec_dev_types = 40;
    wlan_p2p_tx_req *r = built(go_neg_req(), hexb(OS_IES));
    ASSERT_EQ(wlan_p2p_build_action_frame(&prot, r), 0u);
    int elements = 0;
    // Steps from element to element by 2 plus the length byte; the loop bound keeps that length
    // byte inside the frame. The OS element also starts with DD but continues with 02, so
    // comparing the third byte with 0x50 leaves it out.
    for (ULONG at = 8; at + 1 < r->frame_len; at += 2 + r->frame[at + 1])
        elements += r->frame[at] == 0xDD && r->frame[at + 2] == 0x50;
    EXPECT_EQ(elements, 2);
    ieee80211_p2p_parse_result res;
    reparse(r, &res);
    EXPECT_EQ(res.num_sec_dev_types, 40);
    // After the primary type come 8 bytes of type and 1 byte of count, hence 9; 39 entries further
    // is the last one, holding 38 to 3F. Finding it there shows that the parser joined the two
    // elements without a gap.
    EXPECT_EQ(hexs(res.pri_dev_type + 9 + 8 * 39, 8), hexs(&sec[8 * 39], 8));
    ieee80211_p2p_parse_result_free(&res);
    wlan_p2p_prot_complete_tx_req(&prot, r, 0);
}

TEST_F(P2pActionTest, BuildFailsAParkedRequestAndUnknownTypes)
{
    wlan_p2p_tx_req *parked = built(go_neg_req());
    // A parked request waits in the protocol object. The next build fails it back to the port
    // first, even though that build itself comes to nothing.
    prot.parked = parked;
    wlan_p2p_action_params p = go_neg_req();
    // No builder exists for type 8, which gives P2P_STATUS_UNSUCCESSFUL and not the
    // invalid-parameter status of a frame that does not fit.
    p.type = 8;
    wlan_p2p_tx_req *r = built(p);
    EXPECT_EQ(wlan_p2p_build_action_frame(&prot, r), P2P_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(prot.parked, nullptr);
    ASSERT_EQ(port.done.size(), 1u);
    EXPECT_EQ(port.done[0].status, P2P_STATUS_UNSUCCESSFUL);
    // The parked request never had a frame built, so there are no sent elements to report.
    EXPECT_TRUE(port.done[0].ies.empty());
    EXPECT_EQ(prot.outstanding, 0);
    // Only r is freed here: the parked request was handed to its completion by the build call.
    free_req(r);
}

TEST_F(P2pActionTest, Recognisers)
{
    // Puts a 24-byte management header, zero except for its first byte, in front of the body,
    // because the recognisers take the whole frame.
    auto frame = [](const std::string &body) {
        bytes f(24, 0);
        f[0] = 0xD0;
        bytes b = hexb(body);
        f.insert(f.end(), b.begin(), b.end());
        return f;
    };
    // The public form needs all eight bytes up to the token, so the row with seven is refused. The
    // other form has no second fixed byte and is complete with seven; there subtype 4 is refused
    // while 0 and 3 are accepted. Subtype and token are compared only where a recogniser said yes.
    struct row {
        const char *body;
        int pub, p2p;
        UCHAR subtype, token;
    } rows[] = {
        {"04 09 50 6F 9A 09 03 2A", 1, 0, 3, 0x2A},
        {"04 09 50 6F 9A 09 03", 0, 0, 0, 0},
        {"04 09 50 6F 9A 0A 03 2A", 0, 0, 0, 0},
        {"04 0A 50 6F 9A 09 03 2A", 0, 0, 0, 0},
        {"7F 50 6F 9A 09 03 11 DD", 0, 1, 3, 0x11},
        {"7F 50 6F 9A 09 00 11", 0, 1, 0, 0x11},
        {"7F 50 6F 9A 09 04 11 DD", 0, 0, 0, 0},
        {"7F 50 6F 9A 09 00", 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.body);
        const bytes f = frame(r.body);
        UCHAR st = 0, tok = 0;
        EXPECT_EQ(ieee80211_p2p_is_public_action(f.data(), static_cast<ULONG>(f.size()), &st, &tok), r.pub);
        if (r.pub) {
            EXPECT_EQ(st, r.subtype);
            EXPECT_EQ(tok, r.token);
        }
        const UCHAR *ies = nullptr;
        // 99 is a start value that no row expects, so a length that was not written would be
        // noticed.
        ULONG ies_len = 99;
        EXPECT_EQ(ieee80211_p2p_is_p2p_action(f.data(), static_cast<ULONG>(f.size()), &st, &ies, &ies_len, &tok), r.p2p);
        if (r.p2p) {
            EXPECT_EQ(st, r.subtype);
            EXPECT_EQ(tok, r.token);
            // 31 is the 24-byte header plus category, three bytes of OUI, type, subtype and token.
            // The row ending in DD thus has one byte of elements, and the seven-byte row has none,
            // with the pointer at the end of the frame.
            EXPECT_EQ(ies, f.data() + 31);
            EXPECT_EQ(ies_len, f.size() - 31);
        }
    }
}

// ---- Receive ----
bytes mk_attr(UCHAR id, const bytes &body)
{
    // The length is stored low byte first: a body of 5 bytes gives the id, 05, 00 and then the
    // body.
    bytes v(3 + body.size());
    v[0] = id;
    v[1] = static_cast<UCHAR>(body.size());
    v[2] = static_cast<UCHAR>(body.size() >> 8);
    std::copy(body.begin(), body.end(), v.begin() + 3);
    return v;
}
bytes mk_ie(std::initializer_list<bytes> attrs)
{
    bytes a;
    for (const bytes &x : attrs)
        a.insert(a.end(), x.begin(), x.end());
    // The element length is a single byte that includes the OUI and type, so the attributes may
    // take at most 251 bytes; beyond that the cast would cut the value. An empty list gives DD 04
    // 50 6F 9A 09.
    const UCHAR head[6] = {0xDD, static_cast<UCHAR>(a.size() + 4), 0x50, 0x6F, 0x9A, 0x09};
    bytes v(sizeof head + a.size());
    std::copy(head, head + sizeof head, v.begin());
    std::copy(a.begin(), a.end(), v.begin() + sizeof head);
    return v;
}
bytes pa_body(UCHAR subtype, UCHAR token, const bytes &elements)
{
    // Eight header bytes without a MAC header. The elements are appended unchecked, so a test can
    // pass malformed ones or none.
    const UCHAR head[8] = {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, subtype, token};
    bytes v(sizeof head + elements.size());
    std::copy(head, head + sizeof head, v.begin());
    std::copy(elements.begin(), elements.end(), v.begin() + sizeof head);
    return v;
}
const bytes A_STATUS0 = mk_attr(0, {0});
// Bit 0 is the tie breaker and the intent sits above it: 0x0F is intent 7 with the tie breaker
// set, 0x1F is intent 15 and 0x20 is intent 16, which is out of range.
const bytes A_INTENT = mk_attr(4, {0x0F});
const bytes A_LISTEN = mk_attr(6, {'X', 'X', 4, 81, 6});
const bytes A_OPCH = mk_attr(17, {'X', 'X', 4, 81, 11});
const bytes A_LIST = mk_attr(11, {'X', 'X', 4, 81, 2, 6, 11});
const bytes A_INTENDED = mk_attr(9, {2, 0, 0, 0, 0, 3});
// The address at the start is that of the peer that sends the frames. The variant below ends in 9
// instead and makes the request invalid, since the Device Info must describe the sender.
const bytes A_DEVINFO = mk_attr(13, {2, 0, 0, 0, 0, 2, 1, 0x88, 0, 1, 0, 0x50, 0xF2, 4, 0, 1, 0, 0x10, 0x11, 0, 1, 'q'});
const bytes A_DEVINFO_OTHER = mk_attr(13, {2, 0, 0, 0, 0, 9, 1, 0x88, 0, 1, 0, 0x50, 0xF2, 4, 0, 1, 0, 0x10, 0x11, 0, 0});
const bytes A_FLAGS_REINVOKE = mk_attr(18, {1});
const bytes A_FLAGS_NEW = mk_attr(18, {0});
// The Group ID body is a six-byte device address followed by the SSID. Here the address is the
// peer's; in the next one it is the device's own, which marks the group as its own.
const bytes A_GROUP_PEER = mk_attr(15, {2, 0, 0, 0, 0, 2, 'D', 'I', 'R', 'E', 'C', 'T', '-', 'z'});
const bytes A_GROUP_OWN = mk_attr(15, {2, 0, 0, 0, 0, 1, 'D', 'I', 'R', 'E', 'C', 'T', '-', 'o'});

TEST_F(P2pActionTest, ReceiveValidityTable)
{
    // Two outcomes are kept apart. A frame whose attributes do not parse is dropped, while one
    // that parses but lacks something or has a bad value still reaches the port with valid 0, so
    // that it can be answered. A GO response with a failure status needs nothing else, whereas
    // status 0 requires the intent, list and address to be in order.
    struct row {
        const char *name;
        UCHAR subtype;
        bytes elements;
        int indicated; // 0: dropped
        ULONG kind, valid;
    } rows[] = {
        {"GO request, complete", 0, mk_ie({A_INTENT, A_LISTEN, A_OPCH, A_LIST, A_INTENDED, A_DEVINFO}), 1, 1, 1},
        {"GO request, intent 16", 0, mk_ie({mk_attr(4, {0x20}), A_LISTEN, A_OPCH, A_LIST, A_INTENDED, A_DEVINFO}), 1, 1, 0},
        {"GO request, intent 15 with tie breaker", 0,
         mk_ie({mk_attr(4, {0x1F}), A_LISTEN, A_OPCH, A_LIST, A_INTENDED, A_DEVINFO}), 1, 1, 1},
        {"GO request, no intent", 0, mk_ie({A_LISTEN, A_OPCH, A_LIST, A_INTENDED, A_DEVINFO}), 1, 1, 1},
        {"GO request, no listen channel", 0, mk_ie({A_INTENT, A_OPCH, A_LIST, A_INTENDED, A_DEVINFO}), 1, 1, 0},
        {"GO request, no operating channel", 0, mk_ie({A_INTENT, A_LISTEN, A_LIST, A_INTENDED, A_DEVINFO}), 1, 1, 0},
        {"GO request, no channel list", 0, mk_ie({A_INTENT, A_LISTEN, A_OPCH, A_INTENDED, A_DEVINFO}), 1, 1, 0},
        {"GO request, no intended address", 0, mk_ie({A_INTENT, A_LISTEN, A_OPCH, A_LIST, A_DEVINFO}), 1, 1, 0},
        {"GO request, no device info", 0, mk_ie({A_INTENT, A_LISTEN, A_OPCH, A_LIST, A_INTENDED}), 1, 1, 0},
        {"GO request, device info of another", 0,
         mk_ie({A_INTENT, A_LISTEN, A_OPCH, A_LIST, A_INTENDED, A_DEVINFO_OTHER}), 1, 1, 0},
        {"GO request, status 1", 0, mk_ie({mk_attr(0, {1}), A_INTENT, A_LISTEN, A_OPCH, A_LIST, A_INTENDED, A_DEVINFO}), 1,
         1, 0},
        {"GO request, bad channel list", 0,
         mk_ie({A_INTENT, A_LISTEN, A_OPCH, mk_attr(11, {'X', 'X', 4, 81, 5, 6}), A_INTENDED, A_DEVINFO}), 1, 1, 0},
        {"GO request that does not parse", 0, mk_ie({mk_attr(12, {1})}), 0, 0, 0},
        {"GO request, short listen channel", 0, mk_ie({mk_attr(6, {'X', 'X'}), A_OPCH, A_LIST, A_INTENDED, A_DEVINFO}), 0,
         0, 0},
        {"GO response, status 3 alone", 1, mk_ie({mk_attr(0, {3})}), 1, 2, 1},
        {"GO response, status 0 complete", 1, mk_ie({A_STATUS0, A_INTENT, A_LIST, A_INTENDED}), 1, 2, 1},
        {"GO response, status 0 without intended address", 1, mk_ie({A_STATUS0, A_INTENT, A_LIST}), 1, 2, 0},
        {"GO response, status 0 with intent 16", 1, mk_ie({A_STATUS0, mk_attr(4, {0x21}), A_LIST, A_INTENDED}), 1, 2, 0},
        {"GO response, no status", 1, mk_ie({A_INTENT, A_LIST, A_INTENDED}), 1, 2, 0},
        {"invitation, re-invoke", 3, mk_ie({A_FLAGS_REINVOKE, A_GROUP_PEER, A_LIST}), 1, 6, 1},
        {"invitation without flags", 3, mk_ie({A_GROUP_PEER, A_LIST, A_OPCH}), 1, 6, 0},
        {"invitation without group", 3, mk_ie({A_FLAGS_REINVOKE, A_LIST}), 1, 6, 0},
        {"invitation without list", 3, mk_ie({A_FLAGS_REINVOKE, A_GROUP_PEER}), 1, 6, 0},
        {"new group without operating channel", 3, mk_ie({A_FLAGS_NEW, A_GROUP_PEER, A_LIST}), 1, 6, 0},
        {"new group with operating channel", 3, mk_ie({A_FLAGS_NEW, A_GROUP_PEER, A_LIST, A_OPCH}), 1, 6, 1},
        {"provision discovery request", 7, mk_ie({}), 1, 4, 1},
        {"provision discovery request without elements", 7, {}, 1, 4, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        port.rx.clear();
        receive(pa_body(r.subtype, 0x21, r.elements));
        // Fatal, because port.rx[0] is read below and would not exist if the frame had been
        // dropped by mistake.
        ASSERT_EQ(port.rx.size(), static_cast<size_t>(r.indicated));
        if (!r.indicated)
            continue;
        const p2p_port_rec::received &x = port.rx[0];
        EXPECT_EQ(x.frame_kind, r.kind);
        EXPECT_TRUE(x.has_record);
        EXPECT_EQ(x.valid, r.valid);
        EXPECT_EQ(x.token, 0x21);
        // The port gets the elements exactly as they arrived, also for an invalid frame.
        EXPECT_EQ(x.ies, r.elements);
        EXPECT_EQ(std::memcmp(x.ta, kPeer, 6), 0);
    }
}

TEST_F(P2pActionTest, ReceivedRecordsCarryTheirDetails)
{
    // A GO request: intent kept, channel list parsed and usable by country.
    receive(pa_body(0, 1, mk_ie({A_INTENT, A_LISTEN, A_OPCH, A_LIST, A_INTENDED, A_DEVINFO})));
    // The third country byte is a space here, and class 12 is then a regional class with a meaning
    // only inside its country. The list is usable when the country matches the device's XX, and
    // not for YY in the next frame.
    receive(pa_body(0, 2, mk_ie({A_INTENT, A_LISTEN, A_OPCH, mk_attr(11, {'X', 'X', ' ', 12, 1, 6}), A_INTENDED, A_DEVINFO})));
    receive(pa_body(0, 3, mk_ie({A_INTENT, A_LISTEN, A_OPCH, mk_attr(11, {'Y', 'Y', ' ', 12, 1, 6}), A_INTENDED, A_DEVINFO})));
    ASSERT_EQ(port.rx.size(), 3u);
    EXPECT_EQ(port.rx[0].go_intent, 0x0F);
    EXPECT_EQ(port.rx[0].usable, 1u);
    ASSERT_EQ(port.rx[0].list.count, 1u);
    // One class entry with the two channels 6 and 11.
    EXPECT_EQ(port.rx[0].list.entry[0].count, 2);
    EXPECT_EQ(port.rx[1].usable, 1u) << "regional classes of the same country";
    EXPECT_EQ(port.rx[2].usable, 0u) << "regional classes of another country";
    // GO Negotiation and Invitation Requests clear the group channel first.
    EXPECT_EQ(port.group_chans.size(), 3u);

    // Invitation to a foreign new group: its channel is remembered under its SSID.
    port.rx.clear();
    // The third address differs from the sender here, so the check on a3 can tell which of the two
    // was recorded.
    receive(pa_body(3, 4, mk_ie({A_FLAGS_NEW, A_GROUP_PEER, A_LIST, A_OPCH})), kPeer, kIntended);
    ASSERT_EQ(port.rx.size(), 1u);
    EXPECT_EQ(port.rx[0].reinvoke, 0u);
    EXPECT_EQ(port.rx[0].own_group, 0u);
    EXPECT_EQ(std::memcmp(port.rx[0].a3, kIntended, 6), 0);
    // 2462 MHz is channel 11, the one in A_OPCH: 2407 + 5 * 11.
    EXPECT_EQ(prot.group_chan[0].freq, 2462u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(prot.group_chan[0].ssid), prot.group_chan[0].ssid_len), "DIRECT-z");
    // Its own group is not remembered.
    receive(pa_body(3, 5, mk_ie({A_FLAGS_REINVOKE, A_GROUP_OWN, A_LIST, A_OPCH})));
    // Index 1, because the list was not cleared after the invitation before it.
    EXPECT_EQ(port.rx[1].own_group, 1u);
    EXPECT_EQ(port.rx[1].reinvoke, 1u);
    // The remembered group stays in entry 0, and entry 1 is still unused.
    EXPECT_EQ(prot.group_chan[1].keys, 0u) << "a second group was remembered";
}

TEST_F(P2pActionTest, FramesNobodyAnswersReachThePortWithTheirElements)
{
    // These frames end an exchange, so no record for an answer is made and the status is given to
    // the port directly. The third address is passed on for the two responses but is all zeros for
    // a confirmation.
    struct row {
        const char *name;
        UCHAR subtype;
        bytes elements;
        ULONG kind;
        UCHAR status;
        bool a3;
    } rows[] = {
        {"confirmation", 2, mk_ie({mk_attr(0, {2})}), 3, 2, false},
        // Nothing is read through the missing Status: the port sees a failure.
        {"confirmation without status", 2, mk_ie({A_OPCH}), 3, 4, false},
        {"invitation response", 4, mk_ie({mk_attr(0, {0})}), 7, 0, true},
        {"provision discovery response", 8, {0xDD, 0x04, 0x02, 0x5A, 0x11, 0x01}, 5, 0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        port.rx.clear();
        receive(pa_body(r.subtype, 0x31, r.elements), kPeer, kIntended);
        ASSERT_EQ(port.rx.size(), 1u);
        const p2p_port_rec::received &x = port.rx[0];
        EXPECT_EQ(x.frame_kind, r.kind);
        EXPECT_FALSE(x.has_record);
        EXPECT_EQ(x.status, r.status);
        EXPECT_EQ(x.token, 0x31);
        EXPECT_EQ(x.ies, r.elements);
        // The temporary vector lives until the end of the full expression, long enough for memcmp
        // to read its six zero bytes.
        EXPECT_EQ(std::memcmp(x.a3, r.a3 ? kIntended : bytes(6, 0).data(), 6), 0);
    }
    // One that does not parse is dropped.
    port.rx.clear();
    // Two bytes are too few for a Group ID, which starts with a six-byte address.
    receive(pa_body(4, 1, mk_ie({mk_attr(15, {1, 2})})));
    EXPECT_TRUE(port.rx.empty());
}

// With the status report on, a received GO Negotiation Response of status 0
// reaches the port as status 1: in the elements it hands up and in the
// record it reads.
TEST_F(P2pActionTest, StatusReportRewritesAReceivedSuccess)
{
    const bytes els = mk_ie({A_STATUS0, A_INTENT, A_LIST, A_INTENDED});
    // Received before the switch is turned on, as the reference: the same elements must come
    // through unchanged.
    receive(pa_body(1, 1, els));
    ic->ic_p2p_status_report = 1;
    receive(pa_body(1, 2, els));
    // A failure status is not rewritten, even with the report on; only success is replaced.
    receive(pa_body(1, 3, mk_ie({mk_attr(0, {5})})));
    ASSERT_EQ(port.rx.size(), 3u);
    // Offset 9 is the status value: 6 bytes of element header, then 3 of attribute id and length.
    EXPECT_EQ(port.rx[0].ies[9], 0);
    EXPECT_EQ(port.rx[0].record_status, 0);
    EXPECT_EQ(port.rx[1].ies[9], 1);
    EXPECT_EQ(port.rx[1].record_status, 1) << "the record and its elements disagree";
    // Validity is judged on the frame as a success with all its attributes; the rewritten status
    // does not make it invalid.
    EXPECT_EQ(port.rx[1].valid, 1u);
    EXPECT_EQ(port.rx[2].ies[9], 5);
    EXPECT_EQ(port.rx[2].record_status, 5);
}

TEST_F(P2pActionTest, ShortAndForeignFramesAreIgnored)
{
    // A complete frame that would be accepted as it stands, so the rows that cut it short fail
    // because of the missing bytes alone.
    const bytes valid = pa_body(7, 1, mk_ie({}));
    struct row {
        const char *name;
        bytes body;
    } rows[] = {
        {"six bytes", bytes(valid.begin(), valid.begin() + 6)},
        {"seven bytes: no dialog token", bytes(valid.begin(), valid.begin() + 7)},
        {"another OUI", {0x04, 0x09, 0x50, 0x6F, 0x9B, 0x09, 7, 1}},
        {"another OUI type", {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x0A, 7, 1}},
        {"unknown subtype", pa_body(9, 1, {})},
        {"device discoverability response", pa_body(6, 1, mk_ie({A_STATUS0}))},
        {"device discoverability request while disabled", pa_body(5, 1, mk_ie({mk_attr(3, {2, 0, 0, 0, 0, 9})}))},
        {"GAS request while disabled", {0x04, 0x0A, 0x07, 0x6C, 0x02, 0x00, 0x00, 0x00, 0x00}},
        {"another public action", {0x04, 0x0C, 0x07, 0, 0, 0, 0}},
        {"a P2P action frame", {0x7F, 0x09, 0x50, 0x6F, 0x9A, 0x09, 7, 1}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        receive(r.body);
        // The record is not cleared between rows, so a frame let through by one row would fail all
        // the later ones too.
        EXPECT_TRUE(port.rx.empty());
    }
    // Enabled, the answers are refused here (no channel): their frames are
    // freed all the same.
    ic->ic_p2p_enabled = 1;
    receive(pa_body(5, 1, mk_ie({mk_attr(3, {2, 0, 0, 0, 0, 9})})));
    // The same request without the attribute naming a device: it must be handled without that
    // attribute and still not reach the port.
    receive(pa_body(5, 1, mk_ie({})));
    receive({0x04, 0x0A, 0x07, 0x6C, 0x02, 0x00, 0x00, 0x00, 0x00});
    EXPECT_TRUE(port.rx.empty());
}

} // namespace
