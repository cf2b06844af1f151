// Rate control's device and vap records, the choice of tables by chip
// family and wireless mode, and the queries of the operation table.
#include "lmac/rate/wyn_rate.h"
#include <cstring>
#include "lmac/rate/wyn_rate_node.h"
#include "lmac/rate/wyn_rate_priv.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_wmi.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis.h"

namespace {

NDIS_HANDLE handle_of(wyn_softc *sc) { return sc && sc->sc_osdev ? sc->sc_osdev->AdapterHandle : nullptr; }

// Returns zeroed pool memory, or null when the allocation fails. The zeroing matters: the attach
// routines fill only some fields and rely on the rest, such as unused table slots, reading as
// null.
PVOID alloc_zeroed(wyn_softc *sc, ULONG size)
{
    PVOID p = NdisAllocateMemoryWithTagPriority(handle_of(sc), size, POOL_TAG("ratM"), NormalPoolPriority);
    if (p)
        std::memset(p, 0, size);
    return p;
}

// Builds the reverse map from rate code to table index. Each entry is filed under its plain code
// and under code | sp_code. A slot is written only while it still holds WYN_RATE_NONE, so when two
// entries share a code the lower index wins.
void build_code_map(wyn_rate_legacy_table *t)
{
    std::memset(t->code_map, WYN_RATE_NONE, sizeof t->code_map);
    for (ULONG i = 0; i < t->count && i < WYN_RATE_LEGACY_ENTRIES; ++i) {
        const wyn_rate_legacy_entry &e = t->info[i];
        for (UCHAR code : {e.code, static_cast<UCHAR>(e.code | e.sp_code)})
            if (code < WYN_RATE_CODE_MAP && t->code_map[code] == WYN_RATE_NONE)
                t->code_map[code] = static_cast<UCHAR>(i);
    }
}

// The slots are untyped, so this cast holds only while the legacy family filled them; n_at has the
// same condition for its own layout. A mode out of range and an unfilled slot both give null.
const wyn_rate_legacy_table *legacy_at(const wyn_rate_softc *rc, ULONG mode)
{
    return mode < WYN_RATE_MODES ? static_cast<const wyn_rate_legacy_table *>(rc->tables[mode]) : nullptr;
}
const wyn_rate_n_table *n_at(const wyn_rate_softc *rc, ULONG mode)
{
    return mode < WYN_RATE_MODES ? static_cast<const wyn_rate_n_table *>(rc->tables[mode]) : nullptr;
}

// The unnamed parameter is the flags word, kept so the signature fits the rate_info pointer shared
// with n_rate_info. Rates come back in whole Mbps, rounded down: 5500 kbps gives 5.
ULONG legacy_rate_info(const wyn_rate_softc *rc, ULONG mode, ULONG rix, ULONG, int wantCode)
{
    const wyn_rate_legacy_table *t = legacy_at(rc, mode);
    if (!t || rix >= t->count)
        return 0;
    return wantCode ? t->info[rix].code : t->info[rix].rate_kbps / 1000u;
}

// Width and guard-interval flags do not scale the rate; they redirect to another row of the same
// table. With both flags set, the row named by idx40_sgi supplies the code or rate.
ULONG n_rate_info(const wyn_rate_softc *rc, ULONG mode, ULONG rix, ULONG flags, int wantCode)
{
    const wyn_rate_n_table *t = n_at(rc, mode);
    if (!t || rix >= t->count)
        return 0;
    const wyn_rate_n_entry &e = t->info[rix];
    switch (flags & (WYN_RATE_F_40 | WYN_RATE_F_SGI)) {
    case WYN_RATE_F_40 | WYN_RATE_F_SGI: rix = e.idx40_sgi; break;
    case WYN_RATE_F_SGI: rix = e.idx_sgi; break;
    case WYN_RATE_F_40: rix = e.idx40; break;
    default: break;
    }
    // The redirected index comes from table data, so it is checked again before use.
    if (rix >= t->count)
        return 0;
    return wantCode ? t->info[rix].code : t->info[rix].rate_kbps / 1000u;
}

// Slots 5 to 10 stay null here, so queries for those modes return 0. The query function is set
// together with the tables because it casts them to the matching layout.
void fill_legacy(wyn_rate_softc *rc)
{
    for (ULONG m : {0u, 3u})
        rc->tables[m] = &g_wyn_rate_full;
    rc->tables[1] = &g_wyn_rate_11b;
    for (ULONG m : {2u, 4u})
        rc->tables[m] = &g_wyn_rate_11g;
    rc->tables[11] = &g_wyn_rate_mode11;
    rc->rate_info = legacy_rate_info;
}

// Fills slots 0 to 10 and leaves slot 11 null, unlike the legacy layout.
void fill_n(wyn_rate_softc *rc)
{
    rc->tables[0] = &g_wyn_rate_n_11a;
    rc->tables[1] = &g_wyn_rate_n_11b;
    rc->tables[2] = &g_wyn_rate_n_11g;
    rc->tables[3] = rc->tables[4] = &g_wyn_rate_n_turbo;
    for (ULONG m : {5u, 7u, 8u})
        rc->tables[m] = &g_wyn_rate_n_ht5;
    for (ULONG m : {6u, 9u, 10u})
        rc->tables[m] = &g_wyn_rate_n_ht24;
    rc->rate_info = n_rate_info;
}

// The table of slot 0 for the current channel's width.
const void *slot0_for(const wyn_rate_softc *rc, ULONG chanFlags)
{
    switch (wyn_rate_family(rc->hal_magic)) {
    case WYN_RATE_FAMILY_LEGACY:
        // Only one of the two legacy magics has width variants; the other keeps what slot 0
        // already holds. If both width flags were set, half would win, being tested first.
        if (rc->hal_magic != WYN_RATE_MAGIC_LEGACY)
            return rc->tables[0];
        if (chanFlags & WH_CHAN_HALF)
            return &g_wyn_rate_half;
        if (chanFlags & WH_CHAN_QUARTER)
            return &g_wyn_rate_quarter;
        return &g_wyn_rate_full;
    case WYN_RATE_FAMILY_N:
        if (chanFlags & WH_CHAN_HALF)
            return &g_wyn_rate_n_half;
        if (chanFlags & WH_CHAN_QUARTER)
            return &g_wyn_rate_n_quarter;
        return &g_wyn_rate_n_11a;
    default: return nullptr;
    }
}

} // namespace

ULONG wyn_rate_family(ULONG magic)
{
    switch (magic) {
    case WYN_RATE_MAGIC_LEGACY:
    case WYN_RATE_MAGIC_LEGACY2: return WYN_RATE_FAMILY_LEGACY;
    case WYN_RATE_MAGIC_N:
    case WYN_RATE_MAGIC_N2: return WYN_RATE_FAMILY_N;
    default: return WYN_RATE_FAMILY_NONE;
    }
}

// Only the legacy tables carry a code map to build. Later calls do nothing, as the static is
// initialised once.
void wyn_rate_tables_init()
{
    // The maps are the same for every device: built once for the process.
    static const bool built = [] {
        for (wyn_rate_legacy_table *t : {&g_wyn_rate_full, &g_wyn_rate_half, &g_wyn_rate_quarter, &g_wyn_rate_11b,
                                         &g_wyn_rate_11g, &g_wyn_rate_mode11})
            build_code_map(t);
        return true;
    }();
    (void)built;
}

// An unknown chip family still gets a record, but with null tables and no query function, so
// wyn_rate_info answers 0 for it. The caller owns the record and releases it with wyn_rate_detach.
wyn_rate_softc *wyn_rate_attach(wyn_softc *sc)
{
    auto *rc = static_cast<wyn_rate_softc *>(alloc_zeroed(sc, sizeof(wyn_rate_softc)));
    if (!rc)
        return nullptr;
    rc->hal_magic = hal_get_version(sc, 0);
    switch (wyn_rate_family(rc->hal_magic)) {
    case WYN_RATE_FAMILY_LEGACY: fill_legacy(rc); break;
    case WYN_RATE_FAMILY_N: fill_n(rc); break;
    default: break;
    }
    rc->max_trig_level = hal_cap_value(sc, 35);
    return rc;
}

// Frees the record alone; the tables it points to are shared globals.
void wyn_rate_detach(wyn_rate_softc *rc)
{
    if (rc)
        NdisFreeMemory(rc, 0, 0);
}

wyn_rate_vap *wyn_rate_vap_attach(wyn_softc *sc, wyn_dev_vap *av)
{
    auto *rv = static_cast<wyn_rate_vap *>(alloc_zeroed(sc, sizeof(wyn_rate_vap)));
    if (!rv)
        return nullptr;
    // The device record is copied as it stands now, so sc_rc has to be set before a vap attaches.
    // The vap's table stays null until wyn_rate_vap_select_table runs.
    rv->rc = sc ? sc->sc_rc : nullptr;
    rv->av = av;
    return rv;
}

void wyn_rate_vap_detach(wyn_rate_vap *rv)
{
    if (rv)
        NdisFreeMemory(rv, 0, 0);
}

void wyn_rate_vap_select_table(wyn_softc *sc, wyn_dev_vap *av, int notify)
{
    wyn_rate_softc *rc = sc ? sc->sc_rc : nullptr;
    if (!rc || !av || !av->av_rc)
        return;
    // Slot 0 is refreshed for the channel width before the mode lookup below; otherwise a vap in
    // mode 0 would get the table of the previous width.
    if (wyn_rate_family(rc->hal_magic) != WYN_RATE_FAMILY_NONE)
        rc->tables[0] = slot0_for(rc, __atomic_load_n(&sc->sc_curchan.flags, __ATOMIC_RELAXED));
    const ULONG mode = __atomic_load_n(&sc->sc_curmode, __ATOMIC_RELAXED);
    av->av_rc->table = mode < WYN_RATE_MODES ? rc->tables[mode] : nullptr;
    // The top byte of the fixed rate set is a rate code: 0x8B000000 gives 0x8B. No code and an
    // unmapped code both end as index 0. The result lives in the device record, so the vap
    // selected last decides it.
    const UCHAR code = static_cast<UCHAR>(av->av_config.fixed_rate_set >> 24);
    const UCHAR rix = code ? wyn_rixmap_get(sc->sc_rixmap, code) : 0;
    rc->fixed_rix = rix == WYN_RATE_NONE ? 0 : rix;
    // Called last, so the callback finds the new table and fixed index in place.
    if (notify && sc->sc_ieee_ops && sc->sc_ieee_ops->rate_vap_update)
        sc->sc_ieee_ops->rate_vap_update(sc->sc_ieee, av->av_ieee);
}

void wyn_rate_vap_set_table(wyn_softc *sc, ULONG ifId, int notify)
{
    wyn_rate_vap_select_table(sc, wyn_dev_vap_of(sc, ifId), notify);
}

// Returns 0 even when nothing was selected.
int wyn_rate_vap_set_table2(wyn_softc *sc, ULONG ifId, int notify)
{
    wyn_rate_vap_set_table(sc, ifId, notify);
    return 0;
}

void wyn_rate_node_notify(wyn_dev_node *an)
{
    wyn_softc *sc = an ? an->an_sc : nullptr;
    if (sc && sc->sc_ieee_ops && sc->sc_ieee_ops->rate_newassoc)
        sc->sc_ieee_ops->rate_newassoc(sc->sc_ieee, an->an_node, 1);
}

// The firmware runs the rate control that carries this device's frames
// (the host's selection never runs for them): the node's current rate is
// the one its statistics report (WMI 40). Without an answer, the host's
// own figure stands.
ULONG wyn_rate_get_tx_rate_kbps(wyn_dev_node *an)
{
    wyn_rate_node *rn = an ? an->an_rc : nullptr;
    if (!rn)
        return 0;
    wyn_softc *sc = an->an_sc;
    if (sc && sc->sc_wmi) {
        const wyn_dev_callbacks *cb = sc->sc_ieee_ops;
        const UCHAR index = cb && cb->tgt_node_index ? cb->tgt_node_index(sc->sc_ieee, an->an_node) : 0;
        // An index out of range counts as no answer and falls through to the stored figure. The
        // query runs before the spin lock is taken, so the lock covers only the stored rate.
        const int r = index < WYN_WMI_MAX_NODES ? wyn_wmi_node_getrate(sc, &index, 1) : -1;
        if (r >= 0) {
            KIRQL irql;
            KeAcquireSpinLock(&rn->lock, &irql);
            // Kept so that a later query without an answer returns this rate.
            rn->tx_rate_kbps = static_cast<ULONG>(r);
            KeReleaseSpinLock(&rn->lock, irql);
            return static_cast<ULONG>(r);
        }
    }
    KIRQL irql;
    KeAcquireSpinLock(&rn->lock, &irql);
    const ULONG v = rn->tx_rate_kbps;
    KeReleaseSpinLock(&rn->lock, irql);
    return v;
}

ULONG wyn_rate_info(const wyn_rate_softc *rc, ULONG mode, ULONG rix, ULONG flags, int wantCode)
{
    return rc && rc->rate_info ? rc->rate_info(rc, mode, rix, flags, wantCode) : 0;
}

// A series carries base rate positions; in the HT modes they map back to
// table indices first.
ULONG wyn_rate_last_rate_info(wyn_softc *sc, ULONG mode, int wantCode)
{
    if (!sc || !sc->sc_rc)
        return 0;
    ULONG rix = sc->sc_aggr_rix;
    if (wyn_rate_family(sc->sc_rc->hal_magic) == WYN_RATE_FAMILY_N)
        rix = wyn_rate_map_position(mode, rix);
    return wyn_rate_info(sc->sc_rc, mode, rix, sc->sc_aggr_flags, wantCode);
}

LONG wyn_rate_lookup_mbps(wyn_softc *sc, ULONG mbps)
{
    const wyn_hal_rate_table *rt = sc ? sc->sc_currates : nullptr;
    if (!rt)
        return -1;
    const ULONG n = rt->rate_count < WH_MAX_RATES ? rt->rate_count : WH_MAX_RATES;
    for (ULONG i = 0; i < n; ++i)
        if (rt->info[i].rate_kbps / 1000u == mbps)
            return rt->info[i].dot11_rate & 0x7F;
    return -1;
}

// The hint is the node's per value for the matching rate, and 100 stands for no hint. Other
// families are turned away first because the vap's table is read in the legacy layout.
ULONG wyn_rate_get_rssi_hint(wyn_softc *sc, wyn_dev_node *an, ULONG rateKbps)
{
    constexpr ULONG NO_HINT = 100;
    wyn_rate_softc *rc = sc ? sc->sc_rc : nullptr;
    if (!rc || wyn_rate_family(rc->hal_magic) != WYN_RATE_FAMILY_LEGACY || !an || !an->an_rc)
        return NO_HINT;
    auto *av = static_cast<wyn_dev_vap *>(an->an_vap);
    const auto *t = av && av->av_rc ? static_cast<const wyn_rate_legacy_table *>(av->av_rc->table) : nullptr;
    if (!t)
        return NO_HINT;
    const bool turbo = (sc->sc_curchan.flags & WH_CHAN_TURBO) != 0;
    for (ULONG i = 0; i < t->count && i < WYN_RATE_LEGACY_ENTRIES; ++i) {
        const wyn_rate_legacy_entry &e = t->info[i];
        // A speed may appear under both turbo and ordinary PHYs, so the entry must also agree with
        // the channel. The first match ends the search, even if its index lies beyond the node's
        // state array.
        if (e.rate_kbps == rateKbps && (e.phy == WYN_RATE_PHY_TURBO) == turbo)
            return i < WYN_RATE_NODE_RATES ? an->an_rc->state[i].per : NO_HINT;
    }
    return NO_HINT;
}

ULONG wyn_rate_stream_count(wyn_softc *sc, ULONG rix)
{
    wyn_rate_softc *rc = sc ? sc->sc_rc : nullptr;
    if (!rc)
        return 0;
    // Codes below 0x80 count as one stream when this flag is set; everything else reports the
    // transmit chain count.
    if (wyn_rate_family(rc->hal_magic) == WYN_RATE_FAMILY_N && (sc->sc_flags3 & 0x4000)) {
        const wyn_rate_n_table *t = n_at(rc, sc->sc_curmode);
        if (t && rix < t->count && t->info[rix].code < 0x80)
            return 1;
    }
    return sc->sc_tx_chainnum;
}

// Each selector from 1 to 3 reads its own four bits of valid: selector 2 shifts by 4 and reads
// bits 4 to 7. With valid 0x40, the field is 4, which counts in mode 7 but is masked to 0 in mode
// 5. The result is never below 1000.
ULONG wyn_rate_max_kbps(const wyn_rate_n_table *rt, ULONG selector, ULONG mode)
{
    ULONG best = 1000;
    if (!rt || selector < 1 || selector > 3)
        return best;
    const ULONG shift = (selector - 1) * 4;
    const ULONG ignore = (mode == 5 || mode == 6 || mode == 11) ? 0x4 : 0;
    for (ULONG i = 0; i < rt->count && i < WYN_RATE_MAX; ++i) {
        const ULONG field = (rt->info[i].valid >> shift) & 0xF & ~ignore;
        if (field && rt->info[i].rate_kbps > best)
            best = rt->info[i].rate_kbps;
    }
    return best;
}

// Repacks node flags into the 16-bit capability word and drops bits not listed. For example,
// 0x2841 keeps 0x01, turns 0x800 into 0x400, 0x40 into 0x10 and 0x2000 into 0x1000, giving 0x1411.
USHORT wyn_rate_peer_caps(ULONG f)
{
    ULONG caps = f & (0x01 | 0x02 | 0x04 | 0x08 | 0x200);
    if (f & 0x800)
        caps |= 0x400;
    caps |= (f & 0xC0) >> 2;     // receive STBC to bits 4-5
    caps |= (f & 0x3000) >> 1;   // beamforming streams to bits 11-12
    return static_cast<USHORT>(caps);
}
