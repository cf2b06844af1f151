// Wake on WLAN with a group rekey taken by the simulated firmware: at D3
// the vap's security record goes down with the host's counters, the chip
// answers the access point's group-key message while asleep, and at D0 the
// vap goes on from the chip's sequence number with the group key the chip
// took.
#include "os/win_nwf/stapower/stapower_fixture.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "sim/sim_eapol.h"
#include "sim/sim_wow.h"
#include "sim/sim_wow_offload.h"
#include "support/wow_offload_hal.h"

namespace {

constexpr ULONG kCcmp = 4;

NDIS_STATUS wake_rekey_set_power(MP_ADAPTER *adapter, ULONG state)
{
    ULONG read = 0, needed = 0;
    NDIS_STATUS st = MpSetPower(adapter, &state, sizeof state, &read, &needed);
    plat_usb_drain();
    return st;
}

// DOT11_CIPHER_DEFAULT_KEY_VALUE with a CCMP key (packet number, key
// length, key).
std::vector<UCHAR> wake_rekey_default_key(ULONG index, const UCHAR key[16])
{
    std::vector<UCHAR> b(22 + 28, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = 24;
    b[4] = static_cast<UCHAR>(index);
    b[8] = kCcmp;
    b[19] = 1; // static
    b[20] = 28;
    b[22 + 8] = 16;
    std::memcpy(&b[22 + 12], key, 16);
    return b;
}

class WakeRekeyTest : public StaPowerTest {
protected:
    void TearDown() override
    {
        if (sc && fw_)
            hal_.restore();
        if (fw_)
            sim_wow_offload_destroy(fw_);
        fw_ = nullptr;
        StaPowerTest::TearDown();
    }

    // The firmware that offloads the sleeping host, behind the hardware
    // layer's offload members (both families leave them empty).
    void firmware()
    {
        std::memcpy(bssid_, s.vap->vap_bss->macaddr, 6);
        fw_ = sim_wow_offload_create(s.chip, s.vap->vap_myaddr, bssid_);
        sc->sc_flags2 |= WYN_F2_WOW_OFFLOAD | WYN_F2_WOW_REKEY;
        if (!sc->sc_wow_offload) {
            sc->sc_wow_offload = static_cast<UCHAR *>(OS_MEM_ALLOC(sc->sc_osdev, WYN_WOW_OFFLOAD_LEN, 16));
            ASSERT_NE(sc->sc_wow_offload, nullptr);
            std::memset(sc->sc_wow_offload, 0, WYN_WOW_OFFLOAD_LEN);
        }
        hal_.install(sc->sc_hal, fw_);
    }

    // The access point's group-key message 1 for this key, under the KCK
    // and KEK the host handed over.
    std::vector<UCHAR> group_message_1(ULONGLONG replay, UCHAR keyid, const UCHAR *gtk)
    {
        const std::vector<UCHAR> e = sim_eapol_group_message_1(kck_, kek_, replay, keyid, gtk);
        EXPECT_FALSE(e.empty());
        std::vector<UCHAR> f(24, 0);
        f[0] = 0x08;
        f[1] = 0x02;
        std::memcpy(&f[4], s.vap->vap_myaddr, 6);
        std::memcpy(&f[10], bssid_, 6);
        std::memcpy(&f[16], bssid_, 6);
        const UCHAR snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
        f.insert(f.end(), snap, snap + 8);
        f.insert(f.end(), e.begin(), e.end());
        return f;
    }

    UCHAR kck_[16] = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40};
    UCHAR kek_[16] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60};
    UCHAR bssid_[6] = {};
    sim_wow_offload *fw_ = nullptr;
    WowOffloadHal hal_;
};

TEST_F(WakeRekeyTest, AGroupRekeyWhileAsleepReachesTheVapAtTheWakeUp)
{
    wow_on();
    connect();
    if (HasFatalFailure())
        return;
    ASSERT_NO_FATAL_FAILURE(firmware());
    // The operating system's group key (index 1) and its rekey offload.
    const UCHAR oldGtk[16] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                              0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
    std::vector<UCHAR> key = wake_rekey_default_key(1, oldGtk);
    MP_PORT *port = s.port;
    ULONG read = 0, needed = 0;
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    ASSERT_TRUE(MpSetDot11Oid(&port, OID_DOT11_CIPHER_DEFAULT_KEY, key.data(), ULONG(key.size()), &read, &needed,
                              &st));
    ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(s.adapter->HwDevice->sc_ops->wow_set_gtk_offload(sc, 7, kck_, kek_, 4), 1);
    ieee80211_node *bss = s.vap->vap_bss;
    USHORT &seq = (bss->ext_caps & 0x2) ? bss->txseqs[0] : bss->txseqs[16];
    seq = 0x123;

    ASSERT_EQ(wake_rekey_set_power(s.adapter, MP_POWER_D3), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(sim_wow_armed(s.chip)) << "the chip was not armed";
    // The vap's record reached the offload block: its sequence number.
    ULONG handed = 0;
    std::memcpy(&handed, sc->sc_wow_offload + 8 + SIM_WOW_BLOCK_TXSEQ, 4);
    EXPECT_EQ(handed, 0x123u);

    const UCHAR newGtk[16] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8,
                              0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0};
    const std::vector<UCHAR> m1 = group_message_1(5, 2, newGtk);
    ASSERT_TRUE(sim_wow_offload_hear(fw_, m1.data(), ULONG(m1.size())));
    const auto sent = sim_wow_offload_sent(fw_);
    ASSERT_EQ(sent.size(), 1u) << "message 2";
    EXPECT_EQ((sent[0][22] | sent[0][23] << 8) >> 4, 0x123) << "sent with the host's next sequence number";

    ASSERT_EQ(wake_rekey_set_power(s.adapter, MP_POWER_D0), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(sim_wow_armed(s.chip));
    EXPECT_EQ(seq, 0x124) << "the vap goes on past the chip's frame";
    const ieee80211_key &gk = s.vap->vap_nw_keys[2];
    ASSERT_TRUE(gk.key_valid) << "the group key the chip took is installed";
    EXPECT_EQ(0, std::memcmp(gk.key_data, newGtk, 16));
}

} // namespace
