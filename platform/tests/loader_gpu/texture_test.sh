#!/usr/bin/env bash
# Block-compressed textures through the Khronos loader on a simulated GPU of
# each generation: BC1, BC3 and ETC2 images of random blocks in two levels,
# and on the A7XX and A8XX (which offer ASTC in its HDR formats) ASTC images
# of 6x6 and 12x12 LDR blocks and 8x8 HDR ones that astcenc compressed from
# a test picture,
# uploaded by vkCmdCopyBufferToImage and sampled nearest and linear in a
# compute dispatch, give the texels of their reference decoders. A fourth
# argument names the GPUs to run on (all three when absent).
set -euo pipefail
probe=$1 manifest=$2 kgsl=$3 gpus=${4:-630 740 830}
. "$(dirname "$0")/through_loader.sh"
astcenc=$(command -v astcenc) || { echo "astcenc is not installed (scripts/bootstrap installs it)" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# A 96x80 picture of gradients, noise and flat squares with an alpha of its
# own, as an uncompressed TGA whose rows run from the top.
python3 - "$dir/in.tga" <<'PY'
import random, struct, sys
w, h = 96, 80
random.seed(5)
px = bytearray()
for y in range(h):
    for x in range(w):
        region = (x // 16 + y // 16) % 3
        if region == 0:
            r, g, b, a = 40, 200, 90, 255
        elif region == 1:
            r, g, b, a = (2 * x) & 255, (3 * y) & 255, 255 - 2 * x, (16 * y) & 255
        else:
            r, g, b, a = (random.randrange(256) for _ in range(4))
        px += bytes((b, g, r, a))
open(sys.argv[1], 'wb').write(struct.pack('<BBBHHBHHHHBB', 0, 0, 2, 0, 0, 0, 0, 0, w, h, 32, 0x28) + px)
PY
"$astcenc" -cl "$dir/in.tga" "$dir/6x6.astc" 6x6 -medium > /dev/null
"$astcenc" -dl "$dir/6x6.astc" "$dir/6x6.ktx" > /dev/null
"$astcenc" -cl "$dir/in.tga" "$dir/12x12.astc" 12x12 -medium > /dev/null
"$astcenc" -dl "$dir/12x12.astc" "$dir/12x12.ktx" > /dev/null
"$astcenc" -cH "$dir/in.tga" "$dir/8x8.astc" 8x8 -medium > /dev/null
"$astcenc" -dH "$dir/8x8.astc" "$dir/8x8.ktx" > /dev/null
run() {
  out=$(OMBREL_KGSL_GPU=$1 through_loader "$probe" "${@:2}") || { echo "GPU $1, $2: ${out:-failed}" >&2; exit 1; }
  [ "$out" = ok ] || { echo "GPU $1, $2: $out" >&2; exit 1; }
}
for gpu in $gpus; do
  for scene in bc1 bc3 etc2; do run $gpu $scene; done
  if [ $gpu != 630 ]; then
    for size in 6x6 12x12 8x8; do run $gpu astc "$dir/$size.astc" "$dir/$size.ktx"; done
  fi
done
