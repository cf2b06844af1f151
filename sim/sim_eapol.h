// The access point's side of WPA2-PSK: the key hierarchy (PSK from the
// passphrase, the pairwise transient key from the 802.11 PRF), EAPOL-Key
// frames (descriptor type 2, key descriptor version 2: HMAC-SHA1-128 MICs
// and AES key wrap of the key data) and the KDEs the authenticator sends.
// On the platform's libcrypto; written from the 802.11 frame formats alone
// and shares no code with the operating system's supplicant.
#pragma once
#include <cstddef>
#include <vector>
#include "platform/types.h"

// Key information bits of an EAPOL-Key frame (host order of the big-endian field).
constexpr USHORT SIM_KEYINFO_VERSION_MASK = 0x0007;
constexpr USHORT SIM_KEYINFO_VERSION_AES = 0x0002; // HMAC-SHA1-128 MIC, AES key wrap
constexpr USHORT SIM_KEYINFO_PAIRWISE = 0x0008;
constexpr USHORT SIM_KEYINFO_INSTALL = 0x0040;
constexpr USHORT SIM_KEYINFO_ACK = 0x0080;
constexpr USHORT SIM_KEYINFO_MIC = 0x0100;
constexpr USHORT SIM_KEYINFO_SECURE = 0x0200;
constexpr USHORT SIM_KEYINFO_ERROR = 0x0400;
constexpr USHORT SIM_KEYINFO_REQUEST = 0x0800;
constexpr USHORT SIM_KEYINFO_ENCRYPTED = 0x1000;

// The EAPOL ethertype behind the LLC/SNAP header of a data frame.
constexpr USHORT SIM_ETHERTYPE_EAPOL = 0x888E;
// Offset of the MIC field from the start of an EAPOL-Key frame (version byte).
constexpr size_t SIM_EAPOL_MIC_OFFSET = 81;
// EAPOL header (4) and the key descriptor's fixed fields (95).
constexpr size_t SIM_EAPOL_KEY_FIXED = 99;

// One EAPOL-Key frame (EAPOL version, packet type 3, descriptor type 2).
struct sim_eapol_key {
    UCHAR version = 2;              // EAPOL protocol version
    USHORT key_info = 0;
    USHORT key_length = 0;
    ULONGLONG replay = 0;
    UCHAR nonce[32]{};
    UCHAR iv[16]{};
    UCHAR rsc[8]{};
    UCHAR mic[16]{};
    std::vector<UCHAR> data;        // key data as on the wire (wrapped when encrypted)
};

// The PSK of a passphrase (8..63 characters) and SSID: PBKDF2-HMAC-SHA1,
// 4096 iterations, 32 bytes. False for a passphrase or SSID out of range.
bool sim_eapol_psk(const char *passphrase, const UCHAR *ssid, size_t ssid_len, UCHAR pmk[32]);
// The 802.11 PRF over HMAC-SHA1: label, a zero byte, data and a counter
// byte per 20-byte block; out_len bytes.
bool sim_eapol_prf(const UCHAR *key, size_t key_len, const char *label, const UCHAR *data, size_t data_len,
                   UCHAR *out, size_t out_len);
// The pairwise transient key (KCK 16, KEK 16, TK 16) from the PMK, both
// addresses and both nonces ("Pairwise key expansion", the lesser address
// and nonce first).
bool sim_eapol_ptk(const UCHAR pmk[32], const UCHAR aa[6], const UCHAR spa[6], const UCHAR anonce[32],
                   const UCHAR snonce[32], UCHAR ptk[48]);
// AES key wrap (RFC 3394, default IV) of n bytes (a multiple of 8, at least
// 16) into n + 8; unwrap the reverse, false when the integrity check fails.
bool sim_aes_wrap(const UCHAR kek[16], const UCHAR *in, size_t n, UCHAR *out);
bool sim_aes_unwrap(const UCHAR kek[16], const UCHAR *in, size_t n, UCHAR *out);

// The EAPOL frame of a key descriptor (EAPOL header onwards).
std::vector<UCHAR> sim_eapol_key_build(const sim_eapol_key &k);
// Reads an EAPOL-Key frame (EAPOL header onwards), every length checked
// against the buffer: false for anything else or a truncated one.
bool sim_eapol_key_parse(const UCHAR *p, size_t n, sim_eapol_key *out);
// The MIC of an EAPOL frame (HMAC-SHA1 under the KCK, truncated to 16,
// computed with the MIC field zero); set writes it into the frame, check
// compares in constant time.
bool sim_eapol_mic(const UCHAR kck[16], const std::vector<UCHAR> &frame, UCHAR mic[16]);
bool sim_eapol_mic_set(const UCHAR kck[16], std::vector<UCHAR> &frame);
bool sim_eapol_mic_check(const UCHAR kck[16], const std::vector<UCHAR> &frame);

// Key data of message 3 / group message 1: the GTK KDE (key id, Tx bit set)
// after the given elements, padded for the key wrap (0xDD then zeros to a
// multiple of 8, at least 16 bytes).
std::vector<UCHAR> sim_eapol_gtk_kde(UCHAR keyid, const UCHAR *gtk, size_t gtk_len);
void sim_eapol_pad(std::vector<UCHAR> &key_data);
// An access point's group-key message 1 (EAPOL header onwards): the GTK
// under key id keyid wrapped with the KEK, the MIC under the KCK.
std::vector<UCHAR> sim_eapol_group_message_1(const UCHAR kck[16], const UCHAR kek[16], ULONGLONG replay,
                                             UCHAR keyid, const UCHAR gtk[16]);
// Finds the GTK KDE in unwrapped key data: false when none (or malformed).
bool sim_eapol_find_gtk(const std::vector<UCHAR> &key_data, UCHAR *keyid, std::vector<UCHAR> *gtk);
