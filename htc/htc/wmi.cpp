// WMI commands, responses and the event ring.
#include "htc/htc/wmi.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include "htc/htc/htc_wire.h"
#include "htc/qfw/winvista/nbuf/qfw_nbuf.h"
#include "os/win_nwf/htc_usb/Mp_UsbRxStream.h"
#include "os/win_nwf/include/osdep.h"

// The position is the command id, so the rows must stay in the order of the enum in wmi.h: row 24
// is WMI_REG_WRITE_CMDID. A new command needs its row at the same index and a larger
// WMI_CMD_TABLE_SIZE.
const wmi_cmd_entry g_wmi_cmd_table[WMI_CMD_TABLE_SIZE] = {
    {0, "WMI_DUMMY"},
    {0, "WMI_ECHO_CMDID"},
    {0, "WMI_ACCESS_MEMORY_CMDID"},
    {1, "WMI_DISABLE_INTR_CMDID"},
    {1, "WMI_ENABLE_INTR_CMDID"},
    {1, "WMI_RX_LINK_CMDID"},
    {0, "WMI_WYN_INIT_CMDID"},
    {1, "WMI_ABORT_TXQ_CMDID"},
    {1, "WMI_STOP_TX_DMA_CMDID"},
    {1, "WMI_STOP_DMA_RECV_CMDID"},
    {1, "WMI_ABORT_TX_DMA_CMDID"},
    {1, "WMI_DRAIN_TXQ_CMDID"},
    {1, "WMI_DRAIN_TXQ_ALL_CMDID"},
    {1, "WMI_START_RECV_CMDID"},
    {1, "WMI_STOP_RECV_CMDID"},
    {1, "WMI_FLUSH_RECV_CMDID"},
    {0, "WMI_SET_MODE_CMDID"},
    {1, "WMI_RESET_CMDID"},
    {0, "WMI_NODE_CREATE_CMDID"},
    {0, "WMI_NODE_REMOVE_CMDID"},
    {0, "WMI_VAP_REMOVE_CMDID"},
    {0, "WMI_VAP_CREATE_CMDID"},
    {0, "WMI_BEACON_UPDATE_CMDID"},
    {0, "WMI_REG_READ_CMDID"},
    {0, "WMI_REG_WRITE_CMDID"},
    {1, "WMI_RC_STATE_CHANGE_CMDID"},
    {1, "WMI_RC_RATE_UPDATE_CMDID"},
    {0, "WMI_DEBUG_INFO_CMDID"},
    {1, "WMI_HOST_ATTACH"},
    {1, "WMI_TARGET_IC_UPDATE_CMDID"},
    {1, "WMI_TGT_STATS_CMDID"},
    {1, "WMI_TX_AGGR_ENABLE_CMDID"},
    {1, "WMI_TGT_DETACH_CMDID"},
    {1, "WMI_TGT_SET_DESC_TPC"},
    {1, "WMI_BT_COEX_CMDID"},
    {1, "WMI_TX99_START_CMDID"},
    {1, "WMI_TX99_STOP_CMDID"},
    {1, "WMI_NODE_UPDATE_CMDID"},
    {0, "WMI_PS_SET_STATE_CMD"},
    {0, "WMI_ENABLE_BEACON_FILTER_CMD"},
    {1, "WMI_NODE_GETRATE_CMDID"},
    {1, "WMI_TX_RD_CONTROL_CMDID"},
};

namespace {

void evt_lock(wmi_handle *w) { qfw_os_spin_lock(&w->evt_lock); }
void evt_unlock(wmi_handle *w) { qfw_os_spin_unlock(&w->evt_lock); }

// The flag is read and written outside evt_lock by the command, receive and stop paths, hence the
// atomic access; the cast drops the field's volatile.
bool stopped(wmi_handle *w) { return std::atomic_ref<USHORT>(const_cast<USHORT &>(w->stopped)).load() != 0; }
void set_stopped(wmi_handle *w, USHORT v) { std::atomic_ref<USHORT>(const_cast<USHORT &>(w->stopped)).store(v); }

// Endpoint 0 is what the zeroed handle holds before wmi_connect succeeds, so it must fail here
// along with negative ids.
bool valid_endpoint(HTC_ENDPOINT_ID ep) { return ep > 0 && ep < ENDPOINT_MAX; }

void drain_thunk(PVOID data) { wmi_event_drain(static_cast<wmi_handle *>(data)); }

} // namespace

wmi_handle *wmi_attach(wyn_hw_os_block *osBlock, MP_ADAPTER *adapter, wmi_event_callback eventCb,
                       wmi_stop_callback stopCb)
{
    if (!osBlock)
        return nullptr;
    auto *w = static_cast<wmi_handle *>(qfw_os_mem_alloc(osBlock, sizeof(wmi_handle)));
    if (!w)
        return nullptr;
    // The zeroes are the starting state: empty ring, not stopped, no command waiting, no buffered
    // writes, and an endpoint that wmi_cmd refuses.
    std::memset(w, 0, sizeof *w);
    w->os_block = osBlock;
    w->adapter = adapter;
    qfw_os_spinlock_init(&w->evt_lock);
    qfw_os_mutex_init(&w->cmd_mutex);
    qfw_os_init_waitq(&w->resp_event);
    w->event_cb = eventCb;
    w->stop_cb = stopCb;
    qfw_os_defer_call(osBlock, &w->drain_call, drain_thunk, w);
    return w;
}

int wmi_connect(HtcTarget *htc, wmi_handle *wmi, HTC_ENDPOINT_ID *epId)
{
    if (!wmi)
        return -1;
    HTC_SERVICE_CONNECT_REQ req{};
    req.ServiceID = WMI_CONTROL_SVC;
    req.Context = wmi;
    req.TxComplete = wmi_tx_complete;
    req.Recv = WmiCtrl_EpRecv;
    wmi->htc = htc;
    HTC_ENDPOINT_ID ep = -1;
    int rc = HTCConnectService(htc, &req, &ep);
    if (rc == 0) {
        // The endpoint is stored only on success; after a failed first connect it stays 0 and
        // wmi_cmd returns WMI_CMD_NO_ENDPOINT.
        wmi->ep_id = ep;
        if (epId)
            *epId = ep;
    }
    return rc;
}

int wmi_cmd_issue(wmi_handle *wmi, wbuf *buffer, USHORT id, ULONG)
{
    // Takes 4 of the 12 bytes of headroom wmi_cmd reserved, which leaves 8 in front for the HTC
    // layer.
    UCHAR *h = qfw_nbuf_push_head(buffer, WMI_HDR_LENGTH);
    if (!h) {
        DbgPrint("[%s %d] Failed to send WMI cmd.\n", __func__, __LINE__);
        wbuf_free(buffer);
        return -1;
    }
    // The expected number must be in place before the send, because the response can arrive on the
    // receive path before HTCSendPkt returns. The counter is 16 bits wide and wraps from 65535 to
    // 0.
    evt_lock(wmi);
    USHORT seq = ++wmi->seq;
    wmi->resp_seq = seq;
    evt_unlock(wmi);
    htc_put_be16(h, id);
    htc_put_be16(h + 2, seq);
    int rc = HTCSendPkt(wmi->htc, nullptr, buffer, wmi->ep_id);
    if (rc != 0)
        DbgPrint("[%s %d] Failed to send WMI cmd.\n", __func__, __LINE__);
    return rc;
}

int wmi_cmd(wmi_handle *wmi, USHORT id, const UCHAR *data, ULONG length, UCHAR *respBuf,
            ULONG respLength, ULONG, ULONG *respGot)
{
    if (respGot)
        *respGot = 0;
    if (!wmi) {
        DbgPrint("WMI handle is NULL!");
        return WMI_CMD_NO_HANDLE;
    }
    if (!valid_endpoint(wmi->ep_id)) {
        DbgPrint("WMI endpoint ID is invalid!");
        return WMI_CMD_NO_ENDPOINT;
    }
    // Held until the result is known, so one command at a time is outstanding and the handle needs
    // just one response record. Code that already holds this mutex must not call wmi_cmd.
    if (qfw_os_mutex_acquire(&wmi->cmd_mutex) != 0) {
        DbgPrint("qfw_os_mutex_acquire returns not zero!!\n");
        return WMI_CMD_NO_MUTEX;
    }
    wbuf *b = MpAllocRxMsgWbuf(wmi->os_block, length, WMI_CMD_HEADROOM, 0);
    UCHAR *p = b ? qfw_nbuf_put_tail(b, length) : nullptr;
    if (!p) {
        if (b)
            wbuf_free(b);
        DbgPrint("nbuf allocation for WMI echo cmd failed!");
        qfw_os_mutex_release(&wmi->cmd_mutex);
        return WMI_CMD_NO_BUFFER;
    }
    // A length without data sends that many zero bytes instead of whatever the new buffer
    // contained.
    if (length && data)
        std::memcpy(p, data, length);
    else if (length)
        std::memset(p, 0, length);
    if (stopped(wmi)) {
        qfw_os_mutex_release(&wmi->cmd_mutex);
        wbuf_free(b);
        return WMI_CMD_FAILED;
    }

    // The record is filled before the send so that even an immediate response finds it. Without a
    // response buffer the length is forced to 0, and wmi_control_rx then copies nothing but still
    // completes the command.
    evt_lock(wmi);
    wmi->resp_buf = respBuf;
    wmi->resp_len = respBuf ? respLength : 0;
    wmi->resp_got = 0;
    wmi->resp_done = 0;
    wmi->resp_mismatch = 0;
    wmi->resp_waiting = 1;
    // A wake meant for an earlier command must not end this one's wait.
    qfw_os_reset_waitq(&wmi->resp_event);
    evt_unlock(wmi);

    int rc = wmi_cmd_issue(wmi, b, id, length);
    // The wait's own result is ignored: a response, wmi_stop and a time-out all end up below,
    // where resp_done and the stopped flag tell them apart.
    if (rc == 0)
        qfw_os_sleep_waitq(&wmi->resp_event, WMI_RSP_WAIT_MS);

    // From here on no response may touch the caller's buffer.
    evt_lock(wmi);
    // The outcome is copied out under the same lock that closes the record, so a response arriving
    // later counts as late and cannot change it.
    bool done = wmi->resp_done != 0;
    ULONG got = wmi->resp_got;
    wmi->resp_waiting = 0;
    wmi->resp_buf = nullptr;
    wmi->resp_len = 0;
    // Only another number came and no answer: the firmware that seemed to
    // echo the numbers keeps its own, and the next answers must be taken.
    if (rc == 0 && !done && wmi->resp_mismatch)
        wmi->seq_echo = 0;
    evt_unlock(wmi);

    int result;
    if (rc != 0) {
        result = rc;
    } else if (done) {
        wmi->timeout_count = 0;
        if (respGot)
            *respGot = got;
        result = WMI_CMD_OK;
    } else if (stopped(wmi)) {
        DbgPrint("wmi is stopped...caused wait return OK\n");
        result = WMI_CMD_FAILED;
    } else {
        // The decision uses the count before this time-out. With a limit of 3, time-outs one to
        // three see 0, 1 and 2 and only fail their command; the fourth in a row sees 3 and stops
        // the handle. The count holds at 255 so that it cannot wrap to 0.
        UCHAR c = wmi->timeout_count;
        if (wmi->timeout_count < 0xFF)
            wmi->timeout_count++;
        if (c < HIFGetWmiCmdTimeoutLimit(wmi->os_block)) {
            DbgPrint("wmi_cmd() , %dth try\n", wmi->timeout_count);
        } else {
            DbgPrint("wmi_cmd() too long , exit\n");
            set_stopped(wmi, 1);
        }
        result = WMI_CMD_FAILED;
    }
    qfw_os_mutex_release(&wmi->cmd_mutex);
    return result;
}

void wmi_tx_complete(PVOID, wbuf *buffer, HTC_ENDPOINT_ID)
{
    if (buffer)
        wbuf_free(buffer);
}

// Owns the buffer on every path: it is freed here or accepted by wmi_control_rx. Once the handle
// is stopped, responses and events alike are dropped unread.
void WmiCtrl_EpRecv(PVOID context, wbuf *buffer, HTC_ENDPOINT_ID epId)
{
    auto *wmi = static_cast<wmi_handle *>(context);
    if (!buffer)
        return;
    if (!wmi || stopped(wmi)) {
        wbuf_free(buffer);
        return;
    }
    if (epId == HTC_EP_FW_EXCEPTION) {
        DbgPrint("%s_%d: Recv fw rcv pattern\n", __func__, __LINE__);
        // Stopping also wakes a waiting command, which then fails at once instead of sitting out
        // its 2 seconds.
        wmi_stop(wmi);
        wbuf_free(buffer);
        return;
    }
    // Nonzero means the buffer was not taken, because the packet was too short or the ring full.
    // On 0 it must not be touched: it is already freed or belongs to the ring.
    if (wmi_control_rx(wmi, buffer) != 0)
        wbuf_free(buffer);
}

int wmi_control_rx(wmi_handle *wmi, wbuf *buffer)
{
    if (!wmi || !buffer || !buffer->data || buffer->pkt_len < WMI_HDR_LENGTH)
        return -1;
    USHORT id = htc_get_be16(buffer->data);
    USHORT seq = htc_get_be16(buffer->data + 2);
    // This one bit of the id separates the two kinds of message: 0x1003 would be queued as an
    // event, 0x0018 handled as a response.
    if (id & WMI_EVT_FLAG) {
        evt_lock(wmi);
        // One slot stays empty so that a full ring differs from an empty one, where get equals
        // put. It thus holds 255 events: with get at 0 and put at 255, the next put would be 0 and
        // the event is refused.
        if ((wmi->evt_put + 1) % WMI_EVT_RING_SIZE == wmi->evt_get) {
            wmi->events_dropped++;
            ULONG dropped = wmi->events_dropped;
            evt_unlock(wmi);
            DbgPrint("[%s] WMI event queue full, going to free this wmi event.\n", __func__);
            DbgPrint("[%s] event 0x%x dropped, %u dropped so far\n", __func__, id,
                     static_cast<unsigned>(dropped));
            return WMI_EVT_RING_FULL;
        }
        // The entry keeps the buffer alive because its data pointer points inside it; a 20-byte
        // packet is stored with length 16.
        wmi->evt_ring[wmi->evt_put] =
            wmi_evt_entry{id, buffer, buffer->data + WMI_HDR_LENGTH, buffer->pkt_len - WMI_HDR_LENGTH};
        wmi->evt_put = static_cast<USHORT>((wmi->evt_put + 1) % WMI_EVT_RING_SIZE);
        evt_unlock(wmi);
        qfw_os_defer_call_schedule(wmi->os_block, &wmi->drain_call);
        return 0;
    }

    qfw_nbuf_pull_head(buffer, WMI_HDR_LENGTH);
    evt_lock(wmi);
    bool mine = false;
    // Suppose the command waits for number 7. A response with 7 is taken and sets seq_echo. One
    // with 5 is taken only while seq_echo is 0; otherwise it is counted as late and the wait goes
    // on. After the first accepted response, resp_done makes further ones late too.
    if (wmi->resp_waiting && !wmi->resp_done) {
        if (seq == wmi->resp_seq)
            wmi->seq_echo = 1;
        else
            wmi->resp_mismatch = 1;
        mine = seq == wmi->resp_seq || !wmi->seq_echo;
    }
    if (mine) {
        // The copy is cut to the caller's buffer: 6 bytes for a 4-byte buffer copy 4, and resp_got
        // reports 4.
        ULONG n = std::min<ULONG>(wmi->resp_len, buffer->pkt_len);
        if (wmi->resp_buf && n)
            std::memcpy(wmi->resp_buf, buffer->data, n);
        wmi->resp_got = n;
        wmi->resp_done = 1;
    } else {
        wmi->late_responses++;
    }
    // Copied under the lock for the log line, which is printed after the release.
    USHORT expected = wmi->resp_seq;
    bool waiting = wmi->resp_waiting != 0;
    evt_unlock(wmi);
    // Woken after the unlock, since the woken command takes evt_lock straight away.
    if (mine)
        qfw_os_wake_waitq(&wmi->resp_event);
    else
        DbgPrint("%s: response 0x%x seq %u dropped (%s %u)\n", __func__, id, seq,
                 waiting ? "waiting for" : "no command waits, last", expected);
    wbuf_free(buffer);
    return 0;
}

// Empties the ring one event at a time, oldest first. The lock is dropped around the callback, so
// new events can be queued meanwhile, and the loop picks them up before it returns.
void wmi_event_drain(wmi_handle *wmi)
{
    if (!wmi)
        return;
    for (;;) {
        evt_lock(wmi);
        if (wmi->evt_get == wmi->evt_put) {
            evt_unlock(wmi);
            return;
        }
        wmi_evt_entry e = wmi->evt_ring[wmi->evt_get];
        wmi->evt_ring[wmi->evt_get] = wmi_evt_entry{};
        wmi->evt_get = static_cast<USHORT>((wmi->evt_get + 1) % WMI_EVT_RING_SIZE);
        evt_unlock(wmi);
        // The data lies inside the buffer freed just below, so a callback that needs it later must
        // copy it.
        if (wmi->event_cb)
            wmi->event_cb(wmi->os_block, e.id, e.data, e.length);
        if (e.buffer)
            wbuf_free(e.buffer);
    }
}

// The flag has to be set before the wake: the woken command reads it to tell a stop from a
// time-out, and so leaves timeout_count alone.
void wmi_stop(wmi_handle *wmi)
{
    if (!wmi)
        return;
    if (wmi->stop_cb)
        wmi->stop_cb(wmi->os_block);
    set_stopped(wmi, 1);
    qfw_os_wake_waitq(&wmi->resp_event);
}

void wmi_start(wmi_handle *wmi)
{
    if (!wmi)
        return;
    qfw_os_reset_waitq(&wmi->resp_event);
    // Taking the mutex lets a command that wmi_stop woke finish while the flag is still set. If
    // the mutex cannot be had, the handle stays stopped.
    if (qfw_os_mutex_acquire(&wmi->cmd_mutex) != 0) {
        DbgPrint("[%s %d] Get mutex not successfully.\n", __func__, __LINE__);
        return;
    }
    set_stopped(wmi, 0);
    qfw_os_mutex_release(&wmi->cmd_mutex);
}

// The order matters: stopping turns away new commands and received packets, removing the deferred
// call ends draining, and only then are the leftover buffers released and the handle freed. The
// pointer is invalid afterwards.
void wmi_detach(wmi_handle *wmi)
{
    if (!wmi)
        return;
    wmi_stop(wmi);
    qfw_os_defer_call_remove(wmi->os_block, &wmi->drain_call);
    // Events nobody will drain any more.
    evt_lock(wmi);
    while (wmi->evt_get != wmi->evt_put) {
        wbuf *b = wmi->evt_ring[wmi->evt_get].buffer;
        wmi->evt_ring[wmi->evt_get] = wmi_evt_entry{};
        wmi->evt_get = static_cast<USHORT>((wmi->evt_get + 1) % WMI_EVT_RING_SIZE);
        if (b)
            wbuf_free(b);
    }
    evt_unlock(wmi);
    qfw_os_lock_destroy(&wmi->evt_lock);
    qfw_os_mem_free(wmi);
}

USHORT wmi_is_stopped(wmi_handle *wmi) { return wmi && stopped(wmi) ? 1 : 0; }
// Changes only the flag; unlike wmi_stop it neither runs the stop callback nor wakes a waiting
// command.
void wmi_set_stopped(wmi_handle *wmi, USHORT value)
{
    if (wmi)
        set_stopped(wmi, value);
}

ULONG wmi_late_responses(wmi_handle *wmi)
{
    if (!wmi)
        return 0;
    evt_lock(wmi);
    ULONG n = wmi->late_responses;
    evt_unlock(wmi);
    return n;
}

ULONG wmi_events_dropped(wmi_handle *wmi)
{
    if (!wmi)
        return 0;
    evt_lock(wmi);
    ULONG n = wmi->events_dropped;
    evt_unlock(wmi);
    return n;
}

// ---- Register writes --------------------------------------------------------------------------
namespace {
// Each pair takes 8 bytes, so a full list of 62 makes a 496-byte payload. The result is that of
// wmi_cmd.
int send_pairs(wmi_handle *wmi, const UCHAR *pairs, ULONG count)
{
    UCHAR resp[4];
    return wmi_cmd(wmi, WMI_REG_WRITE_CMDID, pairs, count * 8, resp, sizeof resp, 100);
}
} // namespace

// Goes out at once, ahead of pairs still in the buffered list; flush first where the order of
// writes matters.
int wmi_reg_write(wmi_handle *wmi, ULONG reg, ULONG value)
{
    UCHAR pair[8];
    htc_put_be32(pair, reg);
    htc_put_be32(pair + 4, value);
    return send_pairs(wmi, pair, 1);
}

// Collects pairs and sends them with the call that adds the 62nd; until then WMI_CMD_OK means
// stored, not written. Call wmi_reg_write_flush to push out a partial list.
int wmi_reg_write_buffered(wmi_handle *wmi, ULONG reg, ULONG value)
{
    if (!wmi)
        return WMI_CMD_NO_HANDLE;
    if (qfw_os_mutex_acquire(&wmi->cmd_mutex) != 0) {
        DbgPrint("qfw_os_mutex_acquire returns not zero!!\n");
        return WMI_CMD_NO_MUTEX;
    }
    // With 3 pairs stored the new one starts at byte 24.
    UCHAR *p = wmi->reg_pairs + wmi->reg_count * 8;
    htc_put_be32(p, reg);
    htc_put_be32(p + 4, value);
    wmi->reg_count++;
    UCHAR out[sizeof wmi->reg_pairs];
    ULONG n = 0;
    if (wmi->reg_count == WMI_REG_WRITE_MAX_PAIRS) {
        n = wmi->reg_count;
        // A local copy is sent because another thread may refill the list once the mutex is
        // released. The list is emptied beforehand, so a failed send shows in the return value and
        // the pairs are not kept.
        std::memcpy(out, wmi->reg_pairs, n * 8);
        wmi->reg_count = 0;
    }
    // The command takes the same mutex: send after releasing it.
    qfw_os_mutex_release(&wmi->cmd_mutex);
    return n ? send_pairs(wmi, out, n) : WMI_CMD_OK;
}

// Sends whatever is stored; an empty list returns WMI_CMD_OK without a command.
int wmi_reg_write_flush(wmi_handle *wmi)
{
    if (!wmi)
        return WMI_CMD_NO_HANDLE;
    if (qfw_os_mutex_acquire(&wmi->cmd_mutex) != 0) {
        DbgPrint("qfw_os_mutex_acquire returns not zero!!\n");
        return WMI_CMD_NO_MUTEX;
    }
    UCHAR out[sizeof wmi->reg_pairs];
    ULONG n = wmi->reg_count;
    std::memcpy(out, wmi->reg_pairs, n * 8);
    wmi->reg_count = 0;
    qfw_os_mutex_release(&wmi->cmd_mutex);
    return n ? send_pairs(wmi, out, n) : WMI_CMD_OK;
}
