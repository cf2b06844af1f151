#include "os/win_nwf/Mp_Registry.h"
#include <cstddef>
#include <cstring>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/include/osdep.h"

namespace {
const ULONG kGroupPosition[MP_REG_GROUP_COUNT] = {
    offsetof(MP_REG_INFO, Group0), offsetof(MP_REG_INFO, Group1), offsetof(MP_REG_INFO, Group2),
    offsetof(MP_REG_INFO, Group3), offsetof(MP_REG_INFO, Group4), offsetof(MP_REG_INFO, Group5),
    offsetof(MP_REG_INFO, Group6),
};
} // namespace

NTSTATUS MpAllocateRegistryBlock(NDIS_HANDLE ndisHandle, MP_REG_INFO **block)
{
    auto *b = static_cast<MP_REG_INFO *>(qfw_os_mem_alloc_tracked(
        ndisHandle, sizeof(MP_REG_INFO), POOL_TAG("WynM"), 16, "Mp_Registry.cpp", __LINE__, 0));
    if (!b)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(b, 0, sizeof *b);
    *block = b;
    return STATUS_SUCCESS;
}

void MpFreeRegistryBlock(MP_REG_INFO *block) { qfw_os_mem_free_tracked(block); }

UCHAR *MpGetRegistryGroup(MP_ADAPTER *adapter, ULONG group)
{
    if (!adapter || !adapter->RegInfo || group >= MP_REG_GROUP_COUNT)
        return nullptr;
    return reinterpret_cast<UCHAR *>(adapter->RegInfo) + kGroupPosition[group];
}
