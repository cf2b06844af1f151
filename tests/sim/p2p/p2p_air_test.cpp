// The driver's Wi-Fi Direct frames against the scripted P2P device on the
// simulated air: every frame type goes both ways through the whole stack
// (USB, the simulated firmware, the air), each side decoding the other's
// with its own codec; the firmware reports a frame acknowledged only when
// the device is tuned to the adapter's channel; a capture of the air reads
// cleanly in a packet analyser when one is installed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include "sim/sim_p2p_peer.h"
#include "sim/sim_pcap_air.h"
#include "tests/umac/join/join_fixture.h"
#include "tests/umac/p2p/p2p_port_rec.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_mgmt.h"

namespace {

using bytes = std::vector<UCHAR>;

// What the adapter heard in probe responses from P2P devices, parsed with
// the driver's codec.
struct probe_seen {
    // Device address taken from the P2P element, not from the 802.11 header. The two fields below
    // stay empty and 0 when the full parse of the elements fails.
    UCHAR addr[6];
    std::string name;
    USHORT wps_config;
    UCHAR split; // P2P elements the response used
};

// Fixture on a joined station: sim_p2p_peer plays the device, prot is the driver object under
// test, and port records what prot reports. Tests send through send(), and received frames arrive
// through port_filter() on the way up from the adapter. port.lock guards the records in port and
// also actions_heard and probes, so read them under it or through the copying helpers.
class P2pAirTest : public JoinTest {
protected:
    void SetUp() override
    {
        JoinTest::SetUp();
        if (HasFatalFailure())
            return;
        // The join has to come first: the channel it settles on becomes the device's listen and
        // operating channel and the one prot uses.
        ASSERT_TRUE(connect());
        ic = s.vap->vap_ic;
        ASSERT_NE(ic->ic_curchan, nullptr);
        freq = ic->ic_curchan->chan_freq;
        chan = ic->ic_curchan->chan_ieee;
        sim_p2p_peer_config c;
        c.freq = freq;
        c.listen_chan = chan;
        c.op_chan = chan;
        peer_cfg = c;
        peer = sim_p2p_peer_create(s.air, c);

        // Clearing comes before any field is set, so whatever the lines below leave out is zero.
        std::memset(static_cast<void *>(&device), 0, sizeof device);
        device.vap = s.vap;
        std::memset(static_cast<void *>(&prot), 0, sizeof prot);
        prot.os = ic->ic_osdev;
        prot.device = &device;
        prot.vap = s.vap;
        prot.ic = ic;
        // Must follow the memset of prot, which would otherwise wipe the initialised lock.
        qfw_os_spinlock_init(&prot.lock);
        prot.cb = &p2p_port_rec::cb;
        prot.cb_ctx = &port;
        // Copies three bytes and leaves out the literal's terminator; the country field is a fixed
        // three-byte string, not a C string.
        std::memcpy(prot.country, "XX\x04", 3);
        prot.listen_class = 81;
        prot.listen_chan = chan;
        prot.op_class = 81;
        prot.op_chan = chan;
        // The adapter's own list has three channels, more than the joined one, so the tests can
        // tell that a frame offers just the running channel.
        for (UCHAR ch : {1, 6, 11})
            wlan_p2p_chan_list_add(&prot.chan_list, 81, ch);
        std::memcpy(prot.dev_name, "wyn-p2p", 7);
        prot.dev_name_len = 7;
        // Comes back as the first byte of the Capability attribute, which the provision discovery
        // test compares with 0x25.
        prot.dev_cap = 0x25;
        prot.config_methods = 0x0188;
        static const UCHAR pri[8] = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
        std::memcpy(prot.pri_dev_type, pri, 8);
        ic->ic_p2p_enabled = 1;
        // Set before the filter is registered, because port_filter() is static and finds the
        // fixture through this pointer.
        self() = this;
        // The P2P device's filter stands in front of the station's: the
        // device's frames never reach the station's handling of its BSS.
        if (s.vap->vap_os_events)
            events = *s.vap->vap_os_events;
        // The old entry is saved before the slot is overwritten. It stays null when the vap had no
        // table, and port_filter() then returns 0 for frames that are not the device's. Copying
        // the whole table keeps the other slots working.
        station_filter = reinterpret_cast<wlan_port_rx_filter_fn>(events.slots[1]);
        events.slots[1] = reinterpret_cast<PVOID>(&P2pAirTest::port_filter);
        wlan_vap_register_event_handlers(s.vap, &events);
    }
    void TearDown() override
    {
        // peer is null when SetUp() gave up early. The violations are read before the destroy
        // call, which ends the life of the object holding them.
        if (peer) {
            for (const std::string &v : sim_p2p_peer_violations(peer))
                ADD_FAILURE() << "the P2P device decoded a malformed frame: " << v;
            sim_p2p_peer_destroy(peer);
        }
        // The filter and the protocol object serve until the adapter has halted.
        JoinTest::TearDown();
        // With null here, a call to port_filter() returns 0 instead of reaching a destroyed
        // fixture.
        self() = nullptr;
    }
    static P2pAirTest *&self()
    {
        static P2pAirTest *t = nullptr;
        return t;
    }

    // The P2P device's receive filter: public action frames go to the
    // protocol object's receive path, P2P probe responses are parsed.
    static int port_filter(PVOID port, wbuf *frame, ULONG type, ULONG subtype, const ieee80211_rx_status *rs)
    {
        P2pAirTest *t = self();
        const UCHAR *f = wbuf_header(frame);
        const ULONG len = wbuf_get_pktlen(frame);
        // Matches on address 2, bytes 10 to 15 of the header; the 24-byte minimum keeps that read
        // inside the frame. Probe responses from the device return 1 even when filter() returns 0.
        // Its other management frames get filter()'s answer and are not offered to station_filter.
        if (t && type == IEEE80211_FC0_TYPE_MGT && len >= 24 &&
            std::memcmp(f + 10, t->peer_cfg.addr.data(), 6) == 0)
            return filter(f, len, subtype) || subtype == 0x50;
        return t && t->station_filter ? t->station_filter(port, frame, type, subtype, rs) : 0;
    }
    static int filter(const UCHAR *f, ULONG len, ULONG subtype)
    {
        P2pAirTest *t = self();
        // Category 4, public action, is the first body byte after the 24-byte header. A length of
        // 26 guarantees that both the category and the action byte exist.
        if (subtype == 0xD0 && len >= 26 && f[24] == 4) {
            wlan_p2p_dev_event ev{7, f, len, t->freq};
            // Called without port.lock held: std::mutex is not recursive, so a port callback
            // taking it from in here would deadlock. The frame joins actions_heard only after this
            // returns, so a record in port can be visible slightly earlier than the matching entry
            // there.
            wlan_p2p_recv_action_frame(&t->prot, &ev, f + 24, len - 24);
            std::lock_guard<std::mutex> g(t->port.lock);
            t->actions_heard.push_back(bytes(f + 24, f + len));
            return 1;
        }
        // Elements start at 36: the 24-byte header, then 12 fixed bytes of timestamp, beacon
        // interval and capability.
        if (subtype == 0x50 && len > 36) {
            probe_seen p{};
            const UCHAR *ies = f + 36;
            const ULONG n = len - 36;
            // A response without a P2P device address is not recorded, so a test waiting on probes
            // keeps waiting for one that has it.
            if (ieee80211_p2p_get_device_addr_from_frame(t->ic, ies, n, 0x50, t->ic->ic_osdev, p.addr) != 1)
                return 0;
            ieee80211_p2p_parse_result r{};
            // A result of 0 means r holds parsed data that must be freed. The name is copied into
            // a std::string first, so it outlives r.
            if (ieee80211_p2p_parse_ies(t->ic->ic_osdev, t->ic, ies, n, &r) == 0) {
                p.name = r.device_name;
                p.wps_config = r.wps_config_methods;
                ieee80211_p2p_parse_result_free(&r);
            }
            // Walks the elements by their length byte: one of length 20 at offset 0 puts the next
            // at 22. The step is at least 2, so a zero length cannot stall the loop, and the bound
            // keeps the type byte at offset 5 readable.
            for (ULONG at = 0; at + 6 <= n; at += 2 + ies[at + 1])
                p.split += ies[at] == 0xDD && ies[at + 2] == 0x50 && ies[at + 3] == 0x6F && ies[at + 5] == 9;
            std::lock_guard<std::mutex> g(t->port.lock);
            t->probes.push_back(p);
        }
        return 0;
    }

    // Puts another device in the first one's place.
    void replace_peer(const sim_p2p_peer_config &c)
    {
        // port_filter() recognises the device by the address in peer_cfg, so the configuration has
        // to change together with the device. The new device starts with an empty list of heard
        // frames, and wait_peer() counts from zero again.
        sim_p2p_peer_destroy(peer);
        peer_cfg = c;
        peer = sim_p2p_peer_create(s.air, c);
    }
    // Points into peer_cfg, so fetch it again after replace_peer().
    const UCHAR *peer_addr() const { return peer_cfg.addr.data(); }
    const UCHAR *own_addr() const { return s.vap->vap_myaddr; }

    size_t done_count()
    {
        std::lock_guard<std::mutex> g(port.lock);
        return port.done.size();
    }
    size_t rx_count()
    {
        std::lock_guard<std::mutex> g(port.lock);
        return port.rx.size();
    }
    // Returns a copy made under the lock, so the caller can keep it while further frames arrive.
    // at() throws on a missing index; call wait_rx(i + 1) first.
    p2p_port_rec::received rx_at(size_t i)
    {
        std::lock_guard<std::mutex> g(port.lock);
        return port.rx.at(i);
    }
    p2p_port_rec::completion done_at(size_t i)
    {
        std::lock_guard<std::mutex> g(port.lock);
        return port.done.at(i);
    }

    // Builds the request's frame, sends it on the current channel and
    // waits for its completion; its status.
    ::testing::AssertionResult send(wlan_p2p_tx_req *req, ULONG *status)
    {
        // Overrides whatever channel the caller had in mind: a request goes out on the station's
        // running channel.
        req->peer_freq = freq;
        const ULONG built = wlan_p2p_build_action_frame(&prot, req);
        if (built != 0) {
            // The request still belongs to this function when the build fails. Once it is handed
            // to wlan_p2p_prot_send_action() it is neither touched nor freed here.
            OS_MEM_FREE(req);
            return ::testing::AssertionFailure() << "the build failed with " << std::hex << built;
        }
        // Counted before the send, since the completion may arrive before the call returns. The
        // count is also the index of the new record: with two completions so far, this one is
        // done_at(2). That holds as long as one request is outstanding at a time.
        const size_t before = done_count();
        wlan_p2p_prot_send_action(&prot, req);
        if (!wait_for([&] { return done_count() > before; }))
            return ::testing::AssertionFailure() << "the send never completed";
        *status = done_at(before).status;
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult send_acked(wlan_p2p_tx_req *req)
    {
        // Starts as a failure value, so a status that was never filled in cannot pass for an
        // acknowledgement.
        ULONG status = 1;
        ::testing::AssertionResult r = send(req, &status);
        // A failed build or a timeout is passed on with its own message; the status is judged only
        // after a completed send.
        if (r && status != 0)
            return ::testing::AssertionFailure() << "completed with status " << std::hex << status;
        return r;
    }
    wlan_p2p_tx_req *request(const wlan_p2p_action_params &p, UCHAR token, const bytes &ies = {})
    {
        // Without extra elements the pointer may be null and the length is 0. The token and the
        // peer address are not part of the parameters and are set on the request afterwards.
        wlan_p2p_tx_req *r = wlan_p2p_tx_req_alloc(&prot, &p, ies.data(), static_cast<ULONG>(ies.size()));
        EXPECT_NE(r, nullptr);
        if (r) {
            r->dialog_token = token;
            std::memcpy(r->peer, peer_addr(), 6);
        }
        return r;
    }
    // The response request the port makes for a received frame.
    wlan_p2p_tx_req *answer(ULONG type, const p2p_port_rec::received &rx, ULONG status, ULONG will_be_go,
                            const bytes &ies = {})
    {
        wlan_p2p_action_params p{};
        p.type = type;
        p.u.resp.status = status;
        p.u.resp.dialog_token = rx.token;
        // Same coding as in the request: the intent sits above the tie breaker bit, so 0x04 is
        // intent 2 with the bit clear.
        p.u.resp.go_intent = 0x04;
        p.u.resp.go_timeout = 10;
        p.u.resp.client_timeout = 10;
        std::memcpy(p.u.resp.intended_addr, own_addr(), 6);
        p.u.resp.will_be_go = will_be_go;
        // Group ID of a group of ours, filled in whatever will_be_go says.
        std::memcpy(p.u.resp.group_id.dev_addr, own_addr(), 6);
        std::memcpy(p.u.resp.group_id.ssid, "DIRECT-wy", 9);
        p.u.resp.group_id.ssid_len = 9;
        // What the receive path found in the frame goes back down with the answer, so the builder
        // works from the same findings.
        p.u.resp.rx_valid = rx.valid;
        p.u.resp.rx_op_chan_present = rx.has_op;
        std::memcpy(p.u.resp.rx_op_chan, rx.op, 5);
        wlan_p2p_tx_req *r = request(p, rx.token, ies);
        // A usable peer channel list is stored along with its intersection with our own list.
        // Without one, these fields stay as the allocation left them.
        if (r && rx.usable) {
            r->rx_list_usable = 1;
            r->rx_list = rx.list;
            std::memcpy(r->rx_country, "XX\x04", 3);
            wlan_p2p_chan_list_intersect(&prot.chan_list, &rx.list, &r->isect);
        }
        if (r) {
            r->rx_reinvoke = rx.reinvoke;
            r->rx_own_group = rx.own_group;
        }
        return r;
    }

    // n is the total since this device was created, not the number of new frames: the second frame
    // of a test is awaited with 2. wait_rx() counts the same way over the fixture's life.
    bool wait_peer(size_t n) { return wait_for([&] { return sim_p2p_peer_heard_count(peer) >= n; }); }
    bool wait_rx(size_t n) { return wait_for([&] { return rx_count() >= n; }); }
    // Gives the newest frame at the time of the call, or an empty record when nothing was heard.
    // Wait with wait_peer() first.
    sim_p2p_heard peer_last()
    {
        std::vector<sim_p2p_heard> h = sim_p2p_peer_heard(peer);
        return h.empty() ? sim_p2p_heard{} : h.back();
    }

    // intent is the raw attribute byte: the value shifted left by one, with the tie breaker in bit
    // 0.
    wlan_p2p_action_params go_neg_req(UCHAR intent)
    {
        wlan_p2p_action_params p{};
        p.type = P2P_REQ_GO_NEG_REQ;
        p.u.go_neg_req.go_intent = intent;
        p.u.go_neg_req.go_timeout = 10;
        p.u.go_neg_req.client_timeout = 20;
        std::memcpy(p.u.go_neg_req.intended_addr, own_addr(), 6);
        return p;
    }

    ieee80211com *ic = nullptr;
    USHORT freq = 0;
    UCHAR chan = 0;
    sim_p2p_peer_config peer_cfg;
    // Owned by the fixture; replace_peer() and TearDown() destroy it.
    sim_p2p_peer *peer = nullptr;
    wlan_p2p_device device;
    wlan_p2p_prot prot;
    p2p_port_rec port;
    // Public action bodies from the category byte on, so [1] is the action. Unlike port.rx it also
    // holds GAS frames.
    std::vector<bytes> actions_heard;
    std::vector<probe_seen> probes;
    wlan_event_handler_table events{};
    wlan_port_rx_filter_fn station_filter = nullptr;
};

TEST_F(P2pAirTest, GoNegotiationStartedByTheDriver)
{
    // Our intent 3 against the device's 7: the device owns the group.
    ASSERT_TRUE(send_acked(request(go_neg_req(3 << 1 | 1), 0x41)));
    ASSERT_TRUE(wait_peer(1));
    const sim_p2p_heard req = peer_last();
    ASSERT_EQ(req.msg.subtype, SIM_P2P_GO_NEG_REQ) << req.line;
    EXPECT_EQ(req.msg.token, 0x41);
    // 3 shifted left gives 6, and the tie breaker bit makes it 0x07; the byte must reach the
    // device unchanged.
    EXPECT_EQ(req.msg.get(SIM_P2P_GO_INTENT)->body, (sim_bytes{0x07}));
    ASSERT_TRUE(req.has_dev);
    EXPECT_EQ(req.dev.name, "wyn-p2p");
    EXPECT_EQ(req.dev.config_methods, 0x0188);
    // The station's running channel is the only one offered.
    ASSERT_EQ(req.chans.size(), 1u);
    EXPECT_EQ(req.chans[0].chans, (sim_bytes{chan}));
    // The attribute body is three country bytes, the operating class, then the channel at index 4.
    EXPECT_EQ(req.msg.get(SIM_P2P_OPERATING_CHANNEL)->body[4], chan);

    // The device's answer, through the driver's receive path.
    ASSERT_TRUE(wait_rx(1));
    const p2p_port_rec::received resp = rx_at(0);
    EXPECT_EQ(resp.frame_kind, P2P_REQ_GO_NEG_RESP);
    EXPECT_EQ(resp.token, 0x41);
    EXPECT_EQ(resp.valid, 1u);
    EXPECT_EQ(resp.usable, 1u);
    // The device's intent 7 without the tie breaker bit, 14 as a byte.
    EXPECT_EQ(resp.go_intent, 7 << 1);
    ASSERT_TRUE(resp.has_op);
    EXPECT_EQ(resp.op[4], chan);

    // Our confirmation; the device confirms it heard status 0 on its channel.
    ASSERT_TRUE(send_acked(answer(P2P_REQ_GO_NEG_CONF, resp, 0, 0)));
    // Two, because the request that opened the exchange still counts.
    ASSERT_TRUE(wait_peer(2));
    const sim_p2p_heard conf = peer_last();
    EXPECT_EQ(conf.msg.subtype, SIM_P2P_GO_NEG_CONF) << conf.line;
    EXPECT_EQ(conf.status, 0);
    EXPECT_EQ(conf.msg.get(SIM_P2P_OPERATING_CHANNEL)->body[4], chan);
    EXPECT_EQ(conf.freq, freq);
}

TEST_F(P2pAirTest, GoNegotiationStartedByTheDevice)
{
    // A device whose attributes span its vendor elements.
    sim_p2p_peer_config c = peer_cfg;
    // Small elements cut in the middle of attributes: the driver can read the request only if it
    // joins the pieces before parsing.
    c.split_mid_attribute = true;
    c.chunk = 23;
    replace_peer(c);
    sim_p2p_peer_send_request(peer, SIM_P2P_GO_NEG_REQ, own_addr(), 0x33);
    ASSERT_TRUE(wait_rx(1));
    const p2p_port_rec::received req = rx_at(0);
    EXPECT_EQ(req.frame_kind, P2P_REQ_GO_NEG_REQ);
    EXPECT_EQ(req.valid, 1u) << "the device's request lacks nothing";
    EXPECT_EQ(req.usable, 1u);
    EXPECT_EQ(req.go_intent, 7 << 1);
    EXPECT_EQ(std::memcmp(req.ta, peer_addr(), 6), 0);
    // The device's elements came split over several vendor elements.
    int p2p_elements = 0;
    for (size_t at = 0; at + 6 <= req.ies.size(); at += 2 + req.ies[at + 1])
        p2p_elements += req.ies[at] == 0xDD && req.ies[at + 2] == 0x50 && req.ies[at + 5] == 9;
    EXPECT_GE(p2p_elements, 2);

    // We answer as group owner; the device confirms.
    ASSERT_TRUE(send_acked(answer(P2P_REQ_GO_NEG_RESP, req, 0, 1)));
    // The replacement device has heard nothing yet and its own request does not count, so our
    // response is frame number one.
    ASSERT_TRUE(wait_peer(1));
    const sim_p2p_heard resp = peer_last();
    ASSERT_EQ(resp.msg.subtype, SIM_P2P_GO_NEG_RESP) << resp.line;
    EXPECT_EQ(resp.status, 0);
    EXPECT_EQ(resp.msg.token, 0x33);
    // The answer was made with will_be_go set to 1, so the response has to name the group.
    ASSERT_NE(resp.msg.get(SIM_P2P_GROUP_ID), nullptr);
    EXPECT_EQ(resp.msg.get(SIM_P2P_OPERATING_CHANNEL)->body[4], chan);
    ASSERT_TRUE(wait_rx(2));
    const p2p_port_rec::received conf = rx_at(1);
    EXPECT_EQ(conf.frame_kind, P2P_REQ_GO_NEG_CONF);
    EXPECT_EQ(conf.status, 0);
    EXPECT_EQ(conf.token, 0x33);
}

TEST_F(P2pAirTest, InvitationBothWays)
{
    // We invite the device into a new group of ours on our channel.
    wlan_p2p_action_params p{};
    p.type = P2P_REQ_INVITE_REQ;
    auto &q = p.u.invite_req;
    q.client_timeout = 10;
    q.op_chan_present = 1;
    q.op_class = 81;
    q.op_chan = chan;
    std::memcpy(q.group_id.dev_addr, own_addr(), 6);
    std::memcpy(q.group_id.ssid, "DIRECT-wy", 9);
    q.group_id.ssid_len = 9;
    ASSERT_TRUE(send_acked(request(p, 0x51)));
    ASSERT_TRUE(wait_peer(1));
    const sim_p2p_heard inv = peer_last();
    ASSERT_EQ(inv.msg.subtype, SIM_P2P_INVITE_REQ) << inv.line;
    // The parameters were zeroed and no flag was set, hence a new group and not a persistent one
    // called up again.
    EXPECT_EQ(inv.msg.get(SIM_P2P_INVITATION_FLAGS)->body, (sim_bytes{0}));
    ASSERT_TRUE(wait_rx(1));
    const p2p_port_rec::received ans = rx_at(0);
    EXPECT_EQ(ans.frame_kind, P2P_REQ_INVITE_RESP);
    EXPECT_EQ(ans.token, 0x51);
    EXPECT_EQ(std::memcmp(ans.a3, peer_addr(), 6), 0);

    // The device invites us into its group; we accept.
    sim_p2p_peer_send_request(peer, SIM_P2P_INVITE_REQ, own_addr(), 0x52);
    ASSERT_TRUE(wait_rx(2));
    const p2p_port_rec::received req = rx_at(1);
    EXPECT_EQ(req.frame_kind, P2P_REQ_INVITE_REQ);
    EXPECT_EQ(req.valid, 1u);
    EXPECT_EQ(req.reinvoke, 0u);
    EXPECT_EQ(req.own_group, 0u);
    ASSERT_TRUE(send_acked(answer(P2P_REQ_INVITE_RESP, req, 0, 0)));
    ASSERT_TRUE(wait_peer(2));
    const sim_p2p_heard resp = peer_last();
    ASSERT_EQ(resp.msg.subtype, SIM_P2P_INVITE_RESP) << resp.line;
    EXPECT_EQ(resp.status, 0);
    ASSERT_EQ(resp.chans.size(), 1u);
    EXPECT_EQ(resp.chans[0].chans, (sim_bytes{chan}));
}

TEST_F(P2pAirTest, ProvisionDiscoveryBothWays)
{
    wlan_p2p_action_params p{};
    p.type = P2P_REQ_PROV_DISC_REQ;
    p.u.prov_disc_req.group_cap = 0x01;
    ASSERT_TRUE(send_acked(request(p, 0x61)));
    ASSERT_TRUE(wait_peer(1));
    EXPECT_EQ(peer_last().msg.subtype, SIM_P2P_PROV_DISC_REQ);
    // Device capability from SetUp(), then the group capability set in this test.
    EXPECT_EQ(peer_last().msg.get(SIM_P2P_CAPABILITY)->body, (sim_bytes{0x25, 0x01}));
    ASSERT_TRUE(wait_rx(1));
    const p2p_port_rec::received ans = rx_at(0);
    EXPECT_EQ(ans.frame_kind, P2P_REQ_PROV_DISC_RESP);
    ieee80211_p2p_parse_result r{};
    ASSERT_EQ(ieee80211_p2p_parse_ies(ic->ic_osdev, ic, ans.ies.data(), static_cast<ULONG>(ans.ies.size()), &r), 0);
    EXPECT_EQ(r.wps_config_methods, peer_cfg.config_methods);
    ieee80211_p2p_parse_result_free(&r);

    // The device asks; we answer with the OS's WPS element alone.
    sim_p2p_peer_send_request(peer, SIM_P2P_PROV_DISC_REQ, own_addr(), 0x62);
    ASSERT_TRUE(wait_rx(2));
    const p2p_port_rec::received req = rx_at(1);
    EXPECT_EQ(req.frame_kind, P2P_REQ_PROV_DISC_REQ);
    EXPECT_EQ(req.valid, 1u);
    // Length 0x0A covers the four bytes of OUI and type and one six-byte attribute: id 0x1008,
    // length 2, value 0x0008. The last check of this test looks for that same id and value.
    const bytes wps = {0xDD, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x08, 0x00, 0x02, 0x00, 0x08};
    ASSERT_TRUE(send_acked(answer(P2P_REQ_PROV_DISC_RESP, req, 0, 0, wps)));
    ASSERT_TRUE(wait_peer(2));
    const sim_p2p_heard resp = peer_last();
    ASSERT_EQ(resp.msg.subtype, SIM_P2P_PROV_DISC_RESP) << resp.line;
    EXPECT_EQ(resp.msg.token, 0x62);
    EXPECT_FALSE(resp.msg.has_p2p);
    EXPECT_EQ(resp.msg.wps.at(0x1008), (sim_bytes{0x00, 0x08}));
}

TEST_F(P2pAirTest, DeviceDiscoverabilityAndGas)
{
    // No group here to reach the client through: the answer is status 5.
    sim_p2p_peer_send_request(peer, SIM_P2P_DEV_DISC_REQ, own_addr(), 0x71);
    // The test sends no answer itself: the driver's receive path has to produce it, as for the GAS
    // request below.
    ASSERT_TRUE(wait_peer(1));
    sim_p2p_heard h = peer_last();
    ASSERT_EQ(h.msg.subtype, SIM_P2P_DEV_DISC_RESP) << h.line;
    EXPECT_EQ(h.msg.token, 0x71);
    EXPECT_EQ(h.status, 5);

    // A GAS Initial Request is answered at once.
    sim_p2p_peer_send_gas_request(peer, own_addr(), 0x72);
    ASSERT_TRUE(wait_peer(2));
    h = peer_last();
    EXPECT_TRUE(h.gas);
    EXPECT_EQ(h.msg.subtype, 11) << h.line;
    EXPECT_EQ(h.msg.token, 0x72);
    EXPECT_EQ(h.status, 0);

    // Ours gets the device's answer.
    ASSERT_EQ(wlan_p2p_send_gas_initial_req(&prot, peer_addr(), freq), 0);
    ASSERT_TRUE(wait_peer(3));
    h = peer_last();
    EXPECT_TRUE(h.gas);
    EXPECT_EQ(h.msg.subtype, 10) << h.line;
    // Looks for action 11, the GAS Initial Response, as the newest body. The device hearing our
    // request does not yet mean that its answer has arrived here.
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(port.lock);
        return !actions_heard.empty() && actions_heard.back().size() > 1 && actions_heard.back()[1] == 11;
    }));
    // This check can trust the count: a body enters actions_heard after the receive path has
    // returned for that frame.
    EXPECT_EQ(rx_count(), 0u) << "GAS frames are not negotiation frames";

    // With Wi-Fi Direct disabled the device's requests go unanswered.
    ic->ic_p2p_enabled = 0;
    const size_t before = sim_p2p_peer_heard_count(peer);
    sim_p2p_peer_send_gas_request(peer, own_addr(), 0x73);
    sim_p2p_peer_send_request(peer, SIM_P2P_DEV_DISC_REQ, own_addr(), 0x74);
    // Drained by an exchange that is answered: a provision discovery.
    sim_p2p_peer_send_request(peer, SIM_P2P_PROV_DISC_REQ, own_addr(), 0x75);
    // No frame was recorded in port before, so this one is the provision discovery, sent last.
    // Once it is in, the two earlier requests have been passed, and since the test does not answer
    // it, the device's count must not move.
    ASSERT_TRUE(wait_rx(1));
    EXPECT_EQ(sim_p2p_peer_heard_count(peer), before);
}

TEST_F(P2pAirTest, ProbeResponseNamesTheDevice)
{
    // A P2P probe request: SSID "DIRECT-", our capability and listen channel.
    UCHAR attrs[64];
    ie_writer w;
    ie_writer_init(&w, attrs, sizeof attrs);
    UCHAR *l = ieee80211_p2p_add_ie_header(&w);
    ieee80211_p2p_add_capability_attr(&w, prot.dev_cap, 0);
    ieee80211_p2p_add_listen_channel_attr(&w, prot.country, 81, chan);
    ie_writer_close_ie(&w, l, nullptr);
    // Checked before the buffer is used: a writer that ran out of its 64 bytes would leave an
    // incomplete element.
    ASSERT_TRUE(ie_writer_ok(&w));
    static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(ieee80211_send_probereq(s.vap->vap_bss, own_addr(), bcast, bcast, reinterpret_cast<const UCHAR *>("DIRECT-"),
                                      7, attrs, ie_writer_len(&w)),
              0);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(port.lock);
        return !probes.empty();
    }));
    // Held to the end of the test, as the checks read probes directly while more responses may
    // still arrive.
    std::lock_guard<std::mutex> g(port.lock);
    EXPECT_EQ(std::memcmp(probes[0].addr, peer_addr(), 6), 0);
    EXPECT_EQ(probes[0].name, peer_cfg.name);
    EXPECT_EQ(probes[0].wps_config, peer_cfg.config_methods);
    EXPECT_GE(probes[0].split, 2);
}

TEST_F(P2pAirTest, AcknowledgedOnlyWhileTheDeviceIsOnOurChannel)
{
    wlan_p2p_action_params p{};
    p.type = P2P_REQ_PROV_DISC_REQ;
    // Any channel but ours will do: on 2437 or 2412 the device goes to 2462, and on 2462 it goes
    // to 2412.
    const USHORT away = static_cast<USHORT>(freq == 2462 ? 2412 : 2462);
    sim_p2p_peer_tune(peer, away);
    // Preset to success, so the failure expected next has to come from the completion itself.
    ULONG status = 0;
    ASSERT_TRUE(send(request(p, 0x81), &status));
    EXPECT_EQ(status, P2P_STATUS_TX_FAILED);
    EXPECT_EQ(sim_p2p_peer_heard_count(peer), 0u);
    sim_p2p_peer_tune(peer, freq);
    ASSERT_TRUE(send(request(p, 0x82), &status));
    EXPECT_EQ(status, 0u);
    ASSERT_TRUE(wait_peer(1));
    // The token shows that the heard frame is the second request and not a late delivery of 0x81.
    EXPECT_EQ(peer_last().msg.token, 0x82);
}

// Every P2P frame of the exchanges, captured, as a packet analyser reads
// it: no field it calls malformed. Skipped where none is installed.
TEST_F(P2pAirTest, CaptureDecodesWithoutMalformedFields)
{
    // A writable array, because mkstemp() replaces the X characters in place.
    char path[] = "/tmp/wyn_p2p_air_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::FILE *cap = fdopen(fd, "wb");
    ASSERT_NE(cap, nullptr);
    ASSERT_TRUE(sim_pcap_air_begin(cap));
    sim_air_set_capture(s.air, cap);

    ASSERT_TRUE(send_acked(request(go_neg_req(3 << 1), 0x91)));
    // Received frames are used by index below: 0 is the device's response, 1 its request, 2 its
    // confirmation, 3 the invitation and 4 the provision discovery. Adding or moving an exchange
    // shifts these numbers.
    ASSERT_TRUE(wait_rx(1));
    ASSERT_TRUE(send_acked(answer(P2P_REQ_GO_NEG_CONF, rx_at(0), 0, 0)));
    sim_p2p_peer_send_request(peer, SIM_P2P_GO_NEG_REQ, own_addr(), 0x92);
    ASSERT_TRUE(wait_rx(2));
    ASSERT_TRUE(send_acked(answer(P2P_REQ_GO_NEG_RESP, rx_at(1), 0, 1)));
    ASSERT_TRUE(wait_rx(3));
    sim_p2p_peer_send_request(peer, SIM_P2P_INVITE_REQ, own_addr(), 0x93);
    ASSERT_TRUE(wait_rx(4));
    ASSERT_TRUE(send_acked(answer(P2P_REQ_INVITE_RESP, rx_at(3), 0, 0)));
    sim_p2p_peer_send_request(peer, SIM_P2P_PROV_DISC_REQ, own_addr(), 0x94);
    ASSERT_TRUE(wait_rx(5));
    ASSERT_TRUE(send_acked(answer(P2P_REQ_PROV_DISC_RESP, rx_at(4), 0, 0)));
    sim_p2p_peer_send_request(peer, SIM_P2P_DEV_DISC_REQ, own_addr(), 0x95);
    sim_p2p_peer_send_gas_request(peer, own_addr(), 0x96);
    ASSERT_EQ(wlan_p2p_send_gas_initial_req(&prot, peer_addr(), freq), 0);
    // Eight frames of ours: negotiation request, confirmation and response, invitation response,
    // provision discovery response, discoverability response, GAS answer and GAS request.
    ASSERT_TRUE(wait_for([&] { return sim_p2p_peer_heard_count(peer) >= 8; }));

    // The air lets go of the file before the capture is ended, so no late frame is written to it.
    sim_air_set_capture(s.air, nullptr);
    ASSERT_TRUE(sim_pcap_air_end(cap));

    if (std::system("command -v tshark > /dev/null 2>&1") != 0) {
        // GTEST_SKIP() returns from the test, so the capture has to be removed first.
        std::remove(path);
        GTEST_SKIP() << "tshark is not installed: the capture was not decoded";
    }
    const std::string out = std::string(path) + ".txt";
    const std::string cmd = "tshark -r " + std::string(path) + " -V > " + out + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::FILE *t = std::fopen(out.c_str(), "r");
    ASSERT_NE(t, nullptr);
    std::string text;
    // fgets() hands over a longer line in pieces of up to 511 characters, and each piece is
    // searched on its own.
    char line[512];
    int p2p_frames = 0;
    while (std::fgets(line, sizeof line, t)) {
        const std::string l = line;
        if (l.find("Malformed") != std::string::npos || l.find("[Expert Info (Error") != std::string::npos ||
            l.find("[Expert Info (Warning/Malformed") != std::string::npos)
            text += l;
        if (l.find("Public Action: Vendor Specific") != std::string::npos ||
            l.find("Public Action: GAS Initial") != std::string::npos)
            ++p2p_frames;
    }
    std::fclose(t);
    std::remove(out.c_str());
    std::remove(path);
    // Offending lines were collected rather than counted, so a failure prints what the analyser
    // objected to.
    EXPECT_EQ(text, "");
    // The exchanges make up sixteen frames, eight in each direction. The device's last GAS answer
    // may come after the capture has ended, and the lower bound leaves room for that.
    EXPECT_GE(p2p_frames, 12);
}

} // namespace
