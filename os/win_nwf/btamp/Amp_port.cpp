// The AMP port (type 6): the AMP vap, its network's start and stop, one link
// machine per peer, and the notifications the PAL hears through the
// adapter's AMP hook.
#include "os/win_nwf/btamp/Amp_port.h"
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_send.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/scan/ieee80211_scan.h"

namespace {

// Runs the AMP port: its vap, the start and stop of its network, and a table of up to seven link
// machines. Amp11StartPort checks a request and queues a work item, which starts the BSS; the
// result reaches the PAL through Amp11StartDone, at once or when the MLME completes. Links report
// through link_event, and a work item takes out and deletes a link that has ended. AmpState tells
// which requests apply, and Links.lock guards the slots. Whoever empties a slot owns the machine,
// waits for it to stop with the lock released, and then deletes it.
enum : ULONG { MODE_11A = 1, MODE_11B = 2, MODE_11G = 3, MODE_11NA_HT20 = 7, MODE_11NG_HT20 = 8 };

// The AMP-HT setting of the adapter's AMP options.
constexpr ULONG AMP_OPTION_HT = 0x1;
constexpr ULONG AMP_OPTION_KEEP_PARAM26 = 0x8;
// NdisMSleep counts in microseconds, so wait_links_gone sleeps 1 ms per check and gives up after
// about 100 ms of sleep.
constexpr ULONG LINK_WAIT_CHECKS = 100;
constexpr ULONG LINK_STOP_CHECKS = 10;
constexpr ULONG LINK_STOP_STEP_MS = 10;
constexpr ULONG WAIT_REPORT_MS = 2000;
constexpr ULONG STOP_REASON_BSS = 11;
constexpr ULONG STOP_REASON_RESET = 12;

// The cast relies on the MP_PORT part standing at the start of AmpPort, and on the port having
// been allocated with the size of AmpPort, as Amp11AllocatePort does.
AmpPort *amp_of(MP_PORT *port) { return reinterpret_cast<AmpPort *>(port); }

void notify(MP_PORT *port, ULONG code, NDIS_STATUS status, const void *data, ULONG length)
{
    // The hook pointer is read and called between MpAmpHooksEnter and MpAmpHooksLeave. If Enter
    // refuses or no hook is set, the notification is dropped. Callers pass records from their
    // stack, so data is valid only during the call.
    MP_ADAPTER *adapter = port->Adapter;
    if (!adapter || !MpAmpHooksEnter(adapter))
        return;
    auto hook = reinterpret_cast<AMP11_NOTIFY_HOOK>(adapter->AmpPalEventHook);
    if (hook)
        hook(port->PortNumber, code, status, 0, length, data, adapter);
    MpAmpHooksLeave(adapter);
}

void notify_u32(MP_PORT *port, ULONG code, NDIS_STATUS status, ULONG value)
{
    UCHAR d[4];
    std::memcpy(d, &value, 4);
    notify(port, code, status, d, 4);
}

void put_le32(UCHAR *p, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
}

ULONG link_kind_of_stop(ULONG stopKind)
{
    // Together with mapped_reason this carries the kind of a port stop through the link machines
    // to the PAL. Kind 1 stops the links with 5, which comes back as reason 1; kind 8 goes as 6
    // and comes back as 8; other kinds become 2 and stay 2.
    switch (stopKind) {
    case 1: return 5;
    case 8: return 6;
    default: return 2;
    }
}

// Stops every link with the kind; returns how many were stopped.
ULONG stop_links(AmpPort *amp, ULONG linkKind)
{
    ULONG n = 0;
    qfw_os_spin_lock(&amp->Links.lock);
    // A link that is already stopping returns an error and is not counted. The stop is only posted
    // here, so the links may still be in their slots afterwards.
    for (wlan_btamp_conn_sm *sm : amp->Links.slots)
        if (sm && wlan_btamp_conn_sm_stop(sm, linkKind) == STATUS_SUCCESS)
            ++n;
    qfw_os_spin_unlock(&amp->Links.lock);
    return n;
}

ULONG link_count(AmpPort *amp)
{
    ULONG n = 0;
    qfw_os_spin_lock(&amp->Links.lock);
    for (wlan_btamp_conn_sm *sm : amp->Links.slots)
        n += sm != nullptr;
    qfw_os_spin_unlock(&amp->Links.lock);
    return n;
}

void delete_all_links(AmpPort *amp, const char *caller);

// The links' own disconnect work items empty the slots; what is left after
// the bound (a link whose teardown could not be queued) the caller takes
// out and deletes itself, each once it has stopped.
void wait_links_gone(AmpPort *amp, const char *caller)
{
    // The caller must not hold Links.lock: the work items need it to empty the slots.
    for (ULONG i = 0; i < LINK_WAIT_CHECKS && link_count(amp) != 0; ++i)
        NdisMSleep(1000);
    if (link_count(amp) != 0) {
        DbgPrint("%s: links still present after %lu checks\n", caller, static_cast<unsigned long>(LINK_WAIT_CHECKS));
        delete_all_links(amp, caller);
    }
}

// Takes every link out of the table and deletes it once it has stopped.
void delete_all_links(AmpPort *amp, const char *caller)
{
    for (ULONG i = 0; i < WLAN_BTAMP_MAX_LINKS; ++i) {
        qfw_os_spin_lock(&amp->Links.lock);
        wlan_btamp_conn_sm *sm = amp->Links.slots[i];
        // Emptying the slot first makes this thread the owner: link_event no longer knows the link
        // and queues no teardown, and a teardown already queued finds no match. The stop and the
        // wait come after the unlock, because the link's last callback takes the same lock.
        amp->Links.slots[i] = nullptr;
        qfw_os_spin_unlock(&amp->Links.lock);
        if (!sm)
            continue;
        wlan_btamp_conn_sm_stop(sm, 2);
        Amp11WaitLinkStopped(sm, caller);
        wlan_btamp_conn_sm_delete(sm);
    }
}

bool set_phy(ieee80211vap *vap, ULONG mode) { return wlan_set_desired_phymode(vap, mode) == STATUS_SUCCESS; }

void Amp11StartDone(MP_PORT *port, int failed);

void slot_start_done(PVOID arg, int status)
{
    MP_PORT *port = static_cast<MP_PORT *>(arg);
    // Link machines on this vap register for the same MLME slot, so a join completion need not
    // belong to the network's start. It counts as the start result only while the state is
    // STARTING.
    if (Port11AtomicGetState(&amp_of(port)->AmpState) == AMP_STATE_STARTING)
        Amp11StartDone(port, status != 0);
}

const ieee80211_mlme_event_handler_table &mlme_table()
{
    static const ieee80211_mlme_event_handler_table t = [] {
        ieee80211_mlme_event_handler_table h{};
        h.slots[IEEE80211_MLME_SLOT_JOIN_COMPLETE] = reinterpret_cast<PVOID>(&slot_start_done);
        return h;
    }();
    return t;
}

void Amp11StartDone(MP_PORT *port, int failed)
{
    AmpPort *amp = amp_of(port);
    if (failed) {
        Port11AtomicSetState(&amp->AmpState, AMP_STATE_IDLE);
    } else {
        wlan_mlme_connection_up(port->Vap);
        // Bit 0 of the port flags is the framework's initialising mark,
        // which refuses every send and receive of the port: a started AMP
        // network must carry the PAL's frames, so it is not set here.
        Port11AtomicSetState(&amp->AmpState, AMP_STATE_STARTED);
        port->PortState = MP_PORT_OP_STATE;
    }
    notify(port, AMP_NOTIFY_START, failed ? STATUS_UNSUCCESSFUL : NDIS_STATUS_SUCCESS, nullptr, 0);
}

void start_work_item(PVOID context, NDIS_HANDLE workItem)
{
    MP_PORT *port = static_cast<MP_PORT *>(context);
    MP_ADAPTER *adapter = port->Adapter;
    AmpPort *amp = amp_of(port);
    wlan_vap_register_mlme_event_handlers(port->Vap, port, &mlme_table());
    KeWaitForSingleObject(&adapter->OperationMutex, Executive, KernelMode, FALSE, nullptr);
    MpWriteBreadcrumb(adapter->LastStart, "Amp11StartPortWorkItem", 435);
    const NDIS_STATUS paused = MpInternalPause(adapter);
    if (paused != NDIS_STATUS_SUCCESS) {
        Port11AtomicSetState(&amp->AmpState, AMP_STATE_IDLE);
        notify(port, AMP_NOTIFY_START, paused, nullptr, 0);
    } else {
        // Set before the BSS is started, so that slot_start_done accepts a completion that arrives
        // before wlan_mlme_start_bss returns.
        Port11AtomicSetState(&amp->AmpState, AMP_STATE_STARTING);
        if (port->ScanRequestorId)
            wlan_scan_cancel(port->Vap, port->ScanRequestorId, 0x1000000, 1);
        const int r = wlan_mlme_start_bss(port->Vap);
        // A pending start is finished later by slot_start_done. Any other result is final and is
        // reported here: 0 as success, the rest as failure.
        if (r != IEEE80211_E_PENDING)
            Amp11StartDone(port, r != 0);
        MpInternalRestart(adapter);
    }
    MpWriteBreadcrumb(adapter->LastEnd, "Amp11StartPortWorkItem", 478);
    KeReleaseMutex(&adapter->OperationMutex, FALSE);
    NdisFreeIoWorkItem(workItem);
}

void disconnect_port_work_item(PVOID context, NDIS_HANDLE workItem)
{
    Amp11StopPort(static_cast<MP_PORT *>(context), 2);
    NdisFreeIoWorkItem(workItem);
}

// Carries a link's final report to disconnect_link_work_item. Holding the link pointer gives no
// ownership: the work item must first find the pointer in a slot, since a stop or free of the port
// may have deleted the machine meanwhile.
struct LinkWork {
    MP_PORT *port;
    wlan_btamp_conn_sm *link;
    ULONG code;
    ULONG detail;
};

ULONG mapped_reason(ULONG detail)
{
    switch (detail) {
    case 2: return 2;
    case 3: return 3;
    case 4: return 6;
    case 5: return 1;
    case 6: return 8;
    default: return 2;
    }
}

void link_failure_record(UCHAR out[20], const UCHAR peer[6])
{
    // The record is 20 bytes: the failure status in bytes 0 to 3, the peer in 4 to 9 and zeros
    // after that.
    std::memset(out, 0, 20);
    put_le32(out, static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    std::memcpy(out + 4, peer, 6);
}

void disconnect_link_work_item(PVOID context, NDIS_HANDLE workItem)
{
    auto *w = static_cast<LinkWork *>(context);
    MP_PORT *port = w->port;
    AmpPort *amp = amp_of(port);
    // Whoever takes a link out of the table deletes it: a stop or free of
    // the port may have done so already.
    bool mine = false;
    qfw_os_spin_lock(&amp->Links.lock);
    for (wlan_btamp_conn_sm *&slot : amp->Links.slots)
        if (slot == w->link) {
            slot = nullptr;
            mine = true;
        }
    qfw_os_spin_unlock(&amp->Links.lock);
    if (mine) {
        // The machine makes its report before it clears STARTED, so this work item can run while
        // idle_entry is still busy. The wait lets it finish, and the peer's address is then copied
        // before the delete frees it.
        Amp11WaitLinkStopped(w->link, "Amp11DisconnectWorkItem");
        DbgPrintEx(0, 0, "%s - begin to delete state machine.\n", "Amp11DisconnectWorkItem");
        UCHAR peer[6];
        std::memcpy(peer, wlan_btamp_conn_sm_peer(w->link), 6);
        Port11StopVapBss(port, STOP_REASON_BSS, TRUE);
        // Deleted with the table lock released: its last events run on the
        // Common thread and call back into the port, which takes that lock.
        wlan_btamp_conn_sm_delete(w->link);
        // A link that failed while connecting answers the PAL's link request with a failed status.
        // One that ended gets a link-down record of 12 bytes: the mapped reason in 0 to 3 and the
        // peer in 4 to 9.
        if (w->code == WLAN_BTAMP_REPORT_FAILED) {
            UCHAR rec[20];
            link_failure_record(rec, peer);
            notify(port, AMP_NOTIFY_LINK, STATUS_UNSUCCESSFUL, rec, sizeof rec);
        } else if (w->code == WLAN_BTAMP_REPORT_ENDED) {
            UCHAR rec[12] = {};
            put_le32(rec, mapped_reason(w->detail));
            std::memcpy(rec + 4, peer, 6);
            notify(port, AMP_NOTIFY_LINK_DOWN, NDIS_STATUS_SUCCESS, rec, sizeof rec);
        }
    }
    OS_MEM_FREE(w);
    NdisFreeIoWorkItem(workItem);
}

void link_event(wlan_btamp_conn_sm *link, const UCHAR peer[6], PVOID arg, wlan_btamp_conn_report report)
{
    MP_PORT *port = static_cast<MP_PORT *>(arg);
    AmpPort *amp = amp_of(port);
    // A link no longer in the table belongs to delete_all_links or to its own teardown, so its
    // report is dropped here.
    bool known = false;
    qfw_os_spin_lock(&amp->Links.lock);
    for (wlan_btamp_conn_sm *sm : amp->Links.slots)
        known |= sm == link;
    qfw_os_spin_unlock(&amp->Links.lock);
    if (!known)
        return;
    if (report.code == WLAN_BTAMP_REPORT_UP) {
        // Same layout as link_failure_record: status 0 in bytes 0 to 3 and the peer in 4 to 9. An
        // established link adds the value 6 at byte 12 and 1 at byte 16.
        UCHAR rec[20] = {};
        std::memcpy(rec + 4, peer, 6);
        put_le32(rec + 12, 6);
        rec[16] = 1;
        notify(port, AMP_NOTIFY_LINK, NDIS_STATUS_SUCCESS, rec, sizeof rec);
        return;
    }
    // The teardown cannot run here. The call comes from inside idle_entry, which clears STARTED
    // only after this function returns, so waiting for the stop would never end and deleting would
    // free the machine under its own handler.
    auto *w = static_cast<LinkWork *>(OS_MEM_ALLOC(port->Ic->ic_osdev, sizeof(LinkWork), 0));
    NDIS_HANDLE item = w ? NdisAllocateIoWorkItem(port->MiniportAdapterHandle) : nullptr;
    if (!item) {
        // The link stays in its slot: the port's stop or free deletes it.
        DbgPrint("%s: no work item for the link's teardown\n", "Amp11LinkEvent");
        if (w)
            OS_MEM_FREE(w);
        return;
    }
    *w = LinkWork{port, link, report.code, report.detail};
    NdisQueueIoWorkItem(item, disconnect_link_work_item, w);
}

} // namespace

void Amp11WaitLinkStopped(wlan_btamp_conn_sm *link, const char *caller)
{
    // The link's last events and timer still use it: it is never deleted
    // before it has stopped. A stop that takes long is reported.
    ULONG waited = 0;
    // Each round sleeps 10 ms. The first message comes after 10 rounds, at 100 ms, and further
    // ones at 2000 ms, 4000 ms and so on. There is no upper limit, and the caller must not hold
    // Links.lock, which the link's callback needs.
    for (ULONG i = 0; !wlan_btamp_conn_sm_is_stopped(link); ++i) {
        NdisMSleep(LINK_STOP_STEP_MS * 1000);
        waited += LINK_STOP_STEP_MS;
        if (i + 1 == LINK_STOP_CHECKS || waited % WAIT_REPORT_MS == 0)
            DbgPrint("%s: link machine not stopped after %lu ms, waiting on\n", caller,
                     static_cast<unsigned long>(waited));
    }
}

NDIS_STATUS Amp11AllocatePort(MP_ADAPTER *adapter, const ULONG[2], MP_PORT **port)
{
    *port = MpAllocatePortObject(adapter, sizeof(AmpPort));
    if (!*port)
        return STATUS_INSUFFICIENT_RESOURCES;
    (*port)->MiniportAdapterHandle = adapter->MiniportAdapterHandle;
    (*port)->Adapter = adapter;
    // Valid because the object was allocated with the size of AmpPort. The two locks set up below
    // live until Amp11FreePort destroys them.
    AmpPort *amp = amp_of(*port);
    Port11AtomicSetState(&amp->AmpState, AMP_STATE_CREATED);
    qfw_os_spinlock_init(&amp->Links.lock);
    NdisAllocateSpinLock(&amp->ScanLock);
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN Amp11CreateVap(MP_PORT *port)
{
    UCHAR mac[8];
    std::memcpy(mac, port->AssignedAddress, sizeof mac);
    ieee80211vap *vap = wlan_vap_create(port->Ic, IEEE80211_M_BTAMP, 0, 0, mac);
    if (!vap)
        return FALSE;
    // Stored before the registration, which gets only the port and has to find the vap through it.
    port->Vap = vap;
    MpPortRegisterVapEvents(port);
    wlan_scan_register_event_handler(vap, Amp11ScanEventHandler, port);
    return TRUE;
}

NDIS_STATUS Amp11ResetVapParams(MP_PORT *port)
{
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return STATUS_INVALID_DEVICE_STATE;
    // These are the port's defaults, set at initialisation and again after each completed stop:
    // AES-CCM for unicast and multicast, 11g and channel 11. Only the result of the channel change
    // is returned; the other calls' results are not looked at.
    wlan_set_param(vap, 19, 1);
    const ULONG auth = 6, cipher = IEEE80211_CIPHER_AES_CCM;
    wlan_set_auth_modes(vap, &auth, 1);
    wlan_set_rsn_param(vap, 3, 2);
    wlan_set_ucast_ciphers(vap, &cipher, 1);
    wlan_set_mcast_ciphers(vap, &cipher, 1);
    wlan_set_param(vap, 0, 100);
    wlan_set_param(vap, 2, 2);
    if (!(port->Adapter && (port->Adapter->AmpOptions & AMP_OPTION_KEEP_PARAM26)))
        wlan_set_param(vap, 26, 0);
    wlan_set_param(vap, 22, 1);
    wlan_set_param(vap, 21, 1);
    wlan_set_desired_phymode(vap, MODE_11G);
    return wlan_set_channel(vap, 11);
}

NDIS_STATUS Amp11InitializePort(MP_PORT *port)
{
    AmpPort *amp = amp_of(port);
    // A vap that cannot be created does not fail the initialisation. The port then goes idle
    // without one, and Amp11StartPort refuses to start it.
    if (!port->Vap && port->Ic)
        (void)Amp11CreateVap(port);
    Amp11ResetVapParams(port);
    amp->ScanInProgress = 0;
    amp->ScanFlags = 0;
    if (port->Vap && !port->ScanRequestorId)
        wlan_scan_get_requestor_id(port->Vap, "BTAMP", &port->ScanRequestorId);
    // The port never reaches the operating system, which would set the
    // filter of a port it knows: the link's directed frames are let in here.
    InterlockedExchange(&port->PacketFilter, AMP_PACKET_FILTER);
    Port11AtomicSetState(&amp->AmpState, AMP_STATE_IDLE);
    return NDIS_STATUS_SUCCESS;
}

void Amp11FreePort(MP_PORT *port)
{
    AmpPort *amp = amp_of(port);
    // Links go first, because deleting a machine still uses the vap. The handlers are taken off
    // the vap before Port11Terminate, and the locks and the port object go last, when nothing
    // above needs them any more.
    delete_all_links(amp, "Amp11FreePort");
    if (port->Vap) {
        wlan_vap_unregister_mlme_event_handlers(port->Vap, port, &mlme_table());
        wlan_scan_unregister_event_handler(port->Vap, Amp11ScanEventHandler, port);
        Port11ClearScanRequestor(port, port->ScanRequestorId);
        port->ScanRequestorId = 0;
        Port11Terminate(port);
    }
    NdisFreeSpinLock(&amp->ScanLock);
    qfw_os_lock_destroy(&amp->Links.lock);
    MpFreePortObject(port);
}

NDIS_STATUS Amp11StartPort(MP_PORT *port, const UCHAR *request, ULONG length)
{
    AmpPort *amp = amp_of(port);
    ieee80211vap *vap = port->Vap;
    NDIS_STATUS s = STATUS_INVALID_DEVICE_STATE;
    if (!vap || length < AMP11_START_REQUEST)
        return s;
    ieee80211_ssid ssid{};
    ULONG ssidLen;
    std::memcpy(&ssidLen, request, 4);
    // The request holds the SSID length in bytes 0 to 3, the SSID from byte 4 and the channel in
    // byte 39. A length above the limit is cut to it: a request claiming 40 bytes gives an SSID of
    // 32.
    ssid.len = ssidLen > IEEE80211_NWID_LEN ? IEEE80211_NWID_LEN : ssidLen;
    std::memcpy(ssid.ssid, request + 4, ssid.len);
    const UCHAR channel = request[39];
    ULONG modes[3];
    const ULONG n = Amp11StartPhyModes(channel, port->Adapter && (port->Adapter->AmpOptions & AMP_OPTION_HT), modes);
    bool phyOk = false;
    if (wlan_set_desired_ssidlist(vap, 1, &ssid) != 0) {
        s = STATUS_UNSUCCESSFUL;
    } else {
        // Tries the modes in the order Amp11StartPhyModes prefers and stops at the first one the
        // vap accepts. The channel is set only after a mode was accepted.
        for (ULONG i = 0; i < n && !phyOk; ++i)
            phyOk = set_phy(vap, modes[i]);
        s = !phyOk ? STATUS_UNSUCCESSFUL : wlan_set_channel(vap, channel);
    }
    if (s == NDIS_STATUS_SUCCESS) {
        NDIS_HANDLE item = NdisAllocateIoWorkItem(port->MiniportAdapterHandle);
        if (item) {
            // Success here means only that the start is queued. The outcome comes later as
            // AMP_NOTIFY_START from the work item or from Amp11StartDone.
            NdisQueueIoWorkItem(item, start_work_item, port);
            return NDIS_STATUS_SUCCESS;
        }
        s = STATUS_INSUFFICIENT_RESOURCES;
    }
    DbgPrint("%s : failed with error code 0x%X\n", "Amp11StartPort", static_cast<unsigned>(s));
    Port11AtomicSetState(&amp->AmpState, AMP_STATE_IDLE);
    // The PAL waits for a start result: a refused start gives it one.
    notify(port, AMP_NOTIFY_START, s, nullptr, 0);
    return s;
}

namespace {
NDIS_STATUS stop_port(MP_PORT *port, ULONG stopKind)
{
    AmpPort *amp = amp_of(port);
    if (Port11AtomicGetState(&amp->AmpState) == AMP_STATE_IDLE)
        return NDIS_STATUS_SUCCESS;
    // Links are stopped before the network, since their machines still use the vap to
    // deauthenticate the peer. The wait happens before the operation mutex is taken, so other
    // operations are not held up by it.
    if (stop_links(amp, link_kind_of_stop(stopKind)))
        wait_links_gone(amp, "Amp11StopPort");
    if (!port->Vap)
        return NDIS_STATUS_SUCCESS;
    MP_ADAPTER *adapter = port->Adapter;
    KeWaitForSingleObject(&adapter->OperationMutex, Executive, KernelMode, FALSE, nullptr);
    MpWriteBreadcrumb(adapter->LastStart, "Amp11StopPort", 634);
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    // Read again under the mutex: a start or another stop may have changed the state while this
    // call waited. Only a started network is paused and stopped.
    if (Port11AtomicGetState(&amp->AmpState) == AMP_STATE_STARTED) {
        s = MpInternalPause(adapter);
        if (s == NDIS_STATUS_SUCCESS) {
            Port11AtomicSetState(&amp->AmpState, AMP_STATE_STOPPING);
            if (port->ScanRequestorId)
                wlan_scan_cancel(port->Vap, port->ScanRequestorId, 0x1000000, 1);
            s = Port11StopVapBss(port, STOP_REASON_BSS, TRUE);
            // The defaults return and the port goes idle only once the BSS has really stopped; the
            // adapter is restarted in either case.
            if (s == NDIS_STATUS_SUCCESS) {
                Amp11ResetVapParams(port);
                Port11AtomicSetState(&amp->AmpState, AMP_STATE_IDLE);
                port->PortState = MP_PORT_INIT_STATE;
            }
            MpInternalRestart(adapter);
        }
    }
    MpWriteBreadcrumb(adapter->LastEnd, "Amp11StopPort", 680);
    KeReleaseMutex(&adapter->OperationMutex, FALSE);
    return s;
}
} // namespace

NDIS_STATUS Amp11StopPort(MP_PORT *port, ULONG stopKind)
{
    const NDIS_STATUS s = stop_port(port, stopKind);
    // The PAL's disconnect waits for its answer even when the port has
    // nothing left to stop: a second disconnect queued behind the first
    // finds it idle.
    if (stopKind == 2)
        notify_u32(port, AMP_NOTIFY_STOPPED, s, stopKind);
    return s;
}

NDIS_STATUS Amp11Disconnect(MP_PORT *port)
{
    // With no network running, the PAL gets its answer at once. Otherwise a work item does the
    // stop, which sleeps and waits, and Amp11StopPort sends the answer because the kind is 2.
    if (Port11AtomicGetState(&amp_of(port)->AmpState) != AMP_STATE_STARTED) {
        notify_u32(port, AMP_NOTIFY_STOPPED, NDIS_STATUS_SUCCESS, 2);
        return NDIS_STATUS_SUCCESS;
    }
    NDIS_HANDLE item = NdisAllocateIoWorkItem(port->MiniportAdapterHandle);
    if (!item)
        return STATUS_INSUFFICIENT_RESOURCES;
    NdisQueueIoWorkItem(item, disconnect_port_work_item, port);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Amp11ConnectPeer(MP_PORT *port, const UCHAR peer[6], BOOLEAN initiator)
{
    AmpPort *amp = amp_of(port);
    auto free_slot = [amp]() -> wlan_btamp_conn_sm ** {
        for (wlan_btamp_conn_sm *&slot : amp->Links.slots)
            if (!slot)
                return &slot;
        return nullptr;
    };
    qfw_os_spin_lock(&amp->Links.lock);
    // Only an early way out when the table is full. The lock is released again for the creation,
    // so the slot must be searched for a second time below.
    const bool room = free_slot() != nullptr;
    qfw_os_spin_unlock(&amp->Links.lock);
    if (!room)
        return STATUS_UNSUCCESSFUL;
    // Created with the table lock released: the machine makes the peer's
    // node, and the node table is not taken at raised IRQL.
    wlan_btamp_conn_sm *sm = wlan_btamp_conn_sm_create(port->Vap, &amp->Links, peer, initiator);
    if (!sm)
        return STATUS_UNSUCCESSFUL;
    wlan_btamp_conn_sm_set_callback(sm, port, link_event);
    NDIS_STATUS s = STATUS_UNSUCCESSFUL;
    qfw_os_spin_lock(&amp->Links.lock);
    wlan_btamp_conn_sm **slot = free_slot();
    // The slot is filled before the start, and the callback was set earlier, so that the link's
    // first events find the machine in the table and link_event knows it. Success means the link
    // has begun; whether it comes up is reported through link_event.
    if (slot) {
        *slot = sm;
        s = wlan_btamp_conn_sm_start(sm);
    }
    qfw_os_spin_unlock(&amp->Links.lock);
    if (!slot)
        wlan_btamp_conn_sm_delete(sm); // another connect took the last slot
    return s;
}

NDIS_STATUS Amp11DisconnectPeer(MP_PORT *port, const UCHAR peer[6])
{
    AmpPort *amp = amp_of(port);
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    qfw_os_spin_lock(&amp->Links.lock);
    // A peer without a link gives success, as there is nothing to disconnect. For a known peer the
    // stop is only posted, and the link-down notification follows from the teardown.
    for (wlan_btamp_conn_sm *sm : amp->Links.slots)
        if (sm && std::memcmp(wlan_btamp_conn_sm_peer(sm), peer, 6) == 0) {
            s = wlan_btamp_conn_sm_stop(sm, 2);
            break;
        }
    qfw_os_spin_unlock(&amp->Links.lock);
    return s;
}

NDIS_STATUS Amp11PreReset(MP_PORT *port)
{
    if (Port11AtomicGetState(&amp_of(port)->AmpState) == AMP_STATE_STARTED)
        Amp11StopPort(port, 1);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Amp11ResetPort(MP_PORT *port)
{
    AmpPort *amp = amp_of(port);
    // Unlike stop_port, this does not look at the port's state first. Kind 5 reaches the PAL as
    // reason 1, as for a stop of kind 1.
    stop_links(amp, 5);
    wait_links_gone(amp, "Amp11ResetPort");
    if (port->Vap) {
        wlan_mlme_clear_connected(port->Vap);
        Port11StopVapBss(port, STOP_REASON_RESET, FALSE);
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Amp11SetPowerState(MP_PORT *port, ULONG deviceState)
{
    if (deviceState == 1) { // D0
        notify_u32(port, AMP_NOTIFY_POWERED_UP, NDIS_STATUS_SUCCESS, 8);
        return NDIS_STATUS_SUCCESS;
    }
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    // Only a started network needs stopping. The PAL is told of the power-down in any case, with
    // the result of that stop.
    if (Port11AtomicGetState(&amp_of(port)->AmpState) == AMP_STATE_STARTED)
        s = Amp11StopPort(port, 8);
    notify_u32(port, AMP_NOTIFY_POWERED_DOWN, s, 8);
    return s;
}

void Amp11VapFlagEvent(MP_PORT *port, BOOLEAN set)
{
    // Clearing the flag ends the links with kind 4, which mapped_reason turns into 6. Nothing is
    // waited for here; the work items finish the teardown.
    if (set)
        notify(port, AMP_NOTIFY_AVAILABLE, NDIS_STATUS_SUCCESS, nullptr, 0);
    else
        stop_links(amp_of(port), 4);
}

NDIS_STATUS Amp11QueryLinkInfo(MP_PORT *port, UCHAR *buffer, ULONG length, ULONG *written, ULONG *needed)
{
    *written = AMP11_LINK_INFO_HEADER;
    *needed = AMP11_LINK_INFO_HEADER;
    // The header alone is 12 bytes: a shorter buffer holds none of it.
    if (length < AMP11_LINK_INFO_HEADER) {
        *written = 0;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    AmpPort *amp = amp_of(port);
    // The header has 1 in byte 0, the port state in 2, the channel in 4, the signal value in 6 and
    // the link count in 8 to 11. Fields without a value stay 0. The peers' addresses follow from
    // byte 12.
    std::memset(buffer, 0, AMP11_LINK_INFO_HEADER);
    buffer[0] = 1;
    buffer[2] = static_cast<UCHAR>(port->PortState);
    ieee80211vap *vap = port->Vap;
    if (vap && vap->vap_bsschan && vap->vap_bsschan->chan_ieee != IEEE80211_CHAN_IEEE_INVALID)
        buffer[4] = vap->vap_bsschan->chan_ieee;
    if (vap) {
        UCHAR rssi[8] = {};
        wlan_get_bss_rssi_info(vap, rssi, 0);
        buffer[6] = rssi[0];
    }
    if (port->PortState != MP_PORT_OP_STATE)
        return NDIS_STATUS_SUCCESS;
    ULONG count = 0;
    qfw_os_spin_lock(&amp->Links.lock);
    for (wlan_btamp_conn_sm *sm : amp->Links.slots) {
        if (!sm)
            continue;
        ++count;
        *needed += 6;
        // Links that do not fit still count. With 3 links and 24 bytes, two addresses are written,
        // written is 24, needed is 30 and the count is 3. The result is still success, so the
        // caller compares needed with written. The subtraction cannot wrap, as written never
        // exceeds length.
        if (length - *written > 5) {
            std::memcpy(buffer + *written, wlan_btamp_conn_sm_peer(sm), 6);
            *written += 6;
        }
    }
    qfw_os_spin_unlock(&amp->Links.lock);
    put_le32(buffer + 8, count);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Amp11SetPeerNodeParam(MP_PORT *port, ULONG value, const UCHAR peer[6])
{
    AmpPort *amp = amp_of(port);
    NDIS_STATUS s = STATUS_UNSUCCESSFUL;
    qfw_os_spin_lock(&amp->Links.lock);
    for (wlan_btamp_conn_sm *sm : amp->Links.slots)
        if (sm && std::memcmp(wlan_btamp_conn_sm_peer(sm), peer, 6) == 0) {
            s = NDIS_STATUS_SUCCESS;
            break;
        }
    qfw_os_spin_unlock(&amp->Links.lock);
    // Done after the unlock, because setting the value involves the peer's node and the node table
    // is not taken at raised IRQL.
    if (s == NDIS_STATUS_SUCCESS)
        wlan_node_set_word100(port->Vap, value, peer);
    return s;
}

void Amp11ScanDone(MP_PORT *port)
{
    AmpPort *amp = amp_of(port);
    NdisAcquireSpinLock(&amp->ScanLock);
    // The exclusive operation is open while a scan runs unpreempted: event type 0 opens it, 10
    // closes it, 4 opens it again, and 1 or 9 closes it here. After a preemption there is nothing
    // left to close. Clearing the flags under the lock keeps a second call from closing it twice.
    const bool end = (amp->ScanFlags & AMP11_SCAN_RUNNING) && !(amp->ScanFlags & AMP11_SCAN_PREEMPTED);
    amp->ScanFlags = 0;
    amp->ScanInProgress = 0;
    amp->ScanId = 0;
    NdisReleaseSpinLock(&amp->ScanLock);
    if (end)
        MpEndExclusiveOperation(port->Adapter);
}

void Amp11ScanEventHandler(ieee80211vap *, PVOID event, PVOID arg)
{
    auto *port = static_cast<MP_PORT *>(arg);
    const auto *ev = static_cast<const ieee80211_scan_event *>(event);
    if (!port || !ev || port->PortType != MP_PORT_TYPE_AMP)
        return;
    AmpPort *amp = amp_of(port);
    // Events of other scans, or ones that arrive after Amp11ScanDone cleared the id, must not open
    // or close the exclusive operation.
    if (ev->scan_id != amp->ScanId || !amp->ScanInProgress)
        return;
    switch (ev->type) {
    case 0:
    case 4:
        NdisAcquireSpinLock(&amp->ScanLock);
        amp->ScanFlags = (amp->ScanFlags | AMP11_SCAN_RUNNING) & ~AMP11_SCAN_PREEMPTED;
        NdisReleaseSpinLock(&amp->ScanLock);
        MpBeginExclusiveOperation(port->Adapter, 0);
        break;
    case 1:
    case 9: Amp11ScanDone(port); break;
    case 10:
        NdisAcquireSpinLock(&amp->ScanLock);
        amp->ScanFlags |= AMP11_SCAN_PREEMPTED;
        NdisReleaseSpinLock(&amp->ScanLock);
        MpEndExclusiveOperation(port->Adapter);
        break;
    default: break;
    }
}

void Amp11NotifyPal(MP_PORT *port, ULONG event) { notify(port, event, NDIS_STATUS_SUCCESS, nullptr, 0); }

ULONG Amp11StartPhyModes(UCHAR channel, bool ampHt, ULONG modes[3])
{
    // Lists the modes in order of preference. Channel 6 with HT gives 8, 3, 2 and returns 3;
    // channel 36 without HT gives just 1 and returns 1. The 2.4 GHz case with HT fills all three
    // places of the array.
    ULONG n = 0;
    if (channel <= 14) {
        if (ampHt)
            modes[n++] = MODE_11NG_HT20;
        modes[n++] = MODE_11G;
        modes[n++] = MODE_11B;
    } else {
        if (ampHt)
            modes[n++] = MODE_11NA_HT20;
        modes[n++] = MODE_11A;
    }
    return n;
}
