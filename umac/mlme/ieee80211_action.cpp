// Action frames in their least form: by request the block-ack frames (ADDBA
// request and response, DELBA) and the HT channel-width notice; received,
// the block-ack frames.
#include "umac/mlme/ieee80211_action.h"
#include <cstring>
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme.h"

namespace {
constexpr USHORT BA_POLICY_IMMEDIATE = 0x2;
constexpr USHORT DELBA_INITIATOR = 0x0800;

constexpr ULONG HDR_LEN = 24;
constexpr USHORT ADDBA_STATUS_DECLINED = 37;

void put16(UCHAR *p, USHORT v)
{
    p[0] = static_cast<UCHAR>(v & 0xFF);
    p[1] = static_cast<UCHAR>(v >> 8);
}

USHORT get16(const UCHAR *p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

int action_discard(ieee80211vap *vap)
{
    ++vap->vap_stats.is_rx_discard;
    return -1;
}

// Category 3: ADDBA request, ADDBA response, DELBA.
int recv_block_ack(ieee80211_node *ni, const UCHAR *body, ULONG len)
{
    ieee80211com *ic = ni->ic;
    ieee80211vap *vap = ni->vap;
    const bool ht = ieee80211_node_is_ht(ni);
    switch (body[1]) {
    case IEEE80211_ACTION_BA_ADDBA_REQUEST: {
        if (len < 9)
            return action_discard(vap);
        const UCHAR token = body[2];
        const USHORT param = get16(body + 3);
        const UCHAR tid = static_cast<UCHAR>((param >> 2) & 0x0F);
        if (!ht && ic->ic_set_addbaresponse)
            ic->ic_set_addbaresponse(ic, ni, tid, ADDBA_STATUS_DECLINED);
        if (!ic->ic_addba_requestprocess ||
            ic->ic_addba_requestprocess(ic, ni, token, param, get16(body + 5), get16(body + 7)) != 0)
            return 0;
        ieee80211_action_req req{};
        req.category = IEEE80211_ACTION_CAT_BA;
        req.action = IEEE80211_ACTION_BA_ADDBA_RESPONSE;
        req.tid = tid;
        req.dialogtoken = token;
        ieee80211_send_action(ni, &req, 0);
        return 0;
    }
    case IEEE80211_ACTION_BA_ADDBA_RESPONSE:
        if (!ht)
            return 0;
        if (len < 9)
            return action_discard(vap);
        if (ic->ic_addba_responseprocess)
            ic->ic_addba_responseprocess(ic, ni, get16(body + 3), get16(body + 5), get16(body + 7));
        return 0;
    case IEEE80211_ACTION_BA_DELBA:
        if (!ht)
            return 0;
        if (len < 6)
            return action_discard(vap);
        if (ic->ic_delba_process)
            ic->ic_delba_process(ic, ni, get16(body + 2), get16(body + 4));
        return 0;
    default:
        return action_discard(vap);
    }
}
} // namespace

ULONG ieee80211_action_body_build(const ieee80211_node *ni, const ieee80211_action_req *req, UCHAR *out)
{
    if (!ni || !req || !out)
        return 0;
    out[0] = req->category;
    out[1] = req->action;
    const ULONG tid = req->tid & 0x0F;
    if (req->category == IEEE80211_ACTION_CAT_BA && req->action == IEEE80211_ACTION_BA_ADDBA_REQUEST) {
        // Dialog token, block-ack parameter set, timeout (none), starting sequence control.
        out[2] = 1;
        put16(out + 3, static_cast<USHORT>((req->bufsize & 0x3FF) << 6 | tid << 2 | BA_POLICY_IMMEDIATE));
        put16(out + 5, 0);
        put16(out + 7, static_cast<USHORT>(ni->txseqs[tid] << 4));
        return 9;
    }
    if (req->category == IEEE80211_ACTION_CAT_BA && req->action == IEEE80211_ACTION_BA_ADDBA_RESPONSE) {
        // Dialog token, status, parameter set, timeout, as the device holds
        // them; a device that holds nothing for the TID declines.
        UCHAR token = req->dialogtoken;
        USHORT status = ADDBA_STATUS_DECLINED, param = static_cast<USHORT>(tid << 2 | 0x1), timeout = 0;
        ieee80211com *ic = ni->ic;
        if (ic && ic->ic_addba_responsesetup)
            ic->ic_addba_responsesetup(ic, const_cast<ieee80211_node *>(ni), static_cast<UCHAR>(tid), &token,
                                       &status, &param, &timeout);
        out[2] = token;
        put16(out + 3, status);
        put16(out + 5, param);
        put16(out + 7, timeout);
        return 9;
    }
    if (req->category == IEEE80211_ACTION_CAT_BA && req->action == IEEE80211_ACTION_BA_DELBA) {
        // DELBA parameter set (initiator bit 11, TID bits 12-15), reason code.
        put16(out + 2, static_cast<USHORT>(tid << 12 | (req->initiator ? DELBA_INITIATOR : 0)));
        put16(out + 4, req->reason);
        return 6;
    }
    if (req->category == IEEE80211_ACTION_CAT_HT && req->action == IEEE80211_ACTION_HT_TXCHWIDTH) {
        out[2] = req->width ? 1 : 0;
        return 3;
    }
    return 0;
}

int ieee80211_send_action(ieee80211_node *ni, const ieee80211_action_req *req, int)
{
    UCHAR body[IEEE80211_ACTION_BODY_MAX];
    const ULONG len = ieee80211_action_body_build(ni, req, body);
    if (!len)
        return -1;
    ieee80211com *ic = ni->ic;
    if (ic && ic->ic_send_action_body)
        return ic->ic_send_action_body(ic, ni, body, len);
    return ieee80211_send_action_body(ni, body, len);
}

int ieee80211_recv_action(ieee80211_node *ni, wbuf *frame, ULONG, const ieee80211_rx_status *)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !frame)
        return -1;
    const ULONG len = wbuf_get_pktlen(frame);
    if (len < HDR_LEN)
        return action_discard(vap);
    const UCHAR *hdr = wbuf_header(frame);
    if (std::memcmp(hdr + 16, ni->bssid, 6) != 0)
        return -1; // not of our BSS
    if (!ieee80211_vap_is_active(vap))
        return action_discard(vap);
    if (len < HDR_LEN + 2)
        return action_discard(vap);
    const UCHAR *body = hdr + HDR_LEN;
    // Only spectrum management may come to the broadcast address, and it
    // is not taken here yet.
    if (std::memcmp(hdr + 4, vap->vap_myaddr, 6) != 0)
        return -1;
    if (body[0] == IEEE80211_ACTION_CAT_BA)
        return recv_block_ack(ni, body, len - HDR_LEN);
    return action_discard(vap);
}
