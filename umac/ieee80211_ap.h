// The access point's receive side: control frames and PS-Poll, protection
// switched on by neighbouring networks and aged off again, the device flag
// operations that carry it, element keeping and the SM power-save hand-over.
// (Association and probe requests and the AP's beacon handler are declared
// with the management receive in ieee80211_input.h.)
#pragma once
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_var.h"

// The probe-request vendor capture record of an access-point vap: the last
// vendor element of the configured OUI in a received probe request.
struct ieee80211_probereq_capture {
    UCHAR ie[255];  // element id and length first
    UCHAR ie_len;   // bytes kept
    UCHAR oui[3];
    ULONG enabled;
};

// Control frames of an access-point vap: PS-Poll (0xA0) goes on.
int ieee80211_recv_ctl_ap(ieee80211_node *ni, wbuf *frame, ULONG subtype);
int ieee80211_recv_pspoll(ieee80211_node *ni, wbuf *frame);

// Protection ageing of an access-point vap (from the periodic vap check).
void ieee80211_age_protection_state(ieee80211vap *vap);

// Non-HT overlapping BSS seen (HT protection) and HT on ad hoc vaps.
ULONG ieee80211_ic_ext_flag_bit1(const ieee80211com *ic);
void ieee80211_ic_ext_flag_bit1_set(ieee80211com *ic);
void ieee80211_ic_ext_flag_bit1_clear(ieee80211com *ic);
ULONG ieee80211_ic_ext_flag_bit1_unset(const ieee80211com *ic);
ULONG ieee80211_ic_ext_flag_bit5(const ieee80211com *ic);

// Keeps a private copy of element ie (id and length first) in *slot; an
// allocation failure leaves the slot empty. A null ie frees the copy.
void ieee80211_saveie(PVOID osdev, UCHAR **slot, const UCHAR *ie);
