// A-MSDU staging: small TCP frames to a peer gathered per node and traffic
// identifier into one A-MSDU, sent when full, when the next frame may not
// join, or after 15 ms.
#pragma once
#include "lmac/wyn_timer.h"
#include "os/win_nwf/include/wbuf.h"
#include "umac/ieee80211_vap.h"

constexpr int WYN_AMSDU_QUEUES = 17;
constexpr ULONG WYN_AMSDU_FLUSH_MS = 15;
constexpr ULONG WYN_AMSDU_BUF_SIZE = 1568;
constexpr ULONG WYN_AMSDU_MAX_DEFAULT = 1600;
constexpr ULONG WYN_AMSDU_SMALL = 100;     // largest padded frame that joins
constexpr ULONG WYN_AMSDU_SLOW_RATE = 162000;
constexpr ULONG WYN_AMSDU_HDR = 14;        // the aggregate's own Ethernet header
constexpr ULONG WYN_AMSDU_SUBFRAME_EXTRA = 8; // LLC/SNAP added to each subframe

struct wyn_amsdu_stageq {
    wbuf *pending;
    ieee80211_node *node;    // the reference the pending A-MSDU holds
    wyn_amsdu_stageq *next, *prev;
    UCHAR queued;
    UCHAR ac;
    UCHAR tid;
};

// Where the staging reaches the rest of the transmit path.
struct wyn_amsdu_ops {
    wbuf *(*alloc)(ieee80211com *ic, ULONG len);
    // Completes a frame with status 0 (sent or taken) or 1 (failed).
    void (*complete)(ieee80211com *ic, wbuf *frame, int status);
    // Encapsulates, prepares, copies and sends the A-MSDU; completes it.
    void (*send)(ieee80211com *ic, ieee80211_node *ni, wbuf *amsdu);
    ULONG (*node_rate)(ieee80211com *ic, ieee80211_node *ni);
    ULONG (*txq_depth)(ieee80211com *ic, ULONG ac);
};

struct wyn_amsdu_state {
    ieee80211com *ic;
    wyn_timer timer;
    qfw_os_spinlock lock;
    wyn_amsdu_stageq *head, *tail;
    wyn_amsdu_ops ops;
};

int wyn_amsdu_attach(ieee80211com *ic);
void wyn_amsdu_detach(ieee80211com *ic);
// queues: the node's 17 stage queues are kept in *slot (the glue node's
// wn_amsdu).
int wyn_amsdu_node_attach(ieee80211com *ic, PVOID *slot);
void wyn_amsdu_node_detach(ieee80211com *ic, PVOID *slot);
// The frame (802.3) when the caller must send it as is, or null when it was
// taken. ac: the frame's access category; slot: the node's queues.
wbuf *wyn_amsdu_send(ieee80211_node *ni, PVOID *slot, wbuf *frame, ULONG ac);
void wyn_amsdu_stageq_flush(ieee80211com *ic, wyn_amsdu_stageq *q);
int wyn_amsdu_check(ieee80211com *ic, ieee80211_node *ni, ULONG ac);
void wyn_amsdu_drain(ieee80211com *ic);
// Whether a frame may not join an A-MSDU: EAPOL, or what the upper MAC
// finds not eligible (anything but unicast TCP over IPv4).
bool wyn_amsdu_excluded(ieee80211vap *vap, const wbuf *frame);
