// Replays the seed corpora of the fuzz targets that reach the upper layers
// from outside input (frames from the air to a station joined directly or
// connected by the operating system, with the companion service's hotspot
// queries, and to the soft AP the operating system started, with and
// without the glue that shows it as a connected station, through the
// whole driver; the connection machine on a station vap; two station vaps
// sharing the radio on two channels; what the chip reports to a connected
// station; an ad hoc network the operating system joined, fed by its
// peers; rate control fed transmit completions)
// under the sanitizers, and checks that their set-up gets
// where the inputs are meant to go, so that a target stuck in its set-up
// fails here.
#include "wyn_source_dir.h"
#include <cstdint>
#include <random>
#include <vector>
#include "support/fuzz_air.h"
#include "support/fuzz_replay.h"
#include "support/platform_fixture.h"

int wyn_fuzz_sta_air(const uint8_t *data, size_t size);
ULONG wyn_fuzz_sta_air_indicated();
int wyn_fuzz_rate_feedback(const uint8_t *data, size_t size);
int wyn_fuzz_ap_air(const uint8_t *data, size_t size);
int wyn_fuzz_scan_resmgr(const uint8_t *data, size_t size);
int wyn_fuzz_softap_air(const uint8_t *data, size_t size);
int wyn_fuzz_sta_os_air(const uint8_t *data, size_t size);
ULONG wyn_fuzz_sta_os_air_received();
ULONG wyn_fuzz_sta_os_air_hs_answers();
int wyn_fuzz_connection(const uint8_t *data, size_t size);
ULONG wyn_fuzz_connection_connected();
ULONG wyn_fuzz_softap_air_received();
int wyn_fuzz_vista_ap(const uint8_t *data, size_t size);
ULONG wyn_fuzz_vista_ap_glue_indications();
int wyn_fuzz_resmgr_mc(const uint8_t *data, size_t size);
int wyn_fuzz_chip_intr(const uint8_t *data, size_t size);
int wyn_fuzz_adhoc_os(const uint8_t *data, size_t size);
ULONG wyn_fuzz_adhoc_os_running();
ULONG wyn_fuzz_chip_intr_counted();

namespace upper_fuzz_test {

class UpperFuzzReplay : public PlatformTest {};

std::vector<uint8_t> seed(const char *corpus, const char *name)
{
    std::ifstream in(std::filesystem::path(WYN_SOURCE_DIR) / "fuzz/corpus" / corpus / name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(UpperFuzzReplay, StationAirCorpusRunsClean)
{
    EXPECT_GT(fuzz_replay_corpus("sta_air", wyn_fuzz_sta_air), 0);
}

TEST_F(UpperFuzzReplay, StationAirDataReachesTheOperatingSystem)
{
    // Data of the access point, through the whole driver, indicated to NDIS.
    const std::vector<uint8_t> bytes = seed("sta_air", "data_from_ds");
    ASSERT_FALSE(bytes.empty());
    const ULONG before = wyn_fuzz_sta_air_indicated();
    EXPECT_EQ(wyn_fuzz_sta_air(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(fuzz_setup_failures(), 0);
    EXPECT_GT(wyn_fuzz_sta_air_indicated(), before);
}

TEST_F(UpperFuzzReplay, AccessPointAirCorpusRunsClean)
{
    EXPECT_GT(fuzz_replay_corpus("ap_air", wyn_fuzz_ap_air), 0);
}

TEST_F(UpperFuzzReplay, ConnectedStationAirSeedsRunClean)
{
    // Every input connects anew: the seeds of the OS's sends around power
    // save and disconnection (data_both_ways runs below).
    fuzz_replay_seeds("sta_os_air", {"power_save", "disconnect"}, wyn_fuzz_sta_os_air);
}

TEST_F(UpperFuzzReplay, ConnectedStationDataReachesTheOperatingSystem)
{
    // The OS connected the station port; the access point's data, through
    // the whole driver and the port, is indicated to NDIS.
    const std::vector<uint8_t> bytes = seed("sta_os_air", "data_both_ways");
    ASSERT_FALSE(bytes.empty());
    const ULONG before = wyn_fuzz_sta_os_air_received();
    EXPECT_EQ(wyn_fuzz_sta_os_air(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(fuzz_setup_failures(), 0);
    EXPECT_GT(wyn_fuzz_sta_os_air_received(), before);
}

TEST_F(UpperFuzzReplay, ConnectedStationOsRequestsRunClean)
{
    // Requests of the station's table queried with room and set with a
    // small body of zeros (the rest, with methods and requests without an
    // object header, run in the fuzzer).
    fuzz_replay_seeds("sta_os_air", {"oids_query", "oids_set"}, wyn_fuzz_sta_os_air);
}

TEST_F(UpperFuzzReplay, HotspotQueriesAndAnswersRunClean)
{
    // Queries refused (short, too long, no such channel) or sent on either
    // band, probe-request elements set and cleared, the BSS list read with
    // too little room, and action frames that are no GAS answer.
    fuzz_replay_seeds("sta_os_air", {"hs_requests"}, wyn_fuzz_sta_os_air);
}

TEST_F(UpperFuzzReplay, HotspotGasAnswersReachTheCompanionService)
{
    // Two queries through the NIC-specific extension, sent on a visit of
    // the access point's channel; the access point's initial response, a
    // second one that says come back and the two fragments of the comeback
    // response are each indicated as the hotspot's vendor indication.
    const std::vector<uint8_t> bytes = seed("sta_os_air", "gas_exchange");
    ASSERT_FALSE(bytes.empty());
    const ULONG before = wyn_fuzz_sta_os_air_hs_answers();
    EXPECT_EQ(wyn_fuzz_sta_os_air(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(fuzz_setup_failures(), 0);
    EXPECT_EQ(wyn_fuzz_sta_os_air_hs_answers() - before, 4u);
}

TEST_F(UpperFuzzReplay, ConnectionMachineSeedsRunClean)
{
    // Roaming between two BSSs of the network, and a BSS that only the
    // input's frames answer for (refused runs in the fuzzer only: it scans
    // for a candidate until the connect time-out, twice).
    fuzz_replay_seeds("connection", {"roam", "other_bss"}, wyn_fuzz_connection);
}

TEST_F(UpperFuzzReplay, ConnectionMachineConnectsAndReconnects)
{
    // Started, the machine connects to the access point; a deauthentication
    // for a reason that allows it rejoins the same access point, another
    // ends the link, before the machine is stopped.
    const std::vector<uint8_t> bytes = seed("connection", "connect");
    ASSERT_FALSE(bytes.empty());
    const ULONG before = wyn_fuzz_connection_connected();
    EXPECT_EQ(wyn_fuzz_connection(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(fuzz_setup_failures(), 0);
    EXPECT_GE(wyn_fuzz_connection_connected() - before, 2u);
}

TEST_F(UpperFuzzReplay, SoftApAirSeedsRunClean)
{
    // Every input starts the AP anew: the seeds of the OS's sends to
    // stations that sleep, relay or are sent away (data_up runs below).
    fuzz_replay_seeds("softap_air", {"power_save", "relay", "os_disassoc", "refused"}, wyn_fuzz_softap_air);
}

TEST_F(UpperFuzzReplay, SoftApOsRequestsRunClean)
{
    // With stations joined, the AP's peer list read, one excluded,
    // elements added, one sent away by request, the BSS list read; the AP
    // stopped and started again with RSNA-PSK and open. (The seeds that
    // query and set every request run in the fuzzer.)
    fuzz_replay_seeds("softap_air", {"oids_with_peers", "restart"}, wyn_fuzz_softap_air);
}

TEST_F(UpperFuzzReplay, SoftApAirDataOfAnAdmittedStationReachesTheOperatingSystem)
{
    // The OS's AP admits the station; its data, through the whole driver
    // and the AP port, is indicated to NDIS.
    const std::vector<uint8_t> bytes = seed("softap_air", "data_up");
    ASSERT_FALSE(bytes.empty());
    const ULONG before = wyn_fuzz_softap_air_received();
    EXPECT_EQ(wyn_fuzz_softap_air(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(fuzz_setup_failures(), 0);
    EXPECT_GT(wyn_fuzz_softap_air_received(), before);
}

TEST_F(UpperFuzzReplay, SoftApGlueConnectsRewritesAndHandsUpEapol)
{
    // With the soft-AP switch on, the AP port's glue answers the OS's
    // station requests: the connect request fakes a connection, after
    // which stations' frames (EAPOL among them) pass the glue; a disconnect
    // takes the port back, and the glue's requests before the AP started
    // are refused. The glue mirrors what it does to the OS.
    fuzz_replay_seeds("vista_ap", {"glue_disconnect", "glue_before_start"}, wyn_fuzz_vista_ap);
    const std::vector<uint8_t> bytes = seed("vista_ap", "glue_connect");
    ASSERT_FALSE(bytes.empty());
    const ULONG before = wyn_fuzz_vista_ap_glue_indications();
    EXPECT_EQ(wyn_fuzz_vista_ap(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(fuzz_setup_failures(), 0);
    EXPECT_GE(wyn_fuzz_vista_ap_glue_indications() - before, 5u) << "the faked connection's statuses";
}

TEST_F(UpperFuzzReplay, ScanAndResourceManagerCorpusRunsClean)
{
    EXPECT_GT(fuzz_replay_corpus("scan_resmgr", wyn_fuzz_scan_resmgr), 0);
}

TEST_F(UpperFuzzReplay, MultiChannelResourceManagerSeedsRunClean)
{
    // Two station vaps on two channels: off-channel visits, scans of each
    // vap, channel switches and a deauthentication while the scheduler
    // shares the radio (every input joins both vaps anew).
    fuzz_replay_seeds("resmgr_mc", {"offchan_and_back", "scan_each", "chanswitch", "deauth_rejoin", "data_both"},
                      wyn_fuzz_resmgr_mc);
}

TEST_F(UpperFuzzReplay, ChipConditionsOnAConnectedStationRunClean)
{
    // Interrupt causes of every register, the radio switch's pin, transmit
    // queues and receive DMA that hang, noise and busy counters, a silent
    // access point: each on a station joined anew.
    fuzz_replay_seeds("chip_intr",
                      {"causes", "fatal", "gpio", "stuck_tx", "stuck_rx", "noise_floor_busy", "beacon_loss"},
                      wyn_fuzz_chip_intr);
}

TEST_F(UpperFuzzReplay, ChipInterruptCausesReachTheirHandler)
{
    // The adapter's own poll finds what the chip raised and the decode
    // counts it: receive end of list, a fatal reset, among others.
    for (const char *name : {"causes", "fatal"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = seed("chip_intr", name);
        ASSERT_FALSE(bytes.empty());
        const ULONG before = wyn_fuzz_chip_intr_counted();
        EXPECT_EQ(wyn_fuzz_chip_intr(bytes.data(), bytes.size()), 0);
        EXPECT_EQ(fuzz_setup_failures(), 0);
        EXPECT_GT(wyn_fuzz_chip_intr_counted(), before);
    }
}

TEST_F(UpperFuzzReplay, AdHocCorpusRunsClean)
{
    // Peers that beacon, join, merge, send and leave; the OS sending,
    // scanning and disconnecting: each on a network joined anew.
    fuzz_replay_seeds("adhoc_os", {"peers_beacon", "merge", "data_both_ways", "mgmt", "leave"}, wyn_fuzz_adhoc_os);
}

TEST_F(UpperFuzzReplay, AdHocInputsRunOnAJoinedNetwork)
{
    // The set-up joins the peer's network and the input keeps it running.
    const std::vector<uint8_t> bytes = seed("adhoc_os", "data_both_ways");
    ASSERT_FALSE(bytes.empty());
    const ULONG before = wyn_fuzz_adhoc_os_running();
    EXPECT_EQ(wyn_fuzz_adhoc_os(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(fuzz_setup_failures(), 0);
    EXPECT_GT(wyn_fuzz_adhoc_os_running(), before);
}

TEST_F(UpperFuzzReplay, RateFeedbackCorpusAndGeneratedInputsRunClean)
{
    EXPECT_GT(fuzz_replay_corpus("rate_feedback", wyn_fuzz_rate_feedback), 0);
    // Completions and updates in any order, for every family and mode.
    std::mt19937 rng(20261217);
    for (int n = 0; n < 60; ++n) {
        std::vector<uint8_t> in(5 + rng() % 400);
        for (auto &b : in)
            b = static_cast<uint8_t>(rng());
        in[0] = static_cast<uint8_t>(n % 5);
        EXPECT_EQ(wyn_fuzz_rate_feedback(in.data(), in.size()), 0);
    }
    EXPECT_EQ(fuzz_setup_failures(), 0);
}

TEST_F(UpperFuzzReplay, ASessionServingARunKeepsNoCopyOfWhatTheDriverSends)
{
    // Under the fuzzer one session serves every input of a run: what the
    // simulated adapter keeps of each transfer would grow without end (a
    // 10-minute run of two vaps on two channels grew by 300 MB). A join
    // after the session is up sends commands, register writes, a tune and
    // management frames: none of it may be kept.
    struct log_size {
        const char *what;
        size_t (*size)(wyn_road_session *);
    };
    static const log_size kLogs[] = {
        {"USB transmit transfers", [](wyn_road_session *s) { return sim_usb_out_log(s->a.dev, SIM_USB_EP_TX).size(); }},
        {"USB command transfers", [](wyn_road_session *s) { return sim_usb_out_log(s->a.dev, SIM_USB_EP_CMD).size(); }},
        {"transmit stream frames", [](wyn_road_session *s) { return sim_usb_stream_tx_frames(s->a.stream).size(); }},
        {"WMI commands", [](wyn_road_session *s) { return sim_htc_wmi_log(s->a.target).size(); }},
        {"HTC frames", [](wyn_road_session *s) { return sim_htc_frames(s->a.target).size(); }},
        {"register writes", [](wyn_road_session *s) { return sim_chip_writes(s->chip).size(); }},
        {"tunes", [](wyn_road_session *s) { return sim_chip_tunes(s->chip).size(); }},
        {"frames sent on the air", [](wyn_road_session *s) { return sim_target_data_log(s->data).size(); }},
    };
    fuzz_air_env env;
    ASSERT_TRUE(env.up(false));
    std::vector<size_t> before;
    for (const log_size &l : kLogs)
        before.push_back(l.size(&env.s));
    EXPECT_TRUE(wyn_road_join(&env.s));
    wyn_road_beacons(&env.s, false);
    EXPECT_TRUE(wyn_road_quiet(&env.s));
    wyn_road_collect(&env.s);
    for (size_t i = 0; i < std::size(kLogs); ++i)
        EXPECT_EQ(kLogs[i].size(&env.s), before[i]) << kLogs[i].what;
    env.down();
}

} // namespace upper_fuzz_test
