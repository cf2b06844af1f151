// Fuzz target: frames from stations on the air to the soft AP the
// operating system runs on the adapter, through the whole driver. After
// DriverEntry the adapter comes up on the simulated adapter, the OS's
// native 802.11 session switches the station port to the extensible-AP
// mode and starts an open AP through its OIDs; each input's frames then
// reach it over the target's receive stream, USB, HTC, the lower MAC's
// receive road and the glue into the upper MAC, the access point's MLME
// and the port's AP role (association decisions asked of the OS, power
// save, relay, data indicated up). The input is a run of records:
//   0 [station][kind][length][bytes]  a frame of station (one of four:
//        station % 4) to the AP: frame control from kind (type and
//        subtype: kind >> 2; bit 0 protected, bit 1 power management),
//        the third address from (station >> 2) % 6 (0 the AP, 1-4 a
//        station, 5 one beyond the AP), the bytes as the body
//   1 [length be16][bytes]       a whole frame, header and all, as it is
//   2 [station][flags]           the station authenticates and (flags
//        bit 0: re)associates with the AP's SSID and rates
//   3 [ms be16]                  the clock moves (the AP's timers run)
//   4 [station][aid]             a PS-Poll of the station
//   5 [station]                  the OS disassociates the station
//   6                            the OS reads the peer list
//   7 [reason be16]              the OS's answer to the requests that follow
//        (0 admits)
//   8 [station][length][bytes]   the OS sends a data frame to the station
//   9 [type][oid][length be16][bytes]  an OID request of the OS on the AP's
//        port: set, query or method from type % 3, the OID from the AP's
//        table (oid % its size), length bytes: an object header of that
//        size unless type bit 7, then the bytes, zeros after
//  10 [flags]                    the OS stops the AP and starts it again,
//        open or (flags bit 0) with RSNA-PSK
// Before each input's end every frame has been handled, the four stations
// are disassociated by the OS and what the OS was given is taken, so that
// the next input starts from an AP without stations.
#include "softap_air.h"

ULONG wyn_fuzz_softap_air_received() { return g_received; }

int wyn_fuzz_softap_air(const uint8_t *data, size_t size) { return fuzz_softap_air_run<SOFTAP_DEFAULTS>(data, size); }

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_softap_air(d, n); }
#endif
