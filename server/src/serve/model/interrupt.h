// SIGINT and SIGTERM during a download or a conversion: instead of ending the process at once
// (which would leave the hidden work folders in the cache), the signal is noted, the transfer or
// conversion stops at its next check, the work folders are removed on the way out, and only then
// does the process end as the signal asks.
#pragma once

namespace serve::model {

class InterruptWatch {
 public:
  // Installs the handlers; the previous ones come back when the watch goes.
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Whether a signal arrived.
  bool requested() const;
  // With a signal noted: restores the default action and raises it again, so the process ends as
  // the signal asks (the caller has cleaned up). Returns when no signal arrived.
  void finish_if_requested();
};

}  // namespace serve::model
