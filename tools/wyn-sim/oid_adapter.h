// An adapter brought up through MPInitialize on the simulated device, for
// talking to it with OID requests (the runner's OID script, the OID tests
// and the OID fuzz target), and one request's round trip through the
// NDIS entry: the answer at once, or the completion the OID thread makes.
//
//   wyn_oid_adapter o;
//   if (wyn_oid_adapter_up(&o) == NDIS_STATUS_SUCCESS) { ... o.adapter ... }
//   wyn_oid_adapter_down(&o);   // always
#pragma once
#include <cstring>
#include <vector>
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "platform/control.h"
#include "platform/control_ndis_records.h"
#include "platform/nwifi_session.h"
#include "sim/sim_chip.h"
#include "sim/sim_eeprom_gen.h"
#include "tools/wyn-sim/sim_adapter.h"

struct wyn_oid_adapter {
    wyn_sim_adapter a;
    sim_chip *chip = nullptr;
    MP_ADAPTER *adapter = nullptr;
    bool own_driver = false; // the WDF driver was created here
};

// Initialize on a fresh simulated device. With create_driver the WDF
// driver is made first (callers that ran DriverEntry pass false).
inline NDIS_STATUS wyn_oid_adapter_up(wyn_oid_adapter *o, bool create_driver = true)
{
    static char handleTag;
    static DRIVER_OBJECT driver;
    static WCHAR text[4] = u"wyn";
    static UNICODE_STRING path{6, 8, text};
    if (create_driver) {
        if (MpWdfDriverCreate(&driver, &path) != STATUS_SUCCESS)
            return NDIS_STATUS_FAILURE;
        o->own_driver = true;
        HifDeviceOps ops{HTCCreate, HTCTargetRemovedHandler};
        HIFRegisterCallbacks(&ops);
    }
    wyn_sim_adapter_create_device(&o->a);
    o->chip = wyn_sim_adapter_chip_behind(&o->a);
    wyn_sim_adapter_prepare(&o->a, 0x0108);
    sim_usb_plug(o->a.dev);
    NDIS_STATUS s = MPInitialize(&handleTag, nullptr, nullptr);
    plat_usb_drain();
    if (s == NDIS_STATUS_SUCCESS)
        o->adapter = wyn_sim_adapter_context();
    return s;
}

inline void wyn_oid_adapter_down(wyn_oid_adapter *o)
{
    if (o->adapter) {
        MPHalt(o->adapter, NdisHaltDeviceDisabled);
        plat_usb_drain();
        o->adapter = nullptr;
    }
    if (o->a.target)
        sim_htc_set_reg_hook(o->a.target, nullptr, nullptr);
    wyn_sim_adapter_down(&o->a);
    if (o->chip)
        sim_chip_destroy(o->chip);
    o->chip = nullptr;
    plat_usb_drain();
    if (o->own_driver)
        WdfDriverMiniportUnload(MpGetWdfDriver());
    o->own_driver = false;
}

// One request and its answer.
struct wyn_oid_answer {
    NDIS_STATUS entry = 0;  // what the entry point returned
    NDIS_STATUS status = 0; // the final status (the completion's when it pended)
    bool completed = false; // completed through NdisMOidRequestComplete
    ULONG done = 0;         // bytes written (query, method) or read (set)
    ULONG needed = 0;
    std::vector<UCHAR> bytes; // the buffer afterwards, bytes written of it
};

inline NDIS_OID_REQUEST wyn_oid_request(NDIS_REQUEST_TYPE type, NDIS_OID oid, NDIS_PORT_NUMBER port, PVOID buffer,
                                        ULONG length, ULONG outputLength = 0)
{
    return nwifi_oid_request(type, oid, port, buffer, length, outputLength);
}

// Sends r through MPOidRequest and, when it pends, waits for the OID
// thread's completion (platform_ms of platform time, or a hang, end the
// wait; the answer then says not completed).
inline wyn_oid_answer wyn_oid_issue(MP_ADAPTER *adapter, NDIS_OID_REQUEST *r, int platform_ms = 120000)
{
    wyn_oid_answer a;
    size_t from = plat_oid_completion_count();
    a.entry = MPOidRequest(adapter, r);
    a.status = a.entry;
    if (a.entry == NDIS_STATUS_PENDING) {
        plat_oid_completion c{};
        if (!plat_oid_wait_completion(r, from, &c, platform_ms))
            return a;
        a.completed = true;
        a.status = c.status;
    }
    const UCHAR *buffer;
    switch (r->RequestType) {
    case NdisRequestSetInformation:
        a.done = r->DATA.SET_INFORMATION.BytesRead;
        a.needed = r->DATA.SET_INFORMATION.BytesNeeded;
        return a;
    case NdisRequestMethod:
        a.done = r->DATA.METHOD_INFORMATION.BytesWritten;
        a.needed = r->DATA.METHOD_INFORMATION.BytesNeeded;
        buffer = static_cast<const UCHAR *>(r->DATA.METHOD_INFORMATION.InformationBuffer);
        if (buffer && a.done <= r->DATA.METHOD_INFORMATION.OutputBufferLength)
            a.bytes.assign(buffer, buffer + a.done);
        return a;
    default:
        a.done = r->DATA.QUERY_INFORMATION.BytesWritten;
        a.needed = r->DATA.QUERY_INFORMATION.BytesNeeded;
        buffer = static_cast<const UCHAR *>(r->DATA.QUERY_INFORMATION.InformationBuffer);
        if (buffer && a.done <= r->DATA.QUERY_INFORMATION.InformationBufferLength)
            a.bytes.assign(buffer, buffer + a.done);
        return a;
    }
}
