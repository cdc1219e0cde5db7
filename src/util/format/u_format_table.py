#!/usr/bin/env python3
"""Generates the pixel-format enumeration, the description table and every
generated pack and unpack routine from u_format.txt.

Usage: u_format_table.py <u_format.txt> <output dir>

Writes u_format_enum.h, u_format_routines.h and u_format_table.cpp. This is
the only place routine names are formed, so a name is never defined twice.
"""

import os
import re
import struct
import sys
from fractions import Fraction

VOID, UNSIGNED, SIGNED, FIXED, FLOAT = range(5)
SWZ_0, SWZ_1, SWZ_NONE = 4, 5, 6

LAYOUTS = ['plain', 'subsampled', 's3tc', 'rgtc', 'etc', 'bptc', 'astc', 'atc',
           'twoplane', 'threeplane', 'fxt1', 'other']
LAYOUT_ENUM = ['PLAIN', 'SUBSAMPLED', 'S3TC', 'RGTC', 'ETC', 'BPTC', 'ASTC', 'ATC',
               'PLANAR2', 'PLANAR3', 'FXT1', 'OTHER']
COLORSPACES = {'rgb': 0, 'srgb': 1, 'yuv': 2, 'zs': 3}
CS_ENUM = ['RGB', 'SRGB', 'YUV', 'ZS']
SUBSAMPLING = {'': 0, '400': 1, '420': 2, '422': 3, '440': 4, '444': 5}
SUB_ENUM = ['NONE', '400', '420', '422', '440', '444']
KIND_ENUM = ['VOID', 'UNSIGNED', 'SIGNED', 'FIXED', 'FLOAT']
SWZ_ENUM = ['X', 'Y', 'Z', 'W', '0', '1', 'NONE']

# Unpack slots: member name, routine-name ending, C signature.
SLOTS = [
    ('unpack_rgba_8unorm', 'unpack_rgba_8unorm',
     'uint8_t *dst, const uint8_t *src, uint32_t width'),
    ('unpack_rgba_8unorm_rect', 'unpack_rgba_8unorm',
     'uint8_t *dst, uint32_t dst_stride, const uint8_t *src, uint32_t src_stride, '
     'uint32_t width, uint32_t height'),
    ('fetch_rgba_8unorm', 'fetch_rgba_8unorm',
     'uint8_t *dst, const uint8_t *src, uint32_t i, uint32_t j'),
    ('unpack_rgba', 'unpack_rgba_float',
     'void *dst, const uint8_t *src, uint32_t width'),
    ('unpack_rgba_rect', 'unpack_rgba_float',
     'float *dst, uint32_t dst_stride, const uint8_t *src, uint32_t src_stride, '
     'uint32_t width, uint32_t height'),
    ('unpack_z_32unorm', 'unpack_z_32unorm',
     'uint32_t *dst, uint32_t dst_stride, const uint8_t *src, uint32_t src_stride, '
     'uint32_t width, uint32_t height'),
    ('unpack_z_float', 'unpack_z_float',
     'float *dst, uint32_t dst_stride, const uint8_t *src, uint32_t src_stride, '
     'uint32_t width, uint32_t height'),
    ('unpack_s_8uint', 'unpack_s_8uint',
     'uint8_t *dst, uint32_t dst_stride, const uint8_t *src, uint32_t src_stride, '
     'uint32_t width, uint32_t height'),
]
PACK_SIG = ('uint8_t *dst, uint32_t dst_stride, const float *src, uint32_t src_stride, '
            'uint32_t width, uint32_t height')


class Channel:
    def __init__(self, kind, normalized, pure, size, shift):
        self.kind, self.normalized, self.pure = kind, normalized, pure
        self.size, self.shift = size, shift

    def key(self):
        return (self.kind, self.normalized, self.pure)


class Format:
    pass


def fail(msg):
    sys.stderr.write('u_format_table.py: %s\n' % msg)
    sys.exit(1)


TYPES = {
    'UNORM': (UNSIGNED, 1, 0), 'SNORM': (SIGNED, 1, 0), 'USCALED': (UNSIGNED, 0, 0),
    'SSCALED': (SIGNED, 0, 0), 'UINT': (UNSIGNED, 0, 1), 'SINT': (SIGNED, 0, 1),
    'FLOAT': (FLOAT, 0, 0), 'FIXED': (FIXED, 0, 0), 'SRGB': (UNSIGNED, 1, 0),
}


def parse_plain(f):
    """Channels, swizzle and colour space of a plain format from its name."""
    name = f.suffix
    groups = []  # (components, type or None)
    m = re.fullmatch(r'((?:[RGBAXS]\d+[SU])+)_NORM', name)
    if m:
        for letter, bits, mark in re.findall(r'([RGBAX])(\d+)([SU])', m.group(1)):
            groups.append(([(letter, int(bits))], 'SNORM' if mark == 'S' else 'UNORM'))
    else:
        parts = name.split('_')
        if parts[-1] == 'PACKED':  # Z24_UNORM_PACKED: three bytes, no padding
            parts.pop()
        i = 0
        while i < len(parts):
            comps = re.findall(r'([RGBALIZSX])(\d+)', parts[i])
            if not comps or ''.join(a + b for a, b in comps) != parts[i]:
                fail('cannot read format name %s' % f.name)
            typ = None
            if i + 1 < len(parts) and parts[i + 1] in TYPES:
                typ = parts[i + 1]
                i += 2
            else:
                i += 1
            groups.append(([(a, int(b)) for a, b in comps], typ))
    chans, letters, shift, srgb = [], [], 0, False
    for comps, typ in groups:
        if typ is None and any(a != 'X' for a, _ in comps):
            fail('component group without a type in %s' % f.name)
        if typ == 'SRGB':
            srgb = True
        for letter, bits in comps:
            if letter == 'X':
                chans.append(Channel(VOID, 0, 0, bits, shift))
            else:
                kind, norm, pure = TYPES[typ]
                chans.append(Channel(kind, norm, pure, bits, shift))
            letters.append(letter)
            shift += bits
    if len(chans) > 4:
        fail('too many channels in %s' % f.name)
    has_zs = any(a in 'ZS' for a in letters)
    if has_zs:
        cs = 3
        z = letters.index('Z') if 'Z' in letters else SWZ_NONE
        s = letters.index('S') if 'S' in letters else SWZ_NONE
        swz = [z, s, SWZ_NONE, SWZ_NONE]
    else:
        cs = 1 if srgb else 0

        def find(cands, missing):
            for i, a in enumerate(letters):
                if a in cands:
                    return i
            return missing
        swz = [find('RLI', SWZ_0), find('GLI', SWZ_0), find('BLI', SWZ_0), find('AI', SWZ_1)]
    return chans, shift, swz, cs


def parse_channels(text):
    if text == '-':
        return []
    chans, shift = [], 0
    for tok in text.split(','):
        m = re.fullmatch(r'(UN|SN|US|F|X)(\d+)', tok)
        if not m:
            fail('bad channel %s' % tok)
        kind, norm = {'UN': (UNSIGNED, 1), 'SN': (SIGNED, 1), 'US': (UNSIGNED, 0),
                      'F': (FLOAT, 0), 'X': (VOID, 0)}[m.group(1)]
        size = int(m.group(2))
        chans.append(Channel(kind, norm, 0, size, shift))
        shift += size
    return chans


def parse_swizzle(text):
    return ['xyzw01_'.index(c) for c in text]


def read_formats(path):
    formats = []
    for line in open(path):
        line = line.split('#', 1)[0].strip()
        if not line:
            continue
        toks = line.split()
        f = Format()
        f.suffix = toks[0]
        f.name = 'PIPE_FORMAT_' + f.suffix
        f.short = f.suffix.lower()
        f.value = len(formats)
        f.pack = False
        f.hand_slots = []
        rest = []
        for t in toks[1:]:
            if t == '+pack':
                f.pack = True
            elif t.startswith('@'):
                f.hand_slots = sorted(int(x) for x in t[1:].split(','))
            else:
                rest.append(t)
        if rest:
            if len(rest) != 6:
                fail('bad line for %s' % f.name)
            layout, blk, bits, chans, swz, cs = rest
            f.layout = LAYOUTS.index(layout)
            f.block = [int(x) for x in blk.split('x')]
            f.bits = int(bits)
            f.channels = parse_channels(chans)
            f.swizzle = parse_swizzle(swz)
            f.colorspace = COLORSPACES[cs]
            f.from_name = False
        else:
            f.layout = 0
            f.block = [1, 1, 1]
            f.channels, f.bits, f.swizzle, f.colorspace = parse_plain(f)
            f.from_name = True
        m = re.search(r'_(400|420|422|440|444)(?:_|$)', f.suffix)
        f.subsampling = SUBSAMPLING[m.group(1)] if m else 0
        formats.append(f)
    return formats


def derive_flags(f):
    nonvoid = [c for c in f.channels if c.kind != VOID]
    if f.layout == 0:
        sizes = set(c.size for c in f.channels)
        same = len(set(c.key() for c in nonvoid)) <= 1
        f.is_array = int(len(sizes) == 1 and list(sizes)[0] % 8 == 0 and same)
        f.is_bitmask = int(f.bits in (8, 16, 32) and
                           all(c.kind not in (FIXED, FLOAT) for c in nonvoid))
        f.is_mixed = int(not same)
        f.is_unorm = int(bool(nonvoid) and all(c.kind == UNSIGNED for c in nonvoid) and
                         any(c.normalized for c in nonvoid))
        f.is_snorm = int(bool(nonvoid) and all(c.kind == SIGNED for c in nonvoid) and
                         any(c.normalized for c in nonvoid))
    else:
        f.is_array = f.is_bitmask = f.is_mixed = 0
        f.is_snorm = int('SNORM' in f.suffix)
        f.is_unorm = int('SNORM' not in f.suffix and 'FLOAT' not in f.suffix)


def link_srgb(formats):
    by_name = {f.suffix: f for f in formats}
    for f in formats:
        f.srgb_counterpart = 0
    pairs = []
    for f in formats:
        s = f.suffix
        if f.layout == 0 and s.endswith('_SRGB') and f.colorspace == 1:
            pairs.append((s[:-5] + '_UNORM', s))
        elif f.layout == 6 and s.endswith('_SRGB'):
            pairs.append((s[:-5], s))
    pairs += [('DXT1_RGB', 'DXT1_SRGB'), ('DXT1_RGBA', 'DXT1_SRGBA'),
              ('DXT3_RGBA', 'DXT3_SRGBA'), ('DXT5_RGBA', 'DXT5_SRGBA'),
              ('ETC2_RGB8', 'ETC2_SRGB8'), ('ETC2_RGB8A1', 'ETC2_SRGB8A1'),
              ('ETC2_RGBA8', 'ETC2_SRGBA8'), ('BPTC_RGBA_UNORM', 'BPTC_SRGBA')]
    for lin, srgb in pairs:
        if lin not in by_name:
            fail('%s has no linear twin %s' % (srgb, lin))
        by_name[lin].srgb_counterpart = by_name[srgb].value
        by_name[srgb].srgb_counterpart = by_name[lin].value


# ---------------------------------------------------------------------------
# Exact constants.

def f32_bits(q):
    """Bit pattern of the binary32 value nearest to the positive rational q."""
    e = 0
    while q >= 2:
        q /= 2
        e += 1
    while q < 1:
        q *= 2
        e -= 1
    m = q * (1 << 23)
    n = m.numerator // m.denominator
    r = m - n
    if r > Fraction(1, 2) or (r == Fraction(1, 2) and n & 1):
        n += 1
    if n == 1 << 24:
        n >>= 1
        e += 1
    return ((e + 127) << 23) | (n - (1 << 23))


def f64_bits(q):
    return struct.unpack('<Q', struct.pack('<d', float(q)))[0]  # float() of a Fraction rounds once


def recip_f32(n):
    return f32_bits(Fraction(1, (1 << n) - 1))


def srgb_linear(i):
    v = i / 255.0
    return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4


# ---------------------------------------------------------------------------
# Routine generation.

def is_plain_color(f):
    return f.layout == 0 and f.colorspace in (0, 1)


def first_nonvoid(f):
    for c in f.channels:
        if c.kind != VOID:
            return c
    return None


def unpack_kind(f):
    """'int_unsigned', 'int_signed', 'norm' or None for generated unpacks."""
    if not is_plain_color(f):
        return None
    c = first_nonvoid(f)
    if c is not None and c.pure:
        return 'int_unsigned' if c.kind == UNSIGNED else 'int_signed'
    return 'norm'


class Reader:
    """Emits the loads of one pixel: returns the C expression of each raw channel."""

    def __init__(self, f, lines):
        self.f = f
        self.lines = lines
        nonvoid = [c for c in f.channels if c.kind != VOID]
        self.word = f.bits in (8, 16, 32) and not all(
            c.shift % 8 == 0 and c.size in (8, 16, 32) for c in nonvoid)
        if self.word:
            lines.append('   const uint32_t w = fmt_ld%d(s);' % f.bits)

    def raw(self, i):
        """Raw channel bits as uint32_t or uint64_t (sizes of 64)."""
        c = self.f.channels[i]
        if self.word:
            mask = (1 << c.size) - 1
            return '((w >> %d) & 0x%xu)' % (c.shift, mask)
        if c.shift % 8 or c.size not in (8, 16, 32, 64):
            fail('unsupported channel layout in %s' % self.f.name)
        return 'fmt_ld%d(s + %d)' % (c.size, c.shift // 8)

    def signed(self, i):
        """Sign-extended channel as int32_t or int64_t."""
        c = self.f.channels[i]
        if self.word:
            if c.size == 32:
                return '(int32_t)w'
            return '((int32_t)(w << %d) >> %d)' % (32 - c.shift - c.size, 32 - c.size)
        return '(int%d_t)%s' % (c.size, self.raw(i))


def unorm_to_8(expr, n):
    """Unsigned normalized n-bit value to 8 bits."""
    if n == 8:
        return expr
    if n == 1:
        return '(%s) * 255u' % expr
    if n == 2:
        return '(%s) * 0x55u' % expr
    if n == 3:
        return '((%s) << 5 | (%s) << 2 | (%s) >> 1)' % (expr, expr, expr)
    if n == 4:
        return '(%s) * 0x11u' % expr
    if n < 8:
        return '((%s) << %d | (%s) >> %d)' % (expr, 8 - n, expr, 2 * n - 8)
    m = (1 << n) - 1
    if n >= 24:
        return '(uint32_t)(((uint64_t)(%s) * 255u + 0x%xu) / 0x%xu)' % (expr, m >> 1, m)
    return '(((%s) * 255u + 0x%xu) / 0x%xu)' % (expr, m >> 1, m)


def chan_to_8(f, rd, i, lines, srgb_color):
    c = f.channels[i]
    v = 'c%d' % i
    if c.kind == UNSIGNED and c.normalized:
        lines.append('   const uint32_t %s_raw = %s;' % (v, rd.raw(i)))
        if srgb_color:
            widened = unorm_to_8('%s_raw' % v, c.size)
            if c.size > 8:
                fail('wide sRGB channel in %s' % f.name)
            return 'util_format_srgb_to_linear_8unorm_table[%s]' % widened
        return unorm_to_8('%s_raw' % v, c.size)
    if c.kind == SIGNED and c.normalized:
        lines.append('   const int%d_t %s_s = %s;' % (64 if c.size > 32 else 32, v, rd.signed(i)))
        pos = '(uint32_t)%s_s' % v
        return '(%s_s < 0 ? 0u : %s)' % (v, unorm_to_8(pos, c.size - 1))
    if c.kind == UNSIGNED:
        return '(%s != 0 ? 255u : 0u)' % rd.raw(i)
    if c.kind == SIGNED:
        return '(%s > 0 ? 255u : 0u)' % rd.signed(i)
    if c.kind == FIXED:
        return 'fmt_fixed_to_unorm8(%s)' % rd.signed(i)
    if c.kind == FLOAT:
        if c.size == 16:
            return 'fmt_float_to_unorm8(fmt_half_to_float((uint16_t)%s))' % rd.raw(i)
        if c.size == 32:
            return 'fmt_float_to_unorm8(std::bit_cast<float>((uint32_t)%s))' % rd.raw(i)
        if c.size == 64:
            return 'fmt_double_to_unorm8(std::bit_cast<double>(%s))' % rd.raw(i)
    fail('no 8-bit conversion for a channel of %s' % f.name)


def chan_to_float(f, rd, i, lines, srgb_color):
    """Returns the uint32_t bit pattern of the converted float."""
    c = f.channels[i]
    v = 'c%d' % i
    if c.kind == UNSIGNED and c.normalized:
        raw = rd.raw(i)
        if srgb_color:
            if c.size > 8:
                fail('wide sRGB channel in %s' % f.name)
            lines.append('   const uint32_t %s_raw = %s;' % (v, raw))
            return 'std::bit_cast<uint32_t>(util_format_srgb_8unorm_to_linear_float_table[%s])' % \
                unorm_to_8('%s_raw' % v, c.size)
        if c.size == 1:
            return 'std::bit_cast<uint32_t>((float)%s)' % raw
        if c.size <= 16:
            return 'std::bit_cast<uint32_t>((float)%s * std::bit_cast<float>(0x%08xu))' % (
                raw, recip_f32(c.size))
        if c.size == 32:
            return 'std::bit_cast<uint32_t>((float)((double)%s * std::bit_cast<double>(0x%016xull)))' % (
                raw, f64_bits(Fraction(1, (1 << 32) - 1)))
    if c.kind == SIGNED and c.normalized:
        s = rd.signed(i)
        if c.size <= 16:
            lines.append('   const float %s_y = (float)%s * std::bit_cast<float>(0x%08xu);' % (
                v, s, recip_f32(c.size - 1)))
            return 'std::bit_cast<uint32_t>(%s_y < -1.0f ? -1.0f : %s_y)' % (v, v)
        if c.size == 32:
            lines.append('   const double %s_d = (double)%s * std::bit_cast<double>(0x%016xull);' % (
                v, s, f64_bits(Fraction(1, (1 << 31) - 1))))
            return 'std::bit_cast<uint32_t>((float)(%s_d < -1.0 ? -1.0 : %s_d))' % (v, v)
    if c.kind == UNSIGNED and c.size <= 32:
        return 'std::bit_cast<uint32_t>((float)%s)' % rd.raw(i)
    if c.kind == SIGNED and c.size <= 32:
        return 'std::bit_cast<uint32_t>((float)%s)' % rd.signed(i)
    if c.kind == FIXED:
        return 'std::bit_cast<uint32_t>((float)((double)%s * 0x1p-16))' % rd.signed(i)
    if c.kind == FLOAT:
        if c.size == 16:
            return 'std::bit_cast<uint32_t>(fmt_half_to_float((uint16_t)%s))' % rd.raw(i)
        if c.size == 32:
            return '(uint32_t)%s' % rd.raw(i)
        if c.size == 64:
            return 'std::bit_cast<uint32_t>((float)std::bit_cast<double>(%s))' % rd.raw(i)
    fail('no float conversion for a channel of %s' % f.name)


def chan_to_int(f, rd, i, lines):
    c = f.channels[i]
    if c.kind == UNSIGNED:
        if c.size == 64:
            return '(uint32_t)std::min<uint64_t>(%s, 0xffffffffu)' % rd.raw(i)
        return '(uint32_t)%s' % rd.raw(i)
    if c.kind == SIGNED:
        if c.size == 64:
            return '(uint32_t)(int32_t)std::clamp<int64_t>(%s, INT32_MIN, INT32_MAX)' % rd.signed(i)
        return '(uint32_t)%s' % rd.signed(i)
    fail('no integer conversion for a channel of %s' % f.name)


def fused_attr(lines):
    """Routines with a fused multiply-add get an FMA clone on x86-64, where the
    baseline ISA would call the C library for every channel. Results are the
    same: the operation is fused either way."""
    if any('fmt_float_to_unorm8' in l for l in lines):
        return 'FMT_FMA_CLONES '
    return ''


def gen_unpack(f, target, out):
    """One row routine: target is '8unorm', 'float', 'unsigned' or 'signed'."""
    ending = {'8unorm': 'unpack_rgba_8unorm', 'float': 'unpack_rgba_float',
              'unsigned': 'unpack_unsigned', 'signed': 'unpack_signed'}[target]
    fn = 'util_format_%s_%s' % (f.short, ending)
    bpp = f.bits // 8
    lines = []
    rd = Reader(f, lines)
    alpha_chan = f.swizzle[3] if f.swizzle[3] < 4 else None
    used = sorted(set(s for s in f.swizzle if s < 4))
    for i in used:
        if f.channels[i].kind == VOID:
            fail('swizzle reads a void channel in %s' % f.name)
        srgb_color = f.colorspace == 1 and i != alpha_chan
        if target == '8unorm':
            e = chan_to_8(f, rd, i, lines, srgb_color)
        elif target == 'float':
            e = chan_to_float(f, rd, i, lines, srgb_color)
        else:
            e = chan_to_int(f, rd, i, lines)
        lines.append('   const uint32_t v%d = %s;' % (i, e))
    one = {'8unorm': '255u', 'float': '0x3f800000u', 'unsigned': '1u', 'signed': '1u'}[target]
    comps = []
    for s in f.swizzle:
        comps.append('v%d' % s if s < 4 else ('0u' if s == SWZ_0 else one))
    if target == '8unorm':
        lines.append('   const uint32_t out = %s | %s << 8 | %s << 16 | %s << 24;' % tuple(comps))
        lines.append('   memcpy(d, &out, 4);')
        dtype, dsize = 'uint8_t', 4
    else:
        # One store per component: a 16-byte array copy defeats the vectorizer.
        for k in range(4):
            lines.append('   const uint32_t o%d = %s;' % (k, comps[k]))
        for k in range(4):
            lines.append('   memcpy(d + %d, &o%d, 4);' % (4 * k, k))
        dtype, dsize = 'uint8_t', 16
    sig = SLOTS[0][2] if target == '8unorm' else SLOTS[3][2]
    out.append('static inline void\n%s_px(%s *d, const uint8_t *s)\n{\n%s\n}\n' % (
        fn, dtype, '\n'.join(lines)))
    out.append('%svoid\n%s(%s)\n{\n'
               '   uint8_t *d = (uint8_t *)dst;\n'
               '   if (fmt_disjoint(d, (size_t)width * %d, src, (size_t)width * %d)) {\n'
               '      uint8_t *__restrict rd = d;\n'
               '      const uint8_t *__restrict rs = src;\n'
               '      for (uint32_t x = 0; x < width; x++)\n'
               '         %s_px(rd + (size_t)x * %d, rs + (size_t)x * %d);\n'
               '   } else {\n'
               '      for (uint32_t x = 0; x < width; x++)\n'
               '         %s_px(d + (size_t)x * %d, src + (size_t)x * %d);\n'
               '   }\n}\n' % (fused_attr(lines), fn, sig, dsize, bpp, fn, dsize, bpp, fn, dsize, bpp))
    return fn


def gen_pack(f, out):
    fn = 'util_format_%s_pack_rgba_float' % f.short
    if not (is_plain_color(f) and f.bits in (8, 16, 32, 64)):
        fail('cannot pack %s' % f.name)
    lines = []
    word_bits = 32 if f.bits <= 32 else 64
    wt = 'uint%d_t' % word_bits
    lines.append('   %s w = 0;' % wt)
    for i, c in enumerate(f.channels):
        if c.kind == VOID:
            continue
        srcs = [k for k, s in enumerate(f.swizzle) if s == i]
        if len(srcs) != 1:
            fail('pack needs one source per channel in %s' % f.name)
        x = 's[%d]' % srcs[0]
        mask = (1 << c.size) - 1
        if c.kind == UNSIGNED and c.normalized and c.size == 8:
            code = 'fmt_float_to_unorm8(%s)' % x
        elif c.kind == UNSIGNED and c.normalized:
            code = 'fmt_pack_unorm(%s, %d.0f)' % (x, mask)
        elif c.kind == SIGNED and c.normalized:
            code = '((uint32_t)fmt_pack_snorm(%s, %d.0f) & 0x%xu)' % (x, (1 << (c.size - 1)) - 1, mask)
        elif c.kind == FLOAT and c.size == 16:
            code = 'fmt_float_to_half_rtz(%s)' % x
        else:
            fail('no pack rule for a channel of %s' % f.name)
        lines.append('   w |= (%s)(%s) << %d;' % (wt, code, c.shift))
    lines.append('   memcpy(d, &w, %d);' % (f.bits // 8))
    out.append('static inline void\n%s_px(uint8_t *d, const float *s)\n{\n%s\n}\n' % (
        fn, '\n'.join(lines)))
    out.append('%svoid\n%s(%s)\n{\n'
               '   for (uint32_t y = 0; y < height; y++) {\n'
               '      for (uint32_t x = 0; x < width; x++)\n'
               '         %s_px(dst + (size_t)x * %d, src + (size_t)x * 4);\n'
               '      dst += dst_stride;\n'
               '      src += src_stride / 4;\n'
               '   }\n}\n' % (fused_attr(lines), fn, PACK_SIG, fn, f.bits // 8))
    return fn


HELPERS = r'''
static inline uint32_t fmt_ld8(const uint8_t *p) { return p[0]; }

static inline bool
fmt_disjoint(const void *a, size_t a_size, const void *b, size_t b_size)
{
   const uintptr_t pa = (uintptr_t)a, pb = (uintptr_t)b;
   return pa + a_size <= pb || pb + b_size <= pa;
}

static inline uint32_t
fmt_double_to_unorm8(double x)
{
   if (!(x > 0.0))
      return 0;
   const float t = (float)(std::min(x, 1.0) * 255.0);
   return (uint32_t)std::rint(t);
}

static inline uint32_t
fmt_fixed_to_unorm8(int32_t v)
{
   const int32_t c = std::clamp<int32_t>(v, 0, 65536);
   const float t = (float)((double)c * 0x1p-16 * 255.0);
   return (uint32_t)std::rint(t);
}

static inline uint32_t
fmt_pack_unorm(float x, float max)
{
   const float y = x > 0.0f ? (x > 1.0f ? 1.0f : x) : 0.0f;
   const float p = y * max;
   return (uint32_t)std::rint(p);
}

static inline int32_t
fmt_pack_snorm(float x, float max)
{
   const float y = x > -1.0f ? (x > 1.0f ? 1.0f : x) : -1.0f;
   const float p = y * max;
   return (int32_t)std::rint(p);
}

static inline uint32_t
fmt_float_to_half_rtz(float f)
{
   return _zuna_float_to_float16_rtz_slow(f);
}
'''


def float_literal(v):
    """8 significant digits; the compiler rounds the decimal to single precision."""
    text = '%.8g' % v
    if '.' not in text and 'e' not in text:
        text += '.0'
    return text + 'f'


def slot_name(f, slot):
    return 'util_format_%s_%s' % (f.short, SLOTS[slot][1])


def main():
    src, outdir = sys.argv[1], sys.argv[2]
    formats = read_formats(src)
    if len(formats) != 479:
        fail('%d formats, expected 479' % len(formats))
    for f in formats:
        derive_flags(f)
    link_srgb(formats)

    # Enumeration.
    enum = ['/* Generated by u_format_table.py from u_format.txt. Do not edit. */',
            '#pragma once', '', '/* Values are frozen: IR and pipeline-cache data store them. */',
            'enum pipe_format {']
    for f in formats:
        enum.append('   %s = %d,' % (f.name, f.value))
    enum += ['};', '', '#define PIPE_FORMAT_COUNT %d' % len(formats), '']

    # Routines.
    decls, body = [], []
    slots = {}  # value -> {slot: name}
    for f in formats:
        s = {}
        kind = unpack_kind(f)
        if kind == 'norm':
            s[0] = gen_unpack(f, '8unorm', body)
            s[3] = gen_unpack(f, 'float', body)
            decls.append('void %s(%s);' % (s[0], SLOTS[0][2]))
            decls.append('void %s(%s);' % (s[3], SLOTS[3][2]))
        elif kind is not None:
            s[3] = gen_unpack(f, kind[4:], body)
            decls.append('void %s(%s);' % (s[3], SLOTS[3][2]))
        if f.pack:
            decls.append('void %s(%s);' % (gen_pack(f, body), PACK_SIG))
        for slot in f.hand_slots:
            if slot in s:
                fail('slot %d of %s is generated' % (slot, f.name))
            s[slot] = slot_name(f, slot)
            decls.append('void %s(%s);' % (s[slot], SLOTS[slot][2]))
        slots[f.value] = s

    hdr = ['/* Generated by u_format_table.py from u_format.txt. Do not edit. */',
           '#pragma once', '', '#include <stdint.h>', '',
           'extern const uint8_t util_format_srgb_to_linear_8unorm_table[256];',
           'extern const float util_format_srgb_8unorm_to_linear_float_table[256];', '']
    hdr += decls + ['']

    cpp = ['/* Generated by u_format_table.py from u_format.txt. Do not edit. */',
           '#include "util/format/u_format.h"', '#include "util/format/u_format_pixel.h"',
           '#include "util/half_float.h"', '',
           '#include <algorithm>', '#include <bit>', '#include <cmath>',
           '#include <stddef.h>', '#include <string.h>', '',
           'static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixels are read little-endian");',
           HELPERS]

    # sRGB tables.
    byte_tab = [int(round(255.0 * srgb_linear(i))) for i in range(256)]
    cpp.append('const uint8_t util_format_srgb_to_linear_8unorm_table[256] = {')
    for i in range(0, 256, 16):
        cpp.append('   ' + ', '.join('%d' % v for v in byte_tab[i:i + 16]) + ',')
    cpp.append('};\n')
    cpp.append('const float util_format_srgb_8unorm_to_linear_float_table[256] = {')
    for i in range(0, 256, 4):
        cpp.append('   ' + ', '.join(float_literal(srgb_linear(j)) for j in range(i, i + 4)) + ',')
    cpp.append('};\n')

    cpp += body

    # Description table.
    cpp.append('const struct util_format_description_record util_format_descriptions[PIPE_FORMAT_COUNT] = {')
    for f in formats:
        chans = []
        for i in range(4):
            if i < len(f.channels):
                c = f.channels[i]
                chans.append('{UTIL_FORMAT_TYPE_%s, %d, %d, %d, %d}' % (
                    KIND_ENUM[c.kind], c.normalized, c.pure, c.size, c.shift))
            else:
                chans.append('{}')
        cpp.append('   {%s, "%s", "%s", %d, %d, %d, %d, UTIL_FORMAT_LAYOUT_%s, %d, %d, %d, %d, %d, %d,\n'
                   '    {%s},\n    {%s}, UTIL_FORMAT_COLORSPACE_%s, UTIL_FORMAT_SUBSAMPLING_%s, %s},' % (
                       f.name, f.name, f.short, f.block[0], f.block[1], f.block[2], f.bits,
                       LAYOUT_ENUM[f.layout], len(f.channels), f.is_array, f.is_bitmask,
                       f.is_mixed, f.is_unorm, f.is_snorm, ', '.join(chans),
                       ', '.join('PIPE_SWIZZLE_' + SWZ_ENUM[s] for s in f.swizzle),
                       CS_ENUM[f.colorspace], SUB_ENUM[f.subsampling],
                       formats[f.srgb_counterpart].name if f.srgb_counterpart else 'PIPE_FORMAT_NONE'))
    cpp.append('};\n')

    cpp.append('const struct util_format_unpack_description_record '
               'util_format_unpack_descriptions[PIPE_FORMAT_COUNT] = {')
    for f in formats:
        s = slots[f.value]
        cpp.append('   {%s},' % ', '.join(s.get(i, 'nullptr') for i in range(8)))
    cpp.append('};')

    os.makedirs(outdir, exist_ok=True)
    for name, lines in (('u_format_enum.h', enum), ('u_format_routines.h', hdr),
                        ('u_format_table.cpp', cpp)):
        path = os.path.join(outdir, name)
        text = '\n'.join(lines) + '\n'
        if not os.path.exists(path) or open(path).read() != text:
            with open(path, 'w') as fp:
                fp.write(text)


if __name__ == '__main__':
    main()
