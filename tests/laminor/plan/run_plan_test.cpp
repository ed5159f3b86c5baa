// The run's plan gives back every combination and its plan as the walk and the planner made
// them, however its tables share names, and the commit stream hands every one of them to the
// sinks once, in walk order, whatever became of it and however many workers render.

#include "laminor/plan/run_plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/code_page.h"
#include "common/code_page_guard.h"
#include "laminor/definition_fixture.h"
#include "laminor/models/document_model.h"
#include "laminor/plan/run_sinks.h"
#include "laminor/render/render_pipeline.h"
#include "xml/xml_document.h"

namespace {

// Two poses of the layered model: defaults at three levels, two part groups (3 x 2 parts) in
// pose s, one group in pose t whose part ids repeat (one output name twice), and layer sets
// that give every layer a z.
void write_layered() {
  write_file("define.xml",
             "<bs_define model=\"layered\"><meta class=\"人物\" id=\"A\">"
             "<meta class=\"bg\" default=\"x\"><meta id=\"x\" src=\"bg.png\"/></meta>"
             "<meta class=\"サイズ\" id=\"L\">"
             "<meta class=\"ポーズ\" id=\"s\"><meta class=\"body\" default=\"b\">"
             "<meta id=\"b\" src=\"body.png\"/></meta>"
             "<meta class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\">"
             "<meta class=\"eyes\"><meta id=\"o\" src=\"eo.png\"/><meta id=\"c\" src=\"ec.png\"/>"
             "<meta id=\"w\" src=\"ew.png\"/></meta>"
             "<meta class=\"mouth\"><meta id=\"m\" src=\"mm.png\"/><meta id=\"n\" src=\"mn.png\"/>"
             "</meta></meta></meta></meta>"
             "<meta class=\"ポーズ\" id=\"t\"><meta class=\"服装\" id=\"u\"><meta class=\"髪型\" "
             "id=\"h\"><meta class=\"eyes\"><meta id=\"o\" src=\"eo.png\"/><meta id=\"o\" "
             "src=\"ec.png\"/></meta></meta></meta></meta>"
             "</meta></meta></bs_define>");
  write_file("layers.xml",
             "<root><layerset><layer src=\"eo.png\" z=\"40\"/><layer src=\"ec.png\" z=\"40\"/>"
             "<layer src=\"ew.png\" z=\"40\"/><layer src=\"mm.png\" z=\"45\"/><layer "
             "src=\"mn.png\" z=\"45\"/><layer src=\"bg.png\" z=\"0\"/><layer src=\"body.png\" "
             "z=\"35\"/></layerset></root>");
}

struct Walked {
  WalkedCombination combination;
  CombinationPlan plan;
};

// The walk and the planner as they stand, without the plan.
std::vector<Walked> walk_directly(const XmlDocument& definition, LayerSetCatalogue catalogue) {
  std::vector<Walked> walked;
  walk_combinations(definition, [&](const WalkedCombination& combination) {
    walked.push_back(
        {combination, plan_walked_combination(output_name(combination, OutputFormat::png),
                                              combination, catalogue)});
    return true;
  });
  return walked;
}

void expect_same(const RunPlan& plan, uint64_t position, const Walked& walked) {
  SCOPED_TRACE(position);
  const WalkedCombination combination = plan.combination(position);
  EXPECT_EQ(combination_name(combination), combination_name(walked.combination));
  EXPECT_EQ(combination.defaults, walked.combination.defaults);
  ASSERT_EQ(combination.parts.size(), walked.combination.parts.size());
  for (size_t i = 0; i < combination.parts.size(); ++i)
    EXPECT_EQ(combination.parts[i].source, walked.combination.parts[i].source);
  const CombinationPlan planned = plan.plan(position);
  EXPECT_EQ(planned.output_name, walked.plan.output_name);
  EXPECT_EQ(planned.part_source, walked.plan.part_source);
  EXPECT_EQ(planned.part_z, walked.plan.part_z);
  EXPECT_EQ(planned.layers, walked.plan.layers);
  EXPECT_EQ(planned.layer_z, walked.plan.layer_z);
  EXPECT_EQ(planned.layer_set_found, walked.plan.layer_set_found);
  EXPECT_EQ(planned.walk_position, position);
}

TEST(RunPlanTest, GivesBackWhatTheWalkAndThePlannerMade) {
  CodePageGuard guard(CodePage::utf8);
  ScratchFolder folder;
  write_layered();
  const XmlDocument definition("define.xml");
  const LayerSetCatalogue catalogue = build_catalogue(XmlDocument("layers.xml"));
  const std::vector<Walked> walked = walk_directly(definition, catalogue);
  ASSERT_EQ(walked.size(), 8u);

  LayerSetCatalogue planned = catalogue;
  RunPlan plan(OutputFormat::png);
  ASSERT_TRUE(plan_walk(definition, planned, nullptr, &plan));
  plan.mark_last_of_files();
  ASSERT_EQ(plan.end(), walked.size());
  EXPECT_EQ(plan.poses(), 2u);
  for (uint64_t position = 0; position < plan.end(); ++position) {
    expect_same(plan, position, walked[position]);
    // The pose changes after position 5; the two combinations of pose t share one name.
    EXPECT_EQ(plan.entry(position).has(PlanEntry::last_of_pose), position == 5 || position == 7);
    EXPECT_EQ(plan.entry(position).has(PlanEntry::last_of_file), position != 6);
  }
  // Every layer of the layered model has its z, the lowest (the canvas) too.
  EXPECT_EQ(plan.plan(0).part_z, std::optional<uint32_t>(0));
  EXPECT_EQ(plan.plan(0).layer_z, (std::vector<uint32_t>{35, 40, 45}));

  // Dropping the front keeps the rest as it was.
  plan.drop_before(3);
  EXPECT_EQ(plan.begin(), 3u);
  for (uint64_t position = 3; position < plan.end(); ++position)
    expect_same(plan, position, walked[position]);
}

TEST(RunPlanTest, AStreamingWalkMayEndEarly) {
  CodePageGuard guard(CodePage::utf8);
  ScratchFolder folder;
  write_definition({"0", "1", "2", "3"});
  const XmlDocument definition("define.xml");
  LayerSetCatalogue catalogue;
  RunPlan plan(OutputFormat::bmp);
  EXPECT_FALSE(plan_walk(definition, catalogue, nullptr, &plan,
                         [](uint64_t position) { return position < 1; }));
  EXPECT_EQ(plan.end(), 2u);
  EXPECT_FALSE(plan.walk_over());
  EXPECT_FALSE(plan.entry(1).has(PlanEntry::last_of_pose));
}

// What a sink heard: position and fate, and where a combination's own lines were printed.
struct Heard {
  std::vector<std::string> events;
};

class RecordingSink : public RunSink {
 public:
  explicit RecordingSink(Heard* heard) : heard_(heard) {}
  void take(const Committed& committed, Report* report) override {
    (void)report;
    static const char* const kFates[] = {"written", "failed", "left"};
    heard_->events.push_back(std::to_string(committed.position) + " " +
                             kFates[static_cast<int>(committed.fate)]);
  }
  bool finish(bool complete, Report* report) override {
    (void)report;
    heard_->events.push_back(complete ? "finished" : "stopped");
    return true;
  }

 private:
  Heard* heard_;
};

TEST(CommitStreamTest, EverySinkHearsEveryCombinationOnceInWalkOrder) {
  CodePageGuard guard(CodePage::utf8);
  ScratchFolder folder;
  write_definition({"0", "1", "2", "3", "4", "5", "6", "7"});
  struct Case {
    const char* what;
    bool keep_going;
    std::vector<std::string> events;
  };
  // Positions 1, 2 and 6 are not selected; 4 fails.
  const Case kCases[] = {
      {"stops at the failure",
       false,
       {"0 written", "1 left", "2 left", "3 written", "print 4", "4 failed", "stopped"}},
      {"keeps going",
       true,
       {"0 written", "1 left", "2 left", "3 written", "print 4", "4 failed", "5 written", "6 left",
        "7 written", "finished"}},
  };
  for (const Case& c : kCases) {
    for (unsigned jobs : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.what) + ", jobs " + std::to_string(jobs));
      const XmlDocument definition("define.xml");
      LayerSetCatalogue catalogue;
      RunPlan plan(OutputFormat::bmp);
      plan_walk(definition, catalogue, nullptr, &plan);
      Heard heard;
      RecordingSink sink(&heard);
      CommitStream stream(
          &plan, {&sink}, [](const Report&) {},
          [&plan](uint64_t position) { return plan.plan(position); });
      // A fake step: combinations finish in a random order; 4 fails.
      std::mt19937 random(jobs);
      std::vector<int> delays;
      for (int i = 0; i < 8; ++i)
        delays.push_back(static_cast<int>(random() % 3000));
      RenderStep step = [&delays](const CombinationPlan& planned) {
        std::this_thread::sleep_for(std::chrono::microseconds(delays[planned.walk_position]));
        RenderedCombination rendered;
        if (planned.walk_position == 4)
          rendered.report.fail(Stream::err, "failed\n");
        return rendered;
      };
      PipelineHooks hooks;
      hooks.keep_going = c.keep_going;
      hooks.reached = [&stream](uint64_t position) { return stream.pass_up_to(position); };
      hooks.print = [&heard](const Report& report) {
        if (report.failed)
          heard.events.push_back("print 4");
      };
      hooks.finished = [&stream](const CombinationPlan& planned,
                                 const RenderedCombination& rendered) {
        return stream.committed(planned, rendered);
      };
      bool ok = true;
      {
        RenderPipeline pipeline(jobs, 3, step, hooks);
        for (uint64_t position = 0; position < plan.end() && ok; ++position) {
          if (position == 1 || position == 2 || position == 6)
            continue;
          plan.entry(position).set(PlanEntry::handed);
          CombinationPlan planned = plan.plan(position);
          planned.write_picture = false;  // The fake step writes nothing to put in place.
          ok = pipeline.add(std::move(planned));
        }
        ok = ok && pipeline.finish();
      }
      stream.finish(!ok);
      EXPECT_EQ(heard.events, c.events);
    }
  }
}

}  // namespace
