// wyn-sim: brings the driver up on the platform stand-in and the simulated
// adapter, driving it as the operating system would, and prints what the
// operating system is told.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"
#include "platform/control.h"

namespace {

void usage()
{
    std::fprintf(stderr,
                 "usage: wyn-sim [--ndis-version HEX] [--verbose]\n"
                 "  --ndis-version HEX  the NDIS version the system reports (default 6001E)\n"
                 "  --verbose           echo the kernel debugger output\n");
}

const char *present(const void *p) { return p ? "set" : "-"; }

void print_characteristics(const NDIS_MINIPORT_DRIVER_CHARACTERISTICS &c)
{
    std::printf("miniport characteristics: type 0x%02X revision %u size %u\n", c.Header.Type,
                c.Header.Revision, c.Header.Size);
    std::printf("  NDIS %u.%u, driver %u.%u, flags 0x%lX\n", c.MajorNdisVersion,
                c.MinorNdisVersion, c.MajorDriverVersion, c.MinorDriverVersion,
                static_cast<unsigned long>(c.Flags));
    struct {
        const char *name;
        const void *fn;
    } rows[] = {
        {"SetOptions", reinterpret_cast<const void *>(c.SetOptionsHandler)},
        {"Initialize", reinterpret_cast<const void *>(c.InitializeHandlerEx)},
        {"Halt", reinterpret_cast<const void *>(c.HaltHandlerEx)},
        {"Unload", reinterpret_cast<const void *>(c.UnloadHandler)},
        {"Pause", reinterpret_cast<const void *>(c.PauseHandler)},
        {"Restart", reinterpret_cast<const void *>(c.RestartHandler)},
        {"OidRequest", reinterpret_cast<const void *>(c.OidRequestHandler)},
        {"SendNetBufferLists", reinterpret_cast<const void *>(c.SendNetBufferListsHandler)},
        {"ReturnNetBufferLists", reinterpret_cast<const void *>(c.ReturnNetBufferListsHandler)},
        {"CancelSend", reinterpret_cast<const void *>(c.CancelSendHandler)},
        {"CheckForHang", reinterpret_cast<const void *>(c.CheckForHangHandlerEx)},
        {"Reset", reinterpret_cast<const void *>(c.ResetHandlerEx)},
        {"DevicePnPEventNotify", reinterpret_cast<const void *>(c.DevicePnPEventNotifyHandler)},
        {"Shutdown", reinterpret_cast<const void *>(c.ShutdownHandlerEx)},
        {"CancelOidRequest", reinterpret_cast<const void *>(c.CancelOidRequestHandler)},
        {"DirectOidRequest", reinterpret_cast<const void *>(c.DirectOidRequestHandler)},
        {"CancelDirectOidRequest", reinterpret_cast<const void *>(c.CancelDirectOidRequestHandler)},
    };
    for (auto &r : rows)
        std::printf("  %-24s %s\n", r.name, present(r.fn));
}

} // namespace

int main(int argc, char **argv)
{
    UINT version = 0x6001E;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--ndis-version") && i + 1 < argc) {
            version = static_cast<UINT>(std::strtoul(argv[++i], nullptr, 16));
        } else if (!std::strcmp(argv[i], "--verbose")) {
            plat_dbg_echo(true);
        } else {
            usage();
            return 2;
        }
    }

    plat_ndis_set_version(version);
    std::printf("NDIS version reported: 0x%X\n", version);

    static DRIVER_OBJECT driverObject;
    static WCHAR path[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\wyn";
    UNICODE_STRING registryPath{static_cast<USHORT>(sizeof path - 2), sizeof path, path};

    NTSTATUS status = DriverEntry(&driverObject, &registryPath);
    std::printf("DriverEntry: 0x%08X\n", static_cast<unsigned>(status));
    if (!NT_SUCCESS(status))
        return 1;

    plat_ndis_registration reg = plat_ndis_registration_state();
    print_characteristics(reg.chars);

    NDIS_STATUS s = reg.chars.SetOptionsHandler(reg.driver_handle, nullptr);
    reg = plat_ndis_registration_state();
    std::printf("SetOptions: 0x%08X, selective-suspend handlers %s\n", static_cast<unsigned>(s),
                reg.have_ss ? "registered" : "not registered");

    ULONG live = qfw_os_mem_tracked_count();
    reg.chars.UnloadHandler(&driverObject);
    std::printf("Unload: leak walk released %lu outstanding block(s); pool blocks left %zu\n",
                static_cast<unsigned long>(live), plat_mem_outstanding());
    return 0;
}
