// The access point's channel-switch announcement: a broadcast action frame,
// resent at most twice when its send fails, and forced sleep once it went.
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_vap.h"

namespace {

constexpr ULONG CSA_BODY_LEN = 7;
constexpr ULONG CSA_MAX_RESENDS = 2;
constexpr int CSA_E_NO_VAP = 0x3FFFFFF3;

int send_csa(ieee80211vap *vap);

// The retry count is the vap's own: announcements of other vaps never use
// up its resends.
void csa_done(ieee80211vap *vap, wbuf *, PVOID, const UCHAR *, const UCHAR *, const UCHAR *,
              const ieee80211_tx_status *status)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return;
    const bool sent = status && !(status->flags & IEEE80211_TX_STATUS_FAILED);
    if (sent) {
        mlme->im_csa_retries = 0;
        ieee80211_vap_force_sleep(vap, 0);
        return;
    }
    if (mlme->im_csa_retries < CSA_MAX_RESENDS) {
        ++mlme->im_csa_retries;
        send_csa(vap);
        return;
    }
    mlme->im_csa_retries = 0;
}

int send_csa(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    ieee80211_node *bss = vap->vap_bss;
    if (!mlme || !bss)
        return IEEE80211_E_INVAL;
    static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Spectrum management, channel switch announcement, then the element:
    // mode 1 (no transmissions until the switch), the channel, count 1.
    const UCHAR body[CSA_BODY_LEN] = {0, 4, 37, 3, 1, mlme->im_csa_chan, 1};
    const ieee80211_channel *cur = vap->vap_ic->ic_curchan;
    return wlan_send_mgmt_frame(vap, cur ? cur->chan_freq : 0, csa_done, nullptr, bcast, vap->vap_myaddr, bss->bssid,
                                body, CSA_BODY_LEN);
}

} // namespace

int ieee80211_send_csa_action(ieee80211vap *vap, const UCHAR *chanIeee)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!vap || !mlme || !chanIeee)
        return CSA_E_NO_VAP;
    mlme->im_csa_chan = *chanIeee;
    return send_csa(vap);
}
