// The soft AP end to end: the operating system's session switches the port
// to the extensible-AP mode, starts an open AP, and scripted stations on the
// simulated air authenticate and ask to associate; the OS decides on each
// from inside the request-received indication.
#include <gtest/gtest.h>
#include <array>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "platform/control.h"
#include "platform/control_usb.h"
#include "sim/sim_ap.h"
#include "sim/sim_ap_gas.h"
#include "sim/sim_sta.h"
#include "umac/ieee80211_channel.h"
#include "support/platform_fixture.h"
#include "platform/nwifi_session_ap.h"
#include "platform/nwifi_session_ap_rsn.h"
#include "tools/wyn-sim/sta_os_session.h"

namespace ape2e {
namespace {

const char kSsid[] = "wyn-soft-ap";

// The address of scripted station number last (as its config makes it),
// by value: two calls in one argument list must not share one buffer.
std::array<UCHAR, 6> mac_of(UCHAR last)
{
    std::array<UCHAR, 6> m;
    sim_sta_config c;
    std::memcpy(m.data(), c.mac, 6);
    m[5] = last;
    return m;
}

class ApE2eTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        plat_ndis_set_version(0x6001E);
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        g_MpNdisMiniportDriverHandle = nullptr;
        ASSERT_EQ(DriverEntry(&driver_, &path_), STATUS_SUCCESS);
        loaded_ = true;
        HifDeviceOps ops{HTCCreate, HTCTargetRemovedHandler};
        HIFRegisterCallbacks(&ops);
        s.road.apcfg.ssid = "wyn-home";
        s.road.apcfg.channel = 1;
        ASSERT_TRUE(wyn_sta_os_up(&s, &handle_)) << "the adapter did not come up";
    }

    void TearDown() override
    {
        for (sim_sta *st : stations_) {
            for (const std::string &v : sim_sta_violations(st))
                ADD_FAILURE() << "station: " << v;
            sim_sta_destroy(st);
        }
        if (opened_)
            nwifi_ap_close(&ap);
        nwifi_session_close(&s.os);
        wyn_road_down(&s.road);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        plat_usb_drain();
        if (loaded_)
            MPUnload(&driver_);
        PlatformTest::TearDown();
    }

    // The OS's AP role on the session, with its decisions; the AP started
    // open, its channel kept.
    void start_open_ap(nwifi_ap_decider decide = nullptr)
    {
        ASSERT_EQ(nwifi_ap_open(&ap, &s.os, decide, this), NDIS_STATUS_SUCCESS);
        opened_ = true;
        ASSERT_EQ(nwifi_ap_start(&ap, reinterpret_cast<const UCHAR *>(kSsid), sizeof kSsid - 1, false, &channel),
                  NDIS_STATUS_SUCCESS)
            << s.os.last_error;
        ASSERT_TRUE(channel >= 1 && channel <= 13) << channel;
    }

    // A station that authenticates and asks to associate; its answer.
    USHORT associate(sim_sta *st)
    {
        sim_sta_auth(st);
        EXPECT_TRUE(wait([&] { return sim_sta_get_stats(st).authenticated; })) << "no authentication";
        const ULONG before = sim_sta_get_stats(st).assoc_responses;
        sim_sta_assoc(st, false);
        EXPECT_TRUE(wait([&] { return sim_sta_get_stats(st).assoc_responses > before; })) << "no answer";
        return sim_sta_get_stats(st).assoc_status;
    }

    // The completion the OS saw for the station.
    nwifi_indication completion_of(const UCHAR mac[6])
    {
        nwifi_indication i;
        while (nwifi_wait_indication(&s.os, NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION, &i))
            if (i.buffer.size() >= 64 && std::memcmp(&i.buffer[4], mac, 6) == 0)
                return i;
        ADD_FAILURE() << "no completion for the station";
        return {};
    }

    static ULONG u32(const std::vector<UCHAR> &b, size_t at)
    {
        ULONG v = 0;
        if (at + 4 <= b.size())
            std::memcpy(&v, &b[at], 4);
        return v;
    }

    sim_sta *station(UCHAR last, const char *passphrase = nullptr, ULONG eapolLost = 0)
    {
        sim_sta_config c;
        c.eapol_lost = eapolLost;
        if (passphrase) {
            c.cipher = SIM_STA_CCMP;
            c.passphrase = passphrase;
        }
        c.mac[5] = last;
        std::memcpy(c.bssid, s.os.own_mac, 6);
        c.ssid = kSsid;
        c.freq = static_cast<USHORT>(2407 + 5 * channel);
        sim_sta *st = sim_sta_create(s.road.air, c);
        stations_.push_back(st);
        return st;
    }

    bool wait(const std::function<bool()> &pred) { return plat_ndis_wait_until(pred, 60000); }

    DRIVER_OBJECT driver_{};
    WCHAR text_[4] = u"wyn";
    UNICODE_STRING path_{6, 8, text_};
    bool loaded_ = false;
    char handle_ = 0;
    wyn_sta_os s;
    std::vector<sim_sta *> stations_;
    nwifi_ap ap;
    bool opened_ = false;
    ULONG channel = 0;
};

TEST_F(ApE2eTest, AStationTheOsDoesNotDecideOnIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(start_open_ap());
    sim_sta *st = station(0x61);
    EXPECT_NE(associate(st), 0) << "admitted without the OS's decision";
    nwifi_indication c = completion_of(mac_of(0x61).data());
    EXPECT_NE(u32(c.buffer, 12), 0u);
    EXPECT_EQ(c.buffer.size(), 64u) << "a refusal carries no bodies";
}

// Accepts every station but 0x63, which it refuses with status 17.
USHORT decide(const nwifi_ap_request &r, void *)
{
    return r.mac[5] == 0x63 ? 17 : 0;
}

TEST_F(ApE2eTest, TheOsDecidesOnEachStationInsideTheIndication)
{
    ASSERT_NO_FATAL_FAILURE(start_open_ap(decide));
    sim_sta *in = station(0x62);
    sim_sta *out = station(0x63);
    EXPECT_EQ(associate(in), 0);
    EXPECT_EQ(associate(out), 17);

    nwifi_indication c = completion_of(mac_of(0x62).data());
    EXPECT_EQ(u32(c.buffer, 12), 0u);
    EXPECT_EQ(c.buffer[1], 1) << "revision";
    EXPECT_GT(u32(c.buffer, 24), 0u) << "the request body";
    EXPECT_GT(u32(c.buffer, 32), 0u) << "the response body";
    EXPECT_GT(u32(c.buffer, 60), 0u) << "the beacon body";
    EXPECT_EQ(c.buffer.size(), u32(c.buffer, 56) + u32(c.buffer, 60));
    c = completion_of(mac_of(0x63).data());
    EXPECT_EQ(u32(c.buffer, 12), 17u);

    auto decisions = nwifi_ap_decisions(&ap);
    ASSERT_EQ(decisions.size(), 2u);
    for (auto &d : decisions)
        EXPECT_EQ(d.answered, NDIS_STATUS_SUCCESS) << "the direct request inside the indication";

    std::vector<nwifi_ap_peer> peers;
    ASSERT_EQ(nwifi_ap_enum_peers(&ap, &peers), NDIS_STATUS_SUCCESS) << s.os.last_error;
    auto associated = [&](UCHAR last) {
        for (auto &p : peers)
            if (std::memcmp(p.mac.data(), mac_of(last).data(), 6) == 0)
                return p.association_state == 3;
        return false;
    };
    EXPECT_TRUE(associated(0x62));

    ASSERT_EQ(nwifi_ap_disassociate(&ap, mac_of(0x62).data()), NDIS_STATUS_SUCCESS) << s.os.last_error;
    EXPECT_TRUE(wait([&] { return sim_sta_get_stats(in).disassoc_heard > 0; })) << "the station heard nothing";
    nwifi_indication d;
    ASSERT_TRUE(nwifi_wait_indication(&s.os, NDIS_STATUS_DOT11_DISASSOCIATION, &d)) << s.os.last_error;
    ASSERT_GE(d.buffer.size(), 10u);
    EXPECT_EQ(std::memcmp(&d.buffer[4], mac_of(0x62).data(), 6), 0);
    ASSERT_EQ(nwifi_ap_enum_peers(&ap, &peers), NDIS_STATUS_SUCCESS) << s.os.last_error;
    EXPECT_FALSE(associated(0x62)) << "still associated after its disassociation";

    EXPECT_EQ(nwifi_ap_stop(&ap), NDIS_STATUS_SUCCESS) << s.os.last_error;
    MP_PORT *port = Port11LookupByPortNumber(s.road.adapter, s.os.port);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(Ap11State(port), AP_STATE_IDLE) << "the AP still runs after the reset";
}


TEST_F(ApE2eTest, StationFramesReachTheOsWithTheirHeaders)
{
    ASSERT_NO_FATAL_FAILURE(start_open_ap(decide));
    sim_sta *a = station(0x64);
    sim_sta *b = station(0x65);
    ASSERT_EQ(associate(a), 0);
    ASSERT_EQ(associate(b), 0);

    // To the AP itself: the OS gets the frame, EAPOL as any other (its
    // authenticator reads it), with the header the station sent.
    struct to_os {
        USHORT type;
        UCHAR first;
    };
    for (const to_os &t : {to_os{0x0800, 0x45}, to_os{0x888E, 0x02}}) {
        SCOPED_TRACE(t.type);
        sim_sta_send_data(a, s.os.own_mac, t.type, {t.first, 1, 2, 3, 4, 5, 6, 7});
        nwifi_frame f;
        ASSERT_TRUE(nwifi_receive_data(&s.os, &f)) << s.os.last_error;
        const size_t hl = nwifi_data_header_length(f.bytes);
        ASSERT_GT(hl, 0u);
        ASSERT_GE(f.bytes.size(), hl + 9);
        EXPECT_EQ(std::memcmp(&f.bytes[10], mac_of(0x64).data(), 6), 0) << "the sender";
        EXPECT_EQ(f.bytes[hl + 6] << 8 | f.bytes[hl + 7], t.type);
        EXPECT_EQ(f.bytes[hl + 8], t.first);
    }

    // To the other station: the extensible AP bridges nothing itself (the
    // OS does), so the frame goes up with its destination.
    const ULONG heard = sim_sta_get_stats(b).data_heard;
    sim_sta_send_data(a, mac_of(0x65).data(), 0x0800, {0x45, 0x99});
    nwifi_frame f;
    ASSERT_TRUE(nwifi_receive_data(&s.os, &f)) << s.os.last_error;
    const size_t hl = nwifi_data_header_length(f.bytes);
    ASSERT_GE(f.bytes.size(), hl + 10);
    EXPECT_EQ(std::memcmp(&f.bytes[16], mac_of(0x65).data(), 6), 0) << "the destination";
    EXPECT_EQ(f.bytes[hl + 9], 0x99);
    EXPECT_EQ(sim_sta_get_stats(b).data_heard, heard) << "the adapter relayed it as well";
}

const char kPass[] = "wyn soft ap passphrase";

// WPA2-PSK: the OS's authenticator keys each station it admitted (the
// stations answer with their own supplicant); a station with another
// passphrase is refused at message 2; data between the keyed stations goes
// up to the OS under CCMP, decrypted, and back down to the other station.
TEST_F(ApE2eTest, TheOsAuthenticatorKeysEachStationAndTheirFramesGoThroughItUnderCcmp)
{
    ASSERT_EQ(nwifi_ap_open(&ap, &s.os, decide, this), NDIS_STATUS_SUCCESS);
    opened_ = true;
    ASSERT_EQ(nwifi_ap_start(&ap, reinterpret_cast<const UCHAR *>(kSsid), sizeof kSsid - 1, true, &channel),
              NDIS_STATUS_SUCCESS)
        << s.os.last_error;
    nwifi_ap_rsn rsn;
    ASSERT_EQ(nwifi_ap_rsn_open(&rsn, &ap, kPass, reinterpret_cast<const UCHAR *>(kSsid), sizeof kSsid - 1),
              NDIS_STATUS_SUCCESS)
        << s.os.last_error;
    sim_sta *a = station(0x66, kPass);
    sim_sta *b = station(0x67, kPass);
    sim_sta *wrong = station(0x68, "not the passphrase");
    for (sim_sta *st : {a, b, wrong}) {
        sim_sta_probe(st, true);
        ASSERT_TRUE(wait([&] { return sim_sta_get_stats(st).probe_responses > 0; })) << "no probe response";
    }
    for (sim_sta *st : {a, b, wrong})
        ASSERT_EQ(associate(st), 0);
    EXPECT_TRUE(nwifi_ap_rsn_pump(&rsn, [&] { return rsn.keyed >= 2 && !rsn.refusals.empty(); }))
        << s.os.last_error;
    EXPECT_EQ(rsn.keyed, 2u);
    ASSERT_EQ(rsn.refusals.size(), 1u);
    EXPECT_EQ(std::memcmp(rsn.refusals[0].mac.data(), mac_of(0x68).data(), 6), 0);
    EXPECT_EQ(rsn.refusals[0].result, AUTH_ERR_MIC);
    EXPECT_TRUE(sim_sta_get_stats(a).keyed);
    EXPECT_TRUE(sim_sta_get_stats(b).keyed);
    EXPECT_FALSE(sim_sta_get_stats(wrong).keyed);
    for (sim_sta *st : {a, b})
        EXPECT_EQ(sim_sta_get_stats(st).handshake_refusals, 0u);

    // a -> b: up to the OS in the clear, down again under b's key.
    const std::vector<UCHAR> payload = {0x45, 0x00, 0x11, 0x22, 0x33};
    sim_sta_send_data(a, mac_of(0x67).data(), 0x0800, payload);
    nwifi_frame f;
    ASSERT_TRUE(nwifi_receive_data(&s.os, &f)) << s.os.last_error;
    const size_t hl = nwifi_data_header_length(f.bytes);
    ASSERT_GE(f.bytes.size(), hl + 8 + payload.size());
    EXPECT_EQ(f.bytes[1] & 0x40, 0) << "still protected";
    EXPECT_EQ(std::memcmp(&f.bytes[10], mac_of(0x66).data(), 6), 0);
    EXPECT_EQ(std::memcmp(&f.bytes[16], mac_of(0x67).data(), 6), 0);
    EXPECT_EQ(std::vector<UCHAR>(f.bytes.begin() + long(hl) + 8, f.bytes.end()), payload);
    const ULONG opened = sim_sta_get_stats(b).protected_opened;
    const size_t onAir = sim_air_frames(s.road.air).size();
    ASSERT_EQ(nwifi_send_frame(&s.os, 0x02, mac_of(0x67).data(), s.os.own_mac, mac_of(0x66).data(), 0x0800,
                               payload.data(), payload.size()),
              NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait([&] { return sim_sta_get_stats(b).protected_opened > opened; })) << "b opened nothing";
    // On the air: to b, from the AP, with a as its source.
    const std::vector<sim_air_frame> air = sim_air_frames(s.road.air);
    size_t relayed = 0;
    for (size_t i = onAir; i < air.size(); ++i) {
        const std::vector<UCHAR> &w = air[i].bytes;
        if (w.size() < 24 || (w[0] & 0x4C) != 0x08 || (w[1] & 0x03) != 0x02)
            continue;
        ++relayed;
        EXPECT_EQ(std::memcmp(&w[4], mac_of(0x67).data(), 6), 0) << "the destination";
        EXPECT_EQ(std::memcmp(&w[10], s.os.own_mac, 6), 0) << "the AP";
        EXPECT_EQ(std::memcmp(&w[16], mac_of(0x66).data(), 6), 0) << "the source";
    }
    EXPECT_GE(relayed, 1u) << "no data frame from the AP on the air";
    EXPECT_EQ(sim_sta_get_stats(b).undecryptable, 0u);
    EXPECT_EQ(sim_sta_get_stats(b).last_payload, payload) << "the frame b opened is not the one sent, whole";

    // A new group key: both keyed stations take it under their pairwise keys.
    ASSERT_EQ(nwifi_ap_rsn_rekey(&rsn), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(nwifi_ap_rsn_pump(&rsn, [&] { return rsn.group_done >= 2; })) << s.os.last_error;
    EXPECT_EQ(rsn.group_done, 2u);
    EXPECT_EQ(rsn.refusals.size(), 1u);
    for (sim_sta *st : {a, b})
        EXPECT_EQ(sim_sta_get_stats(st).handshake_refusals, 0u);
    EXPECT_TRUE(wait([&] { return nwifi_reap_sends(&s.os) == 0; }));
    nwifi_ap_rsn_close(&rsn);
}

// A handshake message lost on the air goes again after the retry timeout
// and the station is keyed; a station that never answers is given up after
// every retry and sent away, and the AP no longer lists it.
TEST_F(ApE2eTest, TheAuthenticatorSendsAgainAndSendsAwayAStationThatNeverAnswers)
{
    ASSERT_EQ(nwifi_ap_open(&ap, &s.os, decide, this), NDIS_STATUS_SUCCESS);
    opened_ = true;
    ASSERT_EQ(nwifi_ap_start(&ap, reinterpret_cast<const UCHAR *>(kSsid), sizeof kSsid - 1, true, &channel),
              NDIS_STATUS_SUCCESS)
        << s.os.last_error;
    nwifi_ap_rsn rsn;
    ASSERT_EQ(nwifi_ap_rsn_open(&rsn, &ap, kPass, reinterpret_cast<const UCHAR *>(kSsid), sizeof kSsid - 1),
              NDIS_STATUS_SUCCESS);
    sim_sta *lossy = station(0x69, kPass, 2);      // loses message 1 and its first resend
    sim_sta *silent = station(0x6A, kPass, 1000); // hears nothing of the handshake
    for (sim_sta *st : {lossy, silent}) {
        sim_sta_probe(st, true);
        ASSERT_TRUE(wait([&] { return sim_sta_get_stats(st).probe_responses > 0; })) << "no probe response";
        ASSERT_EQ(associate(st), 0);
    }
    const ULONGLONG started = plat_clock_now_us() / 1000;
    EXPECT_TRUE(nwifi_ap_rsn_pump(&rsn, [&] { return rsn.keyed >= 1 && !rsn.refusals.empty(); }))
        << s.os.last_error;
    EXPECT_EQ(rsn.keyed, 1u);
    EXPECT_TRUE(sim_sta_get_stats(lossy).keyed);
    EXPECT_EQ(sim_sta_get_stats(lossy).eapol_heard, 4u) << "message 1 three times, message 3 once";
    ASSERT_EQ(rsn.refusals.size(), 1u);
    EXPECT_EQ(std::memcmp(rsn.refusals[0].mac.data(), mac_of(0x6A).data(), 6), 0);
    EXPECT_EQ(rsn.refusals[0].result, AUTH_ERR_TIMEOUT);
    EXPECT_EQ(sim_sta_get_stats(silent).eapol_heard, ULONG(1 + rsn.auth.retries)) << "sends of message 1";
    EXPECT_GE(plat_clock_now_us() / 1000 - started, ULONGLONG(rsn.auth.retries + 1) * rsn.auth.retry_timeout_ms)
        << "given up before its retries' time";
    EXPECT_EQ(auth_peer_find(&rsn.auth, mac_of(0x6A).data()), nullptr);
    EXPECT_TRUE(wait([&] {
        const sim_sta_stats st = sim_sta_get_stats(silent);
        return st.disassoc_heard + st.deauth_heard > 0;
    })) << "the silent station was not sent away";
    std::vector<nwifi_ap_peer> peers;
    ASSERT_EQ(nwifi_ap_enum_peers(&ap, &peers), NDIS_STATUS_SUCCESS);
    for (const nwifi_ap_peer &p : peers) {
        if (std::memcmp(p.mac.data(), mac_of(0x6A).data(), 6) == 0) {
            EXPECT_NE(p.association_state, 3u) << "still listed as associated";
        }
    }
    EXPECT_TRUE(wait([&] { return nwifi_reap_sends(&s.os) == 0; }));
    nwifi_ap_rsn_close(&rsn);
}

// Hotspot 2.0 on the station port: the OS asks for a GAS Initial Request to
// a hotspot access point on another channel than the home network's; the
// request goes out on that channel, the access point answers there, and the
// answer reaches the OS as a vendor indication (code 0x10010008) carrying
// the receive frequency and the whole frame.
TEST_F(ApE2eTest, AGasQueryGoesOutOnTheHotspotsChannelAndItsAnswerIsIndicated)
{
    constexpr NDIS_OID kSendAction = 0xFFB50001;
    constexpr NDIS_OID kNicSpecificExtension = 0x0D01035C;
    constexpr NDIS_STATUS kMediaSpecific = 0x40010012;
    constexpr ULONG kActionFrame = 0x10010008;
    const std::vector<UCHAR> query = {0x00, 0x01, 0x02, 0x00, 0x07, 0x01};
    const std::vector<UCHAR> answer = {0x07, 0x01, 0x04, 0x00, 0x02, 0x00, 0x00, 0x10};
    sim_ap_config hc;
    hc.bssid[5] = 0x42;
    hc.ssid = "wyn-hotspot";
    hc.channel = 11;
    hc.hotspot = true;
    hc.gas_response = answer;
    sim_ap *hotspot = sim_ap_create(s.road.air, hc);
    ASSERT_NE(hotspot, nullptr);

    const ULONG freq = 2462;
    // The private request inside the public envelope: kind 1 (set), the
    // inner OID, then the frequency, the three addresses and the body.
    std::vector<UCHAR> req(48, 0);
    const ULONG kind = 1;
    std::memcpy(req.data(), &kind, 4);
    std::memcpy(&req[4], &kSendAction, 4);
    std::memcpy(&req[24], &freq, 4);
    std::memcpy(&req[28], hc.bssid, 6);
    std::memcpy(&req[34], s.os.own_mac, 6);
    std::memcpy(&req[40], hc.bssid, 6);
    const std::vector<UCHAR> body = sim_gas_request_body(0x33, query);
    req.insert(req.end(), body.begin(), body.end());
    const ULONG sent = ULONG(req.size());
    EXPECT_EQ(nwifi_oid(&s.os, NdisRequestMethod, kNicSpecificExtension, &req, sent), NDIS_STATUS_SUCCESS)
        << s.os.last_error;

    nwifi_indication i;
    bool found = false;
    while (!found && nwifi_wait_indication(&s.os, kMediaSpecific, &i))
        found = i.buffer.size() >= 20 && u32(i.buffer, 8) == kActionFrame;
    EXPECT_TRUE(found) << "no action-frame indication: " << s.os.last_error;
    EXPECT_TRUE(wait([&] { return sim_ap_get_stats(hotspot).gas_responses > 0; })) << "the hotspot heard nothing";
    const sim_ap_stats st = sim_ap_get_stats(hotspot);
    EXPECT_EQ(st.gas_requests, 1u);
    EXPECT_EQ(st.gas_query, query);
    std::vector<std::string> violations = sim_ap_violations(hotspot);
    sim_ap_destroy(hotspot);
    EXPECT_TRUE(violations.empty()) << violations.front();
    ASSERT_TRUE(found);

    // Length, OUI, type 3, code, prefix + payload length, frequency, frame, four zero bytes.
    const std::vector<UCHAR> &b = i.buffer;
    const ULONG inner = u32(b, 12);
    ASSERT_EQ(b.size(), size_t(inner) + 20);
    EXPECT_EQ(u32(b, 0), inner + 12);
    EXPECT_EQ(std::vector<UCHAR>(b.begin() + 4, b.begin() + 8), (std::vector<UCHAR>{0x02, 0x5A, 0x11, 0x03}));
    EXPECT_EQ(u32(b, 16), freq) << "heard on the hotspot's channel";
    const std::vector<UCHAR> frame(b.begin() + 20, b.begin() + 16 + long(inner));
    ASSERT_GE(frame.size(), 24u);
    EXPECT_EQ(frame[0], 0xD0);
    EXPECT_EQ(std::memcmp(&frame[10], hc.bssid, 6), 0);
    std::vector<UCHAR> want = {4, 11, 0x33, 0, 0, 0, 0, 108, 2, 0x7F, 0, UCHAR(answer.size()), 0};
    want.insert(want.end(), answer.begin(), answer.end());
    EXPECT_EQ(std::vector<UCHAR>(frame.begin() + 24, frame.end()), want);
    EXPECT_EQ(u32(b, b.size() - 4), 0u);
}

// The start on the channel the AP port was given: a channel of the other
// band converts the PHY mode to that band, a channel the mode cannot use
// steps the mode down until none is left (then the start is refused), and a
// radar (DFS) channel is refused; a refused start leaves the AP idle with
// nothing indicated. Each start that goes ahead (it pends until the radio's
// resource manager has started the vap) adopts the channel. (The simulated chip offers no HT40 mode, so the HT40-to-HT20
// step is not reached here.)
TEST_F(ApE2eTest, TheStartFitsThePhyModeToTheChannelAndRefusesARadarChannel)
{
    ASSERT_NO_FATAL_FAILURE(start_open_ap());
    ASSERT_EQ(nwifi_ap_stop(&ap), NDIS_STATUS_SUCCESS) << s.os.last_error;
    MP_PORT *port = Port11LookupByPortNumber(s.road.adapter, s.os.port);
    ASSERT_NE(port, nullptr);
    ASSERT_NE(port->Vap, nullptr);
    ASSERT_EQ(Ap11State(port), AP_STATE_IDLE);
    struct row {
        const char *name;
        ULONG channel;
        bool band2g;
        LONG secondary;    // HT40 secondary channel: 1 above, -1 below, 0 none
        ULONG mode;        // the desired PHY mode before the start
        NDIS_STATUS want;
        ULONG mode_after;  // 0: not looked at
    };
    const row rows[] = {
        {"a 5 GHz mode on a 2.4 GHz channel converts", 3, true, 0, 7, NDIS_STATUS_SUCCESS, 8},
        {"a 2.4 GHz mode on channel 36 converts", 36, false, 0, 8, NDIS_STATUS_SUCCESS, 7},
        {"11g on channel 11", 11, true, 0, 3, NDIS_STATUS_SUCCESS, 3},
        // Not in the domain in any mode: HT20, then 11g, then nothing left.
        {"channel 13 outside the domain", 13, true, 0, 8, STATUS_INVALID_PARAMETER, 0},
        {"radar channel 52", 52, false, 0, 7, STATUS_UNSUCCESSFUL, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        Ap11SetDesiredChannelHt40(port, r.channel, r.band2g, r.secondary);
        if (r.mode)
            wlan_set_desired_phymode(port->Vap, r.mode);
        ASSERT_EQ(wlan_get_desired_phymode(port->Vap), r.mode) << "the chip does not offer the mode";
        nwifi_poll_indications(&s.os);
        s.os.pending.clear(); // those of the last stop
        // The reset took the AP's settings: the OS gives them again.
        ASSERT_EQ(nwifi_set_desired_ssid(&s.os, reinterpret_cast<const UCHAR *>(kSsid), sizeof kSsid - 1),
                  NDIS_STATUS_SUCCESS);
        ASSERT_EQ(nwifi_set_auth_algorithm(&s.os, nwifi::DOT11_AUTH_ALGO_80211_OPEN), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(nwifi_set_unicast_cipher(&s.os, nwifi::DOT11_CIPHER_ALGO_NONE), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(nwifi_set_multicast_cipher(&s.os, nwifi::DOT11_CIPHER_ALGO_NONE), NDIS_STATUS_SUCCESS);
        std::vector<UCHAR> none;
        EXPECT_EQ(nwifi_oid(&s.os, NdisRequestSetInformation, OID_DOT11_START_AP_REQUEST, &none), r.want)
            << s.os.last_error;
        if (r.want != NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(Ap11State(port), AP_STATE_IDLE);
            nwifi_poll_indications(&s.os);
            for (const nwifi_indication &i : s.os.pending) {
                EXPECT_NE(i.status, NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED) << "a refused start adopted a channel";
            }
            continue;
        }
        nwifi_indication i;
        ASSERT_TRUE(nwifi_wait_indication(&s.os, NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED, &i)) << s.os.last_error;
        ASSERT_GE(i.buffer.size(), 12u);
        EXPECT_EQ(u32(i.buffer, 8), r.channel);
        EXPECT_EQ(Ap11State(port), AP_STATE_STARTED);
        if (r.mode_after) {
            EXPECT_EQ(wlan_get_desired_phymode(port->Vap), r.mode_after);
        }
        ASSERT_EQ(nwifi_ap_stop(&ap), NDIS_STATUS_SUCCESS) << s.os.last_error;
        ASSERT_EQ(Ap11State(port), AP_STATE_IDLE);
    }
}

// The excluded list the OS sets on a running AP keeps the listed station
// out before the OS is asked about it; a station not listed is admitted.
TEST_F(ApE2eTest, AnExcludedStationNeverGetsInAndTheOsIsNotAskedAboutIt)
{
    ASSERT_NO_FATAL_FAILURE(start_open_ap(decide));
    std::vector<UCHAR> list(12, 0);
    list[0] = 0x80;
    list[1] = 1;
    list[2] = 20;
    const ULONG one = 1;
    std::memcpy(&list[4], &one, 4);
    std::memcpy(&list[8], &one, 4);
    const std::array<UCHAR, 6> excluded = mac_of(0x6B);
    list.insert(list.end(), excluded.begin(), excluded.end());
    list.resize(20); // the record's own size, padded
    ASSERT_EQ(nwifi_oid(&s.os, NdisRequestSetInformation, OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, &list),
              NDIS_STATUS_SUCCESS)
        << s.os.last_error;

    // A listed station is refused at its authentication or association.
    auto kept_out = [&](sim_sta *st) {
        const ULONG frames = sim_sta_get_stats(st).auth_frames;
        sim_sta_auth(st);
        ASSERT_TRUE(wait([&] { return sim_sta_get_stats(st).auth_frames > frames; })) << "no answer to authentication";
        if (sim_sta_get_stats(st).authenticated) {
            const ULONG before = sim_sta_get_stats(st).assoc_responses;
            sim_sta_assoc(st, false);
            ASSERT_TRUE(wait([&] { return sim_sta_get_stats(st).assoc_responses > before; })) << "no answer";
            EXPECT_NE(sim_sta_get_stats(st).assoc_status, 0) << "the excluded station was admitted";
        }
    };
    sim_sta *out = station(0x6B);
    kept_out(out);
    EXPECT_EQ(sim_sta_get_stats(out).aid, 0);
    sim_sta *in = station(0x6C);
    EXPECT_EQ(associate(in), 0);
    for (const nwifi_ap_decision &d : nwifi_ap_decisions(&ap))
        EXPECT_NE(std::memcmp(d.mac, mac_of(0x6B).data(), 6), 0) << "the OS was asked about an excluded station";
    std::vector<nwifi_ap_peer> peers;
    ASSERT_EQ(nwifi_ap_enum_peers(&ap, &peers), NDIS_STATUS_SUCCESS) << s.os.last_error;
    size_t listed = 0;
    for (const nwifi_ap_peer &p : peers) {
        if (std::memcmp(p.mac.data(), mac_of(0x6B).data(), 6) == 0) {
            EXPECT_NE(p.association_state, 3u) << "the excluded station is listed associated";
        }
        listed += std::memcmp(p.mac.data(), mac_of(0x6C).data(), 6) == 0 && p.association_state == 3;
    }
    EXPECT_EQ(listed, 1u);

    // An associated station the OS lists next is sent away (reason 2) and
    // cannot come back; the station no longer listed can.
    const std::array<UCHAR, 6> next = mac_of(0x6C);
    std::copy(next.begin(), next.end(), list.begin() + 12);
    ASSERT_EQ(nwifi_oid(&s.os, NdisRequestSetInformation, OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, &list),
              NDIS_STATUS_SUCCESS)
        << s.os.last_error;
    ASSERT_TRUE(wait([&] { return sim_sta_get_stats(in).disassoc_heard > 0; })) << "the listed station stayed";
    EXPECT_EQ(sim_sta_get_stats(in).reason, 2);
    kept_out(in);
    EXPECT_EQ(associate(out), 0) << "the station no longer listed stays out";
}

// A keyed station that leaves with a deauthentication: the OS hears of it,
// its authenticator forgets the station and the AP no longer lists it; when
// it comes back it is keyed afresh and its data opens again.
TEST_F(ApE2eTest, AStationThatLeavesWithDeauthenticationIsForgottenAndKeyedAfreshOnItsReturn)
{
    ASSERT_EQ(nwifi_ap_open(&ap, &s.os, decide, this), NDIS_STATUS_SUCCESS);
    opened_ = true;
    ASSERT_EQ(nwifi_ap_start(&ap, reinterpret_cast<const UCHAR *>(kSsid), sizeof kSsid - 1, true, &channel),
              NDIS_STATUS_SUCCESS)
        << s.os.last_error;
    nwifi_ap_rsn rsn;
    ASSERT_EQ(nwifi_ap_rsn_open(&rsn, &ap, kPass, reinterpret_cast<const UCHAR *>(kSsid), sizeof kSsid - 1),
              NDIS_STATUS_SUCCESS);
    sim_sta *st = station(0x6D, kPass);
    sim_sta_probe(st, true);
    ASSERT_TRUE(wait([&] { return sim_sta_get_stats(st).probe_responses > 0; })) << "no probe response";
    ASSERT_EQ(associate(st), 0);
    ASSERT_TRUE(nwifi_ap_rsn_pump(&rsn, [&] { return rsn.keyed >= 1; })) << s.os.last_error;
    ASSERT_NE(auth_peer_find(&rsn.auth, mac_of(0x6D).data()), nullptr);

    sim_sta_deauth(st, 3);
    auto left = [&] {
        for (const nwifi_indication &i : rsn.seen)
            if (i.status == nwifi::NDIS_STATUS_DOT11_DISASSOCIATION && i.buffer.size() >= 10 &&
                std::memcmp(&i.buffer[4], mac_of(0x6D).data(), 6) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(nwifi_ap_rsn_pump(&rsn, left)) << "the OS did not hear the station leave: " << s.os.last_error;
    EXPECT_EQ(auth_peer_find(&rsn.auth, mac_of(0x6D).data()), nullptr) << "the authenticator kept the station";
    std::vector<nwifi_ap_peer> peers;
    ASSERT_EQ(nwifi_ap_enum_peers(&ap, &peers), NDIS_STATUS_SUCCESS) << s.os.last_error;
    for (const nwifi_ap_peer &p : peers) {
        if (std::memcmp(p.mac.data(), mac_of(0x6D).data(), 6) == 0) {
            EXPECT_NE(p.association_state, 3u) << "still listed as associated";
        }
    }

    // Back again: a fresh four-way handshake, and its data opens.
    ASSERT_EQ(associate(st), 0);
    EXPECT_TRUE(nwifi_ap_rsn_pump(&rsn, [&] { return rsn.keyed >= 2; })) << s.os.last_error;
    EXPECT_TRUE(rsn.refusals.empty());
    const std::vector<UCHAR> payload = {0x45, 0x00, 0x00, 0x05, 0x6D};
    const ULONG opened = sim_sta_get_stats(st).protected_opened;
    ASSERT_EQ(nwifi_send_frame(&s.os, 0x02, mac_of(0x6D).data(), s.os.own_mac, s.os.own_mac, 0x0800, payload.data(),
                               payload.size()),
              NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(wait([&] { return sim_sta_get_stats(st).protected_opened > opened; })) << "nothing opened";
    EXPECT_EQ(sim_sta_get_stats(st).last_payload, payload);
    EXPECT_EQ(sim_sta_get_stats(st).undecryptable, 0u);
    EXPECT_TRUE(wait([&] { return nwifi_reap_sends(&s.os) == 0; }));
    nwifi_ap_rsn_close(&rsn);
}

// The OS scans on the running AP's port: the scan runs on the AP's vap and
// is confirmed to the request; the BSS list then holds the AP's own network
// first and the network the scan heard behind it, as the OS reads them; a
// list of exactly one entry's room gives the own network and counts the rest.
TEST_F(ApE2eTest, AScanOnTheApPortListsItsOwnNetworkFirstThenWhatItHeard)
{
    ASSERT_NO_FATAL_FAILURE(start_open_ap());
    std::vector<UCHAR> req = nwifi_encode_scan_request(nullptr, 0);
    // One PHY entry behind the SSID that asks for the other network's
    // channel (logical numbering), 120 to 200 TU a channel: the passive
    // dwell outlasts the network's beacon interval wherever it begins.
    const size_t phy = req.size();
    req.resize(phy + 32, 0);
    auto put = [&](size_t at, ULONG v) { std::memcpy(&req[at], &v, 4); };
    put(40, static_cast<ULONG>(phy - 56));
    put(44, 1);
    req[phy + 4] = 1;
    put(phy + 12, 120);
    put(phy + 16, 200);
    put(phy + 20, 1);
    put(phy + 24, 4);
    put(phy + 28, s.road.apcfg.channel);
    ASSERT_EQ(nwifi_oid(&s.os, NdisRequestSetInformation, nwifi::OID_DOT11_SCAN_REQUEST, &req), NDIS_STATUS_SUCCESS)
        << s.os.last_error;
    nwifi_indication confirm;
    ASSERT_TRUE(nwifi_wait_indication(&s.os, nwifi::NDIS_STATUS_DOT11_SCAN_CONFIRM, &confirm)) << s.os.last_error;
    EXPECT_EQ(u32(confirm.buffer, 0), 0u) << "scan confirmed with a failure";

    std::vector<nwifi_bss_entry> bss;
    ASSERT_EQ(nwifi_enum_bss(&s.os, &bss), NDIS_STATUS_SUCCESS) << s.os.last_error;
    ASSERT_GE(bss.size(), 2u);
    EXPECT_EQ(std::memcmp(bss[0].bssid, s.os.own_mac, 6), 0) << "the own network first";
    EXPECT_EQ(std::count_if(bss.begin(), bss.end(),
                            [&](const nwifi_bss_entry &e) { return std::memcmp(e.bssid, s.os.own_mac, 6) == 0; }),
              1)
        << "the own network once";
    EXPECT_EQ(bss[0].bss_type, 1u);
    EXPECT_EQ(bss[0].center_frequency, 2407u + 5 * channel);
    EXPECT_EQ(bss[0].beacon_period, 100);
    EXPECT_TRUE(bss[0].in_reg_domain);
    EXPECT_TRUE(bss[0].ies.empty());
    const nwifi_bss_entry *heard = nullptr;
    for (const nwifi_bss_entry &e : bss)
        if (std::memcmp(e.bssid, s.road.apcfg.bssid, 6) == 0)
            heard = &e;
    ASSERT_NE(heard, nullptr) << "the scan heard nothing of the other network";
    EXPECT_EQ(heard->bss_type, 1u);
    EXPECT_EQ(heard->center_frequency, 2407u + 5 * s.road.apcfg.channel);
    EXPECT_EQ(heard->rssi, LONG{s.road.apcfg.rssi} - 95);
    EXPECT_EQ(heard->link_quality, 2u * ULONG(s.road.apcfg.rssi) + 10);
    ASSERT_GE(heard->ies.size(), 2u + s.road.apcfg.ssid.size());
    EXPECT_EQ(std::string(heard->ies.begin() + 2, heard->ies.begin() + 2 + heard->ies[1]), s.road.apcfg.ssid);

    std::vector<UCHAR> one(12 + 64, 0);
    one[0] = 0x80;
    one[1] = 1;
    one[2] = 16;
    ULONG written = 0, needed = 0;
    EXPECT_EQ(nwifi_oid(&s.os, NdisRequestMethod, nwifi::OID_DOT11_ENUM_BSS_LIST, &one, ULONG(one.size()), &written,
                        &needed),
              NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(u32(one, 4), 64u) << "the own entry written";
    EXPECT_GT(needed, 12u + 64u + 64u) << "the heard network counted";
    std::vector<nwifi_bss_entry> first;
    ASSERT_EQ(nwifi_decode_bss_list(one.data(), one.size(), &first), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(std::memcmp(first[0].bssid, s.os.own_mac, 6), 0);
}

} // namespace
} // namespace ape2e
