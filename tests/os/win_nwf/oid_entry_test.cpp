// The OID entry: requests pend on the ring and the OID thread completes
// them; a full ring refuses; refusals come back at once and touch nothing.
#include <atomic>
#include <set>
#include <thread>
#include "os/win_nwf/htc_usb/Mp_Threads.h"
#include "oid_fixture.h"

namespace {

bool ring_empty(MP_ADAPTER *a)
{
    for (const MP_OID_RING_ENTRY &e : a->OidRing.Entries)
        if (__atomic_load_n(&e.Request, __ATOMIC_ACQUIRE))
            return false;
    return true;
}

using OidEntryTest = OidAdapterTest;

TEST_F(OidEntryTest, AQueryPendsAndTheOidThreadCompletesIt)
{
    ULONG count = 0;
    const ULONG *list = MpGetSupportedOidList(&count);
    wyn_oid_answer a = query(OID_GEN_SUPPORTED_LIST, count * 4);
    EXPECT_EQ(a.entry, NDIS_STATUS_PENDING);
    ASSERT_TRUE(a.completed);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(a.done, count * 4);
    EXPECT_EQ(0, std::memcmp(a.bytes.data(), list, count * 4));
    EXPECT_EQ(port0->CurrentOidRequest, nullptr) << "completion clears the port's current request";
    // The completion is in the ordered record, with its counts.
    auto ev = plat_ndis_events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().kind, PLAT_EV_OID_COMPLETE);
    EXPECT_EQ(ev.back().oid, OID_GEN_SUPPORTED_LIST);
    EXPECT_EQ(ev.back().bytes_done, count * 4);
}

// While the OID thread cannot run (a firmware recovery is owed) eight
// requests fill the ring; the ninth is refused, not written over one that
// NDIS waits for. When the thread runs again it completes the eight in order.
TEST_F(OidEntryTest, TheNinthOutstandingRequestIsRefused)
{
    InterlockedIncrement(&adapter->FwRecoveryCount);
    size_t from = plat_oid_completions().size();
    std::vector<NDIS_OID_REQUEST *> held;
    for (int i = 0; i < MP_OID_RING_SIZE; ++i) {
        held.push_back(make(NdisRequestQueryInformation, OID_GEN_MAXIMUM_FRAME_SIZE, 4));
        EXPECT_EQ(MPOidRequest(adapter, held.back()), NDIS_STATUS_PENDING) << i;
    }
    NDIS_OID_REQUEST *ninth = make(NdisRequestQueryInformation, OID_GEN_MAXIMUM_FRAME_SIZE, 4);
    EXPECT_EQ(MPOidRequest(adapter, ninth), NDIS_STATUS_RESOURCES);
    EXPECT_NE(port0->CurrentOidRequest, ninth) << "a refused request is not the port's current one";
    EXPECT_EQ(plat_oid_completions().size(), from);

    InterlockedDecrement(&adapter->FwRecoveryCount);
    MpSignalOidThread(adapter);
    ASSERT_TRUE(plat_oid_wait_completions(from + MP_OID_RING_SIZE)) << "the eight were never completed";
    auto done = plat_oid_completions();
    ASSERT_EQ(done.size(), from + MP_OID_RING_SIZE);
    for (int i = 0; i < MP_OID_RING_SIZE; ++i) {
        EXPECT_EQ(done[from + i].request, held[i]) << i;
        EXPECT_EQ(done[from + i].status, NDIS_STATUS_SUCCESS) << i;
        EXPECT_EQ(le32(buffers_[i], 0), 2318u) << i;
    }
    EXPECT_TRUE(ring_empty(adapter));
    // The ring takes requests again.
    EXPECT_EQ(query(OID_GEN_MAXIMUM_FRAME_SIZE, 4).status, NDIS_STATUS_SUCCESS);
}

TEST_F(OidEntryTest, RefusalsComeBackAtOnceAndLeaveTheRingAlone)
{
    UCHAR write = adapter->OidRing.WriteIndex;
    // No port with that number.
    EXPECT_EQ(query(OID_GEN_MAXIMUM_FRAME_SIZE, 4, 7).entry, NDIS_STATUS_INVALID_PORT);
    // The permission check: a set that needs the INIT state, in OP.
    port0->PortState = MP_PORT_OP_STATE;
    NDIS_OID_REQUEST sentinel{};
    port0->CurrentOidRequest = &sentinel;
    wyn_oid_answer a = wyn_oid_issue(adapter, make(NdisRequestSetInformation, OID_DOT11_DESIRED_SSID_LIST, 48));
    EXPECT_EQ(a.entry, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(port0->CurrentOidRequest, &sentinel);
    port0->CurrentOidRequest = nullptr;
    port0->PortState = MP_PORT_INIT_STATE;
    // A method request for an OID that is no method.
    EXPECT_EQ(method(OID_DOT11_CURRENT_OPERATION_MODE, {}, 8, 8).entry, NDIS_STATUS_INVALID_OID);
    // An unknown request type.
    NDIS_OID_REQUEST *odd = make(NdisRequestQueryInformation, OID_DOT11_CURRENT_OPERATION_MODE, 8);
    odd->RequestType = static_cast<NDIS_REQUEST_TYPE>(7);
    EXPECT_EQ(MPOidRequest(adapter, odd), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(adapter->OidRing.WriteIndex, write) << "no refusal went through the ring";

    // A removed adapter refuses everything, MAC creation included.
    adapter->Flags |= MP_ADAPTER_SURPRISE_REMOVED;
    EXPECT_EQ(query(OID_GEN_MAXIMUM_FRAME_SIZE, 4).entry, NDIS_STATUS_FAILURE);
    EXPECT_EQ(method(OID_DOT11_CREATE_MAC, {}, 8, 16).entry, NDIS_STATUS_FAILURE);
    EXPECT_EQ(MPDirectOidRequest(adapter, make(NdisRequestQueryInformation, OID_GEN_MAXIMUM_FRAME_SIZE, 4)),
              NDIS_STATUS_FAILURE);
    adapter->Flags &= ~MP_ADAPTER_SURPRISE_REMOVED;
    // A halting adapter refuses only the AMP link.
    adapter->Flags |= MP_ADAPTER_HALT_IN_PROGRESS;
    EXPECT_EQ(MpAmpOidRequest(adapter, make(NdisRequestQueryInformation, 0xFF800004, 4)), NDIS_STATUS_CLOSING);
    adapter->Flags &= ~MP_ADAPTER_HALT_IN_PROGRESS;
    EXPECT_EQ(adapter->OidRing.WriteIndex, write);
}

// AMP queries run in the caller's context; AMP sets go through the ring and
// are completed through the AMP link's hook, not to NDIS.
TEST_F(OidEntryTest, AmpQueriesRunInContextAndAmpSetsCompleteThroughTheHook)
{
    static std::atomic<NDIS_OID_REQUEST *> hooked{nullptr};
    hooked = nullptr;
    adapter->AmpOidCompleteHook = [](NDIS_OID_REQUEST *r, NDIS_STATUS, MP_ADAPTER *) { hooked = r; };
    size_t from = plat_oid_completions().size();
    NDIS_OID_REQUEST *q = make(NdisRequestQueryInformation, 0xFF800004, 4);
    // The AMP channel list: a station port has none to give.
    EXPECT_EQ(MpAmpOidRequest(adapter, q), NDIS_STATUS_SUCCESS) << "answered synchronously";
    EXPECT_EQ(port0->CurrentOidRequest, nullptr);

    NDIS_OID_REQUEST *s = make(NdisRequestSetInformation, 0xFF800005, 4);
    EXPECT_EQ(MpAmpOidRequest(adapter, s), NDIS_STATUS_PENDING);
    // A query behind it: once NDIS has its completion, the set was served.
    wyn_oid_answer after = query(OID_GEN_MAXIMUM_FRAME_SIZE, 4);
    ASSERT_TRUE(after.completed);
    EXPECT_EQ(hooked.load(), s);
    auto done = plat_oid_completions();
    ASSERT_EQ(done.size(), from + 1) << "only the query reached NDIS";
    adapter->AmpOidCompleteHook = nullptr;
}

// A request its handler pends (the 802.11 reset completes it at once, the
// radio change from its work item) reaches NDIS with its counts already in
// it: NDIS reads them at the completion.
TEST_F(OidEntryTest, APendedRequestCarriesItsCountsWhenItCompletes)
{
    struct pended_row {
        const char *name;
        NDIS_REQUEST_TYPE type;
        NDIS_OID oid;
        std::vector<UCHAR> in;
        ULONG outputLength;
        ULONG done; // bytes written (method) or read (set) at the completion
        bool radioOff;
    };
    std::vector<UCHAR> reset(12, 0);
    reset[0] = 3;  // PHY and MAC
    reset[10] = 1; // default MIB
    const pended_row rows[] = {
        {"reset", NdisRequestMethod, OID_DOT11_RESET_REQUEST, reset, 8, 8, false},
        {"radio off", NdisRequestSetInformation, OID_DOT11_NIC_POWER_STATE, {0}, 0, 1, true},
        {"radio on", NdisRequestSetInformation, OID_DOT11_NIC_POWER_STATE, {1}, 0, 1, false},
    };
    for (const pended_row &r : rows) {
        SCOPED_TRACE(r.name);
        NDIS_OID_REQUEST *q = make(r.type, r.oid, ULONG(r.in.size()), r.in, r.outputLength);
        wyn_oid_answer a = wyn_oid_issue(adapter, q);
        ASSERT_TRUE(a.completed);
        EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
        const plat_ndis_event *seen = nullptr;
        std::vector<plat_ndis_event> ev = plat_ndis_events();
        for (const plat_ndis_event &e : ev)
            if (e.kind == PLAT_EV_OID_COMPLETE && e.request == q)
                seen = &e;
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(seen->bytes_done, r.done);
        EXPECT_EQ((adapter->Flags & MP_ADAPTER_RADIO_OFF) != 0, r.radioOff) << "the handler's own work ran";
        if (r.type == NdisRequestMethod) {
            EXPECT_EQ(le32(a.bytes, 0), 4u) << "the reset's confirmation";
        }
    }
}

// Without a device: the ring keeps eight, refuses the ninth, hands them out
// in order, and two producers never lose or double a request.
TEST(OidRing, EightSlotsInOrderAndTwoProducers)
{
    plat_reset();
    char handle = 0;
    MP_ADAPTER *adapter = nullptr;
    ASSERT_EQ(MpAllocateAdapter(&handle, &adapter), NDIS_STATUS_SUCCESS);
    MpOidRingReset(adapter);
    NDIS_OID_REQUEST r[2 * MP_OID_RING_SIZE]{};
    MP_PORT port{};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < MP_OID_RING_SIZE; ++i)
            ASSERT_EQ(MpOidRingPut(adapter, &port, &r[i]), NDIS_STATUS_PENDING) << round << "/" << i;
        EXPECT_EQ(MpOidRingPut(adapter, &port, &r[MP_OID_RING_SIZE]), NDIS_STATUS_RESOURCES);
        MP_OID_RING_ENTRY e;
        for (int i = 0; i < MP_OID_RING_SIZE; ++i) {
            ASSERT_TRUE(MpOidRingTake(adapter, &e));
            EXPECT_EQ(e.Request, &r[i]);
            EXPECT_EQ(e.Port, &port);
        }
        EXPECT_FALSE(MpOidRingTake(adapter, &e));
    }
    // Two producers and a consumer at once: every request comes out once.
    std::atomic<bool> go{false};
    auto produce = [&](int first) {
        while (!go) {
        }
        for (int i = first; i < first + MP_OID_RING_SIZE; ++i)
            while (MpOidRingPut(adapter, &port, &r[i]) != NDIS_STATUS_PENDING)
                std::this_thread::yield();
    };
    std::thread a(produce, 0), b(produce, MP_OID_RING_SIZE);
    go = true;
    std::set<NDIS_OID_REQUEST *> seen;
    while (seen.size() < 2 * MP_OID_RING_SIZE) {
        MP_OID_RING_ENTRY e;
        if (MpOidRingTake(adapter, &e))
            EXPECT_TRUE(seen.insert(e.Request).second) << "taken twice";
        else
            std::this_thread::yield();
    }
    plat_thread_join(a);
    plat_thread_join(b);
    MpFreeAdapter(adapter);
}

} // namespace
