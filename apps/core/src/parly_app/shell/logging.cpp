// First form of the log writer: plain synchronous appends. The queued writer with rotation
// replaces it.
#include "parly_app/shell/logging.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>

#include "common/paths.h"

namespace parly::app {
namespace {

constexpr std::array<std::string_view, 3> kLevelNames{"debug", "info", "error"};

std::string isoTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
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
  std::filesystem::path file;
  const platform::IClock* clock;
  std::mutex mutex;
};

FileLogWriter::FileLogWriter(std::string fileName, const platform::IClock& clock) : state_(std::make_shared<State>()) {
  state_->clock = &clock;
  if (auto dir = logDirectory()) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    state_->file = *dir / fileName;
  }
}
FileLogWriter::~FileLogWriter() = default;

std::optional<std::filesystem::path> FileLogWriter::logDirectory() {
  if (const char* v = std::getenv("XDG_STATE_HOME"); v != nullptr && *v != '\0') {
    return std::filesystem::path(v) / "Parly/logs";
  }
  auto home = common::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local/state/Parly/logs";
}

const std::filesystem::path& FileLogWriter::fileURL() const {
  return state_->file;
}

void FileLogWriter::writeLine(std::string_view text) {
  write(isoTime(state_->clock->now()) + " " + std::string(text) + "\n");
}

void FileLogWriter::write(std::string_view data) {
  if (data.empty() || state_->file.empty()) return;
  std::lock_guard lock(state_->mutex);
  std::ofstream out(state_->file, std::ios::app | std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void FileLogWriter::drainForTesting() {}

struct Logger::State {
  FileLogWriter writer;
  const platform::IClock* clock;
  std::mutex mutex;
  LogLevel minLevel = LogLevel::info;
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
  std::lock_guard lock(state_->mutex);
  if (level < state_->minLevel) return;
  std::string upper(rawValue(level));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  state_->writer.write(isoTime(state_->clock->now()) + " [" + upper + "] " + message + "\n");
}

void Logger::setLevel(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::lock_guard lock(state_->mutex);
  state_->minLevel = name == "debug" ? LogLevel::debug : name == "error" ? LogLevel::error : LogLevel::info;
}

void Logger::drainForTesting() {}

}  // namespace parly::app
