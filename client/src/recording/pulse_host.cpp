// libpulse's asynchronous API on a pa_threaded_mainloop. Every wait happens with the mainloop
// locked and ends on a signal from a callback; a context that fails while we wait wakes the
// waiter through its state callback, so no query can hang on a dead server.
#include "recording/pulse_host.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <fmt/format.h>

namespace parly::recording {
namespace {

std::string pulse_error(pa_context* context) {
  return pa_strerror(pa_context_errno(context));
}

// Integer samples of 16 bits or fewer are read as signed 16-bit, everything else as float; the
// server converts the sample type but not the rate or the layout.
SampleFormat readable_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16;
    default:
      return SampleFormat::F32;
  }
}

PulseSource to_source(const pa_source_info& info) {
  PulseSource s;
  s.name = info.name != nullptr ? info.name : "";
  s.description = info.description != nullptr ? info.description : "";
  s.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  s.config.format = readable_format(info.sample_spec.format);
  s.config.sample_rate = info.sample_spec.rate;
  s.config.channels = info.sample_spec.channels;
  for (unsigned i = 0; i < info.channel_map.channels; ++i) s.channel_positions.push_back(info.channel_map.map[i]);
  return s;
}

class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, Error> open(pa_context_notify_cb_t state_callback = nullptr,
                                                                void* state_data = nullptr) {
    auto c = std::unique_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (c->loop_ == nullptr) return std::unexpected(Error("failed creating the sound server connection"));
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "parly");
    if (c->context_ == nullptr) return std::unexpected(Error("failed creating the sound server connection"));
    c->extra_state_ = state_callback;
    c->extra_data_ = state_data;
    pa_context_set_state_callback(c->context_, &Connection::on_state, c.get());
    if (pa_threaded_mainloop_start(c->loop_) < 0)
      return std::unexpected(Error("failed starting the sound server loop"));
    c->started_ = true;
    Lock lock(c->loop_);
    // Never start a sound server of our own: the session's server, or nothing.
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(Error(pulse_error(c->context_)));
    }
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(c->context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(Error(pulse_error(c->context_)));
      pa_threaded_mainloop_wait(c->loop_);
    }
    return c;
  }

  ~Connection() {
    if (context_ != nullptr) {
      {
        Lock lock(loop_);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
      }
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_context_unref(context_);
    } else if (started_) {
      pa_threaded_mainloop_stop(loop_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  struct Lock {
    explicit Lock(pa_threaded_mainloop* loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Waits (mainloop locked) for an operation; false when the connection broke meanwhile.
  bool wait(pa_operation* op) {
    if (op == nullptr) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

 private:
  Connection() = default;
  static void on_state(pa_context* context, void* data) {
    auto* self = static_cast<Connection*>(data);
    if (self->extra_state_ != nullptr) self->extra_state_(context, self->extra_data_);
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  pa_context_notify_cb_t extra_state_ = nullptr;
  void* extra_data_ = nullptr;
};

struct SourceQuery {
  pa_threaded_mainloop* loop = nullptr;
  std::vector<PulseSource> sources;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* q = static_cast<SourceQuery*>(data);
  if (eol == 0 && info != nullptr) q->sources.push_back(to_source(*info));
  if (eol != 0) pa_threaded_mainloop_signal(q->loop, 0);
}

struct ServerQuery {
  pa_threaded_mainloop* loop = nullptr;
  std::optional<std::string> default_source;
};

void on_server(pa_context*, const pa_server_info* info, void* data) {
  auto* q = static_cast<ServerQuery*>(data);
  if (info != nullptr && info->default_source_name != nullptr) q->default_source = info->default_source_name;
  pa_threaded_mainloop_signal(q->loop, 0);
}

std::expected<std::vector<PulseSource>, Error> list_sources(Connection& c) {
  SourceQuery q{.loop = c.loop(), .sources = {}};
  Connection::Lock lock(c.loop());
  if (!c.wait(pa_context_get_source_info_list(c.context(), &on_source, &q))) {
    return std::unexpected(Error(pulse_error(c.context())));
  }
  return std::move(q.sources);
}

std::expected<std::optional<PulseSource>, Error> source_by_name(Connection& c, const std::string& name) {
  SourceQuery q{.loop = c.loop(), .sources = {}};
  Connection::Lock lock(c.loop());
  pa_operation* op = pa_context_get_source_info_by_name(c.context(), name.c_str(), &on_source, &q);
  // A name the server does not know ends the operation with an error but still as "done".
  if (!c.wait(op)) return std::unexpected(Error(pulse_error(c.context())));
  if (q.sources.empty()) return std::optional<PulseSource>();
  return std::optional<PulseSource>(q.sources.front());
}

pa_sample_format_t pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    default:
      return PA_SAMPLE_INVALID;
  }
}

// A record stream on one source. Its connection's mainloop thread is the capture thread.
class PulseInputStream : public InputStream {
 public:
  PulseInputStream(AudioDataCallback on_data, AudioErrorCallback on_error)
      : on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  std::expected<void, Error> connect(const std::string& source, const pa_sample_spec& spec, const pa_channel_map& map,
                                     std::optional<std::uint32_t> buffer_frames) {
    auto c = Connection::open(&PulseInputStream::on_context_state, this);
    if (!c) return std::unexpected(c.error());
    connection_ = std::move(*c);
    Connection::Lock lock(connection_->loop());
    stream_ = pa_stream_new(connection_->context(), "parly recording", &spec, &map);
    if (stream_ == nullptr) return std::unexpected(Error(pulse_error(connection_->context())));
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // The layer's default buffer: 20 ms fragments.
    attr.fragsize = buffer_frames ? static_cast<std::uint32_t>(*buffer_frames * pa_frame_size(&spec))
                                  : static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      return std::unexpected(Error(pulse_error(connection_->context())));
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(Error(pulse_error(connection_->context())));
      pa_threaded_mainloop_wait(connection_->loop());
    }
    running_ = true;
    return {};
  }

  std::expected<void, Error> play() override {
    Connection::Lock lock(connection_->loop());
    CorkResult result{.loop = connection_->loop(), .success = false};
    if (!connection_->wait(pa_stream_cork(stream_, 0, &PulseInputStream::on_corked, &result)) || !result.success) {
      return std::unexpected(Error(pulse_error(connection_->context())));
    }
    return {};
  }

  ~PulseInputStream() override {
    if (connection_) {
      Connection::Lock lock(connection_->loop());
      running_ = false;
      if (stream_ != nullptr) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    connection_.reset();  // stops the mainloop thread: no callback runs after this
  }

 private:
  struct CorkResult {
    pa_threaded_mainloop* loop;
    bool success;
  };

  static void on_corked(pa_stream*, int success, void* data) {
    auto* r = static_cast<CorkResult*>(data);
    r->success = success != 0;
    pa_threaded_mainloop_signal(r->loop, 0);
  }

  // Called once for a failed stream or a lost server; the stream delivers nothing afterwards.
  void report(const std::string& text) {
    if (!running_ || failed_.exchange(true)) return;
    if (on_error_) on_error_(text);
  }

  static void on_context_state(pa_context* context, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->report(pulse_error(context));
  }

  static void on_stream_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      self->report(pulse_error(pa_stream_get_context(stream)));
    }
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }

  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    while (pa_stream_readable_size(stream) > 0) {
      const void* bytes = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) break;
      // A hole (no data) is dropped like a fragment.
      if (bytes != nullptr && !self->failed_ && self->on_data_) {
        self->on_data_(std::span<const std::byte>(static_cast<const std::byte*>(bytes), size));
      }
      pa_stream_drop(stream);
    }
  }

  AudioDataCallback on_data_;
  AudioErrorCallback on_error_;
  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  bool running_ = false;
  std::atomic<bool> failed_{false};
};

}  // namespace

std::expected<PulseSource, Error> PulseHost::source(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = known_.find(key); it != known_.end()) return it->second;
  }
  auto c = Connection::open();
  if (!c) return std::unexpected(c.error());
  auto found = source_by_name(**c, key);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(Error(fmt::format("no source named {}", key)));
  std::lock_guard lock(mutex_);
  known_[key] = **found;
  return **found;
}

std::optional<AudioDevice> PulseHost::default_input_device() {
  auto c = Connection::open();
  if (!c) return std::nullopt;
  ServerQuery q{.loop = (*c)->loop(), .default_source = std::nullopt};
  {
    Connection::Lock lock((*c)->loop());
    if (!(*c)->wait(pa_context_get_server_info((*c)->context(), &on_server, &q))) return std::nullopt;
  }
  if (!q.default_source) return std::nullopt;
  auto found = source_by_name(**c, *q.default_source);
  if (!found || !*found || (*found)->monitor) return std::nullopt;
  std::lock_guard lock(mutex_);
  known_[(*found)->name] = **found;
  return AudioDevice{(*found)->name};
}

std::expected<std::vector<AudioDevice>, Error> PulseHost::devices() {
  auto c = Connection::open();
  if (!c) return std::unexpected(c.error());
  auto sources = list_sources(**c);
  if (!sources) return std::unexpected(sources.error());
  std::vector<AudioDevice> out;
  std::lock_guard lock(mutex_);
  known_.clear();
  for (auto& s : *sources) {
    out.push_back(AudioDevice{s.name});
    known_[s.name] = std::move(s);
  }
  return out;
}

bool PulseHost::supports_input(const AudioDevice& device) {
  auto s = source(device.key);
  return s && !s->monitor;
}

std::expected<std::string, Error> PulseHost::device_name(const AudioDevice& device) {
  auto s = source(device.key);
  if (!s) return std::unexpected(s.error());
  if (s->description.empty()) return std::unexpected(Error("the source has no description"));
  return s->description;
}

std::expected<InputConfig, Error> PulseHost::default_input_config(const AudioDevice& device) {
  auto s = source(device.key);
  if (!s) return std::unexpected(s.error());
  return s->config;
}

std::expected<std::unique_ptr<InputStream>, Error> PulseHost::build_input_stream(const AudioDevice& device,
                                                                                 const StreamConfig& config,
                                                                                 SampleFormat format,
                                                                                 AudioDataCallback on_data,
                                                                                 AudioErrorCallback on_error) {
  pa_sample_spec spec{.format = pulse_format(format),
                      .rate = config.sample_rate,
                      .channels = static_cast<std::uint8_t>(config.channels)};
  if (spec.format == PA_SAMPLE_INVALID || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
    return std::unexpected(Error(pa_strerror(PA_ERR_NOTSUPPORTED)));
  }
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  // The source's own layout, so the server does not remix.
  if (auto s = source(device.key); s && s->channel_positions.size() == spec.channels) {
    for (unsigned i = 0; i < spec.channels; ++i)
      map.map[i] = static_cast<pa_channel_position_t>(s->channel_positions[i]);
  }
  auto stream = std::make_unique<PulseInputStream>(std::move(on_data), std::move(on_error));
  if (auto connected = stream->connect(device.key, spec, map, config.buffer_frames); !connected) {
    return std::unexpected(connected.error());
  }
  return stream;
}

}  // namespace parly::recording
