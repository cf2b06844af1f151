// The simulated adapter's side of the USB streams. It parses every transfer
// the host sends on the transmit pipe into its frames, checking the framing
// (a malformed transfer is a violation of the device, so the test fails);
// it packs the frames the target sends into receive-stream transfers of at
// most 16,384 bytes, several records to a transfer and a record split
// across two when it does not fit; and it sends each target message as a
// transfer of its own on the message-in pipe.
//
// Transmit stream (little-endian):  L (2) | 0x697E (2) | frame | pad to 4,
//   the pad only between records, L at most 1590, at most 32 KB a transfer.
// Receive stream (little-endian):   L (2) | 0x4E00 (2) | frame | pad to 4,
//   L at most 3,852; a full 16,384-byte transfer may end inside a record.
#pragma once
#include <string>
#include <vector>
#include "sim/sim_usb_device.h"

struct sim_htc_target;

constexpr USHORT SIM_USB_TX_TAG = 0x697E;
constexpr ULONG SIM_USB_TX_MAX_FRAME = 1590;
constexpr ULONG SIM_USB_TX_MAX_TRANSFER = 32768;
constexpr USHORT SIM_USB_RX_TAG = 0x4E00;
constexpr ULONG SIM_USB_RX_TRANSFER = 16384;
constexpr ULONG SIM_USB_RX_MAX_FRAME = 3852;
constexpr ULONG SIM_USB_MSG_MAX = 64;

// A frame the device took from the transmit stream.
struct sim_usb_tx_frame {
    ULONG transfer; // which transfer it came in, from 0
    ULONG offset;   // where its record starts in that transfer
    std::vector<UCHAR> data;
};

typedef void (*sim_usb_frame_sink)(void *ctx, const UCHAR *frame, ULONG length);

// ---- The framing on its own ------------------------------------------------------------------
// Splits one transmit transfer into its frames; false, with what is wrong,
// when the transfer is malformed (frames then holds the records before the
// fault).
bool sim_usb_tx_unpack(const UCHAR *data, ULONG length, std::vector<sim_usb_tx_frame> *frames,
                       std::string *problem);
// Packs frames into receive transfers: full 16,384-byte transfers while
// records remain, the last one shorter.
std::vector<std::vector<UCHAR>> sim_usb_rx_pack(const std::vector<std::vector<UCHAR>> &frames);
// Appends one receive record (header, frame, zero padding) to stream.
void sim_usb_rx_append_record(std::vector<UCHAR> *stream, const UCHAR *frame, ULONG length,
                              USHORT tag = SIM_USB_RX_TAG);

// ---- The streams of one device ---------------------------------------------------------------------
struct sim_usb_stream;

// Takes the transmit pipe's out hook of dev.
sim_usb_stream *sim_usb_stream_create(sim_usb_device *dev);
// Gives the hooks back (and the target's sink, when connected).
void sim_usb_stream_destroy(sim_usb_stream *s);

// Transmit. Every frame of a well-formed transfer goes to the sink, called
// outside the stream's lock; a malformed transfer is dropped whole.
void sim_usb_stream_set_tx_sink(sim_usb_stream *s, sim_usb_frame_sink sink, void *ctx);
// What the transmit pipe's hook does with each transfer the device takes.
void sim_usb_stream_parse_tx(sim_usb_stream *s, const UCHAR *data, ULONG length);
// Off: the frames of the transmit transfers and the receive transfers are
// no longer kept (the batch counts are); on by default.
void sim_usb_stream_set_logging(sim_usb_stream *s, bool on);
std::vector<sim_usb_tx_frame> sim_usb_stream_tx_frames(sim_usb_stream *s);
// Frames of each well-formed transfer, in order.
std::vector<ULONG> sim_usb_stream_tx_batches(sim_usb_stream *s);
std::vector<std::string> sim_usb_stream_violations(sim_usb_stream *s);
void sim_usb_stream_clear(sim_usb_stream *s);

// Receive. Without batching (the default) each frame goes out at once, in
// a transfer with whatever was pending; with batching, frames collect and
// only full transfers go out until the next flush.
void sim_usb_stream_set_rx_batching(sim_usb_stream *s, bool on);
// Without batching and with packing (the default), a frame sent while the
// transfer before it still waits for the host's read joins that transfer
// when it fits, as a device fills the read it is given with what it has:
// under load one read takes many frames, and none waits for company.
// Off: each frame in a transfer of its own.
void sim_usb_stream_set_rx_packing(sim_usb_stream *s, bool on);
void sim_usb_stream_send_frame(sim_usb_stream *s, const UCHAR *frame, ULONG length);
void sim_usb_stream_flush_rx(sim_usb_stream *s);
// Every receive transfer queued so far (packed ones as they were queued:
// sim_usb_in_answered counts the reads they filled).
std::vector<std::vector<UCHAR>> sim_usb_stream_rx_transfers(sim_usb_stream *s);

// Message-in: one message of 1 to 64 bytes per transfer.
void sim_usb_stream_send_message(sim_usb_stream *s, const UCHAR *msg, ULONG length);

// Puts a firmware model behind the device: transmit frames to its data
// pipe, command transfers to its command pipe, and what it sends on
// download pipes 2 and 3 out as receive records and messages.
void sim_usb_stream_connect_htc(sim_usb_stream *s, sim_htc_target *t);
