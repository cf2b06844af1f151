// Stand-ins for the scan scheduler until it lands: it queues nothing.
#include "umac/scan/ieee80211_scan.h"

// Answers the scan scheduler's calls without keeping any state: no argument is read or written.
// Requests, removals and priority changes report 0 for success though nothing is queued, so no
// scan starts from here. Attach leaves the caller's scheduler pointer as it was.
int ieee80211_scan_scheduler_attach(ieee80211_scan_scheduler **, ieee80211_scanner *, ieee80211com *, PVOID)
{
    return 0;
}
int ieee80211_scan_scheduler_detach(ieee80211_scan_scheduler **) { return 0; }
// The ULONG behind the last argument is left unwritten, so after the 0 it still holds what the
// caller put there.
int ieee80211_scan_scheduler_add(ieee80211_scan_scheduler *, ieee80211vap *, const ieee80211_scan_params *, USHORT,
                                 ULONG, ULONG *)
{
    return 0;
}
int ieee80211_scan_scheduler_remove(ieee80211_scan_scheduler *, ieee80211vap *, USHORT, ULONG, ULONG) { return 0; }
int ieee80211_scan_scheduler_set_priority(ieee80211_scan_scheduler *, ieee80211vap *, USHORT, ULONG, ULONG)
{
    return 0;
}
int ieee80211_scan_scheduler_set_forced_flag(ieee80211_scan_scheduler *, ieee80211vap *, USHORT, ULONG, BOOLEAN)
{
    return 0;
}
// An error rather than 0, because the info record is not filled in.
int ieee80211_scan_scheduler_get_request_info(ieee80211_scan_scheduler *, ULONG, ieee80211_scan_info *)
{
    return IEEE80211_E_NOMEM;
}
int ieee80211_scan_scheduler_in_progress(ieee80211_scan_scheduler *) { return 0; }
int ieee80211_disable_scan_scheduler(ieee80211_scan_scheduler *, USHORT, ULONG) { return 0; }
int ieee80211_enable_scan_scheduler(ieee80211_scan_scheduler *, USHORT) { return 0; }
void ieee80211_scan_scheduler_preprocess_event(ieee80211_scan_scheduler *, const ieee80211_scan_event *) {}
void ieee80211_scan_scheduler_postprocess_event(ieee80211_scan_scheduler *, const ieee80211_scan_event *) {}
