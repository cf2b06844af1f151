// The event log and OID completions of the stand-in: each call is recorded
// for the tests and the runner.
#include <cstdarg>
#include <mutex>
#include "platform/control_ndis_records.h"

namespace {
std::mutex &g_lock = *new std::mutex;
std::vector<plat_errlog_entry> &g_errlog = *new std::vector<plat_errlog_entry>;
std::vector<plat_oid_completion> &g_oids = *new std::vector<plat_oid_completion>;

// An entry carries at most this many values, as the system's record does.
constexpr ULONG MAX_ERROR_VALUES = 16;

void reset_records()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_errlog.clear();
    g_oids.clear();
}
const bool g_registered = (plat_on_reset(reset_records), true);
} // namespace

void NdisWriteErrorLogEntry(NDIS_HANDLE miniportAdapterHandle, NDIS_ERROR_CODE errorCode,
                            ULONG numberOfErrorValues, ...)
{
    plat_errlog_entry e{miniportAdapterHandle, errorCode, {}};
    ULONG n = numberOfErrorValues < MAX_ERROR_VALUES ? numberOfErrorValues : MAX_ERROR_VALUES;
    va_list ap;
    va_start(ap, numberOfErrorValues);
    for (ULONG i = 0; i < n; ++i)
        e.values.push_back(va_arg(ap, ULONG));
    va_end(ap);
    std::lock_guard<std::mutex> g(g_lock);
    g_errlog.push_back(std::move(e));
}

void NdisMOidRequestComplete(NDIS_HANDLE miniportAdapterHandle, NDIS_OID_REQUEST *request,
                             NDIS_STATUS status)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_oids.push_back(plat_oid_completion{miniportAdapterHandle, request, status});
}

std::vector<plat_errlog_entry> plat_errlog_entries()
{
    std::lock_guard<std::mutex> g(g_lock);
    (void)g_registered;
    return g_errlog;
}

std::vector<plat_oid_completion> plat_oid_completions()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_oids;
}
