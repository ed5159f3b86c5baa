#pragma once

#include <string>

/// The identifiers a combination's output name is made of, as the walk read them: narrow text
/// in the program's code page.
struct CombinationIds {
  std::string character_id;
  std::string size_id;
  std::string pose_id;
  std::string outfit_id;
  std::string hairstyle_id;
  std::string group_class;
  std::string part_id;
};
