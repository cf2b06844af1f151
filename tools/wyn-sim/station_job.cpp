// wyn-sim's main job: what a user of the adapter does, through the
// operating system's native 802.11 session, against scripted access points
// on the simulated air.
#include "tools/wyn-sim/station_job.h"
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "lmac/dev/wyn_led.h"
#include "lmac/dev/wyn_spectral.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control_config.h"
#include "sim/sim_pcap_air.h"
#include "tools/wyn-sim/sta_os_session.h"
#include "umac/ieee80211_var.h"

namespace {



// Formats an address into one of four static buffers taken in turn, so up to four results can
// stand in one printf. The fifth call overwrites the first result; a caller that needs the text
// longer must copy it. The buffers and the counter have no lock.
const char *job_mac(const UCHAR *m)
{
    static char text[4][18];
    static int next = 0;
    char *t = text[next++ & 3];
    std::snprintf(t, 18, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

// Doubles as the filter for job_print: a status that gets nullptr here is not printed at all, so a
// new indication shows up only once it has a case.
const char *job_status_name(NDIS_STATUS s)
{
    switch (s) {
    case nwifi::NDIS_STATUS_DOT11_SCAN_CONFIRM: return "SCAN_CONFIRM";
    case nwifi::NDIS_STATUS_DOT11_ASSOCIATION_START: return "ASSOCIATION_START";
    case nwifi::NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION: return "ASSOCIATION_COMPLETION";
    case nwifi::NDIS_STATUS_DOT11_CONNECTION_START: return "CONNECTION_START";
    case nwifi::NDIS_STATUS_DOT11_CONNECTION_COMPLETION: return "CONNECTION_COMPLETION";
    case nwifi::NDIS_STATUS_DOT11_ROAMING_START: return "ROAMING_START";
    case nwifi::NDIS_STATUS_DOT11_ROAMING_COMPLETION: return "ROAMING_COMPLETION";
    case nwifi::NDIS_STATUS_DOT11_DISASSOCIATION: return "DISASSOCIATION";
    case nwifi::NDIS_STATUS_DOT11_LINK_QUALITY: return "LINK_QUALITY";
    default: return nullptr;
    }
}

// One line per station indication the OS consumed.
void job_print(const nwifi_indication &i)
{
    const char *name = job_status_name(i.status);
    if (!name)
        return;
    // Stays empty when the buffer does not decode, so the indication is still printed by its name
    // alone.
    std::string detail;
    char t[96];
    if (i.status == nwifi::NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION) {
        nwifi_assoc_completion a;
        if (nwifi_decode_assoc_completion(i.buffer, &a) == NDIS_STATUS_SUCCESS) {
            std::snprintf(t, sizeof t, " %s status 0x%X", job_mac(a.mac), static_cast<unsigned>(a.status));
            detail = t;
        }
    } else if (i.status == nwifi::NDIS_STATUS_DOT11_DISASSOCIATION) {
        UCHAR m[6];
        ULONG reason = 0;
        if (nwifi_decode_disassociation(i.buffer, m, &reason) == NDIS_STATUS_SUCCESS) {
            std::snprintf(t, sizeof t, " %s reason 0x%X", job_mac(m), static_cast<unsigned>(reason));
            detail = t;
        }
    } else if (i.status == nwifi::NDIS_STATUS_DOT11_LINK_QUALITY) {
        std::vector<nwifi_link_quality> q;
        // Only the first entry is printed; the emptiness test is what makes q[0] valid.
        if (nwifi_decode_link_quality(i.buffer, &q) == NDIS_STATUS_SUCCESS && !q.empty()) {
            std::snprintf(t, sizeof t, " %s quality %u", job_mac(q[0].peer), q[0].quality);
            detail = t;
        }
    } else if (i.status != nwifi::NDIS_STATUS_DOT11_ASSOCIATION_START && i.status != nwifi::NDIS_STATUS_DOT11_CONNECTION_START &&
               i.status != nwifi::NDIS_STATUS_DOT11_ROAMING_START) {
        // The remaining completions, the scan confirm among them, are read as one status word. The
        // three start indications are kept out of this branch and print their name only.
        ULONG st = 0;
        if (nwifi_decode_status_word(i, &st) == NDIS_STATUS_SUCCESS) {
            std::snprintf(t, sizeof t, " status 0x%X", static_cast<unsigned>(st));
            detail = t;
        }
    }
    std::printf("  os: %s%s\n", name, detail.c_str());
}

// Takes indications (printing each) up to and including the first of `status`.
bool job_until(wyn_sta_os *s, NDIS_STATUS status, nwifi_indication *out)
{
    std::vector<nwifi_indication> skipped;
    nwifi_indication i;
    const bool ok = nwifi_wait_indication(&s->os, status, &i, &skipped);
    // The skipped ones came before the match, so they are printed first to keep the order of
    // arrival. They are printed on a failed wait too, which shows what came instead; *out is then
    // left as it was.
    for (const nwifi_indication &k : skipped)
        job_print(k);
    if (ok) {
        job_print(i);
        *out = i;
    }
    return ok;
}

// Prints what the OS consumed since `from` in the session's pending order.
void job_print_new(wyn_sta_os *s, size_t from)
{
    // `from` is an index into the whole event list, taken with plat_ndis_event_count() before the
    // step of interest. Events of other kinds and of other ports are passed over, not counted
    // separately.
    std::vector<plat_ndis_event> ev = plat_ndis_events();
    for (size_t k = from; k < ev.size(); ++k)
        if (ev[k].kind == PLAT_EV_STATUS && ev[k].port == s->os.port)
            job_print(nwifi_indication{ev[k].port, ev[k].status, ev[k].buffer});
}

// Names the security from the RSN element (id 48) at fixed offsets. A network with AKM suite
// 00-0F-AC:2 and pairwise suite 00-0F-AC:4 comes out as "WPA2-PSK (CCMP)"; a suite the tables
// below don't know adds nothing to the plain "WPA2".
std::string job_security(const nwifi_bss_entry &e)
{
    size_t n = 0;
    const UCHAR *rsn = nwifi_find_ie(e.ies, 0, 48, &n);
    // With no RSN element, the privacy bit of the capability field (0x0010) is what tells "WEP"
    // from "open".
    if (!rsn)
        return (e.capability & 0x0010) ? "WEP" : "open";
    // Id and length, version, group suite, one pairwise suite, one AKM suite.
    std::string out = "WPA2";
    // Counting the two header bytes, the AKM suite sits in bytes 16 to 19, hence the length of 20.
    // This holds for a single pairwise suite; a second one would occupy bytes 14 to 17 and push
    // the AKM list four bytes on.
    if (n >= 20 && rsn[16] == 0x00 && rsn[17] == 0x0F && rsn[18] == 0xAC)
        out += rsn[19] == 2 ? "-PSK" : rsn[19] == 1 ? "-802.1X" : "";
    // The pairwise suite is in bytes 10 to 13, after the version (2, 3), the group suite (4 to 7)
    // and the pairwise count (8, 9).
    if (n >= 14 && rsn[10] == 0x00 && rsn[11] == 0x0F && rsn[12] == 0xAC)
        out += rsn[13] == 4 ? " (CCMP)" : rsn[13] == 2 ? " (TKIP)" : "";
    return out;
}

// Turns a center frequency in MHz into a channel number: 2412 gives (2412 - 2407) / 5 = 1, 2437
// gives 6, 5180 gives 36. Frequencies outside the two bands handled here give 0.
ULONG job_channel(ULONG mhz)
{
    // Channel 14 lies off the 5 MHz grid; the formula below would make it (2484 - 2407) / 5 = 15.
    if (mhz == 2484)
        return 14;
    if (mhz >= 2412 && mhz < 2484)
        return (mhz - 2407) / 5;
    return mhz >= 5000 ? (mhz - 5000) / 5 : 0;
}

// `count` frames each way through the access point (it echoes each one),
// and what the air and the access point saw of them.
bool job_traffic(wyn_sta_os *s, sim_ap *ap, ULONG count)
{
    ULONG echoed = 0;
    // The counters run on from earlier traffic, so both sets are read before and after and only
    // the differences are used.
    const sim_ap_stats before = sim_ap_get_stats(ap);
    // The air is counted for the BSSID in the session, so s->os.bssid must already name the same
    // access point as `ap`. After a roam the caller updates it first.
    const wyn_sta_os_air_counts air0 = wyn_sta_os_air(s, s->os.bssid);
    bool ok = wyn_sta_os_traffic(s, count, 16, &echoed);
    const sim_ap_stats after = sim_ap_get_stats(ap);
    const wyn_sta_os_air_counts air = wyn_sta_os_air(s, s->os.bssid);
    const ULONG up = air.protected_up - air0.protected_up, down = air.protected_down - air0.protected_down;
    const ULONG clear = air.clear_up - air0.clear_up + air.clear_down - air0.clear_down;
    // The protected counts need only reach `count`, as other protected frames may fall in the same
    // span, but the echoes must match exactly and one frame in the clear fails the step. The
    // access point's own CCMP counters are printed, not judged.
    ok = ok && echoed == count && up >= count && down >= count && clear == 0;
    std::printf("data: %lu frames sent, %lu received back; the access point opened %lu and protected %lu; on the "
                "air %lu CCMP-protected up, %lu down, %lu in the clear: %s\n",
                static_cast<unsigned long>(count), static_cast<unsigned long>(echoed),
                static_cast<unsigned long>(after.ccmp_rx - before.ccmp_rx),
                static_cast<unsigned long>(after.ccmp_tx - before.ccmp_tx), static_cast<unsigned long>(up),
                static_cast<unsigned long>(down), static_cast<unsigned long>(clear), ok ? "done" : "FAILED");
    return ok;
}

// Finds the lower MAC's device and its operation table behind the adapter. Without an adapter or
// its hardware device both come back null, so this may be called at a point where the bring-up has
// failed; callers must test the result before use.
wyn_softc *job_dev(const wyn_sta_os &s, const wyn_dev_ops **ops)
{
    wyn_hw_device *hw = s.road.adapter ? s.road.adapter->HwDevice : nullptr;
    *ops = hw ? hw->sc_ops : nullptr;
    return hw ? hw->sc_dev : nullptr;
}

// The LED states the job went through, sampled after each of its steps,
// by the names of the lower MAC's state table.
struct job_leds {
    // The states in order of sampling, with a repeat of the last one left out: samples 1, 3, 3, 6
    // are kept as 1, 3, 6. A state that came and went between two samples is not seen.
    std::vector<ULONG> seen;
    void note(const wyn_sta_os &s)
    {
        const wyn_dev_ops *ops = nullptr;
        wyn_softc *sc = job_dev(s, &ops);
        // The device can be there without LED state, so both are tested; such a sample is dropped.
        if (!sc || !sc->sc_led)
            return;
        const ULONG st = sc->sc_led->state;
        if (seen.empty() || seen.back() != st)
            seen.push_back(st);
    }
    std::string text() const
    {
        // Indexed by the state number. States 1, 4 and 5 share the name "idle", which is why
        // text() prints the number next to it.
        static const char *const names[8] = {"off",  "idle", "joining", "scanning",
                                             "idle", "idle", "connected", "custom pattern"};
        std::string t;
        for (ULONG st : seen) {
            if (!t.empty())
                t += " -> ";
            // The range test keeps a state of 8 or more from reading past the table; it is shown
            // as "?" with its number.
            t += std::string(st < 8 ? names[st] : "?") + " (" + std::to_string(st) + ")";
        }
        return t.empty() ? "none" : t;
    }
};

// The radio switch as the lower MAC reads it, and the radio's state.
std::string job_radio_switch(const wyn_sta_os &s)
{
    const wyn_dev_ops *ops = nullptr;
    wyn_softc *sc = job_dev(s, &ops);
    wyn_hw_device *hw = s.road.adapter ? s.road.adapter->HwDevice : nullptr;
    if (!sc || !hw)
        return "unknown";
    // The switch reading is reported only when the device has this flag; without it the text says
    // there is no switch, whatever the read returned.
    const bool present = (sc->sc_flags & WYN_F_RFKILL) != 0;
    const bool hwOn = wyn_hw_get_hw_radio_on(hw) != 0;
    std::string t = present ? std::string("switch present, reads ") + (hwOn ? "on" : "off") : "no switch on this adapter";
    t += std::string("; radio ") + (s.road.adapter->RadioOn ? "on" : "off");
    return t;
}

// The consumer of the spectral scan's sample messages: the device's first
// event-handler table, with this run's message handler beside the
// miniport's own vap-freed handler, while the scan runs.
struct job_spectral {
    // The instance the static handlers work on. They are plain functions in a C-style table and
    // take no use of their argument to find the object, so only one job_spectral can be attached
    // at a time. A function-local static gives the pointer its storage without a definition
    // outside the struct.
    static job_spectral *&self()
    {
        static job_spectral *j = nullptr;
        return j;
    }
    // Guards `messages`, which the handler fills and job_spectral_scan empties.
    std::mutex lock;
    std::vector<std::vector<UCHAR>> messages;
    // Also the mark of being attached: it is null before attach() and again after detach().
    ieee80211com *ic = nullptr;
    // The table found in slot 0 at attach(). It serves to forward vap_freed and is put back by
    // detach().
    const ieee80211_device_event_handler_table *own = nullptr;
    // The device holds the address of this member while attached, so the object must neither move
    // nor go out of scope before detach(). Handlers not set in attach() stay null.
    ieee80211_device_event_handler_table table{};

    // Passes the call on to the replaced table, with its arguments unchanged, so that the miniport
    // still learns of a freed vap while its own table is out of the slot.
    static void vap_freed(PVOID arg, ieee80211com *c, PVOID owner, int reason)
    {
        job_spectral *j = self();
        if (j && j->own && j->own->vap_freed)
            j->own->vap_freed(arg, c, owner, reason);
    }
    // Copies the message, so nothing here depends on how long the sender keeps its buffer. A call
    // that finds no attached instance, or a null message, is dropped.
    static void message(PVOID, const UCHAR *msg, ULONG length)
    {
        job_spectral *j = self();
        if (!j || !msg)
            return;
        std::lock_guard<std::mutex> g(j->lock);
        j->messages.emplace_back(msg, msg + length);
    }
    void attach(ieee80211com *c)
    {
        // The instance pointer and the table are filled in before the table goes into the slot,
        // because a handler may be called as soon as it is there.
        self() = this;
        ic = c;
        table.vap_freed = &job_spectral::vap_freed;
        table.event_message = &job_spectral::message;
        // The old table is read and the new one stored under one hold of the lock, so no change to
        // the slot by another holder can fall between the two.
        qfw_os_spin_lock(&ic->ic_lock);
        own = ic->ic_evhandlers[0];
        ic->ic_evhandlers[0] = &table;
        qfw_os_spin_unlock(&ic->ic_lock);
    }
    void detach()
    {
        // Makes a second call, or one without an attach(), do nothing.
        if (!ic)
            return;
        // The reverse of attach(): the miniport's table goes back first, and only then is the
        // instance pointer cleared, so a handler reached through the old slot value still finds
        // its object until that point.
        qfw_os_spin_lock(&ic->ic_lock);
        ic->ic_evhandlers[0] = own;
        qfw_os_spin_unlock(&ic->ic_lock);
        ic = nullptr;
        self() = nullptr;
    }
};

// The spectral scan on the channel the station is on, through the private
// spectral request: started, a second of the air heard, stopped; its
// sample messages written to the file back to back.
bool job_spectral_scan(wyn_sta_os *s, const char *path)
{
    // Each link of the chain is tested before anything is attached, so this early return has
    // nothing to undo.
    wyn_hw_device *hw = s->road.adapter ? s->road.adapter->HwDevice : nullptr;
    if (!hw || !hw->sc_dev || !hw->sc_dev->sc_spectral) {
        std::printf("spectral: the adapter has no spectral scan FAILED\n");
        return false;
    }
    job_spectral j;
    // Attached before the start request, so the first sample message already has somewhere to go.
    j.attach(&hw->ic);
    // The spectral request inside the NIC-specific extension, in its short
    // form: the inner OID, the request id, an empty word.
    auto request = [&](ULONG id) {
        // Three ULONGs, 12 bytes in all: the buffer is sized from the array, and its size is
        // passed along as the length.
        const ULONG words[3] = {0xFFA3000A, id, 0};
        std::vector<UCHAR> b(sizeof words);
        std::memcpy(b.data(), words, sizeof words);
        return nwifi_oid(&s->os, NdisRequestMethod, OID_DOT11_NIC_SPECIFIC_EXTENSION, &b,
                         static_cast<ULONG>(b.size()));
    };
    const ULONG mhz = hw->sc_dev->sc_curchan.freq;
    // Request 22 starts the scan and 23, below, stops it.
    bool ok = request(22) == NDIS_STATUS_SUCCESS;
    // The condition never holds, so the wait is there just to let the full 1000 ms pass.
    if (ok)
        plat_ndis_wait_until_read([] { return false; }, 1000);
    // The request stands on the left of && so that the stop is sent even when the start failed.
    ok = request(23) == NDIS_STATUS_SUCCESS && ok;
    j.detach();
    std::vector<std::vector<UCHAR>> got;
    {
        // Swapping under the lock takes the whole list at once; the file is then written from
        // `got` with no lock held.
        std::lock_guard<std::mutex> g(j.lock);
        got.swap(j.messages);
    }
    std::FILE *f = std::fopen(path, "wb");
    bool written = f != nullptr;
    // After a first short write the && stops further writing, but the loop still runs out and the
    // file is closed below.
    for (const auto &m : got)
        written = written && std::fwrite(m.data(), 1, m.size(), f) == m.size();
    // Buffered data may reach the file only in fclose, so its result counts as part of the write.
    if (f)
        written = std::fclose(f) == 0 && written;
    // A scan that ran but gave no message is a failure, even though the empty file was written.
    ok = ok && written && !got.empty();
    std::printf("spectral: scan on %lu MHz for 1 s, %zu sample messages of %lu bytes to %s: %s\n",
                static_cast<unsigned long>(mhz), got.size(), static_cast<unsigned long>(SPECTRAL_SAMP_MSG_LEN), path,
                ok ? "written" : "FAILED");
    return ok;
}

// Reads the packet log as a management tool does (header, pausing it, then
// the records) and writes both to the file.
bool job_pktlog_write(const wyn_sta_os &s, const char *path)
{
    const wyn_dev_ops *ops = nullptr;
    wyn_softc *sc = job_dev(s, &ops);
    if (!sc || !ops) {
        std::printf("station: packet log: no lower MAC FAILED\n");
        return false;
    }
    UCHAR hdr[8];
    ULONG needed = 0, copied = 0;
    std::vector<UCHAR> image;
    // The header must come back whole: 8 bytes copied, not just a zero return.
    bool ok = ops->pktlog_read_hdr_op(sc, hdr, sizeof hdr, &needed, &copied) == 0 && copied == 8;
    if (ok) {
        needed = 0;
        // A first call with no buffer asks for the size, which sizes the image for the real read.
        // Its return value is not used, only `needed`; a size of 0 makes the job's log step fail.
        ops->pktlog_read_buf_op(sc, nullptr, 0, &needed, &copied);
        image.resize(needed);
        ok = needed && ops->pktlog_read_buf_op(sc, image.data(), needed, &needed, &copied) == 0;
        // The second call may copy less than the size announced, so the image is cut to what was
        // copied, and to nothing on failure.
        image.resize(ok ? copied : 0);
    }
    ULONG records = 0;
    ULONG kinds[7] = {};
    // Walks the records to count them by kind. Each has a 12-byte header with its kind in byte 4
    // and its payload size, low byte first, in bytes 6 and 7: a record at offset 0 with size 100
    // puts the next one at 112. The walk ends when less than a header remains.
    for (size_t at = 0; ok && at + 12 <= image.size(); ++records) {
        const ULONG size = static_cast<ULONG>(image[at + 6] | image[at + 7] << 8);
        // Kinds of 7 and up have no counter; they appear in the total alone, so the kinds printed
        // can add up to less than the records.
        if (image[at + 4] < 7)
            ++kinds[image[at + 4]];
        at += 12 + size;
    }
    // Opened only once the log has been read, because "wb" would empty an existing file.
    std::FILE *f = ok ? std::fopen(path, "wb") : nullptr;
    bool written = f && std::fwrite(hdr, 1, 8, f) == 8 &&
                   (image.empty() || std::fwrite(image.data(), 1, image.size(), f) == image.size());
    if (f)
        written = std::fclose(f) == 0 && written;
    std::printf("station: packet log %s: %lu records (tx control %lu, tx status %lu, rx %lu, rate find %lu, rate "
                "update %lu, hardware layer %lu, text %lu), %lu bytes %s\n",
                path, static_cast<unsigned long>(records), static_cast<unsigned long>(kinds[0]),
                static_cast<unsigned long>(kinds[1]), static_cast<unsigned long>(kinds[2]),
                static_cast<unsigned long>(kinds[3]), static_cast<unsigned long>(kinds[4]),
                static_cast<unsigned long>(kinds[5]), static_cast<unsigned long>(kinds[6]),
                static_cast<unsigned long>(image.size() + 8), written ? "written" : "writing FAILED");
    return written;
}

} // namespace

// Each step runs only while `ok` holds, so the first failure skips the later radio work. The
// reports, the packet log and the teardown run either way, and the last steps fold the leak,
// violation and file checks into the result. The one early return is a capture file that can't be
// begun, before the adapter exists.
bool wyn_sim_station_job(const char *pcapAir, bool tessel, const char *pktlog, const char *spectral)
{
    std::fflush(stdout);
    // The clock is set up before the session is built, so the bring-up and every timed wait below
    // run under the same clock settings.
    plat_clock_use_virtual(true);
    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);
    std::FILE *capture = nullptr;
    if (pcapAir) {
        capture = std::fopen(pcapAir, "wb");
        if (!capture || !sim_pcap_air_begin(capture)) {
            std::printf("station: air capture: writing %s FAILED\n", pcapAir);
            if (capture)
                std::fclose(capture);
            return false;
        }
    }
    static char handleTag;
    static const UCHAR kSecond[6] = {0x02, 0x00, 0x00, 0xAA, 0x00, 0x02};
    static const UCHAR kGuest[6] = {0x02, 0x00, 0x00, 0xCA, 0xFE, 0x01};
    // The spectral scan needs its state from attach on.
    if (spectral)
        plat_config_set_int("spectralEnable", 1);
    wyn_sta_os s;
    s.road.tessel = tessel;
    // The home network (WPA2-PSK, CCMP) on channel 1, the same network's
    // second access point on 6, an open guest network on 11.
    s.road.apcfg.ssid = "wyn-home";
    s.road.apcfg.channel = 1;
    s.road.apcfg.rsn = true;
    s.road.apcfg.passphrase = "correct horse battery";
    s.passphrase = s.road.apcfg.passphrase;
    // The capture file is handed to the session here and stays open until after the road is down.
    bool ok = wyn_sta_os_up(&s, &handleTag, capture);
    if (tessel && s.road.tessel_chip)
        std::printf("station: the adapter carries a legacy-family chip (RF back end %lu)\n",
                    static_cast<unsigned long>(sim_tessel_backend(s.road.tessel_chip)));
    // Started right after the bring-up, so the log covers the scan and the connection as well.
    if (ok && pktlog) {
        const wyn_dev_ops *ops = nullptr;
        wyn_softc *sc = job_dev(s, &ops);
        ok = sc && ops && ops->pktlog_start_op(sc, 0) == 0;
    }
    job_leds leds;
    leds.note(s);
    std::printf("station: adapter up (Initialize, Restart), station %s, OS session on port %u: %s\n",
                ok ? job_mac(s.os.own_mac) : "-", s.road.port ? unsigned(s.road.port->PortNumber) : 0u,
                ok ? "done" : "FAILED");
    // These stay null when the bring-up failed, and the teardown tests them for that reason.
    sim_ap *second = nullptr, *guest = nullptr;
    if (ok) {
        // Derived from the first access point's configuration, so that it serves the same network
        // under its own BSSID on channel 6. Both added access points beacon before the scan
        // starts.
        sim_ap_config c2 = sim_ap_roam_config(s.road.apcfg, kSecond, 6);
        c2.rssi = 25;
        second = sim_ap_create(s.road.air, c2);
        sim_ap_start_beacons(second);
        sim_ap_config c3;
        c3.ssid = "wyn-guest";
        std::memcpy(c3.bssid, kGuest, 6);
        c3.channel = 11;
        c3.rssi = 15;
        guest = sim_ap_create(s.road.air, c3);
        sim_ap_start_beacons(guest);
    }

    // Scan and list.
    ULONG confirm = ~0u;
    // `confirm` starts as all ones, so a scan that never ran can't be taken for a status of 0.
    ok = ok && nwifi_scan(&s.os, nullptr, 0, &confirm) == NDIS_STATUS_SUCCESS;
    std::printf("scan: OID_DOT11_SCAN_REQUEST, SCAN_CONFIRM status 0x%X: %s\n", static_cast<unsigned>(confirm),
                ok && confirm == 0 ? "done" : "FAILED");
    std::vector<nwifi_bss_entry> list;
    leds.note(s);
    ok = ok && nwifi_enum_bss(&s.os, &list) == NDIS_STATUS_SUCCESS;
    std::printf("networks found (OID_DOT11_ENUM_BSS_LIST): %zu\n", list.size());
    std::printf("  %-12s %-17s %7s %8s  %s\n", "SSID", "BSSID", "channel", "signal", "security");
    for (const nwifi_bss_entry &e : list) {
        size_t n = 0;
        const UCHAR *ssid = nwifi_find_ie(e.ies, 0, 0, &n);
        // The element length includes the id and length bytes, so the name starts at byte 2 and
        // has n - 2 characters. It is built with an explicit length because an SSID has no
        // terminator.
        std::string name = ssid && n >= 2 ? std::string(reinterpret_cast<const char *>(ssid + 2), n - 2) : "";
        std::printf("  %-12s %-17s %7lu %4ld dBm  %s (quality %lu)\n", name.c_str(), job_mac(e.bssid),
                    static_cast<unsigned long>(job_channel(e.center_frequency)), static_cast<long>(e.rssi),
                    job_security(e).c_str(), static_cast<unsigned long>(e.link_quality));
    }

    // Connect to the home network: the association, then the four-way
    // handshake over the EAPOL frames the miniport indicates and sends.
    ok = ok && wyn_sta_os_profile(&s) == NDIS_STATUS_SUCCESS;
    nwifi_assoc_completion a;
    ULONG connection = ~0u;
    supp_result hs = SUPP_ERR_STATE;
    // Taken before the connect call, so that job_print_new afterwards prints only what this
    // connection brought about.
    size_t mark = plat_ndis_event_count();
    std::printf("connect: \"%s\", WPA2-PSK (CCMP)\n", s.ssid.c_str());
    ok = ok && wyn_sta_os_connect(&s, &a, &connection, &hs) == NDIS_STATUS_SUCCESS;
    job_print_new(&s, mark);
    // The call may succeed while the connection completes with an error, so the completion status
    // and the handshake result are each tested too.
    ok = ok && connection == 0;
    std::printf("  four-way handshake with %s (keys by OID_DOT11_CIPHER_KEY_MAPPING_KEY and "
                "OID_DOT11_CIPHER_DEFAULT_KEY): %s\n",
                job_mac(a.mac), supp_result_text(hs));
    ok = ok && hs == SUPP_DONE;
    std::printf("connected to %s: %s\n", job_mac(s.os.bssid), ok ? "done" : "FAILED");
    leds.note(s);
    if (ok && spectral)
        ok = job_spectral_scan(&s, spectral);

    // 1,000 frames each way, CCMP-protected on the air.
    ok = ok && job_traffic(&s, s.road.ap, 1000);

    // The first access point fades: the port roams to the second one.
    nwifi_indication i;
    if (ok) {
        std::printf("roam: the first access point fades\n");
        sim_ap_fade(s.road.ap, 2, 5000);
        // The association completion is waited for first: it comes before the roaming completion
        // and names the new access point.
        ok = job_until(&s, nwifi::NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, &i) &&
             nwifi_decode_assoc_completion(i.buffer, &a) == NDIS_STATUS_SUCCESS && a.status == 0;
        // Must happen before the traffic below, which counts the frames on the air by this BSSID.
        if (ok)
            std::memcpy(s.os.bssid, a.mac, 6);
        ok = ok && job_until(&s, nwifi::NDIS_STATUS_DOT11_ROAMING_COMPLETION, &i);
        ULONG roam = ~0u;
        ok = ok && nwifi_decode_status_word(i, &roam) == NDIS_STATUS_SUCCESS && roam == 0;
        // The new access point needs its own keys, so the handshake is run again, with the
        // association just decoded, before data is sent.
        hs = ok ? wyn_sta_os_handshake(&s, a) : SUPP_ERR_STATE;
        std::printf("  four-way handshake with %s: %s\n", job_mac(a.mac), supp_result_text(hs));
        ok = ok && hs == SUPP_DONE;
        std::printf("roamed to %s: %s\n", job_mac(s.os.bssid), ok ? "done" : "FAILED");
        leds.note(s);
        ok = ok && job_traffic(&s, second, 100);
    }

    // Disconnect.
    if (ok) {
        std::printf("disconnect: OID_DOT11_DISCONNECT_REQUEST\n");
        ok = nwifi_disconnect(&s.os) == NDIS_STATUS_SUCCESS && job_until(&s, nwifi::NDIS_STATUS_DOT11_DISASSOCIATION, &i);
        // The disassociation seen above is the station's side only. This waits until the second
        // access point has counted the deauthentication as well, for at most 5000 ms.
        ok = ok && plat_ndis_wait_until_read([&] { return sim_ap_get_stats(second).deauth_heard > 0; }, 5000);
        const sim_ap_stats st = sim_ap_get_stats(second);
        std::printf("  access point heard disassociation and deauthentication (reason %u): %s\n", st.reason_heard,
                    ok ? "done" : "FAILED");
        leds.note(s);
    }
    if (!ok && !s.os.last_error.empty())
        std::printf("station: %s\n", s.os.last_error.c_str());
    if (tessel && s.road.tessel_chip) {
        // What the legacy chip was programmed to do, as the simulated chip saw it.
        const sim_tessel_tuning tu = sim_tessel_tuned(s.road.tessel_chip);
        const sim_tessel_cal_counts cal = sim_tessel_cals(s.road.tessel_chip);
        std::printf("legacy chip: %lu full resets and %lu fast channel changes; synthesizer programmed to %lu "
                    "2.4 GHz and %lu 5 GHz channels, last to %u MHz; calibrations run: %lu IQ, %lu noise floor\n",
                    static_cast<unsigned long>(tu.table_loads), static_cast<unsigned long>(tu.fast_changes),
                    static_cast<unsigned long>(tu.tunes_2ghz), static_cast<unsigned long>(tu.tunes_5ghz), tu.mhz,
                    static_cast<unsigned long>(cal.iq), static_cast<unsigned long>(cal.nf));
        // The scan and the roam must have taken the chip through a full reset, a fast channel
        // change, both bands and a noise floor calibration. The IQ count is printed without being
        // required.
        ok = ok && tu.table_loads > 0 && tu.fast_changes > 0 && tu.tunes_2ghz > 0 && tu.tunes_5ghz > 0 && cal.nf > 0;
    }
    std::printf("station: LED states the job went through: %s\n", leds.text().c_str());
    std::printf("station: radio switch: %s\n", job_radio_switch(s).c_str());
    // Kept apart from `ok` so that the log is written after a failed step too. It has to be read
    // before the road goes down, while the lower MAC still exists.
    bool logged = true;
    if (pktlog)
        logged = job_pktlog_write(s, pktlog);
    // Read while the port still exists and judged after the teardown.
    const LONG busy = s.road.port ? reinterpret_cast<Sta11Port *>(s.road.port)->busyCount : 0;
    std::vector<std::string> violations;
    // Copied out before the access points are destroyed, then printed after the halt.
    for (sim_ap *ap : {s.road.ap, second, guest})
        if (ap)
            for (const std::string &v : sim_ap_violations(ap))
                violations.push_back(v);
    // Beacons stop first, then the session closes, and only then are the two added access points
    // destroyed, ahead of the road whose air they were created on. The first access point is not
    // destroyed here, as it belongs to the road.
    if (second)
        sim_ap_stop_beacons(second);
    if (guest)
        sim_ap_stop_beacons(guest);
    nwifi_session_close(&s.os);
    if (second)
        sim_ap_destroy(second);
    if (guest)
        sim_ap_destroy(guest);
    wyn_road_down(&s.road);
    for (const std::string &v : violations)
        std::printf("access point: %s\n", v.c_str());
    bool captured = true;
    if (capture) {
        // ferror also catches a write that failed earlier in the run. The file is closed whatever
        // the outcome, and a failing close counts as well.
        captured = std::fflush(capture) == 0 && !std::ferror(capture);
        captured = std::fclose(capture) == 0 && captured;
        std::printf("station: air capture %s %s\n", pcapAir, captured ? "written" : "writing FAILED");
    }
    // Counted after the session and the road are gone, so a block still tracked at this point was
    // left behind.
    const ULONG left = qfw_os_mem_tracked_count();
    std::printf("halt: Pause and Halt; connection work outstanding %ld; tracked blocks left %lu\n",
                static_cast<long>(busy), static_cast<unsigned long>(left));
    ok = ok && busy == 0 && left == 0 && violations.empty() && captured && logged;
    std::printf("station job: %s\n", ok ? "done" : "FAILED");
    return ok;
}
