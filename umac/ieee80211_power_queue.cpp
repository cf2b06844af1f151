// Node transmit pause and the node's power-save queues. Frames are linked
// through their own next pointer (nothing is allocated to hold one). Lock
// order: the data queue's lock, then the management queue's; frames leave
// for the send roads or their completion only once both are released,
// since those roads may queue for the same node again.
#include "umac/ieee80211_power_queue.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_vap.h"

namespace {

// A chain of frames taken off a queue, completed after the locks are let go.
struct psq_chain {
    wbuf *head = nullptr;
    wbuf **tail = &head;
    int count = 0;
};

void psq_chain_add(psq_chain *c, wbuf *frame)
{
    frame->next = nullptr;
    *c->tail = frame;
    c->tail = &frame->next;
    ++c->count;
}

void psq_complete_failed(ieee80211_node *ni, psq_chain *c)
{
    const ieee80211_tx_status failed{IEEE80211_TX_STATUS_FAILED, 0};
    wbuf *frame = c->head;
    c->head = nullptr;
    c->tail = &c->head;
    while (frame) {
        wbuf *next = frame->next;
        frame->next = nullptr;
        ieee80211_complete_wbuf_node(ni, frame, &failed);
        frame = next;
    }
}

void psq_lock_both(ieee80211_node *ni)
{
    qfw_os_spin_lock(&ni->dataq.nsq_lock);
    qfw_os_spin_lock(&ni->mgmtq.nsq_lock);
}

void psq_unlock_both(ieee80211_node *ni)
{
    qfw_os_spin_unlock(&ni->mgmtq.nsq_lock);
    qfw_os_spin_unlock(&ni->dataq.nsq_lock);
}

// Takes the head off; the caller holds the queue's lock.
wbuf *psq_take_head(ieee80211_node_saveq *q)
{
    wbuf *frame = q->nsq_head;
    if (!frame)
        return nullptr;
    q->nsq_head = frame->next;
    if (!q->nsq_head)
        q->nsq_tail = nullptr;
    frame->next = nullptr;
    --q->nsq_len;
    q->nsq_bytes -= wbuf_get_pktlen(frame) & 0xFFFF;
    return frame;
}

void psq_set_tim(ieee80211_node *ni, int set)
{
    ieee80211vap *vap = ni->vap;
    if (vap && vap->vap_set_tim)
        vap->vap_set_tim(ni, set);
}

ULONG psq_total(const ieee80211_node *ni) { return ni->dataq.nsq_len + ni->mgmtq.nsq_len; }

// Both queues' frames, read under both locks.
ULONG psq_total_locked(ieee80211_node *ni)
{
    psq_lock_both(ni);
    const ULONG total = psq_total(ni);
    psq_unlock_both(ni);
    return total;
}

// Removes every management frame marked 0x2, keeping the others in order;
// both locks held.
void psq_drop_pwrsav_frames(ieee80211_node_saveq *q, psq_chain *dropped)
{
    wbuf **link = &q->nsq_head;
    wbuf *last = nullptr;
    while (wbuf *frame = *link) {
        if (frame->flags & IEEE80211_PSQ_WBUF_PWRSAV) {
            *link = frame->next;
            --q->nsq_len;
            q->nsq_bytes -= wbuf_get_pktlen(frame) & 0xFFFF;
            psq_chain_add(dropped, frame);
            continue;
        }
        last = frame;
        link = &frame->next;
    }
    q->nsq_tail = last;
    q->nsq_num_ps_frames = 0;
}

void psq_init(ieee80211_node_saveq *q)
{
    qfw_os_spinlock_init(&q->nsq_lock);
    q->nsq_len = 0;
    q->nsq_bytes = 0;
    q->nsq_head = q->nsq_tail = nullptr;
    q->nsq_max_len = IEEE80211_PS_MAX_QUEUE;
    q->nsq_num_ps_frames = 0;
}

// The pause count and its flag change under the data queue's lock as well
// as the node's mutex: a pause made at a raised level, where the mutex
// cannot be waited for, never races one made at passive level.
bool psq_mutex_lock(ieee80211_node *ni, const char *fn, int line)
{
    return OS_SYNC_LOCK(&ni->lock, fn, line) == OS_LOCK_HELD;
}

} // namespace

// ---- Pause ------------------------------------------------------------------------------------------
USHORT ieee80211node_pause(ieee80211_node *ni)
{
    if (!ni)
        return 0;
    const bool held = psq_mutex_lock(ni, __func__, __LINE__);
    qfw_os_spin_lock(&ni->dataq.nsq_lock);
    const USHORT count = ++ni->pause_count;
    wlan_node_flags_set(ni, IEEE80211_NODE_TX_PAUSED);
    qfw_os_spin_unlock(&ni->dataq.nsq_lock);
    if (held)
        OS_SYNC_UNLOCK(&ni->lock);
    return count;
}

USHORT ieee80211node_unpause(ieee80211_node *ni)
{
    if (!ni)
        return 0;
    const bool held = psq_mutex_lock(ni, __func__, __LINE__);
    qfw_os_spin_lock(&ni->dataq.nsq_lock);
    if (ni->pause_count)
        --ni->pause_count;
    const USHORT count = ni->pause_count;
    bool flush = false;
    if (count == 0 && (wlan_node_flags(ni) & IEEE80211_NODE_TX_PAUSED)) {
        wlan_node_flags_clear(ni, IEEE80211_NODE_TX_PAUSED);
        flush = true;
    }
    qfw_os_spin_unlock(&ni->dataq.nsq_lock);
    if (flush)
        ieee80211_node_saveq_flush(ni);
    if (held)
        OS_SYNC_UNLOCK(&ni->lock);
    return count;
}

// ---- Attach and detach ---------------------------------------------------------------------------
void ieee80211_node_saveq_attach(ieee80211_node *ni)
{
    if (!ni)
        return;
    psq_init(&ni->dataq);
    psq_init(&ni->mgmtq);
}

void ieee80211_node_saveq_detach(ieee80211_node *ni)
{
    if (!ni)
        return;
    for (ieee80211_node_saveq *q : {&ni->dataq, &ni->mgmtq}) {
        qfw_os_lock_destroy(&q->nsq_lock);
        q->nsq_len = 0;
        if (!q->nsq_head)
            continue;
        wyn_dprintf("node powersave queue is not empty\n");
        // Still completed, so that nothing is lost; a frame that named this
        // node holds no reference to it any more (the node is going).
        psq_chain left;
        while (wbuf *frame = q->nsq_head) {
            q->nsq_head = frame->next;
            if (wbuf_get_node(frame) == ni)
                wbuf_set_node(frame, nullptr);
            psq_chain_add(&left, frame);
        }
        q->nsq_tail = nullptr;
        q->nsq_bytes = 0;
        psq_complete_failed(nullptr, &left);
    }
}

// ---- Holding a frame ------------------------------------------------------------------------------
void ieee80211_node_saveq_queue(ieee80211_node *ni, wbuf *frame, ULONG type)
{
    if (!frame)
        return;
    if (!ni) {
        const ieee80211_tx_status failed{IEEE80211_TX_STATUS_FAILED, 0};
        ieee80211_complete_wbuf_node(nullptr, frame, &failed);
        return;
    }
    psq_chain dropped;
    psq_lock_both(ni);
    ieee80211_node_saveq *q = type == 0 ? &ni->mgmtq : &ni->dataq;
    if (q->nsq_len >= q->nsq_max_len) {
        ++ni->psq_full;
        psq_unlock_both(ni);
        psq_chain_add(&dropped, frame);
        psq_complete_failed(ni, &dropped);
        return;
    }
    // A frame without the power-management mark ends the earlier marked
    // management frames' purpose: they are dropped.
    if (frame->flags & IEEE80211_PSQ_WBUF_PWRSAV)
        ++ni->mgmtq.nsq_num_ps_frames;
    else if (ni->mgmtq.nsq_num_ps_frames)
        psq_drop_pwrsav_frames(&ni->mgmtq, &dropped);

    // The listen interval a power-save change on another thread sets.
    const ULONG lintval = ni->ic ? __atomic_load_n(&ni->ic->ic_lintval, __ATOMIC_RELAXED) : 1;
    LONG computed = static_cast<LONG>((static_cast<ULONG>(ni->intval) * lintval * 4) >> 10);
    ULONG lifetime = computed < static_cast<LONG>(IEEE80211_PSQ_AGE_STEP) ? IEEE80211_PSQ_AGE_STEP
                                                                          : static_cast<ULONG>(computed);
    frame->next = nullptr;
    if (!q->nsq_head) {
        q->nsq_head = q->nsq_tail = frame;
    } else {
        // Stored relative to the head; an interval that shrank meanwhile
        // must not wrap the delta into a frame that never ages.
        const ULONG head = wbuf_get_psq_age(q->nsq_head);
        lifetime = lifetime > head ? lifetime - head : 0;
        q->nsq_tail->next = frame;
        q->nsq_tail = frame;
    }
    ++q->nsq_len;
    q->nsq_bytes += wbuf_get_pktlen(frame) & 0xFFFF;
    wbuf_set_psq_age(frame, lifetime);
    const ULONG total = psq_total(ni);
    psq_unlock_both(ni);
    psq_complete_failed(ni, &dropped);
    if (total == 1)
        psq_set_tim(ni, 1);
}

// ---- PS-Poll delivery -----------------------------------------------------------------------------
int ieee80211_node_saveq_dequeue(ieee80211_node *ni, ULONG selector)
{
    if (!ni || !ni->vap)
        return 0;
    ieee80211vap *vap = ni->vap;
    qfw_os_spin_lock(&vap->vap_lock);
    const bool asleep = (vap->vap_pause_flags & IEEE80211_VAP_FORCE_SLEEP) != 0;
    qfw_os_spin_unlock(&vap->vap_lock);
    if (asleep)
        return 0;
    psq_lock_both(ni);
    wbuf *frame;
    if (selector == 0) {
        frame = psq_take_head(&ni->mgmtq);
        if (frame && (frame->flags & IEEE80211_PSQ_WBUF_PWRSAV) && ni->mgmtq.nsq_num_ps_frames)
            --ni->mgmtq.nsq_num_ps_frames;
    } else {
        frame = psq_take_head(&ni->dataq);
    }
    if (!frame) {
        psq_unlock_both(ni);
        return 0;
    }
    const ULONG total = psq_total(ni);
    psq_unlock_both(ni);
    if (total == 0)
        psq_set_tim(ni, 0);
    else
        frame->flags |= IEEE80211_PSQ_WBUF_MOREDATA;
    // A management frame is sent as it is: its header carries the mark itself
    // (data frames get it from the encapsulation).
    if (selector == 0 && total != 0 && wbuf_get_pktlen(frame) >= 24)
        wbuf_header(frame)[1] |= 0x20;
    if (selector == 0)
        ieee80211_send_mgmt(vap, ni, frame, 1);
    else
        ieee80211_send_queued_wbuf(vap, ni, frame);
    return 1;
}

// ---- Flush on wake --------------------------------------------------------------------------------
void ieee80211_node_saveq_flush(ieee80211_node *ni)
{
    if (!ni || !ni->vap)
        return;
    ieee80211vap *vap = ni->vap;
    const bool bss = ni == vap->vap_bss;
    qfw_os_spin_lock(&ni->dataq.nsq_lock);
    const ULONG dataCount = ni->dataq.nsq_len;
    qfw_os_spin_unlock(&ni->dataq.nsq_lock);
    for (;;) {
        qfw_os_spin_lock(&ni->mgmtq.nsq_lock);
        wbuf *frame = psq_take_head(&ni->mgmtq);
        const bool more = ni->mgmtq.nsq_len != 0 || dataCount != 0;
        if (!frame)
            ni->mgmtq.nsq_num_ps_frames = 0;
        qfw_os_spin_unlock(&ni->mgmtq.nsq_lock);
        if (!frame)
            break;
        if (!bss && more)
            frame->flags |= IEEE80211_PSQ_WBUF_MOREDATA;
        ieee80211_send_mgmt(vap, ni, frame, 0);
    }
    for (;;) {
        qfw_os_spin_lock(&ni->dataq.nsq_lock);
        wbuf *frame = psq_take_head(&ni->dataq);
        const bool more = ni->dataq.nsq_len != 0;
        qfw_os_spin_unlock(&ni->dataq.nsq_lock);
        if (!frame)
            break;
        if (!bss && more)
            frame->flags |= IEEE80211_PSQ_WBUF_MOREDATA;
        ieee80211_send_queued_wbuf(vap, ni, frame);
    }
    psq_set_tim(ni, 0);
}

// A null frame (plain or QoS) passes a node's pause on its way out; it was
// queued only because its vap was paused. Its queue is flushed when the
// node's last pause goes, and a station's power save holds one of those
// pauses until the null that announces its doze is acknowledged: that null
// would wait for itself.
void ieee80211_node_saveq_send_nulls(ieee80211_node *ni)
{
    if (!ni || !ni->vap)
        return;
    ieee80211vap *vap = ni->vap;
    psq_chain nulls;
    qfw_os_spin_lock(&ni->mgmtq.nsq_lock);
    ieee80211_node_saveq *q = &ni->mgmtq;
    wbuf **link = &q->nsq_head;
    wbuf *last = nullptr;
    while (wbuf *frame = *link) {
        const UCHAR fc0 = wbuf_get_pktlen(frame) >= 24 ? wbuf_header(frame)[0] : 0;
        if (fc0 == 0x48 || fc0 == 0xC8) {
            *link = frame->next;
            --q->nsq_len;
            q->nsq_bytes -= wbuf_get_pktlen(frame) & 0xFFFF;
            if ((frame->flags & IEEE80211_PSQ_WBUF_PWRSAV) && q->nsq_num_ps_frames)
                --q->nsq_num_ps_frames;
            psq_chain_add(&nulls, frame);
            continue;
        }
        last = frame;
        link = &frame->next;
    }
    q->nsq_tail = last;
    qfw_os_spin_unlock(&ni->mgmtq.nsq_lock);
    if (!nulls.count)
        return;
    if (psq_total_locked(ni) == 0)
        psq_set_tim(ni, 0);
    wbuf *frame = nulls.head;
    while (frame) {
        wbuf *next = frame->next;
        frame->next = nullptr;
        ieee80211_send_mgmt(vap, ni, frame, 1);
        frame = next;
    }
}

// ---- Drain, aging, leaving ------------------------------------------------------------------------
int ieee80211_node_saveq_drain(ieee80211_node *ni)
{
    if (!ni)
        return 0;
    const int total = static_cast<int>(psq_total_locked(ni));
    psq_chain dropped;
    for (ieee80211_node_saveq *q : {&ni->dataq, &ni->mgmtq}) {
        qfw_os_spin_lock(&q->nsq_lock);
        while (wbuf *frame = psq_take_head(q))
            psq_chain_add(&dropped, frame);
        q->nsq_num_ps_frames = 0;
        qfw_os_spin_unlock(&q->nsq_lock);
    }
    psq_complete_failed(ni, &dropped);
    return total;
}

int ieee80211_node_saveq_age(ieee80211_node *ni)
{
    if (!ni)
        return 0;
    psq_chain dropped;
    if (psq_total_locked(ni)) {
        for (ieee80211_node_saveq *q : {&ni->dataq, &ni->mgmtq}) {
            qfw_os_spin_lock(&q->nsq_lock);
            while (q->nsq_head && wbuf_get_psq_age(q->nsq_head) < IEEE80211_PSQ_AGE_STEP) {
                wbuf *frame = psq_take_head(q);
                if ((frame->flags & IEEE80211_PSQ_WBUF_PWRSAV) && q == &ni->mgmtq && q->nsq_num_ps_frames)
                    --q->nsq_num_ps_frames;
                psq_chain_add(&dropped, frame);
            }
            if (q->nsq_head)
                wbuf_set_psq_age(q->nsq_head, wbuf_get_psq_age(q->nsq_head) - IEEE80211_PSQ_AGE_STEP);
            qfw_os_spin_unlock(&q->nsq_lock);
        }
        qfw_os_spin_lock(&ni->dataq.nsq_lock);
        ni->psq_aged += static_cast<ULONG>(dropped.count);
        qfw_os_spin_unlock(&ni->dataq.nsq_lock);
    }
    const int count = dropped.count;
    psq_complete_failed(ni, &dropped);
    if (psq_total_locked(ni) == 0)
        psq_set_tim(ni, 0);
    return count;
}

void ieee80211_node_ps_leave(ieee80211_node *ni)
{
    if (!ni || !ni->vap)
        return;
    if (ni->vap->vap_opmode == IEEE80211_M_HOSTAP)
        ieee80211_mlme_node_left(ni);
    else
        wlan_node_flags_clear(ni, IEEE80211_NODE_PWR_MGT);
    if (ieee80211_node_saveq_drain(ni) != 0)
        psq_set_tim(ni, 0);
}

// ---- Settings and snapshot -------------------------------------------------------------------------
void ieee80211_node_saveq_set_maxlen(ieee80211_node *ni, int selector, ULONG length)
{
    if (!ni)
        return;
    if (selector == 0)
        ni->dataq.nsq_max_len = static_cast<USHORT>(length);
    else if (selector == 1)
        ni->mgmtq.nsq_max_len = static_cast<USHORT>(length);
}

void ieee80211_node_saveq_get_info(ieee80211_node *ni, ieee80211_node_saveq_info *info)
{
    if (!ni || !info)
        return;
    psq_lock_both(ni);
    info->mgt_count = static_cast<USHORT>(ni->mgmtq.nsq_len);
    info->data_count = static_cast<USHORT>(ni->dataq.nsq_len);
    info->mgt_len = static_cast<USHORT>(ni->mgmtq.nsq_bytes);
    info->data_len = static_cast<USHORT>(ni->dataq.nsq_bytes);
    info->ps_frame_count = ni->mgmtq.nsq_num_ps_frames;
    psq_unlock_both(ni);
}
