#include "umac/wyn_glue.h"
#include "umac/ieee80211_cwm.h"
#include "umac/ieee80211_amsdu.h"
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
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/wyn_glue_vap.h"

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

} // namespace

LONG wyn_glue_hal_first_use() { return g_hal_first_use; }

void wyn_glue_hal_config(wyn_hal_config *cfg, const UCHAR *group4, const UCHAR *group5)
{
    std::memset(cfg, 0, sizeof *cfg);
    cfg->ht_enable = group4 ? group4[MP_REG4_HT_ENABLE] : 1;
    if (group4) {
        cfg->short_retry = group4[MP_REG4_SHORT_RETRY];
        cfg->long_retry = group4[MP_REG4_LONG_RETRY];
    }
    if (!group5)
        return;
    auto word = [group5](ULONG at) {
        return ULONG(group5[at]) | ULONG(group5[at + 1]) << 8 | ULONG(group5[at + 2]) << 16 |
               ULONG(group5[at + 3]) << 24;
    };
    // Adaptive noise immunity: the switch, the four PHY-error triggers, the
    // starting levels and the signal thresholds (their rows keep them to
    // the widths of the record's members).
    cfg->ani_enable = word(MP_REG5_ANI_ENABLE);
    cfg->ani_start[0] = word(MP_REG5_OFDM_TRIG_HIGH);
    cfg->ani_start[1] = word(MP_REG5_OFDM_TRIG_LOW);
    cfg->ani_start[2] = word(MP_REG5_CCK_TRIG_HIGH);
    cfg->ani_start[3] = word(MP_REG5_CCK_TRIG_LOW);
    cfg->tessel_ani_23 = static_cast<UCHAR>(word(MP_REG5_NOISE_IMMUNITY_LEVEL));
    cfg->tessel_ani_24 = word(MP_REG5_SPUR_IMMUNITY_LEVEL);
    cfg->tessel_ani_25 = word(MP_REG5_OFDM_WEAK_SIGNAL);
    cfg->tessel_ani_26 = static_cast<UCHAR>(word(MP_REG5_FIRST_STEP_LEVEL));
    cfg->tessel_ani_27 = static_cast<UCHAR>(word(MP_REG5_CCK_WEAK_SIGNAL));
    cfg->tessel_ani_28 = static_cast<CHAR>(word(MP_REG5_RSSI_THR_HIGH));
    cfg->tessel_ani_29 = static_cast<CHAR>(word(MP_REG5_RSSI_THR_LOW));
    // PCI Express: the power-save mode, clock request and the SerDes
    // programming at power off.
    cfg->host_if_mode = group5[MP_REG5_PCIE_POWER_SAVE];
    cfg->tessel_3 = group5[MP_REG5_PCIE_CLOCK_REQ];
    cfg->tessel_8 = group5[MP_REG5_PCIE_SERDES_WRITE];
}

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
    qfw_os_spinlock_init(&ic->ic_target_lock);
    NdisAllocateSpinLock(&dev->mgmt_lock);
    NdisAllocateSpinLock(&dev->keyix_lock); // the key-cache owners (glue keys)
    dev->mgmt_head = dev->mgmt_tail = nullptr;
    dev->glue_flags = 0;

    // The lower-MAC settings group is the configuration block's image; the
    // hardware layer's record comes from the hardware-layer options.
    wyn_hal_config hcfg;
    wyn_glue_hal_config(&hcfg, group4, group5);
    wyn_dev_attach_args args{&hcfg, 0, 0};
    args.paprd_enable = group5 ? group5[MP_REG5_PAPRD_ENABLE] : 0;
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
    status = ieee80211_cwm_attach(ic);
    if (status != 0) {
        DbgPrint("%s[%d]: CWM attach failed!, error[%d]\n", __func__, __LINE__, status);
        wyn_dev_detach(dev->sc_dev);
        dev->sc_dev = nullptr;
        dev->sc_ops = nullptr;
        if (ownHandle) {
            wyn_hal_memhandle_destroy(dev->hal_mh, nullptr);
            dev->hal_mh = nullptr;
        }
        qfw_os_lock_destroy(&ic->ic_lock);
        return status;
    }
    // Without its state nothing is staged: frames go out one by one.
    (void)wyn_amsdu_attach(ic);
    dev->sta_vap_count = 0;
    dev->vap_word = 0;
    NdisAllocateSpinLock(&dev->keyix_lock);
    std::memset(dev->keyix_node, 0, sizeof dev->keyix_node);
    wyn_glue_callbacks_attach();
    wyn_glue_fill_members(ic, TRUE);
    wyn_glue_derive_caps(dev, group3);
    ic->ic_get_regdomain_info(ic, &ic->ic_country_record);
    // The lower MAC sets countries and domains itself: the ports may ask.
    ic->ic_country_record.ic_country_capable = dev->sc_ops->set_country && dev->sc_ops->set_regdomain ? 1 : 0;

    // A beacon heard on a neighbouring channel names its own: the scan
    // table takes the channel from its DS or HT operation element.
    ic->ic_chan_from_beacon = 1;

    ULONG params[IEEE80211_PARAM_WORDS] = {};
    if (group3)
        std::memcpy(params, group3, sizeof params);
    status = ieee80211_ifattach(ic, params);
    if (status != 0) {
        // The upper MAC undid its own part; the rest goes here, so that a
        // failed attach leaves nothing behind.
        ieee80211_cwm_detach(ic);
        wyn_amsdu_detach(ic);
        wyn_dev_detach(dev->sc_dev);
        dev->sc_dev = nullptr;
        dev->sc_ops = nullptr;
        if (ownHandle) {
            wyn_hal_memhandle_destroy(dev->hal_mh, nullptr);
            dev->hal_mh = nullptr;
        }
        return status;
    }
    wyn_glue_word_or(dev->glue_flags, GLUE_F_IFATTACHED);
    wyn_glue_fill_members(ic, FALSE);
    dev->saved_callbacks[0] = reinterpret_cast<PVOID>(ic->ic_node_free);
    dev->saved_callbacks[1] = reinterpret_cast<PVOID>(ic->ic_node_cleanup);
    wyn_glue_node_attach(ic); // node members chain to the defaults saved above
    wyn_glue_vap_fill_members(ic); // vap creation, deletion and the address allocator
    return 0;
}

void wyn_glue_vap_release_wait(wyn_hw_device *dev)
{
    if (dev && (wyn_glue_word(dev->glue_flags) & GLUE_F_IFATTACHED))
        ieee80211_vap_release_wait(&dev->ic);
}

int wyn_detach(wyn_hw_device *dev)
{
    if (!dev)
        return 0;
    if (wyn_glue_word(dev->glue_flags) & GLUE_F_IFATTACHED) {
        ieee80211_ifdetach(&dev->ic);
        wyn_glue_word_clear(dev->glue_flags, GLUE_F_IFATTACHED);
    }
    ieee80211_cwm_detach(&dev->ic);
    wyn_amsdu_detach(&dev->ic);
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

