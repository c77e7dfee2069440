// xdg-open is found on PATH like any desktop command; the address is one argument, never a shell
// word.
#include "parly_app/diagnostics/url_opener.h"

#include <QProcess>
#include <QString>

namespace parly::app {
namespace {

class XdgOpen final : public IUrlOpener {
 public:
  bool open(const std::string& url) override {
    return QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(url)});
  }
};

}  // namespace

IUrlOpener& desktopUrlOpener() {
  static XdgOpen opener;
  return opener;
}

}  // namespace parly::app
