// The legacy chip family: its attach and the functions its operation table
// shares with the 802.11n family.
#pragma once
#include "hal/wyn_hal.h"

wyn_hal *wh_tessel_attach(USHORT devid, PVOID osh, wyn_softc *dev, ULONG bus_tag, ULONG bus_handle,
                          ULONG unused, wyn_hal_memhandle *mh, const wyn_hal_config *cfg,
                          ULONG *status);
extern const wyn_hal_ops wh_tessel_ops;

// Shared slot functions.
void wh_enable_receive(wyn_hal *hal);
void wh_get_desc_link(wyn_hal *hal, void *desc, ULONG **link);
void wh_set_desc_link(wyn_hal *hal, void *desc, ULONG link);
ULONG wh_get_rx_filter(wyn_hal *hal);
ULONG wh_num_tx_pending(wyn_hal *hal, ULONG q);
void wh_set_mcast_filter(wyn_hal *hal, ULONG lo, ULONG hi);
void wh_set_rxdp(wyn_hal *hal, ULONG addr);
int wh_set_txdp(wyn_hal *hal, ULONG q, ULONG addr);
int wh_start_tx_dma(wyn_hal *hal, ULONG q);
void wh_set_operating_mode(wyn_hal *hal, ULONG opmode);
void wh_pulse_reg40(wyn_hal *hal);
