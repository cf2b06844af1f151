// The glue's device state members: open and close, power states, the
// current channel, scans and the WME parameters of the transmit queues.
#pragma once
#include "platform/types.h"

struct ieee80211com;
struct ieee80211_channel;
struct wyn_hal_channel;

// The lower MAC's record of a channel.
void wyn_hal_channel_of(const ieee80211_channel *chan, wyn_hal_channel *out);

// Device members (wyn_glue_fill_members installs them).
int wyn_ic_open(ieee80211com *ic, ULONG flag);
int wyn_ic_pwrsave_set_state(ieee80211com *ic, ULONG state);
int wyn_ic_set_channel(ieee80211com *ic);
void wyn_ic_scan_start(ieee80211com *ic);
void wyn_ic_scan_end(ieee80211com *ic);

// Open and close at most once each way (wyn_glue_open and wyn_glue_stop).
int wyn_dev_open(ieee80211com *ic, ULONG flag);
void wyn_dev_close(ieee80211com *ic);
// Makes chan the current channel and applies it.
int wyn_set_curchan(ieee80211com *ic, ieee80211_channel *chan);
