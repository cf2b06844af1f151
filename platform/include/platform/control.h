// What tests and the runner use to drive and inspect the platform stand-in.
// The driver never includes this header.
#pragma once
#include <string>
#include <vector>
#include "platform/kmdf.h"
#include "platform/ndis.h"

// Resets every recorded fact and knob (not the clock mode).
void plat_reset();
// Stops and joins the stand-in's own threads (USB bus, work-item workers,
// DPC, clock) once they have finished the work queued to them, and joins the
// system threads that have ended. Call when nothing runs any more; a later
// use of the stand-in starts the threads again. A process that started any
// of them also does this when it exits.
void plat_shutdown();
// Service threads now running.
int plat_service_threads();
// Each area of the stand-in registers what plat_reset must clear (call from a
// static initialiser of the area's own unit).
void plat_on_reset(void (*fn)());

// ---- Clock ---------------------------------------------------------------------------------
// Real mode follows the host's monotonic clock. Virtual mode moves only when
// advanced: by a test, by a stall, or (with auto-advance) by a timed wait that
// nothing else can satisfy, which then jumps the clock to its deadline.
void plat_clock_use_virtual(bool on);
bool plat_clock_is_virtual();
void plat_clock_set_auto_advance(bool on);
// With auto-advance: time jumps only once the USB bus and the DPC queue are
// idle, so that an answer the simulated adapter is already producing always
// arrives before a wait for it can run out.
void plat_clock_set_advance_when_idle(bool on);
// Advances virtual time, runs the DPCs of every timer that fell due, and
// returns when they have run.
void plat_clock_advance_us(ULONGLONG microseconds);
inline void plat_clock_advance_ms(ULONGLONG ms) { plat_clock_advance_us(ms * 1000); }
ULONGLONG plat_clock_now_us();
// Number of threads now blocked in a timed wait (so a test knows when to advance).
int plat_clock_timed_waiters();
// Blocks (in real time) until at least n threads sit in timed waits.
bool plat_clock_wait_for_waiters(int n, int real_ms_limit = 5000);
// Blocks (in real time) until every queued DPC has run.
void plat_dpc_drain();

// ---- Failure injection -------------------------------------------------------------------------
// The nth call from now (1 = the next one) of the named point fails, and the
// count-1 calls after it. Points: "mem" (every pool allocation), "workitem",
// "wdf_driver", "thread", and those the later stand-in areas add.
void plat_fail_at(const char *point, int nth, int count = 1);
void plat_fail_clear();
bool plat_fail_check(const char *point); // used by the stand-in itself

// ---- Memory accounting ---------------------------------------------------------------------------
size_t plat_mem_outstanding();
size_t plat_mem_outstanding_tag(ULONG tag);
size_t plat_mem_allocations(); // successful allocations since reset
// Every pool allocation larger than bytes fails until the limit is lifted
// (0) or the stand-in is reset.
void plat_mem_fail_above(size_t bytes);
// Called with every block just before the pool takes it back (null: none).
void plat_mem_on_free(void (*observer)(const void *block, size_t size));

// ---- IRQL discipline ----------------------------------------------------------------------------
// Blocking waits above PASSIVE_LEVEL are counted, not performed.
int plat_irql_violations();

// ---- Spin locks -------------------------------------------------------------------------------
// The next release of lock runs fn(context) once, on the releasing thread
// just after the lock is free: a test acts at a chosen point between two
// steps of the code under test. A null fn clears the hook.
void plat_spinlock_on_release(const KSPIN_LOCK *lock, void (*fn)(void *), void *context);

// ---- Debugger output ----------------------------------------------------------------------------
struct plat_dbg_line {
    bool ex;        // DbgPrintEx
    ULONG component;
    ULONG level;
    std::string text;
};
std::vector<plat_dbg_line> plat_dbg_lines();
std::vector<std::string> plat_dbg_texts();
void plat_dbg_clear();
void plat_dbg_echo(bool on); // also write every line to stderr
// Blocks (in real time) until a line containing text has been printed since
// the last clear; false when real_ms_limit passes first.
bool plat_dbg_wait_for(const std::string &text, int real_ms_limit = 5000);

// ---- NDIS ------------------------------------------------------------------------------------------
void plat_ndis_set_version(UINT version);
// The next registration returns status; writeHandle says whether it still
// hands out a driver handle first.
void plat_ndis_fail_register(NDIS_STATUS status, bool writeHandle);
struct plat_ndis_registration {
    bool registered;
    int register_calls;
    int deregister_calls;
    NDIS_HANDLE driver_handle;
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars;
    bool have_ss;
    NDIS_MINIPORT_SS_CHARACTERISTICS ss;
    int optional_calls;
};
plat_ndis_registration plat_ndis_registration_state();
// Waits until every queued I/O work item has run.
void plat_workitems_drain();
int plat_workitems_outstanding();

// ---- KMDF --------------------------------------------------------------------------------------------
struct plat_wdf_state {
    int driver_create_calls;
    bool driver_exists;
    int miniport_unload_calls;
    WDF_DRIVER_CONFIG last_config;
};
plat_wdf_state plat_wdf_state_get();

// ---- Named events ----------------------------------------------------------------------------
// Named events still open (IoCreateSynchronizationEvent).
size_t plat_named_event_count();
