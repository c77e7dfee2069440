#include "serve/header_bytes.h"

#include "common/ascii.h"

namespace serve::http {

std::vector<std::string_view> field_values_as_sent(std::string_view header_block, std::string_view name) {
  std::vector<std::string_view> values;
  // The request line comes first; the fields follow it, one per line, until the blank line.
  std::size_t line_start = header_block.find('\n');
  if (line_start == std::string_view::npos) return values;
  ++line_start;
  bool continuing = false;  // the last field is the one asked for and may go on in the next line
  while (line_start < header_block.size()) {
    std::size_t line_end = header_block.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = header_block.size();
    std::string_view line = header_block.substr(line_start, line_end - line_start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    const bool folded = line.front() == ' ' || line.front() == '\t';
    if (folded) {
      if (continuing) {
        // The value runs on to the end of this line, line break included.
        const char* first = values.back().data();
        const char* last = line.data() + line.size();
        values.back() = std::string_view(first, static_cast<std::size_t>(last - first));
      }
    } else {
      continuing = false;
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && parly::common::ascii_iequals(line.substr(0, colon), name)) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        values.push_back(value);
        continuing = true;
      }
    }
    line_start = line_end + 1;
  }
  return values;
}

routes::RequestHeaders headers_as_sent(routes::RequestHeaders parsed, std::string_view header_block) {
  const std::vector<std::string_view> sent = field_values_as_sent(header_block, "authorization");
  std::size_t next = 0;
  for (auto& [name, value] : parsed.fields) {
    if (!parly::common::ascii_iequals(name, "authorization")) continue;
    // The parser saw as many fields of the name as the block holds; should they ever differ,
    // a value not found is no key.
    value = next < sent.size() ? std::string(sent[next]) : std::string();
    ++next;
  }
  return parsed;
}

}  // namespace serve::http
