// The scripted hotspot access point answers a GAS Initial Request at once
// with its query response, under the request's dialog token and protocol
// element; a request it cannot read whole is a violation and goes unanswered.
#include "sim/sim_ap_gas.h"
#include "tests/sim/ap/sim_ap_fixture.h"

namespace {

const std::vector<UCHAR> kQuery = {0x00, 0x01, 0x04, 0x00, 0x02, 0x01, 0x07, 0x01}; // ANQP query list
const std::vector<UCHAR> kResponse = {0x02, 0x01, 0x05, 0x00, 'w', 'y', 'n', '-', 'h'};

class SimApGasTest : public SimApTest {
protected:
    void make_hotspot(bool answers)
    {
        sim_ap_config c;
        c.hotspot = true;
        if (answers)
            c.gas_response = kResponse;
        make(c);
        take(); // nothing of the start is looked at
    }
};

TEST_F(SimApGasTest, AnInitialRequestIsAnsweredWithTheQueryResponse)
{
    make_hotspot(true);
    send(to_ap(0xD0, sim_gas_request_body(0x5C, kQuery)));
    std::vector<sim_air_frame> got = take();
    ASSERT_EQ(got.size(), 1u);
    const std::vector<UCHAR> &f = got[0].bytes;
    ASSERT_GE(f.size(), 24u);
    EXPECT_EQ(f[0], 0xD0);
    EXPECT_EQ(std::memcmp(&f[4], kSta, 6), 0);
    EXPECT_EQ(std::memcmp(&f[10], cfg.bssid, 6), 0);
    // Public action 11, the token, status 0, no comeback delay, the
    // request's protocol element, the response with its length.
    const std::vector<UCHAR> want =
        join({{4, 11, 0x5C, 0, 0, 0, 0, 108, 2, 0x7F, 0}, {UCHAR(kResponse.size()), 0}, kResponse});
    EXPECT_EQ(std::vector<UCHAR>(f.begin() + 24, f.end()), want);
    const sim_ap_stats st = sim_ap_get_stats(ap);
    EXPECT_EQ(st.gas_requests, 1u);
    EXPECT_EQ(st.gas_responses, 1u);
    EXPECT_EQ(st.gas_query, kQuery);
    EXPECT_TRUE(sim_ap_violations(ap).empty());
}

TEST_F(SimApGasTest, ARequestNotReadWholeIsAViolationAndUnanswered)
{
    make_hotspot(true);
    struct row {
        const char *name;
        std::vector<UCHAR> body;
    };
    const std::vector<UCHAR> whole = sim_gas_request_body(1, kQuery);
    const row rows[] = {
        {"token only", {4, 10, 1}},
        {"no protocol element", {4, 10, 1, 221, 2, 0x7F, 0, 0, 0}},
        {"protocol element past the end", {4, 10, 1, 108, 9, 0x7F, 0}},
        {"no query length", {4, 10, 1, 108, 2, 0x7F, 0, 8}},
        {"query past the end", std::vector<UCHAR>(whole.begin(), whole.end() - 1)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const size_t before = sim_ap_violations(ap).size();
        send(to_ap(0xD0, r.body));
        EXPECT_TRUE(take().empty());
        EXPECT_EQ(sim_ap_violations(ap).size(), before + 1);
    }
    EXPECT_EQ(sim_ap_get_stats(ap).gas_responses, 0u);
}

TEST_F(SimApGasTest, WithoutAResponseTheRequestIsOnlyHeard)
{
    make_hotspot(false);
    send(to_ap(0xD0, sim_gas_request_body(2, kQuery)));
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(sim_ap_get_stats(ap).gas_requests, 1u);
    EXPECT_EQ(sim_ap_get_stats(ap).gas_responses, 0u);
    EXPECT_TRUE(sim_ap_violations(ap).empty());
}

} // namespace
