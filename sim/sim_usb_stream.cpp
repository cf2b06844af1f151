// The simulated adapter's side of the USB transmit, receive and message-in
// streams.
#include "sim/sim_usb_stream.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include "sim/sim_htc_target.h"

namespace {

// Reads p[0] and p[1] without a length check, so the caller must have both bytes. The ULONG result
// keeps sums such as pos + 4 + len from wrapping at 16 bits.
ULONG le16(const UCHAR *p) { return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8; }

ULONG round4(ULONG n) { return (n + 3) & ~3u; }

std::string text(const char *format, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char t[160];
    std::snprintf(t, sizeof t, format, a, b, c);
    return t;
}

} // namespace

// ---- The framing on its own ------------------------------------------------------------------
bool sim_usb_tx_unpack(const UCHAR *data, ULONG n, std::vector<sim_usb_tx_frame> *frames, std::string *problem)
{
    // Emptied before the first check, so after a failure the list holds records of this transfer
    // alone.
    frames->clear();
    if (!data || n == 0) {
        *problem = "empty transmit transfer";
        return false;
    }
    if (n > SIM_USB_TX_MAX_TRANSFER) {
        *problem = text("transmit transfer of %u bytes", n);
        return false;
    }
    // At the top of each pass pos is a multiple of 4 and below n, so n - pos cannot wrap; the test
    // on next below keeps it so.
    ULONG pos = 0;
    for (;;) {
        if (n - pos < 4) {
            *problem = text("transmit record header cut at %u of %u", pos, n);
            return false;
        }
        ULONG len = le16(data + pos);
        ULONG tag = le16(data + pos + 2);
        if (tag != SIM_USB_TX_TAG) {
            *problem = text("transmit record at %u has tag 0x%04x", pos, tag);
            return false;
        }
        if (len > SIM_USB_TX_MAX_FRAME) {
            *problem = text("transmit frame of %u bytes at %u", len, pos);
            return false;
        }
        // The sum cannot overflow, because n and len were both bounded above.
        if (pos + 4 + len > n) {
            *problem = text("transmit record of %u bytes at %u runs past the %u sent", len, pos, n);
            return false;
        }
        // The transfer number is a placeholder that sim_usb_stream_parse_tx fills in. A record
        // with len 0 is valid and gives an empty frame.
        frames->push_back(sim_usb_tx_frame{0, pos, std::vector<UCHAR>(data + pos + 4, data + pos + 4 + len)});
        ULONG end = pos + 4 + len;
        if (end == n)
            return true;
        // A 5-byte frame at 0 ends at 9 and the next record would start at 12. So n = 9 is
        // accepted, while n = 12 is refused because of the 3 bytes of padding with no record
        // behind them.
        ULONG next = pos + round4(4 + len);
        if (next >= n) {
            // Padding belongs between records only.
            *problem = text("%u bytes after the last transmit record at %u", n - end, pos);
            return false;
        }
        pos = next;
    }
}

// The header has two bytes for length, so it must fit in 16 bits; sim_usb_stream_send_frame checks
// a tighter limit before it calls this.
void sim_usb_rx_append_record(std::vector<UCHAR> *stream, const UCHAR *frame, ULONG length, USHORT tag)
{
    stream->push_back(static_cast<UCHAR>(length));
    stream->push_back(static_cast<UCHAR>(length >> 8));
    stream->push_back(static_cast<UCHAR>(tag));
    stream->push_back(static_cast<UCHAR>(tag >> 8));
    if (length)
        stream->insert(stream->end(), frame, frame + length);
    // The header is 4 bytes, so padding by length alone aligns the record: length 5 adds 3, and
    // the outer modulo makes length 8 add 0 instead of 4. The last record is padded too, so each
    // header starts on a multiple of 4 and is never split between transfers.
    stream->resize(stream->size() + (4 - length % 4) % 4, 0);
}

std::vector<std::vector<UCHAR>> sim_usb_rx_pack(const std::vector<std::vector<UCHAR>> &frames)
{
    std::vector<UCHAR> stream;
    for (const auto &f : frames)
        sim_usb_rx_append_record(&stream, f.data(), static_cast<ULONG>(f.size()));
    std::vector<std::vector<UCHAR>> transfers;
    // The cut ignores record boundaries. Five frames of 3852 bytes make 19280 bytes, sent as 16384
    // and 2896, with the fifth frame split after 956 bytes. No frames give no transfers.
    for (size_t pos = 0; pos < stream.size(); pos += SIM_USB_RX_TRANSFER) {
        size_t n = std::min<size_t>(SIM_USB_RX_TRANSFER, stream.size() - pos);
        transfers.emplace_back(stream.begin() + pos, stream.begin() + pos + n);
    }
    return transfers;
}

// ---- The streams of one device ---------------------------------------------------------------------
struct sim_usb_stream {
    // Not recursive: violation and the public functions take it themselves, so none of them may be
    // called with it held.
    std::mutex lock;
    // Set once at creation and not changed after, so it is read without the lock.
    sim_usb_device *dev = nullptr;
    sim_htc_target *target = nullptr;

    sim_usb_frame_sink tx_sink = nullptr;
    void *tx_sink_ctx = nullptr;
    // Counts malformed transfers too, so it can run ahead of the size of tx_batches.
    ULONG tx_transfers = 0;
    std::vector<sim_usb_tx_frame> tx_frames;
    std::vector<ULONG> tx_batches;
    std::vector<std::string> violations;

    bool rx_batching = false;
    bool rx_packing = true;
    bool logging = true; // frames and receive transfers kept
    // May begin in the middle of a record whose first part already left in a full transfer, so it
    // must not be dropped or reordered.
    std::vector<UCHAR> rx_pending; // records not yet sent
    std::vector<std::vector<UCHAR>> rx_sent;
};

namespace {

void violation(sim_usb_stream *s, const std::string &what)
{
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->violations.push_back(what);
    }
    // Called after the stream's lock is released. The device keeps its own copy, which
    // sim_usb_stream_clear does not remove.
    sim_usb_add_violation(s->dev, what);
}

void tx_hook(void *ctx, const UCHAR *data, ULONG length)
{
    sim_usb_stream_parse_tx(static_cast<sim_usb_stream *>(ctx), data, length);
}

void cmd_hook(void *ctx, const UCHAR *data, ULONG length)
{
    auto *s = static_cast<sim_usb_stream *>(ctx);
    sim_htc_target *t;
    {
        std::lock_guard<std::mutex> g(s->lock);
        // Copied under the lock but used outside it: an answer the target sends from within
        // sim_htc_write comes back through htc_out_sink, which locks the stream again.
        t = s->target;
    }
    if (t)
        sim_htc_write(t, SIM_HTC_PIPE_CMD, data, length);
}

void htc_tx_sink(void *ctx, const UCHAR *frame, ULONG length)
{
    // The context here is the target itself, not the stream, as sim_usb_stream_connect_htc stores
    // it.
    sim_htc_write(static_cast<sim_htc_target *>(ctx), SIM_HTC_PIPE_DATA_OUT, frame, length);
}

void htc_out_sink(void *ctx, UCHAR pipe, const UCHAR *data, ULONG length)
{
    auto *s = static_cast<sim_usb_stream *>(ctx);
    if (pipe == SIM_HTC_PIPE_DATA_IN)
        sim_usb_stream_send_frame(s, data, length);
    else if (pipe == SIM_HTC_PIPE_MSG_IN)
        sim_usb_stream_send_message(s, data, length);
    else
        violation(s, text("the target sent on pipe %u, which does not lead to the host", pipe));
}

// Queues every full transfer, and with flush the rest as well; the caller
// holds the stream's lock, so transfers go out in the order they were cut.
void send_pending_locked(sim_usb_stream *s, bool flush)
{
    // With 20000 bytes pending, one transfer of 16384 goes out and 3616 bytes stay; with flush,
    // those go out as a second transfer.
    size_t pos = 0;
    while (s->rx_pending.size() - pos >= SIM_USB_RX_TRANSFER ||
           (flush && pos < s->rx_pending.size())) {
        size_t n = std::min<size_t>(SIM_USB_RX_TRANSFER, s->rx_pending.size() - pos);
        const UCHAR *block = s->rx_pending.data() + pos;
        // Kept as cut here, before the device may join the block to one still waiting.
        if (s->logging)
            s->rx_sent.emplace_back(block, block + n);
        // While batching, each block keeps its own transfer, so a test sees the boundaries it set
        // up.
        if (s->rx_packing && !s->rx_batching)
            sim_usb_queue_in_packed(s->dev, SIM_USB_EP_RX, block, static_cast<ULONG>(n), SIM_USB_RX_TRANSFER);
        else
            sim_usb_queue_in(s->dev, SIM_USB_EP_RX, block, static_cast<ULONG>(n));
        pos += n;
    }
    // Erased once after the loop, because block points into this buffer.
    s->rx_pending.erase(s->rx_pending.begin(), s->rx_pending.begin() + pos);
}

} // namespace

sim_usb_stream *sim_usb_stream_create(sim_usb_device *dev)
{
    auto *s = new sim_usb_stream();
    s->dev = dev;
    // The hook holds a bare pointer to the stream, and destroy uses dev again, so the device must
    // outlive the stream.
    sim_usb_set_out_hook(dev, SIM_USB_EP_TX, tx_hook, s);
    return s;
}

void sim_usb_stream_destroy(sim_usb_stream *s)
{
    if (!s)
        return;
    // The hooks and the target's sink are detached before the delete, since each was given s as
    // its context. A connected target must therefore still exist here.
    sim_usb_set_out_hook(s->dev, SIM_USB_EP_TX, nullptr, nullptr);
    if (s->target) {
        sim_usb_set_out_hook(s->dev, SIM_USB_EP_CMD, nullptr, nullptr);
        sim_htc_set_sink(s->target, nullptr, nullptr);
    }
    delete s;
}

void sim_usb_stream_set_tx_sink(sim_usb_stream *s, sim_usb_frame_sink sink, void *ctx)
{
    std::lock_guard<std::mutex> g(s->lock);
    s->tx_sink = sink;
    s->tx_sink_ctx = ctx;
}

void sim_usb_stream_parse_tx(sim_usb_stream *s, const UCHAR *data, ULONG length)
{
    std::vector<sim_usb_tx_frame> frames;
    std::string problem;
    bool ok = sim_usb_tx_unpack(data, length, &frames, &problem);
    sim_usb_frame_sink sink;
    void *sink_ctx;
    ULONG index;
    {
        std::lock_guard<std::mutex> g(s->lock);
        // Numbered even when malformed, so the violation text and later frames agree on the
        // position in the stream.
        index = s->tx_transfers++;
        if (ok) {
            for (auto &f : frames)
                f.transfer = index;
            if (s->logging)
                s->tx_frames.insert(s->tx_frames.end(), frames.begin(), frames.end());
            s->tx_batches.push_back(static_cast<ULONG>(frames.size()));
        }
        sink = s->tx_sink;
        sink_ctx = s->tx_sink_ctx;
    }
    // Handled after the locked block because violation takes the lock itself.
    if (!ok) {
        violation(s, text("transfer %u: ", index) + problem);
        return;
    }
    if (sink)
        for (const auto &f : frames)
            sink(sink_ctx, f.data.data(), static_cast<ULONG>(f.data.size()));
}

std::vector<sim_usb_tx_frame> sim_usb_stream_tx_frames(sim_usb_stream *s)
{
    std::lock_guard<std::mutex> g(s->lock);
    return s->tx_frames;
}

std::vector<ULONG> sim_usb_stream_tx_batches(sim_usb_stream *s)
{
    std::lock_guard<std::mutex> g(s->lock);
    return s->tx_batches;
}

std::vector<std::string> sim_usb_stream_violations(sim_usb_stream *s)
{
    std::lock_guard<std::mutex> g(s->lock);
    return s->violations;
}

void sim_usb_stream_clear(sim_usb_stream *s)
{
    std::lock_guard<std::mutex> g(s->lock);
    // Numbering restarts at 0. Pending receive records, sinks and mode switches stay as they are.
    s->tx_transfers = 0;
    s->tx_frames.clear();
    s->tx_batches.clear();
    s->violations.clear();
    s->rx_sent.clear();
}

void sim_usb_stream_set_rx_batching(sim_usb_stream *s, bool on)
{
    std::lock_guard<std::mutex> g(s->lock);
    // Switching batching off sends nothing by itself; pending records leave with the next frame or
    // flush.
    s->rx_batching = on;
}

void sim_usb_stream_set_logging(sim_usb_stream *s, bool on)
{
    std::lock_guard<std::mutex> g(s->lock);
    s->logging = on;
}

void sim_usb_stream_set_rx_packing(sim_usb_stream *s, bool on)
{
    std::lock_guard<std::mutex> g(s->lock);
    s->rx_packing = on;
}

void sim_usb_stream_send_frame(sim_usb_stream *s, const UCHAR *frame, ULONG length)
{
    // Checked before locking, since violation locks too. A null frame is accepted with length 0
    // and becomes a record that is only a header.
    if (length > SIM_USB_RX_MAX_FRAME || (length && !frame)) {
        violation(s, text("a receive frame of %u bytes cannot be sent", length));
        return;
    }
    std::lock_guard<std::mutex> g(s->lock);
    sim_usb_rx_append_record(&s->rx_pending, frame, length);
    send_pending_locked(s, !s->rx_batching);
}

void sim_usb_stream_flush_rx(sim_usb_stream *s)
{
    std::lock_guard<std::mutex> g(s->lock);
    send_pending_locked(s, true);
}

std::vector<std::vector<UCHAR>> sim_usb_stream_rx_transfers(sim_usb_stream *s)
{
    std::lock_guard<std::mutex> g(s->lock);
    return s->rx_sent;
}

void sim_usb_stream_send_message(sim_usb_stream *s, const UCHAR *msg, ULONG length)
{
    if (length == 0 || length > SIM_USB_MSG_MAX || !msg) {
        violation(s, text("a target message of %u bytes cannot be sent", length));
        return;
    }
    // Needs no stream lock, as it reads only dev, and the message is not kept in rx_sent.
    sim_usb_queue_in(s->dev, SIM_USB_EP_MSG_IN, msg, length);
}

void sim_usb_stream_connect_htc(sim_usb_stream *s, sim_htc_target *t)
{
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->target = t;
        // Replaces a sink set earlier; a later sim_usb_stream_set_tx_sink would in turn cut the
        // target off from transmit frames.
        s->tx_sink = htc_tx_sink;
        s->tx_sink_ctx = t;
    }
    // Installed after target is stored, so the first command already finds it.
    sim_usb_set_out_hook(s->dev, SIM_USB_EP_CMD, cmd_hook, s);
    sim_htc_set_sink(t, htc_out_sink, s);
}
