// The simulated target's TSF clock and generic timers: the TSF counts
// microseconds on the platform clock; a generic timer started at an
// absolute TSF raises WMI event 0x100B {trigger mask, overflow mask, TSF}
// when it is due. Also the extension channel's busy percentage a test sets.
#pragma once
#include <cstdint>
#include <vector>
#include "platform/types.h"

struct sim_htc_target;
struct sim_target_tsf;

constexpr int SIM_TSF_TIMERS = 16;

// Events go to the target, or to sink when one is set (tests without a
// connected target).
typedef void (*sim_target_tsf_sink)(void *ctx, ULONG trigger, ULONG overflow, ULONG tsf);

sim_target_tsf *sim_target_tsf_attach(sim_htc_target *t);
void sim_target_tsf_detach(sim_target_tsf *s);
void sim_target_tsf_set_sink(sim_target_tsf *s, sim_target_tsf_sink sink, void *ctx);
ULONGLONG sim_target_tsf_read(sim_target_tsf *s);
// Moves the TSF by delta microseconds (a beacon's TSF adoption).
void sim_target_tsf_adjust(sim_target_tsf *s, LONGLONG delta);
// Sets the clock so that its low 32 bits read tsf now (the chip's TSF,
// which the host reads and arms against).
void sim_target_tsf_sync(sim_target_tsf *s, ULONG tsf);
// Timer index 0-15 at the absolute 32-bit TSF next; period (µs) 0 is one-shot.
bool sim_target_tsf_timer_start(sim_target_tsf *s, int index, ULONG next, ULONG period);
void sim_target_tsf_timer_stop(sim_target_tsf *s, int index);
// Raises now the event of the generic timers already due, before whatever
// else the firmware does at this instant (its beacon alert at a TBTT the
// host armed a timer for); their own delivery then finds nothing due.
void sim_target_tsf_raise_due(sim_target_tsf *s);
// Raises the event with the overflow mask of the armed timers (the TSF
// left their range).
void sim_target_tsf_raise_outofrange(sim_target_tsf *s);
// The chip's TSF jumps by delta microseconds (a TSF reset or adoption the
// host did not make): the armed timers move with it and the chip raises
// its TSF-out-of-range interrupt, so that the host learns of the jump.
struct sim_chip;
void sim_chip_tsf_jump(sim_chip *chip, sim_target_tsf *s, LONGLONG delta);
// Busy percentage of the extension channel; -1 while the chip sleeps.
void sim_target_tsf_set_ext_busy(sim_target_tsf *s, int percent);
int sim_target_tsf_ext_busy(sim_target_tsf *s);
