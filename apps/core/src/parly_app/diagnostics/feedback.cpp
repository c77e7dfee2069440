// The build fact may hold a bare address or a mailto: one.
#include "parly_app/diagnostics/feedback.h"

#include <QByteArray>
#include <QUrl>

#include "parly_app/diagnostics/diagnostics.h"
#include "parly_app/shell/app_build_info.h"

namespace parly::app {
namespace {

std::string percentEncoded(const std::string& text) {
  return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

}  // namespace

// The blank lines leave room for the user to type under each question. These are plain line feeds,
// so the text must be percent-encoded before it goes into a URL.
std::string Feedback::body(const std::string& appVersion, const std::string& osVersion) {
  return "Thanks for testing Parly Beta.\n"
         "\n"
         "What happened?\n"
         "\n"
         "\n"
         "Expected behavior:\n"
         "\n"
         "\n"
         "App version: " +
         appVersion + "\nOS: " + osVersion;
}

std::string Feedback::mailtoURL(const std::string& address, const std::string& appVersion,
                                const std::string& osVersion) {
  std::string bare = address;
  // Removing the scheme first keeps it from appearing twice, since it is added again below. A
  // value of just "mailto:" ends up empty and returns no URL.
  if (bare.starts_with("mailto:")) bare.erase(0, 7);
  if (bare.empty()) return {};
  // The "@" is exempt from encoding so the address stays readable. A "?" in it becomes %3F and
  // can't start the query early.
  return "mailto:" + QUrl::toPercentEncoding(QString::fromStdString(bare), "@").toStdString() +
         "?subject=" + percentEncoded("Parly Beta Feedback") + "&body=" + percentEncoded(body(appVersion, osVersion));
}

void Feedback::openMail(IUrlOpener& opener) {
  const auto address = AppBuildInfo::value("ParlyFeedbackURL");
  if (!address) return;
  const auto url = mailtoURL(*address, AppBuildInfo::version(), Diagnostics::osVersion(DiagnosticsProbe::system()));
  if (!url.empty()) opener.open(url);
}

}  // namespace parly::app
