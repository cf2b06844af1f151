// Registry settings: the block, the reader and writer driven by the row
// tables of Mp_RegistryTable.cpp, and the text helpers they use.
#include "os/win_nwf/Mp_Registry.h"
#include <cstring>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/include/osdep.h"

namespace {

// A value's UTF-16 text must stay below this many bytes to fit the 8-bit
// text buffer with its terminator.
constexpr USHORT kMaxTextBytes = 2 * MP_REG_TEXT_SIZE;
// Both sizes handed to MpCopyTextN must stay below this, so the largest source length it accepts
// is one less, which is what MpCopyText passes.
constexpr SIZE_T kTextLimit = 0x7FFFFFFF;

const char kHexDigits[] = "0123456789ABCDEF";

// Value 0 to 15 of one hexadecimal digit in either case, -1 for any other character;
// MpParseMacText relies on the negative result to tell separators from digits.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Prepares the object NdisOpenConfigurationEx takes. The revision and size in the header must
// belong together, as NDIS uses them to tell which layout it was given.
void fill_configuration_object(NDIS_CONFIGURATION_OBJECT *object, NDIS_HANDLE ndisHandle)
{
    std::memset(object, 0, sizeof *object);
    object->Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object->Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object->Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object->NdisHandle = ndisHandle;
    object->Flags = 0;
}

// Counterpart of MpStoreRegistryValue: widens 1, 2 or 4 stored bytes to a ULONG without sign
// extension. Another width gives 0, which a caller can't tell from a stored 0, so write_row checks
// the width first.
ULONG load_value(const UCHAR *source, ULONG width)
{
    switch (width) {
    case 1:
        return *source;
    case 2: {
        USHORT v;
        // The group is a plain byte array, so the value is copied out instead of being read
        // through a cast pointer that would need alignment.
        std::memcpy(&v, source, sizeof v);
        return v;
    }
    case 4: {
        ULONG v;
        std::memcpy(&v, source, sizeof v);
        return v;
    }
    default:
        return 0;
    }
}

// Everything that is not an integer kind is asked for as a string, including network addresses and
// custom rows.
NDIS_PARAMETER_TYPE requested_type(ULONG kind)
{
    if (kind == MP_REG_KIND_INTEGER)
        return NdisParameterInteger;
    if (kind == MP_REG_KIND_HEX)
        return NdisParameterHexInteger;
    return NdisParameterString;
}

// Fills one row's destination. The value counts as valid only if the configuration is open, the
// key was read and its type is the requested one; otherwise the row falls back to its default.
// param refers to storage owned by NDIS, so it is used up here, before the caller closes the
// configuration.
void read_row(NDIS_HANDLE config, UCHAR *group, const MP_REG_ENTRY *row)
{
    UCHAR *destination = group + row->Destination;
    NDIS_PARAMETER_TYPE type = requested_type(row->Kind);
    NDIS_CONFIGURATION_PARAMETER *param = nullptr;
    bool valid = false;
    if (config) {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        // The row is const but the call takes a non-const string pointer, so a copy of the
        // descriptor is passed.
        NDIS_STRING key = row->KeyName;
        NdisReadConfiguration(&status, &param, config, &key, type);
        valid = status == NDIS_STATUS_SUCCESS && param && param->ParameterType == type;
    }

    if (row->Kind == MP_REG_KIND_INTEGER || row->Kind == MP_REG_KIND_HEX) {
        ULONG value = valid ? param->ParameterData.IntegerData : row->Default;
        // A value outside the bounds is replaced by the default, not clamped: with bounds 0 to 15
        // and default 4, a stored 20 becomes 4. The default itself is stored without a further
        // check.
        if (value < row->Minimum || value > row->Maximum)
            value = row->Default;
        MpStoreRegistryValue(destination, row->Width, value);
        return;
    }

    if (row->Kind == MP_REG_KIND_NETWORK_ADDRESS) {
        // The string read above only shows that the key exists; the address bytes come from
        // NdisReadNetworkAddress, which does the parsing. The copy takes the smaller of the
        // returned length and the row's width, so it can't run into the next setting.
        if (valid) {
            NDIS_STATUS status = NDIS_STATUS_FAILURE;
            PVOID address = nullptr;
            UINT length = 0;
            NdisReadNetworkAddress(&status, &address, &length, config);
            if (status == NDIS_STATUS_SUCCESS && address)
                std::memcpy(destination, address, length < row->Width ? length : row->Width);
        } else {
            std::memset(destination, 0, row->Width < 6 ? row->Width : 6);
        }
        return;
    }

    // The text kinds share one 8-bit copy of the value.
    char text[MP_REG_TEXT_SIZE];
    std::memset(text, 0, sizeof text);
    // Length counts bytes without a terminator, so the longest accepted value is 264 bytes, 132
    // characters, which leaves one place for the NUL. A longer value is treated like a missing one
    // and the default text is used.
    if (valid && param->ParameterData.StringData.Length < kMaxTextBytes) {
        ANSI_STRING ansi{0, static_cast<USHORT>(sizeof text), text};
        RtlUnicodeStringToAnsiString(&ansi, &param->ParameterData.StringData, FALSE);
    } else if (row->DefaultText) {
        MpCopyText(text, sizeof text, row->DefaultText);
    }
    // Keeps strlen and the converters inside the buffer whatever the conversion left in it.
    text[sizeof text - 1] = '\0';

    switch (row->Kind) {
    case MP_REG_KIND_TEXT:
        if (row->Width)
            MpCopyText(reinterpret_cast<char *>(destination), row->Width, text);
        break;
    case MP_REG_KIND_MAC_TEXT: {
        UCHAR mac[6];
        // A destination narrower than six bytes receives just the leading bytes. Parsing goes
        // through a local array because MpParseMacText may have stored some bytes before it fails.
        ULONG n = row->Width < 6 ? row->Width : 6;
        if (MpParseMacText(text, static_cast<ULONG>(std::strlen(text)), mac))
            std::memcpy(destination, mac, n);
        else
            std::memset(destination, 0, n);
        break;
    }
    case MP_REG_KIND_CUSTOM:
        // The converter runs only for a value that was really read; a missing key, a row without a
        // converter or a refused text all end in the numeric default.
        if (!valid || !row->Converter || !row->Converter(text, param, destination, row->Width))
            MpStoreRegistryValue(destination, row->Width, row->Default);
        break;
    default:
        break;
    }
}

// Writes one setting back under its key. Numbers go out as integers; the other kinds are first
// formatted as 8-bit text and then widened. A row that can't be formatted returns early and leaves
// its key untouched.
void write_row(NDIS_HANDLE config, const UCHAR *group, const MP_REG_ENTRY *row)
{
    const UCHAR *source = group + row->Destination;
    NDIS_CONFIGURATION_PARAMETER param;
    std::memset(&param, 0, sizeof param);
    char text[MP_REG_TEXT_SIZE];
    text[0] = '\0';
    bool isText = false;

    switch (row->Kind) {
    case MP_REG_KIND_INTEGER:
    case MP_REG_KIND_HEX:
        // load_value would turn an unsupported width into 0, and that 0 would then overwrite the
        // stored setting.
        if (row->Width != 1 && row->Width != 2 && row->Width != 4)
            return;
        param.ParameterType = requested_type(row->Kind);
        param.ParameterData.IntegerData = load_value(source, row->Width);
        break;
    case MP_REG_KIND_MAC_TEXT:
    case MP_REG_KIND_NETWORK_ADDRESS: {
        // MpFormatMacText reads six bytes, so a narrower row would make it read into the
        // neighbouring setting.
        if (row->Width < 6)
            return;
        ULONG length = 0;
        MpFormatMacText(source, text, &length);
        isText = true;
        break;
    }
    case MP_REG_KIND_CUSTOM: {
        // The converter formats the destination into the text buffer.
        void *value = const_cast<UCHAR *>(source);
        // Passing the same pointer as text and as destination is the signal for writing: the
        // converters compare the two to choose their direction.
        if (!row->Converter || !row->Converter(value, text, value, row->Width))
            return;
        text[sizeof text - 1] = '\0';
        isText = true;
        break;
    }
    case MP_REG_KIND_STRING:
    case MP_REG_KIND_TEXT:
        // The width bounds the read, since a text that fills its field may have no NUL.
        MpCopyTextN(text, sizeof text, reinterpret_cast<const char *>(source), row->Width);
        isText = true;
        break;
    default:
        return;
    }

    // Declared outside the branch because param keeps pointing at this array until
    // NdisWriteConfiguration has run.
    WCHAR wide[MP_REG_TEXT_SIZE];
    if (isText) {
        ANSI_STRING ansi;
        RtlInitAnsiString(&ansi, text);
        UNICODE_STRING unicode{0, static_cast<USHORT>(sizeof wide), wide};
        RtlAnsiStringToUnicodeString(&unicode, &ansi, FALSE);
        param.ParameterType = NdisParameterString;
        param.ParameterData.StringData = unicode;
    }
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NDIS_STRING key = row->KeyName;
    NdisWriteConfiguration(&status, config, &key, &param);
}

// Splits a list of decimal numbers separated by ',' or ' ' and hands each to
// take(); false when a token is not a plain number or take() refuses it.
template <typename F> bool for_each_number(const char *text, F take, int *count)
{
    *count = 0;
    const char *p = text;
    while (*p) {
        // Runs of separators count as one, also at either end, so "2,, 4" yields two numbers. An
        // empty text succeeds with a count of 0, which the callers have to reject themselves.
        while (*p == ',' || *p == ' ')
            ++p;
        if (!*p)
            break;
        char token[11];
        SIZE_T n = 0;
        while (*p && *p != ',' && *p != ' ') {
            // Ten digits and the NUL fill the token; an eleventh digit fails the whole list.
            if (*p < '0' || *p > '9' || n + 1 >= sizeof token)
                return false;
            token[n++] = *p++;
        }
        token[n] = '\0';
        ULONG value = 0;
        if (!MpTextToDecimal(token, &value) || !take(value))
            return false;
        // Counted after take() has accepted the number, so inside take() the count is still the
        // zero-based index of the current one. MpRegConvertRetrySet depends on this.
        ++*count;
    }
    return true;
}

// Appends a decimal number and a separator to a text buffer of
// MP_REG_TEXT_SIZE bytes.
void append_number(char *text, ULONG value, bool first)
{
    // A 32-bit value has at most ten decimal digits. They are produced lowest first and copied out
    // backwards; the do loop makes 0 come out as "0".
    char digits[12];
    SIZE_T n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    // The end is found by strlen, so the caller must have made the buffer an empty string before
    // the first number.
    SIZE_T at = std::strlen(text);
    if (!first && at + 1 < MP_REG_TEXT_SIZE)
        text[at++] = ',';
    while (n && at + 1 < MP_REG_TEXT_SIZE)
        text[at++] = digits[--n];
    text[at] = '\0';
}

// The index is the bit number in the rate mask, so reordering the entries changes the meaning of
// every stored mask. "2,4,11,22" gives 0xF, and 12 alone gives 0x10.
const ULONG kRates[] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};

} // namespace

// ---- Block --------------------------------------------------------------------------------------
NTSTATUS MpAllocateRegistryBlock(NDIS_HANDLE ndisHandle, MP_REG_INFO **block)
{
    if (!block)
        return STATUS_INVALID_PARAMETER;
    *block = nullptr;
    // On success the caller owns the block and releases it with MpFreeRegistryBlock; on failure
    // *block stays null.
    auto *b = static_cast<MP_REG_INFO *>(qfw_os_mem_alloc_tracked(
        ndisHandle, sizeof(MP_REG_INFO), POOL_TAG("WynM"), 16, "Mp_Registry.cpp", __LINE__, 0));
    if (!b)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Positions that no row covers, and rows whose kind the reader doesn't store, read as 0.
    std::memset(b, 0, sizeof *b);
    *block = b;
    return STATUS_SUCCESS;
}

void MpFreeRegistryBlock(MP_REG_INFO *block)
{
    if (block)
        qfw_os_mem_free_tracked(block);
}

// The result points into the adapter's block, so it is good only as long as that block is.
UCHAR *MpGetRegistryGroup(MP_ADAPTER *adapter, ULONG group)
{
    if (!adapter || !adapter->RegInfo || group >= MP_REG_GROUP_COUNT)
        return nullptr;
    return reinterpret_cast<UCHAR *>(adapter->RegInfo) + g_MpRegGroups[group].Position;
}

// ---- Reader and writer --------------------------------------------------------------------------
void MpReadRegistryGroup(NDIS_HANDLE configurationHandle, UCHAR *group, const MP_REG_ENTRY *rows,
                         ULONG rowCount)
{
    if (!group || !rows)
        return;
    for (ULONG i = 0; i < rowCount; ++i)
        read_row(configurationHandle, group, &rows[i]);
}

void MpReadRegistry(MP_ADAPTER *adapter)
{
    if (!adapter || !adapter->RegInfo)
        return;
    NDIS_CONFIGURATION_OBJECT object;
    fill_configuration_object(&object, adapter->MiniportAdapterHandle);
    NDIS_HANDLE config = nullptr;
    // A configuration that can't be opened is not an error here: the null handle sends every row
    // to its default, so the block is still filled.
    if (NdisOpenConfigurationEx(&object, &config) != NDIS_STATUS_SUCCESS)
        config = nullptr;

    for (ULONG g = 0; g < MP_REG_GROUP_COUNT; ++g)
        MpReadRegistryGroup(config, MpGetRegistryGroup(adapter, g), g_MpRegGroups[g].Rows,
                            g_MpRegGroups[g].RowCount);

    if (config)
        NdisCloseConfiguration(config);

    // Done after the group loop so that no row can overwrite the result. Bit 0 of the
    // little-endian word lies in its first byte, hence bus[0]; a short read stores 0.
    UCHAR bus[2] = {0, 0};
    ULONG got = NdisMGetBusData(adapter->MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, bus,
                                MP_REG_BUS_CONFIG_OFFSET, sizeof bus);
    MpStoreRegistryValue(MpGetRegistryGroup(adapter, 5) + MP_REG5_BUS_CONFIG_BIT, 4,
                         got == sizeof bus ? (bus[0] & 1u) : 0u);

    // Needs the group 3 rows to be in place already: a start channel of exactly 1 forces the HT20
    // byte to 1, whatever was read for it.
    UCHAR *group3 = MpGetRegistryGroup(adapter, 3);
    if (group3[MP_REG3_START_CHANNEL] == 1)
        group3[MP_REG3_HT20] = 1;
}

NDIS_STATUS MpWriteRegistry(NDIS_HANDLE ndisHandle, const UCHAR *group, const MP_REG_ENTRY *rows,
                            ULONG rowCount)
{
    if (!group || !rows)
        return NDIS_STATUS_FAILURE;
    NDIS_CONFIGURATION_OBJECT object;
    fill_configuration_object(&object, ndisHandle);
    NDIS_HANDLE config = nullptr;
    NDIS_STATUS status = NdisOpenConfigurationEx(&object, &config);
    // A success status with a null handle is reported as a failure too, so the rows are never
    // written through a null handle.
    if (status != NDIS_STATUS_SUCCESS || !config)
        return status != NDIS_STATUS_SUCCESS ? status : NDIS_STATUS_FAILURE;
    for (ULONG i = 0; i < rowCount; ++i)
        write_row(config, group, &rows[i]);
    NdisCloseConfiguration(config);
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN MpRegistryIsDefaultGroup2(MP_ADAPTER *adapter)
{
    // In the order of the six words from MP_REG2_CUSTOM_RSSI_A on, four bytes apart: index 3 is
    // position 4 + 12 = 16, the 5 GHz rate, 24000. One differing word is enough for TRUE.
    static const ULONG kDefaults[6] = {24, 24, 24, 24000, 9000, 5000};
    const UCHAR *group2 = MpGetRegistryGroup(adapter, 2);
    if (!group2)
        return FALSE;
    for (ULONG i = 0; i < 6; ++i)
        if (load_value(group2 + MP_REG2_CUSTOM_RSSI_A + 4 * i, 4) != kDefaults[i])
            return TRUE;
    return FALSE;
}

// ---- Helpers ------------------------------------------------------------------------------------
void MpStoreRegistryValue(void *destination, ULONG width, ULONG value)
{
    if (!destination)
        return;
    switch (width) {
    case 1:
        *static_cast<UCHAR *>(destination) = static_cast<UCHAR>(value);
        break;
    case 2: {
        // The upper bits are dropped without notice: 0x12345 stored at width 2 becomes 0x2345.
        // Range checks are the caller's task.
        USHORT v = static_cast<USHORT>(value);
        std::memcpy(destination, &v, sizeof v);
        break;
    }
    case 4:
        std::memcpy(destination, &value, sizeof value);
        break;
    default:
        break;
    }
}

// Collects digits into current and stores it after two digits, or earlier when a separator or the
// end of the text follows a single one. "0:1A:2-3.4:5" therefore gives 00 1A 02 03 04 05. On
// FALSE, mac may already hold some bytes.
BOOLEAN MpParseMacText(const char *text, ULONG length, UCHAR *mac)
{
    if (!text || !mac)
        return FALSE;
    ULONG stored = 0;
    int digits = 0;
    UCHAR current = 0;
    ULONG i = 0;
    // The scan stops at the sixth byte; text after it is not looked at.
    for (; i < length && stored < 6; ++i) {
        char c = text[i];
        if (c == '\0')
            break;
        int v = hex_value(c);
        if (v >= 0) {
            current = static_cast<UCHAR>(current << 4 | v);
            if (++digits == 2) {
                mac[stored++] = current;
                current = 0;
                digits = 0;
            }
        } else if (c == ':' || c == '-' || c == '.') {
            // A separator after a complete byte, or after another separator, stores nothing.
            if (digits == 1) {
                mac[stored++] = current;
                current = 0;
                digits = 0;
            }
        } else {
            return FALSE; // any other character ends the scan
        }
    }
    // The end of the text closes a byte begun with one digit.
    if (digits == 1 && stored < 6)
        mac[stored++] = current;
    return stored == 6;
}

void MpFormatMacText(const UCHAR *mac, char *text, ULONG *length)
{
    if (!mac || !text)
        return;
    // Six digit pairs, five dashes and the NUL take 18 bytes; the reported length of 17 leaves out
    // the NUL.
    char *p = text;
    for (int i = 0; i < 6; ++i) {
        if (i)
            *p++ = '-';
        *p++ = kHexDigits[mac[i] >> 4];
        *p++ = kHexDigits[mac[i] & 0xF];
    }
    *p = '\0';
    if (length)
        *length = 17;
}

NTSTATUS MpCopyTextN(char *destination, SIZE_T destinationSize, const char *source,
                     SIZE_T sourceLength)
{
    if (!destination || destinationSize == 0)
        return STATUS_INVALID_PARAMETER;
    // The destination is known to have room for one byte at this point, so even a refused call
    // leaves an empty string behind.
    if (destinationSize >= kTextLimit || sourceLength >= kTextLimit || !source) {
        destination[0] = '\0';
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T n = 0;
    while (n < sourceLength && source[n] != '\0') {
        // Tested while a source character is still waiting, so an exact fit is no overflow: with
        // size 4, "abc" succeeds, while "abcd" leaves "abc" and returns the overflow status.
        if (n + 1 == destinationSize) {
            destination[n] = '\0';
            return STATUS_BUFFER_OVERFLOW;
        }
        destination[n] = source[n];
        ++n;
    }
    destination[n] = '\0';
    return STATUS_SUCCESS;
}

NTSTATUS MpCopyText(char *destination, SIZE_T destinationSize, const char *source)
{
    return MpCopyTextN(destination, destinationSize, source, kTextLimit - 1);
}

// *value is written only on success, so a caller's earlier value survives a failed conversion.
BOOLEAN MpTextToDecimal(const char *text, ULONG *value)
{
    ULONG v = 0;
    if (!text || !value || !NT_SUCCESS(RtlCharToInteger(text, 10, &v)))
        return FALSE;
    *value = v;
    return TRUE;
}

// ---- Converters of the custom rows --------------------------------------------------------------
ULONG MpRegConvertRateSet(void *text, void *registryValue, void *destination, ULONG width)
{
    if (!text || !registryValue || !destination || width != 4)
        return 0;
    // Writing direction: registryValue is now the output buffer. Rates come out in bit order, not
    // in the order they were typed, so mask 0x13 becomes "2,4,12"; mask 0 gives an empty text and
    // still succeeds.
    if (text == destination) {
        auto *out = static_cast<char *>(registryValue);
        ULONG mask = load_value(static_cast<const UCHAR *>(destination), 4);
        out[0] = '\0';
        bool first = true;
        for (ULONG i = 0; i < sizeof kRates / sizeof kRates[0]; ++i)
            if (mask & (1u << i)) {
                append_number(out, kRates[i], first);
                first = false;
            }
        return 1;
    }
    ULONG mask = 0;
    int count = 0;
    // One rate outside the table fails the whole list, while a repeated rate just sets its bit
    // again. The mask is built locally, so a refused text leaves the destination alone.
    bool ok = for_each_number(
        static_cast<const char *>(text),
        [&mask](ULONG rate) {
            for (ULONG i = 0; i < sizeof kRates / sizeof kRates[0]; ++i)
                if (kRates[i] == rate) {
                    mask |= 1u << i;
                    return true;
                }
            return false;
        },
        &count);
    // Returning 0 for an empty list makes read_row store the row's default instead of a mask
    // without rates.
    if (!ok || count == 0)
        return 0;
    MpStoreRegistryValue(destination, width, mask);
    return 1;
}

ULONG MpRegConvertRetrySet(void *text, void *registryValue, void *destination, ULONG width)
{
    if (!text || !registryValue || !destination || width != 4)
        return 0;
    if (text == destination) {
        auto *out = static_cast<char *>(registryValue);
        const auto *counts = static_cast<const UCHAR *>(destination);
        out[0] = '\0';
        // All four counts are written, trailing zeros included, so a setting read from "4,4" goes
        // back as "4,4,0,0".
        for (int i = 0; i < 4; ++i)
            append_number(out, counts[i], i == 0);
        return 1;
    }
    // Counts the text leaves out stay 0.
    UCHAR counts[4] = {0, 0, 0, 0};
    int count = 0;
    bool ok = for_each_number(
        static_cast<const char *>(text),
        [&counts, &count](ULONG retries) {
            // count is advanced by for_each_number between calls and serves as the index here. A
            // fifth number or a count above 15 refuses the whole list; nothing is clamped.
            if (count >= 4 || retries > 15)
                return false;
            counts[count] = static_cast<UCHAR>(retries);
            return true;
        },
        &count);
    if (!ok || count == 0)
        return 0;
    // Copied only once the complete list has passed, so the destination doesn't end up with half a
    // set.
    std::memcpy(destination, counts, sizeof counts);
    return 1;
}
