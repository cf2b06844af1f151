// The PAL tests' fixture: the platform stand-in, a harness of two PALs
// (or one), and helpers to read what the hosts were told.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "support/pal_harness.h"
#include "support/platform_fixture.h"

// Turns spaced hex text into bytes and back, and gives tests a harness at one of three stages.
// make() builds it, started() also starts it, and connected() also brings up a physical and a
// logical link; the last two clear the hosts' events so that a test sees just its own. TearDown()
// shuts the harness down and checks that no frame buffer is left. H() skips spaces but no other
// separator, and drops an odd last digit.
inline std::vector<UCHAR> H(const char *text)
{
    std::vector<UCHAR> out;
    std::string digits;
    for (const char *p = text; *p; ++p)
        if (*p != ' ')
            digits += *p;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<UCHAR>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::vector<UCHAR> H(const std::string &text) { return H(text.c_str()); }

inline std::string hexs(const std::vector<UCHAR> &v)
{
    static const char *d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i)
            s += ' ';
        s += d[v[i] >> 4];
        s += d[v[i] & 15];
    }
    return s;
}

// One event per line, for the text of a failed expectation.
inline std::string events_text(const pal_side &s)
{
    std::string t;
    for (const auto &e : s.events)
        t += hexs(e) + "\n";
    return t;
}

class PalTest : public PlatformTest {
protected:
    void SetUp() override { PlatformTest::SetUp(); }
    void TearDown() override
    {
        // h_ is null when a test built no harness or reset it itself; the buffer count is not
        // checked then.
        if (h_) {
            // The count has to be taken while the harness exists, and the harness has to go before
            // PlatformTest::TearDown() ends the platform.
            const int live = h_->shutdown();
            h_.reset();
            EXPECT_EQ(live, 0) << "frame buffers neither sent nor returned";
        }
        PlatformTest::TearDown();
    }

    // Replaces an earlier harness, so a reference returned before this call no longer holds.
    pal_harness &make(int sides = 2)
    {
        h_ = std::make_unique<pal_harness>(sides);
        return *h_;
    }

    pal_harness &started(int sides = 2)
    {
        make(sides);
        // ASSERT_TRUE cannot be used here because it returns void, so the test runs on after a
        // failed start.
        EXPECT_TRUE(h_->start()) << "the AMP ports never came up";
        for (int i = 0; i < sides; ++i)
            h_->side[i].events.clear();
        return *h_;
    }

    // A connected link between the two sides, with logical link 0x0101
    // both ways; the hosts' events so far are cleared.
    pal_harness &connected(const std::vector<UCHAR> &key = pal_harness::key32(0x21))
    {
        pal_harness &h = started();
        h.bring_up(1, key, key);
        // Status 0 and physical handle 1. Exactly one such event is expected on each side.
        EXPECT_EQ(h.side[0].events_of(HCI_EV_PHY_LINK_COMPLETE), (std::vector<std::vector<UCHAR>>{{0, 1}}))
            << events_text(h.side[0]);
        EXPECT_EQ(h.side[1].events_of(HCI_EV_PHY_LINK_COMPLETE), (std::vector<std::vector<UCHAR>>{{0, 1}}))
            << events_text(h.side[1]);
        h.command(0, pal_harness::logical_link_cmd(true, 1));
        h.command(1, pal_harness::logical_link_cmd(false, 1));
        EXPECT_TRUE(h.settle());
        for (int i = 0; i < 2; ++i)
            h.side[i].events.clear();
        return h;
    }

    std::unique_ptr<pal_harness> h_;
};
