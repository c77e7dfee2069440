// The text insertion's adapter as the controller's field.
#include "parly_app/live_insert/controller/insertion_field.h"

#include <QString>

namespace parly::app {
namespace {

class InsertionAdapterField final : public ILiveInsertField {
 public:
  explicit InsertionAdapterField(std::unique_ptr<InsertionAdapter> adapter) : adapter_(std::move(adapter)) {}
  bool hasCapturedElement() const override { return adapter_->element() != nullptr; }
  void replaceTail(int backspaces, std::string_view text) override {
    if (backspaces > 0) adapter_->backspace(backspaces);
    if (!text.empty()) adapter_->insert(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  }
  bool restoreSnapshot() override {
    const bool complete = adapter_->snapshotValue() && adapter_->snapshotRange();
    adapter_->restoreSnapshot();
    return complete;
  }
  void focusCapturedElement() override { adapter_->restoreFocus(); }

 private:
  std::unique_ptr<InsertionAdapter> adapter_;
};

}  // namespace

std::unique_ptr<ILiveInsertField> InsertionAdapterFieldCapture::capture(const std::string& sessionID) {
  return std::make_unique<InsertionAdapterField>(InsertionAdapter::capture(*log_, desktop_, sessionID));
}

}  // namespace parly::app
