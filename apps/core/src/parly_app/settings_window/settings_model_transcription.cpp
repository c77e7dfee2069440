// The Transcription tab's operations of the Settings window's model: quality and Refine saved at
// once, the pace saved once per change (at the end of a drag, or 0.7 s after the last click or key
// step), and the dictation rule editors, which save their whole list on every keystroke.
#include <algorithm>

#include "parly_app/settings/config_store.h"
#include "parly_app/settings_window/settings_model.h"
#include "parly_app/shell/while_alive.h"

namespace parly::app {

void SettingsModel::rebuildRuleRows(const ParlyAppConfig& config) {
  state_.replacementEntries = ReplacementEntry::entries(config.replacementRules);
  state_.expansionEntries = ExpansionEntry::entries(config.expansionRules);
  state_.replacementSelection.clear();
  state_.expansionSelection.clear();
}

// Quality, pace, Refine -----------------------------------------------------------------------------

void SettingsModel::setModelQualityPreference(ModelQualityPreference preference) {
  state_.modelQualityPreference = preference;
  ++saving_;
  store_->setModelQualityPreference(preference);  // an unchanged value is neither written nor announced
  --saving_;
  changed();
}

void SettingsModel::setFinalRecomputeEnabled(bool enabled) {
  state_.finalRecomputeEnabled = enabled;
  ++saving_;
  store_->setFinalRecomputeEnabled(enabled);
  --saving_;
  changed();
}

void SettingsModel::cancelPendingPace() {
  if (state_.pendingPaceApply) services_.scheduler->cancel(state_.pendingPaceApply);
  state_.pendingPaceApply = 0;
}

void SettingsModel::setTranscriptionPace(TranscriptionPace pace) {
  if (state_.transcriptionPace == pace) return;
  state_.transcriptionPace = pace;
  if (state_.paceEditing) {
    cancelPendingPace();  // the drag's end writes
  } else {
    scheduleTranscriptionPaceApply(pace);
  }
  changed();
}

void SettingsModel::scheduleTranscriptionPaceApply(TranscriptionPace pace) {
  cancelPendingPace();
  auto apply = [this, pace] {
    state_.pendingPaceApply = 0;
    applyTranscriptionPace(pace);
  };
  state_.pendingPaceApply = services_.scheduler->schedule(kPaceDebounce, whileAlive(&context_, std::move(apply)));
}

void SettingsModel::setTranscriptionPaceEditing(bool editing) {
  state_.paceEditing = editing;
  cancelPendingPace();
  if (!editing) applyTranscriptionPace(state_.transcriptionPace);
}

void SettingsModel::applyTranscriptionPace(TranscriptionPace pace) {
  cancelPendingPace();
  if (store_->load().transcriptionPace == pace) return;
  ++saving_;
  store_->setTranscriptionPace(pace);
  --saving_;
  changed();
}

// Rule editors ----------------------------------------------------------------------------------------

namespace {
template <typename Row>
Row* findRow(std::vector<Row>& rows, const std::string& id) {
  const auto it = std::ranges::find_if(rows, [&](const Row& r) { return r.id == id; });
  return it == rows.end() ? nullptr : &*it;
}

template <typename Row>
const Row* findRow(const std::vector<Row>& rows, const std::string& id) {
  const auto it = std::ranges::find_if(rows, [&](const Row& r) { return r.id == id; });
  return it == rows.end() ? nullptr : &*it;
}
}  // namespace

std::string SettingsModel::replacementTerm(const std::string& id) const {
  const auto* row = findRow(state_.replacementEntries, id);
  return row ? row->term : std::string();
}

std::string SettingsModel::replacementAliases(const std::string& id) const {
  const auto* row = findRow(state_.replacementEntries, id);
  return row ? row->aliasesText : std::string();
}

std::string SettingsModel::expansionTrigger(const std::string& id) const {
  const auto* row = findRow(state_.expansionEntries, id);
  return row ? row->trigger : std::string();
}

std::string SettingsModel::expansionText(const std::string& id) const {
  const auto* row = findRow(state_.expansionEntries, id);
  return row ? row->text : std::string();
}

void SettingsModel::setReplacementTerm(const std::string& id, const std::string& text) {
  auto* row = findRow(state_.replacementEntries, id);
  if (!row) return;
  row->term = text;
  persistReplacementEntries();
}

void SettingsModel::setReplacementAliases(const std::string& id, const std::string& text) {
  auto* row = findRow(state_.replacementEntries, id);
  if (!row) return;
  row->aliasesText = text;
  persistReplacementEntries();
}

void SettingsModel::setExpansionTrigger(const std::string& id, const std::string& text) {
  auto* row = findRow(state_.expansionEntries, id);
  if (!row) return;
  row->trigger = text;
  persistExpansionEntries();
}

void SettingsModel::setExpansionText(const std::string& id, const std::string& text) {
  auto* row = findRow(state_.expansionEntries, id);
  if (!row) return;
  row->text = text;
  persistExpansionEntries();
}

void SettingsModel::persistReplacementEntries() {
  ++saving_;
  store_->setReplacementRules(replacementRules(state_.replacementEntries));
  --saving_;
}

void SettingsModel::persistExpansionEntries() {
  ++saving_;
  store_->setExpansionRules(expansionRules(state_.expansionEntries));
  --saving_;
}

EditableListBinding SettingsModel::replacementListBinding() {
  EditableListBinding b;
  b.itemIDs = [this] {
    std::vector<std::string> ids;
    for (const auto& r : state_.replacementEntries) ids.push_back(r.id);
    return ids;
  };
  b.appendNew = [this] {
    state_.replacementEntries.push_back(ReplacementEntry{});
    return state_.replacementEntries.back().id;
  };
  b.removeItems = [this](const std::set<std::string>& ids) {
    std::erase_if(state_.replacementEntries, [&](const auto& r) { return ids.contains(r.id); });
  };
  b.selection = [this]() -> std::set<std::string>& { return state_.replacementSelection; };
  b.editingID = [this]() -> std::optional<std::string>& { return state_.editingReplacementID; };
  b.onPersist = [this] { persistReplacementEntries(); };
  b.onBeginEdit = [this](const std::string& id, std::optional<double> x) {
    setReplacementFocus(focusForBeginEdit(id, x));
  };
  b.onEndEdit = [this] { setReplacementFocus(std::nullopt); };
  return b;
}

EditableListBinding SettingsModel::expansionListBinding() {
  EditableListBinding b;
  b.itemIDs = [this] {
    std::vector<std::string> ids;
    for (const auto& r : state_.expansionEntries) ids.push_back(r.id);
    return ids;
  };
  b.appendNew = [this] {
    state_.expansionEntries.push_back(ExpansionEntry{});
    return state_.expansionEntries.back().id;
  };
  b.removeItems = [this](const std::set<std::string>& ids) {
    std::erase_if(state_.expansionEntries, [&](const auto& r) { return ids.contains(r.id); });
  };
  b.selection = [this]() -> std::set<std::string>& { return state_.expansionSelection; };
  b.editingID = [this]() -> std::optional<std::string>& { return state_.editingExpansionID; };
  b.onPersist = [this] { persistExpansionEntries(); };
  b.onBeginEdit = [this](const std::string& id, std::optional<double> x) {
    setExpansionFocus(focusForBeginEdit(id, x));
  };
  b.onEndEdit = [this] { setExpansionFocus(std::nullopt); };
  return b;
}

void SettingsModel::setReplacementFocus(std::optional<ReplacementFieldFocus> focus) {
  state_.focusedReplacementField = std::move(focus);
  if (focusChangeEndsEditing(state_.editingReplacementID, state_.focusedReplacementField)) {
    state_.editingReplacementID.reset();
  }
  // Focus in one section's fields leaves the other section.
  if (state_.focusedReplacementField && state_.focusedExpansionField) setExpansionFocus(std::nullopt);
}

void SettingsModel::setExpansionFocus(std::optional<ExpansionFieldFocus> focus) {
  state_.focusedExpansionField = std::move(focus);
  if (focusChangeEndsEditing(state_.editingExpansionID, state_.focusedExpansionField)) {
    state_.editingExpansionID.reset();
  }
  if (state_.focusedExpansionField && state_.focusedReplacementField) setReplacementFocus(std::nullopt);
}

void SettingsModel::replacementReturnInFirstField(const std::string& id) {
  setReplacementFocus(RuleFieldFocus{RuleField::second, id});
}

void SettingsModel::replacementEndEditing() {
  state_.editingReplacementID.reset();
  state_.focusedReplacementField.reset();
}

void SettingsModel::expansionReturnInFirstField(const std::string& id) {
  setExpansionFocus(RuleFieldFocus{RuleField::second, id});
}

void SettingsModel::expansionEndEditing() {
  state_.editingExpansionID.reset();
  state_.focusedExpansionField.reset();
}

}  // namespace parly::app
