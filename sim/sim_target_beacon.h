// The simulated firmware's beacon road: beacons the host sends on the
// beacon service are read from their 4-byte beacon header and checked as
// 802.11 beacons with the peers' own element reader; at every TBTT the
// beacons received since the last one go on the air, stamped with the TSF
// plus the slot offset the host wrote into them, and the next beacon event
// (WMI 0x1002: TSF low and high word, big-endian, and a missed-beacon byte)
// goes to the host. A stuck beacon can be provoked: the beacons stay queued
// and every event reports a miss. A TBTT at which the host had sent no
// beacon is counted as late.
//
// With the chip attached the firmware keeps the beacon timing the host
// programs into it (next TBTT, period, the timer enables and the station's
// beacon-miss threshold; a TSF reset restarts the grid): access point and
// ad hoc timers raise the beacon event at each TBTT and send what the chip's
// beacon queue holds; station timers count the TBTTs at which no beacon of
// the programmed BSSID was heard on the air and raise beacon miss (WMI
// 0x1005) once the threshold is reached, again only after a beacon is heard.
#pragma once
#include <string>
#include <vector>
#include "platform/types.h"

struct sim_htc_target;
struct sim_air;

struct sim_beacon_record {
    UCHAR vap = 0;                // the beacon header's interface id
    std::vector<UCHAR> frame;     // the 802.11 beacon
    UCHAR bssid[6] = {};
    ULONGLONG timestamp = 0;      // as the host wrote it
    USHORT interval = 0;          // TU
    USHORT capability = 0;
    std::string ssid;
    std::vector<UCHAR> rates;
    bool has_tim = false;
    UCHAR dtim_count = 0, dtim_period = 0;
    bool tim_mcast = false;
    ULONG arrival = 0;            // the firmware's count of frames from the host when it came
};

// Reads one frame as the beacon service carries it (beacon header first);
// false with why for anything malformed.
bool sim_beacon_decode(const UCHAR *p, ULONG len, sim_beacon_record *out, std::string *why);

struct sim_target_beacon;

// air may be null (beacons are then only recorded as aired).
sim_target_beacon *sim_target_beacon_attach(sim_htc_target *t, sim_air *air);
void sim_target_beacon_detach(sim_target_beacon *b);
// The chip whose beacon timers the firmware follows (its register writes
// are watched) and the number of its beacon queue.
struct sim_chip;
void sim_target_beacon_set_chip(sim_target_beacon *b, sim_chip *chip, ULONG beaconQueue = 9);
// Without a chip: starts the beacon timer, the first TBTT one interval from
// now. Ignored while a chip is attached (its registers rule).
void sim_target_beacon_start(sim_target_beacon *b, ULONG intervalUs);
void sim_target_beacon_stop(sim_target_beacon *b);
void sim_target_beacon_set_stuck(sim_target_beacon *b, bool stuck);

std::vector<sim_beacon_record> sim_target_beacon_received(sim_target_beacon *b);
std::vector<sim_beacon_record> sim_target_beacon_aired(sim_target_beacon *b);
// Beacon events raised, and how many of them reported a miss.
ULONG sim_target_beacon_events(sim_target_beacon *b);
ULONG sim_target_beacon_missed(sim_target_beacon *b);
// TBTTs of an access point or ad hoc timer with no beacon from the host.
ULONG sim_target_beacon_late(sim_target_beacon *b);
// Beacons the chip's beacon queue sent at a TBTT (descriptor road).
ULONG sim_target_beacon_queue_sent(sim_target_beacon *b);
// Station TBTTs so far, the current run without a beacon of the BSSID, and
// the beacon-miss events raised.
ULONG sim_target_beacon_sta_tbtts(sim_target_beacon *b);
ULONG sim_target_beacon_sta_missed(sim_target_beacon *b);
ULONG sim_target_beacon_bmiss_raised(sim_target_beacon *b);
std::vector<std::string> sim_target_beacon_violations(sim_target_beacon *b);
// After-beacon (CAB) frames: waiting now, sent behind a DTIM beacon, and
// dropped because the beacon timer stopped while they waited.
ULONG sim_target_beacon_cab_held(sim_target_beacon *b);
ULONG sim_target_beacon_cab_sent(sim_target_beacon *b);
ULONG sim_target_beacon_cab_dropped(sim_target_beacon *b);
