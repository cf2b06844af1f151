// The operating system's WPA2-PSK supplicant: the four-way handshake and
// the group-key handshake over EAPOL-Key frames (key descriptor version 2:
// HMAC-SHA1-128 MICs, AES key wrap of the key data), and the primitives
// under them. Frames come in and go out through the owner's callbacks; keys
// are installed through them too (the session's native 802.11 key OIDs).
#pragma once
#include <cstddef>
#include <vector>
#include "platform/types.h"

constexpr size_t SUPP_PMK_LEN = 32;
constexpr size_t SUPP_NONCE_LEN = 32;
constexpr size_t SUPP_PTK_LEN = 48;    // KCK 16, KEK 16, TK 16 (CCMP)
constexpr size_t SUPP_MIC_LEN = 16;
constexpr size_t SUPP_GTK_MAX = 32;
constexpr USHORT SUPP_ETHERTYPE_EAPOL = 0x888E;

// ---- Primitives ---------------------------------------------------------------------------
// PSK = PBKDF2-HMAC-SHA1(passphrase, SSID, 4096, 32). false for a
// passphrase outside 8..63 characters or an SSID over 32 bytes.
bool supp_psk_from_passphrase(const char *passphrase, const UCHAR *ssid, size_t ssidLength, UCHAR pmk[SUPP_PMK_LEN]);
// The 802.11 PRF: HMAC-SHA1(key, label || 0 || data || i) blocks, outLength bytes.
bool supp_prf(const UCHAR *key, size_t keyLength, const char *label, const UCHAR *data, size_t dataLength,
              UCHAR *out, size_t outLength);
// PTK from the PMK, both addresses and both nonces (ordered low to high).
bool supp_derive_ptk(const UCHAR pmk[SUPP_PMK_LEN], const UCHAR aa[6], const UCHAR spa[6],
                     const UCHAR anonce[SUPP_NONCE_LEN], const UCHAR snonce[SUPP_NONCE_LEN], UCHAR *ptk,
                     size_t ptkLength);
// HMAC-SHA1 truncated to 16 bytes over the EAPOL frame (its MIC field zero).
bool supp_eapol_mic(const UCHAR kck[16], const UCHAR *frame, size_t length, UCHAR mic[SUPP_MIC_LEN]);
// AES key unwrap (128-bit KEK): in is n+1 blocks of 8, out n blocks; false
// when the integrity check fails or the length is not a multiple of 8 of at least 24.
bool supp_aes_unwrap(const UCHAR *kek, size_t kekLength, const UCHAR *in, size_t length, UCHAR *out);

// ---- EAPOL-Key frames -------------------------------------------------------------------------
// Key information bits.
constexpr USHORT SUPP_KI_VERSION_MASK = 0x0007;
constexpr USHORT SUPP_KI_VERSION_2 = 0x0002; // HMAC-SHA1-128, AES key wrap
constexpr USHORT SUPP_KI_PAIRWISE = 0x0008;
constexpr USHORT SUPP_KI_INSTALL = 0x0040;
constexpr USHORT SUPP_KI_ACK = 0x0080;
constexpr USHORT SUPP_KI_MIC = 0x0100;
constexpr USHORT SUPP_KI_SECURE = 0x0200;
constexpr USHORT SUPP_KI_ERROR = 0x0400;
constexpr USHORT SUPP_KI_REQUEST = 0x0800;
constexpr USHORT SUPP_KI_ENCRYPTED = 0x1000;

// Offsets in an EAPOL frame (version, type, length, then the key descriptor).
constexpr size_t SUPP_EAPOL_HDR = 4;
constexpr size_t SUPP_KEY_INFO_AT = 5;
constexpr size_t SUPP_KEY_LENGTH_AT = 7;
constexpr size_t SUPP_REPLAY_AT = 9;
constexpr size_t SUPP_NONCE_AT = 17;
constexpr size_t SUPP_KEY_IV_AT = 49;
constexpr size_t SUPP_RSC_AT = 65;
constexpr size_t SUPP_MIC_AT = 81;
constexpr size_t SUPP_KEY_DATA_LEN_AT = 97;
constexpr size_t SUPP_KEY_DATA_AT = 99;

// ---- The supplicant -------------------------------------------------------------------------
enum supp_result : int {
    SUPP_SENT = 0,        // the frame was taken and answered
    SUPP_DONE,            // handshake finished: keys installed
    SUPP_ERR_SHORT,       // the frame is shorter than it says or than a key frame
    SUPP_ERR_FORMAT,      // not an EAPOL-Key frame of the RSN descriptor, or bits out of place
    SUPP_ERR_REPLAY,      // replay counter not above the last one
    SUPP_ERR_STATE,       // a message this state does not expect
    SUPP_ERR_ANONCE,      // message 3's ANonce differs from message 1's
    SUPP_ERR_MIC,         // the MIC does not match
    SUPP_ERR_RSNE,        // message 3's RSN element differs from the beacon's
    SUPP_ERR_KEY_DATA,    // key data does not unwrap or a KDE is malformed
    SUPP_ERR_INSTALL,     // a key OID was refused
    SUPP_ERR_SEND,        // the answer could not be sent
};
const char *supp_result_text(supp_result r);

struct supp_ops {
    // Sends one EAPOL frame (from the version byte on) to the authenticator.
    bool (*send_eapol)(void *context, const UCHAR da[6], const UCHAR *frame, size_t length);
    bool (*install_pairwise)(void *context, const UCHAR peer[6], const UCHAR *tk, size_t length);
    bool (*install_group)(void *context, ULONG index, const UCHAR *gtk, size_t length, const UCHAR rsc[6]);
    // Fills a fresh nonce (null: the library's random generator).
    void (*make_nonce)(void *context, UCHAR nonce[SUPP_NONCE_LEN]);
    void *context;
};

enum supp_state { SUPP_IDLE = 0, SUPP_GOT_MSG1, SUPP_PTK_DONE };

struct supp_session {
    supp_ops ops{};
    UCHAR pmk[SUPP_PMK_LEN] = {};
    UCHAR aa[6] = {};   // the authenticator's address
    UCHAR spa[6] = {};  // ours
    std::vector<UCHAR> own_rsne;  // the RSN element we sent in the association request
    std::vector<UCHAR> ap_rsne;   // the RSN element of the access point's beacon
    supp_state state = SUPP_IDLE;
    bool replay_valid = false;
    ULONGLONG replay = 0;         // the last counter taken from a MIC-checked frame, or message 1
    UCHAR anonce[SUPP_NONCE_LEN] = {};
    UCHAR snonce[SUPP_NONCE_LEN] = {};
    UCHAR ptk[SUPP_PTK_LEN] = {};
    bool ptk_valid = false;
    ULONG gtk_index = 0;
    bool gtk_valid = false;
    int mic_failures = 0;
    supp_result last = SUPP_SENT;
};

// Ready for a new handshake with the given access point.
void supp_start(supp_session *s, const UCHAR pmk[SUPP_PMK_LEN], const UCHAR aa[6], const UCHAR spa[6],
                const std::vector<UCHAR> &ownRsne, const std::vector<UCHAR> &apRsne);
// One received EAPOL frame (from the version byte on).
supp_result supp_receive(supp_session *s, const UCHAR *frame, size_t length);
