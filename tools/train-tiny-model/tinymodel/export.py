# Writing the model folder in the converted layout the engine loads: config.json, tekken.json and
# consolidated.safetensors with every linear layer (and the tied token embedding) as 4-bit affine
# groups of 64 with bfloat16 scales and biases, the other tensors as float32. Also reads such a
# file back into dequantised float tensors, so the float forward pass can run on exactly the
# values the engine uses.
import json
import os
import struct

import numpy as np

from . import speech

GROUP = 64


def bf16_round(x):
    """float32 values rounded to bfloat16 (nearest even), as float32; and the raw 16-bit codes."""
    bits = np.ascontiguousarray(x, dtype=np.float32).view(np.uint32)
    lsb = (bits >> 16) & 1
    code = ((bits + 0x7FFF + lsb) >> 16).astype(np.uint16)
    return (code.astype(np.uint32) << 16).view(np.float32), code


_SHRINK = np.linspace(0.0, 0.3, 7, dtype=np.float32)


def _affine_levels(g, lo, hi):
    """The groups' levels 0-15 for the range lo-hi, their squared error, and the bfloat16 codes
    of the scale and bias."""
    scale, scale_code = bf16_round((hi - lo) / np.float32(15.0))
    bias, bias_code = bf16_round(lo)
    with np.errstate(divide="ignore", invalid="ignore"):
        level = np.rint((g - bias[..., None]) / scale[..., None])
    level = np.clip(np.where(scale[..., None] > 0, level, 0.0), 0, 15)
    err = ((level * scale[..., None] + bias[..., None] - g) ** 2).sum(-1)
    return level, err, scale_code, bias_code


def quantize_q4(w):
    """[rows, cols] -> packed uint32 [rows, cols/8], bf16 scales and biases [rows, cols/64]. Each
    group's range is its values' least to greatest, each end pulled in by up to 30% of the span
    when that leaves the group's dequantised values nearer to its own (least squared error): one
    outlier then no longer spreads the other values over few levels."""
    rows, cols = w.shape
    g = w.reshape(rows, cols // GROUP, GROUP).astype(np.float32)
    lo, hi = g.min(-1), g.max(-1)
    span = hi - lo
    level, best_err, scale_code, bias_code = _affine_levels(g, lo, hi)
    for a in _SHRINK:
        for b in _SHRINK:
            lv, err, sc, bc = _affine_levels(g, lo + a * span, hi - b * span)
            better = err < best_err
            best_err = np.where(better, err, best_err)
            level = np.where(better[..., None], lv, level)
            scale_code = np.where(better, sc, scale_code)
            bias_code = np.where(better, bc, bias_code)
    q = level.astype(np.uint32).reshape(rows, cols // 8, 8)
    packed = np.zeros((rows, cols // 8), dtype=np.uint32)
    for k in range(8):
        packed |= q[:, :, k] << np.uint32(4 * k)
    return packed, scale_code, bias_code


def dequantize_q4(packed, scale_code, bias_code):
    rows = packed.shape[0]
    q = np.stack([(packed >> np.uint32(4 * k)) & 0xF for k in range(8)], axis=-1).reshape(rows, -1)
    scale = (scale_code.astype(np.uint32) << 16).view(np.float32)
    bias = (bias_code.astype(np.uint32) << 16).view(np.float32)
    groups = q.reshape(rows, -1, GROUP).astype(np.float32)
    return (groups * scale[..., None] + bias[..., None]).reshape(rows, -1)


def write_safetensors(path, tensors):
    """tensors: {name: numpy array} of uint32, float32 or uint16 (stored as BF16). Wider element
    types first, so each tensor starts on a multiple of its element size."""
    kinds = {np.dtype(np.uint32): ("U32", 4), np.dtype(np.float32): ("F32", 4),
             np.dtype(np.uint16): ("BF16", 2)}
    order = sorted(tensors, key=lambda n: (-kinds[tensors[n].dtype][1], n))
    header, offset = {}, 0
    for name in order:
        a = tensors[name]
        size = a.size * a.dtype.itemsize
        header[name] = {"dtype": kinds[a.dtype][0], "shape": list(a.shape),
                        "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(dict(sorted(header.items())), separators=(",", ":")).encode()
    text += b" " * ((-len(text)) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for name in order:
            f.write(np.ascontiguousarray(tensors[name]).astype(tensors[name].dtype.newbyteorder("<")).tobytes())


def read_safetensors(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    types = {"U32": np.uint32, "F32": np.float32, "BF16": np.uint16}
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        s, e = info["data_offsets"]
        out[name] = np.frombuffer(data[s:e], dtype=types[info["dtype"]]).reshape(info["shape"])
    return out


def config_json(d):
    return {
        "dim": d.dim, "n_layers": d.n_layers, "n_heads": d.n_heads, "n_kv_heads": d.n_kv_heads,
        "head_dim": d.head_dim, "hidden_dim": d.ffn, "vocab_size": d.vocab,
        "rope_theta": d.rope_theta, "norm_eps": 1e-5, "sliding_window": d.dec_window,
        "tied_embeddings": True, "ada_rms_norm_t_cond": True, "ada_rms_norm_t_cond_dim": d.ada_dim,
        "default_num_delay_tokens": speech.DELAY_TOKENS,
        "multimodal": {"whisper_model_args": {
            "encoder_args": {
                "audio_encoding_args": {"sampling_rate": 16000, "frame_rate": 12.5,
                                        "num_mel_bins": d.mel_bins, "hop_length": 160,
                                        "window_size": 400},
                "dim": d.enc_dim, "n_layers": 32, "n_heads": d.n_heads,
                "n_kv_heads": d.enc_kv_dim // (d.enc_dim // d.n_heads),
                "head_dim": d.enc_dim // d.n_heads, "hidden_dim": d.enc_ffn,
                "rope_theta": d.enc_rope_theta, "sliding_window": d.enc_window, "causal": True},
            "downsample_args": {"downsample_factor": 4}}},
        "quantization": {"group_size": GROUP, "bits": 4, "mode": "affine"},
    }


def write_model_folder(folder, model):
    """Writes the three files; returns the dequantised weights the engine will compute with."""
    os.makedirs(folder, exist_ok=True)
    tensors, used = {}, {}
    linear = set(model.linear_names)
    for key, p in model.p.items():
        name = key.replace("|", ".")
        w = p.detach().cpu().numpy().astype(np.float32)
        if name in linear:
            packed, scales, biases = quantize_q4(w)
            tensors[name + ".weight"] = packed
            tensors[name + ".scales"] = scales
            tensors[name + ".biases"] = biases
            used[name] = dequantize_q4(packed, scales, biases)
        else:
            tensors[name] = w
            used[name] = w
    write_safetensors(os.path.join(folder, "consolidated.safetensors"), tensors)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config_json(model.d), f, indent=2)
        f.write("\n")
    with open(os.path.join(folder, "tekken.json"), "w") as f:
        json.dump(speech.tekken_json(), f)
        f.write("\n")
    return used


def load_dequantized(folder):
    raw = read_safetensors(os.path.join(folder, "consolidated.safetensors"))
    out = {}
    for name, a in raw.items():
        if name.endswith(".weight") and name[:-7] + ".scales" in raw:
            stem = name[:-7]
            out[stem] = dequantize_q4(a, raw[stem + ".scales"], raw[stem + ".biases"])
        elif name.endswith(".scales") or name.endswith(".biases"):
            continue
        else:
            out[name] = a.astype(np.float32)
    return out
