// The scripted access point alone on the air with a raw station: the test
// builds the station's frames by hand and reads what comes back.
#pragma once
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "sim/sim_air.h"
#include "sim/sim_crypto.h"
#include "sim/sim_ie_parse.h"
#include "tests/support/platform_fixture.h"

class SimApTest : public PlatformTest {
protected:
    static constexpr UCHAR kSta[6] = {0x02, 0x00, 0x00, 0x5A, 0x00, 0x07};
    static constexpr UCHAR kBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

    void SetUp() override
    {
        PlatformTest::SetUp();
        air = sim_air_create();
        sim_air_set_adapter(air, &SimApTest::on_rx, this);
    }
    void TearDown() override
    {
        sim_ap_destroy(ap);
        sim_air_destroy(air);
        PlatformTest::TearDown();
    }
    void make(const sim_ap_config &c)
    {
        cfg = c;
        ap = sim_ap_create(air, c);
    }

    static void on_rx(void *ctx, const sim_air_frame &f)
    {
        auto *t = static_cast<SimApTest *>(ctx);
        std::lock_guard<std::mutex> g(t->rx_lock);
        t->rx.push_back(f);
    }
    std::vector<sim_air_frame> take()
    {
        // A frame the access point's timer sent is heard once its airtime
        // has passed: the deferred call that sends it has returned then.
        plat_dpc_drain();
        std::lock_guard<std::mutex> g(rx_lock);
        std::vector<sim_air_frame> v = std::move(rx);
        rx.clear();
        return v;
    }

    // A management frame from the station: to a1 in BSS a3.
    std::vector<UCHAR> mgmt(UCHAR fc0, const UCHAR *a1, const UCHAR *a3, const std::vector<UCHAR> &body)
    {
        std::vector<UCHAR> f = {fc0, 0, 0, 0};
        f.insert(f.end(), a1, a1 + 6);
        f.insert(f.end(), kSta, kSta + 6);
        f.insert(f.end(), a3, a3 + 6);
        f.push_back(static_cast<UCHAR>(sta_seq << 4));
        f.push_back(static_cast<UCHAR>(sta_seq >> 4));
        sta_seq = static_cast<USHORT>((sta_seq + 1) & 0xFFF);
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
    std::vector<UCHAR> to_ap(UCHAR fc0, const std::vector<UCHAR> &body) { return mgmt(fc0, cfg.bssid, cfg.bssid, body); }
    void send(std::vector<UCHAR> bytes)
    {
        sim_air_frame f;
        f.bytes = std::move(bytes);
        sim_air_transmit(air, std::move(f));
    }
    // The elements of an answer from its offset on.
    static std::vector<sim_ie> elements(const std::vector<UCHAR> &f, size_t at)
    {
        std::vector<sim_ie> v;
        std::string why;
        EXPECT_TRUE(sim_ie_split(f.data() + at, f.size() - at, &v, &why)) << why;
        return v;
    }
    static const sim_ie *find(const std::vector<sim_ie> &v, uint8_t id)
    {
        for (const auto &e : v)
            if (e.id == id)
                return &e;
        return nullptr;
    }
    static USHORT u16(const std::vector<UCHAR> &f, size_t at) { return static_cast<USHORT>(f[at] | f[at + 1] << 8); }
    static std::vector<UCHAR> elem(UCHAR id, const std::vector<UCHAR> &body)
    {
        std::vector<UCHAR> e(2 + body.size());
        e[0] = id;
        e[1] = static_cast<UCHAR>(body.size());
        std::copy(body.begin(), body.end(), e.begin() + 2);
        return e;
    }
    static std::vector<UCHAR> join(std::initializer_list<std::vector<UCHAR>> parts)
    {
        std::vector<UCHAR> v;
        for (const auto &p : parts)
            v.insert(v.end(), p.begin(), p.end());
        return v;
    }
    std::vector<UCHAR> ssid_ie() const { return elem(0, std::vector<UCHAR>(cfg.ssid.begin(), cfg.ssid.end())); }
    static std::vector<UCHAR> rates_ie() { return elem(1, {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24}); }
    // An association request body: capability, listen interval, SSID, rates.
    std::vector<UCHAR> assoc_body() const { return join({{0x01, 0x04, 10, 0}, ssid_ie(), rates_ie()}); }

    sim_air *air = nullptr;
    sim_ap *ap = nullptr;
    sim_ap_config cfg;
    std::mutex rx_lock;
    std::vector<sim_air_frame> rx;
    USHORT sta_seq = 300;
};
