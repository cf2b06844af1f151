// The AMP port's preferred channel list: candidate channels, their order
// and the country-element body the PAL puts in its AMP ASSOC.
#pragma once
#include "os/win_nwf/include/osdep.h"

// One candidate channel; channel 0 marks a free entry.
struct AMP11_CANDIDATE {
    USHORT usage; // networks seen on the channel
    USHORT freq;  // MHz
    UCHAR channel;
    UCHAR rclass;
};
static_assert(sizeof(AMP11_CANDIDATE) == 6, "a candidate is 6 bytes");

constexpr ULONG AMP11_MAX_CANDIDATES = 64;
constexpr UCHAR AMP11_REG_EXTENSION_ID = 201;
constexpr UCHAR AMP11_CLASS_NO_COUNTRY = 254;
constexpr UCHAR AMP11_DOMAIN_NONE = 0xFF; // no country: the no-country class table
constexpr ULONG AMP11_SHORT_LIST_SIZE = 13;

// A channel of the device list as the candidate builder sees it.
struct AMP11_DEVICE_CHANNEL {
    USHORT freq;
    UCHAR channel;
    UCHAR rclass;   // 0: none of its own
    BOOLEAN allowed; // the device's country allows it
};

UCHAR Amp11RegulatoryClassOf5GhzChannel(UCHAR domain, UCHAR channel);
// The 2.4 GHz class of a country's domain code (12, 4, 30), or the no-country
// class for any other code.
UCHAR Amp11Default24GhzClass(UCHAR domain);
// False when the channel is already listed or the list is full.
bool Amp11AddCandidate(AMP11_CANDIDATE list[AMP11_MAX_CANDIDATES], USHORT freq, UCHAR channel, UCHAR rclass);
// Fills the list from the device's channels; returns the number of entries.
ULONG Amp11CandidatesFromChannels(const AMP11_DEVICE_CHANNEL *chans, ULONG count, bool restricted, UCHAR domain24,
                                  UCHAR domain5, AMP11_CANDIDATE list[AMP11_MAX_CANDIDATES]);
// Orders the list (least-used first within each band); returns the number of
// 2.4 GHz entries.
ULONG Amp11SortCandidates(AMP11_CANDIDATE list[AMP11_MAX_CANDIDATES]);
// Writes one channel triplet from list[i] under the open class; returns how
// many entries it covers.
ULONG Amp11WriteChannelTriplet(const AMP11_CANDIDATE *list, ULONG i, ULONG end, UCHAR domain, UCHAR openClass,
                               UCHAR out[3]);
// The full list: country (null: none, written as "XXX"), the 5 GHz part
// then the 2.4 GHz part. *length: the buffer's size in, the size needed out.
// The length byte counts only the triplets written: those that would carry
// it past 255 are left out.
NDIS_STATUS Amp11WriteChannelList(const AMP11_CANDIDATE list[AMP11_MAX_CANDIDATES], ULONG n24, const char *country,
                                  UCHAR domain24, UCHAR domain5, UCHAR *buffer, ULONG *length);
// The short list of the current channel only.
NDIS_STATUS Amp11WriteShortChannelList(const char *country, UCHAR domain24, UCHAR domain5, USHORT freq,
                                       UCHAR channel, UCHAR *buffer, ULONG *length);
struct MP_PORT;
// The candidates from the device's channel list, counted by the networks
// the station vaps have seen; returns the number of entries.
ULONG Amp11BuildCandidateList(MP_PORT *port, bool restricted, AMP11_CANDIDATE list[AMP11_MAX_CANDIDATES]);
