// Fuzz target: management frames from the air on a station vap: beacon and
// probe-response bodies through the beacon parse (the element walk, TIM,
// CSA, HT and vendor elements), and whole beacons, probe responses and
// action frames of the access point through management receive (scan
// table, station beacon handling, channel switch and TSF tracking, action
// categories). The input is a list of records:
//   0 [kind][length, 2 bytes big-endian][bytes]  a frame of the access point:
//        kind % 4 = beacon, probe response, action, action without ack; the
//        bytes are the frame from its second frame-control byte on (the
//        first is the kind's)
//   1 [subtype bit][length, 2][bytes]             a body for the beacon parse
//   2 [state]  bit 0 vap not running, 1 connected, 2 the AP without QoS,
//        3 management-frame protection in use
//   3 [ms, 2]  the clock moves and expired timers run
#include <cstddef>
#include <cstdint>
#include <memory>
#include "support/fuzz_input.h"
#include "support/fuzz_mgmt.h"
#include "support/wbuf_mem_ops.h"
#include "umac/ieee80211_beacon_parse.h"

namespace {

// A received frame in a heap block of exactly its size, so that a read
// past its end is a sanitizer failure.
struct mgmt_fuzz_frame {
    wbuf b{};
    std::unique_ptr<UCHAR[]> mem;

    static const wbuf_ops *ops()
    {
        static const wbuf_ops t = [] {
            wbuf_ops o{};
            wbuf_mem_ops_fill(o);
            o.set_pktlen = [](wbuf *w, ULONG n) {
                if (n > static_cast<ULONG>(w->end - w->data))
                    return -1;
                w->pkt_len = static_cast<USHORT>(n);
                return 0;
            };
            o.free = [](wbuf *) {};
            o.complete = [](wbuf *) {};
            return o;
        }();
        return &t;
    }
    mgmt_fuzz_frame(UCHAR fc0, const uint8_t *p, size_t n)
    {
        const size_t len = n + 1;
        mem.reset(new UCHAR[len]);
        mem[0] = fc0;
        if (n)
            std::memcpy(mem.get() + 1, p, n);
        b.ops = ops();
        b.base = b.data = b.reserve = mem.get();
        b.end = mem.get() + len;
        b.type = WBUF_RX;
        b.pkt_len = static_cast<USHORT>(len);
    }
};

constexpr UCHAR kMgmtFuzzKinds[4] = {0x80, 0x50, 0xD0, 0xE0};

} // namespace

int wyn_fuzz_mgmt(const uint8_t *data, size_t size)
{
    fuzz_mgmt_env mgmt;
    if (!mgmt.open()) {
        ++fuzz_setup_failures();
        mgmt.close();
        return 0;
    }
    fuzz_umac_env &env = mgmt.umac;
    ieee80211vap *vap = env.vap;
    ieee80211_mlme_priv &mlme = mgmt.mlme;
    wyn_hw_os_block *osb = env.hw->os_block;
    fuzz_input in(data, size);
    for (int records = 0; !in.empty() && records < 256; ++records) {
        switch (in.u8() % 4) {
        case 0: {
            const UCHAR fc0 = kMgmtFuzzKinds[in.u8() % 4];
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.be16(), &p);
            mgmt_fuzz_frame f(fc0, p, n);
            ieee80211_rx_status rs{};
            rs.rxs_rssi = 40;
            ieee80211_recv_mgmt(env.ap, &f.b, fc0, &rs);
            break;
        }
        case 1: {
            const ULONG subtype = in.flag() ? 0x50 : 0x80;
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.be16(), &p);
            std::unique_ptr<UCHAR[]> body(new UCHAR[n ? n : 1]);
            if (n)
                std::memcpy(body.get(), p, n);
            UCHAR hdr[24] = {static_cast<UCHAR>(subtype)};
            std::memcpy(hdr + 4, fuzz_umac_env::kMe, 6);
            std::memcpy(hdr + 10, fuzz_umac_env::kAp, 6);
            std::memcpy(hdr + 16, fuzz_umac_env::kAp, 6);
            scan_entry_parameters out{};
            ieee80211_parse_beacon(vap, body.get(), hdr, static_cast<ULONG>(n), subtype, &out);
            break;
        }
        case 2: {
            const UCHAR s = in.u8();
            vap->vap_state_flags = (s & 1) ? IEEE80211_VAP_READY : (IEEE80211_VAP_READY | IEEE80211_VAP_RUNNING);
            mlme.im_connection_up = (s & 2) ? 1 : 0;
            if (s & 4)
                wlan_node_flags_clear(env.ap, IEEE80211_NODE_QOS);
            else
                wlan_node_flags_set(env.ap, IEEE80211_NODE_QOS);
            vap->vap_rsn.caps = (s & 8) ? 0x40 : 0;
            break;
        }
        default:
            plat_clock_advance_ms(in.be16());
            MpCommonThreadDrain(osb, nullptr);
            break;
        }
    }
    mgmt.close();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return wyn_fuzz_mgmt(data, size);
}
#endif
