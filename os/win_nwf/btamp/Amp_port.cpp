// The AMP port's and the PAL's least form: the context block, and a PAL and
// control device that start and stop without doing anything yet.
#include "os/win_nwf/btamp/Amp_port.h"
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"

namespace {
struct MP_AMP_PORT {
    MP_PORT Common;
};
} // namespace

NDIS_STATUS Amp11AllocatePort(MP_ADAPTER *adapter, const ULONG[2], MP_PORT **port)
{
    *port = MpAllocatePortObject(adapter, sizeof(MP_AMP_PORT));
    return *port ? NDIS_STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
void Amp11FreePort(MP_PORT *port) { MpFreePortObject(port); }
NDIS_STATUS Amp11InitializePort(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
void Amp11StopPort(MP_PORT *, ULONG) {}
NDIS_STATUS Amp11PreReset(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS Amp11ResetPort(MP_PORT *) { return NDIS_STATUS_SUCCESS; }


ULONG Amp11StartPhyModes(UCHAR channel, bool ampHt, ULONG modes[3])
{
    enum : ULONG { MODE_11A = 1, MODE_11B = 2, MODE_11G = 3, MODE_11NA_HT20 = 7, MODE_11NG_HT20 = 8 };
    ULONG n = 0;
    if (channel <= 14) {
        if (ampHt)
            modes[n++] = MODE_11NG_HT20;
        modes[n++] = MODE_11G;
        modes[n++] = MODE_11B;
    } else {
        if (ampHt)
            modes[n++] = MODE_11NA_HT20;
        modes[n++] = MODE_11A;
    }
    return n;
}
