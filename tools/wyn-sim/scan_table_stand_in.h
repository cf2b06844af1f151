// The vap's scan table is still a least form that keeps nothing, so no
// beacon or probe response reaches a station's beacon handling and no join
// can complete. Until the table lands, the runner's MLME section and the
// end-to-end join tests link this stand-in in its place (include this header
// in exactly one unit of a program): each frame heard is parsed by the
// driver's own beacon parser into an entry that keeps a copy of the frame.
// Entries go round a small ring per vap, so one stays valid while the
// receive path that asked for it runs. The table itself is in
// scan_table_stand_in_define.h, for the one unit; the entry builder is here.
#pragma once
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include "umac/ieee80211_beacon_parse.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_vap.h"

namespace wyn_scan_stand_in {

constexpr ULONG kHdr = 24;
constexpr size_t kRing = 8;

struct slot {
    std::vector<UCHAR> frame;
    ieee80211_scan_entry entry{};
};
struct ring {
    slot slots[kRing];
    size_t next = 0;
};

inline std::mutex &lock()
{
    static std::mutex m;
    return m;
}
inline std::map<const ieee80211vap *, std::unique_ptr<ring>> &rings()
{
    static std::map<const ieee80211vap *, std::unique_ptr<ring>> r;
    return r;
}

// The element's place in the copy, or null.
inline const UCHAR *moved(const UCHAR *p, const UCHAR *from, const UCHAR *to)
{
    return p ? to + (p - from) : nullptr;
}

// The entry of a beacon or probe response (whole frame, subtype) as the
// table keeps it, in out; false when the driver's parser refuses it.
inline bool fill(ieee80211vap *vap, const UCHAR *frame, ULONG len, ULONG subtype, slot *out)
{
    if (!vap || !frame || len < kHdr)
        return false;
    scan_entry_parameters p{};
    if (ieee80211_parse_beacon(vap, frame + kHdr, frame, len - kHdr, subtype, &p) != 0)
        return false;
    out->frame.assign(frame, frame + len);
    const UCHAR *to = out->frame.data();
    ieee80211_scan_entry &se = out->entry;
    se = ieee80211_scan_entry{};
    std::memcpy(se.se_macaddr, frame + 10, 6);
    std::memcpy(se.se_bssid, frame + 16, 6);
    se.se_capinfo = p.capability_information;
    se.se_intval = p.beacon_interval;
    se.se_erp = p.erp;
    const ieee80211_beacon_ie_list &l = p.ie_list;
    if (l.ssid) {
        se.se_ssid = moved(l.ssid, frame, to) + 2;
        se.se_ssid_len = l.ssid[1];
    }
    ULONGLONG tsf = 0;
    for (int i = 7; i >= 0; --i)
        tsf = tsf << 8 | frame[kHdr + i];
    se.se_tsf = tsf;
    // The channel record of the phy mode the BSS speaks, as the table keeps it.
    se.se_chan = p.channel;
    if (p.channel && p.channel != ieee80211_chan_anyc())
        if (ieee80211_channel *c = ieee80211_find_dot11_channel(vap->vap_ic, wlan_channel_ieee(p.channel), p.phymode))
            se.se_chan = c;
    se.se_rates = moved(l.rates, frame, to);
    se.se_xrates = moved(l.xrates, frame, to);
    // The parse keeps HT elements by their bodies; the entry by the element.
    se.se_htcap = l.htcap ? moved(l.htcap, frame, to) - 2 : nullptr;
    se.se_htinfo = l.htinfo ? moved(l.htinfo, frame, to) - 2 : nullptr;
    se.se_rsn = moved(l.rsn, frame, to);
    se.se_wpa = moved(l.wpa, frame, to);
    se.se_wapi = moved(l.wapi, frame, to);
    se.se_wmeinfo = moved(l.wmeinfo, frame, to);
    se.se_wmeparam = moved(l.wmeparam, frame, to);
    se.se_country = moved(l.country, frame, to);
    se.se_wyn_ext = moved(l.wyn_ext, frame, to);
    se.se_tim = moved(l.tim, frame, to);
    se.se_csa = moved(l.csa, frame, to);
    se.se_xcsa = moved(l.xcsa, frame, to);
    se.se_quiet = moved(l.quiet, frame, to);
    se.se_phymode = p.phymode;
    return true;
}

} // namespace wyn_scan_stand_in
