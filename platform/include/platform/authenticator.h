// The operating system's WPA2-PSK authenticator for its soft AP: per
// station the four-way handshake (message 1 on association, message 3
// once message 2's MIC and RSN element hold, the pairwise key installed
// when message 4 comes), the group key handshake on a new GTK, and the
// AES key wrap of the key data. EAPOL-Key frames of key descriptor
// version 2 (HMAC-SHA1-128 MICs). A message the station leaves unanswered
// goes again after the retry timeout, under a new replay counter, up to
// the retry count; then the station is given up (the owner sends it away).
// The PSK, PRF, PTK and MIC primitives are the supplicant's (supplicant.h);
// frames go out and keys go in through the owner's callbacks. One caller at
// a time: the owner serialises.
#pragma once
#include <array>
#include <cstddef>
#include <vector>
#include "platform/supplicant.h"
#include "platform/types.h"

constexpr size_t AUTH_GTK_LEN = 16;

enum auth_result : int {
    AUTH_SENT = 0,       // taken, and answered with the next message
    AUTH_DONE,           // four-way handshake finished: pairwise key installed
    AUTH_GROUP_DONE,     // the station acknowledged the current GTK
    AUTH_ERR_SHORT,      // shorter than it says, or than a key frame
    AUTH_ERR_FORMAT,     // not an RSN EAPOL-Key frame of version 2, or bits out of place
    AUTH_ERR_PEER,       // no handshake with this station
    AUTH_ERR_REPLAY,     // the replay counter is not the one last sent
    AUTH_ERR_STATE,      // a message this state does not expect
    AUTH_ERR_MIC,        // the MIC does not match
    AUTH_ERR_RSNE,       // message 2's RSN element differs from the association request's
    AUTH_ERR_INSTALL,    // a key OID was refused
    AUTH_ERR_SEND,       // a message could not be sent (or no random bytes)
    AUTH_ERR_TIMEOUT,    // the station left every retry unanswered
};
const char *auth_result_text(auth_result r);

struct auth_ops {
    // One EAPOL frame (from the version byte on) to the station.
    bool (*send_eapol)(void *context, const UCHAR sta[6], const UCHAR *frame, size_t length);
    bool (*install_pairwise)(void *context, const UCHAR sta[6], const UCHAR *tk, size_t length);
    bool (*install_group)(void *context, ULONG index, const UCHAR *gtk, size_t length);
    // Fills fresh random bytes (nonces, GTKs); null: the library's generator.
    void (*make_random)(void *context, UCHAR *out, size_t length);
    void *context;
    // The clock for retries, in milliseconds; null: no retries.
    ULONGLONG (*now_ms)(void *context) = nullptr;
};

enum auth_peer_state { AUTH_PEER_MSG1_SENT = 0, AUTH_PEER_MSG3_SENT, AUTH_PEER_KEYED, AUTH_PEER_GROUP_SENT };

struct auth_peer {
    UCHAR spa[6] = {};
    std::vector<UCHAR> rsne;     // from its association request
    auth_peer_state state = AUTH_PEER_MSG1_SENT;
    ULONGLONG replay = 0;        // the counter of the last message sent
    UCHAR anonce[SUPP_NONCE_LEN] = {};
    UCHAR ptk[SUPP_PTK_LEN] = {};
    int mic_failures = 0;
    // The message awaiting an answer: when it goes again (0: none awaited),
    // how often it went, the replay counter it first went with (an answer
    // to any of its sends is taken).
    ULONGLONG deadline = 0;
    int sends = 0;
    ULONGLONG step_replay = 0;
};

struct auth_session {
    auth_ops ops{};
    UCHAR pmk[SUPP_PMK_LEN] = {};
    UCHAR aa[6] = {};
    std::vector<UCHAR> rsne;     // the AP's own, as in its beacons
    UCHAR gtk[AUTH_GTK_LEN] = {};
    ULONG gtk_index = 1;
    std::vector<auth_peer> peers;
    auth_result last = AUTH_SENT;
    ULONG retry_timeout_ms = 1000;
    int retries = 3;      // sends of one message after its first
};

// A fresh GTK (index 1) installed through the ops; false when refused.
bool auth_init(auth_session *a, const UCHAR pmk[SUPP_PMK_LEN], const UCHAR aa[6], const std::vector<UCHAR> &rsne,
               const auth_ops &ops);
// The station (re)associated with this RSN element: its old handshake and
// keys are forgotten and message 1 goes out.
auth_result auth_peer_start(auth_session *a, const UCHAR sta[6], const std::vector<UCHAR> &staRsne);
void auth_peer_remove(auth_session *a, const UCHAR sta[6]);
const auth_peer *auth_peer_find(const auth_session *a, const UCHAR sta[6]);
// One EAPOL frame the station sent (from the version byte on).
auth_result auth_receive(auth_session *a, const UCHAR sta[6], const UCHAR *frame, size_t length);
// A new GTK under the other index, installed, and group message 1 to every
// keyed station; the first failure is returned.
auth_result auth_rekey_group(auth_session *a);

// The earliest time a message goes again (0: none awaited).
ULONGLONG auth_next_deadline(const auth_session *a);
// Sends again every message whose time came; a station whose retries are
// spent is forgotten and its address added to gaveUp. Returns the first
// send failure, else AUTH_SENT.
auth_result auth_expire(auth_session *a, std::vector<std::array<UCHAR, 6>> *gaveUp);

// AES key wrap (128-bit KEK, default IV): n bytes (a multiple of 8, at
// least 16) into n + 8.
bool auth_aes_wrap(const UCHAR kek[16], const UCHAR *in, size_t n, UCHAR *out);
