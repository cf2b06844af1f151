// The elements the builders write for the station vap, as the simulated
// access point's own element reader decodes them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "sim/sim_ie_parse.h"
#include "tools/wyn-sim/sim_adapter.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_country.h"
#include "umac/ieee80211_ie.h"

// Puts a known RSN setup and, if needed, a country code into the vap, lets seven builders write
// one after another into a buffer, has the simulated reader split and describe the result, then
// restores what it changed. A null vap or one without a bss node returns false before anything is
// touched.
bool wyn_sim_ie_demo(ieee80211com *ic, ieee80211vap *vap)
{
    ieee80211_node *ni = vap ? vap->vap_bss : nullptr;
    if (!ni) {
        std::printf("elements: no bss node\n");
        return false;
    }
    // An RSN station with PSK and AES-CCM; the country of the device, or a
    // code of our own while none is set.
    const ieee80211_rsn_info savedRsn = vap->vap_rsn;
    const ieee80211_rsn_info savedBssRsn = ni->rsn;
    UCHAR savedCode[3];
    std::memcpy(savedCode, ic->ic_country_ie_code, 3);
    vap->vap_rsn.authmodes |= IEEE80211_AUTHMODE_RSN;
    vap->vap_rsn.ucastciphers = 1u << IEEE80211_CIPHER_AES_CCM;
    vap->vap_rsn.keymgmt = IEEE80211_KEYMGMT_PSK;
    ni->rsn.mcastciphers = 1u << IEEE80211_CIPHER_AES_CCM;
    // One zero byte among the three is enough for the code to count as unset.
    if (!(savedCode[0] && savedCode[1] && savedCode[2]))
        std::memcpy(ic->ic_country_ie_code, "US ", 3);
    ieee80211_build_country_ie(vap);

    UCHAR buf[1024];
    UCHAR *p = buf;
    // Each builder returns the position just past what it wrote, so p - buf ends up as the total
    // length.
    p = ieee80211_add_rates_ie(p, &ni->rates);
    p = ieee80211_add_xrates_ie(p, &ni->rates);
    p = ieee80211_add_htcap_ie(p, ni, 0);
    p = ieee80211_setup_rsn_ie(vap, p);
    p = ieee80211_add_wme_info_ie(p, ni, 0, nullptr, 0);
    p = ieee80211_add_country_ie(p, vap);
    p = ieee80211_add_extcap_ie(p, ni);

    std::vector<sim_ie> ies;
    std::string why;
    bool ok = sim_ie_split(buf, static_cast<size_t>(p - buf), &ies, &why);
    std::printf("elements of station vap %lu (%zu bytes), as the simulated access point reads them:\n",
                static_cast<unsigned long>(vap->vap_id), static_cast<size_t>(p - buf));
    if (!ok)
        std::printf("  refused: %s\n", why.c_str());
    for (const sim_ie &e : ies) {
        const std::string line = sim_ie_describe(e);
        std::printf("  [%u] %s\n", e.id, line.c_str());
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        ok = ok && line.rfind("refused", 0) != 0;
    }
    vap->vap_rsn = savedRsn;
    ni->rsn = savedBssRsn;
    std::memcpy(ic->ic_country_ie_code, savedCode, 3);
    // The country element was built from the temporary code, so it is built again once the saved
    // code is back.
    ieee80211_build_country_ie(vap);
    // Seven builders ran and six elements are enough, so one of them may write nothing.
    return ok && ies.size() >= 6;
}
