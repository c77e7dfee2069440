#!/usr/bin/env bash
# Writes small audio files of each common container and codec into the given folder, as seeds for
# audio_decode_fuzz. Each file is prefixed with the hint byte the target reads first.
set -euo pipefail
out=${1:?usage: make_audio_seeds.sh CORPUS_DIR}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
src="aevalsrc=0.4*sin(2*PI*440*t)|0.2*sin(2*PI*660*t):s=8000:d=0.15"
# name, hint byte (index into the target's name table), ffmpeg output options
seeds=(
  "s16.wav 1 -c:a pcm_s16le"
  "adpcm.wav 1 -c:a adpcm_ms"
  "tone.mp3 2 -c:a libmp3lame -b:a 16k"
  "tone.flac 3 -c:a flac"
  "opus.ogg 4 -c:a libopus -b:a 12k"
  "vorbis.ogg 4 -c:a libvorbis"
  "aac.m4a 5 -c:a aac -b:a 16k"
  "alac.m4a 5 -c:a alac"
  "opus.webm 6 -c:a libopus -b:a 12k"
  "adts.aac 7 -c:a aac -b:a 16k -f adts"
  "tone.aiff 0 -c:a pcm_s16be"
  "tone.caf 0 -c:a pcm_s16le"
)
for seed in "${seeds[@]}"; do
  read -r name hint options <<<"$seed"
  # shellcheck disable=SC2086
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$src" $options "$tmp/$name"
  { printf "\\x$(printf %02x "$hint")"; cat "$tmp/$name"; } >"$out/$name"
done
echo "wrote ${#seeds[@]} seeds to $out"
