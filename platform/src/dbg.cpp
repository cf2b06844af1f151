// The debugger print routines: every line is kept for inspection.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include "platform/control.h"
#include "internal.h"

namespace {
// Both print routines format through record, which appends to one list behind g_dbg_lock; the
// query functions copy from that list or search it, so callers hold no references into it. The
// list grows until it is cleared.
std::mutex g_dbg_lock;
std::vector<plat_dbg_line> g_lines;
bool g_echo = false;

void record(bool ex, ULONG component, ULONG level, const char *format, va_list ap)
{
    va_list ap2;
    // Measuring the length uses up ap, so the second pass needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    std::string text;
    if (n > 0) {
        // Leaves room for the terminator that vsnprintf writes, which is cut off again below:
        // "abc" gives n = 3, a size of 4, then 3.
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, ap2);
        text.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    std::lock_guard<std::mutex> g(g_dbg_lock);
    if (g_echo)
        std::fputs(text.c_str(), stderr);
    g_lines.push_back(plat_dbg_line{ex, component, level, std::move(text)});
}
} // namespace

ULONG DbgPrint(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    record(false, 0, 0, format, ap);
    va_end(ap);
    return 0;
}

ULONG DbgPrintEx(ULONG componentId, ULONG level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    record(true, componentId, level, format, ap);
    va_end(ap);
    return 0;
}

std::vector<plat_dbg_line> plat_dbg_lines()
{
    std::lock_guard<std::mutex> g(g_dbg_lock);
    return g_lines;
}

std::vector<std::string> plat_dbg_texts()
{
    std::lock_guard<std::mutex> g(g_dbg_lock);
    std::vector<std::string> v;
    for (auto &l : g_lines)
        v.push_back(l.text);
    return v;
}

void plat_dbg_clear()
{
    std::lock_guard<std::mutex> g(g_dbg_lock);
    g_lines.clear();
}

bool plat_dbg_wait_for(const std::string &text, int platform_ms)
{
    auto printed = [&text] {
        std::lock_guard<std::mutex> g(g_dbg_lock);
        // The text must lie within one recorded line; a message split over two prints is not
        // found.
        for (const plat_dbg_line &l : g_lines)
            if (l.text.find(text) != std::string::npos)
                return true;
        return false;
    };
    // With no time given, this is a single look that does not wait.
    if (platform_ms <= 0)
        return printed();
    return plat_wait_until(printed, static_cast<ULONG>(platform_ms), "a debugger line");
}

void plat_dbg_echo(bool on)
{
    std::lock_guard<std::mutex> g(g_dbg_lock);
    g_echo = on;
}

void RtlFailFast(ULONG code)
{
    std::fprintf(stderr, "platform: fail-fast code %lu\n", static_cast<unsigned long>(code));
    std::abort();
}

namespace plat {
// Only the lines go; the echo setting outlives a reset.
void dbg_reset() { plat_dbg_clear(); }
} // namespace plat
