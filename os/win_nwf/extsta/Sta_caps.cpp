// What the station tells the operating system about itself: its capability
// counts, the authentication/cipher pairs the hardware allows, the data-rate
// mapping, the attributes record, and the BSS list.
#include <cstring>
#include "os/win_nwf/Mp_OidQueryPeers.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_Oids.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {
// The builders allocate and Sta11FreeAttributes frees with this same tag, so a change has to reach
// both sides.
constexpr ULONG ATTR_TAG = POOL_TAG("RtlS");
// Four bytes left to the caller, a 4-byte count of the pairs present and a 4-byte total; the pairs
// follow.
constexpr ULONG LIST_HEAD = 12;
constexpr ULONG PAIR_SIZE = 8;
// Enough for the largest list built here. The infrastructure multicast list with every cipher
// available has 1 + 14 + 2 + 5 + 5 + 1 = 28 pairs. PAIRS::add drops anything beyond 32 without
// notice, so check this sum when adding pairs.
constexpr ULONG MAX_PAIRS = 32;
constexpr ULONG RATE_MAPPING_COUNT = 17;

enum : ULONG {
    AUTH_OPEN = 1,
    AUTH_SHARED = 2,
    AUTH_WPA = 3,
    AUTH_WPA_PSK = 4,
    AUTH_RSNA = 6,
    AUTH_RSNA_PSK = 7,
    AUTH_VENDOR1 = 0x80000001,
    AUTH_VENDOR2 = 0x80000002,
};
enum : ULONG {
    CIPHER_NONE = 0,
    CIPHER_WEP40 = 1,
    CIPHER_TKIP = 2,
    CIPHER_CCMP = 4,
    CIPHER_WEP104 = 5,
    CIPHER_BIP = 6,
    CIPHER_WEP = 0x101,
    CIPHER_VENDOR1 = 0x80000001,
    CIPHER_VENDOR2 = 0x80000002,
    CIPHER_VENDOR3 = 0x80000003,
};

struct PAIR {
    ULONG Auth;
    ULONG Cipher;
};

struct PAIRS {
    PAIR Items[MAX_PAIRS];
    ULONG Count;
    void add(ULONG auth, ULONG cipher)
    {
        if (Count < MAX_PAIRS)
            Items[Count++] = {auth, cipher};
    }
};

struct HW_CIPHERS {
    bool Wep, Tkip, Aes, Vendor;
};

// The initialisers follow the field order of HW_CIPHERS, not the numbers in the calls: cipher4
// fills Tkip and cipher2 fills Aes.
HW_CIPHERS hw_ciphers(MP_PORT *port)
{
    wyn_hw_device *dev = port->HwDevice;
    return {wyn_hw_has_cipher0(dev) != 0, wyn_hw_has_cipher4(dev) != 0, wyn_hw_has_cipher2(dev) != 0,
            wyn_hw_has_cipher6(dev) != 0};
}

MP_STA_PORT *sta(MP_PORT *port) { return reinterpret_cast<MP_STA_PORT *>(port); }
// Any desired type other than independent counts as infrastructure.
bool infra(MP_PORT *port) { return sta(port)->Settings.desiredBssType != STA_BSS_TYPE_INDEPENDENT; }

// The inf argument, not the port's setting, selects the BSS type, which lets the attributes
// describe both types. Ad hoc gets only open, WEP with open authentication, RSNA_PSK with CCMP and
// the vendor pair. With all ciphers, infrastructure gives 1 + 6 + 7 + 7 + 1 = 22 pairs.
void unicast_pairs(MP_PORT *port, bool inf, PAIRS *p)
{
    HW_CIPHERS hw = hw_ciphers(port);
    p->add(AUTH_OPEN, CIPHER_NONE);
    if (hw.Wep)
        for (ULONG cipher : {CIPHER_WEP40, CIPHER_WEP104, CIPHER_WEP}) {
            p->add(AUTH_OPEN, cipher);
            if (inf)
                p->add(AUTH_SHARED, cipher);
        }
    if (hw.Tkip && inf) {
        for (ULONG auth : {AUTH_WPA, AUTH_WPA_PSK, AUTH_RSNA, AUTH_RSNA_PSK, AUTH_VENDOR1})
            p->add(auth, CIPHER_TKIP);
        p->add(AUTH_RSNA, CIPHER_VENDOR2);
        p->add(AUTH_VENDOR1, CIPHER_VENDOR2);
    }
    if (hw.Aes) {
        if (inf) {
            for (ULONG auth : {AUTH_WPA, AUTH_WPA_PSK, AUTH_RSNA, AUTH_VENDOR1})
                p->add(auth, CIPHER_CCMP);
            p->add(AUTH_RSNA, CIPHER_VENDOR1);
            p->add(AUTH_VENDOR1, CIPHER_VENDOR1);
        }
        // Placed outside the infrastructure block because this pair is offered for ad hoc networks
        // as well.
        p->add(AUTH_RSNA_PSK, CIPHER_CCMP);
    }
    if (hw.Vendor)
        p->add(AUTH_VENDOR2, CIPHER_VENDOR3);
}

void multicast_pairs(MP_PORT *port, bool inf, PAIRS *p)
{
    HW_CIPHERS hw = hw_ciphers(port);
    p->add(AUTH_OPEN, CIPHER_NONE);
    if (hw.Wep) {
        for (ULONG cipher : {CIPHER_WEP40, CIPHER_WEP104}) {
            p->add(AUTH_OPEN, cipher);
            if (inf)
                p->add(AUTH_SHARED, cipher);
            // WEP can serve as the group cipher beneath WPA or RSNA, but only when the hardware
            // has TKIP or AES for the unicast side. CIPHER_WEP is added after the loop, so it
            // appears with open and shared authentication only.
            if (inf && (hw.Tkip || hw.Aes))
                for (ULONG auth : {AUTH_WPA, AUTH_WPA_PSK, AUTH_RSNA, AUTH_RSNA_PSK, AUTH_VENDOR1})
                    p->add(auth, cipher);
        }
        p->add(AUTH_OPEN, CIPHER_WEP);
        if (inf)
            p->add(AUTH_SHARED, CIPHER_WEP);
    }
    if (hw.Tkip && inf)
        for (ULONG auth : {AUTH_WPA, AUTH_WPA_PSK, AUTH_RSNA, AUTH_RSNA_PSK, AUTH_VENDOR1})
            p->add(auth, CIPHER_TKIP);
    if (hw.Aes) {
        if (inf)
            for (ULONG auth : {AUTH_WPA, AUTH_WPA_PSK, AUTH_RSNA, AUTH_VENDOR1})
                p->add(auth, CIPHER_CCMP);
        p->add(AUTH_RSNA_PSK, CIPHER_CCMP);
    }
    if (hw.Vendor)
        p->add(AUTH_VENDOR2, CIPHER_VENDOR3);
}

// Ignores the port and the BSS type; the parameters are there to fit PAIR_FILL. Whether the
// hardware supports these pairs is tested in Sta11BuildAttributes.
void mgmt_multicast_pairs(MP_PORT *, bool, PAIRS *p)
{
    for (ULONG auth : {AUTH_WPA, AUTH_WPA_PSK, AUTH_RSNA, AUTH_RSNA_PSK})
        p->add(auth, CIPHER_BIP);
}

// Copies bytes, so p needs no particular alignment.
void put32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }

// A DOT11_AUTH_CIPHER_PAIR_LIST: the total always, the pairs when they fit.
NDIS_STATUS answer_pairs(const PAIRS &p, UCHAR *list, ULONG length)
{
    // The 12-byte head is written before length is looked at, so the caller must supply at least
    // that much. On overflow the count stays 0 while the total tells how much to allocate: 22
    // pairs need 12 + 8 * 22 = 188 bytes.
    put32(list + 4, 0);
    put32(list + 8, p.Count);
    if (length < LIST_HEAD + PAIR_SIZE * p.Count)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    for (ULONG i = 0; i < p.Count; ++i) {
        put32(list + LIST_HEAD + PAIR_SIZE * i, p.Items[i].Auth);
        put32(list + LIST_HEAD + PAIR_SIZE * i + 4, p.Items[i].Cipher);
    }
    put32(list + 4, p.Count);
    return NDIS_STATUS_SUCCESS;
}

typedef NDIS_STATUS (*PAIR_QUERY)(MP_PORT *, UCHAR *, ULONG);
typedef void (*PAIR_FILL)(MP_PORT *, bool, PAIRS *);

// Fixing the fill function and BSS type as template arguments gives each combination the plain
// PAIR_QUERY signature, so it can stand in a table of function pointers without extra context.
template <PAIR_FILL Fill, bool Infra> NDIS_STATUS pairs_for(MP_PORT *port, UCHAR *list, ULONG length)
{
    PAIRS p{};
    Fill(port, Infra, &p);
    return answer_pairs(p, list, length);
}
} // namespace

// Fills bytes 4 to 43 and leaves the first four untouched; Sta11BuildAttributes writes those
// afterwards.
NDIS_STATUS Sta11QueryExtStaCapability(MP_PORT *port, UCHAR *record)
{
    wyn_hw_device *dev = port->HwDevice;
    put32(record + 4, 20);
    put32(record + 8, 8);
    put32(record + 12, 1);
    put32(record + 16, 4);
    put32(record + 20, 4);
    put32(record + 24, wyn_hw_get_keycache_size(dev));
    put32(record + 28, wyn_hw_max_keys(dev));
    put32(record + 32, wyn_hw_has_cipher0(dev) ? 13 : 0);
    put32(record + 36, 3);
    put32(record + 40, port->Vap ? wlan_get_param(port->Vap, 20) : 0);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11QuerySupportedUnicastAlgorithmPairs(MP_PORT *port, UCHAR *list, ULONG length)
{
    PAIRS p{};
    // Answers for the BSS type desired at this moment, so the result can differ after that setting
    // changes, unlike the lists in the attributes record.
    unicast_pairs(port, infra(port), &p);
    return answer_pairs(p, list, length);
}

NDIS_STATUS Sta11QuerySupportedMulticastAlgorithmPairs(MP_PORT *port, UCHAR *list, ULONG length)
{
    PAIRS p{};
    multicast_pairs(port, infra(port), &p);
    return answer_pairs(p, list, length);
}

NDIS_STATUS Sta11QueryMgmtMulticastAlgorithmPairs(MP_PORT *port, UCHAR *list, ULONG length)
{
    PAIRS p{};
    mgmt_multicast_pairs(port, infra(port), &p);
    return answer_pairs(p, list, length);
}

// Asks twice: first with a small probe to learn the total, then with a buffer of the right size.
// On success the caller owns *list, a bare array of pairs without the head; on failure it gets
// null and a count of 0.
NDIS_STATUS StaBuildPairList(MP_PORT *port, PAIR_QUERY query, UCHAR **list, ULONG *count)
{
    *list = nullptr;
    *count = 0;
    // Room for the head and one pair. An overflow answer is therefore normal here and still
    // carries the total at offset 8.
    UCHAR probe[20] = {};
    NDIS_STATUS s = query(port, probe, sizeof probe);
    if (s != NDIS_STATUS_SUCCESS && s != NDIS_STATUS_BUFFER_OVERFLOW)
        return s;
    ULONG total;
    std::memcpy(&total, probe + 8, 4);
    ULONG size = LIST_HEAD + PAIR_SIZE * total;
    auto *buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, size, ATTR_TAG));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    s = query(port, buffer, size);
    if (s != NDIS_STATUS_SUCCESS) {
        ExFreePoolWithTag(buffer, ATTR_TAG);
        return s;
    }
    // Slides the pairs over the head so the list starts with its first pair. Source and
    // destination overlap, which is why this is memmove. For 22 pairs, 176 bytes move down by 12.
    std::memmove(buffer, buffer + LIST_HEAD, PAIR_SIZE * total);
    *list = buffer;
    *count = total;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11QueryDataRateMappingTable(MP_PORT *, UCHAR *table, ULONG length)
{
    static const USHORT RATES[RATE_MAPPING_COUNT] = {2, 4, 6, 9, 11, 12, 18, 22, 24, 36, 44, 48, 54, 66, 72, 96, 108};
    // Written before the length test so that a caller with a short buffer still learns the entry
    // count; at least 8 bytes must be there. The full table takes 8 + 4 * 17 = 76 bytes.
    put32(table + 4, RATE_MAPPING_COUNT);
    if (length < 8 + 4 * RATE_MAPPING_COUNT)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    for (ULONG i = 0; i < RATE_MAPPING_COUNT; ++i) {
        UCHAR *e = table + 8 + 4 * i;
        // The rate serves as its own index. The largest, 108, fits the single byte, and a larger
        // rate added to the table must fit it too.
        e[0] = static_cast<UCHAR>(RATES[i]);
        e[1] = 0;
        std::memcpy(e + 2, &RATES[i], 2);
    }
    return NDIS_STATUS_SUCCESS;
}

// The record is handed out through *out as soon as it is allocated and cleared. If a later step
// fails, the caller still receives a partly filled record together with the error and must release
// it with Sta11FreeAttributes.
NDIS_STATUS Sta11BuildAttributes(MP_PORT *port, STA_EXTSTA_ATTRIBUTES **out)
{
    *out = nullptr;
    auto *a = static_cast<STA_EXTSTA_ATTRIBUTES *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(STA_EXTSTA_ATTRIBUTES), ATTR_TAG));
    if (!a)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Clearing matters for cleanup: lists that are skipped or not reached stay null, and
    // Sta11FreeAttributes passes over them.
    std::memset(a, 0, sizeof *a);
    *out = a;
    UCHAR *f = a->Fixed;
    NDIS_STATUS s = Sta11QueryExtStaCapability(port, f);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    bool ndis630 = NdisGetVersion() > MP_NDIS_VERSION_6_20_LAST;
    f[0] = 0x80;
    f[1] = ndis630 ? 3 : 1;
    f[2] = STA_EXTSTA_ATTRIBUTES_SIZE;
    f[3] = 0;
    f[44] = 0;
    f[45] = port->Ic && wlan_device_has_capability(port->Ic, 3) ? 1 : 0;
    f[46] = 1;
    put32(f + 88, ndis630 ? 1 : 0);
    put32(f + 92, ndis630 ? 128 : 0);

    // Each list is built for the BSS type it describes, given to the builder
    // directly: the station's own desired type is never written meanwhile,
    // so a reader on another path cannot see a borrowed value.
    struct STEP {
        PAIR_QUERY Query;
        ULONG List;
    };
    const STEP steps[] = {
        {pairs_for<unicast_pairs, true>, STA_ATTR_INFRA_UNICAST},
        {pairs_for<multicast_pairs, true>, STA_ATTR_INFRA_MULTICAST},
        {pairs_for<mgmt_multicast_pairs, true>, STA_ATTR_INFRA_MGMT},
        {pairs_for<unicast_pairs, false>, STA_ATTR_ADHOC_UNICAST},
        {pairs_for<multicast_pairs, false>, STA_ATTR_ADHOC_MULTICAST},
    };
    // The management list needs both a new enough NDIS and the device capability. Without them its
    // step is skipped, so its pointer stays null and its count 0.
    bool mfp = ndis630 && wyn_hw_get_cap39(port->HwDevice);
    for (const STEP &step : steps) {
        if (step.List == STA_ATTR_INFRA_MGMT) {
            if (!mfp)
                continue;
            put32(f + 96, 1);
        }
        s = StaBuildPairList(port, step.Query, &a->Lists[step.List], &a->Counts[step.List]);
        // Lists built before the failure remain in the record and are released with it.
        if (s != NDIS_STATUS_SUCCESS)
            break;
        // The count is stored twice, in Counts and in the fixed part, at the offset belonging to
        // this list.
        put32(f + STA_ATTR_COUNT_OFFSET[step.List], a->Counts[step.List]);
    }
    return s;
}

// Accepts null as well as a record left incomplete by a failed build.
void Sta11FreeAttributes(MP_PORT *, STA_EXTSTA_ATTRIBUTES *attributes)
{
    if (!attributes)
        return;
    for (UCHAR *list : attributes->Lists)
        if (list)
            ExFreePoolWithTag(list, ATTR_TAG);
    ExFreePoolWithTag(attributes, ATTR_TAG);
}

// ---- Link quality ----------------------------------------------------------------------------------
ULONG StaLinkQualityFromSnr(LONG v)
{
    if (v < -1)
        return 0;
    if (v < 8)
        return static_cast<ULONG>(2 * v + 4);
    if (v < 45)
        return static_cast<ULONG>(2 * v + 10);
    return 100;
}

// The same start, but a steeper middle: 7 gives 18, 8 gives 32, 12 gives 40, 13 gives 46, 39 gives
// 98, and 100 is reached at 40 instead of 45.
ULONG StaLinkQualityFromSnrAlt(LONG v)
{
    if (v < -1)
        return 0;
    if (v < 8)
        return static_cast<ULONG>(2 * v + 4);
    if (v < 13)
        return static_cast<ULONG>(2 * v + 16);
    if (v < 40)
        return static_cast<ULONG>(2 * v + 20);
    return 100;
}

// A port without an adapter uses the first curve. The link quality report and the BSS list both go
// through here, so the two agree for the same input.
ULONG StaLinkQuality(MP_PORT *port, LONG v)
{
    return port->Adapter && port->Adapter->LinkQualityMapB ? StaLinkQualityFromSnrAlt(v) : StaLinkQualityFromSnr(v);
}

// ---- The BSS list -----------------------------------------------------------------------------------
namespace {
constexpr ULONG BSS_ENTRY_HEAD = MP_BSS_ENTRY_SIZE;
constexpr ULONGLONG BSS_MAX_AGE_MS = 75000;
constexpr ULONGLONG HOST_STAMP_SCAN_BIAS = 1000000;

// State carried from entry to entry. Total sums every entry that is young enough, whether or not
// it was written, while Used and Remaining follow the output buffer. Total is 64 bits wide and is
// clamped only when handed back.
struct BSS_WALK {
    MP_PORT *Port;
    UCHAR *Out;
    ULONG Remaining;
    ULONG Used;
    ULONGLONG Total;
    ULONGLONG MaxAge;
    // Read once per walk. Ages in milliseconds are multiplied by 10000 before being subtracted, so
    // an age of 500 takes off 5000000 units.
    ULONGLONG SystemTime; // 100 ns units
    NDIS_STATUS Status;
};

// One DOT11_BSS_ENTRY at e, which has room for its 64 bytes and ieLen; the
// bytes written.
ULONG StaFillBssEntry(MP_PORT *port, ieee80211_scan_entry *se, UCHAR *e, USHORT ieLen, ULONGLONG hostStamp)
{
    MP_BSS_ENTRY v = MpBssEntryOfScanEntry(port, se);
    LONG rssi = static_cast<LONG>(ieee80211_scan_entry_rssi(se)) + sta(port)->Scan.RssiOffset;
    // The quality curve takes the offset-corrected RSSI as it is, whereas the reported RSSI has
    // the hardware's minimum added first.
    v.Rssi = MpBssEntryRssi(rssi + wyn_hw_get_min_rssi(port->HwDevice));
    v.LinkQuality = StaLinkQuality(port, rssi);
    v.HostTimestamp = hostStamp;
    return MpWriteScanBssEntry(e, v, se, ieLen);
}

int StaEnumBssEntryCallback(PVOID arg, ieee80211_scan_entry *se)
{
    auto *w = static_cast<BSS_WALK *>(arg);
    MP_PORT *port = w->Port;
    // Held from reading the element length until the entry is written, so the size that was
    // checked is the size that is copied.
    ieee80211_scan_entry_lock(se);
    ULONG age = wlan_scan_entry_age(se);
    if (age <= w->MaxAge) {
        USHORT ieLen = wlan_scan_entry_ie_len(se);
        ULONG size = BSS_ENTRY_HEAD + ieLen;
        w->Total += size;
        // An entry that does not fit marks the walk as overflowed but still counts in Total, and
        // the callback returns 0 as usual. A later, smaller entry may still be written into the
        // space that is left.
        if (size > w->Remaining) {
            w->Status = NDIS_STATUS_BUFFER_OVERFLOW;
        } else {
            // The second switch stamps every entry with the last scan's
            // start; otherwise the stamp is when the entry was last heard.
            ULONGLONG stamp = sta(port)->Settings.bssTimeFromLastScan
                                  ? wlan_get_last_scan_time(port->Vap) + HOST_STAMP_SCAN_BIAS
                                  : w->SystemTime - ULONGLONG{age} * 10000;
            const ULONG written = StaFillBssEntry(port, se, w->Out + w->Used, ieLen, stamp);
            w->Used += written;
            w->Remaining -= written;
        }
    }
    ieee80211_scan_entry_unlock(se);
    return 0;
}
} // namespace

// entries: the byte array's data area (after its 12-byte head), length bytes.
NDIS_STATUS Sta11EnumerateBSSList(MP_PORT *port, PVOID entries, ULONG length, ULONG *bytesUsed, ULONG *bytesTotal)
{
    *bytesUsed = *bytesTotal = 0;
    if (entries && length)
        std::memset(entries, 0, length);
    if (!port->Vap)
        return NDIS_STATUS_SUCCESS;
    BSS_WALK w{};
    w.Port = port;
    w.Out = static_cast<UCHAR *>(entries);
    // A null buffer has no room, so entries only add to the total and the caller learns the size
    // it needs.
    w.Remaining = entries ? length : 0;
    ULONGLONG lastFull = wlan_get_last_full_scan_time(port->Vap);
    // The allowed age grows with the time since the last full scan. If that was 30 s ago the limit
    // is 105000 ms, so an entry stays listed if it was heard no more than 75 s before that scan.
    w.MaxAge = lastFull == 0 ? BSS_MAX_AGE_MS : OS_GET_UPTIME_MS() - lastFull + BSS_MAX_AGE_MS;
    LARGE_INTEGER now{};
    KeQuerySystemTime(&now);
    w.SystemTime = static_cast<ULONGLONG>(now.QuadPart);
    w.Status = NDIS_STATUS_SUCCESS;
    wlan_scan_table_iterate(port->Vap, StaEnumBssEntryCallback, &w);
    *bytesUsed = w.Used;
    *bytesTotal = w.Total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(w.Total);
    return w.Status;
}

// While the network-list offload waits for a resume, the first flush only
// allows its indication; the next one flushes.
NDIS_STATUS Sta11FlushBSSList(MP_PORT *port)
{
    MP_STA_PORT *s = sta(port);
    if (StaNloArmedForResume(port) && !s->nloIndicationAllowed) {
        s->nloIndicationAllowed = 1;
        return NDIS_STATUS_SUCCESS;
    }
    if (port->Vap)
        wlan_scan_table_flush(port->Vap);
    return NDIS_STATUS_SUCCESS;
}
