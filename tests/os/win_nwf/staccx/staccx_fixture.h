// The station's CCX extensions on the whole road, talked to as the
// companion service talks to them: records through the real miniport's
// OID entry, indications read back from what NDIS was given.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_Private.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/staconn/staconn_fixture.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "sim/sim_ap.h"
#include "tools/wyn-sim/ccx_companion.h"

namespace staccx {

using staconn::rd32;

inline std::vector<UCHAR> le32v(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }

class StaCcxTest : public staconn::StaConnTest {
protected:
    void SetUp() override
    {
        staconn::StaConnTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NE(StaCcxGetContext(s.port), nullptr) << "no CCX context on the station port";
        // The adapter's CCX switch on, as its registry would have it: the
        // station's frame hooks run only then.
        UCHAR *group2 = MpGetRegistryGroup(s.adapter, 2);
        ASSERT_NE(group2, nullptr);
        const ULONG on = 1;
        std::memcpy(group2 + MP_REG2_CCX, &on, sizeof on);
        StaCcxSetEnabled(s.port, 1);
        c.adapter = s.adapter;
        c.port = s.port->PortNumber;
        c.from = plat_ndis_events().size();
    }

    StaCcxContext *ctx() { return StaCcxGetContext(s.port); }

    // The transmit power limit the lower MAC holds for a band, half dB.
    USHORT power_limit(bool is2g)
    {
        wyn_softc *sc = s.port->HwDevice->sc_dev;
        return is2g ? sc->sc_config.txpowlimit2G : sc->sc_config.txpowlimit5G;
    }

    ccx_companion c;
};

} // namespace staccx
