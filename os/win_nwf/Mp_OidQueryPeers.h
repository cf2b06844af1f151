// What the query and method answers call of other layers.
#pragma once
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/port_main.h"

struct ieee80211vap;
struct wyn_hw_device;

// Upper MAC: the vap's receive and transmit link speeds (bit/s).
void wlan_vap_get_link_speed(ieee80211vap *vap, ULONGLONG *rx, ULONGLONG *tx);
// Power management: the PnP capability answer.
NDIS_STATUS MpQueryPnpCapabilities(MP_ADAPTER *adapter, PVOID buffer, ULONG length, ULONG *bytesWritten,
                                   ULONG *bytesNeeded);
// Wake-on-WLAN bridge.
BOOLEAN wyn_hw_wow_enabled(wyn_hw_device *dev);
ULONG wyn_hw_get_wow_caps(wyn_hw_device *dev);
ULONG wyn_hw_wow_get_status(wyn_hw_device *dev);
BOOLEAN wyn_hw_wow_cap_bit20(wyn_hw_device *dev);
void wyn_hw_get_pm_capabilities_v2(wyn_hw_device *dev, PVOID buffer);
NDIS_STATUS wyn_hw_get_pm_wake_caps(wyn_hw_device *dev, PVOID buffer, ULONG length, ULONG *bytesWritten,
                                    ULONG *bytesNeeded);
NDIS_STATUS wyn_hw_get_protocol_offload(wyn_hw_device *dev, PVOID buffer, ULONG length, ULONG *bytesRead,
                                        ULONG *bytesNeeded);
NDIS_STATUS Sta11EnumerateWolPatterns(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesWritten,
                                      ULONG *bytesNeeded);
// The NIC-specific extension (a method request); the 802.11 reset is in Mp_OidSet.h.
NDIS_STATUS MpNicSpecificExtensionRequest(MP_PORT *port, PVOID buffer, ULONG inputLength, ULONG outputLength,
                                          ULONG *bytesWritten, ULONG *bytesRead, ULONG *bytesNeeded);
// Port-type answers of the native 802.11 queries.
NDIS_STATUS Port11EnumerateBSSList(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesUsed,
                                   ULONG *bytesTotal);
// One DOT11_BSS_ENTRY as the OS reads it, for every port type: its values,
// and the writer of its 64 fixed bytes (the IEs follow them).
constexpr ULONG MP_BSS_ENTRY_SIZE = 64;
struct MP_BSS_ENTRY {
    ULONG PhyId;
    ULONG Frequency;        // channel centre frequency, MHz
    UCHAR Bssid[6];
    ULONG BssType;          // 1 infrastructure, 2 independent
    LONG Rssi;              // dBm
    ULONG LinkQuality;
    UCHAR InRegDomain;
    USHORT BeaconPeriod;
    ULONGLONG Timestamp;
    ULONGLONG HostTimestamp; // 100 ns units
    USHORT Capability;
    ULONG IeLength;
};
void MpWriteBssEntry(UCHAR *entry, const MP_BSS_ENTRY &values);
// An RSSI in the OS's range: at most -10 dBm, at least -200 dBm.
LONG MpBssEntryRssi(LONG dbm);
// The values a scan entry gives (PHY id of its channel's phy mode, centre
// frequency, BSSID, type by the ESS bit, beacon period, TSF, capability);
// the port fills in RSSI, link quality and host time stamp. The caller
// holds the entry's lock.
struct ieee80211_scan_entry;
MP_BSS_ENTRY MpBssEntryOfScanEntry(MP_PORT *port, ieee80211_scan_entry *se);
// Writes the entry and copies the scan entry's IEs behind it (at most
// ieLength bytes, none when the copy fails); the bytes written.
ULONG MpWriteScanBssEntry(UCHAR *entry, MP_BSS_ENTRY values, ieee80211_scan_entry *se, USHORT ieLength);
// The desired BSSIDs (at most 8, returns the count) and the power-management
// mode status record.
int wlan_aplist_get_desired_bssid_list(ieee80211vap *vap, UCHAR (*bssids)[6]);
NDIS_STATUS MpQueryPowerMgmtModeStatus(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesWritten,
                                       ULONG *bytesNeeded);
