/*
 * Joins the NDIS side of the driver to the upper and lower MAC of a USB wireless device. A device
 * is allocated, attached and started, later stopped, detached and freed. Most calls fetch the
 * lower MAC's operation table through ops_of and return a fixed fallback while there is none. The
 * started and wow_sleep flags carry the state from a stop to the next start and are changed
 * atomically. In the other direction, the MAC layers ask for filter settings, resets and radio
 * changes through the adapter in os_block. Vap queries hold a reference on the BSS node while they
 * read it.
 */
#include "os/win_nwf/wyn/wyn_hw.h"
#include <cstring>
#include "hal/wyn_hal_reg.h"
#include "lmac/dev/wyn_antcfg.h"
#include "lmac/dev/wyn_led.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_rx.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/include/wbuf_bind.h"
#include "platform/ndis_config.h"
#include "platform/ndis_errlog.h"
#include "os/win_nwf/port_main.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_vap.h"
#include "umac/wyn_glue.h"
#include "umac/wyn_glue_node.h"

namespace {

constexpr ULONG WYN_HW_TAG = POOL_TAG("WynH");
constexpr ULONG BUS_CONFIG_PROBE = 0x60;

// A non-null result also proves that dev and dev->sc_dev are set, and the callers below rely on
// that when they use both without a check of their own.
const wyn_dev_ops *ops_of(wyn_hw_device *dev) { return dev && dev->sc_dev ? dev->sc_ops : nullptr; }

// This operation is optional, so a lower MAC that lacks it counts as having wake-up off.
BOOLEAN lower_wow_enabled(wyn_hw_device *dev)
{
    const wyn_dev_ops *ops = ops_of(dev);
    return ops && ops->wow_enabled ? ops->wow_enabled(dev->sc_dev) : FALSE;
}

void lower_rfkill_poll(wyn_hw_device *dev, int on)
{
    const wyn_dev_ops *ops = ops_of(dev);
    if (ops && ops->rfkill_poll_enable)
        ops->rfkill_poll_enable(dev->sc_dev, on);
}

// The multicast hash folds 24 bits at a time into 6.
ULONG fold24(ULONG v) { return ((v >> 18) ^ (v >> 12) ^ (v >> 6) ^ v) & 0xFF; }

} // namespace

// ---- Life of the device --------------------------------------------------------------------
NTSTATUS wyn_hw_alloc_device(NDIS_HANDLE adapterHandle, wyn_hw_device **device, MP_ADAPTER *adapter)
{
    if (!device)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto *dev = static_cast<wyn_hw_device *>(qfw_os_mem_alloc_tracked(
        adapterHandle, sizeof(wyn_hw_device), WYN_HW_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    *device = dev;
    if (!dev)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroing matters beyond tidiness: started and wow_sleep must begin at 0, and a null sc_dev is
    // what makes ops_of report no lower MAC before attach.
    std::memset(static_cast<void *>(dev), 0, sizeof *dev);
    auto *osb = static_cast<wyn_hw_os_block *>(qfw_os_mem_alloc_tracked(
        adapterHandle, sizeof(wyn_hw_os_block), WYN_HW_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!osb) {
        // Undoes the first allocation and clears the caller's pointer, which was already set and
        // would otherwise point at freed memory.
        qfw_os_mem_free_tracked(dev);
        *device = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    dev->os_block = osb;
    std::memset(static_cast<void *>(osb), 0, sizeof *osb);
    osb->AdapterHandle = adapterHandle;
    osb->Adapter = adapter;
    return STATUS_SUCCESS;
}

// Needs the os_block and adapter that wyn_hw_alloc_device stored; an adapter passed there as null
// makes this fail.
NTSTATUS wyn_hw_usb_init(wyn_hw_device *dev)
{
    if (!dev || !dev->os_block || !dev->os_block->Adapter)
        return STATUS_UNSUCCESSFUL;
    return MPUsbInit(dev->os_block->Adapter);
}

namespace {
// One value shared by all devices. It is read once in wyn_hw_attach, so a change made later
// affects the next attach but not a device already attached.
USHORT g_attach_device_id = WYN_HW_DEVICE_ID;
} // namespace

// Relaxed order is enough for a lone value: readers see a whole id, but nothing else written
// before it is guaranteed to be visible with it.
void wyn_hw_set_attach_device_id(USHORT id) { __atomic_store_n(&g_attach_device_id, id, __ATOMIC_RELAXED); }
USHORT wyn_hw_attach_device_id() { return __atomic_load_n(&g_attach_device_id, __ATOMIC_RELAXED); }

NTSTATUS wyn_hw_attach(wyn_hw_device *dev, const UCHAR *group4, const UCHAR *group5,
                       const UCHAR *group3)
{
    if (!dev || !dev->os_block)
        return STATUS_INVALID_PARAMETER;
    wyn_hw_os_block *osb = dev->os_block;
    // Set before wyn_attach so that code running inside the attach can already reach the OS side
    // through the ic.
    dev->ic.ic_osdev = osb;
    ULONG busInfo[3] = {0, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(osb->RegWindow)), 0};

    if (group4 && group4[MP_REG4_BUS_CONFIG_ADJUST]) {
        // The adjustment itself needs the register window, which a USB
        // device never maps: the probe is all there is to do.
        UCHAR probe = 0;
        NdisMGetBusData(osb->AdapterHandle, PCI_WHICHSPACE_CONFIG, &probe, BUS_CONFIG_PROBE, 1);
    }

    // The lock has to be ready first, because the memory handle receives it together with the
    // functions that take and release it.
    qfw_os_spinlock_init(&dev->hal_mh_lock);
    dev->hal_mh = wyn_hal_memhandle_create(0, 0, qfw_os_hal_alloc, qfw_os_hal_free, osb,
                                           qfw_os_hal_lock, qfw_os_hal_unlock, &dev->hal_mh_lock,
                                           nullptr);
    if (!dev->hal_mh)
        return STATUS_INSUFFICIENT_RESOURCES;
    osb->HalMemHandle = dev->hal_mh;
    const USHORT devid = wyn_hw_attach_device_id();
    // Kept for wyn_hw_get_hw_info, which returns this word at bytes 2 and 3 of its answer.
    osb->IdWords[1] = devid;

    int status = wyn_attach(devid, busInfo, dev, osb, group4, group5, group3);
    if (status != 0) {
        NdisWriteErrorLogEntry(osb->AdapterHandle, NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, 0);
        // Nothing of this call stays behind.
        if (dev->hal_mh) {
            // Both copies of the handle are cleared with it, so neither dev nor os_block keeps a
            // pointer to the destroyed one.
            wyn_hal_memhandle_destroy(dev->hal_mh, nullptr);
            dev->hal_mh = nullptr;
            osb->HalMemHandle = nullptr;
        }
        return status;
    }
    return STATUS_SUCCESS;
}

wyn_hw_device *wyn_hw_get_dev(wyn_hw_device *dev) { return dev; }

// The address travels as raw bytes in two 32-bit words. They must go back unchanged to
// wyn_hw_free_mac_addr, which unpacks them the same way. On failure a non-null out holds zeros.
NTSTATUS wyn_hw_alloc_mac_addr(wyn_hw_device *dev, ULONG out[2])
{
    if (!out)
        return STATUS_INSUFFICIENT_RESOURCES;
    out[0] = out[1] = 0;
    UCHAR mac[8] = {};
    if (!dev || !dev->ic.ic_callbacks.vap_addr_alloc ||
        dev->ic.ic_callbacks.vap_addr_alloc(&dev->ic, mac) != 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(out, mac, sizeof mac);
    return STATUS_SUCCESS;
}

void wyn_hw_free_mac_addr(wyn_hw_device *dev, const ULONG mac[2])
{
    if (!dev || !mac || !dev->ic.ic_callbacks.vap_addr_free)
        return;
    UCHAR bytes[8];
    std::memcpy(bytes, mac, sizeof bytes);
    dev->ic.ic_callbacks.vap_addr_free(&dev->ic, bytes);
}

// Handles three cases: a device asleep for wake-up, which is woken and stopped first; a stopped
// one, which is opened; and one that is already open, which returns success without further
// set-up.
NTSTATUS wyn_hw_start(wyn_hw_device *dev, UCHAR arg)
{
    if (!dev)
        return STATUS_UNSUCCESSFUL;
    const wyn_dev_ops *ops = ops_of(dev);
    // The exchange lets one caller alone see the change from 1 to 0, so two starts at once cannot
    // both wake the chip.
    if (InterlockedCompareExchange(&dev->wow_sleep, 0, 1) == 1) {
        if (ops && ops->wow_wakeup)
            ops->wow_wakeup(dev->sc_dev);
        if (ops && ops->stop)
            ops->stop(dev->sc_dev);
        // The device slept still open: the open below must run in full.
        InterlockedCompareExchange(&dev->started, 0, 1);
    }
    BOOLEAN opened = FALSE;
    int status = wyn_glue_open(dev, arg, &opened);
    if (status != 0)
        return status;
    // Started by another caller, which does the rest.
    if (!opened)
        return STATUS_SUCCESS;
    lower_rfkill_poll(dev, 1);
    // With automatic rate choice off, the configured rate has to be sent again after each full
    // open.
    if (dev->ic.ic_auto_rate == 0)
        wyn_hw_set_fixed_rate(dev);
    return STATUS_SUCCESS;
}

// Two ways to stop: with wake set and the chip armed the device stays open and is marked asleep;
// otherwise it is closed in full. When wyn_glue_stop_begin refuses, another caller is stopping it
// or it was not running, and the close is skipped.
void wyn_hw_stop(wyn_hw_device *dev, UCHAR wake)
{
    if (!dev)
        return;
    const wyn_dev_ops *ops = ops_of(dev);
    // Asleep only with the chip armed: a refused arming stops the device as
    // a stop without wake does, so the next start opens it afresh.
    if (wake && lower_wow_enabled(dev) && ops->set_wow_enable && ops->set_wow_enable(dev->sc_dev, 0) == 0) {
        // The started flag is deliberately left alone; wyn_hw_start clears it when it finds this
        // mark.
        InterlockedExchange(&dev->wow_sleep, 1);
    } else if (wyn_glue_stop_begin(dev)) {
        // Only the caller that stops the device undoes what its start did.
        lower_rfkill_poll(dev, 0);
        wyn_glue_stop_finish(dev);
        // Cleared after a full stop, so that the next start does not try to wake a chip that is no
        // longer armed.
        InterlockedExchange(&dev->wow_sleep, 0);
    }
    // Runs on both paths, so a radio-switch event noted before the stop is not carried into the
    // next start.
    InterlockedExchange(&dev->rfkill_event, 0);
}

void wyn_hw_stop_no_wake(wyn_hw_device *dev) { wyn_hw_stop(dev, 0); }

void wyn_hw_detach(wyn_hw_device *dev)
{
    if (dev)
        wyn_detach(dev);
}

// Releases memory without detaching. The MAC layers received dev and os_block in wyn_hw_attach, so
// wyn_hw_detach has to come first.
void wyn_hw_free_device(wyn_hw_device *dev)
{
    if (!dev)
        return;
    if (wyn_hw_os_block *osb = dev->os_block) {
        // No register window is ever mapped for this device; a recorded one
        // is only forgotten.
        osb->RegWindow = nullptr;
        osb->RegWindowLength = 0;
        // os_block is reached through dev, so it must be released before dev itself.
        qfw_os_mem_free_tracked(osb);
        dev->os_block = nullptr;
    }
    qfw_os_mem_free_tracked(dev);
}

// ---- Operations ----------------------------------------------------------------------------
int wyn_hw_tx_send(wbuf *frame) { return wyn_tx_send(frame); }

// Transmit and receive set-up, clean-up and tasklets of the lower MAC. A
// bridge without a lower MAC has nothing to set up.
NTSTATUS wyn_hw_tx_init(wyn_hw_device *dev, ULONG bufferCount)
{
    const wyn_dev_ops *ops = ops_of(dev);
    return ops ? static_cast<NTSTATUS>(ops->tx_init(dev->sc_dev, static_cast<int>(bufferCount))) : STATUS_SUCCESS;
}

void wyn_hw_tx_cleanup(wyn_hw_device *dev)
{
    // A vap still being stopped by the upper MAC's work item drains the
    // queues this frees: the halt that stopped the ports waits for it here.
    wyn_glue_vap_release_wait(dev);
    if (const wyn_dev_ops *ops = ops_of(dev))
        ops->tx_cleanup(dev->sc_dev);
}

void wyn_hw_tx_tasklet(wyn_hw_device *dev)
{
    if (const wyn_dev_ops *ops = ops_of(dev))
        ops->tx_tasklet(dev->sc_dev);
}

// The receive-buffer count goes to the receive init that attach installed.
NTSTATUS wyn_hw_set_rx_buffer_count(wyn_hw_device *dev, ULONG bufferCount)
{
    const wyn_dev_ops *ops = ops_of(dev);
    if (!ops || !ops->rx_init)
        return STATUS_SUCCESS;
    return static_cast<NTSTATUS>(ops->rx_init(dev->sc_dev, static_cast<int>(bufferCount)));
}

void wyn_hw_rx_cleanup2(wyn_hw_device *dev)
{
    if (const wyn_dev_ops *ops = ops_of(dev))
        ops->rx_cleanup2(dev->sc_dev);
}

int wyn_hw_rx_tasklet(wyn_hw_device *dev)
{
    const wyn_dev_ops *ops = ops_of(dev);
    // A non-zero result of the receive tasklet becomes a failure status; with no lower MAC there
    // was nothing to receive and the answer is 0.
    return ops && ops->rx_tasklet(dev->sc_dev, 0) != 0 ? static_cast<int>(STATUS_UNSUCCESSFUL) : 0;
}

// A receive buffer given back goes to the lower MAC's receive ring; with no
// lower MAC there is no ring to take it.
NTSTATUS wyn_hw_rx_requeue(wyn_hw_device *dev, wbuf *b)
{
    const wyn_dev_ops *ops = ops_of(dev);
    // On this failure the buffer has been handed to nobody, so it remains the caller's.
    if (!ops || !ops->rx_requeue)
        return STATUS_UNSUCCESSFUL;
    ops->rx_requeue(dev->sc_dev, b);
    return STATUS_SUCCESS;
}

void wyn_hw_rx_drop_pending(wyn_hw_device *dev)
{
    if (dev && dev->sc_dev)
        wyn_htc_rx_drain(dev->sc_dev);
}

// Turns a rate code into the 1-based index the lower MAC expects. 0 is reserved for a code without
// an index, which wyn_hw_set_fixed_rate relies on.
ULONG wyn_hw_rate_index(UCHAR code)
{
    switch (code) {
    case 0x1B: return 1;
    case 0x1A: return 2;
    case 0x19: return 3;
    case 0x18: return 4;
    case 0x0B: return 5;
    case 0x0F: return 6;
    case 0x0A: return 7;
    case 0x0E: return 8;
    case 0x09: return 9;
    case 0x0D: return 10;
    case 0x08: return 11;
    case 0x0C: return 12;
    default:
        // The sixteen codes from 0x80 follow the twelve above: 0x80 gives 13, 0x85 gives 18 and
        // 0x8F gives 28.
        return code >= 0x80 && code <= 0x8F ? code - 0x80u + 13u : 0;
    }
}

void wyn_hw_set_fixed_rate(wyn_hw_device *dev)
{
    if (!dev)
        return;
    ULONG index = wyn_hw_rate_index(static_cast<UCHAR>(dev->ic.ic_fixed_rate & 0xFF));
    const wyn_dev_ops *ops = ops_of(dev);
    // An unknown code gives index 0 and nothing is sent, so the rate control in force stays as it
    // is.
    if (index && ops && ops->wmi_tx_rd_control)
        ops->wmi_tx_rd_control(dev->sc_dev, index);
}

// ---- The services the MAC layers ask of the NDIS side ----------------------------------------
ULONG wyn_get_netif_settings(wyn_hw_device *dev)
{
    MP_ADAPTER *adapter = dev && dev->os_block ? dev->os_block->Adapter : nullptr;
    if (!adapter)
        return 1;
    // Waiting for the lock is possible only at PASSIVE_LEVEL; at a higher IRQL the bitmaps are
    // read without it. The result is remembered so that the unlock below matches a lock really
    // taken.
    bool locked = KeGetCurrentIrql() == PASSIVE_LEVEL &&
                  OS_RWLOCK_READ_LOCK_WAIT(&adapter->NetifSettingsLock, __func__, __LINE__);
    // Bit 0 is set in each answer, bit 1 means some port is promiscuous and bit 2 that some port
    // wants all multicast, so both together give 7.
    ULONG bits = 1;
    if (adapter->PromiscuousPortBitmap)
        bits |= 2;
    if (adapter->AllMulticastPortBitmap)
        bits |= 4;
    if (locked)
        OS_RWLOCK_READ_UNLOCK(&adapter->NetifSettingsLock, __func__, __LINE__);
    return bits;
}

// Picks one of 64 filter bits for an address. For 01:00:5E:00:00:01, v is 0x005E0001 and folds to
// 0x36, w is 0x010000 and folds to 0x10, and their XOR is 0x26, bit 38. Byte 3 sits in both words
// but counts once, through w: from v it reaches only bits the mask removes.
ULONG wyn_hw_mcast_hash(const UCHAR a[6])
{
    ULONG v = static_cast<ULONG>(a[0]) | static_cast<ULONG>(a[1]) << 8 |
              static_cast<ULONG>(a[2]) << 16 | static_cast<ULONG>(a[3]) << 24;
    // Only the address's own bytes: a seventh would reach only the bits the
    // final mask drops.
    ULONG w = static_cast<ULONG>(a[3]) | static_cast<ULONG>(a[4]) << 8 | static_cast<ULONG>(a[5]) << 16;
    return (fold24(v) ^ fold24(w)) & 0x3F;
}

// Returns the number of addresses, not of bits: two addresses with the same hash share a bit.
// Without an adapter the filter is empty.
ULONG wyn_hw_get_mcast_filter(wyn_hw_device *dev, ULONG filter[2])
{
    if (!filter)
        return 0;
    filter[0] = filter[1] = 0;
    MP_ADAPTER *adapter = dev && dev->os_block ? dev->os_block->Adapter : nullptr;
    if (!adapter)
        return 0;
    ULONG count = adapter->MulticastAddressCount;
    // The stored count is capped so that the loop stays inside the list even if more addresses
    // were counted than kept.
    if (count > MP_MAX_MCAST_LIST)
        count = MP_MAX_MCAST_LIST;
    for (ULONG i = 0; i < count; ++i) {
        ULONG p = wyn_hw_mcast_hash(adapter->MulticastAddressList[i]);
        // Position 38 lands in filter[1] as bit 6.
        filter[p / 32] |= 1u << (p % 32);
    }
    return count;
}

// An OR with 0 changes nothing and serves as an atomic read of the flag that start and stop
// exchange.
LONG wyn_hw_is_wow_asleep(wyn_hw_device *dev) { return dev ? InterlockedOr(&dev->wow_sleep, 0) : 0; }

void wyn_os_schedule_reset(wyn_softc *sc)
{
    // Only the adapter whose bridge device holds this lower MAC owns it: a
    // device no adapter holds (yet, or any more) has nobody to ask.
    MP_ADAPTER *adapter = sc && sc->sc_osdev ? sc->sc_osdev->Adapter : nullptr;
    if (adapter && adapter->HwDevice && adapter->HwDevice->sc_dev == sc)
        MpScheduleHangWorkItem(adapter);
}

int wyn_os_set_radio_bit(wyn_softc *sc, int radioOff)
{
    if (!sc)
        return 0;
    // The lower MAC keeps "hardware radio on": off by the switch is its
    // clear bit.
    ULONG old = sc->sc_flags.load();
    const int wasOff = (old & WYN_F_HW_RADIO_ON) ? 0 : 1;
    // No change of the switch means no call to the adapter, so repeated polls with the same result
    // do not report the radio again.
    if ((radioOff ? 1 : 0) == wasOff)
        return wasOff;
    // A failed exchange reloads old and tries again, so changes another thread makes to other bits
    // of sc_flags meanwhile are not lost.
    while (!sc->sc_flags.compare_exchange_weak(old, radioOff ? (old & ~WYN_F_HW_RADIO_ON) : (old | WYN_F_HW_RADIO_ON)))
        ;
    MP_ADAPTER *adapter = sc->sc_osdev ? sc->sc_osdev->Adapter : nullptr;
    // The bit has been changed by now even when no adapter owns this lower MAC; only the report to
    // the adapter is left out.
    if (!adapter || !adapter->HwDevice || adapter->HwDevice->sc_dev != sc)
        return radioOff ? 1 : 0;
    return static_cast<int>(MpSetRadioState(adapter, radioOff ? FALSE : TRUE));
}

// The entries are matched by position, so their order must follow the members of wyn_os_services.
const wyn_os_services g_wyn_os_services = {wyn_get_netif_settings, wyn_hw_get_mcast_filter,
                                           wyn_hw_is_wow_asleep};

// ---- Forwards to the lower MAC -------------------------------------------------------------------
#define WYN_HW_FORWARD(ret, fallback, call)                                                                           \
    const wyn_dev_ops *ops = ops_of(dev);                                                                              \
    if (!ops)                                                                                                          \
        return fallback;                                                                                               \
    ret(call)

// The macro returns from the enclosing function when there is no lower MAC. The fallback here and
// for the two getters below is 1, so an absent lower MAC reads as radio on.
int wyn_hw_update_rfkill_state(wyn_hw_device *dev) { WYN_HW_FORWARD(return, 1, ops->update_rfkill_state(dev->sc_dev)); }
int wyn_hw_get_hw_radio_on(wyn_hw_device *dev) { WYN_HW_FORWARD(return, 1, ops->get_hw_radio_on(dev->sc_dev)); }
int wyn_hw_get_sw_radio_on(wyn_hw_device *dev) { WYN_HW_FORWARD(return, 1, ops->get_sw_radio_on(dev->sc_dev)); }

// The lower MAC's status poll: 1 asks for deferred handling, 2 means nothing
// is pending.
BOOLEAN wyn_hw_intr(wyn_hw_device *dev, BOOLEAN *deferred)
{
    *deferred = FALSE;
    const wyn_dev_ops *ops = ops_of(dev);
    if (!ops)
        return FALSE;
    const int result = ops->intr(dev->sc_dev);
    *deferred = result == 1 ? TRUE : FALSE;
    // Anything but 2 counts as handled work, so a result that is neither 1 nor 2 answers TRUE
    // without asking for deferred handling.
    return result == 2 ? FALSE : TRUE;
}

int wyn_hw_handle_intr(wyn_hw_device *dev) { WYN_HW_FORWARD(return, 0, ops->handle_intr(dev->sc_dev)); }

int wyn_hw_set_sw_radio_on(wyn_hw_device *dev, UCHAR on)
{
    const wyn_dev_ops *ops = ops_of(dev);
    if (ops)
        ops->set_sw_radio_on(dev->sc_dev, on);
    return 0;
}

void wyn_hw_radio_disable(wyn_hw_device *dev)
{
    if (const wyn_dev_ops *ops = ops_of(dev))
        ops->radio_disable(dev->sc_dev);
}

int wyn_hw_radio_enable(wyn_hw_device *dev) { WYN_HW_FORWARD(return, 0, ops->radio_enable(dev->sc_dev)); }

void wyn_hw_set_invalid(wyn_hw_device *dev)
{
    if (const wyn_dev_ops *ops = ops_of(dev)) {
        ops->set_invalid(dev->sc_dev);
        ops->rfkill_poll_enable(dev->sc_dev, 0);
    }
}

void wyn_hw_check_gpio_event(wyn_hw_device *dev)
{
    if (const wyn_dev_ops *ops = ops_of(dev))
        ops->check_gpio_event(dev->sc_dev);
}

int wyn_hw_tx_flush(wyn_hw_device *dev) { WYN_HW_FORWARD(return, 0, ops->tx_flush(dev->sc_dev)); }

int wyn_hw_set_mcastlist(wyn_hw_device *dev)
{
    if (const wyn_dev_ops *ops = ops_of(dev))
        ops->set_mcastlist(dev->sc_dev);
    return 0;
}

int wyn_hw_set_rxfilter(wyn_hw_device *dev)
{
    if (const wyn_dev_ops *ops = ops_of(dev))
        ops->set_rxfilter(dev->sc_dev);
    return 0;
}

namespace {
BOOLEAN has_cipher(wyn_hw_device *dev, ULONG cipher)
{
    const wyn_dev_ops *ops = ops_of(dev);
    return ops && ops->hal_cap_supported(dev->sc_dev, cipher) ? TRUE : FALSE;
}
} // namespace

BOOLEAN wyn_hw_has_cipher0(wyn_hw_device *dev) { return has_cipher(dev, 0); }
BOOLEAN wyn_hw_has_cipher2(wyn_hw_device *dev) { return has_cipher(dev, 2); }
BOOLEAN wyn_hw_has_cipher4(wyn_hw_device *dev) { return has_cipher(dev, 4); }
BOOLEAN wyn_hw_has_cipher6(wyn_hw_device *dev) { return has_cipher(dev, 6); }
ULONG wyn_hw_get_caps(wyn_hw_device *dev) { WYN_HW_FORWARD(return, 2, ops->get_caps(dev->sc_dev, 6) ? 3 : 2); }

// With no lower MAC the answer is still 0 and out is left untouched, so the caller sets it
// beforehand.
int wyn_hw_get_cap15(wyn_hw_device *dev, ULONG *out)
{
    if (const wyn_dev_ops *ops = ops_of(dev))
        ops->get_cap15(dev->sc_dev, out);
    return 0;
}

ULONG wyn_hw_get_cap39(wyn_hw_device *dev) { WYN_HW_FORWARD(return, 0, ops->get_cap39(dev->sc_dev)); }

ULONG wyn_hw_get_keycache_size(wyn_hw_device *dev)
{
    const wyn_dev_ops *ops = ops_of(dev);
    if (!ops)
        return 0;
    // A quarter of the raw size, less 4: 128 gives 28. The comparison keeps small sizes from
    // wrapping to a huge unsigned number, so 16 gives 0.
    ULONG quarter = ops->get_keycache_size(dev->sc_dev) / 4;
    return quarter > 4 ? quarter - 4 : 0;
}

int wyn_hw_update_chainmask_for_channel(wyn_hw_device *dev, int value)
{
    WYN_HW_FORWARD(return, 0, ops->update_chainmask_for_channel(dev->sc_dev, value));
}

int wyn_hw_set_desc_tpc(wyn_hw_device *dev)
{
    if (const wyn_dev_ops *ops = ops_of(dev))
        ops->set_desc_tpc(dev->sc_dev);
    return 0;
}

int wyn_hw_led_gpio_set(wyn_hw_device *dev, int value) { WYN_HW_FORWARD(return, 0, ops->led_gpio_set_op(dev->sc_dev, value)); }

void wyn_hw_led_connect_state(wyn_hw_device *dev, int state)
{
    if (const wyn_dev_ops *ops = ops_of(dev))
        ops->led_connect_state_op(dev->sc_dev, state);
}

void wyn_hw_led_suspend(wyn_hw_device *dev)
{
    if (const wyn_dev_ops *ops = ops_of(dev))
        ops->led_suspend_op(dev->sc_dev);
}

BOOLEAN wyn_hw_mac_version_is_280(wyn_hw_device *dev)
{
    const wyn_dev_ops *ops = ops_of(dev);
    return ops && ops->get_hw_info(dev->sc_dev, 0) == 0x280 ? TRUE : FALSE;
}

PVOID wyn_hw_return_arg(wyn_hw_device *dev) { WYN_HW_FORWARD(return, nullptr, ops->return_arg(dev->sc_dev)); }

BOOLEAN wyn_hw_query_dev_state(wyn_hw_device *dev)
{
    return dev && dev->ic.ic_dev_state && dev->ic.ic_dev_state(&dev->ic) ? TRUE : FALSE;
}

void wyn_hw_set_bmiss_and_rxfilter(wyn_hw_device *dev)
{
    if (const wyn_dev_ops *ops = ops_of(dev)) {
        ops->set_bmiss_flag(dev->sc_dev);
        ops->set_rxfilter(dev->sc_dev);
    }
}

int wyn_hw_get_device_cap27(wyn_hw_device *dev, ULONG *out)
{
    if (out)
        *out = dev && dev->ic.ic_get_cap27 ? dev->ic.ic_get_cap27(&dev->ic) : 0;
    return 0;
}

wyn_dev_stats *wyn_hw_get_dev_stats(wyn_hw_device *dev) { WYN_HW_FORWARD(return, nullptr, ops->get_dev_stats(dev->sc_dev)); }
wyn_dev_stats *wyn_hw_get_dev_stats2(wyn_hw_device *dev) { WYN_HW_FORWARD(return, nullptr, ops->get_dev_stats2(dev->sc_dev)); }

// Adds to what answer already holds, so the caller must have set the sums first. The buffer must
// reach at least 176 bytes, since the furthest 8-byte sum starts at offset 168.
void wyn_hw_sum_vap_queue_stats(wyn_hw_device *dev, UCHAR *answer)
{
    const wyn_dev_ops *ops = ops_of(dev);
    if (!ops || !answer)
        return;
    struct pair {
        ULONG counter, offset;
    };
    // Each pair joins a counter's index in the lower MAC's record to the byte offset of its 64-bit
    // sum in answer.
    static constexpr pair pairs[] = {{9, 0}, {7, 24}, {6, 32}, {5, 96}, {10, 168}, {11, 160}};
    constexpr ULONG held = sizeof(wyn_vap_stats::counters) / sizeof(wyn_vap_stats::counters[0]);
    for (ULONG i = 0; i < WYN_HW_VAP_STATS_RECORDS; ++i) {
        const wyn_vap_stats *r = ops->get_vap_stats(dev->sc_dev, i);
        if (!r)
            continue;
        for (const pair &p : pairs) {
            // A counter the lower MAC's record does not hold adds nothing.
            if (p.counter >= held)
                continue;
            ULONGLONG sum;
            // Copied out and back because answer is a plain byte buffer with no promise of 8-byte
            // alignment.
            std::memcpy(&sum, answer + p.offset, sizeof sum);
            sum += r->counters[p.counter];
            std::memcpy(answer + p.offset, &sum, sizeof sum);
        }
    }
}

UCHAR wyn_hw_get_mib_stats(wyn_hw_device *dev, UCHAR *record, ULONG size)
{
    WYN_HW_FORWARD(return, 0, static_cast<UCHAR>(ops->get_mib_stats(dev->sc_dev, record, size)));
}

int wyn_hw_set_txpowlimit(wyn_hw_device *dev, ULONG limit, ULONG txpow, ULONG is2g)
{
    WYN_HW_FORWARD(return, 0, ops->set_txpowlimit(dev->sc_dev, limit, static_cast<USHORT>(txpow), static_cast<int>(is2g)));
}

int wyn_hw_setTxPwrAdjust(wyn_hw_device *dev, LONG delta, ULONG is2g)
{
    WYN_HW_FORWARD(return, 0, ops->setTxPwrAdjust(dev->sc_dev, delta, static_cast<int>(is2g)));
}

int wyn_hw_led_state6(wyn_hw_device *dev)
{
    // The table itself is not used here; a non-null result shows that dev and sc_dev can be
    // followed.
    if (ops_of(dev))
        wyn_led_set_state(dev->sc_dev->sc_led, 6);
    return 0;
}

namespace {
constexpr ULONG LED_FORM_THREE = 1;
constexpr ULONG LED_FLAG_BIT = 0x8;
constexpr ULONG LED_ONE_LEN = 8;
constexpr ULONG LED_THREE_LEN = 24;

ULONG le32_of(const UCHAR *p)
{
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
           static_cast<ULONG>(p[3]) << 24;
}
USHORT led_get16(const UCHAR *p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
void led_put16(UCHAR *p, USHORT v)
{
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}
} // namespace

// Reads or sets LED blinking in one of two layouts chosen by word 0: one LED, whose number is in
// the upper half of that word, or three LEDs with three 16-bit values each.
NDIS_STATUS wyn_hw_led_blink(wyn_hw_device *dev, BOOLEAN query, UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                             ULONG *bytesNeeded)
{
    *bytesWritten = 0;
    *bytesNeeded = 0;
    // Form 0 needs its two values after word 0 as much as form 1 its groups.
    const ULONG word0 = length >= 4 ? le32_of(buffer) : 0;
    // Bits 12 to 15 choose the layout. With fewer than 4 bytes there is no word to read, so the
    // short layout is assumed and 8 bytes are asked for.
    const bool three = length >= 4 && ((word0 >> 12) & 0xF) == LED_FORM_THREE;
    // Three groups of 6 bytes after the first word end at byte 22, so the last 2 of the 24
    // required bytes are neither read nor written.
    const ULONG need = three ? LED_THREE_LEN : LED_ONE_LEN;
    if (length < need) {
        *bytesNeeded = need;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    const wyn_dev_ops *ops = ops_of(dev);
    if (!ops)
        return NDIS_STATUS_FAILURE;
    wyn_softc *sc = dev->sc_dev;
    ULONG flag = (word0 & LED_FLAG_BIT) ? 1 : 0;
    int st = 0;
    if (query) {
        if (!three) {
            // The third value is fetched because the operation expects a place for it, but the
            // short layout has no room to return it.
            USHORT v[3] = {};
            st = ops->led_get_blink_op(sc, word0 >> 16, &flag, &v[0], &v[1], &v[2]);
            led_put16(buffer + 4, v[0]);
            led_put16(buffer + 6, v[1]);
        } else {
            // Stops at the first LED that fails; groups stored before it stay in the buffer. The
            // three calls share flag, so the last value written to it is the one returned in word
            // 0.
            for (ULONG led = 0; led < 3 && st == 0; ++led) {
                USHORT v[3] = {};
                st = ops->led_get_blink_op(sc, led, &flag, &v[0], &v[1], &v[2]);
                if (st == 0)
                    for (int i = 0; i < 3; ++i)
                        led_put16(buffer + 4 + 6 * led + 2 * i, v[i]);
            }
        }
        // Changes just the flag bit, so the caller gets its layout bits and LED number back as
        // sent.
        const ULONG w = (word0 & ~LED_FLAG_BIT) | (flag ? LED_FLAG_BIT : 0);
        for (int i = 0; i < 4; ++i)
            buffer[i] = static_cast<UCHAR>(w >> (8 * i));
    } else if (!three) {
        st = ops->led_set_blink_op(sc, word0 >> 16, flag, led_get16(buffer + 4), led_get16(buffer + 6), 0);
    } else {
        for (ULONG led = 0; led < 3 && st == 0; ++led) {
            const UCHAR *g = buffer + 4 + 6 * led;
            // The layout has a single flag for three LEDs; it is applied to LED 2, and the other
            // two get 0.
            st = ops->led_set_blink_op(sc, led, led == 2 ? flag : 0, led_get16(g), led_get16(g + 2), led_get16(g + 4));
        }
    }
    *bytesWritten = need;
    return static_cast<NDIS_STATUS>(st);
}

int wyn_hw_pktlog_start(wyn_hw_device *dev) { WYN_HW_FORWARD(return, 0, ops->pktlog_start_op(dev->sc_dev, 0)); }

int wyn_hw_pktlog_read_hdr(wyn_hw_device *dev, PVOID buffer, ULONG length, ULONG *needed, ULONG *written)
{
    WYN_HW_FORWARD(return, 0, ops->pktlog_read_hdr_op(dev->sc_dev, buffer, length, needed, written));
}

int wyn_hw_pktlog_read_buf(wyn_hw_device *dev, PVOID buffer, ULONG length, ULONG *needed, ULONG *written)
{
    WYN_HW_FORWARD(return, 0, ops->pktlog_read_buf_op(dev->sc_dev, buffer, length, needed, written));
}

// Reads twice and places the second part right behind the first: with 1000 bytes of room and 600
// written, the second read gets 400 bytes at offset 600. Success sets only written and failure
// only needed. These two outputs stand in the opposite order to those of wyn_hw_pktlog_read_buf.
int wyn_hw_pktlog_read(wyn_hw_device *dev, UCHAR *buffer, ULONG length, ULONG *written, ULONG *needed)
{
    ULONG w1 = 0, n1 = 0;
    int st = wyn_hw_pktlog_read_buf(dev, buffer, length, &n1, &w1);
    if (st != 0) {
        *needed = n1;
        return st;
    }
    // A part that claims more than it was given is taken as filling it.
    if (w1 > length)
        w1 = length;
    ULONG w2 = 0, n2 = 0;
    // A null buffer is passed on as null, since adding an offset to it would give a pointer that
    // looks usable.
    st = wyn_hw_pktlog_read_buf(dev, buffer ? buffer + w1 : nullptr, length - w1, &n2, &w2);
    if (st == 0)
        *written = w1 + w2;
    else
        *needed = n1 + n2;
    return st;
}

NDIS_STATUS wyn_hw_antcfg_get_state(wyn_hw_device *dev, UCHAR *buffer, ULONG length, ULONG *written, ULONG *needed)
{
    *written = 0;
    *needed = 0;
    if (!buffer || length < WYN_ANTCFG_STATE_HDR) {
        *needed = WYN_ANTCFG_STATE_HDR;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // The macro's first argument is the start of an assignment here, so the operation's result
    // becomes the byte count. With no lower MAC the answer is success with 0 bytes.
    WYN_HW_FORWARD(*written =, NDIS_STATUS_SUCCESS, ops->antcfg_get_state(dev->sc_dev, buffer, length));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS wyn_hw_antcfg_event(wyn_hw_device *dev, const UCHAR *buffer, ULONG length, ULONG *needed)
{
    *needed = 0;
    WYN_HW_FORWARD(, NDIS_STATUS_SUCCESS, ops->antcfg_event(dev->sc_dev, buffer, length));
    return NDIS_STATUS_SUCCESS;
}

int wyn_hw_spectral_control(wyn_hw_device *dev, ULONG cmd, PVOID in, ULONG inLength, PVOID out, ULONG outLength)
{
    WYN_HW_FORWARD(return, 0, ops->spectral_control_op(dev->sc_dev, cmd, in, inLength, out, outLength));
}

int wyn_hw_spectral_control2(wyn_hw_device *dev, BOOLEAN start)
{
    return wyn_hw_spectral_control(dev, start ? 30 : 31, nullptr, 0, nullptr, 0);
}

// The receive path fills the table without a lock; the clear only empties
// it, and an entry written meanwhile is one heard since.
int wyn_hw_clear_mgmt_history(ieee80211vap *vap)
{
    if (!vap)
        return 0;
    // Just the name is wiped in each entry; its other fields keep their old values.
    for (ieee80211_ssid_signal &e : vap->vap_ssid_signal)
        std::memset(e.ssid, 0, IEEE80211_NWID_LEN);
    vap->vap_ssid_signal_count = 0;
    return 0;
}

// Fills a fixed 32-byte answer: four id words, four 16-bit fields, then four 32-bit words. A
// shorter buffer is refused before anything is written to it.
NDIS_STATUS wyn_hw_get_hw_info(wyn_hw_device *dev, UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                               ULONG *bytesNeeded)
{
    *bytesWritten = 0;
    *bytesNeeded = 0;
    if (length < 32) {
        *bytesNeeded = 32;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    const wyn_dev_ops *ops = ops_of(dev);
    if (!ops || !dev->os_block)
        return NDIS_STATUS_FAILURE;
    ULONG item[6];
    for (ULONG i = 0; i < 6; ++i)
        item[i] = ops->get_hw_info(dev->sc_dev, i);
    // Stores byte by byte, low byte first, so the layout depends neither on alignment nor on the
    // processor. Bits above the lower 16 are dropped.
    auto put16 = [&](ULONG off, ULONG v) {
        buffer[off] = static_cast<UCHAR>(v);
        buffer[off + 1] = static_cast<UCHAR>(v >> 8);
    };
    auto put32 = [&](ULONG off, ULONG v) {
        put16(off, v & 0xFFFF);
        put16(off + 2, v >> 16);
    };
    const wyn_hw_os_block *osb = dev->os_block;
    for (ULONG i = 0; i < 4; ++i)
        put16(2 * i, osb->IdWords[i]);
    // Item 0 moves up 4 bits to make room for item 1: 0x280 and 1 give 0x2801.
    put16(8, (item[0] << 4) | item[1]);
    put16(10, item[2]);
    put16(12, item[3]);
    put16(14, item[4]);
    put32(16, item[5]);
    put32(20, item[5]);
    put32(24, 0);
    put32(28, dev->ic.ic_hw_identity);
    *bytesWritten = 32;
    return NDIS_STATUS_SUCCESS;
}
#undef WYN_HW_FORWARD

// ---- Vap-level queries: the lower-MAC node of the vap's BSS node ------------------------------
namespace {

// The vap's BSS node, referenced while held, with its lower-MAC node.
struct bss_lower {
    // The reference on ni is what keeps an valid, so neither pointer may be kept after the holder
    // is gone.
    ieee80211_node *ni = nullptr;
    wyn_dev_node *an = nullptr;
    wyn_softc *sc = nullptr;
    const wyn_dev_ops *ops = nullptr;

    explicit bss_lower(ieee80211vap *vap)
    {
        // The cast treats the vap's ic as the whole device, which holds only while ic is the first
        // member of wyn_hw_device.
        wyn_hw_device *dev = vap ? reinterpret_cast<wyn_hw_device *>(vap->vap_ic) : nullptr;
        ops = ops_of(dev);
        // Without a lower MAC no reference is taken and all members stay null, so the queries
        // below return their empty answers.
        if (!ops)
            return;
        sc = dev->sc_dev;
        ni = ieee80211_ref_bss_node(vap);
        an = ni ? wyn_node_of(ni)->wn_handle : nullptr;
    }
    // Also runs with ni null, when the constructor stopped early or the vap had no BSS node, so
    // ieee80211_free_node has to accept null.
    ~bss_lower() { ieee80211_free_node(ni); }
    // A copy would release the same node reference a second time.
    bss_lower(const bss_lower &) = delete;
    bss_lower &operator=(const bss_lower &) = delete;

    // The node's signal strength as a signed byte (-1: none).
    LONG rssi(ULONG type) const
    {
        // The cast gives the byte its sign, so 0xFF reads as -1, the same value as for a missing
        // node. A non-null an implies that ops is set.
        return an ? static_cast<signed char>(ops->get_noderssi(an, -1, type)) : -1;
    }
    ULONG stat(ULONG kind) const { return an ? ops->get_node_stat(an, kind) : 0; }
};

constexpr ULONG RSSI_TYPE_BEACON = 8;
constexpr ULONG RSSI_TYPE_PORT = 1;
constexpr ULONG RSSI_TYPE_2 = 2;

} // namespace

// The unnamed holder lives until the end of the full expression, so the node stays referenced
// during the read.
LONG wyn_hw_get_bss_rssi(ieee80211vap *vap) { return wyn_hw_bss_rssi_value(bss_lower(vap).rssi(RSSI_TYPE_BEACON)); }

LONG wyn_hw_get_port_bss_rssi(MP_PORT *port)
{
    return wyn_hw_bss_rssi_value(bss_lower(port ? port->Vap : nullptr).rssi(RSSI_TYPE_PORT));
}

// Gives the raw value: a missing signal comes back as -1 here, not as WYN_HW_RSSI_UNKNOWN as in
// the two functions above.
LONG wyn_hw_get_bss_rssi2(ieee80211vap *vap) { return bss_lower(vap).rssi(RSSI_TYPE_2); }

int wyn_hw_get_bss_chain_rssi(ieee80211vap *vap, ULONG out[7])
{
    UCHAR info[8] = {};
    const int st = vap ? wlan_get_bss_rssi_info(vap, info, 2) : IEEE80211_E_NOTAVAIL;
    if (st != 0)
        return st;
    out[0] = info[0];
    // Each pass copies chain c of two groups of three: info[2..4] goes to out[1..3] and info[5..7]
    // to out[4..6]. info[1] is not passed on.
    for (int c = 0; c < 3; ++c) {
        out[1 + c] = info[2 + c];
        out[4 + c] = info[5 + c];
    }
    return 0;
}

ULONG wyn_hw_get_bss_node_stat1(ieee80211vap *vap) { return bss_lower(vap).stat(1); }
ULONG wyn_hw_get_bss_node_stat2(ieee80211vap *vap) { return bss_lower(vap).stat(2); }
ULONG wyn_hw_get_bss_node_stat3(ieee80211vap *vap) { return bss_lower(vap).stat(3); }

UCHAR wyn_hw_rate_get_rssi_hint(ieee80211vap *vap, ULONG value)
{
    bss_lower b(vap);
    return b.ops ? static_cast<UCHAR>(b.ops->rate_get_rssi_hint(b.sc, b.an, value) & 0xFF) : 0;
}

// Takes the rate from node statistic 0 and rounds it to a standard one by the node's HT
// capabilities. A node in hand also proves that vap is not null.
ULONG wyn_hw_get_current_tx_rate(wyn_hw_device *, ieee80211vap *vap)
{
    bss_lower b(vap);
    if (!b.ni)
        return 0;
    const BOOLEAN ht = (wlan_node_flags(b.ni) & IEEE80211_NODE_HT) ? TRUE : FALSE;
    return wyn_hw_convert_tx_rate(b.stat(0), vap->vap_rate_table, ht, static_cast<USHORT>(b.ni->htcap));
}

// Any value but -1 is narrowed to a signed byte, so 200 becomes -56.
LONG wyn_hw_bss_rssi_value(LONG rssi) { return rssi == -1 ? WYN_HW_RSSI_UNKNOWN : static_cast<signed char>(rssi); }

namespace {
// Rates in kbit/s. This table and those below must stay in ascending order, because round_up
// searches them by halving.
const ULONG g_rates_l[] = {1000, 2000, 5500, 6000, 9000, 11000, 12000, 18000, 24000, 36000, 48000, 54000};
const ULONG g_rates_a[] = {1000,   2000,   5500,   6000,   9000,   11000,  12000,  15000,  18000,
                           24000,  30000,  36000,  45000,  48000,  54000,  60000,  90000,  120000,
                           135000, 150000, 180000, 240000, 270000, 300000, 360000, 405000, 450000};
const ULONG g_rates_b[] = {1000,   2000,   5500,   6000,   9000,   11000,  12000,  13500,  18000,
                           24000,  27000,  36000,  40500,  48000,  54000,  81000,  108000, 121500,
                           135000, 162000, 216000, 243000, 270000, 324000, 364500, 405000};
const ULONG g_rates_c[] = {1000,  2000,  5500,  6000,   7200,   9000,   11000,  12000,  14400,
                           18000, 21700, 24000, 28900,  36000,  43300,  48000,  54000,  57800,
                           65000, 72200, 86700, 115600, 130000, 144400, 173300, 195000, 216700};
const ULONG g_rates_d[] = {1000,  2000,  5500,  6000,  6500,   9000,   11000,  12000,  13000,
                           18000, 19500, 24000, 26000, 36000,  39000,  48000,  52000,  54000,
                           58500, 65000, 78000, 104000, 117000, 130000, 156000, 175500, 195000};

// Gives the smallest table entry not below r, or the last entry when r exceeds them all. In the
// legacy table 13000 gives 18000, while an exact 12000 stays 12000. The 8-bit indexes limit a
// table to 256 entries.
template <size_t N> ULONG round_up(const ULONG (&t)[N], ULONG r)
{
    // Halving search over 8-bit indexes.
    UCHAR lo = 0, hi = static_cast<UCHAR>(N - 1);
    if (r > t[hi])
        return t[hi];
    while (lo < hi) {
        UCHAR mid = static_cast<UCHAR>((lo + hi) / 2);
        if (t[mid] < r)
            lo = static_cast<UCHAR>(mid + 1);
        else
            hi = mid;
    }
    return t[lo];
}
} // namespace

ULONG wyn_hw_convert_tx_rate(ULONG r, UCHAR rateTable, BOOLEAN ht, USHORT htcap)
{
    if (!rateTable)
        return r;
    if (!ht)
        return round_up(g_rates_l, r);
    // These are the 802.11 HT capability bits: 0x2 for 40 MHz support, 0x40 for short guard
    // interval at 40 MHz and 0x20 for the same at 20 MHz. A 40 MHz node with short guard interval
    // is thus looked up in g_rates_a.
    if (htcap & 0x2)
        return (htcap & 0x40) ? round_up(g_rates_a, r) : round_up(g_rates_b, r);
    return (htcap & 0x20) ? round_up(g_rates_c, r) : round_up(g_rates_d, r);
}

NDIS_STATUS wyn_hw_get_diversity_selection_rx(ULONG room, ULONG *entries, ULONG *count, ULONG *total)
{
    return wyn_hw_get_supported_antennas(room, entries, count, total);
}

// Room and count are in pairs of an antenna number and a flag, not in words, so entries must hold
// four words when room is 2. The total is set even when the room is too small.
NDIS_STATUS wyn_hw_get_supported_antennas(ULONG room, ULONG *entries, ULONG *count, ULONG *total)
{
    *total = 2;
    if (room < 2) {
        *count = 0;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    entries[0] = 1;
    entries[1] = TRUE;
    entries[2] = 2;
    entries[3] = TRUE;
    *count = 2;
    return NDIS_STATUS_SUCCESS;
}

int wyn_hw_get_cycle_counts(wyn_hw_device *dev, ULONG words[4], UCHAR flags[2])
{
    // Starts zeroed, so with no lower MAC the caller gets zeros in words and flags along with the
    // failure status.
    wyn_hal_cycle_counters c{};
    const wyn_dev_ops *ops = ops_of(dev);
    int r = ops ? ops->get_cycle_counts(dev->sc_dev, &c) : STATUS_UNSUCCESSFUL;
    std::memcpy(words, c.words, sizeof c.words);
    std::memcpy(flags, c.changed, sizeof c.changed);
    return r;
}

ULONGLONG wyn_hw_gettsf64(wyn_hw_device *dev)
{
    const wyn_dev_ops *ops = ops_of(dev);
    return ops ? ops->gettsf64(dev->sc_dev) : 0;
}

int wyn_hw_get_hal_string(wyn_hw_device *dev, char *buffer, ULONG length)
{
    const wyn_dev_ops *ops = ops_of(dev);
    return ops ? ops->get_hal_string(dev->sc_dev, buffer, length) : STATUS_UNSUCCESSFUL;
}
