// pcap of the simulated air: little-endian file and record headers, and a
// radiotap header in front of every frame.
#include "sim/sim_pcap_air.h"
#include "sim/sim_air.h"

namespace {

void le16(std::vector<UCHAR> &v, ULONG x)
{
    v.push_back(static_cast<UCHAR>(x));
    v.push_back(static_cast<UCHAR>(x >> 8));
}
void le32(std::vector<UCHAR> &v, ULONG x)
{
    le16(v, x & 0xFFFF);
    le16(v, x >> 16);
}

// Radiotap present bits.
constexpr ULONG RT_FLAGS = 1u << 1;
constexpr ULONG RT_RATE = 1u << 2;
constexpr ULONG RT_DBM_ANTSIGNAL = 1u << 5;
constexpr ULONG RT_MCS = 1u << 19;
constexpr ULONG RT_AMPDU = 1u << 20;
// A-MPDU status flags: whether the last subframe is known, and this is it.
constexpr USHORT RT_AMPDU_LAST_KNOWN = 0x0004;
constexpr USHORT RT_AMPDU_IS_LAST = 0x0008;
constexpr UCHAR RT_FLAG_WEP = 0x04;

} // namespace

bool sim_pcap_air_begin(std::FILE *f)
{
    if (!f)
        return false;
    std::vector<UCHAR> h;
    le32(h, 0xa1b2c3d4);
    le16(h, 2);
    le16(h, 4);
    le32(h, 0);      // time zone
    le32(h, 0);      // accuracy
    le32(h, 65535);  // snap length
    le32(h, SIM_PCAP_LINKTYPE_RADIOTAP);
    return std::fwrite(h.data(), 1, h.size(), f) == h.size();
}

std::vector<UCHAR> sim_pcap_radiotap(const sim_air_frame &fr)
{
    int mcs = -1;
    UCHAR rate = sim_air_rate_500k(fr.ratecode, &mcs);
    const bool ampdu = fr.ampdu && fr.ampdu_ref;
    ULONG present = RT_FLAGS | RT_DBM_ANTSIGNAL | (mcs >= 0 ? RT_MCS : RT_RATE) | (ampdu ? RT_AMPDU : 0);
    std::vector<UCHAR> r;
    r.push_back(0); // version
    r.push_back(0); // pad
    le16(r, 0);     // length, filled below
    le32(r, present);
    // Fields in bit order; all but the A-MPDU status are bytes, so only it
    // needs padding (to 4 octets).
    // Flags: no FCS at the end; protected frames marked as encrypted.
    const bool prot = fr.bytes.size() >= 2 && (fr.bytes[1] & 0x40) != 0;
    r.push_back(prot ? RT_FLAG_WEP : 0);
    if (mcs < 0)
        r.push_back(rate);
    r.push_back(static_cast<UCHAR>(static_cast<int>(fr.rssi) - 95));
    if (mcs >= 0) {
        // known: bandwidth, MCS index, guard interval.
        r.push_back(0x01 | 0x02 | 0x04);
        r.push_back(static_cast<UCHAR>((fr.ht40 ? 1 : 0) | (fr.sgi ? 0x04 : 0)));
        r.push_back(static_cast<UCHAR>(mcs));
    }
    if (ampdu) {
        // Reference number, flags, delimiter CRC (unknown), reserved.
        r.resize((r.size() + 3) / 4 * 4, 0);
        le32(r, fr.ampdu_ref);
        le16(r, RT_AMPDU_LAST_KNOWN | (fr.ampdu_last ? RT_AMPDU_IS_LAST : 0));
        r.push_back(0);
        r.push_back(0);
    }
    r[2] = static_cast<UCHAR>(r.size());
    r[3] = static_cast<UCHAR>(r.size() >> 8);
    return r;
}

bool sim_pcap_air_write(std::FILE *f, const sim_air_frame &fr)
{
    if (!f)
        return false;
    std::vector<UCHAR> rt = sim_pcap_radiotap(fr);
    ULONG len = static_cast<ULONG>(rt.size() + fr.bytes.size());
    std::vector<UCHAR> h;
    le32(h, static_cast<ULONG>(fr.tsf / 1000000));
    le32(h, static_cast<ULONG>(fr.tsf % 1000000));
    le32(h, len);
    le32(h, len);
    bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
    ok = ok && std::fwrite(rt.data(), 1, rt.size(), f) == rt.size();
    if (ok && !fr.bytes.empty())
        ok = std::fwrite(fr.bytes.data(), 1, fr.bytes.size(), f) == fr.bytes.size();
    return ok;
}

bool sim_pcap_air_end(std::FILE *f)
{
    if (!f)
        return false;
    // The stream's error flag keeps a failed write that nobody checked.
    bool ok = std::fflush(f) == 0 && !std::ferror(f);
    return std::fclose(f) == 0 && ok;
}
