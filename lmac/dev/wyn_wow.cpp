// The lower MAC's wake-on-WLAN operations: the store of wake events,
// parameters, patterns, keep-alive frames and protocol offloads that the
// NDIS side fills between power transitions, and the arming and wake-up
// marks. Loading the store into the chip belongs to the hardware layer.
#include "lmac/dev/wyn_wow.h"
#include <cstring>
#include "lmac/dev/wyn_features.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_intr.h"
#include "lmac/wyn_rx.h"
#include "lmac/wyn_txdesc.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis_config.h"

namespace {

// Keeps what the system wants to happen during sleep and turns it into chip state when sleep
// begins. The setters only fill sc_wow and sc_wow_offload; nothing reaches the chip until
// wyn_set_wow_enable programs the patterns, narrows the interrupt mask, loads the offloads and
// arms. wyn_wow_wakeup undoes this: it restores the saved mask, fetches the offload results and
// records the wake reason. Access to the store goes mostly through info and offload, which return
// null when the capability flag is missing, so most calls then quietly do nothing.
constexpr ULONG WOW_PRESENT = WYN_F2_WOW_CAPABLE;
constexpr ULONG WOW_EVENT_PATTERN = 0x1;

// Assembles the value byte by byte, so the source needs no alignment and the result does not
// depend on the host's byte order.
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
    // Writes through a volatile pointer count as visible effects and can't be dropped, unlike a
    // memset on memory that is not read again. The key material below depends on this.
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

// Frees the ARP or NS slot with this id and says whether one was found. Both tables share one id
// space and ARP is searched first. in_use is tested along with the id because a cleared slot has
// id 0 and would otherwise match a request for 0.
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
namespace {

constexpr ULONG WAKE_BEACON_MISS = 0x8;
constexpr ULONG WAKE_MAGIC = 0x2;
constexpr ULONG BUS_WAKE_OFFSET = 0x44;
constexpr USHORT BUS_ARMED = 0x8003, BUS_WAKE_SIGNAL = 0x100, BUS_DISARMED = 0x8000;
constexpr ULONG IMASK_GLOBAL = 0x80000000, IMASK_BMISS = 0x40000;
// Reaches from the start of an 802.11 management header to the end of its third address, 16 + 6
// bytes, where the BSSID sits.
constexpr ULONG BUILTIN_LEN = 22;
// Checked only before the extra built-in pattern at the end of wyn_wow_program_patterns; the
// stored patterns are written without it.
constexpr ULONG MAX_WRITTEN = 16;

// The bus word that tells the host's bus whether the device may wake it.
void set_bus_word(wyn_softc *sc, USHORT word)
{
    UCHAR b[2] = {static_cast<UCHAR>(word), static_cast<UCHAR>(word >> 8)};
    wyn_set_bus_data(sc->sc_osdev, BUS_WAKE_OFFSET, b, 2);
}

// Changes only the chip's mask. sc_imask is the driver's own copy and must be set separately by
// the caller.
void set_imask(wyn_softc *sc, ULONG mask)
{
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_set_interrupts)
        h->ops.wh_set_interrupts(h, mask, 0);
}

// Writes the wake patterns to consecutive chip slots: the built-in ones first, then those in the
// store. The shared index moves on with each write, so the order of calls decides the slot
// numbers.
void wyn_wow_program_patterns(wyn_softc *sc, wyn_wow_info *w, ULONG flags)
{
    wyn_hal *h = sc->sc_hal;
    if (!h || !h->ops.wh_wow_apply_pattern)
        return;
    ULONG index = 0;
    auto write = [&](const UCHAR *pattern, const UCHAR *mask, ULONG length) {
        h->ops.wh_wow_apply_pattern(h, pattern, mask, index++, length);
    };
    auto stored = [&] {
        for (const wyn_wow_pattern &p : w->patterns)
            if (p.in_use)
                write(p.pattern, p.mask, p.length);
    };
    // With own patterns flagged, only the stored ones are written, unless flag 0x20 asks for the
    // built-in ones too.
    if ((sc->sc_flags2 & WYN_F2_WOW_OWN_PATTERNS) && !(flags & 0x20)) {
        stored();
        return;
    }
    // The built-in patterns: a deauthentication and a disassociation from
    // the access point of the current BSS.
    UCHAR pattern[WYN_WOW_PATTERN_LEN] = {};
    UCHAR mask[WYN_WOW_PATTERN_LEN] = {};
    // First byte of the frame control field: 0xA0 is a disassociation and 0xC0, set further down,
    // a deauthentication. The BSSID is copied over both the transmitter address at 10 and the
    // BSSID field at 16.
    pattern[0] = 0xA0;
    std::memcpy(pattern + 10, sc->sc_curbssid, 6);
    std::memcpy(pattern + 16, sc->sc_curbssid, 6);
    std::memset(mask, 0xFF, 32);
    const bool cap62 = hal_cap_present(sc, 62);
    // The mask has one bit per pattern byte. FE 03 C0 (hex) leaves bits 0 and 10 to 21 clear,
    // which are the type byte and the two copies of the BSSID.
    if (hal_cap_present(sc, 55)) {
        if (cap62) {
            // Also clears bits 1 to 3, which covers bytes 2 and 3, where param_short goes in low
            // byte first.
            mask[0] = 0xF0;
            pattern[2] = static_cast<UCHAR>(w->param_short);
            pattern[3] = static_cast<UCHAR>(w->param_short >> 8);
        } else {
            mask[0] = 0xFE;
        }
        mask[1] = 0x03;
        mask[2] = 0xC0;
    } else {
        mask[0] = 0xEF;
        mask[1] = 0x3F;
        mask[2] = 0x00;
        mask[3] = 0xFC;
    }
    write(pattern, mask, BUILTIN_LEN);
    pattern[0] = 0xC0;
    write(pattern, mask, BUILTIN_LEN);
    stored();
    // Written after the stored patterns so that it takes a slot only if fewer than 16 are used.
    // The buffer still holds the deauthentication type from above; only byte 1 changes.
    if (!cap62 && index < MAX_WRITTEN) {
        pattern[1] = 0x08;
        write(pattern, mask, BUILTIN_LEN);
    }
}

// Copies the offload block, rekey data, keep-alive frames and ARP and NS entries to the chip,
// between the begin call here and the end call in wyn_wow_wakeup. Both slots of each table are
// passed whether used or not, with in_use telling them apart.
void load_offloads(wyn_softc *sc, wyn_wow_info *w)
{
    wyn_hal *h = sc->sc_hal;
    UCHAR *o = sc->sc_wow_offload;
    if (!h || !o)
        return;
    // Without an active rekey request, leftover key bytes are wiped first, because the 108 bytes
    // starting at the KCK are sent regardless.
    if (!le32(o + WYN_WOW_OFF_REKEY_IN_USE))
        wyn_wow_clear_rekey(sc);
    WH_CALL_VOID(h, wh_wow_offload_begin);
    WH_CALL_VOID(h, wh_wow_offload_params, o + WYN_WOW_OFF_KCK, 108);
    WH_CALL_VOID(h, wh_wow_rekey_data, w->gtk_present, w->gtk_data, WYN_WOW_GTK_DATA_LEN);
    for (ULONG i = 0; i < 2; ++i) {
        const wyn_wow_keepalive &k = w->keepalive[i];
        WH_CALL_VOID(h, wh_wow_keepalive, i, k.in_use, k.value, k.length, k.frame);
    }
    for (ULONG i = 0; i < 2; ++i)
        WH_CALL_VOID(h, wh_wow_arp_entry, i, &w->arp[i]);
    for (ULONG i = 0; i < 2; ++i)
        WH_CALL_VOID(h, wh_wow_ns_entry, i, &w->ns[i]);
}

} // namespace

BOOLEAN wyn_wow_enabled(wyn_softc *sc)
{
    constexpr ULONG BOTH = WYN_F2_WOW_CAPABLE | WYN_F2_WOW_ENABLED;
    return sc && (sc->sc_flags2 & BOTH) == BOTH ? TRUE : FALSE;
}

// Arms the chip for sleep and returns 0 only if it accepted. The order is fixed: wake the chip,
// write patterns, quiet interrupts, switch the mask, load offloads, arm, then set the bus word. A
// refusal by the chip restores both interrupt masks and releases the power hold.
int wyn_set_wow_enable(wyn_softc *sc, int arg)
{
    wyn_wow_info *w = info(sc);
    if (!w)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    wyn_hal *h = sc->sc_hal;
    ULONG flags = w->events;
    bool offload = false;
    // Counts callers inside this function, so each exit from here on must decrement it.
    InterlockedIncrement(&sc->sc_wow_entries);
    // Stays 1 when the query slot is missing, so the stored parameters then count as allowed.
    ULONG opt = 1;
    if (h && h->ops.wh_wow_query_opt)
        h->ops.wh_wow_query_opt(h, &opt);
    if (opt != 0) {
        offload = flag2(sc, WYN_F2_WOW_OFFLOAD);
        // The second and third values from wyn_wow_set_params3 are merged in as further event
        // bits. When the query answers 0, only the stored events are used.
        flags |= w->pattern_size | w->param2;
        if (flag2(sc, WYN_F2_WOW_OWN_PATTERNS) && !(w->pattern_size & 0x20))
            flags &= ~WAKE_BEACON_MISS;
    }
    // Tested before anything is woken or changed, so this exit has only the counter to undo.
    if ((sc->sc_flags & WYN_F_INVALID) || !h) {
        InterlockedDecrement(&sc->sc_wow_entries);
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    }
    wyn_wait_pending_cnt(sc);
    wyn_power_wake(sc);
    wyn_pwrsave_awake(sc);
    if (flags & WOW_EVENT_PATTERN)
        wyn_wow_program_patterns(sc, w, flags);
    // Two masks are kept, the chip's and the driver's, because the failure path gives each its own
    // value back.
    w->saved_imask = h->ops.wh_get_interrupts ? h->ops.wh_get_interrupts(h) : sc->sc_imask;
    const ULONG saved_sc_imask = sc->sc_imask;

    // No interrupt service may run while the mask changes under it.
    sc->sc_flags |= WYN_F_INVALID;
    set_imask(sc, 0);
    // Services already running are waited for after the flag blocks new ones. The mask is then
    // cleared again in case one of them turned it back on.
    wyn_wait_sc_inuse_cnt(sc, 1000);
    set_imask(sc, 0);
    if (h->ops.wh_is_interrupt_pending && h->ops.wh_is_interrupt_pending(h) && h->ops.wh_get_pending_interrupts) {
        ULONG status = 0;
        // Reads out what was already pending; the status itself is not used.
        h->ops.wh_get_pending_interrupts(h, &status, 0, 0, 0);
    }
    // Only the global bit remains, plus beacon miss if that wake event is on: events 0x9 give
    // 0x80040000, events 0x1 give 0x80000000.
    sc->sc_imask = IMASK_GLOBAL | ((flags & WAKE_BEACON_MISS) ? IMASK_BMISS : 0);
    sc->sc_flags &= ~WYN_F_INVALID;
    set_imask(sc, sc->sc_imask);
    InterlockedExchange(&sc->sc_wow_inprogress, 1);
    set_imask(sc, sc->sc_imask);

    if (offload && flag2(sc, WYN_F2_WOW_ENABLED)) {
        InterlockedExchange(&sc->sc_bmiss_suppress, 0);
        wyn_htc_stoprecv(sc);
        wyn_tx_flush(sc);
        load_offloads(sc, w);
        // Flag 0x1000 takes the place of the magic-packet bit while rekey data is loaded: flags
        // 0x3 become 0x1001. The OPT3 test must come after this, since it can set the magic bit
        // again.
        if (wyn_wow_gtk_offload_active(sc) && (flags & WAKE_MAGIC)) {
            flags |= 0x1000;
            flags &= ~WAKE_MAGIC;
        }
        if (flag2(sc, WYN_F2_OPT3))
            flags |= WAKE_MAGIC;
        if (!flag2(sc, WYN_F2_WOW_CAP24))
            flags &= ~0x80u;
        // Index 0 is used only to test the keep-alive capability; either of the two frames is
        // enough to set the flag.
        if (wyn_wow_keepalive_index_valid(sc, 0) && (w->keepalive[0].in_use || w->keepalive[1].in_use))
            flags |= 0x2000;
    }

    // The chip answers whether it went to sleep armed.
    const BOOLEAN armed = h->ops.wh_wow_enable
                              ? h->ops.wh_wow_enable(h, flags, w->param, static_cast<ULONG>(arg), offload ? 1 : 0)
                              : FALSE;
    if (!armed) {
        DbgPrint("%s[%d]: Error entering wow mode\n", __func__, __LINE__);
        InterlockedExchange(&sc->sc_wow_inprogress, 0);
        // The device stays awake and usable: its interrupts and the power
        // hold go back to what they were before the arming.
        sc->sc_imask = saved_sc_imask;
        // The chip gets the mask read from it, while sc_imask gets the driver's earlier value.
        set_imask(sc, w->saved_imask);
        InterlockedDecrement(&sc->sc_wow_entries);
        wyn_power_release(sc);
        return -1;
    }
    if (h->ops.nop120)
        h->ops.nop120(h);
    // Written only after the chip accepted. With wake_signal configured the word is 0x8003 | 0x100
    // = 0x8103.
    set_bus_word(sc, static_cast<USHORT>(BUS_ARMED | (sc->sc_reg_parm.wake_signal ? BUS_WAKE_SIGNAL : 0)));
    sc->sc_flags2 |= WYN_F2_WOW_SLEEP;
    InterlockedDecrement(&sc->sc_wow_entries);
    wyn_power_release(sc);
    return 0;
}

// Brings the device back after sleep. The chip is woken before its registers are used, and the
// offload results are fetched before the offload session is ended. Without a store the interrupt
// masks stay as they are and no reason is kept, but the bus is still disarmed.
void wyn_wow_wakeup(wyn_softc *sc)
{
    if (!sc)
        return;
    wyn_hal *h = sc->sc_hal;
    wyn_wow_info *w = info(sc);
    // Sampled once at the start, so the suppress flag, the results and the end call all follow the
    // same decision.
    const bool offload = flag2(sc, WYN_F2_WOW_OFFLOAD) && flag2(sc, WYN_F2_WOW_ENABLED);
    if (offload)
        InterlockedExchange(&sc->sc_bmiss_suppress, 1);
    sc->sc_flags2 &= ~WYN_F2_WOW_SLEEP;
    InterlockedExchange(&sc->sc_wow_inprogress, 0);
    InterlockedIncrement(reinterpret_cast<volatile LONG *>(&sc->sc_wow_wakeups));
    wyn_power_wake(sc);
    if (h && h->ops.nop120)
        h->ops.nop120(h);
    wyn_pwrsave_awake(sc);
    if (w) {
        // Both masks get the value read from the chip before arming.
        set_imask(sc, w->saved_imask);
        sc->sc_imask = w->saved_imask;
    }
    if (offload && h && sc->sc_wow_offload) {
        static const struct {
            ULONG at, which;
        } results[7] = {{120, 0}, {128, 1}, {136, 2}, {140, 3}, {908, 6}, {910, 5}, {926, 4}};
        for (const auto &r : results)
            WH_CALL_VOID(h, wh_wow_offload_result, sc->sc_wow_offload + r.at, r.which);
    }
    ULONG reason = h && h->ops.wh_wow_wake_up ? h->ops.wh_wow_wake_up(h, offload ? 1 : 0) : 0;
    if (offload && h)
        WH_CALL_VOID(h, wh_wow_offload_end);
    set_bus_word(sc, BUS_DISARMED);
    // A beacon miss noted separately by flag is added to the chip's reason and consumed, so it
    // can't be reported again at the next wake-up.
    if (sc->sc_flags2 & WYN_F2_WOW_BMISS) {
        reason |= WAKE_BEACON_MISS;
        sc->sc_flags2 &= ~WYN_F2_WOW_BMISS;
    }
    if (w)
        w->reason = reason & 0xFFFF;
    sc->sc_wow_stat_wakeups++;
    // Counts only wake-ups with a reason, while the counter above takes in all of them.
    if (reason)
        sc->sc_wow_stat_reasons++;
    wyn_power_release(sc);
}

// ---- Node parameters and the chip's optional queries -----------------------------------------
int wyn_wow_set_node_param(wyn_softc *, UCHAR *array, ULONG size, ULONG index, USHORT value)
{
    constexpr ULONG RECORD = 264, FIELD = 92;
    // Computed in 64 bits so that a large index can't wrap around and pass the check. Once end
    // fits within size, the 32-bit offset below can't overflow either.
    const ULONGLONG end = (static_cast<ULONGLONG>(index) + 1) * RECORD;
    if (!array || end > size)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    UCHAR *r = array + static_cast<ULONG>(index) * RECORD + FIELD;
    for (int i = 0; i < 2; ++i) {
        r[2 * i] = static_cast<UCHAR>(value);
        r[2 * i + 1] = static_cast<UCHAR>(value >> 8);
    }
    return 0;
}

// Returns 0 on success, 1 when the query is missing or answers with all ones, and 2 without an
// output pointer. With the query missing, *out is left untouched.
int wyn_hal_query_slot(wyn_softc *sc, ULONG *out, PVOID arg)
{
    if (!out)
        return 2;
    wyn_hal *h = sc ? sc->sc_hal : nullptr;
    if (!h || !h->ops.wh_wow_query_slot)
        return 1;
    h->ops.wh_wow_query_slot(h, out, arg);
    return *out == 0xFFFFFFFFu ? 1 : 0;
}

// -1 means there is no query; other values are the chip's answer read as signed.
LONG wyn_hal_query_opt(wyn_softc *sc)
{
    wyn_hal *h = sc ? sc->sc_hal : nullptr;
    if (!h || !h->ops.wh_wow_query_opt)
        return -1;
    ULONG out = 0;
    h->ops.wh_wow_query_opt(h, &out);
    return static_cast<LONG>(out);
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

// Asks the chip's own capability, not the flag that guards the store, so it can differ from what
// info allows.
BOOLEAN wyn_wow_hw_capable(wyn_softc *sc) { return sc && hal_cap_present(sc, 55) ? TRUE : FALSE; }

int wyn_wow_set_param_short(wyn_softc *sc, USHORT value)
{
    if (wyn_wow_info *w = info(sc))
        w->param_short = value;
    return 0;
}

// A store that exists without the capability flag gets 0 instead of the value.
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

// Any of the three pointers may be null. Without a store the outputs given are set to 0.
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
    // The whole table is searched for a duplicate before a free slot is used. A duplicate counts
    // as success and keeps its old value and length.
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

// Finds the entry by pattern and mask together and frees it by zeroing, which also clears in_use.
// Returns -1 when nothing matches.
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
    // Wipes the key fields on both sides of the parameter area and leaves the parameters stored by
    // wyn_wow_set_offload_params in place below offset 88.
    wipe(o, WYN_WOW_OFF_PARAMS);
    wipe(o + 88, 116 - 88);
}

// Uses the raw pointers instead of info and offload, so keys are erased even when the capability
// flags are no longer set.
void wyn_wow_wipe(wyn_softc *sc)
{
    if (!sc)
        return;
    if (sc->sc_wow_offload)
        wipe(sc->sc_wow_offload, WYN_WOW_OFFLOAD_LEN);
    if (sc->sc_wow)
        wipe(sc->sc_wow, sizeof *sc->sc_wow);
}

// Needs the store, the rekey flag and data from wyn_wow_set_gtk_data; the KCK and KEK stored by
// wyn_wow_set_gtk_offload don't affect it.
BOOLEAN wyn_wow_gtk_offload_active(wyn_softc *sc)
{
    wyn_wow_info *w = info(sc);
    return w && flag2(sc, WYN_F2_WOW_REKEY) && w->gtk_present ? TRUE : FALSE;
}

// Stores the 16-byte KCK and KEK and the replay counter for load_offloads to send. There is one
// rekey slot, so a new call replaces the earlier one. Returns 1 when stored.
int wyn_wow_set_gtk_offload(wyn_softc *sc, ULONG id, const UCHAR *kck, const UCHAR *kek, ULONGLONG replay)
{
    UCHAR *o = offload(sc);
    if (!o || !kck || !kek)
        return 0;
    // An id may name only one offload. An ARP or NS entry left with the same id would be the one
    // wyn_wow_remove_offload finds first.
    remove_entry(sc, id);
    put32(o + WYN_WOW_OFF_REKEY_IN_USE, 1);
    put32(o + WYN_WOW_OFF_REKEY_ID, id);
    std::memcpy(o + WYN_WOW_OFF_KCK, kck, 16);
    std::memcpy(o + WYN_WOW_OFF_KEK, kek, 16);
    // Low half first: a counter of 0x100000002 is stored as the words 2 and 1.
    put32(o + WYN_WOW_OFF_REPLAY, static_cast<ULONG>(replay));
    put32(o + WYN_WOW_OFF_REPLAY + 4, static_cast<ULONG>(replay >> 32));
    return 1;
}

int wyn_wow_remove_offload(wyn_softc *sc, ULONG id)
{
    if (remove_entry(sc, id))
        return 1;
    UCHAR *o = offload(sc);
    // The in-use word is checked along with the id, since a wiped block has id 0.
    if (o && le32(o + WYN_WOW_OFF_REKEY_IN_USE) && le32(o + WYN_WOW_OFF_REKEY_ID) == id) {
        wyn_wow_clear_rekey(sc);
        return 1;
    }
    return 0;
}

// Copies the caller's parameters into the block in the layout sent to the chip. The source must
// hold 64 bytes. The return value is 0 whether or not anything was stored.
int wyn_wow_set_offload_params(wyn_softc *sc, const UCHAR *s)
{
    UCHAR *o = offload(sc);
    if (!o || !s)
        return 0;
    UCHAR *p = o + WYN_WOW_OFF_PARAMS;
    put32(p + 0, le32(s + 0));
    put32(p + 4, le32(s + 4));
    // The firmware's layout: the words at 56 and 64 take four bytes each,
    // overlapping the words after them.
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

// Copies one result out of the block. The caller's buffer must fit the type's size, up to 16 bytes
// for type 4. An unknown type leaves it untouched, and the return value is still 0.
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

// Stores one of two keep-alive frames and returns 1 if accepted. The length is checked against the
// fixed frame buffer, and a null frame is allowed only with length 0.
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
    // A zero value or a zero length turns the keep-alive off while the call still succeeds, which
    // is how a caller disables a slot.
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

// Copies WYN_WOW_GTK_DATA_LEN-style rekey data by the size of the store's own field, so the
// caller's buffer must be at least that large.
int wyn_wow_set_gtk_data(wyn_softc *sc, const UCHAR *data)
{
    wyn_wow_info *w = info(sc);
    if (!w || !flag2(sc, WYN_F2_WOW_REKEY) || !data)
        return 0;
    w->gtk_present = 1;
    std::memcpy(w->gtk_data, data, sizeof w->gtk_data);
    return 1;
}

int wyn_wow_clear_gtk_data(wyn_softc *sc)
{
    wyn_wow_info *w = info(sc);
    if (!w || !flag2(sc, WYN_F2_WOW_REKEY))
        return 0;
    w->gtk_present = 0;
    // Clearing the present flag would be enough to disable it; the wipe removes the key bytes from
    // memory as well.
    wipe(w->gtk_data, sizeof w->gtk_data);
    return 1;
}

BOOLEAN wyn_wow_gtk_present(wyn_softc *sc) { return wyn_wow_gtk_offload_active(sc); }

// Stores an ARP entry under an id and returns 1, or 0 when no slot is free. The source is read up
// to byte 17: two addresses at 4 and 8, then the MAC at 12.
int wyn_wow_add_arp_offload(wyn_softc *sc, ULONG id, const UCHAR *entry)
{
    wyn_wow_info *w = info(sc);
    if (!w || !entry || !flag2(sc, WYN_F2_WOW_ARP))
        return 0;
    // Dropping an entry with the same id first makes a repeat call a replacement, which works even
    // when the table was full.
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

// Works like the ARP version for IPv6 and reads 74 bytes of the source, ending with the second
// target address at 58. The same-id entry is removed from either table, so an id can move from ARP
// to NS.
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
