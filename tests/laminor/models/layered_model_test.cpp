#include "laminor/models/layered_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "laminor/models/document_model.h"

namespace {

// Chosen parts of the given sources, one per group g0, g1, ...
std::vector<PartChoice> parts_of(const std::vector<std::string>& sources) {
  std::vector<PartChoice> parts;
  for (const std::string& source : sources)
    parts.push_back({"g" + std::to_string(parts.size()), "p", source});
  return parts;
}

// The whole stack of a plan, the canvas first.
std::vector<std::string> stack_of(const CombinationPlan& plan) {
  std::vector<std::string> stack = {plan.part_source};
  stack.insert(stack.end(), plan.layers.begin(), plan.layers.end());
  return stack;
}

// The stacking order of the layered model, each case worked out by hand from the z values.
TEST(LayeredPlanTest, StacksEveryLayerByItsZ) {
  struct Case {
    const char* what;
    std::vector<LayerSet> sets;
    std::vector<std::string> parts;
    std::vector<std::string> defaults;
    std::vector<std::string> stack;
    bool set_found;
  };
  const Case kCases[] = {
      {"a default below the parts is the canvas",
       {{{"eyes", 40}, {"mouth", 30}, {"body", 10}, {"hair", 50}}},
       {"eyes", "mouth"},
       {"body", "hair"},
       {"body", "mouth", "eyes", "hair"},
       true},
      {"equal z: the parts in group order, then the defaults in list order",
       {{{"eyes", 5}, {"mouth", 5}, {"outer", 5}, {"inner", 5}}},
       {"mouth", "eyes"},
       {"outer", "inner"},
       {"mouth", "eyes", "outer", "inner"},
       true},
      {"z is unsigned: -1 (4294967295) goes on top of 1000",
       {{{"p", 1000}, {"top", 4294967295u}, {"low", 0}}},
       {"p"},
       {"top", "low"},
       {"low", "p", "top"},
       true},
      {"names the set lacks stack at 0, in their order among the zeros",
       {{{"p", 3}, {"q", 0}}},
       {"p", "missing"},
       {"q", "other"},
       {"missing", "q", "other", "p"},
       true},
      {"only the first set holding the first part counts; the second part's own set is never read",
       {{{"a", 1}, {"b", 9}}, {{"p", 2}, {"q", 0}}, {{"p", 0}, {"a", 7}}},
       {"p", "q", "a"},
       {"b"},
       {"q", "a", "b", "p"},
       true},
      {"no set holds the first part: all at 0, parts then defaults",
       {{{"q", 9}, {"d1", 1}}},
       {"p", "q"},
       {"d1", "d2"},
       {"p", "q", "d1", "d2"},
       false},
      {"the same source twice is stacked twice",
       {{{"p", 2}, {"d", 1}}},
       {"p", "p"},
       {"d", "d"},
       {"d", "d", "p", "p"},
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    LayerSetCatalogue catalogue{c.sets};
    const CombinationPlan plan =
        plan_layered_combination("merged/x.bmp", parts_of(c.parts), c.defaults, catalogue);
    EXPECT_EQ(stack_of(plan), c.stack);
    EXPECT_EQ(plan.layer_set_found, c.set_found);
    EXPECT_EQ(plan.output_name, "merged/x.bmp");
  }
}

// Names the found set lacks join it with z 0 (chosen parts and defaults alike), later plans see
// them, and the other sets stay as they were; without a set nothing is added anywhere.
TEST(LayeredPlanTest, MissingNamesJoinTheFoundSet) {
  LayerSetCatalogue catalogue{{{{"p", 4}}, {{"q", 2}, {"d", 9}}}};
  plan_layered_combination("merged/1.bmp", parts_of({"p", "q"}), {"d"}, catalogue);
  EXPECT_EQ(catalogue.sets[0], (LayerSet{{"p", 4}, {"q", 0}, {"d", 0}}));
  EXPECT_EQ(catalogue.sets[1], (LayerSet{{"q", 2}, {"d", 9}}));

  // q is now found in the first set, at 0, and d with it: equal z keeps the part first, p (4)
  // goes on top. The second set, found before the addition, would have put p (missing, 0) at
  // the bottom.
  const CombinationPlan later =
      plan_layered_combination("merged/2.bmp", parts_of({"q"}), {"d", "p"}, catalogue);
  EXPECT_EQ(stack_of(later), (std::vector<std::string>{"q", "d", "p"}));

  LayerSetCatalogue untouched{{{{"other", 1}}}};
  plan_layered_combination("merged/3.bmp", parts_of({"p"}), {"d"}, untouched);
  EXPECT_EQ(untouched.sets[0], (LayerSet{{"other", 1}}));
}

// A name that leads outside the output folder is refused before any z is looked up: the set
// gains nothing.
TEST(LayeredPlanTest, ANameLeadingOutsideAddsNothing) {
  LayerSetCatalogue catalogue{{{{"p", 4}}}};
  const CombinationPlan plan =
      plan_layered_combination("merged/../x.bmp", parts_of({"p", "q"}), {"d"}, catalogue);
  EXPECT_FALSE(plan.stays_in_output_folder);
  EXPECT_EQ(catalogue.sets[0], (LayerSet{{"p", 4}}));
}

// A walked combination is planned in the model it was walked in: the designed model keeps its
// part at the bottom whatever the z, the layered model stacks the part by its own.
TEST(LayeredPlanTest, TheWalkedModelDecides) {
  WalkedCombination walked;
  walked.model = &designed_model();
  walked.parts = parts_of({"p"});
  walked.defaults = {"low"};
  const std::vector<LayerSet> sets = {{{"p", 5}, {"low", 1}}};

  LayerSetCatalogue designed{sets};
  EXPECT_EQ(stack_of(plan_walked_combination("merged/x.bmp", walked, designed)),
            (std::vector<std::string>{"p", "low"}));
  walked.model = &layered_model();
  LayerSetCatalogue layered{sets};
  EXPECT_EQ(stack_of(plan_walked_combination("merged/x.bmp", walked, layered)),
            (std::vector<std::string>{"low", "p"}));
}

}  // namespace
