// The Wi-Fi Direct element codec: the gather buffer and the element writer
// every P2P frame builder and parser uses, the P2P element's attribute
// writers and parser (with the WPS fields it needs), the records attributes
// travel in, and the duplicate filter of received public action frames.
//
// Attribute fields are little-endian; WPS fields inside them big-endian.
#pragma once
#include "platform/types.h"
#include "umac/ieee80211_ie.h"

struct ieee80211com;

// ---- Gather buffer -------------------------------------------------------------------------------
struct iebuf {
    ULONG size; // capacity in bytes
    ULONG used; // bytes written so far
    UCHAR data[1];
};
constexpr ULONG IEBUF_HEAD = 8;

iebuf *iebuf_alloc(PVOID os, ULONG capacity);
void iebuf_free(iebuf *buf);
UCHAR *iebuf_data(iebuf *buf);
// Reserves n bytes at the end: where they start, or null when they do not fit.
UCHAR *iebuf_check(iebuf *buf, ULONG n);
// 0, or -1 when the bytes do not fit (nothing is appended then).
int iebuf_append(iebuf *buf, const UCHAR *src, ULONG n);

// ---- Element writer ------------------------------------------------------------------------------
// A write cursor over a caller's buffer. A put that does not fit in what is
// left writes nothing and marks the writer overflowed; a builder checks
// ie_writer_ok before it uses what it wrote.
struct ie_writer {
    UCHAR *start;
    UCHAR *cur;
    LONG remaining;
    ULONG overflow;
};

void ie_writer_init(ie_writer *w, UCHAR *buffer, ULONG size);
void ie_writer_put_u8(ie_writer *w, UCHAR v);
void ie_writer_put_le16(ie_writer *w, USHORT v);
void ie_writer_put_be16(ie_writer *w, USHORT v);
void ie_writer_put_be24(ie_writer *w, ULONG v);
void ie_writer_put_bytes(ie_writer *w, const UCHAR *src, ULONG n);
// Where the cursor stands, then n bytes further (room for a length field).
UCHAR *ie_writer_skip(ie_writer *w, ULONG n);
// Stores the length of the element whose length byte is len_byte (and in
// *out when given). A length above 255 cannot be said in the byte: the
// writer is marked overflowed.
void ie_writer_close_ie(ie_writer *w, UCHAR *len_byte, UCHAR *out);
inline bool ie_writer_ok(const ie_writer *w) { return w->overflow == 0; }
inline ULONG ie_writer_len(const ie_writer *w) { return static_cast<ULONG>(w->cur - w->start); }

// ---- Element and attribute identifiers -----------------------------------------------------------
constexpr ULONG IEEE80211_P2P_OUI = 0x506F9A;
constexpr UCHAR IEEE80211_P2P_OUI_TYPE = 9;
constexpr ULONG IEEE80211_WPS_OUI = 0x0050F2;
constexpr UCHAR IEEE80211_WPS_OUI_TYPE = 4;
// Attribute bytes one P2P element can carry behind its OUI and type.
constexpr ULONG IEEE80211_P2P_IE_MAX_ATTRS = 251;

enum : UCHAR {
    P2P_ATTR_STATUS = 0,
    P2P_ATTR_MINOR_REASON = 1,
    P2P_ATTR_CAPABILITY = 2,
    P2P_ATTR_DEVICE_ID = 3,
    P2P_ATTR_GO_INTENT = 4,
    P2P_ATTR_CONFIG_TIMEOUT = 5,
    P2P_ATTR_LISTEN_CHANNEL = 6,
    P2P_ATTR_GROUP_BSSID = 7,
    P2P_ATTR_EXT_LISTEN_TIMING = 8,
    P2P_ATTR_INTENDED_ADDR = 9,
    P2P_ATTR_MANAGEABILITY = 10,
    P2P_ATTR_CHANNEL_LIST = 11,
    P2P_ATTR_NOA = 12,
    P2P_ATTR_DEVICE_INFO = 13,
    P2P_ATTR_GROUP_INFO = 14,
    P2P_ATTR_GROUP_ID = 15,
    P2P_ATTR_INTERFACE = 16,
    P2P_ATTR_OPERATING_CHANNEL = 17,
    P2P_ATTR_INVITATION_FLAGS = 18,
};

constexpr USHORT WPS_ATTR_DEVICE_NAME = 0x1011;
constexpr ULONG IEEE80211_P2P_DEVICE_NAME_MAX = 32;

// ---- Records -------------------------------------------------------------------------------------
struct ieee80211_p2p_noa_desc {
    UCHAR type_count;
    UCHAR pad[3];
    ULONG duration;   // µs
    ULONG interval;   // µs
    ULONG start_time; // lower 32 bits of the TSF
};

constexpr ULONG IEEE80211_P2P_NOA_MAX = 4;
struct ieee80211_p2p_noa {
    UCHAR reserved[2];
    UCHAR index;
    UCHAR ctwindow_oppps; // bit 0: OppPS; bits 1..7: CTWindow (TU)
    ULONG count;          // 0..4
    ieee80211_p2p_noa_desc desc[IEEE80211_P2P_NOA_MAX];
};

constexpr ULONG IEEE80211_P2P_CHAN_LIST_CLASSES = 10;
constexpr ULONG IEEE80211_P2P_CHAN_LIST_CHANS = 20;
struct ieee80211_p2p_chan_list_entry {
    UCHAR op_class;
    UCHAR chans[IEEE80211_P2P_CHAN_LIST_CHANS];
    UCHAR count;
};
struct ieee80211_p2p_chan_list {
    ULONG count;
    ieee80211_p2p_chan_list_entry entry[IEEE80211_P2P_CHAN_LIST_CLASSES];
};

constexpr ULONG P2P_DUP_CACHE_ENTRIES = 35;
constexpr ULONG P2P_DUP_LIFETIME_MS = 4000;
struct p2p_dup_cache_entry {
    USHORT subtype;
    UCHAR ta[6];      // all zero: free
    ULONG last_token;
    ULONG last_time;  // ms, lower 32 bits of the up-time
};

constexpr ULONG IEEE80211_P2P_SSID_DIRECT = 0x1;
constexpr ULONG IEEE80211_P2P_RATES_MAX = 36;

struct ieee80211_p2p_parse_result {
    iebuf *attrs;   // every P2P attribute of the frame; null without a P2P element
    iebuf *second;  // released with the record when set
    UCHAR dialog_token;
    const UCHAR *ssid; // the SSID element, header included
    ULONG ssid_flags;
    UCHAR num_rates;
    UCHAR rates[IEEE80211_P2P_RATES_MAX];
    const UCHAR *capability;
    const UCHAR *go_intent;
    const UCHAR *status;
    const UCHAR *listen_channel;
    const UCHAR *operating_channel;
    const UCHAR *channel_list;
    // Its full length (an attribute can be longer than 255 bytes).
    USHORT channel_list_len;
    const UCHAR *config_timeout;
    const UCHAR *intended_addr;
    const UCHAR *group_info;
    ULONG group_info_len;
    const UCHAR *group_id;
    ULONG group_id_len;
    const UCHAR *invitation_flags;
    const UCHAR *noa;
    UCHAR noa_count;
    const UCHAR *device_id;
    const UCHAR *device_info;
    ULONG device_info_len;
    const UCHAR *p2p_device_addr;
    const UCHAR *pri_dev_type;
    UCHAR num_sec_dev_types;
    char device_name[IEEE80211_P2P_DEVICE_NAME_MAX + 1];
    USHORT dev_config_methods;
    USHORT wps_config_methods;
    ULONG selected_registrar_present;
    UCHAR selected_registrar;
    UCHAR req_dev_type[8];
};

// ---- Attribute writers ---------------------------------------------------------------------------
void ieee80211_p2p_add_status_attr(ie_writer *w, UCHAR status);
void ieee80211_p2p_add_capability_attr(ie_writer *w, UCHAR dev_cap, UCHAR group_cap);
void ieee80211_p2p_add_device_id_attr(ie_writer *w, const UCHAR addr[6]);
void ieee80211_p2p_add_go_intent_attr(ie_writer *w, UCHAR intent);
void ieee80211_p2p_add_config_timeout_attr(ie_writer *w, UCHAR go_timeout, UCHAR client_timeout);
void ieee80211_p2p_add_listen_channel_attr(ie_writer *w, const UCHAR country[3], UCHAR op_class, UCHAR chan);
void ieee80211_p2p_add_group_bssid_attr(ie_writer *w, const UCHAR bssid[6]);
void ieee80211_p2p_add_ext_listen_timing_attr(ie_writer *w, USHORT period, USHORT interval);
void ieee80211_p2p_add_intended_addr_attr(ie_writer *w, const UCHAR addr[6]);
void ieee80211_p2p_add_channel_list_attr(ie_writer *w, const UCHAR country[3], const ieee80211_p2p_chan_list *list);
void ieee80211_p2p_add_device_info_attr(ie_writer *w, const UCHAR addr[6], USHORT config_methods,
                                        const UCHAR pri_dev_type[8], UCHAR num_sec, const UCHAR *sec_dev_types,
                                        const char *name, ULONG name_len);
void ieee80211_p2p_add_group_id_attr(ie_writer *w, const UCHAR dev_addr[6], const UCHAR *ssid, ULONG ssid_len);
void ieee80211_p2p_add_operating_channel_attr(ie_writer *w, const UCHAR country[3], UCHAR op_class, UCHAR chan);
void ieee80211_p2p_add_invitation_flags_attr(ie_writer *w, UCHAR flags);
// Bytes a Notice of Absence attribute of that record takes (at most 57).
ULONG ieee80211_p2p_noa_attr_len(const ieee80211_p2p_noa *noa);
// Writes at out, which has room for ieee80211_p2p_noa_attr_len bytes; the
// position behind the attribute. More than 4 descriptors are not written.
UCHAR *ieee80211_p2p_add_noa_attr(UCHAR *out, const ieee80211_p2p_noa *noa, ULONG tsf_offset);

// The element header with its length left open: the position of the length byte.
UCHAR *ieee80211_p2p_add_ie_header(ie_writer *w);
// A complete empty P2P element at p (6 bytes): the position behind it.
UCHAR *ieee80211_p2p_start_ie(UCHAR *p);
// Writes attrs as P2P elements: as many as it takes to carry them, at
// least one (an attribute may span two elements).
void ieee80211_p2p_write_ies(ie_writer *w, const UCHAR *attrs, ULONG len);

// ---- Parsers -------------------------------------------------------------------------------------
int ieee80211_p2p_parse_ies(PVOID os, ieee80211com *ic, const UCHAR *ies, ULONG len, ieee80211_p2p_parse_result *res);
int ieee80211_p2p_parse_action_ies(PVOID os, ieee80211com *ic, const UCHAR *body, ULONG len,
                                   ieee80211_p2p_parse_result *res);
void ieee80211_p2p_parse_result_free(ieee80211_p2p_parse_result *res);
// Walks the attributes of res->attrs again and records them: 0 or -1.
int ieee80211_p2p_parse_attrs(ieee80211_p2p_parse_result *res);
iebuf *ieee80211_get_vendor_ies(PVOID os, const UCHAR *ies, ULONG len, ULONG oui, UCHAR type);
void ieee80211_p2p_parse_noa(const UCHAR *body, UCHAR count, ieee80211_p2p_noa *noa);
void ieee80211_p2p_get_capability(const UCHAR *body, UCHAR *dev_cap, UCHAR *group_cap);
int ieee80211_p2p_parse_channel_list(const UCHAR *body, ULONG len, ieee80211_p2p_chan_list *list, UCHAR country[3]);
int ieee80211_p2p_parse_group_id(const UCHAR *body, ULONG len, UCHAR addr[6], const UCHAR **ssid, ULONG *ssid_len);
int ieee80211_p2p_get_device_addr_from_frame(ieee80211com *ic, const UCHAR *ies, ULONG len, ULONG frame_kind, PVOID os,
                                             UCHAR addr[6]);
int ieee80211_p2p_hack_p2p_ie_status_code(UCHAR *ies, ULONG len, UCHAR status);
// 1: a new frame to process; 0: it repeats the transmitter's last one.
int ieee80211_p2p_dup_check(PVOID os, p2p_dup_cache_entry *cache, const UCHAR *wh, USHORT subtype, UCHAR dialog_token);
