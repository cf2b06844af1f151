// Information elements: the builders of what the upper MAC sends and the
// parsers of what it receives.
#pragma once
#include "umac/ieee80211_vap.h"

// Element ids.
enum : UCHAR {
    IEEE80211_ELEMID_SSID = 0,
    IEEE80211_ELEMID_RATES = 1,
    IEEE80211_ELEMID_DSPARMS = 3,
    IEEE80211_ELEMID_TIM = 5,
    IEEE80211_ELEMID_IBSSPARMS = 6,
    IEEE80211_ELEMID_COUNTRY = 7,
    IEEE80211_ELEMID_PWRCNSTR = 32,
    IEEE80211_ELEMID_PWRCAP = 33,
    IEEE80211_ELEMID_SUPPCHAN = 36,
    IEEE80211_ELEMID_CHANSWITCHANN = 37,
    IEEE80211_ELEMID_ERP = 42,
    IEEE80211_ELEMID_HTCAP_ANA = 45,
    IEEE80211_ELEMID_RSN = 48,
    IEEE80211_ELEMID_XRATES = 50,
    IEEE80211_ELEMID_HTCAP = 51,
    IEEE80211_ELEMID_HTINFO = 52,
    IEEE80211_ELEMID_TIMEOUT_INTERVAL = 56,
    IEEE80211_ELEMID_EXTCHANSWITCHANN = 60,
    IEEE80211_ELEMID_HTINFO_ANA = 61,
    IEEE80211_ELEMID_WAPI = 68,
    IEEE80211_ELEMID_OBSS_SCAN = 74,
    IEEE80211_ELEMID_MMIE = 76,
    IEEE80211_ELEMID_EXTCAP = 127,
    IEEE80211_ELEMID_VENDOR = 221,
};

constexpr ULONG IEEE80211_HTCAP_BODY_LEN = 26;
constexpr ULONG IEEE80211_HTINFO_BODY_LEN = 22;
constexpr ULONG IEEE80211_RSN_IE_MAX = 100;
constexpr ULONG IEEE80211_TSPEC_LEN = 63;
constexpr ULONG IEEE80211_MMIE_LEN = 18;
constexpr ULONG IEEE80211_FC0_SUBTYPE_PROBE_REQ = 0x40;
constexpr ULONG IEEE80211_FC0_SUBTYPE_BEACON = 0x80;

// HT capability bits.
constexpr USHORT IEEE80211_HTCAP_C_CHWIDTH40 = 0x2;
constexpr USHORT IEEE80211_HTCAP_C_SMPOWERSAVE_MASK = 0xC;
constexpr USHORT IEEE80211_HTCAP_C_SHORTGI20 = 0x20;
constexpr USHORT IEEE80211_HTCAP_C_SHORTGI40 = 0x40;
constexpr USHORT IEEE80211_HTCAP_C_DSSSCCK40 = 0x1000;
constexpr USHORT IEEE80211_HTCAP_C_INTOLERANT40 = 0x4000;

// Authentication modes, key management and management ciphers the
// security elements carry.
constexpr ULONG IEEE80211_AUTHMODE_DEFAULT = 0x02;
constexpr ULONG IEEE80211_AUTHMODE_WPA = 0x20;
constexpr ULONG IEEE80211_AUTHMODE_RSN = 0x40;
constexpr ULONG IEEE80211_AUTHMODE_CCKM = 0x80;
constexpr ULONG IEEE80211_AUTHMODE_WAPI = 0x100;
constexpr USHORT IEEE80211_KEYMGMT_8021X = 0x1;
constexpr USHORT IEEE80211_KEYMGMT_PSK = 0x2;
constexpr USHORT IEEE80211_KEYMGMT_FT_8021X = 0x4;
constexpr USHORT IEEE80211_KEYMGMT_FT_PSK = 0x8;
constexpr USHORT IEEE80211_KEYMGMT_8021X_SHA256 = 0x10;
constexpr USHORT IEEE80211_KEYMGMT_PSK_SHA256 = 0x20;
constexpr USHORT IEEE80211_KEYMGMT_CCKM = 0x80;
constexpr ULONG IEEE80211_MGMTCIPHER_CMAC = 0x40;
constexpr ULONG IEEE80211_MGMTCIPHER_NONE = 0x80;
// A suite that no table knows: counts for no cipher at all.
constexpr ULONG IEEE80211_CIPHER_UNKNOWN = 32;

// The parse error of every element parser.
constexpr int IEEE80211_REASON_IE_INVALID = 13;
// A channel switch is pending on the device (ic_flags).
constexpr ULONG IEEE80211_F_CSA_PENDING = 0x10000;
// The current channel was announced to be left (chan_ext_flags).
constexpr UCHAR IEEE80211_CHANEXT_CSA = 0x20;
// Requester code of channel switches asked of the resource manager.
constexpr ULONG IEEE80211_CSA_REQUESTER = 0x1234;

// ---- Builders: each writes one element at frm and returns the position behind it ----
UCHAR *ieee80211_add_ssid_ie(UCHAR *frm, const UCHAR *ssid, ULONG len);
UCHAR *ieee80211_add_rates_ie(UCHAR *frm, const ieee80211_rateset *rs);
UCHAR *ieee80211_add_xrates_ie(UCHAR *frm, const ieee80211_rateset *rs);
UCHAR *ieee80211_add_supported_channels_ie(UCHAR *frm, ieee80211vap *vap);
UCHAR *ieee80211_add_erp_ie(UCHAR *frm, ieee80211com *ic);
UCHAR *ieee80211_add_country_ie(UCHAR *frm, ieee80211vap *vap);
// The 26-byte HT capabilities body and the 22-byte HT information body.
void ieee80211_build_htcap_body(UCHAR *body, ieee80211_node *ni, ULONG subtype);
void ieee80211_build_htinfo_body(UCHAR *body, ieee80211_node *ni);
UCHAR *ieee80211_add_htcap_ie(UCHAR *frm, ieee80211_node *ni, ULONG subtype);
UCHAR *ieee80211_add_htcap_pre_ana_ie(UCHAR *frm, ieee80211_node *ni, ULONG subtype);
UCHAR *ieee80211_add_htcap_vendor_ie(UCHAR *frm, ieee80211_node *ni, ULONG subtype);
UCHAR *ieee80211_add_htinfo_ie(UCHAR *frm, ieee80211_node *ni);
UCHAR *ieee80211_add_htinfo_pre_ana_ie(UCHAR *frm, ieee80211_node *ni);
UCHAR *ieee80211_add_htinfo_vendor_ie(UCHAR *frm, ieee80211_node *ni);
void ieee80211_update_htinfo_ops(UCHAR *body, ieee80211_node *ni);
UCHAR *ieee80211_add_extcap_ie(UCHAR *frm, ieee80211_node *ni);
UCHAR *ieee80211_add_obss_scan_ie(UCHAR *frm, ieee80211_node *ni);
void ieee80211_obss_scan_set_interval(UCHAR *ie, ieee80211_node *ni);
// The device's advertised WME parameters.
UCHAR *ieee80211_add_wme_param_ie(UCHAR *frm, const ieee80211com *ic, int uapsd);
UCHAR *ieee80211_add_wme_info_ie(UCHAR *frm, ieee80211_node *ni, UCHAR subtype, const UCHAR *body, ULONG len);
// The security elements; an element that would exceed its limit is not
// written (frm comes back unchanged).
UCHAR *ieee80211_setup_rsn_ie(ieee80211vap *vap, UCHAR *frm);
UCHAR *ieee80211_setup_wpa_ie(ieee80211vap *vap, UCHAR *frm);
UCHAR *ieee80211_setup_wapi_ie(ieee80211vap *vap, UCHAR *frm);
UCHAR *ieee80211_add_vendor_ie_type1(UCHAR *frm, UCHAR caps, USHORT value);
UCHAR *ieee80211_add_vendor_ie_type4(UCHAR *frm, USHORT value, UCHAR byte);
UCHAR *ieee80211_add_wfa_vendor_ie(UCHAR *frm, ieee80211_node *ni);
// Appends the management MIC element to a frame of len bytes with room
// for 18 more; the new end, or the old one when the vap has no usable key.
UCHAR *ieee80211_add_mmie(ieee80211vap *vap, UCHAR *frame, ULONG len);
// Rebuilds the caller's RSN element (in a buffer of buflen bytes) as the
// vap's: 0, or 0x80000005 when the element or the buffer is too small.
NTSTATUS ieee80211_refresh_rsn_ie(ieee80211vap *vap, UCHAR *ie, ULONG buflen);

// ---- Parsers: ie points at the element id; the element's own length byte bounds every read ----
int ieee80211_parse_rsn(ieee80211vap *vap, const UCHAR *ie, ieee80211_rsn_info *rsn);
int ieee80211_parse_wpa(ieee80211vap *vap, const UCHAR *ie, ieee80211_rsn_info *rsn);
int ieee80211_parse_wapi(ieee80211vap *vap, const UCHAR *ie, ieee80211_rsn_info *rsn);
// The HT bodies start behind the element header; len is the body length
// (shorter bodies are refused with 13, nothing changed).
int ieee80211_parse_htcap(ieee80211_node *ni, const UCHAR *body, ULONG len);
int ieee80211_parse_htinfo(ieee80211_node *ni, const UCHAR *body, ULONG len);
int ieee80211_parse_wmeie(const UCHAR *ie, const UCHAR *frame, ieee80211_node *ni);
int ieee80211_parse_wmeinfo(ieee80211vap *vap, const UCHAR *ie, UCHAR *qosinfo);
int ieee80211_parse_wmeparams(ieee80211vap *vap, const UCHAR *ie, UCHAR *qosinfo, int force);
int ieee80211_parse_wyn_ie(ieee80211_node *ni, const UCHAR *ie);
int ieee80211_store_tspec(ieee80211vap *vap, const UCHAR *ie);
int ieee80211_parse_timeout_interval(ieee80211vap *vap, const UCHAR *ie);
// body: the action frame body (category, action, elements) of len bytes.
int ieee80211_process_csa(ieee80211_node *ni, const UCHAR *body, ULONG len);
int ieee80211_find_ie(const UCHAR *buf, ULONG len, UCHAR id, UCHAR *outLen, const UCHAR **outBody);
// Cipher index of a suite in the RSN, WPA and WAPI tables (32 when unknown).
ULONG ieee80211_suite_cipher(const UCHAR suite[4], UCHAR *keylen);
USHORT ieee80211_suite_keymgmt(const UCHAR suite[4]);
