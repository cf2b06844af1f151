// The lower MAC's vap records: attach and detach by interface id, the
// configuration words, beacon stop, and the scan start and end operations.
#include "lmac/wyn_dev.h"
#include "tests/lmac/lmac_fixture.h"

namespace {

class WynVapTest : public LmacTest {
protected:
    void SetUp() override
    {
        LmacTest::SetUp();
        ASSERT_EQ(attach(), 0);
    }
    int upper = 0;
};

TEST_F(WynVapTest, AttachRefusesBadIdsAndOpmodes)
{
    struct {
        ULONG id, devOpmode;
        int status;
    } cases[] = {{8, 1, STATUS_INVALID_PARAMETER}, {0, 2, STATUS_INVALID_PARAMETER}, {0, 6, 0},
                 {0, 1, STATUS_INVALID_PARAMETER} /* in use */, {3, 1, 0}};
    for (auto c : cases)
        EXPECT_EQ(ops->vap_attach(sc, c.id, &upper, c.devOpmode, c.devOpmode, 0), c.status) << c.id << "/" << c.devOpmode;
    EXPECT_EQ(sc->sc_nvaps, 2);
    EXPECT_EQ(sc->sc_opmode, 1u);
    wyn_dev_vap *av = wyn_dev_vap_of(sc, 3);
    ASSERT_NE(av, nullptr);
    EXPECT_EQ(av->av_ieee, &upper);
    EXPECT_EQ(av->av_bslot, -1);
    EXPECT_EQ(av->av_config.fixed_retry_set, 0x03030303u);
    EXPECT_EQ(ops->vap_detach(sc, 3), 0);
    EXPECT_EQ(ops->vap_detach(sc, 3), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops->vap_detach(sc, 0), 0);
    EXPECT_EQ(sc->sc_nvaps, 0);
}

TEST_F(WynVapTest, StationAsApSetsTheDeviceFlag)
{
    ASSERT_EQ(ops->vap_attach(sc, 0, &upper, 1, 1, 1), 0);
    EXPECT_TRUE(sc->sc_flags & WYN_SC_STA_AP);
    ops->vap_detach(sc, 0);
}

TEST_F(WynVapTest, ConfigOfAFreeIdChangesNothing)
{
    const ULONG cfg[3] = {5, 6, 7};
    EXPECT_EQ(ops->vap_config(sc, 2, cfg), 0);
    EXPECT_EQ(ops->vap_config(sc, 8, cfg), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(ops->vap_attach(sc, 2, &upper, 1, 1, 0), 0);
    EXPECT_EQ(ops->vap_config(sc, 2, cfg), 0);
    EXPECT_EQ(wyn_dev_vap_of(sc, 2)->av_config.node_word, 7u);
    EXPECT_EQ(ops->vap_beacon_stop(sc, 2), 0);
    EXPECT_EQ(ops->vap_beacon_stop(sc, 4), STATUS_INVALID_PARAMETER);
    ops->vap_detach(sc, 2);
}

TEST_F(WynVapTest, ScanStartAndEnd)
{
    // A scan runs on an awake chip; attach left it in full sleep, whose
    // return after the scan would mark a full reset again.
    ops->pwrsave_awake(sc);
    ops->scan_start(sc);
    EXPECT_TRUE(sc->sc_flags & WYN_F_SCANNING);
    sc->sc_reg_parm.scan_end = 1;
    ops->scan_end(sc);
    EXPECT_FALSE(sc->sc_flags & WYN_F_SCANNING);
    EXPECT_FALSE(sc->sc_flags2 & WYN_SC2_FULL_RESET_PENDING) << "the scan-end byte is set";
    sc->sc_reg_parm.scan_end = 0;
    ops->scan_start(sc);
    ops->scan_end(sc);
    EXPECT_TRUE(sc->sc_flags2 & WYN_SC2_FULL_RESET_PENDING);
}

} // namespace
