// The Wi-Fi Direct session's reading of the device list the miniport hands
// back: every entry and its IEs only as far as the list holds them.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "platform/nwifi_session_wfd.h"

namespace {

void put32_at(std::vector<UCHAR> &b, size_t at, ULONG v) { std::memcpy(&b[at], &v, 4); }

// One entry: 96 fixed bytes (frequency at 4, transmitter at 28, beacon and
// probe-response IE offsets and lengths from 76), then its probe IEs.
std::vector<UCHAR> entry(UCHAR last, const std::vector<UCHAR> &probe, ULONG probeAt = 96)
{
    std::vector<UCHAR> e(96, 0);
    put32_at(e, 4, 2437);
    const UCHAR ta[6] = {0x02, 0x00, 0x00, 0x5A, 0x50, last};
    std::memcpy(&e[28], ta, 6);
    put32_at(e, 84, probeAt);
    put32_at(e, 88, ULONG(probe.size()));
    e.insert(e.end(), probe.begin(), probe.end());
    return e;
}

} // namespace

TEST(NwifiWfdDeviceList, EntriesAreReadOnlyInsideTheList)
{
    const std::vector<UCHAR> ies = {0xDD, 0x04, 0x50, 0x6F, 0x9A, 0x09};
    std::vector<UCHAR> two = entry(1, ies);
    const std::vector<UCHAR> second = entry(2, {});
    two.insert(two.end(), second.begin(), second.end());
    std::vector<UCHAR> beyond = entry(3, ies);
    put32_at(beyond, 88, 7); // one byte past the list
    std::vector<UCHAR> wraps = entry(4, ies);
    put32_at(wraps, 84, 0xFFFFFFF0u); // offset + length wraps in 32 bits
    put32_at(wraps, 88, 0x20);
    struct row {
        const char *name;
        std::vector<UCHAR> list;
        NDIS_STATUS status;
        size_t devices;
    };
    const row rows[] = {
        {"two entries", two, NDIS_STATUS_SUCCESS, 2},
        {"an empty list", {}, NDIS_STATUS_SUCCESS, 0},
        {"a fixed part cut short", std::vector<UCHAR>(95, 0), NDIS_STATUS_INVALID_DATA, 0},
        {"IEs inside the fixed part", entry(5, ies, 90), NDIS_STATUS_INVALID_DATA, 0},
        {"IEs past the list", beyond, NDIS_STATUS_INVALID_DATA, 0},
        {"IEs whose end wraps", wraps, NDIS_STATUS_INVALID_DATA, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<nwifi_wfd_device> out;
        EXPECT_EQ(nwifi_wfd_decode_device_list(r.list.data(), r.list.size(), &out), r.status);
        if (r.status != NDIS_STATUS_SUCCESS)
            continue;
        ASSERT_EQ(out.size(), r.devices);
        if (r.devices == 2) {
            EXPECT_EQ(out[0].address[5], 1);
            EXPECT_EQ(out[0].center_frequency, 2437u);
            EXPECT_EQ(out[0].probe_ies, ies);
            EXPECT_EQ(out[1].address[5], 2);
            EXPECT_TRUE(out[1].probe_ies.empty());
        }
    }
}
