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
};

// A peer hears every frame it did not send.
typedef void (*sim_air_hear_fn)(void *ctx, sim_air *air, const sim_air_frame &f);
// The adapter's side: frames from peers.
typedef void (*sim_air_rx_fn)(void *ctx, const sim_air_frame &f);

sim_air *sim_air_create();
void sim_air_destroy(sim_air *air);
// The peer's index.
int sim_air_add_peer(sim_air *air, sim_air_hear_fn hear, void *ctx);
// The peer hears nothing more (call it while nothing is on the air).
void sim_air_remove_peer(sim_air *air, int index);
void sim_air_set_adapter(sim_air *air, sim_air_rx_fn rx, void *ctx);
// Puts a frame on the air (sender -1: the adapter).
void sim_air_transmit(sim_air *air, sim_air_frame f);
// Every frame on the air so far, in order (kept while logging is on, the default).
std::vector<sim_air_frame> sim_air_frames(sim_air *air);
void sim_air_set_logging(sim_air *air, bool on);
ULONG sim_air_count(sim_air *air);
// Writes every frame from now on to an open capture file (null: none).
void sim_air_set_capture(sim_air *air, std::FILE *capture);
// The medium's running TSF in µs (the platform clock).
ULONGLONG sim_air_tsf();

// Rate code to 500 kb/s units (0 for an unknown legacy code); for an HT
// code the MCS in *mcs (else -1).
UCHAR sim_air_rate_500k(UCHAR ratecode, int *mcs);

// ---- The scripted open access point ---------------------------------------------------------------
struct sim_ap;
struct sim_ap_config {
    UCHAR bssid[6] = {0x02, 0x00, 0x00, 0xAA, 0x00, 0x01};
    std::string ssid = "wyn-sim-open";
    UCHAR channel = 1;
    CHAR rssi = 40;
    UCHAR ratecode = 0x87;      // MCS 7
    bool echo = true;           // answers a data frame with its echo
    // Block ack as recipient: how an ADDBA request is answered (answer
    // false: not at all, so the originator times out). Subframes of an
    // A-MPDU are answered with a block ack.
    bool addba_answer = true;
    USHORT addba_status = 0;
    USHORT addba_bufsize = 64;
    // A WMM parameter element in beacons, probe and association responses;
    // acm: bit n demands admission control for access category n (0 best
    // effort, 1 background, 2 video, 3 voice).
    bool wmm = false;
    UCHAR acm = 0;
};
// The form of the data frames the access point sends (its echoes and
// sim_ap_send_data): the MSDU split into fragments (one may be lost, or the
// fragments of two MSDUs interleaved), carried in an A-MSDU, or each frame
// sent twice, the second time with the Retry bit.
struct sim_ap_data_form {
    UCHAR fragments = 1;
    int lose_fragment = -1;
    bool interleave = false;    // a second copy's fragments go between this one's
    bool amsdu = false;         // one A-MSDU subframe per MSDU (QoS data, TID 0)
    bool retry_duplicate = false;
};
struct sim_ap_stats {
    ULONG heard;                // frames addressed to it
    ULONG data_heard;
    ULONG echoed;
    ULONG auth;
    ULONG assoc;
    ULONG probes;
    ULONG addba_requests;
    UCHAR addba_token;          // the last ADDBA request's fields
    USHORT addba_param;
    USHORT addba_timeout;
    USHORT addba_ssc;
    ULONG ampdu_heard;          // A-MPDU subframes addressed to it
    ULONG block_acks;
    ULONG delba_heard;
    USHORT delba_param;         // the last DELBA's parameter set
    ULONG data_sent;            // data frames (fragments, retries) put on the air
    ULONG addba_responses;      // ADDBA responses heard (to our requests)
    UCHAR addba_resp_token;     // the last response's fields
    USHORT addba_resp_status;
    USHORT addba_resp_param;
};
sim_ap *sim_ap_create(sim_air *air, const sim_ap_config &cfg);
void sim_ap_destroy(sim_ap *ap);
sim_ap_stats sim_ap_get_stats(sim_ap *ap);
// Sends one beacon now.
void sim_ap_beacon(sim_ap *ap);
// Changes how the next ADDBA requests are answered.
void sim_ap_script_addba(sim_ap *ap, bool answer, USHORT status, USHORT bufsize);
// Sends a DELBA to sta for tid (initiator: the access point ends the
// agreement it originated; else the one it is the recipient of).
void sim_ap_send_delba(sim_ap *ap, const UCHAR sta[6], UCHAR tid, bool initiator, USHORT reason);
// Block ack as originator: an ADDBA request to sta for tid (immediate
// policy, the buffer size, no time-out, the starting sequence number).
void sim_ap_send_addba(sim_ap *ap, const UCHAR sta[6], UCHAR tid, UCHAR token, USHORT bufsize, USHORT start);
// A QoS data frame from the DS to sta with the given TID and sequence
// number (normal ack policy) and body.
void sim_ap_send_qos(sim_ap *ap, const UCHAR sta[6], UCHAR tid, USHORT seq, const std::vector<UCHAR> &body);
// The form of every later echo.
void sim_ap_set_echo_form(sim_ap *ap, const sim_ap_data_form &form);
// An MSDU from the DS to sta with source sa: body is its LLC/SNAP header
// and payload.
void sim_ap_send_data(sim_ap *ap, const UCHAR sta[6], const UCHAR sa[6], const std::vector<UCHAR> &body,
                      const sim_ap_data_form &form);

// ---- Any transmitter ----------------------------------------------------------------------------------
// A data frame that the transmitter ta puts on the air: to DS (to an access
// point ra, for the final destination da) or from DS (to station ra, from
// source da), with the power-management bit as asked. The transmitter
// need be known to no one.
void sim_air_send_data_from(sim_air *air, const UCHAR ta[6], const UCHAR ra[6], const UCHAR da[6], bool toDs,
                            bool pm, USHORT seq, const std::vector<UCHAR> &body);
