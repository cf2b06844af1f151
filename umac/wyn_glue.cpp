#include "umac/wyn_glue.h"
#include "umac/wyn_glue_node.h"
#include <cstring>
#include "hal/wyn_hal_reg.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ke.h"
#include "umac/ieee80211.h"
#include "umac/wyn_glue_vap.h"

// A management frame tracked until the firmware's event for it.
struct wyn_tracked_mgmt {
    wbuf *frame;
    wyn_action_complete_fn callback;
    PVOID arg;
    UCHAR deleted;
    wyn_tracked_mgmt *next;
};

namespace {


// Set until the first attach registers the hardware layer's defaults.
LONG g_hal_first_use = 1;
qfw_os_spinlock g_hal_lock;

// The upper MAC's device is attached (glue_flags).
constexpr ULONG GLUE_F_IFATTACHED = 0x80000000;

PVOID hal_default_alloc(PVOID context, ULONG size) { return context ? OS_MEM_ALLOC(context, size, 0) : nullptr; }
void hal_default_free(PVOID, PVOID block) { OS_MEM_FREE(block); }

void install_hal_defaults(wyn_hw_os_block *osb)
{
    if (InterlockedCompareExchange(&g_hal_first_use, 0, 1) != 1)
        return;
    qfw_os_spinlock_init(&g_hal_lock);
    wyn_hal_memhandle_set_defaults(hal_default_alloc, hal_default_free, osb, qfw_os_hal_lock,
                                   qfw_os_hal_unlock, &g_hal_lock);
    wyn_hal_set_print_callback(wyn_hal_print_cb, qfw_os_hal_lock, qfw_os_hal_unlock, &g_hal_lock);
}


wyn_tracked_mgmt *take_all_tracked(wyn_hw_device *dev)
{
    NdisAcquireSpinLock(&dev->mgmt_lock);
    wyn_tracked_mgmt *all = dev->mgmt_head;
    dev->mgmt_head = dev->mgmt_tail = nullptr;
    NdisReleaseSpinLock(&dev->mgmt_lock);
    return all;
}

void fail_frame(wbuf *frame)
{
    if (!frame)
        return;
    frame->status |= WBUF_STATUS_FAILED;
    wbuf_complete(frame);
}

} // namespace

LONG wyn_glue_hal_first_use() { return g_hal_first_use; }

// ---- Attach and detach ---------------------------------------------------------------------
int wyn_attach(USHORT devid, const ULONG busInfo[3], wyn_hw_device *dev, wyn_hw_os_block *osb,
               const UCHAR *group4, const UCHAR *group5, const UCHAR *group3)
{
    if (!dev || !osb)
        return STATUS_INVALID_PARAMETER;
    ieee80211com *ic = &dev->ic;
    install_hal_defaults(osb);
    bool ownHandle = false;
    if (!dev->hal_mh) {
        qfw_os_spinlock_init(&dev->hal_mh_lock);
        dev->hal_mh = wyn_hal_memhandle_create(0, 0, hal_default_alloc, hal_default_free, osb,
                                               qfw_os_hal_lock, qfw_os_hal_unlock, &dev->hal_mh_lock,
                                               nullptr);
        if (!dev->hal_mh) {
            DbgPrint("%s[%d]: Allocation of memory handle failed!\n", __func__, __LINE__);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ownHandle = true;
    }
    // The bridge passes its own block: the threads already read it, so an
    // equal value is not written again.
    if (dev->os_block != osb)
        dev->os_block = osb;
    dev->if_reserve_mask = group3 && group3[MP_REG3_INTERFACE1_OPTION] ? 0 : 2;
    ic->ic_osdev = osb;
    qfw_os_spinlock_init(&ic->ic_lock);
    NdisAllocateSpinLock(&dev->mgmt_lock);
    NdisAllocateSpinLock(&dev->keyix_lock); // the key-cache owners (glue keys)
    dev->mgmt_head = dev->mgmt_tail = nullptr;
    dev->glue_flags = 0;

    // The lower-MAC settings group is the configuration block's image; of
    // the hardware layer's record only the 802.11n switch is set so far.
    wyn_hal_config hcfg;
    std::memset(&hcfg, 0, sizeof hcfg);
    hcfg.ht_enable = group4 ? group4[MP_REG4_HT_ENABLE] : 1;
    wyn_dev_attach_args args{&hcfg, 0};
    (void)group5;
    int status = wyn_dev_attach(devid, busInfo, dev, &g_glue_callbacks, osb, &dev->sc_dev, &dev->sc_ops,
                                dev->hal_mh, group4, &args);
    if (status != 0) {
        DbgPrint("%s[%d]: Device attach failed!, error[%d]\n", __func__, __LINE__, status);
        dev->sc_dev = nullptr;
        dev->sc_ops = nullptr;
        if (ownHandle) {
            wyn_hal_memhandle_destroy(dev->hal_mh, nullptr);
            dev->hal_mh = nullptr;
        }
        qfw_os_lock_destroy(&ic->ic_lock);
        return status;
    }
    dev->sta_vap_count = 0;
    dev->vap_word = 0;
    for (int i = 0; i < 4; ++i)
        dev->txq[i] = i;
    dev->txq_extra = 4;
    NdisAllocateSpinLock(&dev->keyix_lock);
    std::memset(dev->keyix_node, 0, sizeof dev->keyix_node);
    wyn_glue_callbacks_attach();
    wyn_glue_fill_members(ic, TRUE);
    wyn_glue_derive_caps(dev, group3);
    wyn_hal_regdomain_info rd{};
    dev->sc_ops->get_regdomain_info(dev->sc_dev, &rd);
    ic->ic_country_record.cr_word0 = rd.country;
    ic->ic_country_record.ic_regdomain = rd.eeprom_rd;

    ULONG params[IEEE80211_PARAM_WORDS] = {};
    if (group3)
        std::memcpy(params, group3, sizeof params);
    status = ieee80211_ifattach(ic, params);
    if (status != 0) {
        // The upper MAC undid its own part; the rest goes here, so that a
        // failed attach leaves nothing behind.
        wyn_dev_detach(dev->sc_dev);
        dev->sc_dev = nullptr;
        dev->sc_ops = nullptr;
        if (ownHandle) {
            wyn_hal_memhandle_destroy(dev->hal_mh, nullptr);
            dev->hal_mh = nullptr;
        }
        return status;
    }
    dev->glue_flags |= GLUE_F_IFATTACHED;
    wyn_glue_fill_members(ic, FALSE);
    dev->saved_callbacks[0] = reinterpret_cast<PVOID>(ic->ic_node_free);
    dev->saved_callbacks[1] = reinterpret_cast<PVOID>(ic->ic_node_cleanup);
    wyn_glue_node_attach(ic); // node members chain to the defaults saved above
    wyn_glue_vap_fill_members(ic); // vap creation, deletion and the address allocator
    return 0;
}

int wyn_detach(wyn_hw_device *dev)
{
    if (!dev)
        return 0;
    if (dev->glue_flags & GLUE_F_IFATTACHED) {
        ieee80211_ifdetach(&dev->ic);
        dev->glue_flags &= ~GLUE_F_IFATTACHED;
    }
    wyn_glue_free_tracked(dev);
    if (dev->sc_dev)
        wyn_dev_detach(dev->sc_dev);
    dev->sc_dev = nullptr;
    dev->sc_ops = nullptr;
    if (dev->hal_mh) {
        wyn_hal_memhandle_destroy(dev->hal_mh, nullptr);
        dev->hal_mh = nullptr;
        if (dev->os_block)
            dev->os_block->HalMemHandle = nullptr;
    }
    return 0;
}

// ---- Open and stop ------------------------------------------------------------------------------
int wyn_glue_open(wyn_hw_device *dev, UCHAR arg, BOOLEAN *opened)
{
    if (opened)
        *opened = FALSE;
    if (!dev)
        return STATUS_UNSUCCESSFUL;
    LONG was = InterlockedCompareExchange(&dev->started, WYN_GLUE_OPENING, 0);
    if (was == WYN_GLUE_STOPPING)
        return STATUS_UNSUCCESSFUL;
    if (was != 0)
        return 0;
    int status = 0;
    if (dev->sc_dev && dev->sc_ops && dev->sc_ops->open)
        status = dev->sc_ops->open(dev->sc_dev, arg);
    // Started only once the open is done; a device that did not open is not started.
    InterlockedCompareExchange(&dev->started, status == 0 ? 1 : 0, WYN_GLUE_OPENING);
    if (opened)
        *opened = status == 0 ? TRUE : FALSE;
    return status;
}

BOOLEAN wyn_glue_stop_begin(wyn_hw_device *dev)
{
    return dev && InterlockedCompareExchange(&dev->started, WYN_GLUE_STOPPING, 1) == 1 ? TRUE : FALSE;
}

void wyn_glue_stop_finish(wyn_hw_device *dev)
{
    if (!dev)
        return;
    if (dev->sc_dev && dev->sc_ops && dev->sc_ops->stop)
        dev->sc_ops->stop(dev->sc_dev);
    InterlockedCompareExchange(&dev->started, 0, WYN_GLUE_STOPPING);
}

BOOLEAN wyn_glue_stop(wyn_hw_device *dev)
{
    if (!wyn_glue_stop_begin(dev))
        return FALSE;
    wyn_glue_stop_finish(dev);
    return TRUE;
}

// ---- HTC service callbacks --------------------------------------------------------------------------
void wyn_glue_htc_rx(PVOID context, wbuf *frame, int)
{
    auto *dev = static_cast<wyn_hw_device *>(context);
    if (!frame)
        return;
    if (dev && dev->sc_dev && dev->sc_ops && dev->sc_ops->htc_rx)
        dev->sc_ops->htc_rx(dev->sc_dev, frame);
    else
        wbuf_free(frame);
}

void wyn_glue_htc_txcomp(PVOID, wbuf *frame, int)
{
    // No node references are held on frames before nodes exist.
    if (frame)
        wbuf_free(frame);
}

// ---- Target events ------------------------------------------------------------------------------------
void wyn_glue_beacon_event(wyn_hw_device *dev, const UCHAR *payload, ULONG length)
{
    if (!dev || !payload || length < 9 || !dev->sc_dev || !dev->sc_ops || !dev->sc_ops->htc_beacon_start)
        return;
    ULONG w0, w1;
    std::memcpy(&w0, payload, 4);
    std::memcpy(&w1, payload + 4, 4);
    dev->sc_ops->htc_beacon_start(dev->sc_dev, w0, w1, payload[8]);
}

void wyn_glue_gentimer_event(wyn_hw_device *dev, ULONG *record)
{
    if (!record)
        return;
    if (dev && dev->sc_dev && dev->sc_ops && dev->sc_ops->gen_timer_isr)
        dev->sc_ops->gen_timer_isr(dev->sc_dev, record[0], record[1], record[2]);
    OS_MEM_FREE(record);
}

void wyn_action_tx_event(wyn_hw_device *dev, int status)
{
    if (!dev)
        return;
    NdisAcquireSpinLock(&dev->mgmt_lock);
    wyn_tracked_mgmt *e = dev->mgmt_head;
    if (e) {
        dev->mgmt_head = e->next;
        if (!dev->mgmt_head)
            dev->mgmt_tail = nullptr;
    }
    NdisReleaseSpinLock(&dev->mgmt_lock);
    if (!e)
        return;
    if (e->deleted)
        DbgPrint("### action frame %p marked as deleted", static_cast<void *>(e->frame));
    else if (e->callback)
        e->callback(e->arg, e->frame, status);
    if (e->frame) {
        if (status != 0)
            e->frame->status |= WBUF_STATUS_FAILED;
        wbuf_complete(e->frame);
    }
    OS_MEM_FREE(e);
}

int wyn_tx_send(wbuf *frame)
{
    // The lower MAC's transmit queues come with the data path; until then a
    // data frame cannot leave and is completed as failed.
    fail_frame(frame);
    return NDIS_STATUS_FAILURE;
}

// ---- Tracked frames -------------------------------------------------------------------------------------
int wyn_glue_track_action(wyn_hw_device *dev, wbuf *frame, wyn_action_complete_fn callback, PVOID arg)
{
    if (!dev || !dev->os_block || !frame)
        return STATUS_INVALID_PARAMETER;
    auto *e = static_cast<wyn_tracked_mgmt *>(OS_MEM_ALLOC(dev->os_block, sizeof(wyn_tracked_mgmt), 0));
    if (!e)
        return STATUS_INSUFFICIENT_RESOURCES;
    *e = wyn_tracked_mgmt{frame, callback, arg, 0, nullptr};
    NdisAcquireSpinLock(&dev->mgmt_lock);
    if (dev->mgmt_tail)
        dev->mgmt_tail->next = e;
    else
        dev->mgmt_head = e;
    dev->mgmt_tail = e;
    NdisReleaseSpinLock(&dev->mgmt_lock);
    return 0;
}

void wyn_glue_mark_action_deleted(wyn_hw_device *dev, wbuf *frame)
{
    if (!dev)
        return;
    NdisAcquireSpinLock(&dev->mgmt_lock);
    for (wyn_tracked_mgmt *e = dev->mgmt_head; e; e = e->next)
        if (e->frame == frame)
            e->deleted = 1;
    NdisReleaseSpinLock(&dev->mgmt_lock);
}

void wyn_glue_free_tracked(wyn_hw_device *dev)
{
    if (!dev)
        return;
    for (wyn_tracked_mgmt *e = take_all_tracked(dev); e;) {
        wyn_tracked_mgmt *next = e->next;
        fail_frame(e->frame);
        OS_MEM_FREE(e);
        e = next;
    }
}
