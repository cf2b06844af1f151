// Every native 802.11 query at each boundary of its answer (the small
// lengths, and just below and at each need it names): the answer never
// claims more bytes than the buffer holds, a "too short" answer names a need
// beyond the buffer, and nothing is written past the buffer (each buffer is
// its own exact-size allocation).
#include <set>
#include "oid_fixture.h"

namespace {

const NDIS_OID kQueries[] = {
    OID_DOT11_MPDU_MAX_LENGTH, OID_DOT11_OPERATION_MODE_CAPABILITY, OID_DOT11_CURRENT_OPERATION_MODE,
    OID_DOT11_ATIM_WINDOW, OID_DOT11_NIC_POWER_STATE, OID_DOT11_OPTIONAL_CAPABILITY,
    OID_DOT11_CURRENT_OPTIONAL_CAPABILITY, OID_DOT11_STATION_ID, OID_DOT11_CF_POLLABLE,
    OID_DOT11_OPERATIONAL_RATE_SET, OID_DOT11_BEACON_PERIOD, OID_DOT11_DTIM_PERIOD, OID_DOT11_RTS_THRESHOLD,
    OID_DOT11_FRAGMENTATION_THRESHOLD, OID_DOT11_SHORT_RETRY_LIMIT, OID_DOT11_LONG_RETRY_LIMIT,
    OID_DOT11_MAX_TRANSMIT_MSDU_LIFETIME, OID_DOT11_MAX_RECEIVE_LIFETIME, OID_DOT11_CURRENT_REG_DOMAIN,
    OID_DOT11_TEMP_TYPE, OID_DOT11_DIVERSITY_SUPPORT, OID_DOT11_CURRENT_TX_POWER_LEVEL, OID_DOT11_CURRENT_CHANNEL,
    OID_DOT11_CURRENT_FREQUENCY, OID_DOT11_CCA_MODE_SUPPORTED, OID_DOT11_CURRENT_CCA_MODE, OID_DOT11_ED_THRESHOLD,
    OID_DOT11_FREQUENCY_BANDS_SUPPORTED, OID_DOT11_RF_USAGE, OID_DOT11_MAX_MAC_ADDRESS_STATES,
    OID_DOT11_MULTI_DOMAIN_CAPABILITY_IMPLEMENTED, OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED,
    OID_DOT11_COUNTRY_STRING, OID_DOT11_DESIRED_COUNTRY_OR_REGION_STRING,
    OID_DOT11_SUPPORTED_COUNTRY_OR_REGION_STRING, OID_DOT11_SHORT_PREAMBLE_OPTION_IMPLEMENTED,
    OID_DOT11_PBCC_OPTION_IMPLEMENTED, OID_DOT11_ERP_PBCC_OPTION_IMPLEMENTED, OID_DOT11_ERP_PBCC_OPTION_ENABLED,
    OID_DOT11_DSSS_OFDM_OPTION_IMPLEMENTED, OID_DOT11_DSSS_OFDM_OPTION_ENABLED,
    OID_DOT11_SHORT_SLOT_TIME_OPTION_IMPLEMENTED, OID_DOT11_SHORT_SLOT_TIME_OPTION_ENABLED, OID_DOT11_WPS_ENABLED,
    OID_DOT11_CIPHER_DEFAULT_KEY_ID, OID_DOT11_HARDWARE_PHY_STATE, OID_DOT11_CURRENT_PHY_ID,
    OID_DOT11_EXCLUDE_UNENCRYPTED, OID_DOT11_AUTO_CONFIG_ENABLED, OID_DOT11_QOS_PARAMS,
    OID_DOT11_AVAILABLE_CHANNEL_LIST, OID_DOT11_AVAILABLE_FREQUENCY_LIST, OID_DOT11_SUPPORTED_PHY_TYPES,
    OID_DOT11_SUPPORTED_POWER_LEVELS, OID_DOT11_SUPPORTED_TX_ANTENNA, OID_DOT11_SUPPORTED_RX_ANTENNA,
    OID_DOT11_DIVERSITY_SELECTION_RX, OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, OID_DOT11_SUPPORTED_DATA_RATES_VALUE,
    OID_DOT11_DESIRED_PHY_LIST, OID_DOT11_ACTIVE_PHY_LIST, OID_DOT11_DESIRED_SSID_LIST,
    OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, OID_DOT11_STATISTICS, OID_DOT11_UNICAST_USE_GROUP_ENABLED,
    OID_DOT11_MEDIA_STREAMING_ENABLED, OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, OID_DOT11_HIDDEN_NETWORK_ENABLED,
    OID_DOT11_SAFE_MODE_ENABLED, OID_DOT11_DESIRED_BSS_TYPE, OID_DOT11_POWER_MGMT_REQUEST,
    OID_DOT11_POWER_MGMT_MODE_STATUS, OID_DOT11_EXTSTA_CAPABILITY, OID_DOT11_IBSS_PARAMS,
    OID_DOT11_DESIRED_BSSID_LIST, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
    OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM,
    OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR,
    OID_DOT11_PRIVACY_EXEMPTION_LIST, OID_DOT11_PMKID_LIST, OID_DOT11_DATA_RATE_MAPPING_TABLE,
    OID_DOT11_ENUM_ASSOCIATION_INFO,
};

bool too_short(NDIS_STATUS s)
{
    return s == NDIS_STATUS_BUFFER_OVERFLOW || s == NDIS_STATUS_INVALID_LENGTH || s == NDIS_STATUS_BUFFER_TOO_SHORT;
}

class OidShortBufferTest : public OidAdapterTest {
protected:
    // The small lengths where headers and counts are written, then each
    // length a short answer names and the one below it, until the answer
    // fits: every boundary an answer has.
    template <typename Issue> void sweep(Issue issue)
    {
        std::vector<ULONG> todo = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 15, 16, 19, 20, 23, 24, 27, 28};
        std::set<ULONG> tried;
        while (!todo.empty() && tried.size() < 64) {
            ULONG length = todo.back();
            todo.pop_back();
            if (length > 4096 || !tried.insert(length).second)
                continue;
            SCOPED_TRACE(testing::Message() << "length " << length);
            wyn_oid_answer a = issue(length);
            EXPECT_LE(a.done, length) << "more bytes written than the buffer holds";
            if (too_short(a.status)) {
                EXPECT_GT(a.needed, length) << "a short answer must name a larger buffer";
                if (a.needed > length) {
                    todo.push_back(a.needed - 1);
                    todo.push_back(a.needed);
                }
            }
            if (HasFailure())
                return;
        }
    }
};

TEST_F(OidShortBufferTest, EveryQueryStaysInsideItsBufferAndNamesWhatItNeeds)
{
    for (NDIS_OID oid : kQueries) {
        SCOPED_TRACE(testing::Message() << std::hex << "oid 0x" << oid);
        sweep([&](ULONG length) { return query(oid, length); });
        if (HasFailure())
            return;
    }
}

TEST_F(OidShortBufferTest, StatisticsOfAnAdapterWithoutPhysStayInsideTheRecord)
{
    // No PHY mode mapped (a device whose modes the driver does not know):
    // the fixed record is still the smallest answer.
    ULONG kept = adapter->PhyCount;
    adapter->PhyCount = 0;
    wyn_oid_answer a = query(OID_DOT11_STATISTICS, 400);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 400u);
    a = query(OID_DOT11_STATISTICS, 399);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.needed, 400u);
    adapter->PhyCount = kept;
}

TEST_F(OidShortBufferTest, MethodAnswersStayInsideTheirOutput)
{
    const std::vector<UCHAR> phy0(24, 0);
    sweep([&](ULONG out) { return method(OID_DOT11_ENUM_BSS_LIST, {}, 0, out); });
    sweep([&](ULONG out) { return method(OID_DOT11_RECV_SENSITIVITY_LIST, phy0, 24, out); });
}

} // namespace
