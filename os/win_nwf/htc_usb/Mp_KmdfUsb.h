// The KMDF USB transport.
#pragma once
#include "platform/kmdf.h"
#include "platform/ndis.h"

NTSTATUS MpWdfDriverCreate(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
// Tries up to 10 times, 1 second apart; returns the last status.
NTSTATUS MpWdfDriverCreateRetry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// Selective suspend.
NDIS_STATUS MpUsbIdleNotification(NDIS_HANDLE adapterContext, BOOLEAN forceIdle);
void MpUsbCancelIdleNotification(NDIS_HANDLE adapterContext);
