#include "os/win_nwf/port_main.h"
#include "os/win_nwf/extsta/Sta_main.h"

BOOLEAN Port11IsConnected(MP_PORT *port)
{
    if (!port || port->PortType != MP_PORT_TYPE_EXTSTA)
        return FALSE;
    const MP_STA_PORT *sta = reinterpret_cast<const MP_STA_PORT *>(port);
    return sta->Connection.BlockState == STA_CONNECTION_BLOCK_STATE_ACTIVE &&
           sta->Connection.ConnectionState == STA_CONNECTION_STATE_CONNECTED;
}
