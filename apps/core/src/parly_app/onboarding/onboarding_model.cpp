/*
 * Walks the onboarding through the ordered list in flow_.steps, with step_ as the one record of
 * where it stands. Going forward or back picks a target from that list, runs what leaving or
 * entering a step calls for, stores the step through setStep and then refreshes what the new step
 * shows. The three step models built in the constructor report their changes through changed(),
 * and the model-setup one can also move the onboarding itself through its host callbacks. appear()
 * holds back the supervisor's background optimisation and finish() releases it.
 */
#include "parly_app/onboarding/onboarding_model.h"

#include <algorithm>

#include "parly_app/settings/hotkey_settings.h"
#include "parly_app/settings/config_store.h"

namespace parly::app {

OnboardingModel::OnboardingModel(OnboardingStep startingStep, OnboardingFlow flow, OnboardingModelDependencies deps)
    : deps_(std::move(deps)), flow_(std::move(flow)), step_(flow_.startingStep(startingStep)) {
  // The store is dereferenced without a test here and elsewhere, so it must be set; the
  // supervisor, practice, registry, suppressor and clock may be null and are tested before use.
  hotkeyEntry_ = onboarding_support::defaultHotkeyEntry(*deps_.store);
  hotkeyConfigured_ = onboarding_support::isConfigured(hotkeyEntry_);

  ModelSetupHost host;
  host.steps = flow_.steps;
  host.forceModelDownload = flow_.forceModelDownload;
  // The host gets callbacks rather than copies of the state, so the model step sees the value
  // step_ has at the time of the call. They capture this, which ties them to the lifetime of this
  // object.
  host.currentStep = [this] { return step_; };
  host.advanceTo = [this](std::optional<OnboardingStep> target) { advance(target, true); };
  host.refreshCurrentStep = [this] { refresh(); };
  // Sets the readiness and runs the completion precheck.
  modelSetup_ = std::make_unique<ModelSetupModel>(std::move(deps_.modelSetup), std::move(host));
  microphone_ = std::make_unique<MicrophoneStepModel>(std::move(deps_.microphone));
  // A stepShown given by the caller is kept. The default has to be filled in before the services
  // are moved into the step model below, because deps_.accessibility is spent after that.
  if (!deps_.accessibility.stepShown) {
    deps_.accessibility.stepShown = [this] { return step_ == OnboardingStep::accessibility; };
  }
  accessibility_ = std::make_unique<AccessibilityStepModel>(std::move(deps_.accessibility));
  accessibility_->refresh();
  // The sender is also the context object, so a connection ends with its step model. The
  // connections come after the construction and first refresh above, so signals sent during those
  // do not reach changed().
  QObject::connect(modelSetup_.get(), &ModelSetupModel::changed, modelSetup_.get(), [this] { changed(); });
  QObject::connect(microphone_.get(), &MicrophoneStepModel::changed, microphone_.get(), [this] { changed(); });
  QObject::connect(accessibility_.get(), &AccessibilityStepModel::changed, accessibility_.get(), [this] { changed(); });
}

OnboardingModel::~OnboardingModel() {
  // Cleared before shutdown(), so a change the step models report while closing does not call into
  // a listener that may already be going away.
  onChanged = nullptr;
  onStepChanged = nullptr;
  shutdown();
}

void OnboardingModel::shutdown() {
  modelSetup_->shutdown();
  accessibility_->bodyHidden();
}

std::optional<std::string> OnboardingModel::title(OnboardingStep step) {
  switch (step) {
    case OnboardingStep::welcome:
      return std::nullopt;
    case OnboardingStep::hotkey:
      return "Your Shortcut";
    case OnboardingStep::modelDownload:
      return "Setting Up";
    case OnboardingStep::microphone:
      return "Microphone";
    case OnboardingStep::accessibility:
      return "Automation";
    case OnboardingStep::firstRecording:
      return "Try It";
    case OnboardingStep::exit:
      return "You're Set";
  }
  return std::nullopt;
}

bool OnboardingModel::canGoBack() const {
  const auto it = std::find(flow_.steps.begin(), flow_.steps.end(), step_);
  // A step that is not in the flow gives end() and counts as having nothing before it, the same
  // answer as for the first step.
  return it != flow_.steps.end() && it != flow_.steps.begin();
}

// The gate for both next() and finish(), so a page that answers false here can neither be passed
// nor finished.
bool OnboardingModel::canContinue() const {
  switch (step_) {
    case OnboardingStep::hotkey:
      return hotkeyConfigured_;
    case OnboardingStep::modelDownload:
      return modelSetup_->allowsContinue();
    case OnboardingStep::microphone:
      return microphone_->allowsContinue();
    case OnboardingStep::accessibility:
      return accessibility_->allowsContinue();
    case OnboardingStep::firstRecording:
      // Needs at least one finalised word from the practice; without a practice object this page
      // cannot continue.
      return deps_.practice && deps_.practice->finalizedWordCount() > 0;
    case OnboardingStep::welcome:
    case OnboardingStep::exit:
      return true;
  }
  // Reached only when step_ holds a value outside the enumeration.
  return false;
}

bool OnboardingModel::showsContinue() const {
  const auto it = std::find(flow_.steps.begin(), flow_.steps.end(), step_);
  // The test against end() must come first, since std::next on end() is undefined. A step outside
  // the flow therefore shows no Continue.
  return it != flow_.steps.end() && std::next(it) != flow_.steps.end();
}

std::optional<OnboardingStep> OnboardingModel::nextStepSkippingCompletedModelSetup(OnboardingStep after) const {
  return modelSetup_->nextStepSkippingCompletedModelSetup(after);
}

void OnboardingModel::next() {
  // Only while the page can continue: a press that reaches here otherwise moves nothing.
  if (!canContinue()) return;
  advance(nextStepSkippingCompletedModelSetup(step_), true);
}

void OnboardingModel::advance(std::optional<OnboardingStep> target, bool animated) {
  // What leaving a step calls for runs before the target is tested. With an empty target the
  // supervisor is still started, or the practice still stopped, while step_ stays as it was.
  if (step_ == OnboardingStep::modelDownload && deps_.supervisor) deps_.supervisor->start();
  if (step_ == OnboardingStep::firstRecording && deps_.practice) deps_.practice->stop("continue");
  if (!target) return;
  if (*target == OnboardingStep::exit && deps_.onShowMenubar) deps_.onShowMenubar();
  setStep(*target, animated);
  // Refreshed after setStep, so that a step model asking for the current step during the refresh
  // is told the new one.
  refresh(*target);
}

// Gives the step before the current one, but passes over a model step that was checked and found
// complete. With the flow hotkey, modelDownload, microphone, going back from microphone gives
// hotkey when the models are complete, and modelDownload when they are not or the check has not
// run.
std::optional<OnboardingStep> OnboardingModel::previousStepForBack() const {
  const auto it = std::find(flow_.steps.begin(), flow_.steps.end(), step_);
  if (it == flow_.steps.end() || it == flow_.steps.begin()) return std::nullopt;
  const auto previous = *std::prev(it);
  if (previous != OnboardingStep::modelDownload) return previous;
  const auto& state = modelSetup_->state();
  if (!(state.modelSetupCompletionPrechecked && state.modelSetupAlreadyComplete)) return OnboardingStep::modelDownload;
  const auto model = std::find(flow_.steps.begin(), flow_.steps.end(), OnboardingStep::modelDownload);
  // With the model step first in the flow and already complete, there is nothing before it to
  // return to.
  if (model == flow_.steps.begin()) return std::nullopt;
  return *std::prev(model);
}

void OnboardingModel::back() {
  const auto previous = previousStepForBack();
  // Unlike advance(), nothing is stopped or hidden until a target is known, so a press with
  // nowhere to go leaves the practice running.
  if (!previous) return;
  if (step_ == OnboardingStep::firstRecording && deps_.practice) deps_.practice->stop("back");
  // Undoes the onShowMenubar call that advance() makes on entering the exit step.
  if (step_ == OnboardingStep::exit && deps_.onHideMenubar) deps_.onHideMenubar();
  setStep(*previous, true);
  refresh(*previous);
}

void OnboardingModel::refresh(std::optional<OnboardingStep> step) {
  switch (step.value_or(step_)) {
    case OnboardingStep::accessibility:
      accessibility_->refresh();
      break;
    case OnboardingStep::modelDownload:
      modelSetup_->refreshModelSetupReadiness();
      break;
    case OnboardingStep::hotkey:
      reloadOnboardingHotkey();
      break;
    // The remaining steps have nothing to read again here; the microphone is primed separately by
    // appear() and applicationBecameActive().
    default:
      break;
  }
}

void OnboardingModel::finish() {
  if (!canContinue()) return;
  if (deps_.supervisor) deps_.supervisor->setBackgroundLiveOptimizationSuppressed(false);
  // Stored before onComplete runs, so the callback already finds the onboarding marked as
  // completed.
  deps_.store->setOnboardingCompleted(true);
  if (deps_.onComplete) deps_.onComplete();
}

void OnboardingModel::appear() {
  if (deps_.supervisor) deps_.supervisor->setBackgroundLiveOptimizationSuppressed(true);
  refresh();
  modelSetup_->prewarmModelSetupCompletion();
  // Primes the microphone state ahead of its page, but only if the flow has that page and nothing
  // has primed it yet. Coming back to the application on that page primes it again regardless.
  if (flow_.contains(OnboardingStep::microphone) && !microphone_->micStatePrimed()) microphone_->primeMicState();
  modelSetup_->skipCompletedModelSetupPageIfNeeded();
}

// Permissions can change in the system's settings while another application is in front, so the
// current step's state is read again on return.
void OnboardingModel::applicationBecameActive() {
  refresh();
  if (step_ == OnboardingStep::microphone) microphone_->primeMicState();
  if (step_ == OnboardingStep::accessibility) {
    accessibility_->refresh();
    // The assistant goes away only once the refreshed state says access is granted; until then it
    // stays for the user.
    if (accessibility_->accessibilityGranted()) accessibility_->dismissAssistant();
  }
}

// Reads the entry and its configured flag together, so the flag that canContinue() uses always
// belongs to the entry shown. Listeners are told even if nothing differs.
void OnboardingModel::reloadOnboardingHotkey() {
  hotkeyEntry_ = onboarding_support::defaultHotkeyEntry(*deps_.store);
  hotkeyConfigured_ = onboarding_support::isConfigured(hotkeyEntry_);
  changed();
}

std::vector<OnboardingPresetRow> OnboardingModel::onboardingHotkeyPresetMenuItems() const {
  return onboarding_shortcuts::presetRows(
      hotkeyBinding(hotkeyEntry_),
      hotkeyBindings(onboarding_support::hotkeyEntriesForFiltering(hotkeyEntry_, *deps_.store)));
}

HotkeyPreset OnboardingModel::selectedOnboardingHotkeyPreset() const {
  return onboarding_shortcuts::selectedPreset(hotkeyBinding(hotkeyEntry_));
}

void OnboardingModel::applyOnboardingHotkeyPreset(HotkeyPreset preset) {
  // Works on a copy. hotkeyEntry_ changes only through the reload at the end, so it shows what the
  // store holds.
  auto binding = hotkeyBinding(hotkeyEntry_);
  onboarding_shortcuts::applyPreset(preset, binding);
  if (deps_.registry) deps_.registry->reset({onboarding_shortcuts::recorderName(binding.id)});
  // Stores the entry's binding (and the legacy fields for "insert") and announces the change.
  HotkeyConfig::ConfigStoreShortcutBindingStore(*deps_.store).setShortcutBinding(binding);
  reloadOnboardingHotkey();
}

void OnboardingModel::saveRecordedShortcut(const std::optional<platform::RecordedShortcut>& shortcut) {
  // Without both a registry and a suppressor nothing is saved. The reload below runs in every
  // case, so after a refused save the page shows the stored shortcut again.
  if (deps_.registry && deps_.triggerSuppressor) {
    HotkeyConfig::ConfigStoreShortcutBindingStore store(*deps_.store);
    const auto now = deps_.clock ? deps_.clock->now() : std::chrono::system_clock::now();
    onboarding_shortcuts::saveRecordedShortcut(shortcut, hotkeyEntry_.id, store, *deps_.registry,
                                               *deps_.triggerSuppressor, now);
  }
  reloadOnboardingHotkey();
}

void OnboardingModel::setStep(OnboardingStep step, bool animated) {
  // Assigned before the callbacks, so a listener that reads step() sees the new step.
  // onStepChanged comes before the general onChanged.
  step_ = step;
  if (onStepChanged) onStepChanged(step, animated);
  changed();
}

void OnboardingModel::changed() {
  if (onChanged) onChanged();
}

}  // namespace parly::app
