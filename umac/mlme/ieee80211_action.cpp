// Action frames by request, in their least form: the ADDBA request the
// glue asks for when a TID is ready for aggregation.
#include "umac/mlme/ieee80211_action.h"
#include "umac/ieee80211_node.h"
#include "umac/mlme/ieee80211_mlme.h"

namespace {
constexpr USHORT BA_POLICY_IMMEDIATE = 0x2;
}

int ieee80211_send_action(ieee80211_node *ni, const ieee80211_action_req *req, int)
{
    if (!ni || !req || req->category != IEEE80211_ACTION_CAT_BA || req->action != IEEE80211_ACTION_BA_ADDBA_REQUEST)
        return -1;
    const ULONG tid = req->tid & 0x0F;
    const USHORT params = static_cast<USHORT>((req->bufsize << 6) | (tid << 2) | BA_POLICY_IMMEDIATE);
    const USHORT ssn = static_cast<USHORT>(ni->txseqs[tid] << 4);
    const UCHAR body[9] = {IEEE80211_ACTION_CAT_BA, IEEE80211_ACTION_BA_ADDBA_REQUEST, 1,
                           static_cast<UCHAR>(params & 0xFF), static_cast<UCHAR>(params >> 8), 0, 0,
                           static_cast<UCHAR>(ssn & 0xFF), static_cast<UCHAR>(ssn >> 8)};
    return ieee80211_send_action_body(ni, body, sizeof body);
}
