// For the management-frame fuzz target: the upper-MAC station of
// fuzz_umac_env with what management frames need besides: the device's own
// management send with transmit buffers for the frames the station sends
// (answers to action frames), an MLME block and a scan table for the
// beacons, and the channel-switch timer.
#pragma once
#include <cstring>
#include "support/fuzz_umac.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/scan/ieee80211_scan_vap.h"
#include "umac/wyn_glue.h"

struct fuzz_mgmt_env {
    static constexpr ULONG kTxBufs = 4;
    static constexpr ULONG kTxBufSize = 2500;

    fuzz_umac_env umac;
    ieee80211_mlme_priv mlme{};
    MP_TX_BUFFER txbufs[kTxBufs]{};
    bool tx_made = false;

    bool open()
    {
        if (!umac.open())
            return false;
        MP_ADAPTER *ad = umac.ad;
        MpInitListLock(&ad->TxBufferList);
        for (ULONG i = 0; i < kTxBufs; ++i) {
            MP_TX_BUFFER *r = &txbufs[i];
            r->Adapter = ad;
            r->Buffer = static_cast<UCHAR *>(
                NdisAllocateMemoryWithTagPriority(nullptr, kTxBufSize, POOL_TAG("WHmt"), NormalPoolPriority));
            if (!r->Buffer)
                return false;
            r->BufferSize = kTxBufSize;
            r->DeviceAddress = 0x10000 + i * 0x1000;
            wbuf_init(&r->Wbuf, WBUF_TX, kTxBufSize, r);
            InsertTailList(&ad->TxBufferList.Head, &r->Link);
        }
        tx_made = true;
        umac.ic->ic_mgtstart = wyn_tx_mgt_send;
        ieee80211vap *vap = umac.vap;
        mlme.im_vap = vap;
        mlme.im_osdev = umac.ic->ic_osdev;
        vap->vap_mlme = &mlme;
        ieee80211_scan_table_vattach(vap, &vap->vap_scan_table, umac.ic->ic_osdev);
        ieee80211_csa_timer_attach(vap);
        return true;
    }

    void close()
    {
        // Action frames wait for the firmware's send event, which never
        // comes here: they end as at the device's detach.
        if (umac.hw)
            wyn_glue_free_tracked(umac.hw);
        if (ieee80211vap *vap = umac.vap; vap && vap->vap_mlme == &mlme) {
            ieee80211_csa_timer_detach(vap);
            ieee80211_scan_table_vdetach(&vap->vap_scan_table);
            vap->vap_mlme = nullptr;
        }
        umac.close();
        if (tx_made)
            for (MP_TX_BUFFER &r : txbufs)
                if (r.Buffer)
                    NdisFreeMemory(r.Buffer, kTxBufSize, 0);
        tx_made = false;
    }
};
