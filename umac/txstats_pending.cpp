// Least form until frame handling's transmit statistics land: a sent frame
// counts in the vap's unicast or multicast record.
#include <cstring>
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_vap.h"

namespace {
void add64(UCHAR *record, int counter, ULONGLONG n)
{
    ULONGLONG v;
    std::memcpy(&v, record + 8 * counter, sizeof v);
    v += n;
    std::memcpy(record + 8 * counter, &v, sizeof v);
}
} // namespace

void ieee80211_update_tx_stats(ieee80211vap *vap, wbuf *frame, const UCHAR *hdr, int status)
{
    if (!vap || !frame || !hdr || status != 0)
        return;
    UCHAR *record = (hdr[4] & 1) ? vap->vap_mcast_stats : vap->vap_ucast_stats;
    add64(record, IEEE80211_VAP_STAT_TX_FRAMES, 1);
    add64(record, IEEE80211_VAP_STAT_TX_BYTES, wbuf_get_pktlen(frame));
}
