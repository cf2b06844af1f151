// Protocol utilities and diagnostics of the upper MAC.
#pragma once
#include "platform/ndis.h"
#include "platform/types.h"

struct ieee80211com;
struct ieee80211vap;

ULONG ieee80211_hdrsize(const UCHAR *hdr);
ULONG ieee80211_hdrspace(ieee80211com *ic, const UCHAR *hdr);
ULONG ieee80211_anyhdrsize(const UCHAR *hdr);
ULONG ieee80211_anyhdrspace(ieee80211com *ic, const UCHAR *hdr);

void ieee80211_set_shortslottime(ieee80211com *ic, int on);
void ieee80211_reset_erp(ieee80211com *ic, ULONG mode, ULONG opmode);
void ieee80211_update_40mhz_intolerant(ieee80211com *ic);

void ieee80211_vap_protocol_attach(ieee80211vap *vap);
void ieee80211_vap_protocol_detach(ieee80211vap *vap);
void ieee80211_ic_protocol_init(ieee80211com *ic);

// The text of a MAC address, in a buffer of the calling thread that its
// next call overwrites.
constexpr size_t IEEE80211_MAC_TEXT_LEN = 18;
const char *ieee80211_mac_to_text(const UCHAR *addr);
// The same into the caller's buffer of IEEE80211_MAC_TEXT_LEN bytes.
const char *ieee80211_mac_to_text_r(const UCHAR *addr, char *buf);

// Diagnostics handed to the device's log callback, one line each.
constexpr size_t IEEE80211_MSG_MAX = 256;
void ieee80211_discard_frame(ieee80211vap *vap, const UCHAR *hdr, const char *kind, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ieee80211_discard_mac(ieee80211vap *vap, const UCHAR *addr, const char *kind, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ieee80211_discard_ie(ieee80211vap *vap, const char *kind, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void ieee80211_note(ieee80211vap *vap, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void ieee80211com_note(ieee80211com *ic, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes the dump of a frame into out (always terminated); the debug
// print gets the same text.
// With a device, a QoS frame whose access category requires admission is marked " ACM".
void ieee80211_dump_frame_text(const UCHAR *frame, ULONG len, int rate, int rssi, char *out, size_t size,
                               const ieee80211com *ic = nullptr);
void ieee80211_dump_frame(ieee80211com *ic, const UCHAR *frame, ULONG len, int rate, int rssi);

int wlan_mlme_get_appie(ieee80211vap *vap, ULONG buflen, ULONG *outLen, UCHAR *buf);

// A work context: its handle and its flag word (bit 4: run at once).
constexpr ULONG IEEE80211_WORK_INLINE = 0x10;
struct ieee80211_work_ctx {
    NDIS_HANDLE handle;
    ULONG flags;
};
typedef void (*ieee80211_work_fn)(PVOID arg, NDIS_HANDLE item);
NTSTATUS ieee80211_schedule_work(ieee80211_work_ctx *ctx, ieee80211_work_fn fn, PVOID arg);
void ieee80211_free_work_item(NDIS_HANDLE item);
