/*
 * Gathers what a run can tell a person and gives it back as reports, in stages that share this
 * object's state. Each planned combination waits in a queue until finished() takes the front one,
 * so both methods must be called for the same combinations in the same order. Problems of
 * structure and names are kept as the first message of their kind, and collapse() counts warnings
 * that come again. closing() only reads what was kept, so it belongs after the last of the other
 * calls.
 */
#include "laminor/outputs/run_hints.h"

#include "common/paths.h"
#include "common/text.h"
#include "laminor/check/check.h"
#include "laminor/documents/output_key.h"
#include "xml/xml_document.h"

namespace {

// Index of the definition among the two documents; for_all() reads both entries without a check,
// so the list must hold at least two.
constexpr size_t kDefinition = 0;

}  // namespace

RunHints::RunHints(bool shown, const std::vector<std::string>& documents)
    : shown_(shown), documents_(documents) {}

std::string RunHints::for_all() const {
  return format_string(" (laminor --check %s %s for all)\n", documents_[0].c_str(),
                       documents_[1].c_str());
}

void RunHints::read_definition(const XmlDocument& definition) {
  if (!shown_)
    return;
  for (const CheckProblem& problem : check_structure(definition)) {
    // emplace() leaves an existing entry alone, so the first problem of a kind stays, and the map
    // sorts the kinds by their numeric value.
    structure_.emplace(static_cast<int>(problem.kind),
                       format_string("laminor: %s:%ld: %s", documents_[kDefinition].c_str(),
                                     problem.line, problem.message.c_str()));
  }
}

void RunHints::planned(const WalkedCombination& combination, const CombinationPlan& plan) {
  // With failures_everywhere_ set the queue is needed even when hints are not shown, because
  // finished() takes the name and sources from it.
  if (!shown_ && !failures_everywhere_)
    return;
  const PartChoice& part = combination.parts.front();
  // The part goes in first: finished() falls back on the front source, and the line of a repeated
  // name is read from it too.
  Planned planned{plan.output_name, {{part.source, element_line(part.element)}}};
  for (size_t i = 0; i < combination.defaults.size(); ++i)
    planned.sources.emplace_back(combination.defaults[i],
                                 element_line(combination.default_elements[i]));
  // Read before the move below, after which the sources can no longer be relied on.
  const long line = planned.sources.front().second;
  planned_.push_back(std::move(planned));
  if (!shown_)
    return;
  // The texts are examined only until a message of both kinds has been found.
  if (unheld_.empty() || split_.empty())
    note_name_texts(combination);
  if (!plan.stays_in_output_folder)
    return;
  const auto [first, fresh] = names_.emplace(output_key(plan.output_name), line);
  if (fresh || !repeated_name_.empty())
    return;
  repeated_name_ =
      format_string("laminor: %s:%ld: %s: output name already used on line %ld",
                    documents_[kDefinition].c_str(), line, plan.output_name.c_str(), first->second);
}

void RunHints::note_name_texts(const WalkedCombination& combination) {
  for (const CheckProblem& problem : name_text_problems(combination)) {
    // Any kind other than unheld_character is kept as a split.
    std::string& kept = problem.kind == CheckKind::unheld_character ? unheld_ : split_;
    if (kept.empty())
      kept = format_string("laminor: %s:%ld: %s", documents_[kDefinition].c_str(), problem.line,
                           problem.message.c_str());
  }
}

Report RunHints::collapse(const Report& report) {
  if (!shown_)
    return report;
  Report kept;
  kept.failed = report.failed;
  for (size_t i = 0; i < report.lines.size(); ++i) {
    const ReportLine& line = report.lines[i];
    // The last line of a failed report is the failure itself and passes uncounted, so two equal
    // failures are both told.
    const bool failure = report.failed && i + 1 == report.lines.size();
    if (failure || line.terminal_only || line.stream != Stream::err) {
      kept.lines.push_back(line);
      continue;
    }
    // The count starts at 0 for the printed line and rises with each return. A warning met three
    // times is printed once and ends at 2, which closing() tells as "2 more like it".
    const auto [seen, fresh] = repeats_.emplace(line.text, 0);
    if (fresh) {
      kept.lines.push_back(line);
      continue;
    }
    if (seen->second++ == 0)
      repeat_order_.push_back(line.text);
  }
  return kept;
}

Report RunHints::finished(const RenderedCombination& rendered) {
  Report hints;
  // This is the condition under which planned() queues nothing, so no entry is taken that was not
  // put there.
  if ((!shown_ && !failures_everywhere_) || planned_.empty())
    return hints;
  // The entry is taken for a success as well; otherwise the next failure would be told with the
  // name of an earlier combination.
  const Planned planned = std::move(planned_.front());
  planned_.pop_front();
  if (shown_ && straight_.empty() && !rendered.straight_looking.empty())
    straight_ = rendered.straight_looking.front();
  if (shown_ && unmarked_.empty() && !rendered.unmarked.empty())
    unmarked_ = rendered.unmarked.front();
  if (!rendered.report.failed)
    return hints;
  // The src whose layer failed, or else the part's: the failure came from its combination.
  std::pair<std::string, long> source = planned.sources.front();
  // With an empty failed_source nothing matches, and the part's source stays.
  for (const auto& candidate : planned.sources)
    if (!rendered.failed_source.empty() && candidate.first == rendered.failed_source) {
      source = candidate;
      break;
    }
  std::string line = format_string("laminor: that was %s, from src \"%s\" at %s:%ld\n",
                                   planned.output_name.c_str(), source.first.c_str(),
                                   documents_[kDefinition].c_str(), source.second);
  if (failures_everywhere_)
    hints.note(Stream::err, std::move(line));
  else
    hints.hint(std::move(line));
  return hints;
}

Report RunHints::closing() const {
  Report hints;
  if (!shown_)
    return hints;
  for (const std::string& text : repeat_order_) {
    // The line feed is taken off so that the count follows on the same line.
    std::string first = text;
    if (first.ends_with('\n'))
      first.pop_back();
    hints.hint(format_string("%s ... and %llu more like it\n", first.c_str(),
                             static_cast<unsigned long long>(repeats_.at(text))));
  }
  for (const auto& [kind, line] : structure_)
    hints.hint(line + for_all());
  if (!unmarked_.empty())
    hints.hint(format_string("laminor: %s has no line \"#hot-spot\": the layer is placed by its "
                             "top-left corner",
                             description_file_name(unmarked_).c_str()) +
               for_all());
  if (!unheld_.empty())
    hints.hint(unheld_ + for_all());
  if (!split_.empty())
    hints.hint(split_ + for_all());
  if (!repeated_name_.empty())
    hints.hint(repeated_name_ + for_all());
  if (!straight_.empty())
    hints.hint(format_string("laminor: %s: looks like straight alpha; try --straight-alpha",
                             straight_.c_str()) +
               for_all());
  return hints;
}
