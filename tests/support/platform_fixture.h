// The common fixture: a clean platform stand-in on the virtual clock, and a
// check that the test left no pool block or work item behind.
#pragma once
#include <gtest/gtest.h>
#include "platform/control.h"

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat_reset();
        plat_clock_use_virtual(true);
        mem_before_ = plat_mem_outstanding();
    }
    void TearDown() override
    {
        plat_workitems_drain();
        plat_dpc_drain();
        if (check_leaks_) {
            EXPECT_EQ(plat_mem_outstanding(), mem_before_) << "pool blocks leaked";
        }
        EXPECT_EQ(plat_irql_violations(), 0);
        plat_clock_set_auto_advance(false);
        plat_fail_clear();
    }
    // Texts printed to the kernel debugger since SetUp.
    static std::vector<std::string> dbg() { return plat_dbg_texts(); }

    bool check_leaks_ = true;

private:
    size_t mem_before_ = 0;
};
