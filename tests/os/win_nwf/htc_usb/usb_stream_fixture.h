// The USB streams on the simulated adapter: the transport of
// usb_device_fixture.h, the USB frame pools behind the buffer types the
// streams use, a bridge OS block, a HIF handle whose HTC side records every
// frame and message handed up, and the device's stream model.
#pragma once
#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>
#include "htc/htc/hif.h"
#include "os/win_nwf/htc_usb/Mp_UsbRxStream.h"
#include "os/win_nwf/htc_usb/Mp_UsbTxStream.h"
#include "os/win_nwf/htc_usb/usb_device_fixture.h"
#include "os/win_nwf/htc_usb/usb_stream_env.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control_nbl.h"
#include "sim/sim_usb_stream.h"

struct received {
    UCHAR pipe;
    ULONG type;
    ULONG headroom; // data - start of the buffer
    std::vector<UCHAR> data;
};

class UsbStreamTest : public UsbDeviceTest {
protected:
    void SetUp() override
    {
        UsbDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        hw = ad->HwDevice;
        make_receive();
        ASSERT_EQ(MpAllocWbufPool7(ad), STATUS_SUCCESS);
        ASSERT_EQ(MpAllocWbufPool8(ad), STATUS_SUCCESS);
        ASSERT_EQ(MpAllocWbufPool9(ad), STATUS_SUCCESS);
        stream = sim_usb_stream_create(dev_);
    }

    void TearDown() override
    {
        if (started_)
            down();
        settle();
        if (stream) {
            EXPECT_TRUE(sim_usb_stream_violations(stream).empty()) << sim_usb_stream_violations(stream).front();
            sim_usb_stream_destroy(stream);
        }
        if (hw) {
            // Every buffer the streams took went back.
            EXPECT_EQ(free_count(ad->WbufPool7), ad->WbufPool7.Count);
            EXPECT_EQ(free_count(ad->WbufPool8), ad->WbufPool8.Count);
            EXPECT_EQ(free_count(ad->WbufPool9), ad->WbufPool9.Count);
            MpFreeWbufPool7(ad);
            MpFreeWbufPool8(ad);
            MpFreeWbufPool9(ad);
            free_receive();
        }
        UsbDeviceTest::TearDown();
    }

    // The transport up with its reads out, the transmit pipe taken (unless
    // the test leaves that to the first send), and HIF's callbacks in place.
    void start(bool takeTxPipe = true)
    {
        up();
        started_ = true;
        if (takeTxPipe) {
            ASSERT_EQ(InitTxPipe(ad, MP_USB_PIPE_TX), STATUS_SUCCESS);
        }
        HIF_CALLBACKS cb{this, on_rx, on_tx_done};
        HIFPostInit(hif, this, &cb);
    }

    // Halt's part: requests cancelled and freed.
    void stop()
    {
        down();
        started_ = false;
    }

    // A frame buffer (type 9) holding len bytes of a pattern.
    wbuf *frame(ULONG len, UCHAR seed)
    {
        wbuf *b = wbuf_alloc(ad, osb, WBUF_COPY, len);
        if (b)
            for (ULONG i = 0; i < len; ++i)
                b->data[i] = static_cast<UCHAR>(seed + i * 7);
        return b;
    }
    static std::vector<UCHAR> pattern(ULONG len, UCHAR seed)
    {
        std::vector<UCHAR> v(len);
        for (ULONG i = 0; i < len; ++i)
            v[i] = static_cast<UCHAR>(seed + i * 7);
        return v;
    }

    std::vector<received> got()
    {
        std::lock_guard<std::mutex> g(rx_lock_);
        return rx_;
    }
    std::vector<received> got(UCHAR pipe)
    {
        std::vector<received> out;
        for (received &r : got())
            if (r.pipe == pipe)
                out.push_back(r);
        return out;
    }

    static ULONG free_count(MP_USB_WBUF_POOL &pool) { return usb_stream_env_free_count(pool); }

    std::vector<std::vector<UCHAR>> tx_transfers()
    {
        std::vector<std::vector<UCHAR>> out;
        for (const sim_usb_out_record &r : sim_usb_out_log(dev_, SIM_USB_EP_TX))
            if (NT_SUCCESS(r.status))
                out.push_back(r.data);
        return out;
    }

    wyn_hw_device *hw = nullptr;
    sim_usb_stream *stream = nullptr;

    // Frames handed back up through HIF's transmit completion, in order.
    struct handed_up {
        ULONG status;
        std::vector<UCHAR> data;
    };
    std::vector<handed_up> done_frames()
    {
        std::lock_guard<std::mutex> g(rx_lock_);
        return done_;
    }
    // Runs in the completion of each frame handed up, before it is freed.
    std::function<void(wbuf *)> on_done;

private:
    static int on_rx(PVOID context, wbuf *b, UCHAR pipe)
    {
        auto *self = static_cast<UsbStreamTest *>(context);
        received r{pipe, b->type, static_cast<ULONG>(b->data - b->base),
                   std::vector<UCHAR>(b->data, b->data + b->pkt_len)};
        {
            std::lock_guard<std::mutex> g(self->rx_lock_);
            self->rx_.push_back(std::move(r));
        }
        wbuf_free(b);
        return 0;
    }
    static void on_tx_done(PVOID context, wbuf *b)
    {
        auto *self = static_cast<UsbStreamTest *>(context);
        {
            std::lock_guard<std::mutex> g(self->rx_lock_);
            self->done_.push_back({b->status, std::vector<UCHAR>(b->data, b->data + b->pkt_len)});
        }
        if (self->on_done)
            self->on_done(b);
        wbuf_free(b);
    }

    void make_receive() { usb_stream_env_make_receive(ad); }
    void free_receive() { usb_stream_env_free_receive(ad); }

    bool started_ = false;
    std::mutex rx_lock_;
    std::vector<received> rx_;
    std::vector<handed_up> done_;
};
