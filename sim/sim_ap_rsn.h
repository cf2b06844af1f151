// The scripted access point's WPA2-PSK authenticator (inside sim_ap only):
// the four-way and group key handshakes per station on the platform clock,
// and CCMP of the data frames once a station is keyed. It owns every
// handshake key; the access point hands it the data frames it hears and
// sends, and it reaches the air through the callbacks.
#pragma once
#include <string>
#include <vector>
#include "platform/types.h"

struct sim_ap_rsn;
struct sim_ap_stats;

struct sim_ap_rsn_params {
    UCHAR bssid[6];
    std::string ssid;
    std::string passphrase;
    std::vector<UCHAR> rsn_ie;      // the access point's RSN element, whole
    ULONG timeout_ms = 1000;
    UCHAR tries = 4;
};

struct sim_ap_rsn_ops {
    void *ctx;
    // An EAPOL frame to sta in a data frame from the DS (LLC/SNAP added by
    // the access point; it passes through sim_ap_rsn_tx like any data).
    void (*send_eapol)(void *ctx, const UCHAR sta[6], const std::vector<UCHAR> &eapol);
    void (*deauth)(void *ctx, const UCHAR sta[6], USHORT reason);
    // The pairwise key is in use with sta (robust management frames follow it).
    void (*keyed)(void *ctx, const UCHAR sta[6], const UCHAR tk[16]);
};

// Null when the passphrase gives no PSK.
sim_ap_rsn *sim_ap_rsn_create(const sim_ap_rsn_params &p, const sim_ap_rsn_ops &ops);
// Waits for a time-out under way: not from a DPC.
void sim_ap_rsn_destroy(sim_ap_rsn *r);

// sta (re)associated with this RSN element (empty: none): forgets its keys
// and starts the four-way handshake.
void sim_ap_rsn_associated(sim_ap_rsn *r, const UCHAR sta[6], const std::vector<UCHAR> &sta_rsn_ie);
// sta left (deauthentication, disassociation): its keys and handshake go.
void sim_ap_rsn_left(sim_ap_rsn *r, const UCHAR sta[6]);

enum sim_ap_rsn_verdict { SIM_AP_RSN_PASS = 0, SIM_AP_RSN_OPENED = 1, SIM_AP_RSN_DROP = 2 };
// A data frame a station sent to the DS: PASS (use it as it is), OPENED
// (*plain holds it decrypted, unprotected), DROP (consumed: EAPOL, replay,
// not decryptable, or data while the station has no keys).
sim_ap_rsn_verdict sim_ap_rsn_rx(sim_ap_rsn *r, const std::vector<UCHAR> &frame, std::vector<UCHAR> *plain);
// A data frame the access point sends from the DS: protected in place
// under the station's pairwise key or the GTK; false: drop it (data to a
// station without keys; EAPOL goes in the clear until the station is keyed).
bool sim_ap_rsn_tx(sim_ap_rsn *r, std::vector<UCHAR> &frame);

bool sim_ap_rsn_keyed(sim_ap_rsn *r, const UCHAR sta[6], UCHAR tk[16]);
void sim_ap_rsn_group_key(sim_ap_rsn *r, UCHAR *keyid, UCHAR gtk[16]);
int sim_ap_rsn_rekey_group(sim_ap_rsn *r);
// Adds the authenticator's counters to stats.
void sim_ap_rsn_stats(sim_ap_rsn *r, sim_ap_stats *stats);
