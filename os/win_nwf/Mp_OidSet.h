// Set requests: the dispatcher, the native 802.11 handlers, the port-level
// handlers they share, exclusive operations, MAC creation and deletion,
// connect, disconnect, the 802.11 reset and the radio change.
#pragma once
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/port_main.h"

struct ieee80211vap;

// Status codes of the set handlers beyond the platform's.
constexpr NDIS_STATUS NDIS_STATUS_MULTICAST_FULL = ntstatus(0xC0010009u);
constexpr NDIS_STATUS NDIS_STATUS_UNSUPPORTED_MEDIA = ntstatus(0xC0010019u);
constexpr NDIS_STATUS NDIS_STATUS_ADAPTER_REMOVED = ntstatus(0xC0010018u);
constexpr NDIS_STATUS NDIS_STATUS_HARD_ERRORS = ntstatus(0x80010004u);
constexpr NDIS_STATUS NDIS_STATUS_SOFT_ERRORS = ntstatus(0x80010003u);
constexpr NDIS_STATUS NDIS_STATUS_DOT11_SCAN_CONFIRM = 0x40030000;


// From the OID entry: completes a request a work item finished.
void MpCompleteOidRequest(MP_ADAPTER *adapter, NDIS_STATUS status, NDIS_OID_REQUEST *request);
// From the hang recovery: the hang work item and the internal 802.11 reset.
void MpScheduleHangWorkItem(MP_ADAPTER *adapter);
// The internal reset record, five words, handed on to the upper MAC's reset
// as it is: the reset type (an 802.11 reset request puts its keep-address
// word here: 1 this port's vap, 0 all), the flags (0x1 radio on, 0x2 PHY,
// 0x4 MAC, 0x8 restore the default PHY, 0x10 keep the queued transmit
// frames), the new MAC address and the PHY mode to restore. Beside them,
// for the ports' pre-reset hooks, the port an 802.11 reset request of the OS
// is for (none for a reset of the adapter).
struct MP_INTERNAL_RESET {
    ULONG Type;
    ULONG Flags;
    UCHAR Address[6];
    ULONG PhyMode;
    MP_PORT *OsResetPort;
};
constexpr ULONG MP_RESET_RADIO_ON = 0x1;
constexpr ULONG MP_RESET_KEEP_TX = 0x10;
NDIS_STATUS MpInternalReset(MP_ADAPTER *adapter, const MP_INTERNAL_RESET *reset, MP_PORT *port);

// ---- Dispatch (Mp_OidSet.cpp) -----------------------------------------------------------------
NDIS_STATUS MpSetInformation(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesRead,
                             ULONG *bytesNeeded);
// Checks a wake-up pattern head against the buffer: the pattern (offset,
// size) and the mask behind the head must lie inside it; sums in 64 bits.
NDIS_STATUS MpCheckWakePattern(const UCHAR *buffer, ULONG length, ULONG *bytesNeeded);
// Clears the saved default-key request (key material) of the adapter.
void MpWipeDefaultKeyCopy(MP_PORT *port);
// From power management: the automatic power-save mark.
NDIS_STATUS MpSetPowerMgmtAutoEnabled(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead,
                                      ULONG *bytesNeeded);

// ---- Native 802.11 sets (Mp_OidSet80211.cpp) ---------------------------------------------------
// 0 when not handled here (the caller then answers NDIS_STATUS_INVALID_OID).
BOOLEAN MpSetDot11Oid(MP_PORT **port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesRead,
                      ULONG *bytesNeeded, NDIS_STATUS *status);
NDIS_STATUS MpSetScanRequest(MP_PORT *port, PVOID request, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded,
                             ULONG internalFlag);
// A request whose entries run past its length names the length they need.
NDIS_STATUS MpValidateScanRequest(const UCHAR *request, ULONG length, ULONG *bytesNeeded);

// ---- Port-level handlers (port_oids.cpp) -------------------------------------------------------
NDIS_STATUS Port11ScanRequest(MP_PORT *port, ULONG requesterKind, ULONG requesterId, PVOID request, ULONG length,
                              ULONG internalFlag);
NDIS_STATUS Port11MapCipherToUmac(ULONG algorithm, ULONG *index);
ULONG Port11MapCipherAlgorithm(ULONG index, ULONG keyLength);
NDIS_STATUS Port11SetDesiredSsidList(MP_PORT *port, const UCHAR *list, ULONG *bytesRead);
NDIS_STATUS Port11SetAuthAlgorithm(MP_PORT *port, const UCHAR *list, ULONG *bytesRead);
NDIS_STATUS Port11SetUnicastCipherAlgorithm(MP_PORT *port, const UCHAR *list, ULONG *bytesRead);
NDIS_STATUS Port11SetMulticastCipherAlgorithm(MP_PORT *port, const UCHAR *list, ULONG *bytesRead);
NDIS_STATUS Port11SetCipher(MP_PORT *port, BOOLEAN unicast, ULONG algorithm);
NDIS_STATUS Port11SetMfp(MP_PORT *port, ULONG enable);
// The request and its length: the key must lie inside it.
NDIS_STATUS Port11SetDefaultKey(MP_PORT *port, const UCHAR *request, ULONG length);
NDIS_STATUS Port11SetDefaultKeyId(MP_PORT *port, ULONG index);
NDIS_STATUS Port11SetKeyMappingKeys(MP_PORT *port, const UCHAR *list, ULONG length);
NDIS_STATUS Port11DeleteKey(MP_PORT *port, USHORT keyIndex, const UCHAR peer[6]);
NDIS_STATUS Port11InstallKey(MP_PORT *port, const UCHAR peer[6], USHORT keyIndex, ULONG direction, BOOLEAN isStatic,
                             ULONG algorithm, ULONG keyLength, const UCHAR *key);
NDIS_STATUS Port11SetPrivacyExemptionList(MP_PORT *port, const UCHAR *list, ULONG *bytesRead);
NDIS_STATUS Port11GetPrivacyExemptionList(MP_PORT *port, UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                                          ULONG *bytesNeeded);
NDIS_STATUS Port11SetChannel(MP_PORT *port, ULONG channel);
NDIS_STATUS Port11SetAutoConfigEnabled(MP_PORT *port, ULONG flags);
NDIS_STATUS Port11SetExcludeUnencrypted(MP_PORT *port, UCHAR value);
NDIS_STATUS Port11SetDesiredBssidList(MP_PORT *port, const UCHAR *list, ULONG *bytesRead);
NDIS_STATUS Port11StopPort(MP_PORT *port);

// ---- Exclusive operations and scan start (Mp_Exclusive.cpp) ------------------------------------
NDIS_STATUS MpBeginExclusiveOperation(MP_ADAPTER *adapter, BOOLEAN kind);
void MpEndExclusiveOperation(MP_ADAPTER *adapter);
typedef void (*MP_SCAN_CALLBACK)(PVOID context);
// The scan parameters a port's scan request is filled into; what the
// filling allocated is marked so that it is freed after the start.
struct ieee80211_scan_params;
struct MP_SCAN_PARAMS {
    PVOID ChannelList;
    ULONG ChannelCount;
    ULONG ChannelListAllocated;
    PVOID IeCopy;
    ULONG IeLength;
    ULONG Priority;
    ULONG Flags;
    // Completed from the request by the port framework: a restricted scan,
    // and the timing of the request's first PHY entry in milliseconds
    // (0: the scanner's own).
    ULONG Restricted;
    ULONG ProbeDelay;
    ULONG MinDwellActive;
    ULONG MaxDwellActive;
    ULONG MinDwellPassive;
    ULONG MaxDwellPassive;
    // Filled by a port that gives the scanner its whole parameter set (the
    // station), with the slot for the scanner's whole scan id.
    struct ieee80211_scan_params *Scan;
    ULONG *ScanIdFull;
};
NDIS_STATUS Port11GetScanRequester(MP_PORT *port, USHORT *requester, USHORT **scanIdSlot, ULONG scanKind);
NDIS_STATUS Port11FillScanParams(MP_PORT *port, MP_SCAN_PARAMS *params, PVOID request, ULONG length, ULONG priority,
                                 ULONG scanFlag, MP_SCAN_CALLBACK callback, ULONG scanKind);
void Port11FreeScanParams(MP_PORT *port, MP_SCAN_PARAMS *params);
// A port's filling: a zeroed scan record from the port's pool (null without
// memory), and the request's IE area (offset counted from the request's
// data area) copied into it when it lies inside the request, else
// NDIS_STATUS_INVALID_DATA; without memory the scan runs without the IEs.
ieee80211_scan_params *Port11AllocScanRecord(MP_PORT *port, ULONG tag);
NDIS_STATUS Port11TakeScanIes(MP_PORT *port, ieee80211_scan_params *record, const UCHAR *request, ULONG length,
                              ULONG ieOffset, ULONG ieLength, ULONG tag);
// The upper MAC's scan start and forced-scan mark.
int wlan_scan_start(ieee80211vap *vap, const MP_SCAN_PARAMS *params, USHORT requester, ULONG priority,
                    USHORT *scanIdSlot);
int wlan_scan_set_forced_flag(ieee80211vap *vap, USHORT requester, ULONG selector, BOOLEAN forced);
int wlan_aplist_set_desired_bssid_list(ieee80211vap *vap, ULONG count, const UCHAR *addresses);
NDIS_STATUS Port11StartScan(MP_PORT *port, PVOID request, ULONG length, ULONG priority, MP_SCAN_CALLBACK callback,
                            ULONG scanKind);

// ---- MAC creation and deletion (Mp_MacRequest.cpp) ---------------------------------------------
typedef void (*MP_MAC_HANDLER)(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request);
NDIS_STATUS MpCreateMacRequest(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request);
NDIS_STATUS MpDeleteMacRequest(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request);
NDIS_STATUS MpQueueMacWorkItem(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request, MP_MAC_HANDLER handler);
void MpCreateMacHandler(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request);
void MpDeleteMacHandler(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request);
NDIS_STATUS MpAllocateNdisPort(MP_ADAPTER *adapter, NDIS_PORT_NUMBER *portNumber);
NDIS_STATUS MpActivateNdisPort(MP_ADAPTER *adapter, NDIS_PORT_NUMBER portNumber);
NDIS_STATUS MpDeactivateNdisPort(MP_ADAPTER *adapter, NDIS_PORT_NUMBER portNumber);
void MpFreeNdisPort(MP_ADAPTER *adapter, NDIS_PORT_NUMBER portNumber);

// ---- Connect, disconnect, reset, radio (Mp_Connect.cpp) ----------------------------------------
NDIS_STATUS MpConnectRequest(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded);
NDIS_STATUS MpDisconnectRequest(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded);
NDIS_STATUS MpResetRequest(MP_PORT *port, PVOID buffer, ULONG inputLength, ULONG outputLength, ULONG *bytesRead,
                           ULONG *bytesWritten, ULONG *bytesNeeded);
void MpDot11ResetWorkItem(MP_PORT *port);
NDIS_STATUS MpSetRadioState(MP_ADAPTER *adapter, BOOLEAN radioOn);
void MpPHYStateChangeWorkItem(PVOID adapter, NDIS_HANDLE workItem);
NDIS_STATUS MpOffloadNetworkList(MP_PORT *port, PVOID list, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded);
// Whether the keep-connection case holds for the port (registry switches,
// a connected station, the adapter's keep-connection word).
BOOLEAN MpKeepConnection(MP_PORT *port);
