// The autostart entry. The Exec value is written in the desktop-entry quoting (the path in double
// quotes, with ", `, $ and \ escaped by a backslash, and % doubled), and that text escaped once more
// as a string value (every backslash doubled, line breaks as \n), as the format requires.
#include "parly_app/shell/launch_at_login.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "common/atomic_file.h"
#include "common/env.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "parly_app/shell/app_paths.h"

namespace parly::app {
namespace fs = std::filesystem;
namespace {

// Turns the autostart setting into a file on disk and reads it back. setEnabled builds the entry
// text through desktopEntry and execValue and replaces the file in one step, or unlinks it.
// isEnabled goes the other way: it finds the Exec line and lets execProgram undo both escaping
// layers, then compares the result with the running executable. The two directions must stay exact
// inverses for paths written here, or an entry just written would read back as disabled. No state
// is kept between calls; the file is the only record.
common::Error systemError(const std::string& what, int err) {
  return common::Error(what, std::error_code(err, std::generic_category()).message());
}

std::expected<void, common::Error> writeAtomically(const fs::path& file, const std::string& text) {
  std::error_code ec;
  // An existing folder is no error here, so this only fails when a folder is really absent and
  // cannot be made.
  fs::create_directories(file.parent_path(), ec);
  if (ec)
    return std::unexpected(common::Error("failed creating " + common::path_text(file.parent_path()), ec.message()));
  if (auto written = common::replace_file_atomically(file, text, 0644); !written) {
    return std::unexpected(std::move(written.error()).context("failed writing " + common::path_text(file)));
  }
  return {};
}

}  // namespace

std::optional<fs::path> LaunchAtLoginManager::entryPath() {
  const auto base = AppPaths::xdgBaseDirectory(common::XdgBase::config);
  if (!base) return std::nullopt;
  return *base / "autostart" / "parly.desktop";
}

// Two passes, and their order matters: the first quotes for the command line, the second escapes
// that result as a string value. For /opt/a$b the first gives "/opt/a\$b" and the second
// "/opt/a\\$b"; a % becomes %% and passes the second unchanged.
std::string LaunchAtLoginManager::execValue(const fs::path& executable) {
  std::string quoted = "\"";
  for (const char c : executable.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

// Reverses execValue, the outer layer first: "/opt/a\\$b" becomes "/opt/a\$b", then /opt/a$b. It
// also accepts unquoted values, which end at the first blank.
std::optional<std::string> LaunchAtLoginManager::execProgram(std::string_view value) {
  // Undo the string escapes first, then read the first argument.
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept as it stands.
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    const char next = value[++i];
    switch (next) {
      case 's':
        text += ' ';
        break;
      case 'n':
        text += '\n';
        break;
      case 't':
        text += '\t';
        break;
      case 'r':
        text += '\r';
        break;
      case '\\':
        text += '\\';
        break;
      default:
        // An unknown escape keeps its backslash, so the argument pass below still sees it.
        text += '\\';
        text += next;
    }
  }
  std::string program;
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && text[i] == '"') {
    for (++i; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') return program;
      if (c == '\\' && i + 1 < text.size()) {
        program += text[++i];
      } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
        program += '%';
        ++i;
      } else {
        program += c;
      }
    }
    return std::nullopt;  // no closing quote
  }
  for (; i < text.size() && text[i] != ' '; ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      program += '%';
      ++i;
    } else {
      program += text[i];
    }
  }
  if (program.empty()) return std::nullopt;
  return program;
}

std::string LaunchAtLoginManager::desktopEntry(const fs::path& executable) {
  return "[Desktop Entry]\nType=Application\nName=Parly\nExec=" + execValue(executable) + "\nTerminal=false\n";
}

std::expected<void, common::Error> LaunchAtLoginManager::setEnabled(bool enabled) {
  const auto entry = entryPath();
  if (!entry) return std::unexpected(common::Error("no home folder"));
  if (enabled) {
    const fs::path exe = AppPaths::executablePath();
    if (exe.empty()) return std::unexpected(common::Error("the application's executable path is not known"));
    return writeAtomically(*entry, desktopEntry(exe));
  }
  // ENOENT counts as success, so disabling twice is harmless.
  if (::unlink(entry->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(systemError("failed removing " + common::path_text(*entry), errno));
  }
  return {};
}

// An entry that starts another path, such as a copy of the program elsewhere, counts as not
// enabled.
bool LaunchAtLoginManager::isEnabled() {
  const auto entry = entryPath();
  const fs::path exe = AppPaths::executablePath();
  if (!entry || exe.empty()) return false;
  std::ifstream in(*entry);
  if (!in) return false;
  std::string line;
  bool inMainGroup = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      // Exec lines in other groups are ignored; the first one in the main group decides.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup || !line.starts_with("Exec=")) continue;
    const auto program = execProgram(std::string_view(line).substr(5));
    return program && *program == exe.string();
  }
  return false;
}

}  // namespace parly::app
