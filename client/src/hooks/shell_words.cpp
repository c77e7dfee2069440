// The POSIX quoting rules of split_shell_words, as one pass over the text.
#include "hooks/shell_words.h"

namespace hooks {

using parly::common::Error;

namespace {

// Words are separated by spaces, tabs and line feeds only.
bool is_word_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

}  // namespace

std::expected<std::vector<std::string>, Error> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has started, possibly empty ('' or "")
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (is_word_separator(c)) {
      if (in_word) {
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
      ++i;
      continue;
    }
    if (c == '#' && !in_word) break;  // a comment: the rest of the text
    if (c == '\\') {
      if (i + 1 >= n) return std::unexpected(Error("backslash at the end of the command"));
      if (text[i + 1] != '\n') {
        word.push_back(text[i + 1]);
        in_word = true;
      }
      i += 2;
      continue;
    }
    if (c == '\'') {
      const auto close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::unexpected(Error("missing closing single quote"));
      word.append(text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n) {
          const char e = text[i + 1];
          if (e == '\n') {
            i += 2;
            continue;
          }
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word.push_back(e);
            i += 2;
            continue;
          }
        }
        word.push_back(d);
        ++i;
      }
      if (!closed) return std::unexpected(Error("missing closing double quote"));
      in_word = true;
      continue;
    }
    word.push_back(c);
    in_word = true;
    ++i;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace hooks
