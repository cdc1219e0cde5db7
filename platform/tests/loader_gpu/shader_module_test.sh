#!/usr/bin/env bash
# A shader module's identifier, through the Khronos loader on the simulated
# GPU, is b3sum of its SPIR-V, and equals the create info's identifier.
set -euo pipefail
probe=$1 manifest=$2 kgsl=$3
. "$(dirname "$0")/through_loader.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat > "$tmp/s.comp" <<'GLSL'
#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer B { uint v[]; } b;
void main() { b.v[gl_GlobalInvocationID.x] *= 3u; }
GLSL
glslangValidator -V -o "$tmp/s.spv" "$tmp/s.comp" > /dev/null
spirv-val "$tmp/s.spv"
want=$(b3sum --no-names "$tmp/s.spv")
got=$(through_loader "$probe" "$tmp/s.spv")
printf '%s\n%s\n' "$want" "$want" | diff - <(printf '%s\n' "$got")
