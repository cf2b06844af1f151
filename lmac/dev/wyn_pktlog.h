// The packet log: a per-device ring of fixed-format records (frames handed
// to the chip, completions, received frames, rate decisions, hardware-layer
// noise-immunity changes, text lines) and the reader a management tool uses.
#pragma once
#include "lmac/wyn_dev.h"

struct wbuf;
struct wyn_rate_log_choice;
struct wyn_rate_log_update;
struct wyn_rate_log_hooks;

constexpr ULONG PKTLOG_MAGIC = 7735225;    // 0x7607B9
constexpr ULONG PKTLOG_VERSION = 10010;    // 0x271A
constexpr ULONG PKTLOG_RING_SIZE = 0x100000;
constexpr ULONG PKTLOG_BUF_HDR = 16;
constexpr ULONG PKTLOG_REC_HDR = 12;
constexpr ULONG PKTLOG_DEFAULT_MASK = 63;

// Record types and the event-mask bit each needs.
enum : USHORT {
    PKTLOG_TYPE_TXCTL = 0,
    PKTLOG_TYPE_TXSTATUS = 1,
    PKTLOG_TYPE_RX = 2,
    PKTLOG_TYPE_RCFIND = 3,
    PKTLOG_TYPE_RCUPDATE = 4,
    PKTLOG_TYPE_ANI = 5,
    PKTLOG_TYPE_TEXT = 6,
};
enum : ULONG {
    PKTLOG_EVENT_TX = 0x01,
    PKTLOG_EVENT_RX = 0x02,
    PKTLOG_EVENT_RCFIND = 0x04,
    PKTLOG_EVENT_RCUPDATE = 0x08,
    PKTLOG_EVENT_ANI = 0x10,
    PKTLOG_EVENT_TEXT = 0x20,
};

constexpr ULONG PKTLOG_TXCTL_LEN = 68;
constexpr ULONG PKTLOG_TXSTATUS_LEN = 40;
constexpr ULONG PKTLOG_RX_LEN = 64;
constexpr ULONG PKTLOG_RCFIND_LEN = 13;
constexpr ULONG PKTLOG_RCUPDATE_LEN = 238;
constexpr ULONG PKTLOG_ANI_LEN = 24;

struct pktlog_info {
    UCHAR *buf;                     // header then ring; null until first enabled
    volatile LONG event_mask;       // 0: not logging
    volatile LONG saved_mask;       // the mask a read or a trigger paused
    ULONG options;                  // stop triggers: none has a setter
    ULONG ring_size;
    KSPIN_LOCK lock;                // ring indices, record bytes and the reader's copy
    LONG count_arm;
    LONG count_stop;
    ULONG tput_thresh;
    ULONG tx_bytes;
    ULONG err_thresh;
    ULONG unused_setting;
    ULONG win_ms;
    ULONG tput_start;
    ULONG err_start;
    wyn_softc *last_dev;
    // Bytes of the record image a reader has taken since it read the
    // header: a buffer read goes on from there, so a log read in parts
    // hands out each record once. Dropping the oldest record moves it back.
    ULONG read_pos;
};

// What the transmit path hands the log for a frame given to the chip.
struct pktlog_tx_rec {
    const ULONG *desc;              // descriptor words
    ULONG ndesc;
    const UCHAR *frame;             // the 802.11 frame
    ULONG len;
    const void *priv;               // the frame's private record; none: nothing logged
};
// What the completion path hands the log.
struct pktlog_txstatus_rec {
    const ULONG *status;
    ULONG nstatus;
};
// What the receive path hands the log.
struct pktlog_rx_rec {
    const ULONG *status;            // receive status words
    ULONG nstatus;
    const UCHAR *frame;
    ULONG len;
    UCHAR rx_error;
};

// The operation table the driver reaches the log through (13 slots).
struct pktlog_ops_t {
    int (*attach)(wyn_softc *sc);
    void (*detach)(wyn_softc *sc);
    void (*txctl)(wyn_softc *sc, const pktlog_tx_rec *rec, ULONG flags);
    void (*txstatus)(wyn_softc *sc, const pktlog_txstatus_rec *rec, ULONG flags);
    void (*rx)(wyn_softc *sc, const pktlog_rx_rec *rec, ULONG flags);
    int (*text)(wyn_softc *sc, const char *text, ULONG flags);
    int (*start)(wyn_softc *sc, ULONG mask);
    int (*read_hdr)(wyn_softc *sc, PVOID buf, ULONG len, ULONG *needed, ULONG *copied);
    int (*read_buf)(wyn_softc *sc, PVOID buf, ULONG len, ULONG *needed, ULONG *copied);
    void *slot9;
    void *slot10;
    int (*rcfind)(wyn_softc *sc, const wyn_rate_log_choice *rec, int flags);
    int (*rcupdate)(wyn_softc *sc, const wyn_rate_log_update *rec, int flags);
};

// Null until pktlog_init_globals; every caller tests it.
extern const pktlog_ops_t *g_pktlog_ops;
void pktlog_init_globals();
// The rate-control hook table (rate find, rate update).
extern const wyn_rate_log_hooks g_pktlog_rate_hooks;

int pktlog_attach(wyn_softc *sc);
void pktlog_detach(wyn_softc *sc);
void pktlog_txctl(wyn_softc *sc, const pktlog_tx_rec *rec, ULONG flags);
void pktlog_txstatus(wyn_softc *sc, const pktlog_txstatus_rec *rec, ULONG flags);
void pktlog_rx(wyn_softc *sc, const pktlog_rx_rec *rec, ULONG flags);
int pktlog_text(wyn_softc *sc, const char *text, ULONG flags);
int pktlog_start(wyn_softc *sc, ULONG mask);
int pktlog_enable(wyn_softc *sc, ULONG mask);
void pktlog_stop(wyn_softc *sc);
int pktlog_read_hdr(wyn_softc *sc, PVOID buf, ULONG len, ULONG *needed, ULONG *copied);
int pktlog_read_buf(wyn_softc *sc, PVOID buf, ULONG len, ULONG *needed, ULONG *copied);
int pktlog_rcfind(wyn_softc *sc, const wyn_rate_log_choice *rec, int flags);
int pktlog_rcupdate(wyn_softc *sc, const wyn_rate_log_update *rec, int flags);
void pktlog_hal_hook(wyn_softc *sc, PVOID record, ULONG arg);

// Writes one record of the type with the payload (size bytes) when the
// type's event bit is set; false otherwise. Payload bytes not given are 0.
bool pktlog_write(wyn_softc *sc, USHORT type, ULONG flags, const void *payload, ULONG size);
