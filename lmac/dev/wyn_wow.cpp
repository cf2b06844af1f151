// The lower MAC's wake-on-WLAN operations: the store of wake events,
// parameters, patterns, keep-alive frames and protocol offloads that the
// NDIS side fills between power transitions, and the arming and wake-up
// marks. Loading the store into the chip belongs to the hardware layer.
#include "lmac/dev/wyn_wow.h"
#include <cstring>
#include "lmac/dev/wyn_features.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_intr.h"

namespace {

constexpr ULONG WOW_PRESENT = WYN_F2_WOW_CAPABLE;
constexpr ULONG WOW_EVENT_PATTERN = 0x1;

ULONG le32(const UCHAR *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
ULONG le16(const UCHAR *p) { return p[0] | static_cast<ULONG>(p[1]) << 8; }
void put32(UCHAR *p, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
}

// A wipe the compiler keeps.
void wipe(void *p, size_t n)
{
    volatile UCHAR *v = static_cast<volatile UCHAR *>(p);
    while (n--)
        *v++ = 0;
}

// The store, only where the device has wake on WLAN.
wyn_wow_info *info(wyn_softc *sc) { return sc && (sc->sc_flags2 & WOW_PRESENT) ? sc->sc_wow : nullptr; }
bool flag2(const wyn_softc *sc, ULONG bit) { return sc && (sc->sc_flags2 & bit); }
// The offload block, only where the chip offloads.
UCHAR *offload(wyn_softc *sc)
{
    return sc && (sc->sc_flags2 & WYN_F2_WOW_OFFLOAD) ? sc->sc_wow_offload : nullptr;
}

bool remove_entry(wyn_softc *sc, ULONG id)
{
    wyn_wow_info *w = info(sc);
    if (!w)
        return false;
    for (wyn_wow_arp_entry &e : w->arp)
        if (e.in_use && e.id == id) {
            std::memset(&e, 0, sizeof e);
            return true;
        }
    for (wyn_wow_ns_entry &e : w->ns)
        if (e.in_use && e.id == id) {
            std::memset(&e, 0, sizeof e);
            return true;
        }
    return false;
}

} // namespace

// ---- Enable, arming and wake-up ----------------------------------------------------------------
BOOLEAN wyn_wow_enabled(wyn_softc *sc)
{
    constexpr ULONG BOTH = WYN_F2_WOW_CAPABLE | WYN_F2_WOW_ENABLED;
    return sc && (sc->sc_flags2 & BOTH) == BOTH ? TRUE : FALSE;
}

// Arming hands the stored patterns to the chip and arms its wake events;
// the chip keeps them from here on.
int wyn_set_wow_enable(wyn_softc *sc, int arg)
{
    if (!sc)
        return -1;
    if (sc->sc_flags & WYN_F_INVALID)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    wyn_hal *h = sc->sc_hal;
    if (wyn_wow_info *w = info(sc); w && h) {
        ULONG events = w->events | w->param2 | w->pattern_size;
        if ((events & WOW_EVENT_PATTERN) && h->ops.wh_wow_apply_pattern) {
            ULONG index = 0;
            for (const wyn_wow_pattern &p : w->patterns)
                if (p.in_use)
                    h->ops.wh_wow_apply_pattern(h, p.pattern, p.mask, index++, p.length);
        }
        if (h->ops.wh_wow_enable)
            h->ops.wh_wow_enable(h, events, w->param, static_cast<ULONG>(arg), 0);
    }
    sc->sc_flags2 |= WYN_F2_WOW_SLEEP;
    return 0;
}

// The chip says why it woke; a beacon miss seen while armed adds 0x8.
void wyn_wow_wakeup(wyn_softc *sc)
{
    if (!sc)
        return;
    sc->sc_flags2 &= ~WYN_F2_WOW_SLEEP;
    sc->sc_wow_wakeups++;
    wyn_hal *h = sc->sc_hal;
    ULONG reason = h && h->ops.wh_wow_wake_up ? h->ops.wh_wow_wake_up(h, 0) : 0;
    if (sc->sc_flags2 & WYN_F2_WOW_BMISS) {
        reason |= 0x8;
        sc->sc_flags2 &= ~WYN_F2_WOW_BMISS;
    }
    if (wyn_wow_info *w = info(sc))
        w->reason = reason & 0xFFFF;
}

// ---- Events and parameters -----------------------------------------------------------------------
int wyn_wow_set_wakeup_events(wyn_softc *sc, ULONG events)
{
    if (wyn_wow_info *w = info(sc))
        w->events = events;
    return 0;
}

ULONG wyn_wow_get_wakeup_events(wyn_softc *sc)
{
    wyn_wow_info *w = info(sc);
    return w ? w->events : 0;
}

ULONG wyn_wow_get_status(wyn_softc *sc)
{
    wyn_wow_info *w = info(sc);
    return w ? w->reason : 0;
}

BOOLEAN wyn_wow_hw_capable(wyn_softc *sc) { return sc && hal_cap_present(sc, 55) ? TRUE : FALSE; }

int wyn_wow_set_param_short(wyn_softc *sc, USHORT value)
{
    if (wyn_wow_info *w = info(sc))
        w->param_short = value;
    return 0;
}

int wyn_wow_set_param(wyn_softc *sc, ULONG value)
{
    if (wyn_wow_info *w = info(sc))
        w->param = value;
    else if (sc && sc->sc_wow)
        sc->sc_wow->param = 0;
    return 0;
}

ULONG wyn_wow_get_param(wyn_softc *sc)
{
    wyn_wow_info *w = info(sc);
    return w ? w->param : 0;
}

int wyn_wow_set_params3(wyn_softc *sc, ULONG first, ULONG second, ULONG third)
{
    if (wyn_wow_info *w = info(sc)) {
        w->param1 = first;
        w->param2 = second;
        w->pattern_size = third;
    }
    return 0;
}

int wyn_wow_get_params3(wyn_softc *sc, ULONG *first, ULONG *second, ULONG *third)
{
    wyn_wow_info *w = info(sc);
    if (first)
        *first = w ? w->param1 : 0;
    if (second)
        *second = w ? w->param2 : 0;
    if (third)
        *third = w ? w->pattern_size : 0;
    return 0;
}

// ---- Capabilities --------------------------------------------------------------------------------
BOOLEAN wyn_wow_cap_bit20(wyn_softc *sc) { return flag2(sc, WYN_F2_WOW_OFFLOAD); }
BOOLEAN wyn_wow_cap_bit21(wyn_softc *sc) { return flag2(sc, WYN_F2_WOW_CAP21); }
BOOLEAN wyn_wow_arp_offload_capable(wyn_softc *sc) { return flag2(sc, WYN_F2_WOW_ARP); }
BOOLEAN wyn_wow_ns_offload_capable(wyn_softc *sc) { return flag2(sc, WYN_F2_WOW_NS); }
BOOLEAN wyn_wow_cap_bit24(wyn_softc *sc) { return flag2(sc, WYN_F2_WOW_CAP24); }
BOOLEAN wyn_wow_gtk_offload_capable(wyn_softc *sc) { return flag2(sc, WYN_F2_WOW_REKEY); }
ULONG wyn_wow_const2(wyn_softc *) { return 2; }

// ---- Patterns ------------------------------------------------------------------------------------
int wyn_wow_add_wakeup_pattern(wyn_softc *sc, ULONG value, const UCHAR *pattern, const UCHAR *mask, ULONG length)
{
    wyn_wow_info *w = info(sc);
    if (!w || !pattern || !mask)
        return 0;
    for (const wyn_wow_pattern &p : w->patterns)
        if (p.in_use && !std::memcmp(p.pattern, pattern, WYN_WOW_PATTERN_LEN) &&
            !std::memcmp(p.mask, mask, WYN_WOW_PATTERN_LEN)) {
            DbgPrint("Pattern added already \n");
            return 0;
        }
    for (wyn_wow_pattern &p : w->patterns)
        if (!p.in_use) {
            std::memcpy(p.mask, mask, WYN_WOW_PATTERN_LEN);
            std::memcpy(p.pattern, pattern, WYN_WOW_PATTERN_LEN);
            p.value = value;
            p.length = length;
            p.in_use = 1;
            return 0;
        }
    DbgPrint("Error : All the %d pattern are in use. Cannot add a new pattern \n", int(WYN_WOW_MAX_PATTERNS));
    return -1;
}

int wyn_wow_remove_wakeup_pattern(wyn_softc *sc, const UCHAR *pattern, const UCHAR *mask)
{
    wyn_wow_info *w = info(sc);
    if (!w || !pattern || !mask)
        return 0;
    for (wyn_wow_pattern &p : w->patterns)
        if (p.in_use && !std::memcmp(p.pattern, pattern, WYN_WOW_PATTERN_LEN) &&
            !std::memcmp(p.mask, mask, WYN_WOW_PATTERN_LEN)) {
            DbgPrint("mask = %x pat = %x \n", mask[0], pattern[0]);
            std::memset(&p, 0, sizeof p);
            return 0;
        }
    return -1;
}

int wyn_wow_get_wakeup_pattern(wyn_softc *, UCHAR *, UCHAR *) { return -1; }

// ---- Protocol offloads ---------------------------------------------------------------------------
void wyn_wow_clear_rekey(wyn_softc *sc)
{
    UCHAR *o = offload(sc);
    if (!o)
        return;
    wipe(o, WYN_WOW_OFF_PARAMS);
    wipe(o + 88, 116 - 88);
}

void wyn_wow_wipe(wyn_softc *sc)
{
    if (!sc)
        return;
    if (sc->sc_wow_offload)
        wipe(sc->sc_wow_offload, WYN_WOW_OFFLOAD_LEN);
    if (sc->sc_wow)
        wipe(sc->sc_wow, sizeof *sc->sc_wow);
}

BOOLEAN wyn_wow_gtk_offload_active(wyn_softc *sc)
{
    wyn_wow_info *w = info(sc);
    return w && flag2(sc, WYN_F2_WOW_REKEY) && w->gtk_present ? TRUE : FALSE;
}

int wyn_wow_set_gtk_offload(wyn_softc *sc, ULONG id, const UCHAR *kck, const UCHAR *kek, ULONGLONG replay)
{
    UCHAR *o = offload(sc);
    if (!o || !kck || !kek)
        return 0;
    remove_entry(sc, id);
    put32(o + WYN_WOW_OFF_REKEY_IN_USE, 1);
    put32(o + WYN_WOW_OFF_REKEY_ID, id);
    std::memcpy(o + WYN_WOW_OFF_KCK, kck, 16);
    std::memcpy(o + WYN_WOW_OFF_KEK, kek, 16);
    put32(o + WYN_WOW_OFF_REPLAY, static_cast<ULONG>(replay));
    put32(o + WYN_WOW_OFF_REPLAY + 4, static_cast<ULONG>(replay >> 32));
    return 1;
}

int wyn_wow_remove_offload(wyn_softc *sc, ULONG id)
{
    if (remove_entry(sc, id))
        return 1;
    UCHAR *o = offload(sc);
    if (o && le32(o + WYN_WOW_OFF_REKEY_IN_USE) && le32(o + WYN_WOW_OFF_REKEY_ID) == id) {
        wyn_wow_clear_rekey(sc);
        return 1;
    }
    return 0;
}

int wyn_wow_set_offload_params(wyn_softc *sc, const UCHAR *s)
{
    UCHAR *o = offload(sc);
    if (!o || !s)
        return 0;
    UCHAR *p = o + WYN_WOW_OFF_PARAMS;
    put32(p + 0, le32(s + 0));
    put32(p + 4, le32(s + 4));
    put32(p + 8, le32(s + 8));
    put32(p + 12, le32(s + 10));
    put32(p + 16, le32(s + 14));
    put32(p + 20, le16(s + 16));
    put32(p + 24, le16(s + 18));
    put32(p + 28, le32(s + 20) << 16 | le32(s + 24));
    std::memcpy(p + 32, s + 32, 8);
    std::memcpy(p + 40, s + 40, 16);
    put32(p + 56, le16(s + 62));
    put32(p + 60, le32(s + 56));
    put32(p + 64, le16(s + 60));
    return 0;
}

int wyn_wow_get_offload_info(wyn_softc *sc, PVOID out, ULONG type)
{
    static const struct {
        ULONG at, size;
    } results[6] = {{120, 8}, {128, 8}, {136, 4}, {926, 6}, {910, 16}, {908, 2}};
    UCHAR *o = offload(sc);
    if (o && out && type < 6)
        std::memcpy(out, o + results[type].at, results[type].size);
    return 0;
}

BOOLEAN wyn_wow_keepalive_index_valid(wyn_softc *sc, ULONG index)
{
    return flag2(sc, WYN_F2_WOW_KEEPALIVE) && index < 2 ? TRUE : FALSE;
}

int wyn_wow_set_keepalive_frame(wyn_softc *sc, ULONG index, ULONG value, ULONG length, const UCHAR *frame)
{
    wyn_wow_info *w = info(sc);
    if (!w || !wyn_wow_keepalive_index_valid(sc, index) || length > WYN_WOW_KEEPALIVE_FRAME_LEN ||
        (length && !frame))
        return 0;
    wyn_wow_keepalive &k = w->keepalive[index];
    k.index = index;
    k.value = value;
    k.length = length;
    k.in_use = value && length ? 1 : 0;
    if (length)
        std::memcpy(k.frame, frame, length);
    return 1;
}

BOOLEAN wyn_wow_keepalive_in_use(wyn_softc *sc, ULONG index)
{
    wyn_wow_info *w = info(sc);
    return w && wyn_wow_keepalive_index_valid(sc, index) && w->keepalive[index].in_use ? TRUE : FALSE;
}

int wyn_wow_set_gtk_data(wyn_softc *sc, const UCHAR *data)
{
    wyn_wow_info *w = info(sc);
    if (!w || !flag2(sc, WYN_F2_WOW_REKEY) || !data)
        return 0;
    w->gtk_present = 1;
    std::memcpy(w->gtk_data, data, WYN_WOW_GTK_DATA_LEN);
    return 1;
}

int wyn_wow_clear_gtk_data(wyn_softc *sc)
{
    wyn_wow_info *w = info(sc);
    if (!w || !flag2(sc, WYN_F2_WOW_REKEY))
        return 0;
    w->gtk_present = 0;
    wipe(w->gtk_data, sizeof w->gtk_data);
    return 1;
}

BOOLEAN wyn_wow_gtk_present(wyn_softc *sc) { return wyn_wow_gtk_offload_active(sc); }

int wyn_wow_add_arp_offload(wyn_softc *sc, ULONG id, const UCHAR *entry)
{
    wyn_wow_info *w = info(sc);
    if (!w || !entry || !flag2(sc, WYN_F2_WOW_ARP))
        return 0;
    remove_entry(sc, id);
    for (wyn_wow_arp_entry &e : w->arp) {
        if (e.in_use)
            continue;
        std::memset(&e, 0, sizeof e);
        e.id = id;
        e.remote_ip = le32(entry + 4);
        e.host_ip = le32(entry + 8);
        std::memcpy(e.mac, entry + 12, 6);
        e.in_use = 1;
        return 1;
    }
    return 0;
}

int wyn_wow_add_ns_offload(wyn_softc *sc, ULONG id, const UCHAR *entry)
{
    wyn_wow_info *w = info(sc);
    if (!w || !entry || !flag2(sc, WYN_F2_WOW_NS))
        return 0;
    remove_entry(sc, id);
    for (wyn_wow_ns_entry &e : w->ns) {
        if (e.in_use)
            continue;
        std::memset(&e, 0, sizeof e);
        e.id = id;
        std::memcpy(e.remote_ip, entry + 4, 16);
        std::memcpy(e.solicited_ip, entry + 20, 16);
        std::memcpy(e.mac, entry + 36, 6);
        std::memcpy(e.target_ip[0], entry + 42, 16);
        std::memcpy(e.target_ip[1], entry + 58, 16);
        e.in_use = 1;
        return 1;
    }
    return 0;
}
