// The scan table's stand-in (see scan_table_stand_in.h): include in exactly
// one unit of a program, which then links it in place of the least form.
#pragma once
#include "tools/wyn-sim/scan_table_stand_in.h"

ieee80211_scan_entry *ieee80211_scan_table_update(ieee80211vap *vap, const UCHAR *frame, ULONG len, ULONG subtype,
                                                  ULONG)
{
    using namespace wyn_scan_stand_in;
    if (!vap)
        return nullptr;
    std::lock_guard<std::mutex> g(lock());
    std::unique_ptr<ring> &r = rings()[vap];
    if (!r)
        r = std::make_unique<ring>();
    slot &s = r->slots[r->next % kRing];
    if (!fill(vap, frame, len, subtype, &s))
        return nullptr;
    ++r->next;
    return &s.entry;
}
