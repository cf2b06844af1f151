// Least forms until the vap layer lands: what the adapter's default port
// needs of the upper MAC's vaps and device parameters. Deleted when the
// real forms arrive.
#include <cstring>
#include "umac/ieee80211_vap.h"
#include "platform/ndis.h"

namespace {
struct pending_vap {
    ieee80211vap vap;
    UCHAR mac[6];
    UCHAR hwmac[6];
};
constexpr ULONG PENDING_VAP_TAG = POOL_TAG("WynM");
} // namespace

ieee80211vap *wlan_vap_create(ieee80211com *ic, ULONG opmode, ULONG, ULONG, const UCHAR *macaddr)
{
    if (!ic)
        return nullptr;
    auto *p = static_cast<pending_vap *>(
        NdisAllocateMemoryWithTagPriority(nullptr, sizeof(pending_vap), PENDING_VAP_TAG, NormalPoolPriority));
    if (!p)
        return nullptr;
    std::memset(static_cast<void *>(p), 0, sizeof *p);
    p->vap.vap_ic = ic;
    p->vap.vap_opmode = opmode;
    std::memcpy(p->hwmac, ic->ic_myaddr, 6);
    std::memcpy(p->mac, macaddr ? macaddr : ic->ic_myaddr, 6);
    return &p->vap;
}

int wlan_vap_delete(ieee80211vap *vap)
{
    if (vap)
        NdisFreeMemory(reinterpret_cast<pending_vap *>(vap), sizeof(pending_vap), 0);
    return 0;
}

const UCHAR *wlan_vap_get_macaddr(ieee80211vap *vap)
{
    return vap ? reinterpret_cast<pending_vap *>(vap)->mac : nullptr;
}

const UCHAR *wlan_vap_get_hw_macaddr(ieee80211vap *vap)
{
    return vap ? reinterpret_cast<pending_vap *>(vap)->hwmac : nullptr;
}

ULONG wlan_get_device_param(ieee80211com *, ULONG) { return 0; }

int wlan_set_device_param(ieee80211com *, ULONG, ULONG) { return 0; }
