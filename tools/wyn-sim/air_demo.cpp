// wyn-sim's section on the simulated air: data frames of a station leave
// the lower MAC through its HTC transmit entry, the simulated target puts
// them on the air, a scripted open access point echoes each one, and the
// echoes come back up the receive road (the receive header, the tasklet on
// the Common thread, the glue). The air capture the sections of a run share
// lives here.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/wbuf.h"
#include "platform/control.h"
#include "sim/sim_air.h"
#include "sim/sim_pcap_air.h"
#include "sim/sim_target_data.h"
#include "tools/wyn-sim/air_demo.h"
#include "umac/ieee80211_var.h"

namespace {

const char *g_pcap_air = nullptr;
std::FILE *g_capture = nullptr;

constexpr int kFrames = 1000;
constexpr int kWindow = 16;   // frames in flight: well inside the receive records

const UCHAR kHost[6] = {0x02, 0x00, 0x00, 0x77, 0x88, 0x99};

// Waits until the count reaches want; false after 20 s of platform time.
bool wait_for(volatile LONG *count, LONG want)
{
    return plat_wait_until([&] { return InterlockedOr(count, 0) >= want; }, 20000, "frames taken");
}

// A QoS data frame of the station to the access point, with an LLC/SNAP
// IPv4 body that carries its number.
wbuf *station_frame(MP_ADAPTER *ad, const sim_ap_config &ap, const UCHAR *sta, int n)
{
    static const UCHAR body[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00, 0x00, 0x1c,
                                 0x00, 0x00, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00, 10, 0, 0, 2,
                                 10, 0, 0, 1, 0x30, 0x39, 0x30, 0x39, 0x00, 0x08, 0x00, 0x00};
    ULONG len = 26 + sizeof body;
    wbuf *b = wbuf_alloc(ad, ad->HwDevice->os_block, WBUF_COPY, len);
    if (!b)
        return nullptr;
    UCHAR *p = b->data;
    std::memset(p, 0, len);
    p[0] = 0x88;
    p[1] = 0x01;
    std::memcpy(p + 4, ap.bssid, 6);
    std::memcpy(p + 10, sta, 6);
    std::memcpy(p + 16, kHost, 6);
    p[22] = static_cast<UCHAR>(n << 4);
    p[23] = static_cast<UCHAR>((n >> 4) & 0xFF);
    std::memcpy(p + 26, body, sizeof body);
    p[26 + 18] = static_cast<UCHAR>(n >> 8);
    p[26 + 19] = static_cast<UCHAR>(n);
    b->tid = 0;
    return b;
}

} // namespace

bool wyn_sim_air_capture_begin(const char *path)
{
    g_pcap_air = path;
    g_capture = std::fopen(path, "wb");
    if (!g_capture || !sim_pcap_air_begin(g_capture)) {
        std::printf("air capture: writing %s FAILED\n", path);
        if (g_capture)
            std::fclose(g_capture);
        g_capture = nullptr;
        return false;
    }
    return true;
}

std::FILE *wyn_sim_air_capture() { return g_capture; }

bool wyn_sim_air_capture_section(const char *section, sim_air *air)
{
    if (!g_capture)
        return true;
    // The stream's error flag keeps a failed write that nobody checked.
    if (std::fflush(g_capture) != 0 || std::ferror(g_capture)) {
        std::printf("%s: air capture: writing %s FAILED\n", section, g_pcap_air);
        return false;
    }
    std::printf("%s: %lu frames added to the air capture %s\n", section,
                static_cast<unsigned long>(air ? sim_air_count(air) : 0), g_pcap_air);
    return true;
}

bool wyn_sim_air_capture_end()
{
    if (!g_capture)
        return true;
    const bool ok = sim_pcap_air_end(g_capture);
    g_capture = nullptr;
    std::printf("air capture %s %s\n", g_pcap_air, ok ? "written" : "writing FAILED");
    return ok;
}

bool show_air(sim_htc_target *target, MP_ADAPTER *ad)
{
    wyn_hw_device *hw = ad ? ad->HwDevice : nullptr;
    wyn_softc *sc = hw ? hw->sc_dev : nullptr;
    const wyn_dev_ops *ops = hw ? hw->sc_ops : nullptr;
    if (!sc || !ops) {
        std::printf("air: no lower MAC attached\n");
        return false;
    }
    sim_air *air = sim_air_create();
    sim_air_set_logging(air, false);
    sim_air_set_capture(air, g_capture);
    sim_target_data *data = sim_target_data_create(target, air);
    sim_ap_config apcfg;
    sim_ap *ap = sim_ap_create(air, apcfg);
    ieee80211com *ic = &hw->ic;
    // The access point's beacon first: heard by the host like any frame.
    LONG taken0 = InterlockedOr(&ic->ic_rx_taken, 0) + 1;
    sim_ap_beacon(ap);
    bool ok = wait_for(&ic->ic_rx_taken, taken0);
    ULONG delivered0 = sc->sc_rx_delivered, dropped0 = sc->sc_rx_dropped;
    int sent = 0;
    for (int n = 0; n < kFrames && ok; ++n) {
        if (n >= kWindow && !wait_for(&ic->ic_rx_taken, taken0 + n - kWindow + 1)) {
            std::printf("air: echo %d never reached the glue (records ready %d, tasklet owed %ld)\n", n - kWindow,
                        sc->sc_rx_count, static_cast<long>(sc->sc_rx_tasklet.pending));
            ok = false;
            break;
        }
        wbuf *b = station_frame(ad, apcfg, sc->sc_myaddr, n);
        if (!b) {
            ok = false;
            break;
        }
        wyn_tx_control c{};
        c.flags = WYN_TXCTL_DATA;
        c.kind_flags = WYN_TXK_QOS;
        c.frmlen = static_cast<USHORT>(b->pkt_len + 4);
        c.txpower = 20;
        c.keyix = 0xFFFFFFFF;
        ops->htc_tx_start(sc, b, &c);
        ++sent;
    }
    if (ok && !wait_for(&ic->ic_rx_taken, taken0 + sent))
        std::printf("air: not every echo reached the glue\n");

    sim_target_data_stats ts = sim_target_data_get_stats(data);
    sim_ap_stats as = sim_ap_get_stats(ap);
    LONG taken = InterlockedOr(&ic->ic_rx_taken, 0) - taken0;
    ULONG delivered = sc->sc_rx_delivered - delivered0, dropped = sc->sc_rx_dropped - dropped0;
    std::printf("air: %d data frames sent through the HTC transmit entry; target: %lu on the air, %lu "
                "malformed\n",
                sent, static_cast<unsigned long>(ts.to_air), static_cast<unsigned long>(ts.malformed));
    std::printf("air: access point heard %lu, echoed %lu; target sent %lu to the host\n",
                static_cast<unsigned long>(as.data_heard), static_cast<unsigned long>(as.echoed),
                static_cast<unsigned long>(ts.to_host));
    std::printf("air: receive road: %lu taken by the tasklet, %ld handed to the glue, %lu dropped\n",
                static_cast<unsigned long>(delivered), static_cast<long>(taken),
                static_cast<unsigned long>(dropped));
    ok = ok && ts.to_air == static_cast<ULONG>(sent) && ts.malformed == 0 && as.echoed == static_cast<ULONG>(sent) &&
         taken == sent && dropped == 0;

    sim_target_data_destroy(data);
    sim_ap_destroy(ap);
    ok = wyn_sim_air_capture_section("air", air) && ok;
    sim_air_destroy(air);
    return ok;
}
