// The widgets run on the offscreen platform unless the run names another, also when the test
// program is started without the test environment (as when CTest lists its tests).
#include <QByteArray>
#include <QtGlobal>

namespace {

const bool kOffscreenByDefault = [] {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
  return true;
}();

}  // namespace
