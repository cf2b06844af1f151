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
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "platform/control_config.h"
#include "platform/control_usb.h"
#include "sim/sim_usb_device.h"

namespace {

void usage()
{
    std::fprintf(stderr,
                 "usage: wyn-sim [--ndis-version HEX] [--registry FILE] [--pcap-usb FILE]\n"
                 "               [--bcd-device HEX] [--verbose]\n"
                 "  --ndis-version HEX  the NDIS version the system reports (default 6001E)\n"
                 "  --registry FILE     load the device's registry values (key = value lines),\n"
                 "                      read the settings and print those that differ from\n"
                 "                      their defaults\n"
                 "  --pcap-usb FILE     record every USB transfer in usbmon pcap form\n"
                 "  --bcd-device HEX    the simulated adapter's release number (default 0108)\n"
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

// Prints one row's value in the registry file's own syntax.
void print_setting(ULONG group, const MP_REG_ENTRY &row, const UCHAR *at)
{
    std::string key;
    for (USHORT i = 0; i < row.KeyName.Length / sizeof(WCHAR); ++i)
        key.push_back(static_cast<char>(row.KeyName.Buffer[i]));
    char text[MP_REG_TEXT_SIZE] = "";
    ULONG value = 0;
    switch (row.Kind) {
    case MP_REG_KIND_INTEGER:
    case MP_REG_KIND_HEX:
        std::memcpy(&value, at, row.Width <= 4 ? row.Width : 4);
        if (row.Kind == MP_REG_KIND_HEX)
            std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(value));
        else
            std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
        std::printf("  %s = %s  # group %lu\n", key.c_str(), text,
                    static_cast<unsigned long>(group));
        return;
    case MP_REG_KIND_MAC_TEXT:
    case MP_REG_KIND_NETWORK_ADDRESS:
        MpFormatMacText(at, text, &value);
        break;
    case MP_REG_KIND_CUSTOM:
        if (!row.Converter ||
            !row.Converter(const_cast<UCHAR *>(at), text, const_cast<UCHAR *>(at), row.Width))
            return;
        break;
    default:
        MpCopyTextN(text, sizeof text, reinterpret_cast<const char *>(at), row.Width);
        break;
    }
    std::printf("  %s = \"%s\"  # group %lu\n", key.c_str(), text,
                static_cast<unsigned long>(group));
}

// Reads the registry the way Initialize does and prints what the file
// changed. Returns false when the file cannot be used.
bool show_registry(const char *path)
{
    std::string error;
    if (!plat_config_load_file(path, &error)) {
        std::fprintf(stderr, "wyn-sim: registry %s: %s\n", path, error.c_str());
        return false;
    }
    static char adapterHandleTag;
    MP_ADAPTER adapter;
    std::memset(&adapter, 0, sizeof adapter);
    adapter.MiniportAdapterHandle = &adapterHandleTag;
    MP_REG_INFO *defaults = nullptr;
    NDIS_HANDLE handle = adapter.MiniportAdapterHandle;
    if (MpAllocateRegistryBlock(handle, &adapter.RegInfo) != STATUS_SUCCESS ||
        MpAllocateRegistryBlock(handle, &defaults) != STATUS_SUCCESS) {
        MpFreeRegistryBlock(adapter.RegInfo);
        std::fprintf(stderr, "wyn-sim: no memory for the registry block\n");
        return false;
    }
    MpReadRegistry(&adapter);
    for (ULONG g = 0; g < MP_REG_GROUP_COUNT; ++g)
        MpReadRegistryGroup(nullptr,
                            reinterpret_cast<UCHAR *>(defaults) + g_MpRegGroups[g].Position,
                            g_MpRegGroups[g].Rows, g_MpRegGroups[g].RowCount);

    std::printf("registry %s: settings that differ from their defaults:\n", path);
    int changed = 0;
    for (ULONG g = 0; g < MP_REG_GROUP_COUNT; ++g) {
        const UCHAR *read = MpGetRegistryGroup(&adapter, g);
        const UCHAR *base = reinterpret_cast<const UCHAR *>(defaults) + g_MpRegGroups[g].Position;
        for (ULONG r = 0; r < g_MpRegGroups[g].RowCount; ++r) {
            const MP_REG_ENTRY &row = g_MpRegGroups[g].Rows[r];
            if (std::memcmp(read + row.Destination, base + row.Destination, row.Width) == 0)
                continue;
            print_setting(g, row, read + row.Destination);
            ++changed;
        }
    }
    std::printf("  %d setting(s) changed\n", changed);
    MpFreeRegistryBlock(defaults);
    MpFreeRegistryBlock(adapter.RegInfo);
    return true;
}

const char *image_name(const UCHAR *image)
{
    if (image == MpFwImageA)
        return "A";
    if (image == MpFwImageB)
        return "B";
    if (image == MpFwImageC)
        return "C";
    return "?";
}

// The device's arrival as Initialize meets it: the USB target, the firmware
// download and the configuration with its four pipes; then the teardown of
// Halt.
bool usb_bring_up(USHORT bcdDevice)
{
    sim_usb_device *dev = sim_usb_create();
    sim_usb_set_bcd_device(dev, bcdDevice);
    sim_usb_plug(dev);
    static char adapterHandleTag;
    MP_ADAPTER *ad = new MP_ADAPTER();
    ad->MiniportAdapterHandle = &adapterHandleTag;
    bool ok = false;
    NTSTATUS st = MpAllocateRegistryBlock(ad->MiniportAdapterHandle, &ad->RegInfo);
    if (st == STATUS_SUCCESS) {
        MpReadRegistry(ad);
        st = MpWdfDeviceMiniportCreate(ad);
    }
    if (st == STATUS_SUCCESS) {
        st = MpWDFUsbTargetInit(ad);
        std::printf("USB target: 0x%08X, bcdDevice 0x%04X\n", static_cast<unsigned>(st), bcdDevice);
    }
    if (st == STATUS_SUCCESS) {
        const UCHAR *image = nullptr;
        ULONG length = 0;
        MpUsbSelectFirmwareImage(ad, &image, &length);
        sim_usb_set_expected_image(dev, image, length);
        std::printf("firmware: image %s, %lu bytes, %lu chunk(s) of at most %lu bytes\n",
                    image_name(image), static_cast<unsigned long>(length),
                    static_cast<unsigned long>((length + MP_FW_CHUNK - 1) / MP_FW_CHUNK),
                    static_cast<unsigned long>(MP_FW_CHUNK));
        st = MpUsbDownloadFirmware(ad);
        std::printf("firmware download and start: 0x%08X\n", static_cast<unsigned>(st));
    }
    if (st == STATUS_SUCCESS) {
        st = MPUsbInit(ad);
        std::printf("USB configuration and pipes: 0x%08X\n", static_cast<unsigned>(st));
        ok = st == STATUS_SUCCESS;
    }
    MpUsbCancelAllRequests(ad);
    MpUsbFreeAllRequests(ad);
    plat_usb_drain();
    if (ad->WdfDevice)
        WdfObjectDelete(ad->WdfDevice);
    MpFreeRegistryBlock(ad->RegInfo);
    delete ad;
    for (const std::string &v : sim_usb_violations(dev))
        std::printf("simulated adapter: %s\n", v.c_str());
    sim_usb_unplug(dev);
    sim_usb_destroy(dev);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    UINT version = 0x6001E;
    const char *registryFile = nullptr;
    const char *pcapFile = nullptr;
    USHORT bcdDevice = 0x0108;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--ndis-version") && i + 1 < argc) {
            version = static_cast<UINT>(std::strtoul(argv[++i], nullptr, 16));
        } else if (!std::strcmp(argv[i], "--registry") && i + 1 < argc) {
            registryFile = argv[++i];
        } else if (!std::strcmp(argv[i], "--pcap-usb") && i + 1 < argc) {
            pcapFile = argv[++i];
        } else if (!std::strcmp(argv[i], "--bcd-device") && i + 1 < argc) {
            bcdDevice = static_cast<USHORT>(std::strtoul(argv[++i], nullptr, 16));
        } else if (!std::strcmp(argv[i], "--verbose")) {
            plat_dbg_echo(true);
        } else {
            usage();
            return 2;
        }
    }

    plat_ndis_set_version(version);
    std::printf("NDIS version reported: 0x%X\n", version);

    if (registryFile && !show_registry(registryFile))
        return 2;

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

    if (pcapFile && !plat_usb_capture_open(pcapFile)) {
        std::fprintf(stderr, "wyn-sim: cannot write %s\n", pcapFile);
        return 2;
    }
    bool usbUp = usb_bring_up(bcdDevice);
    if (pcapFile) {
        plat_usb_capture_close();
        std::printf("USB capture written to %s\n", pcapFile);
    }

    ULONG live = qfw_os_mem_tracked_count();
    reg.chars.UnloadHandler(&driverObject);
    std::printf("Unload: leak walk released %lu outstanding block(s); pool blocks left %zu\n",
                static_cast<unsigned long>(live), plat_mem_outstanding());
    return usbUp ? 0 : 1;
}
