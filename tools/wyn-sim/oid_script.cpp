// wyn-sim --oid-script FILE: brings the adapter up through Initialize and
// Restart, sends it one OID request per script line and prints each answer
// and the status indications it caused, then halts it.
//
// A line:   query|set|method OID PORT [HEXBYTES] [len=N]
// OID is a name (OID_GEN_SUPPORTED_LIST) or a number (0x00010101); PORT the
// NDIS port number; HEXBYTES the buffer's first bytes (':' and '.' may
// separate them). A query's buffer is 2048 bytes unless HEXBYTES or len=N
// say otherwise; a method's output buffer is 2048 bytes (or len=N).
// Empty lines and lines starting with '#' are skipped. A line that is not a
// request is refused (and shown): the run then fails.
// A line "caller user|admin|system" says who sends the requests after it
// (a plain user until one says otherwise): NDIS tells the driver whether
// that caller holds administrative rights. A line "wait MS" lets MS
// milliseconds of the adapter's time pass before the next request, as a
// service waits for what its last request started (a listen's start), and
// prints the status indications made meanwhile.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "platform/control_io.h"
#include "tools/wyn-sim/oid_adapter.h"

namespace {
constexpr ULONG DEFAULT_BUFFER = 2048;
constexpr ULONG MAX_BUFFER = 65536;
constexpr size_t SHOWN_BYTES = 64;
constexpr ULONG MAX_WAIT_MS = 600000;
constexpr size_t STATUS_LINE_BYTES = 16;

bool parse_hex(const std::string &text, std::vector<UCHAR> *out)
{
    std::string digits;
    for (char c : text) {
        if (c == ':' || c == '.')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        digits.push_back(c);
    }
    if (digits.size() % 2)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back(static_cast<UCHAR>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return true;
}

bool parse_number(const std::string &text, int base, ULONG *out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    if (*end || v > 0xFFFFFFFFull)
        return false;
    *out = static_cast<ULONG>(v);
    return true;
}

bool parse_oid(const std::string &text, NDIS_OID *oid)
{
    if ((*oid = MpOidByName(text.c_str())) != 0)
        return true;
    return parse_number(text, 16, oid);
}

// A word of a script line as a complaint shows it: at most SHOWN_TOKEN
// characters of it, and a byte that is not plain printable text (or a quote
// or backslash) as \xNN, so that a long or binary line reaches the terminal
// neither whole nor raw.
constexpr size_t SHOWN_TOKEN = 40;

std::string shown(const std::string &token)
{
    std::string out = "\"";
    for (size_t i = 0; i < token.size() && i < SHOWN_TOKEN; ++i) {
        const unsigned char c = static_cast<unsigned char>(token[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    out.push_back('"');
    if (token.size() > SHOWN_TOKEN)
        out += " ... (" + std::to_string(token.size()) + " bytes)";
    return out;
}

// label is 6 characters wide: the bytes of every label line up.
void print_bytes(const char *label, const std::vector<UCHAR> &bytes)
{
    if (bytes.empty())
        return;
    std::printf("    %s:", label);
    for (size_t i = 0; i < bytes.size() && i < SHOWN_BYTES; ++i)
        std::printf("%s%02x", i % 16 ? " " : (i ? "\n            " : " "), bytes[i]);
    if (bytes.size() > SHOWN_BYTES)
        std::printf(" ... (%zu bytes)", bytes.size());
    std::printf("\n");
}

// A caller line: false when it names no caller (its complaint printed).
bool run_caller(const std::string &line, int number)
{
    std::istringstream words(line);
    std::string kind, who, extra;
    words >> kind >> who;
    const struct {
        const char *name;
        plat_caller caller;
    } callers[] = {{"user", PLAT_CALLER_USER}, {"admin", PLAT_CALLER_ADMIN}, {"system", PLAT_CALLER_SYSTEM}};
    if (words >> extra) {
        std::printf("line %d: caller takes one word, not %s\n", number, shown(extra).c_str());
        return false;
    }
    for (const auto &c : callers)
        if (who == c.name) {
            plat_set_oid_caller(c.caller);
            std::printf("> caller %s\n", c.name);
            return true;
        }
    std::printf("line %d: unknown caller %s (user, admin or system)\n", number, shown(who).c_str());
    return false;
}

// The status indications made since the last line's: the adapter first
// finishes what the line started at this instant (a work item, a frame's
// completion), so that what a line caused is printed with it, each once.
size_t g_printed;

void print_new_statuses()
{
    plat_clock_advance_us(0);
    auto events = plat_ndis_events();
    for (size_t i = g_printed; i < events.size(); ++i) {
        if (events[i].kind != PLAT_EV_STATUS)
            continue;
        std::printf("    %s\n", plat_ndis_event_text(events[i]).c_str());
        // The line shows the first bytes; a record the service reads
        // further into is shown as an answer is.
        if (events[i].buffer.size() > STATUS_LINE_BYTES)
            print_bytes("record", events[i].buffer);
    }
    g_printed = events.size();
}

// A wait line: false when its time is not a number of milliseconds.
bool run_wait(const std::string &line, int number)
{
    std::istringstream words(line);
    std::string kind, ms, extra;
    words >> kind >> ms;
    ULONG platformMs = 0;
    if (words >> extra) {
        std::printf("line %d: wait takes one number, not %s\n", number, shown(extra).c_str());
        return false;
    }
    if (!parse_number(ms, 10, &platformMs) || !platformMs || platformMs > MAX_WAIT_MS) {
        std::printf("line %d: bad wait %s (1 to %lu ms)\n", number, shown(ms).c_str(),
                    static_cast<unsigned long>(MAX_WAIT_MS));
        return false;
    }
    std::printf("> wait %lu ms\n", static_cast<unsigned long>(platformMs));
    plat_wait_until([] { return false; }, platformMs, "the script's wait");
    print_new_statuses();
    return true;
}

// One script line: false when it is not a request (its complaint printed).
bool run_line(MP_ADAPTER *adapter, const std::string &line, int number)
{
    std::istringstream words(line);
    std::string kind, oidText, portText, extra;
    words >> kind >> oidText >> portText;
    std::vector<UCHAR> bytes;
    ULONG length = 0;
    bool lengthGiven = false;
    NDIS_REQUEST_TYPE type;
    if (kind == "query")
        type = NdisRequestQueryInformation;
    else if (kind == "set")
        type = NdisRequestSetInformation;
    else if (kind == "method")
        type = NdisRequestMethod;
    else {
        std::printf("line %d: unknown request kind %s (query, set or method)\n", number, shown(kind).c_str());
        return false;
    }
    NDIS_OID oid = 0;
    ULONG port = 0;
    if (!parse_oid(oidText, &oid)) {
        std::printf("line %d: unknown OID %s\n", number, shown(oidText).c_str());
        return false;
    }
    if (!parse_number(portText, 10, &port)) {
        std::printf("line %d: bad port %s\n", number, shown(portText).c_str());
        return false;
    }
    while (words >> extra) {
        if (extra.rfind("len=", 0) == 0) {
            if (!parse_number(extra.substr(4), 10, &length) || length > MAX_BUFFER) {
                std::printf("line %d: bad length %s\n", number, shown(extra).c_str());
                return false;
            }
            lengthGiven = true;
        } else if (!parse_hex(extra, &bytes) || bytes.size() > MAX_BUFFER) {
            std::printf("line %d: bad bytes %s\n", number, shown(extra).c_str());
            return false;
        }
    }
    ULONG input = static_cast<ULONG>(bytes.size());
    if (!lengthGiven)
        length = type == NdisRequestSetInformation || (type == NdisRequestQueryInformation && input) ? input
                                                                                                      : DEFAULT_BUFFER;
    std::vector<UCHAR> buffer(bytes);
    buffer.resize(length > input ? length : input, 0);
    NDIS_OID_REQUEST r = type == NdisRequestMethod
                             ? wyn_oid_request(type, oid, port, buffer.data(), input, length)
                             : wyn_oid_request(type, oid, port, buffer.data(), length);
    const char *name = MpOidName(oid);
    std::printf("> %s %s (0x%08lX) port %lu, %lu byte(s)\n", kind.c_str(), name ? name : "unnamed",
                static_cast<unsigned long>(oid), static_cast<unsigned long>(port),
                static_cast<unsigned long>(type == NdisRequestMethod ? input : length));
    wyn_oid_answer a = wyn_oid_issue(adapter, &r);
    std::printf("    status 0x%08lX%s, %s %lu, needed %lu\n", static_cast<unsigned long>(static_cast<ULONG>(a.status)),
                a.entry == NDIS_STATUS_PENDING ? (a.completed ? " (pended, completed)" : " (pended, never completed)")
                                               : "",
                type == NdisRequestSetInformation ? "read" : "written", static_cast<unsigned long>(a.done),
                static_cast<unsigned long>(a.needed));
    print_bytes("answer", a.bytes);
    print_new_statuses();
    return true;
}
} // namespace

namespace {
const char *g_script;
} // namespace

bool wyn_sim_set_oid_script(const char *path, std::string *why)
{
    // Opening a directory for reading succeeds; reading it does not.
    errno = 0;
    std::FILE *f = std::fopen(path, "r");
    bool ok = f && (std::fgetc(f) != EOF || !std::ferror(f));
    *why = ok ? "" : errno ? std::strerror(errno) : "cannot be read";
    if (f)
        std::fclose(f);
    if (ok)
        g_script = path;
    return ok;
}

bool wyn_sim_run_oid_script()
{
    const char *path = g_script;
    if (!path)
        return true;
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "wyn-sim: cannot read %s\n", path);
        return false;
    }
    std::printf("OID script %s\n", path);
    // The adapter's time runs on the virtual clock: its stalls and bounded
    // register polls (tens of thousands in a bring-up and a halt) then cost
    // no real time, and a loaded machine cannot make a bound run out.
    plat_clock_use_virtual(true);
    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);
    wyn_oid_adapter o;
    NDIS_STATUS s = wyn_oid_adapter_up(&o, false);
    std::printf("  Initialize: 0x%08X\n", static_cast<unsigned>(s));
    bool ok = s == NDIS_STATUS_SUCCESS;
    int requests = 0, refused = 0;
    if (ok) {
        std::printf("  Restart: 0x%08X\n", static_cast<unsigned>(MPRestart(o.adapter, nullptr)));
        g_printed = plat_ndis_events().size();
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            size_t first = line.find_first_not_of(" \t\r");
            if (first == std::string::npos || line[first] == '#')
                continue;
            const std::string text = line.substr(first);
            std::string kind;
            std::istringstream(text) >> kind;
            if (kind == "caller" || kind == "wait") {
                if (!(kind == "caller" ? run_caller(text, number) : run_wait(text, number))) {
                    ++requests;
                    ++refused;
                }
                continue;
            }
            ++requests;
            if (!run_line(o.adapter, text, number))
                ++refused;
        }
        plat_set_oid_caller(PLAT_CALLER_USER);
        std::printf("  %d of %d request line(s) refused\n", refused, requests);
    }
    std::vector<std::string> violations = sim_usb_violations(o.a.dev);
    for (const std::string &v : sim_htc_violations(o.a.target))
        violations.push_back(v);
    wyn_oid_adapter_down(&o);
    plat_clock_set_auto_advance(false);
    plat_clock_set_advance_when_idle(false);
    plat_clock_use_virtual(false);
    for (const std::string &v : violations)
        std::printf("simulated adapter: %s\n", v.c_str());
    ULONG left = qfw_os_mem_tracked_count();
    std::printf("  Halt: done; tracked blocks left %lu\n", static_cast<unsigned long>(left));
    return ok && violations.empty() && left == 0 && refused == 0;
}
