// The send and receive roads and their resources, as the rest of the
// miniport and the lower layers call them.
#pragma once
#include "os/win_nwf/include/wbuf_bind.h"
#include "platform/ndis_oid.h"

struct MP_ADAPTER;
struct MP_PORT;
struct wyn_softc;
struct ieee80211vap;
struct ieee80211_rx_status;

// ---- Send path ------------------------------------------------------------------------------------
void MpSendNetBufferListsCommon(MP_ADAPTER *adapter, PNET_BUFFER_LIST chain, NDIS_PORT_NUMBER portNumber,
                                ULONG sendFlags, BOOLEAN fromNdis);
void MpRunSendQueue(MP_ADAPTER *adapter);
void MpRunSendQueueAtDpc(MP_ADAPTER *adapter);
void MpTxThreadDrain(MP_ADAPTER *adapter);
// The data of the net buffer's current MDL at its offset; null when the MDL does not map.
UCHAR *MpGetNetBufferData(PNET_BUFFER nb);
// STATUS_PENDING keeps the descriptor at the head of the send queue.
NTSTATUS MpSendDescriptor(MP_ADAPTER *adapter, MP_TX_DESC *desc);
void MpCompleteQueuedSends(MP_ADAPTER *adapter, BOOLEAN atDispatch);
void MpFlushSendWaitList(MP_ADAPTER *adapter);
// OID_GEN_TRANSMIT_QUEUE_LENGTH: frames waiting plus frames in descriptors.
ULONG MpSendQueueDepth(MP_ADAPTER *adapter);
PNET_BUFFER_LIST MpCompleteInternalNbls(MP_ADAPTER *adapter, PNET_BUFFER_LIST chain, BOOLEAN atDispatch);
void MpRewriteDhcpAddress(PNET_BUFFER nb, UCHAR *wh);
BOOLEAN MpIsEapolFrame(const UCHAR *llc);
BOOLEAN MpIsEapolKeyMessage4(const UCHAR *llc);
// The EAPOL LLC header of a data frame of len contiguous bytes (behind a
// three- or four-address header, with or without QoS), or null.
const UCHAR *MpEapolLlc(const UCHAR *wh, ULONG len);
void wyn_os_tx_complete(wyn_softc *sc);

// ---- Transmit resources ------------------------------------------------------------------------------
NDIS_STATUS MpInitializeSend(MP_ADAPTER *adapter);
void MpFreeSend(MP_ADAPTER *adapter);
NTSTATUS MpAllocTxBufferChunks(MP_ADAPTER *adapter, ULONG bufferCount);
NTSTATUS MpAllocTxBuffer(MP_ADAPTER *adapter, ULONG size, MP_TX_BUFFER *record);
void MpFreeTxBufferChunks(MP_ADAPTER *adapter);
void MpResetTxDescriptors(MP_ADAPTER *adapter);
void MpFlushTxDescriptorQueue(MP_ADAPTER *adapter);
void MpFlushSgQueue(MP_ADAPTER *adapter);

// ---- Receive path -------------------------------------------------------------------------------------
NTSTATUS MpPortReceiveFrame(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *status);
NTSTATUS MpPortReceiveRawFrame(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *status);
BOOLEAN MpRxPacketFilter(MP_PORT *port, wbuf *frame);
// Binds a receive context to the frame and fills its list; null when no
// context is free. A frame marked for forwarding keeps an empty receive context.
MP_RX_CONTEXT *MpBuildRxNbl(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *status, bool raw);
void MpIndicateReceives(MP_ADAPTER *adapter, BOOLEAN atDispatch);
void MpReturnRxNbl(MP_ADAPTER *adapter, MP_RX_CONTEXT *context, BOOLEAN atDispatch);
void MpRxTasklet(MP_ADAPTER *adapter);
void wyn_os_rx_indicate(wyn_softc *sc);
void Port11SetPromiscuousFlag(MP_PORT *port, BOOLEAN on);
// Makes the port the owner of its vap and registers the port's vap event
// table: received frames to the receive path, frames to send to the port's gate.
void MpPortRegisterVapEvents(MP_PORT *port);

// ---- Neighbours the roads call ------------------------------------------------------------------------
int ieee80211_vap_send(ieee80211vap *vap, wbuf *frame);
BOOLEAN wlan_scan_in_home_channel(ieee80211vap *vap);
void StaCcxCompleteSendNbls(MP_ADAPTER *adapter, PNET_BUFFER_LIST chain, ULONG sendCompleteFlags);
void MpCompleteInternalNbl(MP_ADAPTER *adapter, MP_PORT *port, PNET_BUFFER_LIST nbl, BOOLEAN atDispatch);
NTSTATUS wyn_tx_start_dma(wbuf *frame, SCATTER_GATHER_ELEMENT *elements, ULONG count, PVOID cb);
void MpNetifSettingsUpdate(MP_PORT *port);
struct wyn_hw_device;
// Bridge: the lower MAC's transmit and receive set-up, clean-up and tasklets.
NTSTATUS wyn_hw_tx_init(wyn_hw_device *dev, ULONG bufferCount);
void wyn_hw_tx_cleanup(wyn_hw_device *dev);
void wyn_hw_tx_tasklet(wyn_hw_device *dev);
NTSTATUS wyn_hw_set_rx_buffer_count(wyn_hw_device *dev, ULONG bufferCount);
void wyn_hw_rx_cleanup2(wyn_hw_device *dev);
int wyn_hw_rx_tasklet(wyn_hw_device *dev);
