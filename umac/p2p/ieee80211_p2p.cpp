// Wi-Fi Direct at device level and the beacon-transmit notification manager.
#include "umac/p2p/ieee80211_p2p.h"
#include <cstring>

void ieee80211_ic_p2p_enable(ieee80211com *ic) { ic->ic_feature_flags |= IEEE80211_FEAT_P2P; }

void ieee80211_p2p_attach(ieee80211com *ic)
{
    if (!ic->ic_tsftimer_mgr) {
        wyn_dprintf("%s: P2P unavailable since no TSF Timer.\n", __func__);
        return;
    }
    ic->ic_flags_ext |= 0x2;
    ieee80211_ic_p2p_enable(ic);
}

ieee80211_notify_tx_bcn_mgr *ieee80211_notify_tx_bcn_attach(ieee80211com *ic)
{
    if (ic->ic_notify_tx_bcn)
        return nullptr;
    auto *mgr =
        static_cast<ieee80211_notify_tx_bcn_mgr *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(ieee80211_notify_tx_bcn_mgr), 0));
    if (!mgr)
        return nullptr;
    std::memset(static_cast<void *>(mgr), 0, sizeof *mgr);
    mgr->ic = ic;
    qfw_os_spinlock_init(&mgr->lock);
    return mgr;
}

void ieee80211_notify_tx_bcn_detach(ieee80211_notify_tx_bcn_mgr **mgr)
{
    if (!*mgr)
        return;
    qfw_os_lock_destroy(&(*mgr)->lock);
    OS_MEM_FREE(*mgr);
    *mgr = nullptr;
}
