#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "laminor/documents/walk.h"
#include "laminor/render/compose.h"

class XmlDocument;

/// What a run tells a person at a terminal beyond the designed lines, all of it as hint lines
/// (printed only when standard error is a terminal): a warning that many combinations repeat
/// word for word is printed once and counted; after a failure line, the combination it stopped
/// at and where the src that led there is written; at the end, one line for each kind of
/// mistake that laminor --check would report of what the run met (a class word near miss, a
/// level that finds nothing, a default that names no child or is never read, a description
/// file without its "#hot-spot" line, repeated output names, an id that the code page cannot hold
/// or whose CP932 form splits at a separator, a layer that looks like straight alpha), found by the
/// check's own detectors. Used from the thread that plans and commits, in walk order, so what it
/// says never depends on timing.
class RunHints {
 public:
  /// Hints that are gathered only when `shown`; `documents` are the run's two documents.
  RunHints(bool shown, const std::vector<std::string>& documents);

  bool shown() const { return shown_; }

  /// With --keep-going: the line after a failure that says which combination it was is printed
  /// wherever standard error goes, so that a script's log pairs each failure with its picture.
  void tell_failures_everywhere() { failures_everywhere_ = true; }

  /// Looks over the definition document for class words that are near misses.
  void read_definition(const XmlDocument& definition);

  /// A combination handed to rendering, in walk order, before it is handed over.
  void planned(const WalkedCombination& combination, const CombinationPlan& plan);

  /// `report` without the warnings printed before (they are counted instead).
  Report collapse(const Report& report);

  /// What follows a finished combination's report (the next planned one): after a failure,
  /// which combination it was and where its src is written.
  Report finished(const RenderedCombination& rendered);

  /// The lines for the end of the run: how often each collapsed warning came again, then one
  /// line per kind of mistake met.
  Report closing() const;

 private:
  // A planned combination: its name, and each src it reads with the line of its element.
  struct Planned {
    std::string output_name;
    std::vector<std::pair<std::string, long>> sources;
  };

  std::string for_all() const;
  // Keeps the first message of each kind about the texts of `combination`'s output name.
  void note_name_texts(const WalkedCombination& combination);

  const bool shown_;
  bool failures_everywhere_ = false;
  const std::vector<std::string> documents_;
  std::deque<Planned> planned_;  // handed over, not yet finished
  // The first problem of each kind that check_structure finds (a class word near miss, a level
  // that finds nothing, a default naming no child or never read), as lines without their hint
  // ending, in the order of the kinds.
  std::map<int, std::string> structure_;
  std::string unmarked_;               // the first description file without its marker line
  std::map<std::string, long> names_;  // output name key to the line of its first combination
  std::string repeated_name_;
  std::string unheld_;    // the first id with a character the code page cannot hold, as a line
  std::string split_;     // the first id whose CP932 form splits at a separator, as a line
  std::string straight_;  // the first picture that looks like straight alpha
  std::map<std::string, uint64_t> repeats_;  // a warning printed, and how often it came again
  std::vector<std::string> repeat_order_;    // the warnings that came again, first seen first
};
