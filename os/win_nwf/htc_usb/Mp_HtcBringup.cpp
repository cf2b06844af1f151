/*
 * Brings up the HTC and WMI link to the adapter's firmware, tears it down, and rebuilds it after a
 * firmware reload. Attach registers callbacks and announces the device; the created callback
 * attaches WMI, connects it and eight more services, and starts HTC. The os block holds the shared
 * state: the HTC target, the WMI handle and the endpoint of each service. A reload goes from
 * MpHtcStop to MpHtcRestart, which connects again and replays the vaps and nodes mirrored on the
 * host. Firmware events arrive in dispatch_fennet_sys_evts, which checks their length where it
 * reads their data and passes them on.
 */
#include "os/win_nwf/htc_usb/Mp_HtcBringup.h"
#include <atomic>
#include <cstring>
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "htc/htc/wmi.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/wyn_glue.h"

namespace {

struct service_row {
    USHORT id;
    // Pointer to member naming the os block field that receives the endpoint, so one loop can fill
    // eight separate fields.
    int wyn_hw_os_block::*endpoint;
};

// Services 2 to 9, in the order they are connected after WMI.
const service_row g_services[] = {
    {WMI_BEACON_SVC, &wyn_hw_os_block::beacon_ep},
    {WMI_CAB_SVC, &wyn_hw_os_block::cab_ep},
    {WMI_UAPSD_SVC, &wyn_hw_os_block::uapsd_ep},
    {WMI_MGMT_SVC, &wyn_hw_os_block::mgmt_ep},
    {WMI_DATA_BE_SVC, &wyn_hw_os_block::data_BE_ep},
    {WMI_DATA_BK_SVC, &wyn_hw_os_block::data_BK_ep},
    {WMI_DATA_VI_SVC, &wyn_hw_os_block::data_VI_ep},
    {WMI_DATA_VO_SVC, &wyn_hw_os_block::data_VO_ep},
};

// Endpoint 0 and ENDPOINT_MAX are both outside the range a service may get.
bool usable_endpoint(int ep) { return ep > ENDPOINT0 && ep < ENDPOINT_MAX; }

wyn_hw_device *device_of(wyn_hw_os_block *osb)
{
    return osb && osb->Adapter ? osb->Adapter->HwDevice : nullptr;
}

// Non-null only with a lower MAC device present, so a caller holding ops may pass dev->sc_dev
// without another check.
const wyn_dev_ops *ops_of(wyn_hw_device *dev) { return dev && dev->sc_dev ? dev->sc_ops : nullptr; }

// Most significant byte first, at any alignment: 0x12345678 is stored as 12 34 56 78.
void put_be32(UCHAR *p, ULONG v)
{
    p[0] = static_cast<UCHAR>(v >> 24);
    p[1] = static_cast<UCHAR>(v >> 16);
    p[2] = static_cast<UCHAR>(v >> 8);
    p[3] = static_cast<UCHAR>(v);
}
void put_be16(UCHAR *p, USHORT v)
{
    p[0] = static_cast<UCHAR>(v >> 8);
    p[1] = static_cast<UCHAR>(v);
}
ULONG be32(const UCHAR *p)
{
    return static_cast<ULONG>(p[0]) << 24 | static_cast<ULONG>(p[1]) << 16 | static_cast<ULONG>(p[2]) << 8 | p[3];
}

// The lower MAC sends its frames on the endpoints it took at attach; after
// a reload the firmware may have handed out others.
void refresh_lower_endpoints(wyn_hw_device *dev)
{
    if (!dev || !dev->sc_dev || !dev->os_block)
        return;
    wyn_softc *sc = dev->sc_dev;
    wyn_hw_os_block *osb = dev->os_block;
    sc->sc_beacon_ep = osb->beacon_ep;
    sc->sc_cab_ep = osb->cab_ep;
    sc->sc_uapsd_ep = osb->uapsd_ep;
    sc->sc_mgmt_ep = osb->mgmt_ep;
    // The order here is VO, VI, BE, BK, not the connect order BE, BK, VI, VO; a mix-up would put
    // traffic on another class's endpoint.
    sc->sc_data_ep[0] = osb->data_VO_ep;
    sc->sc_data_ep[1] = osb->data_VI_ep;
    sc->sc_data_ep[2] = osb->data_BE_ep;
    sc->sc_data_ep[3] = osb->data_BK_ep;
}

// True means the event was counted and dropped, and the caller must return before reading data.
bool short_event(wyn_hw_os_block *osb, USHORT id, ULONG length, ULONG needed)
{
    if (length >= needed)
        return false;
    InterlockedIncrement(&osb->ShortEvents);
    DbgPrint("%s: event 0x%x of %u bytes is too short, dropped\n", __func__, id, static_cast<unsigned>(length));
    return true;
}

} // namespace

// ---- Bring-up and removal ---------------------------------------------------------------------
int MpHtcAttach(wyn_hw_device *device)
{
    if (!device || !device->os_block)
        return -1;
    static const HTC_INIT_INFO upper = {MpHtcCreated, MpHtcRemoved};
    HTCInit(&upper);
    return HIFDeviceInserted(device->os_block) == 0 ? 0 : -1;
}

int MpHtcCreated(wyn_hw_os_block *osBlock, HtcTarget *htc)
{
    if (!osBlock)
        return -1;
    // Stored first, because MpWmiAttach reads Htc from the block.
    osBlock->Htc = htc;
    return MpWmiAttach(osBlock);
}

int MpWmiAttach(wyn_hw_os_block *osBlock)
{
    HTCBind(osBlock->Htc, osBlock->Adapter, osBlock, nullptr);
    std::atomic_ref<HifHandle *>(osBlock->Hif).store(HTCGetHif(osBlock->Htc));
    osBlock->WmiHandle = wmi_attach(osBlock, osBlock->Adapter, dispatch_fennet_sys_evts, nullptr);
    if (!osBlock->WmiHandle) {
        DbgPrint("wmi connect failed!");
        return -1;
    }
    return MpHtcConnectServices(osBlock);
}

// Runs at first bring-up and again after a reload, on the same WMI handle. A refused service does
// not stop the rest: result turns to -1 and stays there while the others are tried and HTCStart
// still runs. Only a target that is not ready ends it early.
int MpHtcConnectServices(wyn_hw_os_block *osBlock)
{
    HtcTarget *htc = osBlock->Htc;
    if (HTCWaitForHtcRdy(htc) != 0) {
        DbgPrint("HTCWaitForHtcRdy failed, init failed!\n");
        return -1;
    }
    int result = 0;
    HTC_ENDPOINT_ID ep = osBlock->WmiEp;
    if (wmi_connect(htc, osBlock->WmiHandle, &ep) == 0)
        osBlock->WmiEp = ep;
    // The endpoint must be in range, and the WMI handle must have recorded the same one, or the
    // two would disagree on where commands go.
    if (!usable_endpoint(osBlock->WmiEp) || !osBlock->WmiHandle || osBlock->WmiHandle->ep_id != ep) {
        DbgPrint("wmi connect failed!");
        result = -1;
    }
    wyn_hw_device *dev = device_of(osBlock);
    for (const service_row &row : g_services) {
        HTC_SERVICE_CONNECT_REQ req{};
        req.ServiceID = row.id;
        req.ConnectionFlags = 0;
        req.MetaData = nullptr;
        req.MetaDataLength = 0;
        req.Context = dev;
        req.Recv = wyn_htc_rxdone;
        // Every service's frames come back through the glue: a data frame
        // carries its node's reference and is counted in its vap's
        // statistics there.
        req.TxComplete = wyn_htc_txdone;
        int &slot = osBlock->*row.endpoint;
        // Connected or refused, the next service is still connected.
        if (HTCConnectService(htc, &req, &slot) != 0 || !usable_endpoint(slot)) {
            DbgPrint("Failed to connect services!");
            result = -1;
        }
    }
    if (HTCStart(htc) != 0)
        result = -1;
    return result;
}

void MpHtcRemoved(wyn_hw_os_block *osBlock)
{
    if (!osBlock)
        return;
    // WMI is detached before the HTC target it was connected through is destroyed. The pointers
    // are cleared, so a second call does nothing.
    if (osBlock->WmiHandle) {
        wmi_detach(osBlock->WmiHandle);
        osBlock->WmiHandle = nullptr;
    }
    if (osBlock->Htc) {
        HTCDestroy(osBlock->Htc);
        osBlock->Htc = nullptr;
    }
}

void MpHifDeviceDetach(wyn_hw_device *device)
{
    if (device && device->os_block)
        HIF_USBDeviceDetached(device->os_block);
}

// ---- Stop and restart --------------------------------------------------------------------------
void MpHtcStop(wyn_hw_device *device)
{
    if (!device || !device->os_block)
        return;
    const wyn_dev_ops *ops = ops_of(device);
    if (ops && ops->set_uapsd_pending)
        ops->set_uapsd_pending(device->sc_dev);
    // WMI is stopped before the rings are flushed, so that no command is queued behind the flush;
    // the running flag drops last.
    MpWmiStop(device);
    if (device->os_block->Htc)
        HTCFlushRings(device->os_block->Htc);
    MpSetHtcRunning(device, 0);
}

// Order matters: services are connected first because endpoints may change, the lower MAC gets the
// new ones before WMI starts, and vaps go before nodes because each node record names its vap. The
// result tells only of the services; refused replays are not reported.
int MpHtcRestart(wyn_hw_device *device)
{
    if (!device || !device->os_block)
        return -1;
    MpSetHtcRunning(device, 1);
    int result = MpHtcConnectServices(device->os_block);
    refresh_lower_endpoints(device);
    MpWmiStart(device);
    MpHtcReplayVaps(device);
    MpHtcReplayNodes(device);
    MpWmiTargetIcUpdate(device);
    return result;
}

// Takes the first port in the list; the replays below use it only to learn that a port exists.
MP_PORT *MpHtcSearchPort(wyn_hw_device *device)
{
    MP_ADAPTER *adapter = device && device->os_block ? device->os_block->Adapter : nullptr;
    if (adapter)
        for (MP_PORT *port : adapter->PortList)
            if (port)
                return port;
    DbgPrint("%s: Can't find Port\n", __func__);
    return nullptr;
}

int MpHtcReplayVaps(wyn_hw_device *device)
{
    const wyn_dev_ops *ops = ops_of(device);
    // Every port shares the bridge device's upper-MAC device.
    if (!MpHtcSearchPort(device) || !ops || !ops->wmi_vap_create)
        return 0;
    // The mirror is copied under the spin lock and sent after its release, so the commands are not
    // issued with the lock held.
    ieee80211_vap_target mirror[IEEE80211_VAP_TARGET_MAX];
    qfw_os_spin_lock(&device->ic.ic_target_lock);
    std::memcpy(mirror, device->ic.ic_vap_target, sizeof mirror);
    qfw_os_spin_unlock(&device->ic.ic_target_lock);
    int refused = 0;
    for (const ieee80211_vap_target &t : mirror) {
        if (t.in_use != 1)
            continue;
        // Bytes not set stay zero. Multi-byte numbers are big-endian: a vap_word of 0x0102 fills
        // bytes 8 to 11 with 00 00 01 02.
        UCHAR rec[MP_VAP_CREATE_RECORD_LENGTH] = {};
        rec[0] = t.vap_index;
        put_be32(rec + 8, t.vap_word);
        std::memcpy(rec + 12, t.mac, 6);
        put_be16(rec + 38, t.word);
        rec[42] = t.option;
        if (ops->wmi_vap_create(device->sc_dev, rec, sizeof rec) != 0)
            ++refused;
    }
    // Counts refusals, so 0 also comes back when there was nothing to send.
    return refused;
}

int MpHtcReplayNodes(wyn_hw_device *device)
{
    const wyn_dev_ops *ops = ops_of(device);
    if (!MpHtcSearchPort(device) || !ops || !ops->wmi_node_create)
        return 0;
    ieee80211_node_target mirror[IEEE80211_NODE_TARGET_MAX];
    qfw_os_spin_lock(&device->ic.ic_target_lock);
    std::memcpy(mirror, device->ic.ic_node_target, sizeof mirror);
    qfw_os_spin_unlock(&device->ic.ic_target_lock);
    int refused = 0;
    for (const ieee80211_node_target &t : mirror) {
        // Here valid must be 1 as well as in_use. The entry's own indexes, not its array position,
        // go into the record.
        if (t.in_use != 1 || t.valid != 1)
            continue;
        UCHAR rec[MP_NODE_CREATE_RECORD_LENGTH] = {};
        rec[20] = t.node_index;
        rec[21] = t.vap_index;
        rec[46] = 1;
        if (ops->wmi_node_create(device->sc_dev, rec, sizeof rec) != 0)
            ++refused;
    }
    return refused;
}

// The record is fixed apart from byte 13, the config value; whatever lies past byte 16 is zero.
// out must hold MP_TARGET_IC_UPDATE_LENGTH bytes.
void MpHtcBuildTargetIcUpdate(UCHAR out[MP_TARGET_IC_UPDATE_LENGTH], UCHAR configItem1)
{
    static const UCHAR head[12] = {0x40, 0x0C, 0x24, 0x00, 0x00, 0x10, 0x60, 0x80, 0x00, 0x00, 0xFF, 0xFF};
    std::memset(out, 0, MP_TARGET_IC_UPDATE_LENGTH);
    std::memcpy(out, head, sizeof head);
    out[12] = 0x14;
    out[13] = configItem1;
    out[14] = 0x01;
    out[15] = 0x00;
    out[16] = 0x01;
}

int MpWmiTargetIcUpdate(wyn_hw_device *device)
{
    const wyn_dev_ops *ops = ops_of(device);
    if (!ops || !ops->wmi_target_ic_update)
        return -1;
    ULONG item = 0;
    // No getter or a failed read counts as 0, and the record is still sent. Only the low byte
    // fits: 0x103 would go as 0x03.
    if (!ops->get_config || ops->get_config(device->sc_dev, 1, &item) != 0)
        item = 0;
    UCHAR rec[MP_TARGET_IC_UPDATE_LENGTH];
    MpHtcBuildTargetIcUpdate(rec, static_cast<UCHAR>(item));
    return ops->wmi_target_ic_update(device->sc_dev, rec, sizeof rec);
}

// ---- Accessors --------------------------------------------------------------------------------------
void MpWmiStop(wyn_hw_device *device)
{
    if (device && device->os_block)
        wmi_stop(device->os_block->WmiHandle);
}

void MpWmiStart(wyn_hw_device *device)
{
    if (device && device->os_block)
        wmi_start(device->os_block->WmiHandle);
}

USHORT MpWmiIsStopped(wyn_hw_device *device)
{
    return device && device->os_block ? wmi_is_stopped(device->os_block->WmiHandle) : 0;
}

void MpWmiSetStopped(wyn_hw_device *device, USHORT value)
{
    if (device && device->os_block)
        wmi_set_stopped(device->os_block->WmiHandle, value);
}

void MpSetHtcRunning(wyn_hw_device *device, UCHAR value)
{
    if (!device || !device->os_block)
        return;
    // Any nonzero value is stored as 1, atomically for readers on other threads.
    std::atomic_ref<UCHAR>(device->os_block->HtcRunning).store(value ? 1 : 0);
}

// ---- Events -----------------------------------------------------------------------------------------
void dispatch_fennet_sys_evts(wyn_hw_os_block *osBlock, USHORT id, UCHAR *data, ULONG length)
{
    if (!osBlock)
        return;
    // A null buffer counts as empty, so a nonzero minimum in the length checks below rejects it
    // before data is read.
    if (!data)
        length = 0;
    wyn_hw_device *dev = device_of(osBlock);
    switch (id) {
    case WMI_BEACON_EVENTID:
        if (short_event(osBlock, id, length, WMI_BEACON_EVENT_MIN))
            return;
        wyn_beacon_start_event(dev, data, length);
        return;
    case WMI_BMISS_EVENTID:
        wyn_dprintf("WMI_BMISS_EVENTID\n");
        if (dev && dev->sc_dev)
            wyn_upper_intr_notify(dev->sc_dev);
        return;
    case WMI_TXSTATS_EVENTID: {
        if (short_event(osBlock, id, length, WMI_TXSTATS_EVENT_MIN))
            return;
        // The rate is four big-endian bytes, so 00 00 FD E8 reads as 65000.
        LONG rate = static_cast<LONG>(be32(data));
        // Relaxed stores are enough, since the interlocked exchange below is a full barrier that
        // orders them ahead of the rate.
        std::atomic_ref<UCHAR>(osBlock->TxStatRssiThreshold).store(data[4], std::memory_order_relaxed);
        std::atomic_ref<UCHAR>(osBlock->TxStatPer).store(data[5], std::memory_order_relaxed);
        // The rate goes last: whoever sees it sees the two bytes that came with it.
        InterlockedExchange(&osBlock->TxStatRateKbps, rate);
        wyn_dprintf("[%s_%d] txStatistic_RateKbps = %d, RssiThres: %d, Per: %d\n", __func__, __LINE__,
                    static_cast<int>(rate), data[4], data[5]);
        return;
    }
    case WMI_ACTION_SENT_EVENTID:
        wyn_action_tx_event(dev, 0);
        return;
    case WMI_ACTION_FAILED_EVENTID:
        wyn_action_tx_event(dev, -1);
        return;
    case WMI_GENTIMER_EVENTID: {
        if (short_event(osBlock, id, length, WMI_GENTIMER_EVENT_MIN))
            return;
        wyn_dprintf("WMI_GENTIMER_EVENTID\n");
        // Twelve bytes are converted to three host-order words. The record is handed to
        // wyn_gen_timer_event and not freed here.
        auto *record = static_cast<ULONG *>(OS_MEM_ALLOC(osBlock, 3 * sizeof(ULONG), 0));
        if (!record) {
            DbgPrint("##dbg [%s] fail to allocate buffer, line %d\n", __func__, __LINE__);
            return;
        }
        for (int i = 0; i < 3; ++i)
            record[i] = be32(data + 4 * i);
        wyn_gen_timer_event(dev, record);
        return;
    }
    default:
        return;
    }
}
