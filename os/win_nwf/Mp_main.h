// The miniport: driver entry, the adapter context and the NDIS handlers.
#pragma once
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/htc_usb/Mp_UsbContext.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/include/os_timer.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/include/wbuf_bind.h"
#include "platform/kmdf.h"
#include "platform/ndis.h"
#include "platform/ndis_miniport.h"
#include "platform/ndis_oid.h"

struct MP_PORT;
struct wyn_hw_device;

constexpr ULONG MP_MAX_NUMBER_OF_PORT = 5;

// The management-completion ring: management frames handed to the firmware
// wait here until the transfer that carried them completes.
constexpr UCHAR MP_TX_MGT_QUEUE_SIZE = 16;
enum : UCHAR {
    MP_TX_MGT_PARKED = 1,  // waiting for a transfer to carry it
    MP_TX_MGT_CARRIED = 2, // in a transfer that has not completed
    MP_TX_MGT_SENT = 3,    // its transfer completed
    MP_TX_MGT_FAILED = 4,  // its transfer failed
};
struct MP_TX_MGT_ENTRY {
    wbuf *Frame;
    ULONG Valid;   // cleared when the sender takes the frame back
    UCHAR State;
    PVOID Carrier; // the transfer that carries it
};

// The OID thread's ring of requests.
constexpr UCHAR MP_OID_RING_SIZE = 8;
struct MP_OID_RING_ENTRY {
    MP_PORT *Port;
    NDIS_OID_REQUEST *Request;
};
struct MP_OID_RING {
    MP_OID_RING_ENTRY Entries[MP_OID_RING_SIZE];
    UCHAR ReadIndex;  // advanced by the OID thread
    UCHAR WriteIndex; // advanced by the dispatcher
    // OID entry: NDIS and the AMP link both produce.
    KSPIN_LOCK ProducerLock;
};

constexpr ULONG MP_MAX_MCAST_LIST = 32;

// A breadcrumb of the last entry into (or exit from) an adapter operation.
struct MP_LAST_OPERATION {
    const char *Function;
    ULONG Line;
    ULONG Irql;
    ULONGLONG Time;
};

// Adapter flag word.
enum : ULONG {
    MP_ADAPTER_RESET_IN_PROGRESS = 0x1,
    MP_ADAPTER_NO_TX_KICK = 0x2,
    MP_ADAPTER_RESERVED_4 = 0x4,
    MP_ADAPTER_HARDWARE_ERROR = 0x8,
    MP_ADAPTER_HALT_IN_PROGRESS = 0x10,
    MP_ADAPTER_RESERVED_20 = 0x20,
    MP_ADAPTER_DOT11_RESET = 0x40,
    MP_ADAPTER_SURPRISE_REMOVED = 0x100,
    MP_ADAPTER_PAUSED = 0x200,
    MP_ADAPTER_EXCLUSIVE_A = 0x800,
    MP_ADAPTER_EXCLUSIVE_B = 0x1000,
    MP_ADAPTER_EXCLUSIVE_GRANTED = 0x2000,
    MP_ADAPTER_RESERVED_8000 = 0x8000,
    MP_ADAPTER_RADIO_OFF = 0x10000,
    MP_ADAPTER_INTERNAL_PAUSE = 0x20000,
    MP_ADAPTER_LOW_POWER = 0x40000,
    MP_ADAPTER_CANNOT_SEND_MASK = 0x5837D,
};
// Run state.
enum : ULONG { MP_ADAPTER_PAUSED_STATE = 1, MP_ADAPTER_PAUSING_STATE = 2, MP_ADAPTER_RUNNING_STATE = 3 };

// NDIS versions the adapter's answers depend on.
constexpr UINT MP_NDIS_VERSION_6_0 = 0x60001;
constexpr UINT MP_NDIS_VERSION_6_20 = 0x60014;
constexpr UINT MP_NDIS_VERSION_6_20_LAST = 0x6001D;
constexpr UINT MP_NDIS_VERSION_6_30 = 0x6001E;

constexpr ULONG MP_MAX_PHYS = 15;
constexpr ULONG MP_SCRATCH_SIZE = 4096;
constexpr ULONG MP_ADAPTER_WORK_ITEMS = 4; // reset, MAC, two spare

typedef void (*MP_AMP_OID_COMPLETE)(NDIS_OID_REQUEST *request, NDIS_STATUS status, MP_ADAPTER *adapter);

// One protocol offload as NDIS added it (an NDIS_PM_PROTOCOL_OFFLOAD).
constexpr ULONG MP_PM_PROTOCOL_OFFLOAD_SIZE = 240;
struct MP_PM_OFFLOAD_ENTRY {
    UCHAR InUse;
    UCHAR Element[MP_PM_PROTOCOL_OFFLOAD_SIZE];
};

// The per-device miniport context, its fields in their declared order.
struct MP_ADAPTER {
    LIST_ENTRY Link;
    NDIS_HANDLE MiniportAdapterHandle;
    wyn_hw_device *HwDevice;
    MP_PORT *PortList[MP_MAX_NUMBER_OF_PORT];
    ULONG NumberOfPorts;
    ULONG Flags;
    ULONG RunState;
    ULONG DevicePowerState;

    // Life of the adapter: the operation mutex with its breadcrumbs, the
    // pause and reference counts and the drains they guard.
    KMUTEX OperationMutex;
    MP_LAST_OPERATION LastStart[2]; // previous, current
    MP_LAST_OPERATION LastEnd[2];
    volatile LONG PauseCount;
    volatile LONG RefCount;
    NDIS_EVENT RefEvent;
    volatile LONG TxMapActivityCount;
    NDIS_EVENT TxMapActivityEvent;
    volatile LONG ExtRefCount;
    NDIS_SPIN_LOCK AdapterLock;
    volatile LONG IndicationCount;
    NDIS_EVENT IndicationEvent;
    NDIS_HANDLE WorkItems[MP_ADAPTER_WORK_ITEMS];
    NDIS_SPIN_LOCK InternalResetLock;
    ULONG InternalResetRunning;
    UCHAR RadioOn;
    ULONG RadioSwitchState;
    ULONG RadioPollPeriod;   // seconds
    os_timer_t RadioPollTimer;
    ULONG SurpriseRemovalOk;
    volatile LONG AdapterTimerBusy;
    os_timer_t AdapterTimer;
    ULONG AdapterTimerPeriod; // ms
    PVOID InterruptHandle;    // never set: the device has no interrupt
    UCHAR *ScratchBuffer;
    PVOID QueryBuffer;        // kept by the query handler, with its two words
    ULONG QueryBufferWords[2];
    PVOID PalContext;
    // The control device's list of the adapters registered on it.
    MP_ADAPTER *ControlDeviceNext;
    MP_ADAPTER *ControlDevicePrev;
    ULONG SsSwitch;           // selective suspend configured
    ULONG SsSuspended;
    ULONG SsRestartDeferred;
    ULONG WakeAtShutdownWord;
    ULONG FragmentLifetime;
    ULONG MaxMpduLength;

    // Copies of the general registry group.
    ULONG NumRxBuffers;
    ULONG NumTxDescriptors;
    ULONG SendCompleteSwitch;
    ULONG ControlDeviceSwitch;
    ULONG AmpSwitch;
    ULONG AmpOptions;
    ULONG SoftApSwitch;
    // One-shot: the next soft-AP port gets the older soft-AP glue (set by an
    // operation-mode request through the NIC-specific extension).
    volatile LONG SoftApGlueNext;
    ULONG WakeReload;
    USHORT WakeSettleDelay;
    ULONG SendStallSwitch;
    USHORT SendStallTrueThreshold;
    USHORT SendStallResetThreshold;
    ULONG FwRebootSwitch;
    ULONG DetectorSwitch;
    ULONG Dot11ExtSwitch;     // the 802.11 extension switches
    ULONG Dot11ExtSwitch2;
    ULONG VirtualStaSwitch;
    ULONG Dot11ExtSwitch3;
    USHORT BandSelection;
    USHORT PmCapsSwitch;

    // PHY tables.
    ULONG PhyCount;
    LONG CurrentPhyId;
    UCHAR LinkQualityMapB; // the station's link quality uses the second SNR mapping
    ULONG PhyTypes[MP_MAX_PHYS];
    ULONG PhyModeOfId[MP_MAX_PHYS];
    LONG PhyIdOfMode[MP_MAX_PHYS];
    ULONG TxPowerLevelCount;
    ULONG TxPowerLevels[4];
    ULONG CurrentTxPowerLevel;

    // Quiesce counters, changed with interlocked operations: the sends in
    // flight (plus one while traffic runs) with the event set when they drop
    // to 0, and the work of the driver's threads inside the MAC layers,
    // which gates the receive tasklet.
    volatile LONG SendActivityCount;
    NDIS_EVENT SendActivityEvent;
    volatile LONG WorkerActivityCount;
    // Held by the last one out of a drained count while it sets the count's
    // event; the drain passes it once after its wait, so that nobody frees
    // the adapter while that setter still touches it.
    KSPIN_LOCK ActivityLock;

    // Send resources behind the descriptor, coalesce and transmit-buffer
    // network buffers.
    NDIS_HANDLE TxNblPool;                    // "Tnyw", one NET_BUFFER per list
    NPAGED_LOOKASIDE_LIST TxPushExtLookaside; // MP_TX_EXT records
    NPAGED_LOOKASIDE_LIST TxTailLookaside;    // tail buffers of descriptor frames
    NPAGED_LOOKASIDE_LIST TxCoalesceLookaside; // coalesce buffers
    MP_LOCKED_LIST TxFreeDescList;
    MP_LOCKED_LIST TxBufferList;              // MP_TX_BUFFER records

    // Receive resources behind the receive network buffers.
    NPAGED_LOOKASIDE_LIST RxContextLookaside; // MP_RX_CONTEXT records
    NPAGED_LOOKASIDE_LIST RxCopyLookaside;    // MP_RX_COPY_BUFFER records
    NPAGED_LOOKASIDE_LIST RxDataLookaside;    // copy data buffers
    NDIS_HANDLE RxNblPool;                    // "Wyna", lists without NET_BUFFERs
    NDIS_HANDLE RxNbPool;                     // "Wynb"
    SINGLE_LIST_ENTRY RxFreeContextList;
    NDIS_SPIN_LOCK RxFreeContextLock;
    LONG RxFreeContexts;
    LONG RxLiveContexts;

    // The send and receive roads: admission and wait list, the queues of
    // descriptors, the completion list, the transmit memory and its
    // scatter-gather mapping; the receive pending lists per port.
    NDIS_SPIN_LOCK SendLock;
    MP_NBL_QUEUE SendWaitList;
    MP_LOCKED_LIST TxSendQueue;
    MP_LOCKED_LIST TxSgQueue;
    NDIS_SPIN_LOCK SendCompleteLock;
    MP_NBL_QUEUE SendCompleteList;
    ULONG TotalSends;
    volatile LONG PortSendsOutstanding[MP_MAX_NUMBER_OF_PORT];
    volatile LONG TxQueuedCount;
    volatile LONG CompletedNblCount;
    ULONGLONG TxTotalCompleted;
    ULONGLONG TxTotalSucceeded;
    ULONG TxFailedFrames;
    volatile LONG TxThreadRunner;
    volatile LONG SgQueueRunner;
    ULONG MaxVapPendingTxNbl;
    ULONG EapolKey4DelayMs;
    ULONG DhcpRewriteSwitch;
    ULONG ReportSuccessSwitch;
    MP_TX_DESC *TxDescArray;
    ULONG TxDescCount;
    UCHAR *TxSgStorage;
    MP_TX_BUFFER *TxBufferArray;
    ULONG TxBufferCount;
    MP_TX_CHUNK TxChunks[MP_TX_MAX_CHUNKS];
    ULONG TxChunkCount;
    ULONG TxCurrentChunk;
    NDIS_HANDLE SgDmaHandle;
    ULONG SgListSize;
    volatile LONG SgOutstanding;
    NDIS_EVENT SgIdleEvent;
    volatile LONG SendResourcesReady; // the queues above exist
    NDIS_SPIN_LOCK RxLock;
    MP_NBL_QUEUE RxPending[MP_MAX_NUMBER_OF_PORT];
    MP_NBL_QUEUE RxPendingLow[MP_MAX_NUMBER_OF_PORT];
    volatile LONG DefragAgeCountdown;
    ULONGLONG RxFrameTotal;
    ULONG RxBufferCount;
    ULONG ReceiveResourcesReady;
    // Soft-AP relayed frames sent and not yet completed.
    volatile LONG RelayedInFlight;

    UsbDeviceContext UsbContext;
    // Freed USB copy buffers without and with the failure mark.
    ULONGLONG UsbTxOkCount;
    ULONGLONG UsbTxFailCount;
    // USB frame-buffer pools and the management-buffer limit.
    MP_USB_WBUF_POOL WbufPool7;
    MP_USB_WBUF_POOL WbufPool8;
    MP_USB_WBUF_POOL WbufPool9;
    LONG MgmtWbufOutstanding;
    LONG MgmtWbufStop; // 1 stops management-buffer allocation

    // Firmware recoveries asked for and not yet done: raised by each
    // firmware exception, lowered as the HeartBeat thread ends a recovery.
    // The worker threads leave their work queued while it is non-zero.
    volatile LONG FwRecoveryCount;
    // Firmware recoveries that brought the firmware back.
    volatile LONG FwRecoveriesDone;

    NDIS_SPIN_LOCK TxMgtLock;
    MP_TX_MGT_ENTRY TxMgtQueue[MP_TX_MGT_QUEUE_SIZE];
    UCHAR TxMgtCnt;
    UCHAR TxMgtHead;
    UCHAR TxMgtTail;
    volatile LONG TxMgtPending; // asks the Common thread to complete them
    // A receive tasklet was skipped while the receive gate was closed.
    volatile LONG RxTaskletSkipped;

    MP_REG_INFO *RegInfo;
    WDFDEVICE WdfDevice;
    ULONG SsEnabled; // selective suspend enabled through OID_PM_PARAMETERS

    // The port bitmaps of the interface settings, one bit per port slot, and
    // their lock.
    os_rwlock_t NetifSettingsLock;
    ULONG PromiscuousPortBitmap;
    ULONG AllMulticastPortBitmap;

    // Hooks of the AMP extension.
    MP_AMP_OID_COMPLETE AmpOidCompleteHook;
    PVOID AmpPalEventHook;
    PVOID AmpSendCompleteHook;
    PVOID AmpReceiveHook;
    // Station roaming may use the client extensions' neighbour list.
    UCHAR CcxNeighbourRoaming;
    // Data-path users of the hooks; deregistration waits for them.
    volatile LONG AmpHookUsers;
    // Work items queued for the adapter and not yet ended; Halt waits for them.
    volatile LONG PendingWorkItems;

    // OID-side state.
    ULONG MulticastAddressCount;
    UCHAR MulticastAddressList[MP_MAX_MCAST_LIST][6];
    MP_OID_RING OidRing;

    // Set-request state: the MAC work-item slot (one request at a time), the
    // addresses given to virtual MACs, the
    // current lookahead, the radio request waiting for its work item, the
    // keep-connection word and the AP reset delay, and the hang detector's
    // idle counters that an exclusive operation's end shortens.
    PVOID volatile MacWorkRequest;
    PVOID MacWorkHandler;
    UCHAR WfdDeviceAddress[6];
    UCHAR RoleAddresses[2][6];
    UCHAR RoleAddressInUse;       // bit 0 and bit 1
    USHORT WfdMarkDefaultStation;
    ULONG CurrentLookahead;
    UCHAR PendingRadioMark;
    NDIS_OID_REQUEST *PendingRadioRequest;
    ULONG KeepConnectionWord;
    ULONG ApResetDelaySwitch;
    USHORT ApResetDelayMs;
    // AP start: the channel-follow settings (the station side records the
    // channel, class and time of its last disconnection), the start delay
    // and the start gate, held down while a start runs.
    UCHAR ChannelFollowOption;
    UCHAR SavedChannel;
    UCHAR SavedOperatingClass;
    ULONGLONG LastDisconnectTime; // ms since start-up
    ULONG ApStartDelaySwitch;
    USHORT ApStartDelayMs;
    volatile LONG ApStartGate;
    ULONG IdleTicks;
    ULONG IdleReboots;
    // Status indications: vendor-data indications take the scratch buffer
    // one at a time.
    KSPIN_LOCK ScratchLock;
    BOOLEAN ScratchBusy;
    // OID entry: ports keep internal requests (set with the Wi-Fi Direct
    // device feature).
    ULONG InternalRequestSwitch;
    // Protocol offloads NDIS added, kept as it gave them so it can read them
    // back (wake-on-WLAN bridge); the rekey entry holds key material.
    MP_PM_OFFLOAD_ENTRY OffloadArp[2];
    MP_PM_OFFLOAD_ENTRY OffloadNs[2];
    MP_PM_OFFLOAD_ENTRY OffloadRekey;
    // Private requests: the station power-save mode word (2 after
    // initialisation, 0 in forced power save).
    ULONG PowerSaveModeWord;
    UCHAR WapiKeyIndex;
    // The companion's Wi-Fi Direct element and its switch, for the Wi-Fi
    // Direct device port's frames.
    ULONG WfdElementSwitch;
    UCHAR *WfdElement;
    ULONG WfdElementLength;
    // The operating channel the Wi-Fi Direct device last negotiated, and
    // when (ms since start-up): a group-owner start prefers it while recent.
    UCHAR WfdPreferredChannel;
    UCHAR WfdPreferredClass;
    ULONGLONG WfdPreferredTime;

    // Hang detection and reset: the check's baselines (written by the check
    // alone), its scores and counts, and the NDIS reset counts.
    ULONGLONG HangUsbOkBase;
    ULONGLONG HangUsbFailBase;
    ULONGLONG HangCompleteBase;
    LONG HangBeaconBase;
    ULONG HangStatBase;
    ULONG WmiStoppedTicks;
    ULONG TrafficScore;
    ULONG EscalationLevel;
    ULONGLONG SendStallBase;
    ULONG SendStallTicks;
    ULONG StallWorkItems;
    ULONG StallAnswers;
    ULONG SuccessfulResets;
    ULONG FailedResets;
    // Power: the firmware was reloaded at wake (the HeartBeat thread reads
    // and clears it); selective suspend's state while it is set up.
    volatile LONG WakeReloadMark;
    struct MP_USB_SS *Ss;
    // The USB bus's idle request while it is out, and its completion.
    PVOID IdleIrp;
    KEVENT IdleEvent;
    // The idle request's record (the callback the bus keeps), the cancel
    // under way that frees it, and the idle notification NDIS still waits
    // to see completed.
    PVOID IdleRequest;
    volatile LONG IdleCancelling;
    volatile LONG IdleFreeByCancel;
    volatile LONG IdleNotificationOpen;
};

// The KMDF device context of the miniport device.
struct MP_DEVICE_CONTEXT {
    MP_ADAPTER *Adapter;
};
extern const WDF_OBJECT_CONTEXT_TYPE_INFO MP_DEVICE_CONTEXT_TYPE_INFO;

// Driver-wide state.
extern PDRIVER_OBJECT g_MpDriverObject;
extern NDIS_HANDLE g_MpNdisMiniportDriverHandle;
extern KMUTEX g_MpControlDeviceMutex;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
NDIS_STATUS MPSetOptions(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext);
void MPUnload(PDRIVER_OBJECT driverObject);
void MPShutdown(NDIS_HANDLE adapterContext, NDIS_SHUTDOWN_ACTION action);
WDFDRIVER MpGetWdfDriver();
PVOID MpGetKmdfContext(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO *typeInfo);
MP_DEVICE_CONTEXT *MpGetDeviceContext(WDFDEVICE device);

// Handlers of the adapter's life, run state and recovery.
NDIS_STATUS MPInitialize(NDIS_HANDLE adapterHandle, NDIS_HANDLE driverContext,
                         NDIS_MINIPORT_INIT_PARAMETERS *params);
void MPHalt(NDIS_HANDLE adapterContext, NDIS_HALT_ACTION action);
NDIS_STATUS MPPause(NDIS_HANDLE adapterContext, NDIS_MINIPORT_PAUSE_PARAMETERS *params);
NDIS_STATUS MPRestart(NDIS_HANDLE adapterContext, NDIS_MINIPORT_RESTART_PARAMETERS *params);
BOOLEAN MPCheckForHang(NDIS_HANDLE adapterContext);
NDIS_STATUS MPReset(NDIS_HANDLE adapterContext, BOOLEAN *addressingReset);
void MPDevicePnPEvent(NDIS_HANDLE adapterContext, NET_DEVICE_PNP_EVENT *event);

// Requests, sends and receives.
NDIS_STATUS MPOidRequest(NDIS_HANDLE adapterContext, NDIS_OID_REQUEST *request);
NDIS_STATUS MPDirectOidRequest(NDIS_HANDLE adapterContext, NDIS_OID_REQUEST *request);
void MPSendNetBufferLists(NDIS_HANDLE adapterContext, NET_BUFFER_LIST *lists,
                          NDIS_PORT_NUMBER port, ULONG flags);
void MPCancelSend(NDIS_HANDLE adapterContext, PVOID cancelId);
void MPReturnNetBufferLists(NDIS_HANDLE adapterContext, NET_BUFFER_LIST *lists, ULONG flags);

// Adapter life (Initialize and Halt).
NDIS_STATUS MpAllocateAdapter(NDIS_HANDLE adapterHandle, MP_ADAPTER **adapter);
void MpFreeAdapter(MP_ADAPTER *adapter);
PVOID MpGetInterruptHandle(MP_ADAPTER *adapter);
void MpTerminateAdapter(MP_ADAPTER *adapter);
void MpApplyGeneralSettings(MP_ADAPTER *adapter);
void MpWriteBreadcrumb(MP_LAST_OPERATION pair[2], const char *function, ULONG line);
// Waits on an event; past boundMs it reports once (error log and debugger)
// and goes on waiting, since what it guards may still be in use.
void MpWaitReported(MP_ADAPTER *adapter, NDIS_EVENT *event, ULONG boundMs, const char *what);

// Run state, pause and restart.
NDIS_STATUS MpGetSendRefusalStatus(MP_ADAPTER *adapter);
ULONG MpSetAdapterFlags(MP_ADAPTER *adapter, ULONG bits); // returns the previous word
void MpClearAdapterFlags(MP_ADAPTER *adapter, ULONG bits);
void MpQuiesce(MP_ADAPTER *adapter);
void MpResume(MP_ADAPTER *adapter);
NDIS_STATUS MpPauseCore(MP_ADAPTER *adapter, BOOLEAN wait);
NDIS_STATUS MpRestartCore(MP_ADAPTER *adapter);
NDIS_STATUS MpInternalPause(MP_ADAPTER *adapter);
NDIS_STATUS MpInternalRestart(MP_ADAPTER *adapter);
// Quiesce counters: raised by a path before it uses the device and lowered
// after; the drains wait for them.
BOOLEAN MpSendActivityEnter(MP_ADAPTER *adapter);
void MpSendActivityLeave(MP_ADAPTER *adapter);
BOOLEAN MpTxMapActivityEnter(MP_ADAPTER *adapter);
void MpTxMapActivityLeave(MP_ADAPTER *adapter);
// Lowers one of the drained counts (send, transmit mapping, indications) by
// n; the one that takes it to 0 sets its event under the activity lock.
void MpActivityLeave(MP_ADAPTER *adapter, volatile LONG *count, NDIS_EVENT *event, LONG n = 1);

// Receive resources.
NDIS_STATUS MpInitializeReceive(MP_ADAPTER *adapter);
void MpFreeReceive(MP_ADAPTER *adapter);

// Device-stack attach, PHY list and attributes.
NDIS_STATUS MpAttachDeviceStack(MP_ADAPTER *adapter);
NDIS_STATUS MpInitPhyList(MP_ADAPTER *adapter);
// Fills the PHY tables from the upper MAC's list of PHY modes.
NDIS_STATUS MpBuildPhyTables(MP_ADAPTER *adapter, const ULONG *modes, ULONG count);
NDIS_STATUS MpSetNative80211Attributes(MP_ADAPTER *adapter);
NDIS_STATUS MpSetGeneralAttributes(MP_ADAPTER *adapter);
// The virtual Wi-Fi record (one combination), built into a "WynM" block.
NDIS_STATUS MpBuildVWiFiAttributes(MP_ADAPTER *adapter, UCHAR **attributes);
void MpFreeVWiFiAttributes(UCHAR *attributes);
LONG MpPhyModeToPhyId(MP_ADAPTER *adapter, ULONG mode);

// Extension hooks.
NDIS_STATUS MpRegisterAmpHooks(MP_ADAPTER *adapter, PVOID callerContext, MP_AMP_OID_COMPLETE oidComplete,
                               PVOID palEvent, PVOID sendComplete, PVOID receive);
NDIS_STATUS MpDeregisterAmpHooks(MP_ADAPTER *adapter, PVOID callerContext);
// Data paths bracket their use of a hook with these; a null hook is not used.
BOOLEAN MpAmpHooksEnter(MP_ADAPTER *adapter);
void MpAmpHooksLeave(MP_ADAPTER *adapter);
NDIS_STATUS MpAdapterRefInc(MP_ADAPTER *adapter);
NDIS_STATUS MpAdapterRefDec(MP_ADAPTER *adapter);
NDIS_STATUS MpCcxQueryOid(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesWritten,
                          ULONG *bytesNeeded);
NDIS_STATUS MpCcxSetOid(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesRead,
                        ULONG *bytesNeeded);
NDIS_STATUS MpCcxMethodOid(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG inputLength, ULONG outputLength,
                           ULONG *bytesWritten, ULONG *bytesRead, ULONG *bytesNeeded);
BOOLEAN MpIsHalting(MP_ADAPTER *adapter);
ULONG MpReturnZero(...);

// Status indications used by the adapter's life.
void MpIndicatePhyState(MP_ADAPTER *adapter, NDIS_PORT_NUMBER portNumber);

// Power.
NDIS_STATUS MpSetPower(MP_ADAPTER *adapter, PVOID buffer, ULONG length, ULONG *bytesRead,
                       ULONG *bytesNeeded);

// Hang detection, reset and recovery.
void MpResetWorkItem(PVOID context, NDIS_HANDLE workItem);
void MpHangWorkItem(PVOID context, NDIS_HANDLE workItem);
ULONG MpDeviceFailed(MP_ADAPTER *adapter);
ULONG MpOnSurpriseRemoval(MP_ADAPTER *adapter);
void MpRadioPollTimer(MP_ADAPTER *adapter);
void MpAdapterTimer(MP_ADAPTER *adapter);
ULONG MpQueueWorkItem(NDIS_HANDLE handle, void (*routine)(PVOID), PVOID argument);
