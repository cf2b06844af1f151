// Captures of the simulated air in the standard 802.11 form: a pcap file
// of link type 127 whose records are a radiotap header (flags, rate or
// MCS, signal in dBm) followed by the 802.11 frame as it went on the air:
// protected frames keep their cipher header and trailer (and are flagged
// as encrypted in the radiotap flags), EAPOL goes as plain data.
#pragma once
#include <cstdio>
#include <vector>
#include "platform/types.h"

struct sim_air_frame;

constexpr ULONG SIM_PCAP_LINKTYPE_RADIOTAP = 127;

// Writes the file header; false when the write fails.
bool sim_pcap_air_begin(std::FILE *f);
// The radiotap header of a frame.
std::vector<UCHAR> sim_pcap_radiotap(const sim_air_frame &fr);
// Appends one record; false when a write fails.
bool sim_pcap_air_write(std::FILE *f, const sim_air_frame &fr);
// Flushes and closes the capture; false when it or any write before it
// failed.
bool sim_pcap_air_end(std::FILE *f);
