// The device's capability words, read from the lower MAC at attach, and the
// rate-control flag word of a peer.
#include <cstring>
#include "lmac/wyn_dev.h"
#include "lmac/wyn_tx.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_vap.h"
#include "umac/wyn_glue.h"

namespace {

// Asks the lower MAC, through its operations table, what the device can do and turns the answers
// into the words the upper MAC works with. wyn_glue_derive_caps builds the device's words from
// zero and then adds or withdraws bits in a fixed order, since later steps read what earlier ones
// wrote. wyn_rate_node_flags is for one peer: it joins what the peer announced with the device's
// width and chains into the flag word that rate control receives. The derivation uses sc_ops and
// sc_dev unchecked, so the lower MAC must be attached before it runs.
ULONG cap(wyn_hw_device *dev, ULONG id) { return dev->sc_ops->get_caps(dev->sc_dev, id); }
bool cipher(wyn_hw_device *dev, ULONG id) { return dev->sc_ops->hal_cap_supported(dev->sc_dev, id) != 0; }

} // namespace

// Fills 29 bits from the top down: nine two-bit fields in bits 28 to 11, three single bits, one
// two-bit field at bit 6 and six single bits. Each byte is masked to its field's width, so a value
// too large can't spill into its neighbour.
ULONG wyn_glue_pack_txbf(const UCHAR b[19])
{
    ULONG w = ULONG(b[0] & 3) << 27;
    // The shift runs from 25 for byte 1 down to 11 for byte 8, so b[1] = 3 gives 0x6000000.
    for (int i = 1; i <= 8; ++i)
        w |= ULONG(b[i] & 3) << (27 - 2 * i);
    w |= ULONG(b[9] & 1) << 10 | ULONG(b[10] & 1) << 9 | ULONG(b[11] & 1) << 8;
    w |= ULONG(b[12] & 3) << 6;
    for (int i = 13; i <= 18; ++i)
        w |= ULONG(b[i] & 1) << (18 - i);
    return w;
}

// Counts the bits set in a three-bit mask: 5 gives 2. A mask of 0 is invalid too and ends in the
// default branch.
ULONG wyn_get_numchains(ULONG mask)
{
    switch (mask) {
    case 1: case 2: case 4: return 1;
    case 3: case 5: case 6: return 2;
    case 7: return 3;
    default:
        DbgPrint("%s: invalid chainmask\n", __func__);
        return 0;
    }
}

// The words set to 0 first keep nothing of an earlier run. ic_flags_ext and ic_feature_flags only
// gain bits here.
void wyn_glue_derive_caps(wyn_hw_device *dev, const UCHAR *params)
{
    ieee80211com *ic = &dev->ic;
    auto opt = [params](ULONG n) -> UCHAR { return params ? params[n] : 0; };
    // 8.1 - 8.4
    ic->ic_caps = 0;
    ic->ic_vap_options = 0;
    ic->ic_cap_word = 0;
    ic->ic_vaplist_word = 2;
    if (cap(dev, 1))
        ic->ic_vap_options |= 0x20;
    const bool ht = cap(dev, 12) != 0;
    if (ht && !cap(dev, 17))
        ic->ic_cap_word |= 1;
    if (ht && cap(dev, 29) && opt(MP_REG3_HT_OPTION))
        ic->ic_cap_word |= 2;
    if (cap(dev, 34) && opt(MP_REG3_HT_OPTION))
        ic->ic_cap_word |= 4;
    if (opt(MP_REG3_SHORT_PREAMBLE))
        ic->ic_caps |= IEEE80211_C_SHPREAMBLE;
    ic->ic_caps |= 0x21814700;
    if (cap(dev, 11))
        ic->ic_caps |= IEEE80211_C_WME;
    // 8.5: the hardware queues are the lower MAC's, in the upper MAC's
    // category order (best effort, background, video, voice).
    static const int data_subtype[4] = {1, 0, 2, 3};
    for (int ac = 0; ac < 4; ++ac)
        dev->txq_map[ac] = dev->sc_ops->tx_get_qnum(dev->sc_dev, WYN_TXQ_DATA, data_subtype[ac]);
    dev->txq_type2 = dev->sc_ops->tx_get_qnum(dev->sc_dev, WYN_TXQ_BEACON, 0);
    dev->txq_type4 = dev->sc_ops->tx_get_qnum(dev->sc_dev, WYN_TXQ_UAPSD, 0);
    if (cap(dev, 21)) {
        ic->ic_caps |= 0x40000000;
        ic->ic_flags_ext |= IEEE80211_FEXT_UAPSD;
    }
    // 8.6 ciphers
    static const struct {
        ULONG cipher, bit;
    } simple[] = {{0, 0x1}, {1, 0x4}, {2, 0x8}, {3, 0x20}};
    for (auto &c : simple)
        if (cipher(dev, c.cipher))
            ic->ic_caps |= c.bit;
    wyn_glue_word_clear(dev->glue_flags, WYN_GLUE_F_SPLIT_MIC | WYN_GLUE_F_AP_GROUP_KEY);
    if (cipher(dev, 4)) {
        ic->ic_caps |= 0x2;
        if (cipher(dev, 6))
            ic->ic_caps |= 0x40000;
        // The WME bit may be taken back here although capability 11 set it above, so this block
        // must stay behind that step.
        if (cipher(dev, 127)) {
            ic->ic_caps |= 0x20000;
            if (cap(dev, 10))
                ic->ic_caps |= 0x10000000;
            else
                ic->ic_caps &= ~IEEE80211_C_WME;
            if (cap(dev, 8))
                wyn_glue_word_or(dev->glue_flags, WYN_GLUE_F_SPLIT_MIC);
        }
    }
    // 8.7
    if (cap(dev, 9))
        wyn_glue_word_or(dev->glue_flags, WYN_GLUE_F_AP_GROUP_KEY);
    if (cap(dev, 5))
        ic->ic_caps |= 0x2000;
    // 9
    ic->ic_feature_flags |= IEEE80211_FEAT_SPECTRUM_MGMT;
    // One chain each way is the answer for a device without HT; the HT block replaces both masks.
    ic->ic_hw_tx_chainmask = ic->ic_hw_rx_chainmask = 1;
    ic->ic_htcap = 0;
    ic->ic_htcap_ext = 0;
    ic->ic_ampdu_exp = 0;
    ic->ic_mpdudensity = 0;
    ic->ic_txbf_caps = 0;
    // 10
    if (ht) {
        ic->ic_caps |= 0x10;
        ic->ic_htcap |= 0x1042;
        if (cap(dev, 13))
            ic->ic_htcap |= 0x20;
        ic->ic_htcap |= cap(dev, 26) ? 0x4 : 0xC;
        ic->ic_htcap_ext |= 6;
        ic->ic_ampdu_exp = 3;
        ic->ic_mpdudensity = cap(dev, 36) ? 0 : 6;
        ic->ic_flags_ext |= 0x20000;
        ULONG v = 0;
        if (dev->sc_ops->get_config(dev->sc_dev, 36, &v) == 0)
            ic->ic_lmac_config36 = v;
        v = 4000;
        // After a failure 4000 is written again, so the default holds whatever the call left in v.
        if (dev->sc_ops->get_config(dev->sc_dev, 71, &v) != 0)
            v = 4000;
        ic->ic_lmac_config71 = v;
        ic->ic_hw_rx_chainmask = static_cast<UCHAR>(cap(dev, 23));
        ic->ic_hw_tx_chainmask = static_cast<UCHAR>(cap(dev, 22));
        if (cap(dev, 33) && ic->ic_update_txbf_caps)
            ic->ic_update_txbf_caps(ic);
    }
    // 11
    if (cap(dev, 15))
        ic->ic_htcap |= 0x80;
    // The count sits in bits 8 and 9: 1 gives 0x100, 2 gives 0x200. The mask keeps a larger value
    // out of the other capability bits.
    ic->ic_htcap |= static_cast<USHORT>((cap(dev, 14) << 8) & 0x300);
    if (cap(dev, 16))
        ic->ic_htcap |= 0x1;
    ic->ic_ht_options = 0;
    // Both options are read back from ic_htcap, so this must follow the HT block, which sets 0x40
    // and 0x20.
    if (ic->ic_htcap & 0x40)
        ic->ic_ht_options |= 0x1;
    if (ic->ic_htcap & 0x20)
        ic->ic_ht_options |= 0x2;
    // 12
    if (cap(dev, 1))
        ic->ic_caps |= 0x2000000;
    // Capability 31 counts only together with 30; on its own it leaves the mode at 1.
    ic->ic_stream_mode = cap(dev, 30) ? (cap(dev, 31) ? 3 : 2) : 1;
    ieee80211_ic_word_or(ic->ic_flags, IEEE80211_F_DATAPAD);
    // 13
    dev->sc_ops->get_macaddr(dev->sc_dev, ic->ic_myaddr);
    dev->sc_ops->get_hw_macaddr(dev->sc_dev, ic->ic_hwaddr);
}

ULONG wyn_rate_node_flags(ieee80211com *ic, const ieee80211vap *vap, const ieee80211_node *ni, BOOLEAN width40)
{
    ULONG flags = 0;
    wyn_hw_device *dev = reinterpret_cast<wyn_hw_device *>(ic);
    if (wlan_node_flags(ni) & IEEE80211_NODE_HT) {
        flags = 0x8;
        if (ni->chwidth && width40)
            flags |= 0x2;
        // The device's current width chooses which of the peer's two short guard interval bits
        // counts. A peer that announced only 0x40 gets no 0x4 while the device runs 20 MHz.
        if (((ni->htcap & 0x40) && width40) || ((ni->htcap & 0x20) && !width40))
            flags |= 0x4;
        // Moves the peer's receive STBC count from bits 8 and 9 to bits 6 and 7: an htcap of 0x100
        // gives 0x40.
        flags |= ULONG((ni->htcap >> 8) & 3) << 6;
        // Stays 0 without a lower MAC, which then rules out both multi-stream bits below.
        ULONG chains = 0;
        if (dev->sc_dev && dev->sc_ops)
            chains = wyn_get_numchains(cap(dev, 25));
        if (dev->sc_dev && dev->sc_ops && cap(dev, 30) && chains >= 2 && ni->ht_streams >= 2)
            flags |= 0x1;
        if (dev->sc_dev && dev->sc_ops && cap(dev, 31) && chains == 3 && ni->ht_streams >= 3)
            flags |= 0x200;
        const ULONG smps = (ni->htcap >> 2) & 3;
        // A peer in static SM power save (0) keeps one receive chain on, so the two- and
        // three-stream bits go again. For 1 and 3 the vap's flag 0x8 decides.
        if (smps == 0 || ((smps == 1 || smps == 3) && vap && (vap->vap_flags & 0x8)))
            flags &= ~0x201u;
        if (ni->txbf_flags & 0xE)
            flags |= 0x800;
    }
    if (wlan_node_flags(ni) & 0x4000)
        flags |= 0x100;
    if (wlan_node_flags(ni) & 0x40)
        flags |= 0x400;
    // Bits 27 and 28 move to 12 and 13: a field value of 2 gives 0x2000.
    flags |= ((ni->txbf_caps >> 27) & 3) << 12;
    return flags;
}
