// Fuzz target: firmware events through WMI's receive path, its event ring
// and the bring-up's dispatch into the glue's handlers, on a device
// attached over a simulated chip. The input is a run of records:
//   0xFF                      drain the event ring (as the Common thread does)
//   0xFE                      track an action frame (one the next action event completes)
//   0xFD [index]              mark a tracked frame deleted
//   0xFC [length][bytes]      the firmware-exception message
//   [sel][id be16][length][bytes]   a WMI message; with sel bit 7 the id is
//                             0x1000 | the low nibble of its second byte
//                             (the event ids the dispatch knows)
// Events left at the end are drained. Every tracked frame must be completed
// exactly once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "htc/htc/htc.h"
#include "htc/htc/wmi.h"
#include "htc/qfw/winvista/nbuf/qfw_nbuf.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_HtcBringup.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/htc_usb/Mp_UsbRxStream.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control.h"
#include "sim/sim_eeprom_gen.h"
#include "support/fuzz_chip_link.h"
#include "support/fuzz_input.h"
#include "umac/wyn_glue.h"

namespace {

constexpr int kFrames = 8;

struct probe_frame {
    wbuf b{};
    wbuf_ops ops{};
    int completions = 0;
};

void probe_complete(wbuf *w) { reinterpret_cast<probe_frame *>(w)->completions++; }

void on_action(PVOID, wbuf *, int) {}

struct event_env {
    MP_ADAPTER *ad = nullptr;
    wyn_hw_device *dev = nullptr;
    sim_chip *chip = nullptr;
    fuzz_chip_link link;
    int handle = 0;

    bool open()
    {
        plat_clock_use_virtual(true);
        ad = new MP_ADAPTER();
        ad->MiniportAdapterHandle = &handle;
        // The registry as the miniport reads it at initialisation (every
        // value its default): an all-zero block enables no wireless mode,
        // and attach builds no channel.
        if (MpAllocateRegistryBlock(ad->MiniportAdapterHandle, &ad->RegInfo) != STATUS_SUCCESS)
            return false;
        MpReadRegistry(ad);
        if (wyn_hw_alloc_device(ad->MiniportAdapterHandle, &dev, ad) != STATUS_SUCCESS)
            return false;
        ad->HwDevice = dev;
        if (MpAllocWbufPool7(ad) != STATUS_SUCCESS)
            return false;
        chip = sim_chip_create(sim_chip_config{});
        sim_chip_load_eeprom(chip, sim_eeprom_build(sim_eeprom_opts{}));
        sim_chip_set_eeprom_busy(chip, 0);
        link.attach(chip);
        MP_REG_INFO *reg = ad->RegInfo;
        bool up = wyn_hw_attach(dev, reg->Group4, reg->Group5, reg->Group3) == STATUS_SUCCESS;
        link.detach();
        return up;
    }

    void close()
    {
        if (dev) {
            wyn_hw_detach(dev);
            wyn_hw_free_device(dev);
        }
        if (chip)
            sim_chip_destroy(chip);
        if (ad) {
            MpFreeWbufPool7(ad);
            if (ad->RegInfo)
                MpFreeRegistryBlock(ad->RegInfo);
            delete ad;
        }
        *this = event_env{};
    }

    // What one input may have changed goes back to how attach left it.
    void end_input()
    {
        wyn_hw_os_block *osb = dev->os_block;
        osb->ShortEvents = 0;
        osb->TxStatRateKbps = 0;
        osb->TxStatRssiThreshold = 0;
        osb->TxStatPer = 0;
        dev->rfkill_event = 0;
        dev->sc_dev->sc_bmiss_suppress = 0;
    }
};

void deliver(event_env &env, wmi_handle *wmi, USHORT id, const uint8_t *payload, size_t n, HTC_ENDPOINT_ID ep)
{
    wbuf *b = MpAllocRxMsgWbuf(env.dev->os_block, static_cast<ULONG>(n + WMI_HDR_LENGTH), 12, 0);
    UCHAR *p = b ? qfw_nbuf_put_tail(b, static_cast<ULONG>(n + WMI_HDR_LENGTH)) : nullptr;
    if (!p) {
        if (b)
            wbuf_free(b);
        return;
    }
    p[0] = static_cast<UCHAR>(id >> 8);
    p[1] = static_cast<UCHAR>(id);
    p[2] = 0;
    p[3] = 1;
    if (n)
        std::memcpy(p + WMI_HDR_LENGTH, payload, n);
    WmiCtrl_EpRecv(wmi, b, ep);
}

} // namespace

int wyn_fuzz_wmi_event(const uint8_t *data, size_t size)
{
    event_env local;
    event_env *env = fuzz_env_open(&local);
    if (!env)
        return 0;
    probe_frame frames[kFrames];
    int tracked = 0;
    wmi_handle *wmi = wmi_attach(env->dev->os_block, env->ad, dispatch_fennet_sys_evts, nullptr);
    if (wmi) {
        wmi->ep_id = 1;
        fuzz_input in(data, size);
        while (!in.empty()) {
            UCHAR sel = in.u8();
            if (sel == 0xFF) {
                wmi_event_drain(wmi);
            } else if (sel == 0xFE) {
                if (tracked < kFrames) {
                    probe_frame &f = frames[tracked++];
                    f = probe_frame{};
                    f.ops = *wbuf_ops_of(WBUF_COPY);
                    f.ops.complete = probe_complete;
                    f.b.ops = &f.ops;
                    if (wyn_glue_track_action(env->dev, &f.b, on_action, nullptr) != 0)
                        f.completions = 1; // never tracked, nothing will complete it
                }
            } else if (sel == 0xFD) {
                UCHAR i = in.u8();
                if (tracked)
                    wyn_glue_mark_action_deleted(env->dev, &frames[i % tracked].b);
            } else {
                USHORT id = sel == 0xFC ? 0 : in.be16();
                if (sel & 0x80 && sel != 0xFC)
                    id = static_cast<USHORT>(WMI_EVT_FLAG | (id & 0x0F));
                const uint8_t *payload;
                size_t n = in.take(in.u8(), &payload);
                deliver(*env, wmi, id, payload, n, sel == 0xFC ? HTC_EP_FW_EXCEPTION : wmi->ep_id);
            }
        }
        wmi_event_drain(wmi);
        wmi_detach(wmi);
    }
    wyn_glue_free_tracked(env->dev);
    fuzz_env_close(env);
    for (int i = 0; i < tracked; ++i)
        if (frames[i].completions != 1)
            std::abort(); // a tracked frame was lost or completed twice
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_wmi_event(d, n); }
#endif
