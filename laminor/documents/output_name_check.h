#pragma once

#include <string>

/// Why a run could not create a picture under `output_name` (narrow, a name that stays inside
/// the output folder), or the empty string when the name itself allows it: a component longer
/// than the file-name limit (NAME_MAX bytes), or a folder of the name below the output folder
/// that is missing or no folder (a run makes the output folder alone, never one that an id's
/// separator makes).
std::string uncreatable_output_reason(const std::string& output_name);
