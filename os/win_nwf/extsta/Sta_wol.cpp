// The station's wake-up patterns: the operating system gives them as
// Ethernet frames with a byte mask, the adapter matches 802.11 data frames,
// so each pattern is rewritten into the layout the frame has on the air
// before the lower MAC gets it. Up to six patterns of the power-management
// OIDs are kept per station port so they can be listed and removed.
#include <cstring>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_vap.h"

namespace {

constexpr ULONG MAX_BYTES = STA_WOW_PATTERN_BYTES;
constexpr ULONG RECORD = STA_WOL_PATTERN_RECORD;
// NDIS_PM_WOL_PATTERN fields.
constexpr ULONG WOL_TYPE = 12, WOL_ID = 148, WOL_NEXT = 152, WOL_MASK_OFFSET = 160, WOL_MASK_SIZE = 164,
                WOL_PATTERN_OFFSET = 168, WOL_PATTERN_SIZE = 172;
constexpr ULONG WOL_BITMAP = 1, WOL_MAGIC = 2;
// NDIS_PM_PACKET_PATTERN fields of the older OIDs.
constexpr ULONG PKT_MASK_SIZE = 8, PKT_PATTERN_OFFSET = 12, PKT_PATTERN_SIZE = 16, PKT_MASK = 24;
constexpr ULONG VAP_PARAM_WME = 26;
// 802.11 layout of a converted pattern.
constexpr ULONG DOT11_HEADER = 24, LLC_SNAP = 8, ETHER_HEADER = 14;

ULONG rd32(const UCHAR *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
void put32(UCHAR *p, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
}

MP_STA_PORT *sta(MP_PORT *port) { return reinterpret_cast<MP_STA_PORT *>(port); }

struct header_lengths {
    bool found;
    ULONG group;
    ULONG pairwise;
};

void WowSecurityHeaderCallback(PVOID arg, ieee80211vap *vap)
{
    auto *h = static_cast<header_lengths *>(arg);
    if (h->found || !ieee80211_vap_is_active(vap) || ieee80211vap_get_opmode(vap) != IEEE80211_M_STA)
        return;
    h->found = true;
    ieee80211_crypto_get_key_overhead(vap, &h->group, &h->pairwise);
}

BOOLEAN WowPatternIdExists(MP_PORT *port, ULONG id)
{
    for (const STA_WOW_PATTERN_SLOT &s : sta(port)->WowPatterns)
        if (s.InUse && rd32(s.Record + WOL_ID) == id)
            return TRUE;
    return FALSE;
}

STA_WOW_PATTERN_SLOT *free_slot(MP_PORT *port)
{
    for (STA_WOW_PATTERN_SLOT &s : sta(port)->WowPatterns)
        if (!s.InUse)
            return &s;
    return nullptr;
}

// Stores the record (196 bytes) with its mask and pattern, both already
// checked to lie inside the request.
NDIS_STATUS WowStorePattern(MP_PORT *port, const UCHAR *record)
{
    ULONG id = rd32(record + WOL_ID);
    for (STA_WOW_PATTERN_SLOT &s : sta(port)->WowPatterns) {
        if (s.InUse) {
            if (rd32(s.Record + WOL_ID) == id)
                return STATUS_INVALID_PARAMETER;
            continue;
        }
        s.InUse = 1;
        std::memcpy(s.Record, record, RECORD);
        std::memset(s.Mask, 0, sizeof s.Mask);
        std::memset(s.Pattern, 0, sizeof s.Pattern);
        std::memcpy(s.Mask, record + rd32(record + WOL_MASK_OFFSET), rd32(record + WOL_MASK_SIZE));
        std::memcpy(s.Pattern, record + rd32(record + WOL_PATTERN_OFFSET), rd32(record + WOL_PATTERN_SIZE));
        return NDIS_STATUS_SUCCESS;
    }
    return NDIS_STATUS_PM_WOL_PATTERN_LIST_FULL;
}

// One converted form handed to the lower MAC (add) or taken back (remove).
struct converted {
    UCHAR pattern[MAX_BYTES];
    UCHAR mask[MAX_BYTES];
    ULONG length;
};

bool convert(MP_PORT *port, const UCHAR *pattern, ULONG n, const UCHAR *mask, ULONG maskSize, ULONG header,
             converted *out)
{
    return WowConvertDixPattern(port->Vap, pattern, n, mask, maskSize, out->pattern, out->mask, header, &out->length,
                                wyn_hw_wow_hw_capable(port->HwDevice)) == 0;
}

// Another stored pattern that gave the lower MAC the same form: the lower
// MAC keeps one record for both, which must stay while either is stored.
bool form_shared(MP_PORT *port, const STA_WOW_PATTERN_SLOT *self, const UCHAR *pattern, const UCHAR *mask)
{
    for (const STA_WOW_PATTERN_SLOT &s : sta(port)->WowPatterns) {
        if (!s.InUse || &s == self)
            continue;
        for (ULONG f = 0; f < s.FormCount && f < 2; ++f)
            if (std::memcmp(s.FormPattern[f], pattern, MAX_BYTES) == 0 && std::memcmp(s.FormMask[f], mask, MAX_BYTES) == 0)
                return true;
    }
    return false;
}

// Keeps with the stored pattern the forms the lower MAC was given.
void keep_forms(MP_PORT *port, ULONG id, const converted *forms, ULONG count)
{
    for (STA_WOW_PATTERN_SLOT &s : sta(port)->WowPatterns)
        if (s.InUse && rd32(s.Record + WOL_ID) == id) {
            s.FormCount = count;
            for (ULONG f = 0; f < count; ++f) {
                std::memcpy(s.FormPattern[f], forms[f].pattern, MAX_BYTES);
                std::memcpy(s.FormMask[f], forms[f].mask, MAX_BYTES);
            }
            return;
        }
}

} // namespace

void WowGetSecurityHeaderLengths(MP_PORT *port, ULONG *group, ULONG *pairwise)
{
    header_lengths h{};
    if (port && port->HwDevice)
        wlan_iterate_vap_list(&port->HwDevice->ic, WowSecurityHeaderCallback, &h);
    *group = h.group;
    *pairwise = h.pairwise;
}

int WowConvertDixPattern(ieee80211vap *vap, const UCHAR *pattern, ULONG n, const UCHAR *mask, ULONG maskSize,
                         UCHAR *outPattern, UCHAR *outMask, ULONG securityHeader, ULONG *outLength,
                         BOOLEAN hwCapable)
{
    std::memset(outPattern, 0, MAX_BYTES);
    std::memset(outMask, 0, MAX_BYTES);
    *outLength = 0;
    if (n > MAX_BYTES)
        return -1;
    UCHAR s[MAX_BYTES] = {};
    bool b[MAX_BYTES] = {};
    for (ULONG i = 0; i < n; ++i)
        if (i / 8 < maskSize && (mask[i / 8] & (1u << (i % 8)))) {
            s[i] = pattern[i];
            b[i] = true;
        }
    bool wme = vap && wlan_get_param(vap, VAP_PARAM_WME);
    ULONG q = wme ? 4 : 0;
    ULONGLONG length = ULONGLONG{n} + DOT11_HEADER - ETHER_HEADER + LLC_SNAP + q + securityHeader;
    if (length > MAX_BYTES) {
        DbgPrint("Wow :: Error : Cannot convert DIX to 802.11 pattern. Exceeding the pattern size \n");
        return -1;
    }
    bool matched[MAX_BYTES] = {};
    outPattern[0] = wme ? 0x88 : 0x08;
    matched[0] = true;
    if (s[12] == 0x08 && s[13] == 0x06) {
        bool privacy = vap && vap->vap_ic && (vap->vap_ic->ic_flags & IEEE80211_F_PRIVACY);
        outPattern[0] = 0x08;
        outPattern[1] = privacy ? 0x42 : 0x02;
        for (int k = 0; k < 4; ++k)
            matched[k] = true;
    }
    for (ULONG i = 0; i < 6; ++i) {
        if (i < n) {
            outPattern[4 + i] = s[i];
            matched[4 + i] = b[i];
        }
        if (6 + i < n) {
            outPattern[16 + i] = s[6 + i];
            matched[16 + i] = b[6 + i];
        }
    }
    ULONG type = DOT11_HEADER + LLC_SNAP - 2 + q + securityHeader;
    for (ULONG i = 12; i < 14 && i < n; ++i) {
        outPattern[type + i - 12] = s[i];
        matched[type + i - 12] = b[i];
    }
    for (ULONG i = ETHER_HEADER; i < n; ++i) {
        outPattern[18 + q + securityHeader + i] = s[i];
        matched[18 + q + securityHeader + i] = b[i];
    }
    // Without hardware wake on WLAN the mask runs four bits late, its first
    // four bits ignored.
    ULONG shift = hwCapable ? 0 : 4;
    if (!hwCapable)
        outMask[0] = 0x0F;
    for (ULONG k = 0; k < MAX_BYTES; ++k)
        if (!matched[k] && (k + shift) / 8 < MAX_BYTES)
            outMask[(k + shift) / 8] |= static_cast<UCHAR>(1u << ((k + shift) % 8));
    *outLength = static_cast<ULONG>(length);
    return 0;
}

// The older wake-up pattern OIDs: the NDIS_PM_PACKET_PATTERN (whose mask
// and pattern the set dispatcher found inside the buffer) converted with
// one security-header length and added to or removed from the lower MAC.
BOOLEAN WowAddPattern(MP_PORT *port, const UCHAR *request, ULONG length, ULONG securityHeader, BOOLEAN add)
{
    if (length < PKT_MASK)
        return FALSE;
    ULONG maskSize = rd32(request + PKT_MASK_SIZE);
    ULONG patternSize = rd32(request + PKT_PATTERN_SIZE);
    if (maskSize > MAX_BYTES || patternSize > MAX_BYTES) {
        DbgPrint("Masklen = %d Patterlen = %d : Greater than the supported length =  %d \n", int(maskSize),
                 int(patternSize), int(MAX_BYTES));
        return FALSE;
    }
    if (ULONGLONG{PKT_MASK} + maskSize > length ||
        ULONGLONG{rd32(request + PKT_PATTERN_OFFSET)} + patternSize > length)
        return FALSE;
    converted c;
    if (!convert(port, request + rd32(request + PKT_PATTERN_OFFSET), patternSize, request + PKT_MASK, maskSize,
                 securityHeader, &c))
        return FALSE;
    int r = add ? wyn_hw_wow_add_pattern(port->HwDevice, 0, c.pattern, c.mask, c.length)
                : wyn_hw_wow_remove_pattern(port->HwDevice, c.pattern, c.mask);
    return r == 0 ? TRUE : FALSE;
}

NDIS_STATUS Sta11AddWolPatterns(MP_PORT *port, PVOID buffer, ULONG length, ULONG *, ULONG *bytesNeeded)
{
    const auto *base = static_cast<const UCHAR *>(buffer);
    if (!base || length < RECORD)
        return NDIS_STATUS_INVALID_DATA;
    USHORT size = static_cast<USHORT>(base[2] | base[3] << 8);
    if (base[0] != NDIS_OBJECT_TYPE_DEFAULT || base[1] == 0 || size <= 3)
        return NDIS_STATUS_INVALID_DATA;

    // Walk and check the whole list before anything changes. Records do not
    // overlap, so a list cannot hold more than length / 196 of them: a walk
    // past that loops.
    const UCHAR *collected[STA_WOW_MAX_PATTERNS];
    ULONG count = 0;
    ULONG walked = 0;
    ULONGLONG o = 0;
    for (;;) {
        if (++walked > length / RECORD)
            return NDIS_STATUS_INVALID_DATA;
        const UCHAR *rec = base + o;
        ULONG type = rd32(rec + WOL_TYPE);
        if (type == WOL_BITMAP) {
            ULONG maskSize = rd32(rec + WOL_MASK_SIZE), patternSize = rd32(rec + WOL_PATTERN_SIZE);
            ULONGLONG maskEnd = o + rd32(rec + WOL_MASK_OFFSET) + maskSize;
            ULONGLONG patternEnd = o + rd32(rec + WOL_PATTERN_OFFSET) + patternSize;
            for (ULONGLONG end : {maskEnd, patternEnd})
                if (length < end) {
                    *bytesNeeded = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(end);
                    return NDIS_STATUS_BUFFER_TOO_SHORT;
                }
            if (maskSize > MAX_BYTES || patternSize > MAX_BYTES)
                return NDIS_STATUS_BUFFER_TOO_SHORT;
            // More bitmap patterns than the port can ever hold.
            if (count == STA_WOW_MAX_PATTERNS)
                return NDIS_STATUS_PM_WOL_PATTERN_LIST_FULL;
            collected[count++] = rec;
        } else if (type != WOL_MAGIC) {
            return STATUS_NOT_SUPPORTED;
        }
        ULONG next = rd32(rec + WOL_NEXT);
        if (next == 0)
            break;
        o = next;
        if (length < o + RECORD) {
            *bytesNeeded = static_cast<ULONG>(o + RECORD > 0xFFFFFFFFull ? 0xFFFFFFFFull : o + RECORD);
            return NDIS_STATUS_BUFFER_TOO_SHORT;
        }
    }

    ULONG group = 0, pairwise = 0;
    WowGetSecurityHeaderLengths(port, &group, &pairwise);
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR *rec = collected[i];
        ULONG id = rd32(rec + WOL_ID);
        if (WowPatternIdExists(port, id))
            continue;
        // A slot is taken before the lower MAC gets the pattern, so that
        // nothing is left there that no slot can remove.
        if (!free_slot(port))
            return NDIS_STATUS_PM_WOL_PATTERN_LIST_FULL;
        const UCHAR *mask = rec + rd32(rec + WOL_MASK_OFFSET);
        const UCHAR *pattern = rec + rd32(rec + WOL_PATTERN_OFFSET);
        ULONG maskSize = rd32(rec + WOL_MASK_SIZE), patternSize = rd32(rec + WOL_PATTERN_SIZE);
        converted forms[2];
        converted &first = forms[0], &second = forms[1];
        ULONG formCount = 1;
        if (!convert(port, pattern, patternSize, mask, maskSize, pairwise, &first))
            return STATUS_UNSUCCESSFUL;
        if (wyn_hw_wow_add_pattern(port->HwDevice, id, first.pattern, first.mask, first.length) != 0)
            return STATUS_INSUFFICIENT_RESOURCES;
        if (group != pairwise) {
            NDIS_STATUS s = NDIS_STATUS_SUCCESS;
            if (!convert(port, pattern, patternSize, mask, maskSize, group, &second))
                s = STATUS_UNSUCCESSFUL;
            else if (wyn_hw_wow_add_pattern(port->HwDevice, id, second.pattern, second.mask, second.length) != 0)
                s = STATUS_INSUFFICIENT_RESOURCES;
            if (s != NDIS_STATUS_SUCCESS) {
                wyn_hw_wow_remove_pattern(port->HwDevice, first.pattern, first.mask);
                return s;
            }
            formCount = 2;
        }
        NDIS_STATUS s = WowStorePattern(port, rec);
        if (s != NDIS_STATUS_SUCCESS)
            return s;
        keep_forms(port, id, forms, formCount);
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11RemoveWolPattern(MP_PORT *port, ULONG id)
{
    STA_WOW_PATTERN_SLOT *slot = nullptr;
    for (STA_WOW_PATTERN_SLOT &s : sta(port)->WowPatterns)
        if (s.InUse && rd32(s.Record + WOL_ID) == id) {
            slot = &s;
            break;
        }
    if (!slot)
        return STATUS_INVALID_PARAMETER;
    // The forms given at add time: the keys (and so the security-header
    // lengths) may have changed since, and a form converted now would not
    // be the one the lower MAC holds.
    while (slot->FormCount > 0) {
        if (!form_shared(port, slot, slot->FormPattern[0], slot->FormMask[0]) &&
            wyn_hw_wow_remove_pattern(port->HwDevice, slot->FormPattern[0], slot->FormMask[0]) != 0)
            return STATUS_UNSUCCESSFUL;
        // Taken back: a retry after a later failure asks only for the rest.
        if (slot->FormCount == 2) {
            std::memcpy(slot->FormPattern[0], slot->FormPattern[1], MAX_BYTES);
            std::memcpy(slot->FormMask[0], slot->FormMask[1], MAX_BYTES);
        }
        --slot->FormCount;
    }
    std::memset(slot, 0, sizeof *slot);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11EnumerateWolPatterns(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesWritten,
                                      ULONG *bytesNeeded)
{
    *bytesWritten = 0;
    *bytesNeeded = 0;
    ULONG total = 0;
    for (const STA_WOW_PATTERN_SLOT &s : sta(port)->WowPatterns)
        if (s.InUse)
            total += RECORD + rd32(s.Record + WOL_MASK_SIZE) + rd32(s.Record + WOL_PATTERN_SIZE);
    if (length < total || (total && !buffer)) {
        *bytesNeeded = total;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    auto *out = static_cast<UCHAR *>(buffer);
    ULONG at = 0;
    UCHAR *previous = nullptr;
    for (const STA_WOW_PATTERN_SLOT &s : sta(port)->WowPatterns) {
        if (!s.InUse)
            continue;
        ULONG maskSize = rd32(s.Record + WOL_MASK_SIZE), patternSize = rd32(s.Record + WOL_PATTERN_SIZE);
        if (previous)
            put32(previous + WOL_NEXT, at);
        UCHAR *rec = out + at;
        std::memcpy(rec, s.Record, RECORD);
        put32(rec + WOL_MASK_OFFSET, RECORD);
        put32(rec + WOL_PATTERN_OFFSET, RECORD + maskSize);
        put32(rec + WOL_NEXT, 0);
        std::memcpy(rec + RECORD, s.Mask, maskSize);
        std::memcpy(rec + RECORD + maskSize, s.Pattern, patternSize);
        previous = rec;
        at += RECORD + maskSize + patternSize;
    }
    *bytesWritten = total;
    return NDIS_STATUS_SUCCESS;
}
