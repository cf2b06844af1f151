// Fuzz target: registry values through the settings reader, its text
// parsers and converters, and back through the writer. The input:
//   [flags: bit 0 a bus configuration follows (two bytes; bit 1 its size),
//    bit 2 the whole reader runs rather than just the groups set]
//   then up to 64 records: [row be16][kind][value]
// row picks a key of the row tables (modulo their total); the groups of the
// keys set are written back and read again. Kind 0 stores
// a decimal integer (be32), 1 a hexadecimal one (be32), 2 a string
// ([length][bytes], cut at the first NUL), 3 removes the key, 4 stores the
// string under a key made of the input's bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/Mp_main.h"
#include "platform/control.h"
#include "platform/control_config.h"
#include "support/fuzz_input.h"

namespace {

std::string key_of(const MP_REG_ENTRY &row)
{
    std::string k;
    for (USHORT i = 0; i < row.KeyName.Length / sizeof(WCHAR); ++i)
        k.push_back(static_cast<char>(row.KeyName.Buffer[i]));
    return k;
}

const MP_REG_ENTRY &row_at(ULONG n, ULONG *group)
{
    ULONG total = 0;
    for (const MP_REG_GROUP &g : g_MpRegGroups)
        total += g.RowCount;
    n %= total;
    for (ULONG i = 0; i < MP_REG_GROUP_COUNT; ++i) {
        *group = i;
        if (n < g_MpRegGroups[i].RowCount)
            return g_MpRegGroups[i].Rows[n];
        n -= g_MpRegGroups[i].RowCount;
    }
    return g_MpRegGroups[0].Rows[0];
}

std::string text(fuzz_input &in)
{
    const uint8_t *p;
    size_t n = in.take(in.u8(), &p);
    std::string s(reinterpret_cast<const char *>(p), n);
    return s.substr(0, s.find('\0'));
}

void read_groups(MP_ADAPTER *ad, ULONG groups)
{
    if (!groups)
        return;
    NDIS_CONFIGURATION_OBJECT object{};
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = ad->MiniportAdapterHandle;
    NDIS_HANDLE config = nullptr;
    if (NdisOpenConfigurationEx(&object, &config) != NDIS_STATUS_SUCCESS)
        return;
    for (ULONG g = 0; g < MP_REG_GROUP_COUNT; ++g)
        if (groups & (1u << g))
            MpReadRegistryGroup(config, MpGetRegistryGroup(ad, g), g_MpRegGroups[g].Rows, g_MpRegGroups[g].RowCount);
    NdisCloseConfiguration(config);
}

} // namespace

int wyn_fuzz_registry(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    plat_config_clear();
    plat_bus_config_clear();
    UCHAR bus = in.u8();
    if (bus & 1) {
        UCHAR config[0x100] = {};
        config[MP_REG_BUS_CONFIG_OFFSET % sizeof config] = in.u8();
        config[(MP_REG_BUS_CONFIG_OFFSET + 1) % sizeof config] = in.u8();
        plat_bus_config_set(config, (bus >> 1) % 2 ? sizeof config : MP_REG_BUS_CONFIG_OFFSET + 1);
    }
    ULONG touched = 0;
    for (int records = 0; records < 64 && !in.empty(); ++records) {
        ULONG group = 0;
        const MP_REG_ENTRY &row = row_at(in.be16(), &group);
        touched |= 1u << group;
        std::string key = key_of(row);
        switch (in.u8() % 5) {
        case 0:
            plat_config_set_int(key.c_str(), in.be32());
            break;
        case 1:
            plat_config_set_hex(key.c_str(), in.be32());
            break;
        case 2:
            plat_config_set_string(key.c_str(), text(in).c_str());
            break;
        case 3:
            plat_config_remove(key.c_str());
            break;
        default: {
            std::string k = text(in);
            plat_config_set_string(k.c_str(), text(in).c_str());
            break;
        }
        }
    }

    MP_ADAPTER *ad = new MP_ADAPTER();
    char handle = 0;
    ad->MiniportAdapterHandle = &handle;
    if (MpAllocateRegistryBlock(ad->MiniportAdapterHandle, &ad->RegInfo) == STATUS_SUCCESS) {
        // The whole reader when the input asks (bit 2 of its first byte);
        // otherwise the groups it set (the others only take their defaults).
        if (bus & 4)
            MpReadRegistry(ad);
        else
            read_groups(ad, touched);
        // Written back, every converter formats what it parsed; read again.
        for (ULONG g = 0; g < MP_REG_GROUP_COUNT; ++g)
            if (touched & (1u << g))
                MpWriteRegistry(ad->MiniportAdapterHandle, MpGetRegistryGroup(ad, g), g_MpRegGroups[g].Rows,
                                g_MpRegGroups[g].RowCount);
        read_groups(ad, touched);
        MpFreeRegistryBlock(ad->RegInfo);
    }
    delete ad;
    plat_config_clear();
    plat_bus_config_clear();
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_registry(d, n); }
#endif
