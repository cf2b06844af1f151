// A-MSDU decoding of the simulated peers.
#include "sim/sim_amsdu.h"
#include <cstring>

// Walks the subframes and appends them to out, which is not cleared first; those decoded before a
// failure stay in it.
bool sim_amsdu_decode(const uint8_t *body, size_t len, std::vector<sim_amsdu_subframe> *out, std::string *why)
{
    auto fail = [&](const std::string &t) {
        if (why)
            *why = t;
        return false;
    };
    size_t pos = 0;
    while (pos < len) {
        if (len - pos < 14)
            return fail("subframe header cut short at " + std::to_string(pos));
        const size_t n = static_cast<size_t>(body[pos + 12] << 8 | body[pos + 13]);
        // Compared by subtraction, which cannot wrap because the 14 header octets are known to be
        // there.
        if (len - pos - 14 < n)
            return fail("subframe at " + std::to_string(pos) + " runs past the body");
        if (n < 8)
            return fail("MSDU of " + std::to_string(n) + " bytes");
        const uint8_t *m = body + pos + 14;
        static const uint8_t snap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
        if (std::memcmp(m, snap, 6) != 0)
            return fail("no LLC/SNAP header at " + std::to_string(pos));
        sim_amsdu_subframe s;
        std::memcpy(s.da, body + pos, 6);
        std::memcpy(s.sa, body + pos + 6, 6);
        s.ethertype = static_cast<uint16_t>(m[6] << 8 | m[7]);
        s.payload.assign(m + 8, m + n);
        out->push_back(std::move(s));
        pos += 14 + n;
        if (pos < len) {
            // Padding is counted from the start of the body: a 47-octet MSDU ends at 61, so three
            // zero octets must follow up to 64. The last subframe needs none.
            const size_t padded = (pos + 3) & ~size_t(3);
            for (; pos < padded; ++pos)
                if (pos >= len || body[pos] != 0)
                    return fail("bad padding at " + std::to_string(pos));
        }
    }
    if (out->empty())
        return fail("empty A-MSDU");
    return true;
}
