// The binding of register access to the WMI layer.
#include "hal/wyn_hal_reg.h"
#include "htc/htc/wmi.h"

namespace {
int cmd(wmi_handle *wmi, int id, const UCHAR *data, ULONG len, UCHAR *resp, ULONG resp_len)
{
    return wmi_cmd(wmi, static_cast<USHORT>(id), data, len, resp, resp_len, 100);
}
int cmd_got(wmi_handle *wmi, int id, const UCHAR *data, ULONG len, UCHAR *resp, ULONG resp_len,
            ULONG *got)
{
    return wmi_cmd(wmi, static_cast<USHORT>(id), data, len, resp, resp_len, 100, got);
}
} // namespace

const wyn_hal_wmi_if *wyn_hal_wmi_default_if()
{
    static const wyn_hal_wmi_if wif = {cmd, wmi_reg_write, wmi_reg_write_buffered,
                                       wmi_reg_write_flush, cmd_got};
    return &wif;
}
