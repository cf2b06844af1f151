// The vap security settings: authentication modes and their default
// ciphers, the cipher setters and getters, RSN parameters, PMKIDs,
// privacy exemptions and the match against a peer's parameters.
#include <gtest/gtest.h>
#include "tests/umac/crypto_fixture.h"

namespace crypto_rsn_test {
using namespace crypto_fixture;

// Checks the security state a vap keeps in vap_rsn, by calling the setters and then reading back
// the raw fields, the privacy flag or the getters. A test makes its own vap through crypto_vap, so
// nothing carries over between tests, but within one test the calls often build on each other: the
// authentication mode set first decides which ciphers a later call may choose. Modes and ciphers
// go in and out as lists of numbers, while vap_rsn stores them as bit sets. Refused calls matter
// as much as accepted ones, so many checks look at what a failure left behind.
class CryptoRsn : public CryptoTest {};

// Turns a mode or cipher number into its bit in a vap_rsn set: B(3) is 0x8, so a set of ciphers 3
// and 1 reads 0xA.
constexpr ULONG B(ULONG n) { return 1u << n; }

TEST_F(CryptoRsn, AuthModesAndTheirDefaultCiphers)
{
    struct Case {
        ULONG opmode;
        std::vector<ULONG> modes;
        NTSTATUS result;
        // The expected sets after the call. A mode need not map to its own bit: mode 4 is stored
        // as 0x06, the bits of modes 1 and 2.
        ULONG authmodes, ucast, mcast, mgmt;
    } cases[] = {
        // Several modes only on an access point; the sets are the last mode's defaults.
        {IEEE80211_M_STA, {5, 6}, STATUS_INVALID_PARAMETER, 0, 0, 0, 0},
        {IEEE80211_M_HOSTAP, {5, 6}, 0, B(5) | B(6), B(3), B(3) | B(1), B(6)},
        {IEEE80211_M_STA, {4}, 0, 0x06, B(0), B(0), B(7)},
        {IEEE80211_M_STA, {1}, 0, B(1), B(0), B(0) | B(7), B(7)},
        {IEEE80211_M_STA, {6}, 0, B(6), B(3), B(3) | B(1) | B(0), B(6)},
        {IEEE80211_M_IBSS, {6}, 0, B(6), B(3), B(3), B(6)},
        {IEEE80211_M_STA, {8}, 0, B(8), B(4), B(4), 0},
        {IEEE80211_M_HOSTAP, {1, 0}, STATUS_INVALID_PARAMETER, B(1), B(0), B(0) | B(7), B(7)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "opmode " << c.opmode << " first mode " << c.modes[0]);
        ieee80211vap *vap = crypto_vap(c.opmode);
        // Taken after the vap is created, because creation has already chosen default modes.
        ULONG before = vap->vap_rsn.authmodes;
        EXPECT_EQ(wlan_set_auth_modes(vap, c.modes.data(), ULONG(c.modes.size())), c.result);
        // The two refusals differ. A list of several modes on a station fails before anything is
        // stored, so the old set must survive. On an access point the modes are applied one by
        // one: {1, 0} stores mode 1, then fails on 0, and the checks below expect mode 1's sets to
        // remain.
        if (c.result && c.modes.size() > 1 && c.opmode != IEEE80211_M_HOSTAP) {
            EXPECT_EQ(vap->vap_rsn.authmodes, before) << "refused before any change";
            continue;
        }
        EXPECT_EQ(vap->vap_rsn.authmodes, c.authmodes);
        EXPECT_EQ(vap->vap_rsn.ucastciphers, c.ucast);
        EXPECT_EQ(vap->vap_rsn.mcastciphers, c.mcast);
        EXPECT_EQ(vap->vap_rsn.mgmtciphers, c.mgmt);
    }
}

// No setter is called here: the values come from vap creation alone, which picks the mode from the
// device's cipher capabilities. With 0x40000 a station starts in mode 8, with only 0x1 it falls
// back to mode 1.
TEST_F(CryptoRsn, DefaultsFollowTheDeviceCiphers)
{
    struct Case {
        ULONG opmode, caps, authmodes;
        USHORT keymgmt;
    } cases[] = {
        {IEEE80211_M_STA, CRYPTO_ALL_CAPS, B(6), 0x01},
        {IEEE80211_M_IBSS, CRYPTO_ALL_CAPS, B(6), 0x02},
        {IEEE80211_M_IBSS, 0x2 | 0x20000, B(1), 0},
        {IEEE80211_M_STA, 0x40000, B(8), 0x03},
        {IEEE80211_M_STA, 0x1, B(1), 0},
    };
    for (const Case &c : cases) {
        ieee80211vap *vap = crypto_vap(c.opmode, c.caps);
        EXPECT_EQ(vap->vap_rsn.authmodes, c.authmodes) << c.caps;
        EXPECT_EQ(vap->vap_rsn.keymgmt, c.keymgmt) << c.caps;
        // The key lengths do not depend on the row: they stay 13 and 16 whatever mode and ciphers
        // were chosen.
        EXPECT_EQ(vap->vap_rsn.ucast_keylen, 13);
        EXPECT_EQ(vap->vap_rsn.mcast_keylen, 16);
        EXPECT_EQ(vap->vap_rsn.caps, c.opmode == IEEE80211_M_STA ? 0x3C : 0);
    }
}

// The steps depend on their order, since the accepted ciphers follow the current authentication
// mode and a refusal can only be seen to keep the privacy flag if an earlier call has set it.
TEST_F(CryptoRsn, UnicastCipherListDecidesPrivacy)
{
    ieee80211vap *vap = crypto_vap(IEEE80211_M_STA);
    const ULONG ccm[] = {3}, none[] = {7}, ccm_none[] = {3, 7}, wep[] = {0};
    EXPECT_EQ(wlan_set_ucast_ciphers(vap, ccm, 1), 0);
    EXPECT_EQ(vap->vap_rsn.ucastciphers, B(3));
    EXPECT_TRUE(vap->vap_ic_flags & IEEE80211_F_PRIVACY);
    EXPECT_EQ(wlan_set_ucast_ciphers(vap, ccm_none, 2), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(vap->vap_ic_flags & IEEE80211_F_PRIVACY);
    // Under open authentication, where NONE is a unicast cipher: NONE after
    // a real cipher must not silently turn encryption off.
    const ULONG open[] = {1}, wep_none[] = {0, 7};
    ASSERT_EQ(wlan_set_auth_modes(vap, open, 1), 0);
    // Sets the privacy flag first, so that the refused list below has something to lose.
    ASSERT_EQ(wlan_set_ucast_ciphers(vap, wep, 1), 0);
    ASSERT_TRUE(vap->vap_ic_flags & IEEE80211_F_PRIVACY);
    EXPECT_EQ(wlan_set_ucast_ciphers(vap, wep_none, 2), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(vap->vap_ic_flags & IEEE80211_F_PRIVACY);
    // NONE as the only entry is the accepted way to clear the flag.
    EXPECT_EQ(wlan_set_ucast_ciphers(vap, none, 1), 0);
    EXPECT_FALSE(vap->vap_ic_flags & IEEE80211_F_PRIVACY);
    // WPA: TKIP and WEP for multicast, WEP refused for unicast.
    const ULONG wpa[] = {5}, tkip_wep[] = {1, 0}, tkip[] = {1};
    // Must run before the switch to mode 5, under which the same cipher is accepted for multicast.
    EXPECT_EQ(wlan_set_mcast_ciphers(vap, tkip, 1), STATUS_INVALID_PARAMETER) << "open refuses TKIP";
    ASSERT_EQ(wlan_set_auth_modes(vap, wpa, 1), 0);
    EXPECT_EQ(wlan_set_mcast_ciphers(vap, tkip_wep, 2), 0);
    EXPECT_EQ(vap->vap_rsn.mcastciphers, B(1) | B(0));
    EXPECT_EQ(wlan_set_ucast_ciphers(vap, wep, 1), STATUS_INVALID_PARAMETER);
    // A cipher the device lacks is refused.
    ieee80211vap *weak = crypto_vap(IEEE80211_M_STA, 0x1 | 0x2);
    // The mode itself is accepted on this device; it is the later choice of cipher 3 that fails.
    ASSERT_EQ(wlan_set_auth_modes(weak, wpa, 1), 0);
    EXPECT_EQ(wlan_set_ucast_ciphers(weak, ccm, 1), STATUS_INVALID_PARAMETER);
}

TEST_F(CryptoRsn, GettersWriteNothingWhenTheListDoesNotFit)
{
    ieee80211vap *vap = crypto_vap(IEEE80211_M_HOSTAP);
    const ULONG modes[] = {5, 6};
    ASSERT_EQ(wlan_set_auth_modes(vap, modes, 2), 0);
    // 99 is no mode or cipher number used here, so a slot still holding it was not written.
    ULONG out[8] = {99, 99, 99, 99, 99, 99, 99, 99};
    // The getters return either a count or a status through the same int, hence the cast.
    EXPECT_EQ(wlan_get_auth_modes(vap, out, 1), int(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(out[0], 99u);
    EXPECT_EQ(wlan_get_auth_modes(vap, out, 8), 2);
    EXPECT_EQ(out[0], 5u);
    EXPECT_EQ(out[1], 6u);
    // Multicast in its fixed order: AES-CCM, TKIP, WEP, WAPI, NONE.
    vap->vap_rsn.mcastciphers = B(0) | B(1) | B(3) | B(7);
    // The successful call above left 5 in this slot, so the marker is put back before the next
    // refusal.
    out[0] = 99;
    EXPECT_EQ(wlan_get_mcast_ciphers(vap, out, 3), int(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(out[0], 99u);
    ASSERT_EQ(wlan_get_mcast_ciphers(vap, out, 8), 4);
    EXPECT_EQ(std::vector<ULONG>(out, out + 4), (std::vector<ULONG>{3, 1, 0, 7}));
    vap->vap_rsn.ucastciphers = B(1) | B(3);
    EXPECT_EQ(wlan_get_ucast_ciphers(vap, out, 1), int(STATUS_INVALID_PARAMETER));
    // A buffer of exactly the needed size is enough: two ciphers, two slots.
    EXPECT_EQ(wlan_get_ucast_ciphers(vap, out, 2), 2);
}

TEST_F(CryptoRsn, RsnParametersPmkidsAndExemptions)
{
    ieee80211vap *vap = crypto_vap(IEEE80211_M_STA);
    // Ids 0 to 4 can all be written, though id 2 is refused on reading; its value is therefore
    // checked in the field itself.
    for (ULONG id = 0; id <= 4; ++id)
        EXPECT_EQ(wlan_set_rsn_param(vap, id, 0x55), 0);
    EXPECT_EQ(wlan_set_rsn_param(vap, 5, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wlan_get_rsn_param(vap, 0), 0x55);
    EXPECT_EQ(wlan_get_rsn_param(vap, 2), int(STATUS_INVALID_PARAMETER)) << "id 2 cannot be read";
    EXPECT_EQ(vap->vap_rsn.mgmt_keylen, 0x55);

    ieee80211_pmkid_entry e[4] = {};
    // Numbers the entries in their last address byte, so the list read back shows whether order
    // was kept.
    for (int i = 0; i < 4; ++i)
        e[i].bssid[5] = UCHAR(i);
    EXPECT_EQ(wlan_set_pmkid_list(vap, e, 4), STATUS_BUFFER_OVERFLOW);
    // An empty list is refused with the same status as one that is too long, so this call cannot
    // be used to clear the list; ieee80211_rsn_reset does that at the end of the test.
    EXPECT_EQ(wlan_set_pmkid_list(vap, e, 0), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(wlan_set_pmkid_list(vap, e, 2), 0);
    ieee80211_pmkid_entry out[3];
    USHORT count = 0;
    EXPECT_EQ(wlan_get_pmkid_list(vap, out, &count, 1), STATUS_BUFFER_OVERFLOW);
    // On overflow the count still reports how many entries are stored, which tells the caller the
    // size to retry with.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(wlan_get_pmkid_list(vap, out, &count, 3), 0);
    EXPECT_EQ(out[1].bssid[5], 1);

    ieee80211_privacy_exemption x[5] = {{0x888E, 0, 2}, {0x88B4, 1, 0}};
    // Five is over the limit whatever the entries hold; only the first two are filled in and used
    // afterwards.
    EXPECT_EQ(wlan_set_privacy_exemptions(vap, x, 5), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(wlan_set_privacy_exemptions(vap, x, 2), 0);
    ieee80211_privacy_exemption xo[4];
    ULONG n = 0;
    EXPECT_EQ(wlan_get_privacy_exemptions(vap, xo, &n, 1), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(wlan_get_privacy_exemptions(vap, xo, &n, 4), 0);
    EXPECT_EQ(xo[1].ether_type, 0x88B4u);
    ieee80211_rsn_reset(vap);
    EXPECT_EQ(vap->vap_pmkid_count, 0);
    EXPECT_EQ(vap->vap_privacy_filters_count, 0u);
}

// With a desired BSSID list, only the PMKIDs of those access points are
// kept: a cached key of a neighbour one address byte away must not be
// offered to the desired one.
TEST_F(CryptoRsn, PmkidsKeptOnlyForDesiredBssids)
{
    ieee80211vap *vap = crypto_vap(IEEE80211_M_STA);
    // The desired list lives in this configuration, so it has to be attached before the list is
    // set, and the test detaches it itself at the end.
    ASSERT_EQ(ieee80211_aplist_config_attach(&vap->vap_aplist_config, ic->ic_osdev), 0);
    const UCHAR desired[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(wlan_aplist_set_desired_bssid_list(vap, 1, desired), 0);

    ieee80211_pmkid_entry e[3] = {};
    for (int i = 0; i < 3; ++i) {
        std::memcpy(e[i].bssid, desired, 6);
        // Tags the entries 0xA0, 0xA1 and 0xA2. Only entry 1 keeps the exact desired address, so
        // 0xA1 is the one tag that may come back.
        e[i].pmkid[0] = UCHAR(0xA0 + i);
    }
    e[0].bssid[5] ^= 0x01; // last byte only
    e[2].bssid[0] ^= 0x01; // first byte only
    // Dropping entries is not an error: the call succeeds although only one of the three is kept.
    EXPECT_EQ(wlan_set_pmkid_list(vap, e, 3), 0);
    ieee80211_pmkid_entry out[3] = {};
    USHORT count = 0;
    EXPECT_EQ(wlan_get_pmkid_list(vap, out, &count, 3), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::memcmp(out[0].bssid, desired, 6), 0);
    EXPECT_EQ(out[0].pmkid[0], 0xA1);
    ieee80211_aplist_config_detach(&vap->vap_aplist_config);
}

TEST_F(CryptoRsn, CompatibilityAndMatch)
{
    struct Case {
        // The set is a mask of modes but the cipher is a plain number. The same pair can differ by
        // use: with B(6), cipher 0 is refused for unicast and accepted for multicast. An empty set
        // accepts nothing, not even cipher 7.
        ULONG set, cipher;
        BOOLEAN mcast, ok;
    } cases[] = {
        {B(1), 0, 0, 1}, {B(1), 7, 0, 1}, {B(1), 1, 1, 0}, {B(2), 0, 0, 1}, {B(2), 7, 0, 0},
        {B(5), 1, 0, 1}, {B(6), 3, 0, 1}, {B(6), 0, 0, 0}, {B(6), 0, 1, 1}, {B(7), 0, 0, 1},
        {B(8), 4, 0, 1}, {B(8), 3, 0, 0}, {B(3), 0, 0, 0}, {0, 7, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ieee80211_auth_cipher_compatible(c.set, c.cipher, c.mcast), c.ok) << c.set << " " << c.cipher;

    ieee80211vap *ibss = crypto_vap(IEEE80211_M_IBSS);
    // The peer starts as a copy of the vap's own parameters, which must match; each mismatch is
    // then made by changing a single field.
    ieee80211_rsn_info peer = ibss->vap_rsn;
    EXPECT_EQ(ieee80211_match_rsn_info(ibss, &peer), 1);
    peer.ucastciphers |= B(1);
    EXPECT_EQ(ieee80211_match_rsn_info(ibss, &peer), 0) << "an IBSS peer offering two unicast ciphers";
    ieee80211vap *sta = crypto_vap(IEEE80211_M_STA);
    peer = sta->vap_rsn;
    peer.keymgmt = 0;
    // Both sides must be cleared: sets with no common bit normally fail to match, as the next
    // check shows with 0x2 against 0, but two empty ones count as equal.
    sta->vap_rsn.keymgmt = 0;
    EXPECT_EQ(ieee80211_match_rsn_info(sta, &peer), 1) << "two empty key-management sets";
    peer.keymgmt = 0x2;
    EXPECT_EQ(ieee80211_match_rsn_info(sta, &peer), 0);
    // Copies again to drop the key-management difference, leaving the multicast set as the only
    // cause of the mismatch.
    peer = sta->vap_rsn;
    peer.mcastciphers = B(4);
    EXPECT_EQ(ieee80211_match_rsn_info(sta, &peer), 0);
}

TEST_F(CryptoRsn, WapiSwitch)
{
    ieee80211vap *vap = crypto_vap(IEEE80211_M_STA);
    ieee80211_rsn_info before = vap->vap_rsn;
    ULONG flags_before = vap->vap_ic_flags;
    // Tried before any valid switch, so the snapshots taken above still describe the state it must
    // leave alone.
    EXPECT_EQ(ieee80211_set_wapi(vap, 0x03), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(vap->vap_ic_flags, flags_before) << "invalid flags change nothing";
    EXPECT_EQ(vap->vap_rsn.authmodes, before.authmodes);
    EXPECT_EQ(ieee80211_set_wapi(vap, 0x07), 0);
    EXPECT_EQ(vap->vap_rsn.keymgmt, 0x02);
    EXPECT_EQ(vap->vap_rsn.authmodes, B(8));
    EXPECT_TRUE(vap->vap_ic_flags & IEEE80211_F_PRIVACY);
    EXPECT_TRUE(vap->vap_ic_flags_ext & IEEE80211_FEXT_WAPI);
    // The node holds the mode as a plain number, while vap_rsn holds it as the bit B(8).
    EXPECT_EQ(vap->vap_bss->auth_mode, 8);
    // Zero is a valid argument that switches WAPI off, ending in mode 1 without privacy.
    EXPECT_EQ(ieee80211_set_wapi(vap, 0), 0);
    EXPECT_FALSE(vap->vap_ic_flags & IEEE80211_F_PRIVACY);
    EXPECT_EQ(vap->vap_bss->auth_mode, 1);
}

TEST_F(CryptoRsn, SecureAuthAndNodeAuthorize)
{
    ieee80211vap *vap = crypto_vap(IEEE80211_M_STA);
    EXPECT_TRUE(ieee80211_vap_is_secure_auth(vap)) << "RSNA";
    const ULONG open[] = {1};
    ASSERT_EQ(wlan_set_auth_modes(vap, open, 1), 0);
    EXPECT_FALSE(ieee80211_vap_is_secure_auth(vap));
    // The mode is still open here, so WPS alone makes the answer true.
    vap->vap_wps_enabled = 1;
    EXPECT_TRUE(ieee80211_vap_is_secure_auth(vap));
    EXPECT_EQ(wlan_node_authorize(vap, 1, bssid), 0);
    EXPECT_TRUE(vap->vap_bss->flags & 1);
    EXPECT_EQ(wlan_node_authorize(vap, 0, bssid), 0);
    EXPECT_FALSE(vap->vap_bss->flags & 1);
    // The address must belong to a known node; bssid finds the vap's own bss node, this one finds
    // none.
    EXPECT_EQ(wlan_node_authorize(vap, 1, sta), STATUS_INVALID_PARAMETER);
}

} // namespace crypto_rsn_test
