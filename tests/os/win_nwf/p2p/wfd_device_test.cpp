// The Wi-Fi Direct device port against scripted P2P devices on the air:
// a discovery ends in DISCOVER_COMPLETE with the devices found, GO
// negotiation and provision discovery run through the send OIDs with their
// send-complete and received-frame indications in order, the queue hands the
// protocol object one frame at a time, a stop fails the frames still
// waiting, and the adapter's additional IEs ride on the frames they name.
#include <algorithm>
#include "tests/os/win_nwf/p2p/wfd_fixture.h"
#include "os/win_nwf/Mp_Power.h"
#include "tools/wyn-sim/oid_adapter.h"

namespace {

constexpr NDIS_STATUS DISCOVER_COMPLETE = 0x40030013;
const UCHAR kNobody[6] = {0x02, 0x00, 0x00, 0x5A, 0x5F, 0x01};
constexpr NDIS_STATUS GO_NEG_REQUEST_SENT = 0x40030014;
constexpr NDIS_STATUS GO_NEG_RESPONSE_RECEIVED = 0x40030017;
constexpr NDIS_STATUS GO_NEG_CONFIRMATION_SENT = 0x40030018;
constexpr NDIS_STATUS PD_REQUEST_SENT = 0x4003001E;
constexpr NDIS_STATUS PD_RESPONSE_RECEIVED = 0x40030021;

// The entries of a device list: (transmitter, beacon IEs, probe-response IEs).
struct listed {
    std::array<UCHAR, 6> ta;
    ULONG channelMHz;
    wfd_bytes beacon, probe;
};
::testing::AssertionResult walk_entries(const UCHAR *list, size_t length, std::vector<listed> *out)
{
    size_t at = 0;
    while (at < length) {
        if (length - at < 96)
            return ::testing::AssertionFailure() << "an entry's fixed part runs past the list at " << at;
        const UCHAR *e = list + at;
        ULONG f[4];
        for (int i = 0; i < 4; ++i)
            std::memcpy(&f[i], e + 76 + 4 * i, 4);
        ULONG end = 96;
        listed l{};
        std::memcpy(l.ta.data(), e + 28, 6);
        std::memcpy(&l.channelMHz, e + 4, 4);
        for (int k = 0; k < 2; ++k) {
            const ULONG off = f[2 * k], len = f[2 * k + 1];
            if (!len)
                continue;
            if (off < 96 || off + len > length - at)
                return ::testing::AssertionFailure() << "IEs outside their entry";
            (k ? l.probe : l.beacon).assign(e + off, e + off + len);
            end = std::max(end, off + len);
        }
        out->push_back(l);
        at += end;
    }
    return ::testing::AssertionSuccess();
}

bool has_p2p_element(const wfd_bytes &ies)
{
    for (size_t i = 0; i + 2 <= ies.size(); i += 2 + ies[i + 1])
        if (ies[i] == 0xDD && ies[i + 1] >= 4 && i + 6 <= ies.size() && ies[i + 2] == 0x50 && ies[i + 3] == 0x6F &&
            ies[i + 4] == 0x9A && ies[i + 5] == 0x09)
            return true;
    return false;
}

class WfdDeviceTest : public WfdRoadTest {
protected:
    // The device settings the OS gives before it discovers.
    void configure_device()
    {
        ASSERT_EQ(set(OID_DOT11_WFD_DEVICE_INFO, wfd_device_info({}, "wyn-wfd1")).status, NDIS_STATUS_SUCCESS);
        wfd_bytes cap = wfd_record(16, 16);
        cap[4] = 1; // service discovery
        cap[9] = 1; // invitation procedure
        wfd_put32(cap, 12, 2);
        ASSERT_EQ(set(OID_DOT11_WFD_DEVICE_CAPABILITY, cap).status, NDIS_STATUS_SUCCESS);
        wfd_bytes go = wfd_record(16, 16);
        go[8] = 1; // group formation
        ASSERT_EQ(set(OID_DOT11_WFD_GROUP_OWNER_CAPABILITY, go).status, NDIS_STATUS_SUCCESS);
    }

    size_t index_of(NDIS_STATUS status, size_t nth = 0) const
    {
        auto all = wfd_statuses();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].status == status && nth-- == 0)
                return i;
        return SIZE_MAX;
    }
    // The n-th indication of that status.
    plat_ndis_event nth(NDIS_STATUS status, size_t n) const
    {
        auto all = wfd_statuses();
        for (auto &e : all)
            if (e.status == status && n-- == 0)
                return e;
        return {};
    }
    size_t heard_of(sim_p2p_peer *p, uint8_t subtype)
    {
        size_t n = 0;
        for (const sim_p2p_heard &h : sim_p2p_peer_heard(p))
            n += !h.gas && h.msg.subtype == subtype;
        return n;
    }
    // The waiting requests of the queue, in order, as their dialog tokens.
    std::vector<UCHAR> waiting_tokens()
    {
        std::vector<UCHAR> out;
        NdisAcquireSpinLock(&dev()->QueueLock);
        for (WfdTxRequest *r = dev()->QueueHead; r; r = *reinterpret_cast<WfdTxRequest **>(
                                                        reinterpret_cast<UCHAR *>(r) + sizeof(wlan_p2p_action_params)))
            out.push_back(reinterpret_cast<wlan_p2p_action_params *>(r)->u.go_neg_req.dialog_token);
        NdisReleaseSpinLock(&dev()->QueueLock);
        return out;
    }
    // Two GO Negotiation Requests to nobody: the first goes to the protocol
    // object, the second waits behind it.
    void send_two(UCHAR first, UCHAR second)
    {
        ASSERT_EQ(set(OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, go_neg_request(kNobody, first)).status,
                  NDIS_STATUS_INDICATION_REQUIRED);
        ASSERT_EQ(set(OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, go_neg_request(kNobody, second)).status,
                  NDIS_STATUS_INDICATION_REQUIRED);
    }
    bool in_flight()
    {
        NdisAcquireSpinLock(&dev()->QueueLock);
        const bool busy = dev()->InFlight != nullptr;
        NdisReleaseSpinLock(&dev()->QueueLock);
        return busy;
    }
};

TEST_F(WfdDeviceTest, DiscoverCompleteListsTheDevicesFound)
{
    configure_device();
    add_peer(0x21, 2437);
    add_peer(0x22, 2412);
    std::array<UCHAR, 6> a, b;
    std::memcpy(a.data(), peer_addr(0), 6);
    std::memcpy(b.data(), peer_addr(1), 6);
    wfd_result r = set(OID_DOT11_WFD_DISCOVER_REQUEST, discover(1, {a, b}, {1, 1}, 6000));
    ASSERT_EQ(r.status, NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(wait_status(DISCOVER_COMPLETE));
    const plat_ndis_event done = nth(DISCOVER_COMPLETE, 0);
    const wfd_bytes &rec = done.buffer;
    ASSERT_GE(rec.size(), 36u);
    EXPECT_EQ(rec[0], 0x80);
    EXPECT_EQ(rec[1], 1);
    EXPECT_EQ(rec[2], 24);
    EXPECT_EQ(wfd_get32(rec, 4), 0u) << "status";
    const ULONG written = wfd_get32(rec, 8), admitted = wfd_get32(rec, 12);
    EXPECT_EQ(written, admitted);
    EXPECT_GE(written, 2u);
    EXPECT_EQ(wfd_get32(rec, 16), 36u);
    const ULONG listLength = wfd_get32(rec, 20);
    ASSERT_EQ(rec.size(), 36u + listLength);
    EXPECT_EQ(wfd_get32(rec, 28), listLength) << "the byte array's bytes used";
    std::vector<listed> entries;
    ASSERT_TRUE(walk_entries(rec.data() + 36, listLength, &entries));
    ASSERT_EQ(entries.size(), written);
    for (size_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const listed &l) { return std::memcmp(l.ta.data(), peer_addr(p), 6) == 0; });
        ASSERT_NE(it, entries.end()) << "a device found is not listed";
        EXPECT_TRUE(it->channelMHz == 2412 || it->channelMHz == 2437 || it->channelMHz == 2462) << it->channelMHz;
        EXPECT_TRUE(has_p2p_element(it->probe)) << "its probe response's P2P element";
    }

    // The device list query gives the same entries; a short buffer the bytes it needs.
    wfd_bytes out(12 + listLength + 64, 0);
    wfd_result q = query(device, OID_DOT11_WFD_ENUM_DEVICE_LIST, out);
    ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(q.read, 12 + listLength);
    EXPECT_EQ(std::memcmp(out.data() + 12, rec.data() + 36, listLength), 0);
    wfd_bytes small(12 + 100, 0);
    q = query(device, OID_DOT11_WFD_ENUM_DEVICE_LIST, small);
    EXPECT_EQ(q.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(q.needed, 12 + listLength);

    // One peer's probe-response IEs through the private query: the fields
    // take 14 bytes, the IEs follow; a short buffer gets their first bytes.
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const listed &l) { return std::memcmp(l.ta.data(), peer_addr(0), 6) == 0; });
    ASSERT_NE(it, entries.end());
    const ULONG found = ULONG(it->probe.size());
    struct row {
        const char *name;
        const UCHAR *peer;
        size_t length;
        ULONG copied, found;
    } rows[] = {
        {"room for all", peer_addr(0), 14 + found + 10, found, found},
        {"room for two bytes", peer_addr(0), 16, 2, found},
        {"a device never seen", kNobody, 64, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        wfd_bytes rec(r.length, 0);
        std::memcpy(rec.data(), r.peer, 6);
        rec[6] = 0; // probe response
        ULONG written = 0, needed = 0;
        ASSERT_EQ(MpQueryInformation(s.port, 0xFFA3101A, rec.data(), ULONG(rec.size()), &written, &needed),
                  NDIS_STATUS_SUCCESS);
        EXPECT_EQ(rec[8] | rec[9] << 8, int(r.length - 14));
        EXPECT_EQ(ULONG(rec[10] | rec[11] << 8), r.found);
        EXPECT_EQ(ULONG(rec[12] | rec[13] << 8), r.copied);
        EXPECT_EQ(written, r.copied + 14);
        EXPECT_EQ(needed, r.found + 14);
        EXPECT_EQ(std::memcmp(rec.data() + 14, it->probe.data(), r.copied), 0);
    }
}

// A device stays in the list until its entry is 75 s old, to the
// millisecond.
TEST_F(WfdDeviceTest, ADeviceIsListedUntilItsEntryIs75sOld)
{
    configure_device();
    sim_p2p_peer *peer = add_peer(0x23, 2437);
    std::array<UCHAR, 6> a;
    std::memcpy(a.data(), peer_addr(0), 6);
    ASSERT_EQ(set(OID_DOT11_WFD_DISCOVER_REQUEST, discover(1, {a}, {1}, 6000)).status, NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(wait_status(DISCOVER_COMPLETE));
    sim_p2p_peer_set_silent(peer, true);
    auto age = [&] {
        std::pair<const UCHAR *, ULONG> want{peer_addr(0), 0xFFFFFFFF};
        wlan_scan_table_iterate(device->Vap,
                                [](PVOID arg, ieee80211_scan_entry *se) -> int {
                                    auto *w = static_cast<std::pair<const UCHAR *, ULONG> *>(arg);
                                    if (std::memcmp(wlan_scan_entry_macaddr(se), w->first, 6) == 0)
                                        w->second = wlan_scan_entry_age(se);
                                    return 0;
                                },
                                &want);
        return want.second;
    };
    auto listed_now = [&] {
        wfd_bytes out(4096, 0);
        if (query(device, OID_DOT11_WFD_ENUM_DEVICE_LIST, out).status != NDIS_STATUS_SUCCESS)
            return false;
        std::vector<listed> entries;
        if (!walk_entries(out.data() + 12, wfd_get32(out, 4), &entries))
            return false;
        return std::any_of(entries.begin(), entries.end(),
                           [&](const listed &l) { return std::memcmp(l.ta.data(), peer_addr(0), 6) == 0; });
    };
    const ULONG a0 = age();
    ASSERT_LT(a0, 75000u);
    plat_clock_advance_ms(75000 - a0);
    ASSERT_EQ(age(), 75000u) << "the entry was seen again";
    EXPECT_TRUE(listed_now()) << "75000 ms old";
    plat_clock_advance_ms(1);
    EXPECT_FALSE(listed_now()) << "75001 ms old";
}

// An empty air: the discovery ends with the 24-byte record alone.
TEST_F(WfdDeviceTest, ADiscoveryThatFindsNothingIndicatesTheHeaderAlone)
{
    ASSERT_EQ(set(OID_DOT11_WFD_DISCOVER_REQUEST, discover(1, {}, {}, 500)).status,
              NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(wait_status(DISCOVER_COMPLETE));
    const wfd_bytes rec = nth(DISCOVER_COMPLETE, 0).buffer;
    ASSERT_EQ(rec.size(), 24u);
    EXPECT_EQ(wfd_get32(rec, 4), 0u);
    EXPECT_EQ(wfd_get32(rec, 8), 0u);
}

// GO Negotiation Request out, the device's Response in with a request
// context that is a 32-bit id, our Confirmation answering it by that id.
TEST_F(WfdDeviceTest, GoNegotiationThroughTheSendOids)
{
    configure_device();
    sim_p2p_peer *peer = add_peer(0x31, 2437);
    const UCHAR *addr = peer_addr(0);
    wfd_bytes token(1, 0);
    ASSERT_EQ(query(device, OID_DOT11_WFD_GET_DIALOG_TOKEN, token).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(set(OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, go_neg_request(addr, token[0])).status,
              NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(wait_status(GO_NEG_REQUEST_SENT));
    ASSERT_TRUE(wait_status(GO_NEG_RESPONSE_RECEIVED));
    const wfd_bytes sent = nth(GO_NEG_REQUEST_SENT, 0).buffer;
    ASSERT_GE(sent.size(), 24u);
    EXPECT_EQ(std::memcmp(&sent[4], addr, 6), 0);
    EXPECT_EQ(sent[10], token[0]);
    EXPECT_EQ(wfd_get32(sent, 12), 0u) << "status";
    EXPECT_EQ(wfd_get32(sent, 16), 24u);
    EXPECT_EQ(sent.size(), 24u + wfd_get32(sent, 20));

    const wfd_bytes resp = nth(GO_NEG_RESPONSE_RECEIVED, 0).buffer;
    ASSERT_GE(resp.size(), 24u);
    EXPECT_EQ(resp[2], 24);
    EXPECT_EQ(std::memcmp(&resp[4], addr, 6), 0);
    const ULONG context = wfd_get32(resp, 12);
    EXPECT_NE(context, 0u);
    EXPECT_EQ(wfd_get32(resp, 16), 24u);
    ASSERT_EQ(resp.size(), 24u + wfd_get32(resp, 20));
    EXPECT_TRUE(has_p2p_element(wfd_bytes(resp.begin() + 24, resp.end())));

    wfd_result c = direct(device, OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION,
                          go_neg_confirmation(addr, resp[10], context));
    ASSERT_EQ(c.status, NDIS_STATUS_INDICATION_REQUIRED);
    EXPECT_EQ(c.read, 80u);
    ASSERT_TRUE(wait_status(GO_NEG_CONFIRMATION_SENT));
    EXPECT_EQ(wfd_get32(nth(GO_NEG_CONFIRMATION_SENT, 0).buffer, 12), 0u) << "status";
    ASSERT_TRUE(wait_for([&] { return heard_of(peer, SIM_P2P_GO_NEG_CONF) >= 1; }));
    EXPECT_LT(index_of(GO_NEG_REQUEST_SENT), index_of(GO_NEG_CONFIRMATION_SENT));
    EXPECT_LT(index_of(GO_NEG_RESPONSE_RECEIVED), index_of(GO_NEG_CONFIRMATION_SENT));
    EXPECT_EQ(count_of(GO_NEG_REQUEST_SENT), 1u);
    EXPECT_FALSE(in_flight());
}

// Provision discovery as the OS sends it: a method request.
TEST_F(WfdDeviceTest, ProvisionDiscoveryAsAMethodRequest)
{
    configure_device();
    sim_p2p_peer *peer = add_peer(0x41, 2437);
    const UCHAR *addr = peer_addr(0);
    wfd_bytes b = pd_request(addr, 9, {0xDD, 0x05, 0x02, 0x5A, 0x11, 0x01, 0x02});
    ULONG written = 0, read = 0, needed = 0;
    ASSERT_EQ(MpMethodRequest(device, OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST, b.data(), ULONG(b.size()),
                              ULONG(b.size()), 0, &written, &read, &needed),
              NDIS_STATUS_INDICATION_REQUIRED);
    EXPECT_EQ(read, ULONG(b.size()));
    ASSERT_TRUE(wait_status(PD_REQUEST_SENT));
    ASSERT_TRUE(wait_status(PD_RESPONSE_RECEIVED));
    const wfd_bytes sent = nth(PD_REQUEST_SENT, 0).buffer;
    ASSERT_GE(sent.size(), 32u);
    EXPECT_EQ(sent[2], 32);
    EXPECT_EQ(std::memcmp(&sent[4], addr, 6), 0);
    EXPECT_EQ(sent[16], 9);
    EXPECT_EQ(wfd_get32(sent, 20), 0u) << "status";
    EXPECT_EQ(wfd_get32(sent, 24), 32u);
    const wfd_bytes got = nth(PD_RESPONSE_RECEIVED, 0).buffer;
    ASSERT_GE(got.size(), 28u);
    EXPECT_EQ(got[2], 28);
    EXPECT_EQ(std::memcmp(&got[4], addr, 6), 0);
    EXPECT_EQ(got[16], 9) << "the answer's dialog token";
    EXPECT_EQ(wfd_get32(got, 20), 28u);
    EXPECT_EQ(heard_of(peer, SIM_P2P_PROV_DISC_REQ), 1u);
    EXPECT_EQ(count_of(PD_REQUEST_SENT), 1u);
    EXPECT_EQ(count_of(PD_RESPONSE_RECEIVED), 1u);
}

// Four requests for a device nobody answers for: one goes to the protocol
// object, three wait in order; a stop fails the three at once, in order,
// and the one in flight ends later through its own completion.
TEST_F(WfdDeviceTest, OneFrameAtATimeAndAStopFailsTheWaiting)
{
    const UCHAR *nobody = kNobody;
    for (UCHAR t = 1; t <= 4; ++t)
        ASSERT_EQ(set(OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, go_neg_request(nobody, t)).status,
                  NDIS_STATUS_INDICATION_REQUIRED);
    EXPECT_TRUE(in_flight());
    EXPECT_EQ(waiting_tokens(), (std::vector<UCHAR>{2, 3, 4}));
    EXPECT_EQ(count_of(GO_NEG_REQUEST_SENT), 0u);
    WfdDevice11Stop(device);
    ASSERT_EQ(count_of(GO_NEG_REQUEST_SENT), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const wfd_bytes rec = nth(GO_NEG_REQUEST_SENT, i).buffer;
        ASSERT_EQ(rec.size(), 24u);
        EXPECT_EQ(rec[10], UCHAR(2 + i));
        EXPECT_EQ(wfd_get32(rec, 12), ULONG(STATUS_UNSUCCESSFUL));
        EXPECT_EQ(wfd_get32(rec, 20), 0u);
    }
    EXPECT_TRUE(waiting_tokens().empty());
    ASSERT_TRUE(wait_status(GO_NEG_REQUEST_SENT, 4));
    EXPECT_EQ(nth(GO_NEG_REQUEST_SENT, 3).buffer[10], 1);
    EXPECT_FALSE(in_flight());
}

// Every stop of the device port ends its waiting request at once, failed;
// D0, the hook before the OS's reset of another port (a role port's reset
// must not end the device port's negotiation) and the hook after an
// internal reset change nothing.
TEST_F(WfdDeviceTest, EveryStopFailsTheWaiting)
{
    UCHAR token = 0;
    for (const wfd_port_stop &c : wfd_port_stops(s.adapter)) {
        SCOPED_TRACE(c.name);
        mark = plat_ndis_event_count();
        const UCHAR first = ++token, second = ++token;
        ASSERT_NO_FATAL_FAILURE(send_two(first, second));
        EXPECT_EQ(Port11SetPower(s.adapter, device, MP_POWER_D0, nullptr), NDIS_STATUS_SUCCESS);
        MP_INTERNAL_RESET another{};
        another.OsResetPort = s.adapter->PortList[0];
        EXPECT_EQ(Port11ResetBegin(device, &another), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Port11ResetEnd(device, &another), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(waiting_tokens(), (std::vector<UCHAR>{second}));
        EXPECT_EQ(c.stop(device), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(count_of(GO_NEG_REQUEST_SENT), 1u) << "the waiting request did not end";
        EXPECT_EQ(wfd_get32(nth(GO_NEG_REQUEST_SENT, 0).buffer, 12), ULONG(STATUS_UNSUCCESSFUL));
        EXPECT_TRUE(waiting_tokens().empty());
        ASSERT_TRUE(wait_status(GO_NEG_REQUEST_SENT, 2));
    }
}

// The resets as they come: the OS's 802.11 reset of the station port or of
// a Wi-Fi Direct client leaves the device port's negotiation whole (its
// waiting frame still waits); an NDIS reset of the adapter and the OS's
// reset of the device port itself stop it (the waiting frame fails).
TEST_F(WfdDeviceTest, OnlyAResetOfTheAdapterOrOfItsOwnStopsTheDevicePort)
{
    MP_PORT *client = create_port(0x40, 0x40);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->PortType, ULONG{MP_PORT_TYPE_WFD_CLIENT});
    auto os_reset = [this](MP_PORT *p) {
        // MAC reset to the default MIB, the port's own address.
        wfd_bytes b(16, 0);
        b[0] = 2;
        b[10] = 1;
        NDIS_OID_REQUEST r = wyn_oid_request(NdisRequestMethod, OID_DOT11_RESET_REQUEST, p->PortNumber, b.data(), 12,
                                             16);
        const wyn_oid_answer a = wyn_oid_issue(s.adapter, &r);
        EXPECT_TRUE(a.entry == NDIS_STATUS_SUCCESS || a.completed) << "the reset never completed";
        return a.status;
    };
    struct row {
        const char *name;
        std::function<NDIS_STATUS()> reset;
        bool stops;
    };
    const row rows[] = {
        {"the OS resets the station port", [&] { return os_reset(s.adapter->PortList[0]); }, false},
        {"the OS resets a Wi-Fi Direct client", [&] { return os_reset(client); }, false},
        {"the OS resets the device port", [&] { return os_reset(device); }, true},
        {"an NDIS reset of the adapter",
         [&] {
             BOOLEAN addressing = TRUE;
             const NDIS_STATUS st = MPReset(s.adapter, &addressing);
             plat_workitems_drain();
             return st == NDIS_STATUS_PENDING ? NDIS_STATUS_SUCCESS : st;
         },
         true},
    };
    UCHAR token = 0x40;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        mark = plat_ndis_event_count();
        const UCHAR first = ++token, second = ++token;
        ASSERT_NO_FATAL_FAILURE(send_two(first, second));
        ASSERT_EQ(waiting_tokens(), (std::vector<UCHAR>{second}));
        EXPECT_EQ(r.reset(), NDIS_STATUS_SUCCESS);
        if (r.stops) {
            EXPECT_TRUE(waiting_tokens().empty()) << "the waiting frame outlived the reset";
            ASSERT_GE(count_of(GO_NEG_REQUEST_SENT), 1u);
            EXPECT_EQ(nth(GO_NEG_REQUEST_SENT, 0).buffer[10], second);
            EXPECT_EQ(wfd_get32(nth(GO_NEG_REQUEST_SENT, 0).buffer, 12), ULONG(STATUS_UNSUCCESSFUL));
        } else {
            EXPECT_EQ(waiting_tokens(), (std::vector<UCHAR>{second})) << "another port's reset ended the negotiation";
            EXPECT_EQ(count_of(GO_NEG_REQUEST_SENT), 0u);
        }
        // Both frames end, one way or the other, before the next reset.
        ASSERT_TRUE(wait_status(GO_NEG_REQUEST_SENT, 2));
        EXPECT_FALSE(in_flight());
    }
}

// The adapter's table of additional IEs: nothing while it is switched off;
// an entry reaches every frame kind its mask names; an entry running past
// the table ends the walk.
TEST_F(WfdDeviceTest, AdditionalIesFollowTheirMasks)
{
    const wfd_bytes first = {0xDD, 0x04, 0x02, 0x5A, 0x11, 0x60};
    const wfd_bytes second = {0xDD, 0x03, 0x02, 0x5A, 0x22};
    wfd_bytes table;
    auto entry = [&](ULONG mask, const wfd_bytes &ies, ULONG length) {
        const size_t at = table.size();
        table.resize(at + 16, 0);
        wfd_put32(table, at + 4, mask);
        wfd_put32(table, at + 12, length);
        table.insert(table.end(), ies.begin(), ies.end());
    };
    entry(WFD_IE_GO_NEG_REQUEST | WFD_IE_GO_NEG_RESPONSE, first, ULONG(first.size()));
    entry(WFD_IE_PD_REQUEST, second, ULONG(second.size()));
    entry(WFD_IE_GO_NEG_REQUEST, second, 0xFFFFFFF0);
    auto *copy = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(s.adapter->MiniportAdapterHandle, ULONG(table.size()),
                                                               POOL_TAG("WynM"), NormalPoolPriority, __FILE__,
                                                               __LINE__, 0));
    ASSERT_NE(copy, nullptr);
    std::memcpy(copy, table.data(), table.size());
    s.adapter->WfdElement = copy;
    s.adapter->WfdElementLength = ULONG(table.size());

    struct row {
        ULONG enable, mask;
        wfd_bytes expected;
    } rows[] = {
        {0, WFD_IE_GO_NEG_REQUEST, {}},
        {1, WFD_IE_GO_NEG_REQUEST, first},
        {1, WFD_IE_GO_NEG_RESPONSE, first},
        {1, WFD_IE_PD_REQUEST, second},
        {1, WFD_IE_INVITATION_REQUEST, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.mask);
        s.adapter->WfdElementSwitch = r.enable;
        ULONG length = 0;
        UCHAR *got = WfdGetAdditionalIes(device, r.mask, &length);
        EXPECT_EQ(wfd_bytes(got, got + (got ? length : 0)), r.expected);
        WfdFreeIeBuffer(got);
    }

    // On the air: a GO Negotiation Request carries the OS's IEs, then the table's.
    s.adapter->WfdElementSwitch = 1;
    sim_p2p_peer *peer = add_peer(0x51, 2437);
    const wfd_bytes own = {0xDD, 0x04, 0x02, 0x5A, 0x11, 0x0A};
    ASSERT_EQ(set(OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, go_neg_request(peer_addr(0), 5, own)).status,
              NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(wait_for([&] { return heard_of(peer, SIM_P2P_GO_NEG_REQ) >= 1; }));
    const sim_bytes heard = sim_p2p_peer_heard(peer).front().msg.elements;
    wfd_bytes both = own;
    both.insert(both.end(), first.begin(), first.end());
    EXPECT_NE(std::search(heard.begin(), heard.end(), both.begin(), both.end()), heard.end());
}

} // namespace
