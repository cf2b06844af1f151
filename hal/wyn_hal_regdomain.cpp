// Regulatory domains and the channel list: which channels the chip may use
// under the EEPROM's regulatory domain and the country the upper layers
// chose, the sorted list the hardware layer keeps of them, and the
// regulatory queries.
#include <atomic>
#include <cstring>
#include "hal/wyn_hal_reg.h"
#include "hal/wyn_hal_regtables.h"
#include "os/win_nwf/include/osdep.h"

namespace {

// Only these flag bits, together with the frequency, decide whether two records are the same
// channel and how they sort; differences in other flag bits are ignored.
constexpr ULONG CHAN_KEY_FLAGS = 0x7c1f0;
// Marks a code whose low 15 bits are a country number: 0x8348 is country 840.
constexpr USHORT RD_COUNTRY = 0x8000;
// eeprom_rd strips this bit before a code is interpreted; only wyn_hal_get_regdomain_info reports
// the raw value.
constexpr USHORT RD_IGNORED = 0x4000;
constexpr USHORT COUNTRY_US = 840;
constexpr USHORT COUNTRY_DEBUG = 511;
constexpr USHORT RD_ETSI_2G = 409;
constexpr ULONG SEL_5G = 127;
constexpr ULONG SEL_2G = 128;
constexpr ULONG MODES_5G = 0x18643;
constexpr ULONG MODES_2G = 0x602c;
// The HT bits together, which wyn_hal_mask_wireless_modes strips in the groups 0x800, 0x1000,
// 0x6000 and 0x18000.
constexpr ULONG MODES_HT = 0x1f800;
constexpr ULONG MODES_HT40_ABOVE = WH_MODE_11NG_HT40PLUS | WH_MODE_11NA_HT40PLUS;
constexpr ULONG MODES_HT40_BELOW = WH_MODE_11NG_HT40MINUS | WH_MODE_11NA_HT40MINUS;
constexpr ULONG MODES_5G_OFDM = WH_MODE_11A | WH_MODE_11NA_HT20 | WH_MODE_11NA_HT40PLUS |
                                WH_MODE_11NA_HT40MINUS;
constexpr ULONG DOMAIN_NO_AP = 0x80;
constexpr ULONG DOMAIN_MARK = 0x40;
constexpr ULONG OPMODE_AP = 6;

// A domain as one band of a regulatory code gives it, with the pair's flags
// for that band (0 when the code named a domain directly).
struct band_domain {
    wyn_hal_regdomain dom;
    ULONG pair_flags;
};

USHORT eeprom_rd(const wyn_hal *hal) { return hal->caps.regdomain & static_cast<USHORT>(~RD_IGNORED); }
bool country_coded(USHORT rd) { return (rd & RD_COUNTRY) != 0; }
// Bits 4 to 7 decide, so codes 0x60 to 0x6f are world codes.
bool is_world(USHORT rd) { return !country_coded(rd) && (rd & 0xf0) == 0x60; }
// Capability 51: the 16-bit value 2944 or 2176 of the capability fill.
ULONG cap51(const wyn_hal *hal) { return hal->caps.value_2944; }
ULONG chip_modes(wyn_hal *hal) { return WH_CALL_OR(hal, wh_get_wireless_modes, hal->caps.wireless_modes); }
bool jp_domain(USHORT code) { return code == 0x140 || code == 0x240; }

// The current country is read without the channel-list lock (channel numbering).
USHORT current_country(wyn_hal *hal) { return std::atomic_ref<USHORT>(hal->current_country).load(); }

// The flag is atomic because lookups read it without the channel-list lock. Here it only feeds a
// warning, and no lookup waits for it.
bool building(wyn_hal *hal) { return std::atomic_ref<ULONG>(hal->chanlist_building).load() != 0; }
void set_building(wyn_hal *hal, ULONG v) { std::atomic_ref<ULONG>(hal->chanlist_building).store(v); }

bool same_channel(const wyn_hal_channel &a, const wyn_hal_channel &b)
{
    return a.freq == b.freq && (a.flags & CHAN_KEY_FLAGS) == (b.flags & CHAN_KEY_FLAGS);
}

// The channel order: frequency, then the key flags.
int chan_cmp(const wyn_hal_channel &a, const wyn_hal_channel &b)
{
    if (a.freq != b.freq)
        return a.freq < b.freq ? -1 : 1;
    // The keys are unsigned and are compared rather than subtracted, since a difference could wrap
    // and give the wrong order.
    ULONG fa = a.flags & CHAN_KEY_FLAGS, fb = b.flags & CHAN_KEY_FLAGS;
    return fa < fb ? -1 : fa > fb ? 1 : 0;
}

// Under the channel-list lock.
wyn_hal_reg_channel *find_locked(wyn_hal *hal, const wyn_hal_channel *chan)
{
    wyn_hal_reg_channel *found = nullptr;
    // The current channel is tried before the search. Either way the result points at a live
    // record, which install_locked may overwrite, so use it under the lock or while holding the
    // list.
    if (hal->curchan && same_channel(hal->curchan->chan, *chan)) {
        found = hal->curchan;
    } else {
        // The bounds are signed so that an empty list gives hi = -1 and the loop does not run. The
        // search relies on the list being sorted by chan_cmp.
        LONG lo = 0, hi = static_cast<LONG>(hal->nchans < WH_MAX_CHANNELS ? hal->nchans : WH_MAX_CHANNELS) - 1;
        while (lo <= hi) {
            LONG mid = (lo + hi) / 2;
            int c = chan_cmp(hal->chans[mid].chan, *chan);
            if (c == 0) {
                found = &hal->chans[mid];
                break;
            }
            if (c < 0)
                lo = mid + 1;
            else
                hi = mid - 1;
        }
    }
    // A record marked both ways counts as absent.
    if (found && (found->chan.priv_flags & 0x03) == 0x03)
        found = nullptr;
    return found;
}

void note_lookup_during_build(wyn_hal *hal)
{
    // This is only a diagnostic: the lookup goes on against the old list, which stays whole until
    // the new one is installed.
    if (building(hal))
        wyn_dprintf("Calling %s while wyn_hal_init_channels in progress!!! Investigate!!\n",
                    "wyn_hal_checkchannel");
}

// Returns the country the EEPROM itself implies, or 0 for none, in which case the caller's choice
// counts. Codes from 0x100 up that are not country codes name a single domain and so have no
// country.
USHORT wyn_hal_default_country(wyn_hal *hal)
{
    USHORT rd = eeprom_rd(hal);
    if (country_coded(rd)) {
        USHORT c = rd & 0x7fff;
        return wyn_hal_find_country_by_code(c) ? c : 0;
    }
    const wyn_hal_regpair *p = rd < 0x100 ? wyn_hal_find_pair(rd) : nullptr;
    return p ? p->country : 0;
}

bool wyn_hal_country_allowed(wyn_hal *hal, USHORT cc)
{
    // 0 means that no country was chosen, which is always acceptable.
    if (cc == 0)
        return true;
    USHORT rd = eeprom_rd(hal);
    // An EEPROM that names a country allows that country and no other.
    if (country_coded(rd))
        return (rd & 0x7fff) == cc;
    const wyn_hal_country *c = wyn_hal_find_country_by_code(cc);
    if (!c)
        return false;
    // World codes, 0 and the debug code accept every country in the table; any other code accepts
    // countries that use the same pair.
    if (is_world(rd) || rd == 0 || rd == COUNTRY_DEBUG || rd == c->pair)
        return true;
    const wyn_hal_regpair *pe = wyn_hal_find_pair(rd), *pc = wyn_hal_find_pair(c->pair);
    if (!pe || !pc)
        return false;
    // With different pairs, a chip that works in just one band may still use the country if both
    // pairs share the domain for that band. A chip with both bands, or neither, is refused.
    ULONG modes = chip_modes(hal);
    bool has5 = (modes & MODES_5G) != 0, has2 = (modes & MODES_2G) != 0;
    if (has5 == has2)
        return false;
    return has5 ? pe->dom5 == pc->dom5 : pe->dom2 == pc->dom2;
}

// The ranges match those of wyn_hal_get_domain_for_band: country codes have bit 15 set, pairs lie
// below 0x100 and the rest are single domains.
bool wyn_hal_regdomain_valid(USHORT rd)
{
    if (country_coded(rd))
        return wyn_hal_find_country_by_code(rd & 0x7fff) != nullptr;
    if (rd < 0x100)
        return wyn_hal_find_pair(rd) != nullptr;
    return wyn_hal_find_domain(rd, nullptr) != 0;
}

// Resolves a code to the domain of one band. A pair code picks its 5 GHz or 2 GHz half by the
// selector, while a higher code names one domain used as it is. On success out holds its own
// domain value, so the adjustments below do not alter the tables.
bool wyn_hal_get_domain_for_band(wyn_hal *hal, USHORT code, ULONG selector, band_domain *out)
{
    USHORT rd = eeprom_rd(hal);
    // Code 0 stands for no country; the EEPROM's own code takes its place if the tables know it.
    if (code == 0 && !country_coded(rd) && (wyn_hal_find_domain(rd, nullptr) || wyn_hal_find_pair(rd)))
        code = rd;
    out->pair_flags = 0;
    if (code < 0x100) {
        const wyn_hal_regpair *p = wyn_hal_find_pair(code);
        if (!p || !wyn_hal_find_domain(selector == SEL_5G ? p->dom5 : p->dom2, &out->dom))
            return false;
        ULONG pf = selector == SEL_5G ? p->flags5 : p->flags2;
        // A pair can only remove passive bits from its domain, never add any.
        out->dom.passive_mask &= p->passive_mask;
        // Non-zero pair flags replace the domain's flags; zero keeps the domain's own.
        if (pf)
            out->dom.flags = pf;
        out->pair_flags = pf;
    } else if (!wyn_hal_find_domain(code, &out->dom)) {
        return false;
    }
    // The 2 GHz domain ends up with no flags, so the DOMAIN_NO_AP and DOMAIN_MARK tests can only
    // hit 5 GHz channels. Tests that must work in both bands use pair_flags, which keeps the full
    // value.
    out->dom.flags = selector == SEL_5G ? (out->dom.flags & 0xff) : 0;
    return true;
}

// Starts from what the chip can do and only takes modes away, so a country never gains a mode the
// chip lacks. Modes not tested here pass through unchanged.
ULONG wyn_hal_mask_wireless_modes(wyn_hal *hal, const wyn_hal_country *c, const wyn_hal_regdomain *dom5)
{
    ULONG m = chip_modes(hal);
    USHORT f = c->modes;
    if (!(f & WH_CMODE_TURBO5))
        m &= ~0x42u;
    if (!(f & WH_CMODE_TURBO2))
        m &= ~0x20u;
    if (!(f & WH_CMODE_11G))
        m &= ~0x8u;
    // This bit depends on the domain, not on the country's mode flags: it goes when the domain has
    // no rows in its 5 GHz bitmap.
    if (wyn_hal_bitmap_empty(&dom5->bm[WH_BM_5G]))
        m &= ~0x1u;
    if (!(f & WH_CMODE_HT20_2))
        m &= ~0x800u;
    if (!(f & WH_CMODE_HT20_5))
        m &= ~0x1000u;
    if (!(f & WH_CMODE_HT40_2))
        m &= ~0x6000u;
    if (!(f & WH_CMODE_HT40_5))
        m &= ~0x18000u;
    return m;
}

// Adds a class to the caller's list: up to its length and its first zero byte.
void add_class(UCHAR *classes, ULONG len, ULONG *count, UCHAR cls)
{
    // Class 0 cannot be stored, because a zero byte marks the end of the list.
    if (!classes || cls == 0)
        return;
    ULONG i = 0;
    for (; i < len && classes[i] != 0; i++)
        if (classes[i] == cls)
            return;
    // A full list drops the class and leaves the count alone. With {1, 3, 0, 0}, class 3 changes
    // nothing, while class 5 goes into slot 2 and raises the count by one.
    if (i >= len)
        return;
    classes[i] = cls;
    if (count)
        (*count)++;
}

// The extra check concerns only domains 0x140 and 0x240 and the 5 GHz row table. There a row
// listed in wh_band_perm_table needs its bit in cap51, and an unlisted row is permitted. Entries
// refer to rows by index, so reordering wh_band_5g.rows means updating them.
bool band_permitted(wyn_hal *hal, USHORT dom5, const wyn_hal_mode_row &mr, ULONG row)
{
    if (!jp_domain(dom5) || mr.rows != wh_band_5g.rows)
        return true;
    for (const wyn_hal_band_perm &p : wh_band_perm_table)
        if (p.row == row)
            return (cap51(hal) & p.cap51_bit) != 0;
    return true;
}

// An insertion sort in chan_cmp order, which the binary search in find_locked needs. Records with
// equal keys keep the order in which they were built.
void sort_channels(wyn_hal_reg_channel *list, ULONG n)
{
    for (ULONG i = 1; i < n; i++) {
        wyn_hal_reg_channel t = list[i];
        ULONG j = i;
        for (; j > 0 && chan_cmp(list[j - 1].chan, t.chan) > 0; j--)
            list[j] = list[j - 1];
        list[j] = t;
    }
}

// What one build found, before it replaces the list.
struct build {
    // Null when no country applies; the EEPROM's code then decides alone and the modes are not
    // masked.
    const wyn_hal_country *country;
    USHORT country_code;
    USHORT code;
    band_domain d5, d2;
    // Modes the chip and country permit, while mode_select holds those the caller asked for; a
    // mode needs both.
    ULONG allowed;
    ULONG mode_select;
    ULONG max_freq;
    ULONG capacity;
    int ext_chan;
    UCHAR *classes;
    ULONG class_len;
    ULONG *nclasses;
};

void fill_record(wyn_hal *hal, const build &b, const wyn_hal_mode_row &mr, const band_domain &bd,
                 const wyn_hal_band &row, ULONG f, wyn_hal_reg_channel *r)
{
    // Fields not set here stay 0 until wyn_hal_init_channels fills them, such as the transmit
    // power limits.
    std::memset(r, 0, sizeof *r);
    ULONG flags = mr.chan_flags;
    if (row.width == 5)
        flags |= WH_CHAN_QUARTER;
    else if (row.width == 10)
        flags |= WH_CHAN_HALF;
    UCHAR priv = 0;
    r->chan.freq = static_cast<USHORT>(f);
    r->max_reg_power = row.max_power;
    r->antenna_gain = row.antenna_gain;
    r->domain_flags = bd.dom.flags;
    r->ctl_group = bd.dom.ctl | mr.ctl_bits;
    r->reg_class = row.reg_class;

    // A row is passive when it shares a mask bit with the domain. WH_PASSIVE_KEEP_ACTIVE exempts
    // frequencies up to 2466, unless row and domain both carry WH_PASSIVE_NO_KEEP: 2462 can stay
    // active, 2467 cannot.
    if (row.passive_mask & bd.dom.passive_mask) {
        bool stays_active = (row.passive_mask & WH_PASSIVE_KEEP_ACTIVE) && f <= 2466 &&
                            !((row.passive_mask & WH_PASSIVE_NO_KEEP) && (bd.dom.passive_mask & WH_PASSIVE_NO_KEEP));
        if (!stays_active)
            flags |= WH_CHAN_PASSIVE;
    }
    // A DFS match sets the passive flag even where the exemption above left the channel active.
    if (row.dfs_mask & bd.dom.dfs_mask) {
        priv |= WH_PRIV_DFS | WH_PRIV_NO_ADHOC;
        flags |= WH_CHAN_PASSIVE;
    }
    if (bd.dom.flags & DOMAIN_MARK)
        priv |= WH_PRIV_DOMAIN_40;
    if (bd.pair_flags & 8)
        priv |= WH_PRIV_PAIR_8;
    // Passive channels outside 2412 to 2462 also lose ad hoc use. The 5 GHz channels of domains
    // 0x140 and 0x240 depend on cap51 instead: any bit of 0x380 bars ad hoc, and with none of them
    // the four listed frequencies become active again. This must follow the steps above that set
    // the passive flag.
    if ((flags & WH_CHAN_PASSIVE) && (f < 2412 || f > 2462)) {
        if (mr.five_ghz && jp_domain(b.d5.dom.code)) {
            if (cap51(hal) & 0x380)
                priv |= WH_PRIV_NO_ADHOC;
            else if (f == 5170 || f == 5190 || f == 5210 || f == 5230)
                flags &= ~WH_CHAN_PASSIVE;
        } else {
            priv |= WH_PRIV_NO_ADHOC;
        }
    }
    if ((mr.mode & (WH_MODE_TURBO | WH_MODE_108A)) && (bd.pair_flags & 2))
        priv |= WH_PRIV_NO_ADHOC;
    if ((mr.mode & MODES_5G_OFDM) && (bd.pair_flags & 0x11))
        priv |= WH_PRIV_NO_ADHOC;
    // Marks 2 GHz channels less than 10 MHz from an end of their row. HT40 modes need 30 MHz on
    // the side of their second channel: in a row ending at 2472, an HT40PLUS channel at 2452 is
    // marked and one at 2442 is not.
    if (!mr.five_ghz) {
        LONG below = static_cast<LONG>(f) - row.low, above = static_cast<LONG>(row.high) - static_cast<LONG>(f);
        if (below < 10 || above < 10)
            priv |= WH_PRIV_BAND_EDGE;
        if ((mr.mode & MODES_HT40_ABOVE) && above < 30)
            priv |= WH_PRIV_BAND_EDGE;
        if ((mr.mode & MODES_HT40_BELOW) && below < 30)
            priv |= WH_PRIV_BAND_EDGE;
    }
    r->chan.flags = flags;
    r->chan.priv_flags = priv;
}

// Builds the channels into list; returns how many.
ULONG build_channels(wyn_hal *hal, build &b, wyn_hal_reg_channel *list)
{
    bool allow10 = (hal->caps.cap_word1 & (1u << 20)) != 0;
    bool allow5 = (hal->caps.cap_word1 & (1u << 21)) != 0;
    bool low_bands = (hal->caps.cap_word2 & (1u << 25)) != 0;
    ULONG capw = hal->caps.eeprom_capword;
    ULONG n = 0;
    for (const wyn_hal_mode_row &mr : wh_mode_table) {
        if (!(b.mode_select & mr.mode) || !(b.allowed & mr.mode))
            continue;
        USHORT blo = 0, bhi = 0;
        // A mode for which the chip reports no band limits is left out.
        if (!WH_CALL_OR(hal, wh_get_band_limits, 0, mr.chan_flags, &blo, &bhi))
            continue;
        const band_domain &bd = mr.five_ghz ? b.d5 : b.d2;
        const wyn_hal_bitmap &bm = bd.dom.bm[mr.bitmap];
        if (wyn_hal_bitmap_empty(&bm))
            continue;
        bool ht40 = (mr.mode & (MODES_HT40_ABOVE | MODES_HT40_BELOW)) != 0;
        // HT40 needs room for a second channel 20 MHz away, so the range shrinks on that side. A
        // row from 2412 to 2462 gives 2412 to 2442 for HT40PLUS and 2432 to 2462 for HT40MINUS.
        LONG lo_off = (mr.mode & MODES_HT40_BELOW) ? 20 : 0;
        LONG hi_off = (mr.mode & MODES_HT40_ABOVE) ? -20 : 0;
        for (ULONG j = 0; j < mr.nrows; j++) {
            // Bit j of the domain's bitmap stands for row j of the mode's table, so the two must
            // keep the same order.
            if (!wyn_hal_bitmap_test(j, &bm) || !band_permitted(hal, b.d5.dom.code, mr, j))
                continue;
            const wyn_hal_band &row = mr.rows[j];
            // The class is noted before the frequency tests, so it can be reported even if no
            // channel of the row is kept.
            add_class(b.classes, b.class_len, b.nclasses, row.reg_class);
            if (row.low < 5180 && !low_bands)
                continue;
            ULONG step = row.spacing;
            LONG start = lo_off;
            if (ht40 && mr.five_ghz) {
                // 5 GHz pairs do not overlap, hence 40 MHz steps. A row from 5180 to 5240 gives
                // 5180 and 5220 for HT40PLUS, 5200 and 5240 for HT40MINUS.
                step = 40;
                if (row.low < 5180 && b.country_code != COUNTRY_DEBUG)
                    continue;
                // These rows begin in the middle of a pair, so the start moves up 20 MHz: from
                // 5280, HT40PLUS starts at 5300 and HT40MINUS at 5320.
                if (row.low == 5280 || row.low == 4920)
                    start += 20;
            } else if (mr.mode == WH_MODE_11NA_HT20 && row.low < 5180 && b.country_code != COUNTRY_DEBUG) {
                continue;
            }
            // With a step of 0 the loop below would never advance.
            if (step == 0)
                continue;
            for (LONG fl = row.low + start; fl <= static_cast<LONG>(row.high) + hi_off; fl += step) {
                ULONG f = static_cast<ULONG>(fl);
                if (f < blo || f > bhi)
                    continue;
                if ((row.width == 10 && !allow10) || (row.width == 5 && !allow5))
                    continue;
                if ((f + row.spacing) / 2 > b.max_freq + 10)
                    continue;
                // Keeps the writes inside the list. The whole build ends here, and the channels
                // found so far are kept.
                if (n >= b.capacity)
                    return n;
                // In rows with this bit, 2467 and above need the caller's ext_chan.
                if ((row.passive_mask & WH_PASSIVE_EXT_CHAN) && !b.ext_chan && f >= 2467)
                    continue;
                if ((bd.dom.flags & DOMAIN_NO_AP) && hal->opmode == OPMODE_AP)
                    continue;
                // Three cases need their own bit of the EEPROM word: 4 for a DFS row outside ctl
                // group 0x40, 8 for a non-DFS row inside it and 0x10 for a DFS row inside it. A
                // non-DFS row in another group needs none.
                if (ht40) {
                    bool dfs_row = (row.dfs_mask & bd.dom.dfs_mask) != 0;
                    bool mkk = bd.dom.ctl == 0x40;
                    if (dfs_row && !mkk && !(capw & 4))
                        continue;
                    if (!dfs_row && mkk && !(capw & 8))
                        continue;
                    if (dfs_row && mkk && !(capw & 0x10))
                        continue;
                }
                fill_record(hal, b, mr, bd, row, f, &list[n++]);
            }
        }
    }
    return n;
}

} // namespace

// A built list with what it was built for, put in place as one.
struct wyn_hal_chan_list {
    // Only the first n records are valid. The build caps n at WH_MAX_CHANNELS, and install_locked
    // relies on that when it copies.
    wyn_hal_reg_channel recs[WH_MAX_CHANNELS];
    ULONG n;
    USHORT country, code, dom5, dom2;
    char name[2];
    ULONG dfs_domain;
};

namespace {

// Under the channel-list lock: the list replaces the old one and the current
// channel follows its channel into it (none when the channel left the list).
void install_locked(wyn_hal *hal, const wyn_hal_chan_list &l)
{
    // The current channel is copied out first, because the memcpy below may overwrite the record
    // that curchan points at.
    wyn_hal_channel cur{};
    bool had_cur = hal->curchan != nullptr;
    if (had_cur)
        cur = hal->curchan->chan;
    std::memcpy(hal->chans, l.recs, sizeof(wyn_hal_reg_channel) * l.n);
    hal->nchans = l.n;
    // Cleared before the search, since find_locked tries curchan first and the old pointer may now
    // lead to a different channel. The new nchans must be in place by then too.
    hal->curchan = nullptr;
    if (had_cur)
        hal->curchan = find_locked(hal, &cur);
    // Stored atomically because current_country reads it without the lock.
    std::atomic_ref<USHORT>(hal->current_country).store(l.country);
    hal->reg_code = l.code;
    hal->dom5_code = l.dom5;
    hal->dom2_code = l.dom2;
    hal->country_name[0] = l.name[0];
    hal->country_name[1] = l.name[1];
    hal->dfs_domain = l.dfs_domain;
}

} // namespace

// While the count is above 0, a rebuilt list waits in chan_pending and record pointers keep their
// meaning. Every hold needs a matching wyn_hal_chan_release.
void wyn_hal_chan_hold(wyn_hal *hal)
{
    KIRQL irql;
    KeAcquireSpinLock(&hal->chan_lock, &irql);
    hal->chan_holders++;
    KeReleaseSpinLock(&hal->chan_lock, irql);
}

void wyn_hal_chan_release(wyn_hal *hal)
{
    wyn_hal_chan_list *done = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&hal->chan_lock, &irql);
    if (hal->chan_holders > 0)
        hal->chan_holders--;
    // The last holder to leave installs the waiting list. It is detached under the lock, so this
    // thread alone owns it and can free it after unlocking.
    if (hal->chan_holders == 0 && hal->chan_pending) {
        done = hal->chan_pending;
        hal->chan_pending = nullptr;
        install_locked(hal, *done);
    }
    KeReleaseSpinLock(&hal->chan_lock, irql);
    if (done)
        wyn_hal_free(hal->memhandle, done);
}

// ---- Lookups ----------------------------------------------------------------------------------------
wyn_hal_reg_channel *wyn_hal_checkchannel(wyn_hal *hal, const wyn_hal_channel *chan)
{
    note_lookup_during_build(hal);
    KIRQL irql;
    KeAcquireSpinLock(&hal->chan_lock, &irql);
    wyn_hal_reg_channel *found = find_locked(hal, chan);
    KeReleaseSpinLock(&hal->chan_lock, irql);
    // The pointer outlives the lock, so a caller that goes on using it should hold the list;
    // wyn_hal_lookup_channel gives a copy instead.
    return found;
}

BOOLEAN wyn_hal_lookup_channel(wyn_hal *hal, const wyn_hal_channel *chan, wyn_hal_reg_channel *out)
{
    note_lookup_during_build(hal);
    KIRQL irql;
    KeAcquireSpinLock(&hal->chan_lock, &irql);
    wyn_hal_reg_channel *found = find_locked(hal, chan);
    // Copying under the lock gives the caller a consistent record without a hold. When the channel
    // is absent, out is not written.
    if (found)
        *out = *found;
    KeReleaseSpinLock(&hal->chan_lock, irql);
    return found != nullptr;
}

int wh_channel_is_listed(wyn_hal *hal, const wyn_hal_channel *chan)
{
    wyn_hal_reg_channel rc;
    return wyn_hal_lookup_channel(hal, chan, &rc) ? 1 : 0;
}

// ---- The channel list ---------------------------------------------------------------------------------
// Every per-chain noise floor and its history start at the band's nominal floor.
static void wyn_hal_init_chan_nf(wyn_hal *hal, wyn_hal_reg_channel *r)
{
    SHORT nf = (r->chan.flags & WH_CHAN_2GHZ) ? hal->nf_2g[0] : hal->nf_5g[0];
    for (SHORT &v : r->chain_nf)
        v = nf;
    for (auto &h : r->nf_history)
        for (SHORT &v : h)
            v = nf;
    r->chain_mode_index = 0;
}

int wyn_hal_init_channels(wyn_hal *hal, wyn_hal_chan_entry *chans, ULONG capacity, ULONG *nchans,
                          UCHAR *classes, ULONG class_len, ULONG *nclasses, USHORT country,
                          ULONG mode_select, int outdoor, int ext_chan)
{
    USHORT rd = eeprom_rd(hal);
    // Only the low 14 bits name the country.
    USHORT cc_arg = country & 0x3fff;
    // Failures up to the allocation return 0 and leave the installed list and the caller's arrays
    // as they were.
    if (!wyn_hal_country_allowed(hal, cc_arg) || !wyn_hal_regdomain_valid(rd))
        return 0;

    build b{};
    // The EEPROM's country comes first, then the caller's, then the US if the EEPROM code is 0.
    // Failing all three, the EEPROM's code is used without a country.
    b.country_code = wyn_hal_default_country(hal);
    if (!b.country_code)
        b.country_code = cc_arg;
    if (!b.country_code && rd == 0)
        b.country_code = COUNTRY_US;
    if (b.country_code) {
        b.country = wyn_hal_find_country_by_code(b.country_code);
        if (!b.country)
            return 0;
        b.code = b.country->pair;
        // A US choice on a world code does not use the country's own pair. Code 0x60 gives 0x3a if
        // cap51 has bit 0x40 and 0x10 otherwise; codes 99 to 101 give 0x10 either way.
        if (is_world(rd) && b.country_code == COUNTRY_US)
            b.code = (rd != 99 && rd != 100 && rd != 101 && (cap51(hal) & 0x40)) ? 0x3a : 0x10;
    } else {
        b.code = rd;
    }
    // Both bands must resolve, even if the requested modes use only one.
    if (!wyn_hal_get_domain_for_band(hal, b.code, SEL_5G, &b.d5) || !wyn_hal_get_domain_for_band(hal, b.code, SEL_2G, &b.d2))
        return 0;
    // The last condition does the work: it overwrites b.d5 with the 5 GHz domain of pair 0x3a, and
    // the return is taken only if that fails. The 2 GHz domain and b.code stay as they were.
    if ((b.d5.dom.code == 0x110 || b.d5.dom.code == 0x120) && !is_world(rd) && rd != RD_ETSI_2G &&
        (cap51(hal) & 0x40) && !wyn_hal_get_domain_for_band(hal, 0x3a, SEL_5G, &b.d5))
        return 0;

    ULONGLONG dfs = b.d5.dom.dfs_mask;
    // Several bits may be set, so their order matters: bit 1 wins, then bit 2, then bit 0. A mask
    // of 3 gives 2, a mask of 5 gives 3, and no bit gives 0.
    ULONG dfs_domain = (dfs & 2) ? 2 : (dfs & 4) ? 3 : (dfs & 1) ? 1 : 0;

    b.mode_select = mode_select;
    b.max_freq = 7000;
    if (b.country) {
        b.allowed = wyn_hal_mask_wireless_modes(hal, b.country, &b.d5.dom);
        // For the debug country, HT modes displace all others as soon as one HT mode is allowed.
        if (b.country_code == COUNTRY_DEBUG && (b.allowed & MODES_HT))
            b.mode_select &= MODES_HT;
        if (country == 3)
            b.mode_select &= ~0x19643u;
        // The country's frequency limit applies to indoor use only; otherwise the 7000 set above
        // stands.
        if (!outdoor)
            b.max_freq = b.country->max_freq;
    } else {
        b.allowed = chip_modes(hal);
    }
    b.capacity = capacity < WH_MAX_CHANNELS ? capacity : WH_MAX_CHANNELS;
    b.ext_chan = ext_chan;
    b.classes = classes;
    b.class_len = class_len;
    b.nclasses = nclasses;

    // The list is built aside and replaces the old one under the lock, so a
    // lookup never meets a half-built record; while a reset or calibration
    // holds a record the new list waits for them (wyn_hal_chan_release).
    auto *built = static_cast<wyn_hal_chan_list *>(wyn_hal_malloc(hal->memhandle, sizeof(wyn_hal_chan_list), nullptr));
    if (!built)
        return 0;
    wyn_hal_reg_channel *list = built->recs;
    set_building(hal, 1);
    ULONG n = build_channels(hal, b, list);
    for (ULONG i = 0; i < n; i++) {
        wyn_hal_init_chan_nf(hal, &list[i]);
        list[i].state[0] = list[i].state[1] = 0;
    }
    // Sorting comes before the copy to chans, so that entry i and record i are the same channel;
    // the power limits below are copied back by that index.
    sort_channels(list, n);
    for (ULONG i = 0; i < n && chans; i++) {
        wyn_hal_chan_entry &e = chans[i];
        std::memset(&e, 0, sizeof e);
        e.freq = list[i].chan.freq;
        e.flags = list[i].chan.flags;
        e.priv_flags = list[i].chan.priv_flags;
        e.max_reg_power = list[i].max_reg_power;
        e.reg_class = list[i].reg_class;
    }
    // The callback works on the caller's array, so without chans the records keep power limits of
    // 0.
    if (chans && hal->ops.wh_rf_chan_power_cb) {
        hal->ops.wh_rf_chan_power_cb(hal, chans, n);
        for (ULONG i = 0; i < n; i++) {
            list[i].max_tx_power = chans[i].max_tx_power;
            list[i].min_tx_power = chans[i].min_tx_power;
        }
    }
    built->n = n;
    built->country = b.country_code;
    built->code = b.code;
    built->dom5 = b.d5.dom.code;
    built->dom2 = b.d2.dom.code;
    built->name[0] = b.country ? b.country->name[0] : 0;
    built->name[1] = b.country ? b.country->name[1] : 0;
    built->dfs_domain = dfs_domain;

    // After an install the records have been copied, so the built list itself is freed. If holders
    // make it wait, hal owns it until the release, and the older waiting list, if there was one,
    // is freed instead.
    wyn_hal_chan_list *drop = built;
    KIRQL irql;
    KeAcquireSpinLock(&hal->chan_lock, &irql);
    if (hal->chan_holders == 0) {
        install_locked(hal, *built);
    } else {
        // A later rebuild supersedes one still waiting.
        drop = hal->chan_pending;
        hal->chan_pending = built;
    }
    KeReleaseSpinLock(&hal->chan_lock, irql);
    set_building(hal, 0);
    if (drop)
        wyn_hal_free(hal->memhandle, drop);
    if (nchans)
        *nchans = n;
    // An empty result still replaces the old list, although the call returns 0.
    return n > 0 ? 1 : 0;
}

// ---- Regulatory queries -------------------------------------------------------------------------------
BOOLEAN wyn_hal_is_public_safety(wyn_hal *hal)
{
    // True for code 18 or EEPROM country 842. With the open codes 0 and 511, the country in use
    // decides.
    USHORT rd = eeprom_rd(hal);
    if (rd == 18 || rd == (RD_COUNTRY | 842))
        return TRUE;
    return (rd == 0 || rd == COUNTRY_DEBUG) && current_country(hal) == 842;
}

void wyn_hal_get_regdomain_info(wyn_hal *hal, wyn_hal_regdomain_info *info)
{
    USHORT rd = eeprom_rd(hal);
    KIRQL irql;
    // The lock makes the country, domains and name come from one and the same installed list.
    KeAcquireSpinLock(&hal->chan_lock, &irql);
    info->country = hal->current_country;
    info->dom5 = hal->dom5_code;
    info->dom2 = hal->dom2_code;
    info->name[0] = hal->country_name[0];
    info->name[1] = hal->country_name[1];
    KeReleaseSpinLock(&hal->chan_lock, irql);
    info->eeprom_rd = hal->caps.regdomain;
    info->world = !country_coded(rd) && (is_world(rd) || rd == RD_ETSI_2G) ? 1 : 0;
}

// Turns a country code into its pair, or 0 if the country is unknown; other codes come back
// unchanged.
USHORT wyn_hal_regdomain_from_code(wyn_hal *, USHORT code)
{
    if (!country_coded(code))
        return code;
    const wyn_hal_country *c = wyn_hal_find_country_by_code(code & 0x7fff);
    return c ? c->pair : 0;
}

UCHAR wyn_hal_get_antenna_gain(wyn_hal *hal, const wyn_hal_channel *chan)
{
    wyn_hal_reg_channel rc;
    // An unlisted channel gives 0, which looks the same as a gain of 0.
    return wyn_hal_lookup_channel(hal, chan, &rc) ? rc.antenna_gain : 0;
}

ULONG wyn_hal_get_antenna_reduction(wyn_hal *hal, const wyn_hal_channel *chan, ULONG power)
{
    wyn_hal_reg_channel rc;
    if (!wyn_hal_lookup_channel(hal, chan, &rc))
        return 0;
    // Takes twice the gain off the power and stops at 0 instead of wrapping: with a gain of 6, a
    // power of 40 gives 28 and a power of 10 gives 0.
    ULONG twice = 2u * rc.antenna_gain;
    return power > twice ? power - twice : 0;
}

ULONG wyn_hal_get_ctl(wyn_hal *hal, const wyn_hal_channel *chan)
{
    USHORT rd = eeprom_rd(hal);
    ULONG f = chan->flags;
    bool two = (f & WH_CHAN_2GHZ) != 0;
    // With no country on a world code or 409, the group follows from the channel flags alone and
    // no list lookup is made. The order of tests settles channels with several flags, CCK first.
    if (current_country(hal) == 0 && (is_world(rd) || rd == RD_ETSI_2G)) {
        if (two && (f & WH_CHAN_CCK))
            return 0xf1;
        if (two && (f & WH_CHAN_TURBO))
            return 0xf4;
        if (two && (f & (WH_CHAN_OFDM | WH_CHAN_HT20 | WH_CHAN_HT40PLUS | WH_CHAN_HT40MINUS)))
            return 0xf2;
        if ((f & WH_CHAN_5GHZ) && (f & WH_CHAN_TURBO))
            return 0xf3;
        return 0xf0;
    }
    wyn_hal_reg_channel rc;
    // 0xff tells the caller that the channel is not in the list.
    if (!wyn_hal_lookup_channel(hal, chan, &rc))
        return 0xff;
    ULONG ctl = rc.ctl_group;
    // For the flag combinations tested here, a group ending in 1 becomes one ending in 2 and the
    // upper bits stay: 0x11 turns into 0x12.
    bool ofdm2 = (f & 0xd0) == 0xc0 || (f & 0x10080) == 0x10080 || (f & 0x20080) == 0x20080 ||
                 (f & 0x40080) == 0x40080;
    if (ofdm2 && (ctl & 0xf) == 1)
        ctl = (ctl & ~0xfu) | 2;
    return ctl;
}

ULONG wyn_hal_get_wireless_modes(wyn_hal *hal, USHORT country)
{
    // The answer is worked out for the given country and does not touch the installed list; an
    // unknown country gives 0.
    const wyn_hal_country *c = wyn_hal_find_country_by_code(country);
    band_domain d5;
    if (!c || !wyn_hal_get_domain_for_band(hal, c->pair, SEL_5G, &d5))
        return 0;
    return wyn_hal_mask_wireless_modes(hal, c, &d5.dom);
}

int wh_set_regdomain(wyn_hal *hal, USHORT domain, ULONG *status)
{
    // The domain can be set only while it is still 0. Success does not rebuild the channel list,
    // which follows the new domain at the next wyn_hal_init_channels.
    if (hal->caps.regdomain != 0) {
        if (status)
            *status = WH_STATUS_NO_POWER;
        return 0;
    }
    hal->caps.regdomain = domain;
    return 1;
}
