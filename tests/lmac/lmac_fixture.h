// Lower-MAC tests: the device attached over the real hardware layer, whose
// register reads and writes travel as WMI commands to the simulated target
// with the simulated chip behind it. Where the chip cannot show something
// (a capability this hardware layer does not report yet), a test installs a
// capability table in the handle's query slot.
#pragma once
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include "hal/wyn_hal_reg.h"
#include "lmac/wyn_dev.h"
#include "sim/sim_chip.h"
#include "sim/sim_eeprom_gen.h"
#include "tests/htc/htc/htc_fixture.h"

class LmacTest : public HtcTest {
protected:
    void SetUp() override
    {
        HtcTest::SetUp();
        sim_htc_set_inline(target, true);
        bring_up();
        chip = sim_chip_create(sim_chip_config{});
        sim_eeprom_opts sp;
        sp.layout = 0;
        sim_chip_load_eeprom(chip, sim_eeprom_build(sp));
        sim_htc_set_reg_hook(target, &LmacTest::reg_hook, chip);
        wyn_hal_memhandle_set_defaults(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        wyn_hal_memhandle_set_defaults(&qfw_os_hal_alloc, &qfw_os_hal_free, &ndis_ptr_, nullptr, nullptr,
                                       nullptr);
        osb->WmiHandle = wmi;
        std::memset(regimg, 0, sizeof regimg);
        for (ULONG o : {28u, 32u}) // every wireless mode in both selections
            regimg[o] = 0xff, regimg[o + 1] = 0xff, regimg[o + 2] = 0x01;
        callbacks() = wyn_dev_callbacks{};
        callbacks().setup_channel_list = &LmacTest::on_channel_list;
        channel_lists() = 0;
        caps().clear();
    }
    void TearDown() override
    {
        if (sc)
            wyn_dev_detach(sc);
        sc = nullptr;
        sim_htc_set_reg_hook(target, nullptr, nullptr);
        detach();
        sim_chip_destroy(chip);
        wyn_hal_memhandle_set_defaults(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        HtcTest::TearDown();
    }

    // Waits until the condition holds, looked at whenever the platform comes
    // to rest; false at a hang or after a minute of platform time.
    template <typename F> static bool until(F f) { return plat_wait_until(f, 60000, "a condition of the test"); }

    static void reg_hook(void *ctx, ULONG a, ULONG *v, bool write)
    {
        auto *c = static_cast<sim_chip *>(ctx);
        if (write)
            sim_chip_write(c, a, *v);
        else
            *v = sim_chip_read(c, a);
    }

    int attach(const wyn_dev_attach_args *args = nullptr)
    {
        return wyn_dev_attach(0x23, bus, this, &callbacks(), osb, &sc, &ops, nullptr, regimg, args);
    }

    // Capabilities answered from a table: id -> value (absent ids: not supported).
    static std::map<ULONG, ULONG> &caps()
    {
        static std::map<ULONG, ULONG> m;
        return m;
    }
    static int cap_query(wyn_hal *, ULONG cap, ULONG sub, ULONG *out)
    {
        auto it = caps().find(cap << 8 | sub);
        if (it == caps().end())
            return WH_STATUS_NOT_SUPPORTED;
        if (out)
            *out = it->second;
        return 0;
    }
    static void set_cap(ULONG cap, ULONG value, ULONG sub = 0) { caps()[cap << 8 | sub] = value; }
    void use_cap_table() { sc->sc_hal->ops.wh_vanta_get_capability = &LmacTest::cap_query; }

    static wyn_dev_callbacks &callbacks()
    {
        static wyn_dev_callbacks cb{};
        return cb;
    }
    static int &channel_lists()
    {
        static int n = 0;
        return n;
    }
    static int on_channel_list(PVOID, ULONG, const wyn_hal_chan_entry *, ULONG, const UCHAR *, ULONG, USHORT)
    {
        channel_lists()++;
        return 0;
    }

    // Nodes on the OS block's deferred-call list.
    int defer_nodes() const
    {
        int n = 0;
        for (os_defer_call_t *d = osb->DeferHead; d; d = d->next)
            ++n;
        return n;
    }

    bool key_used(ULONG n) const { return sc->sc_keymap[n / 8] & (1u << (n % 8)); }
    void key_mark(ULONG n) { sc->sc_keymap[n / 8] |= static_cast<UCHAR>(1u << (n % 8)); }

    sim_chip *chip = nullptr;
    wyn_softc *sc = nullptr;
    const wyn_dev_ops *ops = nullptr;
    UCHAR regimg[WYN_REG_PARM_IMAGE_LEN];
    ULONG bus[3] = {0, 0, 0};
    int ndis_ = 0;
    void *ndis_ptr_ = &ndis_;
};
