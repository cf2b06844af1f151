// HTC: host-target communication. Services multiplexed over the USB paths,
// each on an endpoint the target assigns; per-endpoint transmit rings that
// drain into HIF with a throttle by access category.
#pragma once
#include "htc/htc/hif.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"

struct MP_ADAPTER;
struct wyn_hw_os_block;

// ---- Wire format ------------------------------------------------------------------------
constexpr ULONG HTC_HDR_LENGTH = 8;
constexpr UCHAR HTC_FLAGS_RECV_TRAILER = 0x02;
// Header offsets; the payload length is big-endian.
constexpr ULONG HTC_HDR_EP = 0;
constexpr ULONG HTC_HDR_FLAGS = 1;
constexpr ULONG HTC_HDR_PAYLOAD_LEN = 2;
constexpr ULONG HTC_HDR_CONTROL0 = 4; // on receive: the trailer length

constexpr UCHAR HTC_RECORD_CREDITS = 3;

// Control messages (payload of endpoint 0, big-endian).
constexpr USHORT HTC_MSG_READY = 1;
constexpr USHORT HTC_MSG_CONNECT_SERVICE = 2;
constexpr USHORT HTC_MSG_CONNECT_SERVICE_RESPONSE = 3;
constexpr USHORT HTC_MSG_SETUP_COMPLETE = 4;
constexpr USHORT HTC_MSG_CONFIG_PIPE = 5;
constexpr USHORT HTC_MSG_CONFIG_PIPE_RESPONSE = 6;

constexpr ULONG HTC_CONNECT_MSG_LENGTH = 10;   // without metadata
constexpr ULONG HTC_CONNECT_META_MAX = 128;
constexpr ULONG HTC_SETUP_COMPLETE_LENGTH = 2;
constexpr ULONG HTC_CONFIG_PIPE_LENGTH = 4;
// Received lengths needed to read each message's fields.
constexpr ULONG HTC_READY_MIN_LENGTH = 6;
constexpr ULONG HTC_CONNECT_RESPONSE_LENGTH = 8;
constexpr ULONG HTC_CONFIG_PIPE_RESPONSE_LENGTH = 4;

// The firmware's watchdog pattern: bytes 00 C6 00 00.
constexpr ULONG HTC_WATCHDOG_PATTERN = 0x0000C600;

// ---- Services -----------------------------------------------------------------------------
constexpr USHORT WMI_CONTROL_SVC = 0x100;
constexpr USHORT WMI_BEACON_SVC = 0x101;
constexpr USHORT WMI_CAB_SVC = 0x102;
constexpr USHORT WMI_UAPSD_SVC = 0x103;
constexpr USHORT WMI_MGMT_SVC = 0x104;
constexpr USHORT WMI_DATA_VO_SVC = 0x105;
constexpr USHORT WMI_DATA_VI_SVC = 0x106;
constexpr USHORT WMI_DATA_BE_SVC = 0x107;
constexpr USHORT WMI_DATA_BK_SVC = 0x108;

inline bool htc_is_data_service(USHORT svc) { return svc >= WMI_DATA_VO_SVC && svc <= WMI_DATA_BK_SVC; }

// Service to HIF pipe; an unsupported service asserts and gives pipe 0.
UCHAR MapSvc2ULPipe(USHORT serviceId);
UCHAR MapSvc2DLPipe(USHORT serviceId);

// ---- Endpoints -------------------------------------------------------------------------
constexpr int ENDPOINT_MAX = 22;
constexpr int ENDPOINT0 = 0;
constexpr int HTC_EP_FW_EXCEPTION = 99; // the receive callback's "firmware crashed" id
constexpr USHORT HTC_CTRL_SVC = 1;      // endpoint 0 after the ready message
constexpr USHORT HTC_CTRL_MAX_MSG = 256;
constexpr int HTC_TX_RING_SIZE = 256;

typedef int HTC_ENDPOINT_ID;
struct HtcTarget;

typedef void (*HTC_EP_SEND_PKT_COMP)(PVOID context, wbuf *buffer, HTC_ENDPOINT_ID ep);
typedef void (*HTC_EP_RECV_PKT)(PVOID context, wbuf *buffer, HTC_ENDPOINT_ID ep);

struct HtcTxRingEntry {
    wbuf *buffer;
    ULONG length;
};

struct HtcEndpoint {
    USHORT ServiceID;           // 0 = slot free
    HTC_ENDPOINT_ID Id;
    USHORT CreditSize;
    USHORT CreditsPerMsg;       // kept, not used
    HtcTarget *Target;
    PVOID Context;
    HTC_EP_SEND_PKT_COMP TxComplete;
    HTC_EP_RECV_PKT Recv;
    USHORT MaxMsgSize;
    UCHAR UL_PipeID;
    UCHAR DL_PipeID;
    // Transmit ring.
    USHORT TxCount;
    USHORT TxHead; // oldest
    USHORT TxTail; // next free
    HtcTxRingEntry TxRing[HTC_TX_RING_SIZE];
    // Throttle.
    UCHAR Level;
    USHORT Aifs;
    USHORT CwMin;
    USHORT CwMax;
    ULONG Key;   // Aifs + CwMin
    ULONG SendFailures;
    ULONG RingDrops; // frames refused on a full ring
};

// htc_rdy_state
constexpr LONG HTC_RDY_INITIAL = 0;
constexpr LONG HTC_RDY_WAITING = 1;
constexpr LONG HTC_RDY_READY = 2;
constexpr LONG HTC_RDY_REMOVED = 3;

struct HtcTarget {
    HifHandle *hif;
    HtcEndpoint EndPoint[ENDPOINT_MAX];
    USHORT TargetCredits;
    USHORT TargetCreditSize;
    qfw_os_spinlock CtrlLock; // endpoint table, connect bookkeeping, ready state
    qfw_os_spinlock TxLock;   // every transmit ring
    MP_ADAPTER *Adapter;
    wyn_hw_os_block *OsBlock;
    qfw_os_waitq ResponseEvent; // connect and config-pipe responses
    qfw_os_mutex ReadyEvent;    // taken at creation, released by the ready message
    HTC_ENDPOINT_ID ConnectRspEpId; // -1 after a refusal
    UCHAR ConfigPipeRspStatus;
    LONG htc_rdy_state;
    UCHAR UpperData[8];
    // The request waiting for its answer: the service of a connect, or
    // HTC_PENDING_CONFIG_PIPE; 0 when none (a late answer is then dropped).
    USHORT PendingRequest;
    int PendingSlot;    // the provisional slot of the connect waiting
    // Threads inside HTCWaitForHtcRdy; removal lets them leave before the
    // instance goes.
    LONG ReadyWaiters;
    KEVENT ReadyIdle;   // notification, signalled while none waits
    volatile LONG MalformedRx; // received frames refused as malformed
    ULONG DroppedRsp;          // responses that matched no request
};
constexpr USHORT HTC_PENDING_CONFIG_PIPE = 0xFFFF;

// The upper layer's callbacks, kept by HTCInit.
struct HTC_INIT_INFO {
    int (*create)(wyn_hw_os_block *osBlock, HtcTarget *htc);
    void (*removed)(wyn_hw_os_block *osBlock);
};

struct HTC_SERVICE_CONNECT_REQ {
    USHORT ServiceID;
    USHORT ConnectionFlags;
    const UCHAR *MetaData;
    UCHAR MetaDataLength;
    PVOID Context;
    HTC_EP_SEND_PKT_COMP TxComplete;
    HTC_EP_RECV_PKT Recv;
};

// HTCSendPkt results. 0 means queued or sent; anything else means HTC
// dropped the frame (and freed it).
constexpr int HTC_SEND_OK = 0;
constexpr int HTC_SEND_INVALID_EP = 19;
constexpr int HTC_SEND_RING_FULL = -2;
constexpr int HTC_TRAILER_MALFORMED = 19;

void HTCInit(const HTC_INIT_INFO *info);
// The end of the driver load HTCInit served: its callbacks are forgotten,
// and the next load's HTCInit keeps its own.
void HTCUnload();
int HTCCreate(HifHandle *hif, wyn_hw_os_block *osBlock);
void HTCBind(HtcTarget *htc, MP_ADAPTER *adapter, wyn_hw_os_block *osBlock, const UCHAR upperData[8]);
HifHandle *HTCGetHif(HtcTarget *htc);
int HTCWaitForHtcRdy(HtcTarget *htc);
int HTCConnectService(HtcTarget *htc, const HTC_SERVICE_CONNECT_REQ *req, HTC_ENDPOINT_ID *epId);
int HTCStart(HtcTarget *htc);
int HTCSendPkt(HtcTarget *htc, wbuf *hdrBuf, wbuf *buf, HTC_ENDPOINT_ID epId);
int HTCTrySend(HtcTarget *htc, HtcEndpoint *ep, wbuf *hdrBuf, wbuf *buf);
int HTCIssueSend(HtcTarget *htc, wbuf *hdrBuf, wbuf *buf, UCHAR flags, USHORT payloadLength,
                 HTC_ENDPOINT_ID epId);
void HTCTxEpUpdate(HtcTarget *htc, HTC_ENDPOINT_ID epId, USHORT aifs, USHORT cwMin, USHORT cwMax);
BOOLEAN HTC_busy(HtcTarget *htc, HTC_ENDPOINT_ID epId, ULONG n);
void HTCFlushRings(HtcTarget *htc);
// A frame its sender will not send after all goes back to the endpoint's
// owner marked dropped, as the frames HTC itself refuses; false (the frame
// untouched) when the endpoint has no owner to hear it.
BOOLEAN HTCReturnPkt(HtcTarget *htc, wbuf *buf, HTC_ENDPOINT_ID epId);
void HTCDestroy(HtcTarget *htc);
int HTCRxCompletionHandler(PVOID context, wbuf *buffer, UCHAR pipe);
void HTCTxCompletionHandler(PVOID context, wbuf *buffer);
void HTCTargetRemovedHandler(PVOID context);

// Message handlers of the receive path.
void HTCProcessTargetReady(HtcTarget *htc, const UCHAR *msg, ULONG length);
int HTCProcessConnectResponse(HtcTarget *htc, const UCHAR *msg, ULONG length);
// 0, or HTC_TRAILER_MALFORMED; trims the trailer off the buffer.
int HTCProcessTrailer(HtcTarget *htc, wbuf *buffer);

// The driver-wide receive gate: a firmware exception is acted on only while
// it is open. The power path opens it at every D0 transition and closes it
// at every sleep transition; it starts open so that a crash during
// Initialize is not ignored.
void HTCSetRxGate(UCHAR open);
UCHAR HTCGetRxGate();
