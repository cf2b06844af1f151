// Intra-BSS relay of the soft-AP ports: a data frame one associated station
// sends to another goes straight back out as the AP's downlink frame, as a
// buffer list the driver made itself, and returns to the receive pools when
// its send completes.
#include <cstring>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/port_main.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"

namespace {
constexpr ULONG RELAY_RX_RESERVE = 32;
constexpr UCHAR FC0_TYPE_SUBTYPE_MASK = 0xFC;
constexpr UCHAR FC0_DATA = 0x08;
constexpr UCHAR FC1_DIR_MASK = 0x03;
constexpr UCHAR FC1_TODS = 0x01;
constexpr UCHAR FC1_FROMDS = 0x02;
constexpr ULONG HDR_LEN = 24;

// Relayed frames are never exempt from encryption.
const DOT11_EXTSTA_SEND_CONTEXT g_relay_send_context = {
    {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(DOT11_EXTSTA_SEND_CONTEXT)}, 0, 0, 0, nullptr, 0};

// An associated station of the vap, referenced, or null.
ieee80211_node *associated_station(ieee80211vap *vap, const UCHAR mac[6])
{
    ieee80211_node *ni = ieee80211_find_node(&vap->vap_ic->ic_sta, mac);
    if (!ni)
        return nullptr;
    if (ni->vap != vap || ni == vap->vap_bss || (ni->associd & ~IEEE80211_AID_FLAGS) == 0) {
        ieee80211_free_node(ni);
        return nullptr;
    }
    return ni;
}

void release_node(wbuf *frame)
{
    if (auto *ni = wbuf_get_node(frame)) {
        wbuf_set_node(frame, nullptr);
        ieee80211_free_node(ni);
    }
}

MP_RX_CONTEXT *relay_context(PNET_BUFFER_LIST nbl) { return static_cast<MP_RX_CONTEXT *>(nbl->MiniportReserved[1]); }
} // namespace

BOOLEAN Ap11PrepareRelayFrame(MP_PORT *port, wbuf *frame)
{
    ieee80211vap *vap = port->Vap;
    if (!vap || !vap->vap_ic || wbuf_get_pktlen(frame) < HDR_LEN || frame->next)
        return FALSE;
    UCHAR *wh = wbuf_header(frame);
    if ((wh[0] & FC0_TYPE_SUBTYPE_MASK) != FC0_DATA || (wh[1] & FC1_DIR_MASK) != FC1_TODS)
        return FALSE;
    const UCHAR *bssid = wh + 4, *sa = wh + 10, *da = wh + 16;
    if (std::memcmp(da, vap->vap_myaddr, 6) == 0 || std::memcmp(bssid, vap->vap_myaddr, 6) != 0)
        return FALSE;
    ieee80211_node *from = associated_station(vap, sa);
    if (!from)
        return FALSE;
    ieee80211_free_node(from);
    ieee80211_node *to = associated_station(vap, da);
    if (!to)
        return FALSE;
    UCHAR addr1[6], addr2[6], addr3[6];
    std::memcpy(addr1, da, 6);
    std::memcpy(addr2, bssid, 6);
    std::memcpy(addr3, sa, 6);
    wh[1] = static_cast<UCHAR>((wh[1] & ~FC1_DIR_MASK) | FC1_FROMDS);
    std::memcpy(wh + 4, addr1, 6);
    std::memcpy(wh + 10, addr2, 6);
    std::memcpy(wh + 16, addr3, 6);
    frame->frame_word[0] = 0; // no exemption from encryption
    wbuf_set_node(frame, to);
    return TRUE;
}

// The received list, marked relayed, made a send of the port's: the send
// path owns the first reserved word and the send context until completion;
// the receive values come back then.
static PNET_BUFFER_LIST Ap11BindRelayFrame(MP_PORT *port, MP_RX_CONTEXT *ctx)
{
    PNET_BUFFER_LIST nbl = ctx->Nbl;
    nbl->Flags |= MP_NBL_FLAG_INTERNAL;
    nbl->MiniportReserved[1] = ctx;
    nbl->MiniportReserved[0] = port;
    NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = const_cast<DOT11_EXTSTA_SEND_CONTEXT *>(&g_relay_send_context);
    NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
    return nbl;
}

void Ap11RelayFrame(MP_ADAPTER *adapter, MP_PORT *port, wbuf *frame)
{
    wbuf *copy = wbuf_copy_rx(adapter, nullptr, frame);
    wbuf_free(frame);
    if (!copy)
        return;
    copy->flags |= WBUF_FLAG_FORWARD;
    // The reserve keeps receive buffers for ordinary traffic; a count below
    // it leaves nothing to relay with.
    const ULONG inFlight = static_cast<ULONG>(InterlockedOr(&adapter->RelayedInFlight, 0));
    MP_RX_CONTEXT *ctx = nullptr;
    if (!Port11IsStopping(port) &&
        (port->PortType == MP_PORT_TYPE_EXTAP || port->PortType == MP_PORT_TYPE_P2P_GO) &&
        Ap11PrepareRelayFrame(port, copy) && adapter->RxBufferCount >= RELAY_RX_RESERVE + inFlight)
        ctx = MpBuildRxNbl(port, copy, nullptr, false);
    if (!ctx) {
        release_node(copy);
        copy->flags &= ~WBUF_FLAG_FORWARD;
        wbuf_free(copy);
        return;
    }
    InterlockedIncrement(&adapter->RelayedInFlight);
    MpSendNetBufferListsCommon(adapter, Ap11BindRelayFrame(port, ctx), port->PortNumber, 0, FALSE);
}

NDIS_STATUS Ap11RelayComplete(MP_ADAPTER *adapter, PNET_BUFFER_LIST nbl, BOOLEAN atDispatch)
{
    MP_RX_CONTEXT *ctx = relay_context(nbl);
    if (!ctx || ctx->Nbl != nbl)
        return STATUS_INVALID_PARAMETER;
    nbl->Flags &= ~MP_NBL_FLAG_INTERNAL;
    nbl->MiniportReserved[0] = ctx;
    nbl->MiniportReserved[1] = nullptr;
    NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = &ctx->RecvContext;
    wbuf *copy = ctx->Frame;
    if (copy) {
        nbl->FirstNetBuffer = wbuf_net_buffer(copy);
        copy->flags &= ~WBUF_FLAG_FORWARD;
        release_node(copy);
    }
    InterlockedDecrement(&adapter->RelayedInFlight);
    MpReturnRxNbl(adapter, ctx, atDispatch);
    return NDIS_STATUS_SUCCESS;
}

void MpCompleteInternalNbl(MP_ADAPTER *adapter, MP_PORT *, PNET_BUFFER_LIST nbl, BOOLEAN atDispatch)
{
    // Relayed frames are the only lists the driver makes; anything else
    // marked goes back to NDIS as before.
    if (Ap11RelayComplete(adapter, nbl, atDispatch) != NDIS_STATUS_SUCCESS)
        NdisMSendNetBufferListsComplete(adapter->MiniportAdapterHandle, nbl,
                                        atDispatch ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
}
