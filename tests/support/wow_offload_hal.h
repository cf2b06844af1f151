// The simulated offload firmware behind the hardware layer's offload members
// (both families leave them empty): installed for one test, the layer's own
// members given back when the test ends.
#pragma once
#include "hal/wyn_hal.h"
#include "lmac/dev/wyn_wow.h"
#include "sim/sim_wow_offload.h"

// Routes the wake-offload operations of one wyn_hal to a simulated firmware. install() saves the
// whole ops table, publishes this object through the static current(), then overwrites the entries
// with lambdas. Those capture nothing, so they find the firmware through current(), and one
// installation can be live at a time. restore() writes the saved table back, undoing other changes
// made to ops meanwhile; call it while hal and object still exist.
class WowOffloadHal {
public:
    void install(wyn_hal *h, sim_wow_offload *fw)
    {
        hal_ = h;
        fw_ = fw;
        saved_ = h->ops;
        current() = this;
        h->ops.wh_wow_offload_begin = [](wyn_hal *) { sim_wow_offload_begin(current()->fw_); };
        h->ops.wh_wow_offload_end = [](wyn_hal *) { sim_wow_offload_end(current()->fw_); };
        h->ops.wh_wow_offload_params = [](wyn_hal *, const UCHAR *b, ULONG n) {
            sim_wow_offload_block(current()->fw_, b, n);
        };
        h->ops.wh_wow_offload_result = [](wyn_hal *, UCHAR *out, ULONG which) {
            sim_wow_offload_result(current()->fw_, out, which);
        };
        h->ops.wh_wow_keepalive = [](wyn_hal *, ULONG slot, ULONG in_use, ULONG value, ULONG length,
                                     const UCHAR *frame) {
            sim_wow_offload_keepalive(current()->fw_, slot, in_use, value, length, frame);
        };
        h->ops.wh_wow_arp_entry = [](wyn_hal *, ULONG n, const void *e) {
            sim_wow_offload_arp(current()->fw_, n, static_cast<const UCHAR *>(e), sizeof(wyn_wow_arp_entry));
        };
        h->ops.wh_wow_ns_entry = [](wyn_hal *, ULONG n, const void *e) {
            sim_wow_offload_ns(current()->fw_, n, static_cast<const UCHAR *>(e), sizeof(wyn_wow_ns_entry));
        };
        // When the simulator has no group key to give, the first output word becomes 0xFFFFFFFF,
        // which marks no slot.
        h->ops.wh_wow_query_slot = [](wyn_hal *, ULONG *out, PVOID arg) {
            if (!sim_wow_offload_group_key(current()->fw_, out, static_cast<UCHAR *>(arg)))
                *out = 0xFFFFFFFF;
        };
        // The layer's own wake reasons, with the firmware's added.
        h->ops.wh_wow_wake_up = [](wyn_hal *hal, ULONG offload) {
            // Goes through the saved table because the live entry is this lambda, and calling that
            // would recurse without end.
            return current()->saved_.wh_wow_wake_up(hal, offload) | sim_wow_offload_reasons(current()->fw_);
        };
    }
    void restore()
    {
        if (hal_)
            hal_->ops = saved_;
        hal_ = nullptr;
        // An instance that is not the current one must leave the pointer alone, since another
        // installation is using it.
        if (current() == this)
            current() = nullptr;
    }
private:
    static WowOffloadHal *&current()
    {
        static WowOffloadHal *c = nullptr;
        return c;
    }
    wyn_hal *hal_ = nullptr;
    sim_wow_offload *fw_ = nullptr;
    wyn_hal_ops saved_{};
};
