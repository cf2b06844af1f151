// The host's mirrors of the firmware's vap and node tables.
#include <cstring>
#include "umac/ieee80211_var.h"

int ieee80211_add_vap_target(ieee80211com *ic, const UCHAR mac[6], UCHAR vapIndex, ULONG vapWord,
                             USHORT word, UCHAR option)
{
    if (!ic)
        return -1;
    for (int i = 0; i < IEEE80211_VAP_TARGET_MAX; ++i) {
        ieee80211_vap_target &t = ic->ic_vap_target[i];
        if (t.in_use == 1)
            continue;
        t.in_use = 1;
        std::memcpy(t.mac, mac, 6);
        t.vap_index = vapIndex;
        t.vap_word = vapWord;
        t.word = word;
        t.option = option;
        return i;
    }
    return -1;
}

void ieee80211_delete_vap_target(ieee80211com *ic, UCHAR vapIndex)
{
    if (!ic)
        return;
    for (ieee80211_vap_target &t : ic->ic_vap_target)
        if (t.in_use == 1 && t.vap_index == vapIndex)
            t = ieee80211_vap_target{};
}

int ieee80211_add_node_target(ieee80211com *ic, const UCHAR mac[6], UCHAR nodeIndex, UCHAR vapIndex)
{
    if (!ic)
        return -1;
    for (int i = 0; i < IEEE80211_NODE_TARGET_MAX; ++i) {
        ieee80211_node_target &t = ic->ic_node_target[i];
        if (t.in_use == 1)
            continue;
        t.in_use = 1;
        std::memcpy(t.mac, mac, 6);
        t.node_index = nodeIndex;
        t.vap_index = vapIndex;
        t.valid = 1;
        return i;
    }
    return -1;
}

void ieee80211_delete_node_target(ieee80211com *ic, UCHAR nodeIndex)
{
    if (!ic)
        return;
    for (ieee80211_node_target &t : ic->ic_node_target)
        if (t.in_use == 1 && t.node_index == nodeIndex)
            t = ieee80211_node_target{};
}
