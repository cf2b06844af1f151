// The PAL context, the HCI command table and its handlers.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "umac/pal/pal.h"

int g_pal_debug_level = 0;
// One bit per module, numbered as in the prefix table of pal_dbg: the value 8 enables module 3,
// "DBG_PAL: ", alone.
ULONG g_pal_debug_modules = 0;

void pal_dbg(int module, const char *format, ...)
{
    static const char *const prefix[] = {"DBG_GLOBAL: ", "DBG_ERTM: ", "DBG_AMP: ", "DBG_PAL: "};
    // The range check on module must come before the shift and the prefix lookup, both of which
    // use it unchecked.
    if (g_pal_debug_level < 2 || module < 0 || module > 3 || !(g_pal_debug_modules >> module & 1))
        return;
    char text[256];
    va_list ap;
    va_start(ap, format);
    // Longer messages are cut to 255 characters plus the terminator.
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The finished text is passed as an argument, not as the format, so percent signs in it are
    // printed as they are.
    DbgPrint("%s%s", prefix[module], text);
}

// Returns what the slot returns, or 1 if the slot number is out of range or nothing is installed
// there. Callers that need an answer treat 0 as success, so a missing operation looks to them like
// a failed one.
UCHAR pal_os_call(pal_context *ctx, int slot, PVOID arg)
{
    if (!ctx->os_ops || slot < 0 || slot >= PAL_OS_SLOTS || !ctx->os_ops->slot[slot])
        return 1;
    return ctx->os_ops->slot[slot](ctx, arg);
}

namespace {

constexpr UCHAR AMP_STATUS_FULL = 6;
// Bandwidths are in kbit/s, the unit the check in h_create_logical works out from a flow spec.
constexpr ULONG MAX_BANDWIDTH = 30000;
// Held back from guaranteed traffic: of the full 30000, at most 20000 can be guaranteed.
constexpr ULONG GUARANTEED_MARGIN = 10000;
constexpr UCHAR SERVICE_BEST_EFFORT = 1;
constexpr UCHAR SERVICE_GUARANTEED = 2;

// Byte 2 of a command is its parameter length. The parameters start at byte 3, so cmd[3] is the
// first of them in every handler.
UCHAR plen(const UCHAR *cmd) { return cmd[2]; }
USHORT opcode_of(const UCHAR *cmd) { return pal_get_le16(cmd); }

// Handlers of commands that require an exact parameter length answer a
// wrong one with Command Status 0x12.
bool require_len(pal_context *ctx, const UCHAR *cmd, UCHAR n)
{
    // A false result means the reply has already gone out, so the caller must return without
    // sending another.
    if (plen(cmd) == n)
        return true;
    pal_send_cmd_status(ctx, opcode_of(cmd), HCI_ERR_INVALID_PARAMS);
    return false;
}

void cc_status(pal_context *ctx, const UCHAR *cmd, UCHAR status)
{
    pal_send_cmd_complete(ctx, opcode_of(cmd), &status, 1);
}

// The physical link a host command names. The slot with handle 0 holds the
// local AMP ASSOC and is no link of the host's: disconnecting it or writing
// a remote ASSOC into it would leave every later link without a local ASSOC.
pal_phy_link *host_link(pal_context *ctx, UCHAR handle)
{
    pal_phy_link *link = pal_phy_link_find(ctx, handle);
    return link && link != ctx->local_link ? link : nullptr;
}

// The physical link of a handle's low four bits.
pal_phy_link *link_by_low_bits(pal_context *ctx, const UCHAR *cmd, USHORT *handle)
{
    *handle = pal_get_le16(cmd + 3) & 0x0F;
    // The handle is written before the lookup and even if that fails, because the replies echo it.
    // A host value of 0x0013 is looked up, and echoed, as 3.
    return host_link(ctx, static_cast<UCHAR>(*handle));
}

// The low byte of a logical handle is the handle of its physical link: 0x0105 is searched for on
// physical link 5. A low byte of 0 finds nothing, since host_link hides the local slot.
pal_logical_link *logical_by_handle(pal_context *ctx, USHORT handle)
{
    pal_phy_link *link = host_link(ctx, static_cast<UCHAR>(handle & 0xFF));
    return link ? pal_logical_link_find(link, handle) : nullptr;
}

// The no-op gets no reply at all.
void h_nop(pal_context *, const UCHAR *, ULONG) {}

// Shared by the create and accept commands, which differ in the initiator flag and in the event
// given to the state machine. The checks that can refuse the command come before the allocation,
// so a refused command leaves no slot in use.
void create_or_accept(pal_context *ctx, const UCHAR *cmd, bool initiator)
{
    const UCHAR handle = cmd[3], keyLen = cmd[4];
    if (ctx->amp_info[PAL_AI_AMP_STATUS] == 0) {
        pal_send_cmd_status(ctx, opcode_of(cmd), HCI_ERR_CMD_DISALLOWED);
        return;
    }
    // This uses the plain lookup rather than host_link, so that handle 0 is refused as taken while
    // the local ASSOC occupies it.
    if (pal_phy_link_find(ctx, handle)) {
        pal_send_cmd_status(ctx, opcode_of(cmd), HCI_ERR_CONN_EXISTS);
        return;
    }
    // The dedicated AMP key is the 32-byte PMK of the handshake.
    if (keyLen > PAL_KEY_MAX) {
        pal_send_cmd_status(ctx, opcode_of(cmd), HCI_ERR_INVALID_PARAMS);
        return;
    }
    pal_phy_link *link = pal_phy_link_alloc(ctx, handle);
    if (!link) {
        pal_send_cmd_status(ctx, opcode_of(cmd), HCI_ERR_CONN_LIMIT);
        return;
    }
    link->initiator = initiator ? 1 : 0;
    link->key_len = keyLen;
    link->key_type = cmd[5];
    // The check against PAL_KEY_MAX above is what bounds this copy, as keyLen comes straight from
    // the host.
    std::memcpy(link->key, cmd + 6, keyLen);
    // The status goes out before the state machine runs, so that the host sees its command
    // accepted before any event the new link causes.
    pal_send_cmd_status(ctx, opcode_of(cmd), HCI_SUCCESS);
    pal_phy_link_event(link, initiator ? PAL_EV_CREATE : PAL_EV_ACCEPT, nullptr, 0);
}

void h_create_phy(pal_context *ctx, const UCHAR *cmd, ULONG) { create_or_accept(ctx, cmd, true); }
void h_accept_phy(pal_context *ctx, const UCHAR *cmd, ULONG) { create_or_accept(ctx, cmd, false); }

void h_disconnect_phy(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    pal_phy_link *link = host_link(ctx, cmd[3]);
    if (!link) {
        pal_send_cmd_status(ctx, opcode_of(cmd), HCI_ERR_UNKNOWN_CONN_ID);
        return;
    }
    // As with link creation, the status must precede whatever the teardown sends.
    pal_send_cmd_status(ctx, opcode_of(cmd), HCI_SUCCESS);
    pal_phy_link_event(link, PAL_EV_DISCONNECT, nullptr, 0);
}

// Serves both the create and the accept command. The logical link is complete as soon as it is
// allocated, so the completion event follows the status at once, with no wait for the peer.
void h_create_logical(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    const USHORT op = opcode_of(cmd);
    pal_phy_link *link = host_link(ctx, cmd[3]);
    if (!link) {
        pal_send_cmd_status(ctx, op, HCI_ERR_UNKNOWN_CONN_ID);
        return;
    }
    // Logical links can be added only while the physical link is connected.
    if (link->super_state != PAL_SS_CONNECTED) {
        pal_send_cmd_status(ctx, op, HCI_ERR_CMD_DISALLOWED);
        return;
    }
    pal_flow_spec tx, rx;
    // The two flow specs are 16 bytes each, at bytes 4 to 19 and 20 to 35 of the command, after
    // the physical link handle.
    pal_flow_spec_parse(cmd + 4, &tx);
    pal_flow_spec_parse(cmd + 20, &rx);
    // Only a guaranteed transmit spec is measured against the bandwidth limit; the receive spec is
    // not.
    if (tx.service_type == SERVICE_GUARANTEED) {
        const ULONG maxGuaranteed = pal_get_le32(ctx->amp_info + PAL_AI_MAX_GUARANTEED_BW);
        bool rejected;
        // An inter-arrival time of 0xFFFFFFFF means unspecified and passes. Otherwise the rate is
        // bytes times 8000 over microseconds, in kbit/s: 1500 bytes every 1000 us need 12000 and
        // pass a limit of 20000, while the same SDU every 500 us needs 24000 and is rejected. Zero
        // is handled apart to avoid dividing by it.
        if (tx.sdu_inter_arrival == 0xFFFFFFFFu)
            rejected = false;
        else if (tx.sdu_inter_arrival == 0)
            rejected = tx.max_sdu != 0; // SDUs back to back: no bandwidth is enough
        else
            rejected = static_cast<ULONGLONG>(tx.max_sdu) * 8000u / tx.sdu_inter_arrival > maxGuaranteed;
        if (rejected) {
            pal_send_cmd_status(ctx, op, HCI_ERR_QOS_REJECTED);
            return;
        }
    }
    // Best effort in one direction and guaranteed in the other cannot be combined. Other service
    // types are not compared.
    if ((tx.service_type == SERVICE_BEST_EFFORT && rx.service_type == SERVICE_GUARANTEED) ||
        (tx.service_type == SERVICE_GUARANTEED && rx.service_type == SERVICE_BEST_EFFORT)) {
        pal_send_cmd_status(ctx, op, HCI_ERR_QOS_REJECTED);
        return;
    }
    const USHORT handle = pal_logical_link_alloc(link, &tx, &rx);
    // Handle 0 is the allocator's sign of failure, which is also why loops over the logical links
    // take a zero handle for a free entry.
    if (!handle) {
        pal_send_cmd_status(ctx, op, HCI_ERR_CONN_LIMIT);
        return;
    }
    pal_send_cmd_status(ctx, op, HCI_SUCCESS);
    // The transmit spec's id goes back to the host so that it can match the completion to its
    // request.
    pal_send_logical_link_complete(ctx, HCI_SUCCESS, handle, link->handle, tx.id);
}

void h_disconnect_logical(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    const USHORT handle = pal_get_le16(cmd + 3);
    pal_phy_link *link = host_link(ctx, static_cast<UCHAR>(handle & 0xFF));
    if (!link || !pal_logical_link_find(link, handle)) {
        pal_send_cmd_status(ctx, opcode_of(cmd), HCI_ERR_UNKNOWN_CONN_ID);
        return;
    }
    // The handle is copied out before the link is freed, so the event below does not read a
    // released entry.
    const USHORT found = pal_logical_link_find(link, handle)->handle;
    pal_logical_link_free(link, found);
    pal_send_cmd_status(ctx, opcode_of(cmd), HCI_SUCCESS);
    pal_send_disconn_logical_link_complete(ctx, HCI_SUCCESS, found, HCI_ERR_LOCAL_HOST);
}

// Logical links are completed within the create command itself, so there is no pending one to
// cancel. The answer is therefore that the link exists, if a connected physical link has one with
// this id, or that it is unknown.
void h_logical_link_cancel(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    if (!require_len(ctx, cmd, 2))
        return;
    const UCHAR phy = cmd[3], id = cmd[4];
    UCHAR status = HCI_ERR_UNKNOWN_CONN_ID;
    pal_phy_link *link = host_link(ctx, phy);
    if (link && link->super_state == PAL_SS_CONNECTED)
        for (const pal_logical_link &ll : link->logical)
            if (ll.handle && ll.tx_spec.id == id)
                status = HCI_ERR_CONN_EXISTS;
    const UCHAR ret[3] = {status, phy, id};
    pal_send_cmd_complete(ctx, opcode_of(cmd), ret, sizeof ret);
}

void h_flow_spec_modify(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    pal_send_cmd_status(ctx, opcode_of(cmd), HCI_SUCCESS);
    pal_send_flow_spec_modify_complete(ctx, HCI_SUCCESS, pal_get_le16(cmd + 3));
}

void h_set_event_mask(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    if (!require_len(ctx, cmd, 8))
        return;
    // One handler serves both mask commands: opcode 0x0C01 sets page 0 and 0x0C63 page 1. The mask
    // arrives in little-endian order, so the low half comes first.
    pal_set_event_mask(ctx, opcode_of(cmd) == 0x0C01 ? 0 : 1, pal_get_le32(cmd + 3), pal_get_le32(cmd + 7));
    cc_status(ctx, cmd, HCI_SUCCESS);
}

// Disconnects the active links and replies at once if none is left in teardown. Otherwise
// reset_pending stays set and no reply is sent from here; the end of the teardown has to complete
// the reset.
void h_reset(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    if (!require_len(ctx, cmd, 0))
        return;
    for (pal_phy_link &l : ctx->links) {
        // A slot whose two states are both 0 has nothing to tear down, so it does not hold up the
        // reset.
        if (!l.in_use || (l.super_state == 0 && l.sub_state == 0))
            continue;
        pal_phy_link_event(&l, PAL_EV_DISCONNECT, nullptr, 0);
        ctx->reset_pending = 1;
    }
    // Links that ended at once leave no teardown to complete the reset.
    bool waiting = false;
    // The states are read again in a second pass because the disconnect event may have changed
    // them during the first.
    for (pal_phy_link &l : ctx->links)
        if (l.in_use && (l.super_state != 0 || l.sub_state != 0))
            waiting = true;
    if (ctx->reset_pending && !waiting)
        ctx->reset_pending = 0;
    if (!ctx->reset_pending)
        cc_status(ctx, cmd, HCI_SUCCESS);
}

// Replies with a success status followed by the value in little-endian order.
void reply_u16(pal_context *ctx, const UCHAR *cmd, USHORT value)
{
    UCHAR ret[3] = {HCI_SUCCESS};
    pal_put_le16(ret + 1, value);
    pal_send_cmd_complete(ctx, opcode_of(cmd), ret, sizeof ret);
}

void h_read_conn_accept(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    if (require_len(ctx, cmd, 0))
        reply_u16(ctx, cmd, ctx->conn_accept_timeout);
}

void h_write_conn_accept(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    if (!require_len(ctx, cmd, 2))
        return;
    ctx->conn_accept_timeout = pal_get_le16(cmd + 3);
    cc_status(ctx, cmd, HCI_SUCCESS);
}

void h_read_ll_accept(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    if (require_len(ctx, cmd, 0))
        reply_u16(ctx, cmd, ctx->ll_accept_timeout);
}

void h_write_ll_accept(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    if (!require_len(ctx, cmd, 2))
        return;
    ctx->ll_accept_timeout = pal_get_le16(cmd + 3);
    cc_status(ctx, cmd, HCI_SUCCESS);
}

// Packet type 0 starts a real flush, which ends later through pal_send_enhanced_flush_complete.
// For other types nothing is flushed and the completion is sent right after the status.
void h_enhanced_flush(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    if (!require_len(ctx, cmd, 3))
        return;
    const USHORT handle = pal_get_le16(cmd + 3);
    if (!logical_by_handle(ctx, handle)) {
        pal_send_cmd_status(ctx, opcode_of(cmd), HCI_ERR_INVALID_PARAMS);
        return;
    }
    if (cmd[5] != 0) {
        pal_send_cmd_status(ctx, opcode_of(cmd), HCI_SUCCESS);
        pal_send_enhanced_flush_complete(ctx, handle);
        return;
    }
    // The handle is recorded before the queue is drained, so code that the drain runs can already
    // see which flush is pending.
    ctx->flush_handle = handle;
    pal_msgq_drain(ctx);
    // The status is sent before the timer starts, so a completion driven by the timer cannot
    // overtake it.
    pal_send_cmd_status(ctx, opcode_of(cmd), HCI_SUCCESS);
    pal_flush_timer_start(ctx);
}

void h_read_lsup_timeout(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    USHORT handle;
    pal_phy_link *link = link_by_low_bits(ctx, cmd, &handle);
    // An unknown link is still answered with Command Complete, carrying the error status, the
    // handle and a timeout of 0.
    UCHAR ret[5] = {link ? HCI_SUCCESS : HCI_ERR_UNKNOWN_CONN_ID};
    pal_put_le16(ret + 1, handle);
    pal_put_le16(ret + 3, link ? link->lsup_timeout : 0);
    pal_send_cmd_complete(ctx, opcode_of(cmd), ret, sizeof ret);
}

void h_write_lsup_timeout(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    USHORT handle;
    pal_phy_link *link = link_by_low_bits(ctx, cmd, &handle);
    if (link)
        link->lsup_timeout = pal_get_le16(cmd + 5);
    UCHAR ret[3] = {link ? HCI_SUCCESS : HCI_ERR_UNKNOWN_CONN_ID};
    pal_put_le16(ret + 1, handle);
    pal_send_cmd_complete(ctx, opcode_of(cmd), ret, sizeof ret);
}

void h_read_location(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    if (!require_len(ctx, cmd, 0))
        return;
    UCHAR ret[6] = {HCI_SUCCESS};
    std::memcpy(ret + 1, ctx->location, 5);
    pal_send_cmd_complete(ctx, opcode_of(cmd), ret, sizeof ret);
}

void h_write_location(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    if (!require_len(ctx, cmd, 5))
        return;
    // The five bytes are stored as one block without being interpreted, and h_read_location
    // returns them unchanged.
    std::memcpy(ctx->location, cmd + 3, 5);
    cc_status(ctx, cmd, HCI_SUCCESS);
}

void h_read_flow_mode(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    const UCHAR ret[2] = {HCI_SUCCESS, ctx->flow_control_mode};
    pal_send_cmd_complete(ctx, opcode_of(cmd), ret, sizeof ret);
}

void h_write_flow_mode(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    // Modes 0 and 1 exist. A wrong mode is refused through Command Complete with an error status,
    // not through Command Status as a wrong length is elsewhere.
    if (cmd[3] > 1) {
        cc_status(ctx, cmd, HCI_ERR_INVALID_PARAMS);
        return;
    }
    ctx->flow_control_mode = cmd[3];
    cc_status(ctx, cmd, HCI_SUCCESS);
}

void h_write_be_flush(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    if (!require_len(ctx, cmd, 6))
        return;
    pal_logical_link *ll = logical_by_handle(ctx, pal_get_le16(cmd + 3));
    if (!ll) {
        pal_send_cmd_status(ctx, opcode_of(cmd), HCI_ERR_INVALID_PARAMS);
        return;
    }
    // The timeout belongs to the single logical link named, and h_read_be_flush returns it from
    // there.
    ll->be_flush_timeout = pal_get_le32(cmd + 5);
    cc_status(ctx, cmd, HCI_SUCCESS);
}

void h_read_be_flush(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    pal_logical_link *ll = logical_by_handle(ctx, pal_get_le16(cmd + 3));
    if (!ll) {
        pal_send_cmd_status(ctx, opcode_of(cmd), HCI_ERR_INVALID_PARAMS);
        return;
    }
    UCHAR ret[5] = {HCI_SUCCESS};
    pal_put_le32(ret + 1, ll->be_flush_timeout);
    pal_send_cmd_complete(ctx, opcode_of(cmd), ret, sizeof ret);
}

void h_short_range_mode(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    if (!require_len(ctx, cmd, 2))
        return;
    pal_phy_link *link = host_link(ctx, cmd[3]);
    if (!link) {
        pal_send_cmd_status(ctx, opcode_of(cmd), HCI_ERR_INVALID_PARAMS);
        return;
    }
    pal_send_cmd_status(ctx, opcode_of(cmd), HCI_SUCCESS);
    // The mode must be stored before the OS call, which gets the link as its argument and can read
    // the new mode from it.
    link->short_range_mode = cmd[4];
    pal_os_call(ctx, PAL_OS_SLOT_SHORT_RANGE, link);
    pal_send_short_range_mode_change(ctx, HCI_SUCCESS, link->handle, link->short_range_mode);
}

void h_read_local_version(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    if (!require_len(ctx, cmd, 0))
        return;
    // The nine bytes are status, HCI version, HCI revision, PAL version, company id and PAL
    // subversion, with the revision, company id and subversion two bytes wide. pal_amp_info_init
    // sets the values.
    UCHAR ret[9] = {HCI_SUCCESS, ctx->hci_version};
    pal_put_le16(ret + 2, ctx->hci_revision);
    ret[4] = ctx->pal_version;
    pal_put_le16(ret + 5, ctx->company_id);
    pal_put_le16(ret + 7, ctx->pal_subversion);
    pal_send_cmd_complete(ctx, opcode_of(cmd), ret, sizeof ret);
}

// Supported-commands bits: the octet and bit of every command the PAL
// serves besides the no-op and this query itself.
struct cmd_bit {
    UCHAR octet;
    UCHAR mask;
};
// The 34 rows are the 36 entries of pal_hci_cmd_table less the two exceptions above. A command
// added to that table needs its bit here as well, and both array sizes must grow.
const cmd_bit supported_cmds[34] = {
    {5, 0x40},  {5, 0x80},  {7, 0x04},  {7, 0x08},  {11, 0x01}, {11, 0x02}, {14, 0x08},
    {15, 0x04}, {15, 0x08}, {15, 0x10}, {15, 0x20}, {19, 0x40}, {21, 0x01}, {21, 0x02},
    {21, 0x04}, {21, 0x08}, {21, 0x10}, {21, 0x20}, {21, 0x40}, {21, 0x80}, {22, 0x01},
    {22, 0x02}, {22, 0x04}, {22, 0x08}, {22, 0x10}, {22, 0x20}, {22, 0x40}, {22, 0x80},
    {23, 0x01}, {23, 0x02}, {23, 0x04}, {24, 0x04}, {24, 0x08}, {24, 0x10},
};

void h_read_supported_cmds(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    if (!require_len(ctx, cmd, 0))
        return;
    UCHAR ret[65] = {HCI_SUCCESS};
    // Octets shift by one because ret[0] is the status. Rows can share an octet, so the masks are
    // merged: {5, 0x40} and {5, 0x80} together make ret[6] 0xC0.
    for (const cmd_bit &b : supported_cmds)
        ret[1 + b.octet] |= b.mask;
    pal_send_cmd_complete(ctx, opcode_of(cmd), ret, sizeof ret);
}

void h_read_data_block_size(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    if (!require_len(ctx, cmd, 0))
        return;
    UCHAR ret[7] = {HCI_SUCCESS};
    // The largest packet and the block size are both 1492, so a packet fits in one block. The 66
    // blocks must agree with the total in pal_send_num_completed_data_blocks.
    pal_put_le16(ret + 1, 1492);
    pal_put_le16(ret + 3, 1492);
    pal_put_le16(ret + 5, 66);
    pal_send_cmd_complete(ctx, opcode_of(cmd), ret, sizeof ret);
}

void h_read_failed_contact(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    const USHORT handle = pal_get_le16(cmd + 3);
    pal_logical_link *ll = logical_by_handle(ctx, handle);
    UCHAR ret[5] = {ll ? HCI_SUCCESS : HCI_ERR_UNKNOWN_CONN_ID};
    // The full 16-bit handle is echoed here, not the low four bits used by the supervision timeout
    // commands.
    pal_put_le16(ret + 1, handle);
    pal_put_le16(ret + 3, ll ? ll->failed_contact : 0);
    pal_send_cmd_complete(ctx, opcode_of(cmd), ret, sizeof ret);
}

void h_reset_failed_contact(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    const USHORT handle = pal_get_le16(cmd + 3);
    pal_logical_link *ll = logical_by_handle(ctx, handle);
    if (ll)
        ll->failed_contact = 0;
    UCHAR ret[3] = {ll ? HCI_SUCCESS : HCI_ERR_UNKNOWN_CONN_ID};
    pal_put_le16(ret + 1, handle);
    pal_send_cmd_complete(ctx, opcode_of(cmd), ret, sizeof ret);
}

void h_read_link_quality(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    USHORT handle;
    pal_phy_link *link = link_by_low_bits(ctx, cmd, &handle);
    UCHAR ret[4] = {HCI_SUCCESS};
    pal_put_le16(ret + 1, handle);
    // The quality is not measured: it is 0xBB once the link has a selected channel, and 0 before
    // that or when no link is found.
    ret[3] = link && link->sel_channel ? 0xBB : 0;
    pal_send_cmd_complete(ctx, opcode_of(cmd), ret, sizeof ret);
}

void h_read_rssi(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    USHORT handle;
    pal_phy_link *link = link_by_low_bits(ctx, cmd, &handle);
    UCHAR ret[4] = {link ? HCI_SUCCESS : HCI_ERR_UNKNOWN_CONN_ID};
    pal_put_le16(ret + 1, handle);
    ret[3] = 20;
    pal_send_cmd_complete(ctx, opcode_of(cmd), ret, sizeof ret);
}

void h_read_amp_info(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    // The block is sent exactly as stored, status byte included, so pal_amp_info_init has to write
    // its fields in reply order and in little-endian form.
    if (require_len(ctx, cmd, 0))
        pal_send_cmd_complete(ctx, opcode_of(cmd), ctx->amp_info, sizeof ctx->amp_info);
}

// Handle 0 reads the stored local ASSOC; another handle gets a reply built for that link, anew for
// each fragment requested. Failures still return four bytes, with a remaining length of 0.
void h_read_local_assoc(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    const UCHAR handle = cmd[3];
    const USHORT soFar = pal_get_le16(cmd + 4);
    UCHAR built[PAL_ASSOC_MAX];
    const UCHAR *assoc = nullptr;
    ULONG length = 0;
    if (handle == 0) {
        // This runs before the local ASSOC is read, so that anything the OS side updates in it is
        // already part of the reply.
        pal_os_call(ctx, PAL_OS_SLOT_CHANNEL_LIST, nullptr);
        if (ctx->local_link) {
            assoc = ctx->local_link->assoc;
            length = ctx->local_link->assoc_len;
        }
    } else if (pal_phy_link *link = pal_phy_link_find(ctx, handle)) {
        length = pal_assoc_build_link_reply(ctx, link, built, sizeof built);
        assoc = built;
    }
    UCHAR ret[4 + PAL_ASSOC_FRAGMENT_MAX] = {HCI_SUCCESS, handle};
    ULONG n = 0;
    if (!assoc) {
        ret[0] = HCI_ERR_UNKNOWN_CONN_ID;
    } else if (soFar > length) {
        ret[0] = HCI_ERR_INVALID_PARAMS;
    } else {
        // An event carries at most 248 ASSOC bytes: a longer ASSOC is read
        // in fragments from the offset the host has reached.
        const ULONG remaining = length - soFar;
        // The remaining length counts this fragment too. For a 250-byte ASSOC, offset 0 reports
        // 250 and returns 248 bytes; offset 248 then reports 2 and returns the last 2.
        n = remaining < PAL_ASSOC_FRAGMENT_MAX ? remaining : PAL_ASSOC_FRAGMENT_MAX;
        pal_put_le16(ret + 2, static_cast<USHORT>(remaining));
        std::memcpy(ret + 4, assoc + soFar, n);
    }
    // The largest reply is 4 + 248 = 252 bytes, exactly what pal_send_cmd_complete can take, so
    // the fragment size cannot grow.
    pal_send_cmd_complete(ctx, opcode_of(cmd), ret, 4 + n);
}

// Stores one fragment of the peer's ASSOC at the offset the host gives and starts the state
// machine once the last one is in. The command holds the handle, the offset and the remaining
// length, five bytes in all, and then the fragment from byte 8 on.
void h_write_remote_assoc(pal_context *ctx, const UCHAR *cmd, ULONG)
{
    const UCHAR handle = cmd[3];
    const ULONG soFar = pal_get_le16(cmd + 4), remaining = pal_get_le16(cmd + 6);
    UCHAR ret[2] = {HCI_SUCCESS, handle};
    pal_phy_link *link = host_link(ctx, handle);
    bool complete = false;
    if (!link) {
        ret[0] = HCI_ERR_UNKNOWN_CONN_ID;
    } else {
        // The fragment is what the command really carries, and it must lie
        // inside the ASSOC buffer together with everything still to come.
        const ULONG carried = plen(cmd) >= 5 ? plen(cmd) - 5u : 0;
        ULONG n = remaining < PAL_ASSOC_FRAGMENT_MAX ? remaining : PAL_ASSOC_FRAGMENT_MAX;
        if (n > carried)
            n = carried;
        // Both values are 16 bits wide held in a ULONG, so their sum cannot wrap.
        if (remaining > PAL_ASSOC_MAX || plen(cmd) < 5 || soFar + remaining > PAL_ASSOC_MAX) {
            ret[0] = HCI_ERR_INVALID_PARAMS;
        } else if (link->super_state != PAL_SS_IDLE || link->sub_state != PAL_SUB_WAIT_ASSOC) {
            // Only a link waiting for its remote ASSOC takes one: a later
            // write would move the peer's address under a running link.
            ret[0] = HCI_ERR_CMD_DISALLOWED;
        } else {
            std::memcpy(link->assoc + soFar, cmd + 8, n);
            // Offset plus remaining is the full length on each fragment: for 300 bytes sent as 248
            // and 52 it is 0 + 300, then 248 + 52. The first fragment ends at 248, short of 300,
            // and the second reaches it, which makes the ASSOC complete.
            link->assoc_len = static_cast<USHORT>(soFar + remaining);
            // TLV type 1 is the peer's MAC address: one type byte, a two-byte length that must be
            // 6, then the address. The search is repeated for each fragment, so a fragment after
            // which it finds no address is refused.
            const UCHAR *mac = pal_assoc_find_tlv(link->assoc, 1, link->assoc_len);
            if (!mac || pal_get_le16(mac + 1) != 6) {
                ret[0] = HCI_ERR_INVALID_PARAMS;
            } else {
                // This points into the link's ASSOC buffer and is no copy, so it is valid only
                // while that buffer is left alone.
                link->remote_addr = mac + 3;
                // Channels are chosen once the last fragment is in.
                complete = soFar + n == link->assoc_len;
            }
        }
    }
    // The command is answered before the state machine runs, so the host gets this reply ahead of
    // any event the link sends.
    pal_send_cmd_complete(ctx, opcode_of(cmd), ret, sizeof ret);
    if (complete)
        pal_phy_link_event(link, PAL_EV_REMOTE_ASSOC, nullptr, 0);
}

} // namespace

// An opcode is the group in the upper six bits and the command in the lower ten: 0x0C03 is group
// 3, command 3. The lookup is a linear search, so the rows can be in any order, but a repeated
// opcode would hide the later row.
const pal_hci_cmd_entry pal_hci_cmd_table[36] = {
    {0x0000, h_nop, "hci_nop"},
    {0x0435, h_create_phy, "HCI_Create_Physical_Link"},
    {0x0436, h_accept_phy, "HCI_Accept_Physical_Link_Req"},
    {0x0437, h_disconnect_phy, "HCI_Disconnect_Physical_Link"},
    {0x0438, h_create_logical, "HCI_Create_Logical_Link"},
    {0x0439, h_create_logical, "HCI_Accept_Logical_Link"},
    {0x043A, h_disconnect_logical, "HCI_Disconnect_Logical_Link"},
    {0x043B, h_logical_link_cancel, "HCI_Logical_Link_Cancel"},
    {0x043C, h_flow_spec_modify, "HCI_Flow_Spec_Modify"},
    {0x0C01, h_set_event_mask, "HCI_Set_Event_Mask"},
    {0x0C03, h_reset, "HCI_Reset_Pal"},
    {0x0C15, h_read_conn_accept, "HCI_Read_Conn_Accept_Timeout"},
    {0x0C16, h_write_conn_accept, "HCI_Write_Conn_Accept_Timeout"},
    {0x0C61, h_read_ll_accept, "HCI_Read_Logical_Link_Accept_Timeout"},
    {0x0C62, h_write_ll_accept, "HCI_Write_Logical_Link_Accept_Timeout"},
    {0x0C5F, h_enhanced_flush, "HCI_Enhanced_Flush"},
    {0x0C36, h_read_lsup_timeout, "HCI_Read_Link_Supervision_Timeout"},
    {0x0C37, h_write_lsup_timeout, "HCI_Write_Link_Supervision_Timeout"},
    {0x0C64, h_read_location, "HCI_Read_Location_Data"},
    {0x0C65, h_write_location, "HCI_Write_Location_Data"},
    {0x0C63, h_set_event_mask, "HCI_Set_Event_Mask_Page_2"},
    {0x0C66, h_read_flow_mode, "HCI_Read_Flow_Control_Mode"},
    {0x0C67, h_write_flow_mode, "HCI_Write_Flow_Control_Mode"},
    {0x0C6A, h_write_be_flush, "HCI_Write_BE_Flush_Timeout"},
    {0x0C69, h_read_be_flush, "HCI_Read_BE_Flush_Timeout"},
    {0x0C6B, h_short_range_mode, "HCI_Short_Range_Mode"},
    {0x1001, h_read_local_version, "HCI_Read_Local_Ver_Info"},
    {0x1002, h_read_supported_cmds, "HCI_Read_Local_Supported_Cmds"},
    {0x100A, h_read_data_block_size, "HCI_Read_Data_Block_Size"},
    {0x1401, h_read_failed_contact, "HCI_Read_Failed_Contact_Counter"},
    {0x1402, h_reset_failed_contact, "HCI_Reset_Failed_Contact_Counter"},
    {0x1403, h_read_link_quality, "HCI_Read_Link_Quality"},
    {0x1405, h_read_rssi, "HCI_Read_RSSI"},
    {0x1409, h_read_amp_info, "HCI_Read_Local_AMP_Info"},
    {0x140A, h_read_local_assoc, "HCI_Read_Local_AMP_ASSOC"},
    {0x140B, h_write_remote_assoc, "HCI_Write_Remote_AMP_ASSOC"},
};

const pal_hci_cmd_entry *pal_hci_cmd_lookup(USHORT opcode)
{
    for (const pal_hci_cmd_entry &e : pal_hci_cmd_table)
        if (e.opcode == opcode)
            return &e;
    return nullptr;
}

// Returns 2 if there is no complete three-byte header, which gets no reply, 1 for an unknown
// opcode, and 0 otherwise. A 0 does not mean success: a refused command also returns it, and the
// outcome reaches the host as an event.
int pal_hci_dispatch(pal_context *ctx, const UCHAR *cmd, ULONG length)
{
    if (!cmd || length < 3)
        return 2;
    const USHORT opcode = pal_get_le16(cmd);
    const pal_hci_cmd_entry *e = pal_hci_cmd_lookup(opcode);
    if (!e) {
        pal_send_cmd_status(ctx, opcode, HCI_ERR_UNKNOWN_COMMAND);
        return 1;
    }
    // Handlers read their parameters from a copy padded with zeros to the
    // largest command, so that none reads past what arrived.
    UCHAR buf[PAL_HCI_CMD_MAX] = {};
    std::memcpy(buf, cmd, length < sizeof buf ? length : sizeof buf);
    // The declared length must have arrived in full: with cmd[2] equal to 5, a 7-byte command is
    // refused because it needs 8. Bytes beyond the declared length are tolerated.
    if (3u + cmd[2] > length) {
        pal_send_cmd_status(ctx, opcode, HCI_ERR_INVALID_PARAMS);
        return 0;
    }
    if (e->handler)
        e->handler(ctx, buf, 0);
    return 0;
}

// ---- Attach and port-up ---------------------------------------------------------------------
UCHAR pal_attach(pal_context *ctx, PVOID driverObject)
{
    // A port id other than 0 means the context is already attached; it must not be set up again,
    // as the steps below wipe its links.
    if (ctx->amp_port_id != 0)
        return 3;
    ctx->seq = 1;
    std::memset(static_cast<void *>(ctx->links), 0, sizeof ctx->links);
    // The pointer led into the array just cleared; pal_amp_info_init sets it again when it finds
    // or allocates the slot.
    ctx->local_link = nullptr;
    if (pal_timer_list_init(ctx) != 0)
        return 3;
    // The OS operations must be in place before the pal_os_call lines below, which would otherwise
    // do nothing and return 1.
    if (UCHAR rc = pal_os_ops_attach(ctx))
        return rc;
    if (pal_msgq_create(ctx) != 0)
        return 1;
    pal_msgq_enable(ctx);
    // The receive and transmit-complete handlers are registered before the port is created, so
    // that they are there when it starts to carry traffic.
    pal_os_call(ctx, PAL_OS_SLOT_RX_HANDLER, reinterpret_cast<PVOID>(&pal_rx_frame));
    pal_os_call(ctx, PAL_OS_SLOT_TXC_HANDLER, reinterpret_cast<PVOID>(&pal_tx_complete));
    pal_os_call(ctx, PAL_OS_SLOT_CREATE_PORT, nullptr);
    // State and AMP status are set before the Bluetooth stack is attached, so a command it issues
    // early already finds them. With an AMP status of 0, link creation would be refused.
    ctx->state = PAL_STATE_ATTACHED;
    ctx->amp_info[PAL_AI_AMP_STATUS] = AMP_STATUS_FULL;
    if (ULONG rc = BtKernAttach(ctx, driverObject, 0)) {
        ctx->stack_link_open = 0;
        return static_cast<UCHAR>(rc);
    }
    ctx->stack_link_open = 1;
    return 0;
}

void pal_amp_info_init(pal_context *ctx)
{
    UCHAR *ai = ctx->amp_info;
    std::memset(ai, 0, sizeof ctx->amp_info);
    ai[PAL_AI_STATUS] = 0;
    ai[PAL_AI_AMP_STATUS] = AMP_STATUS_FULL;
    ULONG total = MAX_BANDWIDTH;
    ULONG answer = 0;
    // The reported speed can lower the default total but not raise it. 25000 gives a total of
    // 25000 and 15000 guaranteed; 8000 gives no guaranteed bandwidth; a failed query leaves 30000
    // and 20000.
    if (pal_os_call(ctx, PAL_OS_SLOT_LINK_SPEED, &answer) == 0 && answer < total)
        total = answer;
    pal_put_le32(ai + PAL_AI_TOTAL_BW, total);
    // The comparison is needed because the values are unsigned, and a total below the margin would
    // wrap to a huge number.
    pal_put_le32(ai + PAL_AI_MAX_GUARANTEED_BW, total > GUARANTEED_MARGIN ? total - GUARANTEED_MARGIN : 0);
    pal_put_le32(ai + PAL_AI_MIN_LATENCY, 100);
    pal_put_le32(ai + PAL_AI_MAX_PDU, 1492);
    ai[PAL_AI_CONTROLLER_TYPE] = 1;
    pal_put_le16(ai + PAL_AI_PAL_CAPS, 1);
    pal_put_le16(ai + PAL_AI_MAX_ASSOC_LEN, 250);
    pal_put_le32(ai + PAL_AI_MAX_FLUSH_TIMEOUT, 100);
    pal_put_le32(ai + PAL_AI_BE_FLUSH_TIMEOUT, 100);

    ctx->hci_version = 5;
    ctx->hci_revision = 1;
    ctx->pal_version = 1;
    ctx->company_id = 0x55FF;
    ctx->pal_subversion = 1;

    ULONG phy = 0;
    // If the query fails, phy_set keeps its earlier value.
    if (pal_os_call(ctx, PAL_OS_SLOT_PHY_TYPES, &phy) == 0)
        ctx->phy_set = phy;

    // These defaults are written again whenever this function runs, replacing what the host set
    // with its write commands.
    ctx->conn_accept_timeout = 0x3E58;
    ctx->ll_accept_timeout = 0x2300;
    ctx->flow_control_mode = 1;
    // With all bits set no event is filtered until the host sends a mask of its own.
    ctx->event_mask[0] = ~0ull;
    ctx->event_mask[1] = ~0ull;

    // The local ASSOC lives in the slot with handle 0; a port that comes up
    // again keeps using it.
    pal_phy_link *local = pal_phy_link_find(ctx, 0);
    if (!local)
        local = pal_phy_link_alloc(ctx, 0);
    ctx->local_link = local;
    // If the link table is full there is no local ASSOC, and reading handle 0 is answered with an
    // unknown connection error.
    if (local) {
        static const UCHAR defaults[6] = {'X', 'X', 'X', 201, 254, 0};
        pal_assoc_build(ctx, local, sizeof defaults, defaults);
    }
}
