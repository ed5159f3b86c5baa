// The pipeline with a render step of the test's own: whatever order the workers finish in, and
// whatever the step reports or throws, combinations are committed and reported in walk order.

#include "laminor/render/render_pipeline.h"

#include <gtest/gtest.h>

#include "common/output_file.h"
#include "common/temp_folder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int kItems = 12;

// What the render step does, by item: its report fails, it throws, its plan reads the run's
// own output (-1: no item).
struct Script {
  int fail_at = -1;
  int bad_alloc_at = -1;
  int error_at = -1;
  int own_output_at = -1;
  int caught_at = -1;  // renders its line, then hands back what it caught (std::bad_alloc)
  int bad_alloc_beside_at = -1;  // throws std::bad_alloc while others render beside it
  bool keep_going = false;
};

// What a run of the pipeline showed.
struct Outcome {
  std::vector<std::string> printed;   // the report lines, in the order printed
  std::vector<std::string> finished;  // the combinations as they were finished
  std::string ended;                  // "true"/"false" (add and finish), or what was thrown
  uint64_t failures = 0;
};

// "rendered <first>" to "rendered <last>": the lines of items that rendered.
std::vector<std::string> rendered_lines(int first, int last) {
  std::vector<std::string> lines;
  for (int n = first; n <= last; ++n)
    lines.push_back("rendered " + std::to_string(n) + "\n");
  return lines;
}

std::vector<std::string> items(int first, int last) {
  std::vector<std::string> names;
  for (int n = first; n <= last; ++n)
    names.push_back(std::to_string(n));
  return names;
}

template <typename T>
std::vector<T> joined(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs kItems combinations named "0", "1", ... through a pipeline of `jobs` workers and a
// window of `window`, with a render step that waits a random while (from `seed`) before it
// answers as `script` says. Checks on the way that no combination is rendered before the one
// `window` places earlier is committed, and that one reading the run's own output is rendered
// on the calling thread once every earlier one is committed.
// A thread starter that starts `limit` threads and then fails as a system out of threads does.
ThreadStarter starter_failing_after(int limit) {
  auto started = std::make_shared<std::atomic<int>>(0);
  return [started, limit](std::function<void()> body) {
    if (started->fetch_add(1) >= limit)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
}

Outcome run_pipeline(unsigned jobs, size_t window, const Script& script, unsigned seed,
                     const ThreadStarter& start = {}) {
  Outcome outcome;
  std::atomic<int> committed{0};
  std::atomic<int> early_renders{0};
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> inside{0};
  RenderStep step = [&](const CombinationPlan& plan) {
    const int n = std::stoi(plan.output_name);
    ++inside;
    struct Leave {
      std::atomic<int>& inside;
      ~Leave() { --inside; }
    } leave{inside};
    if (n + 1 - static_cast<int>(window) > committed.load())
      ++early_renders;
    if (plan.reads_own_output && (committed.load() != n || std::this_thread::get_id() != caller))
      ++early_renders;
    std::mt19937 random(seed * 1000 + n);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300)(random)));
    if (n == script.bad_alloc_at || (n == script.bad_alloc_beside_at && inside.load() > 1))
      throw std::bad_alloc();
    if (n == script.error_at)
      throw std::runtime_error("render step broke");
    RenderedCombination rendered;
    rendered.report.note(Stream::out, "rendered " + std::to_string(n) + "\n");
    if (n == script.caught_at)
      rendered.thrown = std::make_exception_ptr(std::bad_alloc());
    if (n == script.fail_at)
      rendered.report.fail(Stream::err, std::to_string(n) + " failed\n");
    return rendered;
  };
  PipelineHooks hooks;
  hooks.keep_going = script.keep_going;
  hooks.print = [&outcome](const Report& report) {
    for (const ReportLine& line : report.lines)
      outcome.printed.push_back(line.text);
  };
  hooks.finished = [&](const CombinationPlan& plan, const RenderedCombination&) {
    outcome.finished.push_back(plan.output_name);
    ++committed;
    return true;
  };
  {
    RenderPipeline pipeline(jobs, window, step, hooks, start);
    try {
      bool ok = true;
      for (int n = 0; n < kItems && ok; ++n) {
        CombinationPlan plan;
        plan.output_name = std::to_string(n);
        plan.reads_own_output = n == script.own_output_at;
        ok = pipeline.add(std::move(plan));
      }
      outcome.ended = ok && pipeline.finish() ? "true" : "false";
    } catch (const std::bad_alloc&) {
      outcome.ended = "bad_alloc";
    } catch (const std::exception& error) {
      outcome.ended = error.what();
    }
    outcome.failures = pipeline.failures();
  }
  EXPECT_EQ(early_renders.load(), 0) << "a combination was rendered too early";
  return outcome;
}

TEST(RenderPipelineTest, CommitsInWalkOrderWhateverTheStepDoes) {
  struct Case {
    const char* what;
    Script script;
    Outcome expected;
  };
  const std::vector<std::string> all = items(0, kItems - 1);
  const Case kCases[] = {
      {"every combination renders", {}, {rendered_lines(0, 11), all, "true", 0}},
      {"a failure ends the run after its lines",
       {.fail_at = 5},
       {joined(rendered_lines(0, 5), {"5 failed\n"}), items(0, 5), "false", 1}},
      {"the last combination fails in finish",
       {.fail_at = 11},
       {joined(rendered_lines(0, 11), {"11 failed\n"}), all, "false", 1}},
      {"with keep_going the others go on",
       {.fail_at = 5, .keep_going = true},
       {joined(joined(rendered_lines(0, 5), {"5 failed\n"}), rendered_lines(6, 11)), all, "true",
        1}},
      {"out of memory is raised after the earlier commits",
       {.bad_alloc_at = 5},
       {rendered_lines(0, 4), items(0, 4), "bad_alloc", 0}},
      {"another exception is raised the same way",
       {.error_at = 0},
       {{}, {}, "render step broke", 0}},
      {"out of memory after a failure the run went on from",
       {.fail_at = 3, .bad_alloc_at = 7, .keep_going = true},
       {joined(joined(rendered_lines(0, 3), {"3 failed\n"}), rendered_lines(4, 6)), items(0, 6),
        "bad_alloc", 1}},
      {"a combination reading the run's own output",
       {.own_output_at = 6},
       {rendered_lines(0, 11), all, "true", 0}},
      {"a failure of one reading the run's own output",
       {.fail_at = 6, .own_output_at = 6},
       {joined(rendered_lines(0, 6), {"6 failed\n"}), items(0, 6), "false", 1}},
      {"out of memory beside other renders is rendered again alone",
       {.bad_alloc_beside_at = 5},
       {rendered_lines(0, 11), all, "true", 0}},
      {"lines collected before an exception come before it",
       {.caught_at = 5},
       {rendered_lines(0, 5), items(0, 4), "bad_alloc", 0}},
  };
  for (const Case& c : kCases) {
    for (unsigned jobs : {1u, 2u, 8u}) {
      for (size_t window : {size_t{1}, size_t{3}, size_t{32}}) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
          SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(jobs) + " jobs, window " +
                       std::to_string(window) + ", seed " + std::to_string(seed));
          const Outcome outcome = run_pipeline(jobs, window, c.script, seed);
          EXPECT_EQ(outcome.printed, c.expected.printed);
          EXPECT_EQ(outcome.finished, c.expected.finished);
          EXPECT_EQ(outcome.ended, c.expected.ended);
          EXPECT_EQ(outcome.failures, c.expected.failures);
        }
      }
    }
  }
}

// However few threads the system lets the pipeline start, the run is the same: with none,
// the calling thread renders.
TEST(RenderPipelineTest, RunsWithTheWorkersTheSystemAllows) {
  const Script kScripts[] = {
      {}, {.fail_at = 5}, {.error_at = 3}, {.fail_at = 2, .keep_going = true}};
  for (const Script& script : kScripts) {
    const Outcome reference = run_pipeline(1, 8, script, 1);
    for (int limit : {0, 1, 3}) {
      SCOPED_TRACE("threads start until " + std::to_string(limit));
      std::atomic<int> started{0};
      ThreadStarter counting = [&started,
                                inner = starter_failing_after(limit)](std::function<void()> body) {
        std::thread thread = inner(std::move(body));
        ++started;
        return thread;
      };
      const Outcome outcome = run_pipeline(8, 8, script, 2, counting);
      EXPECT_EQ(started.load(), limit);
      EXPECT_EQ(outcome.printed, reference.printed);
      EXPECT_EQ(outcome.finished, reference.finished);
      EXPECT_EQ(outcome.ended, reference.ended);
      EXPECT_EQ(outcome.failures, reference.failures);
    }
  }
  RenderPipeline none(
      8, 8, [](const CombinationPlan&) { return RenderedCombination{}; }, {},
      starter_failing_after(0));
  EXPECT_EQ(none.workers(), 0u);
  RenderPipeline some(
      8, 8, [](const CombinationPlan&) { return RenderedCombination{}; }, {},
      starter_failing_after(3));
  EXPECT_EQ(some.workers(), 3u);
}

// A disk that holds `kCapacity` files: the render step writes each combination's file into a
// folder (as a hidden named file, so that the step can count what the folder holds) and fails
// with ENOSPC when the folder has no room for what the combination needs (three files' room for
// combination 6, one for the others). Files that later combinations hold until they are put in
// place or dropped take the room an earlier one needs; the pipeline must meet the full disk
// where a run in walk order meets it: 0 to 5 are written, 6 fails, and when the run goes on 7
// fits and 8 to 11 fail.
TEST(RenderPipelineTest, FullDiskIsMetWhereTheRunInWalkOrderMeetsIt) {
  constexpr size_t kCapacity = 7;
  set_output_tmpfile_enabled(false);
  for (bool keep_going : {false, true}) {
    for (unsigned jobs : {1u, 4u, 16u}) {
      SCOPED_TRACE(std::to_string(jobs) + (keep_going ? " jobs, keep going" : " jobs"));
      TempFolder disk;
      std::mutex disk_mutex;  // counting and writing are one step
      // A disk of kCapacity bytes: every picture takes 1 byte, "6" takes 3, and a picture (or
      // its temporary file) holds its bytes as long as it is there.
      RenderStep step = [&](const CombinationPlan& plan) {
        RenderedCombination rendered;
        std::lock_guard<std::mutex> lock(disk_mutex);
        // A file put in place or dropped meanwhile (outside this lock) may be missed by one
        // listing: the disk is listed until a listing meets no vanished file, twice, and the
        // larger count is taken.
        size_t held = 0;
        for (int listings = 0; listings < 2;) {
          size_t bytes = 0;
          bool settled = true;
          for (const auto& entry : std::filesystem::directory_iterator(disk.path())) {
            std::error_code gone;
            const uintmax_t size = entry.file_size(gone);
            settled = settled && !gone;
            bytes += gone ? 0 : size;
          }
          if (settled) {
            held = std::max(held, bytes);
            ++listings;
          }
        }
        const size_t need = plan.output_name == "6" ? 3 : 1;
        if (held + need > kCapacity) {
          rendered.report.fail(Stream::err, plan.output_name + ": no space\n");
          rendered.output_error = ENOSPC;
          return rendered;
        }
        const OutputChunk chunk = {"xxx", need};
        EXPECT_TRUE(prepare_output_file(disk.path() + "/" + plan.output_name, {&chunk, 1}, 0644, "",
                                        &rendered.output)
                        .ok());
        rendered.report.note(Stream::out, "rendered " + plan.output_name + "\n");
        return rendered;
      };
      std::vector<std::string> printed;
      PipelineHooks hooks;
      hooks.keep_going = keep_going;
      hooks.print = [&printed](const Report& report) {
        for (const ReportLine& line : report.lines)
          printed.push_back(line.text);
      };
      bool ok = true;
      {
        RenderPipeline pipeline(jobs, 8, step, hooks);
        for (int n = 0; n < kItems && ok; ++n) {
          CombinationPlan plan;
          plan.output_name = std::to_string(n);
          ok = pipeline.add(std::move(plan));
        }
        ok = ok && pipeline.finish();
      }
      std::vector<std::string> expected = joined(rendered_lines(0, 5), {"6: no space\n"});
      if (keep_going) {
        expected = joined(joined(expected, rendered_lines(7, 7)),
                          {"8: no space\n", "9: no space\n", "10: no space\n", "11: no space\n"});
      }
      EXPECT_EQ(printed, expected);
      EXPECT_EQ(ok, keep_going);
      std::vector<std::string> left;
      for (const auto& entry : std::filesystem::directory_iterator(disk.path()))
        left.push_back(entry.path().filename().string());
      std::sort(left.begin(), left.end());
      // The pictures put in place, and no temporary file.
      EXPECT_EQ(left, keep_going ? (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "7"})
                                 : (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
    }
  }
  set_output_tmpfile_enabled(true);
}

}  // namespace
