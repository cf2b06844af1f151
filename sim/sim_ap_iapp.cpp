/*
 * Builds, describes and sends IAPP bodies; sending uses the access point's ordinary data path,
 * with its BSSID as the source address.
 */
#include "sim/sim_ap_iapp.h"
#include <cstdio>
#include "sim/sim_ap.h"

std::vector<UCHAR> sim_iapp_body(UCHAR type, UCHAR subtype, const UCHAR dst[6], const UCHAR src[6],
                                 const std::vector<UCHAR> &payload)
{
    std::vector<UCHAR> b = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
    // The 16 are length (2), type, subtype and two addresses (12); a 4-byte payload gives 20, sent
    // as 0x00 0x14.
    const size_t len = 16 + payload.size();
    b.push_back(static_cast<UCHAR>((len >> 8) & 0x0F));
    b.push_back(static_cast<UCHAR>(len));
    b.push_back(type);
    b.push_back(subtype);
    b.insert(b.end(), dst, dst + 6);
    b.insert(b.end(), src, src + 6);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

std::string sim_ap_iapp_line(const UCHAR *llc, size_t n)
{
    // Eight LLC/SNAP bytes, then length, type and subtype: the least the line below reads.
    if (n < 12)
        return "iapp short " + std::to_string(n);
    char line[64];
    std::snprintf(line, sizeof line, "iapp len %u type %u subtype %u", (llc[8] << 8) | llc[9], llc[10], llc[11]);
    return line;
}

void sim_ap_send_iapp(sim_ap *ap, const UCHAR sta[6], UCHAR type, UCHAR subtype, const std::vector<UCHAR> &payload)
{
    UCHAR bssid[6];
    // sim_ap is opaque here, so the BSSID is read from address 3 of a beacon.
    const std::vector<UCHAR> beacon = sim_ap_beacon_frame(ap);
    std::copy(beacon.begin() + 16, beacon.begin() + 22, bssid);
    sim_ap_send_data(ap, sta, bssid, sim_iapp_body(type, subtype, sta, bssid, payload), sim_ap_data_form{});
}
