#pragma once

// A definition document of one look (character A, size L, pose 1 with `defaults`, outfit u,
// hairstyle h) and one part group g holding parts of the given ids, every part made of
// `source`, written as define.xml in the working directory.

#include <string>
#include <vector>

#include "laminor/layer_fixture.h"

inline void write_definition(const std::vector<std::string>& part_ids,
                             const std::string& source = "p.png",
                             const std::vector<std::string>& defaults = {}) {
  std::string xml =
      "<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\"><meta class=\"ポーズ\" "
      "id=\"1\">";
  for (size_t i = 0; i < defaults.size(); ++i) {
    const std::string id = "d" + std::to_string(i);
    xml +=
        "<meta default=\"" + id + "\"><meta id=\"" + id + "\" src=\"" + defaults[i] + "\"/></meta>";
  }
  xml += "<meta class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\">";
  for (const std::string& id : part_ids)
    xml += "<meta id=\"" + id + "\" src=\"" + source + "\"/>";
  write_file("define.xml", xml + "</meta></meta></meta></meta></meta></meta></root>");
}
