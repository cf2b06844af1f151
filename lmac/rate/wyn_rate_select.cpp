// Rate control's choice of rates: each peer's valid rates when it
// associates, the rate of each frame and its series of fall-back rates, and
// the node rate queries of the operation table.
#include <algorithm>
#include <cstring>
#include "lmac/rate/wyn_rate.h"
#include "lmac/rate/wyn_rate_node.h"
#include "lmac/rate/wyn_rate_priv.h"
#include "lmac/wyn_vap.h"
#include "lmac/wyn_wmi.h"
#include "platform/ke.h"
#include "platform/ndis.h"

// Turns a peer's association into a per-node list of usable rates, then picks a rate and up to
// four fall-back entries for a frame from that list. wyn_rate_newassoc fills the list, its ceiling
// and the sounding or retry tables; wyn_rate_findrate later scores the list by throughput and
// packet error rate (PER), sometimes probing one rate higher. The 802.11n and legacy chip families
// take separate paths with different table types, chosen by the hardware magic. Both paths work on
// the node record under its spin lock, so an association must come before a selection can succeed.
ULONG wyn_rate_now_ms()
{
    LARGE_INTEGER now;
    NdisGetSystemUpTimeEx(&now);
    return static_cast<ULONG>(now.QuadPart);
}

const wyn_rate_n_table *wyn_rate_cur_n(const wyn_softc *sc)
{
    // The family test has to precede the cast: tables[] holds untyped pointers, and a legacy table
    // read as an 802.11n one would give garbage. The mode test keeps the index inside the 12
    // slots.
    const wyn_rate_softc *rc = sc ? sc->sc_rc : nullptr;
    if (!rc || wyn_rate_family(rc->hal_magic) != WYN_RATE_FAMILY_N || sc->sc_curmode >= WYN_RATE_MODES)
        return nullptr;
    return static_cast<const wyn_rate_n_table *>(rc->tables[sc->sc_curmode]);
}

const wyn_rate_legacy_table *wyn_rate_cur_legacy(const wyn_softc *sc, const wyn_dev_node *an)
{
    const wyn_rate_softc *rc = sc ? sc->sc_rc : nullptr;
    if (!rc || wyn_rate_family(rc->hal_magic) != WYN_RATE_FAMILY_LEGACY)
        return nullptr;
    // The vap's own table wins; the device's current mode is only the fall-back when the node has
    // no vap or the vap has no table.
    const auto *av = an ? static_cast<const wyn_dev_vap *>(an->an_vap) : nullptr;
    if (av && av->av_rc && av->av_rc->table)
        return static_cast<const wyn_rate_legacy_table *>(av->av_rc->table);
    return sc->sc_curmode < WYN_RATE_MODES ? static_cast<const wyn_rate_legacy_table *>(rc->tables[sc->sc_curmode])
                                           : nullptr;
}

int wyn_rate_valid_pos(const wyn_rate_node *rn, ULONG rix)
{
    for (int i = 0; i < rn->valid_count; ++i)
        if (rn->valid[i] == rix)
            return i;
    return -1;
}

ULONG wyn_rate_n_count(const wyn_rate_n_table *t)
{
    // The clamp to 72 keeps table indices inside the per-node arrays, which have 72 entries. A
    // null table counts as empty, so callers can loop without a separate test.
    return t ? std::min<ULONG>(t->count, WYN_RATE_MAX) : 0;
}

// Picks one of the 4-bit fields packed in e.valid by the node's stream bit (0x01, 0x02, 0x04) and
// its STBC bits (0x18). Mode 0x02 reads bits 4-7; mode 0x0A, two streams with STBC, reads bits
// 16-19. Bit 0x01 is tested first and selects bits 0-3 whatever else is set.
ULONG wyn_rate_valid_field(const wyn_rate_n_entry &e, UCHAR mode)
{
    ULONG shift;
    if (mode & 0x01)
        shift = 0;
    else if (!(mode & 0x18))
        shift = (mode & 0x02) ? 4 : (mode & 0x04) ? 8 : 0;
    else
        shift = (mode & 0x02) ? 16 : (mode & 0x04) ? 20 : 12;
    return (e.valid >> shift) & 0xF;
}

bool wyn_rate_txbf_eligible(const wyn_rate_n_entry &e, UCHAR streams, UCHAR mode)
{
    // Bit 32 stands for "no such bit": two beamforming streams on a one-stream node. It must be
    // rejected before the shift, because shifting a 32-bit value by 32 is undefined.
    ULONG bit;
    if (streams == 2)
        bit = (mode & 0x04) ? 25 : (mode & 0x02) ? 26 : 32;
    else
        bit = (mode & 0x04) ? 27 : (mode & 0x02) ? 28 : 29;
    return bit < 32 && (e.valid >> bit) & 1;
}

// Checks an HT class against the peer's capability bits. Classes 10-15 are the short-GI twins of
// 4-9, so subtracting 6 lets both share the stream and width tests. Class 14 folds to 8 and
// therefore needs 0x08 (HT), 0x01 (two streams), 0x04 (short GI) and, unless ignore40 is set, 0x02
// (40 MHz).
BOOLEAN wyn_rate_class_allowed(ULONG cls, USHORT caps, int ignore40)
{
    if (cls < 4)
        return TRUE;
    if (cls > 15 || !(caps & 0x08))
        return FALSE;
    const ULONG base = (cls >= 10 ? cls - 6 : cls); // 4-9
    if ((base == 5 || base == 8) && !(caps & 0x01))
        return FALSE;
    if ((base == 6 || base == 9) && !(caps & 0x200))
        return FALSE;
    if (cls >= 10 && !(caps & 0x04))
        return FALSE;
    if (!ignore40 && base >= 7 && !(caps & 0x02))
        return FALSE;
    return TRUE;
}

ULONG wyn_rate_max_position(ULONG n)
{
    // One valid rate is its own ceiling; the position rule would point
    // past the list.
    if (n <= 1)
        return 0;
    // Leaves headroom above the ceiling for probing: 5 rates give position 3, 7 give 4, 8 give 4
    // and 12 give 8. With one rate the formula would yield 1, hence the early return.
    return n < 8 ? n - n / 2 : n - 4;
}

USHORT wyn_rate_series_flags(ULONG cls)
{
    USHORT f = 0;
    // Same folding as in wyn_rate_class_allowed: class 14 becomes 8 and yields two streams, 40 MHz
    // and short GI. Classes 0-3 match no test and yield no flags.
    const ULONG base = cls >= 10 ? cls - 6 : cls;
    if (base == 5 || base == 8)
        f |= WYN_SERIES_2STREAM;
    if (base == 6 || base == 9)
        f |= WYN_SERIES_3STREAM;
    if (cls >= 4 && base >= 7)
        f |= WYN_SERIES_40;
    if (cls >= 10 && cls <= 15)
        f |= WYN_SERIES_SGI;
    return f;
}

namespace {

bool in_set(const UCHAR *set, UCHAR value)
{
    if (!set)
        return false;
    // The first byte of a rate set is its length and the rates follow. The length comes from
    // outside, so it is clamped to what the set can hold. Bit 7 marks a basic rate and is masked
    // off, so value must be passed without it.
    const ULONG n = std::min<ULONG>(set[0], WYN_WMI_RATESET_LEN - 1);
    for (ULONG i = 0; i < n; ++i)
        if ((set[1 + i] & 0x7F) == value)
            return true;
    return false;
}

int set_pos(const UCHAR *set, UCHAR value)
{
    const ULONG n = set ? std::min<ULONG>(set[0], WYN_WMI_RATESET_LEN - 1) : 0;
    for (ULONG i = 0; i < n; ++i)
        if ((set[1 + i] & 0x7F) == value)
            return static_cast<int>(i);
    return -1;
}

void cap_limit(ULONG &limit, ULONG ceiling)
{
    // Zero means "no limit" on both sides. A limit of 0 with a ceiling of 150000 becomes 150000; a
    // limit of 100000 stays as it is.
    if (ceiling && (!limit || limit > ceiling))
        limit = ceiling;
}

// The nearest entry with the target code: below the rate (the rate
// itself included), or above it up to index 0x46 when the target is higher.
UCHAR sounding_entry(const wyn_rate_n_table *t, UCHAR rix, UCHAR target)
{
    const ULONG n = wyn_rate_n_count(t);
    if (target >= t->info[rix].code) {
        for (ULONG i = rix; i < n && i <= 0x46; ++i)
            if (t->info[i].code == target)
                return static_cast<UCHAR>(i);
    } else {
        for (int i = rix; i >= 0; --i)
            if (t->info[i].code == target)
                return static_cast<UCHAR>(i);
    }
    // Without a match the rate stands for itself, so the sounding list gets a usable index for
    // every valid rate.
    return rix;
}

UCHAR sounding_code(const wyn_softc *sc, UCHAR code)
{
    if (code < 0x80)
        return code;
    // Codes 0x80-0x8F go through the band's 16-entry map by their low four bits. Codes from 0x90
    // up are beyond it: MACs before version 0x1C0 revision 3 use 0x8A for them, later ones keep
    // the code.
    if (code < 0x90)
        return (wyn_rate_ht5_mode(sc->sc_curmode) ? g_wyn_rate_sounding_ht5 : g_wyn_rate_sounding_ht24)[code & 0xF];
    const bool old = sc->sc_macversion < 0x1C0 || (sc->sc_macversion == 0x1C0 && sc->sc_macrev < 3);
    return old ? 0x8A : code;
}

void newassoc_n(wyn_softc *sc, wyn_dev_node *an, int isnew, ULONG flags, const UCHAR *rates, const UCHAR *htrates)
{
    wyn_rate_node *rn = an->an_rc;
    const wyn_rate_n_table *t = wyn_rate_cur_n(sc);
    const USHORT caps = wyn_rate_peer_caps(flags);
    const wyn_dev_callbacks *cb = sc->sc_ieee_ops;
    // Despite the callback's name, the result times 1000 is compared with rate_kbps below, so it
    // acts as a rate ceiling; 0 means none. It is called before the node's lock is taken.
    ULONG limit = cb && cb->node_max_txtime ? ULONG{cb->node_max_txtime(an->an_node)} * 1000 : 0;
    ULONG lim20 = limit, lim40 = limit;
    if (flags & 0x100) {
        cap_limit(lim20, sc->sc_rc->max_kbps20);
        cap_limit(lim40, sc->sc_rc->max_kbps40);
    }
    const ULONG n = wyn_rate_n_count(t);

    KIRQL irql;
    // The list is cleared and rebuilt in place, so the lock is held throughout; a selection
    // running in between would otherwise see a partly filled list.
    KeAcquireSpinLock(&rn->lock, &irql);
    rn->peer_caps = caps;
    // Exactly one stream bit is set, the highest the peer supports. wyn_rate_valid_field depends
    // on this to choose its field.
    UCHAR mode = (caps & 0x200) ? 0x04 : (caps & 0x01) ? 0x02 : 0x01;
    // Moves association flag bits 6-7 to mode bits 3-4 (0x40 becomes 0x08), the receive-STBC bits.
    // This needs a transmit chain mask other than 1.
    if ((sc->sc_flags2 & (1u << 5)) && sc->sc_tx_chainmask != 1)
        mode |= static_cast<UCHAR>((flags & 0xC0) >> 3);
    rn->mode_flags = mode;
    if (flags & 0x800)
        rn->rn_flags |= WYN_RATE_NODE_TXBF;
    else
        rn->rn_flags &= static_cast<UCHAR>(~WYN_RATE_NODE_TXBF);

    rn->table_size = WYN_RATE_NODE_RATES;
    // Learned PER and thresholds are reset only for a new association; a reassociation keeps them.
    // Entries past the table's end get a zero threshold.
    if (isnew) {
        for (ULONG i = 0; i < WYN_RATE_NODE_RATES; ++i) {
            rn->state[i].rssi_thres = i < n ? t->info[i].rssi_min : 0;
            rn->state[i].per = 0;
        }
    }
    std::memset(rn->valid, 0, sizeof rn->valid);
    std::memset(rn->sounding, 0, sizeof rn->sounding);
    std::memset(rn->class_count, 0, sizeof rn->class_count);
    std::memset(rn->class_list, 0, sizeof rn->class_list);
    rn->valid_count = 0;
    rn->ht40 = caps & 0x02;
    rn->txbf_streams = 0;
    if (rn->rn_flags & WYN_RATE_NODE_TXBF) {
        // Beamforming streams are the least of the node's streams, the transmit chains minus one,
        // and the peer's two-bit field plus one. Three streams, three chains and a field of 0 give
        // min(3, 2, 1) = 1; a single chain gives 0.
        int s = (mode & 0x04) ? 3 : (mode & 0x02) ? 2 : 1;
        s = std::min(s, static_cast<int>(sc->sc_tx_chainnum) - 1);
        s = std::min(s, ((caps >> 11) & 3) + 1);
        rn->txbf_streams = static_cast<UCHAR>(std::max(s, 0));
    }

    // Candidates into their class lists.
    const bool noLegacySet = !rates || rates[0] == 0;
    const bool ht = caps & 0x08;
    // Which bit of the validity field a legacy rate needs: 0x1 for a non-HT peer, 0x2 for HT at 20
    // MHz, 0x4 for HT at 40 MHz.
    const ULONG kind = !ht ? 0x1 : (caps & 0x02) ? 0x4 : 0x2;
    int highest = -1;
    for (ULONG i = 0; i < n; ++i) {
        const wyn_rate_n_entry &e = t->info[i];
        const ULONG field = wyn_rate_valid_field(e, mode);
        const ULONG cls = e.phy_class;
        if (cls > 15 || !wyn_rate_class_allowed(cls, caps, 0))
            continue;
        const ULONG lim = wyn_rate_series_flags(cls) & WYN_SERIES_40 ? lim40 : lim20;
        bool take;
        // With no legacy set from the peer, any non-zero validity field is enough and only the
        // rate ceiling of the entry's width applies. Otherwise the rate must also appear in the
        // peer's legacy or HT set.
        if (noLegacySet)
            take = field && (!lim || e.rate_kbps <= lim);
        else if (cls < 4)
            take = in_set(rates, e.dot11_rate & 0x7F) && (field & kind);
        else {
            // For HT rates both the validity bit and the ceiling follow the peer's width, not the
            // entry's. Capability 0x400 narrows the list further, to rates the node's beamforming
            // streams can carry.
            const ULONG bit = (caps & 0x02) ? 0x4 : 0x2;
            const ULONG l = bit == 0x4 ? lim40 : lim20;
            take = ht && in_set(htrates, e.dot11_rate) && (field & bit) && (!l || e.rate_kbps <= l);
            if (take && (caps & 0x400))
                take = wyn_rate_txbf_eligible(e, rn->txbf_streams, mode);
        }
        if (!take)
            continue;
        // Cannot overflow: n is at most 72 and each index is added to one class at most once.
        rn->class_list[cls][rn->class_count[cls]++] = static_cast<UCHAR>(i);
        highest = static_cast<int>(i);
    }
    // One past the highest index taken, or 0 when nothing was. findrate_n uses it as an upper
    // clamp on the chosen index.
    rn->table_size = static_cast<UCHAR>(highest + 1);
    ULONG count = 0;
    for (ULONG c = 0; c < WYN_RATE_PHY_CLASSES; ++c)
        for (ULONG k = 0; k < rn->class_count[c] && count < WYN_RATE_NODE_RATES; ++k)
            rn->valid[count++] = rn->class_list[c][k];
    // Selection relies on ascending speed: one position up is the probe, one down is the next
    // fall-back. Equal speeds are ordered by index to keep the result fixed.
    std::sort(rn->valid, rn->valid + count, [t](UCHAR a, UCHAR b) {
        return t->info[a].rate_kbps != t->info[b].rate_kbps ? t->info[a].rate_kbps < t->info[b].rate_kbps : a < b;
    });
    // A long-GI rate directly followed by its own short-GI form gives way to it.
    for (ULONG i = 0; i + 1 < count;) {
        const wyn_rate_n_entry &a = t->info[rn->valid[i]], &b = t->info[rn->valid[i + 1]];
        if (a.dot11_rate > 20 && (a.phy_class < 10 || a.phy_class > 15) && a.base == b.base &&
            rn->valid[i + 1] == rn->valid[i] + 1) {
            // i stays put after a removal, so the entry that moved into this place is compared
            // with its own successor next.
            std::memmove(rn->valid + i, rn->valid + i + 1, count - i - 1);
            rn->valid[--count] = 0;
        } else {
            ++i;
        }
    }
    rn->valid_count = static_cast<UCHAR>(count);
    // rate_max holds a table index, not a list position. With 12 valid rates it is the one at
    // position 8, leaving three faster rates reachable only by probing.
    rn->rate_max = count ? rn->valid[wyn_rate_max_position(count)] : 0;
    // An outstanding probe refers to the old list and must not be credited to the new one.
    rn->probe_rix = 0;
    // sounding[] runs parallel to valid[] by position, so findrate_n can swap one list for the
    // other without changing its position.
    if (caps & 0x400) {
        for (ULONG p = 0; p < count; ++p) {
            const UCHAR rix = rn->valid[p];
            rn->sounding[p] = sounding_entry(t, rix, sounding_code(sc, t->info[rix].code));
        }
    }
    KeReleaseSpinLock(&rn->lock, irql);
}

void newassoc_legacy(wyn_softc *sc, wyn_dev_node *an, int isnew, const UCHAR *rates)
{
    wyn_rate_node *rn = an->an_rc;
    const wyn_rate_legacy_table *t = wyn_rate_cur_legacy(sc, an);
    const ULONG n = t ? std::min<ULONG>(t->count, WYN_RATE_LEGACY_ENTRIES) : 0;
    const bool given = rates && rates[0];
    // Rates are in units of 500 kbit/s: 0x0B is 5.5 Mbit/s and 0x16 is 11 Mbit/s.
    const bool has55 = in_set(rates, 0x0B), has11 = in_set(rates, 0x16);

    KIRQL irql;
    KeAcquireSpinLock(&rn->lock, &irql);
    rn->valid_bitmap = 0;
    rn->valid_count = 0;
    std::memset(rn->valid, 0, sizeof rn->valid);
    std::memset(rn->peer_pos, 0xFF, sizeof rn->peer_pos);
    int highest = -1;
    for (ULONG i = 0; i < n; ++i) {
        const wyn_rate_legacy_entry &e = t->info[i];
        // Without a peer set the table's valid bit decides alone. With one, the rate must be in
        // the set too, and two OFDM rates may enter despite a clear valid bit: 0x0C (6 Mbit/s)
        // when the peer has neither 5.5 nor 11, and 0x12 (9 Mbit/s) when it lacks 11.
        bool ok = e.flags & 1;
        if (given) {
            const UCHAR r = e.dot11_rate & 0x7F;
            const int pos = set_pos(rates, r);
            if (pos < 0)
                ok = false;
            else if (!ok && e.phy == WYN_RATE_PHY_OFDM)
                ok = (r == 0x0C && !has55 && !has11) || (r == 0x12 && !has11);
            // A rate the peer does not have gives -1, stored as 0xFF, the same value the array was
            // filled with.
            rn->peer_pos[i] = static_cast<UCHAR>(pos);
        }
        if (!ok)
            continue;
        // n is at most 32, so the shift stays inside the bitmap.
        rn->valid_bitmap |= 1u << i;
        rn->valid[rn->valid_count++] = static_cast<UCHAR>(i);
        highest = static_cast<int>(i);
        if (isnew) {
            rn->state[i].per = 0;
            rn->state[i].rssi_thres = e.rssi_min;
        }
    }
    // Each schedule falls back only through rates the peer has.
    for (int k = 0; k < rn->valid_count; ++k) {
        const UCHAR i = rn->valid[k];
        for (int s = 0; s < 6; ++s) {
            std::memcpy(rn->sched[i][s].tries, t->info[i].sched[s].tries, 4);
            std::memcpy(rn->sched[i][s].codes, t->info[i].sched[s].codes, 4);
            // Entry 0 is the rate itself and is left alone. A fall-back the peer lacks repeats the
            // entry before it, so with the third rate missing A, B, C, D becomes A, B, B, D. Going
            // upward matters, since each entry may copy one that was itself replaced.
            for (int c = 1; c < 4; ++c) {
                const UCHAR code = rn->sched[i][s].codes[c];
                const UCHAR rix = code < WYN_RATE_CODE_MAP ? t->code_map[code] : WYN_RATE_NONE;
                // The range test comes first: it catches the 0xFF of an unmapped code before it
                // can be used as a shift count.
                if (rix >= 32 || !(rn->valid_bitmap & (1u << rix)))
                    rn->sched[i][s].codes[c] = rn->sched[i][s].codes[c - 1];
            }
        }
    }
    rn->table_size = static_cast<UCHAR>(highest + 1);
    rn->max_allowed_rix = 0;
    // The list is ascending, so the last match is the highest valid non-turbo rate. A null table
    // leaves the list empty, and the loop then does not touch t.
    for (int k = 0; k < rn->valid_count; ++k)
        if (rn->valid[k] <= t->max_nonturbo)
            rn->max_allowed_rix = rn->valid[k];
    rn->probe_rix = 0;
    KeReleaseSpinLock(&rn->lock, irql);

    wyn_rate_softc *rc = sc->sc_rc;
    // default_rix and fixed_rix belong to the device, not the node, so each association overwrites
    // what the previous one left.
    rc->default_rix = rn->valid_count ? rn->valid[0] : 0;
    const auto *av = static_cast<const wyn_dev_vap *>(an->an_vap);
    // The top byte of fixed_rate_set is the code for the first series entry. A code without a map
    // entry ends as index 0, which wyn_rate_findrate treats as "not fixed" and so selects
    // normally.
    const UCHAR fixed = av ? static_cast<UCHAR>(av->av_config.fixed_rate_set >> 24) : 0;
    const UCHAR frix = fixed && t && fixed < WYN_RATE_CODE_MAP ? t->code_map[fixed] : 0;
    rc->fixed_rix = frix == WYN_RATE_NONE ? 0 : frix;
}

} // namespace

// The firmware gets the node's rates first; then the host builds its own
// list from the same sets.
int wyn_rate_newassoc(wyn_softc *sc, PVOID node, int isnew, ULONG flags, const void *rates, const void *htrates)
{
    auto *an = static_cast<wyn_dev_node *>(node);
    if (!sc || !an)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    const auto *lr = static_cast<const UCHAR *>(rates);
    const auto *hr = static_cast<const UCHAR *>(htrates);
    // The firmware update needs both sets. Its result is dropped on purpose, so the host list is
    // built even when the update fails.
    if (lr && hr)
        (void)wyn_wmi_rc_node_update(sc, an, isnew ? 1 : 0, flags, lr, hr);
    // Without host rate-control state the association still succeeds.
    if (!an->an_rc || !sc->sc_rc)
        return 0;
    switch (wyn_rate_family(sc->sc_rc->hal_magic)) {
    case WYN_RATE_FAMILY_N: newassoc_n(sc, an, isnew, flags, lr, hr); break;
    case WYN_RATE_FAMILY_LEGACY: newassoc_legacy(sc, an, isnew, lr); break;
    default: return 0;
    }
    // Called after the family handler has released the node's lock, so the callback may query the
    // node's rates, which take that lock again.
    const wyn_dev_callbacks *cb = sc->sc_ieee_ops;
    if (cb && cb->node_txrate)
        cb->node_txrate(an->an_node, 0);
    return 0;
}

// Returns kbps, or 0 when there is no state, no valid rate, or the fixed code is not in the node's
// list.
ULONG wyn_rate_node_get_rate(wyn_softc *sc, wyn_dev_node *an)
{
    wyn_rate_node *rn = an ? an->an_rc : nullptr;
    if (!sc || !rn || !sc->sc_rc)
        return 0;
    const auto *av = static_cast<const wyn_dev_vap *>(an->an_vap);
    const UCHAR fixed = av ? static_cast<UCHAR>(av->av_config.fixed_rate_set >> 24) : 0;
    const wyn_rate_n_table *nt = wyn_rate_cur_n(sc);
    const wyn_rate_legacy_table *lt = wyn_rate_cur_legacy(sc, an);
    auto kbps = [&](UCHAR rix) -> ULONG {
        if (nt)
            return rix < wyn_rate_n_count(nt) ? nt->info[rix].rate_kbps : 0;
        return lt && rix < lt->count && rix < WYN_RATE_LEGACY_ENTRIES ? lt->info[rix].rate_kbps : 0;
    };
    auto code = [&](UCHAR rix) -> UCHAR {
        if (nt)
            return rix < wyn_rate_n_count(nt) ? nt->info[rix].code : 0;
        return lt && rix < lt->count && rix < WYN_RATE_LEGACY_ENTRIES ? lt->info[rix].code : 0;
    };
    ULONG r = 0;
    KIRQL irql;
    KeAcquireSpinLock(&rn->lock, &irql);
    // While the vap is down the answer is the mode's maximum for the chain count (802.11n) or the
    // fastest valid rate (legacy). Once up it is the fastest valid rate, or the rate whose code
    // equals the fixed one, searched from the fastest down.
    if (rn->valid_count == 0)
        r = 0;
    else if (av && !av->av_up)
        r = nt ? wyn_rate_max_kbps(nt, sc->sc_tx_chainnum, sc->sc_curmode) : kbps(rn->valid[rn->valid_count - 1]);
    else if (!fixed)
        r = kbps(rn->valid[rn->valid_count - 1]);
    else
        for (int i = rn->valid_count - 1; i >= 0 && !r; --i)
            if (code(rn->valid[i]) == fixed)
                r = kbps(rn->valid[i]);
    KeReleaseSpinLock(&rn->lock, irql);
    return r;
}

LONG wyn_rate_node_get_maxrate(wyn_softc *, wyn_dev_node *an)
{
    wyn_rate_node *rn = an ? an->an_rc : nullptr;
    if (!rn)
        return 0;
    KIRQL irql;
    KeAcquireSpinLock(&rn->lock, &irql);
    // This is the score of the last selection, throughput in kbps times the percentage delivered,
    // not a plain rate. 40000 kbps at the 12 percent PER floor gives 88 * 40000 = 3520000.
    const ULONG v = rn->best_tput;
    KeReleaseSpinLock(&rn->lock, irql);
    return static_cast<LONG>(std::min<ULONG>(v, 0x7FFFFFFF));
}

ULONG wyn_rate_map_position(ULONG mode, ULONG pos)
{
    if (wyn_rate_ht5_mode(mode))
        return pos < sizeof g_wyn_rate_map_ht5 ? g_wyn_rate_map_ht5[pos] : WYN_RATE_NONE;
    if (wyn_rate_ht24_mode(mode))
        return pos < sizeof g_wyn_rate_map_ht24 ? g_wyn_rate_map_ht24[pos] : WYN_RATE_NONE;
    // Outside the HT modes position and table index are the same. In the HT modes a position
    // beyond the map gives WYN_RATE_NONE, which callers must check before indexing a table.
    return pos;
}

namespace {

// Median of the three samples, reduced by the age of the newest.
UCHAR reduced_rssi(const wyn_rate_node *rn, ULONG now, int *reduction)
{
    int a = rn->rssi_hist[0], b = rn->rssi_hist[1], c = rn->rssi_hist[2];
    // For samples 30, 42 and 35 this is max(min(30, 42), min(42, 35)) = 35, so a single outlier
    // has no effect.
    const int med = std::max(std::min(a, b), std::min(std::max(a, b), c));
    const ULONG age = now - rn->rssi_time_ms;
    // Old samples count for less: nothing below 25 ms, then one per 16 ms, and a flat 10 from 185
    // ms. An age of 105 ms gives (105 - 25) / 16 = 5. The unsigned subtraction keeps the age right
    // when the 32-bit clock wraps.
    const int red = age < 25 ? 0 : age < 185 ? static_cast<int>((age - 25) / 16) : 10;
    *reduction = red;
    return static_cast<UCHAR>(std::max(med - red, 0));
}

// Flags of a series entry of an 802.11n rate for this node and frame.
USHORT n_entry_flags(const wyn_rate_node *rn, const wyn_rate_n_entry &e, USHORT firstFlags, bool first,
                     UCHAR firstCode)
{
    USHORT f = wyn_rate_series_flags(e.phy_class);
    // STBC is set only for the one-stream codes 0x80-0x87, and only when the peer can receive it.
    if ((rn->mode_flags & 0x18) && e.code >= 0x80 && e.code <= 0x87)
        f |= WYN_SERIES_STBC;
    const UCHAR limit = rn->txbf_streams == 2 ? 0x90 : 0x88;
    // Beamforming covers one-stream codes, and two-stream ones when the node has two beamforming
    // streams. A 20 MHz fall-back behind a 40 MHz first entry goes without it, and so does the
    // whole series when it starts at 0x80 and mcs0_share is above 200.
    if ((rn->rn_flags & WYN_RATE_NODE_TXBF) && e.code >= 0x80 && e.code < limit &&
        (first || (f & WYN_SERIES_40) || !(firstFlags & WYN_SERIES_40)) &&
        (firstCode != 0x80 || rn->mcs0_share <= 200)) {
        f |= WYN_SERIES_TXBF;
        // Beamforming and STBC exclude each other, and beamforming wins.
        f &= static_cast<USHORT>(~WYN_SERIES_STBC);
    }
    if (rn->rn_flags & WYN_RATE_NODE_SOUNDING) {
        // A sounding frame is sent without short GI, whatever the rate's class says.
        f &= static_cast<USHORT>(~WYN_SERIES_SGI);
        f |= WYN_SERIES_SOUNDING;
    }
    return f;
}

void log_choice(wyn_softc *sc, const wyn_rate_log_choice &rec)
{
    const wyn_rate_log_hooks *h = sc->sc_rc->log;
    // With aggregation off each choice is logged. With it on, bit 8 of sc_flags2 asks for one
    // record, and the bit is cleared below whether or not a hook is installed.
    const bool aggrOff = !(sc->sc_flags & WYN_F_TXAGGR);
    if (h && h->choice && (aggrOff || (sc->sc_flags2 & (1u << 8))))
        h->choice(sc, &rec, 0);
    sc->sc_flags2 &= ~(1u << 8);
}

int fixed_n(wyn_softc *sc, wyn_dev_node *an, const wyn_dev_vap *av, ULONG nseries, wyn_rate_series *series)
{
    wyn_rate_node *rn = an->an_rc;
    const wyn_rate_n_table *t = wyn_rate_cur_n(sc);
    const ULONG n = wyn_rate_n_count(t);
    if (!n) {
        DbgPrint("Rate count cannot be zero\n");
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    }
    // The mode's max rate code: that of its fastest rate.
    ULONG fastest = 0;
    for (ULONG i = 1; i < n; ++i)
        if (t->info[i].rate_kbps > t->info[fastest].rate_kbps)
            fastest = i;
    const UCHAR top = t->info[fastest].code;
    const bool sounding = sc->sc_rc->sounding & 1;
    const USHORT caps = rn->peer_caps;
    for (ULONG k = 0; k < nseries; ++k) {
        // Entry k takes byte k from the top of the rate and retry words: for 0x87838180, entry 0
        // gets 0x87 and entry 1 gets 0x83.
        UCHAR code = static_cast<UCHAR>(av->av_config.fixed_rate_set >> (24 - 8 * k));
        const UCHAR tries = static_cast<UCHAR>(av->av_config.fixed_retry_set >> (24 - 8 * k));
        if (sounding && code >= 0x80 && code < (rn->txbf_streams == 2 ? 0x90 : 0x88))
            code = (wyn_rate_ht5_mode(sc->sc_curmode) ? g_wyn_rate_sounding_ht5 : g_wyn_rate_sounding_ht24)[code & 0xF];
        // Only the fourth entry is adjusted: codes 0x70-0x7F move up into the HT range, for
        // example 0x75 to 0x85.
        if (k == 3 && (code & 0xF0) == 0x70)
            code = static_cast<UCHAR>(code + 0x10);
        // A code the current mode does not have is replaced by the code of its fastest rate, so
        // the map lookup at the end of the loop body gets a code from this mode's table.
        if (wyn_rixmap_get(sc->sc_rixmap, code) == WYN_RATE_NONE) {
            DbgPrint("\nThe curmode =%d and max rate code in this mode=%x your want to set=%x\n",
                     static_cast<int>(sc->sc_curmode), top, code);
            DbgPrint("Your Rate code is invalid for this mode. Setting the max rate\n");
            code = top;
        }
        USHORT f = 0;
        if (code >= 0x80) {
            USHORT c = caps;
            // No short-GI entry of this width and stream count: no short GI.
            ULONG want = (c & 0x200) ? 6 : (c & 0x01) ? 5 : 4;
            if (c & 0x02)
                want += 3;
            bool sgi = false;
            for (ULONG i = 0; i < n; ++i)
                sgi |= t->info[i].phy_class == want + 6;
            if (!sgi)
                c &= static_cast<USHORT>(~0x04);
            // The capability bits for streams, width and short GI have the same values as the
            // series flags, so masking is enough.
            f = c & (WYN_SERIES_2STREAM | WYN_SERIES_40 | WYN_SERIES_SGI | WYN_SERIES_3STREAM);
            if ((rn->mode_flags & 0x18) && code <= 0x87)
                f |= WYN_SERIES_STBC;
            if ((rn->rn_flags & WYN_RATE_NODE_TXBF) && code < (rn->txbf_streams == 2 ? 0x90 : 0x88)) {
                f |= WYN_SERIES_TXBF;
                f &= static_cast<USHORT>(~WYN_SERIES_STBC);
            }
            if (rn->rn_flags & WYN_RATE_NODE_SOUNDING) {
                f &= static_cast<USHORT>(~WYN_SERIES_SGI);
                f |= WYN_SERIES_SOUNDING;
            }
        }
        series[k] = wyn_rate_series{wyn_rixmap_get(sc->sc_rixmap, code), tries, f, code};
    }
    // A sounding frame has now been prepared, so the mark is used up; findrate_n does the same.
    if (rn->rn_flags & WYN_RATE_NODE_SOUNDING)
        rn->rn_flags &= static_cast<UCHAR>(~WYN_RATE_NODE_MARKED);
    return 0;
}

int findrate_n(wyn_softc *sc, wyn_dev_node *an, ULONG tries, ULONG nseries, ULONG findFlags,
               wyn_rate_series *series, int *probe, ULONG frameLen, wyn_rate_log_choice *rec)
{
    wyn_rate_node *rn = an->an_rc;
    wyn_rate_softc *rc = sc->sc_rc;
    const wyn_rate_n_table *t = wyn_rate_cur_n(sc);
    const ULONG n = wyn_rate_n_count(t);
    const ULONG now = wyn_rate_now_ms();
    const int count = rn->valid_count;
    // Nothing to choose from: no series rather than a division by zero.
    if (!n || !count)
        return static_cast<int>(STATUS_UNSUCCESSFUL);

    int red = 0;
    rn->rssi_reduced = static_cast<CHAR>(reduced_rssi(rn, now, &red));
    // Turns rate_max back into a list position; should it be missing from the list, the lowest
    // rate becomes the ceiling.
    const int maxPos = std::max(wyn_rate_valid_pos(rn, rn->rate_max), 0);
    const ULONG maxTput = t->info[rn->valid[maxPos]].throughput_kbps;
    int pos = 0;
    ULONG best = 0;
    bool found = false;
    // Scores each rate up to the ceiling's throughput as (100 - PER) * throughput. 60000 kbps at
    // 40 percent PER scores 3600000 and loses to 45000 kbps at 5 percent, which scores 88 * 45000
    // = 3960000. Walking down with >= gives ties to the slower rate.
    for (int p = count - 1; p >= 0; --p) {
        const wyn_rate_n_entry &e = t->info[rn->valid[p]];
        if (e.throughput_kbps > maxTput)
            continue;
        // PER below 12 counts as 12, so small differences in loss do not outweigh throughput.
        const ULONG per = std::max<ULONG>(rn->state[rn->valid[p]].per, 12);
        const ULONG score = (100 - std::min<ULONG>(per, 100)) * e.throughput_kbps;
        if (!found || score >= best) {
            best = score;
            pos = p;
            found = true;
        }
    }
    rn->best_tput = best;
    if (findFlags & WYN_FIND_LOWEST)
        pos = 0;
    bool probing = false;
    const UCHAR chosen = rn->valid[pos];
    // A probe needs the ceiling rate to be chosen with PER under 13, a faster rate in the list, a
    // caller that allows it, no sounding, an elapsed interval and at least one recorded success.
    // Clearing max_success below means new successes must come in before the next probe.
    if (!(findFlags & WYN_FIND_LOWEST) && chosen == rn->rate_max && (findFlags & WYN_FIND_PROBE_OK) &&
        !(rn->rn_flags & WYN_RATE_NODE_SOUNDING) && rn->state[chosen].per < 13 && pos + 1 < count &&
        now - rn->probe_time_ms > t->probe_interval_ms && rn->max_success) {
        ++pos;
        probing = true;
        rn->probe_rix = rn->valid[pos];
        rn->probe_time_ms = now;
        rn->max_success = 0;
    }
    UCHAR rix = rn->valid[pos];
    if (rn->table_size && rix > rn->table_size - 1)
        rix = static_cast<UCHAR>(rn->table_size - 1);
    *rec = wyn_rate_log_choice{rn, rix, t->info[rix].code, static_cast<UCHAR>(red), rn->state[rix].per,
                               rn->state[rix].rssi_thres, frameLen, probing};
    rn->trace[1] = probing;
    rn->trace[2] = pos + 1 < count ? rn->valid[pos + 1] : rix;
    rn->trace[3] = rn->table_size;
    rn->trace[4] = rix;
    // A probe is an experiment, so the node's reported transmit rate stays that of the last
    // regular choice.
    if (!probing)
        rn->tx_rate_kbps = t->info[rix].rate_kbps;
    // Never a rate the node's mode cannot take.
    if (!wyn_rate_valid_field(t->info[rix], rn->mode_flags) &&
        !wyn_rate_txbf_eligible(t->info[rix], rn->txbf_streams, rn->mode_flags)) {
        // Takes the first table entry the mode can send, by validity field or beamforming bit.
        for (ULONG i = 0; i < n; ++i)
            if (wyn_rate_valid_field(t->info[i], rn->mode_flags) ||
                wyn_rate_txbf_eligible(t->info[i], rn->txbf_streams, rn->mode_flags)) {
                rix = static_cast<UCHAR>(i);
                break;
            }
    }
    const bool sounding = rc->sounding & 1;
    const UCHAR *list = sounding ? rn->sounding : rn->valid;
    // Replaces the index from the checks above with the sounding rate at the same list position.
    if (sounding)
        rix = rn->sounding[pos];

    // Series: the chosen rate, then one valid rate lower per entry.
    const ULONG per = tries / nseries;
    UCHAR rates[WYN_RATE_SERIES] = {};
    int p = pos;
    for (ULONG k = 0; k < nseries; ++k) {
        if (k == 0) {
            rates[0] = rix;
            continue;
        }
        if (rc->sounding & 2) {
            rates[k] = wyn_rate_ht24_mode(sc->sc_curmode) ? 12 : 8;
            continue;
        }
        // At position 0 the lowest rate repeats. When sounding, the walk also stops at code 0x80
        // instead of dropping to a non-HT rate.
        if (!(sounding && t->info[list[p]].code == 0x80))
            p = std::max(p - 1, 0);
        rates[k] = list[p];
    }
    if ((findFlags & WYN_FIND_MIN_TAIL) && nseries > 1 && !(rc->sounding & 2))
        rates[nseries - 1] = list[0];
    USHORT firstFlags = 0;
    const UCHAR firstCode = t->info[rates[0]].code;
    for (ULONG k = 0; k < nseries; ++k) {
        // An index outside the table falls back to the chosen rate before info is read.
        const UCHAR r = rates[k] < n ? rates[k] : rix;
        const wyn_rate_n_entry &e = t->info[r];
        USHORT f = n_entry_flags(rn, e, firstFlags, k == 0, firstCode);
        if (k && (findFlags & WYN_FIND_RTS))
            f |= WYN_SERIES_RTS;
        if (k == 0)
            firstFlags = f;
        UCHAR tr = static_cast<UCHAR>(k + 1 == nseries ? tries - (nseries - 1) * per : per);
        // One try limits the cost of a failed probe; the following entries carry the frame at
        // known rates.
        if (probing && k == 0)
            tr = 1;
        // The series carries the rate's 20 MHz long-GI base position; width and guard interval
        // travel in the flags. wyn_rate_map_position leads back to a table index.
        series[k] = wyn_rate_series{e.base, tr, f, e.hw_word};
    }
    if (rn->rn_flags & WYN_RATE_NODE_SOUNDING)
        rn->rn_flags &= static_cast<UCHAR>(~WYN_RATE_NODE_MARKED);
    if (wyn_rate_ht24_mode(sc->sc_curmode) && nseries == 4 &&
        ((t->info[rix].phy_class == 7 && t->info[rix].dot11_rate == 2) ||
         (t->info[rix].phy_class == 4 && t->info[rix].dot11_rate == 3))) {
        // For these two low rates the last entry repeats the third one's rate and flags but keeps
        // its own tries.
        series[3].rix = series[2].rix;
        series[3].flags = series[2].flags;
        series[3].hw_word = series[2].hw_word;
    }
    // After more than 10 final failures the frame gets just two tries, both at the first rate and
    // with RTS, so a peer that is gone costs little air time.
    if (rn->final_failures > 10) {
        for (ULONG k = 0; k < nseries; ++k) {
            series[k].tries = k == 0 ? 2 : 0;
            series[k].flags |= WYN_SERIES_RTS;
        }
    }
    *probe = probing;
    return 0;
}

int findrate_legacy(wyn_softc *sc, wyn_dev_node *an, int shortPreamble, ULONG frameLen, ULONG nseries,
                    ULONG findFlags, wyn_rate_series *series, int *probe)
{
    wyn_rate_node *rn = an->an_rc;
    wyn_rate_softc *rc = sc->sc_rc;
    const wyn_rate_legacy_table *t = wyn_rate_cur_legacy(sc, an);
    const ULONG n = t ? std::min<ULONG>(t->count, WYN_RATE_LEGACY_ENTRIES) : 0;
    if (!n || !rn->valid_count)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    const ULONG now = wyn_rate_now_ms();
    int red = 0;
    int rssi = reduced_rssi(rn, now, &red);
    // Long frames are judged as if the signal were one step weaker, which makes the thresholds
    // harder to reach.
    if (frameLen > 800)
        rssi = std::max(rssi - 1, 0);
    rn->rssi_reduced = static_cast<CHAR>(rssi);
    const bool turbo = (sc->sc_curchan.flags & WH_CHAN_TURBO) != 0;
    // A legacy table holds non-turbo rates up to max_nonturbo and turbo rates above it; only the
    // part that fits the current channel is considered.
    auto in_part = [&](UCHAR i) { return turbo ? i > t->max_nonturbo : i <= t->max_nonturbo; };
    int pos = -1;
    ULONG best = 0;
    for (int p = 0; p < rn->valid_count; ++p) {
        const UCHAR i = rn->valid[p];
        if (!in_part(i) || (!turbo && i > rn->max_allowed_rix))
            continue;
        if (pos < 0)
            pos = p; // the lowest rate of the part stands when no threshold is reached
        // Unlike the 802.11n path, a rate must also meet its learned RSSI threshold. The strict
        // comparison below keeps the slower rate on a tie, since the list ascends.
        if (rssi < rn->state[i].rssi_thres)
            continue;
        const ULONG score = ULONG{t->info[i].throughput_kbps} * (100 - std::min<ULONG>(rn->state[i].per, 100));
        if (score > best) {
            best = score;
            pos = p;
        }
    }
    if (pos < 0)
        pos = 0;
    if (findFlags & WYN_FIND_LOWEST)
        pos = 0;
    bool probing = false;
    if (!(findFlags & WYN_FIND_LOWEST) && (findFlags & WYN_FIND_PROBE_OK) &&
        now - rn->probe_time_ms > t->probe_interval_ms && rn->max_success > 3) {
        // The probe is the first valid rate above the allowed maximum, taken only after more than
        // three successes since the last probe.
        for (int p = 0; p < rn->valid_count; ++p)
            if (rn->valid[p] > rn->max_allowed_rix && in_part(rn->valid[p])) {
                pos = p;
                probing = true;
                rn->probe_rix = rn->valid[p];
                rn->probe_time_ms = now;
                rn->max_success = 0;
                break;
            }
    }
    UCHAR rix = rn->valid[pos];
    // Steps down until the frame fits into 4 ms; the lowest rate is accepted even if it does not
    // fit.
    if (rc->options & WYN_RATE_OPT_4MS)
        while (pos > 0 && t->info[rix].max4ms_bytes < frameLen)
            rix = rn->valid[--pos];
    rn->best_tput = best;
    if (!probing)
        rn->tx_rate_kbps = t->info[rix].rate_kbps;
    // Schedule index: bit 0 for short preamble, bit 1 for a probe, so a long-preamble probe uses
    // schedule 2.
    const int s = (shortPreamble ? 1 : 0) + (probing ? 2 : 0);
    for (ULONG k = 0; k < nseries; ++k) {
        // Reads the node's own copy, in which newassoc_legacy has already replaced the fall-backs
        // the peer lacks.
        const UCHAR code = rn->sched[rix][s].codes[k];
        UCHAR r = k == 0 ? rix : code < WYN_RATE_CODE_MAP ? t->code_map[code] : WYN_RATE_NONE;
        if (r >= n)
            r = rix;
        // A fall-back too slow for the 4 ms limit repeats the previous entry's rate.
        if ((rc->options & WYN_RATE_OPT_4MS) && k && t->info[r].max4ms_bytes < frameLen)
            r = series[k - 1].rix;
        series[k] = wyn_rate_series{r, rn->sched[rix][s].tries[k], 0, t->info[r].code};
    }
    // Turbo channels send the turbo twins; the extended option steps five
    // entries lower where that stays in the turbo part.
    for (ULONG k = 0; turbo && k < nseries; ++k) {
        ULONG r = wyn_rate_turbo_twin(t, series[k].rix);
        // With max_nonturbo 7, index 13 becomes 8, while 12 stays because 7 is no longer a turbo
        // rate. Testing r >= 5 first prevents unsigned wrap-around.
        if ((rc->options & WYN_RATE_OPT_TURBO_EXT) && r >= 5 && r - 5 > t->max_nonturbo)
            r -= 5;
        series[k].rix = static_cast<UCHAR>(r);
        series[k].hw_word = t->info[r].code;
    }
    if (rn->final_failures > 10)
        for (ULONG k = 0; k < nseries; ++k) {
            series[k].tries = k == 0 ? 2 : 0;
            series[k].flags |= WYN_SERIES_RTS;
        }
    *probe = probing;
    return 0;
}

} // namespace

int wyn_rate_findrate(wyn_softc *sc, wyn_dev_node *an, int shortPreamble, ULONG frameLen, ULONG tries,
                      ULONG nseries, ULONG findFlags, wyn_rate_series *series, int *probe, ULONG txFlags)
{
    int dummy = 0;
    if (!probe)
        probe = &dummy;
    *probe = 0;
    // The bounds on nseries protect the division of tries, the four-entry local array and the
    // shifts in fixed_n.
    if (!sc || !sc->sc_rc || !an || !an->an_rc || !series || nseries == 0 || nseries > WYN_RATE_SERIES)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    // Cleared entries have zero tries, meaning "not used", so a path that fills only some of them
    // leaves a valid series.
    std::memset(series, 0, nseries * sizeof *series);
    wyn_rate_softc *rc = sc->sc_rc;
    wyn_rate_node *rn = an->an_rc;
    const auto *av = static_cast<const wyn_dev_vap *>(an->an_vap);
    const ULONG family = wyn_rate_family(rc->hal_magic);
    int st = static_cast<int>(STATUS_UNSUCCESSFUL);
    wyn_rate_log_choice rec{};
    bool logIt = false;

    KIRQL irql;
    // The selection helpers read and write the node without locking, so the lock is held around
    // whichever one runs.
    KeAcquireSpinLock(&rn->lock, &irql);
    if (family == WYN_RATE_FAMILY_N) {
        // Sounding state describes the current frame only and is rebuilt from txFlags each time:
        // bits 11-12 equal to 1 or 2 request sounding (0x0800 gives 1), and 0x2000 adds the fixed
        // low fall-back rates.
        rc->sounding = 0;
        rn->rn_flags &= static_cast<UCHAR>(~WYN_RATE_NODE_SOUNDING);
        const ULONG snd = (txFlags >> 11) & 3;
        if (snd == 1 || snd == 2) {
            rc->sounding |= 1;
            rn->rn_flags |= WYN_RATE_NODE_SOUNDING;
        }
        if (txFlags & 0x2000)
            rc->sounding |= 2;
        // Any non-zero byte in the set fixes the whole 802.11n series. The legacy branch instead
        // needs the top byte and a non-zero fixed_rix.
        if (av && av->av_config.fixed_rate_set)
            st = fixed_n(sc, an, av, nseries, series);
        else {
            st = findrate_n(sc, an, tries, nseries, findFlags, series, probe, frameLen, &rec);
            logIt = st == 0;
        }
    } else if (family == WYN_RATE_FAMILY_LEGACY) {
        if (av && (av->av_config.fixed_rate_set >> 24) && rc->fixed_rix) {
            const wyn_rate_legacy_table *t = wyn_rate_cur_legacy(sc, an);
            // A fixed legacy rate fills one entry with 13 tries and has no fall-back.
            series[0] = wyn_rate_series{static_cast<UCHAR>(rc->fixed_rix), 13, 0,
                                        t && rc->fixed_rix < t->count ? t->info[rc->fixed_rix].code : 0u};
            st = 0;
        } else {
            st = findrate_legacy(sc, an, shortPreamble, frameLen, nseries, findFlags, series, probe);
        }
    }
    KeReleaseSpinLock(&rn->lock, irql);
    // The record was filled under the lock, but the hook runs after its release, so it does not
    // hold up other users of the node. Fixed and legacy choices are not logged.
    if (logIt)
        log_choice(sc, rec);
    return st;
}
