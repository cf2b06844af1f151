// Transmit beamforming state of a node: the mode chosen from both sides'
// capabilities, the HT Control field it asks for, and what each completed
// frame's beamforming status does to the feedback requests.
#include <gtest/gtest.h>
#include "txroad_fixture.h"
#include "umac/ieee80211_vap.h"

namespace txbf_test {

int g_txbf_setups = 0;
// Stands in for the device's setup hook: it counts the calls and gives the node a period of 100.
// The value must not be zero, because a zero period changes what a completed frame does, as the
// row "0x10 without a period" below shows.
void txbf_count_setup(ieee80211com *, ieee80211_node *ni)
{
    ++g_txbf_setups;
    ni->txbf_period = 100;
}

} // namespace txbf_test

using namespace txbf_test;

class TxbfTest : public TxRoadTest {
public:
    void SetUp() override
    {
        TxRoadTest::SetUp();
        g_txbf_setups = 0;
        ic->ic_txbf_node_setup = txbf_count_setup;
        // Two chains by default; the mode test overrides this per row, since a mask of 1 alone is
        // enough to end with no mode.
        ic->ic_tx_chainmask = 3;
    }
    void TearDown() override
    {
        ic->ic_txbf_node_setup = nullptr;
        TxRoadTest::TearDown();
    }
};

TEST_F(TxbfTest, ModeFromDeviceAndPeerCapabilities)
{
    struct row {
        const char *name;
        // Both words are bit sets. In the first row 0x600 is 0x200 | 0x400, and 0x1E000 covers the
        // peer bits of the non-compressed rows (0x2000, 0x4000) and of the compressed ones
        // (0x8000, 0x10000), so that row proves which kind wins when both sides offer both.
        ULONG dev, peer;
        UCHAR chainmask;
        UCHAR before;
        UCHAR mode;
        int setups;
    };
    const row rows[] = {
        {"both feedback kinds: compressed only", 0x600, 0x1E000, 3, 0, IEEE80211_TXBF_COMP, 1},
        {"non-compressed", 0x200, 0x2000, 3, 0, IEEE80211_TXBF_NONCOMP, 1},
        {"implicit", 0x20, 0x1, 3, 0, IEEE80211_TXBF_IMPLICIT, 1},
        {"device steers compressed, peer feeds back non-compressed", 0x400, 0x6000, 3, 0, 0, 0},
        {"single chain clears a mode", 0x400, 0x8000, 1, IEEE80211_TXBF_COMP, 0, 0},
        {"a node with a mode is not started again", 0x400, 0x10000, 3, IEEE80211_TXBF_NONCOMP,
         IEEE80211_TXBF_COMP, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets a new node at the same address, which is why the row ends with
        // ieee80211_sta_leave. The fixture's own reference stays in `nodes` until TearDown.
        ieee80211_node *ni = add_node(kSta, 1, true);
        ASSERT_NE(ni, nullptr);
        ic->ic_txbf_caps = r.dev;
        ic->ic_tx_chainmask = r.chainmask;
        ni->txbf_caps = r.peer;
        ni->txbf_flags = r.before;
        // Zeroed after add_node, so that only the explicit setup call below is counted.
        g_txbf_setups = 0;
        ieee80211_txbf_node_setup(ic, ni);
        EXPECT_EQ(ni->txbf_flags & IEEE80211_TXBF_MODES, r.mode);
        EXPECT_EQ(g_txbf_setups, r.setups);
        if (r.setups) {
            EXPECT_EQ(ni->txbf_flags & IEEE80211_TXBF_TIMERS, IEEE80211_TXBF_TIMERS);
        }
        ieee80211_sta_leave(ni);
    }
}

// The completion of each frame drives the feedback requests.
TEST_F(TxbfTest, CompletionStatusDrivesFeedbackRequests)
{
    constexpr UCHAR REQ = IEEE80211_TXBF_REQ, PEND = IEEE80211_TXBF_PENDING, COMP = IEEE80211_TXBF_COMP;
    struct row {
        const char *name;
        UCHAR flags;
        bool due;
        ULONG period;
        UCHAR retries;
        UCHAR bf;
        // `value` travels in the status as word4 and is compared with `stamp`, the node's
        // txbf_report_stamp: 5 against 4 counts as a newer report, 4 against 4 does not.
        ULONG value, stamp;
        ULONG status;
        UCHAR flagsAfter;
        bool dueAfter;
        UCHAR retriesAfter;
    };
    // A 0x20 status ends the outstanding exchange either way, but raises the retry count only for
    // a newer report and only below the limit: 0 becomes 1, 3 stays 3. It does not set REQ itself;
    // that is left to the retry timer. A request made for 0x10 consumes the due mark and resets
    // the retry count, here from 2 to 0.
    const row rows[] = {
        {"0x20, newer report: retry", COMP | PEND, false, 100, 0, 0x20, 5, 4, 0, COMP, false, 1},
        {"0x20, fourth retry is not scheduled", COMP | PEND, false, 100, 3, 0x20, 5, 4, 0, COMP, false, 3},
        {"0x20, no newer report", COMP | PEND, false, 100, 0, 0x20, 4, 4, 0, COMP, false, 0},
        {"0x40: request now", COMP, false, 100, 0, 0x40, 0, 0, 0, COMP | REQ, false, 0},
        {"0x10, sounding due", COMP, true, 100, 2, 0x10, 0, 0, 0, COMP | REQ, false, 0},
        {"0x10, not due", COMP, false, 100, 2, 0x10, 0, 0, 0, COMP, false, 2},
        {"0x10 without a period", COMP, false, 0, 0, 0x10, 0, 0, 0, COMP | REQ, false, 0},
        {"other value: an exchange starts", COMP, false, 100, 0, 0x03, 0, 0, 0, COMP | REQ | PEND, false, 0},
        {"other value while one is outstanding", COMP | PEND, false, 100, 0, 0x03, 0, 0, 0, COMP | PEND, false, 0},
        {"bit 7: nothing", COMP, true, 100, 0, 0x90, 0, 0, 0, COMP, true, 0},
        {"failed frame, 0x10: nothing", COMP, true, 100, 0, 0x10, 0, 0, IEEE80211_TX_STATUS_FAILED, COMP, true, 0},
        {"excessive retries, other value: nothing", COMP, false, 100, 0, 0x03, 0, 0, IEEE80211_TX_STATUS_XRETRY,
         COMP, false, 0},
        {"node without a mode", 0, true, 100, 0, 0x40, 0, 0, 0, 0, true, 0},
    };
    ieee80211_node *ni = add_node(kSta, 1, true);
    ASSERT_NE(ni, nullptr);
    ni->txbf_flags = COMP;
    ieee80211_txbf_node_init(ic, ni);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // One node serves all rows, so every input field is rewritten here. TIMERS is kept in the
        // flags because the timers set up before the loop still belong to the node; the check
        // below masks it out.
        ni->txbf_flags = static_cast<UCHAR>(r.flags | IEEE80211_TXBF_TIMERS);
        ni->txbf_state = r.due ? 1 : 0;
        ni->txbf_period = r.period;
        ni->txbf_retry_count = r.retries;
        ni->txbf_report_stamp = r.stamp;
        road_frame f(native(0x88, 0x02, kSta, kMe, kDa, {0x00, 0x00}));
        // The frame carries a node reference of its own, so completing it does not use up the one
        // the fixture holds.
        wbuf_set_node(&f.b, ieee80211_ref_node(ni));
        ieee80211_tx_status st{r.status, 0};
        st.byte = r.bf;
        st.word4 = r.value;
        ieee80211_complete_wbuf(&f.b, &st);
        EXPECT_EQ(ni->txbf_flags & ~IEEE80211_TXBF_TIMERS, r.flagsAfter);
        EXPECT_EQ((ni->txbf_state & 1) != 0, r.dueAfter);
        EXPECT_EQ(ni->txbf_retry_count, r.retriesAfter);
        EXPECT_EQ(f.completed, 1);
    }
    // The timers: the periodic one marks the sounding due, the retry one
    // asks for feedback at once.
    ni->txbf_flags = COMP | IEEE80211_TXBF_TIMERS;
    ni->txbf_state = 0;
    ieee80211_txbf_period_timer(nullptr, ni, nullptr, nullptr);
    EXPECT_EQ(ni->txbf_state & 1, 1);
    // The periodic timer asks for nothing by itself; the request follows when a later completion
    // with status 0x10 finds the mark, as in the "sounding due" row.
    EXPECT_EQ(ni->txbf_flags & REQ, 0);
    ieee80211_txbf_retry_timer(nullptr, ni, nullptr, nullptr);
    EXPECT_EQ(ni->txbf_flags & REQ, REQ);
    ieee80211_sta_leave(ni);
}

// The HT Control field by mode and header, once per request.
TEST_F(TxbfTest, HtControlFieldOncePerRequest)
{
    const std::vector<UCHAR> snap = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45};
    struct row {
        const char *name;
        bool native;
        ULONG opmode;
        UCHAR mode;
        // The field follows the QoS Control field: 24 + 2 = 26 with three addresses, 30 + 2 = 32
        // with four.
        ULONG htcAt;
        UCHAR byte2;
        bool qosFrame = false; // a native frame that is QoS data already
    };
    const row rows[] = {
        {"Ethernet, compressed", false, IEEE80211_M_STA, IEEE80211_TXBF_COMP, 26, 0xC0},
        {"Ethernet, implicit: all zero", false, IEEE80211_M_STA, IEEE80211_TXBF_IMPLICIT, 26, 0x00},
        {"Ethernet, four addresses, non-compressed", false, IEEE80211_M_WDS, IEEE80211_TXBF_NONCOMP, 32, 0x80},
        {"native, non-compressed", true, IEEE80211_M_STA, IEEE80211_TXBF_NONCOMP, 26, 0x80},
        {"native QoS frame gets the field inserted", true, IEEE80211_M_STA, IEEE80211_TXBF_COMP, 26, 0xC0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        wlan_set_param(vap, 22, r.native ? 1 : 0);
        vap->vap_opmode = r.opmode;
        // Set once per row and outside the inner loop: the second pass must find the request
        // already spent.
        ap->txbf_flags = static_cast<UCHAR>(r.mode | IEEE80211_TXBF_REQ);
        std::vector<UCHAR> qosBody = {0x00, 0x00};
        qosBody.insert(qosBody.end(), snap.begin(), snap.end());
        // The plain native frame (0x08) has no QoS Control field, yet its row expects the same
        // offset 26 as the QoS one, so encapsulation has to add those two bytes as well.
        std::vector<UCHAR> in = r.qosFrame ? native(0x88, 0x01, kAp, kMe, kDa, qosBody)
                                : r.native ? native(0x08, 0x01, kAp, kMe, kDa, snap)
                                         : std::vector<UCHAR>({0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x00,
                                                               0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x45});
        for (int n = 0; n < 2; ++n) {
            road_frame f(in);
            wbuf_set_node(&f.b, ieee80211_ref_node(ap));
            wbuf *out = ieee80211_encap(ap, &f.b);
            ASSERT_NE(out, nullptr);
            const UCHAR *h = wbuf_header(out);
            const ULONG qosAt = r.htcAt - 2;
            // For the implicit mode the four bytes are all zero, so only the Order bit and the LLC
            // header moved four bytes back tell that the field is there.
            if (n == 0) {
                EXPECT_EQ(h[1] & 0x80, 0x80) << "Order bit";
                EXPECT_EQ(std::vector<UCHAR>(h + r.htcAt, h + r.htcAt + 4),
                          std::vector<UCHAR>({0x00, 0x00, r.byte2, 0x00}));
                EXPECT_EQ(std::vector<UCHAR>(h + r.htcAt + 4, h + r.htcAt + 6), std::vector<UCHAR>({0xAA, 0xAA}));
                EXPECT_EQ(ap->txbf_flags & IEEE80211_TXBF_REQ, 0) << "the request is used up";
            } else {
                EXPECT_EQ(h[1] & 0x80, 0);
                // Without the field the LLC header directly follows QoS Control, at the offset
                // where the first pass had the field: 26, or 32 with four addresses.
                EXPECT_EQ(std::vector<UCHAR>(h + qosAt + 2, h + qosAt + 4), std::vector<UCHAR>({0xAA, 0xAA}));
            }
            const ieee80211_tx_status ok{0, 0};
            // The completion goes to the frame that encapsulation returned, and comes before the
            // next pass builds its own.
            ieee80211_complete_wbuf(out, &ok);
        }
    }
    // The node and vap belong to the fixture, so the last row's settings are taken back before its
    // teardown runs.
    ap->txbf_flags = 0;
    vap->vap_opmode = IEEE80211_M_STA;
}
