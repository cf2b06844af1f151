// The port's vap event table: the slots through which the upper MAC hands
// a port's vap frames to send and frames received, registered on the vap
// when the port creates it.
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/port_main.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_vap.h"

namespace {

// Slot 0: a received frame is taken over and queued for indication.
int port_rx(PVOID owner, wbuf *frame, ULONG, ULONG, const ieee80211_rx_status *rs)
{
    auto *port = static_cast<MP_PORT *>(owner);
    if (!port) {
        wbuf_free(frame);
        return 0;
    }
    Port11ReceiveFrame(port, frame, rs);
    return 0;
}

// Slot 2: a monitor frame is taken over the same way, raw.
int port_monitor_rx(PVOID owner, wbuf *frame, const ieee80211_rx_status *rs)
{
    auto *port = static_cast<MP_PORT *>(owner);
    if (!port) {
        wbuf_free(frame);
        return 0;
    }
    Port11ReceiveRawFrame(port, frame, rs);
    return 0;
}

// Slot 3: a frame of the port's vap leaves through the port's gate.
int port_tx(PVOID owner, wbuf *frame)
{
    auto *port = static_cast<MP_PORT *>(owner);
    if (!port) {
        const ieee80211_tx_status failed{IEEE80211_TX_STATUS_FAILED, 0};
        ieee80211_complete_wbuf(frame, &failed);
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    }
    return static_cast<int>(Port11SendFrame(port, frame));
}

// Slot 4: an intra-BSS frame goes back out through the soft-AP relay,
// which takes it over.
int port_forward(PVOID owner, wbuf *frame)
{
    auto *port = static_cast<MP_PORT *>(owner);
    if (!port) {
        wbuf_free(frame);
        return 0;
    }
    Ap11RelayFrame(port->Adapter, port, frame);
    return 0;
}

// Slot 1: a station port's client extensions see every frame first and
// refuse the robust management frames their protection check fails.
int port_rx_filter(PVOID owner, wbuf *frame, ULONG, ULONG, const ieee80211_rx_status *rs)
{
    auto *port = static_cast<MP_PORT *>(owner);
    return port && Port11StationRxHook(port, frame, rs) != NDIS_STATUS_SUCCESS ? 1 : 0;
}

// Slot 5: a station port's client extensions hear of each completion.
void port_tx_done(PVOID owner, wbuf *frame, const ieee80211_tx_status *status)
{
    auto *port = static_cast<MP_PORT *>(owner);
    if (port)
        Port11StationTxHook(port, frame, status);
}

const wlan_event_handler_table g_port_vap_events = {{
    reinterpret_cast<PVOID>(port_rx),
    reinterpret_cast<PVOID>(port_rx_filter),
    reinterpret_cast<PVOID>(port_monitor_rx),
    reinterpret_cast<PVOID>(port_tx),
    reinterpret_cast<PVOID>(port_forward),
    reinterpret_cast<PVOID>(port_tx_done),
}};

} // namespace

void MpPortRegisterVapEvents(MP_PORT *port)
{
    if (!port || !port->Vap)
        return;
    wlan_vap_set_os_handle(port->Vap, port);
    wlan_vap_register_event_handlers(port->Vap, &g_port_vap_events);
}
