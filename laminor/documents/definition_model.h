#pragma once

#include <string>

class XmlDocument;

/// The levels of the definition document that can hold default layers, outermost first.
enum class DefinitionLevel { character, size, pose, outfit, hairstyle };

/// The value of the alpha attribute on the root element that makes 32-bit layers straight
/// colour; any other value (or none) keeps them premultiplied.
inline constexpr char kStraightAlphaValue[] = "straight";

/// The root element's model attribute as written, or the empty string when it has none (which
/// model it declares is a row of kDocumentModels).
std::string model_attribute(const XmlDocument& definition);

/// The root element's alpha attribute as written, or the empty string when it has none.
std::string alpha_attribute(const XmlDocument& definition);

/// True when the root's alpha attribute is exactly "straight": the layers hold straight colour,
/// as --straight-alpha says.
bool declares_straight_alpha(const XmlDocument& definition);
