// Which HIF pipes each service travels on.
#include "htc/htc/htc.h"

namespace {
struct svc_pipes {
    USHORT svc;
    UCHAR ul;
    UCHAR dl;
};
// Each service has one row; the control service is the one that gets the CMD and MSG pipes, the
// rest share the DATA pair.
constexpr svc_pipes g_map[] = {
    {WMI_CONTROL_SVC, HIF_UL_PIPE_CMD, HIF_DL_PIPE_MSG},   {WMI_BEACON_SVC, HIF_UL_PIPE_DATA, HIF_DL_PIPE_DATA},
    {WMI_CAB_SVC, HIF_UL_PIPE_DATA, HIF_DL_PIPE_DATA},     {WMI_UAPSD_SVC, HIF_UL_PIPE_DATA, HIF_DL_PIPE_DATA},
    {WMI_MGMT_SVC, HIF_UL_PIPE_DATA, HIF_DL_PIPE_DATA},    {WMI_DATA_VO_SVC, HIF_UL_PIPE_DATA, HIF_DL_PIPE_DATA},
    {WMI_DATA_VI_SVC, HIF_UL_PIPE_DATA, HIF_DL_PIPE_DATA}, {WMI_DATA_BE_SVC, HIF_UL_PIPE_DATA, HIF_DL_PIPE_DATA},
    {WMI_DATA_BK_SVC, HIF_UL_PIPE_DATA, HIF_DL_PIPE_DATA},
};

// Scans the table in order and returns a pointer into it; an id without a row is logged and gives
// null, so both callers must test the result.
const svc_pipes *find(USHORT svc)
{
    for (const svc_pipes &m : g_map)
        if (m.svc == svc)
            return &m;
    DbgPrint("Svc %x not supported.\n", svc);
    DbgPrint("Assertion failed! %s:%s %s:%d\n", "0", "htc_svc_pipe_mapping", __FILE__, __LINE__);
    return nullptr;
}
} // namespace

UCHAR MapSvc2ULPipe(USHORT serviceId)
{
    const svc_pipes *m = find(serviceId);
    // A service without a row yields 0, with the log as the sign of the failure.
    return m ? m->ul : 0;
}

UCHAR MapSvc2DLPipe(USHORT serviceId)
{
    const svc_pipes *m = find(serviceId);
    return m ? m->dl : 0;
}
