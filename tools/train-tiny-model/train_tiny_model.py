#!/usr/bin/python3
# Trains a small speech model of exactly the engine's architecture on espeak-ng speech and writes
# it as a converted model folder. Subcommands: "corpus" synthesises the word clips, "train" runs
# the training loop (resumable, with a wall-clock budget), "export" writes the 4-bit folder, the
# engine check's golden logits and the held-out figures. "all" runs the three in turn.
import argparse
import json
import os
import random
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tinymodel import speech, synth  # noqa: E402


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


# ---- corpus -----------------------------------------------------------------------------------

def train_combos(seed, count):
    rng = random.Random(seed)
    combos = set()
    voices = [speech.voice_name(b, v) for b in speech.BASE_VOICES for v in speech.TRAIN_VARIANTS]
    while len(combos) < count:
        combos.add((rng.choice(voices), rng.choice(speech.TRAIN_SPEEDS), rng.randint(30, 70)))
    return sorted(combos)


def sentence_jobs(seed, counts):
    """Seeded descriptions of the connected sentences: (engine, voice, words, speed/stretch,
    pitch, sox effects)."""
    rng = random.Random(seed)
    jobs = []
    for engine, n in counts:
        for _ in range(n):
            words = speech.random_sentence(rng, 2, 12)
            wpm = rng.randint(120, 220)
            if engine == "espeak-ng":
                voice = speech.voice_name(rng.choice(speech.BASE_VOICES),
                                          rng.choice(speech.TRAIN_VARIANTS))
                rate, pitch = wpm, rng.randint(25, 75)
            else:
                voice = rng.choice(speech.FLITE_TRAIN_VOICES if engine == "flite"
                                   else speech.FESTIVAL_TRAIN_VOICES)
                # Six in ten on another mean pitch (the voice's own intonation target, in Hz):
                # the pitch alone, the formants kept. Festival's HTS voice makes its own.
                rate = round(170.0 / wpm, 3)
                low, high = (140, 300) if voice in synth.WOMEN else (85, 260)
                pitch = rng.randint(low, high) if rng.random() < 0.6 and voice != "ona" else None
            effects = []
            # A shift of pitch and formants together (a shorter or longer vocal tract): the men's
            # voices up to a woman's or a child's, the women's down to a man's.
            if engine != "espeak-ng" and rng.random() < 0.7:
                low, high = (-500, 300) if voice in synth.WOMEN else (-300, 700)
                effects += ["pitch", str(rng.randint(low, high))]
            if rng.random() < 0.3:
                effects += ["reverb", str(rng.randint(10, 40)), "50", str(rng.randint(20, 60))]
            jobs.append((engine, voice, words, rate, pitch, effects))
    return jobs


def synth_chunk(chunk):
    """Runs in a worker process: [(index, job)] -> [(index, engine/voice, words, pcm, ends)]."""
    from tinymodel import synth
    out = []
    fest = [(i, j) for i, j in chunk if j[0] == "festival"]
    fest_results = synth.festival_sentences([(j[2], j[1], j[3], j[4]) for _, j in fest]) if fest else []
    done = {i: r for (i, _), r in zip(fest, fest_results)}
    for i, (engine, voice, words, rate, pitch, effects) in chunk:
        if engine == "espeak-ng":
            r = synth.espeak_sentence(words, voice, rate, pitch)
        elif engine == "flite":
            r = synth.flite_sentence(words, voice, rate, pitch)
        else:
            r = done.get(i)
        if r is None:
            continue
        pcm, ends = r
        if effects:
            x = synth.sox_effects(pcm, effects)
            pcm = x[:len(pcm)] if len(x) >= len(pcm) else np.concatenate(
                [x, np.zeros(len(pcm) - len(x), np.int16)])
        out.append((i, engine + ":" + voice, words, pcm, ends))
    return out


def cmd_corpus(a):
    import multiprocessing
    os.makedirs(a.work, exist_ok=True)
    t = time.time()
    held = speech.held_out_set(a.seed + 1, a.held_out)
    with open(os.path.join(a.work, "held-out.json"), "w") as f:
        json.dump(held, f, indent=1)
    if not os.path.exists(os.path.join(a.work, "bank.npz")):
        combos = train_combos(a.seed, a.combos)
        bank = speech.synth_bank(combos, speech.VOCAB_WORDS, workers=a.synth_workers)
        keys = sorted(bank)
        lengths = np.array([len(bank[k]) for k in keys])
        np.savez(os.path.join(a.work, "bank.npz"), clips=np.concatenate([bank[k] for k in keys]),
                 lengths=lengths, keys=np.array(["\t".join(map(str, k)) for k in keys]))
        log("corpus: %d word clips (%d voices/speeds/pitches x %d words), %.1f s of speech, %.0f s"
            % (len(keys), len(combos), len(speech.VOCAB_WORDS), lengths.sum() / 16000,
               time.time() - t))
    jobs = sentence_jobs(a.seed + 2, [("espeak-ng", a.espeak_sentences),
                                      ("flite", a.flite_sentences),
                                      ("festival", a.festival_sentences)])
    indexed = list(enumerate(jobs))
    chunks = [indexed[i:i + 40] for i in range(0, len(indexed), 40)]
    results = []
    with multiprocessing.Pool(a.synth_workers) as pool:
        for n, part in enumerate(pool.imap_unordered(synth_chunk, chunks)):
            results += part
            if n % 20 == 0:
                log("corpus: %d of %d sentences" % (len(results), len(jobs)))
    results.sort(key=lambda r: r[0])
    lengths = np.array([len(r[3]) for r in results])
    np.savez(os.path.join(a.work, "sentences.npz"),
             pcm=np.concatenate([r[3] for r in results]), lengths=lengths,
             voices=np.array([r[1] for r in results]),
             words=np.array([" ".join(r[2]) for r in results]),
             ends=np.array([" ".join(map(str, r[4])) for r in results]))
    log("corpus: %d connected sentences of %d, %.0f s of speech, %.0f s in all"
        % (len(results), len(jobs), lengths.sum() / 16000, time.time() - t))


def load_sentences(work):
    z = np.load(os.path.join(work, "sentences.npz"))
    pcm = z["pcm"]
    starts = np.concatenate([[0], np.cumsum(z["lengths"])[:-1]])
    out = []
    for s, n, words, ends, voice in zip(starts, z["lengths"], z["words"], z["ends"], z["voices"]):
        out.append((pcm[s:s + n], str(words).split(), [int(e) for e in str(ends).split()],
                    str(voice).split(":")[0]))
    return out


def load_bank(work):
    z = np.load(os.path.join(work, "bank.npz"))
    clips, lengths, keys = z["clips"], z["lengths"], z["keys"]
    starts = np.concatenate([[0], np.cumsum(lengths)[:-1]])
    by_combo = {}
    for k, s, n in zip(keys, starts, lengths):
        voice, speed, pitch, word = str(k).split("\t")
        if n < 400:  # a clip espeak-ng left nearly empty is no use
            continue
        by_combo.setdefault((voice, speed, pitch), {})[word] = clips[s:s + n]
    return by_combo


# ---- examples ---------------------------------------------------------------------------------

def pause_ms(rng):
    """A pause between words: mostly short, some up to two seconds."""
    r = rng.random()
    if r < 0.5:
        return rng.uniform(0, 250)
    if r < 0.8:
        return rng.uniform(250, 800)
    return rng.uniform(800, 2000)


def apart_example(rng, bank_items):
    combo, clips = bank_items[rng.randrange(len(bank_items))]
    words = [w for w in speech.random_sentence(rng, 2, 12) if w in clips]
    if len(words) < 1:
        words = [next(iter(clips))]
    parts, spans, at = [], [], 0
    for i, w in enumerate(words):
        if i > 0:
            gap = np.zeros(int(pause_ms(rng) * 16), np.int16)
            parts.append(gap)
            at += len(gap)
        parts.append(clips[w])
        at += len(clips[w])
        spans.append(at)
    return np.concatenate(parts), spans, words


# How often each engine's sentences are drawn: espeak-ng's voices are heard well; festival has the
# only women's voices but espeak-ng's variants.
ENGINE_WEIGHTS = {"espeak-ng": 1.0, "flite": 1.5, "festival": 2.0}


def connected_example(rng, sentences, with_pauses):
    """sentences: the corpus's sentences, by engine (ENGINE_WEIGHTS)."""
    engines = sorted(sentences)
    weights = [ENGINE_WEIGHTS[e] for e in engines]
    pool = sentences[rng.choices(engines, weights)[0]]
    pcm, words, ends, _ = pool[rng.randrange(len(pool))]
    if not with_pauses:
        return pcm, list(ends), words
    # Pauses put in after some words' ends: the same voice, speaking with breaks.
    parts, out_ends, at, shift = [], [], 0, 0
    for i, e in enumerate(ends):
        parts.append(pcm[at:e])
        out_ends.append(e + shift)
        at = e
        if i + 1 < len(ends) and rng.random() < 0.4:
            gap = np.zeros(int(pause_ms(rng) * 16), np.int16)
            parts.append(gap)
            shift += len(gap)
    parts.append(pcm[at:])
    return np.concatenate(parts), out_ends, words


def pink_noise(nprng, n):
    spec = np.fft.rfft(nprng.normal(size=n))
    f = np.arange(len(spec), dtype=np.float64)
    f[0] = 1.0
    x = np.fft.irfft(spec / np.sqrt(f), n)
    return x / (x.std() + 1e-9)


def make_example(rng, nprng, bank_items, sentences):
    r = rng.random()
    if r < 0.25 or not sentences:
        pcm, ends, words = apart_example(rng, bank_items)
    else:
        pcm, ends, words = connected_example(rng, sentences, r > 0.6)
    # At most 9 s of recording: drop the last words of a long one.
    while len(words) > 1 and ends[-1] > 9 * 16000:
        words, ends = words[:-1], ends[:-1]
        pcm = pcm[:ends[-1] + 1600]
    lead = int(rng.uniform(50, 600) * 16)
    x = np.concatenate([np.zeros(lead), pcm.astype(np.float64)])
    spans = [(lead, lead + e) for e in ends]
    peak = np.abs(x).max() or 1.0
    x *= 32767.0 * 10 ** (rng.uniform(-20, 0) / 20) / peak
    if rng.random() < 0.6:
        speech_rms = np.sqrt(np.mean(x[lead:lead + ends[-1]] ** 2)) + 1e-9
        noise = nprng.normal(size=len(x)) if rng.random() < 0.5 else pink_noise(nprng, len(x))
        x += noise * speech_rms * 10 ** (-rng.uniform(10, 30) / 20)
    else:
        x += nprng.normal(0.0, 32767.0 * 10 ** (rng.uniform(-75, -50) / 20), size=len(x))
    pcm = np.clip(np.round(x), -32768, 32767).astype(np.int16)
    # Half are heard through a warp of the mel bands by 0.88-1.15: formants lower or higher, as a
    # longer or shorter vocal tract than the synthesisers' gives.
    warp = rng.uniform(0.88, 1.15) if rng.random() < 0.5 else 1.0
    example = example_from_pcm(pcm, spans, words, warp)
    mask_bands_and_frames(rng, example[0])
    return example


def mask_bands_and_frames(rng, mel):
    """Two runs of up to 20 mel bands and two of up to 8 frames (80 ms, less than a word) set to
    the recording's mean, in place: the model cannot lean on any one band's detail of the
    synthesisers' voices."""
    fill = mel.mean()
    for _ in range(2):
        width = rng.randint(0, 20)
        low = rng.randint(0, mel.shape[1] - width)
        mel[:, low:low + width] = fill
    for _ in range(2):
        width = rng.randint(0, 8)
        start = rng.randint(0, max(0, mel.shape[0] - width))
        mel[start:start + width, :] = fill


def warp_mel(mel, alpha):
    """The log-mel frames with every band's content moved to alpha times its band number."""
    bands = mel.shape[1]
    src = np.clip(np.arange(bands) / alpha, 0, bands - 1)
    lo = np.floor(src).astype(np.int64)
    hi = np.minimum(lo + 1, bands - 1)
    t = (src - lo).astype(mel.dtype)
    return mel[:, lo] * (1 - t) + mel[:, hi] * t


def example_from_pcm(pcm, spans, words, warp=1.0):
    padded = speech.pad_for_whole_recording(pcm)
    lead = speech.LEFT_PAD_TOKENS * speech.SAMPLES_PER_TOKEN
    audio_tokens = len(padded) // speech.SAMPLES_PER_TOKEN - 1
    ids = [speech.word_token_id(w) for w in words]
    inputs, targets, first, last_row = speech.streaming_targets(
        ids, spans, lead, audio_tokens, speech.decode_budget(len(pcm)))
    mel = speech.log_mel(speech.pcm_to_float(padded))
    if warp != 1.0:
        mel = warp_mel(mel, warp)
    return mel, inputs, targets, first, last_row, audio_tokens


def batches(work, seed, batch_size, out_q, stop):
    items = sorted(load_bank(work).items())
    sentences = {}
    for s in load_sentences(work):
        sentences.setdefault(s[3], []).append(s)
    rng = random.Random(seed)
    nprng = np.random.default_rng(seed)
    while not stop.is_set():
        # Batches of recordings of like lengths, so little of a batch is padding.
        pool = sorted((make_example(rng, nprng, items, sentences) for _ in range(4 * batch_size)),
                      key=lambda e: e[0].shape[0])
        groups = [pool[i:i + batch_size] for i in range(0, len(pool), batch_size)]
        rng.shuffle(groups)
        for g in groups:
            out_q.put(g)


def collate(examples, torch):
    frames = max(e[0].shape[0] for e in examples)
    frames += (-frames) % 8
    rows = max(len(e[1]) for e in examples)
    mel = np.full((len(examples), frames, 128), -0.625, dtype=np.float32)
    tok = np.full((len(examples), rows), speech.PAD_ID, dtype=np.int64)
    tgt = np.full((len(examples), rows), -100, dtype=np.int64)
    # Each recording's own audio rows: past them its decode rows have no audio, as in the engine,
    # not the encoding of the batch's padding.
    has_audio = np.zeros((len(examples), frames // speech.FRAMES_PER_TOKEN, 1), dtype=np.float32)
    for i, (m, inp, t, first, last_row, audio_rows) in enumerate(examples):
        mel[i, :m.shape[0]] = m
        tok[i, :len(inp)] = inp
        tgt[i, first:last_row + 1] = t[first:last_row + 1]
        has_audio[i, :audio_rows] = 1.0
    return (torch.from_numpy(mel), torch.from_numpy(tok), torch.from_numpy(tgt),
            torch.from_numpy(has_audio))


# ---- model set-up -----------------------------------------------------------------------------

def dims_from_args(a):
    from tinymodel.model import Dims
    return Dims(enc_dim=a.enc_dim, enc_kv_dim=a.enc_dim, enc_ffn=2 * a.enc_dim, dim=a.dim,
                enc_active=a.enc_active,
                n_layers=a.layers, n_heads=4, n_kv_heads=2, head_dim=a.dim // 4,
                ffn=2 * a.dim, ada_dim=32, vocab=speech.vocab_size(),
                delay_tokens=speech.DELAY_TOKENS)


def held_out_examples(work):
    with open(os.path.join(work, "held-out.json")) as f:
        held = json.load(f)
    out = []
    for item in held:
        pcm, spans = speech.held_out_audio(item)
        out.append((item, pcm))
    return out


def transcribe(model, pcm, torch):
    padded = speech.pad_for_whole_recording(pcm)
    mel = torch.from_numpy(speech.log_mel(speech.pcm_to_float(padded)))
    ids = model.greedy(mel, speech.prompt_ids(), speech.EOS_ID, speech.decode_budget(len(pcm)))
    return ids, "".join(speech.token_text(i) for i in ids).split()


def held_out_wer(model, held, torch):
    errors = words = 0
    model.eval()
    for item, pcm in held:
        _, hyp = transcribe(model, pcm, torch)
        e, n = speech.word_error_rate(item["words"], hyp)
        errors, words = errors + e, words + n
    model.train()
    return errors / max(words, 1)


# ---- train ------------------------------------------------------------------------------------

def cmd_train(a):
    import torch
    import torch.nn.functional as F
    from tinymodel.model import SpeechModel
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    model = SpeechModel(dims_from_args(a))
    opt = torch.optim.AdamW(model.parameters(), lr=a.lr, betas=(0.9, 0.98), weight_decay=0.01)
    ckpt = os.path.join(a.work, "checkpoint.pt")
    step = 0
    frac0 = 0.0
    if os.path.exists(ckpt) and not a.fresh:
        state = torch.load(ckpt)
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        step = state["step"]
        frac0 = state.get("schedule", 0.0)
        log("resumed at step", step)
    elif a.init_from and a.init_from.endswith(".pt"):
        # A checkpoint of an earlier run: its float weights, a new optimiser and schedule.
        model.load_state_dict(torch.load(a.init_from)["model"])
        log("starting from the weights of", a.init_from)
    elif a.init_from:
        from tinymodel import export
        weights = export.load_dequantized(a.init_from)
        with torch.no_grad():
            for key, p in model.p.items():
                p.copy_(torch.from_numpy(weights[key.replace("|", ".")]))
        log("starting from the weights of", a.init_from)
    params = sum(p.numel() for p in model.parameters())
    log("parameters: %.2f M" % (params / 1e6))
    held = held_out_examples(a.work)
    held = held[::max(1, len(held) // a.eval_items)][:a.eval_items]
    # The examples are made in processes of their own: threads would hold the interpreter lock
    # that the training loop needs between its tensor operations.
    import multiprocessing
    ctx = multiprocessing.get_context("spawn")
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    q = ctx.Queue(maxsize=8)
    stop = ctx.Event()
    workers = [ctx.Process(target=batches, args=(a.work, a.seed * 1000 + step * 7 + i,
                                                 a.batch, q, stop), daemon=True)
               for i in range(a.data_workers)]
    for w in workers:
        w.start()
    start = time.time()
    deadline = start + a.minutes * 60
    total_steps = a.total_steps
    smooth = None
    frac = frac0
    last_eval = start
    while time.time() < deadline and step < total_steps:
        mel, tok, tgt, has_audio = collate(q.get(), torch)
        warm = min(1.0, (step + 1) / 100)
        # The learning rate decays over the steps or over the wall-clock budget, whichever runs
        # out first, so a slow machine still ends on a small rate.
        elapsed = (time.time() - start) / (a.minutes * 60)
        frac = min(1.0, max(step / total_steps, frac0 + (1 - frac0) * elapsed))
        lr = a.lr * warm * (0.1 + 0.9 * 0.5 * (1 + np.cos(np.pi * frac)))
        for g in opt.param_groups:
            g["lr"] = lr
        audio = model.encode(mel)
        audio = audio * has_audio[:, :audio.shape[1]]
        logits = model.decode(tok, audio)
        weight = torch.ones(speech.vocab_size())
        weight[speech.PAD_ID] = 1.0 / a.word_weight
        loss = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), tgt.reshape(-1),
                               weight=weight, ignore_index=-100)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        smooth = loss.item() if smooth is None else 0.98 * smooth + 0.02 * loss.item()
        if step % 10 == 0:
            with torch.no_grad():
                mask = tgt != -100
                pred = logits.argmax(-1)
                words = mask & (tgt != speech.PAD_ID)
                acc = (pred[words] == tgt[words]).float().mean().item()
            log("step %d loss %.4f (smoothed %.4f) word-row accuracy %.3f lr %.2e %.0f s"
                % (step, loss.item(), smooth, acc, lr, time.time() - start))
        if step % 50 == 0 or time.time() - last_eval > a.eval_every * 60:
            torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "step": step,
                        "schedule": frac}, ckpt)
        if time.time() - last_eval > a.eval_every * 60:
            log("step %d held-out WER (float, %d sentences) %.3f"
                % (step, len(held), held_out_wer(model, held, torch)))
            last_eval = time.time()
    stop.set()
    torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "step": step,
                "schedule": frac}, ckpt)
    log("trained %d steps in %.0f s; held-out WER (float) %.3f"
        % (step, time.time() - start, held_out_wer(model, held, torch)))


# ---- export -----------------------------------------------------------------------------------

def cmd_export(a):
    import torch
    from tinymodel import export
    from tinymodel.model import SpeechModel
    torch.set_num_threads(a.threads)
    model = SpeechModel(dims_from_args(a))
    ckpt = os.path.join(a.work, "checkpoint.pt")
    if os.path.exists(ckpt):
        model.load_state_dict(torch.load(ckpt)["model"])
    else:
        log("no checkpoint: exporting the initial weights")
    model.eval()
    held = held_out_examples(a.work)
    if a.skip_wer:
        held = held[:1]
    float_wer = held_out_wer(model, held, torch)
    used = export.write_model_folder(a.out, model)
    with torch.no_grad():
        for key, p in model.p.items():
            p.copy_(torch.from_numpy(used[key.replace("|", ".")]))
    q4_wer = held_out_wer(model, held, torch)
    log("held-out WER over %d sentences: float %.3f, 4-bit %.3f" % (len(held), float_wer, q4_wer))
    # The engine check: a held-out recording, the 4-bit model's whole-recording decode, and its
    # logits over every row of that decode.
    item, pcm = held[0]
    speech.write_wav(os.path.join(a.golden, "golden.wav"), pcm)
    ids, words = transcribe(model, pcm, torch)
    padded = speech.pad_for_whole_recording(pcm)
    mel = torch.from_numpy(speech.log_mel(speech.pcm_to_float(padded)))
    with torch.no_grad():
        audio = model.encode(mel[None])
        seq = speech.prompt_ids() + ids
        logits = model.decode(torch.tensor([seq]), audio)[0]
    rows = sorted(set([len(speech.prompt_ids()) - 1] +
                      [len(speech.prompt_ids()) - 1 + i for i, t in enumerate(ids)
                       if t != speech.PAD_ID][:3] + [len(seq) - 1]))
    golden = {
        "words": item["words"],
        "audio_rows": int(audio.shape[1]),
        "tokens": seq,
        "generated": ids,
        "transcript": " ".join(words),
        "argmax": [int(i) for i in logits.argmax(-1)],
        "rows": rows,
        "logits": [[round(float(v), 5) for v in logits[r]] for r in rows],
        "audio_embedding_row_0": [round(float(v), 5) for v in audio[0, 0, :16]],
    }
    with open(os.path.join(a.golden, "golden.json"), "w") as f:
        json.dump(golden, f)
        f.write("\n")
    log("golden: %s -> %s" % (" ".join(item["words"]), " ".join(words)))
    # The whole held-out set, also when --skip-wer decoded only its first recording.
    with open(os.path.join(a.work, "held-out.json")) as f:
        whole = json.load(f)
    with open(os.path.join(a.out, "held-out.json"), "w") as f:
        json.dump(whole, f, indent=1)
        f.write("\n")
    figures = {"held_out_sentences": len(held), "held_out_wer_float": round(float_wer, 4),
               "held_out_wer_4bit": round(q4_wer, 4)}
    with open(os.path.join(a.work, "figures.json"), "w") as f:
        json.dump(figures, f)
    if a.serve:
        engine_wer(a, held)


def engine_wer(a, held):
    """The engine's own figure: parly-serve on the written folder, every held-out recording
    through POST /v1/audio/transcriptions."""
    import re
    import subprocess
    import urllib.request
    import uuid
    run_dir = os.path.join(a.work, "run")
    os.makedirs(run_dir, exist_ok=True)
    server = subprocess.Popen([a.serve, "start", "--model-dir", a.out, "--host", "127.0.0.1",
                               "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True, env=dict(os.environ, PARLY_RUNTIME_DIR=run_dir))
    try:
        port = None
        for line in server.stdout:
            m = re.match(r"parly-serve listening on http://127\.0\.0\.1:(\d+)", line)
            if m:
                port = int(m.group(1))
                break
        if port is None:
            raise RuntimeError("parly-serve ended before listening")
        errors = words = 0
        for item, pcm in held:
            path = os.path.join(a.work, "engine-check.wav")
            speech.write_wav(path, pcm)
            boundary = uuid.uuid4().hex
            body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                     "Content-Type: audio/wav\r\n\r\n") % boundary).encode() + \
                open(path, "rb").read() + ("\r\n--%s--\r\n" % boundary).encode()
            req = urllib.request.Request(
                "http://127.0.0.1:%d/v1/audio/transcriptions" % port, data=body,
                headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
            text = json.loads(urllib.request.urlopen(req, timeout=120).read())["text"]
            e, n = speech.word_error_rate(item["words"], text.split())
            errors, words = errors + e, words + n
        log("held-out WER through parly-serve on the 4-bit files: %.3f" % (errors / max(words, 1)))
    finally:
        server.terminate()
        server.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("command", choices=["corpus", "train", "export", "all"])
    p.add_argument("--work", default="/tmp/parly-train-tiny", help="corpus and checkpoints")
    p.add_argument("--out", default="tools/models/tiny-trained", help="model folder to write")
    p.add_argument("--golden", default="tools/models/tiny-trained/check",
                   help="folder for the engine check's recording and logits")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--combos", type=int, default=80,
                   help="espeak-ng voice/speed/pitch combinations of the words spoken alone")
    p.add_argument("--espeak-sentences", type=int, default=4000)
    p.add_argument("--flite-sentences", type=int, default=6000)
    p.add_argument("--festival-sentences", type=int, default=18000)
    p.add_argument("--init-from",
                   help="model folder, or checkpoint (.pt) of a run, whose weights training starts from")
    p.add_argument("--held-out", type=int, default=30)
    p.add_argument("--synth-workers", type=int, default=6)
    p.add_argument("--enc-dim", type=int, default=128)
    p.add_argument("--enc-active", type=int, default=32,
                   help="encoder layers that train; the rest pass their input through")
    p.add_argument("--dim", type=int, default=256)
    p.add_argument("--layers", type=int, default=2)
    p.add_argument("--batch", type=int, default=16)
    p.add_argument("--lr", type=float, default=2e-3)
    p.add_argument("--word-weight", type=float, default=3.0)
    p.add_argument("--minutes", type=float, default=45.0)
    p.add_argument("--total-steps", type=int, default=4000)
    p.add_argument("--eval-every", type=float, default=8.0, help="minutes")
    p.add_argument("--eval-items", type=int, default=12)
    p.add_argument("--threads", type=int, default=10)
    p.add_argument("--data-workers", type=int, default=2)
    p.add_argument("--fresh", action="store_true", help="ignore an existing checkpoint")
    p.add_argument("--skip-wer", action="store_true",
                   help="export only the check's recording (an untrained model's decode is long)")
    p.add_argument("--serve", help="parly-serve program: also report the engine's WER")
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    if a.command in ("corpus", "all"):
        cmd_corpus(a)
    if a.command in ("train", "all"):
        cmd_train(a)
    if a.command in ("export", "all"):
        os.makedirs(a.golden, exist_ok=True)
        cmd_export(a)


if __name__ == "__main__":
    main()
