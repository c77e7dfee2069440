// The demux and decode of one uploaded file: FFmpeg reads the container from memory (only audio
// containers are let through), Opus packets go to libopus, every other codec to FFmpeg's decoders,
// and each decoded block is mixed to mono as it arrives.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <opus/opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include "serve/audio_decode/audio_decode.h"

#include "common/ascii.h"
#include "common/try.h"

namespace serve::audio_decode {
namespace {

// FFmpeg's names of the demuxers that read the containers we accept: WAV (with RF64), AIFF, CAF,
// ISO media (MP4, M4A, MOV), Ogg, Matroska/WebM, bare MPEG audio, FLAC and ADTS AAC.
constexpr std::array<std::string_view, 9> kAudioContainers = {
    "wav", "aiff", "caf", "mov,mp4,m4a,3gp,3g2,mj2", "ogg", "matroska,webm", "mp3", "flac", "aac",
};
// Second gate inside FFmpeg: avformat_open_input refuses a demuxer whose name is not matched here.
// One alias of a comma-joined name is enough, so "mov" lets the whole "mov,mp4,m4a,3gp,3g2,mj2"
// demuxer through, while kAudioContainers compares full names. A container added to one list must
// be added to the other.
constexpr const char* kFormatWhitelist = "wav,aiff,caf,mov,ogg,matroska,mp3,flac,aac";

// Probe sizes double from 2 KiB to 1 MiB: 2048 * 2^9 = 1048576, so one upload is probed at most
// ten times.
constexpr int kProbeStart = 2048;
constexpr int kProbeMax = 1 << 20;
constexpr int kIoBufferSize = 64 * 1024;

// The output rates opus_decoder_create accepts; for another rate it returns an error instead of a
// decoder.
constexpr std::array<int, 5> kOpusRates = {8000, 12000, 16000, 24000, 48000};

// The return value of av_strerror can be ignored: for an unknown code it still writes a generic
// text into the buffer.
std::string av_error_text(int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> buffer{};
  av_strerror(code, buffer.data(), buffer.size());
  return std::string(buffer.data());
}

DecodeError invalid(std::string message) {
  return {DecodeErrorKind::invalid_audio, Error(std::move(message))};
}
// Keeps the stable message apart from the library's own wording, which goes into the error's
// cause.
DecodeError invalid(std::string message, std::string cause) {
  return {DecodeErrorKind::invalid_audio, Error(std::move(message), std::move(cause))};
}
// States whole minutes as minutes and everything else as seconds: 600 gives "10 minutes", 60 gives
// "1 minute", 90 gives "90 seconds".
DecodeError too_long(std::uint32_t max_seconds) {
  const bool minutes = max_seconds % 60 == 0 && max_seconds > 0;
  const std::uint32_t count = minutes ? max_seconds / 60 : max_seconds;
  const std::string limit = fmt::format("{} {}{}", count, minutes ? "minute" : "second", count == 1 ? "" : "s");
  return {DecodeErrorKind::too_long, Error(fmt::format("audio is longer than the limit of {}", limit))};
}

// FFmpeg's own log would print every complaint about a malformed upload on standard error.
void quiet_ffmpeg() {
  // The initialiser of a function-local static runs once even when several uploads decode at the
  // same time. The log level is global to the process, so it also silences other FFmpeg use in it.
  static const bool once = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)once;
}

// The upload as FFmpeg's input: a read and seek cursor over the bytes in memory.
class MemoryInput {
 public:
  // Holds a view, not a copy: the upload's bytes must outlive this object. Copying is deleted
  // because FFmpeg keeps this object's address as its callback argument.
  explicit MemoryInput(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  MemoryInput(const MemoryInput&) = delete;
  MemoryInput& operator=(const MemoryInput&) = delete;
  // Frees the buffer through io_->buffer rather than a remembered pointer, since FFmpeg may
  // replace the buffer while it reads. The format context using this input has to be closed first.
  ~MemoryInput() {
    if (io_) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
  }

  // Call once per object; the result stays owned by it and is null when memory runs out. Once the
  // context exists it owns the buffer, so the buffer is freed here only when creating the context
  // failed.
  AVIOContext* open() {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (!buffer) return nullptr;
    io_ = avio_alloc_context(buffer, kIoBufferSize, 0, this, &MemoryInput::read, nullptr, &MemoryInput::seek);
    if (!io_) av_free(buffer);
    return io_;
  }

 private:
  // FFmpeg's read callback. With 100 bytes left and a request for 65536 it returns 100, and the
  // next call reports the end through AVERROR_EOF. The subtraction cannot wrap because seek keeps
  // position_ within the bytes.
  static int read(void* opaque, std::uint8_t* out, int size) {
    auto* self = static_cast<MemoryInput*>(opaque);
    const std::size_t left = self->bytes_.size() - self->position_;
    if (left == 0) return AVERROR_EOF;
    const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(std::max(size, 0)));
    std::memcpy(out, self->bytes_.data() + self->position_, n);
    self->position_ += n;
    return static_cast<int>(n);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<MemoryInput*>(opaque);
    const auto size = static_cast<std::int64_t>(self->bytes_.size());
    // A size query, not a move: the cursor stays where it is.
    if (whence & AVSEEK_SIZE) return size;
    std::int64_t target = 0;
    // AVSEEK_FORCE is a flag added to the whence value, so it is masked off before the comparison.
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET:
        target = offset;
        break;
      case SEEK_CUR:
        target = static_cast<std::int64_t>(self->position_) + offset;
        break;
      case SEEK_END:
        target = size + offset;
        break;
      default:
        return AVERROR(EINVAL);
    }
    // A target equal to the size is allowed and makes the next read report the end. For 1000
    // bytes, SEEK_END with -100 lands on 900, while SEEK_END with 1 is refused and leaves the
    // cursor unmoved.
    if (target < 0 || target > size) return AVERROR(EINVAL);
    self->position_ = static_cast<std::size_t>(target);
    return target;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  AVIOContext* io_ = nullptr;
};

// A demuxer may ask to open further files (data references, playlists); an upload has none.
int refuse_io_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// These deleters let unique_ptr release the C objects on every return path. FFmpeg's free
// functions take the address of a pointer and null it; here that is just the parameter's own copy.
struct FormatCloser {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct CodecCloser {
  void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct SwrFree {
  void operator()(SwrContext* swr) const { swr_free(&swr); }
};
struct OpusFree {
  void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};

// Probing sees growing prefixes of the upload, as FFmpeg does for files, until one format is sure
// enough; the hints weigh in through the probe's file name and MIME type.
const AVInputFormat* probe_format(std::span<const std::uint8_t> bytes, const std::optional<std::string>& extension,
                                  const std::optional<std::string>& mime) {
  // The probe looks at the extension alone, so the rest of the client's file name is not passed
  // on.
  const std::string file_name = extension ? "upload." + *extension : std::string();
  // Capped at kProbeMax before the cast, so a very large upload still fits an int.
  const int total = static_cast<int>(std::min<std::size_t>(bytes.size(), kProbeMax));
  std::vector<std::uint8_t> padded;
  const AVInputFormat* found = nullptr;
  // A 5000-byte upload is tried with 2048, then 4096, then all 5000 bytes; the step to 8192 is cut
  // to what exists, and reaching the total ends the loop.
  for (int size = kProbeStart;; size = std::min(size * 2, kProbeMax)) {
    // Each prefix is followed by zeros, as the probes expect.
    const int taken = std::min(size, total);
    padded.assign(static_cast<std::size_t>(taken) + AVPROBE_PADDING_SIZE, 0);
    std::copy_n(bytes.begin(), taken, padded.begin());
    AVProbeData probe{};
    probe.filename = file_name.c_str();
    probe.buf = padded.data();
    probe.buf_size = taken;
    probe.mime_type = mime ? mime->c_str() : nullptr;
    int score = 0;
    found = av_probe_input_format3(&probe, 1, &score);
    // A score above the retry threshold settles the format early. A weaker match could change with
    // more data, so it is accepted only after the last prefix, and then any positive score will
    // do.
    if (found && score > AVPROBE_SCORE_RETRY) break;
    if (probe.buf_size >= total) {
      if (score <= 0) found = nullptr;
      break;
    }
  }
  return found;
}

// The track to decode: the first audio track marked as default, else the first audio track.
int default_audio_track(const AVFormatContext& ctx) {
  // Stays -1 when there is no audio track, which the caller reports as an error. With video, audio
  // and a default-marked second audio track the result is 2, not 1.
  int first = -1;
  for (unsigned i = 0; i < ctx.nb_streams; ++i) {
    const AVStream* stream = ctx.streams[i];
    if (!stream->codecpar || stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (stream->disposition & AV_DISPOSITION_DEFAULT) return static_cast<int>(i);
    if (first < 0) first = static_cast<int>(i);
  }
  return first;
}

// The mono signal being built and resampled block by block, with the duration limit and the
// bound on decoded values checked before each block is added.
class MonoAccumulator {
 public:
  MonoAccumulator(std::uint32_t max_seconds, std::uint32_t rate) : max_seconds_(max_seconds), rate_(rate) {}

  std::expected<void, DecodeError> add(std::span<const float> interleaved, unsigned channels) {
    // Rounds up so a short last frame counts, as it does in the mixdown: 5 values in 2 channels
    // are 3 frames.
    const std::size_t frames = channels <= 1 ? interleaved.size() : (interleaved.size() + channels - 1) / channels;
    const std::uint64_t held = resampler_ ? resampler_->received() : 0;
    // Counted in frames at the track's own rate: 600 s at 44100 Hz allows 26,460,000 frames, and
    // exactly that many still pass. A max_seconds of 0 turns this check off, but not the bound on
    // values below.
    if (max_seconds_ > 0 && held + frames > static_cast<std::uint64_t>(max_seconds_) * rate_) {
      return std::unexpected(too_long(max_seconds_));
    }
    // Counts values over all channels, so many channels use up the allowance sooner: the bound is
    // 57,600,000, which six channels at 48 kHz reach after 200 seconds.
    values_ += interleaved.size();
    if (values_ > kMaxDecodedValues) {
      return std::unexpected(
          DecodeError{DecodeErrorKind::too_long,
                      Error(fmt::format("audio needs more decoding than allowed: over {} samples across its channels",
                                        kMaxDecodedValues))});
    }
    // Created with the first block rather than in the constructor, because the resampler fixes its
    // ratio when built and set_rate may still change the rate before that.
    if (!resampler_) resampler_.emplace(rate_);
    // Clearing keeps the capacity, so blocks of similar size reuse one allocation.
    block_.clear();
    append_interleaved_raw_mono(interleaved, channels, block_);
    resampler_->push(block_);
    return {};
  }

  // An empty block creates a resampler without giving it samples, so the received count is checked
  // too.
  bool empty() const { return !resampler_ || resampler_->received() == 0; }
  // Call only while empty() holds. A resampler that already has samples keeps the ratio it was
  // built with, and the limit in add would then count at a different rate from the one used for
  // the output.
  void set_rate(std::uint32_t rate) {
    rate_ = rate;
    if (resampler_ && resampler_->received() == 0) resampler_.reset();
  }
  std::uint32_t rate() const { return rate_; }
  // Call once, at the end: the samples are moved out. With no block added the result is an empty
  // vector, not an error.
  std::vector<std::int16_t> finish() { return resampler_ ? resampler_->finish() : std::vector<std::int16_t>(); }

 private:
  std::uint32_t max_seconds_;
  std::uint32_t rate_;
  std::uint64_t values_ = 0;
  std::vector<float> block_;
  std::optional<Pcm16Resampler> resampler_;
};

using Pcm = std::expected<std::vector<std::int16_t>, DecodeError>;

// Decodes each packet of the track on its own. A packet libopus rejects is passed over and the
// rest continue; the upload fails for it only if no packet gave samples. A failed container read
// or an exceeded limit ends the decode at once.
Pcm decode_opus(AVFormatContext& ctx, int track, int track_rate, const DecodeLimits& limits) {
  const AVCodecParameters& params = *ctx.streams[track]->codecpar;
  // libopus can decode to any of its rates whatever the encoder's input was, so a track stating
  // 44100 is decoded at 48000 and resampled from there. A track stating 16000 needs no resampling
  // at all.
  const int rate = std::find(kOpusRates.begin(), kOpusRates.end(), track_rate) != kOpusRates.end() ? track_rate : 48000;
  // opus_decoder_create takes one or two channels and nothing else.
  const int channels = params.ch_layout.nb_channels > 1 ? 2 : 1;
  int status = OPUS_OK;
  std::unique_ptr<OpusDecoder, OpusFree> decoder(opus_decoder_create(rate, channels, &status));
  if (status != OPUS_OK || !decoder) {
    return std::unexpected(invalid(fmt::format("unsupported opus stream: {}", opus_strerror(status))));
  }
  // 120 ms, the longest Opus frame.
  const int max_frame = rate / 1000 * 120;
  // max_frame counts samples per channel: at 48000 Hz it is 48 * 120 = 5760, so stereo needs 11520
  // floats. A smaller buffer would make libopus refuse the longest packets.
  std::vector<float> buffer(static_cast<std::size_t>(max_frame * channels), 0.0f);
  MonoAccumulator mono(limits.max_seconds, static_cast<std::uint32_t>(rate));
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) return std::unexpected(invalid("failed reading opus packet", av_error_text(AVERROR(ENOMEM))));
  // Counts this track's packets whether or not they decode, to tell a track without packets (empty
  // result) from one whose packets all failed (error).
  std::size_t given = 0;
  std::optional<std::string> last_error;
  for (;;) {
    const int read = av_read_frame(&ctx, packet.get());
    if (read == AVERROR_EOF) break;
    if (read < 0) return std::unexpected(invalid("failed reading opus packet", av_error_text(read)));
    if (packet->stream_index == track) {
      ++given;
      const int n = opus_decode_float(decoder.get(), packet->data, packet->size, buffer.data(), max_frame, 0);
      if (n < 0) {
        last_error = opus_strerror(n);
      } else {
        // The decoder returns samples per channel, while the span needs the count across channels.
        const auto values = static_cast<std::size_t>(n) * static_cast<std::size_t>(channels);
        if (auto added = mono.add(std::span<const float>(buffer.data(), values), static_cast<unsigned>(channels));
            !added) {
          return std::unexpected(std::move(added.error()));
        }
      }
    }
    // av_read_frame fills the packet with a new reference each time, so the old one is released
    // first, for other tracks' packets too. On the early returns the packet's deleter does this.
    av_packet_unref(packet.get());
  }
  if (given > 0 && mono.empty()) {
    std::string message = "failed decoding opus payload";
    if (last_error) message += ": " + *last_error;
    return std::unexpected(invalid(std::move(message)));
  }
  return mono.finish();
}

// Copies decoded blocks out as interleaved floats through FFmpeg's sample conversion (format only:
// the rate and the channels stay as they are), rebuilding the converter when a block's shape
// changes.
class FloatConverter {
 public:
  ~FloatConverter() { av_channel_layout_uninit(&layout_); }

  // The returned span points into values_ and holds until the next call. Input and output share
  // layout and rate, so samples change format but are neither mixed nor resampled.
  std::expected<std::span<const float>, std::string> convert(const AVFrame& frame) {
    AVChannelLayout layout{};
    const int channels = std::max(frame.ch_layout.nb_channels, 1);
    if (frame.ch_layout.nb_channels > 0 && frame.ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
      if (const int copied = av_channel_layout_copy(&layout, &frame.ch_layout); copied < 0) {
        return std::unexpected(av_error_text(copied));
      }
    } else {
      // A block that gives a channel count without an order gets FFmpeg's default layout for that
      // count, such as stereo for 2; a count of 0 is read as mono.
      av_channel_layout_default(&layout, channels);
    }
    const bool same = swr_ && frame.format == format_ && frame.sample_rate == rate_ &&
                      av_channel_layout_compare(&layout, &layout_) == 0;
    if (!same) {
      swr_.reset();
      av_channel_layout_uninit(&layout_);
      layout_ = layout;
      // A layout can own a heap-allocated channel map. The assignment above handed it to layout_,
      // so the local is emptied; otherwise the uninit below would free memory layout_ still uses.
      layout = AVChannelLayout{};
      format_ = frame.format;
      rate_ = frame.sample_rate;
      SwrContext* raw = nullptr;
      // Both sides get the same rate, so its value does not affect the samples; 1 replaces a
      // missing rate because the converter needs a positive one.
      const int rate = rate_ > 0 ? rate_ : 1;
      int status = swr_alloc_set_opts2(&raw, &layout_, AV_SAMPLE_FMT_FLT, rate, &layout_,
                                       static_cast<AVSampleFormat>(format_), rate, 0, nullptr);
      // Ownership is taken before the status is checked, so a context whose setup fails is still
      // freed.
      swr_.reset(raw);
      if (status >= 0) status = swr_init(swr_.get());
      if (status < 0) {
        // format_, rate_ and layout_ already describe the failed shape; without this reset the
        // next block of that shape would count as the same and use a converter that never
        // initialised.
        swr_.reset();
        return std::unexpected(av_error_text(status));
      }
    }
    av_channel_layout_uninit(&layout);
    channels_ = channels;
    values_.resize(static_cast<std::size_t>(frame.nb_samples) * static_cast<std::size_t>(channels));
    // The output format is interleaved, so it has a single plane and one pointer is enough.
    auto* out = reinterpret_cast<std::uint8_t*>(values_.data());
    const int converted = swr_convert(swr_.get(), &out, frame.nb_samples,
                                      const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
    if (converted < 0) return std::unexpected(av_error_text(converted));
    return std::span<const float>(values_.data(), static_cast<std::size_t>(converted) * channels);
  }

  unsigned channels() const { return static_cast<unsigned>(channels_); }

 private:
  std::unique_ptr<SwrContext, SwrFree> swr_;
  AVChannelLayout layout_{};
  int format_ = -1;
  int rate_ = 0;
  int channels_ = 1;
  std::vector<float> values_;
};

// Follows FFmpeg's send and receive protocol: each packet is sent, then every ready block is
// drained into the accumulator before the next packet. A packet or block reported as corrupt is
// passed over; other errors end the decode.
Pcm decode_with_ffmpeg(AVFormatContext& ctx, int track, int track_rate, const DecodeLimits& limits) {
  const AVCodecParameters& params = *ctx.streams[track]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(params.codec_id);
  const std::string codec_name = avcodec_get_name(params.codec_id);
  if (!codec) return std::unexpected(invalid(fmt::format("unsupported audio codec: {}", codec_name)));
  std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
  if (!decoder) return std::unexpected(invalid(fmt::format("unsupported audio codec: {}", codec_name)));
  // Copies the container's codec setup, including extra header data some codecs cannot start
  // without, so it must come before avcodec_open2.
  int status = avcodec_parameters_to_context(decoder.get(), &params);
  if (status >= 0) status = avcodec_open2(decoder.get(), codec, nullptr);
  if (status < 0) {
    return std::unexpected(invalid(fmt::format("unsupported audio codec: {}", codec_name), av_error_text(status)));
  }

  MonoAccumulator mono(limits.max_seconds, static_cast<std::uint32_t>(track_rate));
  FloatConverter converter;
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) {
    return std::unexpected(invalid("failed decoding audio packet", av_error_text(AVERROR(ENOMEM))));
  }

  // Takes every block the decoder has ready. A block the decoder reports as corrupt ends this
  // packet's blocks; the next packet goes on.
  auto drain = [&]() -> std::expected<void, DecodeError> {
    for (;;) {
      const int received = avcodec_receive_frame(decoder.get(), frame.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF || received == AVERROR_INVALIDDATA) return {};
      if (received < 0) return std::unexpected(invalid("failed decoding audio packet", av_error_text(received)));
      // A stream that only states its true rate in the decoded blocks (HE-AAC's doubled rate)
      // takes the blocks' rate, as long as nothing was collected at the other one.
      if (mono.empty() && frame->sample_rate > 0 && static_cast<std::uint32_t>(frame->sample_rate) != mono.rate() &&
          frame->sample_rate <= static_cast<int>(kMaxTrackSampleRate)) {
        // With a header rate of 22050 and blocks at 44100, keeping the header's rate would make
        // the output twice as long and an octave low.
        mono.set_rate(static_cast<std::uint32_t>(frame->sample_rate));
      }
      auto values = converter.convert(*frame);
      // The converted values live in the converter's own buffer, so the frame can be released
      // before either result is checked.
      av_frame_unref(frame.get());
      if (!values) return std::unexpected(invalid("failed decoding audio packet", std::move(values.error())));
      if (auto added = mono.add(*values, converter.channels()); !added) return added;
    }
  };

  for (;;) {
    const int read = av_read_frame(&ctx, packet.get());
    if (read == AVERROR_EOF) break;
    if (read < 0) return std::unexpected(invalid("failed reading audio packet", av_error_text(read)));
    if (packet->stream_index != track) {
      av_packet_unref(packet.get());
      continue;
    }
    int sent = avcodec_send_packet(decoder.get(), packet.get());
    if (sent == AVERROR(EAGAIN)) {
      // Blocks left over from a packet whose later blocks were corrupt: take them, then resend.
      PARLY_TRY_VOID(drain());
      // The packet is unreferenced only after this second attempt, since a send answered with
      // EAGAIN has not consumed it.
      sent = avcodec_send_packet(decoder.get(), packet.get());
    }
    av_packet_unref(packet.get());
    // A packet refused as corrupt is not fatal: the drain below still runs and the loop moves to
    // the next packet.
    if (sent < 0 && sent != AVERROR_INVALIDDATA) {
      return std::unexpected(invalid("failed decoding audio packet", av_error_text(sent)));
    }
    PARLY_TRY_VOID(drain());
  }
  // Decoders that hold blocks back (frame reordering, delay lines) give them up when flushed.
  if (avcodec_send_packet(decoder.get(), nullptr) >= 0) {
    PARLY_TRY_VOID(drain());
  }
  return mono.finish();
}

}  // namespace

// "Talk.Final.MP3" gives "mp3"; "notes" and "notes." give no hint.
std::optional<std::string> extension_hint(std::optional<std::string_view> file_name) {
  if (!file_name) return std::nullopt;
  const auto dot = file_name->rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = parly::common::ascii_trim(file_name->substr(dot + 1));
  if (ext.empty()) return std::nullopt;
  return parly::common::ascii_lower(ext);
}

// Parameters and letter case are kept: "audio/ogg; codecs=opus" is passed on whole.
std::optional<std::string> mime_hint(std::optional<std::string_view> content_type) {
  if (!content_type) return std::nullopt;
  const std::string_view trimmed = parly::common::ascii_trim(*content_type);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Compares the demuxer's complete name, so "mov,mp4,m4a,3gp,3g2,mj2" is accepted but "mov" alone
// is not.
bool is_audio_container(std::string_view demuxer_name) {
  return std::find(kAudioContainers.begin(), kAudioContainers.end(), demuxer_name) != kAudioContainers.end();
}

std::expected<std::vector<std::int16_t>, DecodeError> decode_upload(std::span<const std::uint8_t> bytes,
                                                                    std::optional<std::string_view> file_name,
                                                                    std::optional<std::string_view> content_type,
                                                                    const DecodeLimits& limits) {
  quiet_ffmpeg();
  constexpr const char* kProbeFailed = "failed probing audio payload";
  const std::optional<std::string> extension = extension_hint(file_name);
  const std::optional<std::string> mime = mime_hint(content_type);

  const AVInputFormat* format = probe_format(bytes, extension, mime);
  if (!format) return std::unexpected(invalid(kProbeFailed, av_error_text(AVERROR_INVALIDDATA)));
  if (!is_audio_container(format->name)) {
    return std::unexpected(invalid(kProbeFailed, fmt::format("not an audio container: {}", format->name)));
  }

  // Declared before ctx so that it is destroyed after it: closing the format context must not find
  // its input already freed.
  MemoryInput input(bytes);
  AVIOContext* io = input.open();
  AVFormatContext* raw = avformat_alloc_context();
  if (!io || !raw) {
    // Accepts null, so this covers either allocation failing; the I/O context, if there is one, is
    // freed by input.
    avformat_free_context(raw);
    return std::unexpected(invalid(kProbeFailed, av_error_text(AVERROR(ENOMEM))));
  }
  raw->pb = io;
  // Tells FFmpeg that the I/O context belongs to the caller, so closing the format context leaves
  // it to MemoryInput.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = &refuse_io_open;
  // The context frees this string along with its other options, so it needs a copy from FFmpeg's
  // allocator rather than the constant itself.
  raw->format_whitelist = av_strdup(kFormatWhitelist);
  // Just a label: with pb already set FFmpeg reads from memory and opens nothing by this name.
  const std::string url = extension ? "upload." + *extension : "upload";
  // On failure FFmpeg frees the context itself (the custom input stays ours).
  if (const int opened = avformat_open_input(&raw, url.c_str(), format, nullptr); opened < 0) {
    return std::unexpected(invalid(kProbeFailed, av_error_text(opened)));
  }
  std::unique_ptr<AVFormatContext, FormatCloser> ctx(raw);
  // Bare streams (ADTS AAC, MPEG audio) state their rate and channels only in the packets; a
  // failure here leaves what the header gave, which the checks below judge.
  (void)avformat_find_stream_info(ctx.get(), nullptr);

  const int track = default_audio_track(*ctx);
  if (track < 0) return std::unexpected(invalid("audio payload did not contain a supported audio track"));
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    // Lets the demuxer drop other tracks' packets early, such as the video of an MP4. The decode
    // loops still compare the stream index.
    if (static_cast<int>(i) != track) ctx->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVCodecParameters* params = ctx->streams[track]->codecpar;
  if (params->codec_id == AV_CODEC_ID_NONE) return std::unexpected(invalid("audio track is missing codec parameters"));

  const bool opus = params->codec_id == AV_CODEC_ID_OPUS;
  int rate = params->sample_rate;
  // Opus decodes at 48 kHz by default, so a missing rate is no obstacle for it; for other codecs
  // it is an error.
  if (rate <= 0 && opus) rate = 48000;
  if (rate <= 0) return std::unexpected(invalid("audio track is missing sample rate"));
  // The rate is positive by now, so the cast to unsigned cannot turn a negative value into a huge
  // one.
  if (static_cast<std::uint32_t>(rate) > kMaxTrackSampleRate) {
    return std::unexpected(invalid(fmt::format("unsupported audio sample rate: {}", rate)));
  }
  return opus ? decode_opus(*ctx, track, rate, limits) : decode_with_ffmpeg(*ctx, track, rate, limits);
}

}  // namespace serve::audio_decode
