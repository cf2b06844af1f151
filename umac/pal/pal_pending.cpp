// Least form of the PAL's OS shim, which waits for the AMP port: an OS
// table that refuses every request.
#include "umac/pal/pal.h"

namespace {
UCHAR refuse(pal_context *, PVOID) { return 1; }
int g_shim_marker;
} // namespace

UCHAR pal_os_ops_attach(pal_context *ctx)
{
    if (ctx->shim)
        return 0;
    if (ctx->os_ops)
        for (pal_os_op_t &s : ctx->os_ops->slot)
            s = refuse;
    ctx->shim = &g_shim_marker;
    return 0;
}
