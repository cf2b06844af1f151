// Channels, phy modes and rate sets.
#include "umac/ieee80211_channel.h"
#include <cstring>
#include "umac/ieee80211_cwm.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_scan.h"

namespace {

// Indexed by mode number, as is g_mode_flags below, so the order of both tables must follow the
// mode constants.
const char *const g_mode_names[IEEE80211_MODE_MAX] = {
    "auto",         "11a",           "11b",           "11g",          "FH",
    "turboA",       "turboG",        "11naht20",      "11nght20",     "11naht40plus",
    "11naht40minus", "11nght40plus", "11nght40minus", "11nght40",     "11naht40",
};

// Channel flags each mode requires (modes 13 and 14 match either HT40 kind).
constexpr ULONG g_mode_flags[16] = {
    0,       IEEE80211_CHAN_A,        IEEE80211_CHAN_B,        IEEE80211_CHAN_G,
    IEEE80211_CHAN_FHSS, IEEE80211_CHAN_108A, IEEE80211_CHAN_108G, 0x10100,
    0x10080, 0x20100,                 0x40100,                 0x20080,
    0x40080, 0,                       0,                       0x2150,
};

// Rates here are in units of 500 kb/s: 12, 24, 48 are 6, 12 and 24 Mb/s.
const UCHAR g_basic_11a[] = {12, 24, 48};
const UCHAR g_basic_11b[] = {2, 4};
const UCHAR g_basic_11g[] = {2, 4, 11, 22};
// Half and quarter width channels run at a half and a quarter of the 11a rates, so 12, 24, 48
// become 6, 12, 24 and then 3, 6, 12.
const UCHAR g_basic_half[] = {6, 12, 24};
const UCHAR g_basic_quarter[] = {3, 6, 12};
const UCHAR g_ofdm_rates[] = {12, 18, 24, 36, 48, 72, 96, 108};
// Not in ascending order, which does no harm: users of this list search for each entry separately.
const UCHAR g_erp_basic[] = {2, 4, 11, 22, 12, 24, 48};

struct rate_list {
    const UCHAR *rates;
    ULONG count;
};
template <size_t N> constexpr rate_list list_of(const UCHAR (&a)[N]) { return {a, N}; }

// Modes without a case get an empty list, with which mark_rates clears the basic flag from each
// rate.
rate_list basic_rates_of_mode(ULONG mode)
{
    switch (mode) {
    case 1: case 5: case 7: case 9: case 10: return list_of(g_basic_11a);
    case 2: return list_of(g_basic_11b);
    case 3: case 6: case 8: case 11: case 12: return list_of(g_basic_11g);
    default: return {nullptr, 0};
    }
}

// A want of 0 is met by each channel. ieee80211_vap_find_channel relies on that in its second
// pass, and it is why modes 13 and 14, whose table entry is 0, need their own cases in lookups.
bool has_all(ULONG flags, ULONG want) { return (flags & want) == want; }
// The extended flags are loaded atomically so that a walk can run while they are being changed.
// Relaxed order is enough, as no other data is read on the strength of this flag.
bool usable(const ieee80211_channel *c) { return !(__atomic_load_n(&c->chan_ext_flags, __ATOMIC_RELAXED) & IEEE80211_CHANEXT_UNUSABLE); }
// The "any" marker is a pointer that stands for no particular channel, so its fields must not be
// read as a channel's. Code that takes a channel from a vap, node or device tests this first.
bool valid_chan(const ieee80211_channel *c) { return c && c != ieee80211_chan_anyc(); }

// The entries a walk may look at: never more than the table holds.
int table_count(const ieee80211com *ic)
{
    // A negative count gives an empty walk and one that is too large is cut to the table size, so
    // lookups stay in bounds even before ieee80211_chan_setup has corrected the count.
    if (ic->ic_nchans < 0)
        return 0;
    return ic->ic_nchans > IEEE80211_CHAN_MAX ? IEEE80211_CHAN_MAX : ic->ic_nchans;
}

UCHAR block_byte(const ieee80211com *ic, int n) { return reinterpret_cast<const UCHAR *>(ic->ic_params)[n]; }

void mark_rates(ieee80211_rateset *rs, rate_list basic)
{
    const int n = rs->rs_nrates > IEEE80211_RATE_MAXSIZE ? IEEE80211_RATE_MAXSIZE : rs->rs_nrates;
    for (int i = 0; i < n; ++i) {
        // The old basic flag is stripped first, so the result depends on the list alone and
        // marking twice changes nothing. Against 12, 24, 48 a flagged 36 loses its flag and a
        // plain 24 gains one.
        UCHAR r = rs->rs_rates[i] & IEEE80211_RATE_VAL;
        for (ULONG j = 0; j < basic.count; ++j)
            if (basic.rates[j] == r) {
                r |= IEEE80211_RATE_BASIC;
                break;
            }
        rs->rs_rates[i] = r;
    }
}

int rs_count(const ieee80211_rateset *rs)
{
    // The stored count may exceed the array; loops over a set go through this clamp.
    return rs->rs_nrates > IEEE80211_RATE_MAXSIZE ? IEEE80211_RATE_MAXSIZE : rs->rs_nrates;
}

bool rs_has(const ieee80211_rateset *rs, UCHAR rate)
{
    // Compares the rate values without the basic flag on either side, so a basic 12 matches a
    // plain 12.
    for (int i = 0; i < rs_count(rs); ++i)
        if ((rs->rs_rates[i] & IEEE80211_RATE_VAL) == (rate & IEEE80211_RATE_VAL))
            return true;
    return false;
}

// An insertion sort on the bare rate value. Each entry moves together with its basic flag, which
// does not influence the order.
void rs_sort(ieee80211_rateset *rs)
{
    const int n = rs_count(rs);
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && (rs->rs_rates[j - 1] & IEEE80211_RATE_VAL) > (rs->rs_rates[j] & IEEE80211_RATE_VAL);
             --j) {
            UCHAR t = rs->rs_rates[j];
            rs->rs_rates[j] = rs->rs_rates[j - 1];
            rs->rs_rates[j - 1] = t;
        }
}

// Null and "any" give 0, the auto mode, so the result can index the per-mode rate tables without a
// further test.
ULONG mode_of(const ieee80211_channel *chan) { return valid_chan(chan) ? ieee80211_chan2mode(chan) : 0; }

// The reference set against which a peer's rates are judged.
const ieee80211_rateset *reference_rates(ieee80211vap *vap, const ieee80211_channel *chan)
{
    // Half and quarter width channels use the device's own sets; other channels use the vap's set
    // for the mode, so wlan_set_operational_rates has an effect here. The pointer leads into the
    // live table and is not a copy.
    ieee80211com *ic = vap->vap_ic;
    if (valid_chan(chan) && (chan->chan_flags & IEEE80211_CHAN_HALF))
        return &ic->ic_rates[IEEE80211_RATESET_HALF];
    if (valid_chan(chan) && (chan->chan_flags & IEEE80211_CHAN_QUARTER))
        return &ic->ic_rates[IEEE80211_RATESET_QUARTER];
    return &vap->vap_rates[mode_of(chan)];
}

const ieee80211_channel *node_chan(const ieee80211_node *ni)
{
    // A node that has no real channel yet is judged by the device's current one. The result can
    // still be null or "any"; reference_rates and mode_of accept both.
    if (valid_chan(ni->chan))
        return ni->chan;
    return ni->ic ? ni->ic->ic_curchan : nullptr;
}

// Negotiates the peer's set in place against the reference.
int negotiate(ieee80211_rateset *rs, const ieee80211_rateset *ref, ULONG flags)
{
    // Order matters: the sets are intersected first, so the basic rate check below sees the common
    // rates, not the peer's full list. The set is changed in place even when the answer is 0.
    if (flags & IEEE80211_F_DOSORT)
        rs_sort(rs);
    if (flags & IEEE80211_F_DONEGO) {
        ieee80211_rateset out{};
        // Runs over the reference, so the result follows its order but keeps the peer's basic
        // flags. At most one entry is added per reference rate, so out cannot overflow. Reference
        // 2, 4, 11, 12 and peer 12, 2, 96 give 2, 12.
        for (int i = 0; i < rs_count(ref); ++i)
            for (int j = 0; j < rs_count(rs); ++j)
                if ((rs->rs_rates[j] & IEEE80211_RATE_VAL) == (ref->rs_rates[i] & IEEE80211_RATE_VAL)) {
                    out.rs_rates[out.rs_nrates++] = rs->rs_rates[j];
                    break;
                }
        *rs = out;
    }
    // Each basic rate of the reference must be in the set: if 4 is basic there and the set is 2,
    // 12, the answer is 0.
    if (flags & IEEE80211_F_DOBRS) {
        for (int i = 0; i < rs_count(ref); ++i)
            if ((ref->rs_rates[i] & IEEE80211_RATE_BASIC) && !rs_has(rs, ref->rs_rates[i]))
                return 0;
    }
    // Needed again, because the intersection took over the order of the reference.
    if (flags & IEEE80211_F_DOSORT)
        rs_sort(rs);
    return 1;
}

} // namespace

const char *ieee80211_phymode_name(ULONG mode)
{
    return mode < IEEE80211_MODE_MAX ? g_mode_names[mode] : "UNKNWON";
}

// ---- Channel record and modes ----------------------------------------------------------------------------
ULONG ieee80211_chan2mode(const ieee80211_channel *chan)
{
    const ULONG f = chan->chan_flags;
    // Must come before the general turbo test, which turns whatever turbo channel is left into
    // turbo A.
    if (has_all(f, IEEE80211_CHAN_108G))
        return IEEE80211_MODE_TURBO_G;
    if (f & IEEE80211_CHAN_TURBO)
        return IEEE80211_MODE_TURBO_A;
    if (has_all(f, IEEE80211_CHAN_A))
        return IEEE80211_MODE_11A;
    if (has_all(f, IEEE80211_CHAN_G) || has_all(f, IEEE80211_CHAN_PUREG))
        return IEEE80211_MODE_11G;
    if (has_all(f, IEEE80211_CHAN_B))
        return IEEE80211_MODE_11B;
    if (has_all(f, IEEE80211_CHAN_FHSS))
        return IEEE80211_MODE_FH;
    // Stops at mode 12: entries 13 and 14 of the table are 0 and would match each channel. A 40
    // MHz channel is thus reported as its plus or minus kind.
    for (ULONG m = IEEE80211_MODE_11NA_HT20; m <= IEEE80211_MODE_11NG_HT40MINUS; ++m)
        if (has_all(f, g_mode_flags[m]))
            return m;
    wyn_dprintf("%s: cannot map channel to mode; freq %u flags 0x%x\n", __func__, chan->chan_freq, f);
    return IEEE80211_MODE_11B;
}

ULONG wlan_channel_phymode(const ieee80211_channel *chan) { return ieee80211_chan2mode(chan); }

ULONG ieee80211_ieee2mhz(ULONG ieee, ULONG flags)
{
    // With neither band flag given, numbers up to 26 are taken as 2.4 GHz. Channel 6 gives 2407 +
    // 30 = 2437, 15 gives 2212 + 300 = 2512, and 36 gives 5000 + 180 = 5180.
    if ((flags & IEEE80211_CHAN_2GHZ) || (!(flags & IEEE80211_CHAN_5GHZ) && ieee <= 26)) {
        // Channel 14 lies off the 5 MHz raster, on which it would come out as 2477.
        if (ieee == 14)
            return 2484;
        if (ieee < 14)
            return 2407 + 5 * ieee;
        return 2212 + 20 * ieee;
    }
    return 5000 + 5 * ieee;
}

int wlan_channel_frequency(const ieee80211_channel *chan) { return valid_chan(chan) ? chan->chan_freq : -1; }
int wlan_channel_ieee(const ieee80211_channel *chan) { return valid_chan(chan) ? chan->chan_ieee : -1; }
int wlan_channel_maxpower(const ieee80211_channel *chan) { return valid_chan(chan) ? chan->chan_maxpower : -1; }

BOOLEAN wlan_channel_is_passive(const ieee80211_channel *chan)
{
    return valid_chan(chan) && (chan->chan_flags & IEEE80211_CHAN_PASSIVE) ? TRUE : FALSE;
}

BOOLEAN wlan_channel_is_dfs(const ieee80211_channel *chan, BOOLEAN any)
{
    if (!valid_chan(chan) || !(chan->chan_ext_flags & IEEE80211_CHANEXT_RADAR))
        return FALSE;
    // With any set, each radar channel counts; without it, just those not yet marked as checked.
    return any || !(chan->chan_ext_flags & IEEE80211_CHANEXT_RADAR_CHECKED) ? TRUE : FALSE;
}

BOOLEAN ieee80211_channel_same_band(const ieee80211_channel *a, const ieee80211_channel *b)
{
    // Uses the band bits of a, so the answer is FALSE if a has neither. Both arguments must be
    // real channels.
    const ULONG band = a->chan_flags & (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_5GHZ);
    return (b->chan_flags & band) ? TRUE : FALSE;
}

BOOLEAN ieee80211_is_5g_legacy_jp_chan(const ieee80211_channel *chan)
{
    const USHORT f = chan->chan_freq;
    // Channels 34, 38, 42 and 46 by the 5000 + 5 * n rule: 5170 = 5000 + 5 * 34.
    return f == 5170 || f == 5190 || f == 5210 || f == 5230 ? TRUE : FALSE;
}

int ieee80211_chan_freq(ieee80211com *, const ieee80211_channel *chan)
{
    // Unlike wlan_channel_frequency, this keeps null (0) and "any" (-1) apart.
    if (!chan)
        return 0;
    return chan == ieee80211_chan_anyc() ? -1 : chan->chan_freq;
}

int ieee80211_chan_ieee_number(ieee80211com *, const ieee80211_channel *chan)
{
    if (!chan)
        return 0;
    return chan == ieee80211_chan_anyc() ? IEEE80211_CHAN_IEEE_INVALID : chan->chan_ieee;
}

// ---- Device channel table ---------------------------------------------------------------------------------
void ieee80211_chan_setup(ieee80211com *ic, BOOLEAN skip)
{
    // A count of 0 is logged too but needs no correction: the loop below does not run, and the
    // device is left with the auto mode alone.
    if (ic->ic_nchans < 1 || ic->ic_nchans > IEEE80211_CHAN_MAX) {
        wyn_dprintf("invalid number of channels specified: %u", static_cast<ULONG>(ic->ic_nchans));
        // The table holds 255 entries: whatever lies beyond is refused.
        if (ic->ic_nchans > IEEE80211_CHAN_MAX) {
            ic->ic_chans_refused += static_cast<ULONG>(ic->ic_nchans - IEEE80211_CHAN_MAX);
            ic->ic_nchans = IEEE80211_CHAN_MAX;
        } else if (ic->ic_nchans < 0) {
            ic->ic_nchans = 0;
        }
    }
    std::memset(ic->ic_chan_active, 0, sizeof ic->ic_chan_active);
    // Clears the 15 mode bits and keeps the bits above them. Bit 0, auto, is set whatever the
    // table holds, so choosing auto passes the capability checks.
    ic->ic_modecaps = (ic->ic_modecaps & ~0x7FFFu) | 1u;
    for (int i = 0; i < ic->ic_nchans; ++i) {
        const ieee80211_channel *c = &ic->ic_channels[i];
        if (c->chan_flags == 0)
            wyn_dprintf("channel with no flags");
        if (c->chan_ieee == IEEE80211_CHAN_IEEE_INVALID)
            wyn_dprintf("channel with bogus ieee number %u", c->chan_ieee);
        // With skip set, unusable channels add neither an active bit nor a mode. A mode whose
        // channels are all unusable thus disappears from ic_modecaps.
        if (skip && !usable(c))
            continue;
        // One bit per channel number: 36 sets bit 4 of byte 4. Records that share a number share
        // the bit.
        ic->ic_chan_active[c->chan_ieee >> 3] |= static_cast<UCHAR>(1u << (c->chan_ieee & 7));
        const ULONG f = c->chan_flags;
        ULONG bits = 0;
        if (has_all(f, IEEE80211_CHAN_A)) bits |= 1u << 1;
        if (has_all(f, IEEE80211_CHAN_B)) bits |= 1u << 2;
        if (has_all(f, IEEE80211_CHAN_G) || has_all(f, IEEE80211_CHAN_PUREG)) bits |= 1u << 3;
        if (has_all(f, IEEE80211_CHAN_FHSS)) bits |= 1u << 4;
        if (has_all(f, IEEE80211_CHAN_108A)) bits |= 1u << 5;
        if (has_all(f, IEEE80211_CHAN_108G)) bits |= 1u << 6;
        if (has_all(f, 0x10100)) bits |= 1u << 7;
        if (has_all(f, 0x10080)) bits |= 1u << 8;
        // Either 40 MHz kind also sets the general HT40 mode, 14 for 5 GHz here and 13 for 2.4 GHz
        // below.
        if (has_all(f, 0x20100)) bits |= (1u << 9) | (1u << 14);
        if (has_all(f, 0x40100)) bits |= (1u << 10) | (1u << 14);
        // On 2.4 GHz the 40 MHz modes are offered only if the device setting allows it, even when
        // the table has such channels.
        if (ic->ic_ht40_2ghz) {
            if (has_all(f, 0x20080)) bits |= (1u << 11) | (1u << 13);
            if (has_all(f, 0x40080)) bits |= (1u << 12) | (1u << 13);
        }
        ic->ic_modecaps |= bits;
    }
    std::memcpy(ic->ic_chan_active_copy, ic->ic_chan_active, sizeof ic->ic_chan_active);
    if (skip && ic->ic_scanner)
        ieee80211_scan_update_channel_list(ic->ic_scanner);
}

ieee80211_channel *ieee80211_find_channel(ieee80211com *ic, ULONG freq, ULONG flags)
{
    // Flag bits outside this mask need not agree. Inside it the match is exact, unlike has_all: a
    // request for 0x10080 does not accept a record with 0x30080.
    constexpr ULONG mask = 0x7EDF0;
    auto matches = [&](const ieee80211_channel *c) {
        return c->chan_freq == freq && (c->chan_flags & mask) == (flags & mask) && usable(c);
    };
    // The previous channel is tried first, which saves the walk when the radio goes back and forth
    // between two channels. It must pass the same test, usability included. The load pairs with
    // the release store in ieee80211_set_current_channel.
    ieee80211_channel *prev = __atomic_load_n(&ic->ic_prevchan, __ATOMIC_ACQUIRE);
    if (valid_chan(prev) && matches(prev))
        return prev;
    for (int i = 0; i < table_count(ic); ++i)
        if (matches(&ic->ic_channels[i]))
            return &ic->ic_channels[i];
    return nullptr;
}

ieee80211_channel *ieee80211_find_dot11_channel(ieee80211com *ic, ULONG ieee, ULONG mode)
{
    // The mode argument may carry the half and quarter flags. They are taken off here so that the
    // rest can index the mode table, and are then demanded by the default case below.
    const ULONG hq = mode & (IEEE80211_CHAN_HALF | IEEE80211_CHAN_QUARTER);
    mode &= ~(IEEE80211_CHAN_HALF | IEEE80211_CHAN_QUARTER);
    const ULONG want = hq | (mode < 16 ? g_mode_flags[mode] : 0);
    // An ad hoc device gets HT20 from the auto search only with the HT feature on; other operating
    // modes are not held back.
    const bool ht_ok = __atomic_load_n(&ic->ic_opmode, __ATOMIC_ACQUIRE) != IEEE80211_M_IBSS || (ic->ic_feature_flags & IEEE80211_FEAT_HT);
    auto supported = [ic](ULONG m) { return (ic->ic_modecaps & (1u << m)) != 0; };
    for (int i = 0; i < table_count(ic); ++i) {
        ieee80211_channel *c = &ic->ic_channels[i];
        // Number 0 matches each channel, so the search is then by mode alone.
        if ((ieee != 0 && c->chan_ieee != ieee) || !usable(c))
            continue;
        const ULONG f = c->chan_flags;
        ieee80211_channel *hit = nullptr;
        switch (mode) {
        // Auto uses the table entry just for its frequency and band, then looks for the best
        // record there: HT20, 11g, pure 11g and 11b on 2.4 GHz, HT20 and 11a on 5 GHz. The record
        // returned may therefore differ from c. If none fits, the walk goes on.
        case IEEE80211_MODE_AUTO:
            if (f & IEEE80211_CHAN_TURBO)
                break;
            if (f & IEEE80211_CHAN_2GHZ) {
                if (supported(8) && ht_ok)
                    hit = ieee80211_find_channel(ic, c->chan_freq, 0x10080);
                if (!hit && supported(3))
                    hit = ieee80211_find_channel(ic, c->chan_freq, IEEE80211_CHAN_G);
                if (!hit && supported(3))
                    hit = ieee80211_find_channel(ic, c->chan_freq, IEEE80211_CHAN_PUREG);
                if (!hit && supported(2))
                    hit = ieee80211_find_channel(ic, c->chan_freq, IEEE80211_CHAN_B);
            } else if (f & IEEE80211_CHAN_5GHZ) {
                if (supported(7) && ht_ok)
                    hit = ieee80211_find_channel(ic, c->chan_freq, 0x10100);
                if (!hit && supported(1))
                    hit = ieee80211_find_channel(ic, c->chan_freq, IEEE80211_CHAN_A);
            }
            break;
        // The general HT40 modes accept the plus or the minus kind, whichever comes first in the
        // table.
        case IEEE80211_MODE_11NG_HT40:
            if ((f & IEEE80211_CHAN_2GHZ) && (has_all(f, 0x20080) || has_all(f, 0x40080)))
                hit = c;
            break;
        case IEEE80211_MODE_11NA_HT40:
            if ((f & IEEE80211_CHAN_5GHZ) && (has_all(f, 0x20100) || has_all(f, 0x40100)))
                hit = c;
            break;
        default:
            if (mode < 16 && has_all(f, want))
                hit = c;
            break;
        }
        if (hit)
            return hit;
    }
    return nullptr;
}

ieee80211_channel *ieee80211_vap_find_channel(ieee80211vap *vap, ULONG ieee)
{
    ieee80211com *ic = vap->vap_ic;
    const ULONG flags = valid_chan(vap->vap_bsschan) ? vap->vap_bsschan->chan_flags & 0x7CDE0 : 0;
    // The first pass wants a channel like that of the current BSS, with the flags under the mask;
    // the second accepts whatever usable record has the number. Without a BSS channel the two
    // passes are the same.
    for (int pass = 0; pass < 2; ++pass) {
        const ULONG want = pass == 0 ? flags : 0;
        for (int i = 0; i < table_count(ic); ++i) {
            ieee80211_channel *c = &ic->ic_channels[i];
            if (c->chan_ieee == ieee && usable(c) && has_all(c->chan_flags, want))
                return c;
        }
    }
    return nullptr;
}

ieee80211_channel *ieee80211_pick_default_channel(ieee80211com *ic)
{
    // Turns a channel on which no network may be started into null, so that the chains below move
    // on to the next candidate.
    auto pick = [](ieee80211_channel *c) { return c && !(c->chan_ext_flags & IEEE80211_CHANEXT_NOSTART) ? c : nullptr; };
    auto first_with = [ic](ULONG f1, ULONG f2) -> ieee80211_channel * {
        for (int i = 0; i < table_count(ic); ++i) {
            ieee80211_channel *c = &ic->ic_channels[i];
            if (usable(c) && !(c->chan_ext_flags & IEEE80211_CHANEXT_NOSTART) &&
                (has_all(c->chan_flags, f1) || (f2 && has_all(c->chan_flags, f2))))
                return c;
        }
        return nullptr;
    };
    ieee80211_channel *c;
    // This setting limits the choice to 11b: channel 10, then 11, then the first 11b channel that
    // allows a start.
    if (block_byte(ic, 86) == 2) {
        if ((c = pick(ieee80211_find_dot11_channel(ic, 10, IEEE80211_MODE_11B))) ||
            (c = pick(ieee80211_find_dot11_channel(ic, 11, IEEE80211_MODE_11B))))
            return c;
        return first_with(IEEE80211_CHAN_B, 0);
    }
    if (ic->ic_feature_flags & IEEE80211_FEAT_HT) {
        if ((c = pick(ieee80211_find_dot11_channel(ic, 10, IEEE80211_MODE_11NG_HT20))) ||
            (c = pick(ieee80211_find_dot11_channel(ic, 11, IEEE80211_MODE_11NG_HT20))))
            return c;
        // Neither 10 nor 11 is available as HT20, so the number of each table entry is tried in
        // turn. If that fails as well, the 11g search below takes over.
        for (int i = 0; i < table_count(ic); ++i)
            if ((c = pick(ieee80211_find_dot11_channel(ic, ic->ic_channels[i].chan_ieee, IEEE80211_MODE_11NG_HT20))))
                return c;
    }
    if ((c = pick(ieee80211_find_dot11_channel(ic, 10, IEEE80211_MODE_11G))) ||
        (c = pick(ieee80211_find_dot11_channel(ic, 11, IEEE80211_MODE_11G))))
        return c;
    // Null if no 11g channel allows a start, so callers have to test the result.
    return first_with(IEEE80211_CHAN_G, IEEE80211_CHAN_PUREG);
}

// Where the radio is after a set that failed: the channel the device names
// (its retune may have got as far as the synthesiser), else the one it was
// on, which is also what the device keeps recording when it cannot tell.
static ieee80211_channel *radio_after_failed_set(ieee80211com *ic, ieee80211_channel *was)
{
    ieee80211_channel *real = ic->ic_get_current_channel ? ic->ic_get_current_channel(ic, nullptr, nullptr) : nullptr;
    return real ? real : was;
}

int ieee80211_set_current_channel(ieee80211com *ic, ieee80211_channel *chan)
{
    // Both are read on entry to allow a rollback, so two calls must not overlap: the second would
    // save values that the first may still take back.
    ieee80211_channel *prev = ic->ic_prevchan, *was = ic->ic_curchan;
    __atomic_store_n(&ic->ic_prevchan, was, __ATOMIC_RELEASE);
    // The receive road stamps frames with these without a lock.
    __atomic_store_n(&ic->ic_curchan, chan, __ATOMIC_RELEASE);
    // The device callback receives no channel, so ic_curchan must already hold the target. A
    // device without a callback counts as successful.
    const int status = ic->ic_set_channel ? ic->ic_set_channel(ic) : 0;
    if (status != 0) {
        // The device says where the radio is, not where it was sent.
        ieee80211_channel *real = radio_after_failed_set(ic, was);
        __atomic_store_n(&ic->ic_curchan, real, __ATOMIC_RELEASE);
        // If the radio has not moved, the previous channel is restored too and the mode still
        // fits. If it has, was is truly the previous channel and the mode must follow. Example:
        // going from 6 to 11 fails but the device names 11, which leaves current 11 and previous
        // 6.
        if (real == was)
            __atomic_store_n(&ic->ic_prevchan, prev, __ATOMIC_RELEASE);
        else
            __atomic_store_n(&ic->ic_curmode, static_cast<USHORT>(mode_of(real)), __ATOMIC_RELEASE);
        ieee80211_cwm_update_from_channel(ic);
        return status;
    }
    __atomic_store_n(&ic->ic_curmode, static_cast<USHORT>(mode_of(chan)), __ATOMIC_RELEASE);
    return status;
}

void ieee80211_set_current_mode(ieee80211com *ic, ULONG mode, ULONG opmode)
{
    ieee80211_reset_erp(ic, mode, opmode);
    __atomic_store_n(&ic->ic_curmode, static_cast<USHORT>(mode), __ATOMIC_RELEASE);
}

ULONG ieee80211_get_num_streams(ieee80211com *ic, UCHAR chainmask)
{
    // Masks with two chains give 2 streams. With three chains the stream mode decides: 2 gives 2,
    // 3 and 4 give 3, others 1. Masks not listed, 0 included, give 1.
    switch (chainmask) {
    case 0x3: case 0x5: case 0x6: return 2;
    case 0x7:
        if (ic->ic_stream_mode == 2)
            return 2;
        return ic->ic_stream_mode == 3 || ic->ic_stream_mode == 4 ? 3 : 1;
    default: return 1;
    }
}

ULONG ieee80211_get_reg_field(ieee80211com *ic, PVOID record, ULONG selector)
{
    if (!ic->ic_mhz2ieee)
        return 0;
    return ic->ic_mhz2ieee(ic, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(record)), selector);
}
ULONG wlan_get_reg_field(ieee80211com *ic, PVOID record, ULONG selector)
{
    return ieee80211_get_reg_field(ic, record, selector);
}

// ---- Vap modes and channels --------------------------------------------------------------------------------
ieee80211_channel *wlan_get_current_channel(ieee80211vap *vap) { return vap->vap_bsschan; }
ULONG wlan_get_current_phymode(ieee80211vap *vap) { return mode_of(vap->vap_bsschan); }
ULONG wlan_get_device_phymode(ieee80211vap *vap) { return mode_of(vap->vap_ic->ic_curchan); }
ULONG wlan_get_desired_phymode(ieee80211vap *vap) { return vap->vap_des_mode; }

NTSTATUS wlan_set_desired_phymode(ieee80211vap *vap, ULONG mode)
{
    // The range test comes first because it also keeps the shift within the mode bits. Support is
    // read from ic_modecaps, so ieee80211_chan_setup must have run before.
    if (mode >= IEEE80211_MODE_MAX || !(vap->vap_ic->ic_modecaps & (1u << mode)))
        return STATUS_INVALID_PARAMETER;
    vap->vap_des_mode = mode;
    return 0;
}

NTSTATUS wlan_get_desired_phymode_list(ieee80211vap *vap, ULONG *modes, ULONG *outCount, ULONG capacity)
{
    // Capacity 0 asks for the size needed, and modes is not touched.
    if (capacity == 0) {
        *outCount = IEEE80211_MODE_MAX;
        return STATUS_BUFFER_OVERFLOW;
    }
    // Auto stands for the whole choice, so it is returned alone. Capacity is at least 1 here.
    if (vap->vap_des_modes & 1) {
        modes[0] = IEEE80211_MODE_AUTO;
        *outCount = 1;
        return 0;
    }
    ULONG n = 0;
    for (ULONG m = 1; m < IEEE80211_MODE_MAX; ++m) {
        if (!(vap->vap_des_modes & (1u << m)))
            continue;
        if (n >= capacity)
            return STATUS_INVALID_PARAMETER;
        modes[n++] = m;
    }
    *outCount = n;
    return 0;
}

NTSTATUS wlan_set_desired_phymode_list(ieee80211vap *vap, const ULONG *modes, ULONG count)
{
    if (count == 0 || count > IEEE80211_MODE_MAX)
        return STATUS_INVALID_PARAMETER;
    vap->vap_des_modes = 0;
    for (ULONG i = 0; i < count; ++i) {
        // Auto overrides the rest of the list, before and after it: 1, 0, 3 leaves just the auto
        // bit, and the 3 is not looked at.
        if (modes[i] == IEEE80211_MODE_AUTO) {
            vap->vap_des_modes = 1;
            return 0;
        }
        if (modes[i] >= IEEE80211_MODE_MAX || !(vap->vap_ic->ic_modecaps & (1u << modes[i])))
            return STATUS_INVALID_PARAMETER;
        vap->vap_des_modes |= static_cast<USHORT>(1u << modes[i]);
    }
    return 0;
}

NTSTATUS wlan_get_supported_phymodes(ieee80211com *ic, ULONG *modes, ULONG *outCount, ULONG capacity)
{
    // The order in which modes are reported. With modes 2, 3 and 8 supported the result is 2, 3,
    // 8. Modes not listed, such as auto, are not reported even if their bit is set.
    static const ULONG order[] = {2, 1, 3, 11, 12, 8, 9, 10, 7};
    ULONG n = 0;
    for (ULONG m : order) {
        if (!(ic->ic_modecaps & (1u << m)))
            continue;
        if (n >= capacity) {
            *outCount = IEEE80211_MODE_MAX;
            return STATUS_BUFFER_OVERFLOW;
        }
        modes[n++] = m;
    }
    *outCount = n;
    return 0;
}

ieee80211_channel *wlan_get_desired_channel(ieee80211vap *vap, BOOLEAN current)
{
    // A running vap reports where the radio is; otherwise the answer is the stored choice for the
    // desired mode, which may be null or "any".
    if (ieee80211_vap_is_active(vap) || current)
        return vap->vap_ic->ic_curchan;
    return vap->vap_des_mode < IEEE80211_MODE_MAX ? vap->vap_des_chan[vap->vap_des_mode] : nullptr;
}

// Finds the record, checks it against the mode for an access point, stores it as the desired
// channel and then, depending on the vap's state, announces the switch, retunes at once or leaves
// it at that. The number -1 means no particular channel.
NTSTATUS wlan_set_channel(ieee80211vap *vap, int ieee)
{
    ieee80211com *ic = vap->vap_ic;
    const ULONG mode = vap->vap_des_mode;
    if (ieee >= 256 || mode >= IEEE80211_MODE_MAX)
        return STATUS_INVALID_PARAMETER;
    ieee80211_channel *chan;
    if (ieee != -1) {
        if (ieee < 0)
            return STATUS_INVALID_PARAMETER;
        chan = ieee80211_find_dot11_channel(ic, static_cast<ULONG>(ieee), mode);
        // The auto search can return a channel of another mode. With mode 11a and number 6 it may
        // find a 2.4 GHz record, which the access point check below refuses and other vaps accept.
        if (!chan)
            chan = ieee80211_find_dot11_channel(ic, static_cast<ULONG>(ieee), IEEE80211_MODE_AUTO);
        if (!chan)
            return STATUS_INVALID_PARAMETER;
    } else if (vap->vap_opmode == IEEE80211_M_HOSTAP) {
        vap->vap_des_chan[mode] = ieee80211_chan_anyc();
        return 0;
    } else {
        // With -1 a vap that is not an access point applies its stored channel again; if there is
        // none, nothing is to be done and that is a success.
        chan = vap->vap_des_chan[mode];
        if (!valid_chan(chan))
            return 0;
    }
    if (vap->vap_opmode == IEEE80211_M_HOSTAP) {
        const ULONG f = chan->chan_flags;
        bool ok;
        switch (mode) {
        case 0: ok = true; break;
        case 1: ok = has_all(f, IEEE80211_CHAN_A); break;
        case 2: ok = has_all(f, IEEE80211_CHAN_B); break;
        case 3: ok = has_all(f, IEEE80211_CHAN_G) || has_all(f, IEEE80211_CHAN_PUREG); break;
        case 7: case 8: case 9: case 10: case 11: case 12: ok = has_all(f, g_mode_flags[mode]); break;
        case 13: ok = has_all(f, 0x40080) || has_all(f, 0x20080); break;
        case 14: ok = has_all(f, 0x40100) || has_all(f, 0x20100); break;
        default: ok = false; break;
        }
        if (!ok)
            return STATUS_INVALID_PARAMETER;
    }
    if (chan->chan_flags & IEEE80211_CHAN_DISABLED)
        return STATUS_INVALID_PARAMETER;
    vap->vap_des_chan[mode] = chan;
    // Clients of a running vap are to hear of the move first, so the switch is handed over and the
    // radio is not retuned here.
    if ((ic->ic_feature_flags & IEEE80211_FEAT_CSA_SWITCH) && ieee80211_vap_is_active(vap)) {
        wlan_set_chanswitch(vap, chan->chan_ieee, 3);
    } else if (ieee80211_vap_is_active(vap) || (vap->vap_flags & IEEE80211_VAPF_CHANGE_NOW)) {
        const int status = ieee80211_set_current_channel(ic, chan);
        // Taken from the device, not from chan: after a failed set the radio may be on the old
        // channel or on another one.
        vap->vap_bsschan = ic->ic_curchan;
        if (status != 0)
            return status;
    }
    return 0;
}

int wlan_get_channel_list(ieee80211com *ic, ULONG mode, ieee80211_channel **out, ULONG capacity)
{
    // Needs the active bit as well as a usable record, because the bit is shared by the records of
    // one number. Mode 0 lists each mode.
    auto listed = [ic, mode](const ieee80211_channel *c) {
        return (ic->ic_chan_active[c->chan_ieee >> 3] & (1u << (c->chan_ieee & 7))) && usable(c) &&
               (mode == 0 || ieee80211_chan2mode(c) == mode);
    };
    ULONG n = 0;
    for (int i = 0; i < table_count(ic); ++i)
        n += listed(&ic->ic_channels[i]) ? 1 : 0;
    // Counted before anything is written, so a list that is too small stays untouched. The status
    // is negative as an int, which tells it from a count. A null out returns the count, but still
    // has to pass this test.
    if (n > capacity)
        return static_cast<int>(STATUS_BUFFER_OVERFLOW);
    n = 0;
    for (int i = 0; i < table_count(ic) && out; ++i)
        if (listed(&ic->ic_channels[i]))
            out[n++] = &ic->ic_channels[i];
    return static_cast<int>(n);
}

NTSTATUS wlan_get_vap_chan_freqs(ieee80211com *ic, ULONG *out, int *count)
{
    const int capacity = *count;
    if (capacity <= 0)
        return STATUS_BUFFER_OVERFLOW;
    int n = 0;
    NTSTATUS status = 0;
    // Held for the whole walk so that the vap list cannot change under it; the loop leaves by
    // break so that the unlock is reached.
    qfw_os_spin_lock(&ic->ic_lock);
    for (ieee80211vap *vap = ic->ic_vaps; vap; vap = vap->vap_next) {
        if (ieee80211_vap_is_not_active(vap) || !valid_chan(vap->vap_bsschan))
            continue;
        const ULONG f = vap->vap_bsschan->chan_freq;
        bool seen = false;
        // Vaps on the same frequency are reported once: two on 2437 and one on 5180 give two
        // entries.
        for (int i = 0; i < n; ++i)
            seen = seen || out[i] == f;
        if (seen)
            continue;
        if (n >= capacity) {
            status = STATUS_BUFFER_OVERFLOW;
            break;
        }
        out[n++] = f;
    }
    qfw_os_spin_unlock(&ic->ic_lock);
    *count = n;
    return status;
}

// ---- Rate sets ----------------------------------------------------------------------------------------------
void ieee80211_vap_copy_rates(ieee80211vap *vap)
{
    // Copies by value, basic flags included. Device sets should be marked before this, since later
    // changes to them do not reach the vap.
    for (ULONG m = 0; m < IEEE80211_MODE_MAX; ++m)
        vap->vap_rates[m] = vap->vap_ic->ic_rates[m];
}

void ieee80211_mark_device_basic_rates(ieee80211com *ic)
{
    for (ULONG m : {3u, 8u, 11u, 12u})
        if (ic->ic_modecaps & (1u << m))
            mark_rates(&ic->ic_rates[m], basic_rates_of_mode(m));
    // The half and quarter sets derive from 11a and are marked only if the device supports that
    // mode.
    if (ic->ic_modecaps & (1u << IEEE80211_MODE_11A)) {
        mark_rates(&ic->ic_rates[IEEE80211_RATESET_HALF], list_of(g_basic_half));
        mark_rates(&ic->ic_rates[IEEE80211_RATESET_QUARTER], list_of(g_basic_quarter));
    }
}

void ieee80211_mark_erp_basic_rates(ieee80211_rateset *rs) { mark_rates(rs, list_of(g_erp_basic)); }

BOOLEAN ieee80211_rateset_has_erp_rates(ieee80211com *, const ieee80211_rateset *rs)
{
    // Seven rates are required, so a shorter set cannot hold them.
    if (rs_count(rs) < 7)
        return FALSE;
    for (UCHAR want : g_erp_basic) {
        bool found = false;
        for (int i = 0; i < rs_count(rs); ++i) {
            const UCHAR r = rs->rs_rates[i] & IEEE80211_RATE_VAL;
            if (r == want) {
                found = true;
                break;
            }
            // Relies on the set being in ascending order. If 12 stood before 2, the search for 2
            // would stop at 12 and the answer would be FALSE.
            if (r > want)
                break;
        }
        if (!found)
            return FALSE;
    }
    return TRUE;
}

BOOLEAN ieee80211_is_11b_rateset(ieee80211vap *, const ieee80211_rateset *rs)
{
    // An empty set passes, as there is no rate in it that could fail.
    for (int i = 0; i < rs_count(rs); ++i) {
        const UCHAR r = rs->rs_rates[i] & IEEE80211_RATE_VAL;
        if (r != 2 && r != 4 && r != 11 && r != 22)
            return FALSE;
    }
    return TRUE;
}

BOOLEAN ieee80211_is_ofdm_rate(UCHAR rate)
{
    for (UCHAR r : g_ofdm_rates)
        if (r == (rate & IEEE80211_RATE_VAL))
            return TRUE;
    return FALSE;
}

int ieee80211_check_basic_rates(ieee80211vap *vap, const ieee80211_channel *chan, const ieee80211_rateset *rs)
{
    const ieee80211_rateset *ref = reference_rates(vap, chan);
    // With a fixed legacy rate the peer must support it, otherwise nothing could be sent to it at
    // that rate.
    if (vap->vap_fixed_rate_kind == IEEE80211_FIXED_RATE_LEGACY &&
        !rs_has(rs, static_cast<UCHAR>(vap->vap_fixed_rate)))
        return 0;
    // What the peer calls basic must be in our own set; its other rates may be unknown to us. This
    // is the reverse of the basic check in negotiate, which wants our basic rates in the peer's
    // set.
    for (int i = 0; i < rs_count(rs); ++i)
        if ((rs->rs_rates[i] & IEEE80211_RATE_BASIC) && !rs_has(ref, rs->rs_rates[i]))
            return 0;
    return 1;
}

void ieee80211_node_copy_rates(ieee80211_node *ni, const ieee80211_channel *chan)
{
    // Both sets are copies, so a later negotiation on the node leaves the tables of vap and device
    // alone.
    ni->rates = *reference_rates(ni->vap, chan);
    ni->htrates = ni->ic->ic_ht_rates[mode_of(chan)];
}

int ieee80211_setup_rates(ieee80211_node *ni, const UCHAR *rates_ie, const UCHAR *xrates_ie, ULONG flags)
{
    ieee80211_rateset *rs = &ni->rates;
    *rs = ieee80211_rateset{};
    bool cut = false;
    // Joins both elements into one set, the basic one first: 8 and 4 rates make 12. The parser
    // limits each element to 36, which says nothing about the sum, so the bound below is needed.
    // Rates beyond it are dropped and counted once per call.
    for (const UCHAR *ie : {rates_ie, xrates_ie}) {
        if (!ie)
            continue;
        for (UCHAR i = 0; i < ie[1]; ++i) {
            if (rs->rs_nrates >= IEEE80211_RATE_MAXSIZE) {
                cut = true;
                break;
            }
            rs->rs_rates[rs->rs_nrates++] = ie[2 + i];
        }
    }
    if (cut && ni->vap)
        ieee80211_stat_inc(ni->vap->vap_stats.is_rx_rstoobig);
    return negotiate(rs, reference_rates(ni->vap, node_chan(ni)), flags);
}

int ieee80211_setup_rates_bitmap(ieee80211_node *ni, const UCHAR *htcap_body, ULONG flags)
{
    ieee80211_rateset *rs = &ni->htrates;
    *rs = ieee80211_rateset{};
    bool cut = false;
    UCHAR streams = 0;
    // The MCS bitmap takes 16 bytes from offset 3. Index 127 is read from byte 18, within the 26
    // bytes the parser demands of this element.
    for (int mcs = 0; mcs < 128; ++mcs) {
        if (!(htcap_body[3 + (mcs >> 3)] & (1u << (mcs & 7))))
            continue;
        if (rs->rs_nrates >= IEEE80211_RATE_MAXSIZE) {
            cut = true;
            break;
        }
        rs->rs_rates[rs->rs_nrates++] = static_cast<UCHAR>(mcs);
        UCHAR s = 0;
        // Indices 0 to 31 have 8 per stream, 32 is a single stream rate, and 33 to 76 are the
        // unequal modulation ranges. With bytes 3 and 4 both 0xFF the set is 0 to 15 and the
        // result 2 streams.
        if (mcs <= 7 || mcs == 32) s = 1;
        else if (mcs <= 15 || (mcs >= 33 && mcs <= 38)) s = 2;
        else if (mcs <= 23 || (mcs >= 39 && mcs <= 52)) s = 3;
        else if (mcs <= 31 || (mcs >= 53 && mcs <= 76)) s = 4;
        if (s > streams)
            streams = s;
    }
    // Stored before the negotiation, so it is what the peer offers, not what both sides share.
    ni->ht_streams = streams;
    if (cut && ni->vap)
        ieee80211_stat_inc(ni->vap->vap_stats.is_rx_rstoobig);
    return negotiate(rs, &ni->ic->ic_ht_rates[mode_of(node_chan(ni))], flags);
}

void ieee80211_mark_basic_rates(ieee80211_node *ni, const UCHAR *htinfo_body)
{
    ieee80211_rateset *rs = &ni->htrates;
    for (int i = 0; i < rs_count(rs); ++i) {
        const UCHAR mcs = rs->rs_rates[i] & IEEE80211_RATE_VAL;
        // The basic MCS bitmap starts at offset 6 of this element, so index 127 is in byte 21, the
        // last of the 22 the parser demands. Flags are added to rates already in the set, so
        // ieee80211_setup_rates_bitmap must come first.
        if (htinfo_body[6 + (mcs >> 3)] & (1u << (mcs & 7)))
            rs->rs_rates[i] |= IEEE80211_RATE_BASIC;
    }
}

void ieee80211_vap_set_mcast_rate(ieee80211vap *vap)
{
    // A configured rate takes precedence over the band's default. Without one, and without a real
    // BSS channel, the old value stays.
    if (vap->vap_mcast_rate_param)
        vap->vap_mcast_rate = vap->vap_mcast_rate_param;
    else if (valid_chan(vap->vap_bsschan) && (vap->vap_bsschan->chan_flags & IEEE80211_CHAN_2GHZ))
        vap->vap_mcast_rate = 11000;
    else if (valid_chan(vap->vap_bsschan) && (vap->vap_bsschan->chan_flags & IEEE80211_CHAN_5GHZ))
        vap->vap_mcast_rate = 6000;
}

namespace {
NTSTATUS copy_rates_out(const ieee80211_rateset *rs, UCHAR *buf, ULONG len, ULONG *outCount)
{
    // Copies nothing if the buffer is too small, and outCount is then not written. The basic flags
    // are taken off, so the caller sees plain rate values.
    const ULONG n = static_cast<ULONG>(rs_count(rs));
    if (len < n)
        return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < n; ++i)
        buf[i] = rs->rs_rates[i] & IEEE80211_RATE_VAL;
    *outCount = n;
    return 0;
}
} // namespace

NTSTATUS wlan_get_supported_rates(ieee80211com *ic, ULONG mode, UCHAR *buf, ULONG len, ULONG *outCount)
{
    if (mode == IEEE80211_MODE_AUTO)
        wyn_dprintf("Unsupported PHY mode\n");
    if (mode >= IEEE80211_MODE_MAX)
        return STATUS_INVALID_PARAMETER;
    return copy_rates_out(&ic->ic_rates[mode], buf, len, outCount);
}

NTSTATUS wlan_get_operational_rates(ieee80211vap *vap, ULONG mode, UCHAR *buf, ULONG len, ULONG *outCount)
{
    if (mode == IEEE80211_MODE_AUTO)
        wyn_dprintf("Unsupported PHY mode\n");
    if (mode >= IEEE80211_MODE_MAX)
        return STATUS_INVALID_PARAMETER;
    return copy_rates_out(&vap->vap_rates[mode], buf, len, outCount);
}

NTSTATUS wlan_set_operational_rates(ieee80211vap *vap, ULONG mode, const UCHAR *rates, ULONG len)
{
    if (len > IEEE80211_RATE_MAXSIZE || mode >= IEEE80211_MODE_MAX)
        return STATUS_INVALID_PARAMETER;
    const ieee80211_rateset *dev = &vap->vap_ic->ic_rates[mode];
    ieee80211_rateset *rs = &vap->vap_rates[mode];
    rs->rs_nrates = static_cast<UCHAR>(len);
    for (ULONG i = 0; i < len; ++i) {
        // The caller cannot set basic flags: they are stripped and taken from the device's set for
        // the mode. A rate the device set lacks is stored all the same, without the flag.
        UCHAR r = rates[i] & IEEE80211_RATE_VAL;
        for (int j = 0; j < rs_count(dev); ++j)
            if ((dev->rs_rates[j] & IEEE80211_RATE_VAL) == r && (dev->rs_rates[j] & IEEE80211_RATE_BASIC))
                r |= IEEE80211_RATE_BASIC;
        rs->rs_rates[i] = r;
    }
    return 0;
}
