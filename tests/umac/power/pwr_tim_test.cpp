// The access point's TIM bitmap: its size, the bit of each association id,
// the bit count and the beacon's changed mark, and the lock the beacon
// builder reads it under.
#include <gtest/gtest.h>
#include <utility>
#include <vector>
#include "platform/control.h"
#include "tests/umac/vap_fixture.h"
#include "umac/mlme/ieee80211_power.h"

namespace pwr_tim_test {

struct pwr_tim_op {
    USHORT associd; // as the node keeps it, flag bits included
    int set;
    bool changed;   // the beacon's TIM is marked for rebuilding
};

// The bytes of the bitmap that are not zero, by index.
std::vector<std::pair<int, UCHAR>> pwr_tim_bytes(const ieee80211vap *v)
{
    std::vector<std::pair<int, UCHAR>> out;
    for (int i = 0; i < static_cast<int>(IEEE80211_TIM_BITMAP_LEN); ++i)
        if (v->vap_tim_bitmap[i])
            out.emplace_back(i, v->vap_tim_bitmap[i]);
    return out;
}

struct pwr_tim_seen {
    bool ran = false;
    UCHAR byte1 = 0;
    ULONG pending = 0;
    UCHAR changed = 0;
    ieee80211vap *vap = nullptr;
};

void pwr_tim_at_release(void *arg)
{
    auto *seen = static_cast<pwr_tim_seen *>(arg);
    seen->ran = true;
    seen->byte1 = seen->vap->vap_tim_bitmap[1];
    seen->pending = seen->vap->vap_ps_pending;
    seen->changed = seen->vap->vap_tim_changed;
}

} // namespace pwr_tim_test

namespace {
using namespace pwr_tim_test;

class PwrTimTest : public VapTest {
protected:
    // An access point whose bitmap is sized for maxAid.
    ieee80211vap *ap(USHORT maxAid)
    {
        ieee80211vap *v = create(IEEE80211_M_HOSTAP);
        EXPECT_NE(v, nullptr);
        if (!v)
            return nullptr;
        ieee80211_ap_power_vdetach(v);
        v->vap_max_aid = maxAid;
        ieee80211_ap_power_vattach(v);
        return v;
    }
    void set_tim(ieee80211vap *v, USHORT associd, int set)
    {
        ieee80211_node sta{};
        sta.vap = v;
        sta.associd = associd;
        v->vap_set_tim(&sta, set);
    }
};

TEST_F(PwrTimTest, BitsByAssociationId)
{
    struct row {
        const char *name;
        USHORT max_aid;
        USHORT tim_len;
        std::vector<pwr_tim_op> ops;
        std::vector<std::pair<int, UCHAR>> bytes;
        ULONG count;
    } rows[] = {
        {"AID 9 sets bit 1 of byte 1", 2007, 251, {{0xC009, 1, true}}, {{1, 0x02}}, 1},
        {"setting it again changes nothing", 2007, 251, {{0xC009, 1, true}, {0xC009, 1, false}}, {{1, 0x02}}, 1},
        {"set and clear", 2007, 251, {{0xC009, 1, true}, {0xC009, 0, true}}, {}, 0},
        {"clearing a clear bit changes nothing", 2007, 251, {{0xC009, 0, false}}, {}, 0},
        {"two stations in one byte", 2007, 251, {{0xC009, 1, true}, {0xC00F, 1, true}}, {{1, 0x82}}, 2},
        {"the flag bits are not part of the id", 2007, 251, {{0x0009, 1, true}}, {{1, 0x02}}, 1},
        {"AID 2006 is the last bit", 2007, 251, {{0xC000 | 2006, 1, true}}, {{250, 0x40}}, 1},
        {"AID 2007 is beyond the maximum", 2007, 251, {{0xC000 | 2007, 1, false}}, {}, 0},
        {"an id of 14 bits beyond the maximum", 2007, 251, {{0xFFFF, 1, false}}, {}, 0},
        {"the default maximum of 128", 128, 16, {{0xC000 | 127, 1, true}, {0xC000 | 128, 1, false}}, {{15, 0x80}}, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ieee80211vap *v = ap(r.max_aid);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->vap_tim_len, r.tim_len);
        int n = 0;
        for (const pwr_tim_op &op : r.ops) {
            SCOPED_TRACE(testing::Message() << "op " << n++);
            v->vap_tim_changed = 0;
            set_tim(v, op.associd, op.set);
            EXPECT_EQ(v->vap_tim_changed != 0, op.changed);
        }
        EXPECT_EQ(pwr_tim_bytes(v), r.bytes);
        EXPECT_EQ(v->vap_ps_pending, r.count);
        remove(v);
    }
}

// A maximum association id raised after the bitmap was sized never lets a
// bit be written beyond the bitmap.
TEST_F(PwrTimTest, AMaximumRaisedLaterStaysInsideTheBitmap)
{
    ieee80211vap *v = ap(128);
    ASSERT_NE(v, nullptr);
    v->vap_max_aid = 4000;
    set_tim(v, 0xC000 | 1000, 1);
    set_tim(v, 0xC000 | 3000, 1);
    EXPECT_EQ(pwr_tim_bytes(v), (std::vector<std::pair<int, UCHAR>>{}));
    EXPECT_EQ(v->vap_ps_pending, 0u);
    EXPECT_EQ(v->vap_tim_changed, 0);
    v->vap_max_aid = 128;
}

// The detach empties the bitmap, and TIM changes are ignored afterwards.
TEST_F(PwrTimTest, DetachEmptiesTheBitmap)
{
    ieee80211vap *v = ap(2007);
    ASSERT_NE(v, nullptr);
    set_tim(v, 0xC009, 1);
    v->vap_ps_sta = 1;
    ieee80211_ap_power_vdetach(v);
    EXPECT_EQ(v->vap_tim_len, 0);
    EXPECT_EQ(v->vap_ps_pending, 0u);
    EXPECT_EQ(v->vap_ps_sta, 0u);
    EXPECT_EQ(pwr_tim_bytes(v), (std::vector<std::pair<int, UCHAR>>{}));
    v->vap_tim_changed = 0;
    set_tim(v, 0xC009, 1);
    EXPECT_EQ(pwr_tim_bytes(v), (std::vector<std::pair<int, UCHAR>>{}));
    EXPECT_EQ(v->vap_tim_changed, 0);
}

// The bit, its count and the changed mark are written inside vap_lock, the
// lock the beacon builder copies them under: at the lock's release they are
// all in place.
TEST_F(PwrTimTest, ChangedUnderTheBeaconBuildersLock)
{
    ieee80211vap *v = ap(2007);
    ASSERT_NE(v, nullptr);
    v->vap_tim_changed = 0;
    pwr_tim_seen seen;
    seen.vap = v;
    plat_spinlock_on_release(&v->vap_lock.lock, pwr_tim_at_release, &seen);
    set_tim(v, 0xC009, 1);
    plat_spinlock_on_release(nullptr, nullptr, nullptr);
    EXPECT_TRUE(seen.ran) << "the TIM was changed without the lock";
    EXPECT_EQ(seen.byte1, 0x02);
    EXPECT_EQ(seen.pending, 1u);
    EXPECT_EQ(seen.changed, 1);
}

} // namespace
