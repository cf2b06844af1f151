// The vap's transmit and receive event registry: four slots, masks and
// their union, and delivery that lets a handler change the registry.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "platform/control.h"
#include "os/win_nwf/include/osdep.h"
#include "support/zeroed.h"
#include "umac/ieee80211_vap.h"

namespace vapevent_test {

struct call {
    int handler;
    ULONG type;
    PVOID arg;
};
// The handlers are free functions, so they share this log. deliver() clears it before an event,
// not after, which lets a test look at the last delivery once it has returned.
std::vector<call> g_calls;

// Each N yields a function with its own address, which the registry sees as a different handler,
// and N goes into the log to show who was called.
template <int N> void handler(ieee80211vap *, const ieee80211_vap_txrx_event *ev, PVOID arg)
{
    g_calls.push_back({N, ev->type, arg});
}

ieee80211vap *g_vap = nullptr;
// Removes its own registration while the delivery that called it is still going through the slots.
// The 9 keeps it apart from handler<0> to handler<4> in the log.
void unregisters_itself(ieee80211vap *vap, const ieee80211_vap_txrx_event *ev, PVOID arg)
{
    g_calls.push_back({9, ev->type, arg});
    EXPECT_EQ(ieee80211_vap_txrx_event_unregister(vap, unregisters_itself, arg), 0);
}

class VapEventTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat_reset();
        // Zeroed storage stands for an empty registry: no handler in a slot and no bit in the
        // union. No full vap is created, so the lock has to be initialized by hand.
        vap = zeroed<ieee80211vap>();
        qfw_os_spinlock_init(&vap->vap_lock);
        g_calls.clear();
    }
    void TearDown() override
    {
        g_calls.clear();
        ::operator delete(vap);
    }
    // Delivers one event and returns the handler numbers in the order they were called, so a
    // comparison checks both who was reached and the slot order.
    std::vector<int> deliver(ULONG type)
    {
        g_calls.clear();
        ieee80211_vap_txrx_event ev{type, nullptr, 0};
        ieee80211_vap_txrx_event_deliver(vap, &ev);
        std::vector<int> who;
        for (const call &c : g_calls)
            who.push_back(c.handler);
        return who;
    }
    ieee80211vap *vap = nullptr;
    // Only the addresses serve, as the argument half of a registration; the values are not read.
    int a0 = 0, a1 = 1, a2 = 2, a3 = 3, a4 = 4;
};

TEST_F(VapEventTest, FifthRegistrationFailsAndLeavesTheOthers)
{
    EXPECT_EQ(ieee80211_vap_txrx_event_register(vap, handler<0>, &a0, 0x1), 0);
    EXPECT_EQ(ieee80211_vap_txrx_event_register(vap, handler<1>, &a1, 0x2), 0);
    EXPECT_EQ(ieee80211_vap_txrx_event_register(vap, handler<2>, &a2, 0x1 | 0x40), 0);
    EXPECT_EQ(ieee80211_vap_txrx_event_register(vap, handler<3>, &a3, 0x80), 0);
    EXPECT_EQ(ieee80211_vap_txrx_event_register(vap, handler<4>, &a4, 0x1), STATUS_INSUFFICIENT_RESOURCES);
    // The masks 0x1, 0x2, 0x41 and 0x80 join to 0xC3. Bit 0x1 has two holders, and the refused
    // fifth registration leaves no trace.
    EXPECT_EQ(vap->vap_txrx_event_mask, 0x1u | 0x2 | 0x40 | 0x80);
    // Each event reaches the slots whose mask has its bit, in slot order.
    struct row {
        ULONG type;
        std::vector<int> handlers;
    };
    const row rows[] = {
        {0x1, {0, 2}}, {0x2, {1}}, {0x40, {2}}, {0x80, {3}}, {0x4, {}}, {0x20, {}},
    };
    for (const row &r : rows)
        EXPECT_EQ(deliver(r.type), r.handlers) << r.type;
    // The same pair again replaces its mask and takes no second slot.
    EXPECT_EQ(ieee80211_vap_txrx_event_register(vap, handler<0>, &a0, 0x4), 0);
    EXPECT_EQ(deliver(0x1), std::vector<int>{2});
    EXPECT_EQ(deliver(0x4), std::vector<int>{0});
    // The same handler with another argument is another registration.
    EXPECT_EQ(ieee80211_vap_txrx_event_register(vap, handler<0>, &a4, 0x4), STATUS_INSUFFICIENT_RESOURCES);
    // The log still holds the delivery of 0x4: one call, with the argument the pair was registered
    // with.
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].arg, &a0);
}

TEST_F(VapEventTest, UnionFollowsTheHoldersOfEachBit)
{
    ASSERT_EQ(ieee80211_vap_txrx_event_register(vap, handler<0>, &a0, 0x1 | 0x10), 0);
    ASSERT_EQ(ieee80211_vap_txrx_event_register(vap, handler<1>, &a1, 0x1), 0);
    EXPECT_TRUE(ieee80211_vap_txrx_event_wanted(vap, 0x10));
    EXPECT_EQ(ieee80211_vap_txrx_event_unregister(vap, handler<0>, &a0), 0);
    // Bit 0x1 stays because handler<1> still holds it, while 0x10 went with its last holder.
    // Clearing every bit of the removed mask would wrongly silence handler<1>.
    EXPECT_EQ(vap->vap_txrx_event_mask, 0x1u);
    EXPECT_FALSE(ieee80211_vap_txrx_event_wanted(vap, 0x10));
    EXPECT_EQ(ieee80211_vap_txrx_event_unregister(vap, handler<0>, &a0), IEEE80211_E_NO_EVENT_SLOT);
    // The handler is registered but with &a1. Both halves of the pair have to match, so a wrong
    // argument removes nothing.
    EXPECT_EQ(ieee80211_vap_txrx_event_unregister(vap, handler<1>, &a0), IEEE80211_E_NO_EVENT_SLOT);
    EXPECT_EQ(ieee80211_vap_txrx_event_unregister(vap, handler<1>, &a1), 0);
    EXPECT_EQ(vap->vap_txrx_event_mask, 0u);
    EXPECT_TRUE(deliver(0x1).empty());
    // A freed slot is taken again first.
    EXPECT_EQ(ieee80211_vap_txrx_event_register(vap, handler<2>, &a2, 0x2), 0);
    EXPECT_EQ(vap->vap_txrx_slots[0].handler, handler<2>);
}

TEST_F(VapEventTest, HandlerThatUnregistersItselfIsNotCalledAgain)
{
    ASSERT_EQ(ieee80211_vap_txrx_event_register(vap, handler<0>, &a0, 0x20), 0);
    ASSERT_EQ(ieee80211_vap_txrx_event_register(vap, unregisters_itself, &a1, 0x20), 0);
    ASSERT_EQ(ieee80211_vap_txrx_event_register(vap, handler<2>, &a2, 0x20), 0);
    // The handler in the middle slot removes itself, yet handler<2> after it is still called once.
    // The union keeps 0x20 afterwards, since the two others hold it.
    EXPECT_EQ(deliver(0x20), (std::vector<int>{0, 9, 2}));
    EXPECT_EQ(deliver(0x20), (std::vector<int>{0, 2}));
    EXPECT_EQ(vap->vap_txrx_event_mask, 0x20u);
    // Registered again, it takes its old slot back.
    ASSERT_EQ(ieee80211_vap_txrx_event_register(vap, unregisters_itself, &a1, 0x20), 0);
    EXPECT_EQ(vap->vap_txrx_slots[1].handler, unregisters_itself);
    EXPECT_EQ(deliver(0x20), (std::vector<int>{0, 9, 2}));
}

} // namespace vapevent_test
