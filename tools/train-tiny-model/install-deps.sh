#!/usr/bin/env bash
# Installs what training the small model needs: Debian's PyTorch and NumPy for the system Python,
# the synthesisers (espeak-ng, flite, festival with its kal, ked and held-out us-slt-hts voices,
# and Catalan, Italian, Czech and Finnish women's voices that speak the vocabulary too) and sox
# for the audio files. Only needed to train; the programs and their tests never run Python. Safe
# to run again.
set -euo pipefail
# OpenBLAS replaces the reference BLAS behind Debian's torch: training is ten times faster.
packages=(python3 python3-numpy python3-torch libopenblas0-pthread espeak-ng sox flite festival
  festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts festvox-ca-ona-hts festvox-italp16k
  festival-czech festvox-czech-dita festvox-suopuhe-lj)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
