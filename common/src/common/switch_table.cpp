// The boolean reading rules of the switch table and its Markdown form.
#include "common/switch_table.h"

#include <fmt/format.h>

#include "common/switch_words.h"
#include "common/utf8.h"

namespace parly::common {

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// here when a type is added.
std::string_view to_string(SwitchType type) {
  switch (type) {
    case SwitchType::Flag:
      return "flag";
    case SwitchType::Count:
      return "count";
    case SwitchType::Word:
      return "word";
    case SwitchType::Text:
      return "text";
    case SwitchType::Path:
      return "path";
  }
  return "text";
}

std::string_view to_string(SwitchRule rule) {
  switch (rule) {
    case SwitchRule::TrueWord:
      return "true word, any case, not trimmed";
    case SwitchRule::TrueWordExact:
      return "true word exactly as listed, not trimmed";
    case SwitchRule::SwitchWord:
      return "true or false word, any case, trimmed";
    case SwitchRule::SwitchWordExact:
      return "true or false word exactly as listed, not trimmed";
    case SwitchRule::ExactlyOne:
      return "exactly \"1\"";
    case SwitchRule::Count:
      return "optional \"+\" and digits, not trimmed";
    case SwitchRule::CountTrimmed:
      return "optional \"+\" and digits, trimmed";
    case SwitchRule::Text:
      return "text as written";
    case SwitchRule::TextTrimmed:
      return "text, trimmed";
    case SwitchRule::BearerKey:
      return "ASCII white space trimmed; blank, or other than visible ASCII, refused";
    case SwitchRule::LeadingNumber:
      return "leading number (blanks and a sign before it, text after it ignored)";
  }
  // Reached only by a value outside the enumerators, since each listed rule returns above.
  return "text as written";
}

// Whatever is not OncePerProcess prints as "every call", so a third enumerator needs its own
// branch here.
std::string_view to_string(SwitchRead read) {
  return read == SwitchRead::OncePerProcess ? "once per process" : "every call";
}

std::string_view to_string(SwitchReader reader) {
  switch (reader) {
    case SwitchReader::Server:
      return "server";
    case SwitchReader::Engine:
      return "engine";
    case SwitchReader::NativeLayer:
      return "native layer";
    case SwitchReader::ArrayRuntime:
      return "array runtime";
  }
  return "server";
}

// An empty result means the rule has no opinion, and flag_value then takes the default. The
// TrueWord rules and ExactlyOne decide every text, so they can turn a default-on switch off.
std::optional<bool> flag_word(SwitchRule rule, std::string_view text) {
  switch (rule) {
    case SwitchRule::TrueWord:
      return is_true_word(text);
    case SwitchRule::TrueWordExact:
      return is_true_word(text, WordCase::Exact);
    case SwitchRule::SwitchWord:
      // This is the one flag rule that trims; the others see surrounding blanks, so "1 " fails
      // ExactlyOne.
      return parse_switch_word(trim_whitespace(text));
    case SwitchRule::SwitchWordExact:
      return parse_switch_word(text, WordCase::Exact);
    case SwitchRule::ExactlyOne:
      return text == "1";
    default:
      // Count and text rules land here: they have no boolean reading.
      return std::nullopt;
  }
}

bool flag_value(const SwitchSpec& spec, const std::optional<std::string>& raw) {
  // Compared exactly: "off", "none" or "auto" all give false.
  const bool fallback = spec.default_value == "on";
  // The unset test must come first, because the UTF-8 test dereferences the optional.
  if (!raw || !is_valid_utf8(*raw)) return fallback;
  return flag_word(spec.rule, *raw).value_or(fallback);
}

std::string switch_table_markdown() {
  std::string out = "| name | read by | type | default | rule | read | what it does |\n";
  out += "|---|---|---|---|---|---|---|\n";
  for (const SwitchSpec& s : kSwitchTable) {
    // The arguments follow the header row's column order. Cells are inserted unescaped, so a "|"
    // in a description would open an extra column.
    out += fmt::format("| `{}` | {} | {} | {} | {} | {} | {} |\n", s.name, to_string(s.reader), to_string(s.type),
                       s.default_value, to_string(s.rule), to_string(s.read), s.description);
  }
  return out;
}

}  // namespace parly::common
