// wyn-sim's option table: each row is an option, the runs that take it, how
// its value is read and its line of --help. An option no row has, a value
// its row refuses, two runs at once, or an option the chosen run does not
// take ends the runner with status 2 before any work.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "platform/control.h"
#include "platform/control_config.h"
#include "platform/control_usb.h"
#include "tools/wyn-sim/options.h"
#include "tools/wyn-sim/sim_adapter.h"

namespace {

// The run's enum value is its bit position, so WYN_RUN_LAYERS (1) becomes 2 and WYN_RUN_RECOVERY
// (3) becomes 8. A row's runs mask is built and tested with these bits.
constexpr unsigned run_bit(wyn_sim_run r) { return 1u << r; }
// WYN_RUN_COUNT is 9, which gives 0x1FF, one bit for each run. A run added before WYN_RUN_COUNT
// joins this mask by itself, but AIR_RUNS and RUN_NAMES have to be extended by hand, the names in
// enum order.
constexpr unsigned EVERY_RUN = (1u << WYN_RUN_COUNT) - 1;
// The runs whose frames go over the simulated air.
constexpr unsigned AIR_RUNS = run_bit(WYN_RUN_MAIN) | run_bit(WYN_RUN_LAYERS) | run_bit(WYN_RUN_RECOVERY) |
                              run_bit(WYN_RUN_POWER_SAVE) | run_bit(WYN_RUN_SOFT_AP) | run_bit(WYN_RUN_AMP) |
                              run_bit(WYN_RUN_WIFI_DIRECT);

// As the refusals and --help name them.
const char *const RUN_NAMES[WYN_RUN_COUNT] = {
    "the main job", "--layers", "--oid-script", "--recovery", "--power-save",
    "--tessel-map", "--soft-ap", "--amp",       "--wifi-direct",
};

// A whole number in the given base, no sign or blanks, at most max.
bool parse_arg_number(const char *text, int base, unsigned long max, unsigned long *out)
{
    // strtoull would skip leading blanks and take a sign, so the first character is checked here;
    // this also refuses an empty value. A letter passes even in base 10, but then strtoull
    // converts nothing and the test of *end refuses it.
    if (!std::isxdigit(static_cast<unsigned char>(text[0])))
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
    // refuse a good number.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, base);
    // Anything left after the digits refuses the value, as in "12x". The comparison is made in
    // unsigned long long, before the narrowing below, so 100000000 in base 16 is refused against a
    // max of 0xFFFFFFFF even where unsigned long has 32 bits.
    if (*end || errno == ERANGE || v > max)
        return false;
    *out = static_cast<unsigned long>(v);
    return true;
}

// Reads a value into the options: null, or why the value is refused.
using take_fn = const char *(*)(wyn_sim_options *o, const char *value);

// A row is either a run (selects is its enum value, runs is 0) or an option (selects is -1, runs
// says who takes it). The reader, the refusals and --help tell the two kinds apart by the sign of
// selects.
struct option_row {
    const char *name;
    const char *value; // what its value is, as --help names it; null: a switch
    int selects;       // the run it chooses, or -1
    unsigned runs;     // the runs that take it
    // Called as soon as the option is read, before the later arguments are known, with a null
    // value for a switch. The text it returns must last until refuse() has printed it.
    take_fn take;
    const char *help; // lines after the first are indented under it
};

// For switches that need nothing stored: a run is recorded by the reader from selects, and --help
// is handled before take is called.
const char *no_value(wyn_sim_options *, const char *) { return nullptr; }

// The reason behind a refused file, kept until it is printed.
std::string g_why;

// The order here is the order of the usage line and of --help. A row's index is also its slot in
// the reader's seen array, and names must differ, since the lookup keeps the last match.
const option_row OPTIONS[] = {
    // The runs: at most one is given; with none, the main job runs.
    {"--layers", nullptr, WYN_RUN_LAYERS, 0, no_value,
     "instead of the main job: the layer-by-layer demonstrations (USB, "
     "adapter life, data road, MLME, scan, beacons, power save, AP vap)"},
    {"--oid-script", "FILE", WYN_RUN_OID_SCRIPT, 0,
     [](wyn_sim_options *o, const char *v) -> const char * {
         // The script is handed over while the command line is still being read, so a refused file
         // ends the runner before later arguments are looked at. The reason goes to g_why because
         // the returned pointer must outlive this function.
         if (!wyn_sim_set_oid_script(v, &g_why))
             return g_why.c_str();
         // Only the pointer is kept; it points into argv, which lasts as long as the process. The
         // other file options do the same.
         o->oid_script = v;
         return nullptr;
     },
     "instead of the main job: bring an adapter up, send it the OID "
     "requests of FILE, print the answers, halt it; exit status 1 when "
     "a line is refused"},
    {"--recovery", nullptr, WYN_RUN_RECOVERY, 0, no_value,
     "instead of the main job: pass traffic, crash the firmware, let the "
     "adapter recover and pass traffic again"},
    {"--power-save", nullptr, WYN_RUN_POWER_SAVE, 0, no_value,
     "instead of the main job: the layers' power-save section alone: a "
     "joined station dozes after inactivity and wakes for its TIM bit"},
    {"--tessel-map", "N", WYN_RUN_TESSEL_MAP, 0,
     [](wyn_sim_options *o, const char *v) -> const char * {
         // Exactly one digit: "2" is taken, "10" and "3" are not. The test of v[0] comes first, so
         // v[1] is not read when the value is empty.
         if (!(v[0] >= '0' && v[0] <= '2' && v[1] == 0))
             return "the map kind is 0, 1 or 2";
         o->tessel_map = v[0] - '0';
         return nullptr;
     },
     "instead of the main job: the simulated adapter presents a "
     "legacy-family (802.11a/b/g) chip whose EEPROM carries calibration "
     "map kind N (0, 1 or 2); its hardware layer attaches over WMI and "
     "prints what it found and programmed"},
    {"--soft-ap", nullptr, WYN_RUN_SOFT_AP, 0, no_value,
     "instead of the main job: the OS starts a WPA2-PSK soft AP, keys two "
     "stations, relays 1,000 frames between them, disassociates one and "
     "stops"},
    {"--wifi-direct", nullptr, WYN_RUN_WIFI_DIRECT, 0, no_value,
     "instead of the main job: the OS discovers P2P devices and forms two "
     "groups by GO negotiation, one joined as a WPA2-PSK client, one "
     "owned; 1,000 frames each way in each"},
    {"--amp", nullptr, WYN_RUN_AMP, 0, no_value,
     "instead of the main job: a Bluetooth stack, through the PAL's "
     "stack link, links to a peer AMP: the AMP network starts, the link "
     "is secured, 1,000 ACL packets go each way, the host disconnects"},
    // What a run is given.
    {"--tessel", nullptr, -1, run_bit(WYN_RUN_MAIN),
     [](wyn_sim_options *o, const char *) -> const char * {
         o->tessel = true;
         return nullptr;
     },
     "the main job on an adapter that carries a legacy-family "
     "(802.11a/b/g) chip: the same scan, WPA2-PSK connection, traffic, "
     "roam and disconnection at a/b/g rates"},
    {"--ndis-version", "HEX", -1, EVERY_RUN,
     [](wyn_sim_options *o, const char *v) -> const char * {
         unsigned long n = 0;
         // The maximum is what fits the 32-bit field, so the cast below loses nothing. The value
         // is read as hexadecimal with or without 0x: "6001E" gives 0x6001E.
         if (!parse_arg_number(v, 16, 0xFFFFFFFFul, &n))
             return "not a hexadecimal version of at most 8 digits";
         o->ndis_version = static_cast<UINT>(n);
         return nullptr;
     },
     "the NDIS version the system reports (default 6001E)"},
    {"--registry", "FILE", -1, EVERY_RUN,
     [](wyn_sim_options *o, const char *v) -> const char * {
         std::string why;
         if (!plat_config_load_file(v, &why)) {
             // The reason is copied out of the local string, which is gone once this function
             // returns.
             g_why = why;
             return g_why.c_str();
         }
         o->registry = v;
         return nullptr;
     },
     "load the device's registry values (key = value lines), read the "
     "settings and print those that differ from their defaults"},
    {"--pcap-usb", "FILE", -1, EVERY_RUN,
     [](wyn_sim_options *o, const char *v) -> const char * {
         // Only the path is noted here. The capture is opened at the end of wyn_sim_read_options,
         // once nothing else can be refused.
         o->pcap_usb = v;
         return nullptr;
     },
     "record every USB transfer in usbmon pcap form"},
    {"--pcap-air", "FILE", -1, AIR_RUNS,
     [](wyn_sim_options *o, const char *v) -> const char * {
         o->pcap_air = v;
         return nullptr;
     },
     "record every frame of the run on the simulated air (radiotap pcap)"},
    {"--pktlog", "FILE", -1, run_bit(WYN_RUN_MAIN),
     [](wyn_sim_options *o, const char *v) -> const char * {
         o->pktlog = v;
         return nullptr;
     },
     "run the packet log from the bring-up on and write it to FILE "
     "before the halt (8-byte header, then the records oldest first)"},
    {"--spectral", "FILE", -1, run_bit(WYN_RUN_MAIN),
     [](wyn_sim_options *o, const char *v) -> const char * {
         o->spectral = v;
         return nullptr;
     },
     "once connected, a spectral scan on the job's channel; FILE gets the "
     "sample messages back to back, 236 bytes each, little-endian: 0 "
     "channel MHz (16 bits), 2 duty cycle % (16), 5 report length (16), 9 "
     "RSSI (8, signed), 10 and 11 upper and lower half RSSI (8), 12 max "
     "scale (8), 15 time stamp us (32), 30 peak bin (16), 34 geometry (5 x "
     "32: 20/40, DC bin, 0, upper MHz, lower MHz), 54 bin count (16), 56 "
     "the bins (one byte each)"},
    {"--bcd-device", "HEX", -1, run_bit(WYN_RUN_LAYERS),
     [](wyn_sim_options *o, const char *v) -> const char * {
         unsigned long n = 0;
         if (!parse_arg_number(v, 16, 0xFFFF, &n))
             return "not a hexadecimal release number of at most 4 digits";
         o->bcd_device = static_cast<USHORT>(n);
         return nullptr;
     },
     "the simulated adapter's release number (default 0108)"},
    {"--regdomain", "HEX", -1, run_bit(WYN_RUN_LAYERS),
     [](wyn_sim_options *o, const char *v) -> const char * {
         unsigned long n = 0;
         if (!parse_arg_number(v, 16, 0xFFFF, &n))
             return "not a hexadecimal regulatory domain of at most 4 digits";
         // The field is a signed long so that its default of -1 can mean "not given" while 0 to
         // FFFF all remain usable domains.
         o->regdomain = static_cast<long>(n);
         return nullptr;
     },
     "also attach a second simulated chip whose EEPROM holds this "
     "regulatory domain and print its channels"},
    {"--eeprom-layout", "N", -1, run_bit(WYN_RUN_LAYERS),
     [](wyn_sim_options *o, const char *v) -> const char * {
         if (!(v[0] >= '0' && v[0] <= '2' && v[1] == 0))
             return "the layout is 0, 1 or 2";
         o->eeprom_layout = v[0] - '0';
         return nullptr;
     },
     "also attach and reset a simulated chip whose EEPROM has layout N "
     "(0, 1 or 2) and print the board values and transmit power it "
     "derived"},
    {"--fail-at", "STEP", -1, run_bit(WYN_RUN_LAYERS),
     [](wyn_sim_options *o, const char *v) -> const char * {
         unsigned long n = 0;
         bool known = false;
         // The limit of 1000 only keeps the cast to int in range; the list of failable steps
         // decides. A value that is no number leaves known false and so gets the same refusal as
         // an unlisted step.
         if (parse_arg_number(v, 10, 1000, &n))
             for (int step : wyn_sim_failable_init_steps)
                 known = known || step == static_cast<int>(n);
         // The steps are written out here and in the help text, so a change to
         // wyn_sim_failable_init_steps needs both texts changed too.
         if (!known)
             return "not a step that can be made to fail (1, 3, 7, 10, 11, 13, 14, 15, 17, 20 or 24)";
         o->fail_at = static_cast<int>(n);
         return nullptr;
     },
     "make step STEP of Initialize fail (1, 3, 7, 10, 11, 13, 14, 15, 17, "
     "20 or 24) and show its unwinding"},
    {"--verbose", nullptr, -1, EVERY_RUN,
     [](wyn_sim_options *, const char *) -> const char * {
         // Acts at once and leaves nothing in the options, so output caused by options further
         // along the command line is echoed too, but not that of earlier ones.
         plat_dbg_echo(true);
         return nullptr;
     },
     "echo the kernel debugger output"},
    {"--help", nullptr, -1, EVERY_RUN, no_value, "print this text"},
};

// The width of the left column of --help: two blanks, the synopsis padded to 19, and one blank
// before the text.
constexpr int HELP_COLUMN = 22;

// The form shown both in the usage line and in the left column, such as "--pcap-usb FILE", or the
// bare name for a switch.
std::string row_synopsis(const option_row &r)
{
    return r.value ? std::string(r.name) + " " + r.value : std::string(r.name);
}

// The runs that take a row, as a refusal or --help names them.
std::string runs_of(const option_row &r)
{
    // Spelled short, as the full list of nine names would fill several lines of --help.
    if (r.runs == EVERY_RUN)
        return "every run";
    std::string s;
    for (int k = 0; k < WYN_RUN_COUNT; ++k)
        if (r.runs & (1u << k))
            s += (s.empty() ? "" : ", ") + std::string(RUN_NAMES[k]);
    return s;
}

// One entry of --help: the option, then its text filled to the width,
// then (for an option) the runs that take it.
void print_entry(std::FILE *to, const option_row &r, bool runs)
{
    // 79 - 22 leaves 57 characters of text on a line.
    constexpr size_t WIDTH = 79 - HELP_COLUMN;
    std::string taken;
    if (runs)
        taken.append("[").append(runs_of(r)).append("]");
    // The run list is a paragraph of its own, so it starts on a new line. When runs is false it is
    // empty and the loop below prints nothing for it.
    const std::string paragraphs[2] = {r.help, taken};
    // A synopsis longer than 19 characters is not cut; it would push its first line of text to the
    // right, out of the column.
    std::fprintf(to, "  %-*s", HELP_COLUMN - 3, row_synopsis(r).c_str());
    bool first = true;
    for (const std::string &text : paragraphs) {
        size_t at = 0;
        while (at < text.size()) {
            // Takes the whole rest if it fits, otherwise breaks at the last blank no further than
            // 57 characters on. A blank exactly at that distance gives a full line.
            size_t end = at + WIDTH >= text.size() ? text.size() : text.rfind(' ', at + WIDTH);
            // No blank lies within the line, as when a single word is wider than the column. The
            // word is kept whole and the line runs on to the next blank or the end; without this,
            // at would not move forward.
            if (end == std::string::npos || end <= at)
                end = text.find(' ', at + WIDTH) == std::string::npos ? text.size() : text.find(' ', at + WIDTH);
            // The first line needs only one blank after the padded synopsis; later ones, including
            // those of the second paragraph, are indented the full 22.
            std::fprintf(to, "%*s%.*s\n", first ? 1 : HELP_COLUMN, "", static_cast<int>(end - at), text.c_str() + at);
            first = false;
            // Steps over the blank the line was broken at. After the last line this passes
            // text.size() and ends the loop.
            at = end + 1;
        }
    }
}

void usage(std::FILE *to)
{
    std::string line = "usage: wyn-sim";
    for (const option_row &r : OPTIONS) {
        const std::string item = " [" + row_synopsis(r) + "]";
        // An item is never split: if it would take the line past 79 characters, the line is
        // printed and the item starts the next one.
        if (line.size() + item.size() > 79) {
            std::fprintf(to, "%s\n", line.c_str());
            // 14 is the length of "usage: wyn-sim", so continued items line up under the first.
            line = std::string(14, ' ');
        }
        line += item;
    }
    std::fprintf(to, "%s\n", line.c_str());
    std::fprintf(to, "  With no run option, the main job: what a user of the adapter does,\n"
                     "  through the operating system's session: bring it up, scan and list the\n"
                     "  networks, connect to the WPA2-PSK network, pass 1,000 frames each way,\n"
                     "  roam to its second access point, disconnect, halt.\n"
                     "Runs (at most one):\n");
    for (const option_row &r : OPTIONS)
        if (r.selects >= 0)
            print_entry(to, r, false);
    std::fprintf(to, "Options (in brackets: the runs that take each; any other refuses it):\n");
    // --help is shown without a run list because it ends the reading before any run is checked.
    for (const option_row &r : OPTIONS)
        if (r.selects < 0)
            print_entry(to, r, std::strcmp(r.name, "--help") != 0);
}

// Prints one line and returns the exit status, so that callers can return its result directly. A
// null value is left out of the line. The reason is used only during the call, so a temporary
// string's c_str() will do.
int refuse(const char *option, const char *value, const char *why)
{
    std::fprintf(stderr, "wyn-sim: %s%s%s: %s (wyn-sim --help lists the options)\n", option, value ? " " : "",
                 value ? value : "", why);
    return 2;
}

// Creates (or empties) a capture file now, so that a path that cannot be
// written is refused before any work; the capture itself starts later.
bool capture_path_writable(const char *path)
{
    // Opening with "wb" empties a file that already exists, so its old contents are lost even if
    // the run later fails.
    std::FILE *f = std::fopen(path, "wb");
    if (!f)
        return false;
    return std::fclose(f) == 0;
}

} // namespace

// Works in three passes: each argument is looked up and taken, then the options are held against
// the chosen run, then the output files are created. The first pass already has effects, such as
// loading the registry file, so this is meant to be called once, before the run.
int wyn_sim_read_options(int argc, char **argv, wyn_sim_options *o)
{
    struct given {
        const option_row *row;
        const char *value;
    };
    // One slot for each row, so a repeated option leaves only its last value here, though its take
    // has run each time.
    given seen[sizeof OPTIONS / sizeof OPTIONS[0]] = {};
    const option_row *runRow = nullptr;
    for (int i = 1; i < argc; ++i) {
        const option_row *row = nullptr;
        for (const option_row &r : OPTIONS)
            if (!std::strcmp(argv[i], r.name))
                row = &r;
        if (!row) {
            std::fprintf(stderr, "wyn-sim: %s: unknown option\n", argv[i]);
            usage(stderr);
            return 2;
        }
        // Ends the reading at once, so later arguments are not checked. An earlier bad one still
        // wins: "--tessel-map 7 --help" exits with 2.
        if (!std::strcmp(row->name, "--help")) {
            usage(stdout);
            return 0;
        }
        const char *value = nullptr;
        if (row->value) {
            // The next argument is the value whatever it looks like: "--registry --verbose" looks
            // for a file named --verbose.
            if (i + 1 >= argc)
                return refuse(row->name, nullptr, (std::string("needs its value, ") + row->value).c_str());
            value = argv[++i];
        }
        if (const char *why = row->take(o, value))
            return refuse(row->name, value, why);
        if (row->selects >= 0) {
            // Giving the same run twice is accepted; only a different second run is refused.
            if (runRow && runRow != row)
                return refuse(row->name, value,
                              (std::string("is a run of its own, as ") + runRow->name + " is: give one of them")
                                  .c_str());
            runRow = row;
            o->run = static_cast<wyn_sim_run>(row->selects);
        }
        seen[row - OPTIONS] = {row, value};
    }
    // Done after the loop because the run may come after its options: "--pcap-air F --recovery" is
    // as good as the other order. For "--recovery --tessel" the reason reads "not taken by the
    // --recovery run; taken by the main job". Run rows are skipped, as their mask is 0.
    for (const given &g : seen)
        if (g.row && g.row->selects < 0 && !(g.row->runs & run_bit(o->run)))
            return refuse(g.row->name, g.value,
                          (std::string("not taken by ") + (o->run ? "the " : "") + RUN_NAMES[o->run] + (o->run ? " run" : "") +
                           "; taken by " + runs_of(*g.row))
                              .c_str());
    // Both options belong to the main job, so the check above lets the pair through.
    if (o->spectral && o->tessel)
        return refuse("--spectral", o->spectral, "needs the 802.11n chip's spectral scan: the legacy family has none");
    // The files are tried last: a refusal above leaves none created.
    errno = 0;
    // errno is cleared before each attempt so that the reason printed belongs to this file. If a
    // later file fails, those already tried stay behind, empty.
    if (o->pcap_air && !capture_path_writable(o->pcap_air))
        return refuse("--pcap-air", o->pcap_air, std::strerror(errno));
    errno = 0;
    if (o->pktlog && !capture_path_writable(o->pktlog))
        return refuse("--pktlog", o->pktlog, std::strerror(errno));
    errno = 0;
    if (o->spectral && !capture_path_writable(o->spectral))
        return refuse("--spectral", o->spectral, std::strerror(errno));
    errno = 0;
    // Unlike the three above, this opens the capture itself and leaves it open for the run. The
    // fixed text covers a failure that left errno at 0.
    if (o->pcap_usb && !plat_usb_capture_open(o->pcap_usb))
        return refuse("--pcap-usb", o->pcap_usb, errno ? std::strerror(errno) : "cannot be written");
    return -1;
}
