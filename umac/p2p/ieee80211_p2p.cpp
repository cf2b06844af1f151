// Wi-Fi Direct at device level and the beacon-transmit notification manager.
#include "umac/p2p/ieee80211_p2p.h"
#include <cstring>
#include <mutex>
#include "umac/resmgr/ieee80211_resmgr_vap.h"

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

// ---- Recording fakes of the Wi-Fi Direct side the resource manager calls ----------------------------
namespace {
ieee80211_p2p_fake g_p2p_fake;
std::mutex g_p2p_fake_lock;
} // namespace

ieee80211_p2p_fake *ieee80211_p2p_fake_state() { return &g_p2p_fake; }

void ieee80211_p2p_fake_reset()
{
    std::lock_guard<std::mutex> g(g_p2p_fake_lock);
    g_p2p_fake = ieee80211_p2p_fake{};
}

int wlan_p2p_is_p2p_channel(ieee80211vap *, ieee80211_channel *chan)
{
    if (!chan)
        return 0;
    std::lock_guard<std::mutex> g(g_p2p_fake_lock);
    for (ULONG f : g_p2p_fake.p2p_freqs)
        if (f && f == chan->chan_freq)
            return 1;
    return 0;
}

void wlan_p2p_GO_resmgr_noa_handler(PVOID go, ieee80211_resmgr_noa *items, ULONG count)
{
    std::lock_guard<std::mutex> g(g_p2p_fake_lock);
    const ULONG n = g_p2p_fake.noa_calls++;
    if (n >= IEEE80211_P2P_FAKE_LOG)
        return;
    ieee80211_p2p_fake_noa_call &c = g_p2p_fake.noa_log[n];
    c.go = go;
    c.count = count;
    for (ULONG i = 0; i < count && i < 2 && items; ++i) {
        c.item_count[i] = items[i].count;
        c.item_kind[i] = items[i].kind;
        c.item_start[i] = items[i].start;
        c.item_duration[i] = items[i].duration;
        c.item_interval[i] = items[i].interval;
    }
}
