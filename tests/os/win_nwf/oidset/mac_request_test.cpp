// Virtual MACs: the checks, one request at a time in the work-item slot,
// the port array growing and compacting, NDIS ports activated only after
// the creation completes, and deletions of ports that are gone.
#include <array>
#include <atomic>
#include "tests/os/win_nwf/oidset/oid_set_fixture.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_var.h"

namespace {

// Drives the create and delete requests for MACs against a simulated platform and reads the
// results back from what that platform recorded. A test fills a mac_request with create() or
// remove(), hands it to the request function, which answers at once with a refusal or with
// pending, and then drains the work items so that the handler runs. Only after the drain are
// completion_of(), the reply buffer, the adapter's port array and the NDIS event list worth
// reading. The three globals carry what the AMP completion hook saw, because the hook is a plain
// function without access to the fixture.
std::atomic<int> g_activations_at_completion{-1};
std::atomic<int> g_hook_completions{0};
std::atomic<NDIS_STATUS> g_hook_status{0};

// Each match adds 1, since the condition is a bool summed as an int. Status 10 tells an activation
// from the deactivation, which the deletion test expects as the same kind of event with status 11.
int activations()
{
    int n = 0;
    for (const plat_ndis_event &e : plat_ndis_events())
        n += e.kind == PLAT_EV_PNP_EVENT && e.status == 10;
    return n;
}

// Takes the activation count at the moment of completion. The test compares it with the count
// after the drain, which is how the order of the two becomes visible.
void amp_complete(NDIS_OID_REQUEST *, NDIS_STATUS status, MP_ADAPTER *)
{
    g_activations_at_completion = activations();
    g_hook_status = status;
    ++g_hook_completions;
}

// The request keeps a raw pointer into the buffer once create() or remove() has run, so the object
// has to stay alive and in place until the work items are drained.
struct mac_request {
    NDIS_OID_REQUEST r{};
    // Parentheses give 16 zero bytes; braces would give a list of the two values 16 and 0.
    bytes buffer = bytes(16, 0);
};

class MacRequestTest : public OidSetTest {
protected:
    void SetUp() override
    {
        OidSetTest::SetUp();
        // The globals outlive a single test, so they are reset here. The start value is -1 because
        // 0 activations is the result a test expects; a hook that never ran must not look like
        // that.
        g_activations_at_completion = -1;
        g_hook_completions = 0;
        g_hook_status = 0;
    }

    // A creation: DOT11_MAC_PARAMETERS in, DOT11_MAC_INFO out.
    static void create(mac_request &m, NDIS_OID oid = OID_DOT11_CREATE_MAC, ULONG roles = 0, ULONG outLength = 16)
    {
        m.r.RequestType = NdisRequestMethod;
        m.r.DATA.METHOD_INFORMATION.Oid = oid;
        m.r.DATA.METHOD_INFORMATION.InformationBuffer = m.buffer.data();
        // Input and output share one buffer: 8 bytes go in with the roles at offset 4, and the
        // reply overwrites them with the port number at 4 and the MAC address at 8.
        m.r.DATA.METHOD_INFORMATION.InputBufferLength = 8;
        m.r.DATA.METHOD_INFORMATION.OutputBufferLength = outLength;
        m.buffer[0] = 0x80;
        m.buffer[1] = 1;
        put32(m.buffer, 4, roles);
    }
    static void remove(mac_request &m, NDIS_PORT_NUMBER number, NDIS_OID oid = OID_DOT11_DELETE_MAC)
    {
        m.r.RequestType = NdisRequestSetInformation;
        m.r.DATA.SET_INFORMATION.Oid = oid;
        m.r.DATA.SET_INFORMATION.InformationBuffer = m.buffer.data();
        m.r.DATA.SET_INFORMATION.InformationBufferLength = 16;
        // The port number sits at offset 4, the same place where a creation returns it.
        put32(m.buffer, 4, number);
    }

    NDIS_STATUS completion_of(const NDIS_OID_REQUEST *r, int *count = nullptr)
    {
        // Stands for "not completed": a request without a completion fails any comparison with the
        // statuses expected here. With several completions the last status wins, so tests that
        // care about a double completion ask for the count.
        NDIS_STATUS status = 0x7FFFFFFF;
        int n = 0;
        for (const plat_oid_completion &c : plat_oid_completions())
            if (c.request == r) {
                status = c.status;
                ++n;
            }
        if (count)
            *count = n;
        return status;
    }

    // Creates a station MAC through the whole path; its NDIS port number.
    NDIS_PORT_NUMBER add_mac()
    {
        auto *m = new mac_request;
        held_.emplace_back(m);
        create(*m);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns a
        // port number.
        EXPECT_EQ(MpCreateMacRequest(adapter, &m->r), NDIS_STATUS_PENDING);
        plat_workitems_drain();
        EXPECT_EQ(completion_of(&m->r), NDIS_STATUS_SUCCESS);
        return get32(m->buffer.data() + 4);
    }

    // Keeps finished requests allocated until the fixture goes. Completions are matched by request
    // address, so if a freed request's address were handed out again, completion_of() would find
    // the old success for the new request.
    std::vector<std::unique_ptr<mac_request>> held_;
};

TEST_F(MacRequestTest, ChecksRefuseBeforeAnyWorkItem)
{
    // For a deletion inLength is the length of the set buffer and outLength is not used; for a
    // creation number is not used. The needed value shows which check refused: 16 for the output,
    // 8 for the plain input, 4 for the AMP input.
    struct row {
        const char *name;
        bool isCreate;
        NDIS_OID oid;
        ULONG inLength, outLength;
        NDIS_PORT_NUMBER number;
        NDIS_STATUS status;
        ULONG needed;
    };
    const row rows[] = {
        {"15-byte output", true, OID_DOT11_CREATE_MAC, 8, 15, 0, NDIS_STATUS_INVALID_LENGTH, 16},
        {"7-byte input", true, OID_DOT11_CREATE_MAC, 7, 16, 0, NDIS_STATUS_INVALID_LENGTH, 8},
        {"AMP 3-byte input", true, MP_OID_AMP_CREATE_MAC, 3, 16, 0, NDIS_STATUS_INVALID_LENGTH, 4},
        {"delete port 0", false, OID_DOT11_DELETE_MAC, 16, 0, 0, NDIS_STATUS_INVALID_DATA, 0},
        {"delete port all ones", false, OID_DOT11_DELETE_MAC, 16, 0, 0xFFFFFFFF, NDIS_STATUS_INVALID_DATA, 0},
        {"delete port 6", false, OID_DOT11_DELETE_MAC, 16, 0, 6, NDIS_STATUS_INVALID_DATA, 0},
        {"delete 15 bytes", false, OID_DOT11_DELETE_MAC, 15, 0, 1, NDIS_STATUS_INVALID_LENGTH, 16},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        mac_request m;
        if (r.isCreate) {
            create(m, r.oid, 0, r.outLength);
            // Set after create(), which writes 8 here. The buffer itself keeps its 16 bytes; only
            // the claimed length shrinks.
            m.r.DATA.METHOD_INFORMATION.InputBufferLength = r.inLength;
            EXPECT_EQ(MpCreateMacRequest(adapter, &m.r), r.status);
            EXPECT_EQ(m.r.DATA.METHOD_INFORMATION.BytesNeeded, r.needed);
        } else {
            remove(m, r.number);
            m.r.DATA.SET_INFORMATION.InformationBufferLength = r.inLength;
            EXPECT_EQ(MpDeleteMacRequest(adapter, &m.r), r.status);
            EXPECT_EQ(m.r.DATA.SET_INFORMATION.BytesNeeded, r.needed);
        }
        // Runs whatever may have been queued by mistake. The refusal was already given as the
        // return value, so a completion on top would answer the same request twice.
        plat_workitems_drain();
        int n = 0;
        completion_of(&m.r, &n);
        EXPECT_EQ(n, 0);
    }
    // A removed adapter takes no MAC request.
    mac_request m;
    create(m);
    adapter->Flags |= MP_ADAPTER_SURPRISE_REMOVED;
    EXPECT_EQ(MpCreateMacRequest(adapter, &m.r), NDIS_STATUS_ADAPTER_REMOVED);
    adapter->Flags &= ~MP_ADAPTER_SURPRISE_REMOVED;
}

TEST_F(MacRequestTest, CreatedPortIsAppendedAndActivatedOnlyAfterTheCompletion)
{
    // With the hook registered, the result of the AMP creation is read from amp_complete(). The
    // next test registers no hook and finds its completion in the platform's record instead.
    ASSERT_EQ(MpRegisterAmpHooks(adapter, this, amp_complete, nullptr, nullptr, nullptr), NDIS_STATUS_SUCCESS);
    mac_request m;
    create(m, MP_OID_AMP_CREATE_MAC); // selector 0x80: a station MAC through the AMP link's OID
    ASSERT_EQ(MpCreateMacRequest(adapter, &m.r), NDIS_STATUS_PENDING);
    plat_workitems_drain();
    ASSERT_EQ(g_hook_completions, 1);
    EXPECT_EQ(g_hook_status, NDIS_STATUS_SUCCESS);
    // 0 inside the hook and 1 after the drain: the activation followed the completion within the
    // same run of the work item.
    EXPECT_EQ(g_activations_at_completion, 0);
    EXPECT_EQ(activations(), 1);

    ASSERT_EQ(adapter->NumberOfPorts, 2u);
    MP_PORT *port = adapter->PortList[1];
    // create() left roles 0 in these four bytes, so a number other than 0 can only come from the
    // reply.
    NDIS_PORT_NUMBER number = get32(m.buffer.data() + 4);
    EXPECT_NE(number, 0u);
    EXPECT_EQ(port->PortNumber, number);
    EXPECT_EQ(port->SlotIndex, 1u);
    EXPECT_EQ(port->PortType, MP_PORT_TYPE_EXTSTA);
    EXPECT_EQ(0, std::memcmp(m.buffer.data() + 8, port->CurrentMacAddress, 6));
    EXPECT_EQ(m.r.DATA.METHOD_INFORMATION.BytesWritten, 16u);
    // Taken as the last event, so nothing may be recorded after the activation.
    const plat_ndis_event activation = plat_ndis_events().back();
    ASSERT_EQ(activation.buffer.size(), 80u);
    EXPECT_EQ(get32(activation.buffer.data() + 8 + 4), number); // the record's port number
    MpDeregisterAmpHooks(adapter, this);
}

TEST_F(MacRequestTest, AmpPortGetsNumber100AndNoNdisPort)
{
    mac_request m;
    create(m, MP_OID_AMP_CREATE_MAC);
    // Must follow create(), whose bytes 0x80 and 1 it replaces. The value 255 makes this an AMP
    // port, where the previous test got a station from the same OID.
    put32(m.buffer, 0, 255);
    ASSERT_EQ(MpCreateMacRequest(adapter, &m.r), NDIS_STATUS_PENDING);
    plat_workitems_drain();
    EXPECT_EQ(completion_of(&m.r), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter->NumberOfPorts, 2u);
    EXPECT_EQ(adapter->PortList[1]->PortType, MP_PORT_TYPE_AMP);
    EXPECT_EQ(adapter->PortList[1]->PortNumber, 100u);
    for (const plat_ndis_event &e : plat_ndis_events())
        EXPECT_TRUE(e.kind != PLAT_EV_ALLOCATE_PORT && e.kind != PLAT_EV_PNP_EVENT);
}

TEST_F(MacRequestTest, GroupOwnerWithoutAFreeRoleAddressUndoesEverything)
{
    plat_ndis_set_version(MP_NDIS_VERSION_6_30);
    // One bit for each entry of RoleAddresses; 0x3 marks both as taken, so role 0x20 finds none.
    adapter->RoleAddressInUse = 0x3;
    mac_request m;
    create(m, OID_DOT11_CREATE_MAC, 0x20);
    ASSERT_EQ(MpCreateMacRequest(adapter, &m.r), NDIS_STATUS_PENDING);
    plat_workitems_drain();
    EXPECT_EQ(completion_of(&m.r), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter->NumberOfPorts, 1u);
    // The undo may only release what this request took: the two bits were set beforehand and have
    // to survive it.
    EXPECT_EQ(adapter->RoleAddressInUse, 0x3);

}

// A device and registry that allow Wi-Fi Direct: registering the native
// attributes takes the device address and the two interface addresses for
// the Wi-Fi Direct ports; each role's creation hands out its own, and the
// device address serves again after its port is deleted.
TEST_F(MacRequestTest, WifiDirectRolesGetTheAddressesTakenForThem)
{
    plat_ndis_set_version(MP_NDIS_VERSION_6_30);
    // The simulated device has no TSF timer, so no Wi-Fi Direct of its own.
    adapter->HwDevice->ic.ic_feature_flags |= IEEE80211_FEAT_P2P;
    adapter->Dot11ExtSwitch = 1;
    // With room for two addresses only, the third is refused and the two
    // taken go back to the upper MAC.
    std::vector<std::array<ULONG, 2>> taken;
    std::array<ULONG, 2> one{};
    // Empties the device's supply and remembers each address, so that the test decides exactly how
    // many are left.
    while (wyn_hw_alloc_mac_addr(adapter->HwDevice, one.data()) == STATUS_SUCCESS)
        taken.push_back(one);
    // The successful registration further down needs three addresses.
    ASSERT_GE(taken.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        wyn_hw_free_mac_addr(adapter->HwDevice, taken.back().data());
        taken.pop_back();
    }
    EXPECT_EQ(MpSetNative80211Attributes(adapter), STATUS_INSUFFICIENT_RESOURCES);
    // Had the failed registration kept either address, one of these two allocations would fail, as
    // the rest are still held here.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(wyn_hw_alloc_mac_addr(adapter->HwDevice, one.data()), STATUS_SUCCESS) << "given back";
        taken.push_back(one);
    }
    for (const auto &a : taken)
        wyn_hw_free_mac_addr(adapter->HwDevice, a.data());

    ASSERT_EQ(MpSetNative80211Attributes(adapter), NDIS_STATUS_SUCCESS);
    const plat_ndis_event native = plat_ndis_events().back();
    ASSERT_EQ(native.kind, PLAT_EV_ATTRIBUTES);
    // 0x70 is 0x10 + 0x20 + 0x40, the three roles created below.
    EXPECT_EQ(native.attributes.Native_802_11_Attributes.OpModeCapability & 0x70u, 0x70u);
    const UCHAR zero[6] = {};
    // The order has to match roles[]: 0x10 gets the device address, 0x20 the first role address,
    // 0x40 the second. These are pointers into the adapter, not copies.
    const UCHAR *wanted[3] = {adapter->WfdDeviceAddress, adapter->RoleAddresses[0], adapter->RoleAddresses[1]};
    for (const UCHAR *a : wanted) {
        EXPECT_NE(0, std::memcmp(a, zero, 6));
        EXPECT_EQ(a[0] & 0x02, 0x02) << "locally administered";
    }
    EXPECT_NE(0, std::memcmp(wanted[0], wanted[1], 6));
    EXPECT_NE(0, std::memcmp(wanted[1], wanted[2], 6));

    const ULONG roles[3] = {0x10, 0x20, 0x40};
    NDIS_PORT_NUMBER numbers[3] = {};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(roles[i]);
        auto *m = new mac_request;
        held_.emplace_back(m);
        create(*m, OID_DOT11_CREATE_MAC, roles[i]);
        ASSERT_EQ(MpCreateMacRequest(adapter, &m->r), NDIS_STATUS_PENDING);
        plat_workitems_drain();
        ASSERT_EQ(completion_of(&m->r), NDIS_STATUS_SUCCESS);
        numbers[i] = get32(m->buffer.data() + 4);
        EXPECT_EQ(0, std::memcmp(m->buffer.data() + 8, wanted[i], 6));
        MP_PORT *port = Port11LookupByPortNumber(adapter, numbers[i]);
        ASSERT_NE(port, nullptr);
        ASSERT_NE(port->Vap, nullptr);
        EXPECT_EQ(0, std::memcmp(port->CurrentMacAddress, wanted[i], 6));
    }
    // Three ports but two bits: the device address is not counted in this mask.
    EXPECT_EQ(adapter->RoleAddressInUse, 0x3);
    EXPECT_EQ(adapter->NumberOfPorts, 4u);

    // The device address stays with the adapter; the next device port takes it.
    mac_request d;
    remove(d, numbers[0]);
    ASSERT_EQ(MpDeleteMacRequest(adapter, &d.r), NDIS_STATUS_PENDING);
    plat_workitems_drain();
    ASSERT_EQ(completion_of(&d.r), NDIS_STATUS_SUCCESS);
    mac_request again;
    create(again, OID_DOT11_CREATE_MAC, 0x10);
    ASSERT_EQ(MpCreateMacRequest(adapter, &again.r), NDIS_STATUS_PENDING);
    plat_workitems_drain();
    EXPECT_EQ(completion_of(&again.r), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(again.buffer.data() + 8, wanted[0], 6));
}

TEST_F(MacRequestTest, DeletingCompactsThePortArrayThenDeactivatesAndFrees)
{
    NDIS_PORT_NUMBER second = add_mac();
    NDIS_PORT_NUMBER third = add_mac();
    ASSERT_EQ(adapter->NumberOfPorts, 3u);
    mac_request d;
    remove(d, second);
    ASSERT_EQ(MpDeleteMacRequest(adapter, &d.r), NDIS_STATUS_PENDING);
    plat_workitems_drain();
    EXPECT_EQ(completion_of(&d.r), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(d.r.DATA.SET_INFORMATION.BytesRead, 16u);
    ASSERT_EQ(adapter->NumberOfPorts, 2u);
    // The array was first port, second, third. Removing index 1 moves the third port down from
    // index 2, so its SlotIndex must be rewritten to 1 and the vacated entry cleared.
    EXPECT_EQ(adapter->PortList[1]->PortNumber, third);
    EXPECT_EQ(adapter->PortList[1]->SlotIndex, 1u);
    EXPECT_EQ(adapter->PortList[2], nullptr);
    auto ev = plat_ndis_events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[ev.size() - 2].kind, PLAT_EV_PNP_EVENT);
    EXPECT_EQ(ev[ev.size() - 2].status, 11);
    // The deactivation carries the port number at offset 0, while the activation has it at offset
    // 12.
    EXPECT_EQ(get32(ev[ev.size() - 2].buffer.data()), second);
    EXPECT_EQ(ev.back().kind, PLAT_EV_FREE_PORT);
    EXPECT_EQ(ev.back().port, second);

    // The same number again: the port is gone, nothing is freed twice.
    // Only the request's own completion may be added to the record.
    auto port_events = [] {
        size_t n = 0;
        for (const plat_ndis_event &e : plat_ndis_events())
            n += e.kind != PLAT_EV_OID_COMPLETE;
        return n;
    };
    size_t before = port_events();
    mac_request again;
    remove(again, second);
    // Pending, unlike port 6 in the table of refusals: this number passes the early checks, and
    // only the handler finds that no port has it.
    ASSERT_EQ(MpDeleteMacRequest(adapter, &again.r), NDIS_STATUS_PENDING);
    plat_workitems_drain();
    EXPECT_EQ(completion_of(&again.r), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(port_events(), before);
    EXPECT_EQ(adapter->NumberOfPorts, 2u);
}

TEST_F(MacRequestTest, OneRequestAtATimeInTheSlot)
{
    // The handler waits for the operation mutex; the slot stays taken.
    KeWaitForSingleObject(&adapter->OperationMutex, Executive, KernelMode, FALSE, nullptr);
    mac_request first, second;
    create(first);
    create(second);
    ASSERT_EQ(MpCreateMacRequest(adapter, &first.r), NDIS_STATUS_PENDING);
    EXPECT_EQ(MpCreateMacRequest(adapter, &second.r), NDIS_STATUS_RESOURCES);
    // Has to come before the drain, as the handler cannot finish while this thread owns the mutex.
    KeReleaseMutex(&adapter->OperationMutex, FALSE);
    plat_workitems_drain();
    int n = 0;
    EXPECT_EQ(completion_of(&first.r, &n), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(n, 1);
    completion_of(&second.r, &n);
    EXPECT_EQ(n, 0);
    // Once completed, the next request is taken.
    ASSERT_EQ(MpCreateMacRequest(adapter, &second.r), NDIS_STATUS_PENDING);
    plat_workitems_drain();
    EXPECT_EQ(completion_of(&second.r), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->NumberOfPorts, 3u);
}

TEST_F(MacRequestTest, FivePortsAtTheHandlerStillCompleteTheRequest)
{
    // Ports without a vap fill the array; Halt frees them with the others.
    const ULONG mac[2] = {0x12345602, 0x9abc};
    while (adapter->NumberOfPorts < MP_MAX_NUMBER_OF_PORT) {
        MP_PORT *port = nullptr;
        ASSERT_EQ(Port11AllocatePort(adapter, MP_PORT_TYPE_EXTAP, mac, &port), NDIS_STATUS_SUCCESS);
        // Number and slot use the count before it grows: with one port present, the new one gets
        // number 11, slot 1 and index 1, and then the count becomes 2.
        port->PortNumber = 10 + adapter->NumberOfPorts;
        port->SlotIndex = adapter->NumberOfPorts;
        adapter->PortList[adapter->NumberOfPorts++] = port;
    }
    mac_request m;
    create(m);
    // Called directly, since the request function already refuses a full array, as the last line
    // shows. The handler still has to complete a request that meets a full array, or its sender
    // would wait forever.
    MpCreateMacHandler(adapter, &m.r);
    EXPECT_EQ(completion_of(&m.r), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(MpCreateMacRequest(adapter, &m.r), NDIS_STATUS_NOT_SUPPORTED);
}

} // namespace
