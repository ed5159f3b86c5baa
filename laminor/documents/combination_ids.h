#pragma once

#include <string>

/// The identifiers of the levels above the parts, as the walk read them: narrow text in the
/// program's code page.
struct LookIds {
  std::string character_id;
  std::string size_id;
  std::string pose_id;
  std::string outfit_id;
  std::string hairstyle_id;
};

/// The seven identifiers of a combination of one part: the look's, then the part group's class
/// and the part's id.
struct CombinationIds : LookIds {
  std::string group_class;
  std::string part_id;
};
