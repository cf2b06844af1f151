// Query OIDs: the native 802.11 answers. Each OID keeps its own short-buffer
// rule (status and bytes needed), as the operating system expects them.
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_OidQuery.h"
#include "os/win_nwf/Mp_OidQueryPeers.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/p2p/P2p_client.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_vap.h"

namespace {
// The same status also marks a list that was cut to the room in the buffer, so a caller may get it
// with valid entries already written.
constexpr NDIS_STATUS OVERFLOW = NDIS_STATUS_BUFFER_OVERFLOW;
constexpr NDIS_STATUS INVALID_LENGTH = NDIS_STATUS_INVALID_LENGTH;

// Vap parameters the answers pass through.
enum : ULONG {
    // These ids go unchanged through param() to wlan_get_param, so the numbers must match the ones
    // that function uses.
    PARAM_BEACON_PERIOD = 0,
    PARAM_DTIM_PERIOD = 2,
    PARAM_ATIM_WINDOW = 5,
    PARAM_SHORT_SLOT = 6,
    PARAM_RTS_THRESHOLD = 8,
    PARAM_FRAG_THRESHOLD = 9,
    PARAM_WPS = 15,
    PARAM_MULTI_DOMAIN = 17,
    PARAM_QOS = 26,
    PARAM_EXCLUDE_UNENCRYPTED = 31,
};
// Plain ids handed to wlan_device_has_capability by has_cap(), not bit masks: the first one is 0.
enum : ULONG { CAP_SHORT_SLOT = 0, CAP_SHORT_PREAMBLE = 1, CAP_MULTI_DOMAIN = 2 };
// Compared with the adapter's PhyTypes entries, which Port11GetCurrentPhyType returns; it returns
// 0 for an unknown PHY, and that matches none of these.
enum : ULONG { PHY_DSSS = 2, PHY_OFDM = 4, PHY_HRDSSS = 5, PHY_ERP = 6, PHY_HT = 7 };

constexpr ULONG OPMODE_CAPABILITY_SIZE = 24;
// A 4-byte count comes first and the rate bytes follow. At most RATE_SET_MAX rates are asked for,
// and the rest of the record stays zero.
constexpr ULONG RATE_SET_SIZE = 132;
constexpr ULONG RATE_SET_MAX = 36;
// Two halves of 255 bytes each: 2 * 255 = 510.
constexpr ULONG DATA_RATES_SIZE = 510;
constexpr ULONG DATA_RATES_HALF = 255;
// A 4-byte length plus 32 bytes of SSID.
constexpr ULONG SSID_ENTRY_SIZE = 36;
constexpr ULONG MAX_DESIRED_SSIDS = 20;
// The fixed part is 32 bytes plus two MAC counter blocks of 112: 32 + 224 = 256. The PHY blocks
// follow it, and the minimum of 400 is this part with one block of 144.
constexpr ULONG STATISTICS_FIXED = 256;
constexpr ULONG STATISTICS_PER_PHY = 144;
constexpr ULONG STATISTICS_MIN = 400;
constexpr ULONG MAC_COUNTERS_AT = 32;
constexpr ULONG MAC_COUNTERS_SIZE = 112;
// Three 4-byte values for one rate.
constexpr ULONG SENSITIVITY_ENTRY = 12;
constexpr ULONG SCAN_FORCED = 0x1000000;

// Without a vap the value is 0, so rows that pass it straight to value32 or value8 succeed with 0
// instead of failing.
ULONG param(MP_PORT *port, ULONG id) { return port->Vap ? wlan_get_param(port->Vap, id) : 0; }
// A true result also proves that port->Ic is set; country_string relies on this when it reads the
// country record.
bool has_cap(MP_PORT *port, ULONG cap) { return port->Ic && wlan_device_has_capability(port->Ic, cap); }

// A 4-byte answer behind the row's short-buffer rule.
NDIS_STATUS value32(MP_QUERY *q, ULONG value, NDIS_STATUS shortStatus)
{
    // The row picks the status: with a 2-byte buffer the beacon period gives OVERFLOW and the ATIM
    // window INVALID_LENGTH, both with 4 bytes needed and nothing written.
    NDIS_STATUS s;
    if (MpQueryShort(q, 4, 4, &s, shortStatus))
        return s;
    return MpWrite32(q, value);
}

// A one-byte answer: an empty buffer gets OVERFLOW with 1 needed.
NDIS_STATUS value8(MP_QUERY *q, UCHAR value, bool neededToo = false)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, 1, 1, &s, OVERFLOW))
        return s;
    q->Buffer[0] = value;
    *q->Written = 1;
    // Some rows report bytes needed on success as well; the others leave the count as it was.
    if (neededToo)
        *q->Needed = 1;
    return NDIS_STATUS_SUCCESS;
}

// Staged one-byte answers that only some PHY types have.
NDIS_STATUS phy_flag(MP_QUERY *q, bool applies, UCHAR value)
{
    // The buffer length isn't tested here, since a staged answer is fitted to the buffer at the
    // common exit. A PHY type without the option therefore gets NOT_SUPPORTED whatever the length.
    if (!applies)
        return NDIS_STATUS_NOT_SUPPORTED;
    // The staged source is a ULONG with a length of 1, so the answer is its first byte in memory,
    // which is the low byte on little-endian Windows.
    return MpStage32(q, value, 1);
}

// Answers that depend on the PHY type, written in every case.
NDIS_STATUS phy_value(MP_QUERY *q, NDIS_STATUS shortStatus, bool applies, ULONG value, NDIS_STATUS otherwise)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, 4, 4, &s, shortStatus))
        return s;
    // A PHY type that doesn't apply still gets a 4-byte zero and a written count of 4 along with
    // the failing status. On an OFDM PHY, for example, the ED threshold row writes 0 and returns
    // NOT_SUPPORTED.
    return MpWrite32(q, applies ? value : 0, applies ? NDIS_STATUS_SUCCESS : otherwise);
}

// Serves both the channel and the frequency OID. The caller decides through applies which PHY
// types may ask, and the answer is the channel number from wlan_channel_ieee in both cases.
NDIS_STATUS current_channel(MP_PORT *port, MP_QUERY *q, bool applies)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, 4, 4, &s, OVERFLOW))
        return s;
    // Both failures write a zero, and the status tells them apart: INVALID_DATA for the wrong PHY
    // type, STATUS_UNSUCCESSFUL when there is no vap or no channel.
    if (!applies)
        return MpWrite32(q, 0, NDIS_STATUS_INVALID_DATA);
    ieee80211_channel *chan = port->Vap ? wlan_get_current_channel(port->Vap) : nullptr;
    if (!chan)
        return MpWrite32(q, 0, STATUS_UNSUCCESSFUL);
    return MpWrite32(q, static_cast<ULONG>(wlan_channel_ieee(chan)));
}

// A list of 4-byte entries behind an object header.
NDIS_STATUS list_header(MP_QUERY *q, ULONG headerSize, ULONG entries, ULONG total, ULONG entrySize)
{
    // Bytes 0 to 11 are the object header, the entries present and the entries in total; the
    // caller puts its entries from byte 12 on. headerSize goes only into the object header and
    // plays no part in the byte counts. With 2 of 5 entries of 4 bytes, written is 20, needed is
    // 32 and the status is OVERFLOW.
    MpPutObjectHeader(q->Buffer, headerSize);
    MpPut32(q->Buffer + 4, entries);
    MpPut32(q->Buffer + 8, total);
    *q->Written = entries * entrySize + 12;
    *q->Needed = total * entrySize + 12;
    return entries < total ? OVERFLOW : NDIS_STATUS_SUCCESS;
}

// Builds the mode mask from the NDIS version and from whether the port has its ApGlue, then places
// it in a zeroed fixed-size record.
NDIS_STATUS operation_mode_capability(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, OPMODE_CAPABILITY_SIZE, OPMODE_CAPABILITY_SIZE, &s, INVALID_LENGTH))
        return s;
    UINT version = NdisGetVersion();
    ULONG modes = 0x8000000C;
    // On NDIS 6.0 and older the extensible AP mode is offered only when ApGlue is set; newer
    // versions keep the bit either way.
    if (version <= MP_NDIS_VERSION_6_0 && !port->ApGlue)
        modes &= ~DOT11_OPERATION_MODE_EXTENSIBLE_AP;
    // Versions above the 6.20 range gain three more mode bits: 0x8000000C becomes 0x8000007C.
    if (version > MP_NDIS_VERSION_6_20_LAST)
        modes |= 0x70;
    // Only offsets 4, 16 and 20 are filled below, so the clearing is what gives the fields at 0, 8
    // and 12 their zero.
    std::memset(q->Buffer, 0, OPMODE_CAPABILITY_SIZE);
    MpPut32(q->Buffer + 4, 2);    // major version
    MpPut32(q->Buffer + 16, 512); // receive buffers
    MpPut32(q->Buffer + 20, modes);
    *q->Written = OPMODE_CAPABILITY_SIZE;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS operational_rate_set(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, RATE_SET_SIZE, RATE_SET_SIZE, &s, OVERFLOW))
        return s;
    // The clearing and the written count come before the vap test, so a port without a vap
    // succeeds with a full-size record that holds zero rates.
    std::memset(q->Buffer, 0, RATE_SET_SIZE);
    *q->Written = RATE_SET_SIZE;
    if (!port->Vap)
        return NDIS_STATUS_SUCCESS;
    ULONG count = 0;
    // The rates go in behind the 4-byte count, which can be stored only after the call has
    // returned it.
    s = wlan_get_operational_rates(port->Vap, wlan_get_desired_phymode(port->Vap), q->Buffer + 4, RATE_SET_MAX,
                                   &count);
    // The clamp keeps the stored count within the 36 rates asked for. It is stored even when the
    // call failed, and that status is passed on.
    MpPut32(q->Buffer, count < RATE_SET_MAX ? count : RATE_SET_MAX);
    return s;
}

// This list has no object header: the two counts sit at offsets 0 and 4 and the entries start at
// 8, so list_header can't be used. With 3 PHYs and a 16-byte buffer, 2 entries fit; written is 16,
// needed is 20 and the status is OVERFLOW.
NDIS_STATUS supported_phy_types(MP_ADAPTER *adapter, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, 8, 8, &s, INVALID_LENGTH))
        return s;
    ULONG total = adapter->PhyCount < MP_MAX_PHYS ? adapter->PhyCount : MP_MAX_PHYS;
    // The length test above guarantees at least 8 bytes, so the subtraction can't wrap; a buffer
    // of exactly 8 has room for no entry.
    ULONG room = (q->Length - 8) / 4;
    ULONG entries = room < total ? room : total;
    MpPut32(q->Buffer, entries);
    MpPut32(q->Buffer + 4, total);
    for (ULONG i = 0; i < entries; ++i)
        MpPut32(q->Buffer + 8 + 4 * i, adapter->PhyTypes[i]);
    *q->Written = entries * 4 + 8;
    *q->Needed = total * 4 + 8;
    return entries < total ? OVERFLOW : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS supported_power_levels(MP_ADAPTER *adapter, MP_QUERY *q)
{
    NDIS_STATUS s;
    // The buffer must hold all 36 bytes even though fewer are filled: 3 levels give a written
    // count of 4 + 3 * 4 = 16.
    if (MpQueryShort(q, 36, 36, &s, INVALID_LENGTH))
        return s;
    // At most four levels are copied, whatever count the adapter holds.
    ULONG count = adapter->TxPowerLevelCount < 4 ? adapter->TxPowerLevelCount : 4;
    MpPut32(q->Buffer, count);
    for (ULONG i = 0; i < count; ++i)
        MpPut32(q->Buffer + 4 + 4 * i, adapter->TxPowerLevels[i]);
    *q->Written = count * 4 + 4;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS supported_antennas(MP_QUERY *q)
{
    NDIS_STATUS s;
    // Eight bytes are enough for the two counts, but a shorter buffer is told 16, the size with
    // one 8-byte entry.
    if (MpQueryShort(q, 8, 16, &s, INVALID_LENGTH))
        return s;
    ULONG room = (q->Length - 8) / 8;
    ULONG entries = 0, total = 0;
    // Room for eight pairs, which is why the call below never asks for more than eight.
    ULONG list[2 * 8] = {};
    s = wyn_hw_get_supported_antennas(room < 8 ? room : 8, list, &entries, &total);
    // The count that comes back is held to the room in the caller's buffer before it is stored or
    // used.
    if (entries > room)
        entries = room;
    MpPut32(q->Buffer, entries);
    MpPut32(q->Buffer + 4, total);
    // The second bound keeps the reads inside the local array of eight pairs.
    for (ULONG i = 0; i < entries && i < 8; ++i) {
        MpPut32(q->Buffer + 8 + 8 * i, list[2 * i]);
        MpPut32(q->Buffer + 12 + 8 * i, list[2 * i + 1]);
    }
    *q->Written = entries * 8 + 8;
    *q->Needed = total * 8 + 8;
    // The status is the hardware layer's own; the counts and the entries have been written
    // whatever it says.
    return s;
}

NDIS_STATUS reg_domains_support(MP_QUERY *q)
{
    static const ULONG VALUES[7] = {0x00, 0x10, 0x20, 0x30, 0x31, 0x32, 0x40};
    NDIS_STATUS s;
    if (MpQueryShort(q, 8, 16, &s, OVERFLOW))
        return s;
    // The table is given whole or not at all. Its size is 8 + 7 * 8 = 64, so a 63-byte buffer,
    // with room for only 6 entries, gets OVERFLOW and 64 needed, while one below 8 bytes was told
    // 16 above.
    if ((q->Length - 8) / 8 < 7) {
        *q->Needed = 64;
        return OVERFLOW;
    }
    MpPut32(q->Buffer, 7);
    MpPut32(q->Buffer + 4, 7);
    for (ULONG i = 0; i < 7; ++i) {
        // Each entry pairs its index with the value from the table.
        MpPut32(q->Buffer + 8 + 8 * i, i);
        MpPut32(q->Buffer + 12 + 8 * i, VALUES[i]);
    }
    *q->Written = 64;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS supported_data_rates(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, DATA_RATES_SIZE, DATA_RATES_SIZE, &s, INVALID_LENGTH))
        return s;
    // Cleared and counted as written first, so a port without a vap or Ic succeeds with all 510
    // bytes zero.
    std::memset(q->Buffer, 0, DATA_RATES_SIZE);
    *q->Written = DATA_RATES_SIZE;
    if (!port->Vap || !port->Ic)
        return NDIS_STATUS_SUCCESS;
    ULONG count = 0;
    // The rates go straight into the first half of the caller's buffer.
    s = wlan_get_supported_rates(port->Ic, wlan_get_desired_phymode(port->Vap), q->Buffer, DATA_RATES_HALF, &count);
    if (s != NDIS_STATUS_SUCCESS) {
        // A failing call may have left some rates behind, so the record is cleared again; the
        // written count stays at 510.
        std::memset(q->Buffer, 0, DATA_RATES_SIZE);
        return s;
    }
    // Both halves carry the same rates, and the bytes behind the last rate are zero in both.
    std::memcpy(q->Buffer + DATA_RATES_HALF, q->Buffer, DATA_RATES_HALF);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS desired_phy_list(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, 16, 16, &s, OVERFLOW))
        return s;
    ULONG modes[MP_MAX_PHYS] = {};
    ULONG count = 0;
    // Without a vap the query fails, unlike the rate queries above, which answer an empty set.
    s = port->Vap ? wlan_get_desired_phymode_list(port->Vap, modes, &count, MP_MAX_PHYS) : STATUS_UNSUCCESSFUL;
    if (s != NDIS_STATUS_SUCCESS) {
        // On failure only the total at offset 8 is stored: there is no object header, and the
        // written count is left alone.
        MpPut32(q->Buffer + 8, count);
        return s;
    }
    if (count > MP_MAX_PHYS)
        count = MP_MAX_PHYS;
    // At least 16 bytes are known to be there, so one entry always fits and the subtraction can't
    // wrap.
    ULONG room = (q->Length - 12) / 4;
    ULONG entries = room < count ? room : count;
    // The vap keeps PHY modes while the answer lists PHY ids, so each entry is translated through
    // the adapter.
    for (ULONG i = 0; i < entries; ++i)
        MpPut32(q->Buffer + 12 + 4 * i, static_cast<ULONG>(MpPhyModeToPhyId(port->Adapter, modes[i])));
    return list_header(q, 16, entries, count, 4);
}

NDIS_STATUS Port11QueryCurrentPhyIdList(MP_PORT *port, MP_QUERY *q)
{
    // The state is tested before the length, so outside the operating state even a short buffer
    // gets the state error and no size.
    if (port->PortState != MP_PORT_OP_STATE)
        return STATUS_INVALID_DEVICE_STATE;
    NDIS_STATUS s;
    if (MpQueryShort(q, 16, 16, &s, OVERFLOW))
        return s;
    ULONG mode = port->Vap ? wlan_get_current_phymode(port->Vap) : 0;
    // Mode 0 stands for no current mode, also when there is no vap, and is answered with the id
    // 0xFFFFFFFF. The list holds one entry in either case.
    MpPut32(q->Buffer + 12, mode ? static_cast<ULONG>(MpPhyModeToPhyId(port->Adapter, mode)) : 0xFFFFFFFFu);
    return list_header(q, 16, 1, 1, 4);
}

NDIS_STATUS Port11QueryDesiredSsidList(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    // 48 is the 12 bytes of header and counts plus one 36-byte entry.
    if (MpQueryShort(q, 48, 48, &s, OVERFLOW))
        return s;
    ieee80211_ssid ssids[MAX_DESIRED_SSIDS] = {};
    int n = port->Vap ? wlan_get_desired_ssidlist(port->Vap, ssids, MAX_DESIRED_SSIDS) : 0;
    // A negative result counts as an empty list, and the query still succeeds.
    ULONG total = n > 0 ? static_cast<ULONG>(n) : 0;
    if (total > MAX_DESIRED_SSIDS)
        total = MAX_DESIRED_SSIDS;
    ULONG room = (q->Length - 12) / SSID_ENTRY_SIZE;
    ULONG entries = room < total ? room : total;
    for (ULONG i = 0; i < entries; ++i) {
        UCHAR *e = q->Buffer + 12 + SSID_ENTRY_SIZE * i;
        // Capping the length at 32 keeps the copy inside the entry and the stored length in step
        // with the bytes copied.
        ULONG len = ssids[i].len < 32 ? ssids[i].len : 32;
        // Clears the tail of a short SSID: one of 5 bytes is stored as the length 5, the 5 bytes
        // and 27 zeros.
        std::memset(e, 0, SSID_ENTRY_SIZE);
        MpPut32(e, len);
        std::memcpy(e + 4, ssids[i].ssid, len);
    }
    return list_header(q, 48, entries, total, SSID_ENTRY_SIZE);
}

NDIS_STATUS excluded_mac_list(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    // 12 bytes of header and counts plus one 6-byte address make 18, rounded up to 20.
    if (MpQueryShort(q, 20, 20, &s, OVERFLOW))
        return s;
    ULONG entries = 0, total = 0;
    // The routine writes the addresses directly behind the 12 bytes that list_header fills
    // afterwards.
    s = Port11QueryExcludedMacList(port, q->Buffer + 12, q->Length - 12, &entries, &total);
    // A port without a list (or a client without its vap) answers nothing.
    if (s == STATUS_INVALID_PARAMETER)
        return s;
    // Keeps the stored count and the written bytes within the buffer, whatever count came back.
    if ((q->Length - 12) / 6 < entries)
        entries = (q->Length - 12) / 6;
    NDIS_STATUS l = list_header(q, 20, entries, total, 6);
    // The list routine's own failure wins over the OVERFLOW that list_header may report; the
    // header and counts are in the buffer either way.
    return s != NDIS_STATUS_SUCCESS ? s : l;
}

// Builds the record in steps: size it for the adapter's PHYs, clear it, copy the MAC counters,
// then add up the counters for each PHY. A part whose source is missing stays zero.
NDIS_STATUS dot11_statistics(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, STATISTICS_MIN, STATISTICS_MIN, &s, OVERFLOW))
        return s;
    MP_ADAPTER *adapter = port->Adapter;
    ULONG phys = adapter->PhyCount < MP_MAX_PHYS ? adapter->PhyCount : MP_MAX_PHYS;
    // With 3 PHYs this is 256 + 3 * 144 = 688 bytes.
    ULONG needed = STATISTICS_FIXED + STATISTICS_PER_PHY * phys;
    // Without a PHY the record keeps its one (empty) PHY block.
    if (needed < STATISTICS_MIN)
        needed = STATISTICS_MIN;
    // The minimum record is cleared and gets its header before the full size is tested, so a
    // buffer between 400 bytes and the needed size still receives an empty record with a header
    // next to its OVERFLOW.
    std::memset(q->Buffer, 0, STATISTICS_MIN);
    MpPutObjectHeader(q->Buffer, STATISTICS_MIN);
    if (q->Length < needed) {
        *q->Needed = needed;
        return OVERFLOW;
    }
    // Clears the PHY blocks behind the first one. The sums below add to what the buffer holds, so
    // they need every block to start at zero.
    std::memset(q->Buffer + STATISTICS_MIN, 0, needed - STATISTICS_MIN);
    if (port->Vap) {
        // The MAC counters: the unicast record's block, then the multicast one's.
        const UCHAR *uc = wlan_get_vap_stats(port->Vap, 0);
        // Each of the two records may be missing; its block of 112 bytes then stays zero.
        const UCHAR *mc = wlan_get_vap_stats(port->Vap, 1);
        if (uc)
            ieee80211_stat64_copy(q->Buffer + MAC_COUNTERS_AT, uc, MAC_COUNTERS_SIZE);
        if (mc)
            ieee80211_stat64_copy(q->Buffer + MAC_COUNTERS_AT + MAC_COUNTERS_SIZE, mc, MAC_COUNTERS_SIZE);
    }
    for (ULONG id = 0; id < phys && port->Ic; ++id) {
        UCHAR *block = q->Buffer + STATISTICS_FIXED + STATISTICS_PER_PHY * id;
        // Goes through the modes to find those that belong to this PHY, since the counters are
        // kept by mode and reported by PHY id.
        for (ULONG mode = 0; mode < MP_MAX_PHYS; ++mode) {
            // An HT PHY collects every mode that maps to its id, as several HT modes can share one
            // PHY. Any other PHY takes only the single mode recorded for it.
            bool mine = adapter->PhyTypes[id] == PHY_HT ? adapter->PhyIdOfMode[mode] == static_cast<LONG>(id)
                                                        : mode == adapter->PhyModeOfId[id];
            const UCHAR *rec = mine ? wlan_get_phy_stats(port->Ic, mode) : nullptr;
            // A block is 144 / 8 = 18 counters of 64 bits. They are added rather than copied so
            // that the modes sharing a PHY are summed; a null record adds nothing.
            for (ULONG off = 0; rec && off < STATISTICS_PER_PHY; off += 8)
                MpPut64(block + off, MpGet64(block + off) + ieee80211_stat64_get(rec, off));
        }
    }
    *q->Written = needed;
    return NDIS_STATUS_SUCCESS;
}

// The tests run in a fixed order: length, capability, setting, exclusive access. The first that
// fails decides the status, and the buffer is written only when all have passed.
NDIS_STATUS country_string(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, 3, 3, &s, OVERFLOW))
        return s;
    if (!has_cap(port, CAP_MULTI_DOMAIN))
        return MP_STATUS_NO_MULTI_DOMAIN;
    // A port without a vap ends here too, since param() then gives 0.
    if (!param(port, PARAM_MULTI_DOMAIN))
        return NDIS_STATUS_INVALID_DATA;
    // While the adapter has exclusive access granted, no country is given. The forced flag is set
    // for this port's scan requestor instead, and the caller is told that the medium is in use.
    if (port->Adapter->Flags & MP_ADAPTER_EXCLUSIVE_GRANTED) {
        if (port->Vap)
            wlan_scan_set_forced_flag(port->Vap, port->ScanRequestorId, SCAN_FORCED, TRUE);
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    }
    std::memcpy(q->Buffer, port->Ic->ic_country_record.ic_country_code, 3);
    *q->Written = 3;
    return NDIS_STATUS_SUCCESS;
}

// ---- Answers from the station, soft-AP and Wi-Fi Direct parts of the port ----
constexpr ULONG EXTSTA_CAPABILITY_SIZE = 44;
constexpr ULONG IBSS_PARAMS_SIZE = 16;
// Each of these header sizes is the list with one entry: 12 + 8 = 20 for a pair, and 12 + 28 = 40
// for a PMKID.
constexpr ULONG PAIR_LIST_HEADER = 20;
constexpr ULONG PMKID_LIST_HEADER = 40;
// 8 bytes of header and counts plus 126 entries of 4 bytes.
constexpr ULONG RATE_MAPPING_SIZE = 512;
// A 16-byte head plus one entry of 328 bytes.
constexpr ULONG ASSOCIATION_INFO_SIZE = 344;
constexpr ULONG ASSOCIATION_ENTRY = 328;
constexpr ULONG MAX_MCAST_CIPHERS = 8;
constexpr ULONG MAX_DESIRED_BSSIDS = 8;

// The station getters read the station's part of the port object, which
// only a station port has.
bool is_sta(MP_PORT *port) { return port->PortType == MP_PORT_TYPE_EXTSTA; }

// A one-byte station setting: an empty buffer gets OVERFLOW with 1 needed.
NDIS_STATUS sta_byte(MP_PORT *port, MP_QUERY *q, NDIS_STATUS (*get)(MP_PORT *, UCHAR *), bool neededToo = false)
{
    // The order of the tests matters to the caller: a short buffer is told its size on any port
    // type, and only then is a port that isn't a station refused.
    NDIS_STATUS s;
    if (MpQueryShort(q, 1, 1, &s, OVERFLOW))
        return s;
    if (!is_sta(port))
        return STATUS_INVALID_PARAMETER;
    // The getter fills a local, so when it fails the caller's buffer and the written count stay
    // untouched.
    UCHAR value = 0;
    s = get(port, &value);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    return value8(q, value, neededToo);
}

// The 4-byte counterpart of sta_byte, with the same order of tests and the same use of a local; it
// never reports bytes needed on success.
NDIS_STATUS sta_word(MP_PORT *port, MP_QUERY *q, NDIS_STATUS (*get)(MP_PORT *, ULONG *))
{
    NDIS_STATUS s;
    if (MpQueryShort(q, 4, 4, &s, OVERFLOW))
        return s;
    if (!is_sta(port))
        return STATUS_INVALID_PARAMETER;
    ULONG value = 0;
    s = get(port, &value);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    return MpWrite32(q, value);
}

NDIS_STATUS extsta_capability(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, EXTSTA_CAPABILITY_SIZE, EXTSTA_CAPABILITY_SIZE, &s, OVERFLOW))
        return s;
    if (!is_sta(port))
        return STATUS_INVALID_PARAMETER;
    // The clearing and the header come before the getter, which fills the record in place;
    // clearing afterwards would wipe its answer.
    std::memset(q->Buffer, 0, EXTSTA_CAPABILITY_SIZE);
    MpPutObjectHeader(q->Buffer, EXTSTA_CAPABILITY_SIZE);
    s = Sta11QueryExtStaCapability(port, q->Buffer);
    // Only a successful getter counts as written, though the buffer already holds the header by
    // then.
    if (s == NDIS_STATUS_SUCCESS)
        *q->Written = EXTSTA_CAPABILITY_SIZE;
    return s;
}

NDIS_STATUS ibss_params(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, IBSS_PARAMS_SIZE, IBSS_PARAMS_SIZE, &s, OVERFLOW))
        return s;
    if (!is_sta(port))
        return STATUS_INVALID_PARAMETER;
    MpPutObjectHeader(q->Buffer, IBSS_PARAMS_SIZE);
    // The station routine receives both count pointers, so nothing is counted here.
    return Sta11QueryIbssParams(port, q->Buffer, q->Length, q->Written, q->Needed);
}

// A list of 4-byte entries holding one value.
NDIS_STATUS one_entry_list(MP_QUERY *q, ULONG neededShort, ULONG value)
{
    NDIS_STATUS s;
    // The size told to a short buffer can be larger than the 16 bytes really used: the unicast
    // cipher row passes 20, the authentication row 16.
    if (MpQueryShort(q, 16, neededShort, &s, OVERFLOW))
        return s;
    MpPut32(q->Buffer + 12, value);
    return list_header(q, 16, 1, 1, 4);
}

NDIS_STATUS multicast_ciphers(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, 16, 16, &s, OVERFLOW))
        return s;
    ULONG kinds[MAX_MCAST_CIPHERS + 1] = {};
    // Asks for one more than the limit, so a list that is too long shows up as 9 and fails below
    // instead of being cut without notice.
    int n = port->Vap ? wlan_get_mcast_ciphers(port->Vap, kinds, MAX_MCAST_CIPHERS + 1) : 0;
    ULONG total = n > 0 ? static_cast<ULONG>(n) : 0;
    if (total > MAX_MCAST_CIPHERS)
        return STATUS_UNSUCCESSFUL;
    // A WEP group key's length tells WEP-40 from WEP-104.
    ULONG wepLength = port->Vap ? static_cast<ULONG>(wlan_get_rsn_param(port->Vap, 1)) : 0;
    ULONG room = (q->Length - 12) / 4;
    ULONG entries = room < total ? room : total;
    for (ULONG i = 0; i < entries; ++i)
        MpPut32(q->Buffer + 12 + 4 * i, Port11MapCipherAlgorithm(kinds[i], wepLength));
    return list_header(q, 16, entries, total, 4);
}

NDIS_STATUS Port11QueryDesiredBssidList(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    // The 12 bytes of header and counts are enough to pass. With one BSSID set, a 12-byte buffer
    // gets no entry, a total of 1, OVERFLOW and 12 + 6 = 18 needed.
    if (MpQueryShort(q, 12, 12, &s, OVERFLOW))
        return s;
    UCHAR bssids[MAX_DESIRED_BSSIDS][6] = {};
    // The call takes no limit, so the array must be no smaller than the longest list the vap layer
    // can return.
    int n = port->Vap ? wlan_aplist_get_desired_bssid_list(port->Vap, bssids) : 0;
    ULONG total = n > 0 ? static_cast<ULONG>(n) : 0;
    if (total > MAX_DESIRED_BSSIDS)
        total = MAX_DESIRED_BSSIDS;
    ULONG room = (q->Length - 12) / 6;
    ULONG entries = room < total ? room : total;
    for (ULONG i = 0; i < entries; ++i)
        std::memcpy(q->Buffer + 12 + 6 * i, bssids[i], 6);
    return list_header(q, 20, entries, total, 6);
}

// The list routine fills the pairs and counts; the OID layer the header and
// the byte counts.
NDIS_STATUS pair_list(MP_PORT *port, MP_QUERY *q, NDIS_STATUS (*fill)(MP_PORT *, UCHAR *, ULONG), ULONG headerSize,
                      ULONG entrySize)
{
    // Shared by the cipher pair lists and the PMKID list; the caller supplies the routine, the
    // header size and the entry size that tell them apart.
    NDIS_STATUS s;
    if (MpQueryShort(q, 12, 12, &s, OVERFLOW))
        return s;
    if (!is_sta(port))
        return STATUS_INVALID_PARAMETER;
    MpPutObjectHeader(q->Buffer, headerSize);
    s = fill(port, q->Buffer, q->Length);
    // The counts are read back from the buffer whatever the status, so a fill routine has to store
    // both of them, even when it fails.
    ULONG entries = MpGet32(q->Buffer + 4), total = MpGet32(q->Buffer + 8);
    // Computed in 64 bits because 32 could wrap: 0x20000000 entries of 8 bytes would come out as
    // 0. The written count is then capped at the buffer length and the needed count at 0xFFFFFFFF.
    ULONGLONG written = ULONGLONG{entries} * entrySize + 12, needed = ULONGLONG{total} * entrySize + 12;
    *q->Written = written > q->Length ? q->Length : static_cast<ULONG>(written);
    *q->Needed = needed > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(needed);
    return s;
}

NDIS_STATUS privacy_exemption_list(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, 12, 12, &s, OVERFLOW))
        return s;
    MpPutObjectHeader(q->Buffer, 20);
    // The list routine sets the entries and both byte counts; only the object header is written
    // here. No port type is tested, unlike in pair_list.
    return Port11GetPrivacyExemptionList(port, q->Buffer, q->Length, q->Written, q->Needed);
}

NDIS_STATUS rate_mapping_table(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, RATE_MAPPING_SIZE, RATE_MAPPING_SIZE, &s, OVERFLOW))
        return s;
    if (!is_sta(port))
        return STATUS_INVALID_PARAMETER;
    MpPutObjectHeader(q->Buffer, RATE_MAPPING_SIZE);
    s = Sta11QueryDataRateMappingTable(port, q->Buffer, q->Length);
    // The entry count is read back from the table just filled. 10 entries make 10 * 4 + 8 = 48
    // bytes, reported as both written and needed, also when the routine failed.
    ULONG entries = MpGet32(q->Buffer + 4);
    *q->Written = *q->Needed = entries * 4 + 8;
    return s;
}

NDIS_STATUS association_info(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, ASSOCIATION_INFO_SIZE, ASSOCIATION_INFO_SIZE, &s, OVERFLOW))
        return s;
    MpPutObjectHeader(q->Buffer, ASSOCIATION_INFO_SIZE);
    // Both words are zeroed before the port type is looked at, so a port that is refused below
    // ends with a count of 0 and the 16 bytes of the head.
    MpPut32(q->Buffer + 4, 0);
    MpPut32(q->Buffer + 8, 0);
    ULONG t = port->PortType;
    // The two client port types share one routine, a station has its own, and any other type is
    // refused.
    if (t == MP_PORT_TYPE_WFD_CLIENT || t == MP_PORT_TYPE_P2P_CLIENT)
        s = P2pClient11EnumerateAssociationInfo(port, q->Buffer, q->Length);
    else if (is_sta(port))
        s = Sta11EnumerateAssociationInfo(port, q->Buffer, q->Length);
    else
        s = STATUS_INVALID_PARAMETER;
    // The entry count is at offset 8 and the entries start at 16, so 2 entries give 2 * 328 + 16 =
    // 672 bytes. The 64-bit product is capped instead of wrapping.
    ULONGLONG bytes = ULONGLONG{MpGet32(q->Buffer + 8)} * ASSOCIATION_ENTRY + 16;
    *q->Written = *q->Needed = bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(bytes);
    return s;
}

NDIS_STATUS wfd_device_list(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    // 12 bytes are accepted, though a shorter buffer is told 16, the size that also goes into the
    // object header.
    if (MpQueryShort(q, 12, 16, &s, OVERFLOW))
        return s;
    MpPutObjectHeader(q->Buffer, 16);
    MpPut32(q->Buffer + 4, 0);
    MpPut32(q->Buffer + 8, 0);
    ULONG used = 0, total = 0;
    // used and total are bytes here, not entries, so no entry size appears in the sums below.
    s = WfdDevice11EnumerateBSSList(port, q->Buffer + 12, q->Length - 12, &used, &total);
    if (used > q->Length - 12)
        used = q->Length - 12;
    MpPut32(q->Buffer + 4, used);
    MpPut32(q->Buffer + 8, total);
    *q->Written = used + 12;
    // Bytes needed is set only when something was left out. A 100-byte buffer with 80 bytes used
    // of 200 reports 92 written and 212 needed; the cap keeps the added 12 from wrapping.
    if (total > used)
        *q->Needed = total > 0xFFFFFFFFu - 12 ? 0xFFFFFFFFu : total + 12;
    return s;
}
} // namespace

ULONG Port11GetCurrentPhyId(MP_PORT *port)
{
    // Taken from the vap's desired mode, whereas the active PHY list uses the current one, so the
    // two can differ. Without a vap the id is whatever the adapter maps mode 0 to.
    ULONG mode = port->Vap ? wlan_get_desired_phymode(port->Vap) : 0;
    // A mode outside the table gives -1, which the caller sees as 0xFFFFFFFF.
    return static_cast<ULONG>(mode < MP_MAX_PHYS ? port->Adapter->PhyIdOfMode[mode] : -1);
}

ULONG Port11GetCurrentPhyType(MP_PORT *port)
{
    ULONG id = Port11GetCurrentPhyId(port);
    // The bound also catches the 0xFFFFFFFF of an unknown id, which would otherwise index far
    // outside PhyTypes.
    return id < MP_MAX_PHYS ? port->Adapter->PhyTypes[id] : 0;
}

// A case answers in one of three ways: it writes the buffer and the counts itself, stages a value
// with MpStage32, or hands the buffer and counts to a routine that does both. Cases that write
// directly must test the length first; staged ones leave that to the common exit.
NDIS_STATUS MpQuery80211(MP_PORT *port, NDIS_OID oid, MP_QUERY *q)
{
    MP_ADAPTER *adapter = port->Adapter;
    wyn_hw_device *dev = adapter->HwDevice;
    // Worked out before the switch for every OID, so the rows that depend on the PHY type all
    // judge by the same value.
    ULONG phy = Port11GetCurrentPhyType(port);
    bool erp = phy == PHY_ERP;
    bool hrOrErp = phy == PHY_HRDSSS || phy == PHY_ERP;
    NDIS_STATUS s;
    switch (oid) {
    case OID_DOT11_MPDU_MAX_LENGTH: return value32(q, wyn_hw_get_max_mpdu_len(dev), INVALID_LENGTH);
    case OID_DOT11_OPERATION_MODE_CAPABILITY: return operation_mode_capability(port, q);
    case OID_DOT11_CURRENT_OPERATION_MODE:
        if (MpQueryShort(q, 8, 8, &s, OVERFLOW))
            return s;
        MpPut32(q->Buffer + 4, Port11GetOperationMode(port));
        *q->Written = 8;
        return NDIS_STATUS_SUCCESS;
    case OID_DOT11_ATIM_WINDOW: return value32(q, param(port, PARAM_ATIM_WINDOW), INVALID_LENGTH);
    case OID_DOT11_NIC_POWER_STATE: return value8(q, wyn_hw_get_sw_radio_on(dev) ? 1 : 0);
    case OID_DOT11_OPTIONAL_CAPABILITY:
    case OID_DOT11_CURRENT_OPTIONAL_CAPABILITY:
        if (MpQueryShort(q, 8, 8, &s, INVALID_LENGTH))
            return s;
        std::memset(q->Buffer, 0, 8);
        *q->Written = 8;
        return NDIS_STATUS_SUCCESS;
    case OID_DOT11_STATION_ID:
        if (MpQueryShort(q, 6, 6, &s, INVALID_LENGTH))
            return s;
        // The vap's address is used when there is one; the port's stored address serves until
        // then.
        std::memcpy(q->Buffer, port->Vap ? wlan_vap_get_macaddr(port->Vap) : port->CurrentMacAddress, 6);
        *q->Written = 6;
        return NDIS_STATUS_SUCCESS;
    case OID_DOT11_CF_POLLABLE: return value32(q, 0, INVALID_LENGTH);
    case OID_DOT11_OPERATIONAL_RATE_SET: return operational_rate_set(port, q);
    case OID_DOT11_BEACON_PERIOD: return value32(q, param(port, PARAM_BEACON_PERIOD), OVERFLOW);
    case OID_DOT11_DTIM_PERIOD: return value32(q, param(port, PARAM_DTIM_PERIOD), OVERFLOW);
    case OID_DOT11_RTS_THRESHOLD: return value32(q, param(port, PARAM_RTS_THRESHOLD), OVERFLOW);
    case OID_DOT11_FRAGMENTATION_THRESHOLD: return value32(q, param(port, PARAM_FRAG_THRESHOLD), OVERFLOW);
    // Both retry limits are answered from one hardware value.
    case OID_DOT11_SHORT_RETRY_LIMIT:
    case OID_DOT11_LONG_RETRY_LIMIT: return value32(q, wyn_hw_get_limit13(dev), INVALID_LENGTH);
    case OID_DOT11_MAX_TRANSMIT_MSDU_LIFETIME:
    case OID_DOT11_MAX_RECEIVE_LIFETIME: return value32(q, 512, INVALID_LENGTH);
    case OID_DOT11_CURRENT_REG_DOMAIN:
        return value32(q, port->Ic ? port->Ic->ic_country_record.ic_regdomain : 0, OVERFLOW);
    case OID_DOT11_TEMP_TYPE: return value32(q, 1, INVALID_LENGTH);
    case OID_DOT11_DIVERSITY_SUPPORT: return value32(q, wyn_hw_get_caps(dev), INVALID_LENGTH);
    case OID_DOT11_CURRENT_TX_POWER_LEVEL: return value32(q, adapter->CurrentTxPowerLevel, INVALID_LENGTH);
    case OID_DOT11_CURRENT_CHANNEL:
        // The PHY types are split between the two rows: OFDM may only ask for the frequency, DSSS,
        // HR-DSSS and ERP only for the channel, and HT for either.
        return current_channel(port, q, phy == PHY_DSSS || phy == PHY_HRDSSS || erp || phy == PHY_HT);
    case OID_DOT11_CURRENT_FREQUENCY: return current_channel(port, q, phy == PHY_OFDM || phy == PHY_HT);
    case OID_DOT11_CCA_MODE_SUPPORTED:
    case OID_DOT11_CURRENT_CCA_MODE:
        return phy_value(q, INVALID_LENGTH, phy == PHY_OFDM || hrOrErp, 4, NDIS_STATUS_NOT_SUPPORTED);
    case OID_DOT11_ED_THRESHOLD:
        // The negative value goes out in two's complement, as 0xFFFFFFBF.
        return phy_value(q, INVALID_LENGTH, hrOrErp, static_cast<ULONG>(-65), NDIS_STATUS_NOT_SUPPORTED);
    case OID_DOT11_FREQUENCY_BANDS_SUPPORTED:
        return phy_value(q, INVALID_LENGTH, phy == PHY_OFDM, 7, NDIS_STATUS_INVALID_DATA);
    case OID_DOT11_RF_USAGE: return MpStage32(q, wyn_hw_get_rf_usage(dev));
    case OID_DOT11_MAX_MAC_ADDRESS_STATES: return MpStage32(q, 0);
    case OID_DOT11_MULTI_DOMAIN_CAPABILITY_IMPLEMENTED: return MpStage32(q, has_cap(port, CAP_MULTI_DOMAIN), 1);
    case OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED:
        // Tested here as well as in value8, so that an empty buffer gets its size before a missing
        // capability is reported.
        if (MpQueryShort(q, 1, 1, &s, OVERFLOW))
            return s;
        if (!has_cap(port, CAP_MULTI_DOMAIN))
            return MP_STATUS_NO_MULTI_DOMAIN;
        return value8(q, static_cast<UCHAR>(param(port, PARAM_MULTI_DOMAIN)));
    case OID_DOT11_MULTI_DOMAIN_CAPABILITY: return NDIS_STATUS_NOT_SUPPORTED;
    case OID_DOT11_COUNTRY_STRING: return country_string(port, q);
    case OID_DOT11_DESIRED_COUNTRY_OR_REGION_STRING:
        if (MpQueryShort(q, 3, 3, &s, OVERFLOW))
            return s;
        // Unlike the country string above, this row needs no capability or setting; without an Ic
        // the answer is three zero bytes.
        std::memset(q->Buffer, 0, 3);
        if (port->Ic)
            std::memcpy(q->Buffer, port->Ic->ic_country_record.ic_country_code, 3);
        *q->Written = 3;
        return NDIS_STATUS_SUCCESS;
    case OID_DOT11_SUPPORTED_COUNTRY_OR_REGION_STRING:
        if (MpQueryShort(q, 12, 12, &s, OVERFLOW))
            return s;
        MpPutObjectHeader(q->Buffer, 16);
        return NDIS_STATUS_NOT_SUPPORTED;
    case OID_DOT11_SHORT_PREAMBLE_OPTION_IMPLEMENTED:
        return phy_flag(q, hrOrErp, has_cap(port, CAP_SHORT_PREAMBLE) ? 1 : 0);
    case OID_DOT11_PBCC_OPTION_IMPLEMENTED: return phy_flag(q, hrOrErp, 0);
    case OID_DOT11_ERP_PBCC_OPTION_IMPLEMENTED:
    case OID_DOT11_ERP_PBCC_OPTION_ENABLED:
    case OID_DOT11_DSSS_OFDM_OPTION_IMPLEMENTED:
    case OID_DOT11_DSSS_OFDM_OPTION_ENABLED: return phy_flag(q, erp, 0);
    case OID_DOT11_SHORT_SLOT_TIME_OPTION_IMPLEMENTED: return phy_flag(q, erp, has_cap(port, CAP_SHORT_SLOT) ? 1 : 0);
    case OID_DOT11_SHORT_SLOT_TIME_OPTION_ENABLED: return phy_flag(q, erp, param(port, PARAM_SHORT_SLOT) ? 1 : 0);
    // Masked because only one byte is staged; higher bits of the parameter would not reach the
    // caller.
    case OID_DOT11_WPS_ENABLED: return MpStage32(q, param(port, PARAM_WPS) & 0xFF, 1);
    case OID_DOT11_CIPHER_DEFAULT_KEY_ID:
        if (MpQueryShort(q, 4, 4, &s, OVERFLOW))
            return s;
        *q->Needed = 4;
        return MpWrite32(q, Port11GetDefaultKeyId(port));
    case OID_DOT11_HARDWARE_PHY_STATE: return value8(q, wyn_hw_get_hw_radio_on(dev) ? 1 : 0, true);
    case OID_DOT11_CURRENT_PHY_ID:
        if (MpQueryShort(q, 4, 4, &s, OVERFLOW))
            return s;
        *q->Needed = 4;
        return MpWrite32(q, Port11GetCurrentPhyId(port));
    case OID_DOT11_EXCLUDE_UNENCRYPTED:
        return value8(q, static_cast<UCHAR>(param(port, PARAM_EXCLUDE_UNENCRYPTED)), true);
    case OID_DOT11_AUTO_CONFIG_ENABLED: {
        if (MpQueryShort(q, 4, 4, &s, OVERFLOW))
            return s;
        // The buffer's present content is the starting value handed to Port11QueryAutoConfig, so
        // this query reads the buffer before it writes it. The result goes back only on success.
        ULONG value = MpGet32(q->Buffer);
        s = Port11QueryAutoConfig(port, &value);
        if (s == NDIS_STATUS_SUCCESS)
            MpWrite32(q, value);
        return s;
    }
    case OID_DOT11_QOS_PARAMS:
        if (MpQueryShort(q, 6, 6, &s, OVERFLOW))
            return s;
        std::memset(q->Buffer, 0, 6);
        // Four bytes of object header, the QoS flag at offset 4 and a zero byte at 5.
        MpPutObjectHeader(q->Buffer, 6);
        q->Buffer[4] = param(port, PARAM_QOS) ? 1 : 0;
        *q->Written = 6;
        return NDIS_STATUS_SUCCESS;
    case OID_DOT11_AVAILABLE_CHANNEL_LIST:
    case OID_DOT11_AVAILABLE_FREQUENCY_LIST:
        if (MpQueryShort(q, 4, 4, &s, OVERFLOW))
            return s;
        *q->Written = 4;
        return NDIS_STATUS_SUCCESS;
    case OID_DOT11_SUPPORTED_PHY_TYPES: return supported_phy_types(adapter, q);
    case OID_DOT11_SUPPORTED_POWER_LEVELS: return supported_power_levels(adapter, q);
    case OID_DOT11_SUPPORTED_TX_ANTENNA:
    case OID_DOT11_SUPPORTED_RX_ANTENNA:
    case OID_DOT11_DIVERSITY_SELECTION_RX: return supported_antennas(q);
    case OID_DOT11_REG_DOMAINS_SUPPORT_VALUE: return reg_domains_support(q);
    case OID_DOT11_SUPPORTED_DATA_RATES_VALUE: return supported_data_rates(port, q);
    case OID_DOT11_DESIRED_PHY_LIST: return desired_phy_list(port, q);
    case OID_DOT11_ACTIVE_PHY_LIST: return Port11QueryCurrentPhyIdList(port, q);
    case OID_DOT11_DESIRED_SSID_LIST: return Port11QueryDesiredSsidList(port, q);
    case OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST: return excluded_mac_list(port, q);
    case OID_DOT11_STATISTICS: return dot11_statistics(port, q);
    case OID_DOT11_UNICAST_USE_GROUP_ENABLED: return sta_byte(port, q, Sta11QueryUnicastUseGroupEnabled);
    case OID_DOT11_MEDIA_STREAMING_ENABLED: return sta_byte(port, q, Sta11QueryMediaStreamingEnabled);
    case OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD: return sta_word(port, q, Sta11QueryUnreachableDetectionThreshold);
    case OID_DOT11_HIDDEN_NETWORK_ENABLED: return sta_byte(port, q, Sta11QueryHiddenNetworkEnabled, true);
    case OID_DOT11_SAFE_MODE_ENABLED:
        // Together with the state test below this fixes the order: length, then state, then port
        // type. sta_byte tests the length again, which can't fail by then.
        if (MpQueryShort(q, 1, 1, &s, OVERFLOW))
            return s;
        if (port->PortState != MP_PORT_INIT_STATE)
            return STATUS_INVALID_DEVICE_STATE;
        return sta_byte(port, q, Sta11QuerySafeModeEnabled);
    case OID_DOT11_DESIRED_BSS_TYPE: return sta_word(port, q, Sta11QueryDesiredBSSType);
    case OID_DOT11_POWER_MGMT_REQUEST: return sta_word(port, q, Sta11QueryPowerMgmtRequest);
    case OID_DOT11_POWER_MGMT_MODE_STATUS:
        // The requested level is the station's; a P2P client in station
        // mode has no station part to read it from.
        if (!is_sta(port))
            return STATUS_INVALID_PARAMETER;
        return MpQueryPowerMgmtModeStatus(port, q->Buffer, q->Length, q->Written, q->Needed);
    case OID_DOT11_EXTSTA_CAPABILITY: return extsta_capability(port, q);
    case OID_DOT11_IBSS_PARAMS: return ibss_params(port, q);
    case OID_DOT11_DESIRED_BSSID_LIST: return Port11QueryDesiredBssidList(port, q);
    case OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM: return one_entry_list(q, 16, Port11GetAuthAlgorithm(port));
    case OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM: return one_entry_list(q, 20, Port11GetCipherAlgorithm(port));
    case OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM: return multicast_ciphers(port, q);
    case OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR:
        return pair_list(port, q, Sta11QuerySupportedUnicastAlgorithmPairs, PAIR_LIST_HEADER, 8);
    case OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR:
        return pair_list(port, q, Sta11QuerySupportedMulticastAlgorithmPairs, PAIR_LIST_HEADER, 8);
    case OID_DOT11_PRIVACY_EXEMPTION_LIST: return privacy_exemption_list(port, q);
    case OID_DOT11_PMKID_LIST: return pair_list(port, q, Sta11QueryPmkidList, PMKID_LIST_HEADER, 28);
    case OID_DOT11_DATA_RATE_MAPPING_TABLE: return rate_mapping_table(port, q);
    case OID_DOT11_ENUM_ASSOCIATION_INFO: return association_info(port, q);
    case OID_DOT11_ADDITIONAL_IE:
        *q->Written = *q->Needed = 0;
        // No length is tested here; the routine gets the length and both count pointers, and an
        // early return from it leaves the counts at zero.
        return Ap11QueryAdditionalIes(port, q->Buffer, q->Length, q->Written, q->Needed);
    case OID_DOT11_ENUM_PEER_INFO:
        *q->Written = *q->Needed = 0;
        return Ap11EnumeratePeerInfo(port, q->Buffer, q->Length, q->Written, q->Needed);
    case OID_DOT11_WFD_ENUM_DEVICE_LIST: return wfd_device_list(port, q);
    case OID_DOT11_WFD_GET_DIALOG_TOKEN:
        if (MpQueryShort(q, 1, 1, &s, OVERFLOW))
            return s;
        // Only a Wi-Fi Direct device port has a dialog token to give; the length test still comes
        // first.
        if (port->PortType != MP_PORT_TYPE_WFD_DEVICE)
            return STATUS_INVALID_PARAMETER;
        return value8(q, Wfd11GetDialogToken(port));
    case OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL:
        if (MpQueryShort(q, 6, 6, &s, OVERFLOW))
            return s;
        s = Wfd11QueryDeviceListenChannel(port, q->Buffer);
        // The routine writes the 6 bytes in place, and they are counted only when it succeeds.
        if (s == NDIS_STATUS_SUCCESS)
            *q->Written = 6;
        return s;
    default: return NDIS_STATUS_INVALID_OID;
    }
}

// ---- Method answers ----------------------------------------------------------------------------------
NDIS_STATUS MpQueryEnumBssList(MP_PORT *port, PVOID buffer, ULONG outputLength, ULONG *bytesWritten,
                               ULONG *bytesNeeded)
{
    // The 12 bytes of header and counts must fit, but a shorter buffer is told 16.
    if (outputLength < 12) {
        *bytesNeeded = 16;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    auto *b = static_cast<UCHAR *>(buffer);
    MpPutObjectHeader(b, 16);
    // The counts start at zero and are replaced by the real ones after the enumeration.
    MpPut32(b + 4, 0);
    MpPut32(b + 8, 0);
    ULONG used = 0, total = 0;
    NDIS_STATUS s = Port11EnumerateBSSList(port, b + 12, outputLength - 12, &used, &total);
    if (used > outputLength - 12)
        used = outputLength - 12;
    // These are bytes rather than entries. Unlike the Wi-Fi Direct device list, bytes needed is
    // set here even when everything fitted: 300 bytes in total give 312 needed.
    MpPut32(b + 4, used);
    MpPut32(b + 8, total);
    *bytesWritten = used + 12;
    *bytesNeeded = total > 0xFFFFFFFFu - 12 ? 0xFFFFFFFFu : total + 12;
    return s;
}

NDIS_STATUS MpQueryRecvSensitivityList(MP_PORT *port, PVOID buffer, ULONG inputLength, ULONG outputLength,
                                       ULONG *bytesWritten, ULONG *bytesNeeded)
{
    // One buffer serves as both input and output, so both lengths must cover the 12-byte head and
    // one 12-byte entry.
    if (inputLength <= 23 || outputLength <= 23) {
        *bytesNeeded = 24;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    MP_ADAPTER *adapter = port->Adapter;
    auto *b = static_cast<UCHAR *>(buffer);
    // The PHY id comes in at offset 0 and stays there as part of the answer; the counts go to 4
    // and 8 and the entries start at 12.
    ULONG id = MpGet32(b);
    // The id comes from the caller and indexes PhyModeOfId next, so it is held to the PHYs present
    // and to the size of the table.
    if (id >= adapter->PhyCount || id >= MP_MAX_PHYS)
        return MP_STATUS_BAD_PHY_ID;
    ULONG mode = adapter->PhyModeOfId[id];
    // Mode 0 means that no mode is recorded for this PHY.
    if (mode == 0)
        return NDIS_STATUS_INVALID_DATA;
    UCHAR rates[RATE_SET_MAX] = {};
    ULONG count = 0;
    // Without an Ic the count stays 0, and the query succeeds with an empty list.
    if (port->Ic)
        wlan_get_supported_rates(port->Ic, mode, rates, RATE_SET_MAX, &count);
    // The loop below reads rates[] up to this count, so it must not pass the array's 36 entries.
    if (count > RATE_SET_MAX)
        count = RATE_SET_MAX;
    ULONG room = (outputLength - 12) / SENSITIVITY_ENTRY;
    ULONG entries = room < count ? room : count;
    MpPut32(b + 4, entries);
    MpPut32(b + 8, count);
    for (ULONG i = 0; i < entries; ++i) {
        UCHAR *e = b + 12 + SENSITIVITY_ENTRY * i;
        MpPut32(e, rates[i]);
        // Every rate gets the same fixed pair, stored in two's complement: -200 as 0xFFFFFF38 and
        // -10 as 0xFFFFFFF6.
        MpPut32(e + 4, static_cast<ULONG>(-200));
        MpPut32(e + 8, static_cast<ULONG>(-10));
    }
    *bytesWritten = entries * SENSITIVITY_ENTRY + 12;
    *bytesNeeded = count * SENSITIVITY_ENTRY + 12;
    // A list that was cut reports INVALID_LENGTH here, not the OVERFLOW of the query lists. With 5
    // rates and 48 bytes of output, 3 entries fit, written is 48 and needed is 72.
    return entries < count ? NDIS_STATUS_INVALID_LENGTH : NDIS_STATUS_SUCCESS;
}
