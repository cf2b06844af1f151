// The station's own OID handlers: settings, the excluded-MAC list, the IBSS
// and association parameters, the PMKID list, traffic streams, roaming
// level, the private association elements, and the connection and
// statistics fillers; and the BSS-list helpers the scan-and-roam check
// shares.
#pragma once
#include "os/win_nwf/extsta/Sta_main.h"

struct ieee80211_tspec_req;

// privateAssocIeFlags
enum : ULONG { STA_PRIVATE_IES_ACTIVE = 0x1, STA_PRIVATE_IES_PENDING = 0x2 };

// ---- Standard OIDs -------------------------------------------------------------------------------
// The addresses of the excluded list into addresses (length bytes, the
// list's byte 12); NDIS_STATUS_BUFFER_OVERFLOW with the total and 0 entries
// when they do not fit.
NDIS_STATUS Sta11QueryExcludedMACAddressList(MP_PORT *port, PVOID addresses, ULONG length, ULONG *entries,
                                             ULONG *total);
// Sta11SetExcludedMACAddressList(port, list, length, bytesRead) is declared
// with the port framework (port_main.h).
// PMKID list set: n entries of 28 bytes from byte 12 of length bytes.
NDIS_STATUS Sta11SetPmkidList(MP_PORT *port, const UCHAR *list, ULONG length, ULONG *bytesRead);

// ---- Private requests ----------------------------------------------------------------------------
constexpr ULONG STA_TSPEC_RECORD_SIZE = 58;
// The 58-byte private TSPEC record into the upper MAC's record (TSID 0,
// medium time 0). record holds at least STA_TSPEC_RECORD_SIZE bytes.
void StaConvertTspec(const UCHAR *record, ieee80211_tspec_req *tspec);
// 0xFF000034/35 and 0xFF000036: NDIS_STATUS_INVALID_LENGTH (needed 58) when
// short; STATUS_INVALID_DEVICE_STATE while no BSS is associated.
NDIS_STATUS Sta11SendAddts(MP_PORT *port, const UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                           ULONG *bytesNeeded);
NDIS_STATUS Sta11SendDelts(MP_PORT *port, const UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                           ULONG *bytesNeeded);
// 0xFF00003F: levels 1..5, 0 stores 3, 6 the custom row.
NDIS_STATUS Sta11QueryRoamingLevel(MP_PORT *port, ULONG *level);
NDIS_STATUS Sta11SetRoamingLevel(MP_PORT *port, ULONG level);
// 0xFF000040: the query answers two 32-bit zeros (8 bytes at out).
NDIS_STATUS Sta11QueryFeature40(MP_PORT *port, UCHAR *out);
NDIS_STATUS Sta11SetFeature40(MP_PORT *port);
// 0xFF000060: {flags, offset, length} then the elements, length bytes in all.
NDIS_STATUS Sta11SetPrivateAssocIes(MP_PORT *port, const UCHAR *record, ULONG length);

// ---- Fillers of private records ------------------------------------------------------------------
constexpr ULONG STA_CONNECTION_INFO_SIZE = 38;
// Bytes 0..5, 27, 28, 29 and 30..37 of the private connection record.
void Sta11FillConnectionInfo(MP_PORT *port, UCHAR *record);
constexpr ULONG STA_ASSOC_COUNTERS_END = 160;
// Four 64-bit counters at 128, 136, 144, 152 of the private statistics record.
void Sta11FillAssociationCounters(MP_PORT *port, UCHAR *record);

// ---- Link quality --------------------------------------------------------------------------------
// v: RSSI above the floor plus the RSSI offset; 0..100.
ULONG StaLinkQualityFromSnr(LONG v);
ULONG StaLinkQualityFromSnrAlt(LONG v);
// The adapter's choice of mapping applied to v.
ULONG StaLinkQuality(MP_PORT *port, LONG v);

// The network-list offload is armed for the next resume.
BOOLEAN StaNloArmedForResume(MP_PORT *port);
// A vendor cipher's key is in use.
BOOLEAN StaCcxIsIhvCipherActive(MP_PORT *port);
