// The rows of the Replacements and Expansions editors, kept exactly as typed, with their
// conversion to and from the stored rules, which field of which row has the focus, and the click,
// add and remove rules of the editable list both editors are built on. Pure apart from the clock
// the list reads for its double clicks.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "parly_app/settings/app_config.h"
#include "parly_platform/clock.h"

namespace parly::app {

// A new random row identity.
std::string newRowID();

struct ReplacementEntry {
  std::string id = newRowID();
  std::string term;
  std::string aliasesText;

  // One row per rule, aliases joined with ", ".
  static std::vector<ReplacementEntry> entries(const std::vector<DictationReplacementRule>& rules);
  bool operator==(const ReplacementEntry&) const = default;
};

struct ExpansionEntry {
  std::string id = newRowID();
  std::string trigger;
  std::string text;

  static std::vector<ExpansionEntry> entries(const std::vector<DictationExpansionRule>& rules);
  bool operator==(const ExpansionEntry&) const = default;
};

// Every row, empty ones included, trimmed; aliases split at commas with empty pieces dropped. The
// store then drops what it does not keep.
std::vector<DictationReplacementRule> replacementRules(const std::vector<ReplacementEntry>& rows);
std::vector<DictationExpansionRule> expansionRules(const std::vector<ExpansionEntry>& rows);

// The two fields of a row: the term or trigger first, the aliases or text second.
enum class RuleField { first, second };

struct RuleFieldFocus {
  RuleField field = RuleField::first;
  std::string id;
  bool operator==(const RuleFieldFocus&) const = default;
};
using ReplacementFieldFocus = RuleFieldFocus;  // first: term, second: aliases
using ExpansionFieldFocus = RuleFieldFocus;    // first: trigger, second: text

// The first column's width plus the gap: a double click right of it edits the second field.
inline constexpr double kSecondFieldStart = 142.0;

// Where editing a row starts: the second field for a double click right of the first column.
RuleFieldFocus focusForBeginEdit(const std::string& id, std::optional<double> x);
// Whether a new focus value ends the row's editing: anything but its own two fields does.
bool focusChangeEndsEditing(const std::optional<std::string>& editingID, const std::optional<RuleFieldFocus>& focus);

// The list's bindings into its owner's state.
struct EditableListBinding {
  std::function<std::vector<std::string>()> itemIDs;              // the rows, in order
  std::function<std::string()> appendNew;                         // appends a new item, returns its id
  std::function<void(const std::set<std::string>&)> removeItems;  // drops the items with these ids
  std::function<std::set<std::string>&()> selection;
  std::function<std::optional<std::string>&()> editingID;
  std::function<void()> onPersist;
  std::function<void(const std::string&, std::optional<double>)> onBeginEdit;
  std::function<void()> onEndEdit;
};

enum class RowFill { textBackground, accent, faintPrimary, clear };

// The list's own click memory and its operations. Main thread.
class EditableListLogic {
 public:
  static constexpr std::chrono::milliseconds kDoubleClickWindow{300};

  EditableListLogic(EditableListBinding binding, const platform::IClock& clock)
      : binding_(std::move(binding)), clock_(&clock) {}

  // A click released on a row, `x` measured from the left edge of the row's content.
  void handleTap(const std::string& id, double x);
  // A click on the empty area below the rows.
  void handleTapBelowRows();
  void add();
  void removeSelected();
  bool removeEnabled() const { return !binding_.selection().empty(); }

  static RowFill rowFill(bool isEditing, bool isSelected, int index);

 private:
  EditableListBinding binding_;
  const platform::IClock* clock_;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> lastClick_;
};

}  // namespace parly::app
