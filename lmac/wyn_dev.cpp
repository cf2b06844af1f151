// The lower MAC's device as far as the bridge, the bring-up and the event
// dispatch use it: attach and detach over the hardware layer, the device's
// open and stop, wake-on-WLAN state, the WMI commands of the bring-up and
// the HTC receive road up to the receive tasklet.
#include "lmac/wyn_dev.h"
#include <cstring>
#include "hal/wyn_hal.h"
#include "htc/htc/wmi.h"
#include "lmac/wyn_defer_call.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis_config.h"

namespace {

constexpr USHORT WMI_TX_RD_CONTROL = 43;
constexpr ULONG WYN_WMI_TIMEOUT = 100;

// Rate codes by fixed-rate index: 0 automatic, 1-4 CCK, 5-12 OFDM,
// 13-28 MCS 0 to 15.
const UCHAR g_fixed_rate_code[29] = {
    0xff, 0x1b, 0x1a, 0x19, 0x18, 0x0b, 0x0f, 0x0a, 0x0e, 0x09, 0x0d, 0x08, 0x0c, 0x80, 0x81,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f,
};

int wmi_record(wyn_softc *sc, USHORT id, const UCHAR *record, ULONG length)
{
    UCHAR resp[4];
    return wmi_cmd(sc ? sc->sc_wmi : nullptr, id, record, length, resp, sizeof resp, WYN_WMI_TIMEOUT);
}

ULONG be16(const UCHAR *p) { return static_cast<ULONG>(p[0]) << 8 | p[1]; }

void rx_lock(wyn_softc *sc, KIRQL *old) { KeAcquireSpinLock(&sc->sc_rx_lock, old); }
void rx_unlock(wyn_softc *sc, KIRQL old) { KeReleaseSpinLock(&sc->sc_rx_lock, old); }

} // namespace

const wyn_dev_ops g_wyn_dev_ops = [] {
    wyn_dev_ops ops{};
    ops.open = wyn_htc_open;
    ops.stop = wyn_stop;
    ops.wow_enabled = wyn_wow_enabled;
    ops.set_wow_enable = wyn_set_wow_enable;
    ops.wow_wakeup = wyn_wow_wakeup;
    ops.get_config = wyn_get_config;
    ops.wmi_tx_rd_control = wyn_wmi_tx_rd_control;
    ops.htc_beacon_start = wyn_htc_beacon_start;
    ops.wmi_vap_create = wyn_wmi_vap_create;
    ops.wmi_node_create = wyn_wmi_node_create;
    ops.htc_rx = wyn_htc_rx;
    ops.wmi_target_ic_update = wyn_wmi_target_ic_update;
    ops.gen_timer_isr = wyn_gen_timer_isr_op;
    ops.set_uapsd_pending = wyn_set_uapsd_pending;
    ops.rfkill_poll_enable = wyn_rfkill_poll_enable;
    ops.set_upper_ctx_word = wyn_set_upper_ctx_word;
    return ops;
}();

// ---- Attach and detach ---------------------------------------------------------------------
int wyn_get_bus_data_cb(wyn_softc *sc, ULONG space, PVOID buffer, ULONG length)
{
    if (!sc || !sc->sc_osdev)
        return 0;
    return static_cast<int>(NdisMGetBusData(sc->sc_osdev->AdapterHandle, space, buffer, 0, length));
}

int wyn_dev_attach(USHORT devid, wyn_hw_os_block *osh, const ULONG busInfo[3],
                   wyn_hal_memhandle *mh, const UCHAR *, const UCHAR *, wyn_softc **out,
                   const wyn_dev_ops **ops)
{
    if (out)
        *out = nullptr;
    if (!osh || !out)
        return STATUS_INVALID_PARAMETER;
    auto *sc = static_cast<wyn_softc *>(OS_MEM_ALLOC(osh, sizeof(wyn_softc), 0));
    if (!sc)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(sc, 0, sizeof *sc);
    // The hardware layer copies the WMI handle from the device's first word.
    sc->sc_wmi = osh->WmiHandle;
    sc->sc_osdev = osh;
    sc->sc_htc = osh->Htc;
    sc->sc_beacon_ep = osh->beacon_ep;
    sc->sc_cab_ep = osh->cab_ep;
    sc->sc_uapsd_ep = osh->uapsd_ep;
    sc->sc_mgmt_ep = osh->mgmt_ep;
    sc->sc_data_ep[0] = osh->data_VO_ep;
    sc->sc_data_ep[1] = osh->data_VI_ep;
    sc->sc_data_ep[2] = osh->data_BE_ep;
    sc->sc_data_ep[3] = osh->data_BK_ep;
    KeInitializeSpinLock(&sc->sc_rx_lock);

    wyn_hal_attach_rec rec{busInfo ? busInfo[0] : 0, busInfo ? busInfo[1] : 0,
                           busInfo ? busInfo[2] : 0};
    wyn_hal_config cfg;
    std::memset(&cfg, 0, sizeof cfg);
    wyn_hal_bus_rec bus{wyn_get_bus_data_cb};
    ULONG status = 0;
    wyn_hal *ah = wyn_hal_attach(devid, osh, sc, &rec, &cfg, mh, &bus, &status);
    if (!ah) {
        OS_MEM_FREE(sc);
        return status ? static_cast<int>(status) : STATUS_UNSUCCESSFUL;
    }
    sc->sc_ah = ah;
    if (ah->ops.wh_get_mac_address)
        ah->ops.wh_get_mac_address(ah, sc->sc_macaddr);
    wyn_os_defer_call_queue(osh, &sc->sc_rx_tasklet, wyn_htc_rx_tasklet_entry, sc);
    *out = sc;
    if (ops)
        *ops = &g_wyn_dev_ops;
    return 0;
}

void wyn_dev_detach(wyn_softc *sc)
{
    if (!sc)
        return;
    wyn_osdev_unlink(sc->sc_osdev, &sc->sc_rx_tasklet);
    // Frames still waiting for the tasklet go with the device.
    KIRQL old;
    rx_lock(sc, &old);
    int n = sc->sc_rx_count;
    wbuf *frames[WYN_RX_ENTRIES];
    for (int i = 0; i < n; ++i) {
        wyn_rx_entry &e = sc->sc_rx[(sc->sc_rx_head + i) % WYN_RX_ENTRIES];
        frames[i] = e.frame;
        e.frame = nullptr;
    }
    sc->sc_rx_count = 0;
    rx_unlock(sc, old);
    for (int i = 0; i < n; ++i)
        if (frames[i])
            wbuf_free(frames[i]);
    if (sc->sc_ah)
        wyn_hal_detach(sc->sc_ah);
    OS_MEM_FREE(sc);
}

// ---- Open, stop and wake-on-WLAN --------------------------------------------------------------
int wyn_htc_open(wyn_softc *sc, UCHAR)
{
    if (!sc)
        return STATUS_UNSUCCESSFUL;
    sc->sc_running = 1;
    sc->sc_opens++;
    return 0;
}

void wyn_stop(wyn_softc *sc)
{
    if (!sc)
        return;
    sc->sc_running = 0;
    sc->sc_stops++;
}

BOOLEAN wyn_wow_enabled(wyn_softc *sc) { return sc && sc->sc_wow_enabled ? TRUE : FALSE; }

int wyn_set_wow_enable(wyn_softc *sc, int)
{
    if (!sc || !sc->sc_wow_enabled)
        return -1;
    sc->sc_wow_armed = 1;
    return 0;
}

void wyn_wow_wakeup(wyn_softc *sc)
{
    if (!sc)
        return;
    sc->sc_wow_armed = 0;
    sc->sc_wow_wakeups++;
}

void wyn_rfkill_poll_enable(wyn_softc *sc, int on)
{
    if (sc)
        sc->sc_rfkill_poll = on ? 1 : 0;
}

int wyn_wmi_tx_rd_control(wyn_softc *sc, ULONG arg)
{
    if (!sc)
        return WMI_CMD_NO_HANDLE;
    ULONG index = arg & 0xff;
    UCHAR payload[4] = {index < 29 ? g_fixed_rate_code[index] : static_cast<UCHAR>(0),
                        static_cast<UCHAR>(arg >> 8), static_cast<UCHAR>((arg >> 16) & 0xf),
                        static_cast<UCHAR>((arg >> 20) & 0xf)};
    sc->sc_fixed_rate_index = index;
    return wmi_record(sc, WMI_TX_RD_CONTROL, payload, sizeof payload);
}

void wyn_upper_intr_notify(wyn_softc *sc)
{
    if (!sc)
        return;
    constexpr ULONG BOTH = (1u << 20) | (1u << 16);
    if ((sc->sc_flags & BOTH) == BOTH && InterlockedCompareExchange(&sc->sc_bmiss_suppress, 0, 1) == 1)
        return;
    if (sc->sc_callbacks && sc->sc_callbacks->bmiss)
        sc->sc_callbacks->bmiss(sc->sc_upper);
}

// ---- Operations of the table ----------------------------------------------------------------------
int wyn_get_config(wyn_softc *sc, ULONG item, ULONG *value)
{
    if (!sc || !value || item != 1)
        return -1;
    *value = sc->sc_config_item1;
    return 0;
}

// Beacons are built on the host only for ad hoc and access-point operation,
// neither of which exists yet: the event has nothing to start.
void wyn_htc_beacon_start(wyn_softc *, ULONG, ULONG, UCHAR) {}

int wyn_wmi_vap_create(wyn_softc *sc, const UCHAR *record, ULONG length)
{
    return wmi_record(sc, WMI_VAP_CREATE_CMDID, record, length);
}

int wyn_wmi_node_create(wyn_softc *sc, const UCHAR *record, ULONG length)
{
    return wmi_record(sc, WMI_NODE_CREATE_CMDID, record, length);
}

int wyn_wmi_target_ic_update(wyn_softc *sc, const UCHAR *record, ULONG length)
{
    return wmi_record(sc, WMI_TARGET_IC_UPDATE_CMDID, record, length);
}

// No generic timer is allocated until the lower MAC's timers exist.
void wyn_gen_timer_isr_op(wyn_softc *, ULONG, ULONG, ULONG) {}

void wyn_set_uapsd_pending(wyn_softc *sc)
{
    if (sc)
        sc->sc_uapsd_pending = 1;
}

void wyn_set_upper_ctx_word(wyn_softc *sc, ULONG value)
{
    if (sc)
        sc->sc_upper_ctx_word = value;
}

// ---- Receive ----------------------------------------------------------------------------------------
void wyn_htc_rx(wyn_softc *sc, wbuf *frame)
{
    if (!frame)
        return;
    if (!sc) {
        wbuf_free(frame);
        return;
    }
    KIRQL old;
    rx_lock(sc, &old);
    if (sc->sc_rx_count >= WYN_RX_ENTRIES) {
        sc->sc_rx_dropped++;
        rx_unlock(sc, old);
        DbgPrint("%s: bf is NULL\n", __func__);
        wbuf_free(frame);
        return;
    }
    ULONG len = frame->pkt_len;
    if (len <= WYN_RX_STATUS_LEN || !frame->data || be16(frame->data + 8) != len - WYN_RX_STATUS_LEN) {
        sc->sc_rx_dropped++;
        rx_unlock(sc, old);
        wbuf_free(frame);
        return;
    }
    wyn_rx_entry &e = sc->sc_rx[(sc->sc_rx_head + sc->sc_rx_count) % WYN_RX_ENTRIES];
    std::memcpy(e.status, frame->data, WYN_RX_STATUS_LEN);
    wbuf_pull(frame, WYN_RX_STATUS_LEN);
    e.frame = frame;
    sc->sc_rx_count++;
    rx_unlock(sc, old);
    wyn_rx_thread_signal(&sc->sc_rx_tasklet);
}

void wyn_htc_rx_tasklet_entry(PVOID data)
{
    auto *sc = static_cast<wyn_softc *>(data);
    if (!sc)
        return;
    for (;;) {
        KIRQL old;
        rx_lock(sc, &old);
        if (sc->sc_rx_count == 0) {
            rx_unlock(sc, old);
            return;
        }
        wyn_rx_entry &e = sc->sc_rx[sc->sc_rx_head];
        wbuf *frame = e.frame;
        e.frame = nullptr;
        sc->sc_rx_head = (sc->sc_rx_head + 1) % WYN_RX_ENTRIES;
        sc->sc_rx_count--;
        sc->sc_rx_delivered++;
        rx_unlock(sc, old);
        // No upper MAC takes received frames yet.
        if (frame)
            wbuf_free(frame);
    }
}
