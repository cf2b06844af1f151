// Target bring-up: the HIF, HTC and WMI objects of a device, the nine
// services connected in their fixed order with their endpoints kept in the
// bridge's OS block, the dispatch of the firmware's WMI events, and the stop
// and restart of HTC and WMI around a firmware reload.
#pragma once
#include "platform/ndis.h"

struct MP_PORT;
struct HtcTarget;
struct wyn_hw_device;
struct wyn_hw_os_block;

// WMI events the dispatcher acts on, and the payload bytes each needs.
constexpr USHORT WMI_BEACON_EVENTID = 0x1002;
constexpr USHORT WMI_BMISS_EVENTID = 0x1005;
constexpr USHORT WMI_TXSTATS_EVENTID = 0x1008;
constexpr USHORT WMI_ACTION_SENT_EVENTID = 0x1009;
constexpr USHORT WMI_ACTION_FAILED_EVENTID = 0x100A;
constexpr USHORT WMI_GENTIMER_EVENTID = 0x100B;
constexpr ULONG WMI_BEACON_EVENT_MIN = 9;
constexpr ULONG WMI_TXSTATS_EVENT_MIN = 6;
constexpr ULONG WMI_GENTIMER_EVENT_MIN = 12;

// Replayed records after a firmware reload.
constexpr ULONG MP_VAP_CREATE_RECORD_LENGTH = 48;
constexpr ULONG MP_NODE_CREATE_RECORD_LENGTH = 64;
constexpr ULONG MP_TARGET_IC_UPDATE_LENGTH = 20;

// ---- Bring-up and removal ---------------------------------------------------------------------
// 0 when HTC was created with its ready message and every service
// connected; -1 otherwise (the caller then detaches HIF).
int MpHtcAttach(wyn_hw_device *device);
int MpHtcCreated(wyn_hw_os_block *osBlock, HtcTarget *htc);
int MpWmiAttach(wyn_hw_os_block *osBlock);
// 0, or -1 when the ready message did not come, a service was not
// connected or the set-up could not be completed.
int MpHtcConnectServices(wyn_hw_os_block *osBlock);
void MpHtcRemoved(wyn_hw_os_block *osBlock);
void MpHifDeviceDetach(wyn_hw_device *device);

// ---- Stop and restart around a firmware reload -------------------------------------------------
void MpHtcStop(wyn_hw_device *device);
// 0, or the failure of the service connection (the replay still runs).
int MpHtcRestart(wyn_hw_device *device);
MP_PORT *MpHtcSearchPort(wyn_hw_device *device);
// The number of records the firmware refused.
int MpHtcReplayVaps(wyn_hw_device *device);
int MpHtcReplayNodes(wyn_hw_device *device);
int MpWmiTargetIcUpdate(wyn_hw_device *device);
void MpHtcBuildTargetIcUpdate(UCHAR out[MP_TARGET_IC_UPDATE_LENGTH], UCHAR configItem1);

// ---- Accessors ----------------------------------------------------------------------------------
void MpWmiStop(wyn_hw_device *device);
void MpWmiStart(wyn_hw_device *device);
USHORT MpWmiIsStopped(wyn_hw_device *device);
void MpWmiSetStopped(wyn_hw_device *device, USHORT value);
void MpSetHtcRunning(wyn_hw_device *device, UCHAR value);

// ---- Events -------------------------------------------------------------------------------------
// The WMI event callback, run by the event drain on the Common thread.
void dispatch_fennet_sys_evts(wyn_hw_os_block *osBlock, USHORT id, UCHAR *data, ULONG length);
