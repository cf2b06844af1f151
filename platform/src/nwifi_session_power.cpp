// The operating system's power requests: wake-up patterns added, listed
// and removed with the power-management OIDs, and the device put to sleep
// and woken with the PnP power OID, wake on WLAN enabled or not.
#include <algorithm>
#include <cstring>
#include "platform/nwifi_session.h"

namespace {

constexpr NDIS_OID OID_PNP_SET_POWER = 0xFD010101;
constexpr NDIS_OID OID_PM_PARAMETERS = 0xFD010109;
constexpr NDIS_OID OID_PM_ADD_WOL_PATTERN = 0xFD01010A;
constexpr NDIS_OID OID_PM_REMOVE_WOL_PATTERN = 0xFD01010B;
constexpr NDIS_OID OID_PM_WOL_PATTERN_LIST = 0xFD01010C;

// NDIS_PM_WOL_PATTERN: the fixed record and its fields.
constexpr ULONG WOL_RECORD = 196;
constexpr ULONG WOL_TYPE = 12, WOL_ID = 148, WOL_NEXT = 152, WOL_MASK_OFFSET = 160, WOL_MASK_SIZE = 164,
                WOL_PATTERN_OFFSET = 168, WOL_PATTERN_SIZE = 172;
constexpr ULONG WOL_BITMAP = 1, WOL_MAGIC = 2;
// NDIS_PM_PARAMETERS.
constexpr ULONG PM_PARAMETERS_SIZE = 20, PM_PARAMETERS_V1_SIZE = 16, PM_ENABLED_PATTERNS = 4;
constexpr ULONG POWER_D0 = 1, POWER_D3 = 4;

void put32(std::vector<UCHAR> &b, size_t at, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<UCHAR>(v >> (8 * i));
}

ULONG get32(const std::vector<UCHAR> &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<ULONG>(b[at + 3]) << 24;
}

NDIS_STATUS set_word(nwifi_session *s, NDIS_OID oid, ULONG value)
{
    std::vector<UCHAR> b(4);
    put32(b, 0, value);
    return nwifi_oid(s, NdisRequestSetInformation, oid, &b);
}

} // namespace

NDIS_STATUS nwifi_add_wol_pattern(nwifi_session *s, ULONG id, const std::vector<UCHAR> &mask,
                                  const std::vector<UCHAR> &pattern)
{
    // Sized whole, then filled: inserts after a fixed-size start drew a
    // false out-of-bounds warning at -O3.
    std::vector<UCHAR> r(WOL_RECORD + mask.size() + pattern.size(), 0);
    r[0] = 0x80; // NDIS_OBJECT_TYPE_DEFAULT
    r[1] = 1;
    r[2] = static_cast<UCHAR>(WOL_RECORD);
    put32(r, WOL_TYPE, WOL_BITMAP);
    put32(r, WOL_ID, id);
    put32(r, WOL_MASK_OFFSET, WOL_RECORD);
    put32(r, WOL_MASK_SIZE, ULONG(mask.size()));
    put32(r, WOL_PATTERN_OFFSET, ULONG(WOL_RECORD + mask.size()));
    put32(r, WOL_PATTERN_SIZE, ULONG(pattern.size()));
    std::copy(mask.begin(), mask.end(), r.begin() + WOL_RECORD);
    std::copy(pattern.begin(), pattern.end(), r.begin() + static_cast<std::ptrdiff_t>(WOL_RECORD + mask.size()));
    return nwifi_oid(s, NdisRequestSetInformation, OID_PM_ADD_WOL_PATTERN, &r);
}

// Asks for the size first, then reads the records, following each one's
// next offset; a record or its bytes outside what was written ends the
// list as malformed.
NDIS_STATUS nwifi_list_wol_patterns(nwifi_session *s, std::vector<nwifi_wol_pattern> *out)
{
    out->clear();
    std::vector<UCHAR> b;
    ULONG done = 0, needed = 0;
    NDIS_STATUS st = nwifi_oid(s, NdisRequestQueryInformation, OID_PM_WOL_PATTERN_LIST, &b, 0, &done, &needed);
    if (st == NDIS_STATUS_SUCCESS && needed == 0)
        return st;
    if (st != NDIS_STATUS_SUCCESS && needed == 0)
        return st;
    b.assign(needed, 0);
    st = nwifi_oid(s, NdisRequestQueryInformation, OID_PM_WOL_PATTERN_LIST, &b, 0, &done, &needed);
    if (st != NDIS_STATUS_SUCCESS)
        return st;
    if (done > b.size())
        return NDIS_STATUS_INVALID_DATA;
    ULONGLONG at = 0;
    for (size_t n = 0; done && n <= done / WOL_RECORD; ++n) {
        if (at + WOL_RECORD > done)
            return NDIS_STATUS_INVALID_DATA;
        const size_t r = static_cast<size_t>(at);
        ULONGLONG maskAt = at + get32(b, r + WOL_MASK_OFFSET), maskSize = get32(b, r + WOL_MASK_SIZE);
        ULONGLONG patAt = at + get32(b, r + WOL_PATTERN_OFFSET), patSize = get32(b, r + WOL_PATTERN_SIZE);
        if (maskAt + maskSize > done || patAt + patSize > done)
            return NDIS_STATUS_INVALID_DATA;
        nwifi_wol_pattern p;
        p.id = get32(b, r + WOL_ID);
        p.mask.assign(b.begin() + maskAt, b.begin() + maskAt + maskSize);
        p.pattern.assign(b.begin() + patAt, b.begin() + patAt + patSize);
        out->push_back(std::move(p));
        ULONG next = get32(b, r + WOL_NEXT);
        if (next == 0)
            return NDIS_STATUS_SUCCESS;
        if (next <= at)
            return NDIS_STATUS_INVALID_DATA; // records go forward only
        at = next;
    }
    return done ? NDIS_STATUS_INVALID_DATA : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS nwifi_remove_wol_pattern(nwifi_session *s, ULONG id)
{
    return set_word(s, OID_PM_REMOVE_WOL_PATTERN, id);
}

// The wake-up patterns enabled (bitmap patterns and magic packets) or none,
// then the device to D3.
NDIS_STATUS nwifi_sleep(nwifi_session *s, bool wakeOnWlan)
{
    std::vector<UCHAR> pm(PM_PARAMETERS_SIZE, 0);
    pm[0] = 0x80; // NDIS_OBJECT_TYPE_DEFAULT
    pm[1] = 1;
    pm[2] = static_cast<UCHAR>(PM_PARAMETERS_V1_SIZE);
    put32(pm, PM_ENABLED_PATTERNS, wakeOnWlan ? WOL_BITMAP | WOL_MAGIC : 0);
    NDIS_STATUS st = nwifi_oid(s, NdisRequestSetInformation, OID_PM_PARAMETERS, &pm);
    if (st != NDIS_STATUS_SUCCESS)
        return st;
    return set_word(s, OID_PNP_SET_POWER, POWER_D3);
}

NDIS_STATUS nwifi_wake(nwifi_session *s) { return set_word(s, OID_PNP_SET_POWER, POWER_D0); }
