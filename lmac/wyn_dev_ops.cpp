// The lower MAC's static operation table. A slot whose operation is not
// built yet holds a function that names the slot in the debugger output and
// fails, so that no caller ever calls through an empty slot.
#include <cstring>
#include "lmac/wyn_dev.h"
#include "platform/ke.h"

namespace {

#define WYN_OP_NAME(n, f, fn) #fn,
const char *const g_op_names[WYN_DEV_OPS_SLOTS] = {
    WYN_DEV_OPS_LIST(WYN_OP_NAME, WYN_OP_NAME, WYN_OP_NAME)
};
#undef WYN_OP_NAME

template <int N> int wyn_dev_op_unbuilt(wyn_softc *)
{
    DbgPrint("%s: wyn_dev_ops slot %d (%s) is not built\n", __func__, N, g_op_names[N]);
    return static_cast<int>(STATUS_UNSUCCESSFUL);
}

} // namespace

const char *wyn_dev_op_name(int slot)
{
    return slot >= 0 && slot < WYN_DEV_OPS_SLOTS ? g_op_names[slot] : "";
}

const wyn_dev_ops g_wyn_dev_ops = [] {
    wyn_dev_ops ops;
    std::memset(&ops, 0, sizeof ops);
#define WYN_OP_SET(n, f, fn) ops.f = fn;
#define WYN_OP_UNBUILT(n, f, fn) ops.f = wyn_dev_op_unbuilt<n>;
#define WYN_OP_EMPTY(n, f, fn) ops.f = nullptr;
    WYN_DEV_OPS_LIST(WYN_OP_SET, WYN_OP_UNBUILT, WYN_OP_EMPTY)
#undef WYN_OP_SET
#undef WYN_OP_UNBUILT
#undef WYN_OP_EMPTY
    return ops;
}();

