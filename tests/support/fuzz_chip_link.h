// Register access for the fuzz targets: the hardware layer's WMI calls
// answered at once by a simulated chip, with reads of chosen registers
// answered from the input instead and one read that can be made to fail.
// The EEPROM's register window is served here from the image (reads latch
// a word, the status register shows busy for a few polls, then the word),
// which spares the chip a log entry per word. Synchronous; one link at a
// time.
#pragma once
#include <vector>
#include "hal/wyn_hal.h"
#include "hal/wyn_hal_reg.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "platform/control.h"
#include "sim/sim_chip.h"

struct fuzz_chip_link {
    struct forced_read {
        ULONG address;
        ULONG value;
        ULONG times; // reads of the address it still answers
    };

    static constexpr ULONG EE_WINDOW = 0x2000, EE_WINDOW_END = 0x4000, EE_STATUS = 0x407c;
    static constexpr ULONG EE_READ_BUSY = 0x10000;

    sim_chip *chip = nullptr;
    const USHORT *eeprom = nullptr; // null: the chip serves its window
    ULONG eeprom_words = 0;
    int ee_busy_polls = 0;
    int ee_busy_left = 0;
    ULONG ee_latch = 0;
    std::vector<forced_read> forced;
    ULONG reads = 0;
    ULONG fail_read = ~0u; // the read (counting from 0) that fails
    ULONG read_budget = 200000; // past it every read fails, so no input spins for ever

    static fuzz_chip_link *&current()
    {
        static fuzz_chip_link *l = nullptr;
        return l;
    }

    static ULONG be32(const UCHAR *p)
    {
        return (ULONG(p[0]) << 24) | (ULONG(p[1]) << 16) | (ULONG(p[2]) << 8) | p[3];
    }

    static int cmd(wmi_handle *, int id, const UCHAR *data, ULONG len, UCHAR *resp, ULONG resp_len)
    {
        fuzz_chip_link *l = current();
        if (!l)
            return -1;
        if (id == WH_WMI_REG_READ && len == 4 && resp_len >= 4) {
            ULONG n = l->reads++;
            if (n == l->fail_read || n >= l->read_budget)
                return -1;
            ULONG a = be32(data), v = 0;
            bool hit = false;
            for (forced_read &f : l->forced) {
                if (f.address == a && f.times) {
                    f.times--;
                    v = f.value;
                    hit = true;
                    break;
                }
            }
            if (!hit)
                v = l->read(a);
            resp[0] = UCHAR(v >> 24);
            resp[1] = UCHAR(v >> 16);
            resp[2] = UCHAR(v >> 8);
            resp[3] = UCHAR(v);
            return 0;
        }
        return id == WH_WMI_SET_PS ? 0 : -1;
    }
    ULONG read(ULONG a)
    {
        if (!eeprom)
            return sim_chip_read(chip, a);
        if (a >= EE_WINDOW && a < EE_WINDOW_END) {
            ULONG w = (a - EE_WINDOW) / 4;
            ee_latch = w < eeprom_words ? eeprom[w] : 0xffff;
            ee_busy_left = ee_busy_polls;
            return 0;
        }
        if (a == EE_STATUS) {
            if (ee_busy_left > 0) {
                ee_busy_left--;
                return EE_READ_BUSY;
            }
            return ee_latch & 0xffff;
        }
        return sim_chip_read(chip, a);
    }

    static int write(wmi_handle *, ULONG reg, ULONG value)
    {
        if (fuzz_chip_link *l = current())
            sim_chip_write(l->chip, reg, value);
        return 0;
    }
    static int flush(wmi_handle *) { return 0; }

    void attach(sim_chip *c)
    {
        chip = c;
        current() = this;
        static const wyn_hal_wmi_if wif = {&fuzz_chip_link::cmd, &fuzz_chip_link::write,
                                           &fuzz_chip_link::write, &fuzz_chip_link::flush};
        wyn_hal_set_wmi_if(&wif);
    }
    void detach()
    {
        wyn_hal_set_wmi_if(nullptr);
        if (current() == this)
            current() = nullptr;
    }
};

// The EEPROM layout the simulated chips of each MAC version carry.
inline int fuzz_eeprom_layout(ULONG macVersion)
{
    return macVersion == 384 ? 2 : (macVersion == 192 || macVersion == 320) ? 1 : 0;
}

// What a hardware-layer attach over the link needs: the memory hooks, a
// device without WMI of its own, HT on. The hooks and the debugger log are
// cleared when it goes. One at a time.
struct fuzz_hal_env {
    int handle = 0;
    void *osh = &handle;
    struct {
        wmi_handle *wmi;
    } dev{nullptr};
    wyn_hal_config cfg{};
    wyn_hal_attach_rec rec{1, 2, 3};
    ULONG status = 0;

    fuzz_hal_env()
    {
        wyn_hal_memhandle_set_defaults(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        wyn_hal_memhandle_set_defaults(&qfw_os_hal_alloc, &qfw_os_hal_free, &osh, nullptr, nullptr, nullptr);
        cfg.ht_enable = 1;
    }
    fuzz_hal_env(const fuzz_hal_env &) = delete;
    fuzz_hal_env &operator=(const fuzz_hal_env &) = delete;
    ~fuzz_hal_env()
    {
        wyn_hal_memhandle_set_defaults(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        plat_dbg_clear();
    }
    wyn_hal *attach(USHORT deviceId)
    {
        return wyn_hal_attach(deviceId, &osh, reinterpret_cast<wyn_softc *>(&dev), &rec, &cfg, nullptr, nullptr,
                              &status);
    }
};
