// The port's action-frame requests: intake into transmit requests, their
// one completion each, the received records kept for the port's answers,
// and dialog tokens.
#include <cstddef>
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/p2p/ieee80211_p2p_action.h"

namespace {

const UCHAR *params_ies(const wlan_p2p_action_params *p, ULONG *len)
{
    // The three request kinds keep their elements in members of their own. The answers and the
    // confirmation share u.resp, which is why they fall under the default.
    switch (p->type) {
    case P2P_REQ_GO_NEG_REQ: *len = p->u.go_neg_req.ies_len; return p->u.go_neg_req.ies;
    case P2P_REQ_PROV_DISC_REQ: *len = p->u.prov_disc_req.ies_len; return p->u.prov_disc_req.ies;
    case P2P_REQ_INVITE_REQ: *len = p->u.invite_req.ies_len; return p->u.invite_req.ies;
    default: *len = p->u.resp.ies_len; return p->u.resp.ies;
    }
}

void post_request(wlan_p2p_prot *prot, USHORT event, wlan_p2p_tx_req *req)
{
    // From here on req belongs to the machine or has already been completed and freed, so the
    // callers do not touch it after this function returns.
    wlan_p2p_sm_event ev{};
    ev.a = req->head.type;
    ev.ptr = req;
    // Not taken: the machine never saw it, so it ends here, once.
    if (!wlan_p2p_prot_post(prot, event, &ev))
        wlan_p2p_prot_complete_tx_req(prot, req, P2P_STATUS_UNSUCCESSFUL);
}

// Frees kept records older than their time; called with the lock held.
void age_kept_locked(wlan_p2p_prot *prot, ULONGLONG now, wlan_p2p_rx_record **freed, int *nfreed)
{
    // Expired records are only moved out to the freed array and their slots emptied. The callers
    // free them after unlocking, which keeps that work out of the spin lock. A record exactly
    // P2P_RX_KEEP_MS old is kept.
    for (wlan_p2p_rx_keep &k : prot->rx_keep)
        if (k.id && now - k.time > P2P_RX_KEEP_MS) {
            freed[(*nfreed)++] = k.rec;
            k = wlan_p2p_rx_keep{};
        }
}

} // namespace

UCHAR wlan_p2p_prot_next_dialog_token(wlan_p2p_prot *prot)
{
    // The token is the counter's low byte, and 0 is never handed out: after 255 the counter
    // reaches 256, whose low byte is 0, so it is advanced once more and 257 gives 1.
    LONG v = __atomic_add_fetch(&prot->dialog_token, 1, __ATOMIC_ACQ_REL);
    if ((v & 0xFF) == 0)
        v = __atomic_add_fetch(&prot->dialog_token, 1, __ATOMIC_ACQ_REL);
    return static_cast<UCHAR>(v);
}

NTSTATUS wlan_p2p_prot_tx_action_request_fr(wlan_p2p_prot *prot, wlan_p2p_action_params *params)
{
    USHORT event;
    const UCHAR *peer;
    ULONG timeout;
    UCHAR token;
    const wlan_p2p_group_id *gid = nullptr;
    switch (params->type) {
    case P2P_REQ_GO_NEG_REQ:
        event = P2P_EV_TX_GO_NEG_REQ;
        peer = params->u.go_neg_req.peer;
        timeout = params->u.go_neg_req.timeout;
        token = params->u.go_neg_req.dialog_token;
        break;
    case P2P_REQ_PROV_DISC_REQ:
        event = P2P_EV_TX_PROV_DISC_REQ;
        peer = params->u.prov_disc_req.peer;
        timeout = params->u.prov_disc_req.timeout;
        token = params->u.prov_disc_req.dialog_token;
        if (params->u.prov_disc_req.group_id_present)
            gid = &params->u.prov_disc_req.group_id;
        break;
    case P2P_REQ_INVITE_REQ:
        event = P2P_EV_TX_INVITE_REQ;
        peer = params->u.invite_req.peer;
        timeout = params->u.invite_req.timeout;
        token = params->u.invite_req.dialog_token;
        break;
    default: return STATUS_INVALID_PARAMETER;
    }
    // Checked before the SSID is copied below. The minifind and the peer lookups later copy by
    // this same length without checking it again.
    if (gid && gid->ssid_len > sizeof gid->ssid)
        return STATUS_INVALID_PARAMETER;
    ULONG ies_len = 0;
    const UCHAR *ies = params_ies(params, &ies_len);
    ieee80211_scan_entry *se = nullptr;
    wlan_scan_entry_p2p_info_rec info{};
    ieee80211_scan_ssid ssid{};
    if (gid) {
        ssid.len = gid->ssid_len;
        std::memcpy(ssid.ssid, gid->ssid, gid->ssid_len);
    }
    // The search may return an entry with a reference held, so both ways on from the allocation
    // below have to drop it.
    const int found = wlan_p2p_prot_find_peer(prot, peer, gid ? 2 : 1, gid ? &ssid : nullptr, &se, &info);
    wlan_p2p_tx_req *req = wlan_p2p_tx_req_alloc(prot, params, ies, ies_len);
    if (!req) {
        if (se)
            wlan_scan_entry_remove_reference(se, __func__, __LINE__);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (found && se) {
        ieee80211_channel *c = wlan_scan_entry_channel(se);
        req->peer_freq = static_cast<USHORT>(c ? c->chan_freq : 0);
        // ra can differ from the peer: a group owner may use another MAC, and a client found
        // through its owner gets the owner's address. The peer field keeps the address the port
        // asked for.
        std::memcpy(req->ra, wlan_scan_entry_macaddr(se), 6);
        wlan_scan_entry_remove_reference(se, __func__, __LINE__);
    } else {
        req->peer_unknown = 1;
    }
    if (gid) {
        req->has_group_id = 1;
        req->group_id = *gid;
    }
    std::memcpy(req->peer, peer, 6);
    req->timeout = timeout;
    req->dialog_token = token;
    post_request(prot, event, req);
    // Success means only that the request was taken in. How it ends is told through its
    // completion, even when the machine did not accept the event; after an error status no
    // completion follows.
    return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_prot_tx_action_response_fr(wlan_p2p_prot *prot, wlan_p2p_action_params *params)
{
    USHORT event;
    switch (params->type) {
    case P2P_REQ_GO_NEG_RESP: event = P2P_EV_TX_GO_NEG_RESP; break;
    case P2P_REQ_GO_NEG_CONF: event = P2P_EV_TX_GO_NEG_CONF; break;
    case P2P_REQ_PROV_DISC_RESP: event = P2P_EV_TX_PROV_DISC_RESP; break;
    case P2P_REQ_INVITE_RESP: event = P2P_EV_TX_INVITE_RESP; break;
    default: return STATUS_INVALID_PARAMETER;
    }
    const wlan_p2p_rx_record *rec = params->u.resp.ctx;
    // What the received frame said is put into the parameters before the transmit request is
    // allocated from them. The record is optional and stays with the caller;
    // wlan_p2p_prot_free_parsed_frame releases it.
    if (rec) {
        if ((params->type == P2P_REQ_GO_NEG_RESP || params->type == P2P_REQ_GO_NEG_CONF) &&
            rec->parse.operating_channel) {
            params->u.resp.rx_op_chan_present = 1;
            std::memcpy(params->u.resp.rx_op_chan, rec->parse.operating_channel, 5);
        }
        if (params->type != P2P_REQ_PROV_DISC_RESP)
            params->u.resp.rx_valid = rec->valid;
    }
    ULONG ies_len = 0;
    const UCHAR *ies = params_ies(params, &ies_len);
    wlan_p2p_tx_req *req = wlan_p2p_tx_req_alloc(prot, params, ies, ies_len);
    if (!req)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(req->peer, params->u.resp.peer, 6);
    // An answer needs no search: it goes straight to the peer's address, on the channel on which
    // the frame was received.
    std::memcpy(req->ra, params->u.resp.peer, 6);
    req->dialog_token = params->u.resp.dialog_token;
    req->timeout = params->u.resp.timeout;
    if (rec) {
        req->peer_freq = rec->rx_freq;
        if (params->type == P2P_REQ_INVITE_RESP) {
            req->rx_own_group = rec->own_group;
            req->rx_reinvoke = rec->reinvoke;
        }
        if (rec->chan_list_usable) {
            req->rx_list_usable = 1;
            std::memcpy(req->rx_country, rec->country, 3);
            req->rx_list = rec->chan_list;
            // The channels common to both sides are worked out now and stored in the request, next
            // to the peer's own list and country.
            wlan_p2p_chan_list_intersect(&prot->chan_list, &rec->chan_list, &req->isect);
        }
    }
    post_request(prot, event, req);
    return STATUS_SUCCESS;
}

// ---- Kept received records -----------------------------------------------------------------------
ULONG wlan_p2p_prot_keep_rx_record(wlan_p2p_prot *prot, wlan_p2p_rx_record *rec)
{
    // Room for the aged records and for one more, evicted when the table is full.
    wlan_p2p_rx_record *freed[P2P_RX_KEEP + 1];
    int nfreed = 0;
    const ULONGLONG now = OS_GET_UPTIME_MS();
    qfw_os_spin_lock(&prot->lock);
    age_kept_locked(prot, now, freed, &nfreed);
    wlan_p2p_rx_keep *slot = nullptr;
    for (wlan_p2p_rx_keep &k : prot->rx_keep)
        if (!k.id) {
            slot = &k;
            break;
        }
    if (!slot) {
        // Full: the oldest record makes room; its answer can no longer come.
        slot = &prot->rx_keep[0];
        for (wlan_p2p_rx_keep &k : prot->rx_keep)
            if (k.time < slot->time)
                slot = &k;
        freed[nfreed++] = slot->rec;
    }
    // The id is what the port hands back to name the record. 0 marks an empty slot, so it is
    // skipped when the counter wraps.
    ULONG id = ++prot->rx_keep_next;
    if (id == 0)
        id = ++prot->rx_keep_next;
    slot->id = id;
    slot->rec = rec;
    slot->time = now;
    qfw_os_spin_unlock(&prot->lock);
    for (int i = 0; i < nfreed; ++i)
        wlan_p2p_rx_record_free(freed[i]);
    return id;
}

void wlan_p2p_prot_release_rx_records(wlan_p2p_prot *prot)
{
    // Takes no lock, so nothing else may be using the kept records while this runs.
    for (wlan_p2p_rx_keep &k : prot->rx_keep) {
        if (k.id)
            wlan_p2p_rx_record_free(k.rec);
        k = wlan_p2p_rx_keep{};
    }
}

wlan_p2p_rx_record *wlan_p2p_prot_dup_parsed_frame(wlan_p2p_prot *prot, ULONG ctx_id)
{
    if (!ctx_id)
        return nullptr;
    wlan_p2p_rx_record *freed[P2P_RX_KEEP + 1];
    int nfreed = 0;
    qfw_os_spin_lock(&prot->lock);
    // Aging comes first, so an answer that arrives too late finds no record and gets a null
    // result, the same as for an unknown id.
    age_kept_locked(prot, OS_GET_UPTIME_MS(), freed, &nfreed);
    wlan_p2p_rx_record *src = nullptr;
    for (wlan_p2p_rx_keep &k : prot->rx_keep)
        if (k.id == ctx_id)
            src = k.rec;
    wlan_p2p_rx_record *copy = nullptr;
    const ULONG size = src ? static_cast<ULONG>(offsetof(wlan_p2p_rx_record, ies)) + src->ies_len + 1 : 0;
    // Allocated and copied with the lock held, since the source could otherwise be aged out or
    // evicted halfway through. The kept record stays in its slot, and the caller owns the copy.
    if (src)
        copy = static_cast<wlan_p2p_rx_record *>(OS_MEM_ALLOC(prot->os, size, 0));
    if (copy) {
        std::memcpy(static_cast<void *>(copy), src, size);
        copy->ind = wlan_p2p_rx_indication{};
        copy->event = nullptr;
        // The copy parses its own elements so that every attribute pointer
        // points into the copy.
        copy->parse = ieee80211_p2p_parse_result{};
        // Carried over by hand, because clearing the parse result has just wiped it.
        copy->parse.dialog_token = src->parse.dialog_token;
        if (ieee80211_p2p_parse_ies(prot->os, prot->ic, copy->ies, copy->ies_len, &copy->parse) != 0) {
            OS_MEM_FREE(copy);
            copy = nullptr;
        }
    }
    qfw_os_spin_unlock(&prot->lock);
    for (int i = 0; i < nfreed; ++i)
        wlan_p2p_rx_record_free(freed[i]);
    return copy;
}

void wlan_p2p_prot_free_parsed_frame(wlan_p2p_prot *, wlan_p2p_action_params *params)
{
    // Only these kinds carry a record in u.resp. The request kinds fill other members of u, so ctx
    // is not looked at for them.
    switch (params->type) {
    case P2P_REQ_GO_NEG_RESP:
    case P2P_REQ_GO_NEG_CONF:
    case P2P_REQ_PROV_DISC_RESP:
    case P2P_REQ_INVITE_RESP:
        wlan_p2p_rx_record_free(params->u.resp.ctx);
        params->u.resp.ctx = nullptr;
        break;
    default: break;
    }
}

// ---- Completion ------------------------------------------------------------------------------------
void wlan_p2p_prot_complete_tx_req(wlan_p2p_prot *prot, wlan_p2p_tx_req *req, ULONG status)
{
    wlan_p2p_tx_completion &c = req->completion;
    c.kind = 0;
    c.type = req->head.type;
    c.port_req = req->port_req;
    // The expiry timer is stopped only if it belongs to this request; completing another one
    // leaves the current request's timer running.
    if (req->signature && req->signature == prot->cur_signature) {
        wlan_p2p_prot_stop_tx_expire(prot);
        prot->cur_signature = 0;
    }
    std::memcpy(c.peer, req->peer, 6);
    std::memcpy(c.ra, req->ra, 6);
    c.dialog_token = req->dialog_token;
    c.status = status;
    // Points into the request's own memory, which is freed at the end, so a receiver that wants
    // the elements later has to copy them during the callback.
    c.ies = req->sent_ies_len ? reinterpret_cast<const UCHAR *>(req) + req->sent_ies_off : nullptr;
    c.ies_len = req->sent_ies_len;
    // A request without a signature was not counted as outstanding, so it must not lower the
    // count.
    if (req->signature)
        __atomic_sub_fetch(&prot->outstanding, 1, __ATOMIC_ACQ_REL);
    // Both pointers to the request are dropped before the callback runs, so whatever the callback
    // starts does not meet a request about to be freed.
    if (prot->cur_req == req)
        prot->cur_req = nullptr;
    if (prot->parked == req)
        prot->parked = nullptr;
    if (prot->cb)
        prot->cb(prot->cb_ctx, &c);
    OS_MEM_FREE(req);
}

void wlan_p2p_prot_post_tx_complete(wlan_p2p_prot *prot, wlan_p2p_tx_req *req, ULONG status)
{
    if (!prot->hsm) {
        // No machine (a bare frame exchange): the request ends here.
        if (prot->cur_req == req)
            prot->cur_req = nullptr;
        wlan_p2p_prot_complete_tx_req(prot, req, status);
        return;
    }
    // With a machine the request is not ended here: the event carries it and its status, and the
    // machine decides what follows.
    wlan_p2p_sm_event ev{};
    ev.b = status;
    ev.ptr = req;
    wlan_p2p_prot_post(prot, P2P_EV_TX_COMPLETE, &ev);
}

void wlan_p2p_prot_arm_tx_expire(wlan_p2p_prot *prot, ULONG ms)
{
    // Without running timers this does nothing, and neither does the matching stop, so a bare
    // frame exchange can use the same completion path.
    if (prot->timers_ready)
        wlan_p2p_prot_timer_start(prot, P2P_TMR_TX_REQ_EXPIRE, ms);
}

void wlan_p2p_prot_stop_tx_expire(wlan_p2p_prot *prot)
{
    if (prot->timers_ready)
        wlan_p2p_prot_timer_stop(prot, P2P_TMR_TX_REQ_EXPIRE);
}

void wlan_p2p_prot_resume_tx_req(wlan_p2p_prot *prot, wlan_p2p_tx_req *req, const UCHAR ra[6], ULONG freq)
{
    (void)prot;
    req->peer_freq = static_cast<USHORT>(freq);
    req->peer_unknown = 0;
    std::memcpy(req->ra, ra, 6);
    // The search has used up part of the request's time since wlan_p2p_prot_minifind set
    // start_time. Of 1000 ms with 300 spent, 700 remain; with 999 or more spent the result is 1,
    // so the timeout neither wraps nor becomes 0.
    const ULONGLONG spent = OS_GET_UPTIME_MS() - req->start_time;
    req->timeout = spent + 1 >= req->timeout ? 1 : static_cast<ULONG>(req->timeout - spent);
}
