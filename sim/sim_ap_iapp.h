// IAPP frames of the scripted access point: data frames whose LLC/SNAP
// header carries the vendor OUI 00:40:96, then the IAPP header (length,
// type, subtype, destination, source) and its body.
#pragma once
#include <string>
#include <vector>
#include "platform/types.h"

struct sim_ap;

// LLC/SNAP and IAPP header, then payload; the IAPP length counts the
// IAPP header and payload.
std::vector<UCHAR> sim_iapp_body(UCHAR type, UCHAR subtype, const UCHAR dst[6], const UCHAR src[6],
                                 const std::vector<UCHAR> &payload);
// The line the access point keeps for an IAPP frame it heard (llc: from
// the LLC header on): "iapp len L type T subtype S".
std::string sim_ap_iapp_line(const UCHAR *llc, size_t n);
// Sends an IAPP frame from the DS to sta.
void sim_ap_send_iapp(sim_ap *ap, const UCHAR sta[6], UCHAR type, UCHAR subtype, const std::vector<UCHAR> &payload);
