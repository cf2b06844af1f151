// NDIS configuration access over an in-memory registry store, the bus
// configuration space, and the counted-string helpers.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "platform/control.h"
#include "platform/control_config.h"

namespace {

// Lets configuration text, control calls and driver writes fill one process-wide map of named
// values, which drivers read through opened handles. Names are matched without regard to ASCII
// case: fold() makes the map key, while the record keeps the spelling last written. Text comes in
// as UTF-8 from the control side and is held as UTF-16, the form the driver side uses. What a read
// returns is a copy owned by the handle, so it lasts until NdisCloseConfiguration() or a reset.
// g_lock guards map, handles and bus bytes; the string helpers at the end share none of it.
struct stored_value {
    std::u16string key; // as stored
    NDIS_PARAMETER_TYPE type;
    ULONG integer;
    std::u16string text;
};

// A parameter record handed to the driver; its string points into storage.
struct param_record {
    NDIS_CONFIGURATION_PARAMETER param;
    // Filled before StringData.Buffer is pointed at it. A short std::u16string may hold its
    // characters inside the object, so the record must not move once the pointer is taken.
    std::u16string storage;
};

// Reads add to the two lists, and deleting the handle, on close or in reset(), frees what those
// reads returned. Nothing frees a single parameter earlier.
struct config_handle {
    NDIS_HANDLE adapter;
    // Held by pointer, so a growing vector moves the pointers and not the records the driver
    // already points into.
    std::vector<std::unique_ptr<param_record>> params;
    std::vector<std::unique_ptr<UCHAR[]>> addresses;
};

// Not recursive: functions ending in _locked expect the caller to hold it, while store() takes it
// itself and must not be called with it held.
std::mutex g_lock;
std::map<std::u16string, stored_value> g_store; // keyed by the folded name
std::set<config_handle *> g_handles;
bool g_fail_open = false;
// Counts calls of NdisWriteConfiguration(), refused ones included.
int g_write_calls = 0;
std::vector<UCHAR> g_bus;
bool g_bus_present = false;

// Lowers A to Z and leaves other characters alone, so "MTU" and "mtu" are one key, while names
// that differ in the case of an accented letter stay apart. Stores, lookups and erasures must go
// through it, as g_store holds folded keys.
std::u16string fold(const std::u16string &s)
{
    std::u16string r(s);
    for (auto &c : r)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return r;
}

// Length counts bytes, so a Length of 10 gives 5 characters, and no terminator is looked for. A
// null string or buffer gives an empty result, which NdisWriteConfiguration() refuses as a key.
std::u16string from_counted(const NDIS_STRING *s)
{
    if (!s || !s->Buffer)
        return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::u16string utf8_to_utf16(const std::string &s)
{
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            // The lead byte gives the length and the top bits. For 0xC3 0xA9 cp starts as 0x03,
            // and the second byte makes it 0x03 << 6 | 0x29, which is 0xE9.
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else {
            out.push_back(u'?');
            ++i;
            continue;
        }
        // The sequence would run past the end. One question mark stands for the rest, and the
        // check keeps s[i + k] below within the string.
        if (i + n > s.size()) {
            out.push_back(u'?');
            break;
        }
        bool ok = true;
        for (size_t k = 1; k < n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                ok = false;
            cp = cp << 6 | (d & 0x3F);
        }
        // After a bad continuation byte just the lead is skipped, so that the bytes behind it are
        // decoded afresh: 0xC3 0x41 gives a question mark and then A.
        i += ok ? n : 1;
        if (!ok) {
            out.push_back(u'?');
        } else if (cp >= 0x10000) {
            // Beyond 16 bits a character becomes a surrogate pair. For 0x1F600 the remainder is
            // 0xF600, whose upper ten bits 0x3D give 0xD83D and whose lower ten bits 0x200 give
            // 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16_to_utf8(const std::u16string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        // A high surrogate is joined with the low one behind it. A half without its partner falls
        // through and is written as a three-byte sequence.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | cp >> 6));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | cp >> 12));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | cp >> 18));
            out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Replaces an earlier value of the same folded name whole, its type included. Call with g_lock
// held.
void store_locked(const std::u16string &key, NDIS_PARAMETER_TYPE type, ULONG integer,
                  const std::u16string &text)
{
    g_store[fold(key)] = stored_value{key, type, integer, text};
}

void store(const char *key, NDIS_PARAMETER_TYPE type, ULONG integer, const std::string &text)
{
    if (!key)
        return;
    std::lock_guard<std::mutex> g(g_lock);
    store_locked(utf8_to_utf16(key), type, integer, utf8_to_utf16(text));
}

// Looks the pointer up without following it, so a null or unknown handle gives null. The result
// may be used while g_lock stays held; after that another thread could close it.
config_handle *find_handle_locked(NDIS_HANDLE h)
{
    auto *c = static_cast<config_handle *>(h);
    return g_handles.count(c) ? c : nullptr;
}

// Gives -1 for anything but a hexadecimal digit. RtlCharToInteger() uses it for smaller bases too
// and compares the result with the base.
int hex_digit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Deletes handles that are still open, so pointers a driver got through them end here as well.
void reset()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_store.clear();
    for (auto *h : g_handles)
        delete h;
    g_handles.clear();
    g_fail_open = false;
    g_write_calls = 0;
    g_bus.clear();
    g_bus_present = false;
}

// The constructor runs during static initialisation and hands reset() to plat_on_reset(), so no
// start-up call is needed.
struct register_reset {
    register_reset() { plat_on_reset(reset); }
} g_register_reset;

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Parses one value text into a stored type; false when it is none of them.
bool parse_value(const std::string &v, NDIS_PARAMETER_TYPE *type, ULONG *integer, std::string *text)
{
    // The closing quote must be the last character, but quotes in between are kept, as no escapes
    // are interpreted: "a"b" gives a"b. A lone quote is too short for this branch and fails
    // further down as a number.
    if (v.size() >= 2 && v.front() == '"') {
        size_t last = v.rfind('"');
        if (last == 0 || last != v.size() - 1)
            return false;
        *type = NdisParameterString;
        *text = v.substr(1, last - 1);
        return true;
    }
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        // Two characters of prefix and at most eight digits, the most a 32-bit value holds;
        // leading zeros count towards the eight.
        if (v.size() > 10)
            return false;
        ULONG r = 0;
        for (size_t i = 2; i < v.size(); ++i) {
            int d = hex_digit(static_cast<char16_t>(v[i]));
            if (d < 0)
                return false;
            r = r << 4 | static_cast<ULONG>(d);
        }
        *type = NdisParameterHexInteger;
        *integer = r;
        return true;
    }
    size_t i = 0;
    // A minus is applied at the end by two's complement, so -5 is stored as 0xFFFFFFFB.
    bool neg = false;
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
        neg = v[0] == '-';
        i = 1;
    }
    if (i >= v.size())
        return false;
    uint64_t r = 0;
    for (; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9')
            return false;
        r = r * 10 + static_cast<uint64_t>(v[i] - '0');
        // Checked after each digit, so r cannot wrap in the next multiplication: 4294967295 passes
        // and 4294967296 does not.
        if (r > 0xFFFFFFFFull)
            return false;
    }
    *type = NdisParameterInteger;
    *integer = neg ? static_cast<ULONG>(0u - static_cast<ULONG>(r)) : static_cast<ULONG>(r);
    return true;
}

} // namespace

// ---- Control ------------------------------------------------------------------------------------
bool plat_config_load_text(const std::string &text, std::string *error)
{
    std::istringstream in(text);
    std::string line;
    // Blank and comment lines are counted too, so an error names the line's place in the text.
    // Entries are stored as they are read, and those before a refused line stay.
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // A '#' outside quotes starts a comment.
        bool quoted = false;
        // Quoting starts afresh on each line. The text in name = "a#b" is kept whole, while name =
        // 5 # note ends after the 5.
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"')
                quoted = !quoted;
            else if (line[i] == '#' && !quoted) {
                line.resize(i);
                break;
            }
        }
        line = trim(line);
        if (line.empty())
            continue;
        // The first equals sign divides the line, so a value may contain more of them. Without one
        // the key is empty, and the test below stops before it uses eq.
        size_t eq = line.find('=');
        std::string key = eq == std::string::npos ? std::string() : trim(line.substr(0, eq));
        NDIS_PARAMETER_TYPE type = NdisParameterInteger;
        ULONG integer = 0;
        std::string value;
        if (key.empty() || !parse_value(trim(line.substr(eq + 1)), &type, &integer, &value)) {
            if (error)
                *error = "line " + std::to_string(number) +
                         ": expected key = \"text\", 0xHEX or DECIMAL";
            return false;
        }
        store(key.c_str(), type, integer, value);
    }
    return true;
}

bool plat_config_load_file(const char *path, std::string *error)
{
    const std::string name = path ? path : "(null)";
    // Cleared so that an old value is not reported when path is null and fopen() is not called.
    errno = 0;
    std::FILE *f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) {
        if (error)
            *error = "cannot read " + name + (errno ? std::string(": ") + std::strerror(errno) : std::string());
        return false;
    }
    // A directory opens but does not read, nor does a stream that fails
    // part way: what was read of it is not the registry.
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    // Taken before fclose(), which may change errno.
    const int readError = std::ferror(f) ? errno : 0;
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        if (error)
            *error = "cannot read " + name + ": " + (readError ? std::strerror(readError) : "read error");
        return false;
    }
    return plat_config_load_text(text, error);
}

void plat_config_set_int(const char *key, ULONG value)
{
    store(key, NdisParameterInteger, value, {});
}

void plat_config_set_hex(const char *key, ULONG value)
{
    store(key, NdisParameterHexInteger, value, {});
}
void plat_config_set_string(const char *key, const char *utf8)
{
    // A null text is stored as an empty string value; it does not remove the entry.
    store(key, NdisParameterString, 0, utf8 ? utf8 : "");
}

void plat_config_remove(const char *key)
{
    if (!key)
        return;
    std::lock_guard<std::mutex> g(g_lock);
    g_store.erase(fold(utf8_to_utf16(key)));
}

// Empties the store alone: open handles, the write count and the bus bytes stay, unlike in
// reset().
void plat_config_clear()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_store.clear();
}

// False means the name is not stored. With a null out this is a plain test for existence.
bool plat_config_get(const char *key, plat_config_value *out)
{
    if (!key)
        return false;
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_store.find(fold(utf8_to_utf16(key)));
    if (it == g_store.end())
        return false;
    if (out) {
        out->type = it->second.type;
        out->integer = it->second.integer;
        // Integer values are stored with empty text, so this also clears what a reused out still
        // held.
        out->text = utf16_to_utf8(it->second.text);
    }
    return true;
}

std::vector<std::string> plat_config_keys()
{
    std::lock_guard<std::mutex> g(g_lock);
    std::vector<std::string> keys;
    // The order is that of the folded names, the spelling that of the last store.
    for (auto &kv : g_store)
        keys.push_back(utf16_to_utf8(kv.second.key));
    return keys;
}

// Stays in force until turned off or reset. Handles that are already open go on working.
void plat_config_fail_open(bool on)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_fail_open = on;
}

int plat_config_open_handles()
{
    std::lock_guard<std::mutex> g(g_lock);
    return static_cast<int>(g_handles.size());
}

int plat_config_write_calls()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_write_calls;
}

// Takes a copy, whose length fixes how far NdisMGetBusData() and NdisMSetBusData() reach. Null
// bytes give an empty space whatever length says.
void plat_bus_config_set(const void *bytes, ULONG length)
{
    std::lock_guard<std::mutex> g(g_lock);
    const auto *b = static_cast<const UCHAR *>(bytes);
    g_bus.assign(b, b + (b ? length : 0));
    g_bus_present = true;
}

void plat_bus_config_clear()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_bus.clear();
    g_bus_present = false;
}

// ---- Configuration access -----------------------------------------------------------------------
NDIS_STATUS NdisOpenConfigurationEx(NDIS_CONFIGURATION_OBJECT *configObject,
                                    NDIS_HANDLE *configurationHandle)
{
    if (!configurationHandle)
        return NDIS_STATUS_FAILURE;
    *configurationHandle = nullptr;
    // The caller's handle is null by now, so a refusal from here on leaves nothing to close.
    if (!configObject || configObject->Header.Type != NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT ||
        configObject->Header.Revision < NDIS_CONFIGURATION_OBJECT_REVISION_1 ||
        configObject->Header.Size < NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1)
        return NDIS_STATUS_FAILURE;
    if (plat_fail_check("ndis_config_open"))
        return NDIS_STATUS_FAILURE;
    std::lock_guard<std::mutex> g(g_lock);
    if (g_fail_open)
        return NDIS_STATUS_FAILURE;
    auto *h = new config_handle{configObject->NdisHandle, {}, {}};
    g_handles.insert(h);
    *configurationHandle = h;
    return NDIS_STATUS_SUCCESS;
}

// Parameters and addresses read through the handle are freed with it, so a driver must first copy
// what it keeps. An unknown handle is ignored.
void NdisCloseConfiguration(NDIS_HANDLE configurationHandle)
{
    std::lock_guard<std::mutex> g(g_lock);
    config_handle *h = find_handle_locked(configurationHandle);
    if (!h)
        return;
    g_handles.erase(h);
    delete h;
}

void NdisReadConfiguration(NDIS_STATUS *status, NDIS_CONFIGURATION_PARAMETER **parameterValue,
                           NDIS_HANDLE configurationHandle, NDIS_STRING *keyword,
                           NDIS_PARAMETER_TYPE)
{
    // Cleared before anything can fail, so a caller that tests the pointer instead of the status
    // does not see an old one.
    if (parameterValue)
        *parameterValue = nullptr;
    NDIS_STATUS s = NDIS_STATUS_FAILURE;
    std::lock_guard<std::mutex> g(g_lock);
    config_handle *h = find_handle_locked(configurationHandle);
    auto it = g_store.end();
    if (h && parameterValue && keyword)
        it = g_store.find(fold(from_counted(keyword)));
    if (it != g_store.end()) {
        // A new record for each successful read, so later writes to the same name leave earlier
        // results unchanged. The type is the stored one; the type asked for is not compared.
        auto rec = std::make_unique<param_record>();
        std::memset(&rec->param, 0, sizeof rec->param);
        rec->param.ParameterType = it->second.type;
        if (it->second.type == NdisParameterString) {
            rec->storage = it->second.text;
            size_t bytes = rec->storage.size() * sizeof(WCHAR);
            // The cut leaves whole characters and room for the two bytes added below: 0xFFFC + 2
            // is 0xFFFE, which still fits a USHORT.
            if (bytes > 0xFFFC)
                bytes = 0xFFFC; // a counted string holds at most 65534 bytes
            rec->param.ParameterData.StringData.Length = static_cast<USHORT>(bytes);
            rec->param.ParameterData.StringData.MaximumLength = static_cast<USHORT>(bytes + 2);
            rec->param.ParameterData.StringData.Buffer = rec->storage.data();
        } else {
            rec->param.ParameterData.IntegerData = it->second.integer;
        }
        *parameterValue = &rec->param;
        // Moves the owner and not the record, so the pointer just given out stays good.
        h->params.push_back(std::move(rec));
        s = NDIS_STATUS_SUCCESS;
    }
    if (status)
        *status = s;
}

void NdisWriteConfiguration(NDIS_STATUS *status, NDIS_HANDLE configurationHandle,
                            NDIS_STRING *keyword, NDIS_CONFIGURATION_PARAMETER *parameterValue)
{
    NDIS_STATUS s = NDIS_STATUS_FAILURE;
    bool fail = plat_fail_check("ndis_config_write");
    {
        std::lock_guard<std::mutex> g(g_lock);
        ++g_write_calls;
        std::u16string key = from_counted(keyword);
        if (!fail && find_handle_locked(configurationHandle) && parameterValue && !key.empty()) {
            switch (parameterValue->ParameterType) {
            case NdisParameterInteger:
            case NdisParameterHexInteger:
                store_locked(key, parameterValue->ParameterType,
                             parameterValue->ParameterData.IntegerData, {});
                s = NDIS_STATUS_SUCCESS;
                break;
            case NdisParameterString: {
                const NDIS_STRING &str = parameterValue->ParameterData.StringData;
                // An empty string needs no buffer; a length without a buffer is refused.
                if (str.Length == 0 || str.Buffer) {
                    store_locked(key, NdisParameterString, 0, from_counted(&str));
                    s = NDIS_STATUS_SUCCESS;
                }
                break;
            }
            default:
                s = NDIS_STATUS_NOT_SUPPORTED;
                break;
            }
        }
    }
    if (status)
        *status = s;
}

void NdisReadNetworkAddress(NDIS_STATUS *status, PVOID *networkAddress,
                            UINT *networkAddressLength, NDIS_HANDLE configurationHandle)
{
    NDIS_STATUS s = NDIS_STATUS_FAILURE;
    if (networkAddress)
        *networkAddress = nullptr;
    if (networkAddressLength)
        *networkAddressLength = 0;
    bool fail = plat_fail_check("ndis_network_address");
    std::lock_guard<std::mutex> g(g_lock);
    config_handle *h = find_handle_locked(configurationHandle);
    auto it = g_store.find(fold(u"NetworkAddress"));
    if (!fail && h && networkAddress && networkAddressLength && it != g_store.end() &&
        it->second.type == NdisParameterString) {
        UCHAR bytes[6];
        // count is the number of whole bytes so far, digits the state of the next one. For AB, A
        // makes 0x0A with digits at 1, then B makes 0x0A << 4 | 0x0B, or 0xAB, and count goes up.
        int count = 0, digits = 0;
        bool ok = true;
        for (char16_t c : it->second.text) {
            int d = hex_digit(c);
            if (d >= 0) {
                // Keeps a thirteenth digit from being written past the array.
                if (count == 6) {
                    ok = false;
                    break;
                }
                bytes[count] = static_cast<UCHAR>((digits ? bytes[count] << 4 : 0) | d);
                if (++digits == 2) {
                    digits = 0;
                    ++count;
                }
            } else if ((c == u'-' || c == u':') && digits == 0 && count > 0) {
                // Separators may follow a whole byte or be left out, so 00-11-22-33-44-55 and
                // 001122334455 mean the same. One in front or inside a byte refuses the text.
                continue;
            } else {
                ok = false;
                break;
            }
        }
        if (ok && count == 6 && digits == 0) {
            auto copy = std::make_unique<UCHAR[]>(6);
            std::memcpy(copy.get(), bytes, 6);
            *networkAddress = copy.get();
            *networkAddressLength = 6;
            h->addresses.push_back(std::move(copy));
            s = NDIS_STATUS_SUCCESS;
        }
    }
    if (status)
        *status = s;
}

ULONG NdisMGetBusData(NDIS_HANDLE, ULONG whichSpace, PVOID buffer, ULONG offset, ULONG length)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (whichSpace != PCI_WHICHSPACE_CONFIG || !buffer || !g_bus_present || offset >= g_bus.size())
        return 0;
    // The test above makes this at least 1. With 256 bytes stored, offset 252 and length 8, n is
    // cut to 4, which the caller learns from the return value.
    ULONG n = static_cast<ULONG>(g_bus.size()) - offset;
    if (n > length)
        n = length;
    std::memcpy(buffer, g_bus.data() + offset, n);
    return n;
}

// Overwrites bytes in place; n is cut as in NdisMGetBusData(), so a write cannot enlarge the
// space.
ULONG NdisMSetBusData(NDIS_HANDLE, ULONG whichSpace, const void *buffer, ULONG offset, ULONG length)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (whichSpace != PCI_WHICHSPACE_CONFIG || !buffer || !g_bus_present || offset >= g_bus.size())
        return 0;
    ULONG n = static_cast<ULONG>(g_bus.size()) - offset;
    if (n > length)
        n = length;
    std::memcpy(g_bus.data() + offset, buffer, n);
    return n;
}

// ---- Counted strings ----------------------------------------------------------------------------
void RtlInitUnicodeString(UNICODE_STRING *destination, const WCHAR *source)
{
    size_t n = 0;
    if (source)
        while (source[n])
            ++n;
    // MaximumLength has to fit a USHORT with the terminator: 0x7FFE characters make a Length of
    // 0xFFFC and a MaximumLength of 0xFFFE.
    if (n > 0x7FFE)
        n = 0x7FFE;
    destination->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    destination->MaximumLength = source ? static_cast<USHORT>((n + 1) * sizeof(WCHAR)) : 0;
    // Points at the caller's text without a copy, so that text must outlive the string, and
    // RtlFreeUnicodeString() is not for it.
    destination->Buffer = const_cast<WCHAR *>(source);
}

void RtlInitAnsiString(ANSI_STRING *destination, const char *source)
{
    size_t n = source ? std::strlen(source) : 0;
    if (n > 0xFFFE)
        n = 0xFFFE;
    destination->Length = static_cast<USHORT>(n);
    destination->MaximumLength = source ? static_cast<USHORT>(n + 1) : 0;
    destination->Buffer = const_cast<char *>(source);
}

namespace {
// Shared by the two converters and the two free functions, which must agree on it.
constexpr ULONG kStringTag = POOL_TAG("Strg");
}

NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING *destination, const UNICODE_STRING *source,
                                      BOOLEAN allocateDestinationString)
{
    if (!destination || !source || (source->Length && !source->Buffer))
        return STATUS_INVALID_PARAMETER;
    size_t chars = source->Length / sizeof(WCHAR);
    if (allocateDestinationString) {
        if (chars + 1 > 0xFFFF)
            return STATUS_INVALID_PARAMETER;
        auto *b = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, chars + 1, kStringTag));
        if (!b)
            return STATUS_INSUFFICIENT_RESOURCES;
        // From here the buffer is the caller's, to be given back with RtlFreeAnsiString().
        destination->Buffer = b;
        destination->MaximumLength = static_cast<USHORT>(chars + 1);
    } else if (!destination->Buffer && destination->MaximumLength) {
        return STATUS_INVALID_PARAMETER;
    }
    // The terminator always needs its own byte.
    size_t room = destination->MaximumLength;
    size_t n = chars;
    NTSTATUS status = STATUS_SUCCESS;
    // Five characters into a MaximumLength of 4 give three and the terminator. With no room at all
    // nothing is written, and even an empty source reports the overflow.
    if (n + 1 > room) {
        n = room ? room - 1 : 0;
        status = STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < n; ++i) {
        WCHAR c = source->Buffer[i];
        // A character beyond 16 bits gives two question marks, one for each surrogate.
        destination->Buffer[i] = c < 0x80 ? static_cast<char>(c) : '?';
    }
    destination->Length = static_cast<USHORT>(n);
    if (room)
        destination->Buffer[n] = '\0';
    return status;
}

NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING *destination, const ANSI_STRING *source,
                                      BOOLEAN allocateDestinationString)
{
    if (!destination || !source || (source->Length && !source->Buffer))
        return STATUS_INVALID_PARAMETER;
    size_t chars = source->Length;
    if (allocateDestinationString) {
        // Two bytes per character can outgrow a USHORT: 32766 characters with terminator need
        // 65534 bytes and fit, one more does not.
        if ((chars + 1) * sizeof(WCHAR) > 0xFFFF)
            return STATUS_INVALID_PARAMETER;
        auto *b = static_cast<WCHAR *>(
            ExAllocatePoolWithTag(NonPagedPool, (chars + 1) * sizeof(WCHAR), kStringTag));
        if (!b)
            return STATUS_INSUFFICIENT_RESOURCES;
        destination->Buffer = b;
        destination->MaximumLength = static_cast<USHORT>((chars + 1) * sizeof(WCHAR));
    } else if (!destination->Buffer && destination->MaximumLength) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t room = destination->MaximumLength / sizeof(WCHAR);
    size_t n = chars;
    NTSTATUS status = STATUS_SUCCESS;
    if (n + 1 > room) {
        n = room ? room - 1 : 0;
        status = STATUS_BUFFER_OVERFLOW;
    }
    // The cast through unsigned char prevents sign extension where char is signed: byte 0xE9
    // becomes 0x00E9 and not 0xFFE9.
    for (size_t i = 0; i < n; ++i)
        destination->Buffer[i] = static_cast<WCHAR>(static_cast<unsigned char>(source->Buffer[i]));
    destination->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    if (room)
        destination->Buffer[n] = 0;
    return status;
}

// For strings the converter allocated. The fields are cleared, so a second call returns at the
// null check.
void RtlFreeAnsiString(ANSI_STRING *string)
{
    if (!string || !string->Buffer)
        return;
    ExFreePoolWithTag(string->Buffer, kStringTag);
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}

void RtlFreeUnicodeString(UNICODE_STRING *string)
{
    if (!string || !string->Buffer)
        return;
    ExFreePoolWithTag(string->Buffer, kStringTag);
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}

// Reads the leading number and ignores what follows, so "12abc" in base 10 gives 12. On failure
// *value is left as it was.
NTSTATUS RtlCharToInteger(const char *string, ULONG base, ULONG *value)
{
    if (!string || !value)
        return STATUS_INVALID_PARAMETER;
    const char *p = string;
    while (*p && static_cast<unsigned char>(*p) <= ' ')
        ++p;
    bool neg = false;
    if (*p == '-' || *p == '+') {
        neg = *p == '-';
        ++p;
    }
    // A prefix is looked for when base is 0. There "0x1F" gives 31, but in base 16 it gives 0,
    // because reading stops at the x.
    if (base == 0) {
        base = 10;
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            base = 16;
            p += 2;
        } else if (p[0] == '0' && (p[1] == 'o' || p[1] == 'O')) {
            base = 8;
            p += 2;
        } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
            base = 2;
            p += 2;
        }
    } else if (base != 2 && base != 8 && base != 10 && base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    uint64_t r = 0;
    int digits = 0;
    for (;; ++p) {
        int d = hex_digit(static_cast<char16_t>(static_cast<unsigned char>(*p)));
        if (d < 0 || static_cast<ULONG>(d) >= base)
            break;
        r = r * base + static_cast<uint64_t>(d);
        if (r > 0xFFFFFFFFull)
            return STATUS_INVALID_PARAMETER;
        ++digits;
    }
    // Blanks, a sign or, with base 0, a bare prefix such as "0x" do not make a number.
    if (!digits)
        return STATUS_INVALID_PARAMETER;
    ULONG v = static_cast<ULONG>(r);
    *value = neg ? 0u - v : v;
    return STATUS_SUCCESS;
}
