// The binding of register access to the WMI layer.
#include "hal/wyn_hal_reg.h"
#include "htc/htc/wmi.h"

namespace {
int cmd(wmi_handle *wmi, int id, const UCHAR *data, ULONG len, UCHAR *resp, ULONG resp_len)
{
    ULONG got = 0;
    int rc = wmi_cmd(wmi, static_cast<USHORT>(id), data, len, resp, resp_len, 100, &got);
    // A register value cut short is no value.
    if (rc == WMI_CMD_OK && id == WH_WMI_REG_READ && got < resp_len)
        return WMI_CMD_FAILED;
    return rc;
}
} // namespace

const wyn_hal_wmi_if *wyn_hal_wmi_default_if()
{
    static const wyn_hal_wmi_if wif = {cmd, wmi_reg_write, wmi_reg_write_buffered,
                                       wmi_reg_write_flush};
    return &wif;
}
