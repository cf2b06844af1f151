// The 802.11n family's capability query and set, in front of the common
// ones, and its diagnostic slot.
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

// The result is a status rather than a truth value: 0 means supported, so yes_if(true) gives 0.
constexpr int YES = 0;
constexpr int NO = WH_STATUS_NOT_SUPPORTED;
constexpr int UNKNOWN = WH_STATUS_INVALID_ARG;

int yes_if(bool c) { return c ? YES : NO; }

bool v128_rev1(const wyn_hal *hal) { return hal->mac_version == 128 && hal->mac_rev >= 1; }

int value(ULONG *result, ULONG v)
{
    *result = v;
    return YES;
}

void set_flag(ULONG &word, ULONG bit, bool on)
{
    if (on)
        word |= 1u << bit;
    else
        word &= ~(1u << bit);
}

} // namespace

int wh_vanta_get_capability(wyn_hal *hal, ULONG cap, ULONG sub, ULONG *result)
{
    const ULONG v = hal->mac_version, w1 = hal->caps.cap_word1, w2 = hal->caps.cap_word2;
    switch (cap) {
    case 1:
        switch (sub) {
        case 0:
        case 1:
        case 2:
        case 4:
        case 5:
        case 127:
            return YES;
        case 6:
            return yes_if(v >= 128);
        default:
            return NO;
        }
    case 2:
        if (sub == 0)
            return YES;
        // Reads back bit 27, which the set call writes for capability 2 and forces on for
        // capability 89; a set bit answers 0.
        if (sub == 1)
            return (hal->keycache_flags & (1u << 27)) ? 0 : 1;
        // Sub-ids other than 0 and 1 land here, and a set bit gives the nonzero answer, the
        // reverse of the test above.
        return (hal->keycache_flags2 & (1u << 2)) ? 1 : 0;
    case 3:
        return (hal->keycache_flags2 & (1u << 2)) ? 1 : 0;
    case 4:
        return hal->ani_hw_counters ? 0 : 1;
    case 5:
        if (sub == 0)
            return YES;
        if (sub == 1)
            return (wh_reg_read(hal, 0xa208) & (1u << 13)) ? 0 : 1;
        return UNKNOWN;
    case 16:
        return (sub == 1 && !hal->cfg.desc_tpc) ? 1 : 0;
    case 17:
    case 22:
    case 89:
        return YES;
    case 19:
        if (sub == 0)
            return YES;
        if (sub == 1)
            return (hal->keycache_flags & (1u << 31)) ? 0 : 1;
        return UNKNOWN;
    case 20:
        if (sub == 0)
            return yes_if(w1 & (1u << 19));
        if (sub == 1)
            return (hal->keycache_flags2 & (1u << 3)) ? 0 : 1;
        return UNKNOWN;
    case 25:
        if (sub == 3)
            return NO;
        break;
    case 43:
        return yes_if(v != 12 && v != 13);
    case 52:
    case 54:
        return yes_if(v == 64);
    case 53:
        return yes_if(hal->pcu_workaround == 1);
    case 56:
    case 57:
        // Capability 56 reads element 0 and 57 element 1; the number goes out through result,
        // while the return value stays 0.
        return value(result, hal->caps.ant_switch_count[cap - 56]);
    case 58:
    case 59:
        // Capability 58 tests bit 24 and 59 tests bit 25.
        return value(result, (w1 >> (cap - 34)) & 1);
    case 61:
        return yes_if(v128_rev1(hal) || v == 384);
    case 67:
        // Refused just when the chip is version 128 revision 1 or later, or a higher version, and
        // parameter 21 is 1; for earlier chips the parameter is not consulted.
        return yes_if(!((v > 128 || v128_rev1(hal)) && wh_eeprom_get_param(hal, 21) == 1));
    case 68:
        return yes_if(v == 128);
    case 69:
        return yes_if(v == 12 || v == 13 || v == 64);
    case 83:
        return yes_if(w2 & (1u << 10));
    case 84:
        return yes_if((v128_rev1(hal) || v >= 384) && wh_eeprom_get_param(hal, 19) != 0);
    case 85:
        return value(result, v < 384 ? 117000 : 0xffffffffu);
    case 86:
        // Version 384 gets 162000 here and all ones for capability 85; version 128 gets 117000
        // there and all ones here.
        return value(result, v == 384 ? 162000 : 0xffffffffu);
    case 116:
        return yes_if(v == 192 || v == 320);
    default:
        break;
    }
    return wh_get_capability(hal, cap, sub, result);
}

int wh_vanta_set_capability(wyn_hal *hal, ULONG cap, ULONG sub, ULONG value, ULONG *status)
{
    switch (cap) {
    case 2:
        set_flag(hal->keycache_flags, 27, value != 0);
        return 1;
    case 5:
        wh_reg_rmw(hal, 0xa208, 1u << 13, value ? 1u << 13 : 0);
        return 1;
    case 11:
        // Bits 1 and 2 are the ones kept, so 7 is stored as 6, and the soft copy equals what is
        // written to the register.
        hal->cap11_value = value & 6;
        wh_reg_write(hal, 0x8048, hal->cap11_value);
        return 1;
    case 16:
        hal->cfg.desc_tpc = value != 0;
        return 1;
    case 19:
        set_flag(hal->keycache_flags, 31, value != 0);
        return 1;
    case 20:
        // Without bit 19 the request goes on to the common handler and keycache_flags2 is left
        // alone here.
        if (hal->caps.cap_word1 & (1u << 19)) {
            set_flag(hal->keycache_flags2, 3, value != 0);
            return 1;
        }
        break;
    case 89:
        // The value is ignored, so 0 also sets the bit; clearing it takes capability 2 with value
        // 0.
        hal->keycache_flags |= 1u << 27;
        return 1;
    default:
        break;
    }
    return wh_set_capability(hal, cap, sub, value, status);
}

// Requests from outside the hardware layer: nothing that writes the chip.
int wh_vanta_get_diag_state(wyn_hal *hal, ULONG request, const void *in, ULONG in_size, void *out,
                            ULONG *out_size)
{
    return wh_get_diag_state(hal, request, in, in_size, out, out_size, WH_DIAG_EXTERNAL) ? 1 : 0;
}
