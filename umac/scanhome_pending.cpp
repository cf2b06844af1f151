// Least form until the scanner's state machine lands and keeps its
// on-BSS-channel flag: the radio is on the BSS channel when the current
// channel is the BSS channel of a live vap (or no vap has one yet).
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"

BOOLEAN ieee80211_scan_on_bss_channel(ieee80211com *ic)
{
    bool any = false;
    BOOLEAN on = FALSE;
    qfw_os_spin_lock(&ic->ic_lock);
    for (ieee80211vap *vap = ic->ic_vaps; vap && !on; vap = vap->vap_next) {
        if (ieee80211_vap_is_deleted(vap) || !vap->vap_bsschan)
            continue;
        any = true;
        on = vap->vap_bsschan == ic->ic_curchan ? TRUE : FALSE;
    }
    qfw_os_spin_unlock(&ic->ic_lock);
    return any ? on : TRUE;
}
