#include "tools/wyn-sim/amp_job.h"
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/btamp/Amp_port.h"
#include "os/win_nwf/pal_main.h"
#include "os/win_nwf/port_main.h"
#include "platform/bt_stack.h"
#include "platform/control.h"
#include "platform/control_config.h"
#include "platform/control_io.h"
#include "platform/control_ndis_records.h"
#include "sim/sim_amp_air.h"
#include "sim/sim_pcap_air.h"
#include "tools/wyn-sim/road_session.h"
#include "umac/pal/pal.h"

namespace {

// The stand-in Bluetooth stack's device and the interface class of a stack
// that is not the test driver.
const char kStackName[] = "WYNBTSTACK";
constexpr GUID kStackClass = {0x0850302A, 0xB344, 0x4FDA, {0x9B, 0xE9, 0x90, 0x57, 0x6B, 0x8D, 0x46, 0xF0}};
constexpr UCHAR kChannel = 6;
constexpr int kPackets = 1000;
constexpr ULONG kPayload = 64;

bool amp_wait(const std::function<bool()> &pred) { return plat_ndis_wait_until(pred, 60000); }
// The same for what the host hears from the PAL, looked at as each
// forward of the code comes rather than at every rest of the clock.
bool amp_wait_forwarded(ULONG code, const std::function<bool()> &pred)
{
    const ULONGLONG until = plat_clock_now_us() + 60000ull * 1000;
    while (!pred()) {
        const ULONGLONG now = plat_clock_now_us();
        if (now >= until || !plat_bt_stack_wait_forward(code, static_cast<ULONG>((until - now + 999) / 1000)))
            return pred();
    }
    return true;
}

std::string mac_text(const UCHAR *m)
{
    char t[18];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

std::vector<UCHAR> joined(const std::vector<UCHAR> &head, const std::vector<UCHAR> &tail)
{
    std::vector<UCHAR> v(head.size() + tail.size());
    std::copy(head.begin(), head.end(), v.begin());
    std::copy(tail.begin(), tail.end(), v.begin() + std::ptrdiff_t(head.size()));
    return v;
}

std::vector<UCHAR> hci_command(USHORT opcode, const std::vector<UCHAR> &params)
{
    return joined({UCHAR(opcode), UCHAR(opcode >> 8), UCHAR(params.size())}, params);
}

// The Bluetooth host of this run: the stand-in Bluetooth stack driver the
// PAL registers with. It hands the PAL HCI commands and ACL data through the
// registration's callbacks and takes back what the PAL forwards: events and
// received ACL data, each behind the client handle it gave the PAL.
struct amp_host {
    std::vector<std::vector<UCHAR>> events; // every event forwarded, in order
    std::vector<std::vector<UCHAR>> acl;    // every ACL packet forwarded, in order
    ULONG completed = 0;                    // packets the PAL reported completed
    ULONG strangers = 0;                    // forwards under another client handle

    bool command(USHORT opcode, const std::vector<UCHAR> &params)
    {
        return plat_bt_stack_command(hci_command(opcode, params)) == 0;
    }
    bool data(const std::vector<UCHAR> &packet) { return plat_bt_stack_data(packet) == STATUS_SUCCESS; }
    void drain()
    {
        const ULONG handle = plat_bt_stack_client_handle();
        for (plat_bt_stack_forward &f : plat_bt_stack_take_forwards()) {
            ULONG h = 0;
            if (f.bytes.size() >= 4)
                std::memcpy(&h, f.bytes.data(), 4);
            if (f.bytes.size() < 5 || h != handle) {
                ++strangers;
                continue;
            }
            std::vector<UCHAR> body(f.bytes.begin() + 4, f.bytes.end());
            if (f.code == BT_STACK_IOCTL_FORWARD_ACL) {
                acl.push_back(std::move(body));
                continue;
            }
            if (f.code != BT_STACK_IOCTL_FORWARD_EVENT)
                continue;
            const std::vector<UCHAR> &e = body;
            // Number Of Completed Data Blocks: {total blocks (2), handles, then per
            // handle: handle (2), packets (2), blocks (2)}; Number Of Completed
            // Packets: {handles, then per handle: handle (2), packets (2)}.
            if (e[0] == 0x48 && e.size() >= 5)
                for (size_t i = 0, at = 5; i < e[4] && at + 6 <= e.size(); ++i, at += 6)
                    completed += ULONG(e[at + 2] | e[at + 3] << 8);
            if (e[0] == 0x13 && e.size() >= 3)
                for (size_t i = 0, at = 3; i < e[2] && at + 4 <= e.size(); ++i, at += 4)
                    completed += ULONG(e[at + 2] | e[at + 3] << 8);
            events.push_back(std::move(body));
        }
    }
    // The first event with the code forwarded from here on.
    const std::vector<UCHAR> *event_with(UCHAR code)
    {
        const size_t from = events.size();
        const std::vector<UCHAR> *got = nullptr;
        amp_wait([&] {
            drain();
            for (size_t i = from; i < events.size() && !got; ++i)
                if (events[i][0] == code)
                    got = &events[i];
            return got != nullptr;
        });
        return got;
    }
};

// ACL packet n to the peer: the handle's header, then kPayload bytes that
// carry n and read as the packet's own.
std::vector<UCHAR> acl_packet(USHORT handle, int n)
{
    std::vector<UCHAR> p{UCHAR(handle), UCHAR(handle >> 8), UCHAR(kPayload), 0};
    for (ULONG i = 0; i < kPayload; ++i)
        p.push_back(UCHAR(n * 7 + i));
    p[4] = UCHAR(n);
    p[5] = UCHAR(n >> 8);
    return p;
}

const char *verdict(bool ok) { return ok ? "done" : "FAILED"; }

} // namespace

bool wyn_sim_amp_job(const char *pcapAir)
{
    std::fflush(stdout);
    plat_clock_use_virtual(true);
    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);
    std::FILE *capture = nullptr;
    if (pcapAir) {
        capture = std::fopen(pcapAir, "wb");
        if (!capture || !sim_pcap_air_begin(capture)) {
            std::printf("AMP: air capture: writing %s FAILED\n", pcapAir);
            if (capture)
                std::fclose(capture);
            return false;
        }
    }
    // The adapter's AMP settings: the PAL hosted, its host the Bluetooth
    // stack driver named by the settings, which is there before the adapter.
    plat_config_set_int("ampEnable", 1);
    plat_config_set_string("ampFilterName", kStackName);
    const bool stackUp = plat_bt_stack_start(std::string("\\Device\\") + kStackName, kStackClass);
    static char handleTag;
    wyn_road_session road;
    road.apcfg.ssid = "wyn-home";
    road.apcfg.channel = 1;
    bool ok = stackUp && wyn_road_bring_up(&road, &handleTag, capture);
    pal_context *pal = ok ? static_cast<pal_context *>(road.adapter->PalContext) : nullptr;
    if (ok) {
        sim_air_set_logging(road.air, true);
        sim_air_follow_chip(road.air, road.chip);
    }
    // The PAL starts in a work item that first clears its context: its
    // fields are read only once that item has run.
    if (ok)
        plat_workitems_drain();
    ok = ok && pal && amp_wait([&] { return pal->amp_port_id != 0; });
    MP_PORT *port = ok ? Port11FindAmpPort(road.adapter) : nullptr;
    ok = ok && port;
    std::printf("AMP: adapter up, PAL hosted, AMP port on NDIS port %u: %s\n", ok ? unsigned(port->PortNumber) : 0u,
                verdict(ok));

    amp_host host;
    ok = ok && plat_bt_stack_registered();
    std::printf("AMP: the PAL registered with the Bluetooth stack \\Device\\%s, client handle 0x%08lx: %s\n",
                kStackName, static_cast<unsigned long>(plat_bt_stack_client_handle()), verdict(ok));

    sim_amp_peer peer;
    sim_amp_air *peerAir = nullptr;
    auto *amp = reinterpret_cast<AmpPort *>(port);
    if (ok) {
        std::memcpy(peer.remote, pal->own_addr, 6);
        peer.key.assign(32, 0x5A);
        peerAir = sim_amp_air_create(road.air, &peer, kChannel, USHORT(2407 + 5 * kChannel));
        // HCI_Create_Physical_Link 1 with the dedicated AMP key, then the
        // peer's AMP ASSOC in one fragment.
        const std::vector<UCHAR> create = joined({1, 32, 3}, peer.key);
        const std::vector<uint8_t> a = sim_amp_peer_assoc(peer, kChannel);
        const std::vector<UCHAR> write = joined({1, 0, 0, UCHAR(a.size()), 0}, a);
        ok = host.command(0x0435, create) && host.command(0x140B, write);
    }
    ok = ok && amp_wait([&] { return amp->AmpState == AMP_STATE_STARTED; });
    const int channel = ok && port->Vap->vap_bsschan ? port->Vap->vap_bsschan->chan_ieee : 0;
    ok = ok && channel == kChannel;
    std::printf("AMP: physical link 1 to %s created through HCI, the AMP network \"%s\" started on channel %d: %s\n",
                mac_text(peer.addr).c_str(), pal ? sim_amp_air_ssid_of(pal->own_addr).c_str() : "", channel,
                verdict(ok));

    // The peer joins once the port waits for it; the PALs run the handshake.
    ok = ok && amp_wait([&] {
        for (wlan_btamp_conn_sm *sm : amp->Links.slots)
            if (sm)
                return true;
        return false;
    });
    if (ok)
        sim_amp_air_join(peerAir);
    ok = ok && amp_wait([&] { return sim_amp_air_joined(peerAir); });
    const std::vector<UCHAR> *done = ok ? host.event_with(0x40) : nullptr;
    ok = done && done->size() == 4 && (*done)[2] == 0 && (*done)[3] == 1 && peer.secured;
    std::printf("AMP: the peer authenticated and associated, the link secured by the 4-way handshake, "
                "Physical Link Complete status %d: %s\n",
                done && done->size() > 2 ? (*done)[2] : -1, verdict(ok));

    // A best-effort logical link both ways.
    const std::vector<UCHAR> fs = {1,    1,    0xD4, 0x05, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::vector<UCHAR> ll = joined(joined({1}, fs), fs);
    const std::vector<UCHAR> *llDone = ok && host.command(0x0438, ll) ? host.event_with(0x45) : nullptr;
    ok = llDone && llDone->size() >= 6 && (*llDone)[2] == 0;
    const USHORT handle = ok ? USHORT((*llDone)[3] | (*llDone)[4] << 8) : 0;
    std::printf("AMP: best-effort logical link, handle 0x%03x: %s\n", handle, verdict(ok));

    // ACL data: each packet to the peer under CCMP, its echo back up to the
    // host's ACL queue before the next one goes.
    const bool linked = ok;
    int sent = 0;
    int back = 0;
    int wrong = 0;
    const size_t ackFrom = host.acl.size();
    for (int n = 0; ok && n < kPackets; ++n) {
        const std::vector<UCHAR> p = acl_packet(handle, n);
        ok = host.data(p);
        sent += ok;
        ok = ok && amp_wait_forwarded(BT_STACK_IOCTL_FORWARD_ACL, [&] {
            host.drain();
            return host.acl.size() - ackFrom > size_t(n);
        });
        if (ok) {
            const std::vector<UCHAR> &got = host.acl[ackFrom + size_t(n)];
            // The echo carries the link's handle with the first-fragment flag.
            std::vector<UCHAR> want = p;
            want[0] = 0x01;
            want[1] = 0x30;
            wrong += got != want;
            ++back;
        }
    }
    // Every packet sent is reported completed to the host.
    ok = ok && amp_wait([&] {
        host.drain();
        return host.completed >= ULONG(sent);
    });
    const sim_amp_air_stats st = peerAir ? sim_amp_air_get_stats(peerAir) : sim_amp_air_stats{};
    ok = ok && wrong == 0 && peer.acl_in.size() == size_t(kPackets) && back == kPackets && st.decrypt_errors == 0 &&
         host.strangers == 0;
    std::printf("AMP: %d ACL packets of %lu bytes from the Bluetooth stack to the peer (%zu received), %d echoed "
                "back to the stack (%d differing), %lu reported completed; CCMP frames on the air: %lu to the peer, "
                "%lu from it, %lu undecryptable: %s\n",
                sent, static_cast<unsigned long>(kPayload), peer.acl_in.size(), back, wrong,
                static_cast<unsigned long>(host.completed), static_cast<unsigned long>(st.protected_in),
                static_cast<unsigned long>(st.protected_out), static_cast<unsigned long>(st.decrypt_errors),
                verdict(ok));

    // The host ends the link; the last link gone, the AMP network stops.
    const std::vector<UCHAR> *gone = linked && host.command(0x0437, {1, 0x13}) ? host.event_with(0x42) : nullptr;
    bool ended = gone && gone->size() >= 4 && (*gone)[2] == 0 && (*gone)[3] == 1;
    ended = ended && amp_wait([&] { return amp->AmpState == AMP_STATE_IDLE; });
    std::printf("AMP: the host disconnected physical link 1 (reason 0x13), Disconnection Physical Link Complete "
                "status %d, the AMP network stopped: %s\n",
                gone && gone->size() > 2 ? (*gone)[2] : -1, verdict(ended));
    ok = ok && ended;

    if (peerAir)
        sim_amp_air_destroy(peerAir);
    const int deregistered = plat_bt_stack_requests(BT_STACK_IOCTL_DEREGISTER);
    wyn_road_down(&road);
    // Halt closes the stack link: the PAL deregisters once.
    const bool closed = stackUp && !plat_bt_stack_registered() &&
                        plat_bt_stack_requests(BT_STACK_IOCTL_DEREGISTER) == deregistered + 1;
    std::printf("AMP: at Halt the PAL deregistered from the Bluetooth stack: %s\n", verdict(closed));
    ok = ok && closed;
    plat_bt_stack_remove();
    bool captured = true;
    if (capture) {
        captured = std::fflush(capture) == 0 && !std::ferror(capture);
        captured = std::fclose(capture) == 0 && captured;
        std::printf("AMP: air capture %s %s\n", pcapAir, captured ? "written" : "writing FAILED");
    }
    const ULONG left = qfw_os_mem_tracked_count();
    std::printf("halt: Pause and Halt; tracked blocks left %lu\n", static_cast<unsigned long>(left));
    ok = ok && left == 0 && captured;
    std::printf("AMP job: %s\n", verdict(ok));
    return ok;
}
