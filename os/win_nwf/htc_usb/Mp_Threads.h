// The driver's worker threads: the Common thread (OS timers, deferred calls
// with the receive tasklet among them, and the completion of management
// frames), the OID thread (the adapter's ring of OID requests), the USB TX
// thread (the adapter's send queue) and the HeartBeat thread. All run at
// PASSIVE_LEVEL, each woken by its own synchronization event (HeartBeat by
// a 10 ms sleep), and end when their run flag is cleared.
#pragma once
#include "os/win_nwf/Mp_OidIds.h"
#include "platform/ndis.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "platform/ndis_oid.h"

struct MP_ADAPTER;
struct MP_PORT;
struct wyn_hw_device;
struct wbuf;

constexpr KPRIORITY MP_WORKER_THREAD_PRIORITY = 31;
constexpr KPRIORITY MP_HEARTBEAT_THREAD_PRIORITY = 16;
constexpr ULONG MP_HEARTBEAT_PERIOD_MS = 10;
// A stopper that waits longer than this for its thread to end says so (and
// goes on waiting). A thread busy in a WMI command ends within the command
// mutex's 5 s and the 2 s response wait.
constexpr ULONG MP_THREAD_STOP_WAIT_MS = 10000;
constexpr ULONG MP_THREAD_STOP_SLICE_MS = 10;
constexpr ULONG MP_THREAD_SHUTDOWN_SLEEP_US = 100;
// The HeartBeat tick (0..100) at which the per-second traffic snapshot is taken.
constexpr UCHAR MP_HEARTBEAT_SNAPSHOT_TICK = 100;

// The OIDs whose handler may replace the port object:
// OID_DOT11_CURRENT_OPERATION_MODE and OID_DOT11_NIC_SPECIFIC_EXTENSION.

// ---- Creation and stop -------------------------------------------------------------------------
// 0, or STATUS_UNSUCCESSFUL when the thread could not be created.
NTSTATUS MpCreateCommonThread(MP_ADAPTER *adapter);
NTSTATUS MpCreateOidThread(MP_ADAPTER *adapter);
NTSTATUS MpCreateUsbTxThread(MP_ADAPTER *adapter);
NTSTATUS MpCreateHeartBeatThread(MP_ADAPTER *adapter);
// Nothing to do for a thread that does not exist. Otherwise the thread is
// told to end and waited for, however long; a wait past
// MP_THREAD_STOP_WAIT_MS is reported. 0 once it has ended.
NTSTATUS MpStopCommonThread(MP_ADAPTER *adapter);
NTSTATUS MpStopOidThread(MP_ADAPTER *adapter);
NTSTATUS MpStopUsbTxThread(MP_ADAPTER *adapter);
NTSTATUS MpStopHeartBeatThread(MP_ADAPTER *adapter);
// Stop the thread when its run flag is set, then sleep 100 microseconds.
void MpShutdownCommonThread(MP_ADAPTER *adapter);
void MpShutdownOidThread(MP_ADAPTER *adapter);
void MpShutdownUsbTxThread(MP_ADAPTER *adapter);
void MpShutdownHeartBeatThread(MP_ADAPTER *adapter);

void MpSignalOidThread(MP_ADAPTER *adapter);
void MpSignalUsbTxThread(MP_ADAPTER *adapter);
// Lets OS timers run their callbacks.
void MpEnableTimers(MP_ADAPTER *adapter);
// The deferred-call list's lock, restart byte and head.
void MpInitOsHandleLock(wyn_hw_device *device);

// ---- Thread bodies and one pass of their work ------------------------------------------------
void MpCommonThread(PVOID context);
void MpOidThread(PVOID context);
void MpUsbTxThread(PVOID context);
void MpHeartBeatThread(PVOID context);
// What one wake-up of each thread does (the firmware-recovery check aside).
void MpCommonThreadWork(MP_ADAPTER *adapter);
void MpOidThreadWork(MP_ADAPTER *adapter);
void MpUsbTxThreadWork(MP_ADAPTER *adapter);
// One HeartBeat tick's traffic bookkeeping: every 101st tick (about once a
// second) the frames packed and received become the per-second figures
// and the counts start again.
void MpHeartBeatTick(MP_ADAPTER *adapter, UCHAR *tick);
// The HeartBeat thread's own counts.
struct MP_HEARTBEAT_STATE {
    UCHAR Tick;             // 0..100
    ULONG StallCount;       // checks in a row with the transmit pipe stalled
    ULONG PostPowerUpCalls; // calls made since the last power-up
};
// What one HeartBeat tick does after its 10 ms sleep: the post-power-up
// calls, every tenth tick the GPIO, stall and radio-switch checks, the
// traffic snapshot, and a firmware recovery when one is due and no reset
// runs.
void MpHeartBeatStep(MP_ADAPTER *adapter, MP_HEARTBEAT_STATE *hb);
// The firmware recovery: HTC and the USB requests stopped, the station
// disconnected and transmission flushed, the firmware downloaded again and
// everything restarted behind an internal reset. FALSE (nothing done) while
// a reset or hang recovery runs, or once the adapter halts, failed or was
// removed.
BOOLEAN MpFwRecover(MP_ADAPTER *adapter);
// After a firmware reload: pipes, HTC and WMI, and the device started.
void MpFwRestartTransport(MP_ADAPTER *adapter);
// Completes and frees the management frames awaiting their firmware report.
void MpFreeTrackedMgmtFrames(MP_ADAPTER *adapter);

// The receive gate opened again (the worker activity count is back at 1 or
// more): a receive tasklet skipped while it was closed is run again.
void MpRxGateReopened(MP_ADAPTER *adapter);

// ---- The management-completion ring -----------------------------------------------------------
void MpTxMgtQueueInit(MP_ADAPTER *adapter);
// At halt: frames still parked are completed as failed.
void MpTxMgtQueueReset(MP_ADAPTER *adapter);
// Parks frame until the transfer that carries it completes: 0, or
// NDIS_STATUS_RESOURCES when 16 frames are parked already, in which case
// the frame has been completed as failed and is the caller's no more.
NDIS_STATUS MpTxMgtQueueAdd(MP_ADAPTER *adapter, wbuf *frame);
// The sender takes the frame back: it is completed as failed.
void MpTxMgtQueueRemove(MP_ADAPTER *adapter, wbuf *frame);
// The transmit stream packs buffer (a parked frame, or a copy whose source
// frame is parked) into the transfer identified by carrier. TRUE when it
// carries a parked frame.
BOOLEAN MpTxMgtQueueCarried(MP_ADAPTER *adapter, wbuf *buffer, PVOID carrier);
// The transfer identified by carrier completed: the frames it carried are
// completed as sent (success) or failed by the Common thread.
void MpTxMgtQueueTransferDone(MP_ADAPTER *adapter, PVOID carrier, BOOLEAN success);
// A transmit transfer completed: the Common thread looks at the ring.
void MpTxMgtQueueKick(MP_ADAPTER *adapter);
// The Common thread's step: completes every frame whose fate is known.
void MpTxMgtQueueComplete(MP_ADAPTER *adapter);

// ---- OID requests ----------------------------------------------------------------------------
void MpCompleteOidThreadRequest(MP_ADAPTER *adapter, MP_PORT *port, NDIS_STATUS status,
                                NDIS_OID_REQUEST *request);
BOOLEAN MpIsAmpSetOid(NDIS_OID oid);
BOOLEAN MpIsAmpQueryOid(NDIS_OID oid);
