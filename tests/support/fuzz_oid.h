// What the OID fuzz targets share: a fresh adapter brought up on the
// virtual clock for each input, and the check that an answer's counts stay
// inside the request's buffers.
#pragma once
#include "os/win_nwf/Mp_Oids.h"
#include "platform/control.h"
#include "platform/control_ndis_records.h"
#include "support/fuzz_input.h"
#include "tools/wyn-sim/oid_adapter.h"

// An input's requests may leave anything changed (settings, ports, power
// state, keys): each input meets an adapter of its own, so that an input a
// run found does the same when it is replayed alone.
struct fuzz_oid_env {
    wyn_oid_adapter o;
    bool open()
    {
        plat_clock_use_virtual(true);
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        return wyn_oid_adapter_up(&o) == NDIS_STATUS_SUCCESS;
    }
    // The input's adapter up; false (a set-up failure counted, the adapter
    // down again) when it does not come up.
    bool begin()
    {
        if (open())
            return true;
        ++fuzz_setup_failures();
        close();
        return false;
    }
    // Halts the adapter; what the platform recorded of the input goes with it.
    void close()
    {
        wyn_oid_adapter_down(&o);
        plat_ndis_records_trim();
        plat_dbg_clear();
    }
};

inline bool fuzz_oid_short_status(NDIS_STATUS s)
{
    return s == NDIS_STATUS_BUFFER_OVERFLOW || s == NDIS_STATUS_INVALID_LENGTH || s == NDIS_STATUS_BUFFER_TOO_SHORT;
}

// The request's counts against its buffers; false on a breach. Bytes needed
// may pass the buffer only with a short-buffer status.
inline bool fuzz_oid_counts_fit(const NDIS_OID_REQUEST &r, NDIS_STATUS status)
{
    ULONG done, needed, limit, inputLimit = 0;
    switch (r.RequestType) {
    case NdisRequestSetInformation:
        done = r.DATA.SET_INFORMATION.BytesRead;
        needed = r.DATA.SET_INFORMATION.BytesNeeded;
        limit = r.DATA.SET_INFORMATION.InformationBufferLength;
        break;
    case NdisRequestMethod:
        done = r.DATA.METHOD_INFORMATION.BytesWritten;
        needed = r.DATA.METHOD_INFORMATION.BytesNeeded;
        limit = r.DATA.METHOD_INFORMATION.OutputBufferLength;
        inputLimit = r.DATA.METHOD_INFORMATION.InputBufferLength;
        if (r.DATA.METHOD_INFORMATION.BytesRead > inputLimit)
            return false;
        break;
    default:
        done = r.DATA.QUERY_INFORMATION.BytesWritten;
        needed = r.DATA.QUERY_INFORMATION.BytesNeeded;
        limit = r.DATA.QUERY_INFORMATION.InformationBufferLength;
        break;
    }
    if (done > limit)
        return false;
    ULONG room = limit > inputLimit ? limit : inputLimit;
    return needed <= room || fuzz_oid_short_status(status);
}
