// AMP MLME: authentication and association requests to a peer named by its
// address, answering the peer's authentications, and the join report when
// an unassociated peer's beacons are heard.
#include <cstring>
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_adhoc.h"
#include "umac/mlme/ieee80211_mlme_priv.h"

namespace {

constexpr USHORT STATUS_ALG_UNSUPPORTED = 13;
constexpr USHORT STATUS_OUT_OF_SEQUENCE = 14;
constexpr USHORT AUTH_ALG_OPEN = 0;
constexpr USHORT AUTH_ALG_SHARED = 1;

// Claims the pending request by swapping kind for MLME_REQ_NONE in one atomic step. Of several
// paths trying to finish the same request only one gets true, and a request of another kind is
// left alone.
bool take_request(ieee80211_mlme_priv *mlme, ULONG kind)
{
    return static_cast<ULONG>(InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(&mlme->im_request_type), 0,
                                                         static_cast<LONG>(kind))) == kind;
}

// A request whose frame could not be sent ends without a report.
void end_unsent(ieee80211_mlme_priv *mlme, ULONG kind)
{
    if (take_request(mlme, kind))
        OS_TIMER_CANCEL(&mlme->im_timeout_timer);
}

} // namespace

// Sends the first authentication frame to the peer and waits for sequence 2. A nonzero result
// means nothing is left pending from this call and no completion will be reported for it.
int wlan_mlme_btamp_auth_request(ieee80211vap *vap, const UCHAR peer[6], ULONG timeoutMs)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme || !peer)
        return IEEE80211_E_INVAL;
    ieee80211_node *ni = ieee80211_find_txnode(vap, peer);
    if (!ni)
        return IEEE80211_MLME_NO_PEER;
    // The request, the expected sequence and the timer are all set before the send, because the
    // peer's answer may arrive before the send returns.
    ieee80211_mlme_begin_request(vap, MLME_REQ_AUTH);
    mlme->im_expected_auth_seq = 2;
    OS_TIMER_START(&mlme->im_timeout_timer, timeoutMs);
    const int rc = ieee80211_send_auth(ni, 1, 0, nullptr, 0);
    ieee80211_free_node(ni);
    if (rc != 0) {
        end_unsent(mlme, MLME_REQ_AUTH);
        mlme->im_expected_auth_seq = 0;
    }
    return rc;
}

int ieee80211_mlme_btamp_assoc(ieee80211vap *vap, const UCHAR peer[6], int reassoc, const UCHAR prevBssid[6],
                               ULONG timeoutMs)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme || !peer)
        return IEEE80211_E_INVAL;
    ieee80211_node *ni = ieee80211_find_txnode(vap, peer);
    if (!ni)
        return IEEE80211_MLME_NO_PEER;
    // The same kind is used to begin and to withdraw the request; with a different one, end_unsent
    // would not match and the timer would keep running.
    const ULONG kind = reassoc ? MLME_REQ_REASSOC : MLME_REQ_ASSOC;
    ieee80211_mlme_begin_request(vap, kind);
    OS_TIMER_START(&mlme->im_timeout_timer, timeoutMs);
    const int rc = ieee80211_send_assocreq(ni, reassoc, prevBssid);
    ieee80211_free_node(ni);
    if (rc != 0)
        end_unsent(mlme, kind);
    return rc;
}

int wlan_mlme_btamp_assoc_request(ieee80211vap *vap, const UCHAR peer[6], ULONG timeoutMs)
{
    return ieee80211_mlme_btamp_assoc(vap, peer, 0, nullptr, timeoutMs);
}

// Handles both the peer's own authentications, which are answered, and its reply to
// wlan_mlme_btamp_auth_request, which completes that request. Frames are dropped before the
// connection is up, on an inactive vap and from the bss node.
void ieee80211_mlme_btamp_recv_auth(ieee80211_node *ni, USHORT algorithm, USHORT seq, USHORT status, const UCHAR *,
                                    ULONG, wbuf *)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme || !__atomic_load_n(&mlme->im_connection_up, __ATOMIC_ACQUIRE) || ieee80211_vap_is_not_active(vap) || ni == vap->vap_bss)
        return;
    // Keeps the node valid through the handler calls and the leave below.
    ieee80211_ref_node(ni);
    bool answer = false;
    USHORT answerStatus = 0;
    if (algorithm == AUTH_ALG_OPEN) {
        if (mlme->im_expected_auth_seq == 0) {
            if (seq == 1) {
                // While no reply is awaited, sequence 1 is accepted with status 0. Other sequences
                // are refused with 14, but only when no request is pending.
                answer = true;
            } else if (__atomic_load_n(&mlme->im_request_type, __ATOMIC_ACQUIRE) == MLME_REQ_NONE) {
                answer = true;
                answerStatus = STATUS_OUT_OF_SEQUENCE;
            }
        } else if (seq == mlme->im_expected_auth_seq && OS_TIMER_CANCEL(&mlme->im_timeout_timer) &&
                   take_request(mlme, MLME_REQ_AUTH)) {
            mlme->im_expected_auth_seq = 0;
            ieee80211_mlme_deliver_status(vap, IEEE80211_MLME_SLOT_AUTH_COMPLETE, status);
        }
    } else {
        answer = true;
        answerStatus = STATUS_ALG_UNSUPPORTED;
        // Shared key is refused with 13 like the rest, but is not counted as unsupported.
        if (algorithm != AUTH_ALG_SHARED)
            ieee80211_stat_inc(vap->vap_stats.is_rx_auth_unsupported);
    }
    UCHAR mac[6];
    std::memcpy(mac, ni->macaddr, 6);
    ieee80211_mlme_deliver_mac_code(vap, IEEE80211_MLME_SLOT_AUTH_INDICATION, mac, answer ? answerStatus : 0);
    // Sequence 1 is answered with 2. A refused peer leaves only after this send, which still needs
    // its node.
    if (answer)
        ieee80211_send_auth(ni, static_cast<USHORT>(seq + 1), answerStatus, nullptr, 0);
    if (answer && answerStatus != 0)
        ieee80211_node_leave(ni);
    ieee80211_free_node(ni);
}

// Reports a join with status 0 on each call for a node other than the bss node, without claiming a
// request or touching the timer.
void ieee80211_mlme_btamp_join_bcn(ieee80211_node *ni)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || ni == vap->vap_bss)
        return;
    ieee80211_mlme_deliver_status(vap, IEEE80211_MLME_SLOT_JOIN_COMPLETE, 0);
}
