// Protocol utilities and diagnostics.
#include "umac/ieee80211_proto.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_scan.h"

namespace {

// Derives 802.11 header lengths from the two frame control bytes, keeps the device's slot time,
// preamble and protection flags, and builds diagnostic text. The message functions make a prefix
// and pass their arguments to emit, which formats on the stack and hands one string to
// ic_pktlog_text. The frame dump instead appends piece by piece through put and goes out by
// wyn_dprintf. Protocol attach creates the channel switch lock and detach destroys it, so whatever
// takes that lock must run between the two. Small helpers for the application element and for work
// items close the set.
constexpr UCHAR FC0_TYPE_MASK = 0x0C;
constexpr UCHAR FC0_TYPE_MGT = 0x00;
constexpr UCHAR FC0_TYPE_CTL = 0x04;
constexpr UCHAR FC0_TYPE_DATA = 0x08;
constexpr UCHAR FC0_SUBTYPE_QOS = 0x80;
constexpr UCHAR FC1_DIR_MASK = 0x03;
constexpr UCHAR FC1_DIR_DSTODS = 0x03;
constexpr UCHAR FC1_PROTECTED = 0x40;
constexpr UCHAR FC1_ORDER = 0x80;

// The 0x80 bit means QoS only together with the data type: 0x88 is QoS data, while a beacon's 0x80
// has the same bit with type 0 and is refused.
bool is_qos_data(const UCHAR *hdr)
{
    return (hdr[0] & FC0_TYPE_MASK) == FC0_TYPE_DATA && (hdr[0] & FC0_SUBTYPE_QOS);
}

// Appends formatted text at *pos, never past size; *pos stays within it.
void put(char *out, size_t size, size_t *pos, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void put(char *out, size_t size, size_t *pos, const char *fmt, ...)
{
    // Leaves once only the terminator would fit; a size of zero also ends here, before size - *pos
    // could wrap.
    if (*pos + 1 >= size)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(out + *pos, size - *pos, fmt, ap);
    va_end(ap);
    // The formatter returns the length it wanted, not what it wrote. With size 32, *pos 20 and n
    // 40 the position stops at 31, on the terminator, and later calls add nothing. An error leaves
    // the position alone.
    if (n > 0)
        *pos = *pos + static_cast<size_t>(n) >= size ? size - 1 : *pos + static_cast<size_t>(n);
}

// Every diagnostic line is built in the caller's own buffer, so threads
// printing at once never share one.
void emit(ieee80211com *ic, const char *prefix, const char *fmt, va_list ap)
{
    // Without a log callback the message is dropped before any formatting is paid for.
    if (!ic || !ic->ic_pktlog_text)
        return;
    char msg[IEEE80211_MSG_MAX];
    size_t pos = 0;
    // The prefix is passed as an argument, so a percent sign in the caller's kind text is not read
    // as a conversion.
    put(msg, sizeof msg, &pos, "%s", prefix);
    if (pos + 1 < sizeof msg) {
        // Formatting consumes the copy; the list itself stays with the variadic caller, which ends
        // it.
        va_list copy;
        va_copy(copy, ap);
        std::vsnprintf(msg + pos, sizeof msg - pos, fmt, copy);
        va_end(copy);
    }
    msg[sizeof msg - 1] = '\0';
    ic->ic_pktlog_text(ic, msg);
}

void discard(ieee80211vap *vap, const UCHAR *addr, const char *kind, const char *fmt, va_list ap)
{
    char mac[IEEE80211_MAC_TEXT_LEN];
    char prefix[IEEE80211_MSG_MAX];
    wyn_os_snprintf(prefix, sizeof prefix, "[vap-%d: %s] discard %s frame ", static_cast<int>(vap->vap_id),
                    ieee80211_mac_to_text_r(addr, mac), kind ? kind : "");
    emit(vap->vap_ic, prefix, fmt, ap);
}

// Indexed by the high nibble of the first header byte, so 16 entries cover each possible value:
// 0x80 gives 8, the beacon.
const char *const g_mgt_subtype_names[16] = {
    "assoc_req", "assoc_resp", "reassoc_req", "reassoc_resp", "probe_req", "probe_resp", "reserved#6",
    "reserved#7", "beacon", "atim", "disassoc", "auth", "deauth", "action", "action_noack", "reserved#15",
};

void csa_scan_event(ieee80211vap *, PVOID, PVOID) {}

} // namespace

// ---- Header sizes ----------------------------------------------------------------------------------------
ULONG ieee80211_hdrsize(const UCHAR *hdr)
{
    // A control frame is logged but still sized by the rules below. ieee80211_anyhdrsize answers
    // for control frames itself and does not come here with them.
    if ((hdr[0] & FC0_TYPE_MASK) == FC0_TYPE_CTL)
        wyn_dprintf("%s: control frame", __func__);
    // Both DS bits set means a fourth address: 24 + 6 = 30.
    ULONG size = (hdr[1] & FC1_DIR_MASK) == FC1_DIR_DSTODS ? 30 : 24;
    // QoS control takes 2 bytes, and the order bit adds 4 of HT control, so a four-address QoS
    // frame with both is 36 bytes.
    if (is_qos_data(hdr))
        size += (hdr[1] & FC1_ORDER) ? 6 : 2;
    return size;
}

ULONG ieee80211_hdrspace(ieee80211com *ic, const UCHAR *hdr)
{
    ULONG size = ieee80211_hdrsize(hdr);
    // With padding on, the header is rounded up to a multiple of four: 26 becomes 28, 30 becomes
    // 32, 24 stays.
    return (ic->ic_flags & IEEE80211_F_DATAPAD) ? (size + 3) & ~3u : size;
}

ULONG ieee80211_anyhdrsize(const UCHAR *hdr)
{
    if ((hdr[0] & FC0_TYPE_MASK) == FC0_TYPE_CTL) {
        const UCHAR sub = hdr[0] >> 4;
        // CTS (0xC) and ACK (0xD) hold just the receiver's address, 2 + 2 + 6 = 10 bytes; the
        // other control subtypes are counted with two addresses.
        return sub == 0xC || sub == 0xD ? 10 : 16;
    }
    return ieee80211_hdrsize(hdr);
}

ULONG ieee80211_anyhdrspace(ieee80211com *ic, const UCHAR *hdr)
{
    ULONG size = ieee80211_anyhdrsize(hdr);
    return (ic->ic_flags & IEEE80211_F_DATAPAD) ? (size + 3) & ~3u : size;
}

// ---- ERP, slot time, 40 MHz intolerance --------------------------------------------------------------------
void ieee80211_set_shortslottime(ieee80211com *ic, int on)
{
    if (on)
        ieee80211_ic_word_or(ic->ic_flags, IEEE80211_F_SHSLOT);
    else
        ieee80211_ic_word_clear(ic->ic_flags, IEEE80211_F_SHSLOT);
    // The flag is already in place when the callback runs. It is called even if the setting did
    // not change.
    if (ic->ic_update_slot)
        ic->ic_update_slot(ic);
}

void ieee80211_reset_erp(ieee80211com *ic, ULONG mode, ULONG opmode)
{
    auto is_g = [](ULONG m) { return m == IEEE80211_MODE_11G || m == IEEE80211_MODE_TURBO_G; };
    ieee80211_ic_word_clear(ic->ic_flags, IEEE80211_F_USEPROT);
    // The two counters survive a change between modes of the same kind. The comparison needs
    // ic_curmode to still hold the old mode, so this has to run before that field is replaced.
    if (is_g(mode) != is_g(ic->ic_curmode))
        ic->ic_nonerp_counts[0] = ic->ic_nonerp_counts[1] = 0;

    // With no channel, or the wildcard, the flags count as zero: the slot becomes long and the
    // preamble depends on the capability alone.
    const ieee80211_channel *c = ic->ic_curchan;
    const ULONG f = c && c != ieee80211_chan_anyc() ? c->chan_flags : 0;
    // Composite channel flags are compared with the whole mask, since a nonzero test would accept
    // a channel sharing just one of the bits.
    const bool a_or_5g_ht = (f & IEEE80211_CHAN_A) == IEEE80211_CHAN_A ||
                            ((f & IEEE80211_CHAN_5GHZ) && (f & 0x70000));
    const bool g_or_2g_ht = (f & IEEE80211_CHAN_G) == IEEE80211_CHAN_G ||
                            (f & IEEE80211_CHAN_PUREG) == IEEE80211_CHAN_PUREG ||
                            ((f & IEEE80211_CHAN_2GHZ) && (f & 0x70000));
    bool shslot = false;
    // Ad hoc keeps the long slot. A 5 GHz channel gives the short one without asking the
    // capability; a g channel gives it just to the two access point style modes with the
    // capability. A station there starts long and takes the slot from its access point's beacons.
    if (opmode != IEEE80211_M_IBSS) {
        shslot = a_or_5g_ht || (g_or_2g_ht && (opmode == IEEE80211_M_HOSTAP || opmode == IEEE80211_M_BTAMP) &&
                                (ic->ic_caps & IEEE80211_C_SHSLOT));
    }
    ieee80211_set_shortslottime(ic, shslot ? 1 : 0);

    // Short preamble and Barker are set as opposites, so exactly one of the two flags is on
    // afterwards.
    if (a_or_5g_ht || (ic->ic_caps & IEEE80211_C_SHPREAMBLE)) {
        ieee80211_ic_word_or(ic->ic_flags, IEEE80211_F_SHPREAMBLE);
        ieee80211_ic_word_clear(ic->ic_flags, IEEE80211_F_USEBARKER);
    } else {
        ieee80211_ic_word_clear(ic->ic_flags, IEEE80211_F_SHPREAMBLE);
        ieee80211_ic_word_or(ic->ic_flags, IEEE80211_F_USEBARKER);
    }
}

namespace {
// Node iterator callback; arg is the caller's ULONG counter, which must start at zero. Nodes
// without an association id or without HT are passed over.
void count_intolerant(PVOID arg, ieee80211_node *ni)
{
    if (ni->associd && (wlan_node_flags(ni) & IEEE80211_NODE_HT) &&
        (wlan_node_flags(ni) & (IEEE80211_NODE_40_INTOLERANT | 0x400000)))
        ++*static_cast<ULONG *>(arg);
}
} // namespace

void ieee80211_update_40mhz_intolerant(ieee80211com *ic)
{
    if (ic->ic_flags & IEEE80211_F_NO_INTOLERANT)
        return;
    // A device without the width callback counts as not running at 40 MHz.
    const bool in40 = ic->ic_cwm_is40 && ic->ic_cwm_is40(ic);
    ULONG n = 0;
    ieee80211_iterate_node(ic, count_intolerant, &n);
    // Acts only where width and count disagree: at 40 MHz with an intolerant station it falls
    // back, at 20 MHz with none it returns. The other two combinations leave the width as it is.
    if (in40 && n > 0) {
        if (ic->ic_cwm_intolerant_fallback)
            ic->ic_cwm_intolerant_fallback(ic);
    } else if (!in40 && n == 0) {
        if (ic->ic_cwm_intolerant_return)
            ic->ic_cwm_intolerant_return(ic);
    }
}

// ---- Protocol defaults --------------------------------------------------------------------------------------
void ieee80211_vap_protocol_attach(ieee80211vap *vap)
{
    vap->vap_rts_threshold = 2346;
    vap->vap_frag_threshold = 2346;
    vap->vap_fixed_rate_kind = IEEE80211_FIXED_RATE_NONE;
    // Guards vap_csa_node and vap_csa_pending, so it must exist before the channel switch timer
    // can be armed.
    qfw_os_spinlock_init(&vap->vap_csa_lock);
    vap->vap_csa_pending = 0;
    wlan_scan_register_event_handler(vap, csa_scan_event, vap);
}

void ieee80211_vap_protocol_detach(ieee80211vap *vap)
{
    // Takes the same function and argument as the registration. The switch timer has to be stopped
    // before the lock below goes, as its callback takes it.
    wlan_scan_unregister_event_handler(vap, csa_scan_event, vap);
    qfw_os_lock_destroy(&vap->vap_csa_lock);
}

void ieee80211_ic_protocol_init(ieee80211com *ic)
{
    ic->ic_protmode = 1;
    ic->ic_wme.wme_flags = 3;
}

// ---- Addresses and diagnostics -------------------------------------------------------------------------------
const char *ieee80211_mac_to_text_r(const UCHAR *addr, char *buf)
{
    // A null address is legal and prints as text; the frame dump relies on this for a missing
    // fourth address.
    if (!addr) {
        std::snprintf(buf, IEEE80211_MAC_TEXT_LEN, "(null)");
        return buf;
    }
    std::snprintf(buf, IEEE80211_MAC_TEXT_LEN, "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2], addr[3],
                  addr[4], addr[5]);
    return buf;
}

const char *ieee80211_mac_to_text(const UCHAR *addr)
{
    // Two calls within one message would show the same address twice; use the caller's-buffer form
    // there.
    thread_local char text[IEEE80211_MAC_TEXT_LEN];
    return ieee80211_mac_to_text_r(addr, text);
}

void ieee80211_discard_frame(ieee80211vap *vap, const UCHAR *hdr, const char *kind, const char *fmt, ...)
{
    // A station vap logs address 2 at offset 10. Otherwise a DS bit or a high nibble of 0xA
    // selects address 1 at offset 4, and the rest log address 3 at offset 16. No length is passed,
    // so up to 22 bytes must be readable.
    const UCHAR *addr;
    if (vap->vap_opmode == IEEE80211_M_STA)
        addr = hdr + 10;
    else if ((hdr[1] & FC1_DIR_MASK) || (hdr[0] >> 4) == 0xA)
        addr = hdr + 4;
    else
        addr = hdr + 16;
    va_list ap;
    va_start(ap, fmt);
    discard(vap, addr, kind, fmt, ap);
    va_end(ap);
}

void ieee80211_discard_mac(ieee80211vap *vap, const UCHAR *addr, const char *kind, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    discard(vap, addr, kind, fmt, ap);
    va_end(ap);
}

void ieee80211_discard_ie(ieee80211vap *vap, const char *kind, const char *fmt, ...)
{
    char prefix[IEEE80211_MSG_MAX];
    wyn_os_snprintf(prefix, sizeof prefix, "vap-%d:  discard %s information element ", static_cast<int>(vap->vap_id),
                    kind ? kind : "");
    va_list ap;
    va_start(ap, fmt);
    emit(vap->vap_ic, prefix, fmt, ap);
    va_end(ap);
}

void ieee80211_note(ieee80211vap *vap, const char *fmt, ...)
{
    // Large enough for any id: 4 + 11 + 2 characters and the terminator make 18.
    char prefix[32];
    wyn_os_snprintf(prefix, sizeof prefix, "vap-%d: ", static_cast<int>(vap->vap_id));
    va_list ap;
    va_start(ap, fmt);
    emit(vap->vap_ic, prefix, fmt, ap);
    va_end(ap);
}

void ieee80211com_note(ieee80211com *ic, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(ic, "", fmt, ap);
    va_end(ap);
}

// Whether the access category of a TID requires admission on the device.
static bool ieee80211_tid_acm(const ieee80211com *ic, UCHAR tid)
{
    // TIDs 8 to 15 fold onto 0 to 7 by their low three bits: 13 becomes 5, category 2.
    static const UCHAR tid_to_ac[8] = {0, 1, 1, 0, 2, 2, 3, 3};
    return ic && ic->ic_wme.wme_chan_params[tid_to_ac[tid & 7]].acm;
}

void ieee80211_dump_frame_text(const UCHAR *frame, ULONG len, int rate, int rssi, char *out, size_t size,
                               const ieee80211com *ic)
{
    size_t pos = 0;
    // Written before any size check, so out needs at least one byte.
    out[0] = '\0';
    put(out, size, &pos, "%8p (%lu): \n", static_cast<const void *>(frame),
        static_cast<unsigned long>(OS_GET_UPTIME_MS()));
    // The three addresses read below end at byte 24; a shorter frame gets just the heading.
    if (len < 24) {
        put(out, size, &pos, "\n");
        return;
    }
    char m1[IEEE80211_MAC_TEXT_LEN], m2[IEEE80211_MAC_TEXT_LEN], m3[IEEE80211_MAC_TEXT_LEN];
    const UCHAR *a1 = frame + 4, *a2 = frame + 10, *a3 = frame + 16;
    // The DS bits decide which address is the source, the destination and the BSSID; the first
    // three cases print them in that order.
    switch (frame[1] & FC1_DIR_MASK) {
    case 0:
        put(out, size, &pos, "NODS %s->%s(%s)", ieee80211_mac_to_text_r(a2, m1), ieee80211_mac_to_text_r(a1, m2),
            ieee80211_mac_to_text_r(a3, m3));
        break;
    case 1:
        put(out, size, &pos, "TODS %s->%s(%s)", ieee80211_mac_to_text_r(a2, m1), ieee80211_mac_to_text_r(a3, m2),
            ieee80211_mac_to_text_r(a1, m3));
        break;
    case 2:
        put(out, size, &pos, "FRDS %s->%s(%s)", ieee80211_mac_to_text_r(a3, m1), ieee80211_mac_to_text_r(a1, m2),
            ieee80211_mac_to_text_r(a2, m3));
        break;
    default: {
        char m4[IEEE80211_MAC_TEXT_LEN];
        // Address 4 occupies bytes 24 to 29, so a shorter frame shows it as null.
        const UCHAR *a4 = len >= 30 ? frame + 24 : nullptr;
        put(out, size, &pos, "DSDS %s->%s(%s->%s)", ieee80211_mac_to_text_r(a4, m4), ieee80211_mac_to_text_r(a3, m1),
            ieee80211_mac_to_text_r(a2, m2), ieee80211_mac_to_text_r(a1, m3));
        break;
    }
    }
    const UCHAR type = frame[0] & FC0_TYPE_MASK;
    if (type == FC0_TYPE_DATA)
        put(out, size, &pos, " data");
    else if (type == FC0_TYPE_MGT)
        put(out, size, &pos, " %s", g_mgt_subtype_names[frame[0] >> 4]);
    else
        put(out, size, &pos, " type#%d", type >> 2);
    // Computed from the header bits alone, so it can exceed len; each use below checks len against
    // it first.
    const ULONG hdrlen = ieee80211_anyhdrsize(frame);
    if (is_qos_data(frame) && hdrlen >= 26 && len >= hdrlen) {
        // QoS control sits before the optional HT control: 6 bytes from the header's end with it,
        // 2 without.
        const UCHAR *qos = frame + hdrlen - ((frame[1] & FC1_ORDER) ? 6 : 2);
        const UCHAR tid = qos[0] & 0x0F;
        put(out, size, &pos, " QoS [TID %u%s]", tid, ieee80211_tid_acm(ic, tid) ? " ACM" : "");
    }
    if ((frame[1] & FC1_PROTECTED) && len >= hdrlen + 4) {
        const UCHAR *iv = frame + hdrlen;
        put(out, size, &pos, " WEP [IV %.02x %.02x %.02x", iv[0], iv[1], iv[2]);
        // Bit 0x20 of the fourth IV byte announces the extended IV, which makes the field 8 bytes
        // long.
        if ((iv[3] & 0x20) && len >= hdrlen + 8)
            put(out, size, &pos, " %.02x %.02x %.02x", iv[4], iv[5], iv[6]);
        put(out, size, &pos, " KID %u]", iv[3] >> 6);
    }
    // The rate is in units of 500 kbit/s, so 108 prints 54M and 11 prints 5M. A negative rate or
    // signal is left out.
    if (rate >= 0)
        put(out, size, &pos, " %dM", rate / 2);
    if (rssi >= 0)
        put(out, size, &pos, " +%d", rssi);
    put(out, size, &pos, "\n");
    // A space after each odd index groups the bytes in pairs. When the buffer is full the
    // remaining rounds add nothing.
    for (ULONG i = 0; i < len; ++i)
        put(out, size, &pos, (i & 1) ? "%02x " : "%02x", frame[i]);
    put(out, size, &pos, "\n");
}

void ieee80211_dump_frame(ieee80211com *ic, const UCHAR *frame, ULONG len, int rate, int rssi)
{
    // Hex takes five characters for two bytes, so frames beyond roughly 400 bytes are cut.
    char text[1024];
    ieee80211_dump_frame_text(frame, len, rate, rssi, text, sizeof text, ic);
    wyn_dprintf("%s", text);
}

// ---- Application IE, work items ----------------------------------------------------------------------------------
int wlan_mlme_get_appie(ieee80211vap *vap, ULONG buflen, ULONG *outLen, UCHAR *buf)
{
    if (vap->vap_opmode != IEEE80211_M_HOSTAP || !vap->vap_appie || !vap->vap_appie_len) {
        *outLen = 0;
        return IEEE80211_E_NOTAVAIL;
    }
    *outLen = vap->vap_appie_len;
    // The needed length is already in outLen, so a caller can retry with a larger buffer.
    if (buflen < vap->vap_appie_len)
        return IEEE80211_E_NOMEM;
    std::memcpy(buf, vap->vap_appie, vap->vap_appie_len);
    return 0;
}

NTSTATUS ieee80211_schedule_work(ieee80211_work_ctx *ctx, ieee80211_work_fn fn, PVOID arg)
{
    if (ctx->flags & IEEE80211_WORK_INLINE) {
        // Runs on the caller's thread with a null item, which ieee80211_free_work_item accepts, so
        // fn can free its item in either case.
        fn(arg, nullptr);
        return 0;
    }
    NDIS_HANDLE item = NdisAllocateIoWorkItem(ctx->handle);
    // fn will not run after this failure, so whatever arg refers to stays the caller's to clean
    // up.
    if (!item)
        return STATUS_INSUFFICIENT_RESOURCES;
    // From here fn owns the item and has to free it.
    NdisQueueIoWorkItem(item, fn, arg);
    return 0;
}

void ieee80211_free_work_item(NDIS_HANDLE item)
{
    if (item)
        NdisFreeIoWorkItem(item);
}
