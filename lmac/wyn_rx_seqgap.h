// The receive sequence-gap detector: watches the sequence numbers of
// unicast QoS data received without normal acknowledgement, switches the
// hardware's receive workaround on when they keep advancing by exactly 2,
// and off again after a quiet period.
#pragma once
#include "lmac/wyn_timer.h"
#include "os/win_nwf/include/osdep.h"
#include "platform/types.h"

struct wyn_softc;
struct wyn_rb;

enum wyn_rb_event : int {
    WYN_RB_EVENT_START = 1,
    WYN_RB_EVENT_FRAME = 2,
    WYN_RB_EVENT_FOUND = 3,
    WYN_RB_EVENT_QUIET = 4,
};

// Modes of the device (configuration items 22 and 23).
constexpr ULONG WYN_RB_MODE_OFF = 0;
constexpr ULONG WYN_RB_MODE_AUTO = 1;
constexpr ULONG WYN_RB_MODE_FORCED = 2;

typedef void (*wyn_rb_state_fn)(wyn_rb *rb, int event);

struct wyn_rb {
    wyn_softc *sc;
    wyn_timer timer;
    wyn_rb_state_fn state;
    USHORT frame_seq;           // the frame being examined
    USHORT seq[2];              // the two most recent sequence numbers, older first
    UCHAR nseq;                 // how many of them there are: 0 is a sequence number too
    UCHAR count;                // consecutive steps of 2
    // Every TID's receive path and the time-out change the record under
    // this lock (a passive one: the workaround switch is a firmware command).
    os_sync_object lock;
    ULONGLONG quiet_end_ms;     // up-time the quiet period ends
    UCHAR initialised;
};

void wyn_rb_attach(wyn_softc *sc);
// Stops the quiet-period timer for good (device detach).
void wyn_rb_detach(wyn_softc *sc);
// hdr: a three-address QoS data header (at least 24 bytes).
void wyn_rb_input(wyn_rb *rb, const UCHAR *hdr);
void wyn_rb_set_workaround(wyn_softc *sc, int on);
int wyn_rb_timeout(PVOID rb);
void wyn_rb_starting(wyn_rb *rb, int event);
void wyn_rb_detecting(wyn_rb *rb, int event);
void wyn_rb_inrb(wyn_rb *rb, int event);
