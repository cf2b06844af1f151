// The AMP port's preferred channel list.
#include "os/win_nwf/btamp/Amp_chanlist.h"
#include <algorithm>
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/btamp/Amp_port.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_country.h"
#include "umac/ieee80211_var.h"
#include "umac/pal/pal.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

constexpr USHORT FREQ_24_MAX = 2484;
// Upper bound for the 2.4 GHz channels used when no country is known; a frequency equal to 2462
// still passes, since both tests use a strict greater-than.
constexpr USHORT FREQ_RESTRICTED_24_MAX = 2462;
constexpr ULONG LENGTH_BYTE_MAX = 255;

bool is_24ghz(USHORT freq) { return freq <= FREQ_24_MAX; }

// Domain 0x40 splits the band: the channel at 2484 gets class 31, while its other 2.4 GHz channels
// fall through to the default class 30.
UCHAR class_of_24ghz(UCHAR domain, USHORT freq)
{
    if (domain == 0x40 && freq == FREQ_24_MAX)
        return 31;
    return Amp11Default24GhzClass(domain);
}

// Starts at byte 1 because byte 0 is kept for the length, which is written last. Exactly three
// bytes are copied with no terminator, so country must have three readable bytes.
void write_country(UCHAR *buffer, const char *country)
{
    std::memcpy(buffer + 1, country ? country : "XXX", 3);
}

} // namespace

// A domain not listed yields 0, which the list writers take as "no class": no class triplet is
// written for it.
UCHAR Amp11Default24GhzClass(UCHAR domain)
{
    switch (domain) {
    case 0x10: return 12;
    case 0x30: return 4;
    case 0x40: return 30;
    case AMP11_DOMAIN_NONE: return AMP11_CLASS_NO_COUNTRY;
    default: return 0;
    }
}

// Tries the domain's classes in table order, each table ending in 0, and returns the first class
// whose channel set holds the channel. A channel found in several classes therefore gets the
// earliest one. The result is 0 for an unknown domain or an unlisted channel.
UCHAR Amp11RegulatoryClassOf5GhzChannel(UCHAR domain, UCHAR channel)
{
    static const UCHAR us[] = {1, 2, 3, 4, 5, 0};
    static const UCHAR eu[] = {1, 2, 3, 0};
    static const UCHAR jp[] = {1, 32, 34, 0};
    const UCHAR *classes = nullptr;
    switch (domain) {
    case 0x10: classes = us; break;
    case 0x30: classes = eu; break;
    case 0x40: classes = jp; break;
    default: return 0;
    }
    for (; *classes; ++classes) {
        UCHAR set[13];
        const int n = pal_class_channels(domain, *classes, set);
        for (int i = 0; i < n; ++i)
            if (set[i] == channel)
                return *classes;
    }
    return 0;
}

// The list is packed from the front and channel 0 marks a free entry, so one pass finds either a
// duplicate or the first free slot. False means a duplicate, a full list or channel 0. The usage
// field is not set here, so the caller must pass a list that was zeroed first.
bool Amp11AddCandidate(AMP11_CANDIDATE list[AMP11_MAX_CANDIDATES], USHORT freq, UCHAR channel, UCHAR rclass)
{
    for (ULONG i = 0; i < AMP11_MAX_CANDIDATES; ++i) {
        if (list[i].channel == channel)
            return false;
        if (list[i].channel == 0) {
            list[i].freq = freq;
            list[i].channel = channel;
            list[i].rclass = rclass;
            return true;
        }
    }
    return false;
}

// Filters the device's channels into a freshly zeroed list and returns how many were added.
// Channel numbers are unique in the result: of two entries with the same number, the first
// accepted one stays and the later one adds 0 to the count.
ULONG Amp11CandidatesFromChannels(const AMP11_DEVICE_CHANNEL *chans, ULONG count, bool restricted, UCHAR domain24,
                                  UCHAR domain5, AMP11_CANDIDATE list[AMP11_MAX_CANDIDATES])
{
    std::memset(list, 0, sizeof(AMP11_CANDIDATE) * AMP11_MAX_CANDIDATES);
    ULONG n = 0;
    for (ULONG i = 0; i < count && n < AMP11_MAX_CANDIDATES; ++i) {
        const AMP11_DEVICE_CHANNEL &c = chans[i];
        if (c.channel == 0)
            continue;
        UCHAR rclass;
        if (is_24ghz(c.freq)) {
            // The restricted list ignores both the allowed flag and the channel's own class: 2.4
            // GHz channels up to 2462 go in under the no-country class, and 5 GHz channels are
            // dropped.
            if (restricted) {
                if (c.freq > FREQ_RESTRICTED_24_MAX)
                    continue;
                rclass = AMP11_CLASS_NO_COUNTRY;
            } else {
                // A class supplied with the channel wins; the domain's default is used only when
                // that is 0.
                rclass = c.rclass ? c.rclass : class_of_24ghz(domain24, c.freq);
                if (!c.allowed)
                    continue;
            }
        } else {
            if (restricted)
                continue;
            rclass = Amp11RegulatoryClassOf5GhzChannel(domain5, c.channel);
            // Unlike at 2.4 GHz, a 5 GHz channel without a class is left out altogether.
            if (!rclass || !c.allowed)
                continue;
        }
        n += Amp11AddCandidate(list, c.freq, c.channel, rclass);
    }
    return n;
}

// Sorts by channel first so that the numbers below 15 form a prefix, then sorts each band by
// usage, least used first. Channels 36, 6, 1, 11 with usages 0, 2, 2, 0 become 11, 1, 6 and then
// 36, and the result is 3, the index where the 5 GHz part starts.
ULONG Amp11SortCandidates(AMP11_CANDIDATE list[AMP11_MAX_CANDIDATES])
{
    // Free entries never sort in among the used ones.
    ULONG used = 0;
    while (used < AMP11_MAX_CANDIDATES && list[used].channel)
        ++used;
    std::sort(list, list + used,
              [](const AMP11_CANDIDATE &a, const AMP11_CANDIDATE &b) { return a.channel < b.channel; });
    ULONG n24 = 0;
    while (n24 < used && list[n24].channel < 15)
        ++n24;
    auto byUsage = [](const AMP11_CANDIDATE &a, const AMP11_CANDIDATE &b) {
        // Equal usage falls back to channel order; the triplet writer needs this, as it merges
        // only neighbours that follow each other in the class's set.
        return a.usage != b.usage ? a.usage < b.usage : a.channel < b.channel;
    };
    std::sort(list, list + n24, byUsage);
    std::sort(list + n24, list + used, byUsage);
    return n24;
}

// Writes one triplet of first channel, run length and 0, and returns the run length so the caller
// can skip the merged candidates. If the class's set runs 36, 40, 44, 48, then candidates 36, 40,
// 48 of equal usage give a run of 2 from 36, and 48 starts its own triplet.
ULONG Amp11WriteChannelTriplet(const AMP11_CANDIDATE *list, ULONG i, ULONG end, UCHAR domain, UCHAR openClass,
                               UCHAR out[3])
{
    UCHAR set[13];
    const int setLen = openClass ? pal_class_channels(domain, openClass, set) : 0;
    ULONG count = 1;
    while (i + count < end) {
        const AMP11_CANDIDATE &prev = list[i + count - 1];
        const AMP11_CANDIDATE &next = list[i + count];
        int j = -1;
        // Stopping at index 11 keeps the later read of set[j + 1] inside the 13-byte array. With
        // no open class the set is empty, j stays -1 and the run is a single channel.
        for (int k = 0; k < setLen && k <= 11; ++k)
            if (set[k] == prev.channel)
                j = k;
        // A difference in usage ends the run too, so that the order by usage survives the merging.
        if (j < 0 || j + 1 >= setLen || next.usage != list[i].usage || next.channel != set[j + 1] ||
            next.rclass != openClass || next.rclass == 0)
            break;
        ++count;
    }
    out[0] = list[i].channel;
    out[1] = static_cast<UCHAR>(count);
    out[2] = 0;
    return count;
}

// Expects the list as Amp11SortCandidates leaves it, with n24 its return value. When the buffer is
// too small, nothing is written to it and *length receives the size needed.
NDIS_STATUS Amp11WriteChannelList(const AMP11_CANDIDATE list[AMP11_MAX_CANDIDATES], ULONG n24, const char *country,
                                  UCHAR domain24, UCHAR domain5, UCHAR *buffer, ULONG *length)
{
    ULONG used = 0;
    while (used < AMP11_MAX_CANDIDATES && list[used].channel)
        ++used;
    n24 = std::min(n24, used);
    ULONG classes = 0;
    // Counts a class each time it changes along the list, the same rule by which write_part opens
    // one; the two must stay in step, or the size computed below no longer fits what is written.
    auto count_classes = [&](ULONG from, ULONG to) {
        UCHAR open = 0;
        for (ULONG i = from; i < to; ++i)
            if (list[i].rclass && list[i].rclass != open) {
                open = list[i].rclass;
                ++classes;
            }
    };
    count_classes(n24, used);
    if (country)
        count_classes(0, n24);
    else if (n24)
        ++classes;
    // Allows a triplet for every candidate, as if none merged. Three channels of one class need 3
    // * (3 + 1) + 7 = 19 bytes, though if they merge into one run only 4 + 3 + 3 = 10 are filled.
    const ULONG needed = 3 * (used + classes) + 7;
    if (*length < needed) {
        *length = needed;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    std::memset(buffer, 0, needed);
    write_country(buffer, country);
    ULONG len = 4;
    bool full = false;
    auto write_part = [&](ULONG from, ULONG to, UCHAR domain) {
        UCHAR open = 0;
        for (ULONG i = from; i < to && !full;) {
            const UCHAR rclass = list[i].rclass;
            const bool opens = rclass && rclass != open;
            // The length byte holds 255 at most: what would carry it past
            // that is left out rather than wrapping it.
            if (len + (opens ? 6 : 3) > LENGTH_BYTE_MAX) {
                // The flag outlives this part: once the 5 GHz part hits the limit, the 2.4 GHz
                // part writes nothing either.
                full = true;
                break;
            }
            if (opens) {
                buffer[len] = AMP11_REG_EXTENSION_ID;
                buffer[len + 1] = rclass;
                buffer[len + 2] = 0;
                len += 3;
                open = rclass;
            }
            i += Amp11WriteChannelTriplet(list, i, to, domain, open, buffer + len);
            len += 3;
        }
    };
    // The 5 GHz channels come first, ahead of the 2.4 GHz ones. Each part starts with no open
    // class, so its first classed candidate writes a class triplet.
    write_part(n24, used, domain5);
    write_part(0, n24, country ? domain24 : AMP11_DOMAIN_NONE);
    // The first byte holds the bytes really filled, itself included, whereas *length reports the
    // worst-case size; the zeroed tail makes up the difference.
    buffer[0] = static_cast<UCHAR>(len);
    *length = needed;
    return NDIS_STATUS_SUCCESS;
}

// Describes a single channel in the layout of the full list. *length is set to the fixed size even
// when no class triplet is written and the first byte is only 7.
NDIS_STATUS Amp11WriteShortChannelList(const char *country, UCHAR domain24, UCHAR domain5, USHORT freq,
                                       UCHAR channel, UCHAR *buffer, ULONG *length)
{
    UCHAR rclass = 0;
    if (!country) {
        // Without a country a channel above 2462 cannot be named, so the answer is an empty list:
        // one length byte that counts only itself.
        if (freq > FREQ_RESTRICTED_24_MAX) {
            if (*length < 1) {
                *length = 1;
                return NDIS_STATUS_BUFFER_OVERFLOW;
            }
            buffer[0] = 1;
            *length = 1;
            return NDIS_STATUS_SUCCESS;
        }
        rclass = AMP11_CLASS_NO_COUNTRY;
    } else if (is_24ghz(freq)) {
        rclass = class_of_24ghz(domain24, freq);
    } else {
        rclass = Amp11RegulatoryClassOf5GhzChannel(domain5, channel);
    }
    if (*length < AMP11_SHORT_LIST_SIZE) {
        *length = AMP11_SHORT_LIST_SIZE;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    std::memset(buffer, 0, AMP11_SHORT_LIST_SIZE);
    write_country(buffer, country);
    ULONG len = 4;
    if (rclass) {
        buffer[len] = AMP11_REG_EXTENSION_ID;
        buffer[len + 1] = rclass;
        // The triplet's third byte is already 0 from the memset.
        len += 3;
    }
    buffer[len] = channel;
    buffer[len + 1] = 1;
    len += 3;
    buffer[0] = static_cast<UCHAR>(len);
    *length = AMP11_SHORT_LIST_SIZE;
    return NDIS_STATUS_SUCCESS;
}

// ---- The port's queries ---------------------------------------------------------------------------

namespace {

struct UsageWalk {
    AMP11_CANDIDATE *list;
};

// Adds one to the usage of the candidate on the scan entry's channel. Entries with no channel, or
// with one that is not in the list, change nothing.
int count_entry(PVOID arg, ieee80211_scan_entry *se)
{
    auto *w = static_cast<UsageWalk *>(arg);
    const ieee80211_channel *c = wlan_scan_entry_channel(se);
    if (!c)
        return 0;
    for (ULONG i = 0; i < AMP11_MAX_CANDIDATES && w->list[i].channel; ++i)
        if (w->list[i].channel == c->chan_ieee) {
            ++w->list[i].usage;
            break;
        }
    return 0;
}

// Only station vaps contribute their scan tables; the counts of several stations add up in the
// same list.
void count_station_vap(PVOID arg, ieee80211vap *vap)
{
    if (ieee80211vap_get_opmode(vap) == IEEE80211_M_STA)
        wlan_scan_table_iterate(vap, count_entry, arg);
}

void count_active(PVOID arg, ieee80211vap *vap)
{
    if (ieee80211_vap_active_test(vap))
        ++*static_cast<ULONG *>(arg);
}

// The device's country, or false when it has none.
bool device_country(ieee80211com *ic, char country[3])
{
    wlan_get_country_code(ic, country);
    // The code counts as missing only when both of its first two letters are zero.
    return country[0] != 0 || country[1] != 0;
}

} // namespace

ULONG Amp11CountActiveVaps(ieee80211com *ic)
{
    ULONG n = 0;
    wlan_iterate_vap_list(ic, count_active, &n);
    return n;
}

// Gathers the channels, filters them and then counts usage, but leaves the list unsorted. Without
// a vap, a device or memory it returns 0 and the list is all zeros, which later steps read as
// empty.
ULONG Amp11BuildCandidateList(MP_PORT *port, bool restricted, AMP11_CANDIDATE list[AMP11_MAX_CANDIDATES])
{
    ieee80211vap *vap = port->Vap;
    ieee80211com *ic = port->Ic;
    std::memset(list, 0, sizeof(AMP11_CANDIDATE) * AMP11_MAX_CANDIDATES);
    if (!vap || !ic)
        return 0;
    char country[3];
    const bool hasCountry = device_country(ic, country);
    const UCHAR domain24 = hasCountry ? wlan_get_regdomain_code(ic, country, 1) : AMP11_DOMAIN_NONE;
    const UCHAR domain5 = hasCountry ? wlan_get_regdomain_code(ic, country, 0) : AMP11_DOMAIN_NONE;
    auto *chans = static_cast<ieee80211_channel *>(OS_MEM_ALLOC(ic->ic_osdev, IEEE80211_CHAN_MAX * sizeof(ieee80211_channel), 0));
    auto *dev = static_cast<AMP11_DEVICE_CHANNEL *>(OS_MEM_ALLOC(ic->ic_osdev, IEEE80211_CHAN_MAX * sizeof(AMP11_DEVICE_CHANNEL), 0));
    ULONG n = 0;
    if (chans && dev) {
        ULONG count = 0;
        wlan_get_chanlist(vap, chans, &count);
        for (ULONG i = 0; i < count; ++i) {
            dev[i].freq = chans[i].chan_freq;
            dev[i].channel = chans[i].chan_ieee;
            dev[i].rclass = chans[i].chan_extra[2];
            // With no country there is no rule to ask, so every channel counts as allowed.
            dev[i].allowed = !hasCountry || wlan_country_allows_channel(ic, &chans[i]);
        }
        n = Amp11CandidatesFromChannels(dev, count, restricted, domain24, domain5, list);
        UsageWalk w{list};
        // Must follow the filtering, because usage is counted only on channels already in the
        // list.
        wlan_iterate_vap_list(ic, count_station_vap, &w);
    }
    if (chans)
        OS_MEM_FREE(chans);
    if (dev)
        OS_MEM_FREE(dev);
    return n;
}

// Answers with the full ranked list while the port is free to choose a channel, and with a single
// channel otherwise. On overflow *length tells the caller the size to come back with.
NDIS_STATUS Amp11QueryChannelList(MP_PORT *port, UCHAR *buffer, ULONG *length)
{
    ieee80211com *ic = port->Ic;
    ieee80211vap *vap = port->Vap;
    if (!ic || !vap)
        return STATUS_INVALID_DEVICE_STATE;
    char country[3];
    const bool hasCountry = device_country(ic, country);
    const UCHAR domain24 = hasCountry ? wlan_get_regdomain_code(ic, country, 1) : AMP11_DOMAIN_NONE;
    const UCHAR domain5 = hasCountry ? wlan_get_regdomain_code(ic, country, 0) : AMP11_DOMAIN_NONE;
    // A started AMP port or any active vap on the device limits the answer to the desired channel.
    // The cast requires that the port really is an AmpPort.
    const bool restricted = Port11AtomicGetState(&reinterpret_cast<AmpPort *>(port)->AmpState) ==
                                AMP_STATE_STARTED ||
                            Amp11CountActiveVaps(ic) != 0;
    if (restricted) {
        const ieee80211_channel *c = wlan_get_desired_channel(vap, TRUE);
        // The "any" channel names no real one, so it is refused just like a missing channel.
        if (!c || c == ieee80211_chan_anyc())
            return STATUS_INVALID_DEVICE_STATE;
        return Amp11WriteShortChannelList(hasCountry ? country : nullptr, domain24, domain5, c->chan_freq,
                                          c->chan_ieee, buffer, length);
    }
    AMP11_CANDIDATE list[AMP11_MAX_CANDIDATES];
    // The returned count can be ignored, since the first entry with channel 0 ends the list for
    // the sorter and the writer.
    Amp11BuildCandidateList(port, false, list);
    const ULONG n24 = Amp11SortCandidates(list);
    return Amp11WriteChannelList(list, n24, hasCountry ? country : nullptr, domain24, domain5, buffer, length);
}

// The buffer serves both ways: the caller puts the three country bytes in front, and the 2.4 GHz
// and 5 GHz domain codes are written to bytes 3 and 4. No length is passed, so the caller must
// provide at least five bytes.
NDIS_STATUS Amp11QueryRegulatoryInfo(MP_PORT *port, UCHAR *buffer)
{
    char country[3];
    std::memcpy(country, buffer, 3);
    ieee80211com *ic = port->Ic;
    buffer[3] = ic ? wlan_get_regdomain_code(ic, country, 1) : AMP11_DOMAIN_NONE;
    buffer[4] = ic ? wlan_get_regdomain_code(ic, country, 0) : AMP11_DOMAIN_NONE;
    return NDIS_STATUS_SUCCESS;
}
