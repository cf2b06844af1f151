// The association machine against the scripted access point on the air:
// the normal run, reassociation, rejoins after deauthentications (bounded),
// the access point leaving, a disassociation during authentication and
// stops. The machine is started with the access point's entry of the scan
// table, after a scan.
#include "tests/umac/connection/conn_fixture.h"

namespace {

class AssocSmTest : public ConnAirTest {
protected:
    bool with_second() override { return false; }

    void SetUp() override
    {
        ConnAirTest::SetUp();
        if (HasFatalFailure())
            return;
        asm_ = wlan_assoc_sm_create(osh, s.vap);
        ASSERT_NE(asm_, nullptr);
        wlan_assoc_sm_register_event_handler(asm_, &notes, &conn_fixture::on_assoc_note);
        ASSERT_TRUE(fill_table());
        wlan_scan_table_iterate(
            s.vap,
            [](PVOID arg, ieee80211_scan_entry *se) {
                auto *self = static_cast<AssocSmTest *>(arg);
                if (!self->entry_ && std::memcmp(wlan_scan_entry_bssid(se), kStrong, 6) == 0) {
                    wlan_scan_entry_add_reference(se, "AssocSmTest", __LINE__);
                    self->entry_ = se;
                }
                return 0;
            },
            this);
        ASSERT_NE(entry_, nullptr) << "the scan did not find the access point";
        refs_ = ieee80211_scan_entry_refcount(entry_);
    }

    void TearDown() override
    {
        if (asm_) {
            sim_ap_script_drops(s.ap, 0, 0, 0);
            if (wlan_assoc_sm_stop(asm_, 0) == 0)
                wait_for([&] { return wlan_assoc_sm_state(asm_) == IEEE80211_ASSOC_STATE_INIT && !started(); });
            if (entry_) {
                EXPECT_EQ(ieee80211_scan_entry_refcount(entry_), refs_) << "the machine kept a reference";
            }
            wlan_assoc_sm_delete(asm_);
            asm_ = nullptr;
        }
        if (entry_)
            wlan_scan_entry_remove_reference(entry_, "AssocSmTest", __LINE__);
        entry_ = nullptr;
        ConnAirTest::TearDown();
    }

    bool started() const { return (InterlockedOr(&asm_->flags, 0) & static_cast<LONG>(WLAN_ASSOC_SM_STARTED)) != 0; }
    ieee80211_scan_entry *entry() { return entry_; }
    bool wait_final() // INIT reached with its notification (type 1 or 2)
    {
        return wait_for([&] {
            return notes.count(WLAN_ASSOC_SM_EVENT_FAILED) + notes.count(WLAN_ASSOC_SM_EVENT_STOPPED) > 0;
        });
    }

public:
    wlan_assoc_sm *asm_ = nullptr;
    ieee80211_scan_entry *entry_ = nullptr;
    UCHAR refs_ = 0;
};

TEST_F(AssocSmTest, JoinsAuthenticatesAndAssociatesThenRuns)
{
    ASSERT_EQ(wlan_assoc_sm_start(asm_, entry(), nullptr), 0);
    ASSERT_TRUE(wait_note(WLAN_ASSOC_SM_EVENT_SUCCESS)) << notes.text() << " mlme " << rec.summary();
    EXPECT_EQ(wlan_assoc_sm_state(asm_), IEEE80211_ASSOC_STATE_RUN);
    EXPECT_EQ(wlan_scan_entry_assoc_state(entry()), 2u);
    EXPECT_TRUE(connected_to(kStrong));
    const sim_ap_stats st = sim_ap_get_stats(s.ap);
    EXPECT_EQ(st.auth, 1u);
    EXPECT_EQ(st.assoc_responses, 1u);
    EXPECT_EQ(st.reassoc_responses, 0u);
    // A second start while running is refused; a start without entry too.
    EXPECT_EQ(wlan_assoc_sm_start(asm_, entry(), nullptr), static_cast<int>(STATUS_INVALID_DEVICE_STATE));
    EXPECT_EQ(wlan_assoc_sm_start(asm_, nullptr, nullptr), static_cast<int>(STATUS_INVALID_PARAMETER));
    // A stop that disassociates: the frame reaches the access point, INIT reports type 2.
    ASSERT_EQ(wlan_assoc_sm_stop(asm_, WLAN_ASSOC_SM_STOP_DISASSOC), 0);
    EXPECT_EQ(wlan_assoc_sm_stop(asm_, 0), static_cast<int>(STATUS_INVALID_DEVICE_STATE)) << "already stopping";
    ASSERT_TRUE(wait_final()) << notes.text();
    EXPECT_EQ(notes.last(WLAN_ASSOC_SM_EVENT_STOPPED).data, 0u);
    EXPECT_TRUE(wait_for([&] { return sim_ap_get_stats(s.ap).disassoc_heard >= 1; }));
    EXPECT_EQ(sim_ap_get_stats(s.ap).reason_heard, 8);
    EXPECT_FALSE(ieee80211_vap_is_connected(s.vap));
}

TEST_F(AssocSmTest, EntryAlreadyAssociatedReassociatesNamingThePreviousBssid)
{
    static const UCHAR prev[6] = {0x02, 0x00, 0x00, 0xAA, 0x00, 0x77};
    wlan_scan_entry_set_assoc_state(entry(), 2);
    ASSERT_EQ(wlan_assoc_sm_start(asm_, entry(), prev), 0);
    ASSERT_TRUE(wait_note(WLAN_ASSOC_SM_EVENT_SUCCESS)) << notes.text();
    const sim_ap_stats st = sim_ap_get_stats(s.ap);
    EXPECT_EQ(st.auth, 0u) << "an authenticated entry goes from the join straight to the reassociation";
    EXPECT_EQ(st.reassoc_responses, 1u);
    bool named = false;
    for (const std::string &l : sim_ap_heard(s.ap))
        named = named || (l.find("reassoc req") == 0 && l.find("current=02:00:00:aa:00:77") != std::string::npos);
    EXPECT_TRUE(named) << heard();
}

// Deauthentications 500 ms after each association: five rejoins, each with
// a rejoin notice (type 3, data 5), then INIT with type 1. With the
// reconnect setting on, reasons 2 and 4 take the bounded rejoin with
// back-off rather than rejoining for ever.
struct DropRow {
    USHORT reason;
    bool reconnect;
    ULONG min_last_gap_ms; // the fifth rejoin waits at least this long before it joins
};

TEST_F(AssocSmTest, DeauthenticationAfterEachAssociationEndsAfterFiveRejoins)
{
    const DropRow rows[] = {
        {1, false, 0},
        {2, false, 0},
        {2, true, 1600},
        {4, true, 1600},
    };
    for (const DropRow &r : rows) {
        SCOPED_TRACE("reason " + std::to_string(r.reason) + (r.reconnect ? " reconnect on" : " reconnect off"));
        notes.list.clear();
        ASSERT_EQ(wlan_set_param(s.vap, 67, r.reconnect ? 1 : 0), 0);
        sim_ap_script_drops(s.ap, r.reason, 500, 8);
        const ULONG sent_before = sim_ap_drops_sent(s.ap);
        ASSERT_EQ(wlan_assoc_sm_start(asm_, entry(), nullptr), 0);
        ASSERT_TRUE(wait_final()) << notes.text();
        EXPECT_EQ(notes.count(WLAN_ASSOC_SM_EVENT_REJOIN), 5u) << notes.text();
        EXPECT_EQ(notes.count(WLAN_ASSOC_SM_EVENT_SUCCESS), 6u) << notes.text();
        EXPECT_EQ(notes.last(WLAN_ASSOC_SM_EVENT_REJOIN).data, 5u);
        EXPECT_EQ(notes.count(WLAN_ASSOC_SM_EVENT_FAILED), 1u);
        EXPECT_EQ(sim_ap_drops_sent(s.ap) - sent_before, 6u);
        if (r.min_last_gap_ms) {
            const std::vector<conn_note> all = notes.all();
            ULONGLONG rejoin_at = 0, up_at = 0;
            for (const conn_note &n : all) {
                if (n.type == WLAN_ASSOC_SM_EVENT_REJOIN)
                    rejoin_at = n.at_ms;
                if (n.type == WLAN_ASSOC_SM_EVENT_SUCCESS)
                    up_at = n.at_ms;
            }
            EXPECT_GE(up_at - rejoin_at, r.min_last_gap_ms) << notes.text();
        }
        EXPECT_FALSE(started());
        sim_ap_script_drops(s.ap, 0, 0, 0);
        wlan_scan_entry_set_assoc_state(entry(), 0);
    }
    ASSERT_EQ(wlan_set_param(s.vap, 67, 0), 0);
}

// The access point leaving (reason 8) more than a second after the
// association: type 1 with data 6; with a stop pending, type 2 with data 6.
TEST_F(AssocSmTest, AccessPointLeavingEndsTheRunWithReasonSix)
{
    for (bool stop_pending : {false, true}) {
        SCOPED_TRACE(stop_pending ? "stop pending" : "no stop");
        notes.list.clear();
        ASSERT_EQ(wlan_assoc_sm_start(asm_, entry(), nullptr), 0);
        ASSERT_TRUE(wait_note(WLAN_ASSOC_SM_EVENT_SUCCESS)) << notes.text();
        ASSERT_TRUE(wait_beacons(12)); // more than a second in RUN
        if (stop_pending) {
            // The stop is marked but its event is not yet handled when the
            // deauthentication is: it is handed in behind it.
            qfw_os_spin_lock(&asm_->lock);
            InterlockedOr(&asm_->flags, static_cast<LONG>(WLAN_ASSOC_SM_STOPPING));
            qfw_os_spin_unlock(&asm_->lock);
        }
        sim_ap_send_deauth(s.ap, s.vap->vap_myaddr, 8, SIM_AP_PROTECT_NONE);
        ASSERT_TRUE(wait_final()) << notes.text();
        const ULONG type = stop_pending ? WLAN_ASSOC_SM_EVENT_STOPPED : WLAN_ASSOC_SM_EVENT_FAILED;
        EXPECT_EQ(notes.count(type), 1u) << notes.text();
        EXPECT_EQ(notes.last(type).data, WLAN_ASSOC_SM_REASON_AP_LEFT);
        EXPECT_EQ(notes.count(WLAN_ASSOC_SM_EVENT_REJOIN), 0u);
        wlan_scan_entry_set_assoc_state(entry(), 0);
    }
}

TEST_F(AssocSmTest, DisassociationDuringAuthenticationNotifiesAndAuthenticatesAgain)
{
    asm_->request_timeout = 60000; // the access point keeps the station waiting in AUTH
    sim_ap_set_answering(s.ap, false);
    ASSERT_EQ(wlan_assoc_sm_start(asm_, entry(), nullptr), 0);
    ASSERT_TRUE(wait_for([&] { return sim_ap_get_stats(s.ap).mgmt_heard[11] >= 1; }));
    ASSERT_TRUE(wait_for([&] { return wlan_assoc_sm_state(asm_) == IEEE80211_ASSOC_STATE_AUTH; }));
    // Later requests are answered; the one under way stays unanswered.
    sim_ap_set_answering(s.ap, true);
    sim_ap_send_disassoc(s.ap, s.vap->vap_myaddr, 3, SIM_AP_PROTECT_NONE);
    ASSERT_TRUE(wait_note(WLAN_ASSOC_SM_EVENT_REJOIN)) << notes.text();
    EXPECT_EQ(notes.last(WLAN_ASSOC_SM_EVENT_REJOIN).data, 4u);
    // The request the machine replaced does not count as a failed attempt:
    // authentication goes on to the association.
    ASSERT_TRUE(wait_note(WLAN_ASSOC_SM_EVENT_SUCCESS)) << notes.text();
    EXPECT_EQ(notes.count(WLAN_ASSOC_SM_EVENT_FAILED), 0u) << notes.text();
    EXPECT_GE(sim_ap_get_stats(s.ap).mgmt_heard[11], 2u) << "authentication started again";
}

// A stop with the synchronous flag is delivered (the framework has no
// synchronous delivery here) and disassociates first.
TEST_F(AssocSmTest, SynchronousStopIsDelivered)
{
    ASSERT_EQ(wlan_assoc_sm_start(asm_, entry(), nullptr), 0);
    ASSERT_TRUE(wait_note(WLAN_ASSOC_SM_EVENT_SUCCESS)) << notes.text();
    ASSERT_EQ(wlan_assoc_sm_stop(asm_, WLAN_ASSOC_SM_STOP_DISASSOC | WLAN_ASSOC_SM_STOP_SYNC), 0);
    ASSERT_TRUE(wait_final()) << "the stop was never handled: " << notes.text();
    EXPECT_EQ(notes.count(WLAN_ASSOC_SM_EVENT_STOPPED), 1u);
    EXPECT_TRUE(wait_for([&] { return sim_ap_get_stats(s.ap).disassoc_heard >= 1; }));
    EXPECT_FALSE(ieee80211_vap_is_connected(s.vap));
}

// Creation checks that its handler tables are on the vap: with every table
// slot of the vap taken it fails and leaves nothing behind.
TEST_F(AssocSmTest, CreationFailsWhenTheHandlerTablesCannotBeRegistered)
{
    static const ieee80211_mlme_event_handler_table filler{};
    int taken = 0;
    static char args[IEEE80211_MAX_VAP_HANDLER_TABLES];
    while (taken < IEEE80211_MAX_VAP_HANDLER_TABLES &&
           wlan_vap_register_mlme_event_handlers(s.vap, &args[taken], &filler) == 0)
        ++taken;
    const size_t blocks = qfw_os_mem_tracked_count();
    wlan_assoc_sm *other = wlan_assoc_sm_create(osh, s.vap);
    EXPECT_EQ(other, nullptr) << "created with no way to hear the MLME";
    if (other)
        wlan_assoc_sm_delete(other);
    EXPECT_EQ(qfw_os_mem_tracked_count(), blocks);
    for (int i = 0; i < taken; ++i)
        wlan_vap_unregister_mlme_event_handlers(s.vap, &args[i], &filler);
}

} // namespace
