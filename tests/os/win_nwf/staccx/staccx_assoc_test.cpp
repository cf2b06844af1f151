// The association request waits for the companion's elements: what the
// scripted access point hears, the power limit, the association start the
// companion sees whole.
#include <algorithm>
#include "os/win_nwf/Mp_Power.h"
#include "os/win_nwf/staccx/staccx_fixture.h"

namespace {
using namespace staccx;

const std::vector<UCHAR> kCcxElement = {0xDD, 0x05, 0x00, 0x40, 0x96, 0x03, 0x04};

// The 0xFFF00003 record: 12 bytes the driver does not read, the power
// limit, the elements' offset and length, the elements.
std::vector<UCHAR> staccx_assoc_record(ULONG power, const std::vector<UCHAR> &elements)
{
    std::vector<UCHAR> r(24, 0);
    ccx_put32(r, 12, power);
    ccx_put32(r, 16, elements.empty() ? 0 : 24);
    ccx_put32(r, 20, ULONG(elements.size()));
    r.insert(r.end(), elements.begin(), elements.end());
    return r;
}

bool staccx_contains(const std::vector<UCHAR> &hay, const std::vector<UCHAR> &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

size_t staccx_heard_assoc(sim_ap *ap)
{
    size_t n = 0;
    for (const std::string &l : sim_ap_heard(ap))
        n += l.rfind("assoc req", 0) == 0;
    return n;
}

class StaCcxAssocTest : public StaCcxTest {
protected:
    void TearDown() override
    {
        plat_ndis_on_next_status(nullptr, nullptr);
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        StaCcxTest::TearDown();
    }

    // Run by the status indications: the first one made in state 7 is the
    // association start, just before the wait is armed; from there the
    // clock moves only when the test moves it.
    static void hold_at_association_start(void *context)
    {
        auto *t = static_cast<StaCcxAssocTest *>(context);
        if (t->sta()->associationState.load() == 7) {
            plat_clock_set_advance_when_idle(false);
            plat_clock_set_auto_advance(false);
            return;
        }
        plat_ndis_on_next_status(hold_at_association_start, context);
    }

    // Connects and returns once the request waits for the elements (state
    // 7, the wait armed, nothing sent yet), with the clock held.
    void connect_until_waiting()
    {
        plat_ndis_on_next_status(hold_at_association_start, this);
        ASSERT_EQ(connect(), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(wyn_road_wait(
            &s,
            [&] {
                return count(staconn::kAssocStart) > starts_ && sta()->associationState == 7 &&
                       InterlockedOr(&ctx()->assocWaitInFlight, 0) == 1;
            },
            [](PNET_BUFFER_LIST) {}))
            << "the association did not wait, state " << sta()->associationState;
        ++starts_;
        EXPECT_EQ(staccx_heard_assoc(s.ap), 0u) << "the request left before the elements";
    }

    // Lets the clock go and waits for the attempt's end.
    void finish()
    {
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        ASSERT_TRUE(wait_for(staconn::kConnDone, ++dones_));
        ASSERT_TRUE(wait_idle());
    }

    void leave()
    {
        ASSERT_EQ(disconnect(), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(wait_idle());
        sim_ap_clear_heard(s.ap);
    }

    size_t starts_ = 0;
    size_t dones_ = 0;
};

// The elements ride in the request when they come within the wait; bad
// elements and a late answer leave it without them; the power limit never
// passes the channel's.
TEST_F(StaCcxAssocTest, ElementsWithinTheWait)
{
    ASSERT_TRUE(scan({s.apcfg.channel}));
    const ieee80211_channel *chan = s.port->Ic->ic_curchan;
    ASSERT_NE(chan, nullptr);
    const ULONG regulatory = ULONG(s.port->Ic->ic_curchan ? chan->chan_maxpower : 0);
    ASSERT_GT(regulatory, 2u);
    ASSERT_LT(regulatory, 28u) << "no room above the channel's limit for the clamp row";
    std::vector<UCHAR> malformed = kCcxElement;
    malformed[1] = 9; // runs past the end
    struct row {
        const char *name;
        bool answer;       // the companion answers within the wait
        ULONG power;
        std::vector<UCHAR> elements;
        bool carried;      // the access point hears the element
        ULONG read;        // bytes read of the record
        ULONG limit;       // the 2.4 GHz limit afterwards, 0: unchanged
    } rows[] = {
        {"elements and a power limit", true, regulatory - 2, kCcxElement, true, 24 + 7, 2 * (regulatory - 2)},
        {"a power limit above the channel's", true, regulatory + 3, kCcxElement, true, 24 + 7, 2 * regulatory},
        {"no power limit", true, 0, kCcxElement, true, 24 + 7, 0},
        {"a power limit beyond range", true, 1001, {}, false, 24, 0},
        {"malformed elements", true, 0, malformed, false, 24, 0},
        {"no answer within the wait", false, 0, {}, false, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const USHORT before = power_limit(true);
        connect_until_waiting();
        if (HasFatalFailure())
            return;
        if (r.answer) {
            wyn_oid_answer a = c.private_set(STA_CCX_OID_ASSOC_ELEMENTS, staccx_assoc_record(r.power, r.elements));
            EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
            const std::vector<UCHAR> &rec = c.recs_.back();
            EXPECT_EQ(ccx_get32(rec, ccx_tlv_data_at(rec, 0) + 4), r.read) << "bytes read";
        } else {
            plat_clock_advance_ms(STA_CCX_ASSOC_WAIT_MS);
        }
        finish();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(rd32(last(staconn::kConnDone).rec, 4), 0u) << "the connection failed";
        const std::vector<UCHAR> ies = sim_ap_last_assoc_elements(s.ap);
        EXPECT_FALSE(ies.empty());
        EXPECT_EQ(staccx_contains(ies, kCcxElement), r.carried);
        EXPECT_EQ(StaCcxHasAssocElements(s.port), r.carried ? TRUE : FALSE);
        EXPECT_EQ(power_limit(true), r.limit ? r.limit : before);
        leave();
        if (HasFatalFailure())
            return;
    }
}

// A code-5 record that does not carry the elements ends the wait too: the
// request then leaves without them, as at the wait's end, and the
// connection completes (it waited for ever, holding the port busy).
TEST_F(StaCcxAssocTest, OtherPrivateSetsEndTheWait)
{
    ASSERT_TRUE(scan({s.apcfg.channel}));
    struct row {
        const char *name;
        std::vector<UCHAR> record;
        NDIS_STATUS status;
    } rows[] = {
        {"another private set", ccx_record(5, {ccx_set_tlv(STA_CCX_OID_ASSOC_MODE, le32v(0))}), NDIS_STATUS_SUCCESS},
        {"no TLV", ccx_record(5, {}), NDIS_STATUS_INVALID_LENGTH},
        {"elements record too short", ccx_record(5, {ccx_set_tlv(STA_CCX_OID_ASSOC_ELEMENTS, le32v(0))}),
         NDIS_STATUS_INVALID_LENGTH},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        connect_until_waiting();
        if (HasFatalFailure())
            return;
        std::vector<UCHAR> rec = r.record;
        EXPECT_EQ(c.request(rec).status, r.status);
        finish();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(rd32(last(staconn::kConnDone).rec, 4), 0u) << "the connection failed";
        EXPECT_FALSE(sim_ap_last_assoc_elements(s.ap).empty()) << "no association request";
        EXPECT_EQ(InterlockedOr(&ctx()->assocWaitInFlight, 0), 0);
        leave();
        if (HasFatalFailure())
            return;
    }
}

// The capability the access point heard in the last association request.
ULONG staccx_heard_capability(sim_ap *ap)
{
    ULONG cap = ~0u;
    for (const std::string &l : sim_ap_heard(ap))
        if (l.rfind("assoc req cap=", 0) == 0)
            cap = ULONG(std::stoul(l.substr(14, 6), nullptr, 16));
    return cap;
}

// The association mode asks for a request without short slot time and
// short preamble; without it the station offers both on this 2.4 GHz
// network.
TEST_F(StaCcxAssocTest, AssociationModeOffersNeitherShortSlotNorPreamble)
{
    ASSERT_TRUE(scan({s.apcfg.channel}));
    constexpr ULONG kShort = 0x0400 | 0x0020;
    for (ULONG mode : {0u, 1u}) {
        SCOPED_TRACE(mode ? "association mode on" : "association mode off");
        EXPECT_EQ(c.private_set(STA_CCX_OID_ASSOC_MODE, le32v(mode)).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(StaCcxAssocModeFlag(s.port), mode);
        connect_until_waiting();
        if (HasFatalFailure())
            return;
        plat_clock_advance_ms(STA_CCX_ASSOC_WAIT_MS);
        finish();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(rd32(last(staconn::kConnDone).rec, 4), 0u) << "the connection failed";
        EXPECT_EQ(staccx_heard_capability(s.ap) & kShort, mode ? 0u : kShort);
        leave();
        if (HasFatalFailure())
            return;
    }
}

// Going back to the last connection held over a sleep sends the request at
// once; a new connection waits for the elements.
TEST_F(StaCcxAssocTest, HeldLastConnectionDoesNotWaitForElements)
{
    struct times {
        std::vector<ULONGLONG> start, done; // us, association starts and completions
        static void note(const NDIS_STATUS_INDICATION *i, void *context)
        {
            auto *t = static_cast<times *>(context);
            if (i->StatusCode == staconn::kAssocStart)
                t->start.push_back(plat_clock_now_us());
            else if (i->StatusCode == staconn::kAssocDone)
                t->done.push_back(plat_clock_now_us());
        }
    } t;
    ASSERT_TRUE(scan({s.apcfg.channel}));
    plat_ndis_on_status(&times::note, &t);
    ASSERT_EQ(connect(), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_for(staconn::kConnDone));
    ASSERT_TRUE(wait_idle());
    ASSERT_EQ(rd32(last(staconn::kConnDone).rec, 4), 0u);
    // A sleep without wake on WLAN leaves the association and holds it.
    ASSERT_EQ(Sta11PowerSleep(s.adapter, s.port, nullptr), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(StaIsLastConnectionHeld(s.port));
    ASSERT_EQ(Sta11PowerWakeup(s.port), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Sta11RestartAfterReset(s.port), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return t.done.size() >= 2; }, [](PNET_BUFFER_LIST) {}))
        << "no association back to the held connection";
    ASSERT_TRUE(wait_idle());
    plat_ndis_on_status(nullptr, nullptr);
    ASSERT_EQ(t.start.size(), 2u);
    EXPECT_GE(t.done[0] - t.start[0], STA_CCX_ASSOC_WAIT_MS * 1000) << "the new connection did not wait";
    EXPECT_LT(t.done[1] - t.start[1], STA_CCX_ASSOC_WAIT_MS * 1000) << "the held connection waited";
    EXPECT_EQ(sta()->associationState, STA_ASSOC_ASSOCIATED);
}

// With CCX off the request leaves at once; the companion sees the whole
// association start (the beacon behind the 56 bytes), the OS its fixed part.
TEST_F(StaCcxAssocTest, StartDataAndNoWaitWithCcxOff)
{
    ASSERT_TRUE(scan({s.apcfg.channel}));
    StaCcxSetEnabled(s.port, 0);
    ASSERT_EQ(connect(), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_for(staconn::kConnDone));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(InterlockedOr(&ctx()->assocWaitInFlight, 0), 0);
    EXPECT_FALSE(staccx_contains(sim_ap_last_assoc_elements(s.ap), kCcxElement));
    EXPECT_TRUE(c.indications().empty()) << "mirrored with CCX off";
    leave();

    StaCcxSetEnabled(s.port, 1);
    c.from = plat_ndis_events().size();
    connect_until_waiting();
    if (HasFatalFailure())
        return;
    std::vector<UCHAR> whole;
    for (const std::vector<UCHAR> &t : c.tlvs(1, ULONG(staconn::kAssocStart)))
        whole = t;
    const std::vector<UCHAR> os = last(staconn::kAssocStart).rec;
    ASSERT_EQ(os.size(), 56u);
    ASSERT_GT(whole.size(), 56u + 16u);
    EXPECT_EQ(rd32(whole, 48), 56u) << "IHV data offset";
    EXPECT_EQ(rd32(whole, 52), whole.size() - 56) << "IHV data size";
    EXPECT_EQ(rd32(whole, 56), 1u);
    EXPECT_EQ(rd32(whole, 60), 3u);
    EXPECT_EQ(rd32(whole, 64), whole.size() - 56 - 16) << "beacon length";
    EXPECT_EQ(rd32(whole, ULONG(whole.size() - 4)), 0u);
    EXPECT_TRUE(std::equal(os.begin() + 4, os.end() - 8, whole.begin() + 4)) << "the OS's part is the same";
    plat_clock_advance_ms(STA_CCX_ASSOC_WAIT_MS);
    finish();
}

} // namespace
