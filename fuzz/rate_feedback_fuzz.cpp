// Fuzz target: rate control of a device attached over a simulated chip,
// fed the peer's rate sets at association and then the status of every
// transmit completion. The input:
//   [family][mode][channel flags][chains][vap fixed rate][transmit-time limit / 16]
// then a run of records:
//   0 [isnew][flags be32][n][n rates][m][m HT rates]  the node (re)associates
//   1 [length be16][tries][series][find flags][tx flags]  a frame is given its
//        series (kept for the next completion)
//   2 [final index][ack rssi][long retries][status][final code][errors]
//     [antenna][frames][bad frames][last index]  the frame's completion
//   3 [rix][status][retries][rssi][frames][bad][final]  one rate updated
//   4 [ms be16]                          the clock moves
//   5 [mode][channel flags]              the vap's table chosen again
//   6                                    the node's rates read back
// family % 5 picks the chip family's magic (the two legacy, the two
// 802.11n and an unknown one).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "lmac/rate/wyn_rate.h"
#include "lmac/rate/wyn_rate_node.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_node.h"
#include "lmac/wyn_vap.h"
#include "lmac/wyn_wmi.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control.h"
#include "sim/sim_eeprom_gen.h"
#include "support/fuzz_chip_link.h"
#include "support/fuzz_input.h"

namespace {

volatile ULONG g_sum;

// The upper MAC's side as rate control calls it, for the input's node: its
// transmit-time limit (from the input), the firmware's node index 0.
USHORT g_max_txtime;
const wyn_dev_callbacks *upper_calls()
{
    static const wyn_dev_callbacks t = [] {
        wyn_dev_callbacks c{};
        c.node_txrate = [](PVOID, ULONG rate) { g_sum = g_sum + rate; };
        c.rate_vap_update = [](PVOID, PVOID) { return 0; };
        c.rate_newassoc = [](PVOID, PVOID, int) { return 0; };
        c.node_max_txtime = [](PVOID) { return g_max_txtime; };
        c.tgt_node_index = [](PVOID, PVOID) { return UCHAR{0}; };
        return c;
    }();
    return &t;
}

constexpr ULONG kMagics[5] = {WYN_RATE_MAGIC_LEGACY, WYN_RATE_MAGIC_LEGACY2, WYN_RATE_MAGIC_N, WYN_RATE_MAGIC_N2,
                              0x12345678};
// The device's and the vap's operating mode of a station.
constexpr ULONG kStation = 1;
constexpr ULONG kChanFlags[4] = {0, WH_CHAN_HALF, WH_CHAN_QUARTER, 0x0080};

struct rate_env {
    MP_ADAPTER *ad = nullptr;
    wyn_hw_device *dev = nullptr;
    sim_chip *chip = nullptr;
    fuzz_chip_link link;
    int handle = 0;
    ULONG magic = 0;

    bool open()
    {
        plat_clock_use_virtual(true);
        ad = new MP_ADAPTER();
        ad->MiniportAdapterHandle = &handle;
        if (MpAllocateRegistryBlock(ad->MiniportAdapterHandle, &ad->RegInfo) != STATUS_SUCCESS)
            return false;
        MpReadRegistry(ad);
        if (wyn_hw_alloc_device(ad->MiniportAdapterHandle, &dev, ad) != STATUS_SUCCESS)
            return false;
        ad->HwDevice = dev;
        if (MpAllocWbufPool7(ad) != STATUS_SUCCESS)
            return false;
        chip = sim_chip_create(sim_chip_config{});
        sim_chip_load_eeprom(chip, sim_eeprom_build(sim_eeprom_opts{}));
        sim_chip_set_eeprom_busy(chip, 0);
        link.attach(chip);
        MP_REG_INFO *reg = ad->RegInfo;
        bool up = wyn_hw_attach(dev, reg->Group4, reg->Group5, reg->Group3) == STATUS_SUCCESS;
        link.detach();
        if (!up)
            return false;
        wyn_softc *sc = dev->sc_dev;
        magic = sc && sc->sc_hal ? sc->sc_hal->magic : 0;
        return sc && sc->sc_rc;
    }

    void close()
    {
        if (dev) {
            end_input();
            wyn_hw_detach(dev);
            wyn_hw_free_device(dev);
        }
        if (chip)
            sim_chip_destroy(chip);
        if (ad) {
            MpFreeWbufPool7(ad);
            if (ad->RegInfo)
                MpFreeRegistryBlock(ad->RegInfo);
            delete ad;
        }
        *this = rate_env{};
    }

    // Rate control as attach made it, the device's mode and channel too.
    void end_input()
    {
        wyn_softc *sc = dev->sc_dev;
        wyn_rate_detach(sc->sc_rc);
        sc->sc_hal->magic = magic;
        sc->sc_rc = wyn_rate_attach(sc);
        sc->sc_curmode = 0;
        sc->sc_curchan.flags = 0;
    }
};

void read_node(wyn_softc *sc, wyn_dev_node *an)
{
    ULONG s = wyn_rate_node_get_rate(sc, an);
    s += static_cast<ULONG>(wyn_rate_node_get_maxrate(sc, an));
    s += wyn_rate_get_tx_rate_kbps(an);
    s += wyn_rate_get_rssi_hint(sc, an, 54000);
    const wyn_rate_node *rn = an->an_rc;
    for (UCHAR i = 0; i < rn->valid_count && i < WYN_RATE_NODE_RATES; ++i) {
        s += wyn_rate_info(sc->sc_rc, sc->sc_curmode, rn->valid[i], 0, 0);
        s += wyn_rate_stream_count(sc, rn->valid[i]);
    }
    g_sum = g_sum + s;
}

// A rate set as the upper MAC hands one over: a count and the rates.
void take_set(fuzz_input &in, UCHAR (&set)[WYN_WMI_RATESET_LEN])
{
    std::memset(set, 0, sizeof set);
    set[0] = in.u8();
    const ULONG n = set[0] < WYN_WMI_RATESET_LEN - 1 ? set[0] : WYN_WMI_RATESET_LEN - 1;
    for (ULONG i = 0; i < n; ++i)
        set[1 + i] = in.u8();
}

} // namespace

int wyn_fuzz_rate_feedback(const uint8_t *data, size_t size)
{
    rate_env local;
    rate_env *env = fuzz_env_open(&local);
    if (!env)
        return 0;
    wyn_softc *sc = env->dev->sc_dev;
    const wyn_dev_ops *ops = env->dev->sc_ops;
    fuzz_input in(data, size);
    // The chosen family's tables, as attach builds them for it.
    wyn_rate_detach(sc->sc_rc);
    sc->sc_hal->magic = kMagics[in.u8() % 5];
    sc->sc_rc = wyn_rate_attach(sc);
    const UCHAR mode = in.u8();
    sc->sc_curmode = mode % (WYN_RATE_MODES + 1);
    sc->sc_curchan.flags = kChanFlags[in.u8() % 4];
    const UCHAR chains = in.u8();
    const UCHAR savedChains[2] = {sc->sc_tx_chainnum, sc->sc_tx_chainmask};
    sc->sc_tx_chainnum = static_cast<UCHAR>(1 + chains % 3);
    sc->sc_tx_chainmask = static_cast<UCHAR>(1 + (chains >> 2) % 7);
    const UCHAR fixed = in.u8();
    g_max_txtime = static_cast<USHORT>(in.u8() * 16);
    const wyn_dev_callbacks *savedCalls = sc->sc_ieee_ops;
    sc->sc_ieee_ops = upper_calls();
    int upperVap = 0, upperNode = 0;
    env->link.attach(env->chip);
    if (!sc->sc_rc || ops->vap_attach(sc, 0, &upperVap, kStation, kStation, 0) != 0) {
        env->link.detach();
        sc->sc_tx_chainnum = savedChains[0];
        sc->sc_tx_chainmask = savedChains[1];
        sc->sc_ieee_ops = savedCalls;
        fuzz_env_close(env);
        return 0;
    }
    wyn_dev_vap *av = wyn_dev_vap_of(sc, 0);
    av->av_config.fixed_rate_set = fixed & 1 ? static_cast<ULONG>(fixed) << 24 : 0;
    av->av_up = 1;
    wyn_rate_vap_select_table(sc, av, 0);
    wyn_dev_node *an = ops->node_attach(sc, 0, &upperNode, 0);
    if (an) {
        wyn_rate_series series[WYN_RATE_SERIES]{};
        UCHAR rates[WYN_WMI_RATESET_LEN]{}, htrates[WYN_WMI_RATESET_LEN]{};
        for (int records = 0; !in.empty() && records < 4096; ++records) {
            switch (in.u8() % 7) {
            case 0: {
                const int isnew = in.flag();
                const ULONG flags = in.be32();
                take_set(in, rates);
                take_set(in, htrates);
                wyn_rate_newassoc(sc, an, isnew, flags, rates, htrates);
                break;
            }
            case 1: {
                const ULONG len = in.be16();
                const ULONG tries = in.u8() % 16;
                const ULONG nseries = in.u8() % (WYN_RATE_SERIES + 2);
                const ULONG find = in.u8() & 0x0F;
                const ULONG txFlags = in.u8();
                int probe = 0;
                wyn_rate_series out[WYN_RATE_SERIES]{};
                if (wyn_rate_findrate(sc, an, txFlags & 1, len, tries, nseries, find, out, &probe, txFlags >> 1) == 0)
                    std::memcpy(series, out, sizeof series);
                break;
            }
            case 2: {
                wyn_rate_tx_status ts{};
                ts.final_index = in.u8() % (WYN_RATE_SERIES + 1);
                ts.ack_rssi = static_cast<CHAR>(in.u8());
                ts.long_retries = in.u8();
                ts.status = in.u8();
                ts.final_code = in.u8();
                ts.errors = in.u8();
                ts.antenna = in.u8();
                const ULONG frames = in.u8();
                const ULONG bad = in.u8();
                const ULONG last = in.u8() % WYN_RATE_SERIES;
                wyn_rate_tx_complete(sc, an, &ts, series, frames, bad, last);
                break;
            }
            case 3: {
                const ULONG rix = in.u8();
                const int status = in.u8() % 3;
                const ULONG retries = in.u8();
                const CHAR rssi = static_cast<CHAR>(in.u8());
                const ULONG frames = in.u8();
                const ULONG bad = in.u8();
                const int final = in.flag();
                KIRQL irql;
                KeAcquireSpinLock(&an->an_rc->lock, &irql);
                wyn_rate_update(sc, an, rix, status, retries, rssi, frames, bad, final);
                KeReleaseSpinLock(&an->an_rc->lock, irql);
                break;
            }
            case 4:
                plat_clock_advance_ms(in.be16());
                break;
            case 5:
                sc->sc_curmode = in.u8() % (WYN_RATE_MODES + 1);
                sc->sc_curchan.flags = kChanFlags[in.u8() % 4];
                wyn_rate_vap_select_table(sc, av, 1);
                break;
            default:
                read_node(sc, an);
                break;
            }
        }
        read_node(sc, an);
        ops->node_free(sc, an);
    }
    ops->vap_detach(sc, 0);
    env->link.detach();
    sc->sc_tx_chainnum = savedChains[0];
    sc->sc_tx_chainmask = savedChains[1];
    sc->sc_ieee_ops = savedCalls;
    fuzz_env_close(env);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_rate_feedback(d, n); }
#endif
