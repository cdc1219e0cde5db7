/* BPTC (BC7 and BC6H) block decoding. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

/* BC7 into 4 bytes per texel; BC6H into four floats per texel (alpha 1.0).
 * Strides in bytes. A source stride below 4 * width, or below one row of
 * blocks, means rows of blocks follow each other directly. Nothing is
 * written outside the width x height texels. */
void decompress_rgba_unorm(int width, int height, const uint8_t *src, int src_stride,
                           uint8_t *dst, int dst_stride);
/* is_signed changes how endpoints are sign-extended, unquantized and scaled, not which bits are
   read. Nothing in the block records the choice, so the caller must pass the one that matches the
   format. For tightly packed output dst_stride is width * 16. */
void decompress_rgb_float(int width, int height, const uint8_t *src, int src_stride, float *dst,
                          int dst_stride, bool is_signed);

/* A run of consecutive block bits belonging to one component of one endpoint. The decoder walks
   the runs in list order with a single advancing bit position, so the order of entries is the
   layout and a wrong length shifts everything behind it. A value may be split: F(2, G, 4, 1) and a
   later F(2, G, 0, 4) together build 5 bits, the highest read first. */
struct bptc_float_bitfield {
   /* Must be a signed type, as the decoder loops until it meets a negative value. Endpoints 0 and
      1 belong to subset 0, 2 and 3 to subset 1. */
   int8_t endpoint; /* 0-3, -1 ends the list */
   /* Uses the same numbering as n_delta_bits and the decoded texel's components. */
   uint8_t component; /* 0 red, 1 green, 2 blue */
   /* offset + n_bits must stay within n_endpoint_bits for endpoint 0, and within the component's
      n_delta_bits for the others. */
   uint8_t offset; /* first bit within the endpoint value */
   uint8_t n_bits;
   /* V(0, R, 10, 6) fills bits 15 down to 10 in that order. */
   bool reverse; /* the block's first bit goes to the field's highest bit */
};

struct bptc_float_mode {
   /* Tested before anything else; the block becomes opaque black and the rest of the row is not
      used. */
   bool reserved;
   /* When set, endpoints after the first are stored as signed offsets from endpoint 0; when clear,
      they are values in their own right. */
   bool transformed_endpoints;
   /* Also decides the subset count: zero means one subset with 2 endpoints, anything else two
      subsets with 4. Five bits reach only the first 32 entries of partition_table1. */
   int n_partition_bits;
   /* Width of endpoint 0, and of every endpoint once offsets have been added and wrapped. It also
      sets the scale used in unquantization. */
   int n_endpoint_bits;
   /* Selects the weight table, so it must be 3 or 4 here; an anchor texel stores one bit less. */
   int n_index_bits;
   /* Used only to sign-extend offsets, so it has no effect in a mode that is not transformed. */
   int n_delta_bits[3];
   struct bptc_float_bitfield bitfields[24];
};

/* BC6H's modes: endpoint fields in block order after the mode bits: F(endpoint, channel,
 * first bit, count), V the same read in reverse bit order. */
#define F(e, c, o, n) {e, c, o, n, false}
/* Needed for base endpoint bits from 10 upwards in the 12-bit and 16-bit modes. The 11-bit modes
   add a single bit there, for which both directions are the same, and use F. */
#define V(e, c, o, n) {e, c, o, n, true}
/* Only the -1 matters, since the loop stops before looking at the other members. */
#define END {-1, 0, 0, 0, false}
/* Holds a place for mode bits that have no layout, so that the rows after it keep the index
   computed from byte 0. */
#define RESERVED {true, false, 0, 0, 0, {0, 0, 0}, {END}}
/* The component numbers have such short names only for the table's sake and are undefined after
   it, so they cannot clash with names in code that includes this header. */
#define R 0
#define G 1
#define B 2

/* Indexed by the row number formed from the mode bits of byte 0. */
inline constexpr struct bptc_float_mode bptc_float_modes[18] = {
   /* 00: 10.5.5.5 */
   {false, true, 5, 10, 3, {5, 5, 5},
    {F(2, G, 4, 1), F(2, B, 4, 1), F(3, B, 4, 1), F(0, R, 0, 10), F(0, G, 0, 10), F(0, B, 0, 10),
     F(1, R, 0, 5), F(3, G, 4, 1), F(2, G, 0, 4), F(1, G, 0, 5), F(3, B, 0, 1), F(3, G, 0, 4),
     F(1, B, 0, 5), F(3, B, 1, 1), F(2, B, 0, 4), F(2, R, 0, 5), F(3, B, 2, 1), F(3, R, 0, 5),
     F(3, B, 3, 1), END}},
   /* 01: 7.6.6.6 */
   {false, true, 5, 7, 3, {6, 6, 6},
    {F(2, G, 5, 1), F(3, G, 4, 1), F(3, G, 5, 1), F(0, R, 0, 7), F(3, B, 0, 1), F(3, B, 1, 1),
     F(2, B, 4, 1), F(0, G, 0, 7), F(2, B, 5, 1), F(3, B, 2, 1), F(2, G, 4, 1), F(0, B, 0, 7),
     F(3, B, 3, 1), F(3, B, 5, 1), F(3, B, 4, 1), F(1, R, 0, 6), F(2, G, 0, 4), F(1, G, 0, 6),
     F(3, G, 0, 4), F(1, B, 0, 6), F(2, B, 0, 4), F(2, R, 0, 6), F(3, R, 0, 6), END}},
   /* 00010: 11.5.4.4 */
   {false, true, 5, 11, 3, {5, 4, 4},
    {F(0, R, 0, 10), F(0, G, 0, 10), F(0, B, 0, 10), F(1, R, 0, 5), F(0, R, 10, 1), F(2, G, 0, 4),
     F(1, G, 0, 4), F(0, G, 10, 1), F(3, B, 0, 1), F(3, G, 0, 4), F(1, B, 0, 4), F(0, B, 10, 1),
     F(3, B, 1, 1), F(2, B, 0, 4), F(2, R, 0, 5), F(3, B, 2, 1), F(3, R, 0, 5), F(3, B, 3, 1), END}},
   /* 00011: 10.10, one region, not transformed */
   {false, false, 0, 10, 4, {10, 10, 10},
    {F(0, R, 0, 10), F(0, G, 0, 10), F(0, B, 0, 10), F(1, R, 0, 10), F(1, G, 0, 10), F(1, B, 0, 10),
     END}},
   /* 00110: 11.4.5.4 */
   {false, true, 5, 11, 3, {4, 5, 4},
    {F(0, R, 0, 10), F(0, G, 0, 10), F(0, B, 0, 10), F(1, R, 0, 4), F(0, R, 10, 1), F(3, G, 4, 1),
     F(2, G, 0, 4), F(1, G, 0, 5), F(0, G, 10, 1), F(3, G, 0, 4), F(1, B, 0, 4), F(0, B, 10, 1),
     F(3, B, 1, 1), F(2, B, 0, 4), F(2, R, 0, 4), F(3, B, 0, 1), F(3, B, 2, 1), F(3, R, 0, 4),
     F(2, G, 4, 1), F(3, B, 3, 1), END}},
   /* 00111: 11.9, one region */
   {false, true, 0, 11, 4, {9, 9, 9},
    {F(0, R, 0, 10), F(0, G, 0, 10), F(0, B, 0, 10), F(1, R, 0, 9), F(0, R, 10, 1), F(1, G, 0, 9),
     F(0, G, 10, 1), F(1, B, 0, 9), F(0, B, 10, 1), END}},
   /* 01010: 11.4.4.5 */
   {false, true, 5, 11, 3, {4, 4, 5},
    {F(0, R, 0, 10), F(0, G, 0, 10), F(0, B, 0, 10), F(1, R, 0, 4), F(0, R, 10, 1), F(2, B, 4, 1),
     F(2, G, 0, 4), F(1, G, 0, 4), F(0, G, 10, 1), F(3, B, 0, 1), F(3, G, 0, 4), F(1, B, 0, 5),
     F(0, B, 10, 1), F(2, B, 0, 4), F(2, R, 0, 4), F(3, B, 1, 1), F(3, B, 2, 1), F(3, R, 0, 4),
     F(3, B, 4, 1), F(3, B, 3, 1), END}},
   /* 01011: 12.8, one region */
   {false, true, 0, 12, 4, {8, 8, 8},
    {F(0, R, 0, 10), F(0, G, 0, 10), F(0, B, 0, 10), F(1, R, 0, 8), V(0, R, 10, 2), F(1, G, 0, 8),
     V(0, G, 10, 2), F(1, B, 0, 8), V(0, B, 10, 2), END}},
   /* 01110: 9.5.5.5 */
   {false, true, 5, 9, 3, {5, 5, 5},
    {F(0, R, 0, 9), F(2, B, 4, 1), F(0, G, 0, 9), F(2, G, 4, 1), F(0, B, 0, 9), F(3, B, 4, 1),
     F(1, R, 0, 5), F(3, G, 4, 1), F(2, G, 0, 4), F(1, G, 0, 5), F(3, B, 0, 1), F(3, G, 0, 4),
     F(1, B, 0, 5), F(3, B, 1, 1), F(2, B, 0, 4), F(2, R, 0, 5), F(3, B, 2, 1), F(3, R, 0, 5),
     F(3, B, 3, 1), END}},
   /* 01111: 16.4, one region */
   {false, true, 0, 16, 4, {4, 4, 4},
    {F(0, R, 0, 10), F(0, G, 0, 10), F(0, B, 0, 10), F(1, R, 0, 4), V(0, R, 10, 6), F(1, G, 0, 4),
     V(0, G, 10, 6), F(1, B, 0, 4), V(0, B, 10, 6), END}},
   /* 10010: 8.6.5.5 */
   {false, true, 5, 8, 3, {6, 5, 5},
    {F(0, R, 0, 8), F(3, G, 4, 1), F(2, B, 4, 1), F(0, G, 0, 8), F(3, B, 2, 1), F(2, G, 4, 1),
     F(0, B, 0, 8), F(3, B, 3, 1), F(3, B, 4, 1), F(1, R, 0, 6), F(2, G, 0, 4), F(1, G, 0, 5),
     F(3, B, 0, 1), F(3, G, 0, 4), F(1, B, 0, 5), F(3, B, 1, 1), F(2, B, 0, 4), F(2, R, 0, 6),
     F(3, R, 0, 6), END}},
   RESERVED, /* 10011 */
   /* 10110: 8.5.6.5 */
   {false, true, 5, 8, 3, {5, 6, 5},
    {F(0, R, 0, 8), F(3, B, 0, 1), F(2, B, 4, 1), F(0, G, 0, 8), F(2, G, 5, 1), F(2, G, 4, 1),
     F(0, B, 0, 8), F(3, G, 5, 1), F(3, B, 4, 1), F(1, R, 0, 5), F(3, G, 4, 1), F(2, G, 0, 4),
     F(1, G, 0, 6), F(3, G, 0, 4), F(1, B, 0, 5), F(3, B, 1, 1), F(2, B, 0, 4), F(2, R, 0, 5),
     F(3, B, 2, 1), F(3, R, 0, 5), F(3, B, 3, 1), END}},
   RESERVED, /* 10111 */
   /* 11010: 8.5.5.6 */
   {false, true, 5, 8, 3, {5, 5, 6},
    {F(0, R, 0, 8), F(3, B, 1, 1), F(2, B, 4, 1), F(0, G, 0, 8), F(2, B, 5, 1), F(2, G, 4, 1),
     F(0, B, 0, 8), F(3, B, 5, 1), F(3, B, 4, 1), F(1, R, 0, 5), F(3, G, 4, 1), F(2, G, 0, 4),
     F(1, G, 0, 5), F(3, B, 0, 1), F(3, G, 0, 4), F(1, B, 0, 6), F(2, B, 0, 4), F(2, R, 0, 5),
     F(3, B, 2, 1), F(3, R, 0, 5), F(3, B, 3, 1), END}},
   RESERVED, /* 11011 */
   /* 11110: 6.6.6.6, not transformed */
   {false, false, 5, 6, 3, {6, 6, 6},
    {F(0, R, 0, 6), F(3, G, 4, 1), F(3, B, 0, 1), F(3, B, 1, 1), F(2, B, 4, 1), F(0, G, 0, 6),
     F(2, G, 5, 1), F(2, B, 5, 1), F(3, B, 2, 1), F(2, G, 4, 1), F(0, B, 0, 6), F(3, G, 5, 1),
     F(3, B, 3, 1), F(3, B, 5, 1), F(3, B, 4, 1), F(1, R, 0, 6), F(2, G, 0, 4), F(1, G, 0, 6),
     F(3, G, 0, 4), F(1, B, 0, 6), F(2, B, 0, 4), F(2, R, 0, 6), F(3, R, 0, 6), END}},
   RESERVED, /* 11111 */
};

#undef F
#undef V
#undef END
#undef RESERVED
#undef R
#undef G
#undef B

/* The standard's tables: the subset of texel k in bits 2k and 2k + 1 of a
 * partition word; anchor texels of subset 1 (two subsets) and of subsets 1
 * and 2 (three subsets). */
inline constexpr uint32_t partition_table1[64] = {
   0x50505050, 0x40404040, 0x54545454, 0x54505040, 0x50404000, 0x55545450,
   0x55545040, 0x54504000, 0x50400000, 0x55555450, 0x55544000, 0x54400000,
   0x55555440, 0x55550000, 0x55555500, 0x55000000, 0x55150100, 0x00004054,
   0x15010000, 0x00405054, 0x00004050, 0x15050100, 0x05010000, 0x40505054,
   0x00404050, 0x05010100, 0x14141414, 0x05141450, 0x01155440, 0x00555500,
   0x15014054, 0x05414150, 0x44444444, 0x55005500, 0x11441144, 0x05055050,
   0x05500550, 0x11114444, 0x41144114, 0x44111144, 0x15055054, 0x01055040,
   0x05041050, 0x05455150, 0x14414114, 0x50050550, 0x41411414, 0x00141400,
   0x00041504, 0x00105410, 0x10541000, 0x04150400, 0x50410514, 0x41051450,
   0x05415014, 0x14054150, 0x41050514, 0x41505014, 0x40011554, 0x54150140,
   0x50505500, 0x00555050, 0x15151010, 0x54540404,
};

/* Used by the BC7 modes with three subsets. Each two-bit field must be 0, 1 or 2, because it
   indexes the decoder's three endpoint pairs. Mode 0 has 4 partition bits and reaches the first 16
   entries; mode 2 has 6 and reaches all 64. */
inline constexpr uint32_t partition_table2[64] = {
   0xaa685050, 0x6a5a5040, 0x5a5a4200, 0x5450a0a8, 0xa5a50000, 0xa0a05050,
   0x5555a0a0, 0x5a5a5050, 0xaa550000, 0xaa555500, 0xaaaa5500, 0x90909090,
   0x94949494, 0xa4a4a4a4, 0xa9a59450, 0x2a0a4250, 0xa5945040, 0x0a425054,
   0xa5a5a500, 0x55a0a0a0, 0xa8a85454, 0x6a6a4040, 0xa4a45000, 0x1a1a0500,
   0x0050a4a4, 0xaaa59090, 0x14696914, 0x69691400, 0xa08585a0, 0xaa821414,
   0x50a4a450, 0x6a5a0200, 0xa9a58000, 0x5090a0a8, 0xa8a09050, 0x24242424,
   0x00aa5500, 0x24924924, 0x24499224, 0x50a50a50, 0x500aa550, 0xaaaa4444,
   0x66660000, 0xa5a0a5a0, 0x50a050a0, 0x69286928, 0x44aaaa44, 0x66666600,
   0xaa444444, 0x54a854a8, 0x95809580, 0x96969600, 0xa85454a8, 0x80959580,
   0xaa141414, 0x96960000, 0xaaaa1414, 0xa05050a0, 0xa0a5a5a0, 0x96000000,
   0x40804080, 0xa9a8a9a8, 0xaaaaaa44, 0x2a4a5254,
};

/* The first index is 0 for the two-subset case, shared by BC7 and BC6H, and 1 or 2 for the further
   anchors with three subsets; the second is the partition number. Texel 0 is an anchor in every
   case and is not listed. In BC7 mode 0 with partition 0 the anchors are texels 0, 3 and 15, so
   the indices take 3 * 2 + 13 * 3 = 45 bits. Changing a partition word means checking its anchors
   too. */
inline constexpr uint8_t anchor_indices[3][64] = {
   {
      15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
      15, 2, 8, 2, 2, 8, 8, 15, 2, 8, 2, 2, 8, 8, 2, 2,
      15, 15, 6, 8, 2, 8, 15, 15, 2, 8, 2, 2, 2, 15, 15, 6,
      6, 2, 6, 8, 15, 15, 2, 2, 15, 15, 15, 15, 15, 2, 2, 15,
   },
   {
      3, 3, 15, 15, 8, 3, 15, 15, 8, 8, 6, 6, 6, 5, 3, 3,
      3, 3, 8, 15, 3, 3, 6, 10, 5, 8, 8, 6, 8, 5, 15, 15,
      8, 15, 3, 5, 6, 10, 8, 15, 15, 3, 15, 5, 15, 15, 15, 15,
      3, 15, 5, 5, 5, 8, 5, 10, 5, 10, 8, 13, 15, 12, 3, 3,
   },
   {
      15, 8, 8, 3, 15, 15, 3, 8, 15, 15, 15, 15, 15, 15, 15, 8,
      15, 8, 15, 3, 15, 8, 15, 8, 3, 15, 6, 10, 15, 15, 10, 8,
      15, 3, 15, 10, 10, 8, 9, 10, 6, 15, 8, 15, 3, 6, 6, 8,
      15, 3, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3, 15, 15, 8,
   },
};
