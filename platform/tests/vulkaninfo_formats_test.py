#!/usr/bin/env python3
"""vulkaninfo --show-formats through the Khronos loader on the simulated GPU:
the format section must report the features the driver promises.
Usage: vulkaninfo_formats_test.py <vulkaninfo> <manifest> <libombrel_kgsl.so> <gpu>"""
import os
import re
import subprocess
import sys

# format -> {tiling: (features that must be present, features that must be absent)}
EXPECT = {
    'FORMAT_R8G8B8A8_UNORM': {
        'optimalTilingFeatures': ({'SAMPLED_IMAGE', 'COLOR_ATTACHMENT', 'BLIT_SRC', 'BLIT_DST'}, set()),
    },
    'FORMAT_D24_UNORM_S8_UINT': {
        'optimalTilingFeatures': ({'DEPTH_STENCIL_ATTACHMENT'}, set()),
        'linearTilingFeatures': (set(), {'DEPTH_STENCIL_ATTACHMENT'}),
    },
    'FORMAT_R8G8B8_UNORM': {
        'bufferFeatures': ({'VERTEX_BUFFER', 'UNIFORM_TEXEL_BUFFER'}, {'TRANSFER_SRC', 'TRANSFER_DST'}),
        'optimalTilingFeatures': (set(), None),
        'linearTilingFeatures': (set(), None),
    },
}


def groups(text):
    """Yields (formats, {tiling: features}) per format group."""
    for block in re.split(r'\n(?=Common Format Group\[)', text):
        if 'Formats:' not in block or 'Properties:' not in block:
            continue
        head, props = block.split('Properties:', 1)
        formats = set(re.findall(r'^\s+(FORMAT_\w+)\s*$', head, re.M))
        features, current = {}, None
        for line in props.splitlines():
            m = re.match(r'^\s+(\w+TilingFeatures|bufferFeatures):', line)
            if m:
                current = m.group(1)
                features[current] = set()
                continue
            m = re.match(r'^\s+FORMAT_FEATURE_(\w+?)_BIT\w*$', line)
            if m and current:
                features[current].add(m.group(1))
        yield formats, features


def main(vulkaninfo, manifest, sim, gpu):
    pre = os.environ.get('OMBREL_SANITIZER_PRELOAD')
    env = dict(os.environ, LD_PRELOAD=(pre + ':' + sim) if pre else sim, OMBREL_KGSL_GPU=gpu, VK_DRIVER_FILES=manifest, VK_ICD_FILENAMES=manifest)
    run = subprocess.run([vulkaninfo, '--show-formats'], env=env, capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stdout + run.stderr)
        sys.exit('vulkaninfo failed with status %d' % run.returncode)
    found = {}
    for formats, features in groups(run.stdout):
        for f in formats & EXPECT.keys():
            found[f] = features
    failed = False
    for fmt, tilings in EXPECT.items():
        if fmt not in found:
            print('%s: not listed' % fmt)
            failed = True
            continue
        for tiling, (present, absent) in tilings.items():
            have = found[fmt].get(tiling, set())
            if missing := present - have:
                print('%s %s lacks %s' % (fmt, tiling, sorted(missing)))
                failed = True
            if absent is None and have:
                print('%s %s should be empty: %s' % (fmt, tiling, sorted(have)))
                failed = True
            elif absent and have & absent:
                print('%s %s must not have %s' % (fmt, tiling, sorted(have & absent)))
                failed = True
    sys.exit(1 if failed else 0)


if __name__ == '__main__':
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
