// An adapter with the send and receive roads built by their own
// initialisation, one soft-AP-type port (it may always send) and no
// threads: a test runs the TX thread's drain itself. Teardown frees the
// roads and fails the test on any stand-in misuse or live NDIS object.
#pragma once
#include <cstring>
#include <vector>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/nbl_source.h"
#include "umac/ieee80211_input.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control_nbl.h"
#include "support/platform_fixture.h"
#include "support/zeroed.h"

// A broadcast data frame from the distribution system, 40 bytes, its
// addresses and body otherwise `fill`.
inline std::vector<UCHAR> broadcast_data(UCHAR fill)
{
    std::vector<UCHAR> f(40, fill);
    f[0] = 0x08;
    f[1] = 0x02;
    for (int i = 4; i < 10; ++i)
        f[i] = 0xFF;
    return f;
}

class NdisRoadTest : public PlatformTest {
protected:
    static constexpr ULONG kDescs = 4;
    static constexpr ULONG kHeadroom = 64;

    void SetUp() override
    {
        PlatformTest::SetUp();
        ad = zeroed<MP_ADAPTER>();
        hw = zeroed<wyn_hw_device>();
        osb = zeroed<wyn_hw_os_block>();
        port = zeroed<MP_PORT>();
        ad->MiniportAdapterHandle = &ndis_handle_;
        osb->AdapterHandle = ad->MiniportAdapterHandle;
        osb->Adapter = ad;
        hw->os_block = osb;
        ad->HwDevice = hw;
        KeInitializeEvent(&osb->UsbTxThread.Event, SynchronizationEvent, FALSE);
        NdisInitializeEvent(&ad->SendActivityEvent);
        NdisInitializeEvent(&ad->IndicationEvent);
        ad->SendActivityCount = 1; // traffic runs
        ad->IndicationCount = 1;   // receiving enabled
        ad->WorkerActivityCount = 1;
        ad->DevicePowerState = 1;
        ad->NumTxDescriptors = kDescs;
        port->PortType = MP_PORT_TYPE_EXTAP;
        port->Adapter = ad;
        ad->PortList[0] = port;
        ad->NumberOfPorts = 1;
        ASSERT_EQ(MpInitializeSend(ad), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(MpInitializeReceive(ad), NDIS_STATUS_SUCCESS);
    }

    void TearDown() override
    {
        for (wbuf *b : rx_buffers_)
            MpReleaseRxBuffer(ad, b);
        MpFreeReceive(ad);
        MpFreeSend(ad);
        for (PNET_BUFFER_LIST nbl : sends_)
            test_nbl_source::free_send(nbl);
        source_.release();
        EXPECT_TRUE(plat_nbl_misuses().empty()) << plat_nbl_misuses().front();
        plat_nbl_counts live = plat_nbl_live();
        EXPECT_EQ(live.nbls + live.nbs + live.mdls + live.lookaside_records + live.sg_lists + live.sg_handles, 0);
        PlatformTest::TearDown();
        ::operator delete(ad);
        ::operator delete(hw);
        ::operator delete(osb);
        ::operator delete(port);
    }

    // An "NDIS" send of one NET_BUFFER over MDLs of the given sizes, data
    // starting `offset` bytes into the first; the bytes count up from fill.
    // The test owns it until teardown.
    PNET_BUFFER_LIST ndis_send(std::vector<ULONG> mdl_sizes, ULONG offset, ULONG length, PVOID cancelId = nullptr)
    {
        PNET_BUFFER_LIST nbl = source_.send(mdl_sizes, offset, length);
        NET_BUFFER_LIST_INFO(nbl, NetBufferListCancelId) = cancelId;
        sends_.push_back(nbl);
        return nbl;
    }
    PNET_BUFFER_LIST data_send(PVOID cancelId = nullptr) { return ndis_send({kHeadroom + 100}, kHeadroom, 100, cancelId); }

    static PNET_BUFFER_LIST chain(std::vector<PNET_BUFFER_LIST> v)
    {
        for (size_t i = 0; i < v.size(); ++i)
            v[i]->Next = i + 1 < v.size() ? v[i + 1] : nullptr;
        return v.empty() ? nullptr : v[0];
    }

    static ULONG list_length(LIST_ENTRY *head)
    {
        ULONG n = 0;
        for (LIST_ENTRY *e = head->Flink; e != head; e = e->Flink)
            ++n;
        return n;
    }
    std::vector<PNET_BUFFER_LIST> queued_nbls()
    {
        std::vector<PNET_BUFFER_LIST> v;
        for (LIST_ENTRY *e = ad->TxSendQueue.Head.Flink; e != &ad->TxSendQueue.Head; e = e->Flink)
            v.push_back(MP_CONTAINING_RECORD(e, MP_TX_DESC, Link)->Nbl);
        return v;
    }
    std::vector<PNET_BUFFER_LIST> waiting_nbls()
    {
        std::vector<PNET_BUFFER_LIST> v;
        for (PNET_BUFFER_LIST n = ad->SendWaitList.Head; n; n = n->Next)
            v.push_back(n);
        return v;
    }

    // A type-3 receive buffer (one free context with it) holding `bytes`.
    wbuf *rx_frame(const std::vector<UCHAR> &bytes)
    {
        wbuf *b = MpAllocRxBuffer(ad, 256);
        if (!b)
            return nullptr;
        rx_buffers_.push_back(b);
        wbuf_set_pktlen(b, static_cast<ULONG>(bytes.size()));
        std::memcpy(b->data, bytes.data(), bytes.size());
        return b;
    }

    MP_ADAPTER *ad = nullptr;
    wyn_hw_device *hw = nullptr;
    wyn_hw_os_block *osb = nullptr;
    MP_PORT *port = nullptr;

private:
    int ndis_handle_ = 0;
    test_nbl_source source_;
    std::vector<PNET_BUFFER_LIST> sends_;
    std::vector<wbuf *> rx_buffers_;
};
