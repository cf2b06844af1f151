// Channels, phy modes and rate sets of the upper MAC.
#pragma once
#include "platform/types.h"

// Defines the 16-byte channel record and its flag bits, the phy mode numbers and the rate set, and
// declares the functions that work on them for a device, a vap or a node. Channels are passed
// around as pointers to records, but a pointer can also be null or the all-ones any-channel
// marker. Code that reads a field must rule out both first, as the two inline getters do. The
// country code walks the device's table of these records to build its element.
struct ieee80211com;
struct ieee80211vap;
struct ieee80211_node;

// ---- Channel record ------------------------------------------------------------------------------
// Longest SSID.
constexpr int IEEE80211_NWID_LEN = 32;

// Each flag is a single bit, so a channel carries its band, modulation and width together in
// chan_flags.
constexpr ULONG IEEE80211_CHAN_TURBO = 0x10;
constexpr ULONG IEEE80211_CHAN_CCK = 0x20;
constexpr ULONG IEEE80211_CHAN_OFDM = 0x40;
constexpr ULONG IEEE80211_CHAN_2GHZ = 0x80;
constexpr ULONG IEEE80211_CHAN_5GHZ = 0x100;
constexpr ULONG IEEE80211_CHAN_PASSIVE = 0x200;
constexpr ULONG IEEE80211_CHAN_DYN = 0x400;
constexpr ULONG IEEE80211_CHAN_GFSK = 0x800;
constexpr ULONG IEEE80211_CHAN_DISABLED = 0x1000;
constexpr ULONG IEEE80211_CHAN_STURBO = 0x2000;
constexpr ULONG IEEE80211_CHAN_HALF = 0x4000;
constexpr ULONG IEEE80211_CHAN_QUARTER = 0x8000;
constexpr ULONG IEEE80211_CHAN_HT20 = 0x10000;
constexpr ULONG IEEE80211_CHAN_HT40PLUS = 0x20000;
constexpr ULONG IEEE80211_CHAN_HT40MINUS = 0x40000;

// 0x140 is OFDM 0x40 plus 5GHZ 0x100. To test for a combination, compare the masked value with the
// whole constant: a nonzero result alone would accept a channel that shares just one of the bits.
constexpr ULONG IEEE80211_CHAN_A = 0x140;
constexpr ULONG IEEE80211_CHAN_B = 0xA0;
constexpr ULONG IEEE80211_CHAN_G = 0xC0;
// 0x480 is DYN 0x400 plus 2GHZ 0x80, without the OFDM bit, so such a channel does not match
// IEEE80211_CHAN_G (0xC0) unless OFDM is set as well.
constexpr ULONG IEEE80211_CHAN_PUREG = 0x480;
constexpr ULONG IEEE80211_CHAN_FHSS = 0x880;
// 0x150 is IEEE80211_CHAN_A plus TURBO 0x10, so a 108A channel also passes a test for plain A.
// Code that tells them apart must look at the turbo bit first.
constexpr ULONG IEEE80211_CHAN_108A = 0x150;
constexpr ULONG IEEE80211_CHAN_108G = 0xD0;

// These bits belong to chan_ext_flags and must not be tested against chan_flags: 0x10 means
// unusable here but turbo there.
constexpr UCHAR IEEE80211_CHANEXT_RADAR = 0x2;
constexpr UCHAR IEEE80211_CHANEXT_RADAR_CHECKED = 0x8;
constexpr UCHAR IEEE80211_CHANEXT_UNUSABLE = 0x10;
constexpr UCHAR IEEE80211_CHANEXT_NOSTART = 0x40;

// The fields take 2+2+4+1+1+1+3+2 = 16 bytes. The pads are spelled out, so chan_flags sits at
// offset 4 and the record ends on a 4-byte boundary.
struct ieee80211_channel {
    USHORT chan_freq;
    UCHAR pad0[2];
    ULONG chan_flags;
    UCHAR chan_ext_flags;
    UCHAR chan_ieee;   // 255: invalid
    // Signed, so code that stores it in an element byte has to cast it back to CHAR before
    // comparing.
    CHAR chan_maxpower;
    UCHAR chan_extra[3];
    UCHAR pad1[2];
};
static_assert(sizeof(ieee80211_channel) == 16, "a channel record is 16 bytes");

// The table holds at most 255 entries in a 256-entry array.
constexpr int IEEE80211_CHAN_MAX = 255;
// Loops cap the device's channel count at IEEE80211_CHAN_MAX, so the highest index they reach is
// 254.
constexpr int IEEE80211_CHAN_TABLE = 256;
constexpr UCHAR IEEE80211_CHAN_IEEE_INVALID = 255;

// "Any channel": the all-ones pointer.
inline ieee80211_channel *ieee80211_chan_anyc() { return reinterpret_cast<ieee80211_channel *>(~ULONG_PTR(0)); }
// The channel's IEEE number: 0 for none, -1 for the any-channel marker.
inline int ieee80211_chan_get_ieee(const ieee80211_channel *c)
{
    // The marker is not null, so it needs its own test before the dereference. The result is an
    // int so that -1 stays distinct from every UCHAR channel number.
    return !c ? 0 : c == ieee80211_chan_anyc() ? -1 : c->chan_ieee;
}
// The channel's extended-flags byte: 0 for none, 255 for the any-channel marker.
inline UCHAR ieee80211_chan_get_flags_byte(const ieee80211_channel *c)
{
    // 255 has all bits set, so any flag test on the marker succeeds, radar and unusable included.
    // The relaxed atomic load reads the byte whole but orders no other memory access.
    return !c ? 0 : c == ieee80211_chan_anyc() ? 255 : __atomic_load_n(&c->chan_ext_flags, __ATOMIC_RELAXED);
}

// ---- Phy modes -----------------------------------------------------------------------------------
enum : ULONG {
    IEEE80211_MODE_AUTO = 0,
    IEEE80211_MODE_11A = 1,
    IEEE80211_MODE_11B = 2,
    IEEE80211_MODE_11G = 3,
    IEEE80211_MODE_FH = 4,
    IEEE80211_MODE_TURBO_A = 5,
    IEEE80211_MODE_TURBO_G = 6,
    IEEE80211_MODE_11NA_HT20 = 7,
    IEEE80211_MODE_11NG_HT20 = 8,
    IEEE80211_MODE_11NA_HT40PLUS = 9,
    IEEE80211_MODE_11NA_HT40MINUS = 10,
    IEEE80211_MODE_11NG_HT40PLUS = 11,
    IEEE80211_MODE_11NG_HT40MINUS = 12,
    IEEE80211_MODE_11NG_HT40 = 13,
    IEEE80211_MODE_11NA_HT40 = 14,
    // Shares the value 15 with IEEE80211_MODE_STURBO_A, so a check for mode below
    // IEEE80211_MODE_MAX also keeps that mode out of the per-mode tables.
    IEEE80211_MODE_MAX = 15, // modes 0-14 index the per-mode tables
    IEEE80211_MODE_STURBO_A = 15,
};
// Rate set indexes continue after modes 0-14, so an array indexed by both needs at least 17
// entries. Index 15 is also the number of IEEE80211_MODE_STURBO_A.
constexpr int IEEE80211_RATESET_HALF = 15;
constexpr int IEEE80211_RATESET_QUARTER = 16;

const char *ieee80211_phymode_name(ULONG mode);

// ---- Rate set ------------------------------------------------------------------------------------
constexpr int IEEE80211_RATE_MAXSIZE = 36;
// The top bit of a rate byte marks a basic rate and the low seven bits hold the rate in units of
// 500 kbit/s. For example, 0x96 is a basic rate of 0x16 = 22, or 11 Mbit/s. Mask with
// IEEE80211_RATE_VAL before comparing two rates, or the same rate marked differently will not
// match.
constexpr UCHAR IEEE80211_RATE_BASIC = 0x80;
constexpr UCHAR IEEE80211_RATE_VAL = 0x7F;

// Only the first rs_nrates bytes of rs_rates count, so rs_nrates must not exceed
// IEEE80211_RATE_MAXSIZE.
struct ieee80211_rateset {
    UCHAR rs_nrates;
    UCHAR rs_rates[IEEE80211_RATE_MAXSIZE];
};
// One count byte plus 36 rate bytes. All members are bytes, so there is no padding.
static_assert(sizeof(ieee80211_rateset) == 37, "a rate set is 37 bytes");

// ---- Channel record and modes --------------------------------------------------------------------
ULONG ieee80211_chan2mode(const ieee80211_channel *chan);
ULONG wlan_channel_phymode(const ieee80211_channel *chan);
ULONG ieee80211_ieee2mhz(ULONG ieee, ULONG flags);
int wlan_channel_frequency(const ieee80211_channel *chan);
int wlan_channel_ieee(const ieee80211_channel *chan);
int wlan_channel_maxpower(const ieee80211_channel *chan);
BOOLEAN wlan_channel_is_passive(const ieee80211_channel *chan);
BOOLEAN wlan_channel_is_dfs(const ieee80211_channel *chan, BOOLEAN any);
BOOLEAN ieee80211_channel_same_band(const ieee80211_channel *a, const ieee80211_channel *b);
BOOLEAN ieee80211_is_5g_legacy_jp_chan(const ieee80211_channel *chan);
int ieee80211_chan_freq(ieee80211com *ic, const ieee80211_channel *chan);
int ieee80211_chan_ieee_number(ieee80211com *ic, const ieee80211_channel *chan);

// ---- Device channel table ------------------------------------------------------------------------
void ieee80211_chan_setup(ieee80211com *ic, BOOLEAN skip);
ieee80211_channel *ieee80211_find_channel(ieee80211com *ic, ULONG freq, ULONG flags);
ieee80211_channel *ieee80211_find_dot11_channel(ieee80211com *ic, ULONG ieee, ULONG mode);
ieee80211_channel *ieee80211_vap_find_channel(ieee80211vap *vap, ULONG ieee);
ieee80211_channel *ieee80211_pick_default_channel(ieee80211com *ic);
int ieee80211_set_current_channel(ieee80211com *ic, ieee80211_channel *chan);
void ieee80211_set_current_mode(ieee80211com *ic, ULONG mode, ULONG opmode);
ULONG ieee80211_get_num_streams(ieee80211com *ic, UCHAR chainmask);
ULONG ieee80211_get_reg_field(ieee80211com *ic, PVOID record, ULONG selector);
ULONG wlan_get_reg_field(ieee80211com *ic, PVOID record, ULONG selector);

// ---- Vap modes and channels ----------------------------------------------------------------------
ieee80211_channel *wlan_get_current_channel(ieee80211vap *vap);
ULONG wlan_get_current_phymode(ieee80211vap *vap);
ULONG wlan_get_device_phymode(ieee80211vap *vap);
ULONG wlan_get_desired_phymode(ieee80211vap *vap);
NTSTATUS wlan_set_desired_phymode(ieee80211vap *vap, ULONG mode);
NTSTATUS wlan_get_desired_phymode_list(ieee80211vap *vap, ULONG *modes, ULONG *outCount, ULONG capacity);
NTSTATUS wlan_set_desired_phymode_list(ieee80211vap *vap, const ULONG *modes, ULONG count);
NTSTATUS wlan_get_supported_phymodes(ieee80211com *ic, ULONG *modes, ULONG *outCount, ULONG capacity);
ieee80211_channel *wlan_get_desired_channel(ieee80211vap *vap, BOOLEAN current);
NTSTATUS wlan_set_channel(ieee80211vap *vap, int ieee);
// The number of active channels (of mode, unless 0), or 0x80000005 when
// they do not fit.
int wlan_get_channel_list(ieee80211com *ic, ULONG mode, ieee80211_channel **out, ULONG capacity);
NTSTATUS wlan_get_vap_chan_freqs(ieee80211com *ic, ULONG *out, int *count);

// ---- Rate sets -----------------------------------------------------------------------------------
void ieee80211_vap_copy_rates(ieee80211vap *vap);
void ieee80211_mark_device_basic_rates(ieee80211com *ic);
// rs is writable here, while the checks declared after it take their rate sets as const.
void ieee80211_mark_erp_basic_rates(ieee80211_rateset *rs);
BOOLEAN ieee80211_rateset_has_erp_rates(ieee80211com *ic, const ieee80211_rateset *rs);
BOOLEAN ieee80211_is_11b_rateset(ieee80211vap *vap, const ieee80211_rateset *rs);
BOOLEAN ieee80211_is_ofdm_rate(UCHAR rate);
int ieee80211_check_basic_rates(ieee80211vap *vap, const ieee80211_channel *chan, const ieee80211_rateset *rs);
void ieee80211_node_copy_rates(ieee80211_node *ni, const ieee80211_channel *chan);

// Rate negotiation flags.
constexpr ULONG IEEE80211_F_DOSORT = 0x1;
// Single bits again, so one call can ask for several steps: sort, frate and brs together are 0x1 +
// 0x2 + 0x8 = 0xB.
constexpr ULONG IEEE80211_F_DOFRATE = 0x2;
constexpr ULONG IEEE80211_F_DONEGO = 0x4;
constexpr ULONG IEEE80211_F_DOBRS = 0x8;
// rates_ie and xrates_ie are whole elements (id, length, body) or null.
int ieee80211_setup_rates(ieee80211_node *ni, const UCHAR *rates_ie, const UCHAR *xrates_ie, ULONG flags);
// htcap_body: the HT capabilities element body (at least 19 bytes).
int ieee80211_setup_rates_bitmap(ieee80211_node *ni, const UCHAR *htcap_body, ULONG flags);
// htinfo_body: the HT information element body (at least 22 bytes).
void ieee80211_mark_basic_rates(ieee80211_node *ni, const UCHAR *htinfo_body);
void ieee80211_vap_set_mcast_rate(ieee80211vap *vap);
NTSTATUS wlan_get_supported_rates(ieee80211com *ic, ULONG mode, UCHAR *buf, ULONG len, ULONG *outCount);
NTSTATUS wlan_get_operational_rates(ieee80211vap *vap, ULONG mode, UCHAR *buf, ULONG len, ULONG *outCount);
NTSTATUS wlan_set_operational_rates(ieee80211vap *vap, ULONG mode, const UCHAR *rates, ULONG len);
