// Node transmit pause and the node's two power-save queues (data and
// management): frames for a paused node wait here until the node wakes,
// polls, ages them out or leaves.
#pragma once
#include "umac/ieee80211_output.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/include/wbuf.h"

struct ieee80211vap;
struct ieee80211_node;
struct ieee80211_tx_status;

constexpr USHORT IEEE80211_PS_MAX_QUEUE = 500;
// The aging step of the node table's pass (every 15 s) and the least lifetime.
constexpr ULONG IEEE80211_PSQ_AGE_STEP = 15;
// Frame flags of a held frame.
constexpr ULONG IEEE80211_PSQ_WBUF_PWRSAV = 0x2;    // sent with the power-management bit
constexpr ULONG IEEE80211_PSQ_WBUF_MOREDATA = 0x80; // to be sent with the More Data bit

struct ieee80211_node_saveq {
    qfw_os_spinlock nsq_lock; // keeps the acquirer's IRQL
    ULONG nsq_len;            // frames
    ULONG nsq_bytes;          // each frame's length taken as its low 16 bits
    wbuf *nsq_head;           // oldest first, linked through wbuf::next
    wbuf *nsq_tail;
    USHORT nsq_max_len;
    USHORT nsq_num_ps_frames; // management queue: frames marked 0x2
};

struct ieee80211_node_saveq_info {
    USHORT mgt_count;
    USHORT data_count;
    USHORT mgt_len;
    USHORT data_len;
    USHORT ps_frame_count;
};

inline ULONG wbuf_get_psq_age(const wbuf *b) { return b->psq_age; }
inline void wbuf_set_psq_age(wbuf *b, ULONG age) { b->psq_age = age; }

USHORT ieee80211node_pause(ieee80211_node *ni);
USHORT ieee80211node_unpause(ieee80211_node *ni);
void ieee80211_node_saveq_attach(ieee80211_node *ni);
void ieee80211_node_saveq_detach(ieee80211_node *ni);
// Frame type 0 (management) selects the management queue, any other the data queue.
void ieee80211_node_saveq_queue(ieee80211_node *ni, wbuf *frame, ULONG type);
// Selector 0 the management queue, any other the data queue; 1 when a frame went out.
int ieee80211_node_saveq_dequeue(ieee80211_node *ni, ULONG selector);
void ieee80211_node_saveq_flush(ieee80211_node *ni);
// Sends the null frames the management queue holds, in order, past the
// node's pause (they were held for the vap's pause alone); the other
// frames stay.
void ieee80211_node_saveq_send_nulls(ieee80211_node *ni);
// Frames the two queues held; each is completed as failed.
int ieee80211_node_saveq_drain(ieee80211_node *ni);
// One aging step; frames dropped.
int ieee80211_node_saveq_age(ieee80211_node *ni);
void ieee80211_node_ps_leave(ieee80211_node *ni);
// Selector 0 data, 1 management; others change nothing.
void ieee80211_node_saveq_set_maxlen(ieee80211_node *ni, int selector, ULONG length);
void ieee80211_node_saveq_get_info(ieee80211_node *ni, ieee80211_node_saveq_info *info);

// Calls out of the queues: the send and completion roads and the access
// point's accounting of a leaving station.
int ieee80211_send_mgmt(ieee80211vap *vap, ieee80211_node *ni, wbuf *frame, int nopause);
void ieee80211_mlme_node_left(ieee80211_node *ni);
