// What frames from the group owner change in the client's view of its
// absences: taken only under a new index, cleared when the attribute goes.
#include <gtest/gtest.h>
#include <vector>
#include "umac/p2p/ieee80211_p2p_client.h"

namespace {

using bytes = std::vector<UCHAR>;

// A NoA attribute body: index, CTWindow/OppPS byte, descriptors.
bytes noa_body(UCHAR index, UCHAR ctwindow, bool oppps, std::initializer_list<ieee80211_p2p_noa_desc> descs)
{
    bytes b = {index, static_cast<UCHAR>(ctwindow | (oppps ? 0x80 : 0))};
    for (const ieee80211_p2p_noa_desc &d : descs) {
        b.push_back(d.type_count);
        for (ULONG v : {d.duration, d.interval, d.start_time})
            for (int i = 0; i < 4; ++i)
                b.push_back(static_cast<UCHAR>(v >> (8 * i)));
    }
    return b;
}

TEST(P2pClientNoaTake, SequenceOfFramesFromTheGroupOwner)
{
    struct Step {
        const char *what;
        bool has_noa;
        UCHAR index, ctwindow;
        bool oppps;
        ULONG descs;
        // expected
        ULONG refresh, oppps_changed, oppps_value, ctwindow_changed, ctwindow_value, known, count;
    } steps[] = {
        {"first NoA", true, 3, 10, true, 1, 1, 1, 1, 1, 10, 1, 1},
        {"same index, other descriptors", true, 3, 20, false, 2, 0, 0, 0, 0, 0, 1, 1},
        {"new index, same CTWindow and OppPS", true, 4, 10, true, 2, 1, 0, 0, 0, 0, 1, 2},
        {"OppPS off", true, 5, 10, false, 2, 1, 1, 0, 0, 0, 1, 2},
        {"attribute gone", false, 0, 0, false, 0, 1, 0, 0, 0, 0, 0, 0},
        {"still gone", false, 0, 0, false, 0, 0, 0, 0, 0, 0, 0, 0},
        {"back under the old index", true, 5, 0, true, 0, 1, 1, 1, 0, 0, 1, 0},
        {"gone with OppPS on", false, 0, 0, false, 0, 1, 1, 0, 0, 0, 0, 0},
    };
    ieee80211_p2p_noa stored = {};
    ULONG known = 0;
    const ieee80211_p2p_noa_desc d = {255, {}, 30000, 102400, 5000};
    for (const Step &s : steps) {
        bytes body;
        if (s.has_noa) {
            body = s.descs == 2 ? noa_body(s.index, s.ctwindow, s.oppps, {d, d})
                   : s.descs == 1 ? noa_body(s.index, s.ctwindow, s.oppps, {d})
                                  : noa_body(s.index, s.ctwindow, s.oppps, {});
        }
        wlan_p2p_client_noa_change c;
        wlan_p2p_client_noa_update(&stored, &known, s.has_noa ? body.data() : nullptr,
                                   static_cast<UCHAR>(s.descs), &c);
        EXPECT_EQ(c.refresh, s.refresh) << s.what;
        EXPECT_EQ(c.oppps_changed, s.oppps_changed) << s.what;
        EXPECT_EQ(c.oppps, s.oppps_value) << s.what;
        EXPECT_EQ(c.ctwindow_changed, s.ctwindow_changed) << s.what;
        EXPECT_EQ(c.ctwindow, s.ctwindow_value) << s.what;
        EXPECT_EQ(known, s.known) << s.what;
        EXPECT_EQ(stored.count, s.count) << s.what;
    }
    EXPECT_EQ(stored.ctwindow_oppps, 0);
}

} // namespace
