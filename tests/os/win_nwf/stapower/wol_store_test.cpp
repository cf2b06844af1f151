// The wake-up pattern store of the station port: the Ethernet patterns
// rewritten into the 802.11 layout, added to the lower MAC, listed back
// and removed with exactly the forms the lower MAC was given; lists that
// loop, overflow the store or point outside the request change nothing.
#include <algorithm>
#include "os/win_nwf/stapower/stapower_fixture.h"

namespace {

using namespace stapower_fixture;

const UCHAR kWolDa[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

bool wol_ignored(const UCHAR *mask, ULONG k, bool hw)
{
    ULONG at = hw ? k : k + 4;
    return (mask[at / 8] >> (at % 8)) & 1;
}

TEST_F(StaPowerTest, PatternsAreRewrittenIntoThe80211Layout)
{
    struct row {
        const char *what;
        bool wme;
        bool privacy;
        bool hw;
        ULONG header;   // security header length
        wol_bytes pattern;
        int result;
        ULONG length;
        std::vector<std::pair<ULONG, UCHAR>> bytes; // position, value (all matched)
        std::vector<ULONG> ignored;                 // positions the mask ignores
    };
    const wol_bytes ipv4 = wol_ether(kWolDa, 0x0800);
    const wol_bytes arp = wol_ether(kWolDa, 0x0806);
    const row rows[] = {
        {"plain 14 bytes", false, false, true, 0, ipv4, 0, 32,
         {{0, 0x08}, {4, 0x02}, {9, 0x55}, {16, 0x02}, {21, 0x07}, {30, 0x08}, {31, 0x00}},
         {1, 2, 3, 10, 15, 22, 23, 24, 29, 32, 255}},
        {"QoS and an 8-byte header", true, false, true, 8, ipv4, 0, 44,
         {{0, 0x88}, {4, 0x02}, {16, 0x02}, {42, 0x08}, {43, 0x00}},
         {1, 30, 31, 41, 44}},
        {"ARP with privacy", false, true, true, 0, arp, 0, 32,
         {{0, 0x08}, {1, 0x42}, {2, 0x00}, {3, 0x00}, {30, 0x08}, {31, 0x06}},
         {10, 24}},
        {"without hardware matching the mask runs four late", false, false, false, 4, ipv4, 0, 36,
         {{0, 0x08}, {34, 0x08}}, {1, 24}},
        {"240 bytes with QoS and 8 do not fit", true, false, true, 8, wol_bytes(240, 0x11), -1, 0, {}, {}},
        {"226 bytes with QoS and 8 fit exactly", true, false, true, 8, wol_bytes(226, 0x11), 0, 256, {}, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(wlan_set_param(s.vap, 26, r.wme ? 1 : 0), 0);
        if (r.privacy)
            s.vap->vap_ic->ic_flags |= IEEE80211_F_PRIVACY;
        else
            s.vap->vap_ic->ic_flags &= ~IEEE80211_F_PRIVACY;
        const wol_bytes mask = wol_mask_first(r.pattern.size());
        UCHAR out[256], outMask[256];
        ULONG length = ~0u;
        int rc = WowConvertDixPattern(s.vap, r.pattern.data(), ULONG(r.pattern.size()), mask.data(),
                                      ULONG(mask.size()), out, outMask, r.header, &length, r.hw);
        s.vap->vap_ic->ic_flags &= ~IEEE80211_F_PRIVACY;
        ASSERT_EQ(rc, r.result);
        if (rc != 0)
            continue;
        EXPECT_EQ(length, r.length);
        for (auto [at, value] : r.bytes) {
            EXPECT_EQ(out[at], value) << "byte " << at;
            EXPECT_FALSE(wol_ignored(outMask, at, r.hw)) << "byte " << at << " is matched";
        }
        for (ULONG at : r.ignored)
            EXPECT_TRUE(wol_ignored(outMask, at, r.hw)) << "byte " << at << " is ignored";
        if (!r.hw) {
            EXPECT_EQ(outMask[0] & 0x0F, 0x0F);
        }
    }
}

class StaWolStoreTest : public StaPowerTest {
protected:
    void SetUp() override
    {
        StaPowerTest::SetUp();
        if (HasFatalFailure())
            return;
        wow_on();
    }

    NDIS_STATUS add(wol_bytes request, ULONG *needed = nullptr)
    {
        ULONG read = 0, need = 0;
        NDIS_STATUS st = Sta11AddWolPatterns(s.port, request.data(), ULONG(request.size()), &read, &need);
        if (needed)
            *needed = need;
        return st;
    }

    ULONG lower_patterns() const
    {
        ULONG n = 0;
        for (const wyn_wow_pattern &p : sc->sc_wow->patterns)
            n += p.in_use ? 1 : 0;
        return n;
    }

    ULONG stored() { return ULONG(std::count_if(std::begin(sta()->WowPatterns), std::end(sta()->WowPatterns),
                                                [](const STA_WOW_PATTERN_SLOT &x) { return x.InUse != 0; })); }
};

// Two patterns added, listed (masks of 2 and 4 bytes, patterns of 14 and
// 20: 432 bytes, the second record at 212 with its offsets 196 and 200),
// and removed again one by one.
TEST_F(StaWolStoreTest, AddListRemoveRoundTrips)
{
    const wol_bytes first = wol_pattern_record(7, {0xFF, 0x3F}, wol_ether(kWolDa, 0x0800));
    const wol_bytes second =
        wol_pattern_record(9, {0xFF, 0x3F, 0x00, 0x0F}, wol_ether(kWolDa, 0x0806, {1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(add(wol_pattern_list({first, second})), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(lower_patterns(), 2u);
    EXPECT_EQ(add(first), NDIS_STATUS_SUCCESS) << "a stored id is passed over";
    EXPECT_EQ(lower_patterns(), 2u);

    ULONG written = 0, needed = 0;
    EXPECT_EQ(Sta11EnumerateWolPatterns(s.port, nullptr, 0, &written, &needed), NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(needed, 432u);
    wol_bytes list(432, 0xEE);
    ASSERT_EQ(Sta11EnumerateWolPatterns(s.port, list.data(), 432, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 432u);
    EXPECT_EQ(wol_get32(&list[148]), 7u);
    EXPECT_EQ(wol_get32(&list[152]), 212u);
    EXPECT_EQ(wol_get32(&list[212 + 148]), 9u);
    EXPECT_EQ(wol_get32(&list[212 + 152]), 0u);
    EXPECT_EQ(wol_get32(&list[212 + 160]), 196u);
    EXPECT_EQ(wol_get32(&list[212 + 168]), 200u);
    EXPECT_EQ(0, std::memcmp(&list[212 + 200], second.data() + 200, 20)) << "the pattern bytes come back";
    // The list read back is a request that adds the same patterns again.
    ASSERT_EQ(Sta11RemoveWolPattern(s.port, 7), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Sta11RemoveWolPattern(s.port, 9), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(lower_patterns(), 0u);
    ASSERT_EQ(add(list), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(stored(), 2u);
    EXPECT_EQ(lower_patterns(), 2u);

    EXPECT_EQ(Sta11RemoveWolPattern(s.port, 8), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Sta11RemoveWolPattern(s.port, 9), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(lower_patterns(), 1u);
    EXPECT_EQ(Sta11EnumerateWolPatterns(s.port, list.data(), 432, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 196u + 2 + 14);
    ASSERT_EQ(Sta11RemoveWolPattern(s.port, 7), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(lower_patterns(), 0u);
    EXPECT_EQ(Sta11RemoveWolPattern(s.port, 7), STATUS_INVALID_PARAMETER);
}

// What the 802.11 form depends on (QoS here; the keys likewise) changes
// between add and remove: the remove still takes back the form the lower
// MAC holds, so nothing stale stays armed.
TEST_F(StaWolStoreTest, RemoveTakesBackTheFormsGivenAtAdd)
{
    ASSERT_EQ(wlan_set_param(s.vap, 26, 0), 0);
    ASSERT_EQ(add(wol_pattern_record(3, wol_mask_first(14), wol_ether(kWolDa, 0x0800))), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(lower_patterns(), 1u);
    ASSERT_EQ(wlan_set_param(s.vap, 26, 1), 0);
    EXPECT_EQ(Sta11RemoveWolPattern(s.port, 3), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(lower_patterns(), 0u) << "the stale form stayed with the lower MAC";
    EXPECT_EQ(stored(), 0u);
}

// Requests that can never be taken change nothing, the lower MAC included.
TEST_F(StaWolStoreTest, MalformedListsChangeNothing)
{
    struct row {
        const char *what;
        wol_bytes request;
        NDIS_STATUS status;
        ULONG needed; // ~0: not looked at
    };
    const wol_bytes a = wol_pattern_record(1, wol_mask_first(14), wol_ether(kWolDa, 0x0800));
    const wol_bytes b = wol_pattern_record(2, wol_mask_first(14), wol_ether(kWolDa, 0x0806));
    // The second record names itself as the next.
    wol_bytes cycle = wol_pattern_list({a, b});
    wol_put32(cycle, a.size() + 152, ULONG(a.size()));
    // Three records, the last leading back to the second.
    wol_bytes longCycle = wol_pattern_list({a, b, wol_pattern_record(3, {0xFF}, {1, 2, 3})});
    wol_put32(longCycle, a.size() + b.size() + 152, ULONG(a.size()));
    std::vector<wol_bytes> seven;
    for (ULONG id = 1; id <= 7; ++id)
        seven.push_back(wol_pattern_record(id, wol_mask_first(14), wol_ether(kWolDa, USHORT(0x0800 + id))));
    // Offsets whose sum with the size wraps past 2^32 to a small number.
    wol_bytes maskWrap = a;
    wol_put32(maskWrap, 160, 0xFFFFFFF0u);
    wol_put32(maskWrap, 164, 0x20);
    wol_bytes patternWrap = a;
    wol_put32(patternWrap, 168, 0xFFFFFFFFu);
    wol_put32(patternWrap, 172, 2);
    wol_bytes nextWrap = a;
    wol_put32(nextWrap, 152, 0xFFFFFF80u);
    const row rows[] = {
        {"a record naming itself", cycle, NDIS_STATUS_INVALID_DATA, ~0u},
        {"a chain leading back", longCycle, NDIS_STATUS_INVALID_DATA, ~0u},
        {"seven bitmap patterns", wol_pattern_list(seven), NDIS_STATUS_PM_WOL_PATTERN_LIST_FULL, ~0u},
        {"mask offset wrapping", maskWrap, NDIS_STATUS_BUFFER_TOO_SHORT, 0xFFFFFFFFu},
        {"pattern offset wrapping", patternWrap, NDIS_STATUS_BUFFER_TOO_SHORT, 0xFFFFFFFFu},
        {"next offset wrapping", nextWrap, NDIS_STATUS_BUFFER_TOO_SHORT, 0xFFFFFFFFu},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ULONG needed = 0;
        EXPECT_EQ(add(r.request, &needed), r.status);
        if (r.needed != ~0u) {
            EXPECT_EQ(needed, r.needed);
        }
        EXPECT_EQ(stored(), 0u);
        EXPECT_EQ(lower_patterns(), 0u);
    }
    // Six fit, the seventh in a later request finds the store full.
    seven.pop_back();
    ASSERT_EQ(add(wol_pattern_list(seven)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(stored(), 6u);
    EXPECT_EQ(add(wol_pattern_record(70, wol_mask_first(14), wol_ether(kWolDa, 0x0900))),
              NDIS_STATUS_PM_WOL_PATTERN_LIST_FULL);
    EXPECT_EQ(stored(), 6u);
    EXPECT_EQ(lower_patterns(), 6u);
}

} // namespace
