// Bus addresses of host memory the device reads and writes by DMA. A
// mapping hands out a 32-bit address with the same offset inside its 4 KB
// page as the host address, so page-crossing rules hold for both; the
// simulated device turns addresses back into host memory.
#pragma once
#include "platform/types.h"

// 0 when no address space is left.
ULONG plat_bus_map(const void *va, ULONG length);
void plat_bus_unmap(ULONG addr);
// The host address of [addr, addr + length), or null when the range is not
// inside one mapping.
void *plat_bus_to_va(ULONG addr, ULONG length);
// Mappings held (tests: everything mapped was unmapped).
size_t plat_bus_mappings();
