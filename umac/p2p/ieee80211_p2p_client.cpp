// The P2P client's view of its group owner's absences; see the header.
#include "umac/p2p/ieee80211_p2p_client.h"
#include <cstring>

void wlan_p2p_client_noa_update(ieee80211_p2p_noa *stored, ULONG *known, const UCHAR *noa_body, UCHAR count,
                                wlan_p2p_client_noa_change *out)
{
    std::memset(out, 0, sizeof *out);
    if (!noa_body) {
        if (stored->ctwindow_oppps & 1) {
            stored->ctwindow_oppps &= static_cast<UCHAR>(~1u);
            out->oppps_changed = 1;
            out->oppps = 0;
        }
        if (*known) {
            stored->ctwindow_oppps &= 1; // CTWindow cleared, OppPS kept
            stored->count = 0;
            *known = 0;
            out->refresh = 1;
        }
        return;
    }
    ieee80211_p2p_noa noa;
    ieee80211_p2p_parse_noa(noa_body, count, &noa);
    if (*known && noa.index == stored->index)
        return;
    if ((noa.ctwindow_oppps & 1) != (stored->ctwindow_oppps & 1)) {
        out->oppps_changed = 1;
        out->oppps = noa.ctwindow_oppps & 1;
    }
    if ((noa.ctwindow_oppps >> 1) != (stored->ctwindow_oppps >> 1)) {
        out->ctwindow_changed = 1;
        out->ctwindow = static_cast<UCHAR>(noa.ctwindow_oppps >> 1);
    }
    *stored = noa;
    *known = 1;
    out->refresh = 1;
}
