// The station's client extensions: frame path (IAPP frames, frame reports,
// protection counters, vendor ciphers) and roaming (roam reasons, neighbour
// list, voice-call roaming, keep-alive, the hook table of the vap).
#pragma once
#include "os/win_nwf/port_main.h"
#include "platform/ndis_nbl.h"

struct wbuf;
struct ieee80211_rx_status;
struct ieee80211_tx_status;
struct ieee80211_scan_entry;
struct ieee80211_tsp_handler_table;
struct MP_ADAPTER;

// Vendor cipher values of the key OIDs.
constexpr ULONG STA_CCX_CIPHER_IHV_CCMP = 0x80000001;
constexpr ULONG STA_CCX_CIPHER_IHV_TKIP = 0x80000002;

// Sizes of the IAPP send pool.
constexpr ULONG STA_CCX_IAPP_POOL_SIZE = 5;
constexpr ULONG STA_CCX_IAPP_BUFFER_SIZE = 2410;
constexpr ULONG STA_CCX_IAPP_DATA_OFFSET = 64;
constexpr ULONG STA_CCX_IAPP_MAX_FRAME = 2346;
constexpr ULONG STA_CCX_PACKET_STATUS_SIZE = 40;
constexpr ULONG STA_CCX_RECV_CONTEXT_SIZE = 48;

// Packet status flags.
constexpr ULONG STA_CCX_PKT_RETRY_LIMIT = 0x1;
constexpr ULONG STA_CCX_PKT_REASON5 = 0x2;
constexpr ULONG STA_CCX_PKT_FAILED = 0x4;

// CCX roam reasons.
constexpr ULONG STA_CCX_ROAM_LOW_LINK = 11;
constexpr ULONG STA_CCX_ROAM_BEACON_LOSS = 12;
constexpr ULONG STA_CCX_ROAM_REASON14 = 0x8000800D;
constexpr ULONG STA_CCX_ROAM_VOICE = 0x80008003;
constexpr ULONG STA_CCX_ROAM_SERVICE = 0x80008004;
constexpr ULONG STA_CCX_ROAM_OTHER = 0x80008000;

// Receive descriptor the receive path hands the IAPP filter.
struct StaCcxRecvDescriptor {
    PNET_BUFFER_LIST Nbl;
    const UCHAR *RecvContext; // 48 bytes
};

// ---- Frame path ----
struct StaCcxIappPool;
NDIS_STATUS StaCcxIappInit(MP_PORT *port);
void StaCcxIappCleanup(MP_PORT *port);
NDIS_STATUS StaCcxIappPoolCreate(MP_PORT *port, StaCcxIappPool *pool);
void StaCcxIappPoolDestroy(MP_PORT *port);
PNET_BUFFER_LIST StaCcxIappPoolGet(StaCcxIappPool *pool);
void StaCcxIappPoolPut(StaCcxIappPool *pool, PNET_BUFFER_LIST nbl);
void StaCcxIappFreeNbl(PNET_BUFFER_LIST nbl);
void StaCcxIappRecycleNbls(StaCcxIappPool *pool, PNET_BUFFER_LIST chain);
PNET_BUFFER_LIST StaCcxIappPrepareNbl(StaCcxIappPool *pool, const UCHAR *frame, ULONG length);
NDIS_STATUS StaCcxIsIappNbl(MP_PORT *port, PNET_BUFFER_LIST nbl);
NDIS_STATUS StaCcxSendIapp(MP_PORT *port, const UCHAR *data, ULONG dataLength);
// The adapter's send completion; each NBL's completion reason follows
// from its status (0 sent, 3 aborted, 2 any other failure). What is not
// a pool frame goes on to NDIS.
void StaCcxCompleteSendNbls(MP_ADAPTER *adapter, PNET_BUFFER_LIST chain, ULONG sendCompleteFlags);
UCHAR StaCcxIappReceiveFilter(MP_PORT *port, const StaCcxRecvDescriptor *desc);
UCHAR StaCcxIsIappFrame(const UCHAR *frame, ULONG length);

NDIS_STATUS StaCcxReceiveHook(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *status);
NDIS_STATUS StaCcxReportRxFrame(MP_PORT *port, const UCHAR *frame, ULONG length, const ieee80211_rx_status *status);
NDIS_STATUS StaCcxSendCompleteHook(MP_PORT *port, wbuf *frame, const ieee80211_tx_status *status);
NDIS_STATUS StaCcxReportTxFrame(MP_PORT *port, wbuf *frame, const ieee80211_tx_status *status);
NDIS_STATUS StaCcxReportTxData(MP_PORT *port, PNET_BUFFER_LIST nbl, const UCHAR *status);
NDIS_STATUS StaCcxReportTxMgmt(MP_PORT *port, ULONG length, const UCHAR *frame, const UCHAR *status);
NDIS_STATUS StaCcxSetFrameReports(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded);

void StaCcxSetIhvCipher(MP_PORT *port);
void StaCcxClearIhvCipher(MP_PORT *port);
bool StaCcxIsIhvCcmpCipher(ULONG cipher);
bool StaCcxIsIhvTkipCipher(ULONG cipher);
ULONG StaCcxIhvCcmpCipher();
ULONG StaCcxIhvTkipCipher();
BOOLEAN StaCcxIsIhvCipherActive(MP_PORT *port);
NDIS_STATUS StaCcxCheckProtectionElement(MP_PORT *port, const UCHAR *frame, ULONG length);

// ---- Roaming ----
NDIS_STATUS StaCcxRoamInit(MP_PORT *port);
void StaCcxRoamCleanup(MP_PORT *port);
ULONG StaCcxMapRoamReason(ULONG reason);
void StaCcxSetRoamReason(MP_PORT *port, ULONG reason);
ULONG StaCcxGetRoamReason(MP_PORT *port);
NDIS_STATUS StaCcxSetNeighbourList(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded);
NDIS_STATUS StaCcxSetNeighbourListAndRoam(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead,
                                          ULONG *bytesNeeded);
NDIS_STATUS StaCcxStoreNeighbourList(MP_PORT *port, const UCHAR *record, ULONG length);
ULONG StaCcxNeighbourCount(MP_PORT *port);
UCHAR StaCcxRoamListReady(MP_PORT *port);
UCHAR StaCcxTakeRoamRequest(MP_PORT *port);
void StaCcxRoamTrigger(PVOID port, ULONG reason);
int StaCcxCandidateFilter(PVOID port, ieee80211_scan_entry *entry, ULONG currentRssi);
UCHAR StaCcxAssocModeRejects(MP_PORT *port, ieee80211_scan_entry *entry);
UCHAR StaCcxNeighbourTest(MP_PORT *port, ieee80211_scan_entry *entry, ULONG currentRssi);

// ---- Voice-call roaming ----
NDIS_STATUS StaCcxVoiceInit(MP_PORT *port);
void StaCcxVoiceCleanup(MP_PORT *port);
void StaCcxVoiceTraffic(PVOID port, ULONG kind, ULONG tid);
int StaCcxVoiceTxGate(PVOID port, ULONG tid);
void StaCcxNullDataSent(PVOID port, ULONG pmBit);
void StaCcxResetVoiceState(PVOID port, ULONG admitted);
void StaCcxVoiceTimer(MP_PORT *port);
void StaCcxVoiceRoam(MP_PORT *port);
UCHAR StaCcxVoiceRoamPending(MP_PORT *port);
void StaCcxStopScanRoamCheck(MP_PORT *port, ULONG cancelMode);
// 0 when the check's scan ended, STATUS_TIMEOUT after the 5000 ms bound.
NTSTATUS StaCcxCancelCheckScans(MP_PORT *port, ULONG cancelMode);

// ---- Keep-alive and channels ----
NDIS_STATUS StaCcxKeepAliveInit(MP_PORT *port);
void StaCcxKeepAliveCleanup(MP_PORT *port);
NDIS_STATUS StaCcxSetKeepAlive(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded);
void StaCcxKeepAliveTimer(MP_PORT *port);
NDIS_STATUS StaCcxGetChannelList(MP_PORT *port, PVOID buffer, ULONG length);

// ---- Hook table ----
// The table the station port registers on its vap, its argument the port.
const ieee80211_tsp_handler_table *StaCcxHookTable();
// Slot 8: the hooks of slots 0-2 are on while the port's extensions are.
int StaCcxHooksEnabled(PVOID port);
// Send hold of the hang check: never held by the extensions.
BOOLEAN StaCcxIsSendHold(MP_PORT *port);
