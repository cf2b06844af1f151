// An adapter allocated without a device behind it, with ports added by
// hand; teardown frees the ports and the adapter and checks that no
// tracked block is left.
#pragma once
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/port_main.h"
#include "support/platform_fixture.h"

class BareAdapterTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        ASSERT_EQ(MpAllocateAdapter(&handle_, &adapter), NDIS_STATUS_SUCCESS);
    }
    void TearDown() override
    {
        for (MP_PORT *&p : adapter->PortList)
            if (p) {
                Port11FreePort(p);
                p = nullptr;
            }
        MpFreeAdapter(adapter);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u);
        PlatformTest::TearDown();
    }

    MP_PORT *add_port(ULONG type, NDIS_PORT_NUMBER number = 0)
    {
        MP_PORT *port = nullptr;
        const ULONG mac[2] = {0x12345602, 0x9abc};
        EXPECT_EQ(Port11AllocatePort(adapter, type, mac, &port), NDIS_STATUS_SUCCESS);
        port->PortNumber = number;
        port->SlotIndex = adapter->NumberOfPorts;
        adapter->PortList[adapter->NumberOfPorts++] = port;
        return port;
    }

    // Puts a request at the end of the port's internal OID queue.
    static void append_request(MP_PORT *port, MP_PORT_OID_REQUEST *q)
    {
        MP_PORT_OID_REQUEST **tail = &port->OidQueue;
        while (*tail)
            tail = &(*tail)->Next;
        *tail = q;
    }

    char handle_ = 0;
    MP_ADAPTER *adapter = nullptr;
};
