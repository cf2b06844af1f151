// WMI: the command and event protocol with the firmware on HTC service
// 0x100. Commands are synchronous and serialised by one mutex; each waits
// for its response. Events are queued in a ring and handed to the event
// callback on the Common thread.
#pragma once
#include "htc/htc/htc.h"
#include "os/win_nwf/include/os_timer.h"

struct MP_ADAPTER;
struct wyn_hw_os_block;

// Header (4 bytes, big-endian): id, sequence number.
constexpr ULONG WMI_HDR_LENGTH = 4;
constexpr USHORT WMI_EVT_FLAG = 0x1000;
// Room a command buffer keeps in front for the WMI and HTC headers.
constexpr ULONG WMI_CMD_HEADROOM = 12;
constexpr ULONG WMI_RSP_WAIT_MS = 2000;
constexpr int WMI_EVT_RING_SIZE = 256;
constexpr ULONG WMI_REG_WRITE_MAX_PAIRS = 62;

// Command ids.
enum : USHORT {
    WMI_ECHO_CMDID = 1,
    WMI_ACCESS_MEMORY_CMDID = 2,
    WMI_DISABLE_INTR_CMDID = 3,
    WMI_ENABLE_INTR_CMDID = 4,
    WMI_RX_LINK_CMDID = 5,
    WMI_WYN_INIT_CMDID = 6,
    WMI_ABORT_TXQ_CMDID = 7,
    WMI_STOP_TX_DMA_CMDID = 8,
    WMI_STOP_DMA_RECV_CMDID = 9,
    WMI_ABORT_TX_DMA_CMDID = 10,
    WMI_DRAIN_TXQ_CMDID = 11,
    WMI_DRAIN_TXQ_ALL_CMDID = 12,
    WMI_START_RECV_CMDID = 13,
    WMI_STOP_RECV_CMDID = 14,
    WMI_FLUSH_RECV_CMDID = 15,
    WMI_SET_MODE_CMDID = 16,
    WMI_RESET_CMDID = 17,
    WMI_NODE_CREATE_CMDID = 18,
    WMI_NODE_REMOVE_CMDID = 19,
    WMI_VAP_REMOVE_CMDID = 20,
    WMI_VAP_CREATE_CMDID = 21,
    WMI_BEACON_UPDATE_CMDID = 22,
    WMI_REG_READ_CMDID = 23,
    WMI_REG_WRITE_CMDID = 24,
    WMI_RC_STATE_CHANGE_CMDID = 25,
    WMI_RC_RATE_UPDATE_CMDID = 26,
    WMI_DEBUG_INFO_CMDID = 27,
    WMI_HOST_ATTACH = 28,
    WMI_TARGET_IC_UPDATE_CMDID = 29,
    WMI_TGT_STATS_CMDID = 30,
    WMI_TX_AGGR_ENABLE_CMDID = 31,
    WMI_TGT_DETACH_CMDID = 32,
    WMI_TGT_SET_DESC_TPC = 33,
    WMI_BT_COEX_CMDID = 34,
    WMI_TX99_START_CMDID = 35,
    WMI_TX99_STOP_CMDID = 36,
    WMI_NODE_UPDATE_CMDID = 37,
    WMI_PS_SET_STATE_CMD = 38,
    WMI_ENABLE_BEACON_FILTER_CMD = 39,
    WMI_NODE_GETRATE_CMDID = 40,
    WMI_TX_RD_CONTROL_CMDID = 41,
};
constexpr ULONG WMI_CMD_TABLE_SIZE = 42; // entry 0 is a dummy

struct wmi_cmd_entry {
    ULONG flag;
    const char *name;
};
extern const wmi_cmd_entry g_wmi_cmd_table[WMI_CMD_TABLE_SIZE];

// wmi_cmd results besides the send status.
constexpr int WMI_CMD_OK = 0;
constexpr int WMI_CMD_FAILED = -1;
constexpr int WMI_CMD_NO_BUFFER = 2;
constexpr int WMI_CMD_NO_HANDLE = 14;
constexpr int WMI_CMD_NO_MUTEX = 16;
constexpr int WMI_CMD_NO_ENDPOINT = 19;
// wmi_control_rx: the event ring is full (the caller frees the buffer).
constexpr int WMI_EVT_RING_FULL = 22;

typedef void (*wmi_event_callback)(wyn_hw_os_block *osBlock, USHORT id, UCHAR *data, ULONG length);
typedef void (*wmi_stop_callback)(wyn_hw_os_block *osBlock);

struct wmi_evt_entry {
    USHORT id;
    wbuf *buffer;
    UCHAR *data;
    ULONG length;
};

struct wmi_handle {
    wyn_hw_os_block *os_block;
    MP_ADAPTER *adapter;
    HtcTarget *htc;
    qfw_os_spinlock evt_lock; // event ring and the waiting command's record
    qfw_os_mutex cmd_mutex;
    HTC_ENDPOINT_ID ep_id;    // 0 until connected
    wmi_event_callback event_cb;
    wmi_stop_callback stop_cb;
    USHORT seq;
    volatile USHORT stopped;
    UCHAR timeout_count;      // consecutive time-outs
    qfw_os_waitq resp_event;
    UCHAR *resp_buf;          // the waiting caller's
    ULONG resp_len;
    os_defer_call_t drain_call;
    USHORT evt_get;
    USHORT evt_put;
    wmi_evt_entry evt_ring[WMI_EVT_RING_SIZE];

    // The command waiting for its response; a response is taken only while
    // it waits. The sequence number of a response is the firmware's: only
    // once the firmware has been seen to echo the host's numbers does a
    // response with another number count as late.
    USHORT resp_seq;
    UCHAR resp_waiting;
    UCHAR resp_done;
    UCHAR seq_echo;           // the firmware echoes the host's numbers
    UCHAR resp_mismatch;      // a response with another number came during this wait
    ULONG resp_got;           // bytes copied into resp_buf
    ULONG late_responses;     // responses that matched no waiting command
    ULONG events_dropped;     // events refused on a full ring

    // Buffered register writes (WMI 24), guarded by cmd_mutex.
    ULONG reg_count;
    UCHAR reg_pairs[WMI_REG_WRITE_MAX_PAIRS * 8];
};

wmi_handle *wmi_attach(wyn_hw_os_block *osBlock, MP_ADAPTER *adapter, wmi_event_callback eventCb,
                       wmi_stop_callback stopCb);
int wmi_connect(HtcTarget *htc, wmi_handle *wmi, HTC_ENDPOINT_ID *epId);
// The time-out argument is not used: every command waits 2 seconds, the
// bound of the wait queue and what the callers' own retries are built on.
// respGot (may be null) receives the response bytes copied into respBuf.
int wmi_cmd(wmi_handle *wmi, USHORT id, const UCHAR *data, ULONG length, UCHAR *respBuf,
            ULONG respLength, ULONG timeoutMs, ULONG *respGot = nullptr);
// Sends buffer (the command's payload) with the header; the buffer is
// consumed whatever the result.
int wmi_cmd_issue(wmi_handle *wmi, wbuf *buffer, USHORT id, ULONG length);
void WmiCtrl_EpRecv(PVOID context, wbuf *buffer, HTC_ENDPOINT_ID epId);
void wmi_tx_complete(PVOID context, wbuf *buffer, HTC_ENDPOINT_ID epId);
int wmi_control_rx(wmi_handle *wmi, wbuf *buffer);
void wmi_event_drain(wmi_handle *wmi);
void wmi_stop(wmi_handle *wmi);
void wmi_start(wmi_handle *wmi);
void wmi_detach(wmi_handle *wmi);
USHORT wmi_is_stopped(wmi_handle *wmi);
void wmi_set_stopped(wmi_handle *wmi, USHORT value);
ULONG wmi_late_responses(wmi_handle *wmi);
ULONG wmi_events_dropped(wmi_handle *wmi);

// Register writes (WMI 24): pairs of big-endian {address, value}; the
// 4-byte response is read and ignored. The buffered list belongs to the
// handle, so that two adapters never mix their writes.
int wmi_reg_write(wmi_handle *wmi, ULONG reg, ULONG value);
int wmi_reg_write_buffered(wmi_handle *wmi, ULONG reg, ULONG value);
int wmi_reg_write_flush(wmi_handle *wmi);
