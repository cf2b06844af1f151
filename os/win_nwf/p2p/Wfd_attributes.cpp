// The Wi-Fi Direct adapter attributes: the roles NDIS is told of, and the
// device and interface addresses that the MAC creation gives the Wi-Fi
// Direct ports.
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211.h"

namespace {
constexpr ULONG WFD_TAG = POOL_TAG("WynM");
constexpr ULONG DEVICE_PARAM_P2P = 22;
constexpr ULONG WFD_ATTRIBUTES_SIZE = 56;
constexpr ULONG INTERFACE_ADDRESSES = 2;
constexpr ULONG WFD_ROLES = DOT11_OPERATION_MODE_WFD_DEVICE | DOT11_OPERATION_MODE_WFD_GROUP_OWNER |
                            DOT11_OPERATION_MODE_WFD_CLIENT;

void put32(UCHAR *p, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
}

// An address the upper MAC gave: back to it, and no longer the adapter's.
void give_back(MP_ADAPTER *adapter, UCHAR address[6])
{
    static const UCHAR zero[6] = {};
    if (std::memcmp(address, zero, 6) == 0)
        return;
    ULONG words[2] = {};
    std::memcpy(words, address, 6);
    wyn_hw_free_mac_addr(adapter->HwDevice, words);
    std::memset(address, 0, 6);
}

NDIS_STATUS take_address(MP_ADAPTER *adapter, UCHAR out[6])
{
    ULONG words[2] = {};
    NTSTATUS status = wyn_hw_alloc_mac_addr(adapter->HwDevice, words);
    if (status == STATUS_SUCCESS)
        std::memcpy(out, words, 6);
    return status;
}
} // namespace

// DOT11_WFD_ATTRIBUTES with its interface address list right behind it.
// The record's list slot is 32 bits wide, too narrow for an address here,
// so it carries the list's offset from the record.
NDIS_STATUS Wfd11BuildAttributes(MP_ADAPTER *adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES *attributes)
{
    if (!adapter->HwDevice || !wlan_get_device_param(&adapter->HwDevice->ic, DEVICE_PARAM_P2P) ||
        !adapter->Dot11ExtSwitch)
        return NDIS_STATUS_SUCCESS;
    attributes->OpModeCapability |= WFD_ROLES;
    const ULONG size = WFD_ATTRIBUTES_SIZE + 6 * INTERFACE_ADDRESSES;
    auto *r = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(adapter->MiniportAdapterHandle, size, WFD_TAG,
                                                            NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!r)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(r, 0, size);
    r[0] = 0x80; // header: type, revision 1, size 56
    r[1] = 1;
    r[2] = WFD_ATTRIBUTES_SIZE;
    put32(r + 4, 1);  // concurrent group-owner roles
    put32(r + 8, 2);  // concurrent client roles
    put32(r + 12, 2); // WPS versions
    r[16] = 1;        // service discovery
    r[17] = 1;        // client discoverability
    r[18] = 1;        // infrastructure management
    attributes->WFDAttributes = r;

    NDIS_STATUS status = take_address(adapter, adapter->WfdDeviceAddress);
    if (status == NDIS_STATUS_SUCCESS)
        std::memcpy(r + 24, adapter->WfdDeviceAddress, 6);
    UCHAR *list = r + WFD_ATTRIBUTES_SIZE;
    put32(r + 32, INTERFACE_ADDRESSES);
    put32(r + 36, WFD_ATTRIBUTES_SIZE);
    for (ULONG i = 0; i < INTERFACE_ADDRESSES && status == NDIS_STATUS_SUCCESS; ++i) {
        status = take_address(adapter, adapter->RoleAddresses[i]);
        if (status == NDIS_STATUS_SUCCESS)
            std::memcpy(list + 6 * i, adapter->RoleAddresses[i], 6);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        give_back(adapter, adapter->WfdDeviceAddress);
        for (UCHAR *a : adapter->RoleAddresses)
            give_back(adapter, a);
        Wfd11FreeAttributes(adapter, attributes);
        return status;
    }
    // No country or region strings.
    put32(r + 48, 2);   // discovery filter list size
    put32(r + 52, 128); // group-owner client table size
    return NDIS_STATUS_SUCCESS;
}

void Wfd11FreeAttributes(MP_ADAPTER *, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES *attributes)
{
    if (attributes->WFDAttributes)
        qfw_os_mem_free_tracked(attributes->WFDAttributes);
    attributes->WFDAttributes = nullptr;
}
