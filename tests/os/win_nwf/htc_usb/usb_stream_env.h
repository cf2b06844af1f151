// An adapter with just what the USB stream parsers need, without a USB
// device: the buffer pools behind types 7 and 8 (with the receive
// resources type 8 brings), a bridge OS block, and the carry-over lock.
// Plain code, for the fuzz targets and benchmarks as much as for tests.
#pragma once
#include <cstring>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/htc_usb/Mp_UsbRxStream.h"
#include "os/win_nwf/wyn/wyn_hw.h"

// What the type-8 pool needs: receive contexts and the NDIS pools.
inline void usb_stream_env_make_receive(MP_ADAPTER *ad) { MpInitializeReceive(ad); }

inline void usb_stream_env_free_receive(MP_ADAPTER *ad) { MpFreeReceive(ad); }

inline ULONG usb_stream_env_free_count(MP_USB_WBUF_POOL &pool)
{
    ULONG n = 0;
    NdisAcquireSpinLock(&pool.Lock);
    for (SINGLE_LIST_ENTRY *e = pool.FreeList.Next; e; e = e->Next)
        ++n;
    NdisReleaseSpinLock(&pool.Lock);
    return n;
}

struct usb_stream_env {
    MP_ADAPTER *ad = nullptr;
    wyn_hw_device *hw = nullptr;
    wyn_hw_os_block *osb = nullptr;
    int handle = 0;
};

template <typename T> T *usb_stream_env_zeroed()
{
    void *p = ::operator new(sizeof(T));
    std::memset(p, 0, sizeof(T));
    return static_cast<T *>(p);
}

inline void usb_stream_env_close(usb_stream_env *e)
{
    if (!e->ad)
        return;
    MpUsbRxStreamReset(e->ad);
    if (e->ad->UsbContext.UsbRxCarryLock)
        WdfObjectDelete(e->ad->UsbContext.UsbRxCarryLock);
    MpFreeWbufPool7(e->ad);
    MpFreeWbufPool8(e->ad);
    usb_stream_env_free_receive(e->ad);
    ::operator delete(e->ad);
    ::operator delete(e->hw);
    ::operator delete(e->osb);
    e->ad = nullptr;
}

inline bool usb_stream_env_open(usb_stream_env *e)
{
    e->ad = usb_stream_env_zeroed<MP_ADAPTER>();
    e->hw = usb_stream_env_zeroed<wyn_hw_device>();
    e->osb = usb_stream_env_zeroed<wyn_hw_os_block>();
    e->ad->MiniportAdapterHandle = &e->handle;
    e->osb->AdapterHandle = e->ad->MiniportAdapterHandle;
    e->osb->Adapter = e->ad;
    e->hw->os_block = e->osb;
    e->ad->HwDevice = e->hw;
    usb_stream_env_make_receive(e->ad);
    if (!NT_SUCCESS(MpAllocWbufPool7(e->ad)) || !NT_SUCCESS(MpAllocWbufPool8(e->ad)) ||
        !NT_SUCCESS(WdfSpinLockCreate(nullptr, &e->ad->UsbContext.UsbRxCarryLock))) {
        usb_stream_env_close(e);
        return false;
    }
    return true;
}

// For the fuzz targets: under libFuzzer the adapter is built once and
// reused; an ordinary run (the corpus replay) builds and frees one per input.
inline usb_stream_env *usb_stream_env_fuzz_open(usb_stream_env *local)
{
#ifdef WYN_LIBFUZZER
    static usb_stream_env shared;
    static bool ready = usb_stream_env_open(&shared);
    (void)local;
    return ready ? &shared : nullptr;
#else
    return usb_stream_env_open(local) ? local : nullptr;
#endif
}

inline void usb_stream_env_fuzz_close(usb_stream_env *env)
{
#ifdef WYN_LIBFUZZER
    (void)env;
#else
    usb_stream_env_close(env);
#endif
}
