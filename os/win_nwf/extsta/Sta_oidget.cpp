// The station's answers to the native 802.11 queries: the settings its set
// requests stored, read back.
#include <cstring>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_vap.h"

namespace {
// Valid only for a station port: the cast relies on Common being the first member of Sta11Port.
MP_STA_PORT *sta(MP_PORT *port) { return reinterpret_cast<MP_STA_PORT *>(port); }

constexpr ULONG LIST_HEAD = 12;
constexpr ULONG PMKID_ENTRY_SIZE = 28;
constexpr ULONG PMKID_CACHE_SIZE = 3;

void put32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }

// The boolean settings read back as the set stored them.
NDIS_STATUS query_setting_byte(MP_PORT *port, UCHAR STA_SETTINGS::*field, UCHAR *value)
{
    *value = sta(port)->Settings.*field;
    return NDIS_STATUS_SUCCESS;
}
} // namespace

NDIS_STATUS Sta11QueryUnicastUseGroupEnabled(MP_PORT *port, UCHAR *value)
{
    return query_setting_byte(port, &STA_SETTINGS::unicastUseGroup, value);
}

NDIS_STATUS Sta11QueryMediaStreamingEnabled(MP_PORT *port, UCHAR *value)
{
    return query_setting_byte(port, &STA_SETTINGS::mediaStreaming, value);
}

NDIS_STATUS Sta11QueryHiddenNetworkEnabled(MP_PORT *port, UCHAR *value)
{
    return query_setting_byte(port, &STA_SETTINGS::hiddenNetwork, value);
}

// Safe mode lives in the vap.
NDIS_STATUS Sta11QuerySafeModeEnabled(MP_PORT *port, UCHAR *value)
{
    *value = port->Vap ? static_cast<UCHAR>(wlan_get_param(port->Vap, 18)) : 0;
    return NDIS_STATUS_SUCCESS;
}

// Returns the value as the OS set it, not unreachableThresholdInternal, which is 2000 lower above
// 5999.
NDIS_STATUS Sta11QueryUnreachableDetectionThreshold(MP_PORT *port, ULONG *value)
{
    *value = sta(port)->Settings.unreachableThreshold;
    return NDIS_STATUS_SUCCESS;
}

// Before any set the station looks for infrastructure networks.
NDIS_STATUS Sta11QueryDesiredBSSType(MP_PORT *port, ULONG *value)
{
    ULONG type = sta(port)->Settings.desiredBssType;
    *value = type ? type : STA_BSS_TYPE_INFRASTRUCTURE;
    return NDIS_STATUS_SUCCESS;
}

// Bytes 0 to 3 of the list are left to the caller. Both counts are written before length is
// checked, so the buffer must hold at least 12 bytes.
NDIS_STATUS Sta11QueryPmkidList(MP_PORT *port, UCHAR *list, ULONG length)
{
    ieee80211_pmkid_entry cache[PMKID_CACHE_SIZE] = {};
    USHORT count = 0;
    // Without a vap the count stays 0, and the answer is an empty list with success.
    if (port->Vap) {
        NTSTATUS s = wlan_get_pmkid_list(port->Vap, cache, &count, PMKID_CACHE_SIZE);
        if (s != 0)
            return s;
    }
    // Keeps the copy loop inside the three-entry cache.
    if (count > PMKID_CACHE_SIZE)
        count = PMKID_CACHE_SIZE;
    put32(list + 4, 0);
    put32(list + 8, count);
    // Two entries need 12 + 2 * 28 = 68 bytes. With 67, the caller gets the overflow status, 0
    // entries present and a total of 2, from which it can size a retry.
    if (length < LIST_HEAD + PMKID_ENTRY_SIZE * count)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    for (ULONG i = 0; i < count; ++i) {
        UCHAR *e = list + LIST_HEAD + PMKID_ENTRY_SIZE * i;
        std::memcpy(e, cache[i].bssid, 6);
        std::memcpy(e + 6, cache[i].pmkid, 16);
        // The address and PMKID end at byte 22; this word sits at the next 4-byte boundary, making
        // the entry 28 bytes.
        put32(e + 24, 0);
    }
    put32(list + 4, count);
    return NDIS_STATUS_SUCCESS;
}

