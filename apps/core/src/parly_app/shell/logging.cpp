// The log writers: each file's appends and rotations run on its writer's worker thread; the
// application log adds a serial queue of its own for the level test and the formatting. Nothing
// here reports a failure: a write that fails is lost and the next one starts afresh.
#include "parly_app/shell/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "common/ascii.h"
#include "common/runtime_dir.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/shell/serial_queue.h"

namespace parly::app {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 3> kLevelNames{"debug", "info", "error"};

std::string isoTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

fs::path numbered(const fs::path& file, int n) {
  if (n == 0) return file;
  fs::path out = file;
  out += "." + std::to_string(n);
  return out;
}

// Before an append of `incoming` bytes: current to .1, .1 to .2, .2 to .3 (the old .3 dropped),
// each step only when its source exists. Every failure is ignored.
void rotateIfNeeded(const fs::path& file, std::uint64_t incoming) {
  std::error_code ec;
  std::uint64_t size = fs::file_size(file, ec);
  if (ec) size = 0;
  if (!logFileNeedsRotation(size, incoming)) return;
  for (int n = 3; n >= 1; --n) {
    const fs::path source = numbered(file, n - 1);
    const fs::path destination = numbered(file, n);
    if (!fs::exists(fs::symlink_status(source, ec))) continue;
    fs::remove(destination, ec);
    fs::rename(source, destination, ec);
  }
}

// One whole append. O_APPEND puts every write at the end at the moment it happens, so another
// writer of the same file can never land in the middle of this one.
void appendToFile(const fs::path& file, const std::string& data) {
  rotateIfNeeded(file, data.size());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The log folder and its parent folder are private, like the other application folders.
void makeLogDirectory(const fs::path& dir) {
  if (dir.has_parent_path()) (void)common::ensure_private_dir(dir.parent_path());
  (void)common::ensure_private_dir(dir);
}

}  // namespace

std::string_view rawValue(LogLevel level) {
  return kLevelNames[static_cast<std::size_t>(level)];
}

std::optional<LogLevel> logLevelFromRaw(std::string_view raw) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == raw) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

struct FileLogWriter::State {
  fs::path file;
  const platform::IClock* clock;
  SerialQueue queue;
  State(const std::string& fileName, const platform::IClock& c) : clock(&c), queue("parly.file-log." + fileName) {}
};

FileLogWriter::FileLogWriter(std::string fileName, const platform::IClock& clock)
    : state_(std::make_shared<State>(fileName, clock)) {
  if (auto dir = logDirectory()) {
    makeLogDirectory(*dir);
    state_->file = *dir / fileName;
  }
}
FileLogWriter::~FileLogWriter() = default;

std::optional<fs::path> FileLogWriter::logDirectory() {
  auto base = AppPaths::xdgBaseDirectory(common::XdgBase::state);
  if (!base) return std::nullopt;
  return *base / "Parly/logs";
}

const fs::path& FileLogWriter::fileURL() const {
  return state_->file;
}

void FileLogWriter::writeLine(std::string_view text) {
  std::string line = isoTime(state_->clock->now());
  line += ' ';
  line += text;
  line += '\n';
  write(line);
}

void FileLogWriter::write(std::string_view data) {
  if (data.empty() || state_->file.empty()) return;
  state_->queue.post([file = state_->file, bytes = std::string(data)] { appendToFile(file, bytes); });
}

void FileLogWriter::flush() {
  state_->queue.drain();
}

struct Logger::State {
  FileLogWriter writer;
  const platform::IClock* clock;
  LogLevel minLevel = LogLevel::info;  // read and written on the queue only
  SerialQueue queue{"parly.logger"};
  State(std::string name, const platform::IClock& c) : writer(std::move(name), c), clock(&c) {}
};

Logger& Logger::shared() {
  static Logger* logger = new Logger("parly-app.log");
  return *logger;
}

Logger::Logger(std::string fileName, const platform::IClock& clock)
    : state_(std::make_shared<State>(std::move(fileName), clock)) {}
Logger::~Logger() = default;

void Logger::write(LogLevel level, std::string message) {
  state_->queue.post([weak = std::weak_ptr<State>(state_), level, message = std::move(message)] {
    const auto state = weak.lock();
    if (!state || level < state->minLevel) return;
    std::string upper(rawValue(level));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    state->writer.write(isoTime(state->clock->now()) + " [" + upper + "] " + message + "\n");
  });
}

void Logger::setLevel(std::string name) {
  state_->queue.post([weak = std::weak_ptr<State>(state_), name = std::move(name)] {
    const auto state = weak.lock();
    if (!state) return;
    state->minLevel = logLevelFromRaw(common::ascii_lower(name)).value_or(LogLevel::info);
  });
}

void Logger::flush() {
  state_->queue.drain();
  state_->writer.flush();
}

}  // namespace parly::app
