// Least forms of the frame handling, MLME and power-save services the node
// layer calls, until those layers land: frames are not built, and the vap
// state machine has no states yet.
#include "umac/mlme/ieee80211_mlme_node.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/ieee80211_node.h"


namespace {
struct kick_arg {
    ieee80211vap *vap;
    int n;
    ieee80211_node *nodes[IEEE80211_SNAPSHOT_MAX];
};
void collect_unauth(PVOID a, ieee80211_node *ni)
{
    auto *k = static_cast<kick_arg *>(a);
    if (ni->vap != k->vap || ni == k->vap->vap_bss || ni->join_state != IEEE80211_NODE_JOIN_JOINED)
        return;
    // Peers that the vap's privacy setting covers stay.
    if (((ni->capinfo & IEEE80211_CAPINFO_PRIVACY) != 0) == (k->vap->vap_privacy != 0))
        return;
    if (k->n < IEEE80211_SNAPSHOT_MAX)
        k->nodes[k->n++] = ieee80211_ref_node(ni);
}
} // namespace

void ieee80211_mlme_kick_unauth_nodes(ieee80211vap *vap)
{
    kick_arg k{vap, 0, {}};
    ieee80211_iterate_node(vap->vap_ic, collect_unauth, &k);
    for (int i = 0; i < k.n; ++i) {
        ieee80211_sta_leave(k.nodes[i]);
        ieee80211_free_node(k.nodes[i]);
    }
}

