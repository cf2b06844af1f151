// The client's group-owner search: rescan delays on the known channel and
// while searching, and when a reported group owner is ready.
#include <gtest/gtest.h>
#include "umac/p2p/ieee80211_p2p_prot_client.h"

namespace {

// With a join timeout of 2000 ms: 500 ms apart until 1500, 100 ms until
// 2000, at once until 2500, 100 ms until 5000, then the whole list.
TEST(P2pProtClientSearch, KnownChannelDelays)
{
    // e is the elapsed time in ms. Rows sit on both sides of each boundary, such as 1499 and 1500,
    // so a comparison that is off by one shows up.
    struct Case {
        ULONGLONG e;
        LONG want;
    } cases[] = {{0, 500},    {1499, 500}, {1500, 100}, {1999, 100}, {2000, 0},
                 {2499, 0},   {2500, 100}, {4999, 100}, {5000, P2P_CLIENT_GIVE_UP},
                 {0xFFFFFFFFFFFFull, P2P_CLIENT_GIVE_UP}};
    for (const Case &c : cases)
        EXPECT_EQ(wlan_p2p_prot_client_opchan_delay(c.e, 2000), c.want) << c.e;
    EXPECT_EQ(wlan_p2p_prot_client_opchan_delay(0, 0), 0) << "no timeout: at once, then widen";
    // 3000 lies as far past a timeout of 0 as 5000 lies past 2000, and both give up.
    EXPECT_EQ(wlan_p2p_prot_client_opchan_delay(3000, 0), P2P_CLIENT_GIVE_UP);
}

TEST(P2pProtClientSearch, SearchDelays)
{
    // In the full scan rows the delay steps with count: 0 at 4, 300 from 5 to 14, 600 at 15. The
    // partial rows follow disc instead: 100 for 1 and 2, 0 for 0 and 3. A partial cursor at or
    // past chans goes back to 0, so 11 and 12 of 11 channels restart while 10 stays.
    struct Case {
        ULONG mode, disc, count, cursor, chans;
        ULONG want, cursor_after;
    } cases[] = {
        {P2P_CLIENT_SCAN_FULL, 0, 0, 0, 11, 0, 0},      {P2P_CLIENT_SCAN_FULL, 0, 4, 0, 11, 0, 0},
        {P2P_CLIENT_SCAN_FULL, 0, 5, 0, 11, 300, 0},    {P2P_CLIENT_SCAN_FULL, 1, 14, 0, 11, 300, 0},
        {P2P_CLIENT_SCAN_FULL, 0, 15, 0, 11, 600, 0},   {P2P_CLIENT_SCAN_OPCHAN, 0, 20, 0, 11, 600, 0},
        {P2P_CLIENT_SCAN_PARTIAL, 1, 20, 3, 11, 100, 3}, {P2P_CLIENT_SCAN_PARTIAL, 2, 0, 11, 11, 100, 0},
        {P2P_CLIENT_SCAN_PARTIAL, 0, 0, 12, 11, 0, 0},  {P2P_CLIENT_SCAN_PARTIAL, 3, 0, 10, 11, 0, 10},
    };
    for (const Case &c : cases) {
        // The function moves the cursor through the pointer, so it gets a copy and the row keeps
        // its start value for the failure text.
        ULONG cursor = c.cursor;
        EXPECT_EQ(wlan_p2p_prot_client_rescan_delay(c.mode, c.disc, c.count, &cursor, c.chans), c.want)
            << "mode " << c.mode << " count " << c.count;
        EXPECT_EQ(cursor, c.cursor_after) << "mode " << c.mode << " cursor " << c.cursor;
    }
}

TEST(P2pProtClientSearch, GroupOwnerReadiness)
{
    // In these rows gf_state 1 is ready with gf_flag 0 and gf_state 2 with gf_flag 1, while the
    // crossed pairs are not. With sr_flag set, sr_state must be 2 as well, so {1, 1, 0, 1} fails
    // and {1, 2, 0, 1} passes.
    struct Case {
        ULONG gf_state, sr_state, gf_flag, sr_flag;
        int want;
    } cases[] = {
        {1, 0, 0, 0, 1}, {2, 0, 0, 0, 0}, {2, 0, 1, 0, 1}, {1, 0, 1, 0, 0},
        {1, 1, 0, 1, 0}, {1, 2, 0, 1, 1}, {2, 2, 1, 1, 1}, {0, 2, 0, 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(wlan_p2p_prot_client_go_ready(c.gf_state, c.sr_state, c.gf_flag, c.sr_flag), c.want)
            << c.gf_state << c.sr_state << c.gf_flag << c.sr_flag;
}

} // namespace
