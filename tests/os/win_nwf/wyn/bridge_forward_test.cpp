// The bridge's forwards: each calls its slot of the lower MAC's table with
// the device's lower-MAC handle first and converts the answer as it must;
// the key-cache size and the antenna list.
#include <string>
#include <vector>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "support/platform_fixture.h"

namespace {

struct call {
    std::string slot;
    wyn_softc *sc;
    ULONG arg;
};
std::vector<call> g_calls;
ULONG g_answer;

void rec(const char *slot, wyn_softc *sc, ULONG arg = 0) { g_calls.push_back({slot, sc, arg}); }

int r_get_hw_radio_on(wyn_softc *sc) { rec("get_hw_radio_on", sc); return static_cast<int>(g_answer); }
int r_get_sw_radio_on(wyn_softc *sc) { rec("get_sw_radio_on", sc); return static_cast<int>(g_answer); }
void r_set_sw_radio_on(wyn_softc *sc, int on) { rec("set_sw_radio_on", sc, static_cast<ULONG>(on)); }
int r_radio_disable(wyn_softc *sc) { rec("radio_disable", sc); return 0; }
int r_radio_enable(wyn_softc *sc) { rec("radio_enable", sc); return static_cast<int>(g_answer); }
int r_tx_flush(wyn_softc *sc) { rec("tx_flush", sc); return static_cast<int>(g_answer); }
int r_update_rfkill_state(wyn_softc *sc) { rec("update_rfkill_state", sc); return static_cast<int>(g_answer); }
void r_set_invalid(wyn_softc *sc) { rec("set_invalid", sc); }
void r_rfkill_poll_enable(wyn_softc *sc, int on) { rec("rfkill_poll_enable", sc, static_cast<ULONG>(on)); }
void r_check_gpio_event(wyn_softc *sc) { rec("check_gpio_event", sc); }
void r_set_mcastlist(wyn_softc *sc) { rec("set_mcastlist", sc); }
void r_set_rxfilter(wyn_softc *sc) { rec("set_rxfilter", sc); }
int r_hal_cap_supported(wyn_softc *sc, ULONG c) { rec("hal_cap_supported", sc, c); return static_cast<int>(g_answer); }
ULONG r_get_caps(wyn_softc *sc, ULONG id) { rec("get_caps", sc, id); return g_answer; }
int r_get_cap15(wyn_softc *sc, ULONG *out) { rec("get_cap15", sc); *out = g_answer; return 7; }
ULONG r_get_cap39(wyn_softc *sc) { rec("get_cap39", sc); return g_answer; }
ULONG r_get_keycache_size(wyn_softc *sc) { rec("get_keycache_size", sc); return g_answer; }
int r_update_chainmask(wyn_softc *sc, int v) { rec("update_chainmask_for_channel", sc, static_cast<ULONG>(v)); return static_cast<int>(g_answer); }
int r_set_desc_tpc(wyn_softc *sc) { rec("set_desc_tpc", sc); return 5; }
int r_led_gpio_set(wyn_softc *sc, int v) { rec("led_gpio_set_op", sc, static_cast<ULONG>(v)); return static_cast<int>(g_answer); }
void r_led_connect_state(wyn_softc *sc, int s) { rec("led_connect_state_op", sc, static_cast<ULONG>(s)); }
void r_led_suspend(wyn_softc *sc) { rec("led_suspend_op", sc); }
ULONG r_get_hw_info(wyn_softc *sc, ULONG item) { rec("get_hw_info", sc, item); return item == 0 ? g_answer : item + 1; }

class BridgeForwardTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        g_calls.clear();
        ASSERT_EQ(wyn_hw_alloc_device(&handle_, &dev, nullptr), STATUS_SUCCESS);
        ops = g_wyn_dev_ops;
        ops.get_hw_radio_on = r_get_hw_radio_on;
        ops.get_sw_radio_on = r_get_sw_radio_on;
        ops.set_sw_radio_on = r_set_sw_radio_on;
        ops.radio_disable = r_radio_disable;
        ops.radio_enable = r_radio_enable;
        ops.tx_flush = r_tx_flush;
        ops.update_rfkill_state = r_update_rfkill_state;
        ops.set_invalid = r_set_invalid;
        ops.rfkill_poll_enable = r_rfkill_poll_enable;
        ops.check_gpio_event = r_check_gpio_event;
        ops.set_mcastlist = r_set_mcastlist;
        ops.set_rxfilter = r_set_rxfilter;
        ops.hal_cap_supported = r_hal_cap_supported;
        ops.get_caps = r_get_caps;
        ops.get_cap15 = r_get_cap15;
        ops.get_cap39 = r_get_cap39;
        ops.get_keycache_size = r_get_keycache_size;
        ops.update_chainmask_for_channel = r_update_chainmask;
        ops.set_desc_tpc = r_set_desc_tpc;
        ops.led_gpio_set_op = r_led_gpio_set;
        ops.led_connect_state_op = r_led_connect_state;
        ops.led_suspend_op = r_led_suspend;
        ops.get_hw_info = r_get_hw_info;
        dev->sc_dev = &sc;
        dev->sc_ops = &ops;
    }
    void TearDown() override
    {
        dev->sc_dev = nullptr;
        dev->sc_ops = nullptr;
        wyn_hw_free_device(dev);
        PlatformTest::TearDown();
    }
    char handle_ = 0;
    wyn_hw_device *dev = nullptr;
    wyn_dev_ops ops{};
    wyn_softc sc{};
};

TEST_F(BridgeForwardTest, EachForwardCallsItsSlotWithTheHandleFirst)
{
    struct row {
        const char *name;
        ULONG answer;
        long (*run)(wyn_hw_device *);
        std::vector<std::string> slots;
        long want;
        ULONG arg; // the last call's argument
    };
    const row rows[] = {
        {"hw radio", 1, [](wyn_hw_device *d) -> long { return wyn_hw_get_hw_radio_on(d); }, {"get_hw_radio_on"}, 1, 0},
        {"sw radio", 0, [](wyn_hw_device *d) -> long { return wyn_hw_get_sw_radio_on(d); }, {"get_sw_radio_on"}, 0, 0},
        {"set sw radio", 9, [](wyn_hw_device *d) -> long { return wyn_hw_set_sw_radio_on(d, 1); }, {"set_sw_radio_on"}, 0, 1},
        {"radio off", 0, [](wyn_hw_device *d) -> long { wyn_hw_radio_disable(d); return 0; }, {"radio_disable"}, 0, 0},
        {"radio on", 4, [](wyn_hw_device *d) -> long { return wyn_hw_radio_enable(d); }, {"radio_enable"}, 4, 0},
        {"tx flush", 3, [](wyn_hw_device *d) -> long { return wyn_hw_tx_flush(d); }, {"tx_flush"}, 3, 0},
        {"rfkill", 1, [](wyn_hw_device *d) -> long { return wyn_hw_update_rfkill_state(d); }, {"update_rfkill_state"}, 1, 0},
        {"invalid", 0, [](wyn_hw_device *d) -> long { wyn_hw_set_invalid(d); return 0; }, {"set_invalid", "rfkill_poll_enable"}, 0, 0},
        {"gpio", 0, [](wyn_hw_device *d) -> long { wyn_hw_check_gpio_event(d); return 0; }, {"check_gpio_event"}, 0, 0},
        {"mcast", 8, [](wyn_hw_device *d) -> long { return wyn_hw_set_mcastlist(d); }, {"set_mcastlist"}, 0, 0},
        {"rxfilter", 8, [](wyn_hw_device *d) -> long { return wyn_hw_set_rxfilter(d); }, {"set_rxfilter"}, 0, 0},
        {"cipher 4", 1, [](wyn_hw_device *d) -> long { return wyn_hw_has_cipher4(d); }, {"hal_cap_supported"}, 1, 4},
        {"cipher 6", 0, [](wyn_hw_device *d) -> long { return wyn_hw_has_cipher6(d); }, {"hal_cap_supported"}, 0, 6},
        {"caps yes", 1, [](wyn_hw_device *d) -> long { return wyn_hw_get_caps(d); }, {"get_caps"}, 3, 6},
        {"caps no", 0, [](wyn_hw_device *d) -> long { return wyn_hw_get_caps(d); }, {"get_caps"}, 2, 6},
        {"cap15", 11, [](wyn_hw_device *d) -> long { ULONG v = 0; long r = wyn_hw_get_cap15(d, &v); return r ? -1 : static_cast<long>(v); }, {"get_cap15"}, 11, 0},
        {"cap39", 12, [](wyn_hw_device *d) -> long { return wyn_hw_get_cap39(d); }, {"get_cap39"}, 12, 0},
        {"chainmask", 2, [](wyn_hw_device *d) -> long { return wyn_hw_update_chainmask_for_channel(d, 5); }, {"update_chainmask_for_channel"}, 2, 5},
        {"desc tpc", 0, [](wyn_hw_device *d) -> long { return wyn_hw_set_desc_tpc(d); }, {"set_desc_tpc"}, 0, 0},
        {"led gpio", 6, [](wyn_hw_device *d) -> long { return wyn_hw_led_gpio_set(d, 1); }, {"led_gpio_set_op"}, 6, 1},
        {"led state", 0, [](wyn_hw_device *d) -> long { wyn_hw_led_connect_state(d, 2); return 0; }, {"led_connect_state_op"}, 0, 2},
        {"led suspend", 0, [](wyn_hw_device *d) -> long { wyn_hw_led_suspend(d); return 0; }, {"led_suspend_op"}, 0, 0},
        {"mac 280", 0x280, [](wyn_hw_device *d) -> long { return wyn_hw_mac_version_is_280(d); }, {"get_hw_info"}, 1, 0},
        {"mac other", 0x1C0, [](wyn_hw_device *d) -> long { return wyn_hw_mac_version_is_280(d); }, {"get_hw_info"}, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        g_calls.clear();
        g_answer = r.answer;
        EXPECT_EQ(r.run(dev), r.want);
        ASSERT_EQ(g_calls.size(), r.slots.size());
        for (size_t i = 0; i < r.slots.size(); ++i) {
            EXPECT_EQ(g_calls[i].slot, r.slots[i]);
            EXPECT_EQ(g_calls[i].sc, &sc);
        }
        EXPECT_EQ(g_calls.back().arg, r.arg);
    }
}

TEST_F(BridgeForwardTest, KeyCacheSizeNeverWraps)
{
    const ULONG rows[][2] = {{128, 28}, {64, 12}, {20, 1}, {16, 0}, {12, 0}, {0, 0}};
    for (auto &r : rows) {
        g_answer = r[0];
        EXPECT_EQ(wyn_hw_get_keycache_size(dev), r[1]) << r[0];
    }
}

TEST_F(BridgeForwardTest, HardwareInformationBlock)
{
    dev->os_block->IdWords[0] = 0x1234;
    dev->os_block->IdWords[1] = WYN_HW_DEVICE_ID;
    g_answer = 0x80; // MAC version
    UCHAR b[32];
    ULONG written = 0, needed = 0;
    EXPECT_EQ(wyn_hw_get_hw_info(dev, b, 31, &written, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, 32u);
    ASSERT_EQ(wyn_hw_get_hw_info(dev, b, 32, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 32u);
    EXPECT_EQ(b[0], 0x34);
    EXPECT_EQ(b[1], 0x12);
    EXPECT_EQ(b[2], WYN_HW_DEVICE_ID);
    // (item 0 << 4) | item 1, items 1 to 5 answer their number plus one.
    EXPECT_EQ(b[8] | b[9] << 8, (0x80 << 4) | 2);
    EXPECT_EQ(b[16], 6);
    EXPECT_EQ(b[20], 6);
}

TEST(BridgeAntennas, TwoAntennasOrOverflow)
{
    ULONG entries[4] = {}, count = 9, total = 0;
    EXPECT_EQ(wyn_hw_get_supported_antennas(1, entries, &count, &total), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(wyn_hw_get_supported_antennas(2, entries, &count, &total), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(entries[0], 1u);
    EXPECT_EQ(entries[2], 2u);
}

} // namespace
