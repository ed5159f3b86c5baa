#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "laminor/documents/combination_ids.h"
#include "laminor/documents/thumbnail_name.h"

/// The file name of the gallery page inside merged/.
inline constexpr char kGalleryPageName[] = "index.html";

/// One composite as the gallery shows it. Every string is narrow text in the program's code
/// page, as the walk met it, but the ids when `utf8_ids` says so.
struct GalleryEntry : CombinationIds {
  /// The composite's file name relative to merged/ ("a+b+c+d+e+f+g.png").
  std::string picture;
  /// Its thumbnail's file name relative to merged/ (thumbnail_name of `picture`).
  std::string thumbnail;
  /// Why its combination failed (the failure line without its line feed), or empty: the page
  /// shows a card saying so instead of the picture.
  std::string failure;
  /// True when the ids are UTF-8 text as the document writes them (a character that the code
  /// page cannot hold kept), as a run's gallery shows them; false when they are narrow text.
  bool utf8_ids = false;
};

/// The gallery page: one self-contained HTML document (UTF-8, inline style and script,
/// nothing fetched but the thumbnails and pictures it links) showing `entries` grouped by
/// character, size and pose, in the order the groups first appear and the entries come, each
/// thumbnail labelled with outfit, hairstyle, part group and part and linked to its picture,
/// with a box that filters the entries by their name (the seven identifiers joined with "+"):
/// every word typed must match it as the --only pattern *word* does ("*" any run, ASCII
/// letters without regard to case). Headings then count "shown of total"; the filter is kept
/// in the address as "#q=" and the percent-encoded text. Text that is not valid in the code
/// page shows as "?".
std::string gallery_page(const std::vector<GalleryEntry>& entries);

/// UTF-8 text escaped for HTML text and quoted attribute values: & < > " ' as references.
std::string html_escape(std::string_view text);

/// A file name relative to the page as a URL path: backslash separators become "/", and every
/// byte of the name's own encoding but the unreserved ASCII characters (letters, digits,
/// "-", ".", "_", "~") and "/" is percent-encoded ("%E3%81%82", "%2B").
std::string url_path(std::string_view name);
