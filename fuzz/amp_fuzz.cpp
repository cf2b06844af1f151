// Fuzz target: the Bluetooth AMP port driven from outside, through the
// whole driver. After DriverEntry the adapter comes up on the simulated
// adapter with the PAL hosted and the control device as its host's way in;
// a Bluetooth host opens that device, and a scripted peer AMP waits on the
// simulated air beside a transmitter of the input's own. Each input's HCI
// commands and ACL data go through the device to the PAL and the AMP port;
// the peer's frames reach the port over the target's receive stream, USB,
// HTC and the lower MAC's receive road. The input is a run of records:
//   0 [opcode lo][opcode hi][length][bytes]  an HCI command of the host
//        (its parameter length the bytes' own)
//   1 [length][bytes]            an HCI command packet as it is
//   2 [length be16][bytes]       an ACL data packet of the host, as it is
//   3 [protocol][length be16][bytes]  the scripted peer sends an AMP frame
//        (protocol % 8; under CCMP once the link is secured)
//   4 [flags][protocol][length be16][bytes]  an AMP frame in the peer's name
//        from the input's transmitter: the four-address header of the link
//        (flags bit 0: protected, bit 1: retry), LLC/SNAP with the
//        protocol, the bytes as the body
//   5 [length be16][bytes]       a whole frame, header and all, as it is
//   6 [ms be16]                  the clock moves (the PAL's timers run)
//   7 [flags]                    the host creates (flags bit 0: accepts)
//        physical link 1 + (flags >> 1) % 2 with the peer's key and writes
//        the peer's AMP ASSOC
//   8                            the scripted peer joins the AMP network,
//        once the port waits for it (twice an input at most)
//   9                            the host drains its event and ACL queues
// Before each input's end every frame has been handled, the host resets
// the PAL (every link ends), the queues are drained and the peer starts
// afresh, so that the next input starts from an idle AMP port.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/btamp/Amp_port.h"
#include "os/win_nwf/pal_main.h"
#include "os/win_nwf/port_main.h"
#include "platform/control.h"
#include "platform/control_config.h"
#include "platform/control_io.h"
#include "platform/control_ndis_records.h"
#include "platform/control_usb.h"
#include "sim/sim_amp_air.h"
#include "support/fuzz_air.h"
#include "support/fuzz_input.h"
#include "support/fuzz_os.h"
#include "tools/wyn-sim/road_session.h"
#include "umac/pal/pal.h"

namespace {

const char kDevice[] = "\\\\.\\WYN_WIFIDEV.00";
constexpr UCHAR kChannel = 6;
const UCHAR kLlc[6] = {0xAA, 0xAA, 0x03, 0x00, 0x19, 0x58};

// Physical Link Complete events the host saw, over every run.
ULONG g_links_complete;

struct amp_env {
    fuzz_os_driver drv;
    wyn_road_session road;
    char handle = 0;
    int sender = -1;
    pal_context *pal = nullptr;
    AmpPort *amp = nullptr;
    plat_dev_handle *dev = nullptr;
    sim_amp_peer peer;
    sim_amp_air *peer_air = nullptr;
    // Sequence numbers of the frames sent in the peer's name.
    USHORT seq = 0;
    // Physical Link Complete events the host took.
    ULONG link_events = 0;
    // Joins of the peer in this input.
    int joins = 0;

    static void hear_nothing(void *, sim_air *, const sim_air_frame &) {}

    // Every frame heard so far handled, every command the PAL was given run.
    bool settle() { return wyn_road_rx_idle(&road) && wyn_road_resmgr_idle(&road); }

    void new_peer()
    {
        if (peer_air)
            sim_amp_air_destroy(peer_air);
        peer = sim_amp_peer{};
        std::memcpy(peer.remote, pal->own_addr, 6);
        peer.key.assign(32, 0x5A);
        peer_air = sim_amp_air_create(road.air, &peer, kChannel, USHORT(2407 + 5 * kChannel));
    }

    bool open()
    {
        plat_config_set_int("ampEnable", 1);
        plat_config_set_hex("ampDbgWdmEnable", 1);
        if (!drv.load())
            return false;
        road.apcfg.ssid = "wyn-home";
        road.apcfg.channel = 1;
        if (!wyn_road_bring_up(&road, &handle))
            return false;
        // One session serves every input of a run: no logs of it kept.
        sim_air_set_logging(road.air, false);
        wyn_road_set_logging(&road, false);
        sim_air_follow_chip(road.air, road.chip);
        wyn_road_beacons(&road, false);
        pal = static_cast<pal_context *>(road.adapter->PalContext);
        // The PAL starts in a work item that first clears its context: its
        // fields are read only once that item has run.
        plat_workitems_drain();
        if (!pal || !plat_ndis_wait_until([&] { return pal->amp_port_id != 0; }, 60000))
            return false;
        amp = reinterpret_cast<AmpPort *>(Port11FindAmpPort(road.adapter));
        if (!amp || plat_dev_open(kDevice, PLAT_CALLER_ADMIN, &dev) != STATUS_SUCCESS)
            return false;
        new_peer();
        sender = sim_air_add_peer(road.air, hear_nothing, nullptr);
        return sender >= 0 && settle();
    }

    void command(const std::vector<UCHAR> &c)
    {
        ULONG_PTR info = 0;
        plat_dev_ioctl(dev, MP_DEV_IOCTL_HCI_COMMAND, c.data(), ULONG(c.size()), nullptr, 0, &info);
    }

    void drain()
    {
        std::vector<UCHAR> out(MP_DEV_ACL_MAX);
        ULONG_PTR n = 0;
        while (plat_dev_ioctl(dev, MP_DEV_IOCTL_GET_EVENT, nullptr, 0, out.data(), MP_DEV_EVENT_MAX, &n) ==
                   STATUS_SUCCESS &&
               n > 0) {
            if (out[0] == 0x40 && n >= 3) {
                ++link_events;
                g_links_complete += out[2] == 0;
            }
            n = 0;
        }
        n = 0;
        while (plat_dev_ioctl(dev, MP_DEV_IOCTL_GET_ACL, nullptr, 0, out.data(), MP_DEV_ACL_MAX, &n) ==
                   STATUS_SUCCESS &&
               n > 0)
            n = 0;
    }

    bool links_gone() const
    {
        // A link that has ended keeps its slot until it is used again. The
        // PAL's worker changes its links inside its core: they are read
        // there, not while a command it still runs moves them.
        const bool held = MpPalEnterCore(pal);
        bool ended = true;
        for (const pal_phy_link &l : pal->links)
            if (l.in_use && (l.super_state != 0 || l.sub_state != 0))
                ended = false;
        if (held)
            MpPalLeaveCore(pal);
        if (!ended)
            return false;
        for (wlan_btamp_conn_sm *sm : amp->Links.slots)
            if (sm)
                return false;
        return amp->AmpState == AMP_STATE_IDLE;
    }

    // Every frame handled; the PAL reset, its links ended and what the host
    // was given taken; a peer that starts afresh.
    void end_input()
    {
        settle();
        drain();
        command({0x03, 0x0C, 0x00});
        plat_ndis_wait_until(
            [&] {
                drain();
                return links_gone();
            },
            15000);
        settle();
        drain();
        new_peer();
        joins = 0;
    }

    void close()
    {
        if (dev) {
            end_input();
            plat_dev_close(dev);
        }
        dev = nullptr;
        if (peer_air)
            sim_amp_air_destroy(peer_air);
        peer_air = nullptr;
        wyn_road_down(&road);
        drv.unload();
    }

    void send(std::vector<UCHAR> bytes)
    {
        if (bytes.size() < 10)
            return;
        sim_air_frame f;
        f.bytes = std::move(bytes);
        f.sender = sender;
        f.ratecode = 0x0B;
        f.rssi = 40;
        sim_air_transmit(road.air, f);
    }

    // The host creates (or accepts) a physical link to the peer with its key
    // and hands the PAL the peer's AMP ASSOC in one fragment.
    void link(UCHAR flags)
    {
        const UCHAR handle = UCHAR(1 + (flags >> 1) % 2);
        std::vector<UCHAR> c = {UCHAR(flags & 1 ? 0x36 : 0x35), 0x04, 3 + 32, handle, 32, 3};
        c.insert(c.end(), peer.key.begin(), peer.key.end());
        command(c);
        const std::vector<uint8_t> a = sim_amp_peer_assoc(peer, kChannel);
        std::vector<UCHAR> w = {0x0B, 0x14, UCHAR(5 + a.size()), handle, 0, 0, UCHAR(a.size()), 0};
        w.insert(w.end(), a.begin(), a.end());
        command(w);
    }

    // The peer joins once the port waits for it, and the link is secured or
    // fails; the waits are bounded, and the peer joins at most twice an input
    // (an input whose link never got that far, or that asks again and again,
    // costs no more than that).
    void join()
    {
        if (joins >= 2)
            return;
        const bool waiting = plat_ndis_wait_until(
            [&] {
                for (wlan_btamp_conn_sm *sm : amp->Links.slots)
                    if (sm)
                        return true;
                return false;
            },
            3000);
        if (!waiting)
            return;
        ++joins;
        sim_amp_air_join(peer_air);
        const ULONG before = link_events;
        plat_ndis_wait_until(
            [&] {
                drain();
                return link_events != before;
            },
            10000);
    }
};

} // namespace

ULONG wyn_fuzz_amp_links_complete() { return g_links_complete; }

int wyn_fuzz_amp(const uint8_t *data, size_t size)
{
    amp_env local;
    amp_env *env = fuzz_env_open(&local);
    if (!env)
        return 0;
    fuzz_input in(data, size);
    for (int records = 0; !in.empty() && records < 64; ++records) {
        switch (in.u8() % 10) {
        case 0: {
            const UCHAR lo = in.u8();
            const UCHAR hi = in.u8();
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            std::vector<UCHAR> c = {lo, hi, UCHAR(n)};
            c.insert(c.end(), p, p + n);
            env->command(c);
            break;
        }
        case 1: {
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            env->command(std::vector<UCHAR>(p, p + n));
            break;
        }
        case 2: {
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.be16() % 2048, &p);
            ULONG_PTR info = 0;
            plat_dev_write(env->dev, n ? p : nullptr, ULONG(n), &info);
            break;
        }
        case 3: {
            const UCHAR protocol = in.u8() % 8;
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.be16() % 2048, &p);
            sim_amp_air_send(env->peer_air, protocol, p, n);
            break;
        }
        case 4: {
            const UCHAR flags = in.u8();
            const UCHAR protocol = in.u8();
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.be16() % 2048, &p);
            const UCHAR *own = env->pal->own_addr;
            std::vector<UCHAR> f = fuzz_air_header(0x08, UCHAR(0x03 | (flags & 1 ? 0x40 : 0) | (flags & 2 ? 0x08 : 0)),
                                                   own, env->peer.addr, own, env->seq++);
            fuzz_air_put(f, env->peer.addr);
            f.insert(f.end(), kLlc, kLlc + 6);
            f.push_back(0);
            f.push_back(protocol);
            f.insert(f.end(), p, p + n);
            env->send(std::move(f));
            break;
        }
        case 5: {
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.be16() % 2400, &p);
            env->send(std::vector<UCHAR>(p, p + n));
            break;
        }
        case 6:
            plat_clock_advance_ms(in.be16() % 4000);
            break;
        case 7:
            env->link(in.u8());
            break;
        case 8:
            env->join();
            break;
        default:
            env->drain();
            break;
        }
        env->settle();
    }
    fuzz_env_close(env);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_amp(d, n); }
#endif
