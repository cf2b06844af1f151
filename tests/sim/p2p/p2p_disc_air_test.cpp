// The Wi-Fi Direct protocol object on the whole stack against scripted P2P
// devices in listen state on the simulated air: discoveries of each type,
// GO negotiation and provision discovery through the object's machine, a
// peer that answers only on its operating channel, one that goes silent,
// a frame sent at once in a listen visit, and the listen cycle beside a
// running station. Channel visits and scans are the real scanner's on the
// simulated adapter; time is the platform's virtual clock.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>
#include "sim/sim_p2p_peer.h"
#include "tests/umac/join/join_fixture.h"
#include "tests/umac/p2p/p2p_port_rec.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_channel.h"
#include "umac/p2p/ieee80211_p2p_action.h"
#include "umac/wyn_glue_vap.h"

namespace {

constexpr UCHAR kPriType[8] = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
constexpr USHORT kListenFreq = 2462; // our listen channel 11

// Our probe answers as the device's vap hands them down, in order; the
// recording filter takes them off the air.
struct disc_probe_answers {
    std::mutex lock;
    std::vector<std::vector<UCHAR>> sent;
};
disc_probe_answers g_disc_probe_answers;
int record_probe_answer(ieee80211vap *, wbuf *f)
{
    const UCHAR *h = wbuf_header(f);
    if ((h[0] & 0xFC) == 0x50) {
        std::lock_guard<std::mutex> g(g_disc_probe_answers.lock);
        g_disc_probe_answers.sent.emplace_back(h, h + wbuf_get_pktlen(f));
    }
    return 0;
}

// A scanner event of the object's or its device's requester.
struct scan_seen {
    ULONGLONG ms;
    ULONG type, reason;
    USHORT requestor;
    ULONG freq;
};

class P2pDiscAirTest : public JoinTest {
public:
    void configure() override { s.apcfg.channel = 1; }

    void SetUp() override
    {
        JoinTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(connect());
        sim_air_set_logging(s.air, true);
        ic = s.vap->vap_ic;
        ic->ic_p2p_listen_chan = 11;
        wlan_p2p_dev_params params{};
        std::memcpy(params.pri_dev_type, kPriType, 8);
        std::memcpy(params.name, "wyn-p2p", 7);
        prot = wlan_p2p_prot_create(ic, &params, this, &P2pDiscAirTest::port_cb);
        if (!prot)
            for (const std::string &t : plat_dbg_texts())
                std::printf("dbg: %s", t.c_str());
        ASSERT_NE(prot, nullptr);
        // The device's port takes the vap's events (it has no handler for
        // them here); the adapter then reports each action frame's fate.
        wlan_vap_register_event_handlers(prot->vap, &port_events);
        ASSERT_EQ(wlan_p2p_prot_set_dev_type(prot, 19, reinterpret_cast<const UCHAR *>("wyn-p2p"), 7), STATUS_SUCCESS);
        ASSERT_EQ(wlan_p2p_prot_set_dev_type(prot, 0, kPriType, 8), STATUS_SUCCESS);
        wlan_p2p_prot_set_param(prot, 2, 0x0188);
        wlan_p2p_prot_set_param(prot, 3, 0x25);
        ASSERT_EQ(wlan_scan_register_event_handler(prot->vap, &P2pDiscAirTest::tap, this), 0);
        tapped = true;
    }
    void TearDown() override
    {
        if (prot) {
            if (tapped)
                wlan_scan_unregister_event_handler(prot->vap, &P2pDiscAirTest::tap, this);
            wlan_p2p_prot_delete(prot);
        }
        for (sim_p2p_peer *p : peers) {
            for (const std::string &v : sim_p2p_peer_violations(p))
                ADD_FAILURE() << "the P2P device decoded a malformed frame: " << v;
            sim_p2p_peer_destroy(p);
        }
        JoinTest::TearDown();
    }

    // ---- What the object tells its port, with the time of each ----
    static void port_cb(PVOID ctx, PVOID record)
    {
        auto *t = static_cast<P2pDiscAirTest *>(ctx);
        if (*static_cast<ULONG *>(record) == 0) {
            std::lock_guard<std::mutex> g(t->port.lock);
            t->done_ms.push_back(OS_GET_UPTIME_MS());
        }
        p2p_port_rec::cb(&t->port, record);
    }
    static void tap(ieee80211vap *, PVOID event, PVOID arg)
    {
        auto *t = static_cast<P2pDiscAirTest *>(arg);
        const auto *ev = static_cast<const ieee80211_scan_event *>(event);
        if (ev->requestor != t->prot->requestor && ev->requestor != t->prot->device->requestor)
            return;
        std::lock_guard<std::mutex> g(t->port.lock);
        // The discovery's round counter when one of its scans starts (the
        // scanner's events and the machine run on the Common thread).
        if (ev->requestor == t->prot->requestor && ev->type == IEEE80211_SCAN_STARTED)
            if (const wlan_p2p_disc_req *r = __atomic_load_n(&t->prot->disc, __ATOMIC_ACQUIRE))
                t->rounds.push_back(r->round);
        t->scans.push_back({OS_GET_UPTIME_MS(), ev->type, ev->reason, ev->requestor,
                            ev->chan ? static_cast<ULONG>(ev->chan->chan_freq) : 0});
    }

    sim_p2p_peer *add_peer(const sim_p2p_peer_config &c)
    {
        peers.push_back(sim_p2p_peer_create(s.air, c));
        return peers.back();
    }
    static sim_p2p_peer_config listening_on(USHORT freq, UCHAR last)
    {
        sim_p2p_peer_config c;
        c.addr = {0x02, 0x00, 0x00, 0x5A, 0x50, last};
        c.intended = {0x02, 0x00, 0x00, 0x5A, 0x51, last};
        c.freq = freq;
        c.listen_chan = static_cast<uint8_t>((freq - 2407) / 5);
        return c;
    }

    size_t disc_count()
    {
        std::lock_guard<std::mutex> g(port.lock);
        return port.disc_done.size();
    }
    ULONG disc_status(size_t i)
    {
        std::lock_guard<std::mutex> g(port.lock);
        return port.disc_done.at(i);
    }
    size_t done_count()
    {
        std::lock_guard<std::mutex> g(port.lock);
        return port.done.size();
    }
    p2p_port_rec::completion done_at(size_t i)
    {
        std::lock_guard<std::mutex> g(port.lock);
        return port.done.at(i);
    }
    size_t rx_count()
    {
        std::lock_guard<std::mutex> g(port.lock);
        return port.rx.size();
    }
    p2p_port_rec::received rx_at(size_t i)
    {
        std::lock_guard<std::mutex> g(port.lock);
        return port.rx.at(i);
    }
    std::vector<scan_seen> scans_of(USHORT requestor, ULONG type)
    {
        std::lock_guard<std::mutex> g(port.lock);
        std::vector<scan_seen> out;
        for (const scan_seen &e : scans)
            if (e.requestor == requestor && e.type == type)
                out.push_back(e);
        return out;
    }
    size_t heard_of(sim_p2p_peer *p, uint8_t subtype)
    {
        size_t n = 0;
        for (const sim_p2p_heard &h : sim_p2p_peer_heard(p))
            n += !h.gas && h.msg.subtype == subtype;
        return n;
    }
    bool idle() { return ieee80211_sm_get_curstate(prot->hsm) == P2P_DISC_IDLE; }
    // Until pred holds; the bound is only a hang guard (these scenarios run
    // many seconds of the virtual clock).
    template <typename Pred> bool wait_long(Pred &&pred)
    {
        return wyn_road_wait(&s, pred, [](PNET_BUFFER_LIST) {}, 180000);
    }
    // The scanner events seen, for messages.
    std::string scan_log()
    {
        std::lock_guard<std::mutex> g(port.lock);
        std::string out;
        for (const scan_seen &e : scans)
            out += std::to_string(e.ms) + (e.requestor == prot->requestor ? " prot " : " dev ") +
                   ieee80211_scan_event_name(e.type) + "/" + std::to_string(e.reason) + " " + std::to_string(e.freq) +
                   "\n";
        return out;
    }
    // GO Negotiation Requests the adapter put on the air for peer.
    size_t sent_to(const UCHAR *peer)
    {
        size_t n = 0;
        for (const sim_air_frame &f : sim_air_frames(s.air))
            n += f.sender == -1 && f.bytes.size() > 32 && f.bytes[0] == 0xD0 &&
                 std::memcmp(&f.bytes[4], peer, 6) == 0 && f.bytes[24] == 4 && f.bytes[25] == 9 && f.bytes[30] == 0;
        return n;
    }
    // Lets the virtual clock run on by ms.
    bool pass_ms(ULONGLONG ms)
    {
        const ULONGLONG until = OS_GET_UPTIME_MS() + ms;
        return wait_long([&] { return OS_GET_UPTIME_MS() >= until; });
    }

    // A discovery that looks for one device.
    ::testing::AssertionResult discover(ULONG type, const UCHAR *addr, ULONG timeout)
    {
        wlan_p2p_disc_filter f{};
        ULONG n = 0;
        if (addr) {
            std::memcpy(f.addr, addr, 6);
            f.kind = 1;
            n = 1;
        }
        wlan_p2p_disc_params p{};
        p.type = type;
        p.scan_type = 0;
        p.timeout = timeout;
        p.filters = n ? &f : nullptr;
        p.filter_count = n;
        const NTSTATUS st = wlan_p2p_prot_discover(prot, &p);
        if (st != STATUS_SUCCESS)
            return ::testing::AssertionFailure() << "refused with " << std::hex << st;
        return ::testing::AssertionSuccess();
    }
    bool known(const UCHAR *addr)
    {
        ieee80211_scan_entry *se = nullptr;
        if (!wlan_p2p_prot_find_peer(prot, addr, 1, nullptr, &se, nullptr))
            return false;
        wlan_scan_entry_remove_reference(se, __func__, __LINE__);
        return true;
    }
    // Finds the device by a discovery of its own.
    ::testing::AssertionResult find(const UCHAR *addr)
    {
        const size_t before = disc_count();
        ::testing::AssertionResult r = discover(P2P_DISC_TYPE_FIND, addr, 5000);
        if (!r)
            return r;
        if (!wait_long([&] { return disc_count() > before && idle(); }))
            return ::testing::AssertionFailure() << "the discovery never completed";
        if (disc_status(before) != 0)
            return ::testing::AssertionFailure() << "the discovery ended with " << std::hex << disc_status(before);
        return ::testing::AssertionSuccess();
    }

    wlan_p2p_action_params go_neg_req(const UCHAR *peer, ULONG timeout)
    {
        wlan_p2p_action_params p{};
        p.type = P2P_REQ_GO_NEG_REQ;
        p.prot = prot;
        p.u.go_neg_req.dialog_token = wlan_p2p_prot_next_dialog_token(prot);
        std::memcpy(p.u.go_neg_req.peer, peer, 6);
        p.u.go_neg_req.timeout = timeout;
        p.u.go_neg_req.go_intent = 3 << 1 | 1;
        p.u.go_neg_req.go_timeout = 10;
        p.u.go_neg_req.client_timeout = 20;
        std::memcpy(p.u.go_neg_req.intended_addr, prot->vap->vap_myaddr, 6);
        return p;
    }

    ieee80211com *ic = nullptr;
    wlan_event_handler_table port_events{};
    wlan_p2p_prot *prot = nullptr;
    bool tapped = false;
    p2p_port_rec port;
    std::vector<ULONGLONG> done_ms;
    std::vector<scan_seen> scans;
    std::vector<ULONG> rounds;
    std::vector<sim_p2p_peer *> peers;
};

// A discovery of each type that looks for a listening device ends with
// status 0 as soon as the device answered, long before its timeout. Each
// looks for a device of its own (the one before goes silent): a late
// answer to the discovery before cannot end it.
// The P2P device's vap is no plain access point to the device's operating
// mode: ready alone it leaves the device in station mode.
TEST_F(P2pDiscAirTest, TheDeviceVapCountsAsP2pInTheDeviceOpmode)
{
    ieee80211vap *vap = prot->device->vap;
    std::vector<ieee80211vap *> others;
    for (ieee80211vap *v = ic->ic_vaps; v; v = v->vap_next)
        if (v != vap && ieee80211_vap_is_ready(v))
            others.push_back(v);
    for (ieee80211vap *v : others)
        ieee80211_vap_word_and(v->vap_state_flags, ~IEEE80211_VAP_READY);
    ieee80211_vap_word_or(vap->vap_state_flags, IEEE80211_VAP_READY);
    EXPECT_EQ(wyn_vap_opmode_compute(vap, 1), static_cast<ULONG>(IEEE80211_M_STA));
    for (ieee80211vap *v : others)
        ieee80211_vap_word_or(v->vap_state_flags, IEEE80211_VAP_READY);
}

TEST_F(P2pDiscAirTest, DiscoveriesOfEachTypeEndWhenTheirDeviceIsSeen)
{
    UCHAR last = 0x01;
    sim_p2p_peer *before_peer = nullptr;
    for (ULONG type : {P2P_DISC_TYPE_SCAN, P2P_DISC_TYPE_FIND, P2P_DISC_TYPE_AUTO, P2P_DISC_TYPE_SOCIAL}) {
        SCOPED_TRACE(type);
        if (before_peer)
            sim_p2p_peer_set_silent(before_peer, true);
        const sim_p2p_peer_config c = listening_on(2437, last++);
        sim_p2p_peer *peer = add_peer(c);
        before_peer = peer;
        const UCHAR *addr = c.addr.data();
        ASSERT_FALSE(known(addr));
        const size_t before = disc_count();
        const ULONGLONG t0 = OS_GET_UPTIME_MS();
        ASSERT_TRUE(discover(type, addr, 20000));
        ASSERT_TRUE(wait_long([&] { return disc_count() > before && idle(); })) << "no completion";
        EXPECT_EQ(disc_status(before), 0u);
        EXPECT_LT(OS_GET_UPTIME_MS() - t0, 20000u) << "it ran to its timeout";
        EXPECT_GT(sim_p2p_peer_probes_answered(peer), 0u);
        EXPECT_TRUE(known(addr));
    }
}

// Without filters a discovery runs its program; a program that ends before
// 4000 ms is run again while at least 500 ms of the timeout remain.
TEST_F(P2pDiscAirTest, ADiscoveryWithoutFiltersRunsUntilItsProgramEndsAfter4s)
{
    const sim_p2p_peer_config c = listening_on(2437, 0x02);
    add_peer(c);
    const ULONGLONG t0 = OS_GET_UPTIME_MS();
    ASSERT_TRUE(discover(P2P_DISC_TYPE_SCAN, nullptr, 60000));
    ASSERT_TRUE(wait_long([&] { return disc_count() == 1 && idle(); }));
    EXPECT_EQ(disc_status(0), 0u) << scan_log();
    const ULONGLONG e = OS_GET_UPTIME_MS() - t0;
    EXPECT_GE(e, 4000u);
    EXPECT_LT(e, 60000u);
    EXPECT_TRUE(known(c.addr.data()));
    // Social and partial scans by turns, the partial ones over the whole list.
    const ULONG k = (prot->scan.chan_count - 1) / 7 + 1;
    EXPECT_GE(scans_of(prot->requestor, IEEE80211_SCAN_COMPLETED).size(), 2 * k);
}

// A find-only discovery runs six social scans, each followed by a listen
// period, then its program ends (and, without filters and early, starts
// again from its first round).
TEST_F(P2pDiscAirTest, AFindOnlyDiscoveryRunsSixSocialScans)
{
    ASSERT_TRUE(discover(P2P_DISC_TYPE_FIND, nullptr, 60000));
    // The first program's rounds count down to 0; the restart begins at the top again.
    ASSERT_TRUE(wait_long([&] {
        std::lock_guard<std::mutex> g(port.lock);
        return rounds.size() >= 2 && rounds.back() > rounds[rounds.size() - 2];
    })) << scan_log();
    std::vector<ULONG> first;
    {
        std::lock_guard<std::mutex> g(port.lock);
        first.assign(rounds.begin(), rounds.end() - 1);
    }
    EXPECT_EQ(first, (std::vector<ULONG>{5, 4, 3, 2, 1, 0})) << "social scans of the first program";
    wlan_p2p_prot_discovery_stop(prot);
    ASSERT_TRUE(wait_long([&] { return disc_count() == 1 && idle(); }));
}

// Our probe answer's capability follows the device: privacy, the short
// preamble on a 2.4 GHz channel, the short slot time.
TEST_F(P2pDiscAirTest, AProbeAnswersCapabilityFollowsTheDevice)
{
    int (*const device_filter)(ieee80211vap *, wbuf *) = prot->vap->vap_output_filter;
    prot->vap->vap_output_filter = record_probe_answer;
    std::mutex &lock = g_disc_probe_answers.lock;
    std::vector<std::vector<UCHAR>> &sent = g_disc_probe_answers.sent;
    const UCHAR dst[6] = {0x02, 0x00, 0x00, 0x5A, 0x70, 0x0A};
    const ULONG flags = ic->ic_flags;
    const ULONG privacy = prot->vap->vap_ic_flags & IEEE80211_F_PRIVACY;
    struct row {
        const char *name;
        ULONG icFlags;
        ULONG vapPrivacy;
        USHORT cap;
    } rows[] = {
        {"nothing", 0, 0, 0},
        {"short slot", IEEE80211_F_SHSLOT, 0, 0x0400},
        {"short preamble", IEEE80211_F_SHPREAMBLE, 0, 0x0020},
        {"privacy", 0, 0x10, 0x0010},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        {
            std::lock_guard<std::mutex> g(lock);
            sent.clear();
        }
        ic->ic_flags = (flags & ~(IEEE80211_F_SHSLOT | IEEE80211_F_SHPREAMBLE)) | r.icFlags;
        prot->vap->vap_ic_flags = (prot->vap->vap_ic_flags & ~IEEE80211_F_PRIVACY) | r.vapPrivacy;
        ASSERT_EQ(wlan_p2p_send_proberesp(prot->vap->vap_bss, dst), 0);
        std::lock_guard<std::mutex> g(lock);
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_GE(sent[0].size(), 36u);
        EXPECT_EQ(USHORT(sent[0][34] | sent[0][35] << 8) & 0x0430, r.cap);
    }
    ic->ic_flags = flags;
    prot->vap->vap_ic_flags = (prot->vap->vap_ic_flags & ~IEEE80211_F_PRIVACY) | privacy;
    prot->vap->vap_output_filter = device_filter;
}

TEST_F(P2pDiscAirTest, SocialScansArePacedAtLeast155MsApart)
{
    ASSERT_TRUE(discover(P2P_DISC_TYPE_SOCIAL, nullptr, 60000));
    ASSERT_TRUE(wait_long([&] { return scans_of(prot->requestor, IEEE80211_SCAN_STARTED).size() >= 18; }))
        << scan_log();
    const std::vector<scan_seen> st = scans_of(prot->requestor, IEEE80211_SCAN_STARTED);
    for (size_t i = 1; i < 18; ++i)
        EXPECT_GE(st[i].ms - st[i - 1].ms, 155u) << "scan " << i;
    wlan_p2p_prot_discovery_stop(prot);
    ASSERT_TRUE(wait_long([&] { return disc_count() == 1 && idle(); }));
    EXPECT_EQ(disc_status(0), P2P_STATUS_MEDIA_IN_USE);
}

TEST_F(P2pDiscAirTest, AStopDuringADiscoveryEndsItAndTheMachineIsIdle)
{
    ASSERT_TRUE(discover(P2P_DISC_TYPE_AUTO, nullptr, 10000));
    ASSERT_TRUE(wait_long([&] { return !scans_of(prot->requestor, IEEE80211_SCAN_STARTED).empty(); }));
    ASSERT_EQ(ieee80211_sm_get_curstate(prot->hsm), P2P_DISC_DISCSCAN);
    wlan_p2p_prot_stop(prot, 0);
    ASSERT_TRUE(wait_long([&] { return disc_count() == 1 && idle(); }));
    EXPECT_EQ(disc_status(0), P2P_STATUS_MEDIA_IN_USE);
    EXPECT_EQ(prot->disc, nullptr);
}

// A GO Negotiation Request to a device the scan table does not know runs
// an internal discovery, is sent on the device's channel and ends with one
// completion; the device's response reaches the port, whose confirmation
// goes out through the object as well.
TEST_F(P2pDiscAirTest, GoNegotiationWithAnUnknownDevice)
{
    struct row {
        const char *name;
        USHORT freq;       // where the device sits
        uint8_t op_chan;
    } rows[] = {{"listening on its listen channel", 2437, 6}, {"answering only on its operating channel", 2412, 1}};
    UCHAR last = 0x10;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_p2p_peer_config c = listening_on(r.freq, ++last);
        c.listen_chan = 6;
        c.op_chan = r.op_chan;
        sim_p2p_peer *peer = add_peer(c);
        const UCHAR *addr = c.addr.data();
        ASSERT_FALSE(known(addr));
        const size_t done0 = done_count(), rx0 = rx_count();
        wlan_p2p_action_params p = go_neg_req(addr, 5000);
        ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &p), STATUS_SUCCESS);
        ASSERT_TRUE(wait_long([&] { return done_count() > done0; })) << "no completion";
        EXPECT_EQ(done_at(done0).status, 0u);
        EXPECT_EQ(done_at(done0).type, P2P_REQ_GO_NEG_REQ);
        ASSERT_GE(heard_of(peer, SIM_P2P_GO_NEG_REQ), 1u);
        for (const sim_p2p_heard &h : sim_p2p_peer_heard(peer)) {
            if (h.msg.subtype == SIM_P2P_GO_NEG_REQ) {
                EXPECT_EQ(h.freq, r.freq) << "sent off the device's channel";
            }
        }
        EXPECT_FALSE(scans_of(prot->requestor, IEEE80211_SCAN_STARTED).empty()) << "no internal discovery ran";
        // The device's answer, and ours to it.
        ASSERT_TRUE(wait_long([&] { return rx_count() > rx0; }));
        const p2p_port_rec::received resp = rx_at(rx0);
        ASSERT_EQ(resp.frame_kind, P2P_REQ_GO_NEG_RESP);
        ASSERT_NE(resp.ctx_id, 0u);
        wlan_p2p_action_params conf{};
        conf.type = P2P_REQ_GO_NEG_CONF;
        conf.prot = prot;
        std::memcpy(conf.u.resp.peer, addr, 6);
        conf.u.resp.dialog_token = resp.token;
        conf.u.resp.timeout = 2000;
        conf.u.resp.ctx = wlan_p2p_prot_dup_parsed_frame(prot, resp.ctx_id);
        ASSERT_NE(conf.u.resp.ctx, nullptr);
        std::memcpy(conf.u.resp.group_id.dev_addr, addr, 6);
        std::memcpy(conf.u.resp.group_id.ssid, "DIRECT-sp", 9);
        conf.u.resp.group_id.ssid_len = 9;
        ASSERT_EQ(wlan_p2p_prot_tx_action_response_fr(prot, &conf), STATUS_SUCCESS);
        ASSERT_TRUE(wait_long([&] { return done_count() > done0 + 1; }));
        EXPECT_EQ(done_at(done0 + 1).type, P2P_REQ_GO_NEG_CONF);
        EXPECT_EQ(done_at(done0 + 1).status, 0u);
        ASSERT_TRUE(wait_long([&] { return heard_of(peer, SIM_P2P_GO_NEG_CONF) >= 1; }));
        wlan_p2p_prot_free_parsed_frame(prot, &conf);
        // Each request ended once.
        ASSERT_TRUE(pass_ms(1000));
        EXPECT_EQ(done_count(), done0 + 2);
    }
}

TEST_F(P2pDiscAirTest, ProvisionDiscoveryWithAFoundDevice)
{
    sim_p2p_peer_config c = listening_on(2437, 0x20);
    sim_p2p_peer *peer = add_peer(c);
    ASSERT_TRUE(find(c.addr.data()));
    wlan_p2p_action_params p{};
    p.type = P2P_REQ_PROV_DISC_REQ;
    p.prot = prot;
    p.u.prov_disc_req.dialog_token = wlan_p2p_prot_next_dialog_token(prot);
    std::memcpy(p.u.prov_disc_req.peer, c.addr.data(), 6);
    p.u.prov_disc_req.timeout = 3000;
    ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &p), STATUS_SUCCESS);
    ASSERT_TRUE(wait_long([&] { return done_count() == 1; }));
    EXPECT_EQ(done_at(0).type, P2P_REQ_PROV_DISC_REQ);
    EXPECT_EQ(done_at(0).status, 0u);
    EXPECT_EQ(heard_of(peer, SIM_P2P_PROV_DISC_REQ), 1u);
    ASSERT_TRUE(wait_long([&] { return rx_count() == 1; }));
    EXPECT_EQ(rx_at(0).frame_kind, P2P_REQ_PROV_DISC_RESP);
    EXPECT_EQ(std::memcmp(rx_at(0).ta, c.addr.data(), 6), 0);
}

// A device that goes silent after it was found: the request is sent again
// and again, alternating between peer and listen visits, until its send
// timeout or its budget of 80 retransmissions ends it unsuccessfully, once.
TEST_F(P2pDiscAirTest, ASilentDeviceIsRetriedUntilTheRequestExpires)
{
    struct row {
        const char *name;
        ULONG timeout;
        bool expires; // else the budget runs out first
    } rows[] = {{"the send timeout ends it", 1500, true}, {"the budget ends it", 60000, false}};
    UCHAR last = 0x30;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_p2p_peer_config c = listening_on(2437, last++);
        sim_p2p_peer *peer = add_peer(c);
        ASSERT_TRUE(find(c.addr.data()));
        sim_p2p_peer_set_silent(peer, true);
        const size_t done0 = done_count();
        const size_t visits0 = scans_of(prot->device->requestor, IEEE80211_SCAN_FOREIGN_CHANNEL).size();
        const ULONGLONG t0 = OS_GET_UPTIME_MS();
        wlan_p2p_action_params p = go_neg_req(c.addr.data(), r.timeout);
        ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &p), STATUS_SUCCESS);
        ASSERT_TRUE(wait_long([&] { return done_count() > done0; }));
        EXPECT_EQ(done_at(done0).status, P2P_STATUS_UNSUCCESSFUL);
        const ULONGLONG took = done_ms.at(done0) - t0;
        const size_t sent = sent_to(c.addr.data());
        if (r.expires) {
            EXPECT_GE(took, r.timeout) << "it ended before its send timeout";
            EXPECT_GE(sent, 3u) << "not retransmitted";
            EXPECT_LE(sent, 81u);
        } else {
            EXPECT_LT(took, r.timeout) << "the budget never ran out";
            // Sent again until the budget is spent, and never past it.
            EXPECT_GE(sent, 70u);
            EXPECT_LE(sent, 81u);
        }
        // The device's visits went back and forth between the two channels.
        std::vector<scan_seen> v = scans_of(prot->device->requestor, IEEE80211_SCAN_FOREIGN_CHANNEL);
        v.erase(v.begin(), v.begin() + static_cast<long>(visits0));
        int switches = 0;
        for (size_t i = 1; i < v.size(); ++i)
            switches += v[i].freq != v[i - 1].freq;
        EXPECT_GE(switches, 1) << scan_log();
        // The machine comes back to rest, and nothing ends the request again.
        ASSERT_TRUE(wait_long([&] { return idle(); })) << "in state " << ieee80211_sm_get_curstate(prot->hsm);
        ASSERT_TRUE(pass_ms(1000));
        EXPECT_EQ(done_count(), done0 + 1);
    }
}

// A request for a device on our own listen channel, arriving as a listen
// visit starts, goes out in that visit without a channel change.
TEST_F(P2pDiscAirTest, ARequestArrivingInAListenVisitIsSentAtOnce)
{
    sim_p2p_peer_config c = listening_on(kListenFreq, 0x40);
    sim_p2p_peer *peer = add_peer(c);
    ASSERT_TRUE(find(c.addr.data()));
    // The device's events pass through the test, which asks for the send
    // right behind the start of a listen visit.
    struct relay {
        P2pDiscAirTest *t;
        wlan_p2p_action_params params;
        bool armed;
        ULONGLONG asked_ms;
        size_t visits_at_ask;
    };
    static relay r;
    r = relay{this, go_neg_req(c.addr.data(), 3000), true, 0, 0};
    auto cb = [](PVOID ctx, const wlan_p2p_dev_event *ev) {
        auto *x = static_cast<relay *>(ctx);
        wlan_p2p_prot_device_event_cb(x->t->prot, ev);
        if (x->armed && ev->kind == P2P_DEV_EVENT_CHAN_START && ev->freq == kListenFreq) {
            x->armed = false;
            x->asked_ms = OS_GET_UPTIME_MS();
            x->visits_at_ask = x->t->scans_of(x->t->prot->device->requestor, IEEE80211_SCAN_FOREIGN_CHANNEL).size();
            wlan_p2p_prot_tx_action_request_fr(x->t->prot, &x->params);
        }
    };
    ASSERT_EQ(wlan_p2p_set_event_callback(prot->device, nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(wlan_p2p_set_event_callback(prot->device, &r, cb), STATUS_SUCCESS);
    wlan_p2p_prot_set_param(prot, 20, 1);
    ASSERT_TRUE(wait_long([&] { return done_count() == 1; }));
    EXPECT_EQ(done_at(0).status, 0u);
    EXPECT_EQ(heard_of(peer, SIM_P2P_GO_NEG_REQ), 1u);
    // No visit began between the request and its completion.
    const std::vector<scan_seen> v = scans_of(prot->device->requestor, IEEE80211_SCAN_FOREIGN_CHANNEL);
    for (size_t i = r.visits_at_ask; i < v.size(); ++i)
        EXPECT_GT(v[i].ms, done_ms.at(0)) << "a visit started before the frame went out";
    wlan_p2p_prot_set_param(prot, 20, 0);
    ASSERT_EQ(wlan_p2p_set_event_callback(prot->device, nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(wlan_p2p_set_event_callback(prot->device, prot, wlan_p2p_prot_device_event_cb), STATUS_SUCCESS);
}

// Discoverable beside a running station: visits of 300 ms on the listen
// channel, the next one asked for 900 ms after one ended (the scanner's
// own way on and off the channel comes on top).
TEST_F(P2pDiscAirTest, TheListenCycleBesideARunningStation)
{
    // The device's events pass through the test on their way.
    struct visit {
        ULONGLONG start, end;
        ULONG freq, dwell;
    };
    struct relay {
        wlan_p2p_prot *prot;
        std::mutex lock;
        std::vector<visit> visits;
    };
    static relay r;
    r.prot = prot;
    r.visits.clear();
    auto cb = [](PVOID ctx, const wlan_p2p_dev_event *ev) {
        auto *x = static_cast<relay *>(ctx);
        {
            std::lock_guard<std::mutex> g(x->lock);
            if (ev->kind == P2P_DEV_EVENT_CHAN_START)
                x->visits.push_back({OS_GET_UPTIME_MS(), 0, ev->freq, ev->dwell});
            else if (ev->kind == P2P_DEV_EVENT_CHAN_END && !x->visits.empty())
                x->visits.back().end = OS_GET_UPTIME_MS();
        }
        wlan_p2p_prot_device_event_cb(x->prot, ev);
    };
    ASSERT_EQ(wlan_p2p_set_event_callback(prot->device, nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(wlan_p2p_set_event_callback(prot->device, &r, cb), STATUS_SUCCESS);
    wlan_p2p_prot_set_param(prot, 20, 1);
    ASSERT_TRUE(wait_long([&] {
        std::lock_guard<std::mutex> g(r.lock);
        return r.visits.size() >= 4 && r.visits[3].end;
    }));
    wlan_p2p_prot_set_param(prot, 20, 0);
    ASSERT_TRUE(wait_long([&] { return idle(); }));
    EXPECT_EQ(prot->avail_period, 300);
    EXPECT_EQ(prot->avail_interval, 1200);
    std::vector<visit> v;
    {
        std::lock_guard<std::mutex> g(r.lock);
        v = r.visits;
    }
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v[i].freq, kListenFreq);
        EXPECT_EQ(v[i].dwell, 300u);
        EXPECT_GE(v[i].end - v[i].start, 300u);
        if (i) {
            EXPECT_GE(v[i].start - v[i - 1].end, 900u) << "the next visit came before the cycle's pause";
        }
    }
    ASSERT_EQ(wlan_p2p_set_event_callback(prot->device, nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(wlan_p2p_set_event_callback(prot->device, prot, wlan_p2p_prot_device_event_cb), STATUS_SUCCESS);
}

// The probe answer carries the stored probe-response elements only when
// they fit its frame: a blob too large for it sends nothing and writes
// nothing past the frame.
TEST_F(P2pDiscAirTest, AProbeAnswerTooLargeForItsFrameIsNotSent)
{
    int (*const device_filter)(ieee80211vap *, wbuf *) = prot->vap->vap_output_filter;
    prot->vap->vap_output_filter = record_probe_answer;
    std::mutex &lock = g_disc_probe_answers.lock;
    std::vector<std::vector<UCHAR>> &sent = g_disc_probe_answers.sent;
    const UCHAR dst[6] = {0x02, 0x00, 0x00, 0x5A, 0x70, 0x09};
    struct row {
        const char *name;
        USHORT blob;
        bool fits;
    } rows[] = {{"a small blob", 200, true}, {"a large one that fits", 2000, true}, {"one too large", 2500, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        {
            std::lock_guard<std::mutex> g(lock);
            sent.clear();
        }
        std::vector<UCHAR> blob(r.blob);
        for (size_t i = 0; i + 2 <= blob.size(); i += 200) {
            blob[i] = 0xDD;
            blob[i + 1] = static_cast<UCHAR>(std::min<size_t>(198, blob.size() - i - 2));
        }
        ASSERT_EQ(wlan_p2p_prot_set_ie(prot, 2, blob.data(), r.blob), STATUS_SUCCESS);
        const int rc = wlan_p2p_send_proberesp(prot->vap->vap_bss, dst);
        std::lock_guard<std::mutex> g(lock);
        if (r.fits) {
            EXPECT_EQ(rc, 0);
            ASSERT_EQ(sent.size(), 1u);
            ASSERT_GE(sent[0].size(), blob.size());
            EXPECT_LE(sent[0].size(), 2500u);
            EXPECT_NE(std::search(sent[0].begin(), sent[0].end(), blob.begin(), blob.end()), sent[0].end())
                << "the stored elements are not in the answer";
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_TRUE(sent.empty());
        }
    }
    ASSERT_EQ(wlan_p2p_prot_set_ie(prot, 2, nullptr, 0), STATUS_SUCCESS);
    prot->vap->vap_output_filter = device_filter;
}

// A device searching for us while we are discoverable: its probe request,
// heard in one of our listen visits, is answered there with our Device
// Info.
TEST_F(P2pDiscAirTest, AProbeRequestInAListenVisitIsAnswered)
{
    sim_p2p_peer_config c = listening_on(kListenFreq, 0x50);
    sim_p2p_peer *peer = add_peer(c);
    struct relay {
        wlan_p2p_prot *prot;
        std::mutex lock;
        size_t started = 0, ended = 0;
    };
    static relay r;
    r.prot = prot;
    r.started = r.ended = 0;
    auto cb = [](PVOID ctx, const wlan_p2p_dev_event *ev) {
        auto *x = static_cast<relay *>(ctx);
        if (ev->freq == kListenFreq) {
            std::lock_guard<std::mutex> g(x->lock);
            x->started += ev->kind == P2P_DEV_EVENT_CHAN_START;
            x->ended += ev->kind == P2P_DEV_EVENT_CHAN_END;
        }
        wlan_p2p_prot_device_event_cb(x->prot, ev);
    };
    auto visits = [&](bool ended) {
        std::lock_guard<std::mutex> g(r.lock);
        return ended ? r.ended : r.started;
    };
    ASSERT_EQ(wlan_p2p_set_event_callback(prot->device, nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(wlan_p2p_set_event_callback(prot->device, &r, cb), STATUS_SUCCESS);
    wlan_p2p_prot_set_param(prot, 20, 1);
    // Once a visit is under way the device searches, visit after visit,
    // until one of its requests fell inside a visit.
    for (size_t tries = 0; tries < 10 && sim_p2p_peer_probe_answers(peer).empty(); ++tries) {
        const size_t n = visits(false);
        ASSERT_TRUE(wait_long([&] { return visits(false) > n; }));
        sim_p2p_peer_send_probe_request(peer);
        ASSERT_TRUE(wait_long([&] { return !sim_p2p_peer_probe_answers(peer).empty() || visits(true) > n; }));
    }
    wlan_p2p_prot_set_param(prot, 20, 0);
    ASSERT_TRUE(wait_long([&] { return idle(); }));
    ASSERT_EQ(wlan_p2p_set_event_callback(prot->device, nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(wlan_p2p_set_event_callback(prot->device, prot, wlan_p2p_prot_device_event_cb), STATUS_SUCCESS);
    const std::vector<sim_p2p_heard> answers = sim_p2p_peer_probe_answers(peer);
    ASSERT_FALSE(answers.empty()) << "no probe request was answered in ten listen visits";
    const sim_p2p_heard &a = answers[0];
    EXPECT_EQ(a.freq, kListenFreq);
    ASSERT_TRUE(a.has_dev);
    EXPECT_EQ(std::memcmp(a.dev.addr.data(), prot->vap->vap_myaddr, 6), 0);
    EXPECT_EQ(a.dev.name, "wyn-p2p");
    EXPECT_EQ(std::memcmp(a.ta.data(), prot->vap->vap_myaddr, 6), 0);
}

// A listen channel other than a social one becomes 11, and an operating
// channel outside the device's channel list becomes channel 11 of class 81.
TEST_F(P2pDiscAirTest, CreationSettlesTheListenAndOperatingChannels)
{
    // The device's vap goes some time after its deletion: the next device
    // is created once it has.
    static std::atomic<int> freed;
    freed = 0;
    static const ieee80211_device_event_handler_table on_freed{
        [](PVOID, ieee80211com *, PVOID, int reason) { freed += reason == 3; /* the vap is gone */ }};
    ASSERT_EQ(wlan_device_register_event_handler(ic, this, &on_freed), STATUS_SUCCESS);
    auto remove = [&] {
        const int n = freed;
        wlan_p2p_prot_delete(prot);
        prot = nullptr;
        return wait_long([&] { return freed > n; });
    };
    wlan_scan_unregister_event_handler(prot->vap, &P2pDiscAirTest::tap, this);
    tapped = false;
    ASSERT_TRUE(remove());
    struct row {
        UCHAR listen, op_class, op_chan;
        UCHAR want_listen, want_class, want_chan;
    } rows[] = {
        {6, 81, 1, 6, 81, 1},
        {3, 81, 6, 11, 81, 6},
        {1, 81, 36, 1, 81, 11},
        {0, 115, 6, 11, 81, 11},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.listen) << " " << int(r.op_class) << "/" << int(r.op_chan));
        ic->ic_p2p_listen_chan = r.listen;
        ic->ic_p2p_op_class = r.op_class;
        ic->ic_p2p_op_chan = r.op_chan;
        wlan_p2p_dev_params params{};
        std::memcpy(params.pri_dev_type, kPriType, 8);
        prot = wlan_p2p_prot_create(ic, &params, this, &P2pDiscAirTest::port_cb);
        if (!prot)
            for (const std::string &t : plat_dbg_texts())
                std::printf("dbg: %s", t.c_str());
        ASSERT_NE(prot, nullptr);
        EXPECT_EQ(ic->ic_p2p_listen_chan, r.want_listen);
        EXPECT_EQ(prot->listen_chan, r.want_listen);
        EXPECT_EQ(prot->listen_class, 81);
        EXPECT_EQ(prot->op_class, r.want_class);
        EXPECT_EQ(prot->op_chan, r.want_chan);
        EXPECT_TRUE(wlan_p2p_chan_list_has(&prot->chan_list, prot->op_class, prot->op_chan));
        ASSERT_TRUE(remove());
    }
    EXPECT_EQ(ieee80211_device_unregister_event_handler(ic, this, &on_freed), STATUS_SUCCESS);
}

} // namespace
