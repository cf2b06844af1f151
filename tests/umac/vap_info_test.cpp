// Per-vap lower-MAC information notification: mask unions told to the
// lower MAC, fan-out by mask, deregistration polling, and that neither the
// lower-MAC calls nor the callbacks run under the block's spin lock.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tests/support/lock_waiter.h"
#include "tests/umac/ic_fixture.h"
#include "umac/ieee80211_vap_info.h"

namespace {

struct lmac_record {
    std::vector<std::string> calls;
    int refuse = 0;      // answer of the next register/update
    int busy_polls = 0;  // deregister answers 1 this many times
    std::vector<KIRQL> irqls;
};
lmac_record *g_info_lm;

int reg_op(ieee80211vap *, ULONG mask, PVOID, PVOID)
{
    g_info_lm->irqls.push_back(KeGetCurrentIrql());
    g_info_lm->calls.push_back("reg " + std::to_string(mask));
    return g_info_lm->refuse;
}
int update_op(ieee80211vap *, ULONG mask)
{
    g_info_lm->irqls.push_back(KeGetCurrentIrql());
    g_info_lm->calls.push_back("update " + std::to_string(mask));
    return g_info_lm->refuse;
}
int dereg_op(ieee80211vap *)
{
    g_info_lm->calls.push_back("dereg");
    if (g_info_lm->busy_polls > 0) {
        --g_info_lm->busy_polls;
        return 1;
    }
    return 0;
}
int get_op(ieee80211vap *, ULONG item, PVOID out, PVOID)
{
    *static_cast<ULONG *>(out) = item * 2;
    return 0;
}

struct heard {
    std::vector<std::string> events;
    KIRQL irql = 0xFF;
};
void on_event(PVOID arg, ULONG event, ULONG v1, ULONG)
{
    auto *h = static_cast<heard *>(arg);
    h->irql = KeGetCurrentIrql();
    h->events.push_back(std::to_string(event) + ":" + std::to_string(v1));
}

class VapInfoTest : public IcTest {
protected:
    void SetUp() override
    {
        IcTest::SetUp();
        g_info_lm = &lm;
        vap = add_vap(IEEE80211_M_STA);
        vap->vap_cb.vap_cb_info_reg_notify = reg_op;
        vap->vap_cb.vap_cb_info_update_notify = update_op;
        vap->vap_cb.vap_cb_info_dereg_notify = dereg_op;
        vap->vap_cb.vap_cb_info_get = get_op;
        block = ieee80211_vap_wyn_info_attach(vap);
        ASSERT_NE(block, nullptr);
    }
    void TearDown() override
    {
        ieee80211_vap_wyn_info_detach(block);
        IcTest::TearDown();
    }
    ieee80211_vap_wyn_info_reg *reg(ULONG mask, heard *h) { return ieee80211_vap_wyn_info_reg_notify(vap, mask, on_event, h); }
    lmac_record lm;
    ieee80211vap *vap = nullptr;
    ieee80211_vap_wyn_info *block = nullptr;
};

TEST_F(VapInfoTest, MasksUnionInTheLowerMac)
{
    heard a, b, c;
    EXPECT_EQ(ieee80211_vap_wyn_info_attach(vap), nullptr);
    ieee80211_vap_wyn_info_reg *ra = reg(0x1, &a);
    ieee80211_vap_wyn_info_reg *rb = reg(0x1, &b);
    ieee80211_vap_wyn_info_reg *rc = reg(0x2, &c);
    ASSERT_TRUE(ra && rb && rc);
    EXPECT_EQ(lm.calls, (std::vector<std::string>{"reg 1", "update 3"}));
    EXPECT_EQ(block->mask, 0x3u);
    // Fan-out by mask.
    ieee80211_vap_wyn_info_event(block, 0x2, 7, 0);
    ieee80211_vap_wyn_info_event(block, 0x1, 8, 0);
    EXPECT_EQ(a.events, std::vector<std::string>{"1:8"});
    EXPECT_EQ(c.events, std::vector<std::string>{"2:7"});
    // Neither the lower MAC nor the callbacks run under a spin lock.
    for (KIRQL i : lm.irqls)
        EXPECT_EQ(i, PASSIVE_LEVEL);
    EXPECT_EQ(a.irql, PASSIVE_LEVEL);
    // Removing slot 0 leaves the others; the next registration takes slot 0.
    lm.calls.clear();
    EXPECT_EQ(ieee80211_vap_wyn_info_dereg_notify(ra), 0);
    EXPECT_EQ(ieee80211_vap_wyn_info_dereg_notify(rb), 0);
    EXPECT_EQ(lm.calls, (std::vector<std::string>{"update 3", "update 2"}));
    ieee80211_vap_wyn_info_event(block, 0x3, 9, 0);
    EXPECT_EQ(c.events, (std::vector<std::string>{"2:7", "3:9"}));
    EXPECT_EQ(a.events.size(), 1u);
    EXPECT_EQ(reg(0x4, &a), &block->regs[0]);
    ULONG out = 0;
    EXPECT_EQ(ieee80211_vap_wyn_info_get(vap, 21, &out, nullptr), 0);
    EXPECT_EQ(out, 42u);
    ieee80211_vap_wyn_info_dereg_notify(&block->regs[0]);
    ieee80211_vap_wyn_info_dereg_notify(rc);
}

TEST_F(VapInfoTest, RefusalsAndLimits)
{
    heard h;
    lm.refuse = 5;
    EXPECT_EQ(reg(0x1, &h), nullptr);
    EXPECT_EQ(block->count, 0u);
    EXPECT_EQ(block->mask, 0u);
    lm.refuse = 0;
    ieee80211_vap_wyn_info_reg *r[4];
    for (ULONG i = 0; i < 4; ++i)
        ASSERT_NE(r[i] = reg(1u << i, &h), nullptr);
    EXPECT_EQ(reg(0x10, &h), nullptr); // a fifth
    lm.refuse = 5;
    EXPECT_EQ(ieee80211_vap_wyn_info_dereg_notify(r[3]), IEEE80211_E_INVAL);
    lm.refuse = 0;
    EXPECT_EQ(ieee80211_vap_wyn_info_dereg_notify(r[3]), IEEE80211_E_INVAL); // already gone
    EXPECT_EQ(ieee80211_vap_wyn_info_dereg_notify(nullptr), IEEE80211_E_INVAL);
    for (int i = 0; i < 2; ++i)
        ieee80211_vap_wyn_info_dereg_notify(r[i]);
    // The last one: the lower MAC answers busy every time.
    lm.calls.clear();
    lm.busy_polls = 100;
    EXPECT_EQ(ieee80211_vap_wyn_info_dereg_notify(r[2]), 1);
    EXPECT_EQ(lm.calls.size(), 20u);
    // Busy twice, then idle.
    ASSERT_NE(r[0] = reg(0x1, &h), nullptr);
    lm.calls.clear();
    lm.busy_polls = 2;
    EXPECT_EQ(ieee80211_vap_wyn_info_dereg_notify(r[0]), 0);
    EXPECT_EQ(lm.calls.size(), 3u);
}

// A callback may deregister itself.
TEST_F(VapInfoTest, CallbackDeregistersItself)
{
    static ieee80211_vap_wyn_info_reg *self;
    static int rc;
    auto fn = [](PVOID, ULONG, ULONG, ULONG) { rc = ieee80211_vap_wyn_info_dereg_notify(self); };
    self = ieee80211_vap_wyn_info_reg_notify(vap, 0x1, fn, nullptr);
    ASSERT_NE(self, nullptr);
    rc = -5;
    ieee80211_vap_wyn_info_event(block, 0x1, 0, 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(block->count, 0u);
}

// The registrations and the lower MAC's mask change under the update lock:
// a registration that finds it held past the 2-second bound waits on.
TEST_F(VapInfoTest, ARegistrationWaitsOutTheUpdateLocksTimeOuts)
{
    ASSERT_EQ(OS_SYNC_LOCK(&block->update_lock, "holder", 1), OS_LOCK_HELD);
    heard h;
    ieee80211_vap_wyn_info_reg *r = nullptr;
    lock_waiter w([&] { r = reg(0x1, &h); });
    EXPECT_TRUE(w.waits_past_the_bound()) << "the registration went in after the time-out";
    EXPECT_TRUE(lm.calls.empty());
    OS_SYNC_UNLOCK(&block->update_lock);
    w.join();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(lm.calls, std::vector<std::string>{"reg 1"});
    EXPECT_EQ(ieee80211_vap_wyn_info_dereg_notify(r), 0);
}

} // namespace
