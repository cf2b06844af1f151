// Least forms until the node, vap, key and transmit layers of the glue land:
// just enough for the callback table and the device members to link and for
// an empty device to answer.
#include <cstring>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_beacon.h"
#include "umac/ieee80211_vap.h"
#include "umac/wyn_glue.h"

void wyn_cb_rx_ps_track(ieee80211com *, const UCHAR *, ULONG, int) {}
void wyn_cb_uapsd_eosp_done(ieee80211com *, ieee80211_node *, wbuf *, int) {}
void wyn_cb_rx_uapsd_trigger(ieee80211com *, const UCHAR *, ULONG, int, ULONG) {}
UCHAR wyn_cb_tgt_node_index(ieee80211com *, ieee80211_node *) { return 0xFF; }
UCHAR wyn_cb_tgt_vap_index(ieee80211com *, ieee80211_node *) { return 0xFF; }

int wyn_tx_mgt_send(ieee80211com *, wbuf *frame)
{
    if (frame) {
        frame->status |= WBUF_STATUS_FAILED;
        wbuf_complete(frame);
    }
    return static_cast<int>(STATUS_UNSUCCESSFUL);
}

// Until the node layer gives every node its lower-MAC record, a node is its
// own handle.
PVOID wyn_node_handle(ieee80211_node *ni) { return ni; }
ULONG wyn_node_ucast_keyix(ieee80211_node *) { return 0xFFFF; }
ULONG wyn_node_cipher_hdrlen(ieee80211_node *) { return 0; }

ieee80211_beacon_layout *wyn_vap_beacon_layout(ieee80211vap *vap)
{
    static ieee80211_beacon_layout layouts[8];
    return vap ? &layouts[vap->vap_id & 7] : nullptr;
}

namespace {

ieee80211_node *find_unlocked(ieee80211_node_table *nt, const UCHAR *mac)
{
    for (ieee80211_node *ni = nt->nt_node; ni; ni = ni->list_next)
        if (std::memcmp(ni->macaddr, mac, 6) == 0)
            return ieee80211_ref_node(ni);
    return nullptr;
}

} // namespace

ieee80211_node *ieee80211_find_node(ieee80211_node_table *nt, const UCHAR mac[6])
{
    if (!nt || !mac || !nt->nt_node_tail || OS_RWLOCK_READ_LOCK(&nt->nt_lock, __func__, __LINE__) != OS_LOCK_HELD)
        return nullptr;
    ieee80211_node *ni = find_unlocked(nt, mac);
    OS_RWLOCK_READ_UNLOCK(&nt->nt_lock, __func__, __LINE__);
    return ni;
}

// A four-address frame's transmitter is its second address.
ieee80211_node *ieee80211_find_rxnode_nolock(ieee80211com *ic, const UCHAR *hdr)
{
    return ic && hdr && ic->ic_sta.nt_node_tail ? find_unlocked(&ic->ic_sta, hdr + 10) : nullptr;
}

int wyn_txq_wme_update(ieee80211com *ic)
{
    wyn_hw_device *dev = reinterpret_cast<wyn_hw_device *>(ic);
    return dev->sc_ops->txq_update(dev->sc_dev);
}

USHORT wyn_vap_mgmt_rate(ieee80211vap *) { return 0; }

BOOLEAN ieee80211_node_wep_tkip_ht_capable(const ieee80211_node *ni)
{
    return ni && (ni->flags & 0x2000) && ni->ic && (ni->ic->ic_cap_word & 0x2) ? TRUE : FALSE;
}
