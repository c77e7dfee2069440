# Whole sentences from three synthesisers, each with the sample where every word ends: espeak-ng
# through its library (its word events give where each word starts; a word ends where the next
# begins, less the silence before it), flite through its program (the segment end times of
# -psdur, shared out among the words by each word's number of phones), and festival through its
# utterance's word relation (the end of each word's last segment). Every result is 16 kHz int16.
import ctypes
import os
import re
import subprocess
import tempfile

import numpy as np

SAMPLE_RATE = 16000

# ---- espeak-ng --------------------------------------------------------------------------------

_ESPEAK = None
_EVENT_WORD, _EVENT_END = 1, 5


class _EspeakEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("unique_identifier", ctypes.c_uint),
                ("text_position", ctypes.c_int), ("length", ctypes.c_int),
                ("audio_position", ctypes.c_int), ("sample", ctypes.c_int),
                ("user_data", ctypes.c_void_p), ("id", ctypes.c_char * 8)]


_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int,
                             ctypes.POINTER(_EspeakEvent))


class _Espeak:
    def __init__(self):
        self.lib = ctypes.CDLL("libespeak-ng.so.1")
        self.rate = self.lib.espeak_Initialize(1, 200, None, 0)  # retrieval mode
        if self.rate <= 0:
            raise RuntimeError("espeak-ng did not start")
        self.samples = []
        self.words = []

        def callback(wav, n, events):
            if n > 0:
                self.samples.append(np.ctypeslib.as_array(wav, shape=(n,)).copy())
            i = 0
            while events[i].type != 0:
                if events[i].type == _EVENT_WORD:
                    self.words.append((events[i].text_position, events[i].audio_position))
                i += 1
            return 0

        self.callback = _CALLBACK(callback)
        self.lib.espeak_SetSynthCallback(self.callback)

    def speak(self, text, voice, speed, pitch):
        self.samples, self.words = [], []
        # The library looks a voice up by its file where the program also takes a language:
        # "en-gb" is the file gmw/en.
        base, plus, variant = voice.partition("+")
        if base == "en-gb":
            voice = "gmw/en" + plus + variant
        if self.lib.espeak_SetVoiceByName(voice.encode()) != 0:
            raise RuntimeError("no espeak-ng voice " + voice)
        self.lib.espeak_SetParameter(1, int(speed), 0)
        self.lib.espeak_SetParameter(3, int(pitch), 0)
        data = text.encode()
        self.lib.espeak_Synth(data, len(data) + 1, 0, 1, 0, 0, None, None)
        self.lib.espeak_Synchronize()
        pcm = np.concatenate(self.samples) if self.samples else np.zeros(0, np.int16)
        return pcm.astype(np.int16), [(int(p), int(ms)) for p, ms in self.words]


def _voiced_end(x, lo, hi, rate):
    """The last sample in [lo, hi) of x whose 10 ms frame rises above a quiet floor."""
    frame = rate // 100
    floor = max(50.0, 0.02 * float(np.abs(x).max() if len(x) else 0))
    end = hi
    while end - frame > lo and np.abs(x[end - frame:end]).max() < floor:
        end -= frame
    return end


def espeak_sentence(words, voice, speed, pitch):
    """(pcm at 16 kHz, word end samples) or None when the word events do not match the words."""
    global _ESPEAK
    if _ESPEAK is None:
        _ESPEAK = _Espeak()
    text = " ".join(words)
    pcm, events = _ESPEAK.speak(text, voice, speed, pitch)
    # A word's start is that of the first word event within its characters (a digit may give
    # two events).
    starts_ms, at = [], 1
    for w in words:
        inside = [ms for pos, ms in events if at <= pos < at + len(w)]
        if not inside:
            return None
        starts_ms.append(min(inside))
        at += len(w) + 1
    if len(pcm) == 0 or starts_ms != sorted(starts_ms):
        return None
    rate = _ESPEAK.rate
    starts = [min(len(pcm), ms * rate // 1000) for ms in starts_ms]
    ends = []
    for i in range(len(words)):
        hi = starts[i + 1] if i + 1 < len(words) else len(pcm)
        ends.append(_voiced_end(pcm, starts[i], hi, rate))
    return _to_16k(pcm, rate, ends)


# ---- flite ------------------------------------------------------------------------------------

_FLITE_PHONES = {}


def _flite_segments(text, voice, options, wav):
    out = subprocess.run(["flite", "-voice", voice] + options + ["-psdur", "-t", text, "-o", wav],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True)
    segs = []
    for tok in out.stdout.split():
        name, _, end = tok.rpartition(":")
        segs.append((name, float(end)))
    return segs


def flite_phone_count(word, voice):
    key = (word, voice)
    if key not in _FLITE_PHONES:
        with tempfile.TemporaryDirectory() as d:
            segs = _flite_segments(word, voice, [], os.path.join(d, "w.wav"))
        _FLITE_PHONES[key] = sum(1 for n, _ in segs if n != "pau")
    return _FLITE_PHONES[key]


def flite_sentence(words, voice, stretch=1.0, f0=None):
    options = ["--setf", "duration_stretch=%.3f" % stretch]
    if f0 is not None:
        options += ["--setf", "int_f0_target_mean=%.1f" % f0]
    with tempfile.TemporaryDirectory() as d:
        wav = os.path.join(d, "s.wav")
        segs = _flite_segments(" ".join(words), voice, options, wav)
        pcm, rate = read_wav(wav)
    phones = [(n, e) for n, e in segs if n != "pau"]
    counts = [flite_phone_count(w, voice) for w in words]
    if sum(counts) != len(phones) or min(counts) == 0:
        return None
    ends, at = [], 0
    for c in counts:
        at += c
        ends.append(int(round(phones[at - 1][1] * rate)))
    return _to_16k(pcm, rate, ends)


# ---- festival ---------------------------------------------------------------------------------

FESTIVAL_VOICES = {"kal": "voice_kal_diphone", "ked": "voice_ked_diphone",
                   "ona": "voice_upc_ca_ona_hts", "lp": "voice_lp_diphone",
                   "dita": "voice_czech_dita", "lj": "voice_suo_fi_lj_diphone",
                   "slt-hts": "voice_cmu_us_slt_arctic_hts"}

# Debian has no English women's voices for festival but the held-out one, so four women's voices
# of other languages speak English too: each vocabulary word's pronunciation in festival's
# English lexicon, its phones mapped to the nearest of the voice's own (the voice's stress marks
# kept), given to the voice's lexicon as new entries. They speak with an accent (no "h" in Catalan
# or Italian, "v" as "b" in Catalan, no schwa in Italian, Czech or Finnish, no "z" in Finnish),
# but in a woman's voice through another vocoder.
_COMMON_PHONES = {
    "aa": "a", "ae": "E", "ah": "a", "ao": "O", "aw": "a w", "ax": "ax", "axr": "ax r", "ay": "a j",
    "eh": "E", "er": "E r", "ey": "e j", "ih": "i", "iy": "i", "ow": "o w", "oy": "O j", "uh": "u",
    "uw": "u", "el": "ax l", "em": "ax m", "en": "ax n", "b": "b", "ch": "t S", "d": "d",
    "dh": "d", "dx": "d", "f": "f", "g": "g", "hh": "", "hv": "", "jh": "d Z", "k": "k", "l": "l",
    "m": "m", "n": "n", "ng": "n", "p": "p", "r": "r", "s": "s", "sh": "S", "t": "t", "th": "t",
    "v": "b", "w": "w", "y": "j", "z": "z", "zh": "Z"}
FOREIGN_PHONES = {
    "ona": _COMMON_PHONES,  # upc_catalan phones
    "lp": dict(_COMMON_PHONES, ax="a", axr="e r", el="e l", em="e m", en="e n", ch="tS",
               jh="dZ", ng="ng", v="v", aw="a u", ay="a i", ey="e i", ow="o u", oy="O i"),
    # Czech phones: long vowels with ":", "~" for the palatal and post-alveolar consonants.
    "dita": dict(_COMMON_PHONES, aa="a:", ae="e", ao="o:", aw="a u", ax="e", axr="e r",
                 ay="a j", eh="e", er="e r", ey="e j", iy="i:", ow="o u", oy="o j", uw="u:",
                 el="e l", em="e m", en="e n", ch="c~", hh="h", hv="h", jh="dz~", sh="s~",
                 v="v", w="u", zh="z~"),
    # Finnish phones (worldbet: "@" the vowel of "cat", "7" that of "bird", long with ":"); the
    # voice has no diphones of its "w", so "w" is its "v".
    "lj": dict(_COMMON_PHONES, aa="a:", ae="@", ao="o:", aw="a u", ax="e", axr="e r",
               ay="a i", eh="e", er="7 r", ey="e i", iy="i:", ow="o u", oy="o i", uw="u:",
               el="e l", em="e m", en="e n", ch="t S", hh="h", hv="h", jh="d S", ng="N",
               th="T", v="v", w="v", z="s", zh="S"),
}
# Voices whose stressed vowels are phones of their own ("a1"); the others mark only the syllable.
_STRESSED_PHONES = {"ona", "lp"}
# Voices whose text analysis takes no list of words: they get the words as text, each one found
# in the entries given them before their letter-to-sound rules are asked.
_TEXT_ONLY = {"dita", "lj"}
WOMEN = {"ona", "lp", "dita", "lj", "slt-hts"}
_STRESSABLE = {"a", "e", "E", "i", "o", "O", "u"}
_DIGIT_NAMES = "zero one two three four five six seven eight nine".split()
_ENGLISH = {}


def _spoken(word):
    return _DIGIT_NAMES[int(word)] if word.isdigit() else word


def english_pronunciations(words):
    """word -> [(English phones, stress)] from festival's English lexicon (its digits by name)."""
    missing = sorted({_spoken(w) for w in words} - set(_ENGLISH))
    if missing:
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "look.scm")
            with open(script, "w") as f:
                f.write("(voice_kal_diphone)\n" + "".join(
                    '(format t "L %%l\\n" (lex.lookup "%s" nil))\n' % w for w in missing))
            out = subprocess.run(["festival", "-b", script], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True, check=True).stdout
        for line in out.splitlines():
            m = re.match(r'L \("([^"]+)" \S+ \((.*)\)\)$', line)
            if m:
                _ENGLISH[m.group(1)] = [(ph.split(), int(st)) for ph, st in
                                        re.findall(r"\(\(([^()]*)\) (\d)\)", m.group(2))]
    return {w: _ENGLISH[_spoken(w)] for w in words if _spoken(w) in _ENGLISH}


def foreign_syllables(english, table, stressed_phones=True):
    """[(English phones, stress)] -> [(the voice's phones, stress)]: with stressed_phones, the
    first vowel of a stressed syllable takes the voice's stressed form ("a1"); a syllable left
    empty (a lone "h") is a schwa."""
    out = []
    for phones, stress in english:
        mapped = []
        for p in phones:
            for q in table[p].split():
                if (stressed_phones and stress == 1 and q in _STRESSABLE
                        and not any(x[-1] == "1" for x in mapped)):
                    q += "1"
                mapped.append(q)
        out.append((mapped or [table["ax"]], stress))
    return out


def _lexicon_entries(voice, words):
    entries = []
    for word, english in english_pronunciations(words).items():
        sylls = foreign_syllables(english, FOREIGN_PHONES[voice], voice in _STRESSED_PHONES)
        entries.append("(lex.add.entry '(\"%s\" nil (%s)))" % (_spoken(word), " ".join(
            "((%s) %d)" % (" ".join(p), s) for p, s in sylls)))
    return entries


_FESTIVAL_SCRIPT = """
(define (say1 voice entries stretch f0 kind text out)
  (eval (list voice))
  (if entries (eval (list entries)))
  (if (> f0 0)
      (set! int_lr_params (list (list 'target_f0_mean f0) (list 'target_f0_std (* 0.14 f0))
                                '(model_f0_mean 170) '(model_f0_std 34))))
  (Parameter.set 'Duration_Stretch stretch)
  (let ((utt (utt.synth (eval (list 'Utterance kind text)))))
    (utt.save.wave utt out 'riff)
    (format t "W %s" out)
    (mapcar (lambda (w) (format t " %f" (item.feat w "R:SylStructure.daughtern.daughtern.end")))
            (utt.relation.items utt 'Word))
    (format t "\\n")))
"""


def festival_sentences(jobs):
    """jobs: [(words, voice key, duration stretch, mean pitch in Hz or None)] -> [(pcm, ends) or
    None], one festival run. The pitch is that of the diphone voices' intonation targets; the
    other languages' voices speak the words by name (digits too) from the entries given them."""
    with tempfile.TemporaryDirectory() as d:
        lines = [_FESTIVAL_SCRIPT]
        for voice in sorted({v for _, v, _, _ in jobs} & set(FOREIGN_PHONES)):
            words = sorted({w for ws, v, _, _ in jobs if v == voice for w in ws})
            lines.append("(define (entries_%s)\n  %s)"
                         % (voice, "\n  ".join(_lexicon_entries(voice, words))))
        for i, (words, voice, stretch, f0) in enumerate(jobs):
            # The other languages' voices get the words themselves where they can: their own text
            # rules would spell out a word without their vowels ("my", "try") letter by letter.
            # The Czech and Finnish ones take only text, but "y" is a vowel of theirs.
            if voice in _TEXT_ONLY:
                entries, kind = "'entries_" + voice, "'Text"
                text = '"%s"' % " ".join(_spoken(w) for w in words)
            elif voice in FOREIGN_PHONES:
                entries, kind = "'entries_" + voice, "'Words"
                text = "'(%s)" % " ".join('"%s"' % _spoken(w) for w in words)
            else:
                entries, kind, text = "nil", "'Text", '"%s"' % " ".join(words)
            lines.append('(say1 \'%s %s %.3f %.1f %s %s "%s/%d.wav")'
                         % (FESTIVAL_VOICES[voice], entries, stretch, f0 or 0, kind, text, d, i))
        script = os.path.join(d, "run.scm")
        with open(script, "w") as f:
            f.write("\n".join(lines) + "\n")
        out = subprocess.run(["festival", "-b", script], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        ends_by_file = {}
        for line in out.stdout.splitlines():
            parts = line.split()
            if len(parts) >= 2 and parts[0] == "W":
                ends_by_file[parts[1]] = [float(v) for v in parts[2:]]
        results = []
        for i, (words, _, _, _) in enumerate(jobs):
            path = "%s/%d.wav" % (d, i)
            ends = ends_by_file.get(path)
            if ends is None or len(ends) != len(words) or not os.path.exists(path):
                results.append(None)
                continue
            pcm, rate = read_wav(path)
            results.append(_to_16k(pcm, rate, [int(round(e * rate)) for e in ends]))
        return results


# ---- audio ------------------------------------------------------------------------------------

def read_wav(path):
    with open(path, "rb") as f:
        data = f.read()
    pos, rate, channels, pcm = 12, 16000, 1, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], "little")
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            channels = int.from_bytes(body[2:4], "little")
            rate = int.from_bytes(body[4:8], "little")
        elif tag == b"data":
            pcm = np.frombuffer(body[:len(body) // 2 * 2], dtype="<i2")
        pos += 8 + size + (size & 1)
    if pcm is None:
        raise RuntimeError("no data in " + path)
    if channels > 1:
        pcm = pcm[::channels]
    return pcm.astype(np.int16), rate


def sox_effects(pcm, effects):
    """int16 16 kHz through sox effects (same length kept by trimming or padding)."""
    out = subprocess.run(["sox", "-t", "raw", "-r", "16000", "-e", "signed-integer", "-b", "16",
                          "-c", "1", "-", "-t", "raw", "-r", "16000", "-e", "signed-integer",
                          "-b", "16", "-c", "1", "-"] + effects,
                         input=pcm.astype("<i2").tobytes(), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True)
    return np.frombuffer(out.stdout, dtype="<i2").astype(np.int16)


def _to_16k(pcm, rate, ends):
    if rate != SAMPLE_RATE:
        out = subprocess.run(["sox", "-t", "raw", "-r", str(rate), "-e", "signed-integer", "-b",
                              "16", "-c", "1", "-", "-t", "raw", "-r", "16000", "-e",
                              "signed-integer", "-b", "16", "-c", "1", "-"],
                             input=pcm.astype("<i2").tobytes(), stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, check=True)
        pcm = np.frombuffer(out.stdout, dtype="<i2").astype(np.int16)
        ends = [min(len(pcm), e * SAMPLE_RATE // rate) for e in ends]
    ends = [max(1, min(len(pcm), e)) for e in ends]
    for i in range(1, len(ends)):
        ends[i] = max(ends[i], ends[i - 1])
    return pcm, ends
