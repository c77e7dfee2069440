// Uploaded files of every common container and codec, generated at test time with the ffmpeg
// program (a format is skipped when ffmpeg or its encoder is missing), decoded to 16 kHz mono;
// and bad uploads (truncated, mislabelled, empty, video only, corrupt in the middle, too long),
// each ending in a decode error or the audio decoded so far, never a crash.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include "serve/audio_decode/audio_decode.h"
#include "test_support.h"

namespace {

namespace ad = serve::audio_decode;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The function-local static runs the shell probe on the first call and keeps the answer, so the
// many parameterised tests start one probe per process instead of one each.
bool have_ffmpeg() {
  static const bool found = std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
  return found;
}

// A file that can't be opened gives an empty vector, not an error: the iterator of a failed stream
// already equals the end iterator. That is why generate checks that the file exists first.
Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 440 Hz at half scale on both channels of 44.1 kHz stereo, unless another source is given.
constexpr const char* kStereoTone = "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=44100:d=1";

class GeneratedAudio : public ::testing::Test {
 protected:
  serve_test::TempDir tmp;

  // Runs ffmpeg with a lavfi source and the output options; none when ffmpeg or the encoder fails.
  std::optional<Bytes> generate(const std::string& file, const std::string& output_options,
                                const std::string& source = kStereoTone) {
    // The extension of `file` matters: ffmpeg picks the output container from it unless the
    // options name one, as "-f adts" does for tone.aac.
    const fs::path path = tmp.path() / file;
    // The single quotes keep the shell from acting on the `|`, `*` and parentheses of the filter
    // expression, so neither source nor path may contain a single quote. The output options stay
    // unquoted because the shell has to split them into separate arguments.
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i '" + source + "' " +
                                output_options + " '" + path.string() + "' >/dev/null 2>&1";
    // An unknown encoder or a rejected option shows up as a non-zero exit status; the second check
    // covers a run that reports success without leaving a file.
    if (std::system(command.c_str()) != 0 || !fs::exists(path)) return std::nullopt;
    return read_bytes(path);
  }
};

// Zero crossings per second and RMS (as a fraction of full scale) of the middle half.
struct Shape {
  double crossings_per_second = 0;
  double rms = 0;
};

// Only samples from one quarter to three quarters are measured, so codec delay, padding and fades
// at the ends don't distort the result. For 16000 samples the window is 4000 to 12000, half a
// second, in which a 440 Hz tone crosses zero about 440 times, giving 880 per second.
Shape shape_of(const std::vector<std::int16_t>& pcm) {
  Shape shape;
  const std::size_t from = pcm.size() / 4;
  const std::size_t to = pcm.size() * 3 / 4;
  // With fewer than two samples in the window there is no pair to compare, so both figures stay 0.
  // This also keeps the divisions below away from an empty window.
  if (to <= from + 1) return shape;
  std::size_t crossings = 0;
  double energy = 0;
  for (std::size_t i = from; i < to; ++i) {
    // The test on `from` keeps the sample before the window out of the count. Zero counts as
    // positive, so the run -1, 0, 1 is one crossing and not two.
    if (i > from && (pcm[i - 1] < 0) != (pcm[i] < 0)) ++crossings;
    const double x = pcm[i] / 32767.0;
    energy += x * x;
  }
  // The rate is that of the decoder's output, whatever rate the uploaded file had.
  const double seconds = static_cast<double>(to - from) / 16000.0;
  shape.crossings_per_second = static_cast<double>(crossings) / seconds;
  shape.rms = std::sqrt(energy / static_cast<double>(to - from));
  return shape;
}

// The file name does three jobs: its extension chooses the container, it is passed to
// decode_upload as the name hint, and format_case_name turns it into the test's name.
struct FormatCase {
  const char* file;
  const char* options;
  std::size_t tolerance;  // samples of 16 kHz audio either side of one second
};

// Tolerance 0 fits formats that keep the exact sample count: 44100 samples at 44.1 kHz, or 48000
// at 48 kHz, must become 16000. Lossy codecs work in whole frames and may add delay or padding, so
// they get 800 samples (50 ms) either way, and the block-based ADPCM gets 400 (25 ms).
const FormatCase kFormats[] = {
    {"pcm16.wav", "-c:a pcm_s16le", 0},
    {"float.wav", "-c:a pcm_f32le", 0},
    {"unsigned8.wav", "-c:a pcm_u8", 0},
    {"mono48k.wav", "-ac 1 -ar 48000 -c:a pcm_s24le", 0},
    {"adpcm.wav", "-c:a adpcm_ms", 400},
    {"tone.aiff", "-c:a pcm_s16be", 0},
    {"tone.caf", "-c:a pcm_s16le", 0},
    {"tone.flac", "-c:a flac", 0},
    {"tone.mp3", "-c:a libmp3lame -b:a 64k", 800},
    {"tone.mp2", "-c:a mp2 -b:a 128k", 800},
    {"tone.m4a", "-c:a aac -b:a 64k", 800},
    {"alac.m4a", "-c:a alac", 0},
    {"tone.aac", "-c:a aac -b:a 64k -f adts", 800},
    {"vorbis.ogg", "-c:a libvorbis", 800},
    {"opus.ogg", "-c:a libopus -b:a 32k", 800},
    {"opus16k.ogg", "-ar 16000 -c:a libopus -b:a 24k", 800},
    {"opus.webm", "-c:a libopus -b:a 32k", 800},
    {"vorbis.mka", "-c:a libvorbis", 800},
};

// GeneratedAudio already derives from testing::Test, so only the parameter interface is added
// here. Each TEST_P on this class runs once for every row of kFormats.
class EveryFormat : public GeneratedAudio, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(EveryFormat, DecodesToTheTone) {
  // GTEST_SKIP returns from the function it stands in, so it has to be in the test body itself;
  // inside a helper it would end only the helper.
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const FormatCase& c = GetParam();
  const auto bytes = generate(c.file, c.options);
  ASSERT_TRUE(bytes.has_value()) << "ffmpeg could not write " << c.file;
  // No content type is passed, so the decoder has just the bytes and the file name to go by.
  const auto pcm = ad::decode_upload(*bytes, c.file, std::nullopt);
  ASSERT_TRUE(pcm.has_value()) << c.file << ": " << pcm.error().error.chain();
  EXPECT_NEAR(static_cast<double>(pcm->size()), 16000.0, static_cast<double>(c.tolerance));
  const Shape shape = shape_of(*pcm);
  // A 440 Hz sine crosses zero twice per period, hence 880. The check catches a wrong or missing
  // resampling step: 44.1 kHz samples passed on as if they were 16 kHz would give about 319.
  EXPECT_NEAR(shape.crossings_per_second, 880.0, 30.0);
  // The RMS of a sine is its amplitude divided by the square root of 2, here about 0.354. Both
  // channels carry the same tone, so averaging keeps that level, while adding them without halving
  // would double it.
  EXPECT_NEAR(shape.rms, 0.5 / std::sqrt(2.0), 0.04);
}

// Every message a decode may end with.
bool is_decode_message(const std::string& chain) {
  // These are compared as prefixes, because a chain may go on with a cause, as in "failed decoding
  // opus payload: corrupted stream". A new or reworded decoder message needs an entry here, or the
  // damaged-copy test rejects it.
  static const std::vector<std::string> messages = {"failed probing audio payload",
                                                    "audio payload did not contain a supported audio track",
                                                    "audio track is missing codec parameters",
                                                    "audio track is missing sample rate",
                                                    "unsupported opus stream",
                                                    "failed reading opus packet",
                                                    "failed decoding opus payload",
                                                    "unsupported audio codec",
                                                    "failed decoding audio packet",
                                                    "failed reading audio packet",
                                                    "unsupported audio sample rate"};
  return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return chain.starts_with(m); });
}

TEST_P(EveryFormat, BrokenCopiesGiveAnErrorOrTheAudioSoFar) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const FormatCase& c = GetParam();
  const auto bytes = generate(c.file, c.options);
  ASSERT_TRUE(bytes.has_value()) << "ffmpeg could not write " << c.file;
  const std::size_t n = bytes->size();
  // Each entry owns its own copy of the bytes, so one kind of damage can't leak into the next.
  struct Damage {
    std::string what;
    Bytes bytes;
  };
  std::vector<Damage> damaged;
  damaged.push_back({"first half", Bytes(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(n / 2))});
  damaged.push_back({"first 100 bytes", Bytes(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(
                                                                                   std::min<std::size_t>(n, 100)))});
  Bytes middle = *bytes;
  // The garbage is computed from the index, so a failing run can be repeated with the same bytes.
  // As 131 is odd, the low byte takes all 256 values before it repeats. The upper bound stops at
  // the end of files with less than 300 bytes after the middle.
  for (std::size_t i = n / 2; i < std::min(n, n / 2 + 300); ++i) middle[i] = static_cast<std::uint8_t>(i * 131 + 7);
  damaged.push_back({"garbage in the middle", std::move(middle)});
  Bytes zeroed = *bytes;
  for (std::size_t i = n / 3; i < std::min(n, n / 3 + 64); ++i) zeroed[i] = 0;
  damaged.push_back({"zeros at a third", std::move(zeroed)});
  // Dropping one byte shifts everything after it, so signatures and offsets counted from the start
  // of the file no longer line up, though nearly all the data is intact.
  damaged.push_back({"without its first byte", Bytes(bytes->begin() + 1, bytes->end())});

  for (const auto& d : damaged) {
    const auto pcm = ad::decode_upload(d.bytes, c.file, std::nullopt);
    if (pcm) {
      // There is no lower limit, since a damaged copy may rightly decode to little or nothing. The
      // upper one is 1.1 seconds: the one-second tone plus room for codec padding, so damage can't
      // make the decoder invent long stretches of audio.
      EXPECT_LE(pcm->size(), 16000u + 1600u) << d.what;
      continue;
    }
    EXPECT_TRUE(is_decode_message(pcm.error().error.chain())) << d.what << ": " << pcm.error().error.chain();
  }
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so "pcm16.wav"
// becomes "pcm16_wav". The results must also be unique, so two files in kFormats may not differ in
// punctuation alone.
std::string format_case_name(const ::testing::TestParamInfo<FormatCase>& info) {
  std::string name;
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (const char* p = info.param.file; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryFormat, ::testing::ValuesIn(kFormats), format_case_name);

TEST_F(GeneratedAudio, ChannelsAreAveraged) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  // The tone on the left only: the mono mix carries it at half the level.
  const auto bytes = generate("left.wav", "-c:a pcm_f32le", "aevalsrc=0.5*sin(2*PI*440*t)|0:s=16000:d=1");
  ASSERT_TRUE(bytes.has_value());
  const auto pcm = ad::decode_upload(*bytes, "left.wav", "audio/wav");
  ASSERT_TRUE(pcm.has_value()) << pcm.error().error.chain();
  // This must be an ASSERT: the loop below reads index 12345 and relies on the full second being
  // there.
  ASSERT_EQ(pcm->size(), 16000u);
  // About 0.177. Taking the left channel alone, or adding the channels without halving, would give
  // about 0.354 and fail.
  EXPECT_NEAR(shape_of(*pcm).rms, 0.25 / std::sqrt(2.0), 0.005);
  // At 16 kHz nothing is interpolated: each sample is the 16-bit form of the mean.
  for (const std::size_t i : {std::size_t{1}, std::size_t{100}, std::size_t{12345}}) {
    const double t = static_cast<double>(i) / 16000.0;
    // One step of slack allows for rounding or truncation. At i = 100 the tone is 2.75 periods in,
    // where the sine is -1, so the expected value is -8191.75 and both -8191 and -8192 pass.
    EXPECT_NEAR((*pcm)[i], 0.25 * std::sin(2 * M_PI * 440 * t) * 32767.0, 1.0) << i;
  }
}

// A WAV file of 16-bit mono PCM with the given samples (the header written by hand).
Bytes wav_file(const std::vector<std::int16_t>& samples, std::uint32_t rate = 16000) {
  Bytes out;
  auto put32 = [&](std::uint32_t v) {
    // RIFF numbers are little-endian, and shifting writes the low byte first on any host: 16000,
    // which is 0x3E80, becomes 80 3E 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto put16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  // Copies exactly four characters without the terminating zero, so each tag must be four long;
  // that is why "fmt " carries a trailing space.
  auto text = [&](const char* s) { out.insert(out.end(), s, s + 4); };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  text("RIFF");
  // The RIFF size leaves out its own tag and length field, 8 of the 44 header bytes, which gives
  // 36. Seven samples make 14 data bytes, a size field of 50 and a file of 58 bytes.
  put32(36 + data_bytes);
  text("WAVE");
  text("fmt ");
  put32(16);
  put16(1);
  put16(1);
  put32(rate);
  // Bytes per second, at two bytes per mono sample. Even the 2,000,000,000 Hz used below gives
  // 4,000,000,000, which still fits in 32 unsigned bits.
  put32(rate * 2);
  put16(2);
  put16(16);
  text("data");
  put32(data_bytes);
  // The cast keeps the two's complement bit pattern, so -1 is written as FF FF.
  for (const auto s : samples) put16(static_cast<std::uint16_t>(s));
  return out;
}

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TEST(UploadDecode, HandWrittenWavPassesThroughExactly) {
  const std::vector<std::int16_t> samples = {0, 1, -1, 32767, -32768, 1234, -4321};
  const auto pcm = ad::decode_upload(wav_file(samples), "clip.wav", "audio/wav");
  ASSERT_TRUE(pcm.has_value()) << pcm.error().error.chain();
  // Through float and back: samples become floats by division by 32768 and return by
  // multiplication by 32767, so the extremes move by one step.
  EXPECT_EQ(*pcm, (std::vector<std::int16_t>{0, 1, -1, 32766, -32767, 1234, -4321}));
}

TEST(UploadDecode, BadUploadsWithoutFfmpegFiles) {
  const std::string kProbe = "failed probing audio payload";
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<std::string_view> name;
    std::optional<std::string_view> type;
    std::optional<std::string> error_prefix;  // none: decodes to no samples
  };
  const Bytes wav = wav_file(std::vector<std::int16_t>(1600, 100));
  const Case cases[] = {
      {"zero bytes", {}, "empty.wav", "audio/wav", kProbe},
      {"text file", text_bytes("Dear diary,\nToday I spoke into a microphone.\n"), "notes.txt", "text/plain", kProbe},
      {"text file without hints", text_bytes("just some words, nothing more\n"), std::nullopt, std::nullopt, kProbe},
      {"text named as wav", text_bytes("RIFF? no, just words in a file\n"), "speech.wav", "audio/wav", kProbe},
      {"subtitles", text_bytes("1\n00:00:01,000 --> 00:00:02,000\nHello\n\n"), "talk.srt", std::nullopt, kProbe},
      {"wav header only", wav_file({}), "silence.wav", std::nullopt, std::nullopt},
      {"first ten bytes of a wav", Bytes(wav.begin(), wav.begin() + 10), "cut.wav", std::nullopt, kProbe},
  };
  for (const auto& c : cases) {
    const auto pcm = ad::decode_upload(c.bytes, c.name, c.type);
    // A valid WAV header with no samples is a success with empty audio, which callers can tell
    // apart from a payload that isn't audio at all.
    if (!c.error_prefix) {
      ASSERT_TRUE(pcm.has_value()) << c.what << ": " << pcm.error().error.chain();
      EXPECT_TRUE(pcm->empty()) << c.what;
      continue;
    }
    ASSERT_FALSE(pcm.has_value()) << c.what;
    // The kind is checked besides the text because it separates unreadable audio from audio that
    // is too long, the other kind tested below.
    EXPECT_EQ(pcm.error().kind, ad::DecodeErrorKind::invalid_audio) << c.what;
    EXPECT_TRUE(pcm.error().error.chain().starts_with(*c.error_prefix)) << c.what << ": " << pcm.error().error.chain();
  }
}

TEST(UploadDecode, WrongHintsDoNotOverrideTheContent) {
  const Bytes wav = wav_file(std::vector<std::int16_t>(3200, 1000));
  // Each pair contradicts the WAV content by name, type or both. Getting exactly 3200 samples back
  // shows that the content decided the format.
  for (const auto& [name, type] : std::vector<std::pair<const char*, const char*>>{
           {"song.mp3", "audio/mpeg"}, {"clip.ogg", "audio/ogg"}, {"x.flac", "video/mp4"}, {"noext", "text/plain"}}) {
    const auto pcm = ad::decode_upload(wav, name, type);
    ASSERT_TRUE(pcm.has_value()) << name << ": " << pcm.error().error.chain();
    EXPECT_EQ(pcm->size(), 3200u) << name;
  }
}

TEST(UploadDecode, TheDurationLimitIsInclusive) {
  const Bytes two_seconds = wav_file(std::vector<std::int16_t>(2 * 16000, 0));
  const Bytes longer = wav_file(std::vector<std::int16_t>(2 * 16000 + 1, 0));
  // Two seconds at 16 kHz are 32000 samples: that many must pass, and 32001 must be refused.
  const ad::DecodeLimits limits{.max_seconds = 2};
  const auto fits = ad::decode_upload(two_seconds, "a.wav", std::nullopt, limits);
  ASSERT_TRUE(fits.has_value()) << fits.error().error.chain();
  EXPECT_EQ(fits->size(), 32000u);
  const auto refused = ad::decode_upload(longer, "a.wav", std::nullopt, limits);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ad::DecodeErrorKind::too_long);
  EXPECT_EQ(refused.error().error.chain(), "audio is longer than the limit of 2 seconds");

  const ad::DecodeLimits minutes{.max_seconds = 600};
  // The file refused above passes under a larger limit, so the refusal came from the limit and not
  // from the file.
  EXPECT_TRUE(ad::decode_upload(longer, "a.wav", std::nullopt, minutes).has_value());
}

TEST(UploadDecode, AbsurdSampleRatesAreRefused) {
  const auto pcm =
      ad::decode_upload(wav_file(std::vector<std::int16_t>(16, 0), 2'000'000'000), "fast.wav", std::nullopt);
  ASSERT_FALSE(pcm.has_value());
  EXPECT_EQ(pcm.error().error.chain(), "unsupported audio sample rate: 2000000000");
}

// A file of the muxer's format with one Opus track (mono, 48 kHz) holding the given packets as
// they are.
Bytes opus_file(const char* muxer, const std::vector<Bytes>& packets) {
  AVFormatContext* out = nullptr;
  // Checks in this function are EXPECT and not ASSERT, because a failing ASSERT returns without a
  // value, which a function returning Bytes can't do.
  EXPECT_GE(avformat_alloc_output_context2(&out, nullptr, muxer, nullptr), 0);
  AVStream* stream = avformat_new_stream(out, nullptr);
  stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  stream->codecpar->codec_id = AV_CODEC_ID_OPUS;
  stream->codecpar->sample_rate = 48000;
  av_channel_layout_default(&stream->codecpar->ch_layout, 1);
  const std::uint8_t head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0};
  // FFmpeg frees the extradata together with the codec parameters, so it has to come from FFmpeg's
  // allocator. The zeroed padding is there for readers that run past the end, and extradata_size
  // leaves it out.
  stream->codecpar->extradata = static_cast<std::uint8_t*>(av_mallocz(sizeof head + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(std::begin(head), std::end(head), stream->codecpar->extradata);
  stream->codecpar->extradata_size = sizeof head;
  stream->time_base = AVRational{1, 48000};
  EXPECT_GE(avio_open_dyn_buf(&out->pb), 0);
  // Writing the header may replace the stream's time base with one the muxer prefers, so the
  // packet times below are rescaled to the value read after this call. In Matroska, which counts
  // milliseconds, 960 ticks become 20.
  EXPECT_GE(avformat_write_header(out, nullptr), 0);
  std::int64_t pts = 0;
  for (const auto& data : packets) {
    AVPacket* packet = av_packet_alloc();
    EXPECT_GE(av_new_packet(packet, static_cast<int>(data.size())), 0);
    std::copy(data.begin(), data.end(), packet->data);
    packet->stream_index = 0;
    packet->pts = packet->dts = av_rescale_q(pts, AVRational{1, 48000}, stream->time_base);
    packet->duration = av_rescale_q(960, AVRational{1, 48000}, stream->time_base);
    pts += 960;
    // av_write_frame leaves ownership of the packet with the caller, hence the free that follows.
    // With a single track no interleaving is needed.
    EXPECT_GE(av_write_frame(out, packet), 0);
    av_packet_free(&packet);
  }
  EXPECT_GE(av_write_trailer(out), 0);
  std::uint8_t* buffer = nullptr;
  // Closing must come after the trailer, which writes out what the muxer still holds. The buffer
  // then belongs to this function, which copies it and frees it with av_free.
  const int size = avio_close_dyn_buf(out->pb, &buffer);
  Bytes bytes(buffer, buffer + size);
  av_free(buffer);
  // avio_close_dyn_buf has already released the I/O context, so the stale pointer is cleared
  // before the format context is freed.
  out->pb = nullptr;
  avformat_free_context(out);
  return bytes;
}

TEST(UploadDecode, OpusTracksWithoutGoodPackets) {
  // A code-3 packet announcing zero frames is refused by every Opus decoder. In Ogg: FFmpeg's
  // Matroska reader runs Opus through a parser that drops such packets before they reach us.
  const Bytes broken = {0x03, 0x00};
  const auto failing = ad::decode_upload(opus_file("ogg", {broken, broken, broken}), "voice.opus", std::nullopt);
  ASSERT_FALSE(failing.has_value()) << failing->size();
  EXPECT_EQ(failing.error().error.chain(), "failed decoding opus payload: corrupted stream");

  // Bad packets are skipped when others decode: one 20 ms CELT frame is 960 samples at 48 kHz,
  // 320 at 16 kHz. (A track with no packets at all cannot be written so that FFmpeg's readers
  // take it back: they refuse the file, or drop the track.)
  const Bytes good = {0xF8, 0xFF, 0xFE, 0x01};
  const auto mixed = ad::decode_upload(opus_file("ogg", {broken, good, broken}), "voice.opus", std::nullopt);
  ASSERT_TRUE(mixed.has_value()) << mixed.error().error.chain();
  // Exactly one frame's worth: the broken packets before and after add no silence, and nothing is
  // trimmed from the good one.
  EXPECT_EQ(mixed->size(), 320u);
}

TEST_F(GeneratedAudio, VideoWithoutSoundHasNoAudioTrack) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const auto video = generate("picture.mp4", "-c:v mpeg4 -t 0.2", "testsrc=size=64x48:rate=10:duration=0.2");
  ASSERT_TRUE(video.has_value());
  const auto pcm = ad::decode_upload(*video, "picture.mp4", "video/mp4");
  ASSERT_FALSE(pcm.has_value());
  // The container itself opens, so the failure comes from the search for a track and not from
  // probing, as it does for the picture below.
  EXPECT_EQ(pcm.error().error.chain(), "audio payload did not contain a supported audio track");

  // A picture is no audio container, whatever it is called.
  const auto image = generate("frame.png", "-frames:v 1", "testsrc=size=32x32:rate=1:duration=1");
  ASSERT_TRUE(image.has_value());
  const auto refused = ad::decode_upload(*image, "frame.wav", "audio/wav");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().error.chain().starts_with("failed probing audio payload"))
      << refused.error().error.chain();
}

TEST_F(GeneratedAudio, TheLimitHoldsForEveryCodecPath) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  // The sources below last three seconds, well past any codec padding, so each decoder has to hit
  // the one-second limit.
  const ad::DecodeLimits limits{.max_seconds = 1};
  for (const auto& [file, options] : std::vector<std::pair<const char*, const char*>>{
           {"long.flac", "-c:a flac"}, {"long.ogg", "-c:a libopus"}, {"long.mp3", "-c:a libmp3lame"}}) {
    const auto bytes = generate(file, options, "sine=frequency=300:sample_rate=48000:duration=3");
    ASSERT_TRUE(bytes.has_value()) << file;
    const auto pcm = ad::decode_upload(*bytes, file, std::nullopt, limits);
    ASSERT_FALSE(pcm.has_value()) << file;
    EXPECT_EQ(pcm.error().kind, ad::DecodeErrorKind::too_long) << file;
    // The unit is singular for a limit of 1, unlike the "2 seconds" expected earlier.
    EXPECT_EQ(pcm.error().error.chain(), "audio is longer than the limit of 1 second") << file;
  }
}

}  // namespace
