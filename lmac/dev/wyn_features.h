// The device features the lower MAC attaches and reaches: LED, radio
// switch, spectral analysis and the wake-on-wireless block, as far as the
// lower MAC's attach, detach, stop and forwarding operations use them.
#pragma once
#include "lmac/wyn_dev.h"

// The radio switch: a GPIO pin whose level means radio on or off, watched
// by a GPIO interrupt armed for the opposite level or by a 2-second poll.
struct wyn_rfkill {
    USHORT pin;
    USHORT polarity;              // the level that means radio on
    ULONG intr_mode;              // the chip can interrupt on the switch pin
    volatile LONG change_pending; // set by the interrupt path, taken by the deferred handler
    ULONG debounce_started;
    wyn_timer poll_timer;
};
constexpr ULONG WYN_RFKILL_POLL_MS = 2000;
// First flag word: polling enabled.
constexpr ULONG WYN_F_RFKILL_POLL = 1u << 23;

#include "lmac/dev/wyn_led.h"
#include "lmac/dev/wyn_wow.h"

int wyn_rfkill_attach(wyn_softc *sc);
void wyn_rfkill_detach(wyn_softc *sc);
// True when the switch is enabled in the hardware layer and its pin reads
// the level that means radio on.
bool wyn_rfkill_radio_on(wyn_softc *sc);
int wyn_rfkill_radio_off(wyn_softc *sc);
void wyn_rfkill_toggle_polarity(wyn_softc *sc);
// The GPIO interrupt: non-zero when the deferred handler must report.
int wyn_rfkill_gpio_intr(wyn_softc *sc);
void wyn_rfkill_report_pending(wyn_softc *sc);
void wyn_rfkill_poll_start(wyn_softc *sc);
void wyn_rfkill_poll_stop(wyn_softc *sc);
void wyn_rfkill_debounce(wyn_softc *sc);
// What device open does with the switch: the GPIO interrupt in the mask,
// the debounce, the switch's state, the poll.
void wyn_rfkill_open(wyn_softc *sc);

// Pre-distortion training (lmac/dev/wyn_paprd.cpp).
int wyn_paprd_init(wyn_softc *sc);
void wyn_paprd_cleanup(wyn_softc *sc);
int wyn_paprd_cal(wyn_softc *sc);
void wyn_paprd_enable(wyn_softc *sc);
// The periodic calibration's step: true when the hardware layer asked for
// the tables to be redone (the channel's training starts over).
bool wyn_paprd_tables_stale(wyn_softc *sc);
// A channel change: no chain is trained on the new channel.
void wyn_paprd_chan_changed(wyn_softc *sc);
// The transmit completion of a training frame (its record stays with the
// queue until the queue lets it go through wyn_paprd_return_buf).
struct wyn_buf;
void wyn_paprd_complete(wyn_softc *sc, wyn_buf *bf, ULONG qnum);
// A training record the transmit queue let go: back on the training list.
void wyn_paprd_return_buf(wyn_softc *sc, wyn_buf *bf);

#include "lmac/dev/wyn_spectral.h"

// Packet log, antenna diversity and training as the lower MAC attaches,
// detaches and feeds them (lmac/dev/wyn_dev_features.cpp).
struct wyn_rx_desc_status;
void wyn_dev_features_attach(wyn_softc *sc, const wyn_reg_parm *rp);
void wyn_dev_features_detach(wyn_softc *sc);
// Every received frame: its kept receive header, its bytes.
void wyn_dev_features_rx(wyn_softc *sc, const wyn_rx_desc_status *ds, const UCHAR *frame, ULONG len);
// A data frame handed to the firmware: its data header and the frame.
void wyn_dev_features_tx(wyn_softc *sc, const UCHAR *hdr, ULONG hdrLength, const UCHAR *frame, ULONG len,
                         const void *priv);
// A transmit completion: its status words (at most ten are kept).
void wyn_dev_features_txstatus(wyn_softc *sc, const ULONG *words, ULONG n);
