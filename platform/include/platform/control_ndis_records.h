// Test and runner view of what the miniport told NDIS through the event log
// and the OID completions. The driver never includes this header.
#pragma once
#include <vector>
#include "platform/control.h"
#include "platform/ndis_errlog.h"
#include "platform/ndis_oid.h"

struct plat_errlog_entry {
    NDIS_HANDLE handle;
    NDIS_ERROR_CODE code;
    std::vector<ULONG> values;
};
std::vector<plat_errlog_entry> plat_errlog_entries();

struct plat_oid_completion {
    NDIS_HANDLE handle;
    NDIS_OID_REQUEST *request;
    NDIS_STATUS status;
};
std::vector<plat_oid_completion> plat_oid_completions();
