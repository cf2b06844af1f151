// Fuzz target: the soft AP of softap_air on an adapter that came up with
// the registry's soft-AP switch on: its AP port carries the glue that shows
// the AP to an operating system without extensible-AP support as a station
// connected to a network. The glue answers the OS's station requests
// itself (a connect request fakes the connection, after which the glue
// rewrites frames both ways and hands EAPOL frames up as vendor
// indications) and relays frames between stations. The input is a run of
// softap_air's records; the OID requests of record 9 pick from the AP's
// table followed by the station requests the glue answers (connect,
// disconnect, association information, BSS type, packet filter and the
// glue's private EAPOL send).
#include "softap_air.h"

ULONG wyn_fuzz_vista_ap_received() { return g_received; }
ULONG wyn_fuzz_vista_ap_glue_indications() { return g_glue_indications; }

int wyn_fuzz_vista_ap(const uint8_t *data, size_t size) { return fuzz_softap_air_run<SOFTAP_SWITCH_ON>(data, size); }

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_vista_ap(d, n); }
#endif
