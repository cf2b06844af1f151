// Beacon frames of a vap: building, the per-beacon update and the copy.
#pragma once
#include "os/win_nwf/include/wbuf.h"
#include "umac/ieee80211_node.h"

struct ieee80211vap;

// The beacon buffer (a type-2 transmit buffer); the frame gets what the
// buffer leaves behind its transmit headroom.
constexpr ULONG IEEE80211_BEACON_BUF_LEN = 2500;
constexpr ULONG IEEE80211_BEACON_ROOM = IEEE80211_BEACON_BUF_LEN - WBUF_TX_HEADROOM;
// The vap's copy of its latest beacon.
constexpr ULONG IEEE80211_BEACON_COPY_LEN = 2346;
// The beacon copy is refreshed at least this often (ms).
constexpr ULONGLONG IEEE80211_BEACON_COPY_PERIOD_MS = 29999;
constexpr USHORT IEEE80211_CAPINFO_RADIOMEAS = 0x1000;

// Positions inside a vap's beacon, kept by the vap's owner.
struct ieee80211_beacon_layout {
    UCHAR *cap_pos;
    UCHAR *tim_ie;            // handed to the lower MAC
    UCHAR *wme_ie;
    UCHAR *tim_trailer;
    USHORT tim_len;
    USHORT tim_trailer_len;
    UCHAR *csa_pos;
    USHORT csa_trailer_len;
    UCHAR *vendor_ie;
    UCHAR *vendor_end;
    UCHAR *erp_ie;
    UCHAR *htinfo_ie;
    UCHAR *extra1;
    UCHAR *htinfo_vendor_ie;
    UCHAR *app_ie_start;
    USHORT app_ie_len;
    UCHAR *obss_ie;
    UCHAR *extcap_ie;
    UCHAR *htcap_ie;
    UCHAR *extra2;
};

// A beacon frame for the bss node's vap, or null.
wbuf *ieee80211_beacon_alloc(ieee80211_node *ni, ieee80211_beacon_layout *bo);
// Writes the beacon body at frm (24 bytes behind the frame start, the frame
// in a buffer of IEEE80211_BEACON_ROOM bytes) and records the positions;
// the end of the body.
UCHAR *ieee80211_beacon_init(ieee80211_node *ni, ieee80211_beacon_layout *bo, UCHAR *frm);
// 1 when the frame's length or layout changed, 0 when not, -1 while the
// vap's beacons are held.
int ieee80211_beacon_update(ieee80211_node *ni, ieee80211_beacon_layout *bo, wbuf *frame, int mcast);
// Keeps a copy of the frame for the vap and feeds it to its scan table.
void ieee80211_beacon_copy(ieee80211vap *vap, const UCHAR *frame, ULONG len);
// Frees the vap's beacon copy.
void ieee80211_beacon_copy_free(ieee80211vap *vap);
// The AP vap's stored beacon frame (its 802.11 header first) into buffer;
// 0, IEEE80211_E_NOTAVAIL when the vap is no AP or has none stored, or
// IEEE80211_E_NOMEM with *length the frame's length when capacity is short.
int wlan_mlme_get_beacon_copy(ieee80211vap *vap, ULONG capacity, ULONG *length, UCHAR *buffer);

// ---- Accessors ----
BOOLEAN ieee80211_ic_ht_enabled(const ieee80211com *ic);
// Whether the device lets HT run with WEP or TKIP peers.
BOOLEAN ieee80211_ic_ht_with_wep_tkip_allowed(const ieee80211com *ic);
BOOLEAN ieee80211_vap_ps_hold_active(const ieee80211vap *vap);
void ieee80211_vap_ps_hold_update(ieee80211vap *vap, int set);
BOOLEAN ieee80211_vap_beacon_copy_enabled(const ieee80211vap *vap);
BOOLEAN ieee80211_vap_erp_update_pending(const ieee80211vap *vap);
void ieee80211_vap_clear_erp_update(ieee80211vap *vap);
