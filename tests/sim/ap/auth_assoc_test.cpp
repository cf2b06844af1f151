// Authentication (open and shared key with the WEP-checked challenge) and
// (re)association with scripted status codes, as a raw station sees them,
// and the lines the access point keeps of what it heard.
#include "tests/sim/ap/sim_ap_fixture.h"

namespace {

// Each test makes an access point, puts raw station frames on the air and then reads four things:
// what was sent back, the heard lines, the violations and the counters. The helpers here build the
// bodies and frames of an authentication exchange, and leave the access point itself to the
// fixture.
class SimApAuthTest : public SimApTest {
protected:
    // The only frame the access point answered with.
    std::vector<UCHAR> answer_to(std::vector<UCHAR> f)
    {
        // Frames captured earlier are dropped first, so the count of one below covers only what
        // this send brought back.
        take();
        send(std::move(f));
        std::vector<sim_air_frame> v = take();
        EXPECT_EQ(v.size(), 1u);
        // ASSERT_EQ cannot be used in a function that returns a value, so a missing answer comes
        // back as an empty vector. The caller must assert the size before it indexes into the
        // result.
        return v.empty() ? std::vector<UCHAR>{} : v[0].bytes;
    }
    static std::vector<UCHAR> auth_body(USHORT alg, USHORT seq, USHORT status)
    {
        // Three 16-bit fields, each low byte first: auth_body(1, 4, 15) gives 01 00 04 00 0F 00.
        return {static_cast<UCHAR>(alg), static_cast<UCHAR>(alg >> 8), static_cast<UCHAR>(seq),
                static_cast<UCHAR>(seq >> 8), static_cast<UCHAR>(status), static_cast<UCHAR>(status >> 8)};
    }
    // Sequence 3 of a shared-key exchange: the challenge under WEP with key.
    std::vector<UCHAR> shared_seq3(const std::vector<UCHAR> &challenge, const std::vector<UCHAR> &key)
    {
        // Only the 24-byte header is built here, because the IV has to stand between it and the
        // body.
        std::vector<UCHAR> f = to_ap(0xB0, {});
        // The Protected Frame bit, in the second frame control byte.
        f[1] |= 0x40;
        // Three IV bytes, then the key ID in the top two bits of the fourth: key ID 1 gives 0x40.
        const UCHAR iv[4] = {0x11, 0x22, 0x33, static_cast<UCHAR>(cfg.wep_keyid << 6)};
        f.insert(f.end(), iv, iv + 4);
        // The clear body: 6 fixed bytes and the challenge element, 2 + 128 bytes, so 136 in all
        // for a full challenge.
        const std::vector<UCHAR> body = join({auth_body(1, 3, 0), elem(16, challenge)});
        f.insert(f.end(), body.begin(), body.end());
        sim_keycache_entry e{};
        e.valid = true;
        e.type = 0;
        e.key_len = static_cast<ULONG>(key.size());
        std::memcpy(e.key, key.data(), key.size());
        // 24 is where the IV starts. The frame must be complete up to here, since the body is
        // encrypted in place behind that IV.
        EXPECT_TRUE(sim_crypto_encrypt(e, f, 24, false));
        return f;
    }
};

TEST_F(SimApAuthTest, OpenAuthenticationAnswersSequenceTwoAndLogsTheRequest)
{
    make(sim_ap_config{});
    const std::vector<UCHAR> a = answer_to(to_ap(0xB0, auth_body(0, 1, 0)));
    // 24 header bytes and 6 of body; a challenge element would make it longer.
    ASSERT_EQ(a.size(), 30u);
    EXPECT_EQ(a[0], 0xB0);
    EXPECT_EQ(0, std::memcmp(&a[4], kSta, 6));
    EXPECT_EQ(std::vector<UCHAR>(a.begin() + 24, a.end()), auth_body(0, 2, 0));
    EXPECT_EQ(sim_ap_heard(ap), std::vector<std::string>{"auth seq 1 alg 0 status 0"});
    EXPECT_TRUE(sim_ap_violations(ap).empty());
}

// Shared key: sequence 2 carries a 128-byte challenge; sequence 3 is
// decrypted with the configured key and compared; sequence 4 says 0 or 15.
TEST_F(SimApAuthTest, SharedKeyExchangeChecksTheWepResponse)
{
    const std::vector<UCHAR> key = {1, 2, 3, 4, 5};
    struct row {
        const char *name;
        std::vector<UCHAR> station_key;
        int flip;         // challenge byte changed before sending (-1 none)
        USHORT status;    // in sequence 4
    };
    // The second key differs from the right one in its last byte only. The third row encrypts
    // correctly but returns another challenge, so decryption alone cannot be what earns status 0.
    const row rows[] = {
        {"right key and challenge", key, -1, 0},
        {"wrong WEP key", {1, 2, 3, 4, 6}, -1, 15},
        {"one challenge byte changed", key, 77, 15},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_ap_config c;
        c.shared_auth = true;
        c.wep_key = key;
        c.wep_keyid = 1;
        make(c);
        const std::vector<UCHAR> s2 = answer_to(to_ap(0xB0, auth_body(1, 1, 0)));
        // Header, fixed fields, then the challenge element with its 2 bytes of ID and length: 160
        // bytes.
        ASSERT_EQ(s2.size(), 24u + 6 + 130);
        EXPECT_EQ(std::vector<UCHAR>(s2.begin() + 24, s2.begin() + 30), auth_body(1, 2, 0));
        EXPECT_EQ(s2[30], 16);
        EXPECT_EQ(s2[31], 128);
        // The challenge text starts after the element's ID and length, at 24 + 6 + 2 = 32.
        std::vector<UCHAR> challenge(s2.begin() + 32, s2.end());
        if (r.flip >= 0)
            challenge[static_cast<size_t>(r.flip)] ^= 0x01;
        const std::vector<UCHAR> s4 = answer_to(shared_seq3(challenge, r.station_key));
        ASSERT_EQ(s4.size(), 30u);
        EXPECT_EQ(std::vector<UCHAR>(s4.begin() + 24, s4.end()), auth_body(1, 4, r.status));
        // Sequence 4 comes back in the clear, although sequence 3 was protected.
        EXPECT_EQ(s4[1] & 0x40, 0);
        EXPECT_TRUE(sim_ap_violations(ap).empty());
        const sim_ap_stats st = sim_ap_get_stats(ap);
        // The counters are exact because each row has its own access point: one exchange adds one
        // to one of them and leaves the other at 0.
        EXPECT_EQ(st.shared_ok, r.status == 0 ? 1u : 0u);
        EXPECT_EQ(st.shared_failed, r.status == 0 ? 0u : 1u);
        sim_ap_destroy(ap);
        // The pointer is cleared with the access point, so nothing can reach the destroyed one
        // before the next make().
        ap = nullptr;
    }
}

TEST_F(SimApAuthTest, UnofferedAlgorithmOrScriptedStatusRefusesTheFirstFrame)
{
    struct row {
        const char *name;
        bool open, shared;
        USHORT scripted;
        USHORT alg;
        USHORT status;
    };
    // In the first three rows the script is 0 and the configuration alone leads to 13, the status
    // for an unsupported algorithm. In the last row the algorithm is offered, so 17 can only come
    // from the script.
    const row rows[] = {
        {"shared key not offered", true, false, 0, 1, 13},
        {"open not offered", false, true, 0, 0, 13},
        {"unknown algorithm", true, true, 0, 3, 13},
        {"scripted refusal", true, false, 17, 0, 17},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_ap_config c;
        c.open_auth = r.open;
        c.shared_auth = r.shared;
        c.wep_key = {9, 9, 9, 9, 9};
        make(c);
        sim_ap_script_auth(ap, r.scripted);
        const std::vector<UCHAR> a = answer_to(to_ap(0xB0, auth_body(r.alg, 1, 0)));
        ASSERT_EQ(a.size(), 30u) << "no challenge with a refusal";
        // The refusal repeats the algorithm the station asked for, even the unknown 3.
        EXPECT_EQ(std::vector<UCHAR>(a.begin() + 24, a.end()), auth_body(r.alg, 2, r.status));
        sim_ap_destroy(ap);
        ap = nullptr;
    }
}

// Status 0 gives the AID with its top two bits; 30 the Timeout Interval
// element of type 3 with the comeback time; a reassociation request gets a
// reassociation response.
TEST_F(SimApAuthTest, AssociationStatusesAidAndComeback)
{
    struct row {
        USHORT status;
        bool reassoc;
        UCHAR subtype;
        USHORT aid_field;
    };
    // 0xC001 is association ID 1 with bits 14 and 15 set. A refusal carries 0 in that field,
    // without the two bits.
    const row rows[] = {{0, false, 0x10, 0xC001}, {13, false, 0x10, 0}, {17, false, 0x10, 0},
                        {30, false, 0x10, 0},     {0, true, 0x30, 0xC001}, {30, true, 0x30, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "status " << r.status << (r.reassoc ? " reassoc" : " assoc"));
        sim_ap_config c;
        c.wmm = true;
        c.width = SIM_AP_HT20;
        make(c);
        // The comeback time of 2000 is given in every row, but must show up only with status 30.
        sim_ap_script_assoc(ap, r.status, 2000);
        std::vector<UCHAR> body = assoc_body();
        // A reassociation request carries the current access point's address after the capability
        // and listen interval fields, 4 bytes in, and before the elements.
        if (r.reassoc)
            body.insert(body.begin() + 4, cfg.bssid, cfg.bssid + 6);
        const std::vector<UCHAR> a = answer_to(to_ap(r.reassoc ? 0x20 : 0x00, body));
        ASSERT_GE(a.size(), 30u);
        EXPECT_EQ(a[0], r.subtype);
        // After the 24-byte header come capability, status and AID, 2 bytes each: status at 26,
        // AID at 28, elements from 30.
        EXPECT_EQ(u16(a, 26), r.status);
        EXPECT_EQ(u16(a, 28), r.aid_field);
        std::vector<sim_ie> ies = elements(a, 30);
        // Supported rates, HT capabilities, HT operation and a vendor element are expected in
        // refusals as well as in successes.
        ASSERT_NE(find(ies, 1), nullptr);
        EXPECT_NE(find(ies, 45), nullptr);
        EXPECT_NE(find(ies, 61), nullptr);
        EXPECT_NE(find(ies, 221), nullptr);
        const sim_ie *ti = find(ies, 56);
        if (r.status == 30) {
            ASSERT_NE(ti, nullptr);
            // Type 3, then 2000 = 0x07D0 as four bytes, low byte first.
            EXPECT_EQ(ti->body, (std::vector<uint8_t>{3, 0xD0, 0x07, 0, 0}));
        } else {
            EXPECT_EQ(ti, nullptr);
        }
        // Only status 0 leaves the station associated; a scripted refusal must not.
        EXPECT_EQ(sim_ap_associated(ap), r.status == 0 ? 1 : 0);
        EXPECT_TRUE(sim_ap_violations(ap).empty());
        sim_ap_destroy(ap);
        ap = nullptr;
    }
}

TEST_F(SimApAuthTest, HeardLinesDescribeEachRequest)
{
    make(sim_ap_config{});
    const std::vector<UCHAR> wmm_info = elem(221, {0x00, 0x50, 0xF2, 2, 0, 1, 0x0F});
    // An empty SSID element is the wildcard, logged as "*". A "*" behind a rate marks a basic
    // rate.
    send(mgmt(0x40, kBcast, kBcast, join({elem(0, {}), rates_ie()})));
    send(to_ap(0xB0, auth_body(0, 1, 0)));
    // Extended rates are in units of 500 kb/s: 0x30, 0x48, 0x60 and 0x6c are 24, 36, 48 and 54,
    // and the log joins them to the first eight.
    send(to_ap(0x00, join({assoc_body(), elem(50, {0x30, 0x48, 0x60, 0x6c}), wmm_info})));
    // This request has neither extended rates nor the WMM element, so its line ends at 18.
    std::vector<UCHAR> re = assoc_body();
    re.insert(re.begin() + 4, cfg.bssid, cfg.bssid + 6);
    send(to_ap(0x20, re));
    // Category 8, action 0, then the transaction ID low byte first: 34 12 is logged as 0x1234.
    send(to_ap(0xD0, {8, 0, 0x34, 0x12}));
    send(to_ap(0xC0, {3, 0}));
    const std::vector<std::string> want = {
        "probe req ssid=* rates=1*,2*,5.5*,11*,6,9,12,18",
        "auth seq 1 alg 0 status 0",
        "assoc req cap=0x0401 listen=10 ssid=wyn-sim-open rates=1*,2*,5.5*,11*,6,9,12,18,24,36,48,54 wmm",
        "reassoc req cap=0x0401 listen=10 current=02:00:00:aa:00:01 ssid=wyn-sim-open rates=1*,2*,5.5*,11*,6,9,12,18",
        "action sa query req id 0x1234",
        "deauth reason 3",
    };
    EXPECT_EQ(sim_ap_heard(ap), want);
    EXPECT_TRUE(sim_ap_violations(ap).empty());
    const sim_ap_stats st = sim_ap_get_stats(ap);
    // mgmt_heard is indexed by frame subtype, the high half of the first byte: 0x40 counts at 4
    // and 0xB0 at 11. action_heard is indexed by the action category.
    EXPECT_EQ(st.mgmt_heard[4], 1u);
    EXPECT_EQ(st.mgmt_heard[11], 1u);
    EXPECT_EQ(st.mgmt_heard[0], 1u);
    EXPECT_EQ(st.mgmt_heard[2], 1u);
    EXPECT_EQ(st.mgmt_heard[12], 1u);
    EXPECT_EQ(st.action_heard[8], 1u);
    EXPECT_EQ(st.deauth_heard, 1u);
    EXPECT_EQ(st.reason_heard, 3);
}

// Malformed frames from the station: each is one violation, none answered.
TEST_F(SimApAuthTest, MalformedFramesAreViolations)
{
    make(sim_ap_config{});
    const UCHAR other[6] = {0x02, 0, 0, 0xBB, 0, 2};
    struct row {
        const char *name;
        std::vector<UCHAR> frame;
        const char *why; // a part of the violation
    };
    std::vector<UCHAR> group_sender = to_ap(0xB0, auth_body(0, 1, 0));
    // The transmitter address starts at offset 10, and the lowest bit of its first byte makes it a
    // group address.
    group_sender[10] |= 1;
    std::vector<UCHAR> ds_bits = to_ap(0xB0, auth_body(0, 1, 0));
    ds_bits[1] |= 0x01;
    // A PS-Poll has a 16-byte header with the AID where other frames have a duration. Here the
    // field is 0x0001; with its top bits it would be 0xC001.
    const std::vector<UCHAR> pspoll = {0xA4, 0x10, 0x01, 0x00, cfg.bssid[0], cfg.bssid[1], cfg.bssid[2],
                                       cfg.bssid[3], cfg.bssid[4], cfg.bssid[5], kSta[0], kSta[1], kSta[2],
                                       kSta[3], kSta[4], kSta[5]};
    // Each row breaks one rule and keeps the rest valid, so that exactly one violation results.
    // The overrun element, for instance, claims 20 bytes where 2 follow, and the ADDTS row has the
    // 63 bytes a TSPEC element takes, but not its contents.
    const row rows[] = {
        {"auth body of 4 bytes", to_ap(0xB0, {0, 0, 1, 0}), "auth: body of 4"},
        {"assoc request without SSID", to_ap(0x00, join({{0x01, 0x04, 10, 0}, rates_ie()})), "no SSID"},
        {"assoc request without rates", to_ap(0x00, join({{0x01, 0x04, 10, 0}, ssid_ie()})), "no Supported Rates"},
        {"assoc request element overrun", to_ap(0x00, join({assoc_body(), {48, 20, 1, 0}})), "assoc req: "},
        {"assoc request short fixed part", to_ap(0x00, {0x01, 0x04, 10}), "assoc req: body of 3"},
        {"reassoc request short fixed part", to_ap(0x20, {0x01, 0x04, 10, 0, 1, 2, 3, 4}), "reassoc req: body of 8"},
        {"probe request without rates", mgmt(0x40, kBcast, kBcast, elem(0, {})), "no Supported Rates"},
        {"SSID of 33 bytes", mgmt(0x40, kBcast, kBcast, join({elem(0, std::vector<UCHAR>(33, 'a')), rates_ie()})),
         "SSID of 33"},
        {"HT capabilities of 25 bytes", to_ap(0x00, join({assoc_body(), elem(45, std::vector<UCHAR>(25, 0))})),
         "HT capabilities length 25"},
        {"deauth body of 1 byte", to_ap(0xC0, {3}), "deauth: body of 1"},
        {"unicast to us in another BSS", mgmt(0xB0, cfg.bssid, other, auth_body(0, 1, 0)), "is not ours"},
        {"group transmitter", group_sender, "group address"},
        {"To DS on a management frame", ds_bits, "To DS"},
        {"SA query of 3 bytes", to_ap(0xD0, {8, 0, 1}), "sa query: body of 3"},
        {"ADDTS without its TSPEC", to_ap(0xD0, join({{17, 0, 1, 0}, std::vector<UCHAR>(63, 0)})), "no TSPEC"},
        {"ADDBA request of 8 bytes", to_ap(0xD0, {3, 0, 1, 2, 0x10, 0, 0, 0}), "addba req: body of 8"},
        {"PS-Poll AID without top bits", pspoll, "without its top two bits"},
        {"shared key sequence 3 in the clear", to_ap(0xB0, join({auth_body(1, 3, 0), elem(16, std::vector<UCHAR>(128, 1))})),
         "not protected"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        take();
        send(r.frame);
        std::vector<std::string> v = sim_ap_violations(ap);
        ASSERT_EQ(v.size(), 1u);
        EXPECT_NE(v[0].find(r.why), std::string::npos) << v[0];
        EXPECT_TRUE(take().empty()) << "a malformed frame is not answered";
        // A new access point starts with an empty violation list, which the count of one in the
        // next row relies on.
        sim_ap_destroy(ap);
        ap = sim_ap_create(air, cfg);
    }
}

// Every valid request cut short at every length: read without running past
// the frame (the sanitizer watches), and a cut that is recorded as a
// violation is never answered.
TEST_F(SimApAuthTest, TruncatedRequestsAreReadInBoundsAndNeverAnsweredWhenMalformed)
{
    make(sim_ap_config{});
    std::vector<UCHAR> tspec = {221, 61, 0x00, 0x50, 0xF2, 2, 2, 1, 0x0C, 0x28, 0};
    // The 2 bytes of ID and length plus the stated 61 make 63; the fields not listed stay zero.
    tspec.resize(63, 0);
    std::vector<UCHAR> re = assoc_body();
    re.insert(re.begin() + 4, cfg.bssid, cfg.bssid + 6);
    // A block ack request: 16 header bytes, the control field, then the starting sequence field
    // 0x0640, which is sequence number 100 above four fragment bits.
    const std::vector<UCHAR> bar = {0x84, 0, 0, 0, cfg.bssid[0], cfg.bssid[1], cfg.bssid[2], cfg.bssid[3],
                                    cfg.bssid[4], cfg.bssid[5], kSta[0], kSta[1], kSta[2], kSta[3], kSta[4], kSta[5],
                                    0x04, 0x30, 0x40, 0x06};
    const std::vector<std::vector<UCHAR>> frames = {
        mgmt(0x40, kBcast, kBcast, join({ssid_ie(), rates_ie(), elem(50, {0x30, 0x48})})),
        to_ap(0xB0, auth_body(0, 1, 0)),
        to_ap(0x00, join({assoc_body(), elem(45, std::vector<UCHAR>(26, 0))})),
        to_ap(0x20, re),
        to_ap(0xD0, {3, 0, 1, 0x02, 0x10, 0, 0, 0x10, 0}),
        to_ap(0xD0, {3, 2, 0, 0x58, 1, 0}),
        to_ap(0xD0, {8, 0, 1, 2}),
        to_ap(0xD0, join({{17, 0, 1, 0}, tspec})),
        to_ap(0xD0, {7, 0, 1}),
        to_ap(0xC0, {3, 0}),
        to_ap(0xA0, {8, 0}),
        bar,
    };
    for (const auto &full : frames) {
        // The receiver address ends at byte 9, so even the shortest cut still says whom the frame
        // is for.
        for (size_t n = 10; n < full.size(); ++n) {
            SCOPED_TRACE(testing::Message() << "frame 0x" << std::hex << int(full[0]) << std::dec << " cut to " << n);
            // Violations pile up over all cuts on this one access point, so each cut is judged by
            // whether the list grew.
            const size_t before = sim_ap_violations(ap).size();
            take();
            // The cut is copied into a vector of exactly n bytes, so a read past its end leaves
            // the allocation and the sanitizer can report it.
            send(std::vector<UCHAR>(full.begin(), full.begin() + static_cast<long>(n)));
            const bool malformed = sim_ap_violations(ap).size() > before;
            // A cut may also leave a shorter but valid frame, for instance one that ends between
            // two elements, and that one may be answered.
            if (malformed) {
                EXPECT_TRUE(take().empty());
            }
            // The block ack request is left out because control headers are shorter than 24 bytes,
            // and the probe request because it goes to the broadcast address.
            if (n < 24 && full[0] != 0x84 && full[4] != 0xFF) {
                EXPECT_TRUE(malformed) << "a cut management header to the access point";
            }
        }
    }
    // Ten of the frames are management frames to the access point, and their cuts from 10 to 23
    // bytes already give 140 violations. More than 150 therefore needs cuts outside that group to
    // be caught too.
    EXPECT_GT(sim_ap_violations(ap).size(), 150u);
}

TEST_F(SimApAuthTest, NotAnsweringStillHearsAndCounts)
{
    make(sim_ap_config{});
    sim_ap_set_answering(ap, false);
    send(mgmt(0x40, kBcast, kBcast, join({ssid_ie(), rates_ie()})));
    send(to_ap(0xB0, auth_body(0, 1, 0)));
    send(to_ap(0x00, assoc_body()));
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(sim_ap_heard(ap).size(), 3u);
    // Three requests are heard, but only two count as unanswered.
    EXPECT_EQ(sim_ap_get_stats(ap).unanswered, 2u);
    sim_ap_set_answering(ap, true);
    // The same access point answers again at once, with no new setup.
    send(to_ap(0xB0, auth_body(0, 1, 0)));
    EXPECT_EQ(take().size(), 1u);
}

TEST_F(SimApAuthTest, ProbeAnsweredForWildcardOrOwnSsidOnly)
{
    make(sim_ap_config{});
    struct row {
        const char *name;
        std::vector<UCHAR> ies;
        size_t answers;
    };
    // The prefix row guards against comparing only as many bytes as the request holds. The last
    // row has the right SSID, but its DS Parameter Set element names channel 6, and that alone
    // must silence the access point.
    const row rows[] = {
        {"wildcard", join({elem(0, {}), rates_ie()}), 1},
        {"own SSID", join({ssid_ie(), rates_ie()}), 1},
        {"other SSID", join({elem(0, {'x'}), rates_ie()}), 0},
        {"own SSID prefix", join({elem(0, {'w', 'y', 'n'}), rates_ie()}), 0},
        {"another channel named", join({ssid_ie(), rates_ie(), elem(3, {6})}), 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        take();
        send(mgmt(0x40, kBcast, kBcast, r.ies));
        std::vector<sim_air_frame> v = take();
        ASSERT_EQ(v.size(), r.answers);
        if (r.answers) {
            EXPECT_EQ(v[0].bytes[0], 0x50);
            // A probe response has 12 fixed bytes after its header (timestamp, beacon interval,
            // capability), so its elements start at 36.
            std::vector<sim_ie> ies = elements(v[0].bytes, 36);
            EXPECT_EQ(find(ies, 5), nullptr) << "no TIM in a probe response";
            // The SSID must be the first element, and it is given in full even when the request
            // used the wildcard.
            EXPECT_EQ(std::string(ies[0].body.begin(), ies[0].body.end()), cfg.ssid);
        }
    }
    EXPECT_TRUE(sim_ap_violations(ap).empty());
}

} // namespace
