// A fuzz input read front to back: every read past the end yields zeros, so
// a target never has to check before it reads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include "platform/control.h"
#include "platform/control_ndis_records.h"

struct fuzz_input {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;

    fuzz_input(const uint8_t *d, size_t n) : data(d), size(n) {}

    bool empty() const { return pos >= size; }
    size_t left() const { return pos < size ? size - pos : 0; }

    uint8_t u8() { return pos < size ? data[pos++] : 0; }
    uint16_t be16()
    {
        uint16_t hi = u8();
        return static_cast<uint16_t>(hi << 8 | u8());
    }
    uint32_t be32()
    {
        uint32_t hi = be16();
        return hi << 16 | be16();
    }
    bool flag() { return u8() & 1; }

    // Up to want bytes in place; returns how many there are.
    size_t take(size_t want, const uint8_t **out)
    {
        size_t n = want < left() ? want : left();
        *out = data + pos;
        pos += n;
        return n;
    }
};

// Every thread of the platform at rest with nothing left due at this
// instant (the clock does not move): the work a record of the input
// started (frames on the air, completions, work items) is done before the
// next record, so an input meets the same state, and covers the same lines,
// every time it runs.
inline void fuzz_settle() { plat_clock_advance_us(0); }

// Inputs a target could not run because what it builds before reading
// them (an attached device, an adapter) failed: such a target fuzzes
// nothing, so the corpus replay requires none.
inline int &fuzz_setup_failures()
{
    static int n;
    return n;
}

// What a target builds before its first input (a device, an adapter) is
// slow to make: under libFuzzer one serves every input, and end_input()
// takes back what an input changed; an ordinary run (the corpus replay)
// makes and frees one per input. Env has open(), close() and end_input().
template <typename Env> Env *fuzz_env_open(Env *local)
{
#ifdef WYN_LIBFUZZER
    static Env shared;
    // Closed before the platform shuts down at exit: a live adapter's
    // work (a calibration waiting on a command) would keep the platform's
    // workers from ever being joined.
    static bool ready = [] {
        // Every thread on one processor, however the process was started:
        // spread over several, threads that hand work to one another run at
        // once, and what an input covers (a lock found taken, a second stop
        // before the first one's work item ran) follows their timing.
        plat_run_on_one_processor(true);
        const bool ok = shared.open();
        std::atexit([] { shared.close(); });
        return ok;
    }();
    (void)local;
    if (!ready)
        ++fuzz_setup_failures();
    return ready ? &shared : nullptr;
#else
    if (local->open())
        return local;
    ++fuzz_setup_failures();
    local->close();
    return nullptr;
#endif
}

template <typename Env> void fuzz_env_close(Env *env)
{
#ifdef WYN_LIBFUZZER
    fuzz_settle();
    env->end_input();
    fuzz_settle();
    // What the platform recorded for this input is read: the next starts
    // with nothing held (a run keeps its memory flat).
    plat_ndis_records_trim();
    plat_dbg_clear();
#else
    // As under the fuzzer: the input's last record is done before the
    // input's end takes back what it changed.
    fuzz_settle();
    env->close();
#endif
}
