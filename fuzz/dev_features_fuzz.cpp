// Fuzz target: the lower MAC's device features (radio switch, LEDs, slow
// and fast antenna diversity, antenna-configuration training, spectral
// scan, packet log) through the whole driver on the simulated adapter. The
// adapter comes up with a chip revision, EEPROM contents and registry
// settings that the input's head chooses, the OS's session scans the
// channel of the road's HT20 access point and connects the station port to
// it, and the records feed it: frames the firmware hands up with their
// receive headers (per-chain signal, PHY errors, spectral reports), GPIO
// levels, the clock, the connection, traffic, and the companion service's
// private requests.
//
// Head (23 bytes):
//   [chip]      bits 0-1: the revision (128, 192, 320, 384)
//   [eeprom]    bit 0 radio switch, bits 1-3 its polarity and antenna bits,
//               bit 4 two antenna configurations, bit 5 the fast-diversity
//               fields, bit 6 the antenna-configuration field
//   [antcfg]    that field's value (bits 0-2)
//   [registry]  bit 0 spectralEnable, 1 antennaSwitch, 2 antennaSwitchSwap,
//               3 pciDetectEnable, 4 WiFiLEDEnable, 5 softLEDEnable,
//               6 swapDefaultLED, 7 LinkLEDDefaultOn
//   [pin0][pin1][pin2]  gpioPinFunc0-2 (16 and above: none)
//   [led]       bits 0-2 gpioFuncNActHi, 3 DisableLED01, 4 sharedGpioFunc0;
//               gpioLedCustom from bits 4-7
//   [link be16][activity be16][connection be16]  the LED function words
//   [settle]    slowAntDivSettleTime in 100 ms
//   [count][period][fft]  spectralSSCount, spectralSSPeriod, spectralFFTPeriod
//   [override be32]  cmdRegister
//   [defant]    defaultAntCfg
// Then a run of records:
//   0 [status][phyerr][c0][c1][c2][e0][e1][e2][aggr][rate][ant][length be16]
//        [bytes]  a frame the firmware hands up as it is, behind a receive
//        header with those fields (the chain bytes: control and extension
//        signal per chain, chain 2's control byte also the LNA
//        configurations; the antenna byte)
//   1 [c0][c1][c2][aggr][ant][length][bytes]  a beacon of the access point
//        (its body the bytes) with those chain bytes and antenna byte
//   2 [phyerr][rssi][flags][bin][tone][noise]  an FFT report of a tone
//        (flags: bit 0 20/40, bit 1 no FFT bit, bit 2 upper tone)
//   3 [phyerr][rssi][length be16][bytes]  a PHY error with the bytes as report
//   4 [ms be16][flag]            the clock moves (at most 6 s in all), the
//        access point beaconing meanwhile with flag bit 0
//   5 [pin][level]               a GPIO input level
//   6 [what]                     0 disconnect, 1 connect, 2 scan (once an
//        input), 3 radio off, 4 radio on
//   7 [sel][type][length be16][bytes]  a private OID of the features (set,
//        query or method from type % 3), the bytes as its buffer
//   8 [sel][id][length be16][bytes]  a request through the NIC-specific
//        extension: packet log start or read (room: the first byte times
//        8 KiB), spectral control (id from the controls' list, the bytes
//        its parameters), spectral scan (on: the first byte's bit 0)
//   9 [length][bytes]            the OS sends a data frame
//  10 [length][bytes]            a data frame of the access point
//  11 [copies be16][m0][m1][m2][ma]  the last frame handed up again that
//        many times (at most 1023), every other copy's chain bytes and
//        antenna byte XORed with the masks
// Before each input ends, every frame is handled, GPIO inputs are as at
// the start, the radio on, a spectral scan stopped and the packet log as
// the attach left it (none kept, not logging); an input that changed what
// cannot be taken back (a head of its own, the scan's parameters, a
// pattern set, the switch turned) brings the adapter up anew for the next
// one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "lmac/dev/wyn_pktlog.h"
#include "lmac/dev/wyn_spectral.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_Private.h"
#include "os/win_nwf/include/osdep.h"
#include "platform/ke.h"
#include "platform/control_config.h"
#include "sim/sim_spectral.h"
#include "support/fuzz_air.h"
#include "support/fuzz_input.h"
#include "support/fuzz_os.h"

namespace {

constexpr size_t kHead = 23;
constexpr ULONG kVersions[4] = {128, 192, 320, 384};
constexpr ULONG kPins = 16;
constexpr USHORT kSvcDataBe = 0x107;

// The device features' private OIDs: LED blink, radio switch, the packet
// log's start and reads, the switch state, chain signal, antenna state and
// event, chain mask; and what of the adapter they leave changed that the
// end of an input cannot take back: a set (or method) of some, any request
// of others; the packet log's (any request of them starts, reads or
// pauses it) the end of an input puts back.
struct feature_oid {
    NDIS_OID oid;
    bool set_sticks;
    bool log;
};
const feature_oid kOids[] = {
    {0xFF000044, true, false}, {0xFF500016, true, false},  {0xFF500000, false, true},
    {0xFF500001, false, true},  {0xFF500002, false, true},   {0xFFB00005, false, false},
    {0xFF000061, false, false}, {0xFFA30011, false, false}, {MP_OID_PRIV_ANTENNA_EVENT, true, false},
    {MP_OID_PRIV_CHAIN_MASK, true, false},
};
constexpr size_t kOidCount = sizeof kOids / sizeof kOids[0];

// Through the extension: the packet log's start and read, spectral
// control and the spectral scan.
constexpr NDIS_OID kPktlogStart = 0xFF500001;
constexpr NDIS_OID kPktlogRead = 0xFF500002;
constexpr NDIS_OID kSpectralScan = 0xFFA3000B;
const ULONG kSpectralIds[] = {17, 18, 22, 23, 24, 25, 26, 27, 30, 31};
// Those that change the scan's parameters (the end of an input stops a
// scan, but keeps the parameters).
bool spectral_sticks(ULONG id) { return id == 17 || id == 27; }
constexpr size_t kSpectralIdCount = sizeof kSpectralIds / sizeof kSpectralIds[0];

// Frames handed up, and PHY errors that spectral scan took as its
// reports, over every run.
ULONG g_handed;
ULONG g_spectral;

ULONG be16_at(const uint8_t *p) { return ULONG(p[0]) << 8 | p[1]; }

// The EEPROM the head describes: the layout the revision reads, the radio
// switch word, and the fields the antenna features read.
std::vector<USHORT> eeprom_of(const uint8_t *h, ULONG version)
{
    sim_eeprom_opts o;
    o.layout = version == 384 ? 2 : (version == 192 || version == 320) ? 1 : 0;
    const UCHAR e = h[1];
    o.rf_silent = static_cast<USHORT>(e & 0x0F);
    if (o.layout == 0 && (e & 0x10)) {
        // Both bands' modal blocks: a second switched antenna configuration.
        o.bytes.push_back({128 + 70, 0x80});
        o.bytes.push_back({232 + 70, 0x80});
    }
    if (o.layout == 1) {
        if (e & 0x20) {
            o.bytes.push_back({52 + 37, 3});
            o.bytes.push_back({52 + 39, 0x90});
        }
        if (e & 0x40)
            o.bytes.push_back({52 + 46, static_cast<UCHAR>((h[2] & 7) << 5)});
    }
    return sim_eeprom_build(o);
}

void set_registry(const uint8_t *h)
{
    const UCHAR r = h[3];
    plat_config_set_int("spectralEnable", r & 1);
    plat_config_set_int("antennaSwitch", (r >> 1) & 1);
    plat_config_set_int("antennaSwitchSwap", (r >> 2) & 1);
    plat_config_set_int("pciDetectEnable", (r >> 3) & 1);
    plat_config_set_int("WiFiLEDEnable", (r >> 4) & 1);
    plat_config_set_int("softLEDEnable", (r >> 5) & 1);
    plat_config_set_int("swapDefaultLED", (r >> 6) & 1);
    plat_config_set_int("LinkLEDDefaultOn", (r >> 7) & 1);
    static const char *const kPinNames[3] = {"gpioPinFunc0", "gpioPinFunc1", "gpioPinFunc2"};
    static const char *const kActNames[3] = {"gpioFunc0ActHi", "gpioFunc1ActHi", "gpioFunc2ActHi"};
    for (int i = 0; i < 3; ++i) {
        plat_config_set_int(kPinNames[i], h[4 + i] < kPins ? h[4 + i] : 255);
        plat_config_set_int(kActNames[i], (h[7] >> i) & 1);
    }
    plat_config_set_int("DisableLED01", (h[7] >> 3) & 1);
    plat_config_set_int("sharedGpioFunc0", (h[7] >> 4) & 1);
    plat_config_set_int("gpioLedCustom", h[7] >> 4);
    plat_config_set_hex("LinkLEDFunc", be16_at(h + 8));
    plat_config_set_hex("ActivityLEDFunc", be16_at(h + 10));
    plat_config_set_hex("ConnectionLEDFunc", be16_at(h + 12));
    plat_config_set_int("slowAntDivSettleTime", h[14] * 100u);
    plat_config_set_int("btCoexDivDefVal", h[14] * 50u);
    plat_config_set_int("spectralSSCount", h[15]);
    plat_config_set_int("spectralSSPeriod", h[16]);
    plat_config_set_int("spectralFFTPeriod", h[17] & 15);
    plat_config_set_hex("cmdRegister", be16_at(h + 18) << 16 | be16_at(h + 20));
    plat_config_set_int("defaultAntCfg", h[22]);
}

struct dev_features_env : fuzz_os_env {
    UCHAR head[kHead] = {};
    sim_chip_config chip;
    std::vector<USHORT> eeprom;
    // Frames handed up behind the simulated firmware's data path.
    ULONG injected = 0;
    // The input left what end_input cannot take back.
    bool dirty = false;
    // It may have started a spectral scan.
    bool spectral_on = false;
    // It may have started, read or paused the packet log.
    bool log_used = false;
    // The last frame handed up, header and all.
    std::vector<UCHAR> last;

    wyn_softc *softc()
    {
        MP_ADAPTER *ad = s.road.adapter;
        return ad && ad->HwDevice ? ad->HwDevice->sc_dev : nullptr;
    }

    bool open()
    {
        chip.mac_version = kVersions[head[0] & 3];
        chip.mac_rev = 2;
        eeprom = eeprom_of(head, chip.mac_version);
        s.road.chip_config = &chip;
        s.road.eeprom = &eeprom;
        set_registry(head);
        if (!bring_up())
            return false;
        // The radio switch reads on (its pin high) before the connection:
        // its poll sees it within two seconds.
        restore_gpio();
        if (head[1] & 1)
            NdisMSleep(2100 * 1000);
        if (wyn_sta_os_profile(&s) != NDIS_STATUS_SUCCESS || !scan_ap_channel() || !connect())
            return false;
        const bool ok = add_sender();
        take_given();
        return ok;
    }

    // Every GPIO input low but the radio switch's pin, which reads on.
    void restore_gpio()
    {
        sim_chip *c = s.road.chip;
        for (ULONG pin = 0; c && pin < kPins; ++pin)
            sim_chip_set_gpio_input(c, pin, pin == 0 && (head[1] & 1));
    }

    // Every frame handed up so far handled: those of the air and the
    // input's own.
    void settle()
    {
        wyn_road_beacons(&s.road, false);
        rx_drained();
        quiet();
    }

    void rx_drained()
    {
        wyn_softc *sc = softc();
        if (sc && s.road.data)
            wyn_road_wait(
                &s.road,
                [&] {
                    const ULONG handled = static_cast<ULONG>(InterlockedCompareExchange(&sc->sc_rx_handled, 0, 0));
                    return handled >= sim_target_data_get_stats(s.road.data).to_host + injected;
                },
                [](PNET_BUFFER_LIST) {});
    }

    // A receive header and the frame, as the firmware hands them up.
    // The chain bytes (control 0-2, extension 0-2) as given, when given.
    void hand_up(const sim_air_frame &f, const sim_rx_params &p, UCHAR antenna = 0,
                 const UCHAR *chains = nullptr, size_t nchains = 0)
    {
        last = sim_target_rx_header(f, p);
        last[21] = antenna;
        for (size_t i = 0; chains && i < nchains; ++i)
            last[13 + i] = chains[i];
        last.insert(last.end(), f.bytes.begin(), f.bytes.end());
        hand_up_last();
    }

    void hand_up_last()
    {
        const UCHAR ep = sim_htc_endpoint_of(s.road.a.target, kSvcDataBe);
        if (!ep || last.empty())
            return;
        ++injected;
        ++g_handed;
        sim_htc_send_frame(s.road.a.target, ep, last.data(), static_cast<ULONG>(last.size()));
    }

    ULONG spectral_taken()
    {
        wyn_softc *sc = softc();
        return sc && sc->sc_spectral ? sc->sc_spectral->stats.phyerr_total : 0;
    }

    void radio(bool on)
    {
        settle();
        std::vector<UCHAR> b = {static_cast<UCHAR>(on ? 1 : 0)};
        nwifi_oid(&s.os, NdisRequestSetInformation, OID_DOT11_NIC_POWER_STATE, &b);
    }

    // A spectral scan the input started, stopped.
    void stop_spectral()
    {
        for (ULONG id : {23u, 31u}) {
            std::vector<UCHAR> r(16, 0);
            std::memcpy(r.data(), &id, 4);
            extension(MP_INNER_METHOD, MP_OID_PRIV_SPECTRAL_CONTROL, r.data(), r.size(), 0);
        }
    }

    // The packet log as the attach leaves it: no ring, nothing logged,
    // nothing paused or half read. Its writers and readers take the ring
    // under its lock and find none.
    void reset_log()
    {
        wyn_softc *sc = softc();
        pktlog_info *pl = sc ? sc->sc_pktlog : nullptr;
        if (!pl)
            return;
        KIRQL old;
        KeAcquireSpinLock(&pl->lock, &old);
        InterlockedExchange(&pl->event_mask, 0);
        InterlockedExchange(&pl->saved_mask, 0);
        UCHAR *ring = pl->buf;
        pl->buf = nullptr;
        pl->read_pos = 0;
        pl->tput_start = pl->err_start = 0;
        pl->last_dev = nullptr;
        KeReleaseSpinLock(&pl->lock, old);
        if (ring)
            OS_MEM_FREE(ring);
    }

    void end_input()
    {
        restore_gpio();
        if (spectral_on)
            stop_spectral();
        spectral_on = false;
        if (log_used)
            reset_log();
        log_used = false;
        radio(true);
        settle();
        plat_workitems_drain();
        take_given();
        if (!connected()) {
            nwifi_disconnect(&s.os);
            settle();
            connect();
            take_given();
        }
    }

    void close()
    {
        if (s.os.open) {
            settle();
            take_given();
        }
        tear_down();
        s.road.chip_config = nullptr;
        s.road.eeprom = nullptr;
        plat_config_clear();
    }
};

// A fresh adapter for an input whose head differs from the one it runs
// with, or after an input that left it changed; under libFuzzer one serves
// every input that needs none.
#ifdef WYN_LIBFUZZER
dev_features_env *shared = nullptr;
#endif

dev_features_env *env_for(dev_features_env *local, const uint8_t *head)
{
#ifdef WYN_LIBFUZZER
    (void)local;
    if (shared && !shared->dirty && std::memcmp(shared->head, head, kHead) == 0)
        return shared;
    if (shared) {
        shared->close();
        delete shared;
    }
    shared = new dev_features_env;
    std::memcpy(shared->head, head, kHead);
    if (shared->open()) {
        // Closed before the platform shuts down at exit (registered after
        // the first adapter came up, so run before the platform's own).
        static const bool closed_at_exit = [] {
            std::atexit([] {
                if (shared)
                    shared->close();
            });
            return true;
        }();
        (void)closed_at_exit;
        return shared;
    }
    ++fuzz_setup_failures();
    shared->close();
    delete shared;
    shared = nullptr;
    return nullptr;
#else
    std::memcpy(local->head, head, kHead);
    return fuzz_env_open(local);
#endif
}

} // namespace

ULONG wyn_fuzz_dev_features_handed() { return g_handed; }
ULONG wyn_fuzz_dev_features_spectral() { return g_spectral; }

int wyn_fuzz_dev_features(const uint8_t *data, size_t size)
{
    uint8_t head[kHead] = {};
    std::memcpy(head, data, size < kHead ? size : kHead);
    dev_features_env local;
    dev_features_env *env = env_for(&local, head);
    if (!env)
        return 0;
    const ULONG taken = env->spectral_taken();
    fuzz_clock_budget clock{6000};
    bool scanned = false;
    const UCHAR *ap = env->s.road.apcfg.bssid;
    const UCHAR *me = env->s.os.own_mac;
    static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    static const UCHAR kFar[6] = {0x02, 0x00, 0x00, 0x77, 0x88, 0x99};
    USHORT seq = 0;
    fuzz_input in(data, size);
    in.pos = size < kHead ? size : kHead;
    for (int records = 0; !in.empty() && records < 48; ++records) {
        fuzz_settle();
        switch (in.u8() % 12) {
        case 0: {
            sim_rx_params p;
            p.status = in.u8();
            p.phyerr = in.u8();
            UCHAR chains[6];
            for (UCHAR &c : chains)
                c = in.u8();
            p.moreaggr = in.u8();
            sim_air_frame f;
            f.ratecode = in.u8();
            f.ht40 = f.ratecode & 0x80;
            f.tsf = sim_air_tsf();
            const UCHAR antenna = in.u8();
            const uint8_t *b = nullptr;
            const size_t n = in.take(in.be16() % 2400, &b);
            f.bytes.assign(b, b + n);
            env->hand_up(f, p, antenna, chains, 6);
            break;
        }
        case 1: {
            sim_rx_params p;
            UCHAR chains[3];
            for (UCHAR &c : chains)
                c = in.u8();
            p.moreaggr = in.u8() & 1;
            const UCHAR antenna = in.u8();
            const uint8_t *b = nullptr;
            const size_t n = in.take(in.u8(), &b);
            sim_air_frame f;
            f.bytes = fuzz_air_header(0x80, 0x00, kBroadcast, ap, ap, seq++);
            f.bytes.insert(f.bytes.end(), b, b + n);
            sim_fcs_append(&f.bytes);
            f.tsf = sim_air_tsf();
            env->hand_up(f, p, antenna, chains, 3);
            break;
        }
        case 2: {
            const UCHAR phyerr = in.u8();
            const CHAR rssi = static_cast<CHAR>(in.u8());
            const UCHAR flags = in.u8();
            sim_fft_signal sig{static_cast<int>(in.u8() % 130) - 1, double(in.u8()), double(in.u8() % 32)};
            if (flags & 4) {
                sig.upper_tone_bin = sig.tone_bin;
                sig.upper_tone_amp = sig.tone_amp / 2;
            }
            const std::vector<uint8_t> r = sim_fft_report(sig, flags & 1, !(flags & 2));
            sim_rx_params p;
            p.status = 0x02;
            p.phyerr = phyerr;
            sim_air_frame f;
            f.bytes.assign(r.begin(), r.end());
            f.rssi = rssi;
            f.ht40 = flags & 1;
            f.tsf = sim_air_tsf();
            p.ctl[0] = 0;
            p.ext[0] = 0;
            env->hand_up(f, p);
            break;
        }
        case 3: {
            sim_rx_params p;
            p.status = 0x02;
            p.phyerr = in.u8();
            sim_air_frame f;
            f.rssi = static_cast<CHAR>(in.u8());
            p.ctl[0] = 0;
            const uint8_t *b = nullptr;
            const size_t n = in.take(in.be16() % 400, &b);
            f.bytes.assign(b, b + n);
            f.tsf = sim_air_tsf();
            env->hand_up(f, p);
            break;
        }
        case 4: {
            const ULONG ms = in.be16() % 3000;
            const bool beacons = in.flag();
            env->settle();
            wyn_road_beacons(&env->s.road, beacons);
            clock.wait(ms);
            env->settle();
            break;
        }
        case 5: {
            const ULONG pin = in.u8() % kPins;
            // Only the radio switch, where the EEPROM has one, reads an
            // input after the attach.
            env->dirty |= pin == 0 && (env->head[1] & 1);
            sim_chip_set_gpio_input(env->s.road.chip, pin, in.flag());
            break;
        }
        case 6: {
            const UCHAR what = in.u8() % 5;
            env->settle();
            if (what == 0) {
                nwifi_disconnect(&env->s.os);
            } else if (what == 1) {
                if (!env->connected()) {
                    nwifi_disconnect(&env->s.os);
                    env->settle();
                    env->connect();
                }
            } else if (what == 2) {
                // A scan of every channel is long: one an input.
                ULONG confirm = 0;
                if (!scanned)
                    nwifi_scan(&env->s.os, nullptr, 0, &confirm);
                scanned = true;
            } else {
                env->radio(what == 4);
            }
            break;
        }
        case 7: {
            const feature_oid &o = kOids[in.u8() % kOidCount];
            const UCHAR type = in.u8();
            std::vector<UCHAR> b = fuzz_os_oid_buffer(in, true);
            const NDIS_REQUEST_TYPE t = fuzz_os_request_type(type);
            env->settle();
            env->dirty |= o.set_sticks && t != NdisRequestQueryInformation;
            env->log_used |= o.log;
            nwifi_oid(&env->s.os, t, o.oid, &b, t == NdisRequestSetInformation ? 0 : ULONG(b.size()));
            break;
        }
        case 8: {
            const UCHAR sel = in.u8() % 4;
            const ULONG id = kSpectralIds[in.u8() % kSpectralIdCount];
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.be16() % 600, &p);
            env->dirty |= sel == 2 && spectral_sticks(id);
            env->log_used |= sel < 2;
            env->spectral_on |= sel >= 2;
            if (sel == 0) {
                env->extension(MP_INNER_QUERY, kPktlogStart, nullptr, 0, 0);
            } else if (sel == 1) {
                // Room in steps of 8 KiB: the whole log needs 1 MiB.
                env->extension(MP_INNER_QUERY, kPktlogRead, nullptr, 0, (n ? p[0] : 0) * 8192u + 16);
            } else if (sel == 2) {
                // The control's id, then its parameters.
                std::vector<UCHAR> r(4);
                std::memcpy(r.data(), &id, 4);
                r.insert(r.end(), p, p + n);
                if (r.size() < 16)
                    r.resize(16, 0);
                env->extension(MP_INNER_METHOD, MP_OID_PRIV_SPECTRAL_CONTROL, r.data(), r.size(), 0);
            } else {
                const UCHAR on = n ? p[0] & 1 : 0;
                env->extension(MP_INNER_SET, kSpectralScan, &on, 1, 0);
            }
            break;
        }
        case 9: {
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            nwifi_send_data(&env->s.os, kFar, 0x0800, p, n);
            nwifi_reap_sends(&env->s.os);
            break;
        }
        case 11: {
            // The last frame again, its per-chain signal, chain-2 byte and
            // antenna byte changed by the masks on every other copy.
            static const size_t kAt[4] = {13, 14, 15, 21};
            const ULONG copies = in.be16() % 1024;
            const UCHAR masks[4] = {in.u8(), in.u8(), in.u8(), in.u8()};
            for (ULONG i = 0; i < copies && env->last.size() > 21; ++i) {
                if (i & 1)
                    for (int c = 0; c < 4; ++c)
                        env->last[kAt[c]] ^= masks[c];
                env->hand_up_last();
                if (i & 1)
                    for (int c = 0; c < 4; ++c)
                        env->last[kAt[c]] ^= masks[c];
                // No more at once than the driver keeps receive records for.
                if (i % 16 == 15)
                    env->rx_drained();
            }
            break;
        }
        default: {
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            static const UCHAR kLlcIp[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
            std::vector<UCHAR> body(kLlcIp, kLlcIp + sizeof kLlcIp);
            body.insert(body.end(), p, p + n);
            sim_air_send_data_from(env->s.road.air, ap, me, kFar, false, false, seq++, body);
            break;
        }
        }
        env->take_given();
    }
    env->settle();
    g_spectral += env->spectral_taken() - taken;
    fuzz_env_close(env);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_dev_features(d, n); }

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

// A head of its own brings an adapter up (most of an input's time), and
// the inputs libFuzzer picks to mutate carry heads of every kind: most
// mutations change the records alone and take the head of the adapter
// that is up, so that the next input runs on it; one in 16 mutates the
// whole input, its head as well.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    if (seed % 16 == 0 || !shared || max_size <= kHead)
        return LLVMFuzzerMutate(data, size, max_size);
    if (size < kHead) {
        std::memset(data + size, 0, kHead - size);
        size = kHead;
    }
    size = kHead + LLVMFuzzerMutate(data + kHead, size - kHead, max_size - kHead);
    std::memcpy(data, shared->head, kHead);
    return size;
}
#endif
