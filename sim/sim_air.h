// The simulated air: one medium that carries 802.11 frames between the
// adapter (through the simulated target) and scripted peers. Everything
// put on it is kept in order (for tests and captures); each frame is heard
// by every peer but its sender, and frames from peers are heard by the
// adapter. A peer may answer from inside its hearing: the answer goes on
// the air after the frame being heard has been heard by everyone.
//
// Peers here are written from the 802.11 frame formats alone and share no
// code with the driver.
#pragma once
#include <cstdio>
#include <string>
#include <vector>
#include "platform/types.h"

struct sim_air;

struct sim_air_frame {
    std::vector<UCHAR> bytes;   // the 802.11 frame, without FCS
    UCHAR ratecode = 0x0b;      // the chip's rate code: bit 7 set for an HT MCS
    bool ht40 = false;
    bool sgi = false;
    CHAR rssi = 40;             // dB above the noise floor (-95 dBm)
    ULONGLONG tsf = 0;          // µs, set by the medium
    int sender = -1;            // -1: the adapter; else the peer's index
    bool ampdu = false;         // a subframe of an A-MPDU (block ack expected)
    USHORT freq = 0;            // MHz it went out on (set by the medium, but for the adapter's frame
                                // the firmware took on a channel; 0: any)
    ULONG ampdu_ref = 0;        // the A-MPDU's reference number, one per aggregate (set by the medium)
    bool ampdu_last = false;    // the A-MPDU's last subframe (set by the medium): its block ack follows
};

// A peer hears every frame it did not send.
typedef void (*sim_air_hear_fn)(void *ctx, sim_air *air, const sim_air_frame &f);
// The adapter's side: frames from peers.
typedef void (*sim_air_rx_fn)(void *ctx, const sim_air_frame &f);

sim_air *sim_air_create();
void sim_air_destroy(sim_air *air);
// The peer's index.
int sim_air_add_peer(sim_air *air, sim_air_hear_fn hear, void *ctx);
// The peer hears nothing more: returns once no frame is being handed to it,
// so that it can be freed (except when called from inside a hearing).
void sim_air_remove_peer(sim_air *air, int index);
void sim_air_set_adapter(sim_air *air, sim_air_rx_fn rx, void *ctx);
// Puts a frame on the air (sender -1: the adapter). A frame marked as a
// subframe goes as an A-MPDU of one.
void sim_air_transmit(sim_air *air, sim_air_frame f);
// Puts an A-MPDU on the air as one transmission: one preamble, then the
// subframes back to back at the first one's rate, each behind its
// delimiter and padded to 4 octets but the last. Its hearers hear each
// subframe once the whole has ended; the receiver's block ack, sent from
// inside its hearing of the last, follows SIFS after.
void sim_air_transmit_ampdu(sim_air *air, std::vector<sim_air_frame> subframes);
// The earliest instant (µs) a frame on frequency freq handed to the medium
// now could start, were nothing else to come first: behind what is on the
// air, its acknowledgement and DIFS (0 on a medium that never carried a
// frame).
ULONGLONG sim_air_free_at(sim_air *air, USHORT freq);
// A sender that decides on its frame only as the medium lets it start
// takes its turn first: it waits for the senders before it, then (on the
// virtual clock) until a frame on freq could start. Its next transmission
// on this thread goes in the turn; sim_air_end_turn gives the turn up
// unused (nothing when it was used).
void sim_air_take_turn(sim_air *air, USHORT freq);
void sim_air_end_turn(sim_air *air);
// On: a transmission from the calling thread that finds the medium held
// does not wait for its turn: the frame takes its place in the medium's
// queue and the sender that holds the medium sends it when its turn
// comes, with the same timing (the calling thread returns at once, before
// the frame is heard). On a free medium it goes as always. Returns the
// setting before.
bool sim_air_send_behind(bool on);
// Every frame on the air so far, in order (kept while logging is on, the default).
std::vector<sim_air_frame> sim_air_frames(sim_air *air);
void sim_air_set_logging(sim_air *air, bool on);
ULONG sim_air_count(sim_air *air);
// Writes every frame from now on to an open capture file (null: none).
void sim_air_set_capture(sim_air *air, std::FILE *capture);
// The medium's running TSF in µs (the platform clock).
ULONGLONG sim_air_tsf();

// Channel awareness, off until a tuner is set: then the adapter hears a
// peer's frame only when tuned to that peer's frequency, and a peer hears
// the adapter only on its own frequency. A peer on frequency 0 hears and is
// heard everywhere. The tuner reports the adapter's frequency in MHz.
struct sim_chip;
typedef USHORT (*sim_air_tune_fn)(void *ctx);
void sim_air_set_tuner(sim_air *air, sim_air_tune_fn fn, void *ctx);
// The tuner that follows the simulated chip's synthesiser.
void sim_air_follow_chip(sim_air *air, sim_chip *chip);
void sim_air_set_peer_freq(sim_air *air, int index, USHORT mhz);
// Acknowledgement: a peer may say which frames are addressed to it; it
// acknowledges those it hears, that is, only when it is tuned to the
// frequency the adapter sends on (or to 0). SIM_AIR_NO_ACKER: no peer
// claims the frame (the firmware then reports it sent as before).
typedef bool (*sim_air_ack_fn)(void *ctx, const UCHAR *frame, size_t len);
void sim_air_set_peer_acker(sim_air *air, int index, sim_air_ack_fn fn, void *ctx);
enum sim_air_ack_result { SIM_AIR_NO_ACKER, SIM_AIR_ACKED, SIM_AIR_NOT_ACKED };
sim_air_ack_result sim_air_ack(sim_air *air, const UCHAR *frame, size_t len);

// Adjacent-channel leakage (off by default): with a tuner set, the adapter
// also hears a peer of the 2.4 GHz band one channel (5 MHz) away 10 dB
// weaker and two channels away 20 dB weaker (not at all when that leaves
// nothing above the noise floor). Peers still hear the adapter on their own
// frequency only; 5 GHz channels do not overlap.
void sim_air_set_leak(sim_air *air, bool on);

// Rate code to 500 kb/s units (0 for an unknown legacy code); for an HT
// code the MCS in *mcs (else -1).
UCHAR sim_air_rate_500k(UCHAR ratecode, int *mcs);
// The legacy rate code of a rate in 500 kb/s units (the basic-rate bit
// ignored); 0 for a rate that has none.
UCHAR sim_air_ratecode_of_500k(UCHAR rate);
// The rate code of the lowest basic rate of a rate set (500 kb/s units, the
// basic-rate bit set), of its lowest rate when it marks none basic; 0 when
// it names no rate with a code.
UCHAR sim_air_lowest_basic_rate(const std::vector<UCHAR> &rates);
// The rate code a transmitter uses with a peer, from the peer's rates: the
// highest MCS both sides' HT sets hold when both have one, else the highest
// legacy rate of both legacy sets (500 kb/s units, basic-rate bits
// ignored); 0 when they share no rate.
UCHAR sim_air_best_rate(const std::vector<UCHAR> &own_legacy, const std::vector<UCHAR> &own_mcs,
                        const std::vector<UCHAR> &peer_legacy, const std::vector<UCHAR> &peer_mcs);
// Microseconds from a frame's start on the air (its preamble) until the
// first `octets` octets of it have been sent, in whole symbols (an unknown
// rate code counts as 1 Mb/s).
ULONG sim_air_time_to_octet_us(UCHAR ratecode, bool ht40, bool sgi, size_t octets);
// The whole frame's airtime, its FCS included.
ULONG sim_air_airtime_us(const sim_air_frame &f);
// An A-MPDU's airtime: one preamble, then every subframe with its
// delimiter, FCS and padding, at the first one's rate.
ULONG sim_air_ampdu_airtime_us(const std::vector<sim_air_frame> &subframes);
// The rate a receiver answers a frame of this rate code at (acknowledgement,
// block ack): the highest mandatory rate not above it, 24 Mb/s for HT.
UCHAR sim_air_response_rate(UCHAR ratecode);

// ---- Any transmitter ----------------------------------------------------------------------------------
// A data frame that the transmitter ta puts on the air: to DS (to an access
// point ra, for the final destination da) or from DS (to station ra, from
// source da), with the power-management bit as asked. The transmitter
// need be known to no one.
void sim_air_send_data_from(sim_air *air, const UCHAR ta[6], const UCHAR ra[6], const UCHAR da[6], bool toDs,
                            bool pm, USHORT seq, const std::vector<UCHAR> &body);

// The scripted access point.
#include "sim/sim_ap.h"
