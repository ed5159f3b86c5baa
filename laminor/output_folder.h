#pragma once

/// The folder, under the current working directory, that every composite picture is written
/// into.
inline constexpr char kOutputFolder[] = "merged";
