// The PAL's 802.11 frames: building and queueing them for the AMP port,
// ACL data both ways, transmit completions, link supervision, activity
// reports and the test link.
#include <cstring>
#include "umac/pal/pal.h"

namespace {

constexpr ULONG MSGQ_TYPE_WORKITEM = 1;
// Consecutive unanswered supervision requests at which lsup_expired reports a timeout instead of
// an interval.
constexpr UCHAR LSUP_MAX_MISSES = 4;
// Size of the ACL header: two bytes of handle and flags, then two bytes of data length, both
// little-endian.
constexpr ULONG ACL_HDR = 4;
constexpr ULONG ACTIVITY_REPORT_LEN = 12;

const UCHAR llc_snap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x19, 0x58};

UCHAR os_call_rec(pal_context *ctx, int slot, pal_send_record *rec) { return pal_os_call(ctx, slot, rec); }

// Frames use the four-address data format: receiver, transmitter, destination, then source at
// offset 24. The receiving side finds its link from the transmitter address at offset 10 and reads
// the low protocol byte at offset 37, so these offsets must match pal_rx_frame.
void write_header(pal_phy_link *link, UCHAR *f, USHORT protocol)
{
    pal_context *ctx = link->owner;
    f[0] = 0x08;
    f[1] = 0x03;
    pal_put_le16(f + 2, 0);
    std::memcpy(f + 4, link->remote_addr, 6);
    std::memcpy(f + 10, ctx->own_addr, 6);
    std::memcpy(f + 16, link->remote_addr, 6);
    // The low four bits of this field are the fragment number, hence the multiplication by 16. The
    // cast keeps 12 bits of sequence number, so 4097 goes out as 1. The increment relies on the
    // frame lock to keep numbers unique.
    pal_put_le16(f + 22, static_cast<USHORT>(ctx->seq * 16));
    ++ctx->seq;
    std::memcpy(f + 24, ctx->own_addr, 6);
    std::memcpy(f + 30, llc_snap, sizeof llc_snap);
    pal_put_be16(f + 36, protocol);
}

// With the frame lock held.
int build_and_queue(pal_phy_link *link, const UCHAR *payload, ULONG length, USHORT protocol, UCHAR priority,
                    ULONG tag)
{
    pal_context *ctx = link->owner;
    // The upper bound keeps payload plus header within the 16-bit length of the send record.
    if (!link->remote_addr || !ctx->msgq.created || length > 0xFFFFu - PAL_FRAME_HDR_LEN)
        return 1;
    pal_send_record rec{ctx, link, tag, nullptr, static_cast<USHORT>(length + PAL_FRAME_HDR_LEN), priority, nullptr};
    if (os_call_rec(ctx, PAL_OS_SLOT_GET_BUFFER, &rec) != 0)
        return 1;
    // The port may hand over a buffer without a data pointer. It cannot be filled, but it still
    // has to be given back.
    if (!rec.data) {
        if (rec.buffer)
            os_call_rec(ctx, PAL_OS_SLOT_RETURN_BUFFER, &rec);
        return 1;
    }
    write_header(link, rec.data, protocol);
    if (length)
        std::memcpy(rec.data + PAL_FRAME_HDR_LEN, payload, length);
    os_call_rec(ctx, PAL_OS_SLOT_KEEP_RECORD, &rec);
    // Once the send succeeds the queue is responsible for the buffer: msgq_handler transmits or
    // returns it, and a drain returns it through msgq_return. Nothing here may touch it after
    // that.
    if (OS_MESGQ_SEND(&ctx->msgq.queue, 0, sizeof rec, &rec) != STATUS_SUCCESS) {
        // A full queue takes nothing more: the buffer goes back to the port.
        os_call_rec(ctx, PAL_OS_SLOT_RETURN_BUFFER, &rec);
        return 1;
    }
    return 0;
}

// Runs for each queued record. With the queue disabled the buffer goes back to the port instead of
// being transmitted, so records queued before a disable do not strand their buffers.
void msgq_handler(PVOID context, USHORT, USHORT length, PVOID data)
{
    auto *ctx = static_cast<pal_context *>(context);
    pal_send_record rec;
    if (length != sizeof rec || !data)
        return;
    // Copying the record out avoids relying on the alignment of the queue's message storage.
    std::memcpy(static_cast<void *>(&rec), data, sizeof rec);
    // Enabled and disabled on the caller's thread while the queue's work item runs.
    const bool enabled = __atomic_load_n(&ctx->msgq.enabled, __ATOMIC_ACQUIRE) != 0;
    os_call_rec(ctx, enabled ? PAL_OS_SLOT_TRANSMIT : PAL_OS_SLOT_RETURN_BUFFER, &rec);
}

// Drain callback. It hands each record's buffer back and never transmits, whatever the enabled
// flag says.
void msgq_return(os_mesg_queue_t *, PVOID context, USHORT, USHORT length, PVOID data)
{
    auto *ctx = static_cast<pal_context *>(context);
    pal_send_record rec;
    if (length != sizeof rec || !data)
        return;
    std::memcpy(static_cast<void *>(&rec), data, sizeof rec);
    os_call_rec(ctx, PAL_OS_SLOT_RETURN_BUFFER, &rec);
}

// The request goes first because it updates lsup_misses, which then selects the event. On a silent
// link the count runs 1, 2, 3 with interval events, and the fourth expiry reports the timeout.
// Recent traffic or a received frame sets the count back to 0.
void lsup_expired(PVOID context)
{
    auto *link = static_cast<pal_phy_link *>(context);
    if (!link->in_use)
        return;
    send_pal_link_supervision_tx(link, PAL_PROTO_LSUP_REQ);
    pal_post_link_event(link, PAL_REC_TIMER,
                        link->lsup_misses < LSUP_MAX_MISSES ? PAL_OS_SUPERVISION_INTERVAL : PAL_OS_SUPERVISION_TIMEOUT,
                        nullptr, 0);
}

// The first byte tells whether the peer's schedule is known, the second how many reports follow.
// {1, 0} passes 0 to the port and a first byte of 0 passes 1; other combinations, such as {1, 2},
// make no port call. The debug event is sent in all these cases.
void activity_received(pal_context *ctx, const UCHAR *p, ULONG length)
{
    if (length < 2)
        return;
    const UCHAR scheduleKnown = p[0];
    if (scheduleKnown == 1 && p[1] == 0)
        pal_os_call(ctx, PAL_OS_SLOT_ACTIVITY, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(0)));
    else if (scheduleKnown == 0)
        pal_os_call(ctx, PAL_OS_SLOT_ACTIVITY, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(1)));
    if (ctx->debug_flags & 0x4) {
        const UCHAR ev[2] = {3, scheduleKnown};
        pal_send_vendor_event(ctx, ev, sizeof ev);
    }
}

} // namespace

// Entry point for callers that do not hold the frame lock. The supervision sender already holds it
// and calls build_and_queue directly. Returns 0 once queued and 1 on failure, including a lock
// that could not be taken.
int create_80211_fr_and_send(pal_phy_link *link, const UCHAR *payload, ULONG length, USHORT protocol,
                             UCHAR priority, ULONG tag)
{
    pal_context *ctx = link->owner;
    if (OS_SYNC_LOCK(&ctx->frame_lock, __func__, __LINE__) != OS_LOCK_HELD)
        return 1;
    const int rc = build_and_queue(link, payload, length, protocol, priority, tag);
    OS_SYNC_UNLOCK(&ctx->frame_lock);
    return rc;
}

int pal_acl_from_host(pal_context *ctx, const UCHAR *packet, ULONG length)
{
    // The data length comes from the host: it must lie inside what was handed over.
    if (!packet || length < ACL_HDR || pal_get_le16(packet + 2) > length - ACL_HDR)
        return HCI_ERR_INVALID_PARAMS;
    ctx->traffic_seen = 1;
    const USHORT hf = pal_get_le16(packet);
    const USHORT handle = hf & 0x0FFF;
    const USHORT dataLength = pal_get_le16(packet + 2);
    // The low byte of a logical handle is the handle of its physical link. For a first field of
    // 0x3101 the logical handle is 0x101, the link is 0x01 and the flag bits are 3.
    pal_phy_link *link = pal_phy_link_find(ctx, static_cast<UCHAR>(handle & 0xFF));
    pal_logical_link *ll = link ? pal_logical_link_find(link, handle) : nullptr;
    if (!ll)
        return HCI_ERR_UNKNOWN_CONN_ID;
    // While a flush is pending for this handle, packets with nonzero boundary bits are dropped and
    // reported as flushed, which counts as success for the caller. A flush_handle of 0 means no
    // flush.
    if (ctx->flush_handle && handle == ctx->flush_handle && (hf >> 12 & 0x3)) {
        pal_send_flush_occurred(ctx, handle);
        return 0;
    }
    UCHAR priority;
    const pal_flow_spec &fs = ll->tx_spec;
    // All ones in a flow spec field means unspecified. A guaranteed flow needs at least one of
    // latency and inter-arrival time: latency unspecified with an inter-arrival of 10000 gets the
    // plain guaranteed priority, while a given latency gets the latency priority. With neither,
    // the packet is refused.
    if (fs.service_type == 1)
        priority = PAL_PRIO_BEST_EFFORT;
    else if (fs.service_type == 2 && !(fs.access_latency == 0xFFFFFFFFu && fs.sdu_inter_arrival == 0xFFFFFFFFu))
        priority = fs.access_latency == 0xFFFFFFFFu ? PAL_PRIO_GUARANTEED : PAL_PRIO_GUARANTEED_LATENCY;
    else
        return HCI_ERR_QOS_UNACCEPTABLE;
    // The tag is the bare logical handle, without PAL_TAG_PAL_FRAME, so pal_tx_complete can tell
    // host data from the PAL's own frames and credit the right handle.
    return create_80211_fr_and_send(link, packet + ACL_HDR, dataLength, PAL_PROTO_ACL, priority, ll->handle);
}

// Returns 0 for an accepted frame, 1 for one too short to hold the header, 2 for an unknown sender
// and 3 when the link is missing or not yet connected. The frame buffer is modified in place.
LONG pal_rx_frame(pal_context *ctx, UCHAR *frame, ULONG length)
{
    if (!frame || length < PAL_FRAME_HDR_LEN)
        return 1;
    UCHAR handle;
    if (!pal_phy_link_handle_by_addr(ctx, frame + 10, &handle))
        return 2;
    pal_phy_link *link = pal_phy_link_find(ctx, handle);
    const UCHAR protocol = frame[37];
    // Data, activity reports and supervision belong to a connected link;
    // only the handshake runs before.
    if (!link || (protocol != PAL_PROTO_SECURITY && link->super_state != PAL_SS_CONNECTED))
        return 3;
    // Any accepted frame proves the peer is alive, not just a supervision reply.
    link->lsup_misses = 0;
    const ULONG dataLength = length - PAL_FRAME_HDR_LEN;
    // The ACL header is written over the last four bytes of the frame header, directly before the
    // payload, which spares a copy. Everything needed from the frame header has to be read before
    // this. Link handle 0x01 becomes 0x3001.
    UCHAR *acl = frame + PAL_FRAME_HDR_LEN - ACL_HDR;
    pal_put_le16(acl, static_cast<USHORT>(handle | 0x3000));
    pal_put_le16(acl + 2, static_cast<USHORT>(dataLength));
    bool counted = true;
    switch (protocol) {
    case PAL_PROTO_ACL:
        if (pal_acl_sink_t sink = pal_get_acl_sink())
            sink(ctx, acl, dataLength + ACL_HDR);
        ctx->traffic_seen = 1;
        break;
    case PAL_PROTO_ACTIVITY: activity_received(ctx, frame + PAL_FRAME_HDR_LEN, dataLength); break;
    case PAL_PROTO_SECURITY:
        pal_eapol_classify(link, frame + PAL_FRAME_HDR_LEN, dataLength);
        // Handshake frames and unknown protocols do not count towards rx_frames, so they cannot
        // trigger the first activity report.
        counted = false;
        break;
    case PAL_PROTO_LSUP_REQ: send_pal_link_supervision_tx(link, PAL_PROTO_LSUP_REPLY); break;
    case PAL_PROTO_LSUP_REPLY: link->lsup_misses = 0; break;
    default: counted = false; break;
    }
    // The first counted frame on a link is answered once with a report of a known schedule and no
    // entries.
    if (counted && ++link->rx_frames == 1)
        pal_send_activity_report(ctx, link, 1, 0, nullptr);
    return 0;
}

// The tag given at queueing time decides the path. Host data returns its credit to the host even
// when transmission failed, since the host would otherwise wait for it; a failure is then reported
// as a flush as well.
void pal_tx_complete(pal_context *ctx, ULONG tag, UCHAR failed)
{
    if (!(tag & PAL_TAG_PAL_FRAME)) {
        const USHORT handle = static_cast<USHORT>(tag & 0x0FFF);
        if (ctx->flow_control_mode == 1)
            pal_send_num_completed_data_blocks(ctx, handle, 1, 1);
        else
            pal_send_num_completed_packets(ctx, handle, 1);
        if (failed) {
            pal_send_flush_occurred(ctx, handle);
            pal_phy_link *link = pal_phy_link_find(ctx, static_cast<UCHAR>(handle & 0xFF));
            if (pal_logical_link *ll = link ? pal_logical_link_find(link, handle) : nullptr)
                ++ll->failed_contact;
        }
        return;
    }
    // No message follows message 4, so its transmit completion is what tells the link that this
    // side's handshake has finished.
    if (tag & PAL_TAG_M4) {
        if (pal_phy_link *link = pal_phy_link_find(ctx, static_cast<UCHAR>(tag & 0xFF)))
            pal_post_link_event(link, PAL_REC_OS_EVENT, PAL_OS_M4_SENT, nullptr, 0);
    }
}

void send_pal_link_supervision_tx(pal_phy_link *link, USHORT protocol)
{
    pal_context *ctx = link->owner;
    if (OS_SYNC_LOCK(&ctx->frame_lock, __func__, __LINE__) != OS_LOCK_HELD)
        return;
    // Recent ACL traffic already shows activity, so the frame is skipped, for requests and replies
    // alike. Clearing the flag means fresh traffic is needed to skip the next one.
    if (ctx->traffic_seen) {
        ctx->traffic_seen = 0;
        link->lsup_misses = 0;
        OS_SYNC_UNLOCK(&ctx->frame_lock);
        return;
    }
    if (!link->remote_addr) {
        OS_SYNC_UNLOCK(&ctx->frame_lock);
        return;
    }
    // Only requests count as misses, and they count before queueing, so a request that could not
    // be queued is a miss too.
    if (protocol == PAL_PROTO_LSUP_REQ)
        ++link->lsup_misses;
    if (ctx->debug_flags & 0x2) {
        const UCHAR ev = protocol == PAL_PROTO_LSUP_REQ ? 1 : 2;
        pal_send_vendor_event(ctx, &ev, 1);
    }
    build_and_queue(link, nullptr, 0, protocol, PAL_PRIO_SUPERVISION, PAL_TAG_PAL_FRAME | PAL_TAG_LSUP | link->handle);
    OS_SYNC_UNLOCK(&ctx->frame_lock);
}

void pal_lsup_timer_start(pal_phy_link *link)
{
    // Dividing first drops any remainder below 10: a timeout of 8000 gives 800, then 4800, then a
    // period of 1600, and 8005 gives the same.
    const ULONG period = static_cast<ULONG>(link->lsup_timeout) / 10 * 6 / 3;
    pal_timer_start(link->owner, period, lsup_expired, link, &link->lsup_timer);
}

void pal_send_activity_report(pal_context *ctx, pal_phy_link *link, UCHAR scheduleKnown, UCHAR numReports,
                              const UCHAR *reports)
{
    // Sized for the largest one-byte report count: 2 + 255 * 12 = 3062 bytes, so the copy below
    // always fits.
    UCHAR payload[2 + 255 * ACTIVITY_REPORT_LEN];
    ULONG n = 2;
    payload[0] = ctx->debug_flags & 0x4 ? 0 : scheduleKnown;
    payload[1] = numReports;
    // Report entries are appended only for schedule values above 1. Two entries make a payload of
    // 2 + 24 = 26 bytes.
    if (scheduleKnown > 1 && reports) {
        std::memcpy(payload + 2, reports, numReports * ACTIVITY_REPORT_LEN);
        n += numReports * ACTIVITY_REPORT_LEN;
    }
    create_80211_fr_and_send(link, payload, n, PAL_PROTO_ACTIVITY, PAL_PRIO_ACTIVITY,
                             PAL_TAG_PAL_FRAME | PAL_TAG_ACTIVITY | link->handle);
}

// ---- The PAL message queue ---------------------------------------------------------------------
int pal_msgq_create(pal_context *ctx)
{
    ctx->msgq.owner = ctx;
    if (!ctx->os_binding)
        return 1;
    if (OS_MESGQ_INIT(ctx->os_binding, &ctx->msgq.queue, sizeof(pal_send_record), PAL_MSGQ_COUNT, msgq_handler,
                      ctx, MSGQ_TYPE_WORKITEM, 0) != STATUS_SUCCESS)
        return 1;
    ctx->msgq.created = 1;
    return 0;
}

// The release stores here and in the disable pair with the acquire load in msgq_handler. Disabling
// does not empty the queue; pal_msgq_drain does that.
void pal_msgq_enable(pal_context *ctx) { __atomic_store_n(&ctx->msgq.enabled, 1, __ATOMIC_RELEASE); }
void pal_msgq_disable(pal_context *ctx) { __atomic_store_n(&ctx->msgq.enabled, 0, __ATOMIC_RELEASE); }

void pal_msgq_drain(pal_context *ctx)
{
    if (ctx->msgq.created)
        OS_MESGQ_DRAIN(&ctx->msgq.queue, msgq_return);
}

void pal_msgq_destroy(pal_context *ctx)
{
    if (!ctx->msgq.created)
        return;
    OS_MESGQ_DESTROY(&ctx->msgq.queue);
    // Clearing the flag makes a second destroy harmless and has build_and_queue refuse new frames.
    ctx->msgq.created = 0;
}

// ---- Test link -------------------------------------------------------------------------------------
USHORT pal_test_link_open(pal_context *ctx, UCHAR handle)
{
    if (handle == 0)
        handle = 1;
    if (pal_phy_link *existing = pal_phy_link_find(ctx, handle))
        return existing->last_logical_handle;
    pal_phy_link *link = pal_phy_link_alloc(ctx, handle);
    if (!link)
        return 0;
    // Setting the connected state directly lets pal_rx_frame accept data on this link.
    link->super_state = PAL_SS_CONNECTED;
    pal_flow_spec fs{};
    fs.id = 1;
    // Service type 1 makes pal_acl_from_host send at best-effort priority.
    fs.service_type = 1;
    const USHORT logical = pal_logical_link_alloc(link, &fs, &fs);
    static const UCHAR defaults[6] = {'X', 'X', 'X', 201, 254, 0};
    pal_assoc_build(ctx, link, sizeof defaults, defaults);
    if (!link->remote_addr)
        return 0;
    link->assoc[3 + 5] = 0xAA;
    return logical;
}
