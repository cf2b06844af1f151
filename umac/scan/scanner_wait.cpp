// Stand-ins for the scan machine until it lands: one state that takes
// every event and does nothing.
#include "umac/scan/ieee80211_scan.h"

namespace {
const char *const g_scan_wait_event_names[SCANNER_EVENT_NAME_COUNT] = {};
int scan_wait_idle_event(PVOID, USHORT, USHORT, PVOID) { return 1; }
const ieee80211_state_info g_scan_wait_states[1] = {
    {0, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "IDLE", nullptr, nullptr, scan_wait_idle_event},
};
} // namespace

ieee80211_hsm_t *ieee80211_scan_sm_create(ieee80211_scanner *ss)
{
    return ieee80211_sm_create(ss->ss_osdev, "scan", ss, 0, g_scan_wait_states, 1, SCANNER_SM_QUEUE_COUNT,
                               SCANNER_SM_QUEUE_MESG_SIZE, 0, 0, ieee80211_sm_print, g_scan_wait_event_names,
                               SCANNER_EVENT_NAME_COUNT);
}
void ieee80211_scan_sm_delete(ieee80211_hsm_t *hsm)
{
    if (hsm)
        ieee80211_sm_delete(hsm);
}
void scanner_timer_handler(PVOID, PVOID, PVOID, PVOID) {}
void scanner_maxscantime_timer_handler(PVOID, PVOID, PVOID, PVOID) {}
void ieee80211_scan_handle_resmgr_events(ieee80211_resmgr *, const ieee80211_resmgr_notification *, PVOID) {}
void scanner_vap_event_handler(ieee80211vap *, const ieee80211_vap_event *, PVOID) {}
BOOLEAN ieee80211_scan_sm_in_own_context(ieee80211_scanner *) { return FALSE; }
NTSTATUS ieee80211_scan_sm_post(ieee80211_scanner *ss, USHORT event, USHORT len, const void *data)
{
    return OS_MESGQ_SEND(&ss->ss_hsm->mesg_q, event, len, data);
}
