// wyn-sim's runs and the options each takes. One table (options.cpp) says
// which runs take each option: the refusals and --help are read from it, so
// an option is either taken by a run and works there, or refused before
// any work.
#pragma once
#include "platform/types.h"

// What one invocation does: the main job (no run option) or one other run.
enum wyn_sim_run : int {
    WYN_RUN_MAIN,
    WYN_RUN_LAYERS,
    WYN_RUN_OID_SCRIPT,
    WYN_RUN_RECOVERY,
    WYN_RUN_POWER_SAVE,
    WYN_RUN_TESSEL_MAP,
    WYN_RUN_SOFT_AP,
    WYN_RUN_AMP,
    WYN_RUN_WIFI_DIRECT,
    WYN_RUN_COUNT
};

struct wyn_sim_options {
    wyn_sim_run run = WYN_RUN_MAIN;
    UINT ndis_version = 0x6001E;
    const char *registry = nullptr;
    const char *pcap_usb = nullptr;
    const char *pcap_air = nullptr;
    const char *pktlog = nullptr;
    const char *spectral = nullptr;
    const char *oid_script = nullptr;
    USHORT bcd_device = 0x0108;
    long regdomain = -1;
    int eeprom_layout = -1;
    int fail_at = 0;
    int tessel_map = -1;
    bool tessel = false;
};

// Reads the command line into *o and readies what the options name (the
// registry file loaded, the capture files created, the USB capture open).
// Returns -1 when the run may start, or the status to exit with: 0 after
// --help, 2 after a refusal, its reason printed; nothing of the run has
// started then.
int wyn_sim_read_options(int argc, char **argv, wyn_sim_options *o);
