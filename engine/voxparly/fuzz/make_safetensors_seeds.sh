#!/usr/bin/env bash
# Writes a few small safetensors files into the given folder, as seeds for safetensors_header_fuzz:
# plain tensors of several dtypes, a 4-bit affine triple and an MXFP8 pair under one prefix.
set -euo pipefail
out=${1:?usage: make_safetensors_seeds.sh CORPUS_DIR}
mkdir -p "$out"

# write_seed FILE HEADER_JSON DATA_BYTES: the 8-byte little-endian header length, the header, then
# DATA_BYTES zero bytes of tensor data.
write_seed() {
  local file=$1 header=$2 data=$3 len i hex=""
  len=${#header}
  for i in 0 1 2 3 4 5 6 7; do hex+=$(printf '\\x%02x' $(((len >> (8 * i)) & 255))); done
  { printf "$hex"; printf '%s' "$header"; head -c "$data" /dev/zero; } >"$out/$file"
}

write_seed f32.safetensors '{"a.weight":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]}}' 24
write_seed bf16.safetensors \
  '{"__metadata__":{"format":"pt"},"n.weight":{"dtype":"BF16","shape":[4],"data_offsets":[0,8]},"m.bias":{"dtype":"F16","shape":[2],"data_offsets":[8,12]}}' 12
write_seed q4.safetensors \
  '{"l.weight":{"dtype":"U32","shape":[2,8],"data_offsets":[0,64]},"l.scales":{"dtype":"BF16","shape":[2,1],"data_offsets":[64,68]},"l.biases":{"dtype":"BF16","shape":[2,1],"data_offsets":[68,72]}}' 72
write_seed mxfp8.safetensors \
  '{"x.weight":{"dtype":"U8","shape":[2,32],"data_offsets":[0,64]},"x.scales":{"dtype":"U8","shape":[2,1],"data_offsets":[64,66]}}' 66
write_seed empty.safetensors '{}' 0
