// Family selection by device id, the attach and detach entry points, the
// configuration copy and the shared stubs of both operation tables.
#include <cstring>
#include "hal/tessel/tessel.h"
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

// ---- Shared stubs -------------------------------------------------------------------------------
int wh_stub_ret0_1arg(wyn_hal *) { return 0; }
int wh_stub_ret1_1arg(wyn_hal *) { return 1; }
// The argument is ULONG_PTR, wide enough for an integer or a pointer, so one stub can serve
// operations whose second argument differs in meaning. The stub ignores it.
int wh_stub_ret0_2arg(wyn_hal *, ULONG_PTR) { return 0; }
int wh_stub_ret1_2arg(wyn_hal *, ULONG_PTR) { return 1; }
int wh_stub_ret1_3arg(wyn_hal *, ULONG_PTR, ULONG_PTR) { return 1; }
void wh_stub_void_3arg(wyn_hal *, ULONG_PTR, ULONG_PTR) {}
void wyn_empty_op(PVOID) {}

// ---- Family selection ---------------------------------------------------------------------------
namespace {

enum family { FAMILY_NONE, FAMILY_VANTA, FAMILY_TESSEL };

// Sorts a device id into a chip family and gives back the id that the family attach should see.
// That id is written before the switch, so it is set even when the result is FAMILY_NONE.
family family_of(USHORT devid, USHORT *passed)
{
    *passed = devid;
    switch (devid) {
    case 0x0b:
    case 0x23:
    case 0x24:
    case 0x27:
    case 0x29:
    case 0x2a:
    case 0x2b:
    case 0x2c:
    case 0x2d:
    case 0x2e:
        return FAMILY_VANTA;
    case 0x13:
    case 0x1d:
    case 0x1113:
    case 0xf013:
        return FAMILY_TESSEL;
    // These ids are handed on as 0x13. The Tessel attach is therefore called with 0x13 for device
    // 0x1c, while 0x1d above is passed unchanged.
    case 0x1a:
    case 0x1b:
    case 0x1c:
    case 0x1014:
    case 0xff19:
        *passed = 0x13;
        return FAMILY_TESSEL;
    default:
        return FAMILY_NONE;
    }
}

} // namespace

// Picks the family attach by device id, then finishes the part of the handle that both families
// share. An id without a family sets the status and returns null before any attach runs; otherwise
// the status pointer is handed to the family attach and not written here.
wyn_hal *wyn_hal_family_attach(USHORT devid, PVOID osh, wyn_softc *dev, ULONG bus_tag,
                               ULONG bus_handle, ULONG unused, wyn_hal_memhandle *mh,
                               const wyn_hal_config *cfg, ULONG *status)
{
    USHORT passed;
    wyn_hal *hal = nullptr;
    switch (family_of(devid, &passed)) {
    case FAMILY_VANTA:
        hal = wh_vanta_attach(passed, osh, dev, bus_tag, bus_handle, unused, mh, cfg, status);
        break;
    case FAMILY_TESSEL:
        hal = wh_tessel_attach(passed, osh, dev, bus_tag, bus_handle, unused, mh, cfg, status);
        break;
    case FAMILY_NONE:
        *status = WH_STATUS_NO_FAMILY;
        return nullptr;
    }
    // A failed family attach returns null, and there is then no handle whose fields could be set.
    if (hal) {
        hal->chanlist_building = 0;
        // The locks are set up only after the family attach has returned. wyn_hal_checkchannel
        // takes chan_lock, so channel lookups belong after this point.
        KeInitializeSpinLock(&hal->chan_lock);
        KeInitializeSpinLock(&hal->second_lock);
    }
    return hal;
}

wyn_hal *wyn_hal_attach(USHORT devid, PVOID osh, wyn_softc *dev, const wyn_hal_attach_rec *rec,
                        const wyn_hal_config *cfg, wyn_hal_memhandle *mh,
                        const wyn_hal_bus_rec *bus, ULONG *status)
{
    // The callback is registered before the family attach, so it is already in place while the
    // chip is being attached. A missing bus record registers null, and a missing attach record
    // gives zeros for its three values.
    wyn_hal_set_bus_data_cb(bus ? bus->get_bus_data : nullptr);
    return wyn_hal_family_attach(devid, osh, dev, rec ? rec->bus_tag : 0, rec ? rec->bus_handle : 0,
                                 rec ? rec->unused : 0, mh, cfg, status);
}

void wyn_hal_detach(wyn_hal *hal)
{
    // A rebuild still waiting for its holders is not put in place any more.
    if (hal && hal->chan_pending) {
        // The pending list is released while the handle is still whole, because both the memory
        // handle and the list pointer are read from it.
        wyn_hal_free(hal->memhandle, hal->chan_pending);
        // Clearing the pointer keeps the family's detach from finding a list that has already been
        // freed.
        hal->chan_pending = nullptr;
    }
    // The family's detach runs last, and the handle is not touched after it. A null handle makes
    // the whole routine do nothing.
    if (hal && hal->ops.wh_detach)
        hal->ops.wh_detach(hal);
}

// ---- Configuration copy ------------------------------------------------------------------------
void wyn_hal_init_config(wyn_hal *hal, const wyn_hal_config *r)
{
    wyn_hal_cfg_block &c = hal->cfg;
    // These defaults are written whether or not a configuration is given, and none of them is
    // overwritten by the copy below.
    c.bcn_timing_a = 512;
    c.bcn_timing_d = 10240;
    c.bcn_timing_s = 0;
    c.sta_id_option = 0;
    c.mac2040_inhibit = 0;
    c.option_byte = 0;
    c.desc_tpc = 0;
    c.l0_txpower_option = 0;
    c.unused_43 = 0;
    c.wow_timing = 900;
    for (auto &e : c.spur_table)
        e[0] = e[1] = 0x8000;
    // Without a configuration only the defaults above are set; the remaining fields keep what the
    // block held before.
    if (!r)
        return;

    c.band_select_fixed = r->band_select_fixed;
    c.band_select_dynamic = r->band_select_dynamic;
    c.host_if_mode = r->host_if_mode;
    c.tessel_min_txpower = r->tessel_min_txpower;
    c.tessel_3 = r->tessel_3;
    c.host_if_variant = r->host_if_variant;
    c.host_if_power = r->host_if_power;
    c.host_if_power_enable = r->host_if_power_enable;
    c.tessel_4 = r->tessel_4;
    c.tessel_8 = r->tessel_8;
    c.carried_9 = r->carried_9;
    c.settle_us = r->settle_us;
    c.ht_enable = r->ht_enable;
    c.carried_11 = r->carried_11;
    c.carried_12 = r->carried_12;
    c.carried_13 = r->carried_13;
    // Bit 0 of this word is the master switch that featured() tests, and bits 1 to 6 each turn off
    // one capability there.
    c.feature_word = r->feature_word;
    c.carried_16 = r->carried_16;
    c.carried_15 = r->carried_15;
    c.tessel_eeprom_34 = r->tessel_eeprom_34;
    for (int i = 0; i < 4; i++)
        c.ani_start[i] = r->ani_start[i];
    c.ani_enable = r->ani_enable;
    c.tessel_ani_23 = r->tessel_ani_23;
    c.tessel_ani_24 = r->tessel_ani_24;
    c.tessel_ani_25 = r->tessel_ani_25;
    c.tessel_ani_26 = r->tessel_ani_26;
    c.tessel_ani_27 = r->tessel_ani_27;
    c.tessel_ani_28 = r->tessel_ani_28;
    c.tessel_ani_29 = r->tessel_ani_29;
    c.chain_mode_init = r->chain_mode_init;
    c.antenna_select_init = r->antenna_select_init;
    c.mode_word = r->mode_word;
    c.rx_alt_intr = r->rx_alt_intr;
    c.tx_alt_intr = r->tx_alt_intr;
    c.fast_clock_enable = r->fast_clock_enable;
    c.carried_57 = r->carried_57;
    c.antenna_config_index = r->antenna_config_index;
    c.carried_44 = r->carried_44;
    c.pcu_option_cfg = r->pcu_option_cfg;
    c.no_fcc_mac128 = r->no_fcc_mac128;
    c.tessel_42 = r->tessel_42;
    c.tx_trig_default = r->tx_trig_default;
    c.carried_46 = r->carried_46;
    c.carried_47 = r->carried_47;
    c.row29_override = r->row29_override;
    c.bias_override_128 = r->bias_override_128;
    // One flag word is split into four settings: bit 0 is the enable and bits 1 to 3 are the three
    // levels. For example 0x0b, binary 1011, gives enable 1 and levels 1, 0, 1.
    c.rssi_txpower_enable = r->rssi_txpower_flags & 1;
    for (int i = 0; i < 3; i++)
        c.rssi_txpower_level[i] = (r->rssi_txpower_flags >> (i + 1)) & 1;
    c.carried_51 = r->carried_51;
    c.carried_52 = r->carried_52;
    c.host_if_value = r->host_if_value;
    c.carried_54 = r->carried_54;
    c.carried_56 = r->carried_56;
    c.carried_58 = r->carried_58;
    c.carried_59 = r->carried_59;
    for (int i = 0; i < 7; i++)
        c.carried_60_66[i] = r->carried_60_66[i];
    c.carried_67 = r->carried_67;
    c.carried_68 = r->carried_68;
    c.carried_69 = r->carried_69;
    // Both retry counts are the fallback that wh_store_txq_props uses when a queue asks for 0
    // retries.
    c.short_retry = r->short_retry;
    c.long_retry = r->long_retry;
    c.cap2_bit5_override = r->cap2_bit5_override;
    c.carried_73 = r->carried_73;
    c.carried_74 = r->carried_74;
    c.carried_75 = r->carried_75;
}
