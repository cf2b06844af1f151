// An adapter with the message-buffer pool, an OS block, and HIF wired to
// the simulated target through the pipe-boundary double. Helpers bring HTC
// and WMI up the way the bring-up does; teardown detaches the device and
// fails the test on anything the target found malformed.
#pragma once
#include <cstring>
#include <functional>
#include <thread>
#include <vector>
#include "htc/htc/htc.h"
#include "htc/htc/htc_wire.h"
#include "htc/htc/wmi.h"
#include "lmac/wyn_defer_call.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "sim/sim_htc_target.h"
#include "support/platform_fixture.h"
#include "support/zeroed.h"
#include "tests/htc/htc/htc_target_link.h"

class HtcTest : public PlatformTest {
protected:
    // The bring-up's service order after WMI.
    static constexpr USHORT kServiceOrder[8] = {WMI_BEACON_SVC,  WMI_CAB_SVC,     WMI_UAPSD_SVC,
                                                WMI_MGMT_SVC,    WMI_DATA_BE_SVC, WMI_DATA_BK_SVC,
                                                WMI_DATA_VI_SVC, WMI_DATA_VO_SVC};

    void SetUp() override
    {
        PlatformTest::SetUp();
        ad = zeroed<MP_ADAPTER>();
        osb = zeroed<wyn_hw_os_block>();
        hw_ = zeroed<wyn_hw_device>();
        hw_->os_block = osb;
        ad->HwDevice = hw_;
        ad->MiniportAdapterHandle = &ndis_handle_;
        osb->AdapterHandle = ad->MiniportAdapterHandle;
        osb->Adapter = ad;
        ASSERT_EQ(MpAllocWbufPool7(ad), STATUS_SUCCESS);
        HTCSetRxGate(1);
        target = sim_htc_create();
        link.attach(target, osb);
        self() = this;
        static const HTC_INIT_INFO upper{&HtcTest::upper_create, &HtcTest::upper_removed};
        // A driver load of its own: HTCInit keeps the first callbacks of a load.
        HTCUnload();
        HTCInit(&upper);
    }

    void TearDown() override
    {
        detach();
        // Its callbacks reach this fixture, which is going.
        HTCUnload();
        link.detach();
        sim_htc_destroy(target);
        if (expect_clean_target_) {
            for (auto &v : violations_seen_)
                ADD_FAILURE() << "target: " << v;
        }
        EXPECT_EQ(ad->MgmtWbufOutstanding, 0) << "message buffers not returned";
        MpFreeWbufPool7(ad);
        MpFreeWbufPool9(ad);
        self() = nullptr;
        ::operator delete(ad);
        ::operator delete(osb);
        ::operator delete(hw_);
        delete reg_;
        PlatformTest::TearDown();
    }

    static HtcTest *&self()
    {
        static HtcTest *t = nullptr;
        return t;
    }

    // HTC's upper callbacks, as the bring-up glue installs them.
    static int upper_create(wyn_hw_os_block *, HtcTarget *htc)
    {
        self()->htc = htc;
        return self()->create_result_;
    }
    static void upper_removed(wyn_hw_os_block *)
    {
        HtcTest *t = self();
        if (t->wmi) {
            wmi_detach(t->wmi);
            t->wmi = nullptr;
        }
        HTCDestroy(t->htc);
        t->htc = nullptr;
        t->removed_calls_++;
    }

    // HIFDeviceInserted and HTCCreate; the instance lands in htc.
    void create()
    {
        detached_ = false;
        ASSERT_EQ(HIFDeviceInserted(osb), 0);
        ASSERT_NE(htc, nullptr);
    }

    void detach()
    {
        if (!detached_) {
            for (auto &v : sim_htc_violations(target))
                violations_seen_.push_back(v);
            sim_htc_clear_logs(target);
            HIF_USBDeviceDetached(osb);
            detached_ = true;
        }
    }

    // Ready, WMI and the eight other services, then config pipe and setup
    // complete. Endpoints land in ep_of.
    void bring_up()
    {
        create();
        sim_htc_boot(target);
        ASSERT_EQ(HTCWaitForHtcRdy(htc), 0);
        wmi = wmi_attach(osb, ad, &HtcTest::on_event, nullptr);
        ASSERT_NE(wmi, nullptr);
        HTC_ENDPOINT_ID ep = -1;
        ASSERT_EQ(wmi_connect(htc, wmi, &ep), 0);
        wmi_ep = ep;
        for (USHORT svc : kServiceOrder)
            ASSERT_EQ(connect(svc, &ep_of[svc - WMI_CONTROL_SVC]), 0);
        HTCStart(htc);
        // The DPC that delivered the config-pipe answer may still hold its
        // buffer when the wait it woke returns.
        plat_dpc_drain();
    }

    int connect(USHORT svc, HTC_ENDPOINT_ID *ep)
    {
        HTC_SERVICE_CONNECT_REQ req{};
        req.ServiceID = svc;
        req.Context = this;
        req.Recv = &HtcTest::on_recv;
        req.TxComplete = svc == WMI_BEACON_SVC ? &HtcTest::on_txcomp : nullptr;
        return HTCConnectService(htc, &req, ep);
    }

    HTC_ENDPOINT_ID endpoint(USHORT svc) const { return ep_of[svc - WMI_CONTROL_SVC]; }

    // A frame of n payload bytes with room for the HTC header.
    wbuf *frame(ULONG n, UCHAR fill = 0xA5)
    {
        wbuf *b = MpAllocRxMsgWbuf(osb, n, 64, 0);
        if (!b)
            return nullptr;
        UCHAR *p = qfw_nbuf_put_tail(b, n);
        std::memset(p, fill, n);
        return b;
    }

    // Runs what the Common thread would: the deferred calls (the WMI event drain).
    void run_common() { MpCommonThreadRunDeferredCalls(osb, nullptr); }

    // Until n threads wait on the platform clock; false at a hang.
    static bool parked(int n = 1) { return plat_clock_wait_for_waiters(n); }

    // Runs fn on a thread of its own (a caller that blocks in a wait).
    std::thread in_background(std::function<void()> fn) { return std::thread(std::move(fn)); }

    void set_timeout_limit(USHORT limit)
    {
        if (!reg_) {
            reg_ = new MP_REG_INFO{};
            ad->RegInfo = reg_;
        }
        reg_->Group0[MP_REG0_WMI_TIMEOUT_LIMIT] = static_cast<UCHAR>(limit);
        reg_->Group0[MP_REG0_WMI_TIMEOUT_LIMIT + 1] = static_cast<UCHAR>(limit >> 8);
    }

    struct rx_record {
        HTC_ENDPOINT_ID ep;
        std::vector<UCHAR> bytes;
    };
    static void on_recv(PVOID ctx, wbuf *b, HTC_ENDPOINT_ID ep)
    {
        auto *t = static_cast<HtcTest *>(ctx);
        {
            std::lock_guard<std::mutex> g(t->rx_lock_);
            t->received.push_back(rx_record{ep, std::vector<UCHAR>(b->data, b->data + b->pkt_len)});
        }
        wbuf_free(b);
    }
    static void on_txcomp(PVOID ctx, wbuf *b, HTC_ENDPOINT_ID)
    {
        static_cast<HtcTest *>(ctx)->txcomp_calls_++;
        wbuf_free(b);
    }
    struct event_record {
        USHORT id;
        std::vector<UCHAR> data;
    };
    static void on_event(wyn_hw_os_block *, USHORT id, UCHAR *data, ULONG length)
    {
        self()->events.push_back(event_record{id, std::vector<UCHAR>(data, data + length)});
    }

    std::vector<rx_record> received_copy()
    {
        std::lock_guard<std::mutex> g(rx_lock_);
        return received;
    }

    bool printed(const std::string &needle) const
    {
        for (auto &line : dbg())
            if (line.find(needle) != std::string::npos)
                return true;
        return false;
    }

    MP_ADAPTER *ad = nullptr;
    wyn_hw_os_block *osb = nullptr;
    sim_htc_target *target = nullptr;
    htc_target_link link;
    HtcTarget *htc = nullptr;
    wmi_handle *wmi = nullptr;
    HTC_ENDPOINT_ID wmi_ep = -1;
    HTC_ENDPOINT_ID ep_of[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
    std::vector<rx_record> received;
    std::vector<event_record> events;
    int create_result_ = 0;
    int removed_calls_ = 0;
    std::atomic<int> txcomp_calls_{0};
    bool expect_clean_target_ = true;

private:
    int ndis_handle_ = 0;
    wyn_hw_device *hw_ = nullptr;
    bool detached_ = false;
    MP_REG_INFO *reg_ = nullptr;
    std::mutex rx_lock_;
    std::vector<std::string> violations_seen_;
};
