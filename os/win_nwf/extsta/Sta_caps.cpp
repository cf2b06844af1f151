// What the station tells the operating system about itself: its capability
// counts, the authentication/cipher pairs the hardware allows, the data-rate
// mapping, the attributes record, and the BSS list.
#include <cstring>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_vap.h"

namespace {
constexpr ULONG ATTR_TAG = POOL_TAG("RtlS");
constexpr ULONG LIST_HEAD = 12;
constexpr ULONG PAIR_SIZE = 8;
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

HW_CIPHERS hw_ciphers(MP_PORT *port)
{
    wyn_hw_device *dev = port->HwDevice;
    return {wyn_hw_has_cipher0(dev) != 0, wyn_hw_has_cipher4(dev) != 0, wyn_hw_has_cipher2(dev) != 0,
            wyn_hw_has_cipher6(dev) != 0};
}

MP_STA_PORT *sta(MP_PORT *port) { return reinterpret_cast<MP_STA_PORT *>(port); }
bool infra(MP_PORT *port) { return sta(port)->Settings.desiredBssType != STA_BSS_TYPE_INDEPENDENT; }

void unicast_pairs(MP_PORT *port, PAIRS *p)
{
    HW_CIPHERS hw = hw_ciphers(port);
    bool inf = infra(port);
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
        p->add(AUTH_RSNA_PSK, CIPHER_CCMP);
    }
    if (hw.Vendor)
        p->add(AUTH_VENDOR2, CIPHER_VENDOR3);
}

void multicast_pairs(MP_PORT *port, PAIRS *p)
{
    HW_CIPHERS hw = hw_ciphers(port);
    bool inf = infra(port);
    p->add(AUTH_OPEN, CIPHER_NONE);
    if (hw.Wep) {
        for (ULONG cipher : {CIPHER_WEP40, CIPHER_WEP104}) {
            p->add(AUTH_OPEN, cipher);
            if (inf)
                p->add(AUTH_SHARED, cipher);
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

void mgmt_multicast_pairs(MP_PORT *, PAIRS *p)
{
    for (ULONG auth : {AUTH_WPA, AUTH_WPA_PSK, AUTH_RSNA, AUTH_RSNA_PSK})
        p->add(auth, CIPHER_BIP);
}

void put32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }

// A DOT11_AUTH_CIPHER_PAIR_LIST: the total always, the pairs when they fit.
NDIS_STATUS answer_pairs(const PAIRS &p, UCHAR *list, ULONG length)
{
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
} // namespace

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
    unicast_pairs(port, &p);
    return answer_pairs(p, list, length);
}

NDIS_STATUS Sta11QuerySupportedMulticastAlgorithmPairs(MP_PORT *port, UCHAR *list, ULONG length)
{
    PAIRS p{};
    multicast_pairs(port, &p);
    return answer_pairs(p, list, length);
}

NDIS_STATUS Sta11QueryMgmtMulticastAlgorithmPairs(MP_PORT *port, UCHAR *list, ULONG length)
{
    PAIRS p{};
    mgmt_multicast_pairs(port, &p);
    return answer_pairs(p, list, length);
}

NDIS_STATUS StaBuildPairList(MP_PORT *port, PAIR_QUERY query, UCHAR **list, ULONG *count)
{
    *list = nullptr;
    *count = 0;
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
    std::memmove(buffer, buffer + LIST_HEAD, PAIR_SIZE * total);
    *list = buffer;
    *count = total;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11QueryDataRateMappingTable(MP_PORT *, UCHAR *table, ULONG length)
{
    static const USHORT RATES[RATE_MAPPING_COUNT] = {2, 4, 6, 9, 11, 12, 18, 22, 24, 36, 44, 48, 54, 66, 72, 96, 108};
    put32(table + 4, RATE_MAPPING_COUNT);
    if (length < 8 + 4 * RATE_MAPPING_COUNT)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    for (ULONG i = 0; i < RATE_MAPPING_COUNT; ++i) {
        UCHAR *e = table + 8 + 4 * i;
        e[0] = static_cast<UCHAR>(RATES[i]);
        e[1] = 0;
        std::memcpy(e + 2, &RATES[i], 2);
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11BuildAttributes(MP_PORT *port, STA_EXTSTA_ATTRIBUTES **out)
{
    *out = nullptr;
    auto *a = static_cast<STA_EXTSTA_ATTRIBUTES *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(STA_EXTSTA_ATTRIBUTES), ATTR_TAG));
    if (!a)
        return STATUS_INSUFFICIENT_RESOURCES;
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

    // The pair lists depend on the BSS type: each is built for the type it
    // describes and the station's own setting is put back afterwards.
    MP_STA_PORT *s_port = sta(port);
    ULONG kept = s_port->Settings.desiredBssType;
    struct STEP {
        ULONG BssType;
        PAIR_QUERY Query;
        ULONG List;
    };
    const STEP steps[] = {
        {STA_BSS_TYPE_INFRASTRUCTURE, Sta11QuerySupportedUnicastAlgorithmPairs, STA_ATTR_INFRA_UNICAST},
        {STA_BSS_TYPE_INFRASTRUCTURE, Sta11QuerySupportedMulticastAlgorithmPairs, STA_ATTR_INFRA_MULTICAST},
        {STA_BSS_TYPE_INFRASTRUCTURE, Sta11QueryMgmtMulticastAlgorithmPairs, STA_ATTR_INFRA_MGMT},
        {STA_BSS_TYPE_INDEPENDENT, Sta11QuerySupportedUnicastAlgorithmPairs, STA_ATTR_ADHOC_UNICAST},
        {STA_BSS_TYPE_INDEPENDENT, Sta11QuerySupportedMulticastAlgorithmPairs, STA_ATTR_ADHOC_MULTICAST},
    };
    bool mfp = ndis630 && wyn_hw_get_cap39(port->HwDevice);
    for (const STEP &step : steps) {
        if (step.List == STA_ATTR_INFRA_MGMT) {
            if (!mfp)
                continue;
            put32(f + 96, 1);
        }
        s_port->Settings.desiredBssType = step.BssType;
        s = StaBuildPairList(port, step.Query, &a->Lists[step.List], &a->Counts[step.List]);
        if (s != NDIS_STATUS_SUCCESS)
            break;
        put32(f + STA_ATTR_COUNT_OFFSET[step.List], a->Counts[step.List]);
    }
    s_port->Settings.desiredBssType = kept;
    return s;
}

void Sta11FreeAttributes(MP_PORT *, STA_EXTSTA_ATTRIBUTES *attributes)
{
    if (!attributes)
        return;
    for (UCHAR *list : attributes->Lists)
        if (list)
            ExFreePoolWithTag(list, ATTR_TAG);
    ExFreePoolWithTag(attributes, ATTR_TAG);
}

// No scan table is kept yet: the list is empty.
NDIS_STATUS Sta11EnumerateBSSList(MP_PORT *, PVOID entries, ULONG length, ULONG *bytesUsed, ULONG *bytesTotal)
{
    if (entries && length)
        std::memset(entries, 0, length);
    *bytesUsed = *bytesTotal = 0;
    return NDIS_STATUS_SUCCESS;
}
