// Generic timers: hardware timers of the adapter that fire at a TSF value
// and then every period microseconds. The hardware layer hands out the
// indexes, the firmware arms and disarms them (WMI 38) and reports expiries
// as a target event that reaches ops slot 216.
#pragma once
#include "os/win_nwf/include/osdep.h"
#include "platform/types.h"

struct wyn_softc;

typedef void (*wyn_gen_timer_fn)(PVOID arg);

struct wyn_gen_timer {
    wyn_gen_timer_fn trigger;  // the timer fired
    wyn_gen_timer_fn overflow; // the firmware reports its threshold overflow
    wyn_gen_timer_fn tsf_oor;  // TSF out of range (may be null)
    PVOID arg;
    LONG index;                // hardware timer index, 0-15
    ULONG mode;                // class obtained: 0 or 1 (second TSF)
    ULONG active;              // 1 while armed
    ULONG next;                // TSF of the next expiry, -1 when not armed
    ULONG period;              // microseconds, -1 when not armed

    // Under the table lock: callbacks of this timer now running, and a free
    // asked for by one of them (the record goes when the last returns).
    LONG refs;
    ULONG free_pending;
    KEVENT idle;               // signalled whenever a callback returns
};

constexpr int WYN_GEN_TIMER_SLOTS = 16;
constexpr ULONG WYN_GEN_TIMER_NONE = 0xFFFFFFFFu;
constexpr ULONG WYN_GEN_TIMER_PERIOD0 = 0x7FFFFFE; // what a period of 0 is sent as
constexpr ULONG WYN_INT_GENTIMER_BIT = 0x8000000;

// A callback running on some thread, linked into the table while it runs,
// so that a free can tell its own callback from another thread's.
struct wyn_gen_timer_call {
    wyn_gen_timer *timer;
    PKTHREAD thread;
    wyn_gen_timer_call *next;
};

struct wyn_gen_timer_table {
    wyn_gen_timer *timers[WYN_GEN_TIMER_SLOTS]; // indexed by hardware index, null = free
    ULONG armed;                                // one bit per index
    os_sync_object table_lock;                  // the slots (before hw_lock)
    os_sync_object hw_lock;                     // the hardware and WMI sequence
    ULONG last_tsf;                             // TSF of the last dispatch
    wyn_gen_timer_call *calls;                  // under table_lock
    ULONG ready;                                // initialised
};

// Ops slots 238-241 and 216. Class 2 asks for class 1, else class 0.
wyn_gen_timer *wyn_gen_timer_alloc_op(wyn_softc *sc, ULONG mode, wyn_gen_timer_fn trigger, wyn_gen_timer_fn overflow,
                                      wyn_gen_timer_fn tsf_oor, PVOID arg);
void wyn_gen_timer_free_op(wyn_softc *sc, wyn_gen_timer *timer);
void wyn_gen_timer_start_op(wyn_softc *sc, wyn_gen_timer *timer, ULONG next, ULONG period);
void wyn_gen_timer_stop_op(wyn_softc *sc, wyn_gen_timer *timer);
void wyn_gen_timer_isr_op(wyn_softc *sc, ULONG trigger, ULONG overflow, ULONG tsf);

// One timer of exactly this class (0 or 1), or null.
wyn_gen_timer *wyn_gen_timer_alloc2(wyn_softc *sc, ULONG mode, wyn_gen_timer_fn trigger, wyn_gen_timer_fn overflow,
                                    wyn_gen_timer_fn tsf_oor, PVOID arg);
// Frees a timer: at once, or, when one of its own callbacks asks, as that
// callback returns; a free from elsewhere waits for its running callbacks.
void wyn_gen_timer_free(wyn_softc *sc, wyn_gen_timer *timer);
void wyn_gen_timer_start(wyn_softc *sc, wyn_gen_timer *timer, ULONG next, ULONG period);
void wyn_gen_timer_stop(wyn_softc *sc, wyn_gen_timer *timer);
// Runs the overflow callbacks, then the trigger callbacks, lowest index first.
void wyn_gen_timer_isr(wyn_softc *sc, ULONG trigger, ULONG overflow, ULONG tsf);
void wyn_gen_timer_tsfoor_isr(wyn_softc *sc);
// Re-arms every active timer after a chip reset.
void wyn_gen_timer_post_reset(wyn_softc *sc);
// The TSF the timer runs on; false when it could not be read (the caller
// then arms nothing from it).
bool wyn_gen_timer_gettsf(wyn_softc *sc, wyn_gen_timer *timer, ULONG *tsf);
void wyn_gen_timer_table_init(wyn_softc *sc);
// Frees every timer still allocated.
void wyn_gen_timer_table_free(wyn_softc *sc);
// The index of the single bit set in m (de Bruijn multiplication).
ULONG wyn_gen_timer_bit_index(ULONG m);
