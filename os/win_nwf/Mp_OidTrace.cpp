// The OID trace: one debug line per request when the registry asks for it.
// It names the request, never its buffer (keys travel in some of them).
#include <cstring>
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_OidQueryPeers.h"
#include "os/win_nwf/Mp_Registry.h"

namespace {
// Below this level the often-polled OIDs (trace flag 0) are left out.
constexpr ULONG LEVEL_ALL_OIDS = 10;
const char *const KIND_NAMES[] = {"Query", "Method", "Set"};
} // namespace

void MpDbgTraceOid(MP_ADAPTER *adapter, NDIS_OID oid, ULONG kind)
{
    const UCHAR *group = adapter ? MpGetRegistryGroup(adapter, 6) : nullptr;
    if (!group)
        return;
    ULONG level;
    std::memcpy(&level, group + MP_REG6_OID_TRACE, 4);
    if (level == 0)
        return;
    const char *name = MpOidName(oid);
    ULONG flag = name ? MpOidTraceFlag(oid) : 1;
    if (level < LEVEL_ALL_OIDS && flag == 0)
        return;
    const char *kindName = kind < 3 ? KIND_NAMES[kind] : "Request";
    const char *shown = name ? name : "<unknown OID>";
    if (level > 1) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        DbgPrint("MpDbgTraceOid: [%lld] %s %s (0x%08X)\n", static_cast<long long>(now.QuadPart), kindName, shown,
                 static_cast<unsigned>(oid));
    } else {
        DbgPrint("MpDbgTraceOid: %s %s (0x%08X)\n", kindName, shown, static_cast<unsigned>(oid));
    }
}
