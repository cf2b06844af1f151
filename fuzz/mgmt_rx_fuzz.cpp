// Fuzz target: management frames from the air straight into the management
// dispatcher of a vap and its access point's node: the protected-frame
// checks, the station's own frames, the broadcast integrity check, beacons
// and every action category. The input is a list of records:
//   0 [length, 2 bytes big-endian][bytes]  a received frame (header and body)
//   1 [state]   bit 0 management frame protection required, 1 the access
//        point HT, 2 the vap stopped, 3-4 the mode (station, access point,
//        AMP, ad hoc), 5 the port's hook asks for protection, 6 the port's
//        hooks enabled
//   2 [IPN, 6 bytes]                       the last accepted IPN of the IGTK
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include "support/fuzz_input.h"
#include "support/fuzz_umac.h"
#include "os/win_nwf/include/wbuf_bind.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_input.h"
#include "umac/mlme/ieee80211_action.h"

namespace {

struct mgmt_fuzz_hooks {
    int protect = 0;
    int enabled = 0;
};
mgmt_fuzz_hooks g_mgmt_fuzz_hooks;

int mgmt_fuzz_protect(PVOID) { return g_mgmt_fuzz_hooks.protect; }
int mgmt_fuzz_enabled(PVOID) { return g_mgmt_fuzz_hooks.enabled; }
void mgmt_fuzz_event(PVOID, ULONG) {}
void mgmt_fuzz_ts_elem(PVOID, ULONG, ULONG, UCHAR *out, UCHAR *len)
{
    std::memset(out, 0x5A, 255);
    *len = 255;
}

const ieee80211_tsp_handler_table g_mgmt_fuzz_table = {{
    reinterpret_cast<PVOID>(mgmt_fuzz_event),
    reinterpret_cast<PVOID>(mgmt_fuzz_event),
    reinterpret_cast<PVOID>(mgmt_fuzz_ts_elem),
    reinterpret_cast<PVOID>(mgmt_fuzz_protect),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    reinterpret_cast<PVOID>(mgmt_fuzz_enabled),
}};

// A received frame in a flat buffer of its own, room before and after.
void mgmt_fuzz_receive(fuzz_umac_env &env, const uint8_t *p, size_t n)
{
    constexpr size_t ROOM = 64;
    std::vector<UCHAR> area(ROOM + n + ROOM);
    wbuf b{};
    b.ops = wbuf_ops_of(WBUF_COPY);
    b.type = WBUF_COPY;
    b.base = area.data();
    b.end = area.data() + area.size();
    b.data = b.reserve = area.data() + ROOM;
    if (n)
        std::memcpy(b.data, p, n);
    b.pkt_len = static_cast<USHORT>(n);
    b.capacity = static_cast<USHORT>(area.size());
    ieee80211_rx_status rs{};
    rs.rxs_rssi = 30;
    const ULONG subtype = n ? (p[0] & 0xF0) : 0;
    ieee80211_recv_mgmt(env.ap, &b, subtype, &rs);
}

} // namespace

int wyn_fuzz_mgmt_rx(const uint8_t *data, size_t size)
{
    fuzz_umac_env env;
    if (!env.open()) {
        ++fuzz_setup_failures();
        env.close();
        return 0;
    }
    // No transmit-buffer records: every answer is built up to its
    // allocation, which fails cleanly.
    if (!env.ad->TxBufferList.Head.Flink)
        MpInitListLock(&env.ad->TxBufferList);
    static const UCHAR igtk[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    wlan_key_request req{};
    req.key_len = 16;
    req.key_data = igtk;
    req.data_len = 16;
    ieee80211_set_mfp_key(env.vap, 4, &req);
    g_mgmt_fuzz_hooks = mgmt_fuzz_hooks{};
    wlan_vap_register_ccx_hooks(env.vap, &g_mgmt_fuzz_hooks, &g_mgmt_fuzz_table);
    static const ULONG modes[4] = {IEEE80211_M_STA, IEEE80211_M_HOSTAP, IEEE80211_M_BTAMP, IEEE80211_M_IBSS};

    fuzz_input in(data, size);
    for (int records = 0; !in.empty() && records < 256; ++records) {
        switch (in.u8() % 3) {
        case 0: {
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.be16() % 2400, &p);
            mgmt_fuzz_receive(env, p, n);
            break;
        }
        case 1: {
            const UCHAR s = in.u8();
            if (s & 1)
                env.vap->vap_rsn.caps |= 0x40;
            else
                env.vap->vap_rsn.caps &= static_cast<USHORT>(~0x40);
            if (s & 2)
                wlan_node_flags_set(env.ap, IEEE80211_NODE_HT);
            else
                wlan_node_flags_clear(env.ap, IEEE80211_NODE_HT);
            env.vap->vap_state_flags = (s & 4) ? IEEE80211_VAP_READY : (IEEE80211_VAP_READY | IEEE80211_VAP_RUNNING);
            env.vap->vap_opmode = modes[(s >> 3) & 3];
            g_mgmt_fuzz_hooks.protect = (s >> 5) & 1;
            g_mgmt_fuzz_hooks.enabled = (s >> 6) & 1;
            break;
        }
        default: {
            ULONGLONG ipn = 0;
            for (int i = 0; i < 6; ++i)
                ipn |= static_cast<ULONGLONG>(in.u8()) << (8 * i);
            env.vap->vap_mfp_key.key_rsc[0] = ipn;
            break;
        }
        }
    }
    wlan_vap_register_ccx_hooks(env.vap, nullptr, nullptr);
    env.vap->vap_opmode = IEEE80211_M_STA;
    if (env.vap->vap_mfp_key.key_ctx) {
        OS_MEM_FREE(env.vap->vap_mfp_key.key_ctx);
        env.vap->vap_mfp_key.key_ctx = nullptr;
    }
    env.close();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return wyn_fuzz_mgmt_rx(data, size); }
#endif
