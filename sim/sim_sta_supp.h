// The scripted stations' own WPA2-PSK supplicant: answers the access
// point's four-way handshake (message 2 with the station's RSN element,
// message 4 once message 3's MIC, ANonce and RSN element hold) and its
// group key handshake, keeping the keys it derived. Built on the simulated
// adapter's EAPOL primitives (sim_eapol.h); shares no code with the
// operating system's authenticator, so a fault on one side shows as the
// other's refusal.
#pragma once
#include <cstddef>
#include <vector>
#include "platform/types.h"

enum sim_supp_result : int {
    SIM_SUPP_ANSWER = 0,   // *answer holds the reply to send
    SIM_SUPP_PAIRWISE,     // message 3 taken: *answer is message 4, the PTK and GTK are in use
    SIM_SUPP_GROUP,        // a new GTK taken: *answer acknowledges it
    SIM_SUPP_MALFORMED,    // not an EAPOL-Key frame, or cut short
    SIM_SUPP_OUT_OF_ORDER, // bits or state not those of a message it expects
    SIM_SUPP_REPLAY,       // counter not above the last one taken
    SIM_SUPP_BAD_MIC,
    SIM_SUPP_BAD_ANONCE,   // message 3's ANonce is not message 1's
    SIM_SUPP_BAD_RSNE,     // message 3's RSN element is not the beacon's
    SIM_SUPP_BAD_KEY_DATA, // does not unwrap, or no GTK in it
};

struct sim_supp {
    UCHAR pmk[32] = {};
    UCHAR aa[6] = {};
    UCHAR spa[6] = {};
    std::vector<UCHAR> own_rsne; // sent in the association request
    std::vector<UCHAR> ap_rsne;  // of the access point's beacons
    UCHAR anonce[32] = {};
    UCHAR snonce[32] = {};
    UCHAR ptk[48] = {};          // KCK, KEK, TK
    bool got_msg1 = false;
    bool keyed = false;
    bool replay_seen = false;
    ULONGLONG replay = 0;
    UCHAR gtk_id = 0;
    std::vector<UCHAR> gtk;
};

// Ready for a handshake; snonce null: a random one per message 1. False
// when the passphrase or SSID gives no PSK.
bool sim_supp_start(sim_supp *s, const char *passphrase, const UCHAR *ssid, size_t ssidLength, const UCHAR aa[6],
                    const UCHAR spa[6], const std::vector<UCHAR> &ownRsne, const std::vector<UCHAR> &apRsne,
                    const UCHAR *snonce = nullptr);
// One EAPOL frame from the access point (version byte on).
sim_supp_result sim_supp_receive(sim_supp *s, const UCHAR *frame, size_t length, std::vector<UCHAR> *answer);
