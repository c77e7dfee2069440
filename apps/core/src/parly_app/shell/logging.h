// The application's log files: `FileLogWriter` appends time-stamped lines or raw bytes to one file
// in the log folder and rotates it by size; `Logger::shared()` is the level-filtered application
// log, `parly-app.log`. No call blocks on the disk or reports a failure, and nothing here adds
// transcript text of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "parly_platform/clock.h"

namespace parly::app {

enum class LogLevel { debug, info, error };

std::string_view rawValue(LogLevel level);
// Exact and case-sensitive: "ERROR" is no level.
std::optional<LogLevel> logLevelFromRaw(std::string_view raw);

// A file is rotated before a write that would make it larger than 10 MiB: the current file becomes
// ".1", ".1" becomes ".2", ".2" replaces ".3".
inline constexpr std::uint64_t kLogRotationLimit = 10'485'760;
constexpr bool logFileNeedsRotation(std::uint64_t currentSize, std::uint64_t incoming) {
  return currentSize + incoming > kLogRotationLimit;
}

// Appends are serialised on the writer's own worker thread and each opens, appends to and closes
// the file, so two writers of one file alternate whole writes. Writes queued before the writer is
// dropped still happen. The clock must outlive the writer.
class FileLogWriter {
 public:
  // A bare file name in the log folder; the folder is created now, the file on the first write.
  explicit FileLogWriter(std::string fileName, const platform::IClock& clock = platform::systemClock());
  ~FileLogWriter();
  FileLogWriter(const FileLogWriter&) = delete;
  FileLogWriter& operator=(const FileLogWriter&) = delete;

  // $XDG_STATE_HOME/Parly/logs, else ~/.local/state/Parly/logs; nothing without a home folder (the
  // writes are then dropped).
  static std::optional<std::filesystem::path> logDirectory();

  // Empty when there is no log folder.
  const std::filesystem::path& fileURL() const;
  // One line: the caller's time, a blank, the text, a line feed.
  void writeLine(std::string_view text);
  // Raw bytes, unchanged.
  void write(std::string_view data);
  // Waits until every write queued so far is on disk (at quit, and in tests before reading the file).
  void flush();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Level checks and formatting run on the logger's own serial queue, so lines reach the file in call
// order and a level change affects exactly the lines written after it. The time stamp is taken
// there too. The clock must outlive the logger.
class Logger {
 public:
  static Logger& shared();
  explicit Logger(std::string fileName, const platform::IClock& clock = platform::systemClock());
  ~Logger();

  void write(LogLevel level, std::string message);
  void info(std::string message) { write(LogLevel::info, std::move(message)); }
  void error(std::string message) { write(LogLevel::error, std::move(message)); }
  // "debug" and "error" (any case), anything else info.
  void setLevel(std::string name);
  // Waits until every line logged so far is on disk.
  void flush();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace parly::app
