// Hardware-layer tests: a simulated chip reached either straight through the
// hardware layer's WMI seam (fast, with failure injection) or through the
// real WMI layer and the simulated target (see hal_reg_test.cpp).
#pragma once
#include <cstring>
#include <vector>
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "sim/sim_chip.h"
#include "sim/sim_eeprom_gen.h"
#include "support/platform_fixture.h"

// Register access straight to a simulated chip: a read is answered by the
// chip, a write applied at once. Commands can be made to fail.
struct hal_chip_link {
    sim_chip *chip = nullptr;
    int fail_reads_after = -1;  // reads that still succeed; -1: none fails
    ULONG fail_addr = 0;        // the next fail_addr_count reads of this register fail
    ULONG fail_addr_count = 0;
    bool fail_writes = false;
    ULONG reads = 0, writes = 0, ps_cmds = 0, flushes = 0;
    USHORT last_ps = 0xffff;

    static hal_chip_link *&current()
    {
        static hal_chip_link *l = nullptr;
        return l;
    }
    static int cmd(wmi_handle *, int id, const UCHAR *data, ULONG len, UCHAR *resp, ULONG resp_len)
    {
        hal_chip_link *l = current();
        if (id == 23 && len == 4 && resp_len >= 4) {
            if (l->fail_reads_after == 0)
                return -1;
            if (l->fail_reads_after > 0)
                l->fail_reads_after--;
            ULONG a = (ULONG(data[0]) << 24) | (ULONG(data[1]) << 16) | (ULONG(data[2]) << 8) | data[3];
            if (l->fail_addr_count && a == l->fail_addr) {
                l->fail_addr_count--;
                return -1;
            }
            l->reads++;
            ULONG v = sim_chip_read(l->chip, a);
            resp[0] = UCHAR(v >> 24);
            resp[1] = UCHAR(v >> 16);
            resp[2] = UCHAR(v >> 8);
            resp[3] = UCHAR(v);
            return 0;
        }
        if (id == 36 && len == 2) {
            l->ps_cmds++;
            l->last_ps = USHORT((data[0] << 8) | data[1]);
            return 0;
        }
        return -1;
    }
    static int write(wmi_handle *, ULONG reg, ULONG value)
    {
        hal_chip_link *l = current();
        if (l->fail_writes)
            return -1;
        l->writes++;
        sim_chip_write(l->chip, reg, value);
        return 0;
    }
    static int flush(wmi_handle *)
    {
        current()->flushes++;
        return current()->fail_writes ? -1 : 0;
    }

    void attach(sim_chip *c)
    {
        chip = c;
        current() = this;
        static const wyn_hal_wmi_if wif = {&hal_chip_link::cmd, &hal_chip_link::write,
                                           &hal_chip_link::write, &hal_chip_link::flush};
        wyn_hal_set_wmi_if(&wif);
    }
    void detach()
    {
        wyn_hal_set_wmi_if(nullptr);
        if (current() == this)
            current() = nullptr;
    }
};

class HalTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        plat_dbg_clear();
        wyn_hal_memhandle_set_defaults(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        wyn_hal_memhandle_set_defaults(&qfw_os_hal_alloc, &qfw_os_hal_free, &ndis_handle_ptr_,
                                       nullptr, nullptr, nullptr);
        cfg = default_config();
    }
    void TearDown() override
    {
        if (h)
            wyn_hal_detach(h);
        h = nullptr;
        link.detach();
        if (chip)
            sim_chip_destroy(chip);
        chip = nullptr;
        wyn_hal_memhandle_set_defaults(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        PlatformTest::TearDown();
    }

    static wyn_hal_config default_config()
    {
        wyn_hal_config c{};
        c.ht_enable = 1;
        c.short_retry = 7;
        c.long_retry = 4;
        return c;
    }

    // A chip of the given version with an EEPROM built from opts, on the fast link.
    void make_chip(ULONG version, ULONG rev = 1, sim_eeprom_opts opts = {}, bool host_if = true)
    {
        sim_chip_config cc;
        cc.mac_version = version;
        cc.mac_rev = rev;
        cc.host_if = host_if;
        make_chip(cc, opts);
    }
    void make_chip(const sim_chip_config &cc, sim_eeprom_opts opts)
    {
        if (opts.layout == 0)
            opts.layout = cc.mac_version == 384 ? 2 : (cc.mac_version == 192 || cc.mac_version == 320) ? 1 : 0;
        chip = sim_chip_create(cc);
        sim_chip_load_eeprom(chip, sim_eeprom_build(opts));
        sim_chip_set_eeprom_busy(chip, 0);
        link.attach(chip);
    }

    wyn_hal *attach(USHORT devid = 0x23, ULONG *status_out = nullptr)
    {
        ULONG st = 0xdead;
        wyn_hal_attach_rec rec{1, 2, 3};
        wyn_hal *h = wyn_hal_attach(devid, &ndis_handle_ptr_, reinterpret_cast<wyn_softc *>(&dev_),
                                    &rec, &cfg, nullptr, nullptr, &st);
        if (status_out)
            *status_out = st;
        return h;
    }

    // A chip of the given version attached in h, its register log cleared.
    void up(ULONG version = 128, ULONG rev = 1, sim_eeprom_opts opts = {})
    {
        make_chip(version, rev, opts);
        h = attach();
        ASSERT_NE(h, nullptr);
        sim_chip_clear_log(chip);
    }
    // Detaches h and removes its chip, for the next up().
    void down()
    {
        if (h)
            wyn_hal_detach(h);
        h = nullptr;
        link.detach();
        sim_chip_destroy(chip);
        chip = nullptr;
    }
    // What the chip's register log holds for one register.
    std::vector<ULONG> values_written(ULONG reg)
    {
        std::vector<ULONG> v;
        for (auto &w : sim_chip_writes(chip))
            if (w.first == reg)
                v.push_back(w.second);
        return v;
    }
    ULONG writes_to(ULONG reg) { return static_cast<ULONG>(values_written(reg).size()); }

    struct fake_dev {
        wmi_handle *wmi;
    };

    sim_chip *chip = nullptr;
    wyn_hal *h = nullptr;
    hal_chip_link link;
    wyn_hal_config cfg{};
    fake_dev dev_{reinterpret_cast<wmi_handle *>(0x1234)};
    int ndis_handle_ = 0;
    void *ndis_handle_ptr_ = &ndis_handle_;
};
