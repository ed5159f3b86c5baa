#pragma once

#include <string>

/// The shape of a painted benchmark set.
struct PaintedParameters {
  int groups = 3, parts = 5;
  // The sprite parts of the first pose; the backgrounds of the second are larger.
  int width = 1000, height = 1500;
  unsigned seed = 1;
  // Rougher paint and photographs, closer to real artwork: strong canvas grain and brush
  // texture in the figures, sensor noise and fine detail in the backgrounds.
  bool rough = false;
};

/// Draws a set that looks like painted artwork into `root`: two poses, each with four default
/// layers of a painted figure (soft shading, gradients, fine grain, anti-aliased soft edges, the
/// last reaching past the right edge); the parts of the first pose are painted figures on
/// transparency, those of the second opaque 3-byte backgrounds of photographic look. Every
/// pixel comes from a generator of its own, seeded with `seed`, so that the set is the same on
/// every machine. Besides the two documents it writes stacks.json: for every composite its
/// output name, canvas size and channels, and its layer files with their places on the canvas
/// in stacking order. Returns the number of composites.
long draw_painted_set(const std::string& root, const PaintedParameters& p);
