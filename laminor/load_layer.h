#pragma once

#include <memory>
#include <string>

#include "image/image.h"

/// Loads the layer named by `source`: reads the hot-spot from "<stem>+description.txt", loads
/// the picture found for "<stem>.png", places it so that its hot-spot lies on the layer-space
/// origin and turns its colour into straight colour. Ends the process with a one-line message
/// when the description file cannot be opened or the picture cannot be loaded.
std::unique_ptr<Image> load_layer(const std::string& source);
