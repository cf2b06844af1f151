// Legacy-family hardware-layer tests: the simulated register file reached
// straight through the hardware layer's WMI seam, register reads that can be
// made to fail, allocations that can be made to fail, and the register
// write log for golden comparisons.
#pragma once
#include <cstring>
#include <vector>
#include "hal/tessel/tessel.h"
#include "hal/wyn_hal_reg.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "sim/sim_tessel.h"
#include "sim/sim_tessel_eeprom.h"
#include "support/platform_fixture.h"

// The WMI functions are static and ignore their handle argument, so they find the chip through
// current(). One link is live at a time, the last one that called attach().
struct tessel_link {
    sim_tessel *chip = nullptr;
    // Each failed read uses up one count: with fail_addr_count = 2 the first two reads of
    // fail_addr fail and the third reaches the chip.
    ULONG fail_addr = 0;       // reads of this register fail (fail_addr_count times)
    ULONG fail_addr_count = 0;

    static tessel_link *&current()
    {
        static tessel_link *l = nullptr;
        return l;
    }
    static ULONG be32(const UCHAR *p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }
    static int cmd(wmi_handle *, int id, const UCHAR *data, ULONG len, UCHAR *resp, ULONG resp_len)
    {
        tessel_link *l = current();
        // A read request is exactly four big-endian address bytes, with room for four bytes in the
        // answer. WH_WMI_SET_PS succeeds without touching the chip; everything else fails.
        if (!l || id != WH_WMI_REG_READ || len != 4 || resp_len < 4)
            return id == WH_WMI_SET_PS ? 0 : -1;
        ULONG a = be32(data);
        if (l->fail_addr_count && a == l->fail_addr) {
            l->fail_addr_count--;
            return -1;
        }
        ULONG v = sim_tessel_read(l->chip, a);
        resp[0] = UCHAR(v >> 24);
        resp[1] = UCHAR(v >> 16);
        resp[2] = UCHAR(v >> 8);
        resp[3] = UCHAR(v);
        return 0;
    }
    static int write(wmi_handle *, ULONG reg, ULONG value)
    {
        if (tessel_link *l = current())
            sim_tessel_write(l->chip, reg, value);
        return 0;
    }
    static int flush(wmi_handle *) { return 0; }
    void attach(sim_tessel *c)
    {
        chip = c;
        current() = this;
        // Static, so the table outlives this call. Both write slots share one function, so a write
        // reaches the chip and its log at once and flush has nothing left to send.
        static const wyn_hal_wmi_if wif = {&tessel_link::cmd, &tessel_link::write, &tessel_link::write,
                                           &tessel_link::flush};
        wyn_hal_set_wmi_if(&wif);
    }
    void detach()
    {
        wyn_hal_set_wmi_if(nullptr);
        if (current() == this)
            current() = nullptr;
    }
};

// Allocations of the hardware layer's memory handle, the nth of which fails.
struct tessel_alloc {
    // -1 lets every allocation through, 0 fails every one. With 2, two succeed and bring the count
    // to 0, where it stays: the third and all later ones get null until the count is set again.
    static int &countdown()
    {
        static int n = -1;
        return n;
    }
    static PVOID alloc(PVOID ctx, ULONG size)
    {
        int &n = countdown();
        if (n == 0)
            return nullptr;
        if (n > 0)
            n--;
        return qfw_os_hal_alloc(ctx, size);
    }
};

class TesselTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        tessel_alloc::countdown() = -1;
        wyn_hal_memhandle_set_defaults(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        wyn_hal_memhandle_set_defaults(&tessel_alloc::alloc, &qfw_os_hal_free, &ndis_handle_ptr_, nullptr, nullptr,
                                       nullptr);
    }
    void TearDown() override
    {
        // The handle has to go while the free callback is still set. The countdown is reset below
        // because it is static and would carry over into the next test.
        down();
        wyn_hal_memhandle_set_defaults(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        tessel_alloc::countdown() = -1;
        PlatformTest::TearDown();
    }

    void make_chip(const sim_tessel_config &cc, const sim_tessel_ee_opts &opts)
    {
        chip = sim_tessel_create(cc, sim_tessel_eeprom_build(opts));
        link.attach(chip);
    }
    wyn_hal *attach(ULONG *status_out = nullptr, USHORT devid = 0x13)
    {
        ULONG st = 0xdead;
        wyn_hal_attach_rec rec{1, 2, 3};
        wyn_hal *r = wyn_hal_attach(devid, &ndis_handle_ptr_, reinterpret_cast<wyn_softc *>(&dev_), &rec, &cfg,
                                    nullptr, nullptr, &st);
        if (status_out)
            *status_out = st;
        return r;
    }
    // A chip attached in h, its write log cleared.
    void up(const sim_tessel_config &cc = {}, const sim_tessel_ee_opts &opts = {})
    {
        make_chip(cc, opts);
        ULONG st = 0;
        h = attach(&st);
        ASSERT_NE(h, nullptr) << "status " << st;
        // Drops whatever attaching wrote, so that golden logs start with the test's own calls.
        sim_tessel_clear_log(chip);
    }
    void down()
    {
        // The handle goes first, while register access still reaches the chip, then the link, then
        // the chip it points to. The null checks allow a second call and cover a test that never
        // attached.
        if (h)
            wyn_hal_detach(h);
        h = nullptr;
        link.detach();
        if (chip)
            sim_tessel_destroy(chip);
        chip = nullptr;
    }
    using log_t = std::vector<std::pair<ULONG, ULONG>>;
    log_t writes() { return sim_tessel_writes(chip); }
    log_t writes_in(ULONG first, ULONG last) { return sim_tessel_writes_in(chip, first, last); }
    wh_tessel_priv *T() { return wh_tessel(h); }
    // Puts the handle on a channel record of its own.
    wyn_hal_reg_channel *on_channel(USHORT freq, ULONG flags)
    {
        // Overwrites the handle's first channel record, whatever it held; curchan then points into
        // the handle itself.
        wyn_hal_reg_channel *rc = &h->chans[0];
        std::memset(rc, 0, sizeof *rc);
        rc->chan.freq = freq;
        rc->chan.flags = flags;
        h->curchan = rc;
        return rc;
    }

    // Passed to attach as the softc. It has only the one pointer, at offset 0, and the link
    // functions never dereference its value.
    struct fake_dev {
        wmi_handle *wmi;
    };
    sim_tessel *chip = nullptr;
    wyn_hal *h = nullptr;
    tessel_link link;
    wyn_hal_config cfg{};
    fake_dev dev_{reinterpret_cast<wmi_handle *>(0x1234)};
    int ndis_handle_ = 0;
    void *ndis_handle_ptr_ = &ndis_handle_;
};
