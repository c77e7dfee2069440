// The stream child's standard output cut into lines: bytes arrive in arbitrary chunks, complete
// lines come out in order. Lines that are empty or not UTF-8 are dropped; a carriage return stays.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace parly::app {

class LiveInsertLineBuffer {
 public:
  // The lines this chunk completed; an empty chunk gives none without taking the lock.
  std::vector<std::string> append(std::string_view chunk);
  // The unterminated rest as one line (when it is non-empty UTF-8); the buffer is emptied.
  std::vector<std::string> flush();

 private:
  // The caller holds the lock.
  std::vector<std::string> drainLines();

  std::mutex lock_;
  std::string data_;
};

}  // namespace parly::app
