// Action frames the upper MAC asks for by request record.
#pragma once
#include "platform/types.h"

struct ieee80211_node;

constexpr UCHAR IEEE80211_ACTION_CAT_BA = 3;
constexpr UCHAR IEEE80211_ACTION_BA_ADDBA_REQUEST = 0;

struct ieee80211_action_req {
    UCHAR category;
    UCHAR action;
    USHORT tid;
    USHORT bufsize;
};

// Builds the action body the request names and sends it; 0 when sent.
int ieee80211_send_action(ieee80211_node *ni, const ieee80211_action_req *req, int flags);
