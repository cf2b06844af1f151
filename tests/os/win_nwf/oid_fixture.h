// An initialized adapter on the simulated device, talked to through the
// NDIS OID entry (ring, OID thread, permission check, completion).
#pragma once
#include <gtest/gtest.h>
#include <deque>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/port_main.h"
#include "support/platform_fixture.h"
#include "tools/wyn-sim/oid_adapter.h"

// A query answered in two steps: a buffer shortLength long gets
// shortStatus and shortNeeded with nothing written; one `length` long
// succeeds with `answer` (empty: only the status is checked).
struct query_row {
    const char *name;
    NDIS_OID oid;
    ULONG shortLength;
    NDIS_STATUS shortStatus;
    ULONG shortNeeded;
    ULONG length;
    std::vector<UCHAR> answer;
};

class OidAdapterTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        plat_ndis_set_version(0x6001E);
        // Downloads sleep, WMI and HTC wait for their answers, threads stop:
        // time jumps once nothing else can end a wait.
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        ASSERT_EQ(wyn_oid_adapter_up(&o_), NDIS_STATUS_SUCCESS);
        adapter = o_.adapter;
        ASSERT_NE(adapter, nullptr);
        port0 = adapter->PortList[0];
        ASSERT_NE(port0, nullptr);
    }

    void TearDown() override
    {
        for (auto &v : sim_usb_violations(o_.a.dev))
            ADD_FAILURE() << "usb: " << v;
        for (auto &v : sim_htc_violations(o_.a.target))
            ADD_FAILURE() << "target: " << v;
        wyn_oid_adapter_down(&o_);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u);
        PlatformTest::TearDown();
    }

    // A request whose record and buffer live as long as the test.
    NDIS_OID_REQUEST *make(NDIS_REQUEST_TYPE type, NDIS_OID oid, ULONG length, std::vector<UCHAR> in = {},
                           ULONG outputLength = 0, NDIS_PORT_NUMBER port = 0)
    {
        in.resize(length > outputLength ? length : outputLength, 0);
        buffers_.push_back(std::move(in));
        requests_.push_back(wyn_oid_request(type, oid, port, buffers_.back().empty() ? nullptr : buffers_.back().data(),
                                            length, outputLength));
        return &requests_.back();
    }

    wyn_oid_answer query(NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port = 0)
    {
        return wyn_oid_issue(adapter, make(NdisRequestQueryInformation, oid, length, {}, 0, port));
    }

    wyn_oid_answer set(NDIS_OID oid, std::vector<UCHAR> in, NDIS_PORT_NUMBER port = 0)
    {
        ULONG n = ULONG(in.size());
        return wyn_oid_issue(adapter, make(NdisRequestSetInformation, oid, n, std::move(in), 0, port));
    }

    wyn_oid_answer method(NDIS_OID oid, std::vector<UCHAR> in, ULONG inputLength, ULONG outputLength)
    {
        return wyn_oid_issue(adapter, make(NdisRequestMethod, oid, inputLength, std::move(in), outputLength));
    }

    void check_queries(const std::vector<query_row> &rows)
    {
        for (const query_row &r : rows) {
            SCOPED_TRACE(r.name);
            wyn_oid_answer s = query(r.oid, r.shortLength);
            EXPECT_EQ(s.status, r.shortStatus);
            EXPECT_EQ(s.needed, r.shortNeeded);
            EXPECT_EQ(s.done, 0u);
            wyn_oid_answer a = query(r.oid, r.length);
            EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
            if (!r.answer.empty()) {
                EXPECT_EQ(a.bytes, r.answer);
            }
        }
    }

    wyn_oid_adapter o_;
    MP_ADAPTER *adapter = nullptr;
    MP_PORT *port0 = nullptr;
    std::deque<std::vector<UCHAR>> buffers_;
    std::deque<NDIS_OID_REQUEST> requests_;
};

// A 32-bit value as it stands in a buffer.
inline std::vector<UCHAR> u32(ULONG v)
{
    return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)};
}

inline ULONG le32(const std::vector<UCHAR> &b, size_t at)
{
    return at + 4 <= b.size() ? b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<ULONG>(b[at + 3]) << 24 : ~0u;
}
