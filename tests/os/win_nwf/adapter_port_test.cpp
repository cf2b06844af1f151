// The adapter's allocation, quiesce nesting, ports (type change, the
// internal OID queue, forced power save) and the AMP hooks, on an adapter
// without a device behind it.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include "bare_adapter_fixture.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/port_main.h"
#include "platform/control_ndis_records.h"

namespace {

class AdapterPortTest : public BareAdapterTest {
protected:
    void queue_requests(MP_PORT *port, int n, NDIS_PORT_NUMBER number)
    {
        for (int i = 0; i < n; ++i) {
            auto *q = static_cast<MP_PORT_OID_REQUEST *>(
                qfw_os_mem_alloc_tracked(&handle_, sizeof(MP_PORT_OID_REQUEST), POOL_TAG("WynM"), 16, __FILE__, __LINE__, 0));
            std::memset(static_cast<void *>(q), 0, sizeof *q);
            q->Request.RequestType = NdisRequestQueryInformation;
            q->Request.PortNumber = number;
            q->Request.DATA.QUERY_INFORMATION.Oid = 0x00010101;
            append_request(port, q);
        }
    }

    static int queued(const MP_PORT *port)
    {
        int n = 0;
        for (MP_PORT_OID_REQUEST *q = port->OidQueue; q; q = q->Next)
            ++n;
        return n;
    }

};

TEST(AdapterAllocation, EveryFailedAllocationLeavesNothing)
{
    plat_reset();
    char handle = 0;
    size_t before = plat_mem_outstanding();
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        ASSERT_LT(n, 100) << "allocation never succeeded";
        plat_fail_at("mem", n);
        MP_ADAPTER *adapter = nullptr;
        NDIS_STATUS s = MpAllocateAdapter(&handle, &adapter);
        plat_fail_clear();
        if (s == NDIS_STATUS_SUCCESS) {
            MpFreeAdapter(adapter);
            break;
        }
        EXPECT_EQ(adapter, nullptr);
        EXPECT_EQ(plat_mem_outstanding(), before);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u);
    }
    EXPECT_EQ(plat_mem_outstanding(), before);
}

// A reset quiesces a running adapter; a pause on top only counts, the
// reset's resume leaves traffic stopped, and the restart re-arms it.
TEST_F(AdapterPortTest, QuiesceNests)
{
    adapter->RunState = MP_ADAPTER_PAUSED_STATE;
    adapter->PauseCount = 1;
    ASSERT_EQ(MpRestartCore(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->PauseCount, 0);
    EXPECT_EQ(adapter->SendActivityCount, 1);
    EXPECT_EQ(adapter->TxMapActivityCount, 1);
    // Every path that raised a count lowers it.
    EXPECT_TRUE(MpSendActivityEnter(adapter));
    EXPECT_TRUE(MpTxMapActivityEnter(adapter));
    EXPECT_EQ(adapter->SendActivityCount, 2);
    EXPECT_EQ(adapter->TxMapActivityCount, 2);
    MpSendActivityLeave(adapter);
    MpTxMapActivityLeave(adapter);

    MpQuiesce(adapter); // a reset
    EXPECT_EQ(adapter->PauseCount, 1);
    EXPECT_EQ(adapter->SendActivityCount, 0);
    EXPECT_FALSE(MpSendActivityEnter(adapter)) << "no send starts while quiesced";
    EXPECT_FALSE(MpTxMapActivityEnter(adapter));
    EXPECT_EQ(MpPauseCore(adapter, TRUE), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->PauseCount, 2);
    EXPECT_EQ(adapter->SendActivityCount, 0) << "drained once only";
    EXPECT_EQ(adapter->TxMapActivityCount, 0);
    MpResume(adapter); // the reset ends
    EXPECT_EQ(adapter->PauseCount, 1);
    EXPECT_EQ(adapter->SendActivityCount, 0) << "traffic stays stopped until the restart";
    EXPECT_EQ(MpRestartCore(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->PauseCount, 0);
    EXPECT_EQ(adapter->SendActivityCount, 1);
    EXPECT_EQ(adapter->RunState, MP_ADAPTER_RUNNING_STATE);
    EXPECT_EQ(adapter->Flags & MP_ADAPTER_PAUSED, 0u);
}

TEST_F(AdapterPortTest, InternalPauseOfAPausedAdapterDoesNothing)
{
    adapter->RunState = MP_ADAPTER_PAUSED_STATE;
    adapter->PauseCount = 1;
    EXPECT_EQ(MpInternalPause(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->Flags & MP_ADAPTER_INTERNAL_PAUSE, 0u);
    EXPECT_EQ(MpInternalRestart(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->RunState, MP_ADAPTER_PAUSED_STATE);
    EXPECT_EQ(adapter->PauseCount, 1);
}

// A drain that runs past its bound is reported and goes on waiting until
// the send in flight ends.
TEST_F(AdapterPortTest, ALongDrainIsReportedAndStillWaits)
{
    adapter->PauseCount = 1;
    MpRestartCore(adapter);
    ASSERT_TRUE(MpSendActivityEnter(adapter));
    std::atomic<bool> done{false};
    std::thread t([&] {
        MpQuiesce(adapter);
        done = true;
    });
    ASSERT_TRUE(plat_clock_wait_for_waiters(1)) << "the drain never waited";
    plat_clock_advance_ms(10000);
    ASSERT_TRUE(plat_dbg_wait_for("still waiting for send activity")) << "the long drain was not reported";
    EXPECT_FALSE(done);
    bool logged = false;
    for (auto &e : plat_errlog_entries())
        logged = logged || e.handle == &handle_;
    EXPECT_TRUE(logged);
    MpSendActivityLeave(adapter);
    plat_thread_join(t);
    EXPECT_TRUE(done);
    EXPECT_EQ(adapter->SendActivityCount, 0);
    MpResume(adapter);
}

// The last one out of a drained count sets the count's event while it holds
// the activity lock; the drain goes on only once that setter has let go, so
// nothing behind the drain (the pause, Halt, the adapter's free) meets a
// setter still in the event. Here the test is that setter: it sets the event
// while a foreign holder still has the lock, then lets go; the drain's first
// step past its wait is to pass the lock.
namespace adapter_port_drains {
struct drain_snapshot {
    LONG send, txmap, worker;
    ULONG runState;
    std::thread::id thread;
    bool taken;
};
drain_snapshot g_seen;
MP_ADAPTER *g_adapter;

void note_let_go(void *)
{
    g_seen = {g_adapter->SendActivityCount, g_adapter->TxMapActivityCount, g_adapter->WorkerActivityCount,
              g_adapter->RunState, std::this_thread::get_id(), true};
}

struct drain_row {
    const char *name;
    volatile LONG MP_ADAPTER::*count;
    NDIS_EVENT MP_ADAPTER::*event;
    bool pause;             // the indication drain of the pause, else a quiesce
    drain_snapshot atLetGo; // the counts when the drain passes the lock
};
} // namespace adapter_port_drains

TEST_F(AdapterPortTest, ADrainGoesOnOnlyOnceTheLastSetterHasLetGo)
{
    using namespace adapter_port_drains;
    const drain_row rows[] = {
        {"send", &MP_ADAPTER::SendActivityCount, &MP_ADAPTER::SendActivityEvent, false,
         {0, 1, 1, MP_ADAPTER_RUNNING_STATE, {}, true}},
        {"transmit mapping", &MP_ADAPTER::TxMapActivityCount, &MP_ADAPTER::TxMapActivityEvent, false,
         {0, 0, 1, MP_ADAPTER_RUNNING_STATE, {}, true}},
        {"indications", &MP_ADAPTER::IndicationCount, &MP_ADAPTER::IndicationEvent, true,
         {0, 0, 0, MP_ADAPTER_PAUSING_STATE, {}, true}},
    };
    g_adapter = adapter;
    adapter->PauseCount = 1;
    MpRestartCore(adapter);
    for (const drain_row &r : rows) {
        SCOPED_TRACE(r.name);
        g_seen = {};
        InterlockedIncrement(&(adapter->*r.count)); // one user in flight
        std::thread::id drainer;
        std::thread t([&] {
            drainer = std::this_thread::get_id();
            if (r.pause)
                MpPauseCore(adapter, TRUE);
            else
                MpQuiesce(adapter);
        });
        ASSERT_TRUE(plat_clock_wait_for_waiters(1)) << "the drain never waited";
        std::atomic_ref<KSPIN_LOCK> lock(adapter->ActivityLock);
        lock.store(1); // the last one out is still setting the event
        InterlockedDecrement(&(adapter->*r.count));
        NdisSetEvent(&(adapter->*r.event));
        plat_spinlock_on_release(&adapter->ActivityLock, note_let_go, nullptr);
        lock.store(0); // and lets go
        plat_thread_join(t);
        ASSERT_TRUE(g_seen.taken) << "the drain went on without passing the lock";
        EXPECT_EQ(g_seen.thread, drainer);
        EXPECT_EQ(g_seen.send, r.atLetGo.send);
        EXPECT_EQ(g_seen.txmap, r.atLetGo.txmap);
        EXPECT_EQ(g_seen.worker, r.atLetGo.worker);
        EXPECT_EQ(g_seen.runState, r.atLetGo.runState) << "the first step past the wait";
        if (r.pause)
            MpRestartCore(adapter);
        else
            MpResume(adapter);
    }
    plat_spinlock_on_release(nullptr, nullptr, nullptr);
}

// The new port is built first: a failed change leaves the old port, its
// queue and its slot as they were.
TEST_F(AdapterPortTest, TypeChangeKeepsTheOldPortOnFailure)
{
    MP_PORT *old = add_port(MP_PORT_TYPE_EXTSTA, 5);
    queue_requests(old, 2, 5);
    MP_PORT *fresh = reinterpret_cast<MP_PORT *>(0x1);

    plat_fail_at("mem", 1);
    EXPECT_EQ(PortChangePortType(old, MP_PORT_TYPE_EXTAP, &fresh), STATUS_INSUFFICIENT_RESOURCES);
    plat_fail_clear();
    EXPECT_EQ(fresh, nullptr);
    EXPECT_EQ(adapter->PortList[0], old);
    EXPECT_EQ(queued(old), 2);

    // No such type; then a type the device cannot build (a private P2P
    // device port without P2P support).
    const struct {
        ULONG type;
        NDIS_STATUS status;
    } refused[] = {{10, STATUS_INVALID_PARAMETER}, {MP_PORT_TYPE_P2P_DEVICE, STATUS_INSUFFICIENT_RESOURCES}};
    const size_t blocks = qfw_os_mem_tracked_count();
    for (const auto &r : refused) {
        SCOPED_TRACE(r.type);
        EXPECT_EQ(PortChangePortType(old, r.type, &fresh), r.status);
        EXPECT_EQ(fresh, nullptr);
        EXPECT_EQ(adapter->PortList[0], old);
        EXPECT_EQ(queued(old), 2);
    }
    EXPECT_EQ(qfw_os_mem_tracked_count(), blocks) << "nothing is left of the refused ports";

    ASSERT_EQ(PortChangePortType(old, MP_PORT_TYPE_EXTAP, &fresh), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->PortList[0], fresh);
    EXPECT_EQ(fresh->PortType, MP_PORT_TYPE_EXTAP);
    EXPECT_EQ(fresh->PortNumber, 5u);
    EXPECT_EQ(queued(fresh), 2) << "the queue moves with the port";
}

TEST_F(AdapterPortTest, OperationModeChangeReplacesThePortInItsSlot)
{
    MP_PORT *sta = add_port(MP_PORT_TYPE_EXTSTA, 3);
    MP_PORT *changed = reinterpret_cast<MP_PORT *>(0x1);
    EXPECT_EQ(Port11SetCurrentOperationMode(sta, &changed, DOT11_OPERATION_MODE_EXTENSIBLE_STATION), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(changed, nullptr) << "same mode, same port";
    ASSERT_EQ(Port11SetCurrentOperationMode(sta, &changed, DOT11_OPERATION_MODE_EXTENSIBLE_AP), NDIS_STATUS_SUCCESS);
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(adapter->PortList[0], changed);
    EXPECT_EQ(changed->PortType, MP_PORT_TYPE_EXTAP);
    EXPECT_EQ(changed->OpMode, DOT11_OPERATION_MODE_EXTENSIBLE_AP);
    EXPECT_EQ(changed->PortNumber, 3u);
    EXPECT_EQ(changed->PortFlags & MP_PORT_INITIALIZING, 0u);
    EXPECT_FALSE(Port11IsStopping(changed)) << "the new port does not take over the old one's halt";
    EXPECT_EQ(adapter->LastStart[1].Function, std::string("Port11SetCurrentOperationMode"));
    EXPECT_EQ(adapter->LastEnd[1].Function, std::string("Port11SetCurrentOperationMode"));
    // With the P2P role the AP mode becomes a P2P group owner.
    changed->P2pRole = 1;
    MP_PORT *go = nullptr;
    ASSERT_EQ(Port11SetCurrentOperationMode(changed, &go, DOT11_OPERATION_MODE_EXTENSIBLE_AP), NDIS_STATUS_SUCCESS);
    ASSERT_NE(go, nullptr);
    EXPECT_EQ(go->PortType, MP_PORT_TYPE_P2P_GO);
    EXPECT_EQ(adapter->PortList[0], go);
    EXPECT_FALSE(Port11IsStopping(go));
}

// A port given a P2P role takes the role's type when its mode is set; with
// the role cleared, setting the same mode gives it its plain type back (the
// mode's code alone does not tell the two apart).
TEST_F(AdapterPortTest, AGroupOwnerWithoutItsRoleBecomesASoftApAgain)
{
    MP_PORT *ap = add_port(MP_PORT_TYPE_EXTAP, 4);
    ap->P2pRole = 1;
    MP_PORT *go = nullptr;
    ASSERT_EQ(Port11SetCurrentOperationMode(ap, &go, DOT11_OPERATION_MODE_EXTENSIBLE_AP), NDIS_STATUS_SUCCESS);
    ASSERT_NE(go, nullptr);
    ASSERT_EQ(go->PortType, MP_PORT_TYPE_P2P_GO);
    go->P2pRole = 0;
    MP_PORT *back = nullptr;
    ASSERT_EQ(Port11SetCurrentOperationMode(go, &back, DOT11_OPERATION_MODE_EXTENSIBLE_AP), NDIS_STATUS_SUCCESS);
    ASSERT_NE(back, nullptr) << "the port kept the group owner's type";
    EXPECT_EQ(back->PortType, MP_PORT_TYPE_EXTAP);
    EXPECT_EQ(back->OpMode, DOT11_OPERATION_MODE_EXTENSIBLE_AP);
    EXPECT_EQ(Port11LookupByPortNumber(adapter, 4), back);
    MP_PORT *same = reinterpret_cast<MP_PORT *>(0x1);
    EXPECT_EQ(Port11SetCurrentOperationMode(back, &same, DOT11_OPERATION_MODE_EXTENSIBLE_AP), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(same, nullptr) << "same mode, same type, same port";
}

TEST_F(AdapterPortTest, OperationModeMapsToTypes)
{
    EXPECT_EQ(Port11OpModeToPortType(4, 1), MP_PORT_TYPE_P2P_CLIENT);
    EXPECT_EQ(Port11OpModeToPortType(8, 1), MP_PORT_TYPE_P2P_GO);
    EXPECT_EQ(Port11OpModeToPortType(0x40, 0), MP_PORT_TYPE_WFD_CLIENT);
    EXPECT_EQ(Port11OpModeToPortType(0x100, 0), MP_PORT_TYPE_P2P_DEVICE);
    EXPECT_EQ(Port11OpModeToPortType(0x12345, 0), MP_PORT_TYPE_EXTSTA);
}

TEST_F(AdapterPortTest, QueuedRequestsOfAVanishedPortAllEnd)
{
    MP_PORT *port = add_port(MP_PORT_TYPE_EXTAP, 0);
    // The requests name a port number that no port of the adapter has.
    queue_requests(port, 3, 7);
    EXPECT_EQ(MpRunNextPortOidRequest(port, NDIS_STATUS_SUCCESS), NDIS_STATUS_INVALID_PORT);
    EXPECT_EQ(port->OidQueue, nullptr);

    queue_requests(port, 3, 0);
    EXPECT_EQ(MpRunNextPortOidRequest(port, NDIS_STATUS_SUCCESS), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port->OidQueue, nullptr);

    queue_requests(port, 2, 0);
    EXPECT_EQ(MpRunNextPortOidRequest(port, NDIS_STATUS_FAILURE), NDIS_STATUS_FAILURE);
    EXPECT_EQ(port->OidQueue, nullptr);
}

TEST_F(AdapterPortTest, ClientsLeaveForcedPowerSaveAsTheyEnterIt)
{
    for (ULONG type : {MP_PORT_TYPE_WFD_CLIENT, MP_PORT_TYPE_P2P_CLIENT}) {
        SCOPED_TRACE(type);
        MP_PORT *port = add_port(type);
        EXPECT_EQ(Port11EnterForcedPowerSave(port), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(P2pClient11ForcedPowerSave(port), 1u);
        EXPECT_EQ(Port11LeaveForcedPowerSave(port), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(P2pClient11ForcedPowerSave(port), 0u);
    }
    MP_PORT *ap = add_port(MP_PORT_TYPE_EXTAP);
    EXPECT_EQ(Port11EnterForcedPowerSave(ap), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Port11LeaveForcedPowerSave(ap), STATUS_NOT_SUPPORTED);
    MP_PORT *wfd = add_port(MP_PORT_TYPE_WFD_DEVICE);
    EXPECT_EQ(Port11EnterForcedPowerSave(wfd), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Port11LeaveForcedPowerSave(wfd), STATUS_INVALID_PARAMETER);
}

void amp_oid_complete(NDIS_OID_REQUEST *, NDIS_STATUS, MP_ADAPTER *) {}

// Deregistration clears the hooks at once and returns only when the data
// path that already took one is done with it.
TEST_F(AdapterPortTest, HooksGoOnlyAfterTheirUsers)
{
    int token = 0;
    MpRegisterAmpHooks(adapter, nullptr, amp_oid_complete, &token, &token, &token);
    ASSERT_TRUE(MpAmpHooksEnter(adapter));
    std::atomic<bool> done{false};
    std::thread t([&] {
        MpDeregisterAmpHooks(adapter, nullptr);
        done = true;
    });
    ASSERT_TRUE(plat_clock_wait_for_waiters(1)) << "deregistration never waited";
    EXPECT_EQ(adapter->AmpReceiveHook, nullptr);
    EXPECT_FALSE(done);
    MpAmpHooksLeave(adapter);
    plat_clock_advance_ms(1);
    plat_thread_join(t);
    EXPECT_TRUE(done);
    EXPECT_EQ(adapter->AmpOidCompleteHook, nullptr);
}

} // namespace
