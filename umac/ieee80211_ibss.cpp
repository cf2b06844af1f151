// Ad hoc networks: the bss node of a network the vap creates or joins, the
// peers it hears, and merging into another network of the same SSID.
#include <cstring>
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_node.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

// The vap's bss channel and phy mode follow chan; the node gets it with its rates.
void take_channel(ieee80211vap *vap, ieee80211_node *ni, ieee80211_channel *chan)
{
    vap->vap_bsschan = chan;
    ieee80211_node_set_chan(ni);
    if (ni->chan)
        ieee80211_vap_set_cur_mode(vap, ieee80211_chan2mode(ni->chan));
}

// The HT20 channel of an HT40 entry's number, when the device keeps ad hoc
// networks on 20 MHz.
ieee80211_channel *ibss_channel(ieee80211com *ic, ieee80211_channel *chan)
{
    if (!chan || chan == ieee80211_chan_anyc() || (ic->ic_flags_ext & 0x20) ||
        !(chan->chan_flags & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)))
        return chan;
    const ULONG band = chan->chan_flags & (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_5GHZ);
    for (int i = 0; i < ic->ic_nchans && i < IEEE80211_CHAN_MAX; ++i) {
        ieee80211_channel *c = &ic->ic_channels[i];
        if (c->chan_ieee == chan->chan_ieee && (c->chan_flags & IEEE80211_CHAN_HT20) &&
            (c->chan_flags & band) == band)
            return c;
    }
    return chan;
}

bool ibss_privacy_on(const ieee80211vap *vap)
{
    return (vap->vap_ic_flags & IEEE80211_F_PRIVACY) != 0;
}

void copy_from_entry(ieee80211_node *ni, const ieee80211_scan_entry *se)
{
    std::memcpy(ni->bssid, ieee80211_scan_entry_bssid(se), 6);
    ni->intval = ieee80211_scan_entry_beacon_interval(se);
    ni->capinfo = ieee80211_scan_entry_capinfo(se);
    ni->erp = ieee80211_scan_entry_erpinfo(se);
    UCHAR len = 0;
    if (const UCHAR *ssid = ieee80211_scan_entry_ssid(se, &len)) {
        ni->esslen = len < IEEE80211_NWID_LEN ? len : IEEE80211_NWID_LEN;
        std::memcpy(ni->essid, ssid, ni->esslen);
    }
    ni->tsf = ieee80211_scan_entry_tsf(se);
}

} // namespace

int ieee80211_create_bss_node(ieee80211vap *vap, const UCHAR bssid[6], const UCHAR *ssid, ULONG ssidLen)
{
    ieee80211_node *ni = ieee80211_alloc_node(&vap->vap_ic->ic_sta, vap, vap->vap_myaddr);
    if (!ni)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    std::memcpy(ni->bssid, bssid, 6);
    ni->esslen = static_cast<UCHAR>(ssidLen < IEEE80211_NWID_LEN ? ssidLen : IEEE80211_NWID_LEN);
    if (ssid)
        std::memcpy(ni->essid, ssid, ni->esslen);
    if (ibss_privacy_on(vap)) {
        ni->capinfo |= IEEE80211_CAPINFO_PRIVACY;
        ni->rsn = vap->vap_rsn;
    }
    return ieee80211_sta_join_bss(ni);
}

int ieee80211_ibss_join(ieee80211vap *vap, const ieee80211_scan_entry *se)
{
    ieee80211com *ic = vap->vap_ic;
    if (!(ieee80211_scan_entry_capinfo(se) & IEEE80211_CAPINFO_IBSS))
        wyn_dprintf("Can not join non IBSS networks");
    ieee80211_node *ni = ieee80211_alloc_node(&ic->ic_sta, vap, vap->vap_myaddr);
    if (!ni)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    take_channel(vap, ni, ibss_channel(ic, ieee80211_scan_entry_channel(se)));
    copy_from_entry(ni, se);
    ieee80211_setup_node_from_entry(ni, se);
    // Set-up takes the entry's channel as it is; the vap's may be the HT20 one.
    if (vap->vap_bsschan)
        ni->chan = vap->vap_bsschan;
    if (ibss_privacy_on(vap)) {
        ni->capinfo |= IEEE80211_CAPINFO_PRIVACY;
        const int rc = ieee80211_node_setup_security(ni, se);
        if (rc) {
            ieee80211_free_node(ni);
            return rc;
        }
    }
    return ieee80211_sta_join_bss(ni);
}

int ieee80211_ibss_join_node(ieee80211vap *vap, ieee80211_node *from)
{
    ieee80211com *ic = vap->vap_ic;
    ieee80211_node *ni = ieee80211_alloc_node(&ic->ic_sta, vap, vap->vap_myaddr);
    if (!ni)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    take_channel(vap, ni, vap->vap_bsschan);
    std::memcpy(ni->bssid, from->bssid, 6);
    ni->intval = from->intval;
    ni->capinfo = from->capinfo;
    ni->erp = from->erp;
    ni->esslen = from->esslen;
    std::memcpy(ni->essid, from->essid, sizeof ni->essid);
    ni->tsf = from->tsf;
    if (ibss_privacy_on(vap)) {
        ni->capinfo |= IEEE80211_CAPINFO_PRIVACY;
        ni->rsn = from->rsn;
    }
    ieee80211_sta_leave(from);
    return ieee80211_sta_join_bss(ni);
}

ieee80211_node *ieee80211_add_neighbor(ieee80211_node *ni, const ieee80211_scan_entry *se)
{
    ieee80211vap *vap = ni->vap;
    if (ni != vap->vap_bss)
        return ieee80211_ref_node(ni);
    ieee80211_node *peer = ieee80211_alloc_node(&vap->vap_ic->ic_sta, vap, ieee80211_scan_entry_macaddr(se));
    if (!peer)
        return nullptr;
    peer->bss_node = ieee80211_ref_bss_node(vap);
    ieee80211_add_node_target(peer, vap, 0);
    if (ieee80211_setup_node_from_entry(peer, se) != 0) {
        ieee80211_sta_leave(peer);
        ieee80211_free_node(peer);
        return nullptr;
    }
    if (peer->table)
        ieee80211_node_authorize(peer);
    return peer;
}

int ieee80211_ibss_merge_check(ieee80211vap *vap, const ieee80211_scan_entry *se)
{
    ieee80211com *ic = vap->vap_ic;
    const ieee80211_channel *c = ieee80211_scan_entry_channel(se);
    if (!c || c == ieee80211_chan_anyc())
        return 0;
    if (!(ic->ic_chan_active[c->chan_ieee >> 3] & (1u << (c->chan_ieee & 7))))
        return 0;
    const USHORT cap = ieee80211_scan_entry_capinfo(se);
    if (!(cap & IEEE80211_CAPINFO_IBSS))
        return 0;
    if (c->chan_ext_flags & IEEE80211_CHANEXT_NOSTART)
        return 0;
    UCHAR len = 0;
    const UCHAR *ssid = ieee80211_scan_entry_ssid(se, &len);
    if (!ssid || !ieee80211_vap_match_ssid(vap, ssid, len))
        return 0;
    if (((cap & IEEE80211_CAPINFO_PRIVACY) != 0) != ibss_privacy_on(vap))
        return 0;
    return 1;
}

// Every candidate passes the merge check: a known peer that announces
// another BSSID must not pull the vap into a network of another SSID,
// privacy setting or channel either.
// A known peer's beacon of our own BSSID is no merge: taking a later TSF
// within one IBSS is the MAC's timing function. Posting RUN for it would
// bring the ad hoc vap up again (BSSID, beacon set-up, calibration: many
// firmware round trips) for every such beacon of every peer, and the
// receive path would never go idle.
int ieee80211_ibss_merge(ieee80211_node *ni, const ieee80211_scan_entry *se)
{
    ieee80211vap *vap = ni->vap;
    if (ni != vap->vap_bss && vap->vap_bss &&
        std::memcmp(ieee80211_scan_entry_bssid(se), vap->vap_bss->bssid, 6) == 0)
        return 0;
    if (!ieee80211_ibss_merge_check(vap, se)) {
        ieee80211_stat_inc(vap->vap_stats.is_ibss_merge_refused);
        return 0;
    }
    ieee80211_mlme_kick_unauth_nodes(vap);
    if (ieee80211_ibss_join(vap, se) == 0) {
        ieee80211_state_event_run(vap);
        return 1;
    }
    wyn_dprintf("%s: failed to merge with bssid: %s\n", "ieee80211_ibss_merge",
                ieee80211_ether_sprintf(ieee80211_scan_entry_bssid(se)));
    return 0;
}
