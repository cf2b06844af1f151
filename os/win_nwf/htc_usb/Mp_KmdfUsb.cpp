/*
 * Creates the framework driver object for a miniport, repeating a failed creation. Callers see
 * STATUS_UNSUCCESSFUL for any failure, because the framework's own status is replaced.
 */
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/include/osdep.h"

NTSTATUS MpWdfDriverCreate(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    WDF_DRIVER_CONFIG config;
    // A miniport has no device-add callback and keeps NDIS's dispatch table.
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    config.DriverInitFlags |= WdfDriverInitNoDispatchOverride;
    NTSTATUS status = WdfDriverCreate(driverObject, registryPath, nullptr, &config, nullptr);
    if (!NT_SUCCESS(status)) {
        wyn_dprintf("WdfDriverCreate failed\n");
        return STATUS_UNSUCCESSFUL;
    }
    wyn_dprintf("WdfDriverCreate OK...\n");
    return status;
}

NTSTATUS MpWdfDriverCreateRetry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (int i = 0; i < 10; ++i) {
        // The first attempt runs at once, so ten failures cost nine one-second sleeps. NdisMSleep
        // needs PASSIVE_LEVEL.
        if (i)
            NdisMSleep(1000000);
        status = MpWdfDriverCreate(driverObject, registryPath);
        if (NT_SUCCESS(status))
            break;
    }
    return status;
}
