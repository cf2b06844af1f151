// The lower MAC's static operation table and the names of its slots.
#include <cstring>
#include "lmac/wyn_dev.h"

namespace {

#define WYN_OP_NAME(n, f, fn) #fn,
const char *const g_op_names[WYN_DEV_OPS_SLOTS] = {
    WYN_DEV_OPS_LIST(WYN_OP_NAME, WYN_OP_NAME)
};
#undef WYN_OP_NAME

} // namespace

const char *wyn_dev_op_name(int slot)
{
    return slot >= 0 && slot < WYN_DEV_OPS_SLOTS ? g_op_names[slot] : "";
}

const wyn_dev_ops g_wyn_dev_ops = [] {
    wyn_dev_ops ops;
    std::memset(&ops, 0, sizeof ops);
#define WYN_OP_SET(n, f, fn) ops.f = fn;
#define WYN_OP_EMPTY(n, f, fn) ops.f = nullptr;
    WYN_DEV_OPS_LIST(WYN_OP_SET, WYN_OP_EMPTY)
#undef WYN_OP_SET
#undef WYN_OP_EMPTY
    return ops;
}();

