// The soft AP's part of the native 802.11 attributes: the extensible-AP
// record and its two authentication/cipher pair lists.
#include <cstring>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/include/unaligned.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ke.h"

namespace {
using mp_unaligned::put32;
constexpr ULONG AP_ATTR_TAG = POOL_TAG("WynM");
constexpr ULONG PAIR_SIZE = 8;
constexpr ULONG AP_PAIRS = 3;
constexpr ULONG AUTH_OPEN = 1, AUTH_RSNA_PSK = 7;
constexpr ULONG CIPHER_NONE = 0, CIPHER_TKIP = 2, CIPHER_CCMP = 4;

// The pairs the soft AP offers, unicast and multicast alike: the count
// needed is reported when the room is short.
NDIS_STATUS ap_pairs(UCHAR *out, ULONG room, ULONG *needed)
{
    static const ULONG pairs[AP_PAIRS][2] = {
        {AUTH_OPEN, CIPHER_NONE}, {AUTH_RSNA_PSK, CIPHER_TKIP}, {AUTH_RSNA_PSK, CIPHER_CCMP}};
    *needed = AP_PAIRS;
    if (!out || room < AP_PAIRS)
        return NDIS_STATUS_INVALID_LENGTH;
    for (ULONG i = 0; i < AP_PAIRS; ++i) {
        put32(out + PAIR_SIZE * i, pairs[i][0]);
        put32(out + PAIR_SIZE * i + 4, pairs[i][1]);
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ap_pair_list(UCHAR **list, ULONG *count)
{
    ULONG needed = 0;
    ap_pairs(nullptr, 0, &needed);
    if (needed > 0xFFFFFFFFu / PAIR_SIZE)
        return NDIS_STATUS_INVALID_DATA;
    *list = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, needed * PAIR_SIZE, AP_ATTR_TAG));
    if (!*list)
        return STATUS_INSUFFICIENT_RESOURCES;
    NDIS_STATUS s = ap_pairs(*list, needed, &needed);
    if (s == NDIS_STATUS_SUCCESS)
        *count = needed;
    return s;
}
} // namespace

NDIS_STATUS Ap11BuildAttributes(MP_ADAPTER *adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES *attributes)
{
    auto *a = static_cast<AP_EXTAP_ATTRIBUTES *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(AP_EXTAP_ATTRIBUTES), AP_ATTR_TAG));
    if (!a)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(a, 0, sizeof *a);
    UCHAR *f = a->Fixed;
    f[0] = 0x80; // header: type, revision 1, size 56
    f[1] = 1;
    f[2] = AP_EXTAP_ATTRIBUTES_SIZE;
    put32(f + 4, 4);    // scan SSID list size
    put32(f + 8, 1);    // desired SSID list supported
    put32(f + 12, 4);   // desired SSID list size
    put32(f + 16, 128); // association table size
    put32(f + 20, wyn_hw_max_keys(adapter->HwDevice));
    put32(f + 24, adapter->HwDevice && wyn_hw_has_cipher0(adapter->HwDevice) ? 13 : 0);
    NDIS_STATUS s = ap_pair_list(&a->Lists[0], &a->Counts[0]);
    if (s == NDIS_STATUS_SUCCESS)
        s = ap_pair_list(&a->Lists[1], &a->Counts[1]);
    if (s != NDIS_STATUS_SUCCESS) {
        Ap11FreeAttributes(a);
        return s;
    }
    put32(f + 40, a->Counts[0]);
    put32(f + 48, a->Counts[1]);
    attributes->ExtAPAttributes = a;
    attributes->OpModeCapability |= DOT11_OPERATION_MODE_EXTENSIBLE_AP;
    return NDIS_STATUS_SUCCESS;
}

void Ap11FreeAttributes(AP_EXTAP_ATTRIBUTES *attributes)
{
    if (!attributes)
        return;
    for (UCHAR *list : attributes->Lists)
        if (list)
            ExFreePoolWithTag(list, AP_ATTR_TAG);
    ExFreePoolWithTag(attributes, AP_ATTR_TAG);
}
