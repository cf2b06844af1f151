// Family selection, the configuration copy, the operation tables and the
// guard for slots that both families leave empty.
#include <cstring>
#include "hal/tessel/tessel.h"
#include "tests/hal/hal_fixture.h"

namespace {

class HalFamilyTest : public HalTest {};

TEST_F(HalFamilyTest, DeviceIdSelectsFamily)
{
    make_chip(128);
    struct row {
        USHORT devid;
        ULONG magic; // 0: no family
        USHORT passed;
    };
    const row rows[] = {
        {0x23, WH_MAGIC_VANTA, 0x23}, {0x2e, WH_MAGIC_VANTA, 0x2e}, {0x25, 0, 0}, {0x0, 0, 0},
    };
    // The legacy family's ids attach against its own register file
    // (tests/hal/tessel, FamilySelectionRewritesTheAliasedIds).
    for (const row &r : rows) {
        SCOPED_TRACE(r.devid);
        size_t allocs = plat_mem_allocations();
        ULONG st = 0xdead;
        wyn_hal *h = attach(r.devid, &st);
        if (!r.magic) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(st, WH_STATUS_NO_FAMILY);
            EXPECT_EQ(plat_mem_allocations(), allocs) << "no allocation for an unknown id";
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(st, WH_STATUS_OK);
        EXPECT_EQ(h->magic, r.magic);
        EXPECT_EQ(h->devid, r.passed);
        EXPECT_EQ(h->chanlist_building, 0u);
        wyn_hal_detach(h);
    }
}

TEST_F(HalFamilyTest, DeviceId0bPresetsMacVersion20)
{
    ULONG st;
    wyn_hal *h = wh_vanta_alloc_state(0x0b, nullptr, nullptr, 0, 0, 0, nullptr, &cfg, &st);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->mac_version, 20u);
    EXPECT_EQ(h->magic, WH_MAGIC_VANTA);
    // The state allocation installs the EEPROM word access.
    EXPECT_EQ(h->ops.wh_eeprom_read, &wh_eeprom_read);
    EXPECT_EQ(h->ops.wh_eeprom_write, &wh_eeprom_write);
    EXPECT_EQ(h->tx_power_limit, 63u);
    EXPECT_EQ(h->slot_time, -1);
    EXPECT_EQ(h->keycache_flags, 1u << 27);
    wyn_hal_free(nullptr, h);
}

TEST_F(HalFamilyTest, AllocationFailureIsStatus2)
{
    make_chip(128);
    plat_fail_at("mem", 1);
    ULONG st = 0;
    EXPECT_EQ(attach(0x23, &st), nullptr);
    EXPECT_EQ(st, WH_STATUS_NO_MEMORY);
}

TEST_F(HalFamilyTest, ConfigurationCopyWidthsAndFixedValues)
{
    wyn_hal_config r{};
    r.host_if_mode = 0xab;
    r.tessel_4 = 0x11223344;
    r.settle_us = 9;
    r.ani_start[3] = 0xcafe;
    r.tessel_ani_28 = -3;
    r.chain_mode_init = 0xbeef;
    r.mode_word = 0xfe;           // byte into a 32-bit member: zero-extended
    r.fast_clock_enable = 0x80;
    r.bias_override_128 = 0x1ab;
    r.rssi_txpower_flags = 0x0a; // bits 1 and 3
    r.magic_check_off = 0x5555;  // not copied
    r.short_retry = 0x1234;
    r.long_retry = 0x4321;
    r.carried_75 = 0xdeadbeef;

    wyn_hal *h = static_cast<wyn_hal *>(wyn_hal_malloc(nullptr, sizeof(wyn_hal), qfw_os_mem_zero));
    ASSERT_NE(h, nullptr);
    wyn_hal_init_config(h, &r);
    const wyn_hal_cfg_block &c = h->cfg;
    EXPECT_EQ(c.bcn_timing_a, 512u);
    EXPECT_EQ(c.bcn_timing_d, 10240u);
    EXPECT_EQ(c.wow_timing, 900u);
    for (auto &e : c.spur_table) {
        EXPECT_EQ(e[0], 0x8000);
        EXPECT_EQ(e[1], 0x8000);
    }
    EXPECT_EQ(c.host_if_mode, 0xab);
    EXPECT_EQ(c.tessel_4, 0x11223344u);
    EXPECT_EQ(c.settle_us, 9);
    EXPECT_EQ(c.ani_start[3], 0xcafeu);
    EXPECT_EQ(c.tessel_ani_28, -3);
    EXPECT_EQ(c.chain_mode_init, 0xbeef);
    EXPECT_EQ(c.mode_word, 0xfeu);
    EXPECT_EQ(c.fast_clock_enable, 0x80u);
    EXPECT_EQ(c.bias_override_128, 0x1ab);
    EXPECT_EQ(c.rssi_txpower_enable, 0u);
    EXPECT_EQ(c.rssi_txpower_level[0], 1u);
    EXPECT_EQ(c.rssi_txpower_level[1], 0u);
    EXPECT_EQ(c.rssi_txpower_level[2], 1u);
    EXPECT_EQ(c.short_retry, 0x1234);
    EXPECT_EQ(c.long_retry, 0x4321);
    EXPECT_EQ(c.carried_75, 0xdeadbeefu);
    wyn_hal_free(nullptr, h);
}

TEST_F(HalFamilyTest, MagicCheckFlagFollowsRecordMember45)
{
    for (ULONG m45 : {0u, 1u}) {
        cfg.magic_check_off = m45;
        ULONG st;
        wyn_hal *h = wh_vanta_alloc_state(0x23, nullptr, nullptr, 0, 0, 0, nullptr, &cfg, &st);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->hal_flags & 1, m45 ? 0u : 1u);
        wyn_hal_free(nullptr, h);
    }
}

// Every slot of the 802.11n table that is not one of the empty slots both
// families share holds a function once the state is allocated.
TEST_F(HalFamilyTest, VantaTableHasNoPlaceholderSlot)
{
    ULONG st;
    wyn_hal *h = wh_vanta_alloc_state(0x23, nullptr, nullptr, 0, 0, 0, nullptr, &cfg, &st);
    ASSERT_NE(h, nullptr);
    void *slots[236];
    static_assert(sizeof slots == sizeof(wyn_hal_ops));
    std::memcpy(slots, &h->ops, sizeof slots);
    auto empty = [](int s) {
        return s == 33 || s == 34 || s == 38 || s == 74 || s == 76 || (s >= 110 && s <= 119) ||
               (s >= 132 && s <= 139) || (s >= 141 && s <= 151) || (s >= 199 && s <= 201) || s == 217 ||
               (s >= 221 && s <= 226);
    };
    for (int s = 0; s < 236; s++) {
        if (empty(s))
            EXPECT_EQ(slots[s], nullptr) << "slot " << s;
        else
            EXPECT_NE(slots[s], nullptr) << "slot " << s << " is still a placeholder";
    }
    wyn_hal_free(nullptr, h);
}

TEST_F(HalFamilyTest, TemplatesKeepEmptySlotsEmpty)
{
    for (const wyn_hal_ops *o : {&wh_vanta_ops, &wh_tessel_ops}) {
        EXPECT_EQ(o->null33, nullptr);
        EXPECT_EQ(o->null34, nullptr);
        EXPECT_EQ(o->null38, nullptr);
        for (auto f : o->null132)
            EXPECT_EQ(f, nullptr);
        for (int i = 0; i < 4; i++) // 141, 142, 144 among them
            EXPECT_EQ(o->null141[i], nullptr);
        for (auto f : o->null199)
            EXPECT_EQ(f, nullptr);
        EXPECT_EQ(o->nop10(nullptr, 0, 0), 1);
        EXPECT_EQ(o->nop11(nullptr, 0), 1);
        EXPECT_NE(o->wh_detach, nullptr);
    }
    // Slot 84 is the legacy family's RF gain state; the 802.11n family's answers 0.
    EXPECT_EQ(wh_vanta_ops.nop84(nullptr), 0);
    EXPECT_EQ(wh_tessel_ops.nop84, &wh_tessel_get_rfgain);
    // Slots 231 and 232 are filled at run time, not in the template.
    EXPECT_EQ(wh_vanta_ops.wh_eeprom_read, nullptr);
    EXPECT_NE(wh_vanta_ops.wh_eeprom_get_image, nullptr);
}

// A lower-MAC path that reaches an empty slot gets the default, never a call.
struct ring_hal;
typedef int (*ring_fn)(ring_hal *, int);
struct ring_ops {
    ring_fn null33;
};
struct ring_hal {
    ring_ops ops;
};
int ring_calls;
int ring_slot(ring_hal *, int v)
{
    ring_calls++;
    return v + 1;
}

TEST_F(HalFamilyTest, GuardedCallOfEmptySlot)
{
    ring_hal h{{nullptr}};
    ring_calls = 0;
    EXPECT_EQ(WH_CALL_OR(&h, null33, -7, 5), -7);
    EXPECT_EQ(ring_calls, 0);
    h.ops.null33 = ring_slot;
    EXPECT_EQ(WH_CALL_OR(&h, null33, -7, 5), 6);
    EXPECT_EQ(ring_calls, 1);

    // On a real handle: an empty capability slot yields the default.
    wyn_hal *hal = static_cast<wyn_hal *>(wyn_hal_malloc(nullptr, sizeof(wyn_hal), qfw_os_mem_zero));
    ASSERT_NE(hal, nullptr);
    hal->ops = wh_vanta_ops;
    ULONG st = 0;
    hal->ops.wh_vanta_set_capability = nullptr;
    EXPECT_EQ(WH_CALL_OR(hal, wh_vanta_set_capability, -1, 25, 0, 1, &st), -1);
    hal->ops.wh_gpio_set_intr = nullptr;
    WH_CALL_VOID(hal, wh_gpio_set_intr, 0, 2);
    wyn_hal_free(nullptr, hal);
}

TEST_F(HalFamilyTest, DetachOfNullHandleIsHarmless) { wyn_hal_detach(nullptr); }

// The legacy family's register routines that the 802.11n table shares.
TEST_F(HalFamilyTest, SharedLegacyRoutines)
{
    make_chip(128);
    ULONG st;
    // The legacy family's table, run on a handle of this chip.
    wyn_hal *h = attach(0x23, &st);
    ASSERT_NE(h, nullptr);
    const wyn_hal_ops &o = wh_tessel_ops;
    o.wh_enable_receive(h);
    EXPECT_EQ(sim_chip_reg(chip, 0x08), 4u);
    o.wh_set_rxdp(h, 0xabc0);
    EXPECT_EQ(sim_chip_reg(chip, 0x0c), 0xabc0u);
    EXPECT_EQ(o.wh_set_txdp(h, 3, 0x5000), 1);
    EXPECT_EQ(sim_chip_reg(chip, 0x80c), 0x5000u);
    EXPECT_EQ(o.wh_start_tx_dma(h, 3), 1);
    EXPECT_EQ(sim_chip_reg(chip, 0x840), 8u);
    o.wh_set_mcast_filter(h, 0x11, 0x22);
    EXPECT_EQ(sim_chip_reg(chip, 0x8040), 0x11u);
    EXPECT_EQ(sim_chip_reg(chip, 0x8044), 0x22u);

    // Pending frames: the count field, else 1 while the queue is still enabled.
    sim_chip_set_reg(chip, 0xa00 + 4 * 3, 2);
    EXPECT_EQ(o.wh_num_tx_pending(h, 3), 2u);
    sim_chip_set_reg(chip, 0xa00 + 4 * 3, 0);
    EXPECT_EQ(o.wh_num_tx_pending(h, 3), 1u);
    sim_chip_set_reg(chip, 0x840, 0);
    EXPECT_EQ(o.wh_num_tx_pending(h, 3), 0u);

    sim_chip_set_reg(chip, 0x803c, 0x1);
    sim_chip_set_reg(chip, 0x810c, (1u << 5) | (1u << 25));
    EXPECT_EQ(o.wh_get_rx_filter(h), 0x1u | (1u << 13) | (1u << 8));
    sim_chip_set_reg(chip, 0x810c, 1u << 17);
    EXPECT_EQ(o.wh_get_rx_filter(h), 0x1u | (1u << 8));

    // Bits 16 and 17 of 0x8004 by mode with bit 28 for every listed mode;
    // bit 5 of 0x0014 on for ad hoc and off for an access point; other modes
    // change nothing.
    struct {
        ULONG mode, want8004, want0014;
    } modes[] = {{6, 0x10010005, 0}, {0, 0x10020005, 0x20}, {1, 0x10000005, 0x20}, {8, 0x10000005, 0x20},
                 {2, 0x10000005, 0x20}};
    sim_chip_set_reg(chip, 0x0014, 0x20);
    for (const auto &m : modes) {
        sim_chip_set_reg(chip, 0x8004, 0x30000 | 0x5);
        if (m.mode == 2)
            sim_chip_set_reg(chip, 0x8004, 0x10000005);
        wh_set_operating_mode(h, m.mode);
        EXPECT_EQ(sim_chip_reg(chip, 0x8004), m.want8004) << m.mode;
        EXPECT_EQ(sim_chip_reg(chip, 0x0014) & 0x20, m.want0014) << m.mode;
    }
    sim_chip_clear_log(chip);
    o.wh_pulse_reg40(h);
    auto w = sim_chip_writes(chip);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].second & 4, 4u);
    EXPECT_EQ(w[1].second & 4, 0u);
    EXPECT_EQ(wh_stub_ret1_1arg(h), 1);
    wyn_hal_detach(h);
}

} // namespace
