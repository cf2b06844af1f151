// Fuzz target: received frames from what HTC hands over (the firmware's
// 40-byte receive header and the 802.11 frame behind it) through the lower
// MAC's receive road, the glue (node lookup by key index and address,
// power-save tracking, action relay, reordering) into the upper MAC's input
// and on to the port: data, management, EAPOL, monitor. The input is a
// list of records:
//   0 [length, 2 bytes big-endian][bytes]  a received HTC payload
//   1 [mode]                               run the receive tasklet
//   2 [parameter set, 2][start, 2]         an ADDBA request of the access point
//   3 [ms][tid]                            the clock moves; the TID's time-out runs
//   4 [state]                              bit 0 vap stopped, 1 access point not
//        authorized, 2 access point HT, 3 monitor mode, 4 no QoS, 5 the vap an
//        access point's
#include <cstddef>
#include <cstdint>
#include "support/fuzz_input.h"
#include "support/fuzz_umac.h"
#include "lmac/wyn_rx.h"

int wyn_fuzz_umac_rx(const uint8_t *data, size_t size)
{
    fuzz_umac_env env;
    if (!env.open()) {
        env.close();
        return 0;
    }
    wyn_dev_node *an = wyn_node_of(env.ap)->wn_handle;
    fuzz_input in(data, size);
    for (int records = 0; !in.empty() && records < 512; ++records) {
        switch (in.u8() % 5) {
        case 0: {
            ULONG len = in.be16();
            const uint8_t *p = nullptr;
            size_t n = in.take(len, &p);
            env.htc_rx(p, static_cast<ULONG>(n));
            break;
        }
        case 1:
            wyn_htc_rx_tasklet(env.sc, in.u8() % 3);
            break;
        case 2: {
            USHORT param = in.be16();
            USHORT start = in.be16();
            if (an)
                wyn_addba_requestprocess(env.sc, an, 1, &param, 0, start);
            break;
        }
        case 3:
            plat_clock_advance_ms(in.u8());
            if (an)
                wyn_rx_timer(&an->an_rx_tid[in.u8() % WYN_NUM_TID]);
            break;
        default: {
            UCHAR s = in.u8();
            env.vap->vap_state_flags = (s & 1) ? 0 : IEEE80211_VAP_RUNNING;
            if (s & 2)
                wlan_node_flags_clear(env.ap, IEEE80211_NODE_AUTH);
            else
                wlan_node_flags_set(env.ap, IEEE80211_NODE_AUTH);
            if (s & 4)
                wlan_node_flags_set(env.ap, IEEE80211_NODE_HT);
            else
                wlan_node_flags_clear(env.ap, IEEE80211_NODE_HT);
            if (s & 16)
                wlan_node_flags_clear(env.ap, IEEE80211_NODE_QOS);
            else
                wlan_node_flags_set(env.ap, IEEE80211_NODE_QOS);
            const ULONG mode = (s & 8) ? IEEE80211_M_MONITOR : IEEE80211_M_STA;
            env.ic->ic_opmode = mode;
            env.vap->vap_opmode = (s & 32) ? IEEE80211_M_HOSTAP : mode;
            break;
        }
        }
    }
    wyn_htc_rx_tasklet(env.sc, WYN_RX_TASKLET_FORCE);
    if (an)
        for (UCHAR t = 0; t < WYN_NUM_TID; ++t)
            wyn_rx_aggr_teardown(env.sc, an, t);
    env.close();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return wyn_fuzz_umac_rx(data, size);
}
#endif
