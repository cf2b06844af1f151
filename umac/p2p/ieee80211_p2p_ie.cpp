// The Wi-Fi Direct element codec.
#include "umac/p2p/ieee80211_p2p_ie.h"
#include <cstring>
#include "os/win_nwf/include/osdep.h"

// ---- Gather buffer -------------------------------------------------------------------------------
iebuf *iebuf_alloc(PVOID os, ULONG capacity)
{
    // Keeps header plus capacity within 0x7FFFFFFF, so the addition in the allocation cannot wrap
    // to a small size.
    if (capacity > 0x7FFFFFFFu - IEBUF_HEAD)
        return nullptr;
    auto *b = static_cast<iebuf *>(OS_MEM_ALLOC(os, capacity + IEBUF_HEAD, 0));
    if (!b)
        return nullptr;
    // Zeroing also sets used to 0, so the first iebuf_check hands out the start of data.
    std::memset(b, 0, capacity + IEBUF_HEAD);
    b->size = capacity;
    return b;
}

void iebuf_free(iebuf *buf)
{
    if (buf)
        OS_MEM_FREE(buf);
}

UCHAR *iebuf_data(iebuf *buf) { return buf->data; }

// Reserves n bytes and returns where they begin. used has already moved on, so the caller must
// fill the whole reservation. On overflow it returns null and leaves the buffer as it was.
UCHAR *iebuf_check(iebuf *buf, ULONG n)
{
    // used never exceeds size, so the subtraction cannot wrap, whereas used + n could. With size
    // 100 and used 90, 10 more bytes pass and 11 fail.
    if (n > buf->size - buf->used) {
        wyn_dprintf("iebuf %p (size=%lu used=%lu) overflow len=%lu", static_cast<void *>(buf),
                    static_cast<unsigned long>(buf->size), static_cast<unsigned long>(buf->used),
                    static_cast<unsigned long>(n));
        return nullptr;
    }
    UCHAR *p = buf->data + buf->used;
    buf->used += n;
    return p;
}

int iebuf_append(iebuf *buf, const UCHAR *src, ULONG n)
{
    // A null source counts as nothing to add and succeeds; -1 is kept for lack of room.
    if (!src)
        return 0;
    UCHAR *p = iebuf_check(buf, n);
    if (!p)
        return -1;
    if (n)
        std::memcpy(p, src, n);
    return 0;
}

// ---- Element writer ------------------------------------------------------------------------------
void ie_writer_init(ie_writer *w, UCHAR *buffer, ULONG size)
{
    w->start = buffer;
    w->cur = buffer;
    // remaining is signed, so a larger size is cut to the biggest value it can hold.
    w->remaining = size > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<LONG>(size);
    w->overflow = 0;
}

// Room for n more bytes; a writer that ran out once stays out.
static bool room(ie_writer *w, ULONG n)
{
    if (w->overflow || w->remaining < 0 || n > static_cast<ULONG>(w->remaining)) {
        w->overflow = 1;
        return false;
    }
    return true;
}

// Does no check itself: callers must have had true from room for the same n.
static void advance(ie_writer *w, ULONG n)
{
    w->cur += n;
    w->remaining -= static_cast<LONG>(n);
}

void ie_writer_put_u8(ie_writer *w, UCHAR v)
{
    if (!room(w, 1))
        return;
    w->cur[0] = v;
    advance(w, 1);
}

void ie_writer_put_le16(ie_writer *w, USHORT v)
{
    if (!room(w, 2))
        return;
    w->cur[0] = static_cast<UCHAR>(v);
    w->cur[1] = static_cast<UCHAR>(v >> 8);
    advance(w, 2);
}

void ie_writer_put_be16(ie_writer *w, USHORT v)
{
    if (!room(w, 2))
        return;
    w->cur[0] = static_cast<UCHAR>(v >> 8);
    w->cur[1] = static_cast<UCHAR>(v);
    advance(w, 2);
}

// Writes the low 24 bits, highest byte first, so 0x506F9A goes out as 50 6F 9A; the top byte of v
// is dropped.
void ie_writer_put_be24(ie_writer *w, ULONG v)
{
    if (!room(w, 3))
        return;
    w->cur[0] = static_cast<UCHAR>(v >> 16);
    w->cur[1] = static_cast<UCHAR>(v >> 8);
    w->cur[2] = static_cast<UCHAR>(v);
    advance(w, 3);
}

void ie_writer_put_bytes(ie_writer *w, const UCHAR *src, ULONG n)
{
    // The test for zero comes first, so an empty body with a null source neither reaches memcpy
    // nor marks an overflow.
    if (n == 0 || !room(w, n))
        return;
    std::memcpy(w->cur, src, n);
    advance(w, n);
}

// Leaves n bytes to be filled in later and returns their address. The address comes back even when
// there was no room, so it may be written through only after checking overflow, as
// ie_writer_close_ie and attr_close do.
UCHAR *ie_writer_skip(ie_writer *w, ULONG n)
{
    UCHAR *at = w->cur;
    if (room(w, n))
        advance(w, n);
    return at;
}

// Fills in the length byte that ieee80211_p2p_add_ie_header left open. The length counts neither
// the element id nor the length byte: with len_byte at offset 1 and cur at offset 26 it is 24.
void ie_writer_close_ie(ie_writer *w, UCHAR *len_byte, UCHAR *out)
{
    const ptrdiff_t len = w->cur - len_byte - 1;
    // One byte holds at most 255, so a longer body marks the writer as overflowed instead of
    // storing a cut length.
    if (w->overflow || len < 0 || len > 255) {
        w->overflow = 1;
        return;
    }
    *len_byte = static_cast<UCHAR>(len);
    if (out)
        *out = static_cast<UCHAR>(len);
}

// ---- Attribute writers ---------------------------------------------------------------------------
static void attr_head(ie_writer *w, UCHAR id, USHORT len)
{
    ie_writer_put_u8(w, id);
    ie_writer_put_le16(w, len);
}

// Writes the attribute's 16-bit length once its body is written.
static void attr_close(ie_writer *w, UCHAR *len_at)
{
    // After an overflow len_at may point at bytes that were never reserved, so nothing is stored
    // through it.
    if (w->overflow)
        return;
    // The two length bytes are not counted. A channel list with its country and one class of 3
    // channels has 3 + 2 + 3 bytes, so 08 00 is stored, low byte first.
    const ptrdiff_t len = w->cur - len_at - 2;
    if (len < 0 || len > 0xFFFF) {
        w->overflow = 1;
        return;
    }
    len_at[0] = static_cast<UCHAR>(len);
    len_at[1] = static_cast<UCHAR>(len >> 8);
}

void ieee80211_p2p_add_status_attr(ie_writer *w, UCHAR status)
{
    attr_head(w, P2P_ATTR_STATUS, 1);
    ie_writer_put_u8(w, status);
}

void ieee80211_p2p_add_capability_attr(ie_writer *w, UCHAR dev_cap, UCHAR group_cap)
{
    attr_head(w, P2P_ATTR_CAPABILITY, 2);
    ie_writer_put_u8(w, dev_cap);
    ie_writer_put_u8(w, group_cap);
}

void ieee80211_p2p_add_device_id_attr(ie_writer *w, const UCHAR addr[6])
{
    attr_head(w, P2P_ATTR_DEVICE_ID, 6);
    ie_writer_put_bytes(w, addr, 6);
}

void ieee80211_p2p_add_go_intent_attr(ie_writer *w, UCHAR intent)
{
    attr_head(w, P2P_ATTR_GO_INTENT, 1);
    ie_writer_put_u8(w, intent);
}

void ieee80211_p2p_add_config_timeout_attr(ie_writer *w, UCHAR go_timeout, UCHAR client_timeout)
{
    attr_head(w, P2P_ATTR_CONFIG_TIMEOUT, 2);
    ie_writer_put_u8(w, go_timeout);
    ie_writer_put_u8(w, client_timeout);
}

// The fixed length of 5 is the country's 3 bytes plus one each for class and channel; the parser
// asks for the same 5.
static void chan_attr(ie_writer *w, UCHAR id, const UCHAR country[3], UCHAR op_class, UCHAR chan)
{
    attr_head(w, id, 5);
    ie_writer_put_bytes(w, country, 3);
    ie_writer_put_u8(w, op_class);
    ie_writer_put_u8(w, chan);
}

void ieee80211_p2p_add_listen_channel_attr(ie_writer *w, const UCHAR country[3], UCHAR op_class, UCHAR chan)
{
    chan_attr(w, P2P_ATTR_LISTEN_CHANNEL, country, op_class, chan);
}

void ieee80211_p2p_add_operating_channel_attr(ie_writer *w, const UCHAR country[3], UCHAR op_class, UCHAR chan)
{
    chan_attr(w, P2P_ATTR_OPERATING_CHANNEL, country, op_class, chan);
}

void ieee80211_p2p_add_group_bssid_attr(ie_writer *w, const UCHAR bssid[6])
{
    attr_head(w, P2P_ATTR_GROUP_BSSID, 6);
    ie_writer_put_bytes(w, bssid, 6);
}

void ieee80211_p2p_add_ext_listen_timing_attr(ie_writer *w, USHORT period, USHORT interval)
{
    attr_head(w, P2P_ATTR_EXT_LISTEN_TIMING, 4);
    ie_writer_put_le16(w, period);
    ie_writer_put_le16(w, interval);
}

void ieee80211_p2p_add_intended_addr_attr(ie_writer *w, const UCHAR addr[6])
{
    attr_head(w, P2P_ATTR_INTENDED_ADDR, 6);
    ie_writer_put_bytes(w, addr, 6);
}

void ieee80211_p2p_add_channel_list_attr(ie_writer *w, const UCHAR country[3], const ieee80211_p2p_chan_list *list)
{
    ie_writer_put_u8(w, P2P_ATTR_CHANNEL_LIST);
    // The length depends on how many classes and channels follow, so its place is kept open until
    // attr_close.
    UCHAR *len_at = ie_writer_skip(w, 2);
    ie_writer_put_bytes(w, country, 3);
    const ULONG n = list->count < IEEE80211_P2P_CHAN_LIST_CLASSES ? list->count : IEEE80211_P2P_CHAN_LIST_CLASSES;
    for (ULONG i = 0; i < n; ++i) {
        const ieee80211_p2p_chan_list_entry &e = list->entry[i];
        // The count byte written is the clamped one, so it agrees with the number of channel bytes
        // that follow and a reader stays in step.
        const UCHAR c = e.count < IEEE80211_P2P_CHAN_LIST_CHANS ? e.count : IEEE80211_P2P_CHAN_LIST_CHANS;
        ie_writer_put_u8(w, e.op_class);
        ie_writer_put_u8(w, c);
        ie_writer_put_bytes(w, e.chans, c);
    }
    attr_close(w, len_at);
}

void ieee80211_p2p_add_device_info_attr(ie_writer *w, const UCHAR addr[6], USHORT config_methods,
                                        const UCHAR pri_dev_type[8], UCHAR num_sec, const UCHAR *sec_dev_types,
                                        const char *name, ULONG name_len)
{
    ie_writer_put_u8(w, P2P_ATTR_DEVICE_INFO);
    UCHAR *len_at = ie_writer_skip(w, 2);
    ie_writer_put_bytes(w, addr, 6);
    // Config methods and the name's type and length go out high byte first, unlike the attribute's
    // own length. parse_device_info reads them back with be16.
    ie_writer_put_be16(w, config_methods);
    ie_writer_put_bytes(w, pri_dev_type, 8);
    ie_writer_put_u8(w, num_sec);
    if (num_sec && sec_dev_types)
        ie_writer_put_bytes(w, sec_dev_types, 8u * num_sec);
    ie_writer_put_be16(w, WPS_ATTR_DEVICE_NAME);
    ie_writer_put_be16(w, static_cast<USHORT>(name_len));
    // The cast above would cut such a length to 16 bits, so the writer is marked as overflowed and
    // the output is not usable.
    if (name_len > 0xFFFF)
        w->overflow = 1;
    else
        ie_writer_put_bytes(w, reinterpret_cast<const UCHAR *>(name), name_len);
    attr_close(w, len_at);
}

void ieee80211_p2p_add_group_id_attr(ie_writer *w, const UCHAR dev_addr[6], const UCHAR *ssid, ULONG ssid_len)
{
    // Rejected before anything is written. The limit makes the longest body 6 + 32 = 38 bytes,
    // which is also the most ieee80211_p2p_parse_attrs accepts.
    if (ssid_len > 32) {
        w->overflow = 1;
        return;
    }
    attr_head(w, P2P_ATTR_GROUP_ID, static_cast<USHORT>(6 + ssid_len));
    ie_writer_put_bytes(w, dev_addr, 6);
    ie_writer_put_bytes(w, ssid, ssid_len);
}

void ieee80211_p2p_add_invitation_flags_attr(ie_writer *w, UCHAR flags)
{
    attr_head(w, P2P_ATTR_INVITATION_FLAGS, 1);
    ie_writer_put_u8(w, flags);
}

// Both the length and the writer below take their count from here, so the size a caller reserves
// matches what is written even when noa->count is too large.
static ULONG noa_desc_count(const ieee80211_p2p_noa *noa)
{
    return noa->count < IEEE80211_P2P_NOA_MAX ? noa->count : IEEE80211_P2P_NOA_MAX;
}

// Id and length take 3 bytes, index and CTWindow 2, each descriptor 13: two descriptors give 31.
ULONG ieee80211_p2p_noa_attr_len(const ieee80211_p2p_noa *noa) { return 3 + 2 + 13 * noa_desc_count(noa); }

static UCHAR *put_le32(UCHAR *p, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
    return p + 4;
}

// Writes to a plain buffer without any bounds check, so out must have
// ieee80211_p2p_noa_attr_len(noa) bytes. Returns the address just past the attribute.
UCHAR *ieee80211_p2p_add_noa_attr(UCHAR *out, const ieee80211_p2p_noa *noa, ULONG tsf_offset)
{
    const ULONG n = noa_desc_count(noa);
    // The stored length leaves out the id and the length field itself: 28 for two descriptors,
    // against 31 for the whole attribute.
    const ULONG len = 2 + 13 * n;
    UCHAR *p = out;
    *p++ = P2P_ATTR_NOA;
    *p++ = static_cast<UCHAR>(len);
    *p++ = static_cast<UCHAR>(len >> 8);
    *p++ = noa->index;
    // The record keeps OppPS in bit 0; on the air it is bit 7.
    *p++ = static_cast<UCHAR>(((noa->ctwindow_oppps >> 1) & 0x7F) | ((noa->ctwindow_oppps & 1) << 7));
    for (ULONG i = 0; i < n; ++i) {
        const ieee80211_p2p_noa_desc &d = noa->desc[i];
        *p++ = d.type_count;
        p = put_le32(p, d.duration);
        p = put_le32(p, d.interval);
        // The offset is added modulo 2^32, like the TSF counter itself, so a start that passes the
        // top wraps to a small value.
        p = put_le32(p, d.start_time + tsf_offset);
    }
    return p;
}

// Opens an element and returns its length byte, which must go to ie_writer_close_ie once the
// attributes are written. That length includes the 4 bytes of OUI and type put here.
UCHAR *ieee80211_p2p_add_ie_header(ie_writer *w)
{
    ie_writer_put_u8(w, IEEE80211_ELEMID_VENDOR);
    UCHAR *len_byte = ie_writer_skip(w, 1);
    ie_writer_put_be24(w, IEEE80211_P2P_OUI);
    ie_writer_put_u8(w, IEEE80211_P2P_OUI_TYPE);
    return len_byte;
}

UCHAR *ieee80211_p2p_start_ie(UCHAR *p)
{
    p[0] = IEEE80211_ELEMID_VENDOR;
    // Covers just the OUI and type. Whoever appends attributes at the returned address has to
    // raise it by their size.
    p[1] = 4;
    p[2] = 0x50;
    p[3] = 0x6F;
    p[4] = 0x9A;
    p[5] = IEEE80211_P2P_OUI_TYPE;
    return p + 6;
}

// Splits a long run of attributes over several elements. The cut may fall inside an attribute;
// ieee80211_get_vendor_ies joins the payloads again before they are parsed.
void ieee80211_p2p_write_ies(ie_writer *w, const UCHAR *attrs, ULONG len)
{
    ULONG done = 0;
    // The body runs at least once, so a length of 0 still yields one element with no attributes.
    do {
        const ULONG n = len - done < IEEE80211_P2P_IE_MAX_ATTRS ? len - done : IEEE80211_P2P_IE_MAX_ATTRS;
        UCHAR *len_byte = ieee80211_p2p_add_ie_header(w);
        ie_writer_put_bytes(w, attrs + done, n);
        ie_writer_close_ie(w, len_byte, nullptr);
        // n is positive while attributes remain, so the loop moves on; the check of the writer
        // ends it early after an overflow.
        done += n;
    } while (done < len && ie_writer_ok(w));
}

// ---- Element walk --------------------------------------------------------------------------------
// Calls fn(element) for each element that fits, stopping at the first that
// does not; fn returns false to stop early. Whether an element did not fit.
template <typename F>
static bool walk_elements(const UCHAR *ies, ULONG len, F fn)
{
    const UCHAR *p = ies;
    const UCHAR *end = ies + len;
    // Both header bytes must be present before p[1] is read. A single byte left at the end stops
    // the walk and is not reported as a cut element.
    while (p + 1 < end) {
        if (static_cast<ULONG>(end - p) < 2u + p[1])
            return true;
        if (!fn(p))
            return false;
        p += 2 + p[1];
    }
    return false;
}

// The length test comes before the reads of e[2] to e[5], so a vendor element shorter than 4 bytes
// is refused without reading past it.
static bool vendor_match(const UCHAR *e, ULONG oui, UCHAR type)
{
    return e[0] == IEEE80211_ELEMID_VENDOR && e[1] >= 4 && e[2] == static_cast<UCHAR>(oui >> 16) &&
           e[3] == static_cast<UCHAR>(oui >> 8) && e[4] == static_cast<UCHAR>(oui) && e[5] == type;
}

// Joins the payloads of all matching elements, without OUI and type, into a new buffer the caller
// must release with iebuf_free. Null means null input, no match or a failed allocation; a buffer
// with used 0 means a match without payload.
iebuf *ieee80211_get_vendor_ies(PVOID os, const UCHAR *ies, ULONG len, ULONG oui, UCHAR type)
{
    if (!ies)
        return nullptr;
    iebuf *buf = nullptr;
    bool failed = false;
    const bool cut = walk_elements(ies, len, [&](const UCHAR *e) {
        if (!vendor_match(e, oui, type))
            return true;
        if (!buf) {
            // The whole element area is room enough for every payload in it.
            buf = iebuf_alloc(os, len);
            if (!buf) {
                failed = true;
                return false;
            }
        }
        // Skips id, length, OUI and type, 6 bytes in all, of which the element's length counts 4.
        // An element of length 10 adds 6 bytes.
        iebuf_append(buf, e + 6, e[1] - 4u);
        return true;
    });
    if (failed)
        return nullptr;
    (void)cut; // a cut element ends the gathering; before the first match nothing was made
    return buf;
}

// ---- WPS --------------------------------------------------------------------------------------------
namespace {

// One attribute type together with the exact length it must have.
struct wps_fixed {
    USHORT type;
    USHORT len;
};

// The order matters only in that a row's position is also its slot in wps_parse_result::fixed. An
// attribute listed here with another length makes the whole parse fail.
constexpr wps_fixed WPS_FIXED[] = {
    {0x1002, 2}, {0x1003, 2}, {0x1004, 2}, {0x1008, 2}, {0x1009, 2}, {0x100F, 2}, {0x1010, 2}, {0x1012, 2},
    {0x1053, 2}, {0x1005, 8}, {0x101E, 8}, {0x1054, 8}, {0x106A, 8}, {0x100D, 1}, {0x1022, 1}, {0x1026, 1},
    {0x1028, 1}, {0x103A, 1}, {0x103B, 1}, {0x103C, 1}, {0x1041, 1}, {0x1044, 1}, {0x104A, 1}, {0x1057, 1},
    {0x1061, 1}, {0x1062, 1}, {0x1014, 32}, {0x1015, 32}, {0x103D, 32}, {0x103E, 32}, {0x1016, 16},
    {0x1017, 16}, {0x101A, 16}, {0x1039, 16}, {0x103F, 16}, {0x1040, 16}, {0x1047, 16}, {0x1048, 16},
    {0x1020, 6}, {0x102D, 4}, {0x102C, 54},
};

// Types accepted with any length, matched by position to wps_parse_result::variable.
constexpr USHORT WPS_VARIABLE[] = {0x1011, 0x1018, 0x1021, 0x1023, 0x1024, 0x1027,
                                   0x1032, 0x1042, 0x1045, 0x104D, 0x1059};

constexpr ULONG WPS_100E_MAX = 10;

// Points into the parsed buffer and owns nothing; p is null when the attribute did not occur.
struct wps_attr {
    const UCHAR *p;
    USHORT len;
};

struct wps_parse_result {
    wps_attr fixed[sizeof(WPS_FIXED) / sizeof(WPS_FIXED[0])];
    wps_attr variable[sizeof(WPS_VARIABLE) / sizeof(WPS_VARIABLE[0])];
    wps_attr cred[WPS_100E_MAX];
    ULONG num_cred;

    // Searches the fixed-length types only. A type from WPS_VARIABLE gives null here even if it
    // was present. A non-null result has the full table length behind it, so callers read it
    // without a length check.
    const UCHAR *get(USHORT type) const
    {
        for (size_t i = 0; i < sizeof(WPS_FIXED) / sizeof(WPS_FIXED[0]); ++i)
            if (WPS_FIXED[i].type == type)
                return fixed[i].p;
        return nullptr;
    }
};

USHORT be16(const UCHAR *p) { return static_cast<USHORT>(p[0] << 8 | p[1]); }
USHORT le16(const UCHAR *p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

// Splits the joined payload into type, length and value, both headers high byte first. Returns -1
// on a truncated attribute or a wrong fixed length, possibly with r partly filled. A repeated
// attribute replaces the earlier one.
int ieee80211_p2p_parse_wps(const UCHAR *p, ULONG len, wps_parse_result *r)
{
    std::memset(r, 0, sizeof *r);
    ULONG at = 0;
    while (at < len) {
        if (len - at < 4)
            return -1;
        const USHORT type = be16(p + at);
        const USHORT alen = be16(p + at + 2);
        const UCHAR *v = p + at + 4;
        // at + 4 is at most len here, so the subtraction cannot wrap. With len 10 and at 0, a
        // value of 6 bytes fits and 7 fails.
        if (alen > len - at - 4)
            return -1;
        at += 4u + alen;
        bool known = false;
        for (size_t i = 0; i < sizeof(WPS_FIXED) / sizeof(WPS_FIXED[0]) && !known; ++i) {
            if (WPS_FIXED[i].type != type)
                continue;
            if (alen != WPS_FIXED[i].len)
                return -1;
            r->fixed[i] = {v, alen};
            known = true;
        }
        for (size_t i = 0; i < sizeof(WPS_VARIABLE) / sizeof(WPS_VARIABLE[0]) && !known; ++i)
            if (WPS_VARIABLE[i] == type) {
                r->variable[i] = {v, alen};
                known = true;
            }
        // These entries are collected rather than replaced; those after the tenth are passed over
        // without an error, as are unknown types.
        if (!known && type == 0x100E && r->num_cred < WPS_100E_MAX)
            r->cred[r->num_cred++] = {v, alen};
    }
    return 0;
}

} // namespace

// ---- P2P attributes ----------------------------------------------------------------------------------
static int parse_device_info(ieee80211_p2p_parse_result *res, const UCHAR *b, ULONG len)
{
    // address 6, config methods 2, primary type 8, secondary count 1
    const ULONG c = b[16];
    // With one secondary type and a 5-byte name, at goes from 17 to 25 past the types and to 29
    // past the name's header; a body of 34 bytes is then used up exactly.
    ULONG at = 17;
    if (8 * c > len - at)
        return -1;
    at += 8 * c;
    if (len - at < 4)
        return -1;
    const USHORT type = be16(b + at);
    const USHORT nlen = be16(b + at + 2);
    at += 4;
    if (type != WPS_ATTR_DEVICE_NAME || nlen > len - at || nlen > IEEE80211_P2P_DEVICE_NAME_MAX)
        return -1;
    res->device_info = b;
    res->device_info_len = len;
    res->p2p_device_addr = b;
    res->dev_config_methods = be16(b + 6);
    res->pri_dev_type = b + 8;
    res->num_sec_dev_types = static_cast<UCHAR>(c);
    std::memset(res->device_name, 0, sizeof res->device_name);
    // nlen was held to IEEE80211_P2P_DEVICE_NAME_MAX above; the memset before this clears what a
    // longer earlier name left behind.
    std::memcpy(res->device_name, b + at, nlen);
    for (ULONG i = 0; i < nlen && res->device_name[i]; ++i) {
        // As a signed char, bytes from 0x80 up are negative, so they are replaced by an underscore
        // along with the control characters.
        const auto ch = static_cast<signed char>(res->device_name[i]);
        if (ch < 0x20)
            res->device_name[i] = '_';
    }
    return 0;
}

// Records where each attribute's body lies in the gathered buffer instead of copying it, device
// name aside. The pointers hold only until ieee80211_p2p_parse_result_free. When an attribute
// repeats, the last one counts.
int ieee80211_p2p_parse_attrs(ieee80211_p2p_parse_result *res)
{
    if (!res->attrs)
        return 0;
    const UCHAR *p = res->attrs->data;
    const ULONG end = res->attrs->used;
    ULONG at = 0;
    while (at < end) {
        if (end - at < 3)
            return -1;
        const UCHAR id = p[at];
        const ULONG len = le16(p + at + 1);
        const UCHAR *b = p + at + 3;
        // end - at is at least 3 here, so the subtraction cannot wrap; past this test the whole
        // body lies inside the buffer.
        if (len > end - at - 3)
            return -1;
        at += 3 + len;
        // Most cases set only a minimum, so longer bodies are accepted. One that is too short
        // fails the whole parse, while unknown ids are skipped.
        switch (id) {
        case P2P_ATTR_STATUS:
            if (len < 1)
                return -1;
            res->status = b;
            break;
        case P2P_ATTR_CAPABILITY:
            if (len < 2)
                return -1;
            res->capability = b;
            break;
        case P2P_ATTR_DEVICE_ID:
            if (len < 6)
                return -1;
            res->device_id = b;
            break;
        case P2P_ATTR_GO_INTENT:
            if (len < 1)
                return -1;
            res->go_intent = b;
            break;
        case P2P_ATTR_CONFIG_TIMEOUT:
            if (len < 2)
                return -1;
            res->config_timeout = b;
            break;
        case P2P_ATTR_LISTEN_CHANNEL:
        case P2P_ATTR_OPERATING_CHANNEL:
            // Readers take the whole 5-byte body (country, class, channel).
            if (len == 0)
                break;
            if (len < 5)
                return -1;
            (id == P2P_ATTR_LISTEN_CHANNEL ? res->listen_channel : res->operating_channel) = b;
            break;
        case P2P_ATTR_INTENDED_ADDR:
            if (len < 6)
                return -1;
            res->intended_addr = b;
            break;
        case P2P_ATTR_CHANNEL_LIST:
            if (len < 3)
                return -1;
            res->channel_list = b;
            // The cast loses nothing, because len came from a 16-bit field.
            res->channel_list_len = static_cast<USHORT>(len);
            break;
        case P2P_ATTR_NOA:
            // The body must be 2 bytes plus whole 13-byte descriptors: 28 gives 2, while 20 is
            // refused. ieee80211_p2p_parse_noa relies on this and does no length check.
            if (len < 2 || (len - 2) % 13 != 0 || (len - 2) / 13 > IEEE80211_P2P_NOA_MAX)
                return -1;
            res->noa = b;
            res->noa_count = static_cast<UCHAR>((len - 2) / 13);
            break;
        case P2P_ATTR_DEVICE_INFO:
            if (len < 17 || parse_device_info(res, b, len) != 0)
                return -1;
            break;
        case P2P_ATTR_GROUP_INFO:
            res->group_info = b;
            res->group_info_len = len;
            break;
        case P2P_ATTR_GROUP_ID:
            if (len < 6 || len > 38)
                return -1;
            res->group_id = b;
            res->group_id_len = len;
            break;
        case P2P_ATTR_INVITATION_FLAGS:
            if (len < 1)
                return -1;
            res->invitation_flags = b;
            break;
        default:
            break;
        }
    }
    return 0;
}

// Resetting the two owners makes a second call harmless. The pointers into attrs are not reset, so
// they must be read before this call.
void ieee80211_p2p_parse_result_free(ieee80211_p2p_parse_result *res)
{
    if (!res)
        return;
    iebuf_free(res->attrs);
    iebuf_free(res->second);
    res->attrs = nullptr;
    res->second = nullptr;
}

// res must come in initialised, as res->attrs is freed on the way; fields other than num_rates
// keep their value when the frame has nothing for them. On success the caller owns res->attrs. The
// SSID points into the caller's own ies, the P2P fields into res->attrs.
int ieee80211_p2p_parse_ies(PVOID os, ieee80211com *, const UCHAR *ies, ULONG len, ieee80211_p2p_parse_result *res)
{
    if (!res)
        return -1;
    res->num_rates = 0;
    if (!ies)
        len = 0;
    const UCHAR *ssid = nullptr;
    walk_elements(ies, len, [&](const UCHAR *e) {
        if (e[0] == 0)
            ssid = e;
        // Rates from both elements go into one list, up to IEEE80211_P2P_RATES_MAX. The mask drops
        // the top bit, so 0x82 and 0x02 are stored alike.
        if (e[0] == 1 || e[0] == 50)
            for (UCHAR i = 0; i < e[1] && res->num_rates < IEEE80211_P2P_RATES_MAX; ++i)
                res->rates[res->num_rates++] = e[2 + i] & 0x7F;
        return true;
    });
    if (ssid) {
        res->ssid = ssid;
        // Only an SSID of exactly these 7 characters sets the flag; a longer name that begins with
        // them does not.
        if (ssid[1] == 7 && std::memcmp(ssid + 2, "DIRECT-", 7) == 0)
            res->ssid_flags |= IEEE80211_P2P_SSID_DIRECT;
    }
    if (iebuf *wps = ieee80211_get_vendor_ies(os, ies, len, IEEE80211_WPS_OUI, IEEE80211_WPS_OUI_TYPE)) {
        wps_parse_result w;
        const int rc = ieee80211_p2p_parse_wps(wps->data, wps->used, &w);
        if (rc == 0) {
            if (const UCHAR *m = w.get(0x1008))
                res->wps_config_methods = be16(m);
            if (const UCHAR *s = w.get(0x1041)) {
                res->selected_registrar_present = 1;
                res->selected_registrar = s[0];
            }
            if (const UCHAR *t = w.get(0x106A))
                std::memcpy(res->req_dev_type, t, 8);
        }
        // The values point into the gathered payloads: read before the free.
        iebuf_free(wps);
        // The gathered WPS buffer has been released by now, so the error path only has to release
        // what res owns.
        if (rc != 0) {
            ieee80211_p2p_parse_result_free(res);
            return -1;
        }
    }
    // Releases the buffer of an earlier parse into the same res before its pointer is replaced.
    iebuf_free(res->attrs);
    res->attrs = ieee80211_get_vendor_ies(os, ies, len, IEEE80211_P2P_OUI, IEEE80211_P2P_OUI_TYPE);
    if (res->attrs && ieee80211_p2p_parse_attrs(res) != 0) {
        ieee80211_p2p_parse_result_free(res);
        return -1;
    }
    return 0;
}

int ieee80211_p2p_parse_action_ies(PVOID os, ieee80211com *ic, const UCHAR *body, ULONG len,
                                   ieee80211_p2p_parse_result *res)
{
    if (!res)
        return -1;
    // Clears res without freeing, so a result that still owns buffers must go through
    // ieee80211_p2p_parse_result_free first.
    std::memset(res, 0, sizeof *res);
    if (!body || len == 0)
        return -1;
    // The first byte is the dialog token and elements start after it. A body of one byte leaves
    // length 0, which parses as a frame without elements.
    res->dialog_token = body[0];
    return ieee80211_p2p_parse_ies(os, ic, body + 1, len - 1, res);
}

// body must hold 2 + 13 * count bytes; the noa and noa_count fields of a successful parse meet
// this.
void ieee80211_p2p_parse_noa(const UCHAR *body, UCHAR count, ieee80211_p2p_noa *noa)
{
    std::memset(noa, 0, sizeof *noa);
    const UCHAR n = count < IEEE80211_P2P_NOA_MAX ? count : IEEE80211_P2P_NOA_MAX;
    noa->index = body[0];
    // Moves bit 7 on the air to bit 0 in the record: 0x8A becomes 0x15, and
    // ieee80211_p2p_add_noa_attr turns 0x15 back into 0x8A.
    noa->ctwindow_oppps = static_cast<UCHAR>(((body[1] & 0x7F) << 1) | (body[1] >> 7));
    noa->count = n;
    auto le32 = [](const UCHAR *p) {
        return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
               static_cast<ULONG>(p[3]) << 24;
    };
    for (UCHAR i = 0; i < n; ++i) {
        const UCHAR *d = body + 2 + 13 * i;
        noa->desc[i].type_count = d[0];
        noa->desc[i].duration = le32(d + 1);
        noa->desc[i].interval = le32(d + 5);
        noa->desc[i].start_time = le32(d + 9);
    }
}

void ieee80211_p2p_get_capability(const UCHAR *body, UCHAR *dev_cap, UCHAR *group_cap)
{
    *dev_cap = body[0];
    *group_cap = body[1];
}

int ieee80211_p2p_parse_channel_list(const UCHAR *body, ULONG len, ieee80211_p2p_chan_list *list, UCHAR country[3])
{
    std::memset(list, 0, sizeof *list);
    if (!body || len < 3)
        return -1;
    std::memcpy(country, body, 3);
    ULONG at = 3;
    // An entry needs class, count and at least one channel, so one or two bytes left at the end
    // are ignored. Entries beyond the table's size are left unread.
    while (len - at >= 3 && list->count < IEEE80211_P2P_CHAN_LIST_CLASSES) {
        const UCHAR op_class = body[at];
        const UCHAR n = body[at + 1];
        at += 2;
        if (n > len - at)
            return -1;
        ieee80211_p2p_chan_list_entry &e = list->entry[list->count++];
        e.op_class = op_class;
        // The stored count is clamped to the table, yet at moves by the full n below; otherwise
        // the next class would be read from the middle of this channel list.
        e.count = n < IEEE80211_P2P_CHAN_LIST_CHANS ? n : IEEE80211_P2P_CHAN_LIST_CHANS;
        std::memcpy(e.chans, body + at, e.count);
        at += n;
    }
    return 0;
}

// The address is copied, but the SSID points into body and lives as long as it does. A body of
// exactly 6 bytes gives a null SSID with length 0.
int ieee80211_p2p_parse_group_id(const UCHAR *body, ULONG len, UCHAR addr[6], const UCHAR **ssid, ULONG *ssid_len)
{
    if (!body || len < 6)
        return -1;
    std::memcpy(addr, body, 6);
    *ssid_len = len - 6;
    *ssid = len > 6 ? body + 6 : nullptr;
    return 0;
}

int ieee80211_p2p_get_device_addr_from_frame(ieee80211com *ic, const UCHAR *ies, ULONG len, ULONG frame_kind, PVOID os,
                                             UCHAR addr[6])
{
    ieee80211_p2p_parse_result res;
    // ieee80211_p2p_parse_ies frees res.attrs, so it must start out null.
    std::memset(&res, 0, sizeof res);
    if (ieee80211_p2p_parse_ies(os, ic, ies, len, &res) != 0)
        return 0;
    const UCHAR *src = frame_kind == 0x80 ? res.device_id : frame_kind == 0x50 ? res.p2p_device_addr : nullptr;
    // src points into the gathered buffer, so the copy has to come before the free. addr stays
    // untouched when the function returns 0.
    if (src)
        std::memcpy(addr, src, 6);
    ieee80211_p2p_parse_result_free(&res);
    return src ? 1 : 0;
}

// Overwrites the first status attribute in place, so no length in the frame changes. Returns 1 if
// one was found, else 0.
int ieee80211_p2p_hack_p2p_ie_status_code(UCHAR *ies, ULONG len, UCHAR status)
{
    int found = 0;
    walk_elements(ies, len, [&](const UCHAR *ce) {
        if (!vendor_match(ce, IEEE80211_P2P_OUI, IEEE80211_P2P_OUI_TYPE))
            return true;
        // The walk hands out const pointers; the offset from ies gives the same element through
        // the caller's writable buffer.
        UCHAR *e = ies + (ce - ies);
        UCHAR *p = e + 6;
        UCHAR *end = e + 2 + e[1];
        while (end - p >= 3) {
            const ULONG alen = le16(p + 1);
            // Each element is searched by itself here, without joining payloads, so an attribute
            // that runs past its element ends the search in that element and the walk goes on to
            // the next.
            if (alen > static_cast<ULONG>(end - p - 3))
                break;
            if (p[0] == P2P_ATTR_STATUS && alen >= 1) {
                p[3] = status;
                wyn_dprintf("%s: Indicate status code: 0x%2x to OS\n", __func__, status);
                found = 1;
                return false;
            }
            p += 3 + alen;
        }
        return true;
    });
    return found;
}

// Returns 0 for a repeat, meaning the same transmitter address, subtype and token within the
// lifetime, and 1 for anything else. An address of all zeros marks a free entry, and the address
// is read 10 bytes into the header.
int ieee80211_p2p_dup_check(PVOID, p2p_dup_cache_entry *cache, const UCHAR *wh, USHORT subtype, UCHAR dialog_token)
{
    static const UCHAR kFree[6] = {};
    const ULONG now = static_cast<ULONG>(OS_GET_UPTIME_MS());
    const UCHAR *ta = wh + 10;
    p2p_dup_cache_entry *taken = nullptr;
    p2p_dup_cache_entry *free_entry = nullptr;
    for (ULONG i = 0; i < P2P_DUP_CACHE_ENTRIES; ++i) {
        p2p_dup_cache_entry &e = cache[i];
        const bool used = std::memcmp(e.ta, kFree, 6) != 0;
        // The unsigned difference stays right when the millisecond counter wraps. An entry cleared
        // here can be picked as the free one just below.
        if (used && now - e.last_time > P2P_DUP_LIFETIME_MS) {
            std::memset(&e, 0, sizeof e);
        } else if (used && std::memcmp(e.ta, ta, 6) == 0 && e.subtype == subtype) {
            taken = &e;
            break;
        }
        if (!free_entry && std::memcmp(e.ta, kFree, 6) == 0)
            free_entry = &e;
    }
    if (!taken) {
        // With no free entry the frame is let through as new but not remembered, so its repeat
        // would pass too.
        if (!free_entry)
            return 1;
        taken = free_entry;
        std::memcpy(taken->ta, ta, 6);
        // Makes the stored token differ from the current one, so the test below does not take a
        // first frame for a repeat. For token 0 this gives 0xFFFFFFFF, which no 8-bit token
        // equals.
        taken->last_token = static_cast<ULONG>(dialog_token) - 1;
    }
    if (taken->last_token == dialog_token)
        return 0;
    taken->subtype = subtype;
    taken->last_token = dialog_token;
    // Set only for a new token, so repeats do not extend the entry's lifetime.
    taken->last_time = now;
    return 1;
}
