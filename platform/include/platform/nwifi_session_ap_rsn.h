// WPA2-PSK on the OS's soft AP: the authenticator (authenticator.h) driven
// by the session. A station's completed association starts its four-way
// handshake, the EAPOL frames the miniport indicates go to the
// authenticator, its frames go out from the distribution system, and the
// keys go in through the native 802.11 key OIDs (the pairwise key per
// station once message 4 came, the group key under its index).
//
//   nwifi_ap_rsn r;
//   nwifi_ap_rsn_open(&r, &ap, passphrase, ssid, n);   // after nwifi_ap_start(.., psk = true, ..)
//   nwifi_ap_rsn_pump(&r, [&] { return r.keyed >= 2; });
#pragma once
#include <array>
#include <deque>
#include <functional>
#include <vector>
#include "platform/authenticator.h"
#include "platform/nwifi_session_ap.h"

struct nwifi_ap_rsn_refusal {
    std::array<UCHAR, 6> mac;
    auth_result result;
};

struct nwifi_ap_rsn {
    nwifi_ap *ap = nullptr;
    auth_session auth;
    size_t keyed = 0;       // four-way handshakes finished
    size_t group_done = 0;  // group key handshakes finished
    std::vector<nwifi_ap_rsn_refusal> refusals;
    std::vector<nwifi_indication> seen;  // the indications the pump took, in order
    std::deque<nwifi_frame> others;      // data frames not for the authenticator (back in received on return)
};

// Derives the PSK (the passphrase is kept nowhere), installs a fresh GTK.
NDIS_STATUS nwifi_ap_rsn_open(nwifi_ap_rsn *r, nwifi_ap *ap, const char *passphrase, const UCHAR *ssid,
                              ULONG length);
// Takes indications and EAPOL frames until done() holds (true) or the
// session's guard runs out (false, last_error says so). Other data frames
// stay in the session's received queue, in order. done() only reads (the
// pump's own record, a simulated peer's counts), never the driver: a rest
// of the clock may look at it from another thread.
bool nwifi_ap_rsn_pump(nwifi_ap_rsn *r, const std::function<bool()> &done);
// A new GTK and the group key handshake with every keyed station.
NDIS_STATUS nwifi_ap_rsn_rekey(nwifi_ap_rsn *r);
void nwifi_ap_rsn_close(nwifi_ap_rsn *r);
