/*
 * Rewrites the signal, rate and antenna octets of a receive header as the chip would report them
 * for the configuration in two register values. The paths set for each LNA configuration and
 * antenna sit in a map under the channel's lock, so they can change while frames are being heard.
 * Applying takes a copy of the matching path under the lock and writes the header after releasing
 * it.
 */
#include "sim/sim_antenna.h"
#include <map>
#include <mutex>

struct sim_ant_channel {
    std::mutex lock;
    std::map<std::pair<UCHAR, UCHAR>, sim_ant_path> paths;
    ULONG alt_acc = 0;              // spreads the alternative's share evenly
    bool combining = true;
};

sim_ant_channel *sim_ant_channel_create() { return new sim_ant_channel; }
void sim_ant_channel_destroy(sim_ant_channel *ch) { delete ch; }

void sim_ant_channel_set(sim_ant_channel *ch, UCHAR lna, UCHAR antenna, const sim_ant_path &p)
{
    std::lock_guard<std::mutex> g(ch->lock);
    ch->paths[{static_cast<UCHAR>(lna & 3), static_cast<UCHAR>(antenna & 15)}] = p;
}

void sim_ant_channel_clear(sim_ant_channel *ch)
{
    std::lock_guard<std::mutex> g(ch->lock);
    ch->paths.clear();
}

void sim_ant_channel_set_combining(sim_ant_channel *ch, bool on)
{
    std::lock_guard<std::mutex> g(ch->lock);
    ch->combining = on;
}

void sim_ant_channel_apply(sim_ant_channel *ch, ULONG reg99ac, ULONG reg9964, std::vector<UCHAR> *hdr)
{
    // Octet 21 is the last one written, so a shorter header is left untouched.
    if (!ch || !hdr || hdr->size() < 22)
        return;
    const UCHAR lna = static_cast<UCHAR>((reg99ac >> 27) & 3);
    const UCHAR alt = static_cast<UCHAR>((reg99ac >> 25) & 3);
    const UCHAR ant = static_cast<UCHAR>((reg9964 >> 12) & 15);
    // Keeps its default signals when neither the exact antenna nor the catch-all 15 has an entry.
    sim_ant_path p;
    bool on_alt = false, combining = true;
    {
        std::lock_guard<std::mutex> g(ch->lock);
        auto it = ch->paths.find({lna, ant});
        if (it == ch->paths.end())
            it = ch->paths.find({lna, 15});
        if (it != ch->paths.end())
            p = it->second;
        combining = ch->combining;
        if (combining) {
            // With a share of 25 the sum reaches 100 on every fourth frame, and that frame is
            // marked as heard on the alternative input.
            ch->alt_acc += p.alt_percent;
            if (ch->alt_acc >= 100) {
                ch->alt_acc -= 100;
                on_alt = true;
            }
        }
    }
    auto &h = *hdr;
    h[13] = static_cast<UCHAR>(p.rssi_main);
    h[14] = static_cast<UCHAR>(p.rssi_alt);
    // Bits 4-5 the main configuration, 2-3 the one this frame came in on.
    h[15] = combining ? static_cast<UCHAR>(lna << 4 | (on_alt ? alt : lna) << 2) : static_cast<UCHAR>(p.rssi_ch2);
    if (p.ratecode)
        h[20] = p.ratecode;
    h[21] = ant;
}
