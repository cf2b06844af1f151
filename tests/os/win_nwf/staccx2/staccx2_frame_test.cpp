// The client extensions' frame path: IAPP frames to and from the access
// point, the send pool, the port's receive filter with the protection
// counters under a vendor cipher.
#include "os/win_nwf/staccx2/staccx2_fixture.h"
#include "umac/ieee80211_input.h"

namespace {

using staccx2::StaCcx2Test;
using staccx2::put32le;

namespace staccx2_frame {

using staccx2::iapp_frame;
using staccx2::iapp_tlv;

// A management frame of the given subtype from the access point.
std::vector<UCHAR> robust_frame(UCHAR subtype, const UCHAR *a1, const UCHAR bssid[6], bool prot, ULONGLONG pn)
{
    std::vector<UCHAR> f = {static_cast<UCHAR>(subtype << 4), static_cast<UCHAR>(prot ? 0x40 : 0), 0, 0};
    f.insert(f.end(), a1, a1 + 6);
    f.insert(f.end(), bssid, bssid + 6);
    f.insert(f.end(), bssid, bssid + 6);
    f.push_back(0);
    f.push_back(0);
    if (prot) {
        const UCHAR iv[8] = {UCHAR(pn), UCHAR(pn >> 8), 0, 0x20, UCHAR(pn >> 16), UCHAR(pn >> 24), 0, 0};
        f.insert(f.end(), iv, iv + 8);
    }
    f.push_back(7); // reason or category
    f.push_back(0);
    return f;
}

} // namespace staccx2_frame

// IAPP send: only an IAPP data frame that lies inside its TLV and fits the
// pool's buffer goes out; the others are refused (and the access point
// hears nothing of them). The ones sent arrive in order.
TEST_F(StaCcx2Test, IappSendCarriesOnlyCheckedIappFrames)
{
    connect_to_first();
    if (HasFatalFailure())
        return;
    using namespace staccx2_frame;
    const UCHAR *bssid = s.apcfg.bssid;
    std::vector<UCHAR> deauth = {0xC0, 0x00, 0, 0};
    deauth.insert(deauth.end(), bssid, bssid + 6);
    deauth.insert(deauth.end(), 6, 0);
    deauth.insert(deauth.end(), bssid, bssid + 6);
    deauth.resize(40, 0);
    std::vector<UCHAR> plainData = iapp_frame(bssid, 60);
    plainData[29] = 0x00; // not the vendor OUI
    std::vector<UCHAR> qos = iapp_frame(bssid, 60);
    qos[0] = 0x88;
    std::vector<UCHAR> wds = iapp_frame(bssid, 60);
    wds[1] = 0x03;
    std::vector<UCHAR> longLen = iapp_frame(bssid, 60);
    longLen[32] = 0x10; // IAPP length with its top bits set
    struct Row {
        const char *name;
        std::vector<UCHAR> frame;
        LONG claimDelta; // frame length word minus the frame's true length
        NDIS_STATUS status;
        int heard;       // -1: the air does not carry a frame that long
    };
    const Row rows[] = {
        {"iapp frame", iapp_frame(bssid, 60), 0, NDIS_STATUS_SUCCESS, 1},
        {"iapp frame of 2346 bytes", iapp_frame(bssid, 2346), 0, NDIS_STATUS_SUCCESS, -1},
        {"iapp frame of 2347 bytes", iapp_frame(bssid, 2347), 0, NDIS_STATUS_INVALID_LENGTH, 0},
        {"length beyond the tlv", iapp_frame(bssid, 60), 1, NDIS_STATUS_INVALID_LENGTH, 0},
        {"shorter than a header", iapp_frame(bssid, 60), -45, NDIS_STATUS_INVALID_LENGTH, 0},
        {"raw deauthentication", deauth, 0, NDIS_STATUS_INVALID_DATA, 0},
        {"data without the vendor snap", plainData, 0, NDIS_STATUS_INVALID_DATA, 0},
        {"qos data", qos, 0, NDIS_STATUS_INVALID_DATA, 0},
        {"four-address data", wds, 0, NDIS_STATUS_INVALID_DATA, 0},
        {"iapp length top bits set", longLen, 0, NDIS_STATUS_INVALID_DATA, 0},
        {"iapp frame again", iapp_frame(bssid, 100), 0, NDIS_STATUS_SUCCESS, 1},
    };
    ULONG id = 100;
    ULONG heard = 0;
    const ULONG first = sim_ap_get_stats(s.ap).iapp_heard;
    for (const Row &r : rows) {
        const ULONG before = sim_ap_get_stats(s.ap).iapp_heard;
        const ULONG deauths = sim_ap_get_stats(s.ap).mgmt_heard[12];
        std::vector<UCHAR> d = iapp_tlv(++id, r.frame, ULONG(LONG(r.frame.size()) + r.claimDelta));
        EXPECT_EQ(StaCcxSendIapp(s.port, d.data(), ULONG(d.size())), r.status) << r.name;
        // A frame that went out is home again once its completion came back
        // and the access point heard it.
        ASSERT_TRUE(wyn_road_wait(&s,
                                  [&] {
                                      return pool_free() == STA_CCX_IAPP_POOL_SIZE &&
                                             (r.heard <= 0 || sim_ap_get_stats(s.ap).iapp_heard > before);
                                  },
                                  [](PNET_BUFFER_LIST) {}))
            << r.name;
        EXPECT_EQ(sim_ap_get_stats(s.ap).mgmt_heard[12], deauths) << r.name;
        heard += r.heard > 0;
    }
    // The last one was heard after all the refused ones: none of them came.
    EXPECT_EQ(sim_ap_get_stats(s.ap).iapp_heard - first, heard);
    EXPECT_EQ(staport_fixture::heard_starting(s.ap, "iapp len 28 type 48 subtype 0"), 1u);
    EXPECT_EQ(StaCcxSendIapp(s.port, nullptr, 0), NDIS_STATUS_INVALID_LENGTH);
}

// The pool: five buffers, the sixth request finds none until one is
// recycled; frames of up to 2346 bytes fit.
TEST_F(StaCcx2Test, IappPoolOfFive)
{
    StaCcxIappPool *pool = ctx()->iappPool;
    ASSERT_NE(pool, nullptr);
    std::vector<UCHAR> frame(2347, 0x11);
    EXPECT_EQ(StaCcxIappPrepareNbl(pool, frame.data(), 2347), nullptr);
    PNET_BUFFER_LIST out[6] = {};
    for (int i = 0; i < 5; ++i) {
        out[i] = StaCcxIappPrepareNbl(pool, frame.data(), i == 0 ? 2346 : 30);
        ASSERT_NE(out[i], nullptr) << i;
        EXPECT_EQ(StaCcxIsIappNbl(s.port, out[i]), NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(out[0]->FirstNetBuffer->DataLength, 2346u);
    EXPECT_EQ(StaCcxIappPrepareNbl(pool, frame.data(), 30), nullptr) << "the sixth finds the pool empty";
    StaCcxIappRecycleNbls(pool, out[4]);
    out[5] = StaCcxIappPrepareNbl(pool, frame.data(), 30);
    EXPECT_NE(out[5], nullptr) << "a recycled buffer is used again";
    EXPECT_EQ(out[5], out[4]);
    EXPECT_EQ(StaCcxIsIappNbl(s.port, nullptr), STATUS_UNSUCCESSFUL);
    for (int i = 0; i < 4; ++i)
        out[i]->Next = out[i + 1] == out[4] ? out[5] : out[i + 1];
    out[3]->Next = out[5];
    out[5]->Next = nullptr;
    StaCcxIappRecycleNbls(pool, out[0]);
    EXPECT_EQ(pool_free(), STA_CCX_IAPP_POOL_SIZE);
}

// The port's receive filter under a vendor cipher: robust management
// frames are counted and the ones the check refuses are dropped before the
// upper MAC acts on them (replays, unprotected or group-addressed ones).
TEST_F(StaCcx2Test, ReceiveFilterRefusesWhatProtectionFails)
{
    using namespace staccx2_frame;
    auto filter = reinterpret_cast<wlan_port_rx_filter_fn>(s.vap->vap_os_events->slots[1]);
    ASSERT_NE(filter, nullptr) << "the station's receive filter";
    const UCHAR *me = s.vap->vap_myaddr;
    const UCHAR bc[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const UCHAR *bssid = s.apcfg.bssid;
    struct Row {
        const char *name;
        UCHAR subtype;
        bool group;
        bool prot;
        ULONGLONG pn;
        bool ihv;
        int dropped;
        LONG unprotected; // counts after the row
        LONG replays;
        ULONGLONG robust;
    };
    const Row rows[] = {
        {"unprotected deauth, no vendor cipher", 12, false, false, 0, false, 0, 0, 0, 1},
        {"unprotected deauth", 12, false, false, 0, true, 1, 1, 0, 2},
        {"broadcast deauth", 12, true, false, 0, true, 1, 1, 0, 3},
        {"unprotected disassoc", 10, false, false, 0, true, 1, 2, 0, 4},
        {"unprotected action", 13, false, false, 0, true, 1, 3, 0, 5},
        {"protected disassoc pn 5", 10, false, true, 5, true, 0, 3, 0, 5},
        {"protected disassoc pn 5 again", 10, false, true, 5, true, 1, 3, 1, 6},
        {"protected disassoc pn 4", 10, false, true, 4, true, 1, 3, 2, 7},
        {"protected deauth pn 6", 12, false, true, 6, true, 0, 3, 2, 7},
        {"beacon", 8, true, false, 0, true, 0, 3, 2, 7},
    };
    StaCcxContext *c = ctx();
    ieee80211_rx_status rs{};
    for (const Row &r : rows) {
        if (r.ihv)
            StaCcxSetIhvCipher(s.port);
        else
            StaCcxClearIhvCipher(s.port);
        EXPECT_EQ(StaCcxIsIhvCipherActive(s.port), r.ihv ? 1 : 0);
        std::vector<UCHAR> f = robust_frame(r.subtype, r.group ? bc : me, bssid, r.prot, r.pn);
        wbuf w{};
        w.data = f.data();
        w.pkt_len = static_cast<USHORT>(f.size());
        EXPECT_EQ(filter(s.port, &w, 0, r.subtype, &rs), r.dropped) << r.name;
        EXPECT_EQ(c->unprotectedCount, r.unprotected) << r.name;
        EXPECT_EQ(c->unprotectedCountCcmp, 0) << r.name;
        EXPECT_EQ(c->replayCount, r.replays) << r.name;
        EXPECT_EQ(c->robustFrameCounter, r.robust) << r.name;
    }
    StaCcxClearIhvCipher(s.port);
}

// The protection element of the vendor's TKIP class: the frame control of
// the first fragment's header (Retry, Power Management and More Data
// cleared) and its address 3, right after the reason code.
TEST_F(StaCcx2Test, ProtectionElement)
{
    const UCHAR a3[6] = {0x02, 0x00, 0x00, 0xAA, 0x00, 0x01};
    auto frame = [&](UCHAR subtype, UCHAR fc1, const UCHAR *elemA3, UCHAR elemFc1, size_t cut) {
        std::vector<UCHAR> f = {static_cast<UCHAR>(subtype << 4), fc1, 0, 0};
        f.insert(f.end(), 6, 0x01);
        f.insert(f.end(), 6, 0x02);
        f.insert(f.end(), a3, a3 + 6);
        f.push_back(0);
        f.push_back(0);
        f.push_back(1);
        f.push_back(0);
        const UCHAR head[6] = {0xDD, 0x0C, 0x00, 0x40, 0x96, 0x10};
        f.insert(f.end(), head, head + 6);
        f.push_back(static_cast<UCHAR>(subtype << 4));
        f.push_back(elemFc1);
        f.insert(f.end(), elemA3, elemA3 + 6);
        f.resize(f.size() - cut);
        return f;
    };
    const UCHAR other[6] = {0x02, 0, 0, 0, 0, 9};
    const UCHAR lastByte[6] = {0x02, 0x00, 0x00, 0xAA, 0x00, 0x02};
    struct Row {
        const char *name;
        std::vector<UCHAR> f;
        NDIS_STATUS result;
    };
    const Row rows[] = {
        {"disassoc, retry set in the frame", frame(10, 0x48, a3, 0x40, 0), NDIS_STATUS_SUCCESS},
        {"deauth", frame(12, 0x40, a3, 0x40, 0), NDIS_STATUS_SUCCESS},
        {"other address 3", frame(12, 0x40, other, 0x40, 0), STATUS_UNSUCCESSFUL},
        {"address 3 one last byte away", frame(12, 0x40, lastByte, 0x40, 0), STATUS_UNSUCCESSFUL},
        {"frame control with retry", frame(12, 0x48, a3, 0x48, 0), STATUS_UNSUCCESSFUL},
        {"action frame", frame(13, 0x40, a3, 0x40, 0), STATUS_UNSUCCESSFUL},
        {"element cut short", frame(12, 0x40, a3, 0x40, 1), STATUS_UNSUCCESSFUL},
    };
    for (const Row &r : rows)
        EXPECT_EQ(StaCcxCheckProtectionElement(s.port, r.f.data(), ULONG(r.f.size())), r.result) << r.name;
}

// Over the air: deauthentication and disassociation frames from the access
// point are counted by the station while a vendor cipher is installed; the
// unprotected ones never take the station off its network.
TEST_F(StaCcx2Test, ProtectionCountersOverTheAir)
{
    connect_to_first();
    if (HasFatalFailure())
        return;
    StaCcxContext *c = ctx();
    StaCcxSetIhvCipher(s.port);
    const UCHAR *me = s.vap->vap_myaddr;
    struct Row {
        const char *name;
        bool deauth;
        bool broadcast;
        LONG unprotected;
    };
    const Row rows[] = {
        {"unicast deauth", true, false, 1},
        {"broadcast deauth", true, true, 1},
        {"unicast disassoc", false, false, 2},
        {"broadcast disassoc", false, true, 2},
    };
    // The receive path counts on its own thread: both counts are read whole.
    auto robust_now = [c] { return __atomic_load_n(&c->robustFrameCounter, __ATOMIC_ACQUIRE); };
    auto unprotected_now = [c] { return InterlockedCompareExchange(&c->unprotectedCount, 0, 0); };
    ULONGLONG robust = robust_now();
    for (const Row &r : rows) {
        if (r.deauth)
            sim_ap_send_deauth(s.ap, r.broadcast ? nullptr : me, 7, SIM_AP_PROTECT_NONE);
        else
            sim_ap_send_disassoc(s.ap, r.broadcast ? nullptr : me, 7, SIM_AP_PROTECT_NONE);
        ++robust;
        // The frame is counted before it is checked: both counts are waited for.
        ASSERT_TRUE(wyn_road_wait(
            &s, [&] { return robust_now() >= robust && unprotected_now() >= r.unprotected; },
            [](PNET_BUFFER_LIST) {}))
            << r.name;
        EXPECT_EQ(c->unprotectedCount, r.unprotected) << r.name;
        EXPECT_EQ(sta()->associationState, STA_ASSOC_ASSOCIATED) << r.name;
    }
    EXPECT_EQ(count(staconn::kDisassoc), 0u);
    // Without the vendor cipher the same frame ends the association.
    StaCcxClearIhvCipher(s.port);
    sim_ap_send_deauth(s.ap, me, 7, SIM_AP_PROTECT_NONE);
    ASSERT_TRUE(wait_for(staconn::kDisassoc));
    EXPECT_EQ(c->unprotectedCount, 2);
}

} // namespace

namespace {

// Frame reports (OID 0xFFF00018): while on, every received frame of the
// port's vap goes to the companion as code 2 with its receive context;
// nothing once off.
TEST_F(StaCcx2Test, FrameReportsOnAndOff)
{
    wyn_oid_answer a = companion.set(STA_CCX_OID_FRAME_REPORTS, {});
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    ASSERT_EQ(companion.set(STA_CCX_OID_FRAME_REPORTS, {1}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx()->frameReportEnabled, 1);
    // A scan of the access point's channel hears its beacon or its probe
    // response (unassociated, the station hears beacons only while it scans).
    ASSERT_TRUE(scan({s.apcfg.channel}));
    ASSERT_TRUE(wyn_road_wait(&s,
                              [&] {
                                  for (const std::vector<UCHAR> &f : companion.tlvs(2, 2))
                                      if (f.size() >= 24 && (f[0] == 0x80 || f[0] == 0x50) &&
                                          std::memcmp(f.data() + 16, s.apcfg.bssid, 6) == 0)
                                          return true;
                                  return false;
                              },
                              [](PNET_BUFFER_LIST) {}))
        << "nothing of the access point reported";
    // Each received frame with its receive context; management frames the
    // station sent (its probes) with a 40-byte status.
    size_t received = 0;
    for (const ccx_indication &i : companion.indications()) {
        if (!i.ok || i.code != 2)
            continue;
        ASSERT_EQ(i.tlvs.size(), 2u);
        EXPECT_EQ(i.tlvs[0].type, 2u);
        if (i.tlvs[1].type == 5) {
            ++received;
            EXPECT_EQ(i.tlvs[1].data.size(), 48u);
            EXPECT_EQ(ccx_get32(i.tlvs[1].data, 4), 4u) << "raw-packet-timestamp flag";
        } else {
            EXPECT_EQ(i.tlvs[1].type, 6u);
            EXPECT_EQ(i.tlvs[1].data.size(), 40u);
        }
    }
    EXPECT_GE(received, 1u);
    ASSERT_EQ(companion.set(STA_CCX_OID_FRAME_REPORTS, {0}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx()->frameReportEnabled, 0);
}

} // namespace
