// Selective suspend: the NDIS idle notification and the driver's own
// suspend, asked of the bus through two named callback objects, with the
// FwImageDownload thread reloading the firmware on resume.
#pragma once
#include "os/win_nwf/Mp_main.h"
#include "platform/ndis_power.h"

// Suspend states.
enum : LONG { MP_SS_RESUME_REQUESTED = 0, MP_SS_SUSPEND_REQUESTED = 1, MP_SS_IDLE = 2 };

// Selective suspend's state, allocated by MpUsbSsInit and freed by
// MpUsbSsCleanup once the thread and the callback have ended.
struct MP_USB_SS {
    NDIS_HANDLE Timer;
    volatile LONG TimerArmed;
    volatile LONG ScanIdle;
    volatile LONG SuspendState;
    KEVENT ResumedEvent;
    // Signalled while no resume is asked for or under way: reset when the
    // bus asks for one, set again when the FwImageDownload thread is done
    // with it.
    KEVENT ResumeIdleEvent;
    // The FwImageDownload thread.
    UCHAR ThreadRun;
    PKTHREAD Thread;
    KEVENT ResumeEvent;
    KEVENT SuspendRequestEvent;
    PCALLBACK_OBJECT CallbackObject;
    PVOID CallbackRegistration;
};

NDIS_STATUS MpUsbSsInit(MP_ADAPTER *adapter);
void MpUsbSsCleanup(MP_ADAPTER *adapter);
BOOLEAN MpUsbRegisterSsCallback(MP_ADAPTER *adapter);
void MpUsbUnregisterSsCallback(MP_ADAPTER *adapter);
BOOLEAN MpUsbNotifyBusCallback(MP_ADAPTER *adapter, ULONG value);
void MpUsbSsCallback(PVOID context, PVOID argument1, PVOID argument2);
void MpUsbSsScanNotify(MP_ADAPTER *adapter, ULONG status);
// Waits for the resume to end, however long; a wait past
// MP_SS_RESUME_REPORT_MS is reported under who's name.
constexpr ULONG MP_SS_RESUME_REPORT_MS = 2000;
void MpUsbSsWaitResumed(MP_ADAPTER *adapter, const char *who);
// Waits for a resume the bus has asked for to be over (at once when there
// is none), reported as above: the resume restores the device itself.
void MpUsbSsWaitResumeIdle(MP_ADAPTER *adapter, const char *who);
void Usb_Ss_Prepare(MP_ADAPTER *adapter);
void Usb_Ss_SelectiveSuspendTimer(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2,
                                  PVOID systemSpecific3);
// Creation and stop of the FwImageDownload thread (Mp_Threads.cpp).
NTSTATUS MpCreateFwImageDownloadThread(MP_ADAPTER *adapter);
NTSTATUS MpStopFwImageDownloadThread(MP_ADAPTER *adapter);
void MpFwImageDownloadThread(PVOID context);
// The idle request's bus callback and completion.
void MpUsbIdleCallback(PVOID context);
NTSTATUS MpUsbIdleComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
// The device is in the driver's suspend.
inline BOOLEAN MpUsbSsSuspended(MP_ADAPTER *adapter)
{
    return adapter->Ss && InterlockedOr(reinterpret_cast<volatile LONG *>(&adapter->SsSuspended), 0) != 0;
}
