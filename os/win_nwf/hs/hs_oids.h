// Hotspot 2.0: the upper MAC's hotspot object (one action frame sent on a
// given channel through a one-channel scan, and the receivers of action
// frames per vap), the private OIDs that use it on the station port, and
// the vendor indication that carries its answers to user mode.
#pragma once
#include "os/win_nwf/port_main.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_var.h"
#include "umac/scan/ieee80211_scan.h"

constexpr ULONG HS_BODY_ROOM = 2002;
constexpr ULONG HS_BODY_MAX = 1999;
constexpr ULONG HS_RX_SLOTS_PER_VAP = 4;
constexpr ULONG HS_RX_SLOTS = 16;
constexpr ULONG HS_DWELL_MS = 20;
constexpr ULONG HS_INDICATION_STACK = 1024;
constexpr ULONG HS_CODE_ACTION_FRAME = 0x10010008;
constexpr NDIS_OID OID_WYN_HS_SET_PROBE_REQ_IE = 0xFFB50000;
constexpr NDIS_OID OID_WYN_HS_SEND_ACTION = 0xFFB50001;
constexpr ULONG HS_SEND_ACTION_HEAD = 24;

// A receiver of the action frames of one vap.
typedef void (*ieee80211_hs_rx_fn)(ieee80211vap *vap, const ieee80211_action_indication *record, PVOID arg);

struct ieee80211_hs_rx_slot {
    ieee80211vap *vap;
    ieee80211_hs_rx_fn fn;
    PVOID arg;
};

// The frame waiting for its channel visit.
struct ieee80211_hs_pending {
    ULONG freq;
    ULONG dwell;
    UCHAR addr2[6];
    UCHAR addr1[6];
    UCHAR addr3[6];
    UCHAR body[HS_BODY_ROOM];
    ULONG body_len;
    ULONG tx_param;
    ULONG seq;
    PVOID port;
};

struct ieee80211_hotspot {
    ieee80211com *hs_ic;
    PVOID hs_osdev;
    ULONG hs_chan_list[1];
    ieee80211_scan_params hs_scan;
    USHORT hs_requestor;
    ULONG hs_scan_id;
    ieee80211vap *hs_scan_vap;   // where the scan handler is registered
    // The pending frame is written by the request and read by the scan
    // handler on another thread: both under the lock, the send from a copy.
    KSPIN_LOCK hs_lock;
    ieee80211_hs_pending hs_pending;
    ULONG hs_request_count;
    ieee80211_hs_rx_slot hs_rx[HS_RX_SLOTS];
    // Frames sent on a channel visit (the scan id they went with).
    ULONG hs_sent;
};

// 0, 0x3FFEFFE3 when the slot is filled, 0x3FFFFF66 without memory. The
// device frees it with ieee80211_aplist_config_detach.
int ieee80211_hs_attach(ieee80211_hotspot **slot, ieee80211com *ic, PVOID osdev);
// A pair already there is not added twice; STATUS_INSUFFICIENT_RESOURCES
// when the vap has four.
NTSTATUS ieee80211_hs_register_rx_action(ieee80211vap *vap, PVOID arg, ieee80211_hs_rx_fn fn);
// Removes the pair; every pair of the vap when fn is null. Returns once no
// call of a removed receiver is running.
void ieee80211_hs_unregister_rx_action(ieee80211vap *vap, PVOID arg, ieee80211_hs_rx_fn fn);
// Stores the frame and starts the one-channel scan that sends it: 0, -1
// for a body of 2000 bytes or more, 0x3FDCDFFF when the scan is refused.
int ieee80211_hs_send_action(ieee80211vap *vap, ULONG freq, ULONG txParam, PVOID port, const UCHAR addr1[6],
                             const UCHAR addr2[6], const UCHAR addr3[6], const UCHAR *body, ULONG length);
void ieee80211_hs_scan_event_handler(ieee80211vap *vap, PVOID event, PVOID arg);

// The NDIS side.
NDIS_STATUS MpWynHSSendAction(MP_PORT *port, const UCHAR *request, ULONG length, ULONG *bytesRead,
                              ULONG *bytesNeeded);
NDIS_STATUS MpWynHSSetProbeReqIe(MP_PORT *port, const UCHAR *blob, ULONG length);
void HsActionRxCallback(ieee80211vap *vap, const ieee80211_action_indication *record, PVOID port);
void HSSendIndication(MP_PORT *port, ULONG code, const void *prefix, ULONG prefixLength, const void *payload,
                      ULONG payloadLength);
// The port's receiver goes with its vap.
void MpWynHSDetachPort(MP_PORT *port);
