// The vap and device parameter interface, the desired-SSID list, the
// exported channel list, channel-switch requests and debug masks.
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/resmgr/ieee80211_resmgr_vap.h"

namespace {

ULONG clamp(ULONG v, ULONG lo, ULONG hi) { return v < lo ? lo : v > hi ? hi : v; }
// Yields 1 for a set bit whatever its position, so callers get a plain yes or no instead of the
// mask.
ULONG bit(ULONG word, ULONG b) { return (word & b) ? 1 : 0; }
// The flag words are set by requests while the roads read them.
void set_bit(ULONG &word, ULONG b, ULONG on)
{
    // The atomic read-modify-write keeps a change to another bit of the same word from being lost.
    // Relaxed order is enough for the bit itself, but it publishes no other data.
    if (on)
        __atomic_fetch_or(&word, b, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(&word, ~b, __ATOMIC_RELAXED);
}

// Word and bit of the plain set-or-clear vap parameters.
struct flag_param {
    ULONG id;
    // A member pointer, so one table can address several flag words of the vap.
    ULONG ieee80211vap::*word;
    ULONG mask;
    // False makes wlan_get_param report 0 whatever the bit holds; setting works all the same.
    bool readable;
};
// Both wlan_get_param and wlan_set_param look here before their switch, so a case for an id listed
// here would not be reached. Row 19 shares its bit with parameter 34, which reads and writes it
// inverted.
const flag_param FLAG_PARAMS[] = {
    {18, &ieee80211vap::vap_ic_flags_ext, 0x1000, true},
    {19, &ieee80211vap::vap_ic_flags, 0x10000000, false},
    {21, &ieee80211vap::vap_ic_flags_ext, 0x10000000, true},
    {22, &ieee80211vap::vap_ic_flags_ext, 0x20000000, true},
    {29, &ieee80211vap::vap_ic_flags_ext, 0x1, true},
    {30, &ieee80211vap::vap_ic_flags, 0x10, true},
    {31, &ieee80211vap::vap_ic_flags, 0x2000000, true},
    {32, &ieee80211vap::vap_ic_flags, 0x4000000, true},
    {33, &ieee80211vap::vap_ic_flags, 0x8000000, true},
    {36, &ieee80211vap::vap_ic_flags, 0x20, true},
    {38, &ieee80211vap::vap_flags, IEEE80211_VAPF_2, true},
    {40, &ieee80211vap::vap_flags, IEEE80211_VAPF_DOTH, true},
    {41, &ieee80211vap::vap_ic_flags_ext, 0x80000000, true},
    {43, &ieee80211vap::vap_state_flags, IEEE80211_VAP_STATE100, false},
    {48, &ieee80211vap::vap_flags, IEEE80211_VAPF_CONNECTED, true},
    {73, &ieee80211vap::vap_flags, IEEE80211_VAPF_200, true},
    {74, &ieee80211vap::vap_flags, IEEE80211_VAPF_RRM, true},
    {75, &ieee80211vap::vap_flags, IEEE80211_VAPF_1000, true},
    {76, &ieee80211vap::vap_flags, IEEE80211_VAPF_DFS_RESTART, false},
    {86, &ieee80211vap::vap_ic_flags_ext, 0x800000, true},
    {107, &ieee80211vap::vap_flags, IEEE80211_VAPF_FLAG14, true},
};

const flag_param *find_flag_param(ULONG id)
{
    for (const flag_param &p : FLAG_PARAMS)
        if (p.id == id)
            return &p;
    return nullptr;
}

// Option bits reported by parameter 77 and read by 78-82.
constexpr UCHAR OPTION_REPORT[7][2] = {{0x1, 0x2}, {0x2, 0x4}, {0x4, 0x8}, {0x8, 0x40},
                                       {0x10, 0x80}, {0x20, 0x10}, {0x40, 0x20}};
// Each id reads one bit of vap_options as 0 or 1. wlan_set_param has no case for these ids, so
// setting one returns 0 and changes nothing.
constexpr struct {
    ULONG id;
    USHORT bit;
} OPTION_PARAMS[] = {{78, 0x2}, {79, 0x4}, {80, 0x1}, {81, 0x20}, {82, 0x10}};

ieee80211_sta_power *ps_of(ieee80211vap *vap) { return static_cast<ieee80211_sta_power *>(vap->vap_sta_power); }

// Zero removes the fixed rate. Otherwise bit 0x80 decides the kind: 0x82 is stored as an MCS rate,
// 0x0B as a legacy one, and the value itself is kept whole in both cases.
void set_fixed_rate(ieee80211vap *vap, ULONG value)
{
    if (value == 0) {
        vap->vap_fixed_rate_kind = IEEE80211_FIXED_RATE_NONE;
        vap->vap_fixed_rate = 0;
        vap->vap_fixed_rate_param = 0;
    } else {
        vap->vap_fixed_rate_kind = (value & 0x80) ? IEEE80211_FIXED_RATE_MCS : IEEE80211_FIXED_RATE_LEGACY;
        vap->vap_fixed_rate = value;
        vap->vap_fixed_rate_param = value;
    }
    // Called after the fields are stored, since the callback gets just the vap and has to find the
    // new rate there. The callback is optional.
    if (vap->vap_ic->ic_vap_config)
        vap->vap_ic->ic_vap_config(vap);
}

} // namespace

// Tries the flag table, then the option bits, then the switch. An unknown or unreadable id gives
// 0, which a caller cannot tell from a real zero. The vap must have its device set, as vap_ic is
// used without a test.
ULONG wlan_get_param(ieee80211vap *vap, ULONG id)
{
    ieee80211com *ic = vap->vap_ic;
    if (const flag_param *p = find_flag_param(id))
        return p->readable ? bit(__atomic_load_n(&(vap->*(p->word)), __ATOMIC_RELAXED), p->mask) : 0;
    for (const auto &o : OPTION_PARAMS)
        if (o.id == id)
            return bit(vap->vap_options, o.bit);
    switch (id) {
    case 0:
        // A station reports the beacon interval of its bss node, or 0 without one; other modes
        // report the device's own.
        if (vap->vap_opmode == IEEE80211_M_STA)
            return vap->vap_bss ? vap->vap_bss->intval : 0;
        return ic->ic_bintval;
    case 1: return ic->ic_lintval;
    case 2: return vap->vap_dtim_period;
    case 3: return vap->vap_param3;
    case 4: return vap->vap_param4;
    case 5: return vap->vap_param5;
    case 6: return bit(ic->ic_flags, IEEE80211_F_SHSLOT);
    case 7: return bit(ic->ic_caps, IEEE80211_C_SHPREAMBLE);
    case 8: return vap->vap_rts_threshold;
    case 9: return vap->vap_frag_threshold;
    case 10: return vap->vap_fixed_rate_param;
    case 11: return vap->vap_mcast_rate_param;
    case 12: return vap->vap_bss ? vap->vap_bss->target_param : 0;
    case 15: return vap->vap_wps_enabled;
    case 17: return ic->ic_11d_enabled;
    case 20: return 32;
    case 23:
    case 24: return ieee80211_vap_get_threshold(vap, id);
    case 25: return ic->ic_input_limit;
    case 26: return bit(vap->vap_flags, IEEE80211_VAPF_WME);
    case 27: return ieee80211_vap_get_uapsd_param(vap) ? 1 : 0;
    case 28:
        // A station answers with its set of U-APSD flags, other modes with a single 0 or 1, so the
        // meaning of the result depends on the operating mode.
        if (vap->vap_opmode == IEEE80211_M_STA)
            return ieee80211_vap_get_uapsd_flags(vap);
        return bit(vap->vap_ic_flags_ext, IEEE80211_FEXT_UAPSD);
    // The bit is stored inverted: 1 means it is clear. The setter inverts in the same way.
    case 34: return (vap->vap_ic_flags & 0x10000000) ? 0 : 1;
    case 39: return bit(ic->ic_flags_ext, IEEE80211_FEXT_COUNTRYIE);
    case 44: return ieee80211_sta_power_get_option4(ps_of(vap));
    // The power-save module keeps a disabled state, which is turned round here so that 1 means
    // enabled.
    case 45: return ieee80211_sta_power_pspoll_disabled(ps_of(vap)) ? 0 : 1;
    case 47: return ic->ic_param47;
    case 49: return vap->vap_param49;
    case 50: return ic->ic_ht_flags & 0x3;
    case 51: return vap->vap_param51;
    case 52: return ic->ic_cwm_is40 ? static_cast<ULONG>(ic->ic_cwm_is40(ic)) : 0;
    // The stored byte is sign-extended: 0xFF comes back as 0xFFFFFFFF, which is -1 to a caller
    // that treats it as signed.
    case 53: return static_cast<ULONG>(static_cast<LONG>(static_cast<CHAR>(vap->vap_ht40_mode)));
    case 57: return vap->vap_param57;
    case 58: return bit(vap->vap_state_flags, IEEE80211_VAP_STATE400);
    case 59: return vap->vap_caps;
    case 61: return vap->vap_param61;
    case 62: return vap->vap_param62;
    case 63: return ieee80211_resmgr_get_vap_flags(ic->ic_resmgr, vap);
    case 67: return vap->vap_param67 == 1 ? 1 : 0;
    case 68: return vap->vap_param68;
    case 69:
    case 70:
    case 71:
    // Ids 69 to 72 select slots 0 to 3. The slots count in units of 15, so the result is a
    // multiple of 15 and may be larger than the value that was set.
    case 72: return vap->vap_inact[id - 69] * 15u;
    case 77: {
        ULONG v = 0;
        // Translates stored bits to their reported positions: options 0x09 contain 0x1 and 0x8,
        // which give 0x2 and 0x40, together 0x42.
        for (const auto &o : OPTION_REPORT)
            if (vap->vap_options & o[0])
                v |= o[1];
        return v;
    }
    // Reports the node flag in place, 0x10 or 0, not as 0 or 1 like most single bits here.
    case 83: return vap->vap_bss && (wlan_node_flags(vap->vap_bss) & 0x10) ? 0x10 : 0;
    case 84: return bit(vap->vap_ic_flags_ext, 0x40);
    case 85: return bit(ic->ic_flags_ext, IEEE80211_FEXT_ATTACH80);
    case 87: return bit(ic->ic_feature_flags, IEEE80211_FEAT_WEPTKIP_HT);
    case 89: return bit(ic->ic_flags_ext, IEEE80211_FEXT_NO_AP_COUNTRY);
    case 104: return vap->vap_param104;
    case 105: return vap->vap_param105;
    case 106: return vap->vap_param106;
    default: return 0;
    }
}

// Returns 0 when the value was taken, and also for ids it does not know. The refusals in the
// switch come before their case stores anything. Some cases change the device and so affect its
// other vaps too.
int wlan_set_param(ieee80211vap *vap, ULONG id, ULONG value)
{
    ieee80211com *ic = vap->vap_ic;
    // Flag parameters take any nonzero value as set, whatever its size.
    if (const flag_param *p = find_flag_param(id)) {
        set_bit(vap->*(p->word), p->mask, value);
        return 0;
    }
    switch (id) {
    // Clamped before the narrowing cast: 70000 becomes 10000, where the cast alone would wrap it
    // to 4464.
    case 0: ic->ic_bintval = static_cast<USHORT>(clamp(value, 10, 10000)); break;
    case 1:
        ic->ic_lintval = 1;
        if (vap->vap_bss)
            vap->vap_bss->lintval = 1;
        break;
    case 2: vap->vap_dtim_period = static_cast<UCHAR>(clamp(value, 1, 15)); break;
    // Keeps the low byte: 0x1FF is stored as 0xFF.
    case 3: vap->vap_param3 = value & 0xFF; break;
    case 4: vap->vap_param4 = value & 0xFF; break;
    case 5: vap->vap_param5 = static_cast<USHORT>(clamp(value, 10, 10000)); break;
    case 6: ieee80211_set_shortslottime(ic, value != 0); break;
    case 7:
        set_bit(ic->ic_caps, IEEE80211_C_SHPREAMBLE, value);
        // A device without the capability no longer uses short preamble
        // either, in the frames it sends or in the capability it offers;
        // the next ERP evaluation takes it up again once it is back.
        if (!value) {
            ieee80211_ic_word_clear(ic->ic_flags, IEEE80211_F_SHPREAMBLE);
            ieee80211_ic_word_or(ic->ic_flags, IEEE80211_F_USEBARKER);
        }
        break;
    case 8: // the send threads read it per frame
        // Has an upper limit alone, so 0 and small values are stored as given. The atomic store
        // gives a concurrent reader either the old or the new threshold.
        __atomic_store_n(&vap->vap_rts_threshold, static_cast<USHORT>(value > 2346 ? 2346 : value), __ATOMIC_RELAXED);
        break;
    // Values outside 256 to 2346 are pulled to the nearer end, so 0 becomes 256 and does not
    // switch anything off.
    case 9: vap->vap_frag_threshold = static_cast<USHORT>(clamp(value, 256, 2346)); break;
    case 10: set_fixed_rate(vap, value); break;
    case 11:
        // Stored first, because ieee80211_vap_set_mcast_rate is given no rate and has to work from
        // the vap.
        vap->vap_mcast_rate_param = value;
        ieee80211_vap_set_mcast_rate(vap);
        break;
    case 15: vap->vap_wps_enabled = static_cast<UCHAR>(value); break;
    case 17:
        // Refused for either value, on or off, when the device's country record lacks the
        // capability.
        if (!ic->ic_country_record.ic_country_capable)
            return STATUS_INVALID_PARAMETER;
        ic->ic_11d_enabled = value != 0;
        break;
    case 23:
    case 24: ieee80211_vap_set_threshold(vap, id, value); break;
    case 25: ic->ic_input_limit = value; break;
    case 26:
        // The vap's WME bit can be changed only on a device that offers WME; otherwise the flag
        // keeps its state.
        if (!(ic->ic_caps & IEEE80211_C_WME))
            return STATUS_INVALID_PARAMETER;
        set_bit(vap->vap_flags, IEEE80211_VAPF_WME, value);
        break;
    case 27:
        if (vap->vap_opmode != IEEE80211_M_STA)
            return STATUS_INVALID_PARAMETER;
        ieee80211_vap_set_uapsd_param(vap, value != 0);
        break;
    case 28:
        if (vap->vap_opmode == IEEE80211_M_STA) {
            // Four flag bits are kept. The max-SP setting is put back to 0 with each change, so
            // parameter 60 has to be set after this one, and the result returned is that of the
            // reset.
            ieee80211_vap_set_uapsd_flags(vap, value & 0xF);
            return ieee80211_vap_set_uapsd_maxsp(vap, 0);
        }
        // Outside station mode the device's own U-APSD bit must be set before the vap's bit may be
        // changed.
        if (!(ic->ic_flags_ext & IEEE80211_FEXT_UAPSD))
            return STATUS_INVALID_PARAMETER;
        set_bit(vap->vap_ic_flags_ext, IEEE80211_FEXT_UAPSD, value);
        break;
    // Stored inverted: a value of 0 sets the bit. Parameter 19 writes the same bit directly, so
    // the later of the two calls decides.
    case 34: set_bit(vap->vap_ic_flags, 0x10000000, !value); break;
    case 39: set_bit(ic->ic_flags_ext, IEEE80211_FEXT_COUNTRYIE, value); break;
    case 44: return ieee80211_sta_power_set_option4(ps_of(vap), value);
    case 45: return ieee80211_sta_power_set_pspoll(ps_of(vap), value == 0);
    case 46: set_bit(ic->ic_flags_ext, 0x20000, value); break;
    case 47: ic->ic_param47 = value; break;
    case 49:
        // Both copies are written before the device callback runs, so it finds the new value in
        // either.
        vap->vap_param49 = value;
        vap->vap_param49_copy = value;
        if (ic->ic_vap_config)
            ic->ic_vap_config(vap);
        break;
    case 50:
        if (value) {
            // Each flag is turned on only if its capability bit is there: ic_htcap with 0x40 alone
            // yields flag 0x1, with both bits 0x3. With neither, enabling is refused.
            if (!(ic->ic_htcap & 0x60))
                return STATUS_INVALID_PARAMETER;
            if (ic->ic_htcap & 0x40)
                ic->ic_ht_flags |= 0x1;
            if (ic->ic_htcap & 0x20)
                ic->ic_ht_flags |= 0x2;
        } else {
            // Switching off needs no capability and clears both flags together.
            ic->ic_ht_flags &= static_cast<USHORT>(~0x3);
        }
        break;
    case 51: vap->vap_param51 = static_cast<UCHAR>(value); break;
    case 52: vap->vap_param52 = static_cast<UCHAR>(value); break;
    case 53: vap->vap_ht40_mode = static_cast<UCHAR>(value); break;
    case 57: vap->vap_param57 = value; break;
    case 58:
        // Refused in modes other than station, before the bit is touched.
        if (vap->vap_opmode != IEEE80211_M_STA)
            return STATUS_INVALID_PARAMETER;
        set_bit(vap->vap_state_flags, IEEE80211_VAP_STATE400, value);
        break;
    case 59: vap->vap_caps = value; break;
    case 60: return ieee80211_vap_set_uapsd_maxsp(vap, value);
    case 61: vap->vap_param61 = static_cast<UCHAR>(value); break;
    case 62: vap->vap_param62 = static_cast<USHORT>(value); break;
    // Reduced to 0 or 1, which is what the getter compares against.
    case 67: vap->vap_param67 = value != 0; break;
    case 68: vap->vap_param68 = value; break;
    case 69:
    case 70:
    case 71:
    // Rounds up to whole units of 15, so a nonzero time does not become none: 31 gives 45 / 15 = 3
    // and reads back as 45, while 30 gives 2. The slot is one byte, so the largest value it can
    // hold is 255 * 15 = 3825.
    case 72: vap->vap_inact[id - 69] = static_cast<UCHAR>((value + 14) / 15); break;
    case 87: set_bit(ic->ic_feature_flags, IEEE80211_FEAT_WEPTKIP_HT, value); break;
    case 89: set_bit(ic->ic_flags_ext, IEEE80211_FEXT_NO_AP_COUNTRY, value); break;
    case 104: vap->vap_param104 = static_cast<UCHAR>(value); break;
    case 105: vap->vap_param105 = static_cast<UCHAR>(value); break;
    case 106: vap->vap_param106 = static_cast<USHORT>(value); break;
    default: break;
    }
    return 0;
}

// ---- Device parameters ----------------------------------------------------------------------------
namespace {
constexpr int DEV_REFUSED = IEEE80211_E_INVAL;

// Asks the device first and stores the mask only once it is accepted, so the getter does not
// report a mask the device refused. Without a callback the request is refused as well.
int set_chainmask(ieee80211com *ic, ULONG id, ULONG value, UCHAR *field)
{
    if (!ic->ic_set_chainmask || ic->ic_set_chainmask(ic, id, value) != 0)
        return DEV_REFUSED;
    *field = static_cast<UCHAR>(value);
    return 0;
}

// Run for the nodes of the device after parameter 18 changed. It passes just the node, so the
// update has to find the new option in the device, which must be stored before the iteration.
void node_tx_option(PVOID arg, ieee80211_node *ni)
{
    auto *ic = static_cast<ieee80211com *>(arg);
    if (ic->ic_node_update)
        ic->ic_node_update(ni);
}
} // namespace

// Optional device callbacks are tested before use, and a missing one reads as 0.
ULONG wlan_get_device_param(ieee80211com *ic, ULONG id)
{
    switch (id) {
    case 1: return ic->ic_hw_tx_chainmask;
    case 2: return ic->ic_hw_rx_chainmask;
    case 3: return ic->ic_tx_chainmask;
    case 4: return ic->ic_rx_chainmask;
    // The timer is kept in time units and reported in beacon intervals: 300 at an interval of 100
    // gives 3. The test avoids a division by zero before an interval is set.
    case 7: return ic->ic_bintval ? ic->ic_sta_timer_tu / ic->ic_bintval : 0;
    case 8: return ic->ic_protmode;
    case 9: return bit(ic->ic_feature_flags, IEEE80211_FEAT_PARAM9);
    case 10:
    case 11:
    case 12: return ic->ic_get_dev_param ? ic->ic_get_dev_param(ic, id) : 0;
    case 13: return ic->ic_cwm_get_option1 ? ic->ic_cwm_get_option1(ic) : 0;
    case 14: return ic->ic_cwm_get_option2 ? ic->ic_cwm_get_option2(ic) : 0;
    case 15: return ic->ic_cwm_get_dynamic ? ic->ic_cwm_get_dynamic(ic) : 0;
    case 16: return ic->ic_cwm_get_busy_threshold ? ic->ic_cwm_get_busy_threshold(ic) : 0;
    case 17: return bit(ic->ic_feature_flags, IEEE80211_FEAT_SPECTRUM_MGMT);
    case 18: return ic->ic_tx_option;
    case 19: {
        // Preset to 0, so a device without the callback still returns a defined value.
        ULONG value = 0;
        if (ic->ic_get_config)
            ic->ic_get_config(ic, &value);
        return value;
    }
    case 20: return static_cast<ULONG>(ieee80211_resmgr_is_multichan_mode(ic->ic_resmgr));
    case 21: return ic->ic_amsdu_max;
    case 22: return bit(ic->ic_feature_flags, IEEE80211_FEAT_P2P);
    case 23: return bit(ic->ic_feature_flags, IEEE80211_FEAT_PARAM23);
    case 24: return bit(ic->ic_feature_flags, IEEE80211_FEAT_CSA_SWITCH);
    case 25: return ic->ic_bcn_option;
    // Ids 5 and 6 can be set but not read here, and give 0 without the error message. The masks
    // they change are readable as 3 and 4.
    case 5:
    case 6: return 0;
    default:
        if (id > 25 || id == 0)
            wyn_dprintf("%s: Error: invalid param=%d.\n", __func__, static_cast<int>(id));
        return 0;
    }
}

int wlan_set_device_param(ieee80211com *ic, ULONG id, ULONG value)
{
    switch (id) {
    // Ids that can be read but not set.
    case 1:
    case 2:
    case 19: return DEV_REFUSED;
    case 3: return set_chainmask(ic, id, value, &ic->ic_tx_chainmask);
    case 4: return set_chainmask(ic, id, value, &ic->ic_rx_chainmask);
    // Ids 5 and 6 store into the same fields as 3 and 4, but the device callback receives the id
    // and can tell them apart.
    case 5: return set_chainmask(ic, id, value, &ic->ic_tx_chainmask);
    case 6: return set_chainmask(ic, id, value, &ic->ic_rx_chainmask);
    // Converts from beacon intervals with the interval in force now: 3 at 100 stores 300. A later
    // change of the interval to 200 leaves the 300 in place, which then reads back as 1.
    case 7: ic->ic_sta_timer_tu = static_cast<USHORT>(value * ic->ic_bintval); return 0;
    case 8:
        // Modes 0 to 2 are accepted; a refused value leaves the present mode in force.
        if (value > 2)
            return DEV_REFUSED;
        ic->ic_protmode = value;
        return 0;
    case 9: set_bit(ic->ic_feature_flags, IEEE80211_FEAT_PARAM9, value); return 0;
    case 10:
    case 11:
    case 12:
        // Without the device's setter nothing takes the value.
        if (!ic->ic_set_dev_param)
            return DEV_REFUSED;
        ic->ic_set_dev_param(ic, id, value);
        return 0;
    case 13:
        // The range is checked even without a callback. Unlike ids 10 to 12, a valid value is then
        // accepted with 0 although nothing takes it, and the getter reads 0 if its callback is
        // missing too.
        if (value > 2)
            return DEV_REFUSED;
        if (ic->ic_cwm_set_option1)
            ic->ic_cwm_set_option1(ic, value);
        return 0;
    case 14:
        if (value > 1)
            return DEV_REFUSED;
        if (ic->ic_cwm_set_option2)
            ic->ic_cwm_set_option2(ic, value);
        return 0;
    case 15:
        if (ic->ic_cwm_set_dynamic)
            ic->ic_cwm_set_dynamic(ic, value);
        return 0;
    case 16:
        if (ic->ic_cwm_set_busy_threshold)
            ic->ic_cwm_set_busy_threshold(ic, value);
        return 0;
    case 17: set_bit(ic->ic_feature_flags, IEEE80211_FEAT_SPECTRUM_MGMT, value); return 0;
    case 18:
        // Stored before the nodes are walked, because node_tx_option hands over no value.
        ic->ic_tx_option = static_cast<UCHAR>(value);
        ieee80211_iterate_node(ic, node_tx_option, ic);
        return 0;
    case 20:
        // The capability matters only for switching on; switching off is passed to the resource
        // manager on any device.
        if (value && !(ic->ic_caps_ext & IEEE80211_CEXT_MULTICHAN)) {
            DbgPrint("%s: Unable to enable Multi-Channel Scheduling since device/driver don't support it.\n", __func__);
            return DEV_REFUSED;
        }
        // Any failure of the resource manager is turned into the one refusal code of this
        // interface.
        return ieee80211_resmgr_setmode(ic->ic_resmgr, value ? 1 : 0) == 0 ? 0 : DEV_REFUSED;
    case 21: ic->ic_amsdu_max = value; return 0;
    case 22:
        if (!value) {
            ic->ic_feature_flags &= ~IEEE80211_FEAT_P2P;
            return 0;
        }
        // Checked after the switch-off above has returned, so P2P can be turned off even where it
        // cannot be turned on.
        if (!(ic->ic_caps_ext & IEEE80211_CEXT_P2P)) {
            DbgPrint("%s: Unable to enable P2P since device/driver don't support it.\n", __func__);
            return DEV_REFUSED;
        }
        ic->ic_feature_flags |= IEEE80211_FEAT_P2P;
        return 0;
    case 23: set_bit(ic->ic_feature_flags, IEEE80211_FEAT_PARAM23, value); return 0;
    case 24: set_bit(ic->ic_feature_flags, IEEE80211_FEAT_CSA_SWITCH, value); return 0;
    case 25: ic->ic_bcn_option = static_cast<UCHAR>(value); return 0;
    // An unknown id is logged but still answered with 0, so the return value alone does not show
    // that the id was known.
    default:
        wyn_dprintf("%s: Error: invalid param=%d.\n", __func__, static_cast<int>(id));
        return 0;
    }
}

// ---- Desired SSIDs, bss SSID --------------------------------------------------------------------------
int wlan_get_desired_ssid(ieee80211vap *vap, int n, ieee80211_ssid **out)
{
    if (n < 0 || n > vap->vap_des_nssid || n >= IEEE80211_SCAN_MAX_SSID)
        return static_cast<int>(IEEE80211_E_BUFFER_SHORT);
    *out = &vap->vap_des_ssid[n];
    return 0;
}

int ieee80211_get_desired_ssidlist(ieee80211vap *vap, ieee80211_ssid *out, int capacity)
{
    // Checked before the first write, so a refused call leaves out untouched; capacity counts
    // entries, not bytes.
    if (capacity < vap->vap_des_nssid)
        return static_cast<int>(IEEE80211_E_BUFFER_SHORT);
    for (int i = 0; i < vap->vap_des_nssid; ++i) {
        out[i].len = vap->vap_des_ssid[i].len;
        // Copies just the bytes in use; the rest of the caller's entry keeps its old content, so a
        // reader must go by len and not look for a terminator.
        std::memcpy(out[i].ssid, vap->vap_des_ssid[i].ssid, vap->vap_des_ssid[i].len);
    }
    return vap->vap_des_nssid;
}

int wlan_get_desired_ssidlist(ieee80211vap *vap, ieee80211_ssid *out, int capacity)
{
    return ieee80211_get_desired_ssidlist(vap, out, capacity);
}

int wlan_set_desired_ssidlist(ieee80211vap *vap, USHORT count, const ieee80211_ssid *entries)
{
    if (count > IEEE80211_SCAN_MAX_SSID)
        return static_cast<int>(IEEE80211_E_BUFFER_SHORT);
    // An entry longer than an SSID would run past its 32 bytes: the list
    // is refused whole and the old one kept.
    for (USHORT i = 0; i < count; ++i)
        if (entries[i].len > IEEE80211_NWID_LEN)
            return STATUS_INVALID_PARAMETER;
    // Starts only after all entries have passed, so a bad entry late in the list cannot leave it
    // half replaced.
    for (USHORT i = 0; i < count; ++i) {
        vap->vap_des_ssid[i].len = entries[i].len;
        if (entries[i].len)
            std::memcpy(vap->vap_des_ssid[i].ssid, entries[i].ssid, entries[i].len);
    }
    // A count of 0 empties the list. Slots from count upward keep their old bytes but are no
    // longer part of the list.
    vap->vap_des_nssid = count;
    return 0;
}

void wlan_get_bss_ssid(ieee80211vap *vap, ieee80211_ssid *out)
{
    // Set first, so a vap without a bss node gives an empty SSID instead of whatever the caller's
    // buffer held.
    out->len = 0;
    if (!vap->vap_bss)
        return;
    // The length is cut to the 32 bytes an SSID may have, so the copy below stays inside the
    // output.
    out->len = vap->vap_bss->esslen > IEEE80211_NWID_LEN ? IEEE80211_NWID_LEN : vap->vap_bss->esslen;
    std::memcpy(out->ssid, vap->vap_bss->essid, out->len);
}

// ---- Channel list, channel switch, debug masks -------------------------------------------------------
int wlan_get_chanlist(ieee80211vap *vap, ieee80211_channel *out, ULONG *count)
{
    ieee80211com *ic = vap->vap_ic;
    // Clears the full array whatever is found later, so out must have room for IEEE80211_CHAN_MAX
    // entries. Fields not copied below stay zero.
    std::memset(out, 0, IEEE80211_CHAN_MAX * sizeof(ieee80211_channel));
    *count = 0;
    // One bit per channel number and band, 32 * 8 = 256 numbers each: channel 36 is byte 4, bit 4.
    // The bands are kept apart, so the same number in both is not taken for a duplicate.
    UCHAR seen[2][32] = {};
    ULONG n = 0;
    for (int i = 0; i < ic->ic_nchans && i < IEEE80211_CHAN_TABLE; ++i) {
        const ieee80211_channel &c = ic->ic_channels[i];
        int band = (c.chan_flags & IEEE80211_CHAN_5GHZ) ? 1 : 0;
        bool known = seen[band][c.chan_ieee >> 3] & (1u << (c.chan_ieee & 7));
        // Half and quarter channels get an entry of their own even when their number has been
        // seen, so their flags are not merged into the full-width entry.
        bool narrow = c.chan_flags & (IEEE80211_CHAN_HALF | IEEE80211_CHAN_QUARTER);
        if (!known || narrow) {
            // A full output ends the walk without an error; the count then shows
            // IEEE80211_CHAN_MAX entries.
            if (n >= IEEE80211_CHAN_MAX)
                break;
            seen[band][c.chan_ieee >> 3] = static_cast<UCHAR>(seen[band][c.chan_ieee >> 3] | (1u << (c.chan_ieee & 7)));
            ieee80211_channel &e = out[n++];
            e.chan_freq = c.chan_freq;
            e.chan_flags = c.chan_flags;
            e.chan_ext_flags = c.chan_ext_flags;
            e.chan_ieee = c.chan_ieee;
            e.chan_extra[2] = c.chan_extra[2];
        } else {
            // A further table entry for a known channel adds its flags to the exported entries of
            // the same frequency: two entries at 5180 MHz that differ in their flags become one
            // with the union. If no frequency matches, nothing changes.
            for (ULONG k = 0; k < n; ++k)
                if (out[k].chan_freq == c.chan_freq)
                    out[k].chan_flags |= c.chan_flags;
        }
    }
    *count = n;
    return 0;
}

int wlan_set_chanswitch(ieee80211vap *vap, UCHAR ieee, UCHAR count)
{
    ieee80211com *ic = vap->vap_ic;
    // The target is looked up with the flags of the current channel, so it must exist in the same
    // kind of operation; without a current channel the flags are 0.
    ULONG flags = ic->ic_curchan ? ic->ic_curchan->chan_flags : 0;
    if (!ieee80211_find_channel(ic, ieee80211_ieee2mhz(ieee, 0), flags)) {
        wyn_dprintf("%s(): Channel capabilities do not match, chan flags 0x%x\n", __func__, static_cast<unsigned>(flags));
        return 0;
    }
    // Channel and count are written before the flag that announces the switch.
    ic->ic_csa_chan = ieee;
    ic->ic_csa_count = count;
    ieee80211_ic_word_or(ic->ic_flags, IEEE80211_F_CHANSWITCH);
    return 0;
}

void wlan_set_debug_flags(ieee80211vap *vap, ULONGLONG mask)
{
    // Copies all 64 bits one at a time, clearing as well as setting, so both masks end equal to
    // the argument. The device has one mask for its vaps, so the last call on any of them decides
    // it.
    for (int i = 0; i < 64; ++i) {
        // The 64-bit constant is needed: shifting a plain int by 32 or more is undefined.
        ULONGLONG b = 1ULL << i;
        if (mask & b) {
            vap->vap_debug_mask |= b;
            vap->vap_ic->ic_debug_mask |= b;
        } else {
            vap->vap_debug_mask &= ~b;
            vap->vap_ic->ic_debug_mask &= ~b;
        }
    }
}
