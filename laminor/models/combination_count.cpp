/*
 * Walks the class levels of a definition recursively down to the hairstyles and adds up what the
 * declared model says each one makes. The running total stops at the first hairstyle that takes it
 * past the limit, and that hairstyle's line then serves as the mark that the limit was passed. The
 * refusal text is built from that result alone.
 */
#include "laminor/models/combination_count.h"

#include "common/checked.h"
#include "common/text.h"
#include "laminor/models/document_model.h"
#include "xml/xml_document.h"

namespace {

// The hairstyles of `elements` at `level` and below, counted into `count` until it passes
// `most`; false once it has.
bool count_level(const XmlNodeList& elements, size_t level, const DocumentModel& model,
                 uint64_t most, CombinationCount* count) {
  for (const XmlNode& element : elements) {
    // Only the innermost level of kClassLevels is counted; the levels above it just select their
    // children and recurse.
    if (level + 1 < std::size(kClassLevels)) {
      if (!count_level(select_nodes(element, class_level_query(kClassLevels[level + 1])), level + 1,
                       model, most, count))
        return false;
      continue;
    }
    const uint64_t combinations = model.hairstyle_combinations(element);
    // A sum past 64 bits is held at UINT64_MAX, so it still compares as larger than any smaller
    // limit instead of wrapping to a low count.
    if (!checked_add(count->total, combinations, &count->total))
      count->total = UINT64_MAX;
    // With a limit of 10 and hairstyles of 6 and 8, the total goes 6, then 14, and the second is
    // recorded with 8. A limit of UINT64_MAX can never be passed.
    if (count->total > most) {
      count->hairstyle_line = element_line(element);
      count->hairstyle_combinations = combinations;
      return false;
    }
  }
  return true;
}

std::string number_text(uint64_t number) {
  // UINT64_MAX also stands for counts that did not fit, so it is worded as a lower bound, not as
  // an exact number.
  return number == UINT64_MAX ? "more than 18446744073709551614"
                              : std::to_string(static_cast<unsigned long long>(number));
}

}  // namespace

CombinationCount count_combinations(const XmlDocument& definition, uint64_t most) {
  CombinationCount count;
  count_level(definition.select_nodes(class_level_query(kClassLevels[0])), 0,
              declared_model(definition), most, &count);
  return count;
}

std::string combination_refusal(const XmlDocument& definition, const std::string& path,
                                uint64_t most) {
  const CombinationCount count = count_combinations(definition, most);
  if (count.hairstyle_line == 0)
    return "";
  const std::string limit = format_string(
      "more than --max-combinations=%llu allows a run that keeps state for each combination",
      static_cast<unsigned long long>(most));
  // Equal numbers mean the earlier hairstyles added nothing, or that both counts are held at
  // UINT64_MAX; a separate total would tell the reader nothing more.
  if (count.hairstyle_combinations == count.total)
    return format_string("laminor: %s:%ld: this hairstyle makes %s combinations, %s\n",
                         path.c_str(), count.hairstyle_line, number_text(count.total).c_str(),
                         limit.c_str());
  return format_string(
      "laminor: %s:%ld: with this hairstyle (%s combinations) the definition makes %s "
      "combinations, %s\n",
      path.c_str(), count.hairstyle_line, number_text(count.hairstyle_combinations).c_str(),
      number_text(count.total).c_str(), limit.c_str());
}
