// Beacons and probe responses: the parse of one frame body into a
// scan_entry_parameters record, the vendor element recognisers, the
// receive side's entry into the scan table, and the beacon handlers of
// station, ad hoc and AMP vaps with channel-switch and TSF tracking.
#pragma once
#include "os/win_nwf/include/wbuf.h"
#include "platform/types.h"

struct ieee80211com;
struct ieee80211vap;
struct ieee80211_node;
struct ieee80211_channel;
struct ieee80211_rx_status;
struct ieee80211_scan_entry;

// Results of ieee80211_parse_beacon.
constexpr int IEEE80211_BCN_REFUSED = static_cast<int>(0xC000000D);
constexpr int IEEE80211_BCN_OTHER_CHANNEL = 0x3FFFFFF3;

// Shortest elements read at fixed offsets; a shorter one is not taken.
constexpr UCHAR IEEE80211_BCN_TIM_MINLEN = 4;
constexpr UCHAR IEEE80211_BCN_FH_MINLEN = 5;
constexpr UCHAR IEEE80211_BCN_CSA_MINLEN = 3;
constexpr UCHAR IEEE80211_BCN_XCSA_MINLEN = 4;
constexpr UCHAR IEEE80211_BCN_HTCAP_MINLEN = 26;
constexpr UCHAR IEEE80211_BCN_HTINFO_MINLEN = 22;

// The elements found. Each points at the element's id byte in the received
// frame, except htcap and htinfo, which point at the element's body (its
// length byte is the one before). Null: no such element.
struct ieee80211_beacon_ie_list {
    const UCHAR *tim;
    const UCHAR *country;
    const UCHAR *ssid;
    const UCHAR *rates;
    const UCHAR *xrates;
    const UCHAR *csa;
    const UCHAR *xcsa;
    const UCHAR *wpa;
    const UCHAR *wps;
    const UCHAR *rsn;
    const UCHAR *wps_any;
    const UCHAR *wmeinfo;
    const UCHAR *wmeparam;
    const UCHAR *quiet;
    const UCHAR *htcap;
    const UCHAR *htinfo;
    const UCHAR *wyn;
    const UCHAR *ccx_type1;
    const UCHAR *wyn_ext;
    const UCHAR *ccx;
    const UCHAR *vendor;
    const UCHAR *bssload;
    const UCHAR *wapi;
    const UCHAR *p2p;
    const UCHAR *hs20;
    const UCHAR *wps_kept;
};
static_assert(sizeof(ieee80211_beacon_ie_list) == 26 * sizeof(void *), "26 element slots");

// The parse result; valid only as long as the frame it points into.
struct scan_entry_parameters {
    USHORT capability_information;
    USHORT fh_dwell_time;
    UCHAR fh_hop_index;
    UCHAR erp;
    USHORT beacon_interval;
    UCHAR tim_bitmap_offset;
    ULONG phymode;
    ieee80211_channel *channel;
    const UCHAR *tstamp;
    ULONG channel_mismatch;
    ieee80211_beacon_ie_list ie_list;
};

// ---- Vendor element recognisers: 1 on a match -----------------------------------------------
int ieee80211_is_wpa_ie(const UCHAR *ie);
int ieee80211_is_wps_ie(const UCHAR *ie);
int ieee80211_is_wps_ie_nonempty(const UCHAR *ie);
int ieee80211_is_wmm_info_ie(const UCHAR *ie);
int ieee80211_is_wmm_param_ie(const UCHAR *ie);
int ieee80211_is_wmm_tspec_ie(const UCHAR *ie);
int ieee80211_is_wyn_ie(const UCHAR *ie);
int ieee80211_is_wyn_ext_ie(const UCHAR *ie);
int ieee80211_is_ccx_type1_ie(const UCHAR *ie);
int ieee80211_is_ccx_ie(const UCHAR *ie);
int ieee80211_is_p2p_ie(const UCHAR *ie);
int ieee80211_is_hs20_ie(const UCHAR *ie);
int ieee80211_is_vendor_htcap_ie(const UCHAR *ie);
int ieee80211_is_vendor_htinfo_ie(const UCHAR *ie);

// ---- Parse -------------------------------------------------------------------------------------
// 0; IEEE80211_BCN_REFUSED; IEEE80211_BCN_OTHER_CHANNEL when a connected
// vap hears its BSS advertise another channel.
int ieee80211_parse_beacon(ieee80211vap *vap, const UCHAR *body, const UCHAR *hdr, ULONG len, ULONG subtype,
                           scan_entry_parameters *out);
// The same for a frame heard on rxchan (the device's current channel above).
int ieee80211_parse_beacon_on(ieee80211vap *vap, const ieee80211_channel *rxchan, const UCHAR *body, const UCHAR *hdr,
                              ULONG len, ULONG subtype, scan_entry_parameters *out);
// htcap and htinfo are element bodies (length byte before them).
ULONG ieee80211_phymode_from_ies(ieee80211com *ic, const UCHAR *rates, const UCHAR *xrates, const UCHAR *htcap,
                                 const UCHAR *htinfo);
// ieee80211_mgmt_update_scan_table is declared with the receive entry
// (umac/ieee80211_input.h).

// ---- Beacon handlers (node, frame, subtype, receive status, scan entry) ----------------------
void ieee80211_recv_beacon_sta(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs,
                               ieee80211_scan_entry *se);
void ieee80211_recv_beacon_ibss(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs,
                                ieee80211_scan_entry *se);
void ieee80211_recv_beacon_btamp(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs,
                                 ieee80211_scan_entry *se);

// ---- Channel switch and TSF --------------------------------------------------------------------
// The requester code of a beacon's channel switch at the resource manager.
constexpr ULONG IEEE80211_CSA_REQUESTER_BCN = 0x1234;
// The MLME's time to the switch when the announcement gives none.
constexpr ULONG IEEE80211_CSA_LOST_MS = 60000;
// ieee80211_csa_timer_attach/_detach and ieee80211_csa_schedule_switch
// (node, status) are declared in umac/mlme/ieee80211_mlme_vap.h.
void ieee80211_csa_timer_expire(ieee80211vap *vap);
void ieee80211_beacon_tsf_check(ieee80211vap *vap, wbuf *frame, const ieee80211_rx_status *rs);

// The misc handler tables' slot 2: the link speed changed (argument,
// receive and transmit speed in bits per second).
constexpr int IEEE80211_MISC_SLOT_LINK_SPEED = 2;
typedef void (*ieee80211_misc_link_speed_fn)(PVOID arg, ULONGLONG rxSpeed, ULONGLONG txSpeed);
