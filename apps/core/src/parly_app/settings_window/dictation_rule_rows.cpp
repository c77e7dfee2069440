/*
 * Converts dictation rules into editable rows and back, and runs the click, add and remove logic
 * of the list that shows them. Text is trimmed only on the way back to rules, so a row keeps what
 * was typed while it is being edited. The list logic owns no rows: it reads and changes its
 * owner's selection and editing id through the binding, and its own state is just the last click.
 */
#include "parly_app/settings_window/dictation_rule_rows.h"

#include <QUuid>
#include <algorithm>

namespace parly::app {

namespace {
// Blanks and line breaks, the white space a typed rule loses at both ends.
bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Text made only of white space moves begin up to end and gives an empty string.
std::string trimmed(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isSpace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && isSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}
}  // namespace

std::string newRowID() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

std::vector<ReplacementEntry> ReplacementEntry::entries(const std::vector<DictationReplacementRule>& rules) {
  std::vector<ReplacementEntry> rows;
  for (const auto& rule : rules) {
    std::string aliases;
    for (std::size_t i = 0; i < rule.aliases.size(); ++i) aliases += (i ? ", " : "") + rule.aliases[i];
    // Rows get fresh ids on each conversion, so a selection or editing id taken from earlier rows
    // matches none of these.
    rows.push_back(ReplacementEntry{newRowID(), rule.term, aliases});
  }
  return rows;
}

std::vector<ExpansionEntry> ExpansionEntry::entries(const std::vector<DictationExpansionRule>& rules) {
  std::vector<ExpansionEntry> rows;
  for (const auto& rule : rules) rows.push_back(ExpansionEntry{newRowID(), rule.trigger, rule.text});
  return rows;
}

std::vector<DictationReplacementRule> replacementRules(const std::vector<ReplacementEntry>& rows) {
  std::vector<DictationReplacementRule> rules;
  for (const auto& row : rows) {
    DictationReplacementRule rule;
    rule.term = trimmed(row.term);
    std::size_t start = 0;
    // The bound includes the size itself: for "a," the second round starts at 2, finds no comma,
    // sees an empty piece and leaves.
    while (start <= row.aliasesText.size()) {
      const auto comma = row.aliasesText.find(',', start);
      const auto end = comma == std::string::npos ? row.aliasesText.size() : comma;
      // Empty pieces are dropped before trimming; a piece of blanks reaches the store empty.
      if (end > start) rule.aliases.push_back(trimmed(row.aliasesText.substr(start, end - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::vector<DictationExpansionRule> expansionRules(const std::vector<ExpansionEntry>& rows) {
  std::vector<DictationExpansionRule> rules;
  for (const auto& row : rows) rules.push_back(DictationExpansionRule{trimmed(row.trigger), trimmed(row.text)});
  return rules;
}

RuleFieldFocus focusForBeginEdit(const std::string& id, std::optional<double> x) {
  // Without a position, as after add(), the first field gets the focus; so does a click at exactly
  // 142.
  return {x && *x > kSecondFieldStart ? RuleField::second : RuleField::first, id};
}

bool focusChangeEndsEditing(const std::optional<std::string>& editingID, const std::optional<RuleFieldFocus>& focus) {
  if (!editingID) return false;
  return !(focus && focus->id == *editingID);
}

void EditableListLogic::handleTap(const std::string& idRef, double x) {
  // The copy keeps the id valid if the reference points into state that the binding changes below.
  const std::string id = idRef;
  const auto now = clock_->monotonicNow();
  // Both clicks must hit the same row less than 300 ms apart; at exactly 300 ms the second counts
  // as a single click.
  const bool isDouble = lastClick_ && lastClick_->first == id && now - lastClick_->second < kDoubleClickWindow;
  lastClick_ = std::make_pair(id, now);
  binding_.selection() = {id};
  if (isDouble) {
    binding_.editingID() = id;
    if (binding_.onBeginEdit) binding_.onBeginEdit(id, x);
    return;
  }
  // A single click on the row being edited leaves its editing alone. With no row in editing this
  // branch runs too, so onEndEdit must cope with that.
  if (binding_.editingID() != id) {
    binding_.editingID().reset();
    if (binding_.onEndEdit) binding_.onEndEdit();
  }
}

void EditableListLogic::handleTapBelowRows() {
  if (binding_.onEndEdit) binding_.onEndEdit();
}

void EditableListLogic::add() {
  const std::string id = binding_.appendNew();
  binding_.selection() = {id};
  binding_.editingID() = id;
  if (binding_.onBeginEdit) binding_.onBeginEdit(id, std::nullopt);
}

void EditableListLogic::removeSelected() {
  const std::set<std::string> selected = binding_.selection();
  const auto before = binding_.itemIDs();
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (selected.contains(before[i])) {
      first = i;
      break;
    }
  }
  binding_.removeItems(selected);
  const auto after = binding_.itemIDs();
  if (!first || after.empty()) {
    binding_.selection().clear();
  } else {
    // The row above the first removed one gets selected: removing C from A, B, C, D gives index
    // min(1, 2), which is B. The test for 0 keeps the unsigned subtraction from wrapping.
    const std::size_t index = std::min(*first > 0 ? *first - 1 : 0, after.size() - 1);
    binding_.selection() = {after[index]};
  }
  if (binding_.onPersist) binding_.onPersist();
}

RowFill EditableListLogic::rowFill(bool isEditing, bool isSelected, int index) {
  if (isEditing) return RowFill::textBackground;
  if (isSelected) return RowFill::accent;
  if (index % 2 == 1) return RowFill::faintPrimary;
  return RowFill::clear;
}

}  // namespace parly::app
