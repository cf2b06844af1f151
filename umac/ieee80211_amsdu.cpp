// A-MSDU staging.
#include "umac/ieee80211_amsdu.h"
#include <cstring>
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"

// The glue's road for a finished A-MSDU: encapsulation, preparation for the
// lower MAC, the USB copy and the lower MAC's transmit.
void wyn_amsdu_tx_out(ieee80211com *ic, ieee80211_node *ni, wbuf *amsdu);

namespace {

wyn_amsdu_state *state_of(ieee80211com *ic) { return static_cast<wyn_amsdu_state *>(ic->ic_amsdu); }
auto wyn_amsdu_get_fragthreshold(const ieee80211vap *vap) { return vap->vap_frag_threshold; }

wbuf *default_alloc(ieee80211com *ic, ULONG len) { return wbuf_alloc(nullptr, ic->ic_osdev, WBUF_TX, len); }
void default_complete(ieee80211com *, wbuf *frame, int status)
{
    if (status)
        frame->status |= WBUF_STATUS_FAILED;
    wbuf_complete(frame);
}
// The lower MAC's running average of the node's rate (its statistic 1).
ULONG default_node_rate(ieee80211com *ic, ieee80211_node *ni)
{
    return ic->ic_node_get_txrate ? ic->ic_node_get_txrate(ic, ni, 1) : 0;
}
ULONG default_txq_depth(ieee80211com *ic, ULONG ac) { return ic->ic_txq_depth ? ic->ic_txq_depth(ic, ac) : 0; }

ULONG round4(ULONG n) { return (n + 3) & ~3u; }

void unlink_locked(wyn_amsdu_state *s, wyn_amsdu_stageq *q)
{
    if (q->prev)
        q->prev->next = q->next;
    else
        s->head = q->next;
    if (q->next)
        q->next->prev = q->prev;
    else
        s->tail = q->prev;
    q->next = q->prev = nullptr;
    q->queued = 0;
}

void append_locked(wyn_amsdu_state *s, wyn_amsdu_stageq *q)
{
    q->prev = s->tail;
    q->next = nullptr;
    if (s->tail)
        s->tail->next = q;
    else
        s->head = q;
    s->tail = q;
    q->queued = 1;
}

// Appends frame as a subframe through the vap's builder (Ethernet or
// native; every subframe but the last padded to 4 bytes); false, with
// nothing written, when it would not fit the staging buffer.
bool add_subframe(ieee80211vap *vap, wbuf *amsdu, wbuf *frame, bool first)
{
    const ULONG flen = frame->pkt_len;
    if (flen < 14)
        return false;
    const ULONG start = first ? WYN_AMSDU_HDR : WYN_AMSDU_HDR + round4(amsdu->pkt_len - WYN_AMSDU_HDR);
    if (start + flen + WYN_AMSDU_SUBFRAME_EXTRA > WYN_AMSDU_BUF_SIZE)
        return false;
    return ieee80211_amsdu_encap(vap, amsdu, frame, flen, first ? 1 : 0) == 0;
}

// Takes a queue's pending A-MSDU out of the list; the caller completes it.
wbuf *take_locked(wyn_amsdu_state *s, wyn_amsdu_stageq *q, ieee80211_node **ni)
{
    if (q->queued)
        unlink_locked(s, q);
    wbuf *f = q->pending;
    *ni = q->node;
    q->pending = nullptr;
    q->node = nullptr;
    return f;
}

// Sends an A-MSDU taken from its queue and drops the reference it held.
void send_taken(wyn_amsdu_state *s, wbuf *f, ieee80211_node *ni)
{
    s->ops.send(s->ic, ni, f);
    ieee80211_free_node(ni);
}

int flush_timer_handler(PVOID arg)
{
    auto *s = static_cast<wyn_amsdu_state *>(arg);
    for (;;) {
        // The queue is emptied under the lock: once it is released the
        // node may go, and its queues with it, so only the A-MSDU and its
        // node reference are used after.
        ieee80211_node *ni = nullptr;
        qfw_os_spin_lock(&s->lock);
        wyn_amsdu_stageq *q = s->head;
        wbuf *f = q ? take_locked(s, q, &ni) : nullptr;
        qfw_os_spin_unlock(&s->lock);
        if (!q)
            break;
        if (f)
            send_taken(s, f, ni);
    }
    return 1;
}

// A frame taken into an A-MSDU is done: the node reference it carried
// (the A-MSDU holds its own) is handed back for the caller to drop.
ieee80211_node *take_node(wbuf *frame)
{
    ieee80211_node *ni = wbuf_get_node(frame);
    wbuf_set_node(frame, nullptr);
    return ni;
}

void fail_pending(wyn_amsdu_state *s, wbuf *f, ieee80211_node *ni)
{
    if (f)
        s->ops.complete(s->ic, f, 1);
    if (ni)
        ieee80211_free_node(ni);
}

} // namespace

bool wyn_amsdu_excluded(ieee80211vap *vap, const wbuf *frame)
{
    // Staging reports a frame sent; one that must be protected while the
    // node has no key goes alone, so that its sender hears it failed.
    // (A removed key keeps its cipher but is no longer valid.)
    const ieee80211_node *ni = wbuf_get_node(frame);
    const ieee80211_key *k = ni ? &ni->ucast_key : nullptr;
    const bool keyed = k && ieee80211_key_is_valid(k) && k->key_cipher && k->key_cipher->cipher_index != IEEE80211_CIPHER_NONE;
    const bool unkeyed = (vap->vap_ic_flags & IEEE80211_F_PRIVACY) && !keyed;
    return (frame->flags & WBUF_FLAG_EAPOL) || unkeyed || ieee80211_amsdu_not_eligible(vap, const_cast<wbuf *>(frame));
}

int wyn_amsdu_attach(ieee80211com *ic)
{
    auto *s = static_cast<wyn_amsdu_state *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(wyn_amsdu_state), 0));
    if (!s)
        return IEEE80211_E_NOMEM;
    std::memset(static_cast<void *>(s), 0, sizeof *s);
    s->ic = ic;
    qfw_os_spinlock_init(&s->lock);
    s->ops = {default_alloc, default_complete, wyn_amsdu_tx_out, default_node_rate, default_txq_depth};
    if (!wyn_timer_init(static_cast<wyn_hw_os_block *>(ic->ic_osdev), &s->timer, WYN_AMSDU_FLUSH_MS,
                        flush_timer_handler, s)) {
        OS_MEM_FREE(s);
        return IEEE80211_E_NOMEM;
    }
    if (!ic->ic_amsdu_max)
        ic->ic_amsdu_max = WYN_AMSDU_MAX_DEFAULT;
    ic->ic_amsdu = s;
    return 0;
}

void wyn_amsdu_detach(ieee80211com *ic)
{
    wyn_amsdu_state *s = state_of(ic);
    if (!s)
        return;
    wyn_timer_free(&s->timer); // waits for a running handler
    ic->ic_amsdu = nullptr;
    OS_MEM_FREE(s);
}

int wyn_amsdu_node_attach(ieee80211com *ic, PVOID *slot)
{
    auto *q = static_cast<wyn_amsdu_stageq *>(
        OS_MEM_ALLOC(ic->ic_osdev, sizeof(wyn_amsdu_stageq) * WYN_AMSDU_QUEUES, 0));
    if (!q)
        return IEEE80211_E_NOMEM;
    std::memset(static_cast<void *>(q), 0, sizeof(wyn_amsdu_stageq) * WYN_AMSDU_QUEUES);
    *slot = q;
    return 0;
}

void wyn_amsdu_node_detach(ieee80211com *ic, PVOID *slot)
{
    auto *queues = static_cast<wyn_amsdu_stageq *>(*slot);
    wyn_amsdu_state *s = state_of(ic);
    if (!queues)
        return;
    for (int i = 0; s && i < WYN_AMSDU_QUEUES; ++i) {
        ieee80211_node *ni = nullptr;
        qfw_os_spin_lock(&s->lock);
        wbuf *f = take_locked(s, &queues[i], &ni);
        qfw_os_spin_unlock(&s->lock);
        fail_pending(s, f, ni);
    }
    *slot = nullptr;
    OS_MEM_FREE(queues);
}

int wyn_amsdu_check(ieee80211com *ic, ieee80211_node *ni, ULONG ac)
{
    wyn_amsdu_state *s = state_of(ic);
    if (s->ops.node_rate(ic, ni) <= WYN_AMSDU_SLOW_RATE)
        return 1;
    return s->ops.txq_depth(ic, ac) >= 1 ? 1 : 0;
}

wbuf *wyn_amsdu_send(ieee80211_node *ni, PVOID *slot, wbuf *frame, ULONG ac)
{
    ieee80211com *ic = ni->ic;
    ieee80211vap *vap = ni->vap;
    wyn_amsdu_state *s = state_of(ic);
    auto *queues = static_cast<wyn_amsdu_stageq *>(slot ? *slot : nullptr);
    if (!s || !queues) {
        DbgPrint("ERROR: wyn_amsdu_attach not called\n");
        return frame;
    }
    if (wyn_amsdu_get_fragthreshold(vap) < 2346 ||
        (vap->vap_opmode != IEEE80211_M_STA && vap->vap_opmode != IEEE80211_M_HOSTAP))
        return frame;
    const ULONG padded = round4(frame->pkt_len);
    const bool excluded = wyn_amsdu_excluded(vap, frame);
    const UCHAR tid = frame->tid < WYN_AMSDU_QUEUES ? frame->tid : WYN_AMSDU_QUEUES - 1;
    wyn_amsdu_stageq *q = &queues[tid];

    qfw_os_spin_lock(&s->lock);
    if (q->pending) {
        wbuf *agg = q->pending;
        if (padded > WYN_AMSDU_SMALL || excluded) {
            qfw_os_spin_unlock(&s->lock);
            wyn_amsdu_stageq_flush(ic, q);
            return frame;
        }
        const bool more = wyn_amsdu_check(ic, ni, q->ac) && padded + agg->pkt_len + WYN_AMSDU_SMALL < ic->ic_amsdu_max;
        // Whatever the configured maximum, the staging buffer bounds the
        // aggregate: a frame that does not fit goes out on its own.
        if (!add_subframe(vap, agg, frame, false)) {
            qfw_os_spin_unlock(&s->lock);
            wyn_amsdu_stageq_flush(ic, q);
            return frame;
        }
        qfw_os_spin_unlock(&s->lock);
        // The caller's reference keeps the node's queues until the flush is done.
        ieee80211_node *held = take_node(frame);
        s->ops.complete(ic, frame, 0);
        if (!more)
            wyn_amsdu_stageq_flush(ic, q);
        ieee80211_free_node(held);
        return nullptr;
    }
    if (padded > WYN_AMSDU_SMALL || excluded) {
        qfw_os_spin_unlock(&s->lock);
        return frame;
    }
    wbuf *agg = s->ops.alloc(ic, WYN_AMSDU_BUF_SIZE);
    if (!agg) {
        qfw_os_spin_unlock(&s->lock);
        return frame;
    }
    agg->pkt_len = 0;
    if (!add_subframe(vap, agg, frame, true)) {
        qfw_os_spin_unlock(&s->lock);
        s->ops.complete(ic, agg, 1);
        return frame;
    }
    agg->tid = frame->tid;
    agg->flags |= WBUF_FLAG_AMSDU | WBUF_FLAG_AMSDU_STAGED;
    q->ac = static_cast<UCHAR>(ac);
    q->tid = tid;
    q->pending = agg;
    q->node = ieee80211_ref_node(ni);
    if (!q->queued)
        append_locked(s, q);
    qfw_os_spin_unlock(&s->lock);
    ieee80211_node *held = take_node(frame);
    s->ops.complete(ic, frame, 0);
    if (!wyn_timer_is_active(&s->timer))
        wyn_timer_start(&s->timer);
    ieee80211_free_node(held);
    return nullptr;
}

void wyn_amsdu_stageq_flush(ieee80211com *ic, wyn_amsdu_stageq *q)
{
    wyn_amsdu_state *s = state_of(ic);
    ieee80211_node *ni = nullptr;
    qfw_os_spin_lock(&s->lock);
    wbuf *f = take_locked(s, q, &ni);
    qfw_os_spin_unlock(&s->lock);
    if (f)
        send_taken(s, f, ni);
}

void wyn_amsdu_drain(ieee80211com *ic)
{
    wyn_amsdu_state *s = state_of(ic);
    if (!s)
        return;
    for (;;) {
        ieee80211_node *ni = nullptr;
        qfw_os_spin_lock(&s->lock);
        wyn_amsdu_stageq *q = s->head;
        wbuf *f = q ? take_locked(s, q, &ni) : nullptr;
        qfw_os_spin_unlock(&s->lock);
        if (!q)
            break;
        fail_pending(s, f, ni);
    }
}
