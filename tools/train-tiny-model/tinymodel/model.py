# The speech model as the engine computes it, in PyTorch: the causal convolution stem, the 32
# encoder layers (rotary positions in interleaved pairs, causal attention within the sliding
# window), the 4-frame stacking and the two-layer adapter, the decoder with grouped-query
# attention and the time-conditioned feed-forward norm, and the logits head tied to the token
# embedding. Parameters carry the names of the converted weights file.
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

ENCODER_LAYERS = 32  # fixed by the engine
NORM_EPS = 1e-5


class Dims:
    def __init__(self, **kw):
        self.mel_bins = 128
        self.enc_dim = 128
        self.enc_kv_dim = 128
        self.enc_ffn = 256
        self.enc_window = 750
        # Encoder layers that train; the others keep zero output projections and zero biases on
        # their residual branches, so they pass their input through exactly (also in 4 bits: an
        # all-zero group quantises to zero).
        self.enc_active = ENCODER_LAYERS
        self.dim = 256
        self.n_layers = 2
        self.n_heads = 4
        self.n_kv_heads = 2
        self.head_dim = 64
        self.ffn = 512
        self.ada_dim = 32
        self.vocab = 0
        self.rope_theta = 1000000.0
        self.enc_rope_theta = 1000000.0
        self.dec_window = 8192
        self.delay_tokens = 6
        self.__dict__.update(kw)


def rms_norm(x, w):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + NORM_EPS) * w


def rope(x, base, offset=0):
    """Rotary embedding over the whole head in interleaved pairs; x [B, H, T, D]."""
    d = x.shape[-1]
    pos = torch.arange(offset, offset + x.shape[-2], dtype=torch.float32, device=x.device)
    inv = base ** (-torch.arange(0, d, 2, dtype=torch.float32, device=x.device) / d)
    ang = pos[:, None] * inv[None, :]
    cos, sin = ang.cos(), ang.sin()
    x0, x1 = x[..., 0::2], x[..., 1::2]
    out = torch.stack([x0 * cos - x1 * sin, x0 * sin + x1 * cos], dim=-1)
    return out.flatten(-2)


def attention(q, k, v, window):
    """Causal attention, each query seeing the last `window` positions; q [B, H, T, D],
    k/v [B, Hkv, T, D]."""
    rep = q.shape[1] // k.shape[1]
    if rep > 1:
        k = k.repeat_interleave(rep, dim=1)
        v = v.repeat_interleave(rep, dim=1)
    t = q.shape[2]
    i = torch.arange(t, device=q.device)
    allowed = (i[None, :] <= i[:, None]) & (i[:, None] - i[None, :] < window)
    mask = torch.zeros(t, t, device=q.device).masked_fill(~allowed, float("-inf"))
    scale = q.shape[-1] ** -0.5
    scores = (q @ k.transpose(-1, -2)) * scale + mask
    return scores.softmax(-1) @ v


def sinusoidal(dim, t):
    half = dim // 2
    s = float(max(half, 1))
    j = torch.arange(half, dtype=torch.float32)
    ang = (10000.0 ** (-j / s)) * float(t)
    e = torch.zeros(dim)
    e[:half] = ang.cos()
    e[half:2 * half] = ang.sin()
    return e


def _param(*shape):
    return nn.Parameter(torch.empty(*shape))


class SpeechModel(nn.Module):
    """Parameters live in one ParameterDict under the weights file's names (dots as '|')."""

    def __init__(self, d):
        super().__init__()
        self.d = d
        self.p = nn.ParameterDict()
        self.linear_names = []
        enc_q = d.enc_dim
        self._add("encoder.conv_layers_0_conv.conv.weight", (d.enc_dim, 3, d.mel_bins), d.mel_bins * 3)
        self._add("encoder.conv_layers_0_conv.conv.bias", (d.enc_dim,), 0)
        self._add("encoder.conv_layers_1_conv.conv.weight", (d.enc_dim, 3, d.enc_dim), d.enc_dim * 3)
        self._add("encoder.conv_layers_1_conv.conv.bias", (d.enc_dim,), 0)
        for i in range(ENCODER_LAYERS):
            s = "encoder.transformer_layers.%d." % i
            self._add(s + "attention_norm.weight", (d.enc_dim,), -1)
            self._lin(s + "attention.wq", enc_q, d.enc_dim)
            self._add(s + "attention.wq.bias", (enc_q,), 0)
            self._lin(s + "attention.wk", d.enc_kv_dim, d.enc_dim)
            self._lin(s + "attention.wv", d.enc_kv_dim, d.enc_dim)
            self._add(s + "attention.wv.bias", (d.enc_kv_dim,), 0)
            self._lin(s + "attention.wo", d.enc_dim, enc_q, residual=True)
            self._add(s + "attention.wo.bias", (d.enc_dim,), 0)
            self._add(s + "ffn_norm.weight", (d.enc_dim,), -1)
            self._lin(s + "feed_forward_w1", d.enc_ffn, d.enc_dim)
            self._lin(s + "feed_forward_w3", d.enc_ffn, d.enc_dim)
            self._lin(s + "feed_forward_w2", d.enc_dim, d.enc_ffn, residual=True)
            self._add(s + "feed_forward_w2.bias", (d.enc_dim,), 0)
        with torch.no_grad():
            for i in range(d.enc_active, ENCODER_LAYERS):
                s = "encoder.transformer_layers.%d." % i
                for leaf in ("attention.wo", "attention.wo.bias", "feed_forward_w2",
                             "feed_forward_w2.bias"):
                    self.p[self.key(s + leaf)].zero_()
                    self.p[self.key(s + leaf)].requires_grad_(False)
        self._add("encoder.transformer_norm.weight", (d.enc_dim,), -1)
        self._lin("encoder.audio_language_projection_0", d.dim, 4 * d.enc_dim)
        self._lin("encoder.audio_language_projection_2", d.dim, d.dim)
        q_dim, kv_dim = d.n_heads * d.head_dim, d.n_kv_heads * d.head_dim
        for i in range(d.n_layers):
            s = "decoder.layers.%d." % i
            self._add(s + "attention_norm.weight", (d.dim,), -1)
            self._lin(s + "attention.wq", q_dim, d.dim)
            self._lin(s + "attention.wk", kv_dim, d.dim)
            self._lin(s + "attention.wv", kv_dim, d.dim)
            self._lin(s + "attention.wo", d.dim, q_dim, residual=True)
            self._add(s + "ffn_norm.weight", (d.dim,), -1)
            self._lin(s + "feed_forward_w1", d.ffn, d.dim)
            self._lin(s + "feed_forward_w3", d.ffn, d.dim)
            self._lin(s + "feed_forward_w2", d.dim, d.ffn, residual=True)
            self._add(s + "ada_rms_norm_t_cond.ada_down.weight", (d.ada_dim, d.dim), d.dim)
            self._add(s + "ada_rms_norm_t_cond.ada_up.weight", (d.dim, d.ada_dim), -2)
        self._add("decoder.norm.weight", (d.dim,), -1)
        self._lin("decoder.tok_embeddings", d.vocab, d.dim)
        with torch.no_grad():
            self.p[self.key("decoder.tok_embeddings")].normal_(0.0, d.dim ** -0.5)

    @staticmethod
    def key(name):
        return name.replace(".", "|")

    def w(self, name):
        return self.p[self.key(name)]

    def _add(self, name, shape, fan_in):
        t = _param(*shape)
        with torch.no_grad():
            if fan_in == 0:
                t.zero_()
            elif fan_in == -1:
                t.fill_(1.0)
            elif fan_in == -2:
                t.zero_()  # the time conditioning starts as the identity
            else:
                t.uniform_(-1.0, 1.0).mul_(math.sqrt(3.0 / fan_in))
        self.p[self.key(name)] = t

    def _lin(self, name, out_dim, in_dim, residual=False):
        scale = math.sqrt(3.0 / in_dim) * (0.3 if residual else 1.0)
        t = _param(out_dim, in_dim)
        with torch.no_grad():
            t.uniform_(-1.0, 1.0).mul_(scale)
        self.p[self.key(name)] = t
        self.linear_names.append(name)

    # ---- encoder ----

    def encode(self, mel):
        """mel [B, frames, 128] -> audio embeddings [B, frames' // 4, dim] (frames' the stem's
        output: (frames + 1) // 2)."""
        d = self.d
        x = F.pad(mel.transpose(1, 2), (2, 0))
        x = F.gelu(F.conv1d(x, self.w("encoder.conv_layers_0_conv.conv.weight").permute(0, 2, 1),
                            self.w("encoder.conv_layers_0_conv.conv.bias")))
        x = F.pad(x, (1, 0))
        x = F.gelu(F.conv1d(x, self.w("encoder.conv_layers_1_conv.conv.weight").permute(0, 2, 1),
                            self.w("encoder.conv_layers_1_conv.conv.bias"), stride=2))
        h = x.transpose(1, 2)
        b, t, _ = h.shape
        heads = d.n_heads
        hd = d.enc_dim // heads
        kvh = d.enc_kv_dim // hd
        for i in range(d.enc_active):  # the layers past these add nothing
            s = "encoder.transformer_layers.%d." % i
            y = rms_norm(h, self.w(s + "attention_norm.weight"))
            q = F.linear(y, self.w(s + "attention.wq"), self.w(s + "attention.wq.bias"))
            k = F.linear(y, self.w(s + "attention.wk"))
            v = F.linear(y, self.w(s + "attention.wv"), self.w(s + "attention.wv.bias"))
            q = rope(q.view(b, t, heads, hd).transpose(1, 2), d.enc_rope_theta)
            k = rope(k.view(b, t, kvh, hd).transpose(1, 2), d.enc_rope_theta)
            v = v.view(b, t, kvh, hd).transpose(1, 2)
            a = attention(q, k, v, d.enc_window).transpose(1, 2).reshape(b, t, heads * hd)
            h = h + F.linear(a, self.w(s + "attention.wo"), self.w(s + "attention.wo.bias"))
            y = rms_norm(h, self.w(s + "ffn_norm.weight"))
            f = F.silu(F.linear(y, self.w(s + "feed_forward_w1"))) * F.linear(y, self.w(s + "feed_forward_w3"))
            h = h + F.linear(f, self.w(s + "feed_forward_w2"), self.w(s + "feed_forward_w2.bias"))
        h = rms_norm(h, self.w("encoder.transformer_norm.weight"))
        tokens = t // 4
        stacked = h[:, :tokens * 4].reshape(b, tokens, 4 * d.enc_dim)
        e = F.gelu(F.linear(stacked, self.w("encoder.audio_language_projection_0")))
        return F.linear(e, self.w("encoder.audio_language_projection_2"))

    # ---- decoder ----

    def decode(self, tokens, audio):
        """tokens [B, n] (ids), audio [B, A, dim] -> logits [B, n, vocab]; row p adds audio row p
        when the audio has it."""
        d = self.d
        emb = self.w("decoder.tok_embeddings")
        x = F.embedding(tokens, emb)
        n = tokens.shape[1]
        a = audio[:, :n]
        if a.shape[1] < n:
            a = F.pad(a, (0, 0, 0, n - a.shape[1]))
        h = x + a
        b = h.shape[0]
        t_cond = sinusoidal(d.dim, d.delay_tokens).to(h.device)
        for i in range(d.n_layers):
            s = "decoder.layers.%d." % i
            y = rms_norm(h, self.w(s + "attention_norm.weight"))
            q = F.linear(y, self.w(s + "attention.wq")).view(b, n, d.n_heads, d.head_dim).transpose(1, 2)
            k = F.linear(y, self.w(s + "attention.wk")).view(b, n, d.n_kv_heads, d.head_dim).transpose(1, 2)
            v = F.linear(y, self.w(s + "attention.wv")).view(b, n, d.n_kv_heads, d.head_dim).transpose(1, 2)
            q, k = rope(q, d.rope_theta), rope(k, d.rope_theta)
            o = attention(q, k, v, d.dec_window).transpose(1, 2).reshape(b, n, d.n_heads * d.head_dim)
            h = h + F.linear(o, self.w(s + "attention.wo"))
            m = 1.0 + F.linear(F.gelu(F.linear(t_cond, self.w(s + "ada_rms_norm_t_cond.ada_down.weight"))),
                               self.w(s + "ada_rms_norm_t_cond.ada_up.weight"))
            y = rms_norm(h, self.w(s + "ffn_norm.weight")) * m
            f = F.silu(F.linear(y, self.w(s + "feed_forward_w1"))) * F.linear(y, self.w(s + "feed_forward_w3"))
            h = h + F.linear(f, self.w(s + "feed_forward_w2"))
        h = rms_norm(h, self.w("decoder.norm.weight"))
        return F.linear(h, emb)

    @torch.no_grad()
    def greedy(self, mel, prompt, eos_id, max_steps):
        """The whole-recording decode: prompt rows over the first audio rows, then one token per
        step until </s> or the budget. Returns the generated ids (without </s>)."""
        audio = self.encode(mel[None])
        seq = list(prompt[:audio.shape[1]])
        out = []
        while len(out) < max_steps:
            logits = self.decode(torch.tensor([seq]), audio)
            nxt = int(logits[0, -1].argmax())
            if nxt == eos_id:
                break
            out.append(nxt)
            seq.append(nxt)
        return out
