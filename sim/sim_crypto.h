// The simulated adapter's frame encryption: what its crypto engine does
// with the key-cache entries the driver programmed. CCMP, WEP and WPI run
// on the platform's libcrypto; Michael and the TKIP key mixing are the
// adapter's own, written from the standard. Frames are whole 802.11 frames
// in byte vectors; hdrlen is the (padded) header length before the cipher
// header.
#pragma once
#include <vector>
#include "sim/sim_chip.h"

// Receive flags the engine reports.
constexpr ULONG SIM_RX_MIC_ERROR = 0x02;
constexpr ULONG SIM_RX_DECRYPT_ERROR = 0x04;
constexpr ULONG SIM_KEYIX_NONE = 255;

// Transmit: the frame holds the header, the cipher header the host wrote
// (IV, packet number) and the plaintext. The engine encrypts and appends
// its trailer; with add_mic a TKIP frame first gets its Michael MIC (the
// transmit MIC key of the entry). False for an entry it cannot use.
bool sim_crypto_encrypt(const sim_keycache_entry &e, std::vector<UCHAR> &frame, ULONG hdrlen, bool add_mic);

// Receive: decrypts in place, keeping the cipher header and the trailer
// bytes (now plaintext) as the driver expects them. 0, or the receive
// flags of a failure (decrypt error; MIC error for a TKIP Michael mismatch
// checked with the entry's receive MIC key).
ULONG sim_crypto_decrypt(const sim_keycache_entry &e, std::vector<UCHAR> &frame, ULONG hdrlen);

// The entry the engine uses for a received frame: a valid entry holding
// the transmitter address, else for a group frame the default entry of its
// key id (0-3); SIM_KEYIX_NONE when none applies.
ULONG sim_crypto_match(sim_chip *chip, const std::vector<UCHAR> &frame, ULONG hdrlen);

// The engine's own Michael and TKIP key mixing, for the known-answer tests.
void sim_michael(const UCHAR key[8], const UCHAR *data, size_t len, UCHAR mic[8]);
void sim_tkip_mix(const UCHAR tk[16], const UCHAR ta[6], ULONGLONG tsc, UCHAR rc4key[16]);
