// A lower-MAC device record without a chip, for the HTC host side's frame
// roads: the adapter's copy-buffer pool for frames, the receive records,
// and recording upper-MAC callbacks. Every frame the test makes comes from
// the pool, and the pool must be whole again at the end: a frame lost or
// freed twice fails the test.
#pragma once
#include <cstring>
#include <vector>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "support/platform_fixture.h"

// Sets up an adapter, its device block and frame pool, then a zeroed softc with receive records,
// so that tests can call the receive code directly. Frames made by frame() go in through that code
// and come back through two callbacks, which copy the bytes and status into vectors and free the
// wbuf. TearDown drains parked frames before it counts the pool's free list, and only then
// releases the pool and the device.
class HtcHostTest : public PlatformTest {
protected:
    struct upcall {
        std::vector<UCHAR> bytes;
        wyn_rx_status rs;
        ULONG keyix;
    };

    void SetUp() override
    {
        PlatformTest::SetUp();
        ad = new MP_ADAPTER();
        ad->MiniportAdapterHandle = &handle_;
        ASSERT_EQ(wyn_hw_alloc_device(ad->MiniportAdapterHandle, &ad->HwDevice, ad), STATUS_SUCCESS);
        osb = ad->HwDevice->os_block;
        ASSERT_EQ(MpAllocWbufPool9(ad), STATUS_SUCCESS);
        // Raw zeroed memory with no constructor run, which is why TearDown releases it with the
        // matching ::operator delete.
        sc = static_cast<wyn_softc *>(::operator new(sizeof(wyn_softc)));
        std::memset(static_cast<void *>(sc), 0, sizeof *sc);
        sc->sc_osdev = osb;
        sc->sc_ieee = this;
        cb_ = wyn_dev_callbacks{};
        cb_.rx_indicate = &HtcHostTest::on_indicate;
        cb_.rx_node_input = &HtcHostTest::on_node_input;
        sc->sc_ieee_ops = &cb_;
        KeInitializeSpinLock(&sc->sc_uapsd_lock);
        ASSERT_EQ(wyn_rx_init(sc, WYN_RX_ENTRIES), 0);
        self() = this;
    }

    void TearDown() override
    {
        wyn_htc_rx_drain(sc);
        EXPECT_EQ(pool_free(), MP_WBUF_POOL9_COUNT) << "a frame was lost or freed twice";
        ::operator delete(sc);
        MpFreeWbufPool9(ad);
        wyn_hw_free_device(ad->HwDevice);
        delete ad;
        self() = nullptr;
        PlatformTest::TearDown();
    }

    // on_node_input ignores its PVOID argument and finds the running test here; on_indicate
    // instead casts the sc_ieee pointer stored in SetUp.
    static HtcHostTest *&self()
    {
        static HtcHostTest *t = nullptr;
        return t;
    }

    ULONG pool_free()
    {
        ULONG n = 0;
        // The bound ends the walk if a double free has made the list circular; the count then
        // comes to 2 * MP_WBUF_POOL9_COUNT + 1 and fails the comparison in TearDown.
        for (SINGLE_LIST_ENTRY *e = ad->WbufPool9.FreeList.Next; e && n <= 2 * MP_WBUF_POOL9_COUNT; e = e->Next)
            ++n;
        return n;
    }

    wbuf *frame(const std::vector<UCHAR> &bytes)
    {
        wbuf *b = wbuf_alloc(ad, osb, WBUF_COPY, static_cast<ULONG>(bytes.size()));
        if (b && !bytes.empty())
            std::memcpy(b->data, bytes.data(), bytes.size());
        return b;
    }

    static int on_indicate(PVOID upper, wbuf *f, const wyn_rx_status *rs, ULONG keyix)
    {
        auto *t = static_cast<HtcHostTest *>(upper);
        t->indicated.push_back(upcall{std::vector<UCHAR>(f->data, f->data + f->pkt_len), *rs, keyix});
        wbuf_free(f);
        return 0;
    }
    static int on_node_input(PVOID, wbuf *f, const wyn_rx_status *rs)
    {
        HtcHostTest *t = self();
        // This callback carries no key index, so 0 is recorded in its place.
        t->node_input.push_back(upcall{std::vector<UCHAR>(f->data, f->data + f->pkt_len), *rs, 0});
        wbuf_free(f);
        return 0;
    }

    MP_ADAPTER *ad = nullptr;
    wyn_hw_os_block *osb = nullptr;
    wyn_softc *sc = nullptr;
    std::vector<upcall> indicated;
    std::vector<upcall> node_input;

private:
    wyn_dev_callbacks cb_{};
    int handle_ = 0;
};
