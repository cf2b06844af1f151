// HCI events: the builders, the host's two event masks and the driver-wide
// sinks through which events and received ACL data leave the PAL.
#include <cstring>
#include "umac/pal/pal.h"

namespace {
// One hook of each kind for the whole driver; the last installer wins.
PVOID volatile g_event_sink;
PVOID volatile g_acl_sink;

// Exchanging null for null changes nothing, so this is an atomic read of the hook.
PVOID read_hook(PVOID volatile *hook) { return InterlockedCompareExchangePointer(hook, nullptr, nullptr); }
} // namespace

// Passing null removes the sink; pal_deliver_event then drops unmasked events but still returns 1
// for them.
void pal_set_event_sink(pal_event_sink_t hook)
{
    InterlockedExchangePointer(&g_event_sink, reinterpret_cast<PVOID>(hook));
}

void pal_set_acl_sink(pal_acl_sink_t hook)
{
    InterlockedExchangePointer(&g_acl_sink, reinterpret_cast<PVOID>(hook));
}

pal_event_sink_t pal_get_event_sink() { return reinterpret_cast<pal_event_sink_t>(read_hook(&g_event_sink)); }
pal_acl_sink_t pal_get_acl_sink() { return reinterpret_cast<pal_acl_sink_t>(read_hook(&g_acl_sink)); }

void pal_set_event_mask(pal_context *ctx, int page, ULONG low, ULONG high)
{
    if (page < 0 || page > 1)
        return;
    // The cast has to come first, because shifting a 32-bit ULONG by 32 is undefined. With high 1
    // and low 2 the mask becomes 0x0000000100000002.
    ctx->event_mask[page] = static_cast<ULONGLONG>(high) << 32 | low;
}

// Returns 0 when the host has masked the event out and 1 otherwise, even if no sink is installed.
int pal_deliver_event(pal_context *ctx, UCHAR *event, ULONG length)
{
    const UCHAR code = event[0];
    // A page covers 64 codes: 0x41 is page 1, bit 1. Codes from 0x80 up give page 2 or 3, for
    // which there is no mask, so they pass unfiltered.
    const int page = code >> 6;
    if (page < 2 && !(ctx->event_mask[page] >> (code % 64) & 1))
        return 0;
    // The hook is read once, so the pointer tested is the pointer called even if another sink is
    // installed in between.
    if (pal_event_sink_t sink = pal_get_event_sink())
        sink(ctx, event, length);
    return 1;
}

// The event is built on this function's stack, so a sink that needs it after returning must copy
// it.
int pal_send_event(pal_context *ctx, UCHAR code, const UCHAR *params, ULONG n)
{
    // The sinks may write a header into the spare bytes in front.
    UCHAR buf[PAL_SINK_HEADROOM + PAL_EVENT_BUF] = {};
    // Testing n against 255 first keeps n + 2 from wrapping: 0xFFFFFFFF + 2 would come out as 1.
    if (n > 255 || n + 2 > PAL_EVENT_BUF)
        return 0; // no HCI event carries more; callers cut their replies first
    UCHAR *ev = buf + PAL_SINK_HEADROOM;
    ev[0] = code;
    ev[1] = static_cast<UCHAR>(n);
    // params may be null when n is 0, and memcpy must not get a null pointer even for zero bytes.
    if (n)
        std::memcpy(ev + 2, params, n);
    return pal_deliver_event(ctx, ev, n + 2);
}

int pal_send_cmd_complete(pal_context *ctx, USHORT opcode, const UCHAR *ret, ULONG n)
{
    UCHAR p[255];
    // The command credit and the opcode take three bytes, which leaves 252 for the return
    // parameters.
    if (n > sizeof p - 3)
        return 0;
    p[0] = 1;
    pal_put_le16(p + 1, opcode);
    if (n)
        std::memcpy(p + 3, ret, n);
    return pal_send_event(ctx, HCI_EV_CMD_COMPLETE, p, n + 3);
}

int pal_send_cmd_status(pal_context *ctx, USHORT opcode, UCHAR status)
{
    // The status comes before the command credit here, whereas Command Complete starts with the
    // credit.
    UCHAR p[4] = {status, 1};
    pal_put_le16(p + 2, opcode);
    return pal_send_event(ctx, HCI_EV_CMD_STATUS, p, sizeof p);
}

int pal_send_flush_occurred(pal_context *ctx, USHORT handle)
{
    UCHAR p[2];
    pal_put_le16(p, handle);
    return pal_send_event(ctx, HCI_EV_FLUSH_OCCURRED, p, sizeof p);
}

int pal_send_num_completed_packets(pal_context *ctx, USHORT handle, USHORT packets)
{
    // The leading 1 is the number of handles reported; one handle and its count follow.
    UCHAR p[5] = {1};
    pal_put_le16(p + 1, handle);
    pal_put_le16(p + 3, packets);
    return pal_send_event(ctx, HCI_EV_NUM_COMPLETED_PACKETS, p, sizeof p);
}

int pal_send_enhanced_flush_complete(pal_context *ctx, USHORT handle)
{
    UCHAR p[2];
    pal_put_le16(p, handle);
    // The pending flush is closed before the event goes out, so a flush that the sink starts from
    // inside the call is not wiped.
    ctx->flush_handle = 0;
    return pal_send_event(ctx, HCI_EV_ENHANCED_FLUSH_COMPLETE, p, sizeof p);
}

int pal_send_phy_link_complete(pal_context *ctx, UCHAR status, UCHAR handle)
{
    const UCHAR p[2] = {status, handle};
    return pal_send_event(ctx, HCI_EV_PHY_LINK_COMPLETE, p, sizeof p);
}

int pal_send_channel_selected(pal_context *ctx, UCHAR handle)
{
    return pal_send_event(ctx, HCI_EV_CHANNEL_SELECTED, &handle, 1);
}

int pal_send_disconn_phy_link_complete(pal_context *ctx, UCHAR status, UCHAR handle, UCHAR reason)
{
    const UCHAR p[3] = {status, handle, reason};
    return pal_send_event(ctx, HCI_EV_DISCONN_PHY_LINK_COMPLETE, p, sizeof p);
}

int pal_send_logical_link_complete(pal_context *ctx, UCHAR status, USHORT handle, UCHAR phy,
                                   UCHAR txFlowSpecId)
{
    UCHAR p[5] = {status};
    pal_put_le16(p + 1, handle);
    p[3] = phy;
    p[4] = txFlowSpecId;
    return pal_send_event(ctx, HCI_EV_LOGICAL_LINK_COMPLETE, p, sizeof p);
}

int pal_send_disconn_logical_link_complete(pal_context *ctx, UCHAR status, USHORT handle, UCHAR reason)
{
    UCHAR p[4] = {status};
    pal_put_le16(p + 1, handle);
    p[3] = reason;
    return pal_send_event(ctx, HCI_EV_DISCONN_LOGICAL_LINK_COMPLETE, p, sizeof p);
}

int pal_send_flow_spec_modify_complete(pal_context *ctx, UCHAR status, USHORT handle)
{
    UCHAR p[3] = {status};
    pal_put_le16(p + 1, handle);
    return pal_send_event(ctx, HCI_EV_FLOW_SPEC_MODIFY_COMPLETE, p, sizeof p);
}

int pal_send_num_completed_data_blocks(pal_context *ctx, USHORT handle, USHORT packets, USHORT blocks)
{
    UCHAR p[9];
    // The total number of data blocks, which must stay equal to the 66 that h_read_data_block_size
    // reports.
    pal_put_le16(p, 66);
    p[2] = 1;
    pal_put_le16(p + 3, handle);
    pal_put_le16(p + 5, packets);
    pal_put_le16(p + 7, blocks);
    return pal_send_event(ctx, HCI_EV_NUM_COMPLETED_DATA_BLOCKS, p, sizeof p);
}

int pal_send_short_range_mode_change(pal_context *ctx, UCHAR status, UCHAR handle, UCHAR mode)
{
    const UCHAR p[3] = {status, handle, mode};
    return pal_send_event(ctx, HCI_EV_SHORT_RANGE_MODE_CHANGE, p, sizeof p);
}

int pal_send_amp_status_change(pal_context *ctx, UCHAR ampStatus)
{
    const UCHAR p[2] = {0, ampStatus};
    return pal_send_event(ctx, HCI_EV_AMP_STATUS_CHANGE, p, sizeof p);
}

int pal_send_vendor_event(pal_context *ctx, const UCHAR *params, ULONG n)
{
    return pal_send_event(ctx, HCI_EV_VENDOR, params, n);
}
