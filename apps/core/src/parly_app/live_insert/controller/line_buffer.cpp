// Line cutting for the stream child's output.
#include "parly_app/live_insert/controller/line_buffer.h"

#include "common/utf8.h"

namespace parly::app {

// Gathers chunks under a lock and returns the completed lines; an unterminated tail waits in
// `data_` for a later chunk or `flush`.
std::vector<std::string> LiveInsertLineBuffer::append(std::string_view chunk) {
  if (chunk.empty()) return {};
  const std::lock_guard guard(lock_);
  data_.append(chunk);
  return drainLines();
}

std::vector<std::string> LiveInsertLineBuffer::drainLines() {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto newline = data_.find('\n', start);
    if (newline == std::string::npos) break;
    std::string_view line(data_.data() + start, newline - start);
    // Checked per whole line, so a character split between two chunks still passes.
    if (!line.empty() && common::is_valid_utf8(line)) lines.emplace_back(line);
    start = newline + 1;
  }
  // "ab\ncd" yields "ab", `start` ends at 3 and "cd" stays.
  data_.erase(0, start);
  return lines;
}

std::vector<std::string> LiveInsertLineBuffer::flush() {
  const std::lock_guard guard(lock_);
  std::string rest;
  rest.swap(data_);
  if (rest.empty() || !common::is_valid_utf8(rest)) return {};
  return {std::move(rest)};
}

}  // namespace parly::app
