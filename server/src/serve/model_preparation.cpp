/*
 * Holds the progress of a background model preparation behind one mutex and turns copies of it
 * into an issue text or JSON. The worker reports through the setters, each of which takes the lock
 * for its own change. Readers take a whole copy through snapshot(), so phase, byte counts and
 * error belong to the same moment, and the formatting functions work on that copy without the
 * lock.
 */
#include "serve/model_preparation.h"

#include <algorithm>

#include <fmt/format.h>

#include "serve/paths.h"

namespace serve {

std::string_view to_string(PreparationPhase phase) {
  switch (phase) {
    case PreparationPhase::checking:
      return "checking";
    case PreparationPhase::converting:
      return "converting";
    case PreparationPhase::installing:
      return "installing";
    case PreparationPhase::loading:
      return "loading";
    case PreparationPhase::failed:
      return "failed";
    case PreparationPhase::ready:
      return "ready";
  }
  return "checking";
}

unsigned percent_done(const PreparationSnapshot& s) {
  // An unknown total would otherwise be a division by zero.
  if (s.bytes_total == 0) return 0;
  // The clamp keeps the result at 100 or below even when more bytes are reported than the total.
  // The product is taken in double, so large counts cannot overflow, and the cast cuts the
  // fraction: 1.20 of 8.86 GB is 13.54 and gives 13.
  const std::uint64_t done = std::min(s.bytes_done, s.bytes_total);
  return static_cast<unsigned>(static_cast<double>(done) * 100.0 / static_cast<double>(s.bytes_total));
}

std::optional<std::string> preparation_issue(const PreparationSnapshot& s) {
  const std::string source = path_text(s.source);
  // Until set_target has run the name is empty, and the messages then simply lack the " as ..."
  // part.
  const std::string as = s.target.empty() ? std::string() : fmt::format(" as {}", s.target);
  switch (s.phase) {
    case PreparationPhase::ready:
      return std::nullopt;
    case PreparationPhase::failed:
      // The recorded error follows the issue word; a snapshot marked failed without a text still
      // gets a general message naming the source folder.
      return fmt::format("{}: {}", kConversionFailedIssue,
                         s.error.value_or(fmt::format("failed converting the model release in {}", source)));
    case PreparationPhase::checking:
      return fmt::format("{}: checking the model release in {} before converting it into the model cache{}",
                         kConvertingIssue, source, as);
    case PreparationPhase::converting:
      return fmt::format("{}: converting {} into the model cache{}: {:.2f} GB of {:.2f} GB ({}%)", kConvertingIssue,
                         source, as, static_cast<double>(s.bytes_done) / 1e9, static_cast<double>(s.bytes_total) / 1e9,
                         percent_done(s));
    case PreparationPhase::installing:
      return fmt::format("{}: converted {}; putting it in the model cache{}", kConvertingIssue, source, as);
    case PreparationPhase::loading:
      return fmt::format("{}: converted {} into the model cache{}; loading it", kConvertingIssue, source, as);
  }
  // Reached only by a value that is none of the enumerators, since each case above returns.
  return std::nullopt;
}

nlohmann::json preparation_json(const PreparationSnapshot& s) {
  nlohmann::json o = nlohmann::json::object();
  o["bytesDone"] = s.bytes_done;
  o["bytesTotal"] = s.bytes_total;
  // Error and target are written as null when absent, so the object has the same keys in each
  // phase.
  o["error"] = s.error ? nlohmann::json(*s.error) : nlohmann::json(nullptr);
  o["percent"] = percent_done(s);
  o["phase"] = to_string(s.phase);
  o["source"] = path_text(s.source);
  o["target"] = s.target.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.target);
  return o;
}

ModelPreparation::ModelPreparation(std::filesystem::path source) {
  snapshot_.source = std::move(source);
}

void ModelPreparation::set_target(std::string name) {
  std::lock_guard lock(mutex_);
  snapshot_.target = std::move(name);
}

void ModelPreparation::set_phase(PreparationPhase phase) {
  std::lock_guard lock(mutex_);
  snapshot_.phase = phase;
}

void ModelPreparation::set_progress(std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  // Reporting progress also sets the phase to converting, so the caller needs no set_phase before
  // it. For the same reason progress must not be reported after the phase has moved on to
  // installing or loading, as it would turn the phase back.
  snapshot_.phase = PreparationPhase::converting;
  snapshot_.bytes_done = done;
  snapshot_.bytes_total = total;
}

void ModelPreparation::fail(std::string error) {
  std::lock_guard lock(mutex_);
  // Phase and text change under one lock, so no reader sees a failure without its error. The byte
  // counts are kept and still show how far the conversion came.
  snapshot_.phase = PreparationPhase::failed;
  snapshot_.error = std::move(error);
}

void ModelPreparation::finish() {
  std::lock_guard lock(mutex_);
  snapshot_.phase = PreparationPhase::ready;
}

PreparationSnapshot ModelPreparation::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

std::optional<std::string> ModelPreparation::issue() const {
  // snapshot() has released the mutex by the time the text is built, so formatting does not hold
  // up the worker's setters.
  return preparation_issue(snapshot());
}

}  // namespace serve
