// The polled interrupt service of the lower MAC: the status bits, the decode
// between the service routine and the deferred handler, and the waits that
// reset and channel change use to let both drain.
#pragma once
#include "lmac/wyn_beacon.h"
#include "lmac/wyn_dev.h"

// Interrupt status bits (the hardware layer's status word; sc_imask uses the
// same values). The beacon bits are in lmac/wyn_beacon.h.
constexpr ULONG WYN_INT_RX = 0x1;
constexpr ULONG WYN_INT_RX2 = 0x2;             // second receive queue, status-ring mode
constexpr ULONG WYN_INT_RXEOL = 0x10;
constexpr ULONG WYN_INT_RXORN = 0x20;
constexpr ULONG WYN_INT_TX = 0x40;
constexpr ULONG WYN_INT_TIM_TIMER = 0x100;
constexpr ULONG WYN_INT_BB_WATCHDOG = 0x400;
constexpr ULONG WYN_INT_TXURN = 0x800;
constexpr ULONG WYN_INT_MIB = 0x1000;
constexpr ULONG WYN_INT_TIM = 0x200000;
constexpr ULONG WYN_INT_DTIM = 0x400000;
constexpr ULONG WYN_INT_DTIM_SYNC = 0x800000;
constexpr ULONG WYN_INT_GPIO = 0x1000000;
constexpr ULONG WYN_INT_TSFOOR = 0x4000000;
constexpr ULONG WYN_INT_GENTIMER = 0x8000000;
constexpr ULONG WYN_INT_BIT28 = 0x10000000;
constexpr ULONG WYN_INT_BIT29 = 0x20000000;
constexpr ULONG WYN_INT_FATAL = 0x40000000;
constexpr ULONG WYN_INT_GLOBAL = 0x80000000;

// Bits whose handling needs hardware-layer members that neither family
// supplies (watchdog process, check and reset; beacon RSSI): they are never
// enabled and never decoded.
constexpr ULONG WYN_INT_NO_MEMBER = WYN_INT_BB_WATCHDOG | WYN_INT_RSSI_THR;

// sc_flags2 bit 15: a beacon miss arrived during wake-on-WLAN sleep.
constexpr ULONG WYN_F2_WOW_BMISS = 1u << 15;

// A wait of reset or channel change that lasts this long is reported (and
// goes on: what it guards must not be freed under a running handler).
constexpr ULONG WYN_INTR_LONG_WAIT_US = 1000000;

// 1 when the deferred handler must run, else 0.
int wyn_intr_decode(wyn_softc *sc, ULONG status);
// Takes the accumulated status and clears the bits taken.
ULONG wyn_intr_take_status(wyn_softc *sc);
// Status-ring receive processing of both receive queues.
void wyn_rx_intr_sync(wyn_softc *sc);
// Wait until no service routine and no deferred handler runs; until no
// transmit and no receive processing runs.
void wyn_wait_intr_idle(wyn_softc *sc);
void wyn_wait_txrx_idle(wyn_softc *sc);
