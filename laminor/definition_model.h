#pragma once

#include <string>

class XmlDocument;

/// How a definition document lays out its artwork.
enum class DefinitionModel {
  /// Default layers under a pose only; every part is a combination of its own, the bottom of
  /// its stack.
  designed,
  /// Default layers at every level from the character to the hairstyle; a combination takes one
  /// part of every part group, and every layer stacks by its own z.
  layered,
};

/// The levels of the definition document that can hold default layers, outermost first.
enum class DefinitionLevel { character, size, pose, outfit, hairstyle };

/// The value of the model attribute on the document's root element that asks for the layered
/// model.
inline constexpr char kLayeredModelValue[] = "layered";
/// The value of the alpha attribute on the root element that makes 32-bit layers straight
/// colour; any other value (or none) keeps them premultiplied.
inline constexpr char kStraightAlphaValue[] = "straight";

/// The root element's model attribute as written, or the empty string when it has none (what
/// a check reports when the value is neither empty nor "layered").
std::string model_attribute(const XmlDocument& definition);

/// The root element's alpha attribute as written, or the empty string when it has none.
std::string alpha_attribute(const XmlDocument& definition);

/// The model the document declares: layered exactly when the root's model attribute is
/// "layered" (byte for byte); the designed model for any other value and for none.
DefinitionModel declared_model(const XmlDocument& definition);

/// True when the root's alpha attribute is exactly "straight": the layers hold straight colour,
/// as --straight-alpha says.
bool declares_straight_alpha(const XmlDocument& definition);

/// True when `model` reads the default layers of elements at `level`: the designed model only
/// a pose's, the layered model every level's.
bool reads_defaults_at(DefinitionModel model, DefinitionLevel level);
