// The legacy family: its attach, its operation table, and the register
// routines that the 802.11n family's table shares with it.
#include <cstring>
#include "hal/tessel/tessel.h"
#include "hal/wyn_hal_reg.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"

namespace {

// The descriptor's link word is word 0, little-endian in host memory.
ULONG *link_word(void *desc) { return static_cast<ULONG *>(desc); }

void tessel_detach(wyn_hal *hal) { wyn_hal_free(hal->memhandle, hal); }

} // namespace

void wh_enable_receive(wyn_hal *hal) { wh_reg_write(hal, 0x08, 4); }

void wh_get_desc_link(wyn_hal *, void *desc, ULONG **link) { *link = link_word(desc); }

void wh_set_desc_link(wyn_hal *, void *desc, ULONG link) { *link_word(desc) = link; }

ULONG wh_get_rx_filter(wyn_hal *hal)
{
    ULONG bits = wh_reg_read(hal, 0x803c);
    ULONG phy = wh_reg_read(hal, 0x810c);
    if (phy & (1u << 5))
        bits |= 1u << 13;
    if (phy & ((1u << 17) | (1u << 25)))
        bits |= 1u << 8;
    return bits;
}

ULONG wh_num_tx_pending(wyn_hal *hal, ULONG q)
{
    if (q >= wh_txq_count(hal))
        return 0;
    ULONG n = wh_reg_read(hal, 0xa00 + 4 * q) & 3;
    if (n == 0 && (wh_reg_read(hal, 0x840) & (1u << q)))
        n = 1;
    return n;
}

void wh_set_mcast_filter(wyn_hal *hal, ULONG lo, ULONG hi)
{
    wh_reg_write(hal, 0x8040, lo);
    wh_reg_write(hal, 0x8044, hi);
}

void wh_set_rxdp(wyn_hal *hal, ULONG addr) { wh_reg_write(hal, 0x0c, addr); }

int wh_set_txdp(wyn_hal *hal, ULONG q, ULONG addr)
{
    if (q >= wh_txq_count(hal))
        return 0;
    wh_reg_write(hal, 0x800 + 4 * q, addr);
    return 1;
}

int wh_start_tx_dma(wyn_hal *hal, ULONG q)
{
    if (q >= wh_txq_count(hal))
        return 0;
    wh_reg_write(hal, 0x840, 1u << q);
    return 1;
}

// Operating-mode bits of the station-id register: bit 16 access point,
// bit 17 ad hoc; station and monitor leave both clear.
void wh_set_operating_mode(wyn_hal *hal, ULONG opmode)
{
    ULONG v = wh_reg_read(hal, 0x8004) & ~0x30000u;
    switch (opmode) {
    case 6:
        v |= 0x10000;
        break;
    case 0:
        v |= 0x20000;
        break;
    default:
        break;
    }
    wh_reg_write(hal, 0x8004, v);
}

void wh_pulse_reg40(wyn_hal *hal)
{
    wh_reg_rmw(hal, 0x40, 0, 4);
    wh_reg_rmw(hal, 0x40, 4, 0);
}

const wyn_hal_ops wh_tessel_ops = [] {
    wyn_hal_ops o{};
    o.wh_detach = tessel_detach;
    o.nop10 = wh_stub_ret1_3arg;
    o.nop11 = wh_stub_ret1_2arg;
    o.wh_set_txdp = wh_set_txdp;
    o.wh_num_tx_pending = wh_num_tx_pending;
    o.wh_start_tx_dma = wh_start_tx_dma;
    o.wh_set_desc_link = wh_set_desc_link;
    o.wh_get_desc_link = wh_get_desc_link;
    o.wh_set_rxdp = wh_set_rxdp;
    o.wh_enable_receive = wh_enable_receive;
    o.wh_set_mcast_filter = wh_set_mcast_filter;
    o.wh_get_rx_filter = wh_get_rx_filter;
    o.nop84 = wh_stub_ret0_1arg;
    o.nop90 = wh_stub_void_3arg;
    o.nop97 = wyn_empty_op;
    o.nop120 = wyn_empty_op;
    o.wh_get_chan_noise = wh_get_chan_noise;
    o.nop129 = wh_stub_void_3arg;
    o.nop130 = wh_stub_ret0_1arg;
    o.nop140 = os_empty_op;
    o.wh_pulse_reg40 = wh_pulse_reg40;
    o.wh_set_value195 = wh_set_value195;
    o.wh_get_value195 = wh_get_value195;
    o.wh_get_fixed_record = wh_get_fixed_record;
    o.wh_set_flag216 = wh_set_flag216;
    o.nop220 = wh_stub_ret0_1arg;
    o.nop227 = os_empty_op;
    o.wh_channel_is_listed = wh_channel_is_listed;
    o.wh_get_band_limits = wh_get_band_limits;
    o.wh_get_wireless_modes = wh_get_wireless_modes;
    return o;
}();

wyn_hal *wh_tessel_attach(USHORT devid, PVOID osh, wyn_softc *dev, ULONG bus_tag, ULONG bus_handle,
                          ULONG, wyn_hal_memhandle *mh, const wyn_hal_config *cfg, ULONG *status)
{
    auto *hal = static_cast<wyn_hal *>(wyn_hal_malloc(mh, sizeof(wyn_hal), qfw_os_mem_zero));
    if (!hal) {
        *status = WH_STATUS_NO_MEMORY;
        return nullptr;
    }
    hal->ops = wh_tessel_ops;
    hal->memhandle = mh;
    hal->osh = osh;
    hal->bus_tag = bus_tag;
    hal->bus_handle = bus_handle;
    hal->dev = dev;
    hal->magic = WH_MAGIC_TESSEL;
    hal->devid = devid;
    hal->hal_flags = 0;
    wyn_hal_init_config(hal, cfg);
    *status = WH_STATUS_OK;
    return hal;
}
