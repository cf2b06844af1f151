// The bridge from the NDIS layer to the MAC layers.
#pragma once
#include "os/win_nwf/include/os_timer.h"
#include "platform/ndis.h"
#include "umac/ieee80211_var.h"

struct MP_ADAPTER;
struct wyn_softc;

// A worker thread's record in the OS binding block.
struct wyn_os_thread_rec {
    KEVENT Event;          // wake event (synchronization event)
    UCHAR Run;             // run flag
    NDIS_SPIN_LOCK Lock;   // taken by the thread's users
    PKTHREAD Thread;       // referenced thread object
};
struct wyn_os_heartbeat_rec {
    PKTHREAD Thread;
    UCHAR Run;
};

// OS state word: with both bits set the device is started and OS timers
// run their callbacks.
constexpr ULONG WYN_OS_STATE_STARTED = 0x3;

// The OS handle that every lower layer receives at attach time.
struct wyn_hw_os_block {
    NDIS_HANDLE AdapterHandle; // first word: the OS layer's allocations use it
    MP_ADAPTER *Adapter;

    // Worker threads.
    wyn_os_thread_rec OidThread;
    wyn_os_thread_rec CommonThread;
    wyn_os_heartbeat_rec HeartBeatThread;
    wyn_os_thread_rec UsbTxThread;

    // The Common thread's expired-timer queue.
    KSPIN_LOCK TimerLock;
    KIRQL TimerIrql;
    os_timer_t *TimerHead;
    os_timer_t *TimerTail;
    os_timer_t TimerSnapshot;     // leading fields of the timer being run
    // The timer whose callback is running, and on which thread, so that a
    // cancel from elsewhere can wait for it to end before its memory goes.
    os_timer_t *TimerRunning;
    PKTHREAD TimerRunThread;
    KEVENT TimerRunDone;          // notification; signalled while none runs

    UCHAR TimersAccepted;         // the Common thread exists
    ULONG OsState;                // WYN_OS_STATE_STARTED once started

    // The deferred-call list.
    KSPIN_LOCK DeferLock;
    UCHAR DeferListChanged;
    KIRQL DeferIrql;
    os_defer_call_t *DeferHead;
    os_defer_call_t DeferSnapshot; // the node being run
};

// One per adapter; the upper-MAC device is its head, the glue part follows.
struct wyn_hw_device {
    ieee80211com ic;
    wyn_softc *sc_dev;          // lower-MAC device handle
    wyn_hw_os_block *os_block;
    LONG started;               // 1 while the glue has opened the lower MAC
    LONG wow_sleep;             // 1 while asleep with wake-on-WLAN armed
    LONG rfkill_event;          // radio-switch event for the HeartBeat thread
};

void wyn_hw_stop(wyn_hw_device *dev, UCHAR wake);
void wyn_hw_stop_no_wake(wyn_hw_device *dev);
NDIS_STATUS wyn_hw_set_pm_parameters(wyn_hw_device *dev, const NDIS_PM_PARAMETERS *pm);
