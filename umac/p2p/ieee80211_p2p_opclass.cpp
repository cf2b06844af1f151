// Operating classes and channel lists of Wi-Fi Direct.
#include "umac/p2p/ieee80211_p2p_opclass.h"
#include <cstring>
#include <initializer_list>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_country.h"
#include "umac/p2p/ieee80211_p2p_prot.h"

void wlan_p2p_country_string(ieee80211com *ic, UCHAR out[3])
{
    // Zeroed first, so a call that fills in nothing reads as a device without a country.
    char cc[3] = {};
    wlan_get_country_code(ic, cc);
    // One missing letter replaces both: 'U' followed by 0 gives "XX", not "UX".
    const bool none = cc[0] == 0 || cc[1] == 0;
    out[0] = static_cast<UCHAR>(none ? 'X' : cc[0]);
    out[1] = static_cast<UCHAR>(none ? 'X' : cc[1]);
    out[2] = 0x04;
}

// Each range also checks the channel raster, so a frequency between two channels gets no class:
// 2437 gives class 81 and channel (2437 - 2407) / 5 = 6, while 2440 gives -1. *chan is written
// only on a match; on -1 it keeps the caller's value.
int wlan_p2p_freq_to_opclass(ULONG f, UCHAR *chan)
{
    auto out = [chan](int cls, ULONG ch) {
        *chan = static_cast<UCHAR>(ch);
        return cls;
    };
    if (f >= 2412 && f <= 2472 && (f - 2412) % 5 == 0)
        return out(81, (f - 2407) / 5);
    if (f == 2484)
        return out(82, 14);
    if (f >= 5180 && f <= 5240 && (f - 5180) % 20 == 0)
        return out(115, (f - 5000) / 5);
    if (f >= 5260 && f <= 5320 && (f - 5260) % 20 == 0)
        return out(118, (f - 5000) / 5);
    if (f >= 5500 && f <= 5700 && (f - 5500) % 20 == 0)
        return out(121, (f - 5000) / 5);
    if (f >= 5745 && f <= 5805 && (f - 5745) % 20 == 0)
        return out(124, (f - 5000) / 5);
    if (f >= 5040 && f <= 5080 && (f - 5040) % 20 == 0)
        return out(112, (f - 5000) / 5);
    return -1;
}

// Accepts the HT40 classes as well as the 20 MHz ones, so it takes more classes than
// wlan_p2p_freq_to_opclass returns for these bands. The number in an HT40 pair is the primary
// channel's, hence the same formula: class 116 with channel 44 gives 5220.
int wlan_p2p_opclass_to_freq(UCHAR op_class, UCHAR chan)
{
    if ((op_class == 81 || op_class == 83 || op_class == 84) && chan >= 1 && chan <= 13)
        return 2407 + 5 * chan;
    if (op_class == 82 && chan == 14)
        return 2484;
    if (op_class >= 115 && op_class <= 120 && chan >= 36 && chan <= 64)
        return 5000 + 5 * chan;
    if (op_class >= 124 && op_class <= 127 && chan >= 149 && chan <= 161)
        return 5000 + 5 * chan;
    return -1;
}

int wlan_p2p_opclass_freq(const UCHAR country[3], UCHAR op_class, UCHAR chan)
{
    // The same class number means different things in the two tables, so the third octet must be
    // tested first. The regional table below merges several regions and does not look at the two
    // country letters: with another third octet, class 4 and channel 6 give 2437, but class 81
    // gives -1.
    if (country[2] == 0x04)
        return wlan_p2p_opclass_to_freq(op_class, chan);
    switch (op_class) {
    case 1:
        return chan >= 36 && chan <= 48 ? 5000 + 5 * chan : -1;
    case 3:
    case 5:
        return chan >= 149 && chan <= 161 ? 5000 + 5 * chan : -1;
    case 4:
    case 12:
    case 30:
        return chan >= 1 && chan <= 13 ? 2407 + 5 * chan : -1;
    case 31:
        return chan == 14 ? 2484 : -1;
    default:
        return -1;
    }
}

int wlan_p2p_chan_to_opclass(const ieee80211_channel *c, UCHAR *chan)
{
    const ULONG fl = c->chan_flags;
    // Without an HT40 flag the frequency alone decides the class. With one, the class also says on
    // which side the secondary channel lies, which the frequency cannot tell.
    if (!(fl & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)))
        return wlan_p2p_freq_to_opclass(c->chan_freq, chan);
    const UCHAR n = c->chan_ieee;
    auto in = [n](std::initializer_list<UCHAR> l) {
        for (UCHAR x : l)
            if (x == n)
                return true;
        return false;
    };
    int cls = -1;
    if (fl & IEEE80211_CHAN_5GHZ) {
        if (fl & IEEE80211_CHAN_HT40PLUS) {
            // HT40PLUS puts the secondary channel above, so only the lower channel of each 40 MHz
            // pair is listed: 36 (with 40) is class 116. The HT40MINUS lists below hold the upper
            // ones: 40 (with 36) is class 117.
            cls = in({36, 44}) ? 116 : in({52, 60}) ? 119 : in({100, 108, 116, 124, 132}) ? 122
                : in({149, 157}) ? 126 : -1;
        } else {
            cls = in({40, 48}) ? 117 : in({56, 64}) ? 120 : in({104, 112, 120, 128, 136}) ? 123
                : in({153, 161}) ? 127 : -1;
        }
    } else if (fl & IEEE80211_CHAN_2GHZ) {
        // The secondary channel lies four numbers away and must stay within 1..13: 9 + 4 = 13 is
        // the last for PLUS, 5 - 4 = 1 the first for MINUS.
        if (fl & IEEE80211_CHAN_HT40PLUS)
            cls = n >= 1 && n <= 9 ? 83 : -1;
        else
            cls = n >= 5 && n <= 13 ? 84 : -1;
    }
    if (cls >= 0)
        *chan = n;
    return cls;
}

int wlan_p2p_chan_allowed(const ieee80211_channel *c)
{
    return !wlan_channel_is_dfs(c, TRUE) && !wlan_channel_is_passive(c);
}

int wlan_p2p_chan_list_has(const ieee80211_p2p_chan_list *list, UCHAR op_class, UCHAR chan)
{
    // Both loops are bounded by the array size as well as by the stored count, so a count that is
    // too large cannot lead past the record.
    for (ULONG i = 0; i < list->count && i < IEEE80211_P2P_CHAN_LIST_CLASSES; ++i) {
        const ieee80211_p2p_chan_list_entry &e = list->entry[i];
        if (e.op_class != op_class)
            continue;
        for (UCHAR j = 0; j < e.count && j < IEEE80211_P2P_CHAN_LIST_CHANS; ++j)
            if (e.chans[j] == chan)
                return 1;
    }
    return 0;
}

// Looks only in the 20 MHz class of the frequency: 5180 is searched as class 115, channel 36, and
// a list that has 36 only under class 116 answers 0.
int wlan_p2p_chan_list_has_freq(const ieee80211_p2p_chan_list *list, ULONG freq)
{
    UCHAR chan = 0;
    const int cls = wlan_p2p_freq_to_opclass(freq, &chan);
    return cls >= 0 && wlan_p2p_chan_list_has(list, static_cast<UCHAR>(cls), chan);
}

int wlan_p2p_chan_list_add(ieee80211_p2p_chan_list *list, UCHAR op_class, UCHAR chan)
{
    for (ULONG i = 0; i < list->count && i < IEEE80211_P2P_CHAN_LIST_CLASSES; ++i) {
        ieee80211_p2p_chan_list_entry &e = list->entry[i];
        if (e.op_class != op_class)
            continue;
        // Channels of an entry stay in ascending order without duplicates: adding 8 to {1, 6, 11}
        // stops at index 2 and gives {1, 6, 8, 11}.
        UCHAR at = 0;
        while (at < e.count && e.chans[at] < chan)
            ++at;
        if (at < e.count && e.chans[at] == chan)
            return 1;
        // Tested after the duplicate check, so a channel already present in a full entry still
        // returns 1.
        if (e.count >= IEEE80211_P2P_CHAN_LIST_CHANS)
            return -1;
        std::memmove(&e.chans[at + 1], &e.chans[at], e.count - at);
        e.chans[at] = chan;
        e.count++;
        return 0;
    }
    if (list->count >= IEEE80211_P2P_CHAN_LIST_CLASSES)
        return -1;
    ieee80211_p2p_chan_list_entry &e = list->entry[list->count++];
    std::memset(&e, 0, sizeof e);
    e.op_class = op_class;
    e.chans[0] = chan;
    e.count = 1;
    return 0;
}

void wlan_p2p_chan_list_intersect(const ieee80211_p2p_chan_list *a, const ieee80211_p2p_chan_list *b,
                                  ieee80211_p2p_chan_list *out)
{
    // Built in a local record, so out may be the same list as a or b.
    ieee80211_p2p_chan_list r;
    std::memset(&r, 0, sizeof r);
    for (ULONG i = 0; i < a->count && i < IEEE80211_P2P_CHAN_LIST_CLASSES; ++i) {
        const ieee80211_p2p_chan_list_entry &ea = a->entry[i];
        for (ULONG j = 0; j < b->count && j < IEEE80211_P2P_CHAN_LIST_CLASSES; ++j) {
            const ieee80211_p2p_chan_list_entry &eb = b->entry[j];
            if (eb.op_class != ea.op_class || r.count >= IEEE80211_P2P_CHAN_LIST_CLASSES)
                continue;
            // The slot is claimed only once a common channel is found; otherwise it is cleared and
            // used again. Classes and channels keep the order of a, so the first pair of the
            // result follows a's order.
            ieee80211_p2p_chan_list_entry &e = r.entry[r.count];
            e.op_class = ea.op_class;
            e.count = 0;
            for (UCHAR x = 0; x < ea.count && x < IEEE80211_P2P_CHAN_LIST_CHANS; ++x)
                for (UCHAR y = 0; y < eb.count && y < IEEE80211_P2P_CHAN_LIST_CHANS; ++y)
                    if (ea.chans[x] == eb.chans[y] && e.count < IEEE80211_P2P_CHAN_LIST_CHANS) {
                        e.chans[e.count++] = ea.chans[x];
                        break;
                    }
            if (e.count)
                r.count++;
            else
                std::memset(&e, 0, sizeof e);
        }
    }
    *out = r;
}

int wlan_p2p_chan_list_first(const ieee80211_p2p_chan_list *list, UCHAR *op_class, UCHAR *chan)
{
    if (list->count == 0 || list->entry[0].count == 0)
        return -1;
    *op_class = list->entry[0].op_class;
    *chan = list->entry[0].chans[0];
    return 0;
}

void wlan_p2p_prot_build_chan_list(wlan_p2p_prot *prot)
{
    constexpr ULONG kRoom = 256;
    ieee80211_p2p_chan_list *list = &prot->chan_list;
    std::memset(list, 0, sizeof *list);
    auto **chans = static_cast<ieee80211_channel **>(OS_MEM_ALLOC(prot->os, kRoom * sizeof(ieee80211_channel *), 0));
    // A failed allocation and a failed query both end in -1 and take the fallback, class 81 with
    // channels 1 to 11.
    const int n = chans ? wlan_get_channel_list(prot->ic, 0, chans, kRoom) : -1;
    if (n < 0) {
        for (UCHAR c = 1; c <= 11; ++c)
            wlan_p2p_chan_list_add(list, 81, c);
    } else {
        for (int i = 0; i < n; ++i) {
            UCHAR chan = 0;
            if (!wlan_p2p_chan_allowed(chans[i]))
                continue;
            const int cls = wlan_p2p_chan_to_opclass(chans[i], &chan);
            // The result can be ignored: a device channel listed twice maps to the same pair and
            // is added once.
            if (cls >= 0)
                wlan_p2p_chan_list_add(list, static_cast<UCHAR>(cls), chan);
        }
    }
    if (chans)
        OS_MEM_FREE(chans);
}
