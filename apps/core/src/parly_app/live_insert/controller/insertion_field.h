// The focused field of the desktop behind the controller's capture seam: the text insertion's
// adapter (focused text over the accessibility bus, or synthetic keys), captured per session.
#pragma once

#include <memory>

#include "parly_app/insertion/insertion_adapter.h"
#include "parly_app/live_insert/controller/controller_seams.h"

namespace parly::app {

class InsertionAdapterFieldCapture final : public ILiveInsertFieldCapture {
 public:
  // The log and the desktop services outlive the capture and every adapter it gives.
  InsertionAdapterFieldCapture(std::shared_ptr<FileLogWriter> log, InsertionDesktop desktop)
      : log_(std::move(log)), desktop_(desktop) {}
  std::unique_ptr<InsertionAdapter> capture(const std::string& sessionID) override {
    return InsertionAdapter::capture(*log_, desktop_, sessionID);
  }

 private:
  std::shared_ptr<FileLogWriter> log_;
  InsertionDesktop desktop_;
};

}  // namespace parly::app
