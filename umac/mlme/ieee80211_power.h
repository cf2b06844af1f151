// The vap's power module: power pause references, the access point's TIM
// bitmap and method, the U-APSD setting bytes; and smart power save (dynamic
// SM power save entered and left by throughput and signal).
#pragma once
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_node.h"

// Result of a refused pause or release.
constexpr int IEEE80211_POWER_REFUSED = 0x3FFFFFF3;
// Vap events of the pause references: traffic flows again / is held.
constexpr ULONG IEEE80211_VAP_EV_POWER_FLOW = 2;
constexpr ULONG IEEE80211_VAP_EV_POWER_HOLD = 3;

// The pause record: the references held, under its own lock.
struct ieee80211_power_pause {
    qfw_os_spinlock lock; // keeps the IRQL it was taken at
    UCHAR count;
};

// ---- Vap power attach, pause references --------------------------------------------------------
// Creates the pause record and the opmode's objects (station: the station
// power-save object and the smart power-save context; access point: the TIM
// bitmap and method) and registers ieee80211_power_vap_event_handler.
// Sleep times of modes 3, 2, 1 (TU), inactivity times of modes 3, 2, 1 (ms).
void ieee80211_power_vattach(ieee80211vap *vap, int on, USHORT sleep3, USHORT sleep2, USHORT sleep1, ULONG inact3,
                             ULONG inact2, ULONG inact1, UCHAR smartps_enable, UCHAR pspoll_on_tim);
void ieee80211_power_vdetach(ieee80211vap *vap);
// Takes one pause reference: 0, or IEEE80211_POWER_REFUSED (not running, or
// a station still waiting for its key); the first delivers vap event 3.
int ieee80211_power_vap_pause(ieee80211vap *vap);
// Releases one reference: 0, or IEEE80211_POWER_REFUSED when the vap is not
// running; the last delivers vap event 2. A release without a reference
// held changes nothing.
int ieee80211_power_vap_unpause(ieee80211vap *vap);
// The pause references held (0 without a record).
ULONG ieee80211_power_vap_pause_count(ieee80211vap *vap);
void ieee80211_power_vap_event_handler(ieee80211vap *vap, const ieee80211_vap_event *event, PVOID arg);

// ---- The access point's TIM ---------------------------------------------------------------------
// Installs ieee80211_set_tim and sizes the bitmap by the vap's maximum
// association id; the detach empties it.
void ieee80211_ap_power_vattach(ieee80211vap *vap);
void ieee80211_ap_power_vdetach(ieee80211vap *vap);
// The TIM method (vap_set_tim): set (1) or clear (0) the node's bit; a
// change marks the beacon's TIM for rebuilding. Under vap_lock, as the
// beacon builder reads the bitmap.
void ieee80211_set_tim(ieee80211_node *ni, int set);

// ---- Smart power save ---------------------------------------------------------------------------
constexpr ULONG IEEE80211_SMARTPS_ENTERING = 0;
constexpr ULONG IEEE80211_SMARTPS_OFF = 1;
constexpr ULONG IEEE80211_SMARTPS_ON = 2;
// Requests of ieee80211_smartps_set_state.
constexpr ULONG IEEE80211_SMARTPS_REQ_ENTER = 0;
constexpr ULONG IEEE80211_SMARTPS_REQ_LEAVE = 1;
constexpr ULONG IEEE80211_SMARTPS_REQ_CONFIRMED = 3;
constexpr ULONG IEEE80211_SMARTPS_REQ_FAILED = 4;
constexpr ULONG IEEE80211_SMARTPS_PERIOD_MS = 200;
constexpr int IEEE80211_SMARTPS_SAMPLES = 5;
// Vap state flag: the station is in dynamic SM power save.
constexpr ULONG IEEE80211_VAP_SMPS = 0x8;

struct ieee80211_smartps {
    ULONG state; // IEEE80211_SMARTPS_*
    USHORT samples[IEEE80211_SMARTPS_SAMPLES];
    UCHAR index;
    ieee80211vap *vap;
    UCHAR running;
    os_timer_t timer;
};

// The context, or null without memory; registers ieee80211_smartps_vap_event.
ieee80211_smartps *ieee80211_smartps_vattach(ieee80211vap *vap, UCHAR enable);
void ieee80211_smartps_vdetach(ieee80211_smartps *sps);
// 1 when a sample was taken, 0 when the conditions were not met.
int ieee80211_smartps_sample(ieee80211_smartps *sps);
void ieee80211_smartps_set_state(ieee80211_smartps *sps, ULONG request);
void ieee80211_smartps_send_action(ieee80211vap *vap, int enable);
void ieee80211_smartps_timer(PVOID reserved1, PVOID arg, PVOID reserved2, PVOID reserved3);
void ieee80211_smartps_txrx_handler(ieee80211vap *vap, const ieee80211_vap_txrx_event *event, PVOID arg);
void ieee80211_smartps_vap_event(ieee80211vap *vap, const ieee80211_vap_event *event, PVOID arg);

void ieee80211_vap_ps_enable(ieee80211vap *vap);
void ieee80211_vap_ps_disable(ieee80211vap *vap);
int ieee80211_vap_ps_enabled(const ieee80211vap *vap);
int ieee80211_vap_ps_disabled(const ieee80211vap *vap);
void ieee80211_vap_smps_set(ieee80211vap *vap);
inline bool ieee80211_vap_smps_is_set(const ieee80211vap *vap)
{
    return (ieee80211_vap_word_load(vap->vap_state_flags) & IEEE80211_VAP_SMPS) != 0;
}
void ieee80211_vap_smps_clear(ieee80211vap *vap);
