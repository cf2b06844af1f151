// The regulatory tables and their lookups.
//
// These tables are our own data, built to agree with the rows the system's
// design fixes (the United States, the world domains, Japan, Korea, public
// safety at 4.9 GHz). They are not certified regulatory data and must not be
// taken as the rules of any country.
#include "hal/wyn_hal_regtables.h"
#include <initializer_list>
#include "hal/wyn_hal.h"

namespace {

// Bits 0 to 62 set, bit 63 clear. In g_pairs the non-Japanese rows carry this value in the column
// where the Japanese rows carry 0x8, which is the MKK passive bit in the band-table legend. Bit 63
// is a passive bit with its own meaning, so widening this constant to all ones would change what
// those rows say.
constexpr ULONGLONG PASSIVE_ALL = 0x7fffffffffffffffull;
// Typed as ULONGLONG so that EXT | 0x20 in the band rows stays a 64-bit mask. It marks the
// separate rows for channels 12 to 14 in g_11b and 12 to 13 in g_11g.
constexpr ULONGLONG EXT = WH_PASSIVE_EXT_CHAN;

// Turns a list of row positions into a bitmap with one bit per row of a band table: word j / 64,
// bit j % 64. For example rows({1, 20, 21, 22}) gives w[0] = 0x700002 and w[1] = 0. A repeated
// index is harmless because bits are ORed in. Indices must lie in 0 to 127, as the bitmap has two
// 64-bit words, and they only have meaning against the table whose slot the bitmap goes into: bit
// 12 of a 5 GHz slot and bit 12 of an 802.11b slot select unrelated rows.
constexpr wyn_hal_bitmap rows(std::initializer_list<int> list)
{
    // The empty braces clear both words, which the OR steps below build on. Before C++20 a
    // constexpr function could not hold an uninitialised local either.
    wyn_hal_bitmap b{};
    // The 1ull in the loop body is needed: g_5g has positions above 31, such as 46 or 53, and
    // shifting a 32-bit 1 that far would be undefined.
    for (int j : list)
        b.w[j / 64] |= 1ull << (j % 64);
    return b;
}

// Selects rows 0 to n - 1, which the debug domain 0x1ff uses to take whole tables. first_rows(5)
// gives 0x1f, first_rows(64) fills w[0] and leaves w[1] at 0, and n = 0 gives an empty bitmap. n
// must not exceed 128. The arguments used in g_domains repeat the row counts by hand, so a longer
// table needs its number raised there too.
constexpr wyn_hal_bitmap first_rows(int n)
{
    // Cleared first for the same reason as in rows(): the loop only adds bits.
    wyn_hal_bitmap b{};
    // Setting one bit at a time also covers n = 64, the size of the 5 GHz turbo table. The shorter
    // form (1ull << n) - 1 would shift by the full word width there, which is undefined.
    for (int j = 0; j < n; j++)
        b.w[j / 64] |= 1ull << (j % 64);
    return b;
}

// Both words zero, so wyn_hal_bitmap_empty() is true for it. In a domain it means that no row of
// that band table applies.
constexpr wyn_hal_bitmap NONE{};

// ---- Countries ------------------------------------------------------------------------------------
const wyn_hal_country g_countries[] = {
    {511, 0x00, "DB", "DEBUG", 0x7f, 7000},
    {0, 0x3a, "NA", "NO_COUNTRY_SET", 0x7f, 7000},
    {8, 0x03, "AL", "ALBANIA", 0x1d, 7000},
    {12, 0x03, "DZ", "ALGERIA", 0x1d, 7000},
    {32, 0x3b, "AR", "ARGENTINA", 0x79, 7000},
    {51, 0x30, "AM", "ARMENIA", 0x3d, 7000},
    {533, 0x37, "AW", "ARUBA", 0x7d, 7000},
    {36, 0x3b, "AU", "AUSTRALIA", 0x7f, 7000},
    {5000, 0x23, "AU", "AUSTRALIA2", 0x7f, 7000},
    {40, 0x37, "AT", "AUSTRIA", 0x7d, 7000},
    {31, 0x30, "AZ", "AZERBAIJAN", 0x7f, 7000},
    {48, 0x5b, "BH", "BAHRAIN", 0x3d, 7000},
    {50, 0x03, "BD", "BANGLADESH", 0x1d, 7000},
    {52, 0x21, "BB", "BARBADOS", 0x7d, 7000},
    {112, 0x37, "BY", "BELARUS", 0x7d, 7000},
    {56, 0x37, "BE", "BELGIUM", 0x7d, 7000},
    {5002, 0x30, "BE", "BELGIUM2", 0x7d, 7000},
    {84, 0x55, "BZ", "BELIZE", 0x7f, 7000},
    {68, 0x55, "BO", "BOLIVIA", 0x7f, 7000},
    {70, 0x37, "BA", "BOSNIA AND HERZEGOVINA", 0x7d, 7000},
    {76, 0x3b, "BR", "BRAZIL", 0x79, 7000},
    {96, 0x5b, "BN", "BRUNEI DARUSSALAM", 0x7f, 7000},
    {100, 0x37, "BG", "BULGARIA", 0x7d, 7000},
    {116, 0x37, "KH", "CAMBODIA", 0x7d, 7000},
    {124, 0x3a, "CA", "CANADA", 0x7f, 7000},
    {5001, 0x14, "CA", "CANADA2", 0x7f, 7000},
    {152, 0x5b, "CL", "CHILE", 0x7f, 7000},
    {156, 0x52, "CN", "CHINA", 0x7f, 7000},
    {170, 0x10, "CO", "COLOMBIA", 0x7d, 7000},
    {188, 0x11, "CR", "COSTA RICA", 0x3d, 7000},
    {191, 0x37, "HR", "CROATIA", 0x7d, 7000},
    {196, 0x37, "CY", "CYPRUS", 0x7f, 7000},
    {203, 0x37, "CZ", "CZECH REPUBLIC", 0x7d, 7000},
    {208, 0x37, "DK", "DENMARK", 0x7d, 7000},
    {214, 0x10, "DO", "DOMINICAN REPUBLIC", 0x7f, 7000},
    {218, 0x11, "EC", "ECUADOR", 0x39, 7000},
    {818, 0x36, "EG", "EGYPT", 0x3d, 7000},
    {222, 0x11, "SV", "EL SALVADOR", 0x3d, 7000},
    {233, 0x37, "EE", "ESTONIA", 0x7d, 7000},
    {246, 0x37, "FI", "FINLAND", 0x7d, 7000},
    {250, 0x37, "FR", "FRANCE", 0x7d, 7000},
    {268, 0x30, "GE", "GEORGIA", 0x7f, 7000},
    {276, 0x37, "DE", "GERMANY", 0x7d, 7000},
    {300, 0x37, "GR", "GREECE", 0x7d, 7000},
    {304, 0x37, "GL", "GREENLAND", 0x3d, 7000},
    {308, 0x3a, "GD", "GRENADA", 0x7d, 7000},
    {316, 0x10, "GU", "GUAM", 0x3d, 7000},
    {320, 0x10, "GT", "GUATEMALA", 0x7f, 7000},
    {332, 0x37, "HT", "HAITI", 0x7d, 7000},
    {340, 0x3b, "HN", "HONDURAS", 0x7d, 7000},
    {344, 0x3b, "HK", "HONG KONG", 0x7f, 7000},
    {348, 0x37, "HU", "HUNGARY", 0x7d, 7000},
    {352, 0x37, "IS", "ICELAND", 0x7d, 7000},
    {356, 0x5b, "IN", "INDIA", 0x7d, 7000},
    {360, 0x45, "ID", "INDONESIA", 0x3d, 7000},
    {364, 0x52, "IR", "IRAN", 0x7f, 7000},
    {372, 0x37, "IE", "IRELAND", 0x7d, 7000},
    {376, 0x36, "IL", "ISRAEL", 0x7d, 7000},
    {380, 0x37, "IT", "ITALY", 0x7d, 7000},
    {388, 0x3b, "JM", "JAMAICA", 0x7d, 7000},
    {392, 0x40, "JP", "JAPAN", 0x79, 7000},
    {393, 0x41, "JP", "JAPAN1", 0x79, 7000},
    {394, 0x48, "JP", "JAPAN2", 0x79, 7000},
    {395, 0x43, "JP", "JAPAN3", 0x79, 7000},
    {396, 0x4a, "JP", "JAPAN4", 0x79, 7000},
    {397, 0x4b, "JP", "JAPAN5", 0x79, 7000},
    {4006, 0x4c, "JP", "JAPAN6", 0x79, 7000},
    {4007, 0x80, "JP", "JAPAN7", 0x79, 7000},
    {4008, 0x81, "JP", "JAPAN8", 0x79, 7000},
    {4009, 0x82, "JP", "JAPAN9", 0x79, 7000},
    {4010, 0x83, "JP", "JAPAN10", 0x79, 7000},
    {4011, 0x84, "JP", "JAPAN11", 0x79, 7000},
    {4012, 0x85, "JP", "JAPAN12", 0x79, 7000},
    {4013, 0x86, "JP", "JAPAN13", 0x79, 7000},
    {4014, 0x87, "JP", "JAPAN14", 0x79, 7000},
    {4015, 0x88, "JP", "JAPAN15", 0x79, 7000},
    {4016, 0x89, "JP", "JAPAN16", 0x79, 7000},
    {4017, 0x8a, "JP", "JAPAN17", 0x79, 7000},
    {4018, 0x8b, "JP", "JAPAN18", 0x79, 7000},
    {4019, 0x8c, "JP", "JAPAN19", 0x79, 7000},
    {4020, 0x8d, "JP", "JAPAN20", 0x79, 7000},
    {4021, 0x8e, "JP", "JAPAN21", 0x79, 7000},
    {4022, 0x8f, "JP", "JAPAN22", 0x79, 7000},
    {4023, 0x90, "JP", "JAPAN23", 0x79, 7000},
    {4024, 0x91, "JP", "JAPAN24", 0x79, 7000},
    {4025, 0xf0, "JP", "JAPAN25", 0x79, 7000},
    {4026, 0xf1, "JP", "JAPAN26", 0x79, 7000},
    {4027, 0xf2, "JP", "JAPAN27", 0x79, 7000},
    {4028, 0xf4, "JP", "JAPAN28", 0x79, 7000},
    {4029, 0xf5, "JP", "JAPAN29", 0x79, 7000},
    {4030, 0xf8, "JP", "JAPAN30", 0x79, 7000},
    {4031, 0xf9, "JP", "JAPAN31", 0x79, 7000},
    {4032, 0xfa, "JP", "JAPAN32", 0x79, 7000},
    {4033, 0xfb, "JP", "JAPAN33", 0x79, 7000},
    {4034, 0xf6, "JP", "JAPAN34", 0x79, 7000},
    {4035, 0xf7, "JP", "JAPAN35", 0x79, 7000},
    {4036, 0xf3, "JP", "JAPAN36", 0x79, 7000},
    {4037, 0xfc, "JP", "JAPAN37", 0x79, 7000},
    {4038, 0xfd, "JP", "JAPAN38", 0x79, 7000},
    {4039, 0xfe, "JP", "JAPAN39", 0x79, 7000},
    {4040, 0xff, "JP", "JAPAN40", 0x79, 7000},
    {4041, 0xd0, "JP", "JAPAN41", 0x79, 7000},
    {4042, 0xd1, "JP", "JAPAN42", 0x79, 7000},
    {4043, 0xd2, "JP", "JAPAN43", 0x79, 7000},
    {4044, 0xd3, "JP", "JAPAN44", 0x79, 7000},
    {4045, 0xd4, "JP", "JAPAN45", 0x79, 7000},
    {4046, 0xd5, "JP", "JAPAN46", 0x79, 7000},
    {4047, 0xd6, "JP", "JAPAN47", 0x79, 7000},
    {4048, 0xd7, "JP", "JAPAN48", 0x79, 7000},
    {4049, 0xd8, "JP", "JAPAN49", 0x79, 7000},
    {4050, 0xd9, "JP", "JAPAN50", 0x79, 7000},
    {4051, 0xda, "JP", "JAPAN51", 0x79, 7000},
    {4052, 0xdb, "JP", "JAPAN52", 0x79, 7000},
    {4053, 0xdc, "JP", "JAPAN53", 0x79, 7000},
    {4054, 0xdd, "JP", "JAPAN54", 0x79, 7000},
    {4057, 0xde, "JP", "JAPAN57", 0x79, 7000},
    {4058, 0x92, "JP", "JAPAN58", 0x79, 7000},
    {4059, 0x93, "JP", "JAPAN59", 0x79, 7000},
    {400, 0x35, "JO", "JORDAN", 0x7d, 7000},
    {398, 0x03, "KZ", "KAZAKHSTAN", 0x1d, 7000},
    {404, 0x52, "KE", "KENYA", 0x7d, 7000},
    {408, 0x5e, "KP", "NORTH KOREA", 0x29, 7000},
    {410, 0x5f, "KR", "KOREA REPUBLIC", 0x79, 7000},
    {412, 0x5e, "KR", "KOREA REPUBLIC3", 0x29, 7000},
    {414, 0x36, "KW", "KUWAIT", 0x7d, 7000},
    {428, 0x37, "LV", "LATVIA", 0x7d, 7000},
    {422, 0x52, "LB", "LEBANON", 0x7d, 7000},
    {438, 0x37, "LI", "LIECHTENSTEIN", 0x7d, 7000},
    {440, 0x37, "LT", "LITHUANIA", 0x7d, 7000},
    {442, 0x37, "LU", "LUXEMBOURG", 0x7d, 7000},
    {446, 0x21, "MO", "MACAU", 0x7f, 7000},
    {807, 0x37, "MK", "MACEDONIA", 0x7d, 7000},
    {458, 0x11, "MY", "MALAYSIA", 0x79, 7000},
    {470, 0x37, "MT", "MALTA", 0x7d, 7000},
    {484, 0x11, "MX", "MEXICO", 0x7f, 7000},
    {492, 0x30, "MC", "MONACO", 0x7f, 7000},
    {504, 0x42, "MA", "MOROCCO", 0x7d, 7000},
    {524, 0x52, "NP", "NEPAL", 0x7d, 7000},
    {528, 0x37, "NL", "NETHERLANDS", 0x7d, 7000},
    {530, 0x37, "AN", "NETHERLANDS ANTILLES", 0x7d, 7000},
    {554, 0x3f, "NZ", "NEW ZEALAND", 0x7d, 7000},
    {578, 0x37, "NO", "NORWAY", 0x7d, 7000},
    {512, 0x3b, "OM", "OMAN", 0x7d, 7000},
    {586, 0x52, "PK", "PAKISTAN", 0x7d, 7000},
    {591, 0x10, "PA", "PANAMA", 0x7f, 7000},
    {598, 0x11, "PG", "PAPUA NEW GUINEA", 0x7f, 7000},
    {604, 0x3b, "PE", "PERU", 0x7d, 7000},
    {608, 0x3b, "PH", "PHILIPPINES", 0x7f, 7000},
    {616, 0x37, "PL", "POLAND", 0x7d, 7000},
    {620, 0x37, "PT", "PORTUGAL", 0x7d, 7000},
    {630, 0x10, "PR", "PUERTO RICO", 0x7f, 7000},
    {634, 0x52, "QA", "QATAR", 0x7d, 7000},
    {642, 0x37, "RO", "ROMANIA", 0x7d, 7000},
    {643, 0x3d, "RU", "RUSSIA", 0x79, 7000},
    {646, 0x52, "RW", "RWANDA", 0x7d, 7000},
    {682, 0x21, "SA", "SAUDI ARABIA", 0x3d, 7000},
    {688, 0x37, "RS", "SERBIA", 0x7d, 7000},
    {499, 0x37, "ME", "MONTENEGRO", 0x7d, 7000},
    {891, 0x37, "CS", "SERBIA AND MONTENEGRO", 0x7d, 7000},
    {702, 0x5b, "SG", "SINGAPORE", 0x7f, 7000},
    {703, 0x37, "SK", "SLOVAKIA", 0x7d, 7000},
    {705, 0x37, "SI", "SLOVENIA", 0x7d, 7000},
    {710, 0x3b, "ZA", "SOUTH AFRICA", 0x7d, 7000},
    {724, 0x37, "ES", "SPAIN", 0x7d, 7000},
    {144, 0x3b, "LK", "SRI LANKA", 0x3d, 7000},
    {752, 0x37, "SE", "SWEDEN", 0x7d, 7000},
    {756, 0x37, "CH", "SWITZERLAND", 0x7d, 7000},
    {760, 0x03, "SY", "SYRIA", 0x1d, 7000},
    {158, 0x5c, "TW", "TAIWAN", 0x7f, 7000},
    {764, 0x3b, "TH", "THAILAND", 0x7d, 7000},
    {780, 0x3b, "TT", "TRINIDAD AND TOBAGO", 0x7d, 7000},
    {788, 0x36, "TN", "TUNISIA", 0x3d, 7000},
    {792, 0x36, "TR", "TURKEY", 0x3d, 7000},
    {804, 0x3e, "UA", "UKRAINE", 0x79, 7000},
    {784, 0x37, "AE", "UNITED ARAB EMIRATES", 0x7d, 7000},
    {826, 0x37, "GB", "UNITED KINGDOM", 0x7d, 7000},
    {800, 0x5f, "UG", "UGANDA", 0x7d, 7000},
    {840, 0x3a, "US", "UNITED STATES", 0x7f, 5825},
    {841, 0x14, "US", "UNITED STATES2", 0x7f, 7000},
    {842, 0x12, "PS", "UNITED STATES (PUBLIC SAFETY)", 0x7f, 7000},
    {858, 0x3b, "UY", "URUGUAY", 0x7d, 7000},
    {860, 0x3a, "UZ", "UZBEKISTAN", 0x7f, 7000},
    {862, 0x11, "VE", "VENEZUELA", 0x7d, 7000},
    {704, 0x36, "VN", "VIET NAM", 0x7d, 7000},
    {887, 0x03, "YE", "YEMEN", 0x1d, 7000},
    {716, 0x03, "ZW", "ZIMBABWE", 0x1d, 7000},
};
// The count is written again as a literal in wh_regdb, and the lookups trust that literal. This
// check forces the number to be revisited when a row is added or removed; otherwise the scans
// would run past the end or never reach the last row. Row order matters too, because
// wyn_hal_find_country() returns the first row with matching letters: 840 has to stay ahead of
// 841, and 392 ahead of the other JP rows.
static_assert(sizeof g_countries / sizeof g_countries[0] == 186, "186 countries");

// ---- Regulatory-domain pairs -----------------------------------------------------------------------
const wyn_hal_regpair g_pairs[] = {
    {0x00, 0x1ff, 0x1ff, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x03, 0x198, 0x199, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x07, 0x198, 0xb30, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x08, 0x198, 0xc30, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x20, 0x120, 0xa10, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x21, 0x120, 0x199, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x22, 0x120, 0xc30, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x3a, 0x160, 0xa10, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x3b, 0x160, 0x199, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x12, 0x165, 0xa10, 0, 0x03, 0x0, PASSIVE_ALL, 0, 0},
    {0x13, 0x510, 0xa10, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x14, 0x610, 0xa10, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x23, 0x610, 0x199, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x3f, 0x160, 0xc30, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x37, 0x130, 0x199, 0, 0x03, 0x0, PASSIVE_ALL, 0, 0},
    {0x35, 0x230, 0x199, 0, 0x03, 0x0, PASSIVE_ALL, 0, 0},
    {0x36, 0x330, 0x199, 0, 0x03, 0x0, PASSIVE_ALL, 0, 0},
    {0x30, 0x430, 0x199, 0, 0x03, 0x0, PASSIVE_ALL, 0, 0},
    {0x39, 0x530, 0x199, 0, 0x03, 0x0, PASSIVE_ALL, 0, 0},
    {0x34, 0x630, 0x199, 0, 0x03, 0x0, PASSIVE_ALL, 0, 0},
    {0x3d, 0x830, 0x199, 0, 0x03, 0x0, PASSIVE_ALL, 0, 0},
    {0x3e, 0x930, 0x199, 0, 0x03, 0x0, PASSIVE_ALL, 0, 0},
    {0x32, 0x330, 0x199, 0, 0x03, 0x0, PASSIVE_ALL, 0, 0},
    {0x31, 0x330, 0x199, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x11, 0x110, 0x199, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x10, 0x110, 0xa10, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x52, 0x150, 0x199, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x45, 0x250, 0x199, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x4d, 0x250, 0xa10, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x47, 0x350, 0x199, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x42, 0x450, 0x199, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x58, 0x550, 0x199, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x5b, 0x650, 0x199, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x5c, 0x750, 0xa10, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x5d, 0x850, 0x199, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x5e, 0x950, 0x199, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x5f, 0x1050, 0x199, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x50, 0x350, 0xa10, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x55, 0x150, 0xc30, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x56, 0x250, 0xc30, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x40, 0x140, 0xa40, 0, 0x46, 0x4, 0x8, 392, 0},
    {0x41, 0x140, 0xa40, 0, 0x46, 0x4, 0x8, 393, 0},
    {0x48, 0x140, 0xa10, 0, 0x46, 0x4, 0x8, 394, 0},
    {0x4a, 0x140, 0xa40, 0, 0x46, 0x4, 0x8, 396, 0},
    {0x4b, 0x140, 0xa40, 0, 0x46, 0x4, 0x8, 397, 0},
    {0x4c, 0x140, 0xa50, 0, 0x46, 0x4, 0x8, 4006, 0},
    {0x43, 0x240, 0xa40, 0, 0x46, 0x4, 0x8, 395, 0},
    {0xf0, 0x340, 0xa40, 0, 0x47, 0x4, 0x8, 4025, 0},
    {0x80, 0x340, 0xa40, 0, 0x47, 0x4, 0x8, 4007, 0},
    {0xf1, 0x340, 0xa40, 0, 0x47, 0x4, 0x8, 4026, 0},
    {0x81, 0x340, 0xa40, 0, 0x47, 0x4, 0x8, 4008, 0},
    {0x82, 0x340, 0xa50, 0, 0x47, 0x4, 0x8, 4009, 0},
    {0xf2, 0x340, 0xa10, 0, 0x47, 0x4, 0x8, 4027, 0},
    {0xf3, 0x440, 0xa40, 0, 0x47, 0x4, 0x8, 4036, 0},
    {0x83, 0x440, 0xa40, 0, 0x47, 0x4, 0x8, 4010, 0},
    {0xf4, 0x440, 0xa40, 0, 0x47, 0x4, 0x8, 4028, 0},
    {0x84, 0x440, 0xa40, 0, 0x47, 0x4, 0x8, 4011, 0},
    {0x85, 0x440, 0xa50, 0, 0x47, 0x4, 0x8, 4012, 0},
    {0xf5, 0x440, 0xa10, 0, 0x47, 0x4, 0x8, 4029, 0},
    {0x86, 0x540, 0xa40, 0, 0x47, 0x4, 0x8, 4013, 0},
    {0x87, 0x540, 0xa40, 0, 0x47, 0x4, 0x8, 4014, 0},
    {0x88, 0x540, 0xa50, 0, 0x47, 0x4, 0x8, 4015, 0},
    {0x89, 0x640, 0xa40, 0, 0x47, 0x4, 0x8, 4016, 0},
    {0xf8, 0x640, 0xa40, 0, 0x47, 0x4, 0x8, 4030, 0},
    {0x8a, 0x640, 0xa40, 0, 0x47, 0x4, 0x8, 4017, 0},
    {0x8b, 0x640, 0xa50, 0, 0x47, 0x4, 0x8, 4018, 0},
    {0xf9, 0x640, 0xa10, 0, 0x47, 0x4, 0x8, 4031, 0},
    {0x8c, 0x740, 0xa40, 0, 0x47, 0x4, 0x8, 4019, 0},
    {0xfa, 0x740, 0xa40, 0, 0x47, 0x4, 0x8, 4032, 0},
    {0x8d, 0x740, 0xa40, 0, 0x47, 0x4, 0x8, 4020, 0},
    {0x8e, 0x740, 0xa50, 0, 0x47, 0x4, 0x8, 4021, 0},
    {0xfb, 0x740, 0xa10, 0, 0x47, 0x4, 0x8, 4033, 0},
    {0x8f, 0x840, 0xa40, 0, 0x47, 0x4, 0x8, 4022, 0},
    {0x90, 0x840, 0xa40, 0, 0x47, 0x4, 0x8, 4023, 0},
    {0x91, 0x840, 0xa50, 0, 0x47, 0x4, 0x8, 4024, 0},
    {0xf6, 0x940, 0xa40, 0, 0x47, 0x4, 0x8, 4034, 0},
    {0xfc, 0x940, 0xa10, 0, 0x47, 0x4, 0x8, 4037, 0},
    {0xfd, 0x940, 0xa40, 0, 0x47, 0x4, 0x8, 4038, 0},
    {0xff, 0x940, 0xa40, 0, 0x47, 0x4, 0x8, 4040, 0},
    {0xfe, 0x940, 0xa50, 0, 0x47, 0x4, 0x8, 4039, 0},
    {0xf7, 0xb40, 0xa40, 0, 0x47, 0x4, 0x8, 4035, 0},
    {0xd0, 0xb40, 0xa10, 0, 0x47, 0x4, 0x8, 4041, 0},
    {0xd1, 0xb40, 0xa40, 0, 0x47, 0x4, 0x8, 4042, 0},
    {0xd3, 0xb40, 0xa40, 0, 0x47, 0x4, 0x8, 4044, 0},
    {0xd2, 0xb40, 0xa50, 0, 0x47, 0x4, 0x8, 4043, 0},
    {0xd4, 0x1140, 0xa40, 0, 0x47, 0x4, 0x8, 4045, 0},
    {0xd5, 0x1140, 0xa10, 0, 0x47, 0x4, 0x8, 4046, 0},
    {0xd6, 0x1140, 0xa40, 0, 0x47, 0x4, 0x8, 4047, 0},
    {0xd8, 0x1140, 0xa40, 0, 0x47, 0x4, 0x8, 4049, 0},
    {0xd7, 0x1140, 0xa50, 0, 0x47, 0x4, 0x8, 4048, 0},
    {0xd9, 0x1240, 0xa40, 0, 0x47, 0x4, 0x8, 4050, 0},
    {0xda, 0x1240, 0xa10, 0, 0x47, 0x4, 0x8, 4051, 0},
    {0xdb, 0x1240, 0xa40, 0, 0x47, 0x4, 0x8, 4052, 0},
    {0xdd, 0x1240, 0xa40, 0, 0x47, 0x4, 0x8, 4054, 0},
    {0xdc, 0x1240, 0xa50, 0, 0x47, 0x4, 0x8, 4053, 0},
    {0xde, 0xc40, 0xa40, 0, 0x47, 0x4, 0x8, 4057, 0},
    {0x92, 0x1440, 0xa40, 0, 0x47, 0x4, 0x8, 4058, 0},
    {0x93, 0x1540, 0xa40, 0, 0x47, 0x4, 0x8, 4059, 0},
    {0x60, 0x060, 0x060, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x61, 0x061, 0x061, 0, 0x03, 0x0, PASSIVE_ALL, 0, 0},
    {0x62, 0x062, 0x062, 0, 0x02, 0x0, PASSIVE_ALL, 0, 0},
    {0x63, 0x063, 0x063, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x64, 0x064, 0x064, 0, 0x03, 0x0, PASSIVE_ALL, 0, 0},
    {0x65, 0x065, 0x065, 0, 0x03, 0x0, PASSIVE_ALL, 0, 0},
    {0x66, 0x066, 0x066, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x67, 0x067, 0x067, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x68, 0x068, 0x068, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
    {0x69, 0x069, 0x069, 0, 0x03, 0x0, PASSIVE_ALL, 0, 0},
    {0x6a, 0x06a, 0x06a, 0, 0x03, 0x0, PASSIVE_ALL, 0, 0},
    {0x6b, 0x06b, 0x06b, 0, 0x03, 0x0, PASSIVE_ALL, 0, 0},
    {0x6c, 0x06c, 0x06c, 0, 0x00, 0x0, PASSIVE_ALL, 0, 0},
};
// Keeps the literal 111 in wh_regdb true. The check does not cover the links between tables: a
// pair code must match the second column of g_countries, and its two domain codes must exist in
// g_domains, or wyn_hal_country_band_code() falls back to 0xff. The Japanese rows also name their
// country in the eighth column, so pair 0x40 holds 392 and country 392 holds 0x40. Change both
// sides together.
static_assert(sizeof g_pairs / sizeof g_pairs[0] == 111, "111 pairs");

// ---- Band tables ------------------------------------------------------------------------------------
// {low, high, max power, antenna gain, width, spacing, DFS mask, passive mask, class}
// DFS bits: 0 FCC, 1 ETSI, 2 MKK, 10 world. Passive bits: 0 FCC, 2 ETSI,
// 3 MKK, 5 2 GHz world, 11 and 13 channel 14, 6, 16 and 63 as named.
const wyn_hal_band g_5g[] = {
    {4915, 4925, 23, 0, 10, 5, 0, 0, 0, {}},        // 0
    {4935, 4945, 23, 0, 10, 5, 0, 0, 0, {}},        // 1
    {4920, 4980, 23, 0, 20, 20, 0, 0, 7, {}},       // 2: 4.9 GHz
    {4942, 4987, 27, 6, 5, 5, 0, 0, 0, {}},         // 3: public safety, quarter rate
    {4945, 4985, 30, 6, 10, 5, 0, 0, 0, {}},        // 4: public safety, half rate
    {4950, 4980, 33, 6, 20, 5, 0, 0, 0, {}},        // 5
    {5035, 5040, 23, 0, 10, 5, 0, 0, 0, {}},        // 6
    {5040, 5080, 23, 0, 20, 20, 0, 0, 0, {}},       // 7
    {5055, 5055, 23, 0, 10, 5, 0, 0, 0, {}},        // 8
    {5060, 5060, 23, 0, 10, 5, 0, 0, 0, {}},        // 9
    {5085, 5090, 23, 0, 10, 5, 0, 0, 0, {}},        // 10
    {5120, 5240, 5, 6, 20, 20, 0, 0, 0, {}},        // 11
    {4920, 4980, 23, 0, 20, 20, 0, 0, 34, {}},      // 12: MKK 4.9 GHz
    {5040, 5080, 23, 0, 20, 20, 0, 0, 34, {}},      // 13: MKK 5.04 GHz
    {5150, 5250, 17, 0, 20, 20, 0, 0, 1, {}},       // 14
    {5180, 5240, 15, 0, 20, 20, 0, 0, 1, {}},       // 15
    {5180, 5240, 17, 6, 20, 20, 0, 0, 1, {}},       // 16
    {5170, 5230, 23, 0, 20, 20, 0, 8, 32, {}},      // 17: MKK, odd channels
    {5180, 5240, 23, 0, 20, 20, 0, 5, 1, {}},       // 18
    {5180, 5240, 20, 0, 20, 20, 0, 0, 1, {}},       // 19: ETSI
    {5180, 5240, 23, 6, 20, 20, 0, 0, 1, {}},       // 20
    {5180, 5240, 20, 0, 20, 20, 0, 0, 32, {}},      // 21: MKK
    {5180, 5320, 20, 6, 20, 20, 3, 0, 1, {}},       // 22
    {5260, 5320, 18, 0, 20, 20, 3, 0, 2, {}},       // 23
    {5260, 5320, 23, 0, 20, 20, 3, 0, 2, {}},       // 24: FCC and ETSI, DFS
    {5260, 5320, 20, 0, 20, 20, 3, 4, 2, {}},       // 25: ETSI, passive
    {5260, 5320, 20, 0, 20, 20, 4, 8, 33, {}},      // 26: MKK, DFS
    {5260, 5320, 17, 0, 20, 20, 0x400, 5, 2, {}},   // 27: world, DFS
    {5280, 5320, 17, 0, 20, 20, 3, 0, 2, {}},       // 28
    {5260, 5320, 23, 6, 20, 20, 3, 0, 2, {}},       // 29
    {5260, 5280, 23, 0, 20, 20, 3, 0, 2, {}},       // 30
    {5500, 5580, 23, 6, 20, 20, 3, 0, 4, {}},       // 31
    {5500, 5620, 30, 6, 20, 20, 3, 0, 4, {}},       // 32
    {5500, 5660, 20, 0, 20, 20, 3, 4, 4, {}},       // 33
    {5500, 5700, 20, 0, 20, 20, 3, 4, 4, {}},       // 34: ETSI
    {5500, 5700, 27, 0, 20, 20, 3, 4, 4, {}},       // 35
    {5500, 5700, 23, 6, 20, 20, 3, 0, 4, {}},       // 36
    {5660, 5700, 23, 6, 20, 20, 3, 0, 4, {}},       // 37
    {5500, 5700, 30, 0, 20, 20, 3, 5, 3, {}},       // 38
    {5500, 5700, 23, 0, 20, 20, 4, 8, 34, {}},      // 39: MKK, DFS
    {5500, 5700, 30, 6, 20, 20, 3, 0, 4, {}},       // 40
    {5500, 5700, 17, 0, 20, 20, 0x400, 5, 4, {}},   // 41: world, DFS
    {5745, 5805, 23, 0, 20, 20, 0, 0, 5, {}},       // 42
    {5745, 5825, 5, 6, 20, 20, 0, 0, 5, {}},        // 43
    {5745, 5825, 17, 0, 20, 20, 0, 0, 5, {}},       // 44
    {5745, 5825, 20, 0, 20, 20, 0, 0, 5, {}},       // 45
    {5745, 5825, 23, 0, 20, 20, 0, 0, 5, {}},       // 46
    {5745, 5825, 23, 6, 20, 20, 0, 0, 5, {}},       // 47
    {5745, 5825, 27, 0, 20, 20, 0, 0, 5, {}},       // 48
    {5745, 5825, 30, 0, 20, 20, 0, 0, 5, {}},       // 49
    {5745, 5825, 27, 6, 20, 20, 0, 0, 5, {}},       // 50
    {5745, 5825, 30, 6, 20, 20, 0, 0, 5, {}},       // 51
    {5745, 5825, 17, 0, 20, 20, 0, 4, 5, {}},       // 52: ETSI, passive
    {5745, 5825, 17, 0, 20, 20, 0, 5, 5, {}},       // 53: world, passive
    {5825, 5825, 30, 6, 20, 20, 0, 0, 5, {}},       // 54
    {5850, 5925, 23, 0, 20, 20, 0, 0, 0, {}},       // 55
    {5150, 5250, 17, 0, 10, 5, 0, 0, 0, {}},        // 56: half rate
    {5250, 5350, 18, 0, 10, 5, 3, 0, 0, {}},        // 57
    {5725, 5850, 30, 6, 10, 5, 0, 0, 0, {}},        // 58
    {5150, 5250, 17, 0, 5, 5, 0, 0, 0, {}},         // 59: quarter rate
    {5725, 5850, 30, 6, 5, 5, 0, 0, 0, {}},         // 60
    {4920, 6100, 30, 6, 20, 20, 0, 0, 0, {}},       // 61: debug
};
// Rows of this table are known by position, in the rows() lists of g_domains and in
// wh_band_perm_table. Inserting or moving a row silently gives later numbers another meaning, and
// this check sees only the count, so add new rows at the end. A new count must also go into
// wh_band_5g, the four mode rows that use g_5g, and the first_rows(62) of domain 0x1ff.
static_assert(sizeof g_5g / sizeof g_5g[0] == 62, "62 rows at 5 GHz");

// Shared by two modes. The turbo mode row covers all 64 rows, while the WH_MODE_108A row covers
// only the first 5 and reads a different bitmap slot. Rows 0 to 4 must therefore stay at the
// front. The domains built by fcc() take rows 0, 1 and 2 (5210, 5250 and 5290 MHz) for turbo and
// rows 0 and 1 for static turbo.
const wyn_hal_band g_5g_turbo[] = {
    {5210, 5210, 23, 0, 40, 40, 0, 0, 0, {}}, // 0
    {5250, 5250, 23, 0, 40, 40, 3, 0, 0, {}}, // 1
    {5290, 5290, 23, 0, 40, 40, 3, 0, 0, {}}, // 2
    {5760, 5760, 30, 6, 40, 40, 0, 0, 0, {}}, // 3
    {5800, 5800, 30, 6, 40, 40, 0, 0, 0, {}}, // 4
    {5130, 5210, 17, 0, 40, 40, 0, 0, 0, {}}, // 5
    {5210, 5250, 17, 0, 40, 40, 0, 0, 0, {}}, // 6
    {5210, 5290, 17, 0, 40, 40, 0, 0, 0, {}}, // 7
    {5250, 5290, 17, 0, 40, 40, 3, 0, 0, {}}, // 8
    {5290, 5290, 17, 0, 40, 40, 3, 0, 0, {}}, // 9
    {5540, 5660, 17, 0, 40, 40, 3, 0, 0, {}}, // 10
    {5580, 5660, 17, 0, 40, 40, 3, 0, 0, {}}, // 11
    {5760, 5800, 17, 0, 40, 40, 0, 0, 0, {}}, // 12
    {5210, 5210, 17, 0, 40, 40, 0, 0, 0, {}}, // 13
    {5250, 5250, 17, 0, 40, 40, 3, 0, 0, {}}, // 14
    {5760, 5760, 17, 0, 40, 40, 0, 0, 0, {}}, // 15
    {5800, 5800, 17, 0, 40, 40, 0, 0, 0, {}}, // 16
    {5130, 5210, 20, 0, 40, 40, 0, 0, 0, {}}, // 17
    {5210, 5250, 20, 0, 40, 40, 0, 0, 0, {}}, // 18
    {5210, 5290, 20, 0, 40, 40, 0, 0, 0, {}}, // 19
    {5250, 5290, 20, 0, 40, 40, 3, 0, 0, {}}, // 20
    {5290, 5290, 20, 0, 40, 40, 3, 0, 0, {}}, // 21
    {5540, 5660, 20, 0, 40, 40, 3, 0, 0, {}}, // 22
    {5580, 5660, 20, 0, 40, 40, 3, 0, 0, {}}, // 23
    {5760, 5800, 20, 0, 40, 40, 0, 0, 0, {}}, // 24
    {5210, 5210, 20, 0, 40, 40, 0, 0, 0, {}}, // 25
    {5250, 5250, 20, 0, 40, 40, 3, 0, 0, {}}, // 26
    {5760, 5760, 20, 0, 40, 40, 0, 0, 0, {}}, // 27
    {5800, 5800, 20, 0, 40, 40, 0, 0, 0, {}}, // 28
    {5130, 5210, 23, 0, 40, 40, 0, 0, 0, {}}, // 29
    {5210, 5250, 23, 0, 40, 40, 0, 0, 0, {}}, // 30
    {5210, 5290, 23, 0, 40, 40, 0, 0, 0, {}}, // 31
    {5250, 5290, 23, 0, 40, 40, 3, 0, 0, {}}, // 32
    {5290, 5290, 23, 0, 40, 40, 3, 0, 0, {}}, // 33
    {5540, 5660, 23, 0, 40, 40, 3, 0, 0, {}}, // 34
    {5580, 5660, 23, 0, 40, 40, 3, 0, 0, {}}, // 35
    {5760, 5800, 23, 0, 40, 40, 0, 0, 0, {}}, // 36
    {5210, 5210, 23, 0, 40, 40, 0, 0, 0, {}}, // 37
    {5250, 5250, 23, 0, 40, 40, 3, 0, 0, {}}, // 38
    {5760, 5760, 23, 0, 40, 40, 0, 0, 0, {}}, // 39
    {5800, 5800, 23, 0, 40, 40, 0, 0, 0, {}}, // 40
    {5130, 5210, 23, 6, 40, 40, 0, 0, 0, {}}, // 41
    {5210, 5250, 23, 6, 40, 40, 0, 0, 0, {}}, // 42
    {5210, 5290, 23, 6, 40, 40, 0, 0, 0, {}}, // 43
    {5250, 5290, 23, 6, 40, 40, 3, 0, 0, {}}, // 44
    {5290, 5290, 23, 6, 40, 40, 3, 0, 0, {}}, // 45
    {5540, 5660, 23, 6, 40, 40, 3, 0, 0, {}}, // 46
    {5580, 5660, 23, 6, 40, 40, 3, 0, 0, {}}, // 47
    {5760, 5800, 23, 6, 40, 40, 0, 0, 0, {}}, // 48
    {5210, 5210, 23, 6, 40, 40, 0, 0, 0, {}}, // 49
    {5250, 5250, 23, 6, 40, 40, 3, 0, 0, {}}, // 50
    {5760, 5760, 23, 6, 40, 40, 0, 0, 0, {}}, // 51
    {5800, 5800, 23, 6, 40, 40, 0, 0, 0, {}}, // 52
    {5130, 5210, 27, 0, 40, 40, 0, 0, 0, {}}, // 53
    {5210, 5250, 27, 0, 40, 40, 0, 0, 0, {}}, // 54
    {5210, 5290, 27, 0, 40, 40, 0, 0, 0, {}}, // 55
    {5250, 5290, 27, 0, 40, 40, 3, 0, 0, {}}, // 56
    {5290, 5290, 27, 0, 40, 40, 3, 0, 0, {}}, // 57
    {5540, 5660, 27, 0, 40, 40, 3, 0, 0, {}}, // 58
    {5580, 5660, 27, 0, 40, 40, 3, 0, 0, {}}, // 59
    {5760, 5800, 27, 0, 40, 40, 0, 0, 0, {}}, // 60
    {5210, 5210, 27, 0, 40, 40, 0, 0, 0, {}}, // 61
    {5250, 5250, 27, 0, 40, 40, 3, 0, 0, {}}, // 62
    {5760, 5760, 27, 0, 40, 40, 0, 0, 0, {}}, // 63
};
// 64 rows fill the first bitmap word exactly. A further row would have position 64 and land in bit
// 0 of w[1], which rows(), first_rows() and wyn_hal_bitmap_test() all handle. The literal 64 is
// repeated in wh_band_5g_turbo, in the turbo mode row and in domain 0x1ff.
static_assert(sizeof g_5g_turbo / sizeof g_5g_turbo[0] == 64, "64 turbo rows at 5 GHz");

// Low and high are the first and last channel centres, both included. Row 0 runs from 2412 to 2462
// in steps of 5, which is (2462 - 2412) / 5 + 1 = 11 channels. Channel 14 sits at 2484, off that 5
// MHz raster, so it has rows of its own where low equals high. Its rows differ in their passive
// masks: 0x2820 in row 12 is bits 5, 11 and 13, while row 13 has bit 11 alone.
const wyn_hal_band g_11b[] = {
    {2412, 2462, 27, 6, 20, 5, 0, 0, 12, {}},                      // 0: channels 1-11
    {2412, 2462, 20, 0, 20, 5, 0, 0, 12, {}},                      // 1: world, 1-11
    {2412, 2472, 20, 0, 20, 5, 0, 0, 30, {}},                      // 2: 1-13
    {2412, 2472, 20, 0, 20, 5, 0, 0x20, 30, {}},                   // 3
    {2412, 2472, 20, 6, 20, 5, 0, 0, 30, {}},                      // 4
    {2412, 2472, 17, 0, 20, 5, 0, 0x20 | WH_PASSIVE_KEEP_ACTIVE, 30, {}}, // 5
    {2412, 2462, 30, 6, 20, 5, 0, 0, 12, {}},                      // 6
    {2417, 2457, 20, 0, 20, 5, 0, 0, 12, {}},                      // 7
    {2432, 2442, 20, 0, 20, 5, 0, 0, 12, {}},                      // 8
    {2457, 2472, 20, 0, 20, 5, 0, 0, 30, {}},                      // 9
    {2412, 2472, 20, 0, 20, 5, 0, 0x800, 30, {}},                  // 10
    {2412, 2462, 20, 0, 20, 5, 0, 0x20, 12, {}},                   // 11
    {2484, 2484, 20, 0, 20, 5, 0, 0x2820, 31, {}},                 // 12: channel 14
    {2484, 2484, 20, 0, 20, 5, 0, 0x800, 31, {}},                  // 13
    {2484, 2484, 20, 0, 20, 5, 0, 0, 31, {}},                      // 14
    {2312, 2372, 5, 0, 20, 5, 0, 0, 0, {}},                        // 15: debug
    {2372, 2407, 5, 0, 20, 5, 0, 0, 0, {}},                        // 16: debug
    {2512, 2732, 5, 0, 20, 5, 0, 0, 0, {}},                        // 17: debug
    {2312, 2732, 27, 6, 20, 5, 0, 0, 0, {}},                       // 18: debug
    {2412, 2462, 17, 0, 20, 5, 0, 0, 12, {}},                      // 19
    {2467, 2467, 20, 0, 20, 5, 0, EXT | 0x20, 30, {}},             // 20: channels 12-14
    {2472, 2472, 20, 0, 20, 5, 0, EXT | 0x20, 30, {}},             // 21
    {2484, 2484, 20, 0, 20, 5, 0, EXT | 0x20, 31, {}},             // 22
    {2467, 2467, 17, 0, 20, 5, 0, EXT | 0x20, 30, {}},             // 23
    {2472, 2472, 17, 0, 20, 5, 0, EXT | 0x20, 30, {}},             // 24
    {2484, 2484, 17, 0, 20, 5, 0, EXT | 0x20, 31, {}},             // 25
};
// The count is repeated in wh_band_11b, in the WH_MODE_11B row and in the first_rows(26) of domain
// 0x1ff. As with the 5 GHz rows, the domains refer to these by position.
static_assert(sizeof g_11b / sizeof g_11b[0] == 26, "26 rows of 802.11b");

// Positions here do not line up with g_11b, even where the channels agree: the channel 12 and 13
// rows are 16 and 17 here but 20 and 21 there. There is also no row for 2484 MHz. A list written
// for one table must not be reused for the other, which is why domains keep a separate bitmap for
// each. The passive mask 0x12060 in row 3 is bits 5, 6, 13 and 16.
const wyn_hal_band g_11g[] = {
    {2412, 2462, 27, 6, 20, 5, 0, 0, 12, {}},                      // 0: channels 1-11
    {2412, 2462, 20, 0, 20, 5, 0, 0, 12, {}},                      // 1: world, 1-11
    {2412, 2472, 20, 0, 20, 5, 0, 0, 30, {}},                      // 2: 1-13
    {2412, 2472, 20, 0, 20, 5, 0, 0x12060, 30, {}},                // 3
    {2412, 2472, 20, 6, 20, 5, 0, 0, 30, {}},                      // 4
    {2412, 2462, 30, 6, 20, 5, 0, 0, 12, {}},                      // 5
    {2457, 2472, 20, 0, 20, 5, 0, 0, 30, {}},                      // 6
    {2412, 2472, 20, 0, 20, 5, 0, 0x800, 30, {}},                  // 7
    {2312, 2372, 5, 0, 20, 5, 0, 0, 0, {}},                        // 8: debug
    {2372, 2407, 5, 0, 20, 5, 0, 0, 0, {}},                        // 9: debug
    {2512, 2732, 5, 0, 20, 5, 0, 0, 0, {}},                        // 10: debug
    {2412, 2462, 20, 0, 20, 5, 0, 0x20, 12, {}},                   // 11
    {2412, 2472, 17, 0, 20, 5, 0, 0x20, 30, {}},                   // 12
    {2412, 2462, 17, 0, 20, 5, 0, 0, 12, {}},                      // 13
    {2417, 2457, 20, 0, 20, 5, 0, 0, 12, {}},                      // 14
    {2312, 2732, 27, 6, 20, 5, 0, 0, 0, {}},                       // 15: debug
    {2467, 2467, 20, 0, 20, 5, 0, EXT | 0x20, 30, {}},             // 16: channels 12-13
    {2472, 2472, 20, 0, 20, 5, 0, EXT | 0x20, 30, {}},             // 17
    {2467, 2467, 17, 0, 20, 5, 0, EXT | 0x20, 30, {}},             // 18
    {2472, 2472, 17, 0, 20, 5, 0, EXT | 0x20, 30, {}},             // 19
};
// This count is used more widely than that of g_11b: wh_band_11g, the 802.11g mode row, the three
// 2 GHz HT mode rows and the first_rows(20) of domain 0x1ff all repeat it.
static_assert(sizeof g_11g / sizeof g_11g[0] == 20, "20 rows of 802.11g");

// The first four rows are centred on 2437 MHz, channel 6, since 2412 + 5 * 5 = 2437. Among the
// domains only 0xa10 and the debug domain 0x1ff fill the 2 GHz turbo slot: the former selects row
// 0, the latter all five rows.
const wyn_hal_band g_2g_turbo[] = {
    {2437, 2437, 23, 0, 40, 40, 0, 0, 0, {}},
    {2437, 2437, 20, 0, 40, 40, 0, 0, 0, {}},
    {2437, 2437, 17, 0, 40, 40, 0, 0, 0, {}},
    {2437, 2437, 27, 6, 40, 40, 0, 0, 0, {}},
    {2312, 2732, 27, 6, 40, 40, 0, 0, 0, {}},
};
// Matches the 5 in wh_band_2g_turbo, in the WH_MODE_108G row and in the last bitmap of domain
// 0x1ff.
static_assert(sizeof g_2g_turbo / sizeof g_2g_turbo[0] == 5, "5 turbo rows at 2 GHz");

// ---- Domains ------------------------------------------------------------------------------------------
// {code, CTL, -, -, DFS mask, passive mask, flags, -, {5 GHz, 5 GHz turbo,
// 5 GHz static turbo, 802.11b, 802.11g, 2 GHz turbo}}
// Domain flags: 0x80 no access point, 0x40 marks the channels.
constexpr ULONG NO_AP = 0x80;

// Builds a 5 GHz domain with CTL 0x10 and DFS bit 0. The passive mask is 0, so it has no bit in
// common with the passive mask of any band row. Row 18, for example, carries passive bits 0 and 2,
// and neither is set here. The caller supplies only the code and the 5 GHz rows; the turbo rows
// are the same for every domain built this way.
constexpr wyn_hal_regdomain fcc(USHORT code, wyn_hal_bitmap b5)
{
    // The values are positional: the six bitmaps must follow the order given above, because the
    // mode table picks a slot through its WH_BM_ index. The 2 GHz slots stay empty, as a pair
    // names a separate domain for 2 GHz.
    return {code, 0x10, 0, 0, 0x1, 0, 0, 0, {b5, rows({0, 1, 2}), rows({0, 1}), NONE, NONE, NONE}};
}
// Builds a 5 GHz domain with CTL 0x30 and no turbo rows. DFS bit 1 and passive bit 2 are the ETSI
// bits of the legend. Of the rows commonly listed here, row 25 (DFS mask 3, passive mask 4) shares
// both bits with the domain, while row 19 has both masks at 0 and shares neither.
constexpr wyn_hal_regdomain etsi(USHORT code, wyn_hal_bitmap b5)
{
    // 0x2 is the DFS mask and 0x4 the passive mask. They come from two separate numberings, so the
    // ETSI bit is not the same in both.
    return {code, 0x30, 0, 0, 0x2, 0x4, 0, 0, {b5, NONE, NONE, NONE, NONE, NONE}};
}
// Builds a 5 GHz domain for Japan. DFS bit 2 and passive bit 3 match the masks 4 and 8 of band
// rows 26 and 39. Row 21 has both masks at 0, so a domain such as 0x340 that lists only row 21
// ends up with neither restriction.
constexpr wyn_hal_regdomain mkk(USHORT code, wyn_hal_bitmap b5)
{
    // The two 0x40 values are unrelated: the first is the CTL, the second is the domain flag that
    // marks the channels.
    return {code, 0x40, 0, 0, 0x4, 0x8, 0x40, 0, {b5, NONE, NONE, NONE, NONE, NONE}};
}
// Builds a domain that has only 802.11b and 802.11g rows, with the CTL and passive mask chosen by
// the caller. Domain 0xa40 passes 0x2000, bit 13, which is set in row 12 of g_11b and row 3 of
// g_11g. Domain 0xa50 passes 0x800, bit 11, which is set in row 13 of g_11b and row 7 of g_11g.
// Domain 0xa10 is written out in full because it also needs a 2 GHz turbo row, which this helper
// leaves empty.
constexpr wyn_hal_regdomain band2(USHORT code, UCHAR ctl, ULONGLONG passive, wyn_hal_bitmap b,
                                  wyn_hal_bitmap g)
{
    // The DFS mask is 0 because the 2 GHz band rows have no DFS bits to match.
    return {code, ctl, 0, 0, 0, passive, 0, 0, {NONE, NONE, NONE, b, g, NONE}};
}
// A world domain: channels 1-11 active, 12-14 on the extended-channel rows.
constexpr wyn_hal_regdomain world(USHORT code, wyn_hal_bitmap b5, bool lower_power = false)
{
    // DFS bit 10 matches the mask 0x400 of the world rows 27 and 41. Passive 0x21 is bit 0,
    // present in rows 18, 27, 41 and 53, together with bit 5, the 2 GHz world bit of the
    // extended-channel rows. lower_power swaps the 802.11b rows of power 20 for the same channels
    // at power 17: row 19 instead of 1, and rows 23 to 25 instead of 20 to 22. It leaves the 5 GHz
    // rows alone. The 802.11g slot stays empty until world_g() fills it.
    return {code, 0xff, 0, 0, 0x400, 0x21, NO_AP, 0,
            {b5, NONE, NONE, lower_power ? rows({19, 23, 24, 25}) : rows({1, 20, 21, 22}), NONE,
             NONE}};
}
// Adds the 802.11g rows to a domain made by world(). It receives d by value, so it edits and
// returns its own copy. lower_power must be the same as in the inner world() call, since nothing
// ties the two together; domains 0x63 and 0x69 pass true to both. Without that, 802.11b and
// 802.11g would get different power limits on the same channels.
constexpr wyn_hal_regdomain world_g(wyn_hal_regdomain d, bool lower_power = false)
{
    // Row 13 or row 1 covers channels 1 to 11, and the other two rows are channels 12 and 13. Only
    // three rows are needed against the four of 802.11b, because g_11g has no channel 14 row.
    d.bm[WH_BM_11G] = lower_power ? rows({13, 18, 19}) : rows({1, 16, 17});
    return d;
}

// Searched by code, so order matters only if a code were repeated: the first match wins. A pair
// joins two of these, one for each band. Pair 0x3a joins 0x160 and 0xa10: rows 18, 24, 38 and 51
// of g_5g give 4 + 4 + 11 + 5 = 24 channels, and 0xa10 adds channels 1 to 11. The world pairs 0x60
// to 0x6c name the same domain twice, so those entries carry both bands. Domain 0x198 has no rows
// at all; pair 0x03 uses it to leave 5 GHz empty.
const wyn_hal_regdomain g_domains[] = {
    {0x1ff, 0x10, 0, 0, 0, 0, 0, 0,
     {first_rows(62), first_rows(64), first_rows(5), first_rows(26), first_rows(20), first_rows(5)}},
    fcc(0x150, rows({46})),
    fcc(0x250, rows({20, 46})),
    fcc(0x350, rows({20, 24, 46})),
    fcc(0x450, rows({20, 24})),
    fcc(0x550, rows({20, 24, 36, 47})),
    etsi(0x650, rows({19, 25, 45})),
    fcc(0x750, rows({29, 36, 47})),
    etsi(0x850, rows({19, 25, 34, 45})),
    etsi(0x950, rows({19, 25, 34, 42})),
    etsi(0x1050, rows({19, 25, 35, 45})),
    etsi(0x130, rows({19, 25, 34})),
    etsi(0x230, rows({19})),
    etsi(0x330, rows({19, 25})),
    etsi(0x430, rows({19, 25, 34, 52})),
    etsi(0x530, rows({19, 25, 35})),
    etsi(0x630, rows({19, 25, 33})),
    etsi(0x830, rows({19, 25, 34, 43})),
    etsi(0x930, rows({16, 25, 34})),
    fcc(0x110, rows({20, 24, 46})),
    fcc(0x120, rows({15, 24, 46})),
    fcc(0x160, rows({18, 24, 38, 51})),
    fcc(0x165, rows({2, 3, 4, 18, 24, 38, 51})),
    fcc(0x510, rows({11, 46})),
    fcc(0x610, rows({20, 24, 40, 49})),
    mkk(0x140, rows({12, 17, 21, 26, 39})),
    mkk(0x240, rows({7, 12, 13, 17, 21, 26, 39})),
    mkk(0x340, rows({21})),
    mkk(0x440, rows({21, 26})),
    mkk(0x540, rows({17, 21})),
    mkk(0x640, rows({17, 21, 26})),
    mkk(0x740, rows({21, 26, 39})),
    mkk(0x840, rows({17, 21, 26, 39})),
    mkk(0x940, rows({12, 13, 21})),
    mkk(0xb40, rows({12, 13, 21, 26})),
    mkk(0x1140, rows({12, 13, 17, 21})),
    mkk(0x1240, rows({12, 13, 17, 21, 26})),
    mkk(0xc40, rows({12, 13, 21, 26, 39})),
    mkk(0x1440, rows({12, 13, 17, 21, 26, 39})),
    mkk(0x1540, rows({7, 21, 26, 39})),
    {0xd50, 0xff, 0, 0, 0, 0, 0, 0, {rows({47}), NONE, NONE, NONE, NONE, NONE}},
    band2(0xa30, 0xff, 0, rows({2}), rows({2})),
    band2(0xb30, 0x30, 0, rows({4}), rows({4})),
    band2(0xc30, 0x30, 0, rows({9}), rows({6})),
    {0xa10, 0x10, 0, 0, 0, 0, 0, 0, {NONE, NONE, NONE, rows({0}), rows({0}), rows({0})}},
    band2(0xa40, 0x40, 0x2000, rows({3, 12}), rows({3})),
    band2(0xa50, 0x40, 0x800, rows({3, 13}), rows({7})),
    band2(0x199, 0x30, 0, rows({2}), rows({2})),
    world_g(world(0x60, rows({18, 27, 41, 53}))),
    world_g(world(0x66, rows({18, 27, 41, 53}))),
    world_g(world(0x67, rows({18, 27, 53}))),
    world_g(world(0x68, rows({53}))),
    world_g(world(0x61, rows({18, 27, 53}))),
    world_g(world(0x62, rows({18, 27, 53}))),
    world_g(world(0x63, rows({18, 27}), true), true),
    world_g(world(0x64, NONE)),
    world_g(world(0x65, rows({18}))),
    world_g(world(0x69, rows({18, 27, 41, 53}), true), true),
    world_g(world(0x6a, rows({18, 27, 53}))),
    world_g(world(0x6b, rows({18}))),
    world_g(world(0x6c, rows({18, 27, 41, 53}))),
    {0x198, 0xff, 0, 0, 0, 0, 0, 0, {NONE, NONE, NONE, NONE, NONE, NONE}},
};
// This 62 is the last number in wh_regdb. It equals the row count of g_5g only by coincidence, so
// when one of the two tables grows, do not change every 62 in the file.
static_assert(sizeof g_domains / sizeof g_domains[0] == 62, "62 domains");

// ---- 5 GHz sub-band power ---------------------------------------------------------------------------
struct sub_band {
    // The half-open range lets neighbours share a boundary without overlapping: 5725 belongs to
    // the range that starts there, not to the one that ends there.
    USHORT low, high; // low inclusive, high exclusive
    UCHAR power;
};
// The ranges do not overlap, so their order has no effect on the result. They leave gaps, for
// example 5100 to 5150 and 5350 to 5470, where the lookup finds nothing. The channel at 5825 falls
// in the last range and gets 23, while 5805 gets 20.
const sub_band g_sub_bands[] = {
    {4900, 5000, 17}, {5000, 5100, 17}, {5150, 5250, 17}, {5250, 5350, 18},
    {5470, 5725, 20}, {5725, 5825, 20}, {5825, 5850, 23},
};

} // namespace

// The arrays have internal linkage, so code elsewhere reaches them through objects like this one.
// Only a pointer is stored, which loses the array size, so the count has to be given beside it and
// kept equal to the static_assert after the array.
const wyn_hal_band_table wh_band_5g{g_5g, 62};
// The full table. The shorter five-row view for static turbo exists only in wh_mode_table.
const wyn_hal_band_table wh_band_5g_turbo{g_5g_turbo, 64};
// Bit j of a domain's 802.11b bitmap refers to row j of this table, and the count bounds which
// bits have a row behind them.
const wyn_hal_band_table wh_band_11b{g_11b, 26};
// The same 20 rows serve the plain 802.11g mode and the 2 GHz HT modes.
const wyn_hal_band_table wh_band_11g{g_11g, 20};
// Paired with the last of a domain's six bitmaps.
const wyn_hal_band_table wh_band_2g_turbo{g_2g_turbo, 5};

// Every table search by code or name below goes through this object rather than the arrays. The
// order is pairs, countries, domains, each pointer followed by its count; the counts are plain
// numbers, so the compiler would not notice two of them swapped.
const wyn_hal_regdb wh_regdb{g_pairs, 111, g_countries, 186, g_domains, 62};

// Ties each mode to the band table it draws from, the row count, and the domain bitmap slot that
// selects rows; the boolean is true for the 5 GHz modes. Table and slot must agree, as bit
// positions only make sense against their own table. The HT modes reuse the table and slot of
// 802.11a or 802.11g and differ in their flag value. WH_MODE_108A views just the first 5 turbo
// rows, enough for the static turbo bitmaps, which set no bit above 4. If WH_MODE_ROWS were larger
// than the list, the remaining rows would be zero-filled without an error.
const wyn_hal_mode_row wh_mode_table[WH_MODE_ROWS] = {
    {WH_MODE_TURBO, 0x2150, g_5g_turbo, 64, WH_BM_5G_TURBO, true, 3},
    {WH_MODE_11A, 0x140, g_5g, 62, WH_BM_5G, true, 0},
    {WH_MODE_11B, 0xa0, g_11b, 26, WH_BM_11B, false, 1},
    {WH_MODE_11G, 0xc0, g_11g, 20, WH_BM_11G, false, 2},
    {WH_MODE_108G, 0xd0, g_2g_turbo, 5, WH_BM_2G_TURBO, false, 4},
    {WH_MODE_108A, 0x150, g_5g_turbo, 5, WH_BM_5G_STURBO, true, 4},
    {WH_MODE_11NG_HT20, 0x10080, g_11g, 20, WH_BM_11G, false, 2},
    {WH_MODE_11NG_HT40PLUS, 0x20080, g_11g, 20, WH_BM_11G, false, 2},
    {WH_MODE_11NG_HT40MINUS, 0x40080, g_11g, 20, WH_BM_11G, false, 2},
    {WH_MODE_11NA_HT20, 0x10100, g_5g, 62, WH_BM_5G, true, 0},
    {WH_MODE_11NA_HT40PLUS, 0x20100, g_5g, 62, WH_BM_5G, true, 0},
    {WH_MODE_11NA_HT40MINUS, 0x40100, g_5g, 62, WH_BM_5G, true, 0},
};

// The first numbers are positions in g_5g of four MKK rows: 4.9 GHz (12), the odd channels (17),
// 5260 to 5320 (26) and 5500 to 5700 (39). Each is paired with a different single bit. Moving any
// of those rows in g_5g means changing this table as well as the mkk() domains.
const wyn_hal_band_perm wh_band_perm_table[WH_BAND_PERMS] = {
    {12, 0x400}, {17, 0x80}, {26, 0x100}, {39, 0x200},
};

// ---- Lookups --------------------------------------------------------------------------------------
const wyn_hal_country *wyn_hal_find_country_by_code(USHORT code)
{
    // A linear scan that returns a pointer into the static table, so the caller has nothing to
    // free. Code 0 is a real row, NO_COUNTRY_SET, and is found like any other; callers that treat
    // 0 as unset must test for it first.
    for (USHORT i = 0; i < wh_regdb.ncountries; i++)
        if (wh_regdb.countries[i].code == code)
            return &wh_regdb.countries[i];
    // Reached only for a code with no row, so the result must be checked before use.
    return nullptr;
}

// Maps a two-letter country name to its numeric code. The first matching row wins, so "JP" gives
// 392 and "US" gives 840; the variants further down can be reached only by number. The comparison
// is case-sensitive and stops after two characters, so "USA" matches as "US" does.
USHORT wyn_hal_find_country(const char *name)
{
    // Rejects null and the empty string. Knowing that name[0] is not the terminator also makes it
    // valid to read name[1] below, which for a one-letter string is the terminator itself.
    if (!name || !name[0])
        return 0;
    // Scans in table order, which is what gives the first of several rows with the same letters
    // priority.
    for (USHORT i = 0; i < wh_regdb.ncountries; i++) {
        // Points into the table row, so nothing is copied.
        const char *n = wh_regdb.countries[i].name;
        // Exactly two characters are compared, without looking for a terminator in either string.
        if (n[0] == name[0] && n[1] == name[1])
            return wh_regdb.countries[i].code;
    }
    // 0 is also the code of the NO_COUNTRY_SET row, so a failed search and that row give the same
    // answer. wyn_hal_country_band_code() turns it into 0xff.
    return 0;
}

// Finds the pair that joins a 5 GHz and a 2 GHz domain, or returns null. Code 0 does match a row
// here: the debug pair, whose two domains are both 0x1ff.
const wyn_hal_regpair *wyn_hal_find_pair(USHORT code)
{
    // The returned pointer refers to the static row itself, which is const and lives as long as
    // the program.
    for (USHORT i = 0; i < wh_regdb.npairs; i++)
        if (wh_regdb.pairs[i].code == code)
            return &wh_regdb.pairs[i];
    // Reached when no pair has the code; wyn_hal_pair_exists() and wyn_hal_country_band_code()
    // both test for this null.
    return nullptr;
}

// Code 0 is refused before the search because g_pairs does have a row for it. wyn_hal_find_pair(0)
// therefore returns the debug pair, while this function answers 0 for the same code.
int wyn_hal_pair_exists(USHORT code) { return code != 0 && wyn_hal_find_pair(code) != nullptr; }

// Copies the matching domain, bitmaps included, into the caller's structure and returns 1. The
// caller can change its copy without touching the table. On a miss it returns 0 and leaves dest as
// it was, so dest must not be read unless the result is 1.
int wyn_hal_find_domain(USHORT code, wyn_hal_regdomain *dest)
{
    // Searches single-band and world domains alike; which band a code serves is decided by the
    // pair that names it, not here.
    for (USHORT i = 0; i < wh_regdb.ndomains; i++) {
        if (wh_regdb.domains[i].code == code) {
            // A null dest turns the call into a plain test of whether the domain exists.
            if (dest)
                *dest = wh_regdb.domains[i];
            return 1;
        }
    }
    // No row matched, and dest has not been written.
    return 0;
}

// Reads back the layout that rows() writes and returns exactly 0 or 1. For j = 70 it looks at bit
// 6 of w[1]. bm must not be null.
int wyn_hal_bitmap_test(ULONG j, const wyn_hal_bitmap *bm)
{
    // Without this bound, j = 128 would index a third word that the bitmap does not have. As j is
    // unsigned, a negative value passed in becomes very large and is caught here as well.
    if (j >= 128)
        return 0;
    // The shift brings the wanted bit down to position 0 and the mask is applied while the value
    // is still 64 bits wide, so bits from the upper half are not lost in the conversion to int.
    return (bm->w[j / 64] >> (j % 64)) & 1;
}

// Both words have to be checked, since a bitmap may have bits only at positions 64 and up.
int wyn_hal_bitmap_empty(const wyn_hal_bitmap *bm) { return bm->w[0] == 0 && bm->w[1] == 0; }

// Gives the power limit of the 5 GHz sub-band that holds a frequency in MHz: 5320 gives 18 and
// 5725 gives 20. It depends on the frequency alone, not on the country, domain or band rows.
int wyn_hal_get_band_max_power(ULONG freq)
{
    // Since the ranges never overlap, at most one entry can match and returning at the first is
    // enough.
    for (const sub_band &s : g_sub_bands)
        if (freq >= s.low && freq < s.high)
            return s.power;
    // 0 means no sub-band holds the frequency. That covers the gaps, such as 5400, and the whole 2
    // GHz band, so callers should not take it as a real limit.
    return 0;
}

// Follows country to pair to domain and returns that domain's CTL. Band 0 selects the 5 GHz domain
// and any other value the 2 GHz one. The bands can differ: Mexico, 484, has pair 0x11, which leads
// to domain 0x110 and 0x10 at 5 GHz, but to domain 0x199 and 0x30 at 2 GHz. 0xff is returned when
// any step fails, yet it is also the stored CTL of the world domains and of 0x198, so it does not
// by itself prove a failed lookup.
UCHAR wyn_hal_country_band_code(USHORT country, ULONG band)
{
    // Needed because country 0 has a row of its own with pair 0x3a. Without this test an unset
    // country would get 0x10, the same answer as the United States.
    if (country == 0)
        return 0xff;
    // Null for an unknown country; the next line passes that on instead of reading the pair code
    // through it.
    const wyn_hal_country *c = wyn_hal_find_country_by_code(country);
    // Stays null both when the country is unknown and when its pair code has no row, so a single
    // test of p covers the two cases.
    const wyn_hal_regpair *p = c ? wyn_hal_find_pair(c->pair) : nullptr;
    // Left uninitialised on purpose of order: it is filled by wyn_hal_find_domain() and read only
    // after that call has returned 1.
    wyn_hal_regdomain d;
    // The order of the two tests matters. With p null the || stops before p->dom5 or p->dom2 is
    // read, and a failed domain search returns here before d is used.
    if (!p || !wyn_hal_find_domain(band == 0 ? p->dom5 : p->dom2, &d))
        return 0xff;
    return d.ctl;
}
