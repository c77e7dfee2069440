// bench-live-latency: how soon the words of a live dictation reach the client, and whether the
// final holds them all. It speaks sentences of the small model's vocabulary with espeak-ng's
// library, each sentence whole (its word events tell where every word ends in the audio),
// starts a real parly-serve (or uses a running one), and streams each sentence at real-time pace
// the way parly-cli's realtime worker does: 40 ms pieces as the capture delivers them, a commit
// every 200 ms when audio came since the last one, and the final commit when the input ends,
// which is 0, 0.3 or 1 s after the last word. The client's own event interpretation builds the
// live transcript. For every word it records the time from its end in the audio to the event that
// completes it, split into its parts with the figures the server's answers carry, and for the
// final the time from the final commit to transcription.done; the upload route's transcript of
// the same audio is the reference for the words lost. It prints one table.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <espeak-ng/speak_lib.h>

#include "common/http_client.h"
#include "common/server_defaults.h"
#include "common/utf8.h"
#include "live_latency.h"
#include "server_client/server_client.h"
#include "recording/realtime_events.h"
#include "recording/realtime_progress.h"
#include "recording/realtime_reader.h"
#include "recording/realtime_worker_socket.h"
#include "recording/realtime_writer.h"
#include "recording/recorder.h"

// No standard header is bound to declare it; spawn copies the parent's environment from it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace rec = parly::recording;
using namespace parly_tools::live;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Audio sent to the server has this rate, and sample positions are turned into times with it.
constexpr std::uint32_t kRate = parly::common::kSampleRateHz;

// Sentences of the small model's vocabulary (tools/models/tiny-trained/README.md).
const std::vector<std::vector<std::string>> kSentences = {
    {"we", "need", "more", "water", "today"},
    {"she", "said", "the", "house", "was", "very", "old"},
    {"my", "mother", "will", "help", "you", "find", "the", "letter"},
    {"they", "went", "home", "after", "work"},
    {"look", "at", "the", "little", "animal", "over", "there"},
    {"how", "many", "people", "live", "in", "this", "land"},
};

// Speed, pitch, lead, piece and commit lengths have no command line option and stay at these
// values. At 16 kHz a piece is 640 samples, and five pieces fill one commit interval.
struct Options {
  std::string serve_bin;
  std::string model_dir;
  std::string base_url;
  std::size_t sentences = kSentences.size();
  // Each sentence is streamed once for each of these delays, and each delay gets its own column in
  // the table.
  std::vector<double> stop_delays{0.0, 0.3, 1.0};
  std::string voice = "en-us+m3";
  int speed = 160;
  int pitch = 50;
  int lead_ms = 300;
  int piece_ms = 40;
  int commit_ms = 200;
  std::string serve_log;
  bool require_no_lost_word = false;
};

// The times of a run share one start, so commits, answers and word ends can be subtracted from
// each other.
double ms_since(Clock::time_point start, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - start).count();
}

// --- Child processes ----------------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const std::string& log) {
  // Builds the child's environment from this process's own plus the extra entries, so the child
  // keeps PATH and the like.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  // The pointers are taken once env_text has its final size; growing it afterwards would move the
  // strings they point to.
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> args_text = argv;
  std::vector<char*> args;
  for (auto& a : args_text) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending lets several runs share one log. The file is opened as output first and then
  // duplicated to the error stream, so the order of these two actions matters.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // Searches PATH, which is how a bare "sox" is found. A failed spawn becomes pid -1, which
  // callers test with pid > 0.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Blocks until the child ends and collects it. Death by a signal and a failed wait both give -1,
// so neither can pass for exit status 0.
int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool run(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = spawn(argv, {}, log);
  return pid > 0 && wait_exit(pid) == 0;
}

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  // Binding port 0 makes the kernel choose, and getsockname tells which one it chose. The socket
  // does not listen and is closed before returning, so the server can bind the number; 0 means
  // that no port was found.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Owns the started server process: the destructor asks it to end and waits without a time limit.
// An object that was not started holds pid -1 and does nothing.
class Server {
 public:
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_exit(pid_);
    }
  }
  // The server's live metrics put the queue wait and decode time of each commit into its answers.
  bool start(const Options& o, const std::string& log) {
    const std::uint16_t port = free_port();
    if (port == 0) return false;
    const std::string host(parly::common::kDefaultServerHost);
    base_url_ = fmt::format("http://{}:{}/v1", host, port);
    pid_ = spawn({o.serve_bin, "--host", host, "--port", std::to_string(port), "--model-dir", o.model_dir},
                 {"PARLY_LIVE_METRICS=1"}, log);
    // True means no more than that the process was spawned; wait_healthy finds out whether it
    // serves.
    return pid_ > 0;
  }
  const std::string& base_url() const { return base_url_; }
  // Stays -1 when a running server is used, which tells wait_healthy that there is no child to
  // watch.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string base_url_;
};

// Asks the health route until it answers with success or the server has ended (two minutes at most).
bool wait_healthy(const std::string& base_url, pid_t server) {
  const auto until = Clock::now() + std::chrono::minutes(2);
  while (Clock::now() < until) {
    // The body is dropped piece by piece; the status alone decides. The short timeouts let the
    // loop come round again when the server accepts but does not answer.
    auto outcome = parly::common::http_get(
        base_url + "/health", [](std::span<const char>) { return std::optional<parly::common::Error>(); },
        parly::common::HttpGetOptions{.connect_timeout_seconds = 2, .stall_timeout_seconds = 5});
    if (outcome && outcome->status == 200) return true;
    // A server that exits at once, for example over a bad model folder, ends the wait here instead
    // of after two minutes.
    if (server > 0 && ::waitpid(server, nullptr, WNOHANG) == server) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// --- Speech -------------------------------------------------------------------------------------

std::optional<std::vector<std::int16_t>> read_raw(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An odd last byte is dropped: five bytes give two samples.
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Going through unsigned bytes keeps a high bit from spreading as a sign: FE FF becomes
    // 0xFFFE, which is -2.
    const auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
    const auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return samples;
}

// espeak-ng's library in retrieval mode: the samples and word events of one text at a time.
class Espeak {
 public:
  // Returns the sample rate in Hz, or a negative value on failure, so rate_ > 0 serves as the
  // ready test throughout.
  Espeak() { rate_ = espeak_Initialize(AUDIO_OUTPUT_RETRIEVAL, 200, nullptr, 0); }
  ~Espeak() {
    if (rate_ > 0) espeak_Terminate();
  }
  // The library's state is global to the process and the destructor terminates it, so a copy would
  // shut it down under the other object.
  Espeak(const Espeak&) = delete;
  Espeak& operator=(const Espeak&) = delete;
  bool ready() const { return rate_ > 0; }
  std::uint32_t rate() const { return static_cast<std::uint32_t>(rate_); }

  // Fills both vectors from scratch. It is false when a setting or the synthesis fails, and also
  // when the library reports success but gives no samples.
  bool speak(const std::string& text, const Options& o, std::vector<std::int16_t>& samples,
             std::vector<WordEvent>& events) {
    samples.clear();
    events.clear();
    // The library calls back on this thread, inside espeak_Synth and espeak_Synchronize.
    samples_ = &samples;
    events_ = &events;
    espeak_SetSynthCallback(&Espeak::heard);
    // The chain stops at the first failing call. Voice, rate and pitch are set again for each
    // text, and the size passed to espeak_Synth includes the closing zero byte.
    const bool spoken =
        espeak_SetVoiceByName(o.voice.c_str()) == EE_OK && espeak_SetParameter(espeakRATE, o.speed, 0) == EE_OK &&
        espeak_SetParameter(espeakPITCH, o.pitch, 0) == EE_OK &&
        espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr) == EE_OK &&
        espeak_Synchronize() == EE_OK;
    // Cleared because the vectors belong to the caller; heard ignores a call that comes without a
    // target.
    samples_ = nullptr;
    events_ = nullptr;
    return spoken && !samples.empty();
  }

 private:
  static int heard(short* wav, int count, espeak_EVENT* event) {
    if (samples_ == nullptr) return 0;
    // The last call of a synthesis brings no samples (wav is null), but can still carry events.
    if (wav != nullptr && count > 0) samples_->insert(samples_->end(), wav, wav + count);
    for (; event != nullptr && event->type != espeakEVENT_LIST_TERMINATED; ++event) {
      if (event->type == espeakEVENT_WORD) {
        events_->push_back(WordEvent{.text_position = event->text_position, .audio_ms = event->audio_position});
      }
    }
    // Zero tells the library to go on; one would stop the synthesis.
    return 0;
  }
  // Static because the library calls a plain function that gets no object. Hence one speak at a
  // time in the whole process.
  static inline std::vector<std::int16_t>* samples_ = nullptr;
  static inline std::vector<WordEvent>* events_ = nullptr;
  int rate_ = 0;
};

// word_ends runs parallel to the words of the sentence, and its positions count in the rate of
// samples; whoever cuts, shifts or resamples the audio has to adjust both.
struct Speech {
  std::vector<std::int16_t> samples;
  std::vector<std::uint64_t> word_ends;  // the sample after each word's last
};

// A sentence spoken whole by espeak-ng, resampled to 16 kHz mono by sox, with where each word
// ends: from the word events, as the model's training sentences were cut. Or which step failed.
std::expected<Speech, std::string> speak_sentence(Espeak& espeak, const Options& o, const fs::path& dir,
                                                  const std::vector<std::string>& words, const std::string& log) {
  // Single blanks between the words keep the text positions in the word events in step with the
  // word list.
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  std::vector<std::int16_t> samples;
  std::vector<WordEvent> events;
  if (!espeak.speak(text, o, samples, events))
    return std::unexpected(fmt::format("espeak-ng did not speak it with the voice \"{}\"", o.voice));
  const auto starts = word_start_samples(words, events, espeak.rate(), samples.size());
  if (!starts)
    return std::unexpected(
        fmt::format("espeak-ng's {} word events do not fit its {} words", events.size(), words.size()));
  // Found in espeak-ng's own samples and at its own rate, before resampling; the ends are
  // converted further down.
  const std::vector<std::uint64_t> ends = voiced_word_ends(samples, *starts, espeak.rate());
  // The names are the same for each sentence, so the two files are overwritten in turn and read
  // back at once.
  const fs::path in = dir / "sentence-espeak.raw";
  const fs::path out = dir / "sentence.raw";
  {
    // The block closes the file, which writes out its buffer before sox opens it.
    std::ofstream file(in, std::ios::binary | std::ios::trunc);
    for (const std::int16_t s : samples) {
      // The low byte goes first, matching read_raw. The cast to unsigned makes the shift give the
      // plain high byte for negative samples too.
      const auto u = static_cast<std::uint16_t>(s);
      file.put(static_cast<char>(u & 0xff)).put(static_cast<char>(u >> 8));
    }
    if (!file) return std::unexpected("cannot write " + in.string());
  }
  const std::string rate = std::to_string(espeak.rate());
  // Raw audio has no header, so both formats are spelled out: the options before the input name
  // describe the input, those before the output name the output.
  if (!run({"sox", "-t", "raw",       "-r", rate,        "-e", "signed-integer",      "-b", "16",
            "-c",  "1",  in.string(), "-t", "raw",       "-r", std::to_string(kRate), "-e", "signed-integer",
            "-b",  "16", "-c",        "1",  out.string()},
           log))
    return std::unexpected("sox failed to resample it (log: " + log + ")");
  auto resampled = read_raw(out);
  if (!resampled || resampled->empty()) return std::unexpected("sox gave no audio (log: " + log + ")");
  Speech speech{.samples = std::move(*resampled), .word_ends = {}};
  for (const std::uint64_t end : ends) {
    // Multiplies before dividing to keep the precision: with espeak-ng at 22050 Hz, sample 11025
    // becomes 8000 at 16 kHz. The clamp keeps a word end inside the audio if sox gives slightly
    // fewer samples.
    speech.word_ends.push_back(std::min<std::uint64_t>(speech.samples.size(), end * kRate / espeak.rate()));
  }
  return speech;
}

// The sentence after `lead_ms` of silence, cut or padded with silence to end `stop_delay` after
// its last word.
Speech sentence_audio(const Speech& sentence, const Options& o, double stop_delay) {
  // 300 ms at 16 kHz are 4800 samples of silence.
  const auto lead = static_cast<std::size_t>(o.lead_ms) * kRate / 1000;
  Speech speech;
  speech.samples.assign(lead, 0);
  speech.samples.insert(speech.samples.end(), sentence.samples.begin(), sentence.samples.end());
  // The silence in front moves each word end back by the same number of samples.
  for (const std::uint64_t end : sentence.word_ends) speech.word_ends.push_back(lead + end);
  // Needs at least one word. A delay of 0 cuts right at the end of the last word; 0.3 keeps 4800
  // samples after it, made up of what espeak-ng still had there and zeros. The 0.5 rounds to the
  // nearest sample.
  speech.samples.resize(speech.word_ends.back() + static_cast<std::size_t>(stop_delay * kRate + 0.5), 0);
  return speech;
}

// --- One live session ---------------------------------------------------------------------------

struct LiveRun {
  // write_audio fills the commits and read_events the answers and steps. Both run on one strand,
  // so the struct needs no lock.
  std::vector<CommitRecord> commits;
  std::vector<ResponseRecord> responses;
  // The four vectors from here to step_final grow together: entry k of each describes the same
  // event.
  std::vector<TranscriptStep> steps;
  // Per step: the commit index its event names, and whether that commit's answer had come before.
  std::vector<std::optional<std::uint64_t>> step_commit;
  std::vector<bool> step_after_answer;
  std::vector<bool> step_final;
  // Set just before the final commit is written. done_at_ms stays empty when no final transcript
  // came, which the table counts as a missing final.
  std::optional<double> final_commit_at_ms;
  std::optional<double> done_at_ms;
  std::string final_text;
  // Once set, main gives up the whole benchmark, so the other fields are not evaluated.
  std::optional<std::string> error;
};

// Absent and non-numeric fields give nothing instead of throwing, since a server need not send its
// debug figures; they end up as "n/a".
std::optional<double> number_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Runs beside write_audio on the same strand and takes in events until the final transcript, a
// read error or an unreadable event. It holds references into stream_session's frame and reports
// its end through ended.
net::awaitable<void> read_events(std::shared_ptr<rec::RealtimeSocket> socket, Clock::time_point t0, LiveRun& run,
                                 rec::RealtimeTranscript& transcript, rec::SharedProgress& progress, bool& ended) {
  std::map<std::uint64_t, bool> answered;
  for (;;) {
    rec::WsReadResult result = co_await socket->read();
    // No error is recorded here, because closing the socket at the end of a session also ends the
    // read this way.
    if (result.error) break;
    if (!result.text) continue;
    auto event = rec::parse_realtime_event(result.payload);
    if (!event) {
      run.error = event.error().chain();
      break;
    }
    // One arrival time for the event, taken before it is applied, serves the step, the answer and
    // the final alike.
    const double at = ms_since(t0, Clock::now());
    const rec::RealtimeEventOutcome outcome = rec::apply_realtime_event(*event, transcript, progress, {}, 0);
    const std::optional<std::uint64_t> index = rec::event_commit_index(*event);
    if (outcome.text_applied) {
      // Stores the whole transcript as it stands after the event, so that analyse can look for the
      // step at which a word was complete.
      run.steps.push_back(TranscriptStep{at, transcript.raw});
      run.step_commit.push_back(index);
      // True when response.done for this commit was seen earlier: the text was then held back and
      // released later, not sent along with the decode.
      run.step_after_answer.push_back(index && answered.contains(*index));
      run.step_final.push_back(outcome.final_transcript);
    }
    if (rec::realtime_event_type(*event) == "response.done" && index) {
      // Marked after the step above was recorded, so an event does not count as following itself.
      answered[*index] = true;
      const Json* response = rec::json_member(*event, "response");
      const Json* debug = rec::event_session_debug(*event);
      ResponseRecord record;
      record.commit_index = *index;
      record.at_ms = at;
      if (debug != nullptr) {
        record.queue_wait_ms = number_at(*debug, "decodeQueueLagMs");
        record.decode_ms = number_at(*debug, "decodeWallMs");
        // engineMs stands in when the answer carries no decodeWallMs.
        if (!record.decode_ms) record.decode_ms = number_at(*debug, "engineMs");
        const Json* candidate = rec::json_member(*debug, "rawCandidate");
        if (candidate != nullptr && candidate->is_string()) record.candidate = candidate->get<std::string>();
      }
      // The answer to the final commit is left out, so the responses describe the commits made
      // while speech was running.
      if (response == nullptr || !response->value("final", false)) run.responses.push_back(std::move(record));
    }
    // A final transcript ends the loop only once the final commit is under way; an earlier one is
    // recorded as a step and reading goes on.
    if (outcome.final_transcript && run.final_commit_at_ms) {
      run.done_at_ms = at;
      break;
    }
  }
  // Reached by each break above; stream_session waits for it before its locals go.
  ended = true;
}

// The writer of parly-cli's realtime worker, on a schedule instead of a capture: piece k is
// handed over when its last sample has been "recorded"; a commit goes out at the commit moment
// when audio came since the last commit, and the interval restarts at each commit. Once the
// input has ended the final commit follows the last append at once. False when a write failed.
net::awaitable<bool> write_audio(rec::RealtimeSocket& socket, rec::SharedProgress& progress, const Speech& speech,
                                 const Options& o, Clock::time_point t0, LiveRun& run) {
  net::steady_timer timer(co_await net::this_coro::executor);
  const auto piece = static_cast<std::size_t>(o.piece_ms) * kRate / 1000;
  // Rounds up so that a short last piece is sent too: 1000 samples in pieces of 640 make two.
  const std::size_t pieces = (speech.samples.size() + piece - 1) / piece;
  const auto interval = std::chrono::milliseconds(o.commit_ms);
  Clock::time_point next_commit_at = t0 + interval;
  bool audio_since_commit = false;
  std::uint64_t appended = 0;
  // Captures the frame by reference, which holds because each call is awaited inside this
  // coroutine.
  auto commit = [&](bool final) -> net::awaitable<bool> {
    // Taken before the write, so send_ms covers the time the commit spent in the client.
    const Clock::time_point started = Clock::now();
    auto index = co_await rec::send_realtime_commit(socket, progress, final, false, false);
    if (!index) {
      run.error = index.error().chain();
      co_return false;
    }
    // samples_before is the audio appended up to here, which lets the analysis tell the first
    // commit that covers a word's end.
    run.commits.push_back(CommitRecord{.index = *index,
                                       .sent_at_ms = ms_since(t0, started),
                                       .send_ms = ms_since(started, Clock::now()),
                                       .samples_before = appended,
                                       .final = final});
    co_return true;
  };
  // k grows only when a piece has been sent; after a commit or a wait the loop starts over with a
  // fresh clock.
  for (std::size_t k = 0;;) {
    const Clock::time_point now = Clock::now();
    // Tested before the pieces, so a due commit goes first. With pieces on time, the first one at
    // 200 ms covers the four pieces up to 160 ms, 2560 samples, and the piece ending at 200 ms
    // follows it.
    if (audio_since_commit && now >= next_commit_at) {
      if (!co_await commit(false)) co_return false;
      audio_since_commit = false;
      // Counted from after the write, so a slow commit pushes the later ones back instead of
      // making them bunch up.
      next_commit_at = Clock::now() + interval;
      continue;
    }
    if (k == pieces) break;
    const std::size_t end = std::min(speech.samples.size(), (k + 1) * piece);
    // Piece 0 is due at 640 * 1000000 / 16000 = 40000 microseconds. Due times come from t0 and not
    // from the previous piece, so delays do not add up; a late piece is sent at once.
    const Clock::time_point piece_at = t0 + std::chrono::microseconds(static_cast<std::int64_t>(end) * 1000000 / kRate);
    if (now < piece_at) {
      // Without new audio there is nothing to commit, so the commit moment may wake the loop only
      // when audio is waiting. If that moment has passed meanwhile, the commit follows right after
      // the next piece.
      timer.expires_at(audio_since_commit ? std::min(piece_at, next_commit_at) : piece_at);
      co_await timer.async_wait(net::use_awaitable);
      continue;
    }
    const std::span<const std::int16_t> samples(speech.samples.data() + k * piece, end - k * piece);
    auto sent = co_await rec::send_realtime_audio_chunk(socket, progress, samples);
    if (!sent) {
      run.error = sent.error().chain();
      co_return false;
    }
    appended = end;
    audio_since_commit = true;
    ++k;
  }
  // Set before the commit's first suspension, since read_events accepts the final only when this
  // is present.
  run.final_commit_at_ms = ms_since(t0, Clock::now());
  // Sent even if no audio came since the last commit; it is what asks the server for the final
  // transcript.
  co_return co_await commit(true);
}

// Polls every 2 ms. The timer wait hands the strand to the reader, without which the flag could
// not change.
net::awaitable<void> wait_until(net::steady_timer& timer, const bool& flag, Clock::time_point give_up) {
  while (!flag && Clock::now() < give_up) {
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(net::use_awaitable);
  }
}

// Runs one session from connecting to closing. Failures go into run.error, and the caller must
// keep backend, speech, o and run alive until the coroutine is done.
net::awaitable<void> stream_session(rec::Strand strand, const parly::server_client::OpenAiRealtimeBackend& backend,
                                    const Speech& speech, const Options& o, LiveRun& run) {
  auto request = backend.realtime_ws_request();
  if (!request) {
    run.error = request.error().chain();
    co_return;
  }
  // Named, not a temporary: GCC 12 mishandles temporaries inside co_await.
  auto connecting = rec::connect_realtime_socket(strand, std::move(*request));
  auto connected = co_await std::move(connecting);
  if (!connected) {
    run.error = "failed connecting realtime websocket: " + connected.error().message();
    co_return;
  }
  std::shared_ptr<rec::RealtimeSocket> socket = std::move(*connected);
  const Json update = backend.realtime_session_update_payload("live");
  // Goes out before t0, so connecting and the session's settings are not part of any measured
  // time.
  if (auto sent = co_await rec::send_realtime_json(*socket, update); !sent) {
    run.error = sent.error().chain();
    co_return;
  }
  auto progress = rec::make_shared_progress({});
  rec::RealtimeTranscript transcript;
  bool reader_ended = false;
  // The zero point of the run: the due time of each piece and the times of commits and events
  // count from here.
  const Clock::time_point t0 = Clock::now();
  net::co_spawn(strand, read_events(socket, t0, run, transcript, *progress, reader_ended), net::detached);

  net::steady_timer timer(strand);
  // After a failed write there is no final to wait for, so the session goes straight to closing.
  if (co_await write_audio(*socket, *progress, speech, o, t0, run)) {
    // The final is waited for beyond the client's own bounds, so that its real time is measured.
    co_await wait_until(timer, reader_ended, Clock::now() + std::chrono::seconds(20));
  }
  // Taken also when no final came in time; it then holds the live text so far.
  run.final_text = std::string(parly::common::trim_whitespace(transcript.raw));
  (void)co_await socket->close();
  // Makes a read that is still pending return with an error, so the reader leaves its loop and the
  // wait below ends.
  socket->abort();
  // The reader uses this frame's transcript and progress: it ends before they go.
  co_await wait_until(timer, reader_ended, Clock::time_point::max());
}

// Runs a session to its end on this thread, with an io_context of its own so that nothing carries
// over to the next run.
LiveRun stream_live(const parly::server_client::OpenAiRealtimeBackend& backend, const Speech& speech,
                    const Options& o) {
  LiveRun run;
  net::io_context io(1);
  rec::Strand strand = net::make_strand(io);
  auto done = net::co_spawn(strand, stream_session(strand, backend, speech, o, run), net::use_future);
  // Returns when no work is left, the detached reader included. The future is ready by then, so
  // get() does not block and merely passes on an exception.
  io.run();
  try {
    done.get();
  } catch (const std::exception& e) {
    run.error = e.what();
  }
  return run;
}

// --- Figures ------------------------------------------------------------------------------------

struct RunFigures {
  // The value from Options copied unchanged; print_table selects the runs of a column by comparing
  // it.
  double stop_delay = 0;
  // Counts the words of the upload's transcript, not those of the script, so a word that both
  // routes mishear is not counted as lost.
  std::size_t reference_words = 0;
  std::size_t lost = 0;
  std::optional<double> stop_to_final_ms;
};

// One entry for each script word that was matched to a word of the final transcript and whose
// completing step is known.
struct WordFigures {
  double stop_delay = 0;
  bool by_final = false;  // first complete in the final's text, not in a delta
  WordParts parts;
};

// Adds one entry to runs for the session and any number to words. Loss is judged against the
// upload's transcript, latency against the script, because only the script's words have known ends
// in the audio.
void analyse(const LiveRun& run, const Speech& speech, const std::vector<std::string>& script,
             const std::vector<std::string>& reference, double stop_delay, double model_delay_ms,
             std::vector<RunFigures>& runs, std::vector<WordFigures>& words) {
  const std::vector<std::string> final_words = transcript_words(run.final_text);
  RunFigures figures;
  figures.stop_delay = stop_delay;
  figures.reference_words = reference.size();
  figures.lost = words_lost(reference, final_words);
  if (run.final_commit_at_ms && run.done_at_ms) figures.stop_to_final_ms = *run.done_at_ms - *run.final_commit_at_ms;
  runs.push_back(figures);

  // Indexed like final_words; an entry gives the step at which that word was complete, or nothing.
  const auto completed = word_completion_steps(run.steps, final_words);
  // 480 ms at 16 kHz are 7680 samples.
  const auto delay_samples = static_cast<std::uint64_t>(model_delay_ms * kRate / 1000.0);
  // i counts in the script and so also in speech.word_ends, j in the final transcript. Script
  // words without a partner have no latency and are left out.
  for (const auto& [i, j] : align_words(script, final_words)) {
    if (!completed[j]) continue;
    const std::size_t k = *completed[j];
    WordFacts facts{.end_ms = static_cast<double>(speech.word_ends[i]) * 1000.0 / kRate,
                    .end_sample = speech.word_ends[i],
                    .position = j,
                    .word = final_words[j],
                    .completed_at_ms = run.steps[k].at_ms,
                    .completing_commit = run.step_commit[k],
                    .completed_by_release = run.step_after_answer[k]};
    words.push_back(WordFigures{.stop_delay = stop_delay,
                                .by_final = run.step_final[k],
                                .parts = word_parts(facts, model_delay_ms, delay_samples, run.commits, run.responses)});
  }
}

// Rounds to whole milliseconds; a missing value prints as "n/a" and not as 0, which would read as
// a measurement.
std::string cell(std::optional<double> value) {
  return value ? fmt::format("{:.0f}", *value) : std::string("n/a");
}

// Median and 90th percentile together; no values at all, as with a server that reports no decode
// times, give "n/a".
std::string median_p90(const std::vector<double>& values) {
  if (values.empty()) return "n/a";
  return fmt::format("{} / {}", cell(percentile(values, 50)), cell(percentile(values, 90)));
}

void print_table(const std::vector<RunFigures>& runs, const std::vector<WordFigures>& words, const Options& o,
                 double model_delay_ms) {
  std::vector<std::string> columns;
  // Runs parallel to columns: the predicate at an index picks the stop delays that belong to the
  // column.
  std::vector<std::function<bool(double)>> selects;
  for (const double delay : o.stop_delays) {
    columns.push_back(fmt::format("stop {:g} s", delay));
    // Comparing doubles for equality works here because the runs carry copies of these same
    // values.
    selects.emplace_back([delay](double d) { return d == delay; });
  }
  columns.emplace_back("all");
  selects.emplace_back([](double) { return true; });

  // Calls f once for each column with that column's predicate, so a row is described by how it
  // sums up one selection.
  auto row = [&](const std::string& name, const std::function<std::string(const std::function<bool(double)>&)>& f) {
    std::string line = fmt::format("| {:<52} |", name);
    for (const auto& select : selects) line += fmt::format(" {:>13} |", f(select));
    std::puts(line.c_str());
  };
  // Takes a function from a run to a number and returns one that adds it up over the selected
  // runs.
  auto run_sum = [&](auto member) {
    return [&, member](const std::function<bool(double)>& select) {
      std::size_t sum = 0;
      for (const RunFigures& r : runs) {
        if (select(r.stop_delay)) sum += member(r);
      }
      return std::to_string(sum);
    };
  };
  // Gives median and 90th percentile of one part over the selected words. Words that came with the
  // final are left out, as are words without a value for this part; so each row has its own set of
  // words, and the medians of the parts need not add up to the median of the total.
  auto word_part = [&](std::function<std::optional<double>(const WordParts&)> part) {
    return [&, part](const std::function<bool(double)>& select) {
      std::vector<double> values;
      for (const WordFigures& w : words) {
        if (w.by_final || !select(w.stop_delay)) continue;
        if (auto v = part(w.parts)) values.push_back(*v);
      }
      return median_p90(values);
    };
  };

  std::printf("live latency: %zu sentences, %d ms pieces, a commit every %d ms, model delay %.0f ms\n", o.sentences,
              o.piece_ms, o.commit_ms, model_delay_ms);
  std::string header = fmt::format("| {:<52} |", "figure (ms: median / p90)");
  // The column widths plus the blank on either side: 52 + 2 and 13 + 2.
  std::string rule = fmt::format("|{}|", std::string(54, '-'));
  for (const auto& c : columns) {
    header += fmt::format(" {:>13} |", c);
    rule += fmt::format("{}|", std::string(15, '-'));
  }
  std::puts(header.c_str());
  std::puts(rule.c_str());
  row("runs", run_sum([](const RunFigures&) { return std::size_t{1}; }));
  row("words the upload hears", run_sum([](const RunFigures& r) { return r.reference_words; }));
  row("words lost", run_sum([](const RunFigures& r) { return r.lost; }));
  row("words complete only in the final", [&](const std::function<bool(double)>& select) {
    std::size_t n = 0;
    // The condition covers the whole of by_final && select(...), so a matching word adds one.
    for (const WordFigures& w : words) n += w.by_final && select(w.stop_delay) ? 1 : 0;
    return std::to_string(n);
  });
  row("word latency (word end to completing delta)", word_part([](const WordParts& p) { return p.total_ms; }));
  row("  model delay (nominal)", word_part([](const WordParts& p) { return p.model_delay_ms; }));
  row("  commit cadence", word_part([](const WordParts& p) { return p.commit_cadence_ms; }));
  row("  decode cadence", word_part([](const WordParts& p) { return p.decode_cadence_ms; }));
  row("  queue wait (server)", word_part([](const WordParts& p) { return p.queue_wait_ms; }));
  row("  decode time (server)", word_part([](const WordParts& p) { return p.decode_ms; }));
  row("  stabiliser's hold", word_part([](const WordParts& p) { return p.stabiliser_ms; }));
  row("  held-tail timer", word_part([](const WordParts& p) { return p.held_tail_ms; }));
  row("  writer (client's commit write)", word_part([](const WordParts& p) { return p.writer_ms; }));
  row("  other (derived: transport, server beside decode)", word_part([](const WordParts& p) { return p.other_ms; }));
  row("stop to final (final commit to transcription.done)", [&](const std::function<bool(double)>& select) {
    std::vector<double> values;
    for (const RunFigures& r : runs) {
      // Runs without a final have no time here and appear in the row for missing finals instead.
      if (select(r.stop_delay) && r.stop_to_final_ms) values.push_back(*r.stop_to_final_ms);
    }
    return median_p90(values);
  });
  row("finals missing", run_sum([](const RunFigures& r) { return r.stop_to_final_ms ? std::size_t{0} : 1; }));
  std::fflush(stdout);
}

// The model's delay: its delay tokens times the audio token's length.
double model_delay_ms(const fs::path& model_dir) {
  // A missing file leaves the stream unreadable, and the parse then gives a discarded value, not
  // an exception.
  std::ifstream in(model_dir / "config.json");
  const auto config = nlohmann::json::parse(in, nullptr, false);
  // The same result as the defaults below: 6 tokens * 1000 / 12.5 = 480 ms.
  if (!config.is_object()) return 480;
  const double tokens = config.value("default_num_delay_tokens", 6.0);
  double frame_rate = 12.5;
  // Each absent level yields an empty object, so the chain runs through and the default frame rate
  // stays. The last value() returns a temporary, which the const reference keeps alive.
  const auto& args = config.value("multimodal", nlohmann::json::object())
                         .value("whisper_model_args", nlohmann::json::object())
                         .value("encoder_args", nlohmann::json::object())
                         .value("audio_encoding_args", nlohmann::json::object());
  if (args.is_object()) frame_rate = args.value("frame_rate", frame_rate);
  return tokens * 1000.0 / frame_rate;
}

}  // namespace

// For each sentence and stop delay the same audio goes through the upload and then the live
// stream, and analyse compares the two. Exit status 2 means the benchmark could not run, 1 that
// words were lost under --require-no-lost-word.
int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Live dictation latency and lost words against a real parly-serve"};
  app.add_option("--serve-bin", o.serve_bin, "parly-serve to start on loopback");
  app.add_option("--model-dir", o.model_dir, "the model folder (the server's, and its delay)")->required();
  app.add_option("--base-url", o.base_url, "use this running server instead of starting one");
  app.add_option("--sentences", o.sentences, "how many of the built-in sentences to speak")
      ->check(CLI::Range(std::size_t{1}, kSentences.size()));
  app.add_option("--stop-delays", o.stop_delays, "seconds between the last word and the stop")
      ->delimiter(',')
      ->check(CLI::Range(0.0, 30.0));
  app.add_option("--voice", o.voice, "espeak-ng voice");
  app.add_option("--serve-log", o.serve_log, "where the started server writes its log");
  app.add_flag("--require-no-lost-word", o.require_no_lost_word, "fail when a final lacks a word the upload hears");
  CLI11_PARSE(app, argc, argv);
  // One of the two is enough; when both are given the running server is used and none is started.
  if (o.base_url.empty() && o.serve_bin.empty()) {
    std::fputs("error: give --serve-bin or --base-url\n", stderr);
    return 2;
  }

  // mkdtemp replaces the X characters in this string, so it must be writable, and the path is
  // taken from it afterwards.
  std::string pattern = (fs::temp_directory_path() / "bench-live-latency.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fputs("error: cannot make a scratch folder\n", stderr);
    return 2;
  }
  const fs::path scratch = pattern;
  // Removes the folder on each return from here on. It is declared before the server, so it is
  // destroyed after it, when the server has ended and no longer writes its log there.
  struct RemoveScratch {
    fs::path dir;
    ~RemoveScratch() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } remove_scratch{scratch};
  const std::string tool_log = (scratch / "tools.log").string();
  // Without --serve-log the server's log goes away with the scratch folder.
  const std::string serve_log = o.serve_log.empty() ? (scratch / "serve.log").string() : o.serve_log;

  Server server;
  std::string base_url = o.base_url;
  if (base_url.empty()) {
    if (!server.start(o, serve_log)) {
      std::fputs("error: cannot start parly-serve\n", stderr);
      return 2;
    }
    base_url = server.base_url();
  }
  if (!wait_healthy(base_url, server.pid())) {
    std::fprintf(stderr, "error: the server at %s did not become healthy (log: %s)\n", base_url.c_str(),
                 serve_log.c_str());
    return 2;
  }
  auto config = toml::parse(fmt::format("[server]\nbaseUrl = \"{}\"\n", base_url));
  auto backend = parly::server_client::OpenAiRealtimeBackend::from_config(config);
  if (!backend) {
    std::fprintf(stderr, "error: %s\n", backend.error().chain().c_str());
    return 2;
  }
  // Read from the local model folder, which is why --model-dir is required even with --base-url.
  const double delay_ms = model_delay_ms(o.model_dir);

  // One object serves all sentences, since its destructor shuts the library down.
  Espeak espeak;
  if (!espeak.ready()) {
    std::fputs("error: espeak-ng did not start\n", stderr);
    return 2;
  }
  std::vector<RunFigures> runs;
  std::vector<WordFigures> words;
  std::vector<std::string> lost_notes;
  for (std::size_t s = 0; s < o.sentences; ++s) {
    // Spoken once and reused for all stop delays, so the columns compare the same speech.
    const auto sentence = speak_sentence(espeak, o, scratch, kSentences[s], tool_log);
    if (!sentence) {
      std::fprintf(stderr, "error: sentence %zu: %s\n", s + 1, sentence.error().c_str());
      return 2;
    }
    for (const double stop_delay : o.stop_delays) {
      // Lead and ending silence are part of what both routes hear.
      const Speech speech = sentence_audio(*sentence, o, stop_delay);
      rec::RecordedAudio audio{.samples = speech.samples,
                               .duration_ms = speech.samples.size() * 1000 / kRate,
                               .sample_rate = kRate,
                               .channels = 1};
      auto wav = rec::wav_bytes(audio);
      if (!wav) {
        std::fprintf(stderr, "error: %s\n", wav.error().chain().c_str());
        return 2;
      }
      // Runs to its end before the live stream starts, so the two do not compete for the server.
      auto uploaded = backend->transcribe_wav_bytes(std::move(*wav));
      if (!uploaded) {
        std::fprintf(stderr, "error: upload: %s\n", uploaded.error().chain().c_str());
        return 2;
      }
      const LiveRun run = stream_live(*backend, speech, o);
      // A broken session ends the benchmark without a table. A final that merely did not come in
      // time is no error and is counted in the table.
      if (run.error) {
        std::fprintf(stderr, "error: live stream: %s\n", run.error->c_str());
        return 2;
      }
      analyse(run, speech, kSentences[s], transcript_words(*uploaded), stop_delay, delay_ms, runs, words);
      // The entry that analyse has just added for this run.
      if (runs.back().lost > 0) {
        lost_notes.push_back(fmt::format("sentence {}, stop {} s: the upload heard \"{}\", the live final \"{}\"",
                                         s + 1, stop_delay, *uploaded, run.final_text));
      }
    }
  }
  print_table(runs, words, o, delay_ms);
  // Which words went missing: a lost word can be one the upload and the stream hear differently.
  for (const std::string& note : lost_notes) std::printf("words lost in %s\n", note.c_str());
  // Adds up all runs, so a word lost at two stop delays counts twice.
  std::size_t lost = 0;
  for (const RunFigures& r : runs) lost += r.lost;
  // Checked after the table and the notes are printed, so a failing run still shows its figures.
  if (o.require_no_lost_word && lost > 0) {
    std::fprintf(stderr, "%zu words the upload hears are missing from the live finals\n", lost);
    return 1;
  }
  return 0;
}
