// The bridge's forwards: each calls its slot of the lower MAC's table with
// the device's lower-MAC handle first and converts the answer as it must;
// the key-cache size and the antenna list.
#include <cstring>
#include <string>
#include <vector>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "support/platform_fixture.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_vap.h"
#include "umac/wyn_glue_node.h"

namespace {

// Replaces slots of the lower MAC's operation table with recorders and runs the bridge functions
// against them. Each recorder notes its slot, the handle and one argument in g_calls, and many
// answer with g_answer, which a test sets before the call. BridgeForwardTest builds a device whose
// sc_dev and sc_ops point at the fixture's own members, so a bridge call lands in the recorders.
// BridgeVapTest adds a vap and its BSS node, whose calls are noted in g_node_calls. The globals
// outlive a test: the fixtures clear the call lists and the LED state, while g_answer and the
// packet-log script are set by the tests that use them.
struct call {
    std::string slot;
    wyn_softc *sc;
    ULONG arg;
};
// Kept in call order, so a test can tell which of two slots was called first.
std::vector<call> g_calls;
ULONG g_answer;

// Slots with more than one argument pack them into arg, so that a single comparison covers them.
void rec(const char *slot, wyn_softc *sc, ULONG arg = 0) { g_calls.push_back({slot, sc, arg}); }

// The chip's group key after a wake: index 2 and material 0xA0, 0xA1, ...
int r_hal_query_slot(wyn_softc *sc, ULONG *out, PVOID arg)
{
    // Writes the index and 32 bytes of material whatever g_answer says. The row "no key in the
    // chip" depends on it: the output there must stay untouched although material was delivered.
    rec("hal_query_slot", sc);
    *out = 2;
    for (int i = 0; i < 32; ++i)
        static_cast<UCHAR *>(arg)[i] = static_cast<UCHAR>(0xA0 + i);
    return static_cast<int>(g_answer);
}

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
// Returns 7 on purpose while the value goes out through the pointer. The bridge has to answer 0,
// so passing the slot's own result on would be noticed.
int r_get_cap15(wyn_softc *sc, ULONG *out) { rec("get_cap15", sc); *out = g_answer; return 7; }
ULONG r_get_cap39(wyn_softc *sc) { rec("get_cap39", sc); return g_answer; }
ULONG r_get_keycache_size(wyn_softc *sc) { rec("get_keycache_size", sc); return g_answer; }
int r_update_chainmask(wyn_softc *sc, int v) { rec("update_chainmask_for_channel", sc, static_cast<ULONG>(v)); return static_cast<int>(g_answer); }
// The 5 must not come through either; the table expects 0 from the bridge.
int r_set_desc_tpc(wyn_softc *sc) { rec("set_desc_tpc", sc); return 5; }
int r_led_gpio_set(wyn_softc *sc, int v) { rec("led_gpio_set_op", sc, static_cast<ULONG>(v)); return static_cast<int>(g_answer); }
void r_led_connect_state(wyn_softc *sc, int s) { rec("led_connect_state_op", sc, static_cast<ULONG>(s)); }
void r_led_suspend(wyn_softc *sc) { rec("led_suspend_op", sc); }
// Item 0 answers g_answer and item n answers n + 1, so each word of the hardware information block
// shows which item it came from.
ULONG r_get_hw_info(wyn_softc *sc, ULONG item) { rec("get_hw_info", sc, item); return item == 0 ? g_answer : item + 1; }
PVOID r_return_arg(PVOID v) { rec("return_arg", static_cast<wyn_softc *>(v)); return v; }
int r_set_bmiss_flag(wyn_softc *sc) { rec("set_bmiss_flag", sc); return 0; }
// Records the frame's length in place of its address, which lets the table expect a fixed number.
void r_rx_requeue(wyn_softc *sc, wbuf *frame) { rec("rx_requeue", sc, frame ? frame->pkt_len : 0); }
void r_rx_cleanup2(wyn_softc *sc) { rec("rx_cleanup2", sc); }
int r_rx_init(wyn_softc *sc, int count) { rec("rx_init", sc, static_cast<ULONG>(count)); return static_cast<int>(g_answer); }
// Record i holds counter k = 100 * i + k, and 0xFFFF... in counter 9 of
// record 0 so that the sums carry into the high word.
wyn_vap_stats g_vap_stats[12];
// Returns null past the twelfth record, so an index that ran on would not read beyond the array.
wyn_vap_stats *r_get_vap_stats(wyn_softc *sc, ULONG index)
{
    rec("get_vap_stats", sc, index);
    return index < 12 ? &g_vap_stats[index] : nullptr;
}
// Two separate objects, so that the two statistics functions can be told apart by the address they
// return.
wyn_dev_stats g_stats[2];
wyn_dev_stats *r_get_dev_stats(wyn_softc *sc) { rec("get_dev_stats", sc); return &g_stats[0]; }
wyn_dev_stats *r_get_dev_stats2(wyn_softc *sc) { rec("get_dev_stats2", sc); return &g_stats[1]; }
int r_get_mib_stats(wyn_softc *sc, UCHAR *, ULONG size) { rec("get_mib_stats", sc, size); return static_cast<int>(g_answer); }
// Packs the arguments as limit from bit 16, txpow from bit 1 and is2g in bit 0. The row with 40, 0
// and 1 gives 40 << 16 | 1.
int r_set_txpowlimit(wyn_softc *sc, ULONG limit, USHORT txpow, int is2g)
{
    rec("set_txpowlimit", sc, limit << 16 | static_cast<ULONG>(txpow) << 1 | static_cast<ULONG>(is2g));
    return static_cast<int>(g_answer);
}
// delta is shifted by one to leave bit 0 for the band: 3 and 0 give 6.
int r_setTxPwrAdjust(wyn_softc *sc, LONG delta, int is2g)
{
    rec("setTxPwrAdjust", sc, static_cast<ULONG>(delta) << 1 | static_cast<ULONG>(is2g));
    return static_cast<int>(g_answer);
}
int r_pktlog_start(wyn_softc *sc, ULONG arg) { rec("pktlog_start_op", sc, arg); return static_cast<int>(g_answer); }
// Reports 8 bytes written whatever g_answer says; the table's row checks that this count reaches
// the caller.
int r_pktlog_read_hdr(wyn_softc *sc, PVOID, ULONG length, ULONG *, ULONG *written)
{
    rec("pktlog_read_hdr_op", sc, length);
    *written = 8;
    return static_cast<int>(g_answer);
}
// Folds all arguments into one word: the command in the low bits, 0x100 and 0x200 for non-null
// buffers, the input length from bit 12 and the output length from bit 20. A bare command such as
// 30 thus also proves null buffers and zero lengths.
int r_spectral_control(wyn_softc *sc, ULONG cmd, PVOID in, ULONG inLength, PVOID out, ULONG outLength)
{
    rec("spectral_control_op", sc, cmd | (in ? 0x100 : 0) | inLength << 12 | (out ? 0x200 : 0) | outLength << 20);
    return static_cast<int>(g_answer);
}

// LED blink settings: each call recorded; LED g_led_fail fails.
struct bridge_forward_led_call {
    // What one set call was given: the LED, its flag and its three values, in argument order.
    ULONG led, flag;
    USHORT v[3];
};
std::vector<bridge_forward_led_call> g_led_sets;
std::vector<ULONG> g_led_gets;
// 99 is no LED that the tests use, so nothing fails until a test names one.
ULONG g_led_fail = 99;
int r_led_set_blink(wyn_softc *, ULONG led, ULONG flag, USHORT v0, USHORT v1, USHORT v2)
{
    // Records before it decides to fail, so the failing call is counted as well.
    g_led_sets.push_back({led, flag, {v0, v1, v2}});
    return led == g_led_fail ? static_cast<int>(STATUS_INVALID_PARAMETER) : 0;
}
// LED n answers values 10n+1, 10n+2, 10n+3 and its flag set only for n 2.
int r_led_get_blink(wyn_softc *, ULONG led, ULONG *flag, USHORT *v0, USHORT *v1, USHORT *v2)
{
    // The LED is noted even if the call fails; in that case the outputs are left unwritten.
    g_led_gets.push_back(led);
    if (led == g_led_fail)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    *flag = led == 2 ? 1 : 0;
    *v0 = static_cast<USHORT>(10 * led + 1);
    *v1 = static_cast<USHORT>(10 * led + 2);
    *v2 = static_cast<USHORT>(10 * led + 3);
    return 0;
}

// The packet log's buffer read as a script of parts: each call takes the
// next {status, written, needed} and records the length it was given.
struct bridge_forward_pktlog_part {
    int status;
    ULONG written, needed;
};
std::vector<bridge_forward_pktlog_part> g_pktlog_parts;
std::vector<ULONG> g_pktlog_lengths;
std::vector<const void *> g_pktlog_buffers;
int r_pktlog_read_buf(wyn_softc *sc, PVOID buffer, ULONG length, ULONG *needed, ULONG *written)
{
    rec("pktlog_read_buf_op", sc, length);
    g_pktlog_lengths.push_back(length);
    g_pktlog_buffers.push_back(buffer);
    // With the script used up the answer is success with nothing written. A surplus read therefore
    // does not break the recorder; it shows in the recorded lengths.
    bridge_forward_pktlog_part p = g_pktlog_parts.empty() ? bridge_forward_pktlog_part{0, 0, 0} : g_pktlog_parts.front();
    if (!g_pktlog_parts.empty())
        g_pktlog_parts.erase(g_pktlog_parts.begin());
    *written = p.written;
    *needed = p.needed;
    return p.status;
}

// Holds the lower MAC's state and table as members and lends them to a freshly allocated device
// for one test.
class BridgeForwardTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        g_calls.clear();
        // Only the address of handle_ is handed over, as the adapter handle of the new device.
        ASSERT_EQ(wyn_hw_alloc_device(&handle_, &dev, nullptr), STATUS_SUCCESS);
        // Starts from the real table, so that slots without a recorder keep their real function;
        // the lines below replace the recorded ones.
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
        ops.return_arg = r_return_arg;
        ops.set_bmiss_flag = r_set_bmiss_flag;
        ops.rx_requeue = r_rx_requeue;
        ops.rx_cleanup2 = r_rx_cleanup2;
        ops.rx_init = r_rx_init;
        ops.get_vap_stats = r_get_vap_stats;
        ops.get_dev_stats = r_get_dev_stats;
        ops.get_dev_stats2 = r_get_dev_stats2;
        ops.get_mib_stats = r_get_mib_stats;
        ops.set_txpowlimit = r_set_txpowlimit;
        ops.setTxPwrAdjust = r_setTxPwrAdjust;
        ops.pktlog_start_op = r_pktlog_start;
        ops.pktlog_read_hdr_op = r_pktlog_read_hdr;
        ops.pktlog_read_buf_op = r_pktlog_read_buf;
        ops.spectral_control_op = r_spectral_control;
        ops.led_set_blink_op = r_led_set_blink;
        ops.led_get_blink_op = r_led_get_blink;
        ops.hal_query_slot = r_hal_query_slot;
        g_led_sets.clear();
        g_led_gets.clear();
        g_led_fail = 99;
        // From here on the device's calls go to the recorders with &sc as the handle. The
        // allocation above has to come first, as dev does not exist before it.
        dev->sc_dev = &sc;
        dev->sc_ops = &ops;
    }
    void TearDown() override
    {
        // The two pointers lead to members of this fixture, which the device does not own. They
        // are taken back before the device is freed.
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
    // One forward: what the recorder answers, how the bridge is called, the slots it must call in
    // order, the result wanted, and the argument recorded by the last of those slots.
    struct row {
        const char *name;
        ULONG answer;
        // The calls are lambdas without captures, so they fit a plain function pointer; everything
        // they need comes from the device and the globals.
        long (*run)(wyn_hw_device *);
        std::vector<std::string> slots;
        long want;
        ULONG arg; // the last call's argument
    };
    // Some rows check a conversion and not just the forward. "caps yes" and "caps no" turn the
    // answers 1 and 0 into 3 and 2, so bit 1 is set in both. "mib stats" keeps the low byte of
    // 0x10D. "set sw radio" answers 0 although g_answer is 9, because its slot returns nothing.
    // "mac 280" gives 1 for a match and not the version itself.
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
        {"hang check", 0, [](wyn_hw_device *d) -> long { return wyn_hw_return_arg(d) == d->sc_dev ? 1 : 0; }, {"return_arg"}, 1, 0},
        {"bmiss", 0, [](wyn_hw_device *d) -> long { wyn_hw_set_bmiss_and_rxfilter(d); return 0; }, {"set_bmiss_flag", "set_rxfilter"}, 0, 0},
        {"dev stats", 0, [](wyn_hw_device *d) -> long { return wyn_hw_get_dev_stats(d) == &g_stats[0]; }, {"get_dev_stats"}, 1, 0},
        {"dev stats 2", 0, [](wyn_hw_device *d) -> long { return wyn_hw_get_dev_stats2(d) == &g_stats[1]; }, {"get_dev_stats2"}, 1, 0},
        {"mib stats", 0x10D, [](wyn_hw_device *d) -> long { UCHAR r[64]; return wyn_hw_get_mib_stats(d, r, 64); }, {"get_mib_stats"}, 0x0D, 64},
        {"tx power limit", 5, [](wyn_hw_device *d) -> long { return wyn_hw_set_txpowlimit(d, 40, 0, 1); }, {"set_txpowlimit"}, 5, 40 << 16 | 1},
        {"tx power adjust", 0, [](wyn_hw_device *d) -> long { return wyn_hw_setTxPwrAdjust(d, 3, 0); }, {"setTxPwrAdjust"}, 0, 6},
        // The LED object's state directly, not the connection notice.
        {"led state 6", 0, [](wyn_hw_device *d) -> long { return wyn_hw_led_state6(d); }, {}, 0, 6},
        {"pktlog start", 2, [](wyn_hw_device *d) -> long { return wyn_hw_pktlog_start(d); }, {"pktlog_start_op"}, 2, 0},
        {"pktlog header", 0, [](wyn_hw_device *d) -> long { UCHAR b[8]; ULONG n = 0, w = 0; long r = wyn_hw_pktlog_read_hdr(d, b, 8, &n, &w); return r ? -1 : static_cast<long>(w); }, {"pktlog_read_hdr_op"}, 8, 8},
        {"spectral", 4, [](wyn_hw_device *d) -> long { UCHAR in[3], out[5]; return wyn_hw_spectral_control(d, 7, in, 3, out, 5); }, {"spectral_control_op"}, 4, 7 | 0x100 | 3 << 12 | 0x200 | 5 << 20},
        {"spectral start", 0, [](wyn_hw_device *d) -> long { return wyn_hw_spectral_control2(d, TRUE); }, {"spectral_control_op"}, 0, 30},
        {"spectral stop", 0, [](wyn_hw_device *d) -> long { return wyn_hw_spectral_control2(d, FALSE); }, {"spectral_control_op"}, 0, 31},
        {"rx requeue", 0, [](wyn_hw_device *d) -> long { wbuf b{}; b.pkt_len = 77; return wyn_hw_rx_requeue(d, &b); }, {"rx_requeue"}, 0, 77},
        {"rx cleanup", 0, [](wyn_hw_device *d) -> long { wyn_hw_rx_cleanup2(d); return 0; }, {"rx_cleanup2"}, 0, 0},
        {"rx buffer count", 3, [](wyn_hw_device *d) -> long { return wyn_hw_set_rx_buffer_count(d, 64); }, {"rx_init"}, 3, 64},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        g_calls.clear();
        g_answer = r.answer;
        EXPECT_EQ(r.run(dev), r.want);
        // The number of calls must match exactly, so an additional slot call fails the row as much
        // as a missing one.
        ASSERT_EQ(g_calls.size(), r.slots.size());
        for (size_t i = 0; i < r.slots.size(); ++i) {
            EXPECT_EQ(g_calls[i].slot, r.slots[i]);
            EXPECT_EQ(g_calls[i].sc, &sc);
        }
        // A row that calls no slot leaves the list empty, and back() on an empty vector is
        // undefined.
        if (!g_calls.empty()) {
            EXPECT_EQ(g_calls.back().arg, r.arg);
        }
    }
}

// A bridge without a lower MAC takes no receive buffer back: it says so
// instead of reporting the buffer requeued.
TEST_F(BridgeForwardTest, RequeueWithoutALowerMacFails)
{
    wbuf b{};
    // Takes the handle away but leaves the table in place, so a call that slipped through would
    // still be recorded.
    dev->sc_dev = nullptr;
    EXPECT_EQ(wyn_hw_rx_requeue(dev, &b), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(g_calls.empty());
}

// The per-queue counters of the twelve records go to their places in the
// 200-byte answer, added to what is there, with carry.
TEST_F(BridgeForwardTest, QueueStatisticsAddIntoTheAnswer)
{
    // Derived from the record's own type, so the expectations for counters 10 and 11 follow the
    // structure if it holds fewer.
    constexpr ULONG held = sizeof(wyn_vap_stats::counters) / sizeof(ULONGLONG);
    for (ULONG i = 0; i < 12; ++i)
        for (ULONG k = 0; k < held; ++k)
            g_vap_stats[i].counters[k] = 100 * i + k;
    // Replaces the 9 that the loop wrote there; the expected sum below takes that 9 off again.
    g_vap_stats[0].counters[9] = 0xFFFFFFFFull;
    UCHAR answer[200];
    std::memset(answer, 0, sizeof answer);
    const ULONGLONG before = 5;
    // Puts 5 at offset 24 beforehand, which shows that the sums are added to the answer and do not
    // overwrite it.
    std::memcpy(answer + 24, &before, 8);
    wyn_hw_sum_vap_queue_stats(dev, answer);
    // One query for each record, 0 to 11 in this order.
    ASSERT_EQ(g_calls.size(), 12u);
    for (ULONG i = 0; i < 12; ++i)
        EXPECT_EQ(g_calls[i].arg, i);
    // Reads through memcpy, as the byte array need not be aligned for 64-bit access.
    auto at = [&](ULONG off) {
        ULONGLONG v;
        std::memcpy(&v, answer + off, 8);
        return v;
    };
    // Sum over i of 100 i + k = 6600 + 12 k.
    EXPECT_EQ(at(0), 0xFFFFFFFFull + 6600 - 0 + 12 * 9 - 9) << "counter 9, carried past 32 bits";
    // Counter 7 goes to offset 24: 5 + 6600 + 84 = 6689. Its neighbours follow the same sum,
    // counter 6 with 6672 at offset 32 and counter 5 with 6660 at offset 96.
    EXPECT_EQ(at(24), before + 6600 + 12 * 7);
    EXPECT_EQ(at(32), 6600u + 12 * 6);
    EXPECT_EQ(at(96), 6600u + 12 * 5);
    // The 200 bytes are 25 words. The six named offsets have their own checks; each other word
    // must have stayed 0.
    for (ULONG off = 0; off < 200; off += 8) {
        if (off != 0 && off != 24 && off != 32 && off != 96 && off != 160 && off != 168) {
            EXPECT_EQ(at(off), 0u) << "offset " << off;
        }
    }
    // Counters 10 and 11 go to 168 and 160 where the record holds them.
    EXPECT_EQ(at(168), held > 10 ? 6600u + 12 * 10 : 0u);
    EXPECT_EQ(at(160), held > 11 ? 6600u + 12 * 11 : 0u);
}

// Two answers come from the upper-MAC device's callbacks, when it has them.
TEST_F(BridgeForwardTest, DeviceStateAndCapability27FromTheUpperMacDevice)
{
    // Starts at 9 so that the 0 expected without a callback must have been written by the call.
    ULONG cap = 9;
    EXPECT_FALSE(wyn_hw_query_dev_state(dev));
    EXPECT_EQ(wyn_hw_get_device_cap27(dev, &cap), 0);
    EXPECT_EQ(cap, 0u);
    // Installs the callbacks only now, so the same two functions are seen with and without them.
    dev->ic.ic_dev_state = [](ieee80211com *) { return 1; };
    dev->ic.ic_get_cap27 = [](ieee80211com *) -> ULONG { return 0x5B; };
    EXPECT_TRUE(wyn_hw_query_dev_state(dev));
    EXPECT_EQ(wyn_hw_get_device_cap27(dev, &cap), 0);
    EXPECT_EQ(cap, 0x5Bu);
}

TEST_F(BridgeForwardTest, KeyCacheSizeNeverWraps)
{
    // The pairs follow (size - 16) / 4: 128 gives 112 / 4 = 28 and 20 gives 1. At 12 and 0 an
    // unsigned subtraction would wrap to a huge count, and 0 is expected instead.
    const ULONG rows[][2] = {{128, 28}, {64, 12}, {20, 1}, {16, 0}, {12, 0}, {0, 0}};
    for (auto &r : rows) {
        g_answer = r[0];
        EXPECT_EQ(wyn_hw_get_keycache_size(dev), r[1]) << r[0];
    }
}

TEST_F(BridgeForwardTest, HardwareInformationBlock)
{
    // The word appears low byte first in the answer: 0x34, then 0x12.
    dev->os_block->IdWords[0] = 0x1234;
    dev->os_block->IdWords[1] = WYN_HW_DEVICE_ID;
    g_answer = 0x80; // MAC version
    UCHAR b[32];
    ULONG written = 0, needed = 0;
    // One byte short of the 32-byte block; the call reports the need.
    EXPECT_EQ(wyn_hw_get_hw_info(dev, b, 31, &written, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, 32u);
    ASSERT_EQ(wyn_hw_get_hw_info(dev, b, 32, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 32u);
    EXPECT_EQ(b[0], 0x34);
    EXPECT_EQ(b[1], 0x12);
    EXPECT_EQ(b[2], WYN_HW_DEVICE_ID);
    // (item 0 << 4) | item 1, items 1 to 5 answer their number plus one.
    EXPECT_EQ(b[8] | b[9] << 8, (0x80 << 4) | 2);
    // Bytes 16 and 20 both hold 6, the answer to item 5.
    EXPECT_EQ(b[16], 6);
    EXPECT_EQ(b[20], 6);
    // The last word is the upper-MAC device's 16-bit value, zero-extended.
    dev->ic.ic_hw_identity = 0xBEEF;
    ASSERT_EQ(wyn_hw_get_hw_info(dev, b, 32, &written, &needed), NDIS_STATUS_SUCCESS);
    // Puts the word together from its bytes. The high half must be 0; b[31] is widened first so
    // that the shift by 24 does not reach the sign bit of an int.
    EXPECT_EQ(b[28] | b[29] << 8 | b[30] << 16 | static_cast<ULONG>(b[31]) << 24, 0xBEEFu);
}

// The private LED blink request: word 0 holds the form (bits 12-15), the
// flag (bit 3) and for form 0 the LED (bits 16-31).
TEST_F(BridgeForwardTest, LedBlinkOneLedOrThree)
{
    // Writes the word low byte first, so bit 3 of the word is bit 3 of b[0], which is where the
    // checks look for the flag.
    auto word0 = [](UCHAR *b, ULONG w) {
        for (int i = 0; i < 4; ++i)
            b[i] = static_cast<UCHAR>(w >> (8 * i));
    };
    auto u16 = [](const UCHAR *b, int at) { return b[at] | b[at + 1] << 8; };
    // Large enough for the three-LED form: the control word, three groups of three 16-bit values,
    // and 2 more bytes to reach 24. The one-LED form takes 4 + 2 * 2 = 8.
    UCHAR b[24] = {};
    ULONG written = 0, needed = 0;

    // Short buffers: nothing is asked.
    word0(b, 0x1000);
    EXPECT_EQ(wyn_hw_led_blink(dev, TRUE, b, 20, &written, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, 24u);
    word0(b, 0x50000);
    // Form 0 for LED 5 with 6 of its 8 bytes. The form in word 0 decides which size is asked for.
    EXPECT_EQ(wyn_hw_led_blink(dev, TRUE, b, 6, &written, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, 8u);
    EXPECT_TRUE(g_led_gets.empty());

    // One LED, read: its two values and its flag into bit 3.
    word0(b, 0x20000 | 0x8);
    ASSERT_EQ(wyn_hw_led_blink(dev, TRUE, b, 8, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g_led_gets, std::vector<ULONG>{2});
    // LED 2 answers 21, 22 and 23; the one-LED form has room for the first two.
    EXPECT_EQ(u16(b, 4), 21);
    EXPECT_EQ(u16(b, 6), 22);
    EXPECT_EQ(b[0] & 0x8, 0x8);
    // The request has bit 3 set and LED 1 reports a clear flag, so the read must clear the bit and
    // not just add to it.
    word0(b, 0x10000 | 0x8);
    ASSERT_EQ(wyn_hw_led_blink(dev, TRUE, b, 8, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(b[0] & 0x8, 0) << "LED 1's flag is clear";

    // Three LEDs, read: every group, 24 bytes written.
    g_led_gets.clear();
    word0(b, 0x1000);
    ASSERT_EQ(wyn_hw_led_blink(dev, TRUE, b, 24, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g_led_gets, (std::vector<ULONG>{0, 1, 2}));
    EXPECT_EQ(written, 24u);
    // Value i of an LED sits at 4 + 6 * led + 2 * i: for LED 2 and i = 1 that is offset 18 with
    // the value 22.
    for (int led = 0; led < 3; ++led)
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(u16(b, 4 + 6 * led + 2 * i), 10 * led + 1 + i) << led << " " << i;
    // The request left bit 3 clear. Of the three LEDs read, LED 2 alone reports its flag, and that
    // sets the bit.
    EXPECT_EQ(b[0] & 0x8, 0x8);

    // One LED, set: the LED, the flag and the two values.
    word0(b, 0x70000 | 0x8);
    // Two values, low byte first: 5 and 1 make 0x0105, 6 and 0 make 6.
    b[4] = 5, b[5] = 1, b[6] = 6, b[7] = 0;
    EXPECT_EQ(wyn_hw_led_blink(dev, FALSE, b, 8, &written, &needed), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g_led_sets.size(), 1u);
    EXPECT_EQ(g_led_sets[0].led, 7u);
    EXPECT_EQ(g_led_sets[0].flag, 1u);
    EXPECT_EQ(g_led_sets[0].v[0], 0x105);
    EXPECT_EQ(g_led_sets[0].v[1], 6);

    // Three LEDs, set: the flag goes with LED 2 only; a failure stops.
    g_led_sets.clear();
    word0(b, 0x1008);
    // Fills the nine values with 1 to 9, so the third value of each LED is 3, 6 and 9.
    for (int i = 0; i < 9; ++i)
        b[4 + 2 * i] = static_cast<UCHAR>(i + 1), b[5 + 2 * i] = 0;
    EXPECT_EQ(wyn_hw_led_blink(dev, FALSE, b, 24, &written, &needed), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g_led_sets.size(), 3u);
    for (ULONG led = 0; led < 3; ++led) {
        EXPECT_EQ(g_led_sets[led].led, led);
        EXPECT_EQ(g_led_sets[led].flag, led == 2 ? 1u : 0u);
        EXPECT_EQ(g_led_sets[led].v[2], 3 * led + 3);
    }
    g_led_sets.clear();
    g_led_fail = 1;
    EXPECT_EQ(wyn_hw_led_blink(dev, FALSE, b, 24, &written, &needed), static_cast<NDIS_STATUS>(STATUS_INVALID_PARAMETER));
    // The calls for LED 0 and LED 1 are recorded, the second of them failing. LED 2 is not tried,
    // but what LED 0 was given stays set.
    EXPECT_EQ(g_led_sets.size(), 2u);
}

// The log is read in two parts: the second starts after what the first
// wrote; a failing first part ends the read at once with what it needs.
TEST_F(BridgeForwardTest, PacketLogReadsInTwoParts)
{
    struct pktlog_case {
        const char *name;
        std::vector<bridge_forward_pktlog_part> parts;
        int want;
        size_t reads;
        ULONG written, needed;  // reported (9 = left alone)
        ULONG second_length;
    };
    // Traced for the 100-byte buffer. "both parts": 30 bytes, then a read of 70 at offset 30 that
    // gives 20, together 50. "second short": the needs of both parts are added, 10 + 25 = 35, and
    // written is left alone. "first claims too much": 500 is cut to the 100 that exist, so the
    // second read gets length 0.
    const pktlog_case cases[] = {
        {"both parts", {{0, 30, 0}, {0, 20, 0}}, 0, 2, 50, 9, 70},
        {"first fails, reporting what it needs", {{static_cast<int>(NDIS_STATUS_BUFFER_OVERFLOW), 0, 40}}, static_cast<int>(NDIS_STATUS_BUFFER_OVERFLOW), 1, 9, 40, 0},
        {"second short", {{0, 30, 10}, {static_cast<int>(NDIS_STATUS_BUFFER_OVERFLOW), 0, 25}}, static_cast<int>(NDIS_STATUS_BUFFER_OVERFLOW), 2, 9, 35, 70},
        {"first claims too much", {{0, 500, 0}, {0, 0, 0}}, 0, 2, 100, 9, 0},
    };
    UCHAR buffer[100];
    for (const pktlog_case &c : cases) {
        SCOPED_TRACE(c.name);
        g_pktlog_parts = c.parts;
        g_pktlog_lengths.clear();
        g_pktlog_buffers.clear();
        // 9 marks an output the call must leave alone: needed on success, written on failure.
        ULONG written = 9, needed = 9;
        EXPECT_EQ(wyn_hw_pktlog_read(dev, buffer, sizeof buffer, &written, &needed), c.want);
        ASSERT_EQ(g_pktlog_lengths.size(), c.reads);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(needed, c.needed);
        if (c.reads == 2) {
            EXPECT_EQ(g_pktlog_lengths[1], c.second_length);
            // The second part's place follows from its length: 100 - 70 = 30 bytes into the
            // buffer.
            EXPECT_EQ(g_pktlog_buffers[1], buffer + (sizeof buffer - c.second_length));
        }
    }
}

// ---- Vap-level queries reach the lower-MAC node of the vap's BSS node --------------------------
struct bridge_forward_node_call {
    std::string slot;
    wyn_dev_node *an;
    ULONG a, b;
};
std::vector<bridge_forward_node_call> g_node_calls;
// The chain is stored unsigned, so the combined value's -1 is compared as static_cast<ULONG>(-1).
UCHAR r_get_noderssi(wyn_dev_node *an, int chain, ULONG flags)
{
    g_node_calls.push_back({"get_noderssi", an, static_cast<ULONG>(chain), flags});
    return static_cast<UCHAR>(g_answer);
}
// Adds the kind to the answer, so the returned number itself shows which statistic was asked for.
ULONG r_get_node_stat(wyn_dev_node *an, ULONG kind)
{
    g_node_calls.push_back({"get_node_stat", an, kind, 0});
    return g_answer + kind;
}
// Answers more than a byte, which lets the test see that the bridge keeps the low byte.
ULONG r_rate_get_rssi_hint(wyn_softc *, wyn_dev_node *an, ULONG value)
{
    g_node_calls.push_back({"rate_get_rssi_hint", an, value, 0});
    return 0x1234;
}
// Chain c (-1 combined) of flags k: a value that names both.
UCHAR r_node_getrssi(const ieee80211_node *, int chain, int flags) { return static_cast<UCHAR>((chain + 1) * 16 + flags); }

// Gives zeroed memory without running a constructor. It therefore has to be released with
// ::operator delete, which runs no destructor either, and not with a delete expression.
template <typename T> T *bridge_forward_zeroed()
{
    void *p = ::operator new(sizeof(T));
    std::memset(p, 0, sizeof(T));
    return static_cast<T *>(p);
}

// Adds the chain the vap queries follow: the vap's BSS node, and from it wn_handle, the lower
// MAC's node that the recorders receive.
class BridgeVapTest : public BridgeForwardTest {
protected:
    void SetUp() override
    {
        // The base goes first: it creates the device and the table that the next lines change.
        BridgeForwardTest::SetUp();
        ops.get_noderssi = r_get_noderssi;
        ops.get_node_stat = r_get_node_stat;
        ops.rate_get_rssi_hint = r_rate_get_rssi_hint;
        OS_RWLOCK_INIT(&dev->ic.ic_sta.nt_lock);
        dev->ic.ic_node_getrssi = r_node_getrssi;
        vap = bridge_forward_zeroed<ieee80211vap>();
        vap->vap_ic = &dev->ic;
        node = bridge_forward_zeroed<wyn_node>();
        // One reference held by the fixture. A query may take more, but TearDown expects to find
        // exactly this one again.
        node->wn_node.refcount = 1;
        node->wn_node.ic = &dev->ic;
        // The address of a plain char serves as the handle. The recorders store and compare it and
        // do not look behind it.
        node->wn_handle = reinterpret_cast<wyn_dev_node *>(&lower_node_);
        vap->vap_bss = &node->wn_node;
        g_node_calls.clear();
    }
    void TearDown() override
    {
        EXPECT_EQ(node->wn_node.refcount, 1) << "every reference taken was given back";
        ::operator delete(node);
        ::operator delete(vap);
        // The device goes last, because the vap and the node point into its ic.
        BridgeForwardTest::TearDown();
    }
    wyn_dev_node *lower() { return node->wn_handle; }
    ieee80211vap *vap = nullptr;
    wyn_node *node = nullptr;
    char lower_node_ = 0;
};

TEST_F(BridgeVapTest, SignalStrengthOfTheBssNode)
{
    // answer is the raw byte from the lower MAC, want the signed result, and type the flags word
    // the slot must receive.
    struct rssi_case {
        const char *name;
        ULONG answer;
        LONG (*run)(ieee80211vap *);
        LONG want;
        ULONG type;
    };
    // The byte is read as signed, so 0xF0 gives -16. For type 8, 0xFF means there is no value and
    // becomes 295; type 2 has no such rule and turns the same byte into -1.
    const rssi_case cases[] = {
        {"beacon", 40, [](ieee80211vap *v) { return wyn_hw_get_bss_rssi(v); }, 40, 8},
        {"beacon none", 0xFF, [](ieee80211vap *v) { return wyn_hw_get_bss_rssi(v); }, 295, 8},
        {"beacon negative", 0xF0, [](ieee80211vap *v) { return wyn_hw_get_bss_rssi(v); }, -16, 8},
        {"type 2", 0xFF, [](ieee80211vap *v) { return wyn_hw_get_bss_rssi2(v); }, -1, 2},
        {"type 2 value", 33, [](ieee80211vap *v) { return wyn_hw_get_bss_rssi2(v); }, 33, 2},
    };
    for (const rssi_case &c : cases) {
        SCOPED_TRACE(c.name);
        g_node_calls.clear();
        g_answer = c.answer;
        EXPECT_EQ(c.run(vap), c.want);
        ASSERT_EQ(g_node_calls.size(), 1u);
        EXPECT_EQ(g_node_calls[0].an, lower());
        EXPECT_EQ(g_node_calls[0].a, static_cast<ULONG>(-1)) << "the combined value";
        EXPECT_EQ(g_node_calls[0].b, c.type);
    }

    // A port's vap: type 1.
    MP_PORT *port = bridge_forward_zeroed<MP_PORT>();
    // The vap is the one field the port query is given here; the rest of the port stays zero.
    port->Vap = vap;
    g_node_calls.clear();
    g_answer = 0xFF;
    // The port query uses 295 for a missing value too, like type 8.
    EXPECT_EQ(wyn_hw_get_port_bss_rssi(port), 295);
    ASSERT_EQ(g_node_calls.size(), 1u);
    EXPECT_EQ(g_node_calls[0].b, 1u);
    ::operator delete(port);

    // No BSS node: nothing to ask, no signal.
    vap->vap_bss = nullptr;
    g_node_calls.clear();
    // Without a node the result is the same 295 as for a missing value, and the lower MAC is not
    // asked.
    EXPECT_EQ(wyn_hw_get_bss_rssi(vap), 295);
    EXPECT_TRUE(g_node_calls.empty());
    vap->vap_bss = &node->wn_node;
}

TEST_F(BridgeVapTest, NodeStatisticsAndTheRateHint)
{
    g_answer = 100;
    // The recorder adds the kind, so 101, 102 and 103 prove kinds 1, 2 and 3.
    EXPECT_EQ(wyn_hw_get_bss_node_stat1(vap), 101u);
    EXPECT_EQ(wyn_hw_get_bss_node_stat2(vap), 102u);
    EXPECT_EQ(wyn_hw_get_bss_node_stat3(vap), 103u);
    EXPECT_EQ(wyn_hw_rate_get_rssi_hint(vap, 54000), 0x34) << "the low byte";
    // The rate hint is the fourth call, which is why it is looked up at index 3 below.
    ASSERT_EQ(g_node_calls.size(), 4u);
    for (auto &c : g_node_calls)
        EXPECT_EQ(c.an, lower());
    EXPECT_EQ(g_node_calls[3].slot, "rate_get_rssi_hint");
    EXPECT_EQ(g_node_calls[3].a, 54000u);
}

// The BSS node's current transmit rate (statistic kind 0), as it stands or,
// with the vap's rate-table byte, as the standard rate at or above it for the
// node's HT width and guard interval.
TEST_F(BridgeVapTest, CurrentTransmitRate)
{
    // The rounding itself is the conversion's (TxRateConversions); here each
    // input comes from where it lives: the byte from the vap, HT and the
    // capability word from the BSS node, the rate from statistic kind 0.
    const struct {
        UCHAR table;
        bool ht;
        USHORT cap;
        // r is the rate in kbit/s that the node reports. Without the table byte 1500 stays 1500;
        // with it, it becomes 2000, the next CCK rate. Capability 0x42 stands for 40 MHz width and
        // its short guard interval, where the rate above 100000 is 120000.
        ULONG r, want;
    } rows[] = {{0, false, 0, 1500, 1500}, {1, false, 0, 1500, 2000}, {1, true, 0x42, 100000, 120000}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.r);
        g_answer = r.r; // kind 0 adds nothing
        vap->vap_rate_table = r.table;
        node->wn_node.htcap = r.cap;
        // The flag is set or cleared in each row, since the node is shared and would otherwise
        // keep the state of the row before.
        if (r.ht)
            wlan_node_flags_set(&node->wn_node, IEEE80211_NODE_HT);
        else
            wlan_node_flags_clear(&node->wn_node, IEEE80211_NODE_HT);
        g_node_calls.clear();
        EXPECT_EQ(wyn_hw_get_current_tx_rate(dev, vap), r.want);
        ASSERT_EQ(g_node_calls.size(), 1u);
        // Each row asks for one statistic, kind 0, whether or not the rate is then converted.
        EXPECT_EQ(g_node_calls[0].slot, "get_node_stat");
        EXPECT_EQ(g_node_calls[0].a, 0u);
    }
    vap->vap_bss = nullptr;
    EXPECT_EQ(wyn_hw_get_current_tx_rate(dev, vap), 0u) << "no BSS node, no rate";
    vap->vap_bss = &node->wn_node;
}

TEST_F(BridgeVapTest, ChainSignalStrengthFillsSevenWords)
{
    ULONG out[7] = {};
    ASSERT_EQ(wyn_hw_get_bss_chain_rssi(vap, out), 0);
    // Kind 2 asks with flags 8; the extension chains add 4.
    const ULONG want[7] = {0 * 16 + 8, 1 * 16 + 8, 2 * 16 + 8, 3 * 16 + 8, 1 * 16 + 12, 2 * 16 + 12, 3 * 16 + 12};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(out[i], want[i]) << i;
}

// The chip's key query: null pointers refused before the chip is asked,
// the lower MAC's answers turned into statuses.
TEST_F(BridgeForwardTest, KeyQueryStatuses)
{
    ULONG index = 0;
    UCHAR material[32];
    // Each output pointer is left out in turn, so both checks are exercised.
    EXPECT_EQ(wyn_hw_hal_query_slot(dev, nullptr, material), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wyn_hw_hal_query_slot(dev, &index, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(g_calls.empty());
    const struct {
        ULONG answer;
        NTSTATUS status;
    } rows[] = {{0, STATUS_SUCCESS}, {1, NDIS_STATUS_INTERFACE_NOT_FOUND}, {2, STATUS_INVALID_DEVICE_STATE}};
    for (const auto &r : rows) {
        g_answer = r.answer;
        EXPECT_EQ(wyn_hw_hal_query_slot(dev, &index, material), r.status) << r.answer;
    }
    // One call for each row and none for the null pointers above.
    EXPECT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].sc, &sc);
    dev->sc_dev = nullptr;
    // A missing lower MAC gives the same status as the lower MAC's answer 2.
    EXPECT_EQ(wyn_hw_hal_query_slot(dev, &index, material), STATUS_INVALID_DEVICE_STATE);
}

// After a wake the saved default key is rebuilt with the chip's key index
// and material where the algorithm's structure keeps its key: 16 bytes for
// CCMP, 32 for TKIP with its MIC keys. Other algorithms, a saved key too
// short for the material, and a chip without a key give nothing.
TEST_F(BridgeForwardTest, DefaultKeyRebuiltFromTheChip)
{
    // Header, index 0, algorithm, address, delete, static, key length, key.
    auto saved = [](ULONG algorithm, USHORT keyLength, ULONG total) {
        // The 0x11 filling stands in the address and the old key, so a byte the rebuild should
        // have kept is recognisable.
        std::vector<UCHAR> b(total, 0x11);
        // The fields set below reach up to byte 21, so a shorter buffer would be written past its
        // end.
        if (b.size() < 22) {
            ADD_FAILURE() << "a saved key holds at least its header";
            return b;
        }
        std::memset(b.data() + 4, 0, 4);
        std::memcpy(b.data() + 8, &algorithm, 4);
        b[18] = 0;
        std::memcpy(b.data() + 20, &keyLength, 2);
        return b;
    };
    const struct {
        const char *what;
        ULONG algorithm;
        USHORT keyLength;
        ULONG total;
        ULONG answer;
        bool built;
        // Place of the 16 or 32 bytes of chip material, counted from the start of the request. The
        // key begins at 22; for CCMP the material follows 12 bytes into it and for TKIP 16.
        ULONG at, size; // of the material within the request
    } rows[] = {
        {"CCMP", 4, 28, 50, 0, true, 22 + 12, 16},
        {"TKIP with MIC keys", 2, 48, 70, 0, true, 22 + 16, 32},
        {"WEP", 1, 13, 35, 0, false, 0, 0},
        {"CCMP key too short", 4, 27, 49, 0, false, 0, 0},
        {"key length past the request", 2, 48, 69, 0, false, 0, 0},
        {"no key in the chip", 4, 28, 50, 1, false, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        g_calls.clear();
        g_answer = r.answer;
        const std::vector<UCHAR> in = saved(r.algorithm, r.keyLength, r.total);
        // Starts at 0x5A, a value found in neither the saved key nor the material, so any write to
        // a refused output is seen.
        std::vector<UCHAR> out(r.total, 0x5A);
        EXPECT_EQ(wyn_hw_wow_fresh_default_key(dev, in.data(), r.total, out.data()), r.built ? TRUE : FALSE);
        if (!r.built) {
            EXPECT_EQ(out, std::vector<UCHAR>(r.total, 0x5A)) << "untouched";
            continue;
        }
        ULONG index;
        std::memcpy(&index, out.data() + 4, 4);
        // The chip's index 2 replaces the 0 saved at bytes 4 to 7.
        EXPECT_EQ(index, 2u);
        // Apart from the index, each byte must be either chip material or the saved byte. For CCMP
        // bytes 34 to 49 run from 0xA0 to 0xAF.
        for (ULONG i = 0; i < r.total; ++i) {
            if (i >= 4 && i < 8)
                continue;
            const UCHAR want = i >= r.at && i < r.at + r.size ? static_cast<UCHAR>(0xA0 + (i - r.at)) : in[i];
            EXPECT_EQ(out[i], want) << i;
        }
    }
    // One byte less than the 22 bytes in front of the key.
    std::vector<UCHAR> tiny(21, 0);
    EXPECT_FALSE(wyn_hw_wow_fresh_default_key(dev, tiny.data(), 21, tiny.data()));
}

TEST(BridgeAntennas, TwoAntennasOrOverflow)
{
    // An entry takes two words, so four words hold both antennas. count starts at 9 to show that
    // the overflow answer sets it to 0.
    ULONG entries[4] = {}, count = 9, total = 0;
    EXPECT_EQ(wyn_hw_get_supported_antennas(1, entries, &count, &total), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(wyn_hw_get_supported_antennas(2, entries, &count, &total), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    // The first word of each entry is the antenna's number, 1 and then 2, at indexes 0 and 2.
    EXPECT_EQ(entries[0], 1u);
    EXPECT_EQ(entries[2], 2u);
    // The receive diversity selection answers the same two.
    count = 9;
    EXPECT_EQ(wyn_hw_get_diversity_selection_rx(1, entries, &count, &total), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(wyn_hw_get_diversity_selection_rx(2, entries, &count, &total), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    // The second word of each entry, at indexes 1 and 3, must be TRUE for both antennas.
    EXPECT_EQ(entries[1], static_cast<ULONG>(TRUE));
    EXPECT_EQ(entries[3], static_cast<ULONG>(TRUE));
}

} // namespace
