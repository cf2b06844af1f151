// Key-cache entries, the MAC address, the receive and multicast filters,
// quiet time, and the country and regulatory-domain operations.
#include <cstring>
#include "hal/wyn_hal_regtables.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"

namespace {

// sc_keymap holds one bit per entry, with entry n in byte n / 8 at bit n % 8, so entry 35 is byte
// 4, bit 3. There is no range check here: n must lie within the map.
bool key_used(const wyn_softc *sc, ULONG n) { return sc->sc_keymap[n / 8] & (1u << (n % 8)); }
void key_mark(wyn_softc *sc, ULONG n) { sc->sc_keymap[n / 8] |= static_cast<UCHAR>(1u << (n % 8)); }
void key_clear(wyn_softc *sc, ULONG n) { sc->sc_keymap[n / 8] &= static_cast<UCHAR>(~(1u << (n % 8))); }

// The first entry k of bytes 0..bytes-1 whose partners k + step * i are all free.
USHORT key_alloc_group(wyn_softc *sc, ULONG bytes, ULONG partners, ULONG step)
{
    for (ULONG b = 0; b < bytes; ++b) {
        // A full byte cannot supply the first entry, so its eight bits are skipped at once.
        if (sc->sc_keymap[b] == 0xFF)
            continue;
        for (ULONG bit = 0; bit < 8; ++bit) {
            ULONG k = b * 8 + bit;
            if (key_used(sc, k))
                continue;
            bool free_all = true;
            // With zero partners this loop does not run and a free k is enough by itself.
            for (ULONG i = 1; i <= partners; ++i)
                free_all = free_all && !key_used(sc, k + step * i);
            if (!free_all)
                continue;
            // Marking starts at i = 0 so that k itself is taken too. It runs after every partner
            // has tested free, so a failed candidate leaves no bits behind. No lock is taken
            // between test and mark; two allocations on one device must not overlap.
            for (ULONG i = 0; i <= partners; ++i)
                key_mark(sc, k + step * i);
            return static_cast<USHORT>(k);
        }
    }
    return WYN_KEY_NONE;
}

} // namespace

// Takes four entries 32 apart, the first from 0..31: if 5 is chosen, 37, 69 and 101 are reserved
// with it. A missing capability 3 is only logged, and the layout stays the same. The caller gets
// the first entry and must free the other three as well.
USHORT wyn_key_alloc_2pair(wyn_softc *sc)
{
    if (!hal_cap_present(sc, 3))
        wyn_dprintf("key cache !split");
    return key_alloc_group(sc, 4, 3, 32);
}

// Takes two entries 64 apart, the first from 0..63, for example 10 and 74.
USHORT wyn_key_alloc_pair(wyn_softc *sc) { return key_alloc_group(sc, 8, 1, 64); }

// Scans the whole map with no partners, so it can also pick an entry in the upper ranges that the
// grouped allocators need as partners.
USHORT wyn_key_alloc_single(wyn_softc *sc) { return key_alloc_group(sc, WYN_KEYMAX / 8, 0, 0); }

// Clears one entry only; a grouped key needs one call per member. With free_entry 0 the hardware
// entry is reset but its map bit stays set, so the allocators keep passing over it.
void wyn_key_reset(wyn_softc *sc, USHORT entry, int free_entry)
{
    // An entry past the cache names nothing: neither the hardware nor the map is touched.
    if (entry >= WYN_KEYMAX)
        return;
    wyn_power_wake(sc);
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_keycache_reset)
        h->ops.wh_keycache_reset(h, entry);
    if (free_entry)
        key_clear(sc, entry);
    wyn_power_release(sc);
}

// Returns 1 when the hardware layer accepted the key, and 0 when it refused, has no such
// operation, or the radio is not on. The map is not consulted or changed, so reserving the entry
// is up to the caller.
int wyn_keyset(wyn_softc *sc, USHORT entry, const wyn_hal_key *key, const UCHAR mac[6])
{
    if ((sc->sc_flags & WYN_F_RADIO_ON) != WYN_F_RADIO_ON)
        return 0;
    wyn_hal *h = sc->sc_hal;
    if (!h || !h->ops.wh_keycache_set_entry)
        return 0;
    wyn_power_wake(sc);
    int r = h->ops.wh_keycache_set_entry(h, entry, key, mac, 0);
    wyn_power_release(sc);
    return r ? 1 : 0;
}

ULONG wyn_get_keycache_size(wyn_softc *sc) { return sc->sc_keymax; }

// Finding an entry by address needs the entries' addresses read back, which
// neither hardware family offers: with entries in use (the default keys
// always are) the read fails, and the operation ends with nothing written.
// With every entry free it takes the first one; when none is free nothing
// is chosen and nothing is written.
void wyn_key_find_by_mac(wyn_softc *sc, const UCHAR mac[6], USHORT *out)
{
    // *out is written only on success; the caller should preset it to recognise the other
    // outcomes.
    if (!sc || !mac || !out)
        return;
    wyn_hal *h = sc->sc_hal;
    for (ULONG n = 0; n < WYN_KEYMAX; ++n)
        if (key_used(sc, n))
            return; // no read-MAC member: the read fails
    if (!h || !h->ops.wh_keycache_set_mac)
        return;
    USHORT entry = wyn_key_alloc_single(sc);
    if (entry == WYN_KEY_NONE)
        return;
    wyn_power_wake(sc);
    int ok = h->ops.wh_keycache_set_mac(h, entry, mac);
    wyn_power_release(sc);
    if (!ok) {
        // The allocation has already marked the entry, so a refused write must give it back or it
        // would stay reserved with no owner.
        key_clear(sc, entry);
        return;
    }
    *out = entry;
}

// A country string of at least two characters overrides code; otherwise code is used as given. The
// resulting channel list is built in a temporary table and handed to the upper layer along with
// cmd. Returns 0 on success, also when no setup_channel_list callback is registered.
int wyn_set_country(wyn_softc *sc, const char *country, USHORT code, ULONG cmd)
{
    int outdoor = 0;
    USHORT newcode = code;
    if (country && country[0] && country[1]) {
        // Reading index 2 is within the string because index 1 was not the terminator. "USO"
        // selects outdoor; "US", "US " and "USI" leave it 0.
        char third = country[2];
        if (third == 'O')
            outdoor = 1;
        else if (!(third == 'I' || third == ' ' || third == '\0')) {
            // A bad third character changes nothing.
            DbgPrint("%s: bad country string third character 0x%02x\n", __func__,
                     static_cast<unsigned>(static_cast<UCHAR>(third)));
            return STATUS_INVALID_PARAMETER;
        }
        newcode = wyn_hal_find_country(country);
    }
    sc->sc_config.country_code = newcode;
    ULONG mode = wyn_combined_mode_mask(&sc->sc_reg_parm);
    // Scratch table for up to 255 channels, the same limit passed to wyn_hal_init_channels. Each
    // exit below this point has to free it.
    auto *chans = static_cast<wyn_hal_chan_entry *>(OS_MEM_ALLOC(sc->sc_osdev, 255 * sizeof(wyn_hal_chan_entry), 16));
    if (!chans) {
        DbgPrint("%s: unable to allocate channel table\n", __func__);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UCHAR classes[10] = {};
    ULONG n = 0, nclasses = 0;
    wyn_power_wake(sc);
    int ok = wyn_hal_init_channels(sc->sc_hal, chans, 255, &n, classes, sizeof classes, &nclasses, newcode,
                                   mode, outdoor, static_cast<int>(sc->sc_config.ext_chan_mode));
    if (!ok) {
        OS_MEM_FREE(chans);
        wyn_power_release(sc);
        return STATUS_INVALID_PARAMETER;
    }
    wyn_count_channels(sc, n, chans);
    wyn_power_release(sc);
    // The upcall is made after the power reference is released. The table is freed right after it
    // returns, so the callee must not keep the pointer.
    if (sc->sc_ieee_ops && sc->sc_ieee_ops->setup_channel_list)
        sc->sc_ieee_ops->setup_channel_list(sc->sc_ieee, cmd, chans, n, classes, nclasses, newcode);
    OS_MEM_FREE(chans);
    return 0;
}

void wyn_get_regdomain_info(wyn_softc *sc, wyn_hal_regdomain_info *info)
{
    if (!info)
        return;
    // Cleared first, so without a hardware layer the caller reads zeros and not stale data.
    std::memset(info, 0, sizeof *info);
    if (sc->sc_hal)
        wyn_hal_get_regdomain_info(sc->sc_hal, info);
    if (info->country == 0) {
        info->name[0] = info->name[1] = 0;
    }
    if (sc->sc_reg_parm.country_wins)
        info->world = 0;
}

int wyn_set_regdomain(wyn_softc *sc, ULONG code, int direct)
{
    bool ok;
    if (!direct) {
        // The channel list is rebuilt only if the capability was set. The two calls report success
        // differently: nonzero for the first, zero for the second.
        ok = hal_set_capability(sc, 0, 0, code) && wyn_getchannels(sc, 0, 0, 1) == 0;
    } else {
        wyn_hal *h = sc->sc_hal;
        ULONG st = 0;
        // The direct way passes just the low 16 bits of code and does not rebuild the channel list
        // here. The status in st is discarded; only the return value counts.
        ok = h && h->ops.wh_set_regdomain && h->ops.wh_set_regdomain(h, static_cast<USHORT>(code), &st);
    }
    return ok ? 0 : STATUS_UNSUCCESSFUL;
}

ULONG wyn_get_regdomain(wyn_softc *sc)
{
    ULONG v = 0;
    // Zero means success here, and a failure is only logged. The caller then gets v, which starts
    // at 0.
    if (hal_get_capability(sc, 0, 0, &v) != 0)
        wyn_dprintf("get_regdomain failed");
    return v;
}

// Passes the four values through unchanged. A result of 0 can also mean that the operation is not
// available.
int wyn_set_quiet(wyn_softc *sc, ULONG a, ULONG b, ULONG c, ULONG d)
{
    wyn_hal *h = sc->sc_hal;
    if (!h || !h->ops.wh_set_quiet)
        return 0;
    wyn_power_wake(sc);
    int r = h->ops.wh_set_quiet(h, a, b, c, d);
    wyn_power_release(sc);
    return r;
}

USHORT wyn_find_country(wyn_softc *, const char *country)
{
    return country ? wyn_hal_find_country(country) : 0;
}

UCHAR wyn_find_country_regdomain(wyn_softc *, const char *country, int band)
{
    USHORT code = country ? wyn_hal_find_country(country) : 0;
    // Country code 0 counts as not found and gives 0xff, as does a null string.
    return code ? wyn_hal_country_band_code(code, static_cast<ULONG>(band)) : 0xff;
}

void wyn_get_macaddr(wyn_softc *sc, UCHAR mac[6]) { std::memcpy(mac, sc->sc_myaddr, 6); }
void wyn_get_hw_macaddr(wyn_softc *sc, UCHAR mac[6]) { std::memcpy(mac, sc->sc_hwaddr, 6); }

void wyn_set_macaddr(wyn_softc *sc, const UCHAR mac[6])
{
    // The copy that wyn_get_macaddr returns changes even when the hardware operation is absent;
    // sc_hwaddr is left as it was.
    std::memcpy(sc->sc_myaddr, mac, 6);
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_set_mac_address)
        h->ops.wh_set_mac_address(h, mac);
}

void wyn_set_mcastlist(wyn_softc *sc)
{
    if ((sc->sc_flags & WYN_F_INVALID) || (sc->sc_flags & WYN_F_RADIO_ON) != WYN_F_RADIO_ON)
        return;
    const wyn_dev_callbacks *cb = sc->sc_ieee_ops;
    // Without the callback the flags default to 1, which leaves bit 4 clear, so the filter is
    // built from the hash or stays zero.
    ULONG flags = cb && cb->get_netif_settings ? cb->get_netif_settings(sc->sc_ieee) : 1;
    ULONG filter[2] = {0, 0};
    // Bit 4 opens all 64 hash bits, so there is no need to merge the individual groups.
    if (flags & 4)
        filter[0] = filter[1] = 0xFFFFFFFF;
    else if (cb && cb->mcast_hash_merge)
        cb->mcast_hash_merge(sc->sc_ieee, filter);
    wyn_hal *h = sc->sc_hal;
    if (!h || !h->ops.wh_set_mcast_filter)
        return;
    wyn_power_wake(sc);
    h->ops.wh_set_mcast_filter(h, filter[0], filter[1]);
    wyn_power_release(sc);
}

void wyn_set_rxfilter(wyn_softc *sc)
{
    wyn_power_wake(sc);
    hal_set_rx_filter(sc, wyn_calcrxfilter(sc));
    wyn_power_release(sc);
}

// For callers that already keep the chip awake: it writes the same filter as wyn_set_rxfilter but
// takes no power reference.
void wyn_set_rxfilter_nowake(wyn_softc *sc) { hal_set_rx_filter(sc, wyn_calcrxfilter(sc)); }
