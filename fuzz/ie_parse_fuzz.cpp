// Fuzz target: the element parsers over any element bytes for any vap
// kind. Each element is handed to its parsers in a buffer of exactly its
// own size, so that a read past its length byte is caught; the whole run
// also goes to the element search and, as an action body, to the
// channel-switch handling from the vap's access point.
//   [vap kind][flags][elements...]
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>
#include "support/fuzz_input.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_ie.h"

namespace {

void quiet_log(ieee80211com *, const char *) {}

template <typename T>
struct zeroed {
    T *p;
    zeroed() : p(static_cast<T *>(::operator new(sizeof(T)))) { std::memset(static_cast<void *>(p), 0, sizeof(T)); }
    ~zeroed() { ::operator delete(p); }
};

const ULONG g_opmodes[] = {IEEE80211_M_STA, IEEE80211_M_HOSTAP, IEEE80211_M_IBSS, IEEE80211_M_BTAMP};

void parse_one(ieee80211vap *vap, ieee80211_node *ni, const UCHAR *ie)
{
    ieee80211_rsn_info rsn{};
    const UCHAR id = ie[0], len = ie[1];
    switch (id) {
    case IEEE80211_ELEMID_RSN: ieee80211_parse_rsn(vap, ie, &rsn); break;
    case IEEE80211_ELEMID_WAPI: ieee80211_parse_wapi(vap, ie, &rsn); break;
    case IEEE80211_ELEMID_HTCAP_ANA:
    case IEEE80211_ELEMID_HTCAP: ieee80211_parse_htcap(ni, ie + 2, len); break;
    case IEEE80211_ELEMID_HTINFO_ANA:
    case IEEE80211_ELEMID_HTINFO: ieee80211_parse_htinfo(ni, ie + 2, len); break;
    case IEEE80211_ELEMID_TIMEOUT_INTERVAL: ieee80211_parse_timeout_interval(vap, ie); break;
    case IEEE80211_ELEMID_VENDOR: {
        UCHAR q = 0;
        // Every vendor parser on every vendor element: each checks its
        // own length, whatever the OUI says.
        ieee80211_parse_wpa(vap, ie, &rsn);
        ieee80211_parse_wmeie(ie, nullptr, ni);
        ieee80211_parse_wmeinfo(vap, ie, &q);
        ieee80211_parse_wmeparams(vap, ie, &q, len & 1);
        ieee80211_parse_wyn_ie(ni, ie);
        ieee80211_store_tspec(vap, ie);
        break;
    }
    default: break;
    }
}

} // namespace

int wyn_fuzz_ie_parse(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    const UCHAR kind = in.u8();
    const UCHAR flags = in.u8();
    zeroed<ieee80211com> ic;
    zeroed<ieee80211vap> vap;
    zeroed<ieee80211_node> ni;
    ic.p->ic_pktlog_text = quiet_log;
    ic.p->ic_ht_flags = flags & 3;
    for (UCHAR n = 0; n < 4; ++n) {
        ieee80211_channel *c = &ic.p->ic_channels[ic.p->ic_nchans++];
        c->chan_ieee = static_cast<UCHAR>(36 + 4 * n);
        c->chan_freq = static_cast<USHORT>(5180 + 20 * n);
        c->chan_flags = IEEE80211_CHAN_A | ((flags & 4) ? IEEE80211_CHAN_HT40PLUS : 0);
    }
    ic.p->ic_curchan = &ic.p->ic_channels[0];
    vap.p->vap_ic = ic.p;
    vap.p->vap_opmode = g_opmodes[kind & 3];
    vap.p->vap_debug_mask = (kind & 4) ? 0x28000000 : 0;
    if (kind & 8)
        vap.p->vap_ic_flags_ext |= IEEE80211_FEXT_WAPI;
    vap.p->vap_bsschan = ic.p->ic_curchan;
    vap.p->vap_bss = (kind & 16) ? ni.p : nullptr;
    ni.p->vap = vap.p;
    ni.p->ic = ic.p;

    const uint8_t *rest = nullptr;
    const size_t n = in.take(in.left(), &rest);
    std::vector<UCHAR> all(rest, rest + n);
    size_t pos = 0;
    while (pos + 2 <= n) {
        const size_t elen = rest[pos + 1];
        const size_t have = n - pos - 2 < elen ? n - pos - 2 : elen;
        if (have < elen)
            break; // an element that runs past the frame never reaches a parser
        auto ie = std::make_unique<UCHAR[]>(2 + elen);
        std::memcpy(ie.get(), rest + pos, 2 + elen);
        parse_one(vap.p, ni.p, ie.get());
        pos += 2 + elen;
    }
    auto body = std::make_unique<UCHAR[]>(n ? n : 1);
    if (n)
        std::memcpy(body.get(), rest, n);
    UCHAR len = 0;
    const UCHAR *found = nullptr;
    ieee80211_find_ie(body.get(), static_cast<ULONG>(n), static_cast<UCHAR>(flags >> 3), &len, &found);
    ieee80211_process_csa(ni.p, body.get(), static_cast<ULONG>(n));
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_ie_parse(d, n); }
#endif
