#!/usr/bin/env python3
"""Decodes BCn blocks with Pillow, for the differential block-format tests.

Usage: bcn_reference.py <n> <width> <height> < blocks > rgba
n is 1-7; the output is width x height RGBA pixels (BC4 as L, L, L, 255,
BC5 as R, G, B, 255 and BC6H, unsigned, as 8-bit R, G, B, 255, following
Pillow's modes).
"""
import sys

from PIL import Image

n, w, h = (int(a) for a in sys.argv[1:4])
mode = {1: 'RGBA', 2: 'RGBA', 3: 'RGBA', 4: 'L', 5: 'RGB', 6: 'RGB', 7: 'RGBA'}[n]
img = Image.frombytes(mode, (w, h), sys.stdin.buffer.read(), 'bcn', n)
sys.stdout.buffer.write(img.convert('RGBA').tobytes())
