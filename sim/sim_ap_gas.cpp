/*
 * Reads and builds the bodies of GAS Initial Request and Response action frames, from the category
 * byte on. Parsing yields the token, the whole protocol element and the query; the response
 * builder copies the first two back, so that an answer matches its request. Nothing is kept
 * between calls.
 */
#include "sim/sim_ap_gas.h"

namespace {
constexpr UCHAR CATEGORY_PUBLIC = 4;
constexpr UCHAR GAS_INITIAL_REQUEST = 10;
constexpr UCHAR GAS_INITIAL_RESPONSE = 11;
constexpr UCHAR IE_ADVERTISEMENT_PROTOCOL = 108;
constexpr UCHAR ANQP = 0;

void put16le(std::vector<UCHAR> &v, size_t x)
{
    v.push_back(UCHAR(x));
    v.push_back(UCHAR(x >> 8));
}
} // namespace

// On false, out may already hold the token and the protocol element, so use it only after true.
bool sim_gas_parse_request(const UCHAR *body, size_t n, sim_gas_request *out, std::string *why)
{
    if (!body || n < 3 || body[0] != CATEGORY_PUBLIC || body[1] != GAS_INITIAL_REQUEST) {
        *why = "not a GAS initial request";
        return false;
    }
    size_t at = 2;
    out->token = body[at++];
    // The order of the tests matters: the element's length byte is read only once two more bytes
    // are known to exist.
    if (n < at + 2 || body[at] != IE_ADVERTISEMENT_PROTOCOL || body[at + 1] < 2 || n < at + 2 + body[at + 1]) {
        *why = "no whole advertisement protocol element";
        return false;
    }
    out->protocol.assign(body + at, body + at + 2 + body[at + 1]);
    at += out->protocol.size();
    if (n < at + 2) {
        *why = "no query length";
        return false;
    }
    const size_t q = size_t(body[at]) | size_t(body[at + 1]) << 8;
    at += 2;
    // at never exceeds n here, so the subtraction cannot wrap. Bytes after the query are ignored.
    if (n - at < q) {
        *why = "query of " + std::to_string(q) + " bytes in " + std::to_string(n - at);
        return false;
    }
    out->query.assign(body + at, body + at + q);
    return true;
}

std::vector<UCHAR> sim_gas_request_body(UCHAR token, const std::vector<UCHAR> &query)
{
    std::vector<UCHAR> b = {CATEGORY_PUBLIC, GAS_INITIAL_REQUEST, token, IE_ADVERTISEMENT_PROTOCOL, 2, 0x7F, ANQP};
    put16le(b, query.size());
    b.insert(b.end(), query.begin(), query.end());
    return b;
}

std::vector<UCHAR> sim_gas_response_body(const sim_gas_request &request, const std::vector<UCHAR> &response)
{
    std::vector<UCHAR> b = {CATEGORY_PUBLIC, GAS_INITIAL_RESPONSE, request.token};
    put16le(b, 0); // status
    put16le(b, 0); // comeback delay
    b.insert(b.end(), request.protocol.begin(), request.protocol.end());
    put16le(b, response.size());
    b.insert(b.end(), response.begin(), response.end());
    return b;
}
