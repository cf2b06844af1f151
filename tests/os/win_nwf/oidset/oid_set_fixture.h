// An adapter brought up by Initialize on the simulated device, with its
// default station port, for the set requests; and the small builders of
// request buffers the tests share.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "hal/wyn_hal.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/request_bytes.h"
#include "os/win_nwf/wdf_driver_fixture.h"
#include "platform/control_config.h"
#include "platform/control_ndis_records.h"
#include "sim/sim_chip.h"
#include "tools/wyn-sim/road_session.h"
#include "tools/wyn-sim/sim_adapter.h"

// An NDIS object header (type 0x80, revision 1) of the given size in front
// of a buffer of total length n.
inline bytes with_header(size_t n, USHORT size)
{
    bytes b(n, 0);
    if (n >= 4) {
        b[0] = 0x80;
        b[1] = 1;
        std::memcpy(&b[2], &size, 2);
    }
    return b;
}

// A list of 32-bit entries behind the 12-byte list head.
inline bytes u32_list(USHORT headerSize, std::vector<ULONG> entries)
{
    bytes b = with_header(12 + 4 * entries.size(), headerSize);
    put32(b, 4, ULONG(entries.size()));
    put32(b, 8, ULONG(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i)
        put32(b, 12 + 4 * i, entries[i]);
    return b;
}

struct set_result {
    NDIS_STATUS status;
    ULONG read;
    ULONG needed;
};

class OidSetTest : public WdfDriverTest {
protected:
    void SetUp() override
    {
        WdfDriverTest::SetUp();
        if (HasFatalFailure())
            return;
        wyn_sim_adapter_create_device(&a_);
        chip_ = wyn_sim_adapter_chip_behind(&a_);
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        wyn_sim_adapter_prepare(&a_, 0x0108);
        sim_usb_plug(a_.dev);
        ASSERT_EQ(MPInitialize(&handle_, nullptr, nullptr), NDIS_STATUS_SUCCESS);
        plat_usb_drain();
        adapter = wyn_sim_adapter_context();
        ASSERT_NE(adapter, nullptr);
        sta = adapter->PortList[0];
        ASSERT_NE(sta, nullptr);
        ASSERT_NE(sta->Vap, nullptr);
    }

    void TearDown() override
    {
        if (adapter) {
            plat_workitems_drain();
            MPHalt(adapter, NdisHaltDeviceDisabled);
            plat_usb_drain();
        }
        sim_htc_set_reg_hook(a_.target, nullptr, nullptr);
        wyn_sim_adapter_down(&a_);
        sim_chip_destroy(chip_);
        WdfDriverTest::TearDown();
    }

    set_result set(MP_PORT *port, NDIS_OID oid, bytes b)
    {
        set_result r{};
        r.read = r.needed = 0xDEAD;
        r.status = MpSetInformation(port, oid, b.empty() ? nullptr : b.data(), ULONG(b.size()), &r.read, &r.needed);
        last_ = b;
        return r;
    }
    set_result set(NDIS_OID oid, bytes b) { return set(sta, oid, std::move(b)); }

    MP_STA_PORT *sta_part() { return reinterpret_cast<MP_STA_PORT *>(sta); }

    bool hang_requested()
    {
        for (const std::string &t : plat_dbg_texts())
            if (t.find("wyn-hang: recovery requested") != std::string::npos)
                return true;
        return false;
    }

    MP_ADAPTER *adapter = nullptr;
    MP_PORT *sta = nullptr;
    bytes last_;
    // The simulated firmware (the power state it holds).
    sim_htc_target *target() { return a_.target; }

private:
    wyn_sim_adapter a_;
    sim_chip *chip_ = nullptr;
    char handle_ = 0;
};
