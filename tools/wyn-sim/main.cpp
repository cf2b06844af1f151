// wyn-sim: brings the driver up on the platform stand-in and the simulated
// adapter, driving it as the operating system would, and prints what the
// operating system is told.
#include <pthread.h>
#include <sched.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"
#include "platform/control.h"
#include "platform/control_ndis_records.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "platform/control_config.h"
#include "platform/control_usb.h"
#include "hal/vanta/vanta.h"
#include "htc/htc/wmi.h"
#include "hal/wyn_hal.h"
#include "hal/wyn_hal_reg.h"
#include "sim/sim_chip.h"
#include "sim/sim_eeprom_gen.h"
#include "sim/sim_usb_device.h"
#include "tools/wyn-sim/sim_adapter.h"
#include "tools/wyn-sim/air_demo.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/wyn/wyn_hw.h"
// The firmware's vap and node tables.
#include "sim/sim_target_tables.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_vap.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_vap.h"
#include "sim/sim_ap.h"
#include "tools/wyn-sim/station_job.h"
#include "tools/wyn-sim/softap_job.h"
#include "tools/wyn-sim/wfd_job.h"
#include "tools/wyn-sim/amp_job.h"
#include "tools/wyn-sim/options.h"
#include <vector>

// These declarations repeat signatures defined in the demos' own source files. A parameter list
// changed there but not here shows up only as a link error.
bool show_gen_timer(wyn_sim_adapter &a); // tools/wyn-sim/timer_demo.cpp
bool wyn_sim_beacon_demo(); // beacon_demo.cpp
bool wyn_sim_recovery_demo(); // recovery_demo.cpp
bool wyn_sim_mlme_demo(); // mlme_demo.cpp
bool wyn_sim_scan_demo(); // scan_demo.cpp
bool wyn_sim_ps_demo(); // ps_demo.cpp
bool wyn_sim_apvap_demo(); // apvap_demo.cpp
bool wyn_sim_tessel_demo(int map_kind); // tessel_demo.cpp

namespace {

const char *present(const void *p) { return p ? "set" : "-"; }

void print_characteristics(const NDIS_MINIPORT_DRIVER_CHARACTERISTICS &c)
{
    std::printf("miniport characteristics: type 0x%02X revision %u size %u\n", c.Header.Type,
                c.Header.Revision, c.Header.Size);
    std::printf("  NDIS %u.%u, driver %u.%u, flags 0x%lX\n", c.MajorNdisVersion,
                c.MinorNdisVersion, c.MajorDriverVersion, c.MinorDriverVersion,
                static_cast<unsigned long>(c.Flags));
    // The handlers have different function types, so each is turned into a plain pointer here. It
    // is only tested for null and never called through this table.
    struct {
        const char *name;
        const void *fn;
    } rows[] = {
        {"SetOptions", reinterpret_cast<const void *>(c.SetOptionsHandler)},
        {"Initialize", reinterpret_cast<const void *>(c.InitializeHandlerEx)},
        {"Halt", reinterpret_cast<const void *>(c.HaltHandlerEx)},
        {"Unload", reinterpret_cast<const void *>(c.UnloadHandler)},
        {"Pause", reinterpret_cast<const void *>(c.PauseHandler)},
        {"Restart", reinterpret_cast<const void *>(c.RestartHandler)},
        {"OidRequest", reinterpret_cast<const void *>(c.OidRequestHandler)},
        {"SendNetBufferLists", reinterpret_cast<const void *>(c.SendNetBufferListsHandler)},
        {"ReturnNetBufferLists", reinterpret_cast<const void *>(c.ReturnNetBufferListsHandler)},
        {"CancelSend", reinterpret_cast<const void *>(c.CancelSendHandler)},
        {"CheckForHang", reinterpret_cast<const void *>(c.CheckForHangHandlerEx)},
        {"Reset", reinterpret_cast<const void *>(c.ResetHandlerEx)},
        {"DevicePnPEventNotify", reinterpret_cast<const void *>(c.DevicePnPEventNotifyHandler)},
        {"Shutdown", reinterpret_cast<const void *>(c.ShutdownHandlerEx)},
        {"CancelOidRequest", reinterpret_cast<const void *>(c.CancelOidRequestHandler)},
        {"DirectOidRequest", reinterpret_cast<const void *>(c.DirectOidRequestHandler)},
        {"CancelDirectOidRequest", reinterpret_cast<const void *>(c.CancelDirectOidRequestHandler)},
    };
    for (auto &r : rows)
        std::printf("  %-24s %s\n", r.name, present(r.fn));
}

// Prints one row's value in the registry file's own syntax.
void print_setting(ULONG group, const MP_REG_ENTRY &row, const UCHAR *at)
{
    // KeyName.Length counts bytes, not characters: a length of 10 means five 16-bit characters.
    // Each is cut to its low byte, which is enough for plain ASCII key names.
    std::string key;
    for (USHORT i = 0; i < row.KeyName.Length / sizeof(WCHAR); ++i)
        key.push_back(static_cast<char>(row.KeyName.Buffer[i]));
    char text[MP_REG_TEXT_SIZE] = "";
    ULONG value = 0;
    switch (row.Kind) {
    case MP_REG_KIND_INTEGER:
    case MP_REG_KIND_HEX:
        // At most four bytes are copied into a value that starts at zero, so a narrower row leaves
        // the upper bytes clear. On a little-endian host a one-byte row holding 0x0B gives 11.
        std::memcpy(&value, at, row.Width <= 4 ? row.Width : 4);
        if (row.Kind == MP_REG_KIND_HEX)
            std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(value));
        else
            std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
        std::printf("  %s = %s  # group %lu\n", key.c_str(), text,
                    static_cast<unsigned long>(group));
        // Numbers are printed without quotes and are finished here. The text kinds leave the
        // switch and share the quoted print at the end.
        return;
    case MP_REG_KIND_MAC_TEXT:
    case MP_REG_KIND_NETWORK_ADDRESS:
        MpFormatMacText(at, text, &value);
        break;
    case MP_REG_KIND_CUSTOM:
        // A custom row can be shown only through its converter. Without one, or when it reports
        // failure, nothing is printed for the row.
        if (!row.Converter ||
            !row.Converter(const_cast<UCHAR *>(at), text, const_cast<UCHAR *>(at), row.Width))
            return;
        break;
    default:
        MpCopyTextN(text, sizeof text, reinterpret_cast<const char *>(at), row.Width);
        break;
    }
    std::printf("  %s = \"%s\"  # group %lu\n", key.c_str(), text,
                static_cast<unsigned long>(group));
}

// Reads the registry (loaded from the file while the options were read)
// the way Initialize does and prints what the file changed. Returns false
// when that cannot be done.
bool show_registry(const char *path)
{
    // Only the address of this variable matters: it gives the adapter a non-null handle of its
    // own. The byte is never read.
    static char adapterHandleTag;
    MP_ADAPTER adapter;
    std::memset(&adapter, 0, sizeof adapter);
    adapter.MiniportAdapterHandle = &adapterHandleTag;
    MP_REG_INFO *defaults = nullptr;
    NDIS_HANDLE handle = adapter.MiniportAdapterHandle;
    if (MpAllocateRegistryBlock(handle, &adapter.RegInfo) != STATUS_SUCCESS ||
        MpAllocateRegistryBlock(handle, &defaults) != STATUS_SUCCESS) {
        MpFreeRegistryBlock(adapter.RegInfo);
        std::fprintf(stderr, "wyn-sim: no memory for the registry block\n");
        return false;
    }
    MpReadRegistry(&adapter);
    // Fills a second block through the same group tables but with a null handle in place of the
    // adapter's, as the baseline for the comparison below. Both blocks share one layout, so a
    // row's Destination is valid in either.
    for (ULONG g = 0; g < MP_REG_GROUP_COUNT; ++g)
        MpReadRegistryGroup(nullptr,
                            reinterpret_cast<UCHAR *>(defaults) + g_MpRegGroups[g].Position,
                            g_MpRegGroups[g].Rows, g_MpRegGroups[g].RowCount);

    std::printf("registry %s: settings that differ from their defaults:\n", path);
    int changed = 0;
    for (ULONG g = 0; g < MP_REG_GROUP_COUNT; ++g) {
        const UCHAR *read = MpGetRegistryGroup(&adapter, g);
        const UCHAR *base = reinterpret_cast<const UCHAR *>(defaults) + g_MpRegGroups[g].Position;
        for (ULONG r = 0; r < g_MpRegGroups[g].RowCount; ++r) {
            const MP_REG_ENTRY &row = g_MpRegGroups[g].Rows[r];
            // Compares the stored bytes, not the file's text. A key that the file sets to its
            // default value is therefore not listed.
            if (std::memcmp(read + row.Destination, base + row.Destination, row.Width) == 0)
                continue;
            print_setting(g, row, read + row.Destination);
            ++changed;
        }
    }
    std::printf("  %d setting(s) changed\n", changed);
    MpFreeRegistryBlock(defaults);
    MpFreeRegistryBlock(adapter.RegInfo);
    return true;
}

// Recognises an image by its address, not by its contents. It works for the pointer that
// MpUsbSelectFirmwareImage hands out; a copy of an image, or null, gives "?".
const char *image_name(const UCHAR *image)
{
    if (image == MpFwImageA)
        return "A";
    if (image == MpFwImageB)
        return "B";
    if (image == MpFwImageC)
        return "C";
    return "?";
}

// The device's arrival as Initialize meets it, as far as the driver is
// built: USB target, firmware download, pipes, HTC with its nine services,
// the worker threads; then the hardware layer attached over WMI to the
// simulated chip. Then the teardown of Halt.
void hal_reg_hook(void *ctx, ULONG addr, ULONG *value, bool write)
{
    // ctx is the chip that plug_chip registered together with this function. value carries data
    // both ways: it is the input of a write and receives the result of a read.
    auto *chip = static_cast<sim_chip *>(ctx);
    if (write)
        sim_chip_write(chip, addr, *value);
    else
        *value = sim_chip_read(chip, addr);
}

// The channel list the hardware layer built, one line per frequency with the
// modes it is listed in.
void print_channel_list(wyn_hal *hal, const char *what)
{
    // Static keeps this large array off the stack. Its contents outlive the call, so only the
    // first n entries belong to the current list.
    static wyn_hal_chan_entry chans[WH_MAX_CHANNELS];
    UCHAR classes[16] = {};
    ULONG n = 0, nclasses = 0;
    int ok = wyn_hal_init_channels(hal, chans, WH_MAX_CHANNELS, &n, classes, sizeof classes,
                                   &nclasses, 0, 0xffffffff, 0, 0);
    wyn_hal_regdomain_info info;
    wyn_hal_get_regdomain_info(hal, &info);
    std::printf("channel list for regulatory domain 0x%04X (%s): %s, %lu channel(s)\n", info.eeprom_rd,
                what, ok ? "built" : "none built", static_cast<unsigned long>(n));
    if (!ok)
        return;
    if (info.country)
        std::printf("  country %u \"%c%c\"", info.country, info.name[0], info.name[1]);
    else
        std::printf("  no country");
    std::printf(", 5 GHz domain 0x%X, 2 GHz domain 0x%X, DFS domain %lu, classes", info.dom5,
                info.dom2, static_cast<unsigned long>(hal->dfs_domain));
    for (ULONG i = 0; i < nclasses; i++)
        std::printf(" %u", classes[i]);
    std::printf("\n");
    static const struct {
        ULONG flags;
        const char *name;
    } modes[] = {{0xa0, "11b"},      {0xc0, "11g"},       {0x140, "11a"},       {0x10080, "HT20"},
                 {0x10100, "HT20"},  {0x20080, "HT40+"},  {0x20100, "HT40+"},   {0x40080, "HT40-"},
                 {0x40100, "HT40-"}};
    // The loop header has no increment: the inner loop moves i on, by at least one, because the
    // first entry always matches its own frequency. Entries of one frequency must stand next to
    // each other in the list, or that frequency gets more than one line.
    for (ULONG i = 0; i < n;) {
        const wyn_hal_chan_entry &first = chans[i];
        std::string names;
        ULONG passive = 0, priv = 0;
        for (; i < n && chans[i].freq == first.freq; i++) {
            // The mask keeps only the bits that tell the modes apart, so flags such as passive do
            // not spoil the match. For example, 0x10080 with the bit 0x200 also set still masks to
            // 0x10080 and prints HT20. An entry that matches no row adds no name.
            for (auto &m : modes)
                if ((chans[i].flags & 0x7c1f0) == m.flags)
                    names += std::string(names.empty() ? "" : " ") + m.name;
            // The passive and DFS marks are gathered over all modes of the frequency, so one
            // marked mode marks the whole line. The power and the class are those of the first
            // entry alone.
            passive |= chans[i].flags & WH_CHAN_PASSIVE;
            priv |= chans[i].priv_flags;
        }
        std::printf("  ch %3lu %4u MHz  %-26s %2u dBm  class %2u%s%s\n",
                    static_cast<unsigned long>(wh_mhz2ieee(hal, first.freq, first.flags)), first.freq,
                    names.c_str(), first.max_reg_power, first.reg_class, passive ? "  passive" : "",
                    (priv & WH_PRIV_DFS) ? "  DFS" : "");
    }
}

// Programs keys into the key cache and shows what the simulated chip made of
// them. Key bytes are not shown.
bool show_key_cache(wyn_hal *hal, sim_chip *chip)
{
    static const UCHAR peer[6] = {0x02, 0x5A, 0x11, 0xaa, 0xbb, 0xcc};
    struct {
        ULONG index;
        UCHAR cipher;
        const char *name;
    } keys[] = {{1, WH_CIPHER_AES_CCM, "AES-CCM"}, {2, WH_CIPHER_TKIP, "TKIP"}};
    bool ok = true;
    std::printf("key cache: %lu entries\n", static_cast<unsigned long>(hal->ops.wh_keycache_size(hal)));
    for (auto &k : keys) {
        wyn_hal_key key{};
        key.cipher = k.cipher;
        key.length = 16;
        // The index is part of each byte, so the two test keys differ in every position and a key
        // written to the wrong entry cannot pass the comparison. For entry 1 the key runs from
        // 0x41 to 0xAA, for entry 2 from 0x42 to 0xAB.
        for (int i = 0; i < 16; i++) {
            key.key[i] = static_cast<UCHAR>(0x40 + 7 * i + k.index);
            key.mic[i] = static_cast<UCHAR>(0x90 + 3 * i + k.index);
        }
        int r = hal->ops.wh_keycache_set_entry(hal, k.index, &key, peer, 0);
        sim_keycache_entry e = sim_chip_keycache(chip, k.index);
        // Here 1 means success, unlike the calls elsewhere in this tool that return 0. The MIC is
        // compared only when the chip reports one, so an entry without MIC keys is judged by its
        // key and address alone.
        bool same = r == 1 && e.key_len == 16 && std::memcmp(e.key, key.key, 16) == 0 &&
                    std::memcmp(e.mac, peer, 6) == 0 &&
                    (!e.has_mic || std::memcmp(e.mic, key.mic, 16) == 0);
        std::printf("  entry %lu <- %s key for %02x:%02x:%02x:%02x:%02x:%02x: %d\n",
                    static_cast<unsigned long>(k.index), k.name, peer[0], peer[1], peer[2], peer[3],
                    peer[4], peer[5], r);
        std::printf("  simulated chip entry %lu: %s, type %lu, MAC %02x:%02x:%02x:%02x:%02x:%02x, "
                    "key %lu bytes (masked)%s, %s\n",
                    static_cast<unsigned long>(k.index), e.valid ? "valid" : "not valid",
                    static_cast<unsigned long>(e.type), e.mac[0], e.mac[1], e.mac[2], e.mac[3],
                    e.mac[4], e.mac[5], static_cast<unsigned long>(e.key_len),
                    e.has_mic ? ", MIC keys in the partner entry" : "",
                    same ? "as programmed" : "NOT as programmed");
        ok = ok && same;
    }
    return ok;
}

// The interrupt and power states through a wake/sleep cycle, as the chip and
// the firmware see them.
bool show_interrupts_and_power(wyn_hal *hal, sim_chip *chip, sim_htc_target *target)
{
    static const char *const status_names[16] = {"?", "shut down", "on", "asleep"};
    // The low two bits of register 0x7044 select the name: 1 is shut down, 2 is on and 3 is
    // asleep.
    auto status = [&] { return status_names[sim_chip_read(chip, 0x7044) & 3]; };
    // Asks whether anything is pending before decoding it. The decoding acknowledges what it
    // reports, so with the two calls swapped the first column would no longer show the interrupt.
    // The decoded set is returned for the caller to check.
    auto poll = [&](const char *what) {
        int pending = hal->ops.wh_is_interrupt_pending(hal);
        ULONG set = 0;
        int r = hal->ops.wh_get_pending_interrupts(hal, &set, 0, 0, 0);
        std::printf("  %s: pending %d, decoded %d, set 0x%08lX\n", what, pending, r,
                    static_cast<unsigned long>(set));
        return set;
    };
    ULONG prev = hal->ops.wh_set_interrupts(hal, WH_INT_GLOBAL | WH_INT_RX | WH_INT_TX, 0);
    std::printf("interrupts: enabled 0x%08lX (was 0x%08lX), primary mask 0x%08lX, global enable %lu\n",
                static_cast<unsigned long>(hal->ops.wh_get_interrupts(hal)),
                static_cast<unsigned long>(prev), static_cast<unsigned long>(sim_chip_reg(chip, 0xa0)),
                static_cast<unsigned long>(sim_chip_reg(chip, 0x24)));
    bool ok = poll("nothing raised") == 0;
    sim_chip_raise(chip, 0x80, 0x1);
    // The poll stands to the left of ok, so it runs even after an earlier mismatch. Were the order
    // reversed, a skipped poll would leave its interrupt unacknowledged for the next one.
    ok = poll("receive raised in the simulated chip") == WH_INT_RX && ok;
    ok = poll("after the acknowledgement") == 0 && ok;

    std::printf("power: awake, chip %s, power state %u\n", status(), sim_htc_power_state(target));
    // Each sleep state is followed by awake, so the cycle ends with a chip that can take the
    // transmit interrupt raised below. The mode numbers are also what the firmware is expected to
    // report as its power state.
    static const struct {
        ULONG mode;
        const char *name;
    } cycle[] = {{2, "network sleep"}, {0, "awake"}, {1, "full sleep"}, {0, "awake"}};
    for (auto &c : cycle) {
        int r = hal->ops.wh_set_power_mode(hal, c.mode, 1);
        std::printf("  %s: %d, chip %s, power state %u\n", c.name, r, status(),
                    sim_htc_power_state(target));
        ok = ok && r == 1 && sim_htc_power_state(target) == c.mode;
    }
    sim_chip_raise(chip, 0x84, 0x1);
    ok = poll("transmit raised after waking") == WH_INT_TX && ok;
    hal->ops.wh_set_interrupts(hal, 0, 0);
    std::printf("interrupts: enabled 0x%08lX, global enable %lu\n",
                static_cast<unsigned long>(hal->ops.wh_get_interrupts(hal)),
                static_cast<unsigned long>(sim_chip_reg(chip, 0x24)));
    return ok;
}

// A simulated chip behind the target's register file, with its EEPROM.
sim_chip *plug_chip(wyn_sim_adapter &a, USHORT regdomain, int layout = 0)
{
    sim_chip_config cc;
    // The chips that carry each EEPROM layout; layouts 1 and 2 are 2 GHz boards.
    static const ULONG versions[3] = {128, 192, 384};
    // layout is used directly as the index, so it must be 0, 1 or 2. Layout 1, for example, gives
    // MAC version 192.
    cc.mac_version = versions[layout];
    cc.mac_rev = 2;
    sim_chip *chip = sim_chip_create(cc);
    sim_eeprom_opts opts;
    opts.layout = layout;
    opts.regdomain0 = regdomain;
    if (layout != 0)
        opts.op_flags = 2;
    // Layout 1 gets the mask 1, a single chain, for both directions. The other layouts keep the
    // default masks of the options.
    if (layout == 1)
        opts.tx_mask = opts.rx_mask = 1;
    // The EEPROM is loaded before the hook connects the chip to the target, so the first register
    // access of an attach already finds it there.
    sim_chip_load_eeprom(chip, sim_eeprom_build(opts));
    sim_htc_set_reg_hook(a.target, hal_reg_hook, chip);
    return chip;
}

// The hook goes first because it holds a bare pointer to the chip; a register command served after
// the destruction would follow it. Callers detach the lower MAC before this, while the chip can
// still answer.
void unplug_chip(wyn_sim_adapter &a, sim_chip *chip)
{
    sim_htc_set_reg_hook(a.target, nullptr, nullptr);
    sim_chip_destroy(chip);
}

// Resets the chip onto channel 1, then 6 (a fast change), then 36 (a full
// reset on 5 GHz): the road taken, the frequency, the transmit power of each
// rate group as the chip's power registers hold it, and the noise floor
// after a long calibration.
struct reset_step {
    USHORT freq;
    ULONG flags;
    // This only asks for a fast change. The step to 5180 MHz sets it and still takes a full reset,
    // so show_resets prints the road actually taken from the returned status.
    BOOLEAN chan_change;
};
// The two 2 GHz steps come first so that a caller with a 2 GHz board can pass a count of 2 and
// leave out the last one. A new 5 GHz step belongs at the end.
const reset_step g_reset_steps[] = {{2412, WH_CHAN_2GHZ | WH_CHAN_HT20, FALSE},
                                    {2437, WH_CHAN_2GHZ | WH_CHAN_HT20, TRUE},
                                    {5180, WH_CHAN_5GHZ | WH_CHAN_HT20, TRUE}};

// What the board values of the EEPROM put into the chip for the channel.
void print_board_values(wyn_hal *hal, sim_chip *chip)
{
    // Cuts width bits out of a register, starting at bit shift: f(0x9920, 5, 6) gives bits 5 to
    // 10. The mask is built in 64 bits because width may be 32, and shifting a 32-bit one that far
    // is undefined.
    auto f = [&](ULONG reg, int shift, int width) {
        return static_cast<unsigned long>((sim_chip_reg(chip, reg) >> shift) & ((1ull << width) - 1));
    };
    std::printf("  board values: antenna control 0x%08lX, common 0x%08lX, I/Q correction %lu/%lu, "
                "attenuation %lu, margin %lu, switch settling %lu, ADC size %lu, detection threshold %lu\n",
                f(0x9960, 0, 32), f(0x9964, 0, 32), f(0x9920, 5, 6), f(0x9920, 0, 5), f(0x9848, 7, 7),
                f(0x9848, 14, 7), f(0x9844, 7, 7), f(0x9850, 0, 8), f(0x9864, 12, 8));
    switch (hal->ee_layout) {
    case 0:
        std::printf("  RF bias: 0x7810 0x%08lX, 0x7834 0x%08lX\n", f(0x7810, 0, 32), f(0x7834, 0, 32));
        break;
    case 1:
        std::printf("  RF bias (modal version %lu): 0x7828 0x%08lX, 0x782C 0x%08lX\n",
                    static_cast<unsigned long>(wh_eeprom_get_param(hal, 28)), f(0x7828, 0, 32), f(0x782c, 0, 32));
        break;
    default:
        std::printf("  RF bias: 0x7808 0x%08lX, 0x785C 0x%08lX, external PA bias %lu\n", f(0x7808, 0, 32),
                    f(0x785c, 0, 32), f(0x78b4, 30, 2));
        break;
    }
    // Open loop needs both the EEPROM parameter and a MAC version of at least 384, which among the
    // chips of plug_chip only layout 2 has. In the other branch the gain field holds one less than
    // the number of gains, so a field of 1 is printed as 2.
    if (wh_eeprom_get_param(hal, 19) && hal->mac_version >= 384)
        std::printf("  power control: open loop, chain powers %lu and %lu, calibration temperature %lu\n",
                    f(0xa398, 16, 8), f(0xb398, 16, 8), static_cast<unsigned long>(hal->olpc_cal_temp));
    else
        std::printf("  power control: detector gains %lu, overlap %lu, boundaries %lu %lu %lu %lu\n",
                    f(0xa258, 14, 2) + 1, f(0xa26c, 0, 4), f(0xa26c, 4, 6), f(0xa26c, 10, 6), f(0xa26c, 16, 6),
                    f(0xa26c, 22, 6));
}

bool show_resets(wyn_hal *hal, sim_chip *chip, const reset_step *steps = g_reset_steps, size_t nsteps = 3,
                 bool board = false)
{
    // A field holds the target plus the layout's offset, both in 0.5 dB.
    auto dbm = [&](ULONG reg, int field) {
        // Each register packs four rates, one to a byte, with the power in the low six bits. For a
        // field of 50 and a layout offset of 10 the result is (50 - 10) / 2 = 20.0 dBm. The value
        // is signed so that a field below the offset gives a negative power.
        LONG half_db = static_cast<LONG>((sim_chip_reg(chip, reg) >> (8 * field)) & 0x3f);
        return static_cast<double>(half_db - wh_eeprom_power_offset(hal)) / 2;
    };
    bool ok = true;
    for (size_t i = 0; i < nsteps; i++) {
        const reset_step &s = steps[i];
        wyn_hal_channel chan{s.freq, s.flags, 0};
        ULONG status = 0;
        BOOLEAN r = wh_reset(hal, 1, &chan, 0, 1, 1, 0, s.chan_change, &status, 0);
        // Success is not taken from the return value alone: the hardware layer must also hold the
        // requested frequency as its current channel. After a failure the remaining steps are
        // still tried, and the section reports false.
        if (!r || !hal->curchan || hal->curchan->chan.freq != s.freq) {
            std::printf("reset onto %u MHz: failed (hal status %lu)\n", s.freq, static_cast<unsigned long>(status));
            ok = false;
            continue;
        }
        std::printf("reset onto channel %lu, %u MHz: %s\n",
                    static_cast<unsigned long>(wh_mhz2ieee(hal, s.freq, s.flags)), hal->curchan->chan.freq,
                    status == WH_RESET_STATUS_OK ? "full reset" : "fast channel change");
        std::printf("  transmit power (dBm): OFDM 6-24 %.1f, 36 %.1f, 48 %.1f, 54 %.1f", dbm(0x9934, 0),
                    dbm(0x9938, 1), dbm(0x9938, 2), dbm(0x9938, 3));
        if (s.flags & WH_CHAN_2GHZ)
            std::printf("; CCK 1 %.1f, 2 %.1f, 5.5 %.1f, 11 %.1f", dbm(0xa234, 0), dbm(0xa234, 2), dbm(0xa238, 0),
                        dbm(0xa238, 2));
        std::printf("; HT20 MCS 0 %.1f, 7 %.1f\n", dbm(0xa38c, 0), dbm(0xa390, 3));
        if (board) {
            std::printf("  maximum power level %u (0.5 dB)\n", hal->max_power_level);
            print_board_values(hal, chip);
        }
        BOOLEAN done = FALSE;
        ULONG word = 1;
        // The calibration comes before the reading, so that both the stored noise floor and the
        // chip's own value belong to the channel just set.
        wh_calibrate(hal, &chan, 1, TRUE, &done, 0, &word);
        // Room for six readings is passed, of which only the first is printed.
        SHORT reading[6];
        wh_nf_read_chains(hal, reading);
        std::printf("  noise floor %d dBm (chip reading %d dBm)\n", hal->curchan->noise_floor, reading[0]);
    }
    return ok;
}

// The lower MAC attached through the bridge: its hardware layer, or null.
wyn_hal *attach_lower_mac(wyn_sim_adapter &a)
{
    MP_REG_INFO *reg = a.adapter->RegInfo;
    // As in Initialize, the heartbeat runs only beside an attached lower
    // MAC: its polls reach it through the device handle the attach sets,
    // and a failed attach frees.
    MpStopHeartBeatThread(a.adapter);
    NTSTATUS st = wyn_hw_attach(a.hw, reg->Group4, reg->Group5, reg->Group3);
    if (st == STATUS_SUCCESS)
        MpCreateHeartBeatThread(a.adapter);
    std::printf("lower MAC attach through the bridge: 0x%08X\n", static_cast<unsigned>(st));
    // sc_dev is followed only after a successful attach. A null result tells the caller to skip
    // its demonstrations, but not the teardown: every caller here still runs detach_lower_mac.
    wyn_hal *hal = st == STATUS_SUCCESS && a.hw->sc_dev ? a.hw->sc_dev->sc_hal : nullptr;
    std::printf("hardware layer attach over WMI: %s\n", hal ? "ok" : "failed");
    return hal;
}

// What the lower MAC read of the chip at attach.
bool show_lower_mac(wyn_sim_adapter &a)
{
    wyn_softc *sc = a.hw->sc_dev;
    const wyn_dev_ops *ops = a.hw->sc_ops;
    std::printf("lower MAC: key cache %lu entries; reserved key slots:",
                static_cast<unsigned long>(ops->get_keycache_size(sc)));
    // The map holds one bit per slot, lowest bit first: slot 10 is bit 2 of byte 1.
    for (ULONG n = 0; n < WYN_KEYMAX; ++n)
        if (sc->sc_keymap[n / 8] & (1u << (n % 8)))
            std::printf(" %lu", static_cast<unsigned long>(n));
    std::printf("\n");
    ULONG v[4] = {};
    // The ids count from 1 and the array from 0, so id 1 lands in v[0]. The print below relies on
    // this order: transmit, receive, then the legacy pair.
    for (ULONG id = 1; id <= 4; ++id)
        ops->get_config(sc, id, &v[id - 1]);
    std::printf("  chain masks: tx 0x%lx rx 0x%lx, legacy tx 0x%lx rx 0x%lx; chains tx %lu rx %lu\n",
                static_cast<unsigned long>(v[0]), static_cast<unsigned long>(v[1]),
                static_cast<unsigned long>(v[2]), static_cast<unsigned long>(v[3]),
                static_cast<unsigned long>(ops->get_caps(sc, 22)), static_cast<unsigned long>(ops->get_caps(sc, 23)));
    std::printf("  capabilities:");
    for (ULONG id = 0; id < 40; ++id)
        std::printf(" %lu=%lu", static_cast<unsigned long>(id), static_cast<unsigned long>(ops->get_caps(sc, id)));
    std::printf("\n  flags 0x%08lx 0x%08lx 0x%08lx, opmode %lu, power state %lu\n",
                static_cast<unsigned long>(sc->sc_flags), static_cast<unsigned long>(sc->sc_flags2),
                static_cast<unsigned long>(sc->sc_flags3), static_cast<unsigned long>(sc->sc_opmode),
                static_cast<unsigned long>(sc->sc_pwrsave.state));
    int empty = 0;
    for (int n = 0; n < WYN_DEV_OPS_SLOTS; ++n) {
        void *slot;
        // The table is read as a row of pointer-sized slots, because its members have different
        // function types. WYN_DEV_OPS_SLOTS must therefore agree with the size of wyn_dev_ops: too
        // small a number leaves operations unchecked, too large a one reads past the table.
        std::memcpy(&slot, reinterpret_cast<const char *>(ops) + n * sizeof slot, sizeof slot);
        empty += slot ? 0 : 1;
    }
    std::printf("  operation table: %d slots, %d empty\n", WYN_DEV_OPS_SLOTS, empty);
    return empty == 0;
}

// What the upper MAC built on top: its channel table, phy modes and HT capabilities.
bool show_upper_mac(wyn_sim_adapter &a)
{
    const ieee80211com *ic = &a.hw->ic;
    std::printf("upper MAC: %d channels\n", ic->ic_nchans);
    int shown = 0;
    for (int i = 0; i < ic->ic_nchans; ++i) {
        const ieee80211_channel *c = &ic->ic_channels[i];
        bool dup = false;
        // The table can list one frequency several times. Only its first entry is printed, while
        // the count in the heading takes in all of them.
        for (int j = 0; j < i && !dup; ++j)
            dup = ic->ic_channels[j].chan_freq == c->chan_freq;
        if (dup)
            continue;
        // Eight channels go on a line. With ten to show, the break after the eighth comes from the
        // loop, and the check behind the loop ends the line that holds the last two.
        std::printf("%s%u (%u MHz)", shown % 8 ? ", " : "  ", c->chan_ieee, c->chan_freq);
        if (++shown % 8 == 0)
            std::printf("\n");
    }
    if (shown % 8)
        std::printf("\n");
    std::printf("  phy modes:");
    // Bit m of ic_modecaps stands for phy mode m. Mode 0 is skipped.
    for (ULONG m = 1; m < IEEE80211_MODE_MAX; ++m)
        if (ic->ic_modecaps & (1u << m))
            std::printf(" %s", ieee80211_phymode_name(m));
    std::printf("\n  HT: %s, htcap 0x%04x, A-MPDU exponent %u, MPDU density %u, chains tx %u rx %u, stream mode %u\n",
                (ic->ic_caps & 0x10) ? "yes" : "no", ic->ic_htcap, ic->ic_ampdu_exp, ic->ic_mpdudensity,
                ic->ic_hw_tx_chainmask, ic->ic_hw_rx_chainmask, ic->ic_stream_mode);
    std::printf("  caps 0x%08lx\n", static_cast<unsigned long>(ic->ic_caps));
    return ic->ic_nchans > 0;
}

// A station vap created on the device, its bss node set up for a simulated
// access point (as a connection will), printed as the simulated firmware
// holds them; then the vap is deleted and the firmware's tables are empty.
bool show_vap_and_nodes(wyn_sim_adapter &a, sim_chip *chip)
{
    ieee80211com *ic = &a.hw->ic;
    sim_target_tables *tables = sim_target_tables_attach(a.target);
    // Taken after the tables are attached and before the vap exists. The second count is likewise
    // made before the tables are detached, so the difference covers only the vap and what was done
    // with it.
    size_t before = plat_mem_outstanding();
    auto mac = [](const UCHAR *m) {
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        return std::string(text);
    };
    auto print_tables = [&]() {
        for (const sim_target_vap &v : sim_target_tables_vaps(tables))
            std::printf("  vap %u: MAC %s, opmode %lu, flags 0x%08lx, maximum frame %u\n", v.index,
                        mac(v.mac).c_str(), static_cast<unsigned long>(v.opmode),
                        static_cast<unsigned long>(v.flags), v.max_frame);
        for (const sim_target_node &n : sim_target_tables_nodes(tables))
            std::printf("  node %u: vap %u, MAC %s, BSSID %s, association 0x%04x, flags 0x%08lx, capability "
                        "0x%04x%s\n",
                        n.index, n.vap_index, mac(n.mac).c_str(), mac(n.bssid).c_str(), n.associd,
                        static_cast<unsigned long>(n.flags), n.capinfo, n.own ? ", own" : "");
    };
    ieee80211vap *vap = wlan_vap_create(ic, IEEE80211_M_STA, 0, IEEE80211_CLONE_NOADDR, nullptr);
    if (!vap) {
        std::printf("station vap: not created\n");
        sim_target_tables_detach(tables);
        return false;
    }
    std::printf("station vap %lu: MAC %s, device opmode %lu\n", static_cast<unsigned long>(vap->vap_id),
                mac(vap->vap_myaddr).c_str(), static_cast<unsigned long>(ic->ic_opmode));
    ieee80211_channel *chan = nullptr;
    for (int i = 0; i < ic->ic_nchans && !chan; ++i)
        if (ic->ic_channels[i].chan_ieee == 6)
            chan = &ic->ic_channels[i];
    static const UCHAR ssid[] = "wyn-sim-ap";
    const UCHAR apmac[6] = {0x02, 0x5A, 0x11, 0xA0, 0x00, 0x01};
    // The access point's beacon in the vap's scan table and its entry taken
    // from there. This device runs without the miniport's buffers, so no
    // management frame can be sent: the node is what the join makes of the
    // entry, with what an association would add set here.
    sim_ap_config apcfg;
    std::memcpy(apcfg.bssid, apmac, 6);
    apcfg.ssid = reinterpret_cast<const char *>(ssid);
    apcfg.channel = 6;
    sim_air *air = sim_air_create();
    // This access point exists only to compose one beacon. The frame is a vector of its own, so
    // the access point and its medium can be destroyed before the frame is used.
    sim_ap *ap = sim_ap_create(air, apcfg);
    const std::vector<UCHAR> beacon = sim_ap_beacon_frame(ap);
    sim_ap_destroy(ap);
    sim_air_destroy(air);
    // The update returns an entry with a reference held for the caller. It is dropped at once,
    // because the entry is looked up again below in the way a join finds it.
    if (ieee80211_scan_entry *heard = ieee80211_scan_table_update(vap, beacon.data(), static_cast<ULONG>(beacon.size()),
                                                                  IEEE80211_SCAN_SUBTYPE_BEACON,
                                                                  static_cast<ULONG>(apcfg.rssi)))
        ieee80211_scan_entry_remove_reference(heard, __func__, __LINE__);
    ieee80211_scan_entry *se = nullptr;
    wlan_scan_macaddr_iterate(
        vap, apmac,
        [](PVOID arg, ieee80211_scan_entry *e) {
            // The reference is taken inside the callback, before the pointer leaves the iteration,
            // so the entry stays valid until the join is over. The release after the join pairs
            // with it.
            wlan_scan_entry_add_reference(e, __func__, __LINE__);
            *static_cast<ieee80211_scan_entry **>(arg) = e;
            return 1;
        },
        &se);
    vap->vap_bsschan = chan;
    // The join is tried only with both a channel and an entry. When either is missing, ok is
    // false, the keys are skipped, and the function still goes on to delete the vap.
    bool ok = chan && se && ieee80211_sta_join(vap, se) == 0;
    if (se)
        wlan_scan_entry_remove_reference(se, __func__, __LINE__);
    if (ok) {
        // 0xC001 is association id 1 with the two top bits set, as 802.11 carries it in frames.
        // The id and the authorisation come before the update, which passes the node's state on to
        // the firmware.
        vap->vap_bss->associd = 0xC001;
        ieee80211_node_authorize(vap->vap_bss);
        ieee80211_update_node_target(vap->vap_bss, vap);
    }
    std::printf("firmware tables with the station vap joined to %s (\"%s\" on channel %u):\n", mac(apmac).c_str(),
                reinterpret_cast<const char *>(ssid), chan ? chan->chan_ieee : 0);
    print_tables();
    // Recorded now, because after the delete both tables are expected to be empty and could no
    // longer show that the vap and node had arrived.
    const bool shown = !sim_target_tables_vaps(tables).empty() && !sim_target_tables_nodes(tables).empty();
    // A pairwise AES-CCM key for the access point and a group key, through
    // the vap's key interface down to the chip's key cache.
    bool keyed = ok;
    if (ok) {
        const ULONG ccm = IEEE80211_CIPHER_AES_CCM;
        wlan_set_ucast_ciphers(vap, &ccm, 1);
        wlan_set_mcast_ciphers(vap, &ccm, 1);
        UCHAR pairwise[16], group[16];
        // The two patterns do not overlap: the pairwise key runs from 0x30 to 0x7B and the group
        // key from 0xA0 to 0xCD. Keys swapped on their way to the chip would therefore be noticed.
        for (int i = 0; i < 16; ++i) {
            pairwise[i] = static_cast<UCHAR>(0x30 + 5 * i);
            group[i] = static_cast<UCHAR>(0xA0 + 3 * i);
        }
        static const UCHAR bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        wlan_key_request p{};
        p.cipher = ccm;
        p.direction = 2;
        p.key_len = 16;
        p.macaddr = apmac;
        p.key_data = pairwise;
        p.data_len = sizeof pairwise;
        // The copy keeps the cipher, direction and lengths of the pairwise request; only the
        // address and the key bytes are replaced. The lengths hold for both because both keys are
        // 16 bytes.
        wlan_key_request g = p;
        g.macaddr = bcast;
        g.key_data = group;
        // The pairwise key names no index of its own and is later read from the bss node. The
        // group key is installed at index 1, so the check below looks in vap_nw_keys[1].
        const NTSTATUS rp = wlan_set_key(vap, IEEE80211_KEYIX_NONE, &p);
        const NTSTATUS rg = wlan_set_key(vap, 1, &g);
        std::printf("keys: pairwise AES-CCM for %s: 0x%08lX, group AES-CCM key 1: 0x%08lX\n", mac(apmac).c_str(),
                    static_cast<unsigned long>(rp), static_cast<unsigned long>(rg));
        struct {
            const char *name;
            USHORT index;
            const UCHAR *bytes;
        } shown_keys[] = {{"pairwise", vap->vap_bss->ucast_key.key_index, pairwise},
                          {"group", vap->vap_nw_keys[1].key_index, group}};
        for (auto &k : shown_keys) {
            // Without an entry number there is nothing to look up in the chip, so this counts as a
            // failure and the other key is still checked.
            if (k.index == IEEE80211_KEYIX_NONE) {
                std::printf("  %s key: no key-cache entry\n", k.name);
                keyed = false;
                continue;
            }
            sim_keycache_entry e = sim_chip_keycache(chip, k.index);
            const bool same = e.valid && e.key_len == 16 && std::memcmp(e.key, k.bytes, 16) == 0;
            std::printf("  %s key: key-cache entry %u: %s, type %lu, MAC %s, key %lu bytes (masked), %s\n", k.name,
                        k.index, e.valid ? "valid" : "not valid", static_cast<unsigned long>(e.type),
                        mac(e.mac).c_str(), static_cast<unsigned long>(e.key_len),
                        same ? "as installed" : "NOT as installed");
            keyed = keyed && same;
        }
        keyed = keyed && rp == 0 && rg == 0;
    }
    // Must come before the delete, since the elements are built from the vap and its bss node. It
    // is called even when the join or an earlier step failed.
    ok = wyn_sim_ie_demo(ic, vap) && ok;
    if (!wyn_sim_vap_delete_wait(ic, vap)) {
        std::printf("  the vap was never freed\n");
        ok = false;
    }
    // Work items still queued may hold blocks, so they are run to the end before the firmware's
    // tables and the memory are counted.
    plat_workitems_drain();
    const size_t vaps = sim_target_tables_vaps(tables).size(), nodes = sim_target_tables_nodes(tables).size();
    const size_t now = plat_mem_outstanding();
    // The printed difference stops at zero, because the counts are unsigned and would wrap. The
    // verdict below is stricter: it wants the two counts equal, so having fewer blocks than before
    // fails too.
    std::printf("  after the delete: %zu vap(s), %zu node(s) in the firmware; leak count %zu\n", vaps, nodes,
                now > before ? now - before : 0);
    auto violations = sim_target_tables_violations(tables);
    for (auto &v : violations)
        std::printf("  firmware refused: %s\n", v.c_str());
    sim_target_tables_detach(tables);
    return ok && shown && keyed && vaps == 0 && nodes == 0 && now == before && violations.empty() &&
           ic->ic_vaps == nullptr;
}

// Detaches the lower MAC; true when nothing allocated since before stays.
bool detach_lower_mac(wyn_sim_adapter &a, size_t before)
{
    // As in Halt: the heartbeat's polls end before the detach.
    MpStopHeartBeatThread(a.adapter);
    wyn_hw_detach(a.hw);
    // The comparison means something only if before was taken ahead of attach_lower_mac, as the
    // callers do. A lower count fails as well as a higher one, although the printed leak count is
    // then 0.
    size_t now = plat_mem_outstanding();
    std::printf("lower MAC detach: leak count %zu\n", now > before ? now - before : 0);
    return now == before;
}

// A chip whose EEPROM has the given layout: attach, its board identity,
// then resets with the board values and transmit power they derived.
bool show_eeprom_layout(wyn_sim_adapter &a, int layout)
{
    sim_chip *chip = plug_chip(a, sim_eeprom_opts{}.regdomain0, layout);
    std::printf("simulated chip with EEPROM layout %d\n", layout);
    size_t before = plat_mem_outstanding();
    wyn_hal *hal = attach_lower_mac(a);
    bool ok = hal != nullptr;
    if (hal) {
        // The top four bits are the major number and the other twelve the minor: a word of 0xE01B
        // would print as 14.27.
        ULONG version = wh_ee_u16(hal, 4);
        // The precision in the format limits the EEPROM string to twelve characters, so it does
        // not need a terminating zero.
        std::printf("  MAC version %lu, EEPROM layout %lu, version %lu.%lu, EEPROM string \"%.12s\"\n",
                    static_cast<unsigned long>(hal->mac_version), static_cast<unsigned long>(hal->ee_layout),
                    static_cast<unsigned long>(version >> 12), static_cast<unsigned long>(version & 0xfff),
                    reinterpret_cast<const char *>(wh_eeprom_get_custom_data(hal)));
        std::printf("  board: regulatory domain 0x%04lX, chain masks tx 0x%lX rx 0x%lX, capability word 0x%04lX, "
                    "open loop %lu\n",
                    static_cast<unsigned long>(wh_eeprom_get_param(hal, 5)),
                    static_cast<unsigned long>(wh_eeprom_get_param(hal, 15)),
                    static_cast<unsigned long>(wh_eeprom_get_param(hal, 16)),
                    static_cast<unsigned long>(wh_eeprom_get_param(hal, 7)),
                    static_cast<unsigned long>(wh_eeprom_get_param(hal, 19)));
        // Attach left the chip in full sleep.
        hal->ops.wh_set_power_mode(hal, 0, 1);
        // Layouts 1 and 2 describe 2 GHz boards only.
        ok = show_resets(hal, chip, g_reset_steps, layout == 0 ? 3 : 2, true) && ok;
    }
    // Runs whether or not the attach worked, and ahead of unplug_chip, because the detach may
    // still need the chip's registers.
    ok = detach_lower_mac(a, before) && ok;
    unplug_chip(a, chip);
    return ok;
}

// second_rd < 0: no second regulatory domain; eeprom_layout < 0: none.
bool hal_attach_over_wmi(wyn_sim_adapter &a, long second_rd, int eeprom_layout)
{
    sim_chip *chip = plug_chip(a, sim_eeprom_opts{}.regdomain0);
    size_t before = plat_mem_outstanding();
    wyn_hal *hal = attach_lower_mac(a);
    bool ok = hal != nullptr;
    if (hal) {
        std::printf("  MAC version %lu revision %u\n", static_cast<unsigned long>(hal->mac_version),
                    hal->mac_rev);
        ULONG version = wh_ee_u16(hal, 4); // major in the top four bits, minor below
        std::printf("  EEPROM layout %lu, version %lu.%lu%s\n",
                    static_cast<unsigned long>(hal->ee_layout),
                    static_cast<unsigned long>(version >> 12),
                    static_cast<unsigned long>(version & 0xfff),
                    hal->ee_swapped ? ", byte-swapped image" : "");
        std::printf("  regulatory domain 0x%04X\n", hal->caps.regdomain);
        std::printf("  MAC address %02x:%02x:%02x:%02x:%02x:%02x\n", hal->macaddr[0],
                    hal->macaddr[1], hal->macaddr[2], hal->macaddr[3], hal->macaddr[4],
                    hal->macaddr[5]);
        // Each section stands to the left of ok and so runs even after an earlier one failed; the
        // output then shows them all. They share one attached device, so each has to leave it fit
        // for the next.
        ok = show_lower_mac(a) && ok;
        ok = show_upper_mac(a) && ok;
        ok = show_vap_and_nodes(a, chip) && ok;
        ok = show_channel_changes(a, chip) && ok;
        ok = show_gen_timer(a) && ok;
        ok = show_power_states(a, chip) && ok;
        // Attach left the chip in full sleep: the hardware layer's own
        // demonstrations start from an awake chip.
        hal->ops.wh_set_power_mode(hal, 0, 1);
        print_channel_list(hal, "the simulated EEPROM's");
        ok = show_key_cache(hal, chip) && ok;
        ok = show_interrupts_and_power(hal, chip, a.target) && ok;
        ok = show_resets(hal, chip) && ok;
    }
    // The lower MAC goes while the chip is still connected. The count in before was taken after
    // the chip was plugged in, so the comparison must also be made before it is unplugged.
    ok = detach_lower_mac(a, before) && ok;
    unplug_chip(a, chip);
    // The second domain needs a new chip and a new attach, since the domain comes from the EEPROM.
    // It is run only when everything before it passed; a negative second_rd skips it.
    if (ok && second_rd >= 0) {
        chip = plug_chip(a, static_cast<USHORT>(second_rd));
        std::printf("second simulated chip, EEPROM regulatory domain 0x%04lX\n",
                    static_cast<unsigned long>(second_rd));
        before = plat_mem_outstanding();
        hal = attach_lower_mac(a);
        ok = hal != nullptr;
        if (hal)
            print_channel_list(hal, "--regdomain");
        ok = detach_lower_mac(a, before) && ok;
        unplug_chip(a, chip);
    }
    if (ok && eeprom_layout >= 0)
        ok = show_eeprom_layout(a, eeprom_layout);
    return ok;
}

// One register write and one read as WMI commands 24 and 23, answered by
// the simulated target's register file.
bool wmi_register_round_trip(wyn_sim_adapter &a)
{
    wmi_handle *wmi = a.hw->os_block->WmiHandle;
    const ULONG reg = 0x8000, value = 0x00C0FFEE;
    int w = wmi_reg_write(wmi, reg, value);
    // Command 23 carries the address with its highest byte first, so 0x8000 is sent as 00 00 80
    // 00. The answer is put together in the same order.
    UCHAR addr[4] = {UCHAR(reg >> 24), UCHAR(reg >> 16), UCHAR(reg >> 8), UCHAR(reg)};
    UCHAR resp[4] = {};
    int r = wmi_cmd(wmi, 23, addr, sizeof addr, resp, sizeof resp, 100);
    ULONG got = ULONG(resp[0]) << 24 | ULONG(resp[1]) << 16 | ULONG(resp[2]) << 8 | resp[3];
    std::printf("WMI register write 0x%04lX <- 0x%08lX: %d; read 0x%04lX -> 0x%08lX: %d\n",
                static_cast<unsigned long>(reg), static_cast<unsigned long>(value), w,
                static_cast<unsigned long>(reg), static_cast<unsigned long>(got), r);
    // Both commands may report success and the register still hold something else, so the value
    // read back must match too.
    return w == 0 && r == 0 && got == value;
}

bool usb_bring_up(USHORT bcdDevice, long second_rd, int eeprom_layout)
{
    wyn_sim_adapter a;
    wyn_sim_endpoint_map map;
    bool ok = false;
    NTSTATUS st = wyn_sim_adapter_usb_up(&a, bcdDevice);
    // Not tied to st: the choice of image is printed even when the download failed, as long as the
    // adapter and the USB target exist.
    if (a.adapter && a.usb_target) {
        const UCHAR *image = nullptr;
        ULONG length = 0;
        MpUsbSelectFirmwareImage(a.adapter, &image, &length);
        // The number of chunks is rounded up so that a partial last chunk counts. If the chunk
        // were 4096 bytes, 8193 bytes would give (8193 + 4095) / 4096 = 3.
        std::printf("firmware: bcdDevice 0x%04X, image %s, %lu bytes, %lu chunk(s) of at most %lu "
                    "bytes\n",
                    bcdDevice, image_name(image), static_cast<unsigned long>(length),
                    static_cast<unsigned long>((length + MP_FW_CHUNK - 1) / MP_FW_CHUNK),
                    static_cast<unsigned long>(MP_FW_CHUNK));
    }
    std::printf("USB target, firmware download and pipes: 0x%08X\n", static_cast<unsigned>(st));
    // Each stage starts only when the one before it succeeded, and st keeps the first failure.
    // There is no early return, so wyn_sim_adapter_down below runs for every outcome.
    if (st == STATUS_SUCCESS) {
        st = wyn_sim_adapter_htc_up(&a);
        std::printf("HTC ready and nine services connected: 0x%08X\n", static_cast<unsigned>(st));
    }
    if (st == STATUS_SUCCESS) {
        st = wyn_sim_adapter_threads_up(&a, &map);
        std::printf("worker threads (OID, Common, USB TX, HeartBeat): 0x%08X\n",
                    static_cast<unsigned>(st));
    }
    if (st == STATUS_SUCCESS) {
        std::printf("endpoint map: WMI %d, beacon %d, CAB %d, U-APSD %d, management %d, "
                    "VO %d, VI %d, BE %d, BK %d\n",
                    map.wmi, map.beacon, map.cab, map.uapsd, map.mgmt, map.data_vo, map.data_vi,
                    map.data_be, map.data_bk);
        // The hardware layer talks to the chip through these same WMI register commands, so it is
        // not attached when the single round trip fails.
        ok = wmi_register_round_trip(a) && hal_attach_over_wmi(a, second_rd, eeprom_layout);
    }
    // The complaints are copied out before the adapter is taken down, because dev and target
    // belong to it. Either may be null when the bring-up ended early.
    std::vector<std::string> violations;
    if (a.dev)
        violations = sim_usb_violations(a.dev);
    if (a.target)
        for (const std::string &v : sim_htc_violations(a.target))
            violations.push_back(v);
    wyn_sim_adapter_down(&a);
    std::printf("halt: threads stopped, USB requests freed, HIF detached\n");
    for (const std::string &v : violations)
        std::printf("simulated adapter: %s\n", v.c_str());
    return ok && violations.empty();
}

// Prints what NDIS was told since the given event.
size_t print_events(size_t from)
{
    std::vector<plat_ndis_event> ev = plat_ndis_events();
    for (size_t i = from; i < ev.size(); ++i)
        std::printf("  %s\n", plat_ndis_event_text(ev[i]).c_str());
    // Returns the size of the copy just printed, for the caller to pass as from next time. An
    // event that arrives during the printing is not in the copy and so is shown by the next call.
    return ev.size();
}

// The steps of an unwinding or a halt, as the debugger output shows them.
void print_trace()
{
    // Prints only texts that start with one of the two prefixes. No newline is added, so each text
    // has to bring its own. What belongs to one step is decided by the caller, which clears the
    // debugger output before it.
    for (const std::string &t : plat_dbg_texts())
        if (t.rfind("wyn: ", 0) == 0 || t.rfind("MPInitialize", 0) == 0)
            std::printf("  %s", t.c_str());
}

// The adapter's life as the operating system drives it: Initialize, then
// Restart, Pause and Halt, printing what each told NDIS.
bool adapter_lifecycle(const plat_ndis_registration &reg, USHORT bcdDevice, int failAt)
{
    static char adapterHandleTag;
    wyn_sim_adapter a;
    wyn_sim_adapter_create_device(&a);
    // The chip has to be in place before Initialize, which attaches the hardware layer and reads
    // the registers through the hook.
    sim_chip *chip = plug_chip(a, sim_eeprom_opts{}.regdomain0);
    wyn_sim_adapter_prepare(&a, bcdDevice);
    sim_usb_plug(a.dev);
    // A failAt of 0 means an ordinary life with no forced failure. The failure is armed only after
    // the device is plugged in, directly before Initialize.
    if (failAt > 0 && !wyn_sim_adapter_fail_init_step(&a, failAt)) {
        // main refuses such a step; a run that goes on would show no unwinding.
        std::printf("step %d cannot be made to fail\n", failAt);
        sim_htc_set_reg_hook(a.target, nullptr, nullptr);
        wyn_sim_adapter_down(&a);
        sim_chip_destroy(chip);
        return false;
    }
    size_t seen = plat_ndis_events().size();
    plat_dbg_clear();
    NDIS_MINIPORT_INIT_PARAMETERS params{};
    NDIS_STATUS s = reg.chars.InitializeHandlerEx(&adapterHandleTag, nullptr, &params);
    // Ends the forced failure as soon as Initialize returns, so that it cannot strike in the
    // teardown or in a later section of the run.
    plat_fail_clear();
    std::printf("Initialize: 0x%08X\n", static_cast<unsigned>(s));
    seen = print_events(seen);
    print_trace();
    bool ok = s == NDIS_STATUS_SUCCESS;
    if (ok) {
        MP_ADAPTER *adapter = wyn_sim_adapter_context();
        std::printf("  run state %lu, pause count %ld, reference count %ld\n",
                    static_cast<unsigned long>(adapter->RunState), static_cast<long>(adapter->PauseCount),
                    static_cast<long>(adapter->RefCount));
        NDIS_MINIPORT_RESTART_PARAMETERS rp{};
        std::printf("Restart: 0x%08X\n", static_cast<unsigned>(reg.chars.RestartHandler(adapter, &rp)));
        std::printf("  run state %lu\n", static_cast<unsigned long>(adapter->RunState));
        seen = print_events(seen);
        // Traffic is shown only here, between Restart and Pause, while the adapter is running. A
        // failure is remembered, but Pause and Halt still follow.
        ok = show_air(a.target, adapter) && ok;
        NDIS_MINIPORT_PAUSE_PARAMETERS pp{};
        std::printf("Pause: 0x%08X\n", static_cast<unsigned>(reg.chars.PauseHandler(adapter, &pp)));
        std::printf("  run state %lu\n", static_cast<unsigned long>(adapter->RunState));
        seen = print_events(seen);
        // Drops the texts gathered since Initialize, so that the trace printed after Halt holds
        // only the steps of Halt.
        plat_dbg_clear();
        reg.chars.HaltHandlerEx(adapter, NdisHaltDeviceDisabled);
        std::printf("Halt: done\n");
        seen = print_events(seen);
        print_trace();
    }
    std::vector<std::string> violations = sim_usb_violations(a.dev);
    for (const std::string &v : sim_htc_violations(a.target))
        violations.push_back(v);
    // The hook is removed before the adapter goes down, so nothing in the teardown can reach the
    // chip, which is destroyed last.
    sim_htc_set_reg_hook(a.target, nullptr, nullptr);
    wyn_sim_adapter_down(&a);
    sim_chip_destroy(chip);
    for (const std::string &v : violations)
        std::printf("simulated adapter: %s\n", v.c_str());
    // Counted only after the adapter is down, so blocks that the teardown itself frees are not
    // reported as left over.
    ULONG left = qfw_os_mem_tracked_count();
    std::printf("tracked blocks left after the adapter's life: %lu\n", static_cast<unsigned long>(left));
    // With a forced failure Initialize is expected not to succeed, so ok is set aside. Such a run
    // is judged by its unwinding: no complaint from the simulated adapter and no block left.
    return (ok || failAt > 0) && violations.empty() && left == 0;
}

} // namespace

int main(int argc, char **argv)
{
    wyn_sim_options o;
    // A result of 0 or more is the exit code of a run that ends here; a negative one means go on.
    if (int rc = wyn_sim_read_options(argc, argv, &o); rc >= 0)
        return rc;
    // The simulation's threads take turns on the discrete-event clock: on
    // one processor each hand-off is cheap (the threaded road runs spread).
    // A thread woken there does not preempt its waker either (every thread
    // started later inherits the batch policy): the waker runs on until it
    // waits, and the hand-off is one switch.
    if (!plat_usb_threaded()) {
        plat_run_on_one_processor(true);
        sched_param param{};
        (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
    }

    plat_ndis_set_version(o.ndis_version);
    std::printf("NDIS version reported: 0x%X\n", o.ndis_version);

    // Done before DriverEntry, so this return has no loaded driver to unload. Its exit code 2
    // differs from the 1 that a failed driver start or run gives.
    if (o.registry && !show_registry(o.registry))
        return 2;

    static DRIVER_OBJECT driverObject;
    static WCHAR path[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\wyn";
    // Lengths are in bytes. The first leaves out the two bytes of the terminating zero, while the
    // maximum length includes them.
    UNICODE_STRING registryPath{static_cast<USHORT>(sizeof path - 2), sizeof path, path};

    NTSTATUS status = DriverEntry(&driverObject, &registryPath);
    std::printf("DriverEntry: 0x%08X\n", static_cast<unsigned>(status));
    if (!NT_SUCCESS(status))
        return 1;

    plat_ndis_registration reg = plat_ndis_registration_state();
    print_characteristics(reg.chars);

    NDIS_STATUS s = reg.chars.SetOptionsHandler(reg.driver_handle, nullptr);
    // reg is a copy, so it is fetched again to see the handlers that SetOptions has just
    // registered. Without this the line below would show the state from before the call.
    reg = plat_ndis_registration_state();
    std::printf("SetOptions: 0x%08X, selective-suspend handlers %s\n", static_cast<unsigned>(s),
                reg.have_ss ? "registered" : "not registered");

    // The runs of sections share one air capture; a job writes its own.
    const bool sections = o.run == WYN_RUN_LAYERS || o.run == WYN_RUN_RECOVERY || o.run == WYN_RUN_POWER_SAVE;
    // From here on usbUp is the verdict of the whole run, whichever branch is taken. It starts
    // true unless a run of sections asked for an air capture that could not be opened.
    bool usbUp = !sections || !o.pcap_air || wyn_sim_air_capture_begin(o.pcap_air);
    if (!usbUp) {
        // Nothing runs without its capture.
    } else if (o.run == WYN_RUN_RECOVERY) {
        usbUp = wyn_sim_recovery_demo();
    } else if (o.run == WYN_RUN_POWER_SAVE) {
        usbUp = wyn_sim_ps_demo();
    } else if (o.run == WYN_RUN_TESSEL_MAP) {
        usbUp = wyn_sim_tessel_demo(o.tessel_map);
    } else if (o.run == WYN_RUN_OID_SCRIPT) {
        // Each section below brings an adapter up again, thousands of WMI
        // round trips each: a script needs only its own adapter.
        usbUp = wyn_sim_run_oid_script();
    } else if (o.run == WYN_RUN_SOFT_AP) {
        usbUp = wyn_sim_softap_job(o.pcap_air);
    } else if (o.run == WYN_RUN_AMP) {
        usbUp = wyn_sim_amp_job(o.pcap_air);
    } else if (o.run == WYN_RUN_WIFI_DIRECT) {
        usbUp = wyn_sim_wfd_job(o.pcap_air);
    } else if (o.run == WYN_RUN_MAIN) {
        usbUp = wyn_sim_station_job(o.pcap_air, o.tessel, o.pktlog, o.spectral);
    } else {
        // The sections before the scan's run on the discrete-event clock as
        // the others do: on the host's clock each of their waits for a
        // timer (a scan's dwell, a beacon interval) cost its time in full.
        plat_clock_use_virtual(true);
        plat_clock_set_auto_advance(true);
        // A run with a forced failure is about the unwinding of Initialize, so the bring-up is
        // skipped and counted as passed. The sections after the life of the adapter still run.
        usbUp = o.fail_at ? true : usb_bring_up(o.bcd_device, o.regdomain, o.eeprom_layout);
        // From here each call stands to the left of usbUp, so a failed section does not keep the
        // later ones from running.
        usbUp = adapter_lifecycle(reg, o.bcd_device, o.fail_at) && usbUp;
        usbUp = wyn_sim_road_demo() && usbUp;
        usbUp = wyn_sim_mlme_demo() && usbUp;
        usbUp = wyn_sim_scan_demo() && usbUp;
        usbUp = wyn_sim_beacon_demo() && usbUp;
        usbUp = wyn_sim_ps_demo() && usbUp;
        usbUp = wyn_sim_apvap_demo() && usbUp;
    }
    // Called first and combined with the verdict afterwards, so the capture is closed after a
    // failed run as well.
    if (sections && o.pcap_air)
        usbUp = wyn_sim_air_capture_end() && usbUp;
    if (o.pcap_usb) {
        // Some write errors appear only at the close, so its result can still turn a good run into
        // a failed one.
        if (plat_usb_capture_close()) {
            std::printf("USB capture written to %s\n", o.pcap_usb);
        } else {
            std::printf("USB capture: writing %s FAILED\n", o.pcap_usb);
            usbUp = false;
        }
    }

    // Counted before the unload, since the driver's leak walk releases these blocks and a later
    // count would no longer show them.
    ULONG live = qfw_os_mem_tracked_count();
    reg.chars.UnloadHandler(&driverObject);
    std::printf("Unload: leak walk released %lu outstanding block(s); pool blocks left %zu\n",
                static_cast<unsigned long>(live), plat_mem_outstanding());
    // The stand-in's own threads end with the driver.
    plat_shutdown();
    return usbUp ? 0 : 1;
}
