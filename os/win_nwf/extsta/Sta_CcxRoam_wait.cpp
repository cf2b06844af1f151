// Least forms of the CCX core the frame path and roaming call, until it lands.
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/extsta/Sta_CcxRoam.h"
#include "os/win_nwf/extsta/Sta_main.h"

// Owns the life of the extension context and finds it for the other calls. Only a station port has
// one, and a null result tells the roaming code to do nothing. StaCcxAttach creates the context
// before the parts set themselves up in it, and StaCcxDetach undoes both.
StaCcxContext *StaCcxGetContext(MP_PORT *port)
{
    return port && port->PortType == MP_PORT_TYPE_EXTSTA ? reinterpret_cast<Sta11Port *>(port)->Ccx : nullptr;
}
UCHAR StaCcxIndicate(MP_PORT *, ULONG, ULONG, const STA_CCX_TLV *) { return 0; }
BOOLEAN StaCcxHasAssocElements(MP_PORT *) { return FALSE; }
UCHAR StaCcxAssocModeFlag(MP_PORT *) { return 0; }
void StaCcxBuildTsRateElement(MP_PORT *, UCHAR, ULONG, UCHAR *, UCHAR *outLength) { *outLength = 0; }
void StaCcxFrameListAdd(MP_PORT *, const UCHAR *, const UCHAR *, CHAR) {}
NDIS_STATUS StaCcxAttach(MP_PORT *port)
{
    Sta11Port *s = reinterpret_cast<Sta11Port *>(port);
    // A second attach keeps the context with its lock and timers.
    if (s->Ccx)
        return NDIS_STATUS_SUCCESS;
    s->Ccx = new StaCcxContext{};
    s->Ccx->ccxEnabled = 1;
    StaCcxRoamInit(port);
    StaCcxKeepAliveInit(port);
    StaCcxVoiceInit(port);
    return StaCcxIappInit(port);
}
void StaCcxDetach(MP_PORT *port)
{
    Sta11Port *s = reinterpret_cast<Sta11Port *>(port);
    if (!s->Ccx)
        return;
    // The cleanups reach their list, lock and timers through the context, so they run before it is
    // deleted.
    StaCcxRoamCleanup(port);
    StaCcxKeepAliveCleanup(port);
    StaCcxVoiceCleanup(port);
    StaCcxIappCleanup(port);
    delete s->Ccx;
    s->Ccx = nullptr;
}
