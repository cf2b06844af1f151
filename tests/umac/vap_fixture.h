// An attached upper-MAC device whose vap-create and vap-delete members are
// the test's own: vaps are set up and released by the vap layer exactly as
// the glue does it, without a lower MAC behind them.
#pragma once
#include <vector>
#include "platform/control.h"
#include "platform/ke.h"
#include "tests/umac/ic_fixture.h"
#include "umac/ieee80211_vap.h"

class VapTest : public IcTest {
protected:
    void SetUp() override
    {
        IcTest::SetUp();
        add_2g();
        set_device_rates();
        ieee80211_chan_setup(ic, FALSE);
        ASSERT_EQ(attach(), 0);
        current() = this;
        ic->ic_vap_create = create_cb;
        ic->ic_vap_delete = delete_cb;
        KeInitializeEvent(&release, NotificationEvent, FALSE);
        KeInitializeEvent(&held, NotificationEvent, FALSE);
    }
    void TearDown() override
    {
        for (ieee80211vap *v = ic->ic_vaps; v; v = ic->ic_vaps)
            wlan_vap_delete(v);
        plat_workitems_drain();
        // Events the resource manager still holds for the vaps keep their
        // BSS nodes: they run on the Common thread before the vaps can go.
        pass();
        plat_workitems_drain();
        current() = nullptr;
        IcTest::TearDown();
    }
    static VapTest *&current()
    {
        static VapTest *t = nullptr;
        return t;
    }
    static ieee80211vap *create_cb(ieee80211com *ic, ULONG opmode, ULONG cls, ULONG flags, const UCHAR *mac)
    {
        auto *vap = static_cast<ieee80211vap *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(ieee80211vap), 0));
        std::memset(static_cast<void *>(vap), 0, sizeof *vap);
        vap->vap_id = current()->next_id++;
        ieee80211_vap_setup(ic, vap, opmode, cls, flags, mac);
        ieee80211_vap_attach(vap);
        return vap;
    }
    static void delete_cb(ieee80211vap *vap)
    {
        // A held release waits here, before the vap is touched.
        if (current()->hold_release) {
            KeSetEvent(&current()->held, 0, FALSE);
            KeWaitForSingleObject(&current()->release, Executive, KernelMode, FALSE, nullptr);
        }
        current()->freed.push_back(vap);
        ieee80211_vap_detach(vap);
        OS_MEM_FREE(vap);
    }
public:
    ieee80211vap *create(ULONG opmode, ULONG flags = 0) { return wlan_vap_create(ic, opmode, 0, flags, nullptr); }
    // Deletes and lets the deferred release run.
    void remove(ieee80211vap *vap)
    {
        wlan_vap_delete(vap);
        plat_workitems_drain();
    }
    std::vector<ieee80211vap *> list() const
    {
        std::vector<ieee80211vap *> out;
        for (ieee80211vap *v = ic->ic_vaps; v; v = v->vap_next)
            out.push_back(v);
        return out;
    }

    ieee80211com *device() const { return ic; }
    size_t freed_count() const { return freed.size(); }

protected:
    ULONG next_id = 0;
    std::vector<ieee80211vap *> freed;
    // While set, the deferred release of a deleted vap waits for release.
    bool hold_release = false;
    KEVENT release;
    KEVENT held; // set once a release waits

};
