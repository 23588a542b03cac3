/*
 * Python's text rules for Values: repr() of floats, strings and containers, float() and int()
 * parsing of text, round() to a number of digits, format() specs for str, int, bool and float, and
 * str.format() field substitution. A shared UTF-8 decoder and two sorted Unicode tables feed all
 * of them: repr asks is_printable which code points to escape, NumberText turns Unicode digits and
 * blanks into ASCII before a plain grammar runs, and format specs are decoded to code points
 * before parsing. str.format scans braces, resolves each field through FormatState, applies any
 * conversion and hands the value and spec to py_format, expanding fields nested in a spec once.
 * Failures throw the Python exception types with Python's messages.
 */
#include "core/pytext.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/errors.hpp"

namespace orvellan::core {

namespace {

// Code points where str.isprintable() flips, starting with "not printable"
// at U+0000 (Unicode 14.0, as the reference interpreter has it). A code point
// is printable when the number of boundaries at or below it is even.
constexpr std::uint32_t kPrintableFlips[] = {
    0x0,     0x20,    0x7F,    0xA1,    0xAD,    0xAE,    0x378,   0x37A,   0x380,   0x384,
    0x38B,   0x38C,   0x38D,   0x38E,   0x3A2,   0x3A3,   0x530,   0x531,   0x557,   0x559,
    0x58B,   0x58D,   0x590,   0x591,   0x5C8,   0x5D0,   0x5EB,   0x5EF,   0x5F5,   0x606,
    0x61C,   0x61D,   0x6DD,   0x6DE,   0x70E,   0x710,   0x74B,   0x74D,   0x7B2,   0x7C0,
    0x7FB,   0x7FD,   0x82E,   0x830,   0x83F,   0x840,   0x85C,   0x85E,   0x85F,   0x860,
    0x86B,   0x870,   0x88F,   0x898,   0x8E2,   0x8E3,   0x984,   0x985,   0x98D,   0x98F,
    0x991,   0x993,   0x9A9,   0x9AA,   0x9B1,   0x9B2,   0x9B3,   0x9B6,   0x9BA,   0x9BC,
    0x9C5,   0x9C7,   0x9C9,   0x9CB,   0x9CF,   0x9D7,   0x9D8,   0x9DC,   0x9DE,   0x9DF,
    0x9E4,   0x9E6,   0x9FF,   0xA01,   0xA04,   0xA05,   0xA0B,   0xA0F,   0xA11,   0xA13,
    0xA29,   0xA2A,   0xA31,   0xA32,   0xA34,   0xA35,   0xA37,   0xA38,   0xA3A,   0xA3C,
    0xA3D,   0xA3E,   0xA43,   0xA47,   0xA49,   0xA4B,   0xA4E,   0xA51,   0xA52,   0xA59,
    0xA5D,   0xA5E,   0xA5F,   0xA66,   0xA77,   0xA81,   0xA84,   0xA85,   0xA8E,   0xA8F,
    0xA92,   0xA93,   0xAA9,   0xAAA,   0xAB1,   0xAB2,   0xAB4,   0xAB5,   0xABA,   0xABC,
    0xAC6,   0xAC7,   0xACA,   0xACB,   0xACE,   0xAD0,   0xAD1,   0xAE0,   0xAE4,   0xAE6,
    0xAF2,   0xAF9,   0xB00,   0xB01,   0xB04,   0xB05,   0xB0D,   0xB0F,   0xB11,   0xB13,
    0xB29,   0xB2A,   0xB31,   0xB32,   0xB34,   0xB35,   0xB3A,   0xB3C,   0xB45,   0xB47,
    0xB49,   0xB4B,   0xB4E,   0xB55,   0xB58,   0xB5C,   0xB5E,   0xB5F,   0xB64,   0xB66,
    0xB78,   0xB82,   0xB84,   0xB85,   0xB8B,   0xB8E,   0xB91,   0xB92,   0xB96,   0xB99,
    0xB9B,   0xB9C,   0xB9D,   0xB9E,   0xBA0,   0xBA3,   0xBA5,   0xBA8,   0xBAB,   0xBAE,
    0xBBA,   0xBBE,   0xBC3,   0xBC6,   0xBC9,   0xBCA,   0xBCE,   0xBD0,   0xBD1,   0xBD7,
    0xBD8,   0xBE6,   0xBFB,   0xC00,   0xC0D,   0xC0E,   0xC11,   0xC12,   0xC29,   0xC2A,
    0xC3A,   0xC3C,   0xC45,   0xC46,   0xC49,   0xC4A,   0xC4E,   0xC55,   0xC57,   0xC58,
    0xC5B,   0xC5D,   0xC5E,   0xC60,   0xC64,   0xC66,   0xC70,   0xC77,   0xC8D,   0xC8E,
    0xC91,   0xC92,   0xCA9,   0xCAA,   0xCB4,   0xCB5,   0xCBA,   0xCBC,   0xCC5,   0xCC6,
    0xCC9,   0xCCA,   0xCCE,   0xCD5,   0xCD7,   0xCDD,   0xCDF,   0xCE0,   0xCE4,   0xCE6,
    0xCF0,   0xCF1,   0xCF3,   0xD00,   0xD0D,   0xD0E,   0xD11,   0xD12,   0xD45,   0xD46,
    0xD49,   0xD4A,   0xD50,   0xD54,   0xD64,   0xD66,   0xD80,   0xD81,   0xD84,   0xD85,
    0xD97,   0xD9A,   0xDB2,   0xDB3,   0xDBC,   0xDBD,   0xDBE,   0xDC0,   0xDC7,   0xDCA,
    0xDCB,   0xDCF,   0xDD5,   0xDD6,   0xDD7,   0xDD8,   0xDE0,   0xDE6,   0xDF0,   0xDF2,
    0xDF5,   0xE01,   0xE3B,   0xE3F,   0xE5C,   0xE81,   0xE83,   0xE84,   0xE85,   0xE86,
    0xE8B,   0xE8C,   0xEA4,   0xEA5,   0xEA6,   0xEA7,   0xEBE,   0xEC0,   0xEC5,   0xEC6,
    0xEC7,   0xEC8,   0xECE,   0xED0,   0xEDA,   0xEDC,   0xEE0,   0xF00,   0xF48,   0xF49,
    0xF6D,   0xF71,   0xF98,   0xF99,   0xFBD,   0xFBE,   0xFCD,   0xFCE,   0xFDB,   0x1000,
    0x10C6,  0x10C7,  0x10C8,  0x10CD,  0x10CE,  0x10D0,  0x1249,  0x124A,  0x124E,  0x1250,
    0x1257,  0x1258,  0x1259,  0x125A,  0x125E,  0x1260,  0x1289,  0x128A,  0x128E,  0x1290,
    0x12B1,  0x12B2,  0x12B6,  0x12B8,  0x12BF,  0x12C0,  0x12C1,  0x12C2,  0x12C6,  0x12C8,
    0x12D7,  0x12D8,  0x1311,  0x1312,  0x1316,  0x1318,  0x135B,  0x135D,  0x137D,  0x1380,
    0x139A,  0x13A0,  0x13F6,  0x13F8,  0x13FE,  0x1400,  0x1680,  0x1681,  0x169D,  0x16A0,
    0x16F9,  0x1700,  0x1716,  0x171F,  0x1737,  0x1740,  0x1754,  0x1760,  0x176D,  0x176E,
    0x1771,  0x1772,  0x1774,  0x1780,  0x17DE,  0x17E0,  0x17EA,  0x17F0,  0x17FA,  0x1800,
    0x180E,  0x180F,  0x181A,  0x1820,  0x1879,  0x1880,  0x18AB,  0x18B0,  0x18F6,  0x1900,
    0x191F,  0x1920,  0x192C,  0x1930,  0x193C,  0x1940,  0x1941,  0x1944,  0x196E,  0x1970,
    0x1975,  0x1980,  0x19AC,  0x19B0,  0x19CA,  0x19D0,  0x19DB,  0x19DE,  0x1A1C,  0x1A1E,
    0x1A5F,  0x1A60,  0x1A7D,  0x1A7F,  0x1A8A,  0x1A90,  0x1A9A,  0x1AA0,  0x1AAE,  0x1AB0,
    0x1ACF,  0x1B00,  0x1B4D,  0x1B50,  0x1B7F,  0x1B80,  0x1BF4,  0x1BFC,  0x1C38,  0x1C3B,
    0x1C4A,  0x1C4D,  0x1C89,  0x1C90,  0x1CBB,  0x1CBD,  0x1CC8,  0x1CD0,  0x1CFB,  0x1D00,
    0x1F16,  0x1F18,  0x1F1E,  0x1F20,  0x1F46,  0x1F48,  0x1F4E,  0x1F50,  0x1F58,  0x1F59,
    0x1F5A,  0x1F5B,  0x1F5C,  0x1F5D,  0x1F5E,  0x1F5F,  0x1F7E,  0x1F80,  0x1FB5,  0x1FB6,
    0x1FC5,  0x1FC6,  0x1FD4,  0x1FD6,  0x1FDC,  0x1FDD,  0x1FF0,  0x1FF2,  0x1FF5,  0x1FF6,
    0x1FFF,  0x2010,  0x2028,  0x2030,  0x205F,  0x2070,  0x2072,  0x2074,  0x208F,  0x2090,
    0x209D,  0x20A0,  0x20C1,  0x20D0,  0x20F1,  0x2100,  0x218C,  0x2190,  0x2427,  0x2440,
    0x244B,  0x2460,  0x2B74,  0x2B76,  0x2B96,  0x2B97,  0x2CF4,  0x2CF9,  0x2D26,  0x2D27,
    0x2D28,  0x2D2D,  0x2D2E,  0x2D30,  0x2D68,  0x2D6F,  0x2D71,  0x2D7F,  0x2D97,  0x2DA0,
    0x2DA7,  0x2DA8,  0x2DAF,  0x2DB0,  0x2DB7,  0x2DB8,  0x2DBF,  0x2DC0,  0x2DC7,  0x2DC8,
    0x2DCF,  0x2DD0,  0x2DD7,  0x2DD8,  0x2DDF,  0x2DE0,  0x2E5E,  0x2E80,  0x2E9A,  0x2E9B,
    0x2EF4,  0x2F00,  0x2FD6,  0x2FF0,  0x2FFC,  0x3001,  0x3040,  0x3041,  0x3097,  0x3099,
    0x3100,  0x3105,  0x3130,  0x3131,  0x318F,  0x3190,  0x31E4,  0x31F0,  0x321F,  0x3220,
    0xA48D,  0xA490,  0xA4C7,  0xA4D0,  0xA62C,  0xA640,  0xA6F8,  0xA700,  0xA7CB,  0xA7D0,
    0xA7D2,  0xA7D3,  0xA7D4,  0xA7D5,  0xA7DA,  0xA7F2,  0xA82D,  0xA830,  0xA83A,  0xA840,
    0xA878,  0xA880,  0xA8C6,  0xA8CE,  0xA8DA,  0xA8E0,  0xA954,  0xA95F,  0xA97D,  0xA980,
    0xA9CE,  0xA9CF,  0xA9DA,  0xA9DE,  0xA9FF,  0xAA00,  0xAA37,  0xAA40,  0xAA4E,  0xAA50,
    0xAA5A,  0xAA5C,  0xAAC3,  0xAADB,  0xAAF7,  0xAB01,  0xAB07,  0xAB09,  0xAB0F,  0xAB11,
    0xAB17,  0xAB20,  0xAB27,  0xAB28,  0xAB2F,  0xAB30,  0xAB6C,  0xAB70,  0xABEE,  0xABF0,
    0xABFA,  0xAC00,  0xD7A4,  0xD7B0,  0xD7C7,  0xD7CB,  0xD7FC,  0xF900,  0xFA6E,  0xFA70,
    0xFADA,  0xFB00,  0xFB07,  0xFB13,  0xFB18,  0xFB1D,  0xFB37,  0xFB38,  0xFB3D,  0xFB3E,
    0xFB3F,  0xFB40,  0xFB42,  0xFB43,  0xFB45,  0xFB46,  0xFBC3,  0xFBD3,  0xFD90,  0xFD92,
    0xFDC8,  0xFDCF,  0xFDD0,  0xFDF0,  0xFE1A,  0xFE20,  0xFE53,  0xFE54,  0xFE67,  0xFE68,
    0xFE6C,  0xFE70,  0xFE75,  0xFE76,  0xFEFD,  0xFF01,  0xFFBF,  0xFFC2,  0xFFC8,  0xFFCA,
    0xFFD0,  0xFFD2,  0xFFD8,  0xFFDA,  0xFFDD,  0xFFE0,  0xFFE7,  0xFFE8,  0xFFEF,  0xFFFC,
    0xFFFE,  0x10000, 0x1000C, 0x1000D, 0x10027, 0x10028, 0x1003B, 0x1003C, 0x1003E, 0x1003F,
    0x1004E, 0x10050, 0x1005E, 0x10080, 0x100FB, 0x10100, 0x10103, 0x10107, 0x10134, 0x10137,
    0x1018F, 0x10190, 0x1019D, 0x101A0, 0x101A1, 0x101D0, 0x101FE, 0x10280, 0x1029D, 0x102A0,
    0x102D1, 0x102E0, 0x102FC, 0x10300, 0x10324, 0x1032D, 0x1034B, 0x10350, 0x1037B, 0x10380,
    0x1039E, 0x1039F, 0x103C4, 0x103C8, 0x103D6, 0x10400, 0x1049E, 0x104A0, 0x104AA, 0x104B0,
    0x104D4, 0x104D8, 0x104FC, 0x10500, 0x10528, 0x10530, 0x10564, 0x1056F, 0x1057B, 0x1057C,
    0x1058B, 0x1058C, 0x10593, 0x10594, 0x10596, 0x10597, 0x105A2, 0x105A3, 0x105B2, 0x105B3,
    0x105BA, 0x105BB, 0x105BD, 0x10600, 0x10737, 0x10740, 0x10756, 0x10760, 0x10768, 0x10780,
    0x10786, 0x10787, 0x107B1, 0x107B2, 0x107BB, 0x10800, 0x10806, 0x10808, 0x10809, 0x1080A,
    0x10836, 0x10837, 0x10839, 0x1083C, 0x1083D, 0x1083F, 0x10856, 0x10857, 0x1089F, 0x108A7,
    0x108B0, 0x108E0, 0x108F3, 0x108F4, 0x108F6, 0x108FB, 0x1091C, 0x1091F, 0x1093A, 0x1093F,
    0x10940, 0x10980, 0x109B8, 0x109BC, 0x109D0, 0x109D2, 0x10A04, 0x10A05, 0x10A07, 0x10A0C,
    0x10A14, 0x10A15, 0x10A18, 0x10A19, 0x10A36, 0x10A38, 0x10A3B, 0x10A3F, 0x10A49, 0x10A50,
    0x10A59, 0x10A60, 0x10AA0, 0x10AC0, 0x10AE7, 0x10AEB, 0x10AF7, 0x10B00, 0x10B36, 0x10B39,
    0x10B56, 0x10B58, 0x10B73, 0x10B78, 0x10B92, 0x10B99, 0x10B9D, 0x10BA9, 0x10BB0, 0x10C00,
    0x10C49, 0x10C80, 0x10CB3, 0x10CC0, 0x10CF3, 0x10CFA, 0x10D28, 0x10D30, 0x10D3A, 0x10E60,
    0x10E7F, 0x10E80, 0x10EAA, 0x10EAB, 0x10EAE, 0x10EB0, 0x10EB2, 0x10F00, 0x10F28, 0x10F30,
    0x10F5A, 0x10F70, 0x10F8A, 0x10FB0, 0x10FCC, 0x10FE0, 0x10FF7, 0x11000, 0x1104E, 0x11052,
    0x11076, 0x1107F, 0x110BD, 0x110BE, 0x110C3, 0x110D0, 0x110E9, 0x110F0, 0x110FA, 0x11100,
    0x11135, 0x11136, 0x11148, 0x11150, 0x11177, 0x11180, 0x111E0, 0x111E1, 0x111F5, 0x11200,
    0x11212, 0x11213, 0x1123F, 0x11280, 0x11287, 0x11288, 0x11289, 0x1128A, 0x1128E, 0x1128F,
    0x1129E, 0x1129F, 0x112AA, 0x112B0, 0x112EB, 0x112F0, 0x112FA, 0x11300, 0x11304, 0x11305,
    0x1130D, 0x1130F, 0x11311, 0x11313, 0x11329, 0x1132A, 0x11331, 0x11332, 0x11334, 0x11335,
    0x1133A, 0x1133B, 0x11345, 0x11347, 0x11349, 0x1134B, 0x1134E, 0x11350, 0x11351, 0x11357,
    0x11358, 0x1135D, 0x11364, 0x11366, 0x1136D, 0x11370, 0x11375, 0x11400, 0x1145C, 0x1145D,
    0x11462, 0x11480, 0x114C8, 0x114D0, 0x114DA, 0x11580, 0x115B6, 0x115B8, 0x115DE, 0x11600,
    0x11645, 0x11650, 0x1165A, 0x11660, 0x1166D, 0x11680, 0x116BA, 0x116C0, 0x116CA, 0x11700,
    0x1171B, 0x1171D, 0x1172C, 0x11730, 0x11747, 0x11800, 0x1183C, 0x118A0, 0x118F3, 0x118FF,
    0x11907, 0x11909, 0x1190A, 0x1190C, 0x11914, 0x11915, 0x11917, 0x11918, 0x11936, 0x11937,
    0x11939, 0x1193B, 0x11947, 0x11950, 0x1195A, 0x119A0, 0x119A8, 0x119AA, 0x119D8, 0x119DA,
    0x119E5, 0x11A00, 0x11A48, 0x11A50, 0x11AA3, 0x11AB0, 0x11AF9, 0x11C00, 0x11C09, 0x11C0A,
    0x11C37, 0x11C38, 0x11C46, 0x11C50, 0x11C6D, 0x11C70, 0x11C90, 0x11C92, 0x11CA8, 0x11CA9,
    0x11CB7, 0x11D00, 0x11D07, 0x11D08, 0x11D0A, 0x11D0B, 0x11D37, 0x11D3A, 0x11D3B, 0x11D3C,
    0x11D3E, 0x11D3F, 0x11D48, 0x11D50, 0x11D5A, 0x11D60, 0x11D66, 0x11D67, 0x11D69, 0x11D6A,
    0x11D8F, 0x11D90, 0x11D92, 0x11D93, 0x11D99, 0x11DA0, 0x11DAA, 0x11EE0, 0x11EF9, 0x11FB0,
    0x11FB1, 0x11FC0, 0x11FF2, 0x11FFF, 0x1239A, 0x12400, 0x1246F, 0x12470, 0x12475, 0x12480,
    0x12544, 0x12F90, 0x12FF3, 0x13000, 0x1342F, 0x14400, 0x14647, 0x16800, 0x16A39, 0x16A40,
    0x16A5F, 0x16A60, 0x16A6A, 0x16A6E, 0x16ABF, 0x16AC0, 0x16ACA, 0x16AD0, 0x16AEE, 0x16AF0,
    0x16AF6, 0x16B00, 0x16B46, 0x16B50, 0x16B5A, 0x16B5B, 0x16B62, 0x16B63, 0x16B78, 0x16B7D,
    0x16B90, 0x16E40, 0x16E9B, 0x16F00, 0x16F4B, 0x16F4F, 0x16F88, 0x16F8F, 0x16FA0, 0x16FE0,
    0x16FE5, 0x16FF0, 0x16FF2, 0x17000, 0x187F8, 0x18800, 0x18CD6, 0x18D00, 0x18D09, 0x1AFF0,
    0x1AFF4, 0x1AFF5, 0x1AFFC, 0x1AFFD, 0x1AFFF, 0x1B000, 0x1B123, 0x1B150, 0x1B153, 0x1B164,
    0x1B168, 0x1B170, 0x1B2FC, 0x1BC00, 0x1BC6B, 0x1BC70, 0x1BC7D, 0x1BC80, 0x1BC89, 0x1BC90,
    0x1BC9A, 0x1BC9C, 0x1BCA0, 0x1CF00, 0x1CF2E, 0x1CF30, 0x1CF47, 0x1CF50, 0x1CFC4, 0x1D000,
    0x1D0F6, 0x1D100, 0x1D127, 0x1D129, 0x1D173, 0x1D17B, 0x1D1EB, 0x1D200, 0x1D246, 0x1D2E0,
    0x1D2F4, 0x1D300, 0x1D357, 0x1D360, 0x1D379, 0x1D400, 0x1D455, 0x1D456, 0x1D49D, 0x1D49E,
    0x1D4A0, 0x1D4A2, 0x1D4A3, 0x1D4A5, 0x1D4A7, 0x1D4A9, 0x1D4AD, 0x1D4AE, 0x1D4BA, 0x1D4BB,
    0x1D4BC, 0x1D4BD, 0x1D4C4, 0x1D4C5, 0x1D506, 0x1D507, 0x1D50B, 0x1D50D, 0x1D515, 0x1D516,
    0x1D51D, 0x1D51E, 0x1D53A, 0x1D53B, 0x1D53F, 0x1D540, 0x1D545, 0x1D546, 0x1D547, 0x1D54A,
    0x1D551, 0x1D552, 0x1D6A6, 0x1D6A8, 0x1D7CC, 0x1D7CE, 0x1DA8C, 0x1DA9B, 0x1DAA0, 0x1DAA1,
    0x1DAB0, 0x1DF00, 0x1DF1F, 0x1E000, 0x1E007, 0x1E008, 0x1E019, 0x1E01B, 0x1E022, 0x1E023,
    0x1E025, 0x1E026, 0x1E02B, 0x1E100, 0x1E12D, 0x1E130, 0x1E13E, 0x1E140, 0x1E14A, 0x1E14E,
    0x1E150, 0x1E290, 0x1E2AF, 0x1E2C0, 0x1E2FA, 0x1E2FF, 0x1E300, 0x1E7E0, 0x1E7E7, 0x1E7E8,
    0x1E7EC, 0x1E7ED, 0x1E7EF, 0x1E7F0, 0x1E7FF, 0x1E800, 0x1E8C5, 0x1E8C7, 0x1E8D7, 0x1E900,
    0x1E94C, 0x1E950, 0x1E95A, 0x1E95E, 0x1E960, 0x1EC71, 0x1ECB5, 0x1ED01, 0x1ED3E, 0x1EE00,
    0x1EE04, 0x1EE05, 0x1EE20, 0x1EE21, 0x1EE23, 0x1EE24, 0x1EE25, 0x1EE27, 0x1EE28, 0x1EE29,
    0x1EE33, 0x1EE34, 0x1EE38, 0x1EE39, 0x1EE3A, 0x1EE3B, 0x1EE3C, 0x1EE42, 0x1EE43, 0x1EE47,
    0x1EE48, 0x1EE49, 0x1EE4A, 0x1EE4B, 0x1EE4C, 0x1EE4D, 0x1EE50, 0x1EE51, 0x1EE53, 0x1EE54,
    0x1EE55, 0x1EE57, 0x1EE58, 0x1EE59, 0x1EE5A, 0x1EE5B, 0x1EE5C, 0x1EE5D, 0x1EE5E, 0x1EE5F,
    0x1EE60, 0x1EE61, 0x1EE63, 0x1EE64, 0x1EE65, 0x1EE67, 0x1EE6B, 0x1EE6C, 0x1EE73, 0x1EE74,
    0x1EE78, 0x1EE79, 0x1EE7D, 0x1EE7E, 0x1EE7F, 0x1EE80, 0x1EE8A, 0x1EE8B, 0x1EE9C, 0x1EEA1,
    0x1EEA4, 0x1EEA5, 0x1EEAA, 0x1EEAB, 0x1EEBC, 0x1EEF0, 0x1EEF2, 0x1F000, 0x1F02C, 0x1F030,
    0x1F094, 0x1F0A0, 0x1F0AF, 0x1F0B1, 0x1F0C0, 0x1F0C1, 0x1F0D0, 0x1F0D1, 0x1F0F6, 0x1F100,
    0x1F1AE, 0x1F1E6, 0x1F203, 0x1F210, 0x1F23C, 0x1F240, 0x1F249, 0x1F250, 0x1F252, 0x1F260,
    0x1F266, 0x1F300, 0x1F6D8, 0x1F6DD, 0x1F6ED, 0x1F6F0, 0x1F6FD, 0x1F700, 0x1F774, 0x1F780,
    0x1F7D9, 0x1F7E0, 0x1F7EC, 0x1F7F0, 0x1F7F1, 0x1F800, 0x1F80C, 0x1F810, 0x1F848, 0x1F850,
    0x1F85A, 0x1F860, 0x1F888, 0x1F890, 0x1F8AE, 0x1F8B0, 0x1F8B2, 0x1F900, 0x1FA54, 0x1FA60,
    0x1FA6E, 0x1FA70, 0x1FA75, 0x1FA78, 0x1FA7D, 0x1FA80, 0x1FA87, 0x1FA90, 0x1FAAD, 0x1FAB0,
    0x1FABB, 0x1FAC0, 0x1FAC6, 0x1FAD0, 0x1FADA, 0x1FAE0, 0x1FAE8, 0x1FAF0, 0x1FAF7, 0x1FB00,
    0x1FB93, 0x1FB94, 0x1FBCB, 0x1FBF0, 0x1FBFA, 0x20000, 0x2A6E0, 0x2A700, 0x2B739, 0x2B740,
    0x2B81E, 0x2B820, 0x2CEA2, 0x2CEB0, 0x2EBE1, 0x2F800, 0x2FA1E, 0x30000, 0x3134B, 0xE0100,
    0xE01F0,
};

// The code points that are the digit zero of a Unicode decimal-digit run
// (general category Nd above ASCII); each run holds the ten digits 0-9.
constexpr std::uint32_t kDigitZeros[] = {
    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,
    0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,
    0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0,
    0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950,
    0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC,
    0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

// Below U+007F only U+0020..U+007E is printable, which needs no search. Above it, the parity of
// the table boundaries at or below cp decides. For cp = 0xA1 the boundaries 0x0, 0x20, 0x7F and
// 0xA1 are at or below it: four, even, so printable; for 0xA0 only three are, so it is not.
bool is_printable(std::uint32_t cp) {
  if (cp < 0x7F) return cp >= 0x20;
  const auto* end = std::end(kPrintableFlips);
  // upper_bound points at the first boundary above cp, so this difference is the number of
  // boundaries at or below it.
  auto flips = std::upper_bound(std::begin(kPrintableFlips), end, cp) - std::begin(kPrintableFlips);
  return flips % 2 == 0;
}

// The value 0-9 of a decimal digit, or -1.
int digit_value(std::uint32_t cp) {
  // ASCII digits are answered directly; U+0660 is the smallest table entry, so nothing below it
  // but '0'..'9' is a digit.
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  if (cp < 0x660) return -1;
  // The entry before upper_bound's result is the nearest run start at or below cp; cp is a digit
  // only within ten of it. For U+0665 that start is U+0660, giving 5; U+066A lies ten past it and
  // gives -1.
  auto it = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), cp);
  if (it == std::begin(kDigitZeros)) return -1;
  std::uint32_t zero = *(it - 1);
  return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

// '\t'..'\r' covers tab, line feed, vertical tab, form feed and carriage return.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// White space that float() and int() skip around the number (str.isspace()
// without the separators U+001C-U+001F, which Python keeps as text there).
bool is_number_space(std::uint32_t cp) {
  // The ASCII part goes through is_ascii_space, which leaves out U+001C..U+001F.
  if (cp < 0x80) return is_ascii_space(static_cast<unsigned char>(cp));
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Lies above every code point, so callers can test for it with == and it never equals a decoded
// value.
constexpr std::uint32_t kBadUtf8 = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at s[i]; advances i. Malformed input yields
// kBadUtf8 and consumes one byte.
std::uint32_t decode_utf8(std::string_view s, std::size_t& i) {
  // Precondition: i < s.size(). ASCII bytes are their own code point and take one byte.
  auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  int len;
  std::uint32_t cp;
  // Lead bytes 0xC0, 0xC1 and 0xF5..0xFF are rejected by these ranges, as they can only begin
  // overlong forms or values past U+10FFFF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    cp = c0 & 0x0F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    cp = c0 & 0x07;
  } else {
    ++i;
    return kBadUtf8;
  }
  // A sequence cut short by the end of the text is malformed.
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return kBadUtf8;
  }
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    // Each following byte must have the form 10xxxxxx; its low six bits are shifted in. For E2 82
    // AC: cp starts at 2, becomes 0x82, then 0x20AC.
    if ((c & 0xC0) != 0x80) {
      ++i;
      return kBadUtf8;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are malformed.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    // Consuming only the lead byte on any error lets callers resynchronise at the next byte and
    // treat each bad byte as one unit, as repr and count_code_points do.
    ++i;
    return kBadUtf8;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// Writes the shortest UTF-8 form of cp; callers pass code points up to U+10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Each malformed byte counts as one code point, since decode_utf8 consumes one byte for it; widths
// in format() are counted this way.
std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    decode_utf8(s, i);
    ++n;
  }
  return n;
}

// Writes exactly `digits` lowercase hex digits, high nibble first, with leading zeros; bits of v
// above them are not written.
void append_hex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// repr() of a str; with ascii_only every non-ASCII code point is escaped, as ascii() does.
void append_repr_str(std::string& out, std::string_view s, bool ascii_only) {
  // Python's quote rule: single quotes unless the text has a single quote and no double quote.
  // "it's" is written as "it's"; text with both kinds uses single quotes and escapes each single
  // quote.
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    std::uint32_t cp = decode_utf8(s, i);
    if (cp == kBadUtf8) {
      // A byte that is not UTF-8 shows as its surrogate escape.
      out += "\\udc";
      append_hex(out, static_cast<unsigned char>(s[start]), 2);
      continue;
    }
    // Only the chosen quote is escaped; the other quote kind passes as plain text.
    if (cp == static_cast<std::uint32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (!ascii_only && is_printable(cp)) {
      out.append(s.data() + start, i - start);
    } else if (cp <= 0xFF) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
  }
  out += quote;
}

// Shortest round-trip digits of a finite double: the digits without sign,
// point or trailing zeros, and the decimal exponent of the first digit.
struct Digits {
  // Shortest round-trip output has at most 17 significant digits, well inside 32.
  char buf[32];
  int len = 0;
  int exp10 = 0;
  bool negative = false;
};

// Splits the output of to_chars(scientific) ("-1.2345e+05") into its parts.
void split_scientific(const char* first, const char* last, Digits& d) {
  const char* p = first;
  d.negative = *p == '-';
  if (d.negative) ++p;
  d.len = 0;
  for (; p < last && *p != 'e'; ++p) {
    if (*p != '.') d.buf[d.len++] = *p;
  }
  ++p;  // 'e'
  bool neg_exp = *p == '-';
  ++p;
  int e = 0;
  for (; p < last; ++p) e = e * 10 + (*p - '0');
  d.exp10 = neg_exp ? -e : e;
}

// Python's repr(float): the shortest digits that read back as the same double, placed
// positionally, or in exponent form when the point would fall four or more places before the first
// digit or more than 16 after it.
void append_repr_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    if (std::isnan(d)) {
      out += "nan";
    } else {
      out += d < 0 ? "-inf" : "inf";
    }
    return;
  }
  // Holds the longest shortest-form scientific text of a double: sign, 17 digits, point and a
  // three-digit exponent.
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  Digits dg;
  split_scientific(sci, res.ptr, dg);
  // For 123.45 the text is "1.2345e+02": exp10 is 2 and decpt 3, so the middle branch writes "123"
  // then ".45".
  int decpt = dg.exp10 + 1;  // position of the point after the first digits
  if (decpt <= -4 || decpt > 16) {
    // In exponent form to_chars' own text already matches Python's, e.g. "1e+17" and "1e-05", with
    // at least two exponent digits.
    out.append(sci, res.ptr);
    return;
  }
  char buf[40];
  char* p = buf;
  if (dg.negative) *p++ = '-';
  // A point before all digits: 0.00123 gives digits "123" with decpt -2, written "0." + "00" +
  // "123".
  if (decpt <= 0) {
    *p++ = '0';
    *p++ = '.';
    for (int k = 0; k < -decpt; ++k) *p++ = '0';
    std::memcpy(p, dg.buf, static_cast<std::size_t>(dg.len));
    p += dg.len;
  } else if (decpt < dg.len) {
    std::memcpy(p, dg.buf, static_cast<std::size_t>(decpt));
    p += decpt;
    *p++ = '.';
    std::memcpy(p, dg.buf + decpt, static_cast<std::size_t>(dg.len - decpt));
    p += dg.len - decpt;
  } else {
    std::memcpy(p, dg.buf, static_cast<std::size_t>(dg.len));
    p += dg.len;
    for (int k = dg.len; k < decpt; ++k) *p++ = '0';
    *p++ = '.';
    *p++ = '0';
  }
  out.append(buf, p);
}

// Recursive repr of a Value with no depth limit. Strings use the non-ascii mode; a one-item tuple
// gets a trailing comma, as in "(1,)", while an empty one is "()"; dict items appear in the order
// the Dict iterates them.
void append_repr_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None:
      out += "None";
      return;
    case Value::Kind::Bool:
      out += v.as_bool() ? "True" : "False";
      return;
    case Value::Kind::Int: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, res.ptr);
      return;
    }
    case Value::Kind::Float:
      append_repr_double(out, v.as_double());
      return;
    case Value::Kind::Str:
      append_repr_str(out, v.as_str(), false);
      return;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_repr_value(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::Tuple: {
      const auto& items = v.as_tuple().items;
      out += '(';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        append_repr_value(out, items[i]);
      }
      if (items.size() == 1) out += ',';
      out += ')';
      return;
    }
    case Value::Kind::Dict: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.as_dict()) {
        if (!first) out += ", ";
        first = false;
        append_repr_value(out, key);
        out += ": ";
        append_repr_value(out, value);
      }
      out += '}';
      return;
    }
  }
}

// The text of a number for float()/int(): blanks stripped, Unicode digits
// turned into ASCII. Returns false when a character can never be part of
// a number. Unicode blanks inside become ' ' (and then fail the grammar).
class NumberText {
 public:
  bool load(std::string_view text) {
    std::size_t b = 0, e = text.size();
    // Leading blanks.
    while (b < e) {
      auto c = static_cast<unsigned char>(text[b]);
      if (c < 0x80) {
        if (!is_ascii_space(c)) break;
        ++b;
        continue;
      }
      std::size_t i = b;
      std::uint32_t cp = decode_utf8(text, i);
      if (cp == kBadUtf8 || !is_number_space(cp)) break;
      b = i;
    }
    // Trailing blanks.
    while (e > b) {
      auto c = static_cast<unsigned char>(text[e - 1]);
      if (c < 0x80) {
        if (!is_ascii_space(c)) break;
        --e;
        continue;
      }
      // Steps back over at most three continuation bytes to the lead byte of the last character,
      // then decodes it.
      std::size_t s = e - 1;
      while (s > b && e - s < 4 && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
      std::size_t i = s;
      std::uint32_t cp = decode_utf8(text, i);
      // i != e rejects a sequence that does not end exactly at e, such as stray continuation bytes
      // after a complete character.
      if (cp == kBadUtf8 || i != e || !is_number_space(cp)) break;
      e = s;
    }
    std::string_view core = text.substr(b, e - b);
    bool ascii = true;
    for (char c : core) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
    }
    // Pure ASCII needs no mapping, so the view into the caller's text is used without a copy.
    if (ascii) {
      text_ = core;
      return true;
    }
    // Maps each Unicode decimal digit to its ASCII digit and each Unicode blank to ' '; any other
    // non-ASCII character or malformed byte makes the whole text unusable as a number. "١٢"
    // (U+0661 U+0662) becomes "12".
    owned_.clear();
    for (std::size_t i = 0; i < core.size();) {
      std::uint32_t cp = decode_utf8(core, i);
      if (cp < 0x80) {
        owned_ += static_cast<char>(cp);
        continue;
      }
      int dv = cp == kBadUtf8 ? -1 : digit_value(cp);
      if (dv >= 0) {
        owned_ += static_cast<char>('0' + dv);
      } else if (cp != kBadUtf8 && is_number_space(cp)) {
        // Neither number grammar accepts a space, so an inner Unicode blank still makes the parse
        // fail later.
        owned_ += ' ';
      } else {
        return false;
      }
    }
    text_ = owned_;
    return true;
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  std::string owned_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads digits with single underscores between digits from s[i]; appends the
// digits to out (when given). Returns the number of digits, 0 on a bad run.
std::size_t scan_digits(std::string_view s, std::size_t& i, char* out, std::size_t& out_len) {
  std::size_t n = 0;
  while (i < s.size()) {
    char c = s[i];
    if (is_digit(c)) {
      if (out) out[out_len++] = c;
      ++n;
      ++i;
    } else if (c == '_' && n > 0 && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return n;
}

// `lower` must be lowercase ASCII; only ASCII letters of s are folded before the compare.
bool equals_nocase(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Python's float() grammar on text already stripped and mapped by NumberText: an optional sign,
// then either inf, infinity or nan in any case, or digits with an optional point, fraction and
// exponent, underscores allowed between digits.
std::optional<double> parse_ascii_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  std::string_view word = s.substr(i);
  // A first character that is neither digit nor point must start one of the words, so "e5", "+-1"
  // and "" after a sign all give nullopt.
  if (!word.empty() && !is_digit(word[0]) && word[0] != '.') {
    if (equals_nocase(word, "inf") || equals_nocase(word, "infinity")) {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
    if (equals_nocase(word, "nan")) {
      double nan = std::numeric_limits<double>::quiet_NaN();
      // A minus sign on nan returns a NaN with its sign bit set.
      return negative ? -nan : nan;
    }
    return std::nullopt;
  }
  // Copy without underscores: sign, mantissa, exponent.
  char small[256];
  // The copy drops underscores and the '+' sign, so it never exceeds s.size() bytes; up to 255
  // bytes stay on the stack, longer text uses a heap buffer.
  std::string big;
  char* buf = small;
  if (s.size() + 1 > sizeof small) {
    big.resize(s.size() + 1);
    buf = big.data();
  }
  std::size_t len = 0;
  if (negative) buf[len++] = '-';
  // int_start and int_end bracket the integer digits in buf, for the out-of-range case below.
  std::size_t int_start = len;
  std::size_t int_digits = scan_digits(s, i, buf, len);
  std::size_t int_end = len;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    buf[len++] = '.';
    ++i;
    // An underscore right after the point is not between digits, so "1._5" fails.
    if (i < s.size() && s[i] == '_') return std::nullopt;
    frac_digits = scan_digits(s, i, buf, len);
  }
  // At least one digit is required on either side of the point: ".5" and "5." parse, "." does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exp_value = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    buf[len++] = 'e';
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      buf[len++] = s[i];
      ++i;
    }
    std::size_t exp_start = len;
    if (scan_digits(s, i, buf, len) == 0) return std::nullopt;
    // The exponent value is only needed for the out-of-range case; accumulation stops once it
    // reaches one billion, so a very long exponent cannot overflow long long yet still decides the
    // sign of the test.
    for (std::size_t k = exp_start; k < len && exp_value < 1'000'000'000; ++k) {
      exp_value = exp_value * 10 + (buf[k] - '0');
    }
    if (exp_negative) exp_value = -exp_value;
  }
  // Any text left over, as in "1.5x" or "1e5e", fails the grammar.
  if (i != s.size()) return std::nullopt;
  double value = 0;
  // from_chars accepts the leading '-' copied into buf but not '+', which is why the plus sign is
  // not copied.
  auto res = std::from_chars(buf, buf + len, value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the double range: overflow gives an infinity, underflow a zero,
    // both of the number's sign. Find the magnitude of the first non-zero digit.
    long long magnitude = 0;
    bool found = false;
    for (std::size_t k = int_start; k < int_end; ++k) {
      if (buf[k] != '0') {
        magnitude = static_cast<long long>(int_end - k);
        found = true;
        break;
      }
    }
    if (!found) {
      std::size_t frac_start = int_end + 1;
      for (std::size_t k = 0; k < frac_digits; ++k) {
        if (buf[frac_start + k] != '0') {
          magnitude = -static_cast<long long>(k);
          break;
        }
      }
    }
    bool overflow = magnitude + exp_value > 0;
    double r = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -r : r;
  }
  // Any other failure, or digits from_chars did not consume, rejects the text.
  if (res.ec != std::errc() || res.ptr != buf + len) return std::nullopt;
  return value;
}

}  // namespace

std::string py_repr(double d) {
  std::string out;
  append_repr_double(out, d);
  return out;
}

// Appends to an existing string, without the temporary py_repr builds.
void append_py_repr(std::string& out, double d) { append_repr_double(out, d); }

std::string py_repr(const Value& v) {
  std::string out;
  append_repr_value(out, v);
  return out;
}

// A str is returned as its raw text without quotes; for the other kinds shown, str() and repr()
// agree, floats included.
std::string py_str(const Value& v) {
  if (v.is_str()) return v.as_str();
  return py_repr(v);
}

std::string py_repr_str(std::string_view s) {
  std::string out;
  append_repr_str(out, s, false);
  return out;
}

// nullopt for any text Python's float() rejects; "  1_0.5\n" gives 10.5 and " ٣.٥ " gives 3.5.
std::optional<double> parse_py_float(std::string_view text) {
  NumberText nt;
  if (!nt.load(text)) return std::nullopt;
  return parse_ascii_float(nt.text());
}

// Decimal only, as int(text) with no base: no prefixes, leading zeros allowed ("007" is 7),
// underscores between digits, surrounding blanks stripped. Values outside int64 give nullopt.
std::optional<std::int64_t> parse_py_int(std::string_view text) {
  NumberText nt;
  if (!nt.load(text)) return std::nullopt;
  std::string_view s = nt.text();
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t acc = 0;
  std::size_t digits = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  while (i < s.size()) {
    char c = s[i];
    if (is_digit(c)) {
      int dv = c - '0';
      // The check keeps acc * 10 - dv at or above INT64_MIN. With acc = -922337203685477580, dv 8
      // gives (kMin + 8) / 10 equal to acc, so it passes and reaches INT64_MIN exactly; dv 9 gives
      // -922337203685477579 (division truncates toward zero), acc is below it, so the text
      // overflows.
      if (acc < (kMin + dv) / 10) return std::nullopt;
      acc = acc * 10 - dv;
      ++digits;
      ++i;
    } else if (c == '_' && digits > 0 && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      return std::nullopt;
    }
  }
  // An empty text or a bare sign has no digits.
  if (digits == 0) return std::nullopt;
  if (negative) return acc;
  // "9223372036854775808" reaches INT64_MIN, but its positive value does not fit.
  if (acc == kMin) return std::nullopt;
  return -acc;
}

namespace {

// ---------------------------------------------------------------- round()

std::string exact_decimal(double ax, std::size_t& point) {
  // ax = m * 2^e exactly; the decimal expansion ends after -e fraction digits.
  int k;
  // frexp gives ax = f * 2^k with f in [0.5, 1), so m = f * 2^53 is an integer and ax = m * 2^(k -
  // 53). Each binary fraction digit needs one decimal digit, minus m's trailing zero bits. For
  // 0.375: f = 0.75, k = -1, m = 3 * 2^51, so 53 + 1 - 51 = 3 digits, giving "0.375".
  // Precondition: ax is finite and not negative.
  double f = std::frexp(ax, &k);
  auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
  int frac_digits = 53 - k - (m ? std::countr_zero(m) : 0);
  if (frac_digits < 0) frac_digits = 0;
  // 330 leaves room for the 309 integer digits of the largest double plus the point.
  std::string buf(static_cast<std::size_t>(frac_digits) + 330, '\0');
  auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), ax, std::chars_format::fixed, frac_digits);
  buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
  // point becomes the number of integer digits and the point is removed: 12.5 returns "125" with
  // point 2.
  point = buf.find('.');
  if (point == std::string::npos) {
    point = buf.size();
  } else {
    buf.erase(point, 1);
  }
  return buf;
}

}  // namespace

// Python's round(x, ndigits): rounds the exact binary value of x, an exact half going to the even
// digit, and converts the kept digits back with a single rounding.
double py_round(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  // Beyond these, x is already exact to ndigits, or rounds to a zero.
  constexpr int kMaxDigits = static_cast<int>((53 + 1021) * 0.30103);
  constexpr int kMinDigits = -static_cast<int>((1024 + 1) * 0.30103);
  if (ndigits > kMaxDigits) return x;
  if (ndigits < kMinDigits) return 0.0 * x;
  bool negative = std::signbit(x);
  std::size_t point;
  std::string digits = exact_decimal(std::fabs(x), point);
  // cut counts kept digits from the first integer digit. For 2.675, whose exact value is
  // 2.67499999..., ndigits 2 gives point 1 and cut 3: kept "267", next digit '4', so 2.67.
  long long cut = static_cast<long long>(point) + ndigits;  // digits kept
  // When the cut lies at or past the last exact digit nothing is dropped, so x is already the
  // answer.
  if (cut >= static_cast<long long>(digits.size())) return x;
  std::string kept;
  bool up = false;
  // A negative cut keeps no digit and never rounds up, so the result is zero: round(5.0, -2) has
  // point 1 and cut -1.
  if (cut >= 0) {
    kept = digits.substr(0, static_cast<std::size_t>(cut));
    char next = digits[static_cast<std::size_t>(cut)];
    if (next > '5') {
      up = true;
    } else if (next == '5') {
      // A 5 followed by any non-zero digit is above the half and rounds up; an exact 5 rounds up
      // only after an odd digit. round(150.0, -2) keeps "1", sees '5' with nothing beyond, and
      // rounds up to "2"; round(50.0, -2) keeps nothing, treats that as even and gives 0.
      bool beyond =
          digits.find_first_not_of('0', static_cast<std::size_t>(cut) + 1) != std::string::npos;
      int last = kept.empty() ? 0 : kept.back() - '0';
      up = beyond || last % 2 == 1;  // a tie goes to the even neighbour
    }
  }
  if (up) {
    // Carry: trailing nines become zeros and the next digit goes up; all nines, or an empty kept,
    // gain a leading 1, so "99" becomes "100" and round(70.0, -2) gives "1".
    long long i = static_cast<long long>(kept.size()) - 1;
    for (; i >= 0 && kept[static_cast<std::size_t>(i)] == '9'; --i) {
      kept[static_cast<std::size_t>(i)] = '0';
    }
    if (i < 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[static_cast<std::size_t>(i)];
    }
  }
  // All kept digits zero means the result is a zero of x's sign.
  if (kept.find_first_not_of('0') == std::string::npos) return negative ? -0.0 : 0.0;
  // kept holds the digits from the first integer position to the cut, so its value times
  // 10^-ndigits is the result: "267e-2" for the example above, read back with one rounding.
  std::string text = kept + "e" + std::to_string(-ndigits);
  double value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only rounding up past the largest double overflows, as round(1.7976931348623157e308, -308)
  // gives "2e308".
  if (res.ec == std::errc::result_out_of_range) {
    throw OverflowError("rounded value too large to represent");
  }
  return negative ? -value : value;
}

// round(x) to an int, an exact half going to the even neighbour.
std::int64_t py_round_to_int(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
  double r = std::round(x);
  // std::round takes halves away from zero; on an exact half 2 * round(x / 2) is the even
  // neighbour instead. 2.5 gives 2 * round(1.25) = 2, 3.5 gives 4, -2.5 gives -2.
  if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
  // The bounds are 2^63 and -2^63: 2^63 does not fit in int64, -2^63 does.
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) {
    throw OverflowError("Python int too large to convert to C long");
  }
  return static_cast<std::int64_t>(r);
}

namespace {

// ---------------------------------------------------------------- format()

struct FormatSpec {
  // The fill character as UTF-8 text, as one code point may need several bytes.
  std::string fill = " ";
  // Always set by parse_spec, to the type's default when the spec gives none.
  char align = 0;
  char sign = 0;
  bool no_neg_0 = false;
  bool alternate = false;
  // -1 means no width given; likewise precision.
  long long width = -1;
  char grouping = 0;  // ',' or '_'
  // Digits per group: 3, or 4 for '_' with b, o, x or X.
  int group_size = 3;
  long long precision = -1;
  // The type code point; 0 means no type letter, float's default.
  std::uint32_t type = 0;
};

// Printable ASCII other than space shows as itself; any other code point as "\x" with unpadded hex
// digits, e.g. U+20AC as "\x20ac".
std::string type_char_text(std::uint32_t type) {
  if (type > 32 && type < 128) return std::string(1, static_cast<char>(type));
  std::string s = "\\x";
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, type, 16);
  s.append(buf, res.ptr);
  return s;
}

[[noreturn]] void unknown_code(std::uint32_t type, std::string_view type_name) {
  throw ValueError("Unknown format code '" + type_char_text(type) + "' for object of type '" +
                   std::string(type_name) + "'");
}

bool is_align(std::uint32_t c) { return c == '<' || c == '>' || c == '=' || c == '^'; }

// Reads a run of decimal digits; returns how many, -1 on overflow.
int read_integer(const std::vector<std::uint32_t>& cps, std::size_t& pos, long long& value) {
  int n = 0;
  value = 0;
  while (pos < cps.size()) {
    int dv = digit_value(cps[pos]);
    if (dv < 0) break;
    if (value > (std::numeric_limits<long long>::max() - dv) / 10) {
      throw ValueError("Too many decimal digits in format string");
    }
    value = value * 10 + dv;
    ++pos;
    ++n;
  }
  return n;
}

// Parses [[fill]align][sign][z][#][0][width][grouping][.precision][type] from the decoded code
// points, in Python's order and with Python's errors. Malformed bytes become U+FFFD, so a fill or
// type still takes exactly one code point.
FormatSpec parse_spec(std::string_view spec, std::uint32_t default_type, char default_align,
                      std::string_view type_name) {
  std::vector<std::uint32_t> cps;
  for (std::size_t i = 0; i < spec.size();) {
    std::uint32_t cp = decode_utf8(spec, i);
    cps.push_back(cp == kBadUtf8 ? 0xFFFD : cp);
  }
  FormatSpec f;
  f.align = default_align;
  f.type = default_type;
  std::size_t pos = 0, end = cps.size();
  bool fill_given = false, align_given = false;
  // A fill counts only when an alignment follows it: "*^10" is fill '*', centre, width 10, and
  // "<<" is fill '<' with left alignment.
  if (end - pos >= 2 && is_align(cps[pos + 1])) {
    f.fill.clear();
    append_utf8(f.fill, cps[pos]);
    f.align = static_cast<char>(cps[pos + 1]);
    fill_given = align_given = true;
    pos += 2;
  } else if (end - pos >= 1 && is_align(cps[pos])) {
    f.align = static_cast<char>(cps[pos]);
    align_given = true;
    ++pos;
  }
  if (pos < end && (cps[pos] == '+' || cps[pos] == '-' || cps[pos] == ' ')) {
    f.sign = static_cast<char>(cps[pos]);
    ++pos;
  }
  if (pos < end && cps[pos] == 'z') {
    f.no_neg_0 = true;
    ++pos;
  }
  if (pos < end && cps[pos] == '#') {
    f.alternate = true;
    ++pos;
  }
  // The '0' flag applies only without an explicit fill: it fills with zeros and, for numbers
  // (default '>') with no alignment given, pads between sign and digits. It is read before the
  // width, so "010" is the flag and width 10; for str the zeros go on the right.
  if (!fill_given && pos < end && cps[pos] == '0') {
    f.fill = "0";
    if (!align_given && default_align == '>') f.align = '=';
    ++pos;
  }
  long long number;
  if (read_integer(cps, pos, number) > 0) f.width = number;
  if (pos < end && cps[pos] == ',') {
    f.grouping = ',';
    ++pos;
  }
  if (pos < end && cps[pos] == '_') {
    // ",_" is caught here and "_," just below, both with Python's message.
    if (f.grouping) throw ValueError("Cannot specify both ',' and '_'.");
    f.grouping = '_';
    ++pos;
  }
  if (pos < end && cps[pos] == ',' && f.grouping == '_') {
    throw ValueError("Cannot specify both ',' and '_'.");
  }
  if (pos < end && cps[pos] == '.') {
    ++pos;
    // A point must be followed by at least one digit.
    if (read_integer(cps, pos, number) == 0) throw ValueError("Format specifier missing precision");
    f.precision = number;
  }
  // More than one code point left over is not a valid spec; exactly one becomes the type, none
  // keeps default_type.
  if (end - pos > 1) {
    throw ValueError("Invalid format specifier '" + std::string(spec) + "' for object of type '" +
                     std::string(type_name) + "'");
  }
  if (end - pos == 1) f.type = cps[pos];
  // Grouping is allowed only with these types (0 meaning none given); '_' with b, o, x or X groups
  // by four, while ',' with them and any other type raise.
  if (f.grouping) {
    switch (f.type) {
      case 'd':
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'G':
      case '%':
      case 'F':
      case 0:
        break;
      case 'b':
      case 'o':
      case 'x':
      case 'X':
        if (f.grouping == '_') {
          f.group_size = 4;
          break;
        }
        [[fallthrough]];
      default:
        throw ValueError(std::string("Cannot specify '") + f.grouping + "' with '" +
                         type_char_text(f.type) + "'.");
    }
  }
  return f;
}

// piece may be a multi-byte fill; n of zero or less appends nothing.
void append_repeated(std::string& out, const std::string& piece, long long n) {
  for (long long k = 0; k < n; ++k) out += piece;
}

// Lays out a number: padding, sign, prefix, grouped integer digits (zero
// filled when the fill is '0' with '=' alignment) and the rest (point,
// fraction, exponent, '%').
std::string layout_number(char sign_char, std::string_view prefix, std::string_view digits,
                          std::string_view rest, const FormatSpec& f) {
  // '+' shows a plus for non-negative values, ' ' a space, and the default only the minus.
  char sign = 0;
  if (f.sign == '+') {
    sign = sign_char == '-' ? '-' : '+';
  } else if (f.sign == ' ') {
    sign = sign_char == '-' ? '-' : ' ';
  } else if (sign_char == '-') {
    sign = '-';
  }
  long long n_rest = static_cast<long long>(count_code_points(rest));
  long long n_fixed = (sign ? 1 : 0) + static_cast<long long>(prefix.size()) + n_rest;
  long long min_width = f.fill == "0" && f.align == '=' ? f.width - n_fixed : 0;

  // Grouping from the right, as Python inserts thousands separators.
  std::string grouped;  // built reversed
  long long remaining = static_cast<long long>(digits.size());
  if (remaining > 0) {
    std::size_t pos = digits.size();
    bool use_sep = false, broken = false;
    // Takes up to l digits from the right end of digits, padding with '0' when the digits run out
    // before l, preceded by a separator after the first group.
    auto fill_group = [&](long long l) {
      long long zeros = std::max(0LL, l - remaining);
      long long chars = std::max(0LL, std::min(remaining, l));
      if (use_sep) grouped += f.grouping;
      for (long long k = 0; k < chars; ++k) grouped += digits[--pos];
      grouped.append(static_cast<std::size_t>(zeros), '0');
      remaining -= chars;
    };
    // Each group takes up to group_size positions while digits remain or min_width still demands
    // more; a separator counts toward min_width. "1234" with ',' builds "432" then ",1", reversed
    // to "1,234". With spec "08," min_width 8 builds "432", ",100", ",0", reversed to "0,001,234",
    // as Python writes it.
    if (f.grouping) {
      for (;;) {
        long long l = std::min<long long>(f.group_size, std::max({remaining, min_width, 1LL}));
        fill_group(l);
        use_sep = true;
        min_width -= l;
        if (remaining <= 0 && min_width <= 0) {
          broken = true;
          break;
        }
        min_width -= 1;
      }
    }
    // Without grouping one group of max(digits, min_width) is written: format(-5, "05") gives
    // min_width 4, so "0005" after the sign.
    if (!broken) fill_group(std::max({remaining, min_width, 1LL}));
    std::reverse(grouped.begin(), grouped.end());
  }
  // Separators and digits are ASCII, so the size of grouped is its width; rest was counted in code
  // points.
  long long padding = f.width - (n_fixed + static_cast<long long>(grouped.size()));
  long long left = 0, middle = 0, right = 0;
  if (padding > 0) {
    // '>' and any other alignment pad on the left; '^' puts the odd extra padding on the right;
    // '=' pads between prefix and digits.
    switch (f.align) {
      case '<':
        right = padding;
        break;
      case '^':
        left = padding / 2;
        right = padding - left;
        break;
      case '=':
        middle = padding;
        break;
      default:
        left = padding;
        break;
    }
  }
  std::string out;
  append_repeated(out, f.fill, left);
  if (sign) out += sign;
  out += prefix;
  append_repeated(out, f.fill, middle);
  out += grouped;
  out += rest;
  append_repeated(out, f.fill, right);
  return out;
}

// format() of a str: default type 's' and left alignment; sign, 'z', '#' and '=' raise Python's
// errors. Precision keeps at most that many code points; width is counted in code points.
std::string format_str(std::string_view s, std::string_view spec) {
  FormatSpec f = parse_spec(spec, 's', '<', "str");
  if (f.type != 's') unknown_code(f.type, "str");
  if (f.sign == ' ') throw ValueError("Space not allowed in string format specifier");
  if (f.sign) throw ValueError("Sign not allowed in string format specifier");
  if (f.no_neg_0) {
    throw ValueError("Negative zero coercion (z) not allowed in string format specifier");
  }
  if (f.alternate) throw ValueError("Alternate form (#) not allowed in string format specifier");
  if (f.align == '=') throw ValueError("'=' alignment not allowed in string format specifier");
  std::string_view text = s;
  std::size_t len = count_code_points(s);
  if (f.precision >= 0 && static_cast<long long>(len) > f.precision) {
    std::size_t i = 0;
    for (long long n = 0; n < f.precision; ++n) decode_utf8(s, i);
    text = s.substr(0, i);
    len = static_cast<std::size_t>(f.precision);
  }
  long long padding = f.width - static_cast<long long>(len);
  long long left = 0, right = 0;
  if (padding > 0) {
    if (f.align == '>') {
      left = padding;
    } else if (f.align == '^') {
      left = padding / 2;
      right = padding - left;
    } else {
      right = padding;
    }
  }
  std::string out;
  append_repeated(out, f.fill, left);
  out += text;
  append_repeated(out, f.fill, right);
  return out;
}

// Decimal digits of a finite double and the position of the point
// (value = 0.d1d2... * 10^decpt), as the shortest repr ('r'), to a number of
// significant digits ('e', 'g') or of fraction digits ('f') gives them.
// Trailing zeros are dropped; zero is "0" with decpt 1.
void float_digits(double ax, char mode, long long precision, std::string& digits,
                  long long& decpt) {
  digits.clear();
  if (mode == 'f') {
    // 330 leaves room for the integer digits of the largest double.
    std::string buf(static_cast<std::size_t>(precision) + 330, '\0');
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), ax, std::chars_format::fixed,
                             static_cast<int>(precision));
    std::string_view text(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    std::size_t point = text.find('.');
    if (point == std::string_view::npos) point = text.size();
    decpt = static_cast<long long>(point);
    for (char c : text) {
      if (c == '.') continue;
      if (digits.empty() && c == '0') {
        --decpt;
        continue;
      }
      digits += c;
    }
  } else {
    std::string buf(static_cast<std::size_t>(std::max(precision, 0LL)) + 40, '\0');
    std::to_chars_result res;
    if (mode == 'r') {
      res = std::to_chars(buf.data(), buf.data() + buf.size(), ax, std::chars_format::scientific);
    } else {
      res = std::to_chars(buf.data(), buf.data() + buf.size(), ax, std::chars_format::scientific,
                          static_cast<int>(precision - 1));
    }
    const char* p = buf.data();
    for (; p < res.ptr && *p != 'e'; ++p) {
      if (*p != '.') digits += *p;
    }
    // The exponent text after 'e' includes its sign, which strtol reads.
    decpt = std::strtol(p + 1, nullptr, 10) + 1;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // An all-zero result, such as 0.0 in 'f' mode, becomes digit "0" with decpt 1.
  if (digits.empty()) {
    digits = "0";
    decpt = 1;
  }
}

// Python's layout of float digits for the codes 'e', 'f', 'g' and 'r'.
std::string layout_float(const std::string& digits, long long decpt, char code, long long precision,
                         bool add_dot_0, bool alternate, char exp_char) {
  auto digits_len = static_cast<long long>(digits.size());
  long long vdigits_end = digits_len;
  bool use_exp = false;
  switch (code) {
    case 'e':
      use_exp = true;
      vdigits_end = precision;
      break;
    case 'f':
      vdigits_end = decpt + precision;
      break;
    case 'g':
      // With add_dot_0 the limit is one lower, so a value that would need its ".0" at the last
      // significant place switches to exponent form.
      if (decpt <= -4 || decpt > (add_dot_0 ? precision - 1 : precision)) use_exp = true;
      if (alternate) vdigits_end = precision;
      break;
    default:
      if (decpt <= -4 || decpt > 16) use_exp = true;
      break;
  }
  long long exp = 0;
  if (use_exp) {
    exp = decpt - 1;
    decpt = 1;
  }
  // For decpt <= 0 the output starts with "0" and -decpt zeros after the point.
  long long vdigits_start = decpt <= 0 ? decpt - 1 : 0;
  // add_dot_0 keeps one digit after the point, as in "1.0".
  if (!use_exp && add_dot_0) {
    vdigits_end = std::max(vdigits_end, decpt + 1);
  } else {
    vdigits_end = std::max(vdigits_end, decpt);
  }
  std::string out;
  // 0.012 at 'f' precision 3 (digits "12", decpt -1, vdigits_end 2, vdigits_start -2) writes "0",
  // ".", one zero, then "12", giving "0.012".
  if (decpt <= 0) {
    out.append(static_cast<std::size_t>(decpt - vdigits_start), '0');
    out += '.';
    out.append(static_cast<std::size_t>(-decpt), '0');
  } else {
    out.append(static_cast<std::size_t>(-vdigits_start), '0');
  }
  if (0 < decpt && decpt <= digits_len) {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<std::size_t>(decpt), std::string::npos);
  } else {
    out += digits;
  }
  // Digits that end before the point are followed by zeros, the point and any shown fraction
  // zeros: repr of 1e5 (digit "1", decpt 6, vdigits_end 7) gives "100000.0".
  if (digits_len < decpt) {
    out.append(static_cast<std::size_t>(decpt - digits_len), '0');
    out += '.';
    out.append(static_cast<std::size_t>(vdigits_end - decpt), '0');
  } else {
    out.append(static_cast<std::size_t>(vdigits_end - digits_len), '0');
  }
  // A trailing point is dropped unless '#' asked for it: format(3.0, ".0f") is "3", with "#.0f" it
  // is "3.".
  if (out.back() == '.' && !alternate) out.pop_back();
  if (use_exp) {
    out += exp_char;
    out += exp < 0 ? '-' : '+';
    long long a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in "1e+05".
    if (a < 10) out += '0';
    out += std::to_string(a);
  }
  return out;
}

// format() of a float. No type acts like repr, with ".0" kept and a given precision switching to
// 'g'; 'n' acts as 'g'; '%' multiplies by 100, uses 'f' and appends '%'. The upper-case codes only
// change the exponent letter and the nan and inf words. Precision defaults to 6.
std::string format_double(double x, const FormatSpec& spec_in, std::string_view type_name) {
  FormatSpec f = spec_in;
  std::uint32_t type = f.type;
  switch (type) {
    case 0:
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'n':
    case '%':
      break;
    default:
      unknown_code(type, type_name);
  }
  bool upper = type == 'E' || type == 'F' || type == 'G';
  char code;
  long long precision = f.precision;
  bool add_dot_0 = false;
  bool add_pct = false;
  long long default_precision = 6;
  if (type == 0) {
    add_dot_0 = true;
    code = 'r';
    default_precision = 0;
  } else if (type == 'n' || type == 'g' || type == 'G') {
    code = 'g';
  } else if (type == '%') {
    code = 'f';
    x *= 100;
    add_pct = true;
  } else {
    code = static_cast<char>(type == 'E' ? 'e' : type == 'F' ? 'f' : type);
  }
  if (precision < 0) {
    precision = default_precision;
  } else if (code == 'r') {
    code = 'g';
  }
  // Bounds precision before it is cast to int and used to size buffers.
  if (precision > std::numeric_limits<int>::max() - 400) throw ValueError("precision too big");
  std::string body;
  // The sign of -0.0 is kept, as Python writes "-0.0"; a NaN never shows a minus.
  bool negative = std::signbit(x) && !std::isnan(x);
  if (std::isnan(x)) {
    body = upper ? "NAN" : "nan";
  } else if (std::isinf(x)) {
    body = upper ? "INF" : "inf";
  } else {
    double ax = std::fabs(x);
    // 'e' precision counts digits after the point; float_digits wants significant digits, one
    // more.
    if (code == 'e') ++precision;
    // 'g' with precision 0 is treated as precision 1.
    if (code == 'g' && precision == 0) precision = 1;
    std::string digits;
    long long decpt;
    float_digits(ax, code == 'e' || code == 'g' ? 'e' : code, precision, digits, decpt);
    // With 'z' a value whose shown digits are all zero loses its minus: format(-0.0001, "z.2f") is
    // "0.00".
    if (f.no_neg_0 && digits == "0") negative = false;
    body = layout_float(digits, decpt, code, precision, add_dot_0, f.alternate, upper ? 'E' : 'e');
  }
  if (add_pct) body += '%';
  // The leading run of digits is the integer part, which layout_number groups and zero-pads; the
  // point, fraction, exponent and '%', or all of "nan" or "inf", go after it as rest.
  std::size_t n_digits = 0;
  while (n_digits < body.size() && is_digit(body[n_digits])) ++n_digits;
  return layout_number(negative ? '-' : 0, "", std::string_view(body).substr(0, n_digits),
                       std::string_view(body).substr(n_digits), f);
}

// format() of an int or bool: default type 'd' with right alignment. Float codes convert the value
// to double first; 'n' acts as 'd'. Precision and 'z' raise; 'c' writes the character for the
// value, which must lie in 0..0x10FFFF.
std::string format_integer(std::int64_t i, std::string_view spec, std::string_view type_name) {
  FormatSpec f = parse_spec(spec, 'd', '>', type_name);
  switch (f.type) {
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case '%':
      return format_double(static_cast<double>(i), f, type_name);
    case 'b':
    case 'c':
    case 'd':
    case 'o':
    case 'x':
    case 'X':
    case 'n':
      break;
    default:
      unknown_code(f.type, type_name);
  }
  if (f.precision >= 0) throw ValueError("Precision not allowed in integer format specifier");
  if (f.no_neg_0) {
    throw ValueError("Negative zero coercion (z) not allowed in integer format specifier");
  }
  if (f.type == 'c') {
    if (f.sign) throw ValueError("Sign not allowed with integer format specifier 'c'");
    if (f.alternate) {
      throw ValueError("Alternate form (#) not allowed with integer format specifier 'c'");
    }
    if (i < 0 || i > 0x10FFFF) throw OverflowError("%c arg not in range(0x110000)");
    std::string ch;
    append_utf8(ch, static_cast<std::uint32_t>(i));
    return layout_number(0, "", "", ch, f);
  }
  // Negating in unsigned arithmetic gives INT64_MIN its magnitude 2^63 without signed overflow.
  std::uint64_t magnitude =
      i < 0 ? ~static_cast<std::uint64_t>(i) + 1 : static_cast<std::uint64_t>(i);
  int base = 10;
  std::string_view prefix;
  switch (f.type) {
    case 'b':
      base = 2;
      prefix = "0b";
      break;
    case 'o':
      base = 8;
      prefix = "0o";
      break;
    case 'x':
      base = 16;
      prefix = "0x";
      break;
    case 'X':
      base = 16;
      prefix = "0X";
      break;
    default:
      break;
  }
  // The base prefix appears only with '#'; it sits between the sign and any zero padding, so
  // format(255, "#010x") is "0x000000ff".
  if (!f.alternate) prefix = {};
  // Large enough for the 64 binary digits of the largest magnitude.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, base);
  if (f.type == 'X') {
    for (char* p = buf; p < res.ptr; ++p) {
      if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
    }
  }
  return layout_number(i < 0 ? '-' : 0, prefix,
                       std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), "", f);
}

}  // namespace

// Dispatches on the Value's kind. An empty spec on a str returns its text and on a bool "True" or
// "False"; a non-empty spec formats a bool as its int with type name "bool". None, lists, tuples
// and dicts take only an empty spec, giving py_str; any other spec is a TypeError.
std::string py_format(const Value& value, std::string_view spec) {
  switch (value.kind()) {
    case Value::Kind::Str:
      if (spec.empty()) return value.as_str();
      return format_str(value.as_str(), spec);
    case Value::Kind::Bool:
      if (spec.empty()) return value.as_bool() ? "True" : "False";
      return format_integer(value.as_int(), spec, "bool");
    case Value::Kind::Int:
      return format_integer(value.as_int(), spec, "int");
    case Value::Kind::Float:
      return format_double(value.as_double(), parse_spec(spec, 0, '>', "float"), "float");
    default:
      if (spec.empty()) return py_str(value);
      throw TypeError("unsupported format string passed to " + std::string(value.type_name()) +
                      ".__format__");
  }
}

// ------------------------------------------------------------ str.format()

namespace {

// args and kwargs are held by reference and must outlive rendering. numbering is fixed by the
// first field that uses an empty or all-digit name; next_index is the next automatic position.
struct FormatState {
  const std::vector<Value>& args;
  const Dict& kwargs;
  enum class Numbering { Unset, Auto, Manual } numbering = Numbering::Unset;
  std::size_t next_index = 0;
};

// The part before the first '.' or '[' names the argument: all decimal digits (any Unicode digits)
// index args, an empty name takes the next automatic index, anything else is a kwargs key. Named
// fields do not touch numbering. Mixing automatic and manual numbering, an index past the end and
// a missing key raise Python's errors before any attribute or item lookup is rejected.
const Value& lookup_field(std::string_view name, FormatState& st) {
  std::size_t first_end = name.find_first_of(".[");
  std::string_view first = name.substr(0, first_end);
  // A field name of digits (any decimal digits) indexes the positional arguments.
  long long index = -1;
  if (!first.empty()) {
    index = 0;
    for (std::size_t i = 0; i < first.size();) {
      int dv = digit_value(decode_utf8(first, i));
      if (dv < 0) {
        index = -1;
        break;
      }
      if (index > (std::numeric_limits<long long>::max() - dv) / 10) {
        throw ValueError("Too many decimal digits in format string");
      }
      index = index * 10 + dv;
    }
  }
  bool empty = first.empty();
  if (empty || index >= 0) {
    using N = FormatState::Numbering;
    if (st.numbering == N::Unset) st.numbering = empty ? N::Auto : N::Manual;
    if (st.numbering == N::Manual && empty) {
      throw ValueError(
          "cannot switch from manual field specification to automatic field numbering");
    }
    if (st.numbering == N::Auto && !empty) {
      throw ValueError(
          "cannot switch from automatic field numbering to manual field specification");
    }
    if (empty) index = static_cast<long long>(st.next_index++);
  }
  const Value* found;
  if (index >= 0) {
    if (static_cast<unsigned long long>(index) >= st.args.size()) {
      throw IndexError("Replacement index " + std::to_string(index) +
                       " out of range for positional args tuple");
    }
    found = &st.args[static_cast<std::size_t>(index)];
  } else {
    found = st.kwargs.find(Value(first));
    // The KeyError text is the repr of the name, as in 'x' with quotes.
    if (!found) throw KeyError(py_repr_str(first));
  }
  if (first_end != std::string_view::npos) {
    throw ValueError("attribute and item lookups are not supported in format fields");
  }
  return *found;
}

// depth limits nesting of fields inside specs: py_str_format passes 2, so a spec may hold fields
// but those fields' specs may not. Literal text is copied, "{{" and "}}" become single braces, and
// a lone '}' raises.
void render_format(std::string_view fmt, FormatState& st, int depth, std::string& out) {
  if (depth <= 0) throw ValueError("Max string recursion exceeded");
  std::size_t i = 0;
  const std::size_t n = fmt.size();
  while (i < n) {
    std::size_t brace = fmt.find_first_of("{}", i);
    if (brace == std::string_view::npos) {
      out.append(fmt.substr(i));
      return;
    }
    out.append(fmt.substr(i, brace - i));
    char c = fmt[brace];
    i = brace + 1;
    if (c == '}') {
      if (i >= n || fmt[i] != '}') throw ValueError("Single '}' encountered in format string");
      out += '}';
      ++i;
      continue;
    }
    if (i >= n) throw ValueError("Single '{' encountered in format string");
    if (fmt[i] == '{') {
      out += '{';
      ++i;
      continue;
    }
    // Field name: up to '}', ':' or '!'; brackets may hold those characters.
    std::size_t name_start = i;
    // The name runs to '}', ':' or '!', but text inside [...] is skipped, so "{a[:]}" keeps ':' in
    // its name. An unclosed bracket runs to the end and gives "expected '}'".
    char stop = 0;
    while (i < n) {
      char ch = fmt[i++];
      if (ch == '{') throw ValueError("unexpected '{' in field name");
      if (ch == '[') {
        while (i < n && fmt[i] != ']') ++i;
        continue;
      }
      if (ch == '}' || ch == ':' || ch == '!') {
        stop = ch;
        break;
      }
    }
    if (!stop) throw ValueError("expected '}' before end of string");
    std::string_view name = fmt.substr(name_start, i - 1 - name_start);
    std::uint32_t conversion = 0;
    std::string_view spec;
    bool spec_has_fields = false;
    bool done = stop == '}';
    if (stop == '!') {
      if (i >= n) throw ValueError("end of string while looking for conversion specifier");
      // The conversion is one code point after '!', which must be followed by '}' or ':'.
      conversion = decode_utf8(fmt, i);
      if (i < n) {
        char next = fmt[i++];
        if (next == '}') {
          done = true;
        } else if (next != ':') {
          throw ValueError("expected ':' after conversion specifier");
        }
      }
    }
    if (!done) {
      std::size_t spec_start = i;
      // The spec runs to its matching '}', counting nested '{' so that "{:{w}}" keeps "{w}" in the
      // spec and marks it for expansion.
      int count = 1;
      while (i < n) {
        char ch = fmt[i++];
        if (ch == '{') {
          spec_has_fields = true;
          ++count;
        } else if (ch == '}' && --count == 0) {
          break;
        }
      }
      if (count != 0) throw ValueError("unmatched '{' in format spec");
      spec = fmt.substr(spec_start, i - 1 - spec_start);
    }
    // The field is resolved only after its whole text is parsed, so syntax errors come before
    // lookup errors, and an outer field takes its automatic index before fields in its spec.
    const Value& arg = lookup_field(name, st);
    Value converted;
    const Value* subject = &arg;
    if (conversion == 'r') {
      converted = Value(py_repr(arg));
      subject = &converted;
    } else if (conversion == 's') {
      converted = Value(py_str(arg));
      subject = &converted;
    } else if (conversion == 'a') {
      std::string text = py_repr(arg);
      std::string ascii;
      // ascii(): repr with every non-ASCII character escaped.
      if (arg.is_str()) {
        append_repr_str(ascii, arg.as_str(), true);
      } else {
        for (std::size_t k = 0; k < text.size();) {
          std::size_t start = k;
          std::uint32_t cp = decode_utf8(text, k);
          if (cp < 0x80) {
            ascii.append(text, start, k - start);
          } else if (cp <= 0xFF) {
            ascii += "\\x";
            append_hex(ascii, cp, 2);
          } else if (cp <= 0xFFFF && cp != kBadUtf8) {
            ascii += "\\u";
            append_hex(ascii, cp, 4);
          } else if (cp != kBadUtf8) {
            ascii += "\\U";
            append_hex(ascii, cp, 8);
          }
        }
      }
      converted = Value(std::move(ascii));
      subject = &converted;
    } else if (conversion != 0) {
      throw ValueError("Unknown conversion specifier " + type_char_text(conversion));
    }
    // Fields in the spec are expanded with the same state, so automatic numbering continues:
    // "{:{}}" with args 'x' and 5 formats 'x' with spec "5", giving "x    ".
    if (spec_has_fields) {
      std::string expanded;
      render_format(spec, st, depth - 1, expanded);
      out += py_format(*subject, expanded);
    } else {
      out += py_format(*subject, spec);
    }
  }
}

}  // namespace

// Python's str.format with positional args and keyword args; attribute and item lookups in field
// names raise ValueError.
std::string py_str_format(std::string_view format_string, const std::vector<Value>& args,
                          const Dict& kwargs) {
  FormatState st{args, kwargs};
  std::string out;
  render_format(format_string, st, 2, out);
  return out;
}

}  // namespace orvellan::core
