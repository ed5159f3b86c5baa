/*
 * Builds the gallery page as one string: a fixed head, one section per group of entries, and a
 * fixed tail whose script filters the cards in the browser. gallery_page sorts pointers to the
 * entries into groups, and append_entry turns each into a picture card or, when it carries a
 * failure line, a failure card. Text reaches the markup through html_escape, by way of shown or
 * shown_id according to its encoding, and links go through url_path. The C++ and the script meet
 * only in the markup: the ids in the head, the classes entry, failed, group and n, and the
 * data-name attribute must keep the same spelling on both sides.
 */
#include "laminor/outputs/gallery.h"

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/code_page.h"
#include "common/paths.h"
#include "common/text.h"
#include "laminor/documents/output_format.h"
#include "laminor/documents/output_key.h"
#include "laminor/documents/thumbnail_name.h"

namespace {

// Narrow text that is not valid in the code page shows as this.
constexpr char kReplacement = '?';

// Ends with the main element open, so the sections follow directly and kTail closes it. The
// elements with the ids filter, failed and count are looked up by the script in kTail. As a raw
// string it ends at the first closing parenthesis followed by a double quote, so the text must not
// contain that pair.
constexpr char kHead[] = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Composites</title>
<style>
:root { color-scheme: light; --ink: #1d232a; --muted: #5f6b76; --line: #d9dee3; --card: #fff;
  --ground: #f3f5f7; --accent: #2f6fbf; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--ground); color: var(--ink);
  font: 14px/1.4 system-ui, "Noto Sans CJK JP", "Noto Sans JP", "Hiragino Sans", "Yu Gothic",
  "Meiryo", sans-serif; }
header { position: sticky; top: 0; z-index: 1; display: flex; align-items: center; gap: 16px;
  flex-wrap: wrap; padding: 12px 24px; background: rgba(255, 255, 255, 0.96);
  border-bottom: 1px solid var(--line); }
h1 { margin: 0; font-size: 18px; font-weight: 600; }
#filter { flex: 0 1 360px; min-width: 180px; padding: 7px 10px; font: inherit;
  border: 1px solid var(--line); border-radius: 6px; background: #fff; }
#filter:focus { outline: 2px solid var(--accent); outline-offset: -1px; }
#count { color: var(--muted); }
#failed { font: inherit; padding: 6px 10px; border: 1px solid var(--line); border-radius: 4px;
  background: #fff; color: #b52b27; cursor: pointer; }
#failed[aria-pressed="true"] { background: #b52b27; color: #fff; }
main { padding: 8px 24px 32px; }
h2 { margin: 24px 0 12px; font-size: 16px; font-weight: 600; }
h2 .n { color: var(--muted); font-weight: 400; margin-left: 6px; }
.grid { list-style: none; margin: 0; padding: 0; display: grid; gap: 12px;
  grid-template-columns: repeat(auto-fill, minmax(176px, 1fr)); }
.entry a { display: block; height: 100%; color: inherit; text-decoration: none;
  background: var(--card); border: 1px solid var(--line); border-radius: 8px;
  overflow: hidden; }
.entry .card { display: block; height: 100%; background: var(--card);
  border: 1px solid #d9534f; border-radius: 8px; overflow: hidden; }
.failed-mark { color: #b52b27; font-weight: 600; }
.failure { display: block; margin-top: 4px; color: #b52b27; font-size: 12px; }
.entry a:hover, .entry a:focus { border-color: var(--accent);
  box-shadow: 0 0 0 1px var(--accent); outline: none; }
.thumb { display: flex; align-items: center; justify-content: center; height: 200px;
  padding: 8px; background: #eceff2; }
.thumb img { display: block; max-width: 100%; max-height: 100%;
  background: repeating-conic-gradient(#dde1e5 0 25%, #fff 0 50%) 0 0 / 16px 16px; }
.label { display: block; padding: 8px 10px 10px; border-top: 1px solid var(--line);
  overflow-wrap: anywhere; }
.part { display: block; font-weight: 600; }
.look { display: block; color: var(--muted); font-size: 13px; }
#none { color: var(--muted); margin: 24px 0; }
[hidden] { display: none !important; }
</style>
</head>
<body>
<header>
<h1>Composites</h1>
<input id="filter" type="search" placeholder="Filter by name: words, * for any run" aria-label="Filter by name" autocomplete="off" autofocus>
<button id="failed" type="button" aria-pressed="false" hidden>Failed only</button>
<span id="count"></span>
</header>
<main>
)";

// The script runs as soon as it is parsed and collects the cards once, so this text has to come
// after the last section. A typed word is cut at each '*' and its pieces are searched for in turn,
// each from the end of the previous one: "a*c" becomes "a" and "c", which matches "a+b+c" but not
// "c+b+a". An empty piece matches where it stands, so "*" alone keeps every card. Being a raw
// string, it passes the backslash in the script's regular expression through unchanged.
constexpr char kTail[] = R"(<p id="none" hidden>No composite matches the filter.</p>
</main>
<script>
(function () {
  var box = document.getElementById('filter');
  var count = document.getElementById('count');
  var none = document.getElementById('none');
  var entries = Array.prototype.slice.call(document.querySelectorAll('.entry'));
  var groups = Array.prototype.slice.call(document.querySelectorAll('.group')).map(function (element) {
    return { element: element, label: element.querySelector('h2 .n'),
             total: element.querySelectorAll('.entry').length };
  });
  // Only ASCII letters are folded, as laminor's --only folds them: no other character of a
  // name (a full-width letter, say) changes.
  function fold(text) {
    return text.replace(/[A-Z]+/g, function (run) { return run.toLowerCase(); });
  }
  var names = entries.map(function (entry) { return fold(entry.getAttribute('data-name')); });
  var failed = entries.map(function (entry) { return entry.classList.contains('failed'); });
  var failures = failed.filter(Boolean).length;
  var toggle = document.getElementById('failed');
  // The word is:failed keeps the combinations that failed; the button puts it in the box or
  // takes it out.
  var kFailedWord = 'is:failed';
  // A word matches a name that holds it anywhere, a '*' in it standing for any run of
  // characters (none included): the word is the pattern *word* of --only.
  function matcher(word) {
    if (fold(word) === kFailedWord)
      return function (name, i) { return failed[i]; };
    var pieces = fold(word).split('*');
    return function (name) {
      var at = 0;
      for (var i = 0; i < pieces.length; i++) {
        var found = name.indexOf(pieces[i], at);
        if (found < 0) return false;
        at = found + pieces[i].length;
      }
      return true;
    };
  }
  function typed() {
    return box.value.split(/\s+/).filter(function (word) { return word !== ''; });
  }
  function apply() {
    var words = typed().map(matcher);
    var filtering = words.length > 0;
    var shown = 0;
    entries.forEach(function (entry, i) {
      var match = words.every(function (matches) { return matches(names[i], i); });
      entry.hidden = !match;
      if (match) shown++;
    });
    groups.forEach(function (group) {
      var visible = group.element.querySelectorAll('.entry:not([hidden])').length;
      group.element.hidden = visible === 0;
      group.label.textContent = filtering ? visible + ' of ' + group.total : String(group.total);
    });
    count.textContent = (filtering ? shown + ' of ' + entries.length
        : entries.length + (entries.length === 1 ? ' composite' : ' composites')) +
        (failures > 0 ? ', ' + failures + ' failed' : '');
    none.hidden = shown > 0 || entries.length === 0;
    toggle.hidden = failures === 0;
    toggle.setAttribute('aria-pressed', typed().some(function (word) {
      return fold(word) === kFailedWord;
    }) ? 'true' : 'false');
  }
  // The filter lives in the address as #q=<text>, so that a filtered view can be shared as a
  // link and survives a reload.
  function addressQuery() {
    var found = /(?:^#|&)q=([^&]*)/.exec(location.hash);
    if (!found) return '';
    try {
      return decodeURIComponent(found[1]);
    } catch (e) {
      return found[1];
    }
  }
  function remember(query) {
    var address = location.href.split('#')[0] + (query === '' ? '' : '#q=' + encodeURIComponent(query));
    try {
      history.replaceState(null, '', address);
    } catch (e) {
      location.replace(address);
    }
  }
  box.addEventListener('input', function () {
    apply();
    remember(box.value);
  });
  toggle.addEventListener('click', function () {
    var words = typed();
    var kept = words.filter(function (word) { return fold(word) !== kFailedWord; });
    box.value = (kept.length < words.length ? kept : kept.concat([kFailedWord])).join(' ');
    apply();
    remember(box.value);
  });
  window.addEventListener('hashchange', function () {
    var query = addressQuery();
    if (query === box.value) return;
    box.value = query;
    apply();
  });
  box.value = addressQuery();
  apply();
})();
</script>
</body>
</html>
)";

// Narrow text as escaped UTF-8.
std::string shown(const std::string& narrow) {
  // Conversion comes first because html_escape goes byte by byte: in UTF-8 a byte below 0x80 is
  // always that ASCII character, never part of a longer one.
  return html_escape(narrow_to_utf8(narrow, kReplacement));
}

// An id of `entry` as escaped UTF-8.
std::string shown_id(const GalleryEntry& entry, const std::string& id) {
  // Ids that are UTF-8 already must skip the conversion, which would read their bytes as code page
  // text and garble them.
  return entry.utf8_ids ? html_escape(id) : shown(id);
}

// The text the filter searches, by way of data-name. It is joined raw and escaped as a whole by
// the callers; the '+' signs are part of it, so a typed "x+y" can match across two neighbouring
// ids.
std::string full_name(const GalleryEntry& entry) {
  return entry.character_id + "+" + entry.size_id + "+" + entry.pose_id + "+" + entry.outfit_id +
         "+" + entry.hairstyle_id + "+" + entry.group_class + "+" + entry.part_id;
}

// The ranges are spelled out rather than left to isalnum, whose answer depends on the locale.
// Bytes from 0x80 up fail every test, and so does '+', which therefore gets encoded.
bool unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// The card of a combination that failed: no picture to link, the failure line instead.
void append_failed_entry(std::string* page, const GalleryEntry& entry) {
  // The class failed on the list item is what the script reads for the word is:failed, and entry
  // is what makes the card count at all. The failure line goes through shown, not shown_id,
  // because utf8_ids speaks for the ids alone and the line stays narrow text.
  const std::string name = shown_id(entry, full_name(entry));
  *page += "<li class=\"entry failed\" data-name=\"" + name + "\"><div class=\"card\" title=\"" +
           name + "\"><span class=\"thumb\"><span class=\"failed-mark\">Failed</span></span>" +
           "<span class=\"label\"><span class=\"part\">" + shown_id(entry, entry.group_class) +
           ": " + shown_id(entry, entry.part_id) + "</span><span class=\"look\">" +
           shown_id(entry, entry.outfit_id) + " · " + shown_id(entry, entry.hairstyle_id) +
           "</span><span class=\"failure\">" + shown(entry.failure) + "</span></span></div></li>\n";
}

// Appends one list item, and a non-empty failure line alone decides which kind. The picture and
// thumbnail names of a failed entry are not used, so the page links no file for it.
void append_entry(std::string* page, const GalleryEntry& entry) {
  if (!entry.failure.empty()) {
    append_failed_entry(page, entry);
    return;
  }
  // Escaped once and used three times, in data-name, title and alt. The browser undoes the
  // escaping when it parses the attribute, so the script compares against the plain name. The
  // url_path results need no html_escape, as they hold only unreserved characters, '/' and percent
  // codes.
  const std::string name = shown_id(entry, full_name(entry));
  *page += "<li class=\"entry\" data-name=\"" + name + "\"><a href=\"" + url_path(entry.picture) +
           "\" title=\"" + name + "\"><span class=\"thumb\"><img src=\"" +
           url_path(entry.thumbnail) + "\" alt=\"" + name +
           "\" loading=\"lazy\" decoding=\"async\"></span><span class=\"label\"><span "
           "class=\"part\">" +
           shown_id(entry, entry.group_class) + ": " + shown_id(entry, entry.part_id) +
           "</span><span class=\"look\">" + shown_id(entry, entry.outfit_id) + " · " +
           shown_id(entry, entry.hairstyle_id) + "</span></span></a></li>\n";
}

}  // namespace

// Each input character is looked at once and the references go to a separate string, so the '&' of
// an inserted reference is not escaped again: a<b&c gives a&lt;b&amp;c. Calling it twice on the
// same text would escape twice.
std::string html_escape(std::string_view text) {
  std::string out;
  // A lower bound only; the string grows further when references are inserted.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        // The numeric form, since the named reference for the apostrophe is not part of HTML 4.
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Encodes the bytes that kernel_path returns, one at a time, so a multibyte character becomes
// several percent codes. For example "a+b.png" becomes "a%2Bb.png".
std::string url_path(std::string_view name) {
  const std::string path = kernel_path(std::string(name));
  std::string out;
  // The worst case is every byte becoming a percent sign and two digits, so the output does not
  // outgrow this.
  out.reserve(path.size() * 3);
  // Reading the bytes as unsigned keeps those from 0x80 up at 128 to 255 where plain char is
  // signed.
  for (unsigned char byte : path) {
    // The slash is let through here rather than in unreserved, because it separates folders in the
    // link and would lose that role if encoded.
    if (unreserved(byte) || byte == '/') {
      out += static_cast<char>(byte);
    } else {
      append_percent(&out, byte);
    }
  }
  return out;
}

std::string gallery_page(const std::vector<GalleryEntry>& entries) {
  // Groups in the order they first appear; entries in the order they come.
  using GroupKey = std::tuple<std::string, std::string, std::string>;
  // Maps a key to its position in groups. The map orders its keys by value, so the page is written
  // from the vector, which keeps the order of first appearance.
  std::map<GroupKey, size_t> group_of;
  // Points into the caller's entries, which stay unchanged for the length of the call.
  std::vector<std::vector<const GalleryEntry*>> groups;
  for (const GalleryEntry& entry : entries) {
    GroupKey key{entry.character_id, entry.size_id, entry.pose_id};
    // The size is taken before a group is added, so a new key gets the index of the group appended
    // just below. With keys A, B, A the indexes are 0, 1 and again 0, and the third entry joins
    // the first.
    auto [found, added] = group_of.try_emplace(std::move(key), groups.size());
    if (added)
      groups.emplace_back();
    groups[found->second].push_back(&entry);
  }

  std::string page = kHead;
  for (const std::vector<const GalleryEntry*>& group : groups) {
    // A group is created only when an entry is about to go into it, so front always exists. All
    // its entries share the three ids of the key, and the first one's utf8_ids decides how the
    // heading reads them.
    const GalleryEntry& first = *group.front();
    // The count written here shows until the script replaces it through the n class; each section
    // needs that span, as the script sets its text without checking for it.
    page += "<section class=\"group\">\n<h2>" + shown_id(first, first.character_id) + " · " +
            shown_id(first, first.size_id) + " · " + shown_id(first, first.pose_id) +
            "<span class=\"n\">" + std::to_string(group.size()) +
            "</span></h2>\n<ul class=\"grid\">\n";
    for (const GalleryEntry* entry : group)
      append_entry(&page, *entry);
    page += "</ul>\n</section>\n";
  }
  // With no entries the page is just head and tail, and the script then keeps the "no composite
  // matches" line hidden.
  page += kTail;
  return page;
}
