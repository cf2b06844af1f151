// What tests and the runner use to fill and inspect the registry store and
// the bus configuration space of the stand-in. The driver never includes it.
//
// Registry text file: one "key = value" a line; blank lines and lines whose
// first non-blank character is '#' are skipped, and a '#' outside double
// quotes ends the line. The key is everything before the first '=', trimmed
// (it may hold '*', as in "*ReceiveBuffers"). The value says its type:
//   "text"       a string (everything between the first and the last double
//                quote, taken as UTF-8; no escapes)
//   0x1F         a hexadecimal integer (NdisParameterHexInteger)
//   42, -3       a decimal integer (NdisParameterInteger; a negative number
//                is stored as its 32-bit two's complement)
// A later line for the same key replaces the earlier one. Keys compare
// without regard to case.
#pragma once
#include <string>
#include <vector>
#include "platform/ndis_config.h"

// Adds the file's values to the store. False (with the reason, naming the
// line) when the file cannot be read or a line is malformed; the lines before
// a malformed one stay loaded.
bool plat_config_load_file(const char *path, std::string *error = nullptr);
bool plat_config_load_text(const std::string &text, std::string *error = nullptr);

void plat_config_set_int(const char *key, ULONG value);
void plat_config_set_hex(const char *key, ULONG value);
void plat_config_set_string(const char *key, const char *utf8);
void plat_config_remove(const char *key);
void plat_config_clear();

struct plat_config_value {
    NDIS_PARAMETER_TYPE type;
    ULONG integer;    // integer kinds
    std::string text; // strings, as UTF-8
};
// The stored value of a key (false when absent).
bool plat_config_get(const char *key, plat_config_value *out);
// Every stored key, as stored (in no particular order).
std::vector<std::string> plat_config_keys();

// Every open fails while on. Failure points of this area (plat_fail_at):
// "ndis_config_open", "ndis_config_write" (one NdisWriteConfiguration) and
// "ndis_network_address" (one NdisReadNetworkAddress).
void plat_config_fail_open(bool on);
// Configuration handles opened and not yet closed.
int plat_config_open_handles();
// Number of NdisWriteConfiguration calls since reset.
int plat_config_write_calls();

// The device's bus configuration space: NdisMGetBusData copies from it.
// Absent (no bytes come back) until set; reset makes it absent again.
void plat_bus_config_set(const void *bytes, ULONG length);
void plat_bus_config_clear();
