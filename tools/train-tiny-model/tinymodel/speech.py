# The vocabulary, the espeak-ng corpus and the audio conventions of the engine: how a recording is
# padded, how the log-mel front end computes its frames, and which output row of the decoder is due
# to emit which word. Pure NumPy, so the held-out check needs no PyTorch.
import base64
import json
import math
import random
import subprocess
from concurrent.futures import ThreadPoolExecutor

import numpy as np

SAMPLE_RATE = 16000
HOP = 160
WINDOW = 400
MEL_BANDS = 128
SAMPLES_PER_TOKEN = 1280
FRAMES_PER_TOKEN = 8

# The tokenizer's streaming facts (tekken.json "audio") and the server's fixed right pad.
LEFT_PAD_TOKENS = 8
DELAY_MS = 480
DELAY_TOKENS = DELAY_MS // 80
RIGHT_PAD_TOKENS = 17

# Special tokens: ranks below NUM_SPECIAL; the engine drafts [STREAMING_PAD] as id 32.
NUM_SPECIAL = 40
UNK_ID, BOS_ID, EOS_ID, PAD_ID = 0, 1, 2, 32

# Common English words without homophones among themselves or with the digits' names.
WORDS = """
the of and a in is it you that he was on are as with his they at be this have from or had by
not but what all were we when your can said there use an each which she do how if will up
other about out many then them these so some her would make like him into time has look more
go see way could people my than first water been call who now find long down day did get come
made may part over new sound take only little work know place year live me back give most very
after thing our just name good man think say great where help through much before line right
mean old any same tell boy follow came want show also around form small set put end does
another well large must big even such because turn here why ask went men read need land
different home us move try kind hand picture again change off play spell air away animal house
point page letter mother answer found study still learn should world open today yes
""".split()
DIGITS = [str(d) for d in range(10)]
VOCAB_WORDS = WORDS + DIGITS

BASE_VOICES = ["en-us", "en-gb", "en-gb-x-rp", "en-gb-scotland", "en-029", "en-gb-x-gbclan"]
# espeak-ng variants trained on, and those held out (never trained on: the tests speak with them).
TRAIN_VARIANTS = ["", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "f1", "f2", "f4", "f5", "klatt",
                  "klatt2", "klatt4", "Alex", "Andy", "adam", "announcer", "aunty", "benjamin",
                  "david", "edward", "grandma", "grandpa", "john", "linda", "max", "paul",
                  "quincy", "rob", "robert", "steph", "travis", "victor", "zac"]
HELD_OUT_VARIANTS = ["f3", "m8", "klatt3"]
TRAIN_SPEEDS = list(range(120, 221))
# flite's built-in voices and festival's voices (by the keys of synth.FESTIVAL_VOICES; "ona",
# "lp", "dita" and "lj" are the Catalan, Italian, Czech and Finnish women's voices speaking
# English).
FLITE_TRAIN_VOICES = ["kal", "kal16", "awb", "rms"]
FLITE_HELD_OUT_VOICE = "slt"
FESTIVAL_TRAIN_VOICES = ["kal", "ked", "ona", "lp", "dita", "lj"]
FESTIVAL_HELD_OUT_VOICE = "slt-hts"


def word_token_id(word):
    return NUM_SPECIAL + 256 + VOCAB_WORDS.index(word)


def vocab_size():
    return NUM_SPECIAL + 256 + len(VOCAB_WORDS)


def token_text(token_id):
    """The text a generated id stands for ('' for special tokens and bytes we never emit)."""
    rank = token_id - NUM_SPECIAL
    if rank < 256:
        return ""
    return " " + VOCAB_WORDS[rank - 256]


def voice_name(base, variant):
    return base + ("+" + variant if variant else "")


# ---- Synthesis ------------------------------------------------------------------------------

def synth_word(word, voice, speed, pitch):
    """One word spoken on its own: int16 samples at 16 kHz, silence trimmed at both ends by sox,
    so the clip starts and ends where the word does."""
    espeak = subprocess.Popen(
        ["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "--stdout", word],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    sox = subprocess.run(
        ["sox", "-t", "wav", "-", "-t", "raw", "-r", "16000", "-e", "signed-integer", "-b", "16",
         "-c", "1", "-", "silence", "1", "0.005", "0.5%", "reverse", "silence", "1", "0.005",
         "0.5%", "reverse"],
        stdin=espeak.stdout, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    espeak.stdout.close()
    espeak.wait()
    return np.frombuffer(sox.stdout, dtype="<i2").copy()


def synth_bank(combos, words, workers=6):
    """{(voice, speed, pitch, word): clip} for every combination, several synthesisers at once."""
    jobs = [(c, w) for c in combos for w in words]
    with ThreadPoolExecutor(max_workers=workers) as pool:
        clips = list(pool.map(lambda j: synth_word(j[1], *j[0]), jobs))
    return {(c[0], c[1], c[2], w): clip for (c, w), clip in zip(jobs, clips)}


def mix_sentence(clips, gaps_ms, lead_ms, gain=1.0, noise_db=None, rng=None):
    """Joins word clips with silent gaps after a silent lead. Returns the int16 samples and each
    word's [start, end) sample range."""
    parts = [np.zeros(int(lead_ms * 16), dtype=np.float64)]
    spans = []
    at = len(parts[0])
    for i, clip in enumerate(clips):
        if i > 0:
            gap = np.zeros(int(gaps_ms[i - 1] * 16), dtype=np.float64)
            parts.append(gap)
            at += len(gap)
        parts.append(clip.astype(np.float64))
        spans.append((at, at + len(clip)))
        at += len(clip)
    x = np.concatenate(parts) * gain
    if noise_db is not None:
        x = x + (rng or np.random).normal(0.0, 32767.0 * 10 ** (noise_db / 20.0), size=len(x))
    return np.clip(np.round(x), -32768, 32767).astype(np.int16), spans


def random_sentence(rng, lo=2, hi=8, digit_share=0.12):
    n = rng.randint(lo, hi)
    return [rng.choice(DIGITS) if rng.random() < digit_share else rng.choice(WORDS)
            for _ in range(n)]


# ---- The engine's conventions -----------------------------------------------------------------

def pad_for_whole_recording(pcm):
    """The whole-recording decode's input: left-pad tokens of silence, the samples, zeros to a
    whole token, then the right-pad tokens."""
    lead = LEFT_PAD_TOKENS * SAMPLES_PER_TOKEN
    align = (-len(pcm)) % SAMPLES_PER_TOKEN
    out = np.zeros(lead + len(pcm) + align + RIGHT_PAD_TOKENS * SAMPLES_PER_TOKEN, dtype=np.int16)
    out[lead:lead + len(pcm)] = pcm
    return out


def pcm_to_float(pcm):
    return pcm.astype(np.float32) / np.float32(32767.0)


def _mel_to_hz(mel):
    return np.where(mel < 15.0, mel * 200.0 / 3.0,
                    1000.0 * np.exp((mel - 15.0) * np.float32(0.068751775)))


def mel_filter_bank():
    bins = WINDOW // 2 + 1
    bin_hz = np.arange(bins, dtype=np.float32) * np.float32(8000.0 / 200.0)
    bin_hz[-1] = 8000.0
    points = MEL_BANDS + 2
    top = np.float32(45.24564)
    mel = np.arange(points, dtype=np.float32) * top / np.float32(points - 1)
    mel[-1] = top
    edge = _mel_to_hz(mel).astype(np.float32)
    bank = np.zeros((MEL_BANDS, bins), dtype=np.float32)
    for b in range(MEL_BANDS):
        lo, mid, hi = edge[b], edge[b + 1], edge[b + 2]
        enorm = 2.0 / (hi - lo) if hi > lo else 1.0
        rise = (bin_hz - lo) / (mid - lo) if mid > lo else np.zeros_like(bin_hz)
        fall = (hi - bin_hz) / (hi - mid) if hi > mid else np.zeros_like(bin_hz)
        bank[b] = np.maximum(0.0, np.minimum(rise, fall)) * enorm
    return bank


_BANK = mel_filter_bank()
_HANN = (0.5 - 0.5 * np.cos(np.arange(WINDOW, dtype=np.float64) * 2.0 * math.pi / WINDOW))


def log_mel(samples, leading_zeros=WINDOW // 2):
    """[frames, 128] log-mel of float samples, as a fresh front end computes them (its start-up
    zeros, then one frame per hop while a whole window is available)."""
    x = np.concatenate([np.zeros(leading_zeros, dtype=np.float64), samples.astype(np.float64)])
    n = (len(x) - WINDOW) // HOP + 1
    idx = np.arange(WINDOW)[None, :] + HOP * np.arange(n)[:, None]
    spec = np.fft.rfft(x[idx] * _HANN[None, :], axis=1)
    power = spec.real ** 2 + spec.imag ** 2
    mel = power @ _BANK.T.astype(np.float64)
    v = np.maximum(np.log10(np.maximum(mel, 1e-10)), -6.5)
    return ((v + 4.0) * 0.25).astype(np.float32)


def prompt_ids():
    return [BOS_ID] + [PAD_ID] * (LEFT_PAD_TOKENS + DELAY_TOKENS)


def decode_budget(samples):
    """The whole-recording decode's number of generated tokens for a recording of `samples`."""
    return LEFT_PAD_TOKENS + samples // SAMPLES_PER_TOKEN + RIGHT_PAD_TOKENS


def streaming_targets(word_ids, spans, lead_samples, audio_tokens, budget):
    """Decoder inputs and targets over positions 0 .. n-1 (teacher forcing): the prompt, then at
    output row p the word whose last sample lies in audio token p - delay, [STREAMING_PAD]
    elsewhere, up to the last audio token of the padded recording, and on to the last row the
    decode's `budget` of generated tokens reaches (the decode goes on past the audio, whose rows
    are then missing). There is no </s>: a model that has learnt to end where the words end also
    ends at a pause longer than its delay, which it cannot tell from the end; the decode ends with
    its budget instead. Row p's output is the input at p + 1. Returns (inputs, targets, first
    scored row, last scored row)."""
    prompt = prompt_ids()
    first = len(prompt) - 1
    due = {}
    for wid, (start, end) in zip(word_ids, spans):
        row = (lead_samples + end - 1) // SAMPLES_PER_TOKEN + DELAY_TOKENS
        while row in due:  # two words ending in one token: the second waits a row
            row += 1
        due[row] = wid
    assert max(due) < audio_tokens, "the right pad must cover the end of the sentence"
    rows = max(audio_tokens, len(prompt), first + budget)
    targets = [PAD_ID] * rows
    for r, wid in due.items():
        targets[r] = wid
    inputs = list(prompt) + [targets[r] for r in range(first, rows - 1)]
    assert len(inputs) == rows
    return inputs, targets, first, rows - 1


def word_error_rate(ref_words, hyp_words):
    r, h = ref_words, hyp_words
    d = list(range(len(h) + 1))
    for i in range(1, len(r) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(h) + 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (r[i - 1] != h[j - 1]))
            prev, d[j] = d[j], cur
    return d[len(h)], len(r)


# ---- Files of the model folder ----------------------------------------------------------------

def tekken_json():
    vocab = []
    for rank in range(256 + len(VOCAB_WORDS)):
        raw = bytes([rank]) if rank < 256 else (" " + VOCAB_WORDS[rank - 256]).encode()
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        vocab.append({"rank": rank, "token_bytes": base64.b64encode(raw).decode(),
                      "token_str": text})
    special = []
    for rank in range(NUM_SPECIAL):
        text = {UNK_ID: "<unk>", BOS_ID: "<s>", EOS_ID: "</s>",
                PAD_ID: "[STREAMING_PAD]"}.get(rank, "<SPECIAL_%d>" % rank)
        special.append({"rank": rank, "token_str": text, "is_control": True})
    return {
        "config": {"pattern": "[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+|\\s+",
                   "num_vocab_tokens": 256 + len(VOCAB_WORDS),
                   "default_vocab_size": vocab_size(),
                   "default_num_special_tokens": NUM_SPECIAL, "version": "v7"},
        "vocab": vocab,
        "special_tokens": special,
        "audio": {"sampling_rate": 16000, "frame_rate": 12.5, "transcription_delay_ms": DELAY_MS,
                  "streaming_n_left_pad_tokens": LEFT_PAD_TOKENS},
    }


def write_wav(path, pcm):
    data = pcm.astype("<i2").tobytes()
    header = b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt " + \
        (16).to_bytes(4, "little") + (1).to_bytes(2, "little") + (1).to_bytes(2, "little") + \
        (16000).to_bytes(4, "little") + (32000).to_bytes(4, "little") + \
        (2).to_bytes(2, "little") + (16).to_bytes(2, "little") + b"data" + \
        len(data).to_bytes(4, "little")
    with open(path, "wb") as f:
        f.write(header + data)


def held_out_set(seed, count):
    """What the tests synthesise again: connected sentences by flite's slt voice, festival's
    us-slt-hts voice and espeak-ng variants never trained on (spoken whole, after a silent lead),
    then words said apart by those espeak-ng variants with pauses of 0.1-1.5 s, and with 120 ms
    pauses."""
    rng = random.Random(seed)
    out = []
    for i in range(count):
        words = random_sentence(rng, 2, 12)
        kind = i % 3
        if kind == 0:
            item = {"form": "sentence", "engine": "flite", "voice": FLITE_HELD_OUT_VOICE,
                    "stretch": round(rng.uniform(0.85, 1.2), 2)}
        elif kind == 1:
            item = {"form": "sentence", "engine": "festival", "voice": FESTIVAL_HELD_OUT_VOICE,
                    "stretch": round(rng.uniform(0.85, 1.2), 2)}
        else:
            item = {"form": "sentence", "engine": "espeak-ng",
                    "voice": voice_name(BASE_VOICES[(i // 3) % 3],
                                        HELD_OUT_VARIANTS[(i // 3) % len(HELD_OUT_VARIANTS)]),
                    "speed": rng.randint(130, 210), "pitch": rng.randint(35, 65)}
        item["words"] = words
        item["lead_ms"] = 200
        out.append(item)
    for i in range(count // 2):
        words = random_sentence(rng, 3, 8)
        out.append({"form": "apart", "engine": "espeak-ng",
                    "voice": voice_name(BASE_VOICES[i % 2],
                                        HELD_OUT_VARIANTS[i % len(HELD_OUT_VARIANTS)]),
                    "speed": rng.randint(130, 210), "pitch": rng.randint(35, 65),
                    "words": words, "lead_ms": 200,
                    "gaps_ms": [rng.randint(100, 1500) for _ in words[1:]]})
    # The earlier model's held-out set: words said apart by the variant f3 with 120 ms pauses.
    rng = random.Random(seed)
    for i in range(30):
        words = random_sentence(rng, 3, 7)
        out.append({"form": "apart", "engine": "espeak-ng",
                    "voice": voice_name(BASE_VOICES[i % 2], "f3"), "speed": [145, 175][i % 2],
                    "pitch": 40 + 5 * (i % 4), "words": words, "lead_ms": 200,
                    "gaps_ms": [120] * (len(words) - 1)})
    return out


def resample_to_16k(path):
    out = subprocess.run(["sox", path, "-t", "raw", "-r", "16000", "-e", "signed-integer", "-b",
                          "16", "-c", "1", "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         check=True)
    return np.frombuffer(out.stdout, dtype="<i2").copy()


def speak_sentence(item):
    """A held-out sentence spoken whole by its engine's program, at 16 kHz, as the tests do."""
    import os
    import tempfile
    text = " ".join(item["words"])
    with tempfile.TemporaryDirectory() as d:
        wav = os.path.join(d, "s.wav")
        if item["engine"] == "espeak-ng":
            subprocess.run(["espeak-ng", "-v", item["voice"], "-s", str(item["speed"]), "-p",
                            str(item["pitch"]), "-w", wav, text], stderr=subprocess.DEVNULL,
                           check=True)
        elif item["engine"] == "flite":
            subprocess.run(["flite", "-voice", item["voice"], "--setf",
                            "duration_stretch=%s" % item["stretch"], "-t", text, "-o", wav],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        else:
            from . import synth
            subprocess.run(["text2wave", "-eval", "(begin (%s) (Parameter.set 'Duration_Stretch %s))"
                            % (synth.FESTIVAL_VOICES[item["voice"]], item["stretch"]), "-o", wav],
                           input=text.encode(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
        return resample_to_16k(wav)


def held_out_audio(item):
    if item.get("form") == "sentence":
        pcm = speak_sentence(item)
        return np.concatenate([np.zeros(item["lead_ms"] * 16, np.int16), pcm]), None
    clips = [synth_word(w, item["voice"], item["speed"], item["pitch"]) for w in item["words"]]
    gaps = item.get("gaps_ms") or [item["gap_ms"]] * (len(clips) - 1)
    pcm, spans = mix_sentence(clips, gaps, item["lead_ms"])
    return pcm, spans


if __name__ == "__main__":
    print(json.dumps({"vocab": vocab_size(), "words": len(VOCAB_WORDS)}))
