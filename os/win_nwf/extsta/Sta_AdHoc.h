// The station's ad hoc network: connect (join a network with the desired
// SSID or start one), disconnect and stop, the peers reported as
// associations, merges reported as roaming, and the peers' association info.
#pragma once
#include "os/win_nwf/extsta/Sta_main.h"

// adhocState values and bits.
constexpr ULONG STA_ADHOC_IDLE = 0x1;
constexpr ULONG STA_ADHOC_CONNECT_QUEUED = 0x2;
constexpr ULONG STA_ADHOC_RUNNING = 0x4;
constexpr ULONG STA_ADHOC_DISCONNECTING = 0x8;
constexpr ULONG STA_ADHOC_STOP_REQUESTED = 0x10;
constexpr ULONG STA_ADHOC_JOIN_IN_PROGRESS = 0x20;

// Connect work item timing.
constexpr ULONG STA_ADHOC_SEARCH_PASSES = 30;
constexpr ULONG STA_ADHOC_SEARCH_RETRIES = 200;
constexpr ULONG STA_ADHOC_SEARCH_STEP_MS = 100;
constexpr ULONG STA_ADHOC_JOIN_TIMEOUT_MS = 2000;
constexpr ULONG STA_ADHOC_START_WAIT_MS = 10000;
// MLME ends a join itself after its own time-out; the port's wait is
// bounded beyond that, so a completion that never comes cannot hold the
// worker thread for ever.
constexpr ULONG STA_ADHOC_JOIN_WAIT_MS = 10000;
constexpr ULONG STA_ADHOC_ASSOC_INFO_SIZE = 328;

NDIS_STATUS StaInitAdHocBlock(MP_PORT *port);
void StaFreeAdHocWorkItem(MP_PORT *port);
NDIS_STATUS StaConnectAdHoc(MP_PORT *port);
void StaConnectAdHocWorkItem(PVOID port, NDIS_HANDLE workItem);
NDIS_STATUS StaJoinAdHocCandidate(ieee80211vap *vap, ieee80211_scan_entry *entry);
void StaAdHocJoinDone(MP_PORT *port, int status);
NDIS_STATUS StaDisconnectAdHoc(MP_PORT *port);
NDIS_STATUS StaStopAdHoc(MP_PORT *port);
void StaResumeAdHoc(MP_PORT *port);
void StaAdHocPeerJoined(MP_PORT *port, const UCHAR mac[6], wbuf *frame);
void StaAdHocPeerLeft(MP_PORT *port, const UCHAR mac[6], ULONG status);
void StaAdHocDeauthReceived(MP_PORT *port, const UCHAR mac[6]);
void StaAdHocMergeStart(MP_PORT *port, const UCHAR bssid[6]);
void StaAdHocMergeComplete(MP_PORT *port, const UCHAR bssid[6]);
NDIS_STATUS StaEnumerateAssociationInfoAdHoc(MP_PORT *port, UCHAR *list, ULONG length);
ULONG StaGetAdHocPeerCount(MP_PORT *port);
