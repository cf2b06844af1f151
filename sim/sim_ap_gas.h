// GAS of the scripted hotspot access point: a GAS Initial Request (public
// action 10: dialog token, Advertisement Protocol element, query) is read
// with every length checked, and answered with a GAS Initial Response
// (public action 11) carrying the access point's query response at once.
#pragma once
#include <string>
#include <vector>
#include "platform/types.h"

struct sim_gas_request {
    UCHAR token = 0;
    std::vector<UCHAR> protocol; // the Advertisement Protocol element, whole
    std::vector<UCHAR> query;
};

// body: the action body from the category byte on. False with why set when
// it is not a whole GAS Initial Request.
bool sim_gas_parse_request(const UCHAR *body, size_t n, sim_gas_request *out, std::string *why);
// A GAS Initial Request body (category on) for a query.
std::vector<UCHAR> sim_gas_request_body(UCHAR token, const std::vector<UCHAR> &query);
// The GAS Initial Response body (category on): status 0, no comeback delay,
// the request's protocol element, the response.
std::vector<UCHAR> sim_gas_response_body(const sim_gas_request &request, const std::vector<UCHAR> &response);
