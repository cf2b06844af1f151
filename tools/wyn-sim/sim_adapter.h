// The simulated adapter brought up the way Initialize does it, as far as the
// driver is built: the USB target, the firmware download, the USB
// configuration and pipes, HTC with its ready message and all nine
// services, and the worker threads. The runner and the tests call it.
//
//   wyn_sim_adapter a;
//   wyn_sim_endpoint_map map;
//   NTSTATUS st = wyn_sim_adapter_up(&a, 0x0108, &map);  // the WDF driver must exist
//   ... use a.adapter, a.target ...
//   wyn_sim_adapter_down(&a);                             // always, also after a failure
//
// To set the simulated firmware up first (refusals, delays), call
// wyn_sim_adapter_create_device, adjust a.target, then wyn_sim_adapter_up.
// On the platform's virtual clock the phases below are run one by one.
#pragma once
#include <atomic>
#include <cstring>
#include <string>
#include "htc/htc/htc.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_HtcBringup.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_Threads.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control.h"
#include "platform/control_ndis_records.h"
#include "platform/control_usb.h"
#include "sim/sim_chip.h"
#include "sim/sim_eeprom_gen.h"
#include "sim/sim_htc_target.h"
#include "sim/sim_tessel.h"
#include "sim/sim_tessel_eeprom.h"
#include "sim/sim_usb_device.h"
#include "sim/sim_usb_stream.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"

// The endpoints the firmware gave the services.
struct wyn_sim_endpoint_map {
    int wmi;
    int beacon;
    int cab;
    int uapsd;
    int mgmt;
    int data_vo;
    int data_vi;
    int data_be;
    int data_bk;
};

struct wyn_sim_adapter {
    // The simulated device: USB side, streams and firmware.
    sim_usb_device *dev = nullptr;
    sim_usb_stream *stream = nullptr;
    sim_htc_target *target = nullptr;
    // The driver's side.
    MP_ADAPTER *adapter = nullptr;
    wyn_hw_device *hw = nullptr;
    bool pools = false;
    bool usb_target = false;
    bool htc = false;     // HIF inserted (also when the bring-up failed in it)
    bool threads = false;
    // Set before the bring-up to keep the firmware from sending its ready message.
    bool silent_firmware = false;
};

inline void wyn_sim_adapter_boot_hook(void *ctx) { sim_htc_boot(static_cast<sim_htc_target *>(ctx)); }

inline void wyn_sim_adapter_reg_hook(void *ctx, ULONG addr, ULONG *value, bool write)
{
    auto *chip = static_cast<sim_chip *>(ctx);
    if (write)
        sim_chip_write(chip, addr, *value);
    else
        *value = sim_chip_read(chip, addr);
}

// A chip of the default revision with a default EEPROM (or of the revision
// and with the EEPROM words given), put behind the target's register reads
// and writes. The caller unhooks it before the device goes down and
// destroys it after.
inline sim_chip *wyn_sim_adapter_chip_behind(wyn_sim_adapter *a, const sim_chip_config *config = nullptr,
                                             const std::vector<USHORT> *eeprom = nullptr)
{
    sim_chip_config cc;
    cc.mac_version = 128;
    cc.mac_rev = 2;
    sim_chip *chip = sim_chip_create(config ? *config : cc);
    sim_chip_load_eeprom(chip, eeprom ? *eeprom : sim_eeprom_build(sim_eeprom_opts{}));
    sim_htc_set_reg_hook(a->target, wyn_sim_adapter_reg_hook, chip);
    return chip;
}

// A legacy-family chip behind the target's register reads and writes: MAC
// version 9 with RF back end 4 (11a, 11b and 11g) and calibration map kind 2.
// The caller unhooks it before the device goes down and destroys it after.
inline sim_tessel *wyn_sim_adapter_tessel_behind(wyn_sim_adapter *a)
{
    sim_tessel_config cc;
    cc.mac_version = 9;
    cc.mac_rev = 1;
    cc.radio5_rev = 0x62;
    sim_tessel_ee_opts opts;
    opts.map_kind = 2;
    opts.version = 0x5003;
    sim_tessel *t = sim_tessel_create(cc, sim_tessel_eeprom_build(opts));
    sim_htc_set_reg_hook(a->target, wyn_sim_adapter_reg_hook, sim_tessel_chip(t));
    return t;
}

// The simulated device, not yet on the bus.
inline void wyn_sim_adapter_create_device(wyn_sim_adapter *a)
{
    a->dev = sim_usb_create();
    a->stream = sim_usb_stream_create(a->dev);
    a->target = sim_htc_create();
    sim_usb_stream_connect_htc(a->stream, a->target);
    sim_usb_set_boot_hook(a->dev, wyn_sim_adapter_boot_hook, a->target);
}

// The phases of the bring-up, each returning the status of its first step
// that failed. Tests run them one by one to choose how the platform clock
// moves in each: the download sleeps, HTC and WMI wait for answers.
//
// The device, the adapter and the bridge device, the frame pools, the USB
// target, the firmware download and the USB configuration with its pipes.
inline NTSTATUS wyn_sim_adapter_usb_up(wyn_sim_adapter *a, USHORT bcdDevice)
{
    static char adapterHandleTag;
    if (!a->dev)
        wyn_sim_adapter_create_device(a);
    sim_usb_set_bcd_device(a->dev, bcdDevice);
    sim_htc_set_silent(a->target, a->silent_firmware);
    sim_usb_plug(a->dev);

    a->adapter = new MP_ADAPTER();
    MP_ADAPTER *ad = a->adapter;
    ad->MiniportAdapterHandle = &adapterHandleTag;
    ad->DevicePowerState = 1;
    // What the adapter's allocation prepares for the paths these runs use.
    NdisInitializeEvent(&ad->SendActivityEvent);
    OS_RWLOCK_INIT(&ad->NetifSettingsLock);
    NTSTATUS st = wyn_hw_alloc_device(ad->MiniportAdapterHandle, &ad->HwDevice, ad);
    if (st != STATUS_SUCCESS)
        return st;
    a->hw = ad->HwDevice;
    if ((st = MpAllocateRegistryBlock(ad->MiniportAdapterHandle, &ad->RegInfo)) != STATUS_SUCCESS)
        return st;
    MpReadRegistry(ad);
    if ((st = MpWdfDeviceMiniportCreate(ad)) != STATUS_SUCCESS)
        return st;
    a->pools = true;
    if ((st = MpAllocWbufPool7(ad)) != STATUS_SUCCESS || (st = MpAllocWbufPool9(ad)) != STATUS_SUCCESS)
        return st;
    MpInitOsHandleLock(a->hw);
    MpTxMgtQueueInit(ad);

    if ((st = MpWDFUsbTargetInit(ad)) != STATUS_SUCCESS)
        return st;
    a->usb_target = true;
    const UCHAR *image = nullptr;
    ULONG length = 0;
    MpUsbSelectFirmwareImage(ad, &image, &length);
    sim_usb_set_expected_image(a->dev, image, length);
    if ((st = MpUsbDownloadFirmware(ad)) != STATUS_SUCCESS)
        return st;
    return wyn_hw_usb_init(a->hw);
}

// HIF, HTC and WMI: the ready message and the nine services.
inline NTSTATUS wyn_sim_adapter_htc_up(wyn_sim_adapter *a)
{
    a->htc = true;
    return MpHtcAttach(a->hw) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The OID thread, the OS timers, then the Common, USB TX and HeartBeat threads.
inline NTSTATUS wyn_sim_adapter_threads_up(wyn_sim_adapter *a, wyn_sim_endpoint_map *map)
{
    MP_ADAPTER *ad = a->adapter;
    NTSTATUS st;
    a->threads = true;
    if ((st = MpCreateOidThread(ad)) != STATUS_SUCCESS)
        return st;
    MpEnableTimers(ad);
    if ((st = MpCreateCommonThread(ad)) != STATUS_SUCCESS || (st = MpCreateUsbTxThread(ad)) != STATUS_SUCCESS ||
        (st = MpCreateHeartBeatThread(ad)) != STATUS_SUCCESS)
        return st;
    if (map) {
        wyn_hw_os_block *osb = a->hw->os_block;
        *map = wyn_sim_endpoint_map{osb->WmiEp,      osb->beacon_ep,  osb->cab_ep,
                                    osb->uapsd_ep,   osb->mgmt_ep,    osb->data_VO_ep,
                                    osb->data_VI_ep, osb->data_BE_ep, osb->data_BK_ep};
    }
    return STATUS_SUCCESS;
}

// The whole bring-up. Status of the first step that failed, or 0 with map filled.
inline NTSTATUS wyn_sim_adapter_up(wyn_sim_adapter *a, USHORT bcdDevice, wyn_sim_endpoint_map *map)
{
    if (map)
        std::memset(map, 0xFF, sizeof *map);
    NTSTATUS st = wyn_sim_adapter_usb_up(a, bcdDevice);
    if (st == STATUS_SUCCESS)
        st = wyn_sim_adapter_htc_up(a);
    if (st == STATUS_SUCCESS)
        st = wyn_sim_adapter_threads_up(a, map);
    return st;
}

// Halt's order for what the bring-up made; safe after any failure.
inline void wyn_sim_adapter_down(wyn_sim_adapter *a)
{
    MP_ADAPTER *ad = a->adapter;
    if (ad && a->threads) {
        MpShutdownOidThread(ad);
        MpShutdownCommonThread(ad);
        MpShutdownUsbTxThread(ad);
        MpShutdownHeartBeatThread(ad);
        a->threads = false;
    }
    if (ad && a->hw && a->htc)
        MpWmiStop(a->hw);
    if (ad && a->usb_target) {
        MpUsbCancelAllRequests(ad);
        plat_usb_drain();
        MpUsbFreeAllRequests(ad);
        a->usb_target = false;
    }
    if (ad && a->hw && a->htc) {
        MpHifDeviceDetach(a->hw);
        a->htc = false;
    }
    if (ad && a->pools) {
        MpTxMgtQueueReset(ad);
        MpFreeWbufPool7(ad);
        MpFreeWbufPool9(ad);
        a->pools = false;
    }
    if (ad) {
        if (ad->WdfDevice)
            WdfObjectDelete(ad->WdfDevice);
        if (ad->RegInfo)
            MpFreeRegistryBlock(ad->RegInfo);
        if (ad->HwDevice)
            wyn_hw_free_device(ad->HwDevice);
        delete ad;
    }
    a->adapter = nullptr;
    a->hw = nullptr;
    if (a->stream)
        sim_usb_stream_destroy(a->stream);
    if (a->target)
        sim_htc_destroy(a->target);
    if (a->dev) {
        sim_usb_unplug(a->dev);
        sim_usb_destroy(a->dev);
    }
    a->stream = nullptr;
    a->target = nullptr;
    a->dev = nullptr;
}

// ---- The adapter's life through the NDIS entry points --------------------------------------
// The simulated device for MPInitialize: created, told which firmware image
// Initialize will choose (read from the registry the same way), not yet
// plugged in.
inline void wyn_sim_adapter_prepare(wyn_sim_adapter *a, USHORT bcdDevice)
{
    if (!a->dev)
        wyn_sim_adapter_create_device(a);
    sim_usb_set_bcd_device(a->dev, bcdDevice);
    static char probeTag;
    MP_ADAPTER *probe = new MP_ADAPTER();
    probe->MiniportAdapterHandle = &probeTag;
    probe->UsbContext.UsbDeviceDescriptor.bcdDevice = bcdDevice;
    const UCHAR *image = nullptr;
    ULONG length = 0;
    if (MpAllocateRegistryBlock(probe->MiniportAdapterHandle, &probe->RegInfo) == STATUS_SUCCESS) {
        MpReadRegistry(probe);
        MpUsbSelectFirmwareImage(probe, &image, &length);
        MpFreeRegistryBlock(probe->RegInfo);
    }
    delete probe;
    sim_usb_set_expected_image(a->dev, image, length);
}

// The steps wyn_sim_adapter_fail_init_step can make fail (keep the two together).
constexpr int wyn_sim_failable_init_steps[] = {1, 3, 7, 10, 11, 13, 14, 15, 17, 20, 24};

// Makes step `step` of Initialize fail through the platform or the
// simulated adapter; false for a step that has no way to fail here.
inline bool wyn_sim_adapter_fail_init_step(wyn_sim_adapter *a, int step)
{
    switch (step) {
    case 1: plat_fail_at("mem", 1); return true;
    case 3: plat_fail_at("wdf_device", 1); return true;
    case 7:
        plat_ndis_fail_attributes(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, 1, NDIS_STATUS_RESOURCES);
        return true;
    case 10: plat_fail_at("usb_target", 1); return true;
    case 11: sim_usb_refuse_start(a->dev, -1); return true;
    case 13: plat_fail_at("usb_target", 2); return true; // the second target: the USB configuration
    case 14: sim_htc_set_silent(a->target, true); return true;
    case 15: plat_fail_at("thread", 1); return true;
    case 17:
        plat_ndis_fail_attributes(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES, 1, NDIS_STATUS_RESOURCES);
        return true;
    case 20: plat_fail_at("thread", 2); return true;
    case 24:
        plat_ndis_fail_attributes(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, 1, NDIS_STATUS_RESOURCES);
        return true;
    default: return false;
    }
}

// The adapter Initialize gave NDIS as its context (the last registration).
inline MP_ADAPTER *wyn_sim_adapter_context()
{
    MP_ADAPTER *adapter = nullptr;
    for (const plat_ndis_event &e : plat_ndis_events())
        if (e.kind == PLAT_EV_ATTRIBUTES && e.type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)
            adapter = static_cast<MP_ADAPTER *>(e.attributes.RegistrationAttributes.MiniportAdapterContext);
    return adapter;
}

// Deletes a vap and waits until the upper MAC has freed it: the last
// reference to its bss node (a frame still in flight, a timer) can outlive
// the delete, and what follows needs the vap's place in the lower MAC and
// the firmware back. False when no free came within 10 s of platform time.
inline bool wyn_sim_vap_delete_wait(ieee80211com *ic, ieee80211vap *vap)
{
    // Static: a delivery copied before the unregister can still arrive.
    static std::atomic<ULONG> freed{0};
    static const ieee80211_device_event_handler_table events{
        [](PVOID, ieee80211com *, PVOID, int reason) {
            if (reason == 3)
                freed.fetch_add(1);
        }};
    const ULONG before = freed.load();
    const bool watching = wlan_device_register_event_handler(ic, &freed, &events) == STATUS_SUCCESS;
    wlan_vap_delete(vap);
    const bool done = watching && plat_wait_until([&] { return freed.load() != before; }, 10000, "the vap's free");
    if (watching)
        ieee80211_device_unregister_event_handler(ic, &freed, &events);
    return done;
}

// Prints the elements the builders write for a station vap as the
// simulated access point decodes them; false when it refuses one.
bool wyn_sim_ie_demo(ieee80211com *ic, ieee80211vap *vap);
// A station vap taken down, joined, brought up, moved to another channel and
// back, with the WMI handshake of each step (tools/wyn-sim/chan_demo.cpp).
struct sim_chip;
bool show_channel_changes(wyn_sim_adapter &a, sim_chip *chip);
// Power states and radio off and on, with the WMI of each step and the
// chip's power state as the simulated adapter holds it (power_demo.cpp).
bool show_power_states(wyn_sim_adapter &a, sim_chip *chip);
// wyn-sim --oid-script FILE (oid_script.cpp): remembers the script; running
// it brings the adapter up, sends each request, prints the answers and halts
// it. True when there is no script or its adapter's life went clean.
// Setting it reads the file's first byte: false, with the reason, when the
// file cannot be read.
bool wyn_sim_set_oid_script(const char *path, std::string *why);
bool wyn_sim_run_oid_script();
