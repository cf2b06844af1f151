// Action frames by request, in their least form: the block-ack requests the
// glue asks for (ADDBA request, DELBA) and the HT channel-width notice.
#include "umac/mlme/ieee80211_action.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme.h"

namespace {
constexpr USHORT BA_POLICY_IMMEDIATE = 0x2;
constexpr USHORT DELBA_INITIATOR = 0x0800;

void put16(UCHAR *p, USHORT v)
{
    p[0] = static_cast<UCHAR>(v & 0xFF);
    p[1] = static_cast<UCHAR>(v >> 8);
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
