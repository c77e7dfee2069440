// Observers are copied out under the mutex and called after it is released, so an observer can
// post or change the list without deadlocking.
#include "parly_app/settings/settings_notices.h"

#include <algorithm>

namespace parly::app {

std::string_view rawValue(SettingsNotice notice) {
  switch (notice) {
    case SettingsNotice::parlyTranscriptionShortcutsChanged:
      return "parlyTranscriptionShortcutsChanged";
    case SettingsNotice::parlyEngineConfigChanged:
      return "parlyEngineConfigChanged";
  }
  return {};
}

SettingsNotificationCenter& SettingsNotificationCenter::shared() {
  static SettingsNotificationCenter center;
  return center;
}

SettingsNotificationCenter::ObserverId SettingsNotificationCenter::addObserver(SettingsNotice notice,
                                                                               std::function<void()> callback) {
  std::lock_guard guard(mutex_);
  const ObserverId id = nextId_++;
  observers_.push_back(Observer{id, notice, std::move(callback)});
  return id;
}

void SettingsNotificationCenter::removeObserver(ObserverId id) {
  std::lock_guard guard(mutex_);
  std::erase_if(observers_, [id](const Observer& observer) { return observer.id == id; });
}

void SettingsNotificationCenter::post(SettingsNotice notice) {
  std::vector<std::pair<ObserverId, std::function<void()>>> due;
  {
    std::lock_guard guard(mutex_);
    for (const auto& observer : observers_) {
      if (observer.notice == notice) due.emplace_back(observer.id, observer.callback);
    }
  }
  for (const auto& [id, callback] : due) {
    // One removed by an earlier observer of this post is skipped.
    bool present = false;
    {
      std::lock_guard guard(mutex_);
      present = std::any_of(observers_.begin(), observers_.end(), [id](const Observer& o) { return o.id == id; });
    }
    if (present) callback();
  }
}

}  // namespace parly::app
