/*
 * Turns each committed combination into entries of the gallery and the manifest, hints, and build
 * log records. Every sink gets the combination through take() and acts on its fate, its plan and
 * whether it was rendered at all. The gallery and manifest only collect during the run and write
 * in finish(), and only if the run completed; the progress sink records each picture at once.
 */
#include "laminor/outputs/run_outputs.h"

#include <cstring>

#include "common/text.h"
#include "laminor/documents/output_key.h"

namespace {

// The line a failed combination ended with, or empty when it did not fail.
std::string failure_line(const Report& report) {
  return report.failed && !report.lines.empty() ? report.lines.back().text : std::string();
}

bool rendered(const Committed& committed) {
  return committed.rendered != nullptr;
}

}  // namespace

void GallerySink::take(const Committed& committed, Report* report) {
  (void)report;
  const CombinationPlan& plan = *committed.plan;
  if (plan.stays_in_output_folder)
    gallery_.add(*committed.combination, plan.output_name);
  // A success is noted too, with an empty failure text.
  if (rendered(committed))
    gallery_.note_outcome(plan.output_name, failure_line(committed.rendered->report));
}

bool GallerySink::finish(bool complete, Report* report) {
  // A run that did not complete writes no page and still returns true, as nothing failed here.
  return !complete || gallery_.write_page(report);
}

void ManifestSink::take(const Committed& committed, Report* report) {
  const CombinationPlan& plan = *committed.plan;
  const uint64_t position = committed.position;
  // A combination with this fate must carry a rendered result, since its report is read without a
  // check.
  if (committed.fate == Fate::failed) {
    builder_->add_failed(position, *committed.combination, plan, committed.rendered->report,
                         report);
    return;
  }
  if (committed.fate == Fate::written && plan.write_picture) {
    builder_->add_written(position, *committed.combination, plan, *committed.rendered, report);
    return;
  }
  // Reached by combinations that neither failed nor had a picture written, including those with
  // the fate written whose plan has write_picture off.
  if (plan.stays_in_output_folder && in_own_shard_(committed))
    builder_->carry_over(position, plan.output_name);
}

bool ManifestSink::finish(bool complete, Report* report) {
  return !complete || builder_->write(report);
}

void HintsSink::take(const Committed& committed, Report* report) {
  if (!rendered(committed))
    return;
  // Queued and taken within one call, so finished() finds the entry of this combination. One that
  // was not rendered skips both steps, which keeps the queue in step.
  hints_->planned(*committed.combination, *committed.plan);
  report->append(hints_->finished(*committed.rendered));
}

void ProgressSink::take(const Committed& committed, Report* report) {
  if (!rendered(committed))
    return;
  const CombinationPlan& plan = *committed.plan;
  if (committed.fate == Fate::written && plan.write_picture) {
    // The record of a picture put in place is part of it: a log that cannot take it ends the
    // run there, and the picture counts as failed, not written.
    if (const int error = freshness_->picture_written(plan, committed.rendered->layout, room_)) {
      report->fail(Stream::err, format_string("Could not write %s (%s)\n",
                                              freshness_->log_path().c_str(), strerror(error)));
    } else {
      // Every write counts, while the map keeps one size per key. Two writes to one key leave
      // writes_ at 2 and one file, so repeated() gives 1 and bytes() adds only the later size.
      ++writes_;
      files_[output_key(plan.output_name)] = committed.rendered->bytes;
    }
  }
  // Failed combinations advance the status as well.
  status_->advance(plan.output_name);
}

uint64_t ProgressSink::bytes() const {
  uint64_t total = 0;
  for (const auto& [key, bytes] : files_)
    total += bytes;
  return total;
}

bool ProgressSink::finish(bool complete, Report* report) {
  (void)complete;
  // The status line is cleared and the log finished whether or not the run completed.
  status_->clear();
  freshness_->finish(report);
  return true;
}
