#include "laminor/gallery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/png_writer.h"
#include "common/code_page.h"
#include "common/code_page_guard.h"
#include "common/output_file.h"
#include "common/process_runner.h"
#include "common/report.h"
#include "common/temp_folder.h"
#include "image/image.h"
#include "image/thumbnail.h"

namespace {

TEST(GalleryTest, HtmlEscape) {
  const struct {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"A&B", "A&amp;B"},
      {"<tail>", "&lt;tail&gt;"},
      {"\"quoted\" it's", "&quot;quoted&quot; it&#39;s"},
      {"&amp;", "&amp;amp;"},  // a reference in a name is text, not a reference
      {"#1 100% a?b", "#1 100% a?b"},
      {"制服&ポニー", "制服&amp;ポニー"},  // UTF-8 bytes pass unchanged
  };
  for (const auto& c : cases)
    EXPECT_EQ(html_escape(c.text), c.escaped) << c.text;
}

// Links carry the file name's own bytes: every byte but unreserved ASCII and "/" is
// percent-encoded, so that "%", "#", "?" and "+" reach the file system as themselves.
TEST(GalleryTest, UrlPathEncodesTheNamesOwnBytes) {
  {
    CodePageGuard utf8(CodePage::utf8);
    const struct {
      const char* name;
      const char* url;
    } cases[] = {
        {"a+b+c.png", "a%2Bb%2Bc.png"},
        {"Az09-._~", "Az09-._~"},
        {"thumbnails/x y.png", "thumbnails/x%20y.png"},
        {"100%#1?&=\"'<>.png", "100%25%231%3F%26%3D%22%27%3C%3E.png"},
        {"part%20x", "part%2520x"},         // an escape in a name is text
        {"sub\\name.png", "sub/name.png"},  // a backslash separator is a slash
        {"制服", "%E5%88%B6%E6%9C%8D"},     // UTF-8 bytes
        {"ソ\\a", "%E3%82%BD/a"},
    };
    for (const auto& c : cases)
      EXPECT_EQ(url_path(c.name), c.url) << c.name;
  }
  CodePageGuard cp932(CodePage::cp932);
  // "ソ" is 0x83 0x5C in CP932: its second byte is no separator; the one after it is.
  EXPECT_EQ(url_path("\x83\x5C\\a"), "%83%5C/a");
  EXPECT_EQ(url_path("\x90\xA7\x95\x9E.png"), "%90%A7%95%9E.png");  // "制服"
}

TEST(GalleryTest, ThumbnailName) {
  {
    CodePageGuard utf8(CodePage::utf8);
    const struct {
      const char* picture;
      const char* thumbnail;
    } cases[] = {
        {"a+b+c+d+e+f+g.bmp", "thumbnails/a+b+c+d+e+f+g.png"},
        {"a+b+c+d+e+f+g.png", "thumbnails/a+b+c+d+e+f+g.png"},
        {"a+b.v2+c.bmp", "thumbnails/a+b.v2+c.png"},  // only the extension goes
        {"a+sub/p.bmp", "thumbnails/a+sub%2Fp.png"},  // one component, no folder
        {"a+sub.d/p", "thumbnails/a+sub.d%2Fp.png"},  // a dot before the last component
        {"a+sub\\p.bmp", "thumbnails/a+sub%5Cp.png"},
        {"100%2F.bmp", "thumbnails/100%252F.png"},    // kept apart from "100/.bmp"
        {"x/../y.bmp", "thumbnails/x%2F..%2Fy.png"},  // nothing climbs
        {"ソ.bmp", "thumbnails/ソ.png"},
    };
    for (const auto& c : cases)
      EXPECT_EQ(thumbnail_name(c.picture), c.thumbnail) << c.picture;
  }
  CodePageGuard cp932(CodePage::cp932);
  // "ソ\表" in CP932: the trail bytes 0x5C stay, the backslash between them is a separator.
  EXPECT_EQ(thumbnail_name("\x83\x5C\\\x95\x5C.bmp"), "thumbnails/\x83\x5C%5C\x95\x5C.png");
}

// Groups follow the order in which character, size and pose first appear; labels and the
// name shown are UTF-8 (from CP932 here), escaped; links are the names' own bytes.
TEST(GalleryTest, PageGroupsEntriesAndConvertsLabels) {
  CodePageGuard cp932(CodePage::cp932);
  auto entry = [](const char* character, const char* pose, const char* part) {
    GalleryEntry e{character, "L", pose, "o", "h", "g", part, "", ""};
    e.picture = std::string(character) + "+L+" + pose + "+o+h+g+" + part + ".png";
    e.thumbnail = thumbnail_name(e.picture);
    return e;
  };
  const std::vector<GalleryEntry> entries = {
      entry("\x89\xd4", "stand", "1"),  // "花" in CP932
      entry("\x89\xd4", "wave", "A&B"), entry("sora", "stand", "3"),
      entry("\x89\xd4", "stand", "<4>"),  // back to the first group
  };
  const std::string page = gallery_page(entries);
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_EQ(page.find("http"), std::string::npos) << "the page fetches nothing";

  const size_t first = page.find("<h2>花 · L · stand<span class=\"n\">2</span></h2>");
  const size_t second = page.find("<h2>花 · L · wave<span class=\"n\">1</span></h2>");
  const size_t third = page.find("<h2>sora · L · stand<span class=\"n\">1</span></h2>");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  const size_t one = page.find("data-name=\"花+L+stand+o+h+g+1\"");
  const size_t four = page.find("data-name=\"花+L+stand+o+h+g+&lt;4&gt;\"");
  EXPECT_LT(first, one);
  EXPECT_LT(one, four);
  EXPECT_LT(four, second);
  EXPECT_NE(page.find("href=\"%89%D4%2BL%2Bstand%2Bo%2Bh%2Bg%2B1.png\""), std::string::npos);
  EXPECT_NE(page.find("src=\"thumbnails/%89%D4%2BL%2Bwave%2Bo%2Bh%2Bg%2BA%26B.png\""),
            std::string::npos);
  EXPECT_NE(page.find("<span class=\"part\">g: A&amp;B</span><span class=\"look\">o · h</span>"),
            std::string::npos);
  // Bytes that are not CP932 show as "?".
  EXPECT_NE(gallery_page({entry("\x89", "stand", "x")}).find("data-name=\"?+L+stand"),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------
// The page in a real browser.

std::string find_chromium() {
  const char* path = getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::string candidate = folder + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
  }
  return "";
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A picture of one colour, in the in-memory raster form.
std::unique_ptr<Image> solid_picture(uint32_t width, uint32_t height, uint8_t blue, uint8_t green,
                                     uint8_t red, uint8_t alpha) {
  auto image = std::make_unique<Image>();
  image->width = width;
  image->height = height;
  image->bytes_per_pixel = 4;
  image->stride = width * 4;
  image->size = image->stride * height;
  image->pixels.reset(new uint8_t[image->size]);
  for (uint32_t i = 0; i < width * height; ++i) {
    const uint8_t pixel[4] = {blue, green, red, alpha};
    memcpy(image->pixels.get() + size_t{i} * 4, pixel, 4);
  }
  return image;
}

void write_picture(const Image& image, const std::string& path) {
  PreparedOutput prepared;
  Report report;
  ASSERT_TRUE(prepare_png(image.raster(), OutputTarget{path, "", 0}, &prepared, &report))
      << (report.lines.empty() ? "" : report.lines.back().text);
  ASSERT_EQ(commit_output_file(&prepared).error, 0) << path;
}

// Runs after the page's own script. Before the page has loaded it makes every thumbnail load
// at once and loads every linked picture, so that the load event waits for all of them; then it
// writes what it finds into the page for --dump-dom: each thumbnail's and linked picture's
// decoded width (0 when it did not load), and for each filter text the entries and groups left
// visible and whether the "no match" line shows. Everything after the load event is synchronous,
// so the dump, which follows the load event, holds it.
constexpr char kProbeScript[] = R"js(<script>
(function () {
  const entries = [...document.querySelectorAll('.entry')];
  const groups = [...document.querySelectorAll('.group')];
  const thumbnails = entries.map((entry) => entry.querySelector('img'));
  thumbnails.forEach((img) => { img.loading = 'eager'; });
  const pictures = entries.map((entry) => {
    const img = document.createElement('img');
    img.src = entry.querySelector('a').href;
    img.style.display = 'none';
    document.body.appendChild(img);
    return img;
  });
  window.addEventListener('load', function () {
    const queries = ["", "ポニー", "a&b", "%", "HANA+L+WAVE", "s+stand", "zzz", "\"QUOTED\"",
                     "part%20x", "表"];
    const lines = [];
    thumbnails.forEach((img, i) => lines.push('thumb ' + i + ' ' + img.naturalWidth));
    pictures.forEach((img, i) => lines.push('link ' + i + ' ' + img.naturalWidth));
    const box = document.getElementById('filter');
    const visible = (element) => element.offsetParent !== null;
    const shown = (list) => list.map((e, i) => visible(e) ? i : -1).filter((i) => i >= 0).join(',');
    queries.forEach((query, q) => {
      box.value = query;
      box.dispatchEvent(new Event('input'));
      lines.push('filter ' + q + ' entries ' + shown(entries) + ' groups ' + shown(groups) +
                 ' none ' + (visible(document.getElementById('none')) ? 1 : 0));
    });
    lines.push('done');
    const out = document.createElement('pre');
    out.id = 'probe';
    out.textContent = '\n' + lines.join('\n') + '\n';
    document.body.appendChild(out);
  });
})();
</script>
)js";

// The lines the probe script wrote, from the dumped page.
std::vector<std::string> probe_lines(const std::string& dom) {
  std::vector<std::string> lines;
  const size_t start = dom.find("<pre id=\"probe\">");
  if (start == std::string::npos)
    return lines;
  const size_t end = dom.find("</pre>", start);
  std::stringstream text(dom.substr(start, end - start));
  std::string line;
  std::getline(text, line);  // the opening tag
  while (std::getline(text, line)) {
    if (!line.empty())
      lines.push_back(line);
  }
  return lines;
}

// Runs laminor with the gallery over parts whose identifiers hold Japanese text and the
// characters that HTML and URLs treat specially, in the code page's locale, opens a copy of
// the page it wrote with the probe script in headless Chromium, and checks what the browser
// shows.
void check_in_browser(CodePage page) {
  const std::string chromium = find_chromium();
  if (chromium.empty()) {
    if (getenv("CI") != nullptr)
      FAIL() << "chromium is not installed, and CI is set: install Debian's chromium package";
    GTEST_SKIP() << "chromium is not installed (Debian package chromium); the page is not "
                    "checked in a browser";
  }
  CodePageGuard scope(page);
  TempFolder folder;
  const std::string merged = folder.path() + "/merged";

  // Seven identifiers each, in UTF-8; turned into the code page's narrow text.
  const std::vector<std::array<const char*, 7>> ids = {
      {"hana", "L", "stand", "制服", "ポニー", "目", "笑顔"},
      {"hana", "L", "stand", "A&B", "<tail>", "口", "open #1"},
      {"hana", "L", "wave", "100%", "a?b", "\"quoted\"", "it's"},
      {"sora", "S", "stand", "outfit one", "hair two", "group", "part%20x"},
      {"sora", "S", "stand", "ソ表", "能", "グループ", "部品"},  // 0x5C trail bytes in CP932
  };
  // A run of laminor over a definition with one part per set of identifiers: part i is a
  // picture 100 + 150 i pixels wide and 300 high.
  auto xml_text = [](const std::string& text) {
    std::string escaped;
    for (char c : text) {
      if (c == '&')
        escaped += "&amp;";
      else if (c == '<')
        escaped += "&lt;";
      else if (c == '"')
        escaped += "&quot;";
      else
        escaped += c;
    }
    return escaped;
  };
  const char* kClassWords[] = {"人物", "サイズ", "ポーズ", "服装", "髪型"};
  std::string define = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>";
  std::vector<GalleryEntry> entries;
  for (size_t i = 0; i < ids.size(); ++i) {
    for (size_t level = 0; level < 5; ++level) {
      define += std::string("<meta class=\"") + kClassWords[level] + "\" id=\"" +
                xml_text(ids[i][level]) + "\">";
    }
    const std::string stem = "p" + std::to_string(i);
    define += "<meta class=\"" + xml_text(ids[i][5]) + "\"><meta id=\"" + xml_text(ids[i][6]) +
              "\" src=\"" + stem + ".png\"/></meta></meta></meta></meta></meta></meta>";
    auto picture = solid_picture(100 + 150 * static_cast<uint32_t>(i), 300, 40, 80,
                                 static_cast<uint8_t>(60 * i), 255);
    write_picture(*picture, folder.path() + "/" + stem + ".png");
    std::ofstream(folder.path() + "/" + stem + "+description.txt") << "#hot-spot\n0,0\n";

    GalleryEntry entry;
    std::string* fields[] = {&entry.character_id, &entry.size_id,      &entry.pose_id,
                             &entry.outfit_id,    &entry.hairstyle_id, &entry.group_class,
                             &entry.part_id};
    std::string name;
    for (size_t f = 0; f < 7; ++f) {
      *fields[f] = utf8_to_narrow(ids[i][f], '?');
      ASSERT_EQ(narrow_to_utf8(*fields[f], '?'), ids[i][f]) << "fits the code page";
      name += (f == 0 ? "" : "+") + *fields[f];
    }
    entry.picture = name + ".png";
    entry.thumbnail = thumbnail_name(entry.picture);
    entries.push_back(std::move(entry));
  }
  std::ofstream(folder.path() + "/define.xml") << define << "</root>\n";
  std::ofstream(folder.path() + "/layers.xml") << "<root/>\n";
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  const ProcessResult run =
      run_process(LAMINOR_PATH, {"--format=png", "--gallery", "define.xml", "layers.xml"},
                  page == CodePage::utf8 ? kUtf8Locale : kShiftJisLocale);
  std::filesystem::current_path(previous);
  ASSERT_EQ(run.status, 0) << run.err;
  // The run's page is the page of the walk's entries.
  const std::string html = file_text(merged + "/" + kGalleryPageName);
  EXPECT_EQ(html, gallery_page(entries));
  std::string probed = html;
  probed.insert(probed.rfind("</body>"), kProbeScript);
  {
    std::ofstream out(merged + "/probe.html", std::ios::binary);
    out << probed;
  }

  std::string command = "timeout 120 '" + chromium + "' --headless";
  if (geteuid() == 0)
    command += " --no-sandbox";
  command +=
      " --disable-gpu --disable-quic --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --user-data-dir='" +
      folder.path() +
      "/profile' --window-size=1280,900 --virtual-time-budget=20000 --dump-dom 'file://" +
      url_path(merged) + "/probe.html' > '" + folder.path() + "/dom.html' 2> '" + folder.path() +
      "/chromium.log'";
  const int status = system(command.c_str());
  ASSERT_EQ(status, 0) << command << "\n" << file_text(folder.path() + "/chromium.log");
  const std::vector<std::string> lines = probe_lines(file_text(folder.path() + "/dom.html"));
  ASSERT_FALSE(lines.empty()) << "the probe script wrote nothing:\n"
                              << file_text(folder.path() + "/chromium.log");
  EXPECT_EQ(lines.back(), "done");

  // Every thumbnail decodes at its width, and every link opens its picture. The pictures are
  // 100, 250, 400, 550 and 700 pixels wide and 300 high: thumbnails 100 * 256 / 300 = 85.3,
  // 250 * 256 / 300 = 213.3, then 256 wide.
  const int thumbnail_widths[] = {85, 213, 256, 256, 256};
  std::vector<std::string> expected;
  for (size_t i = 0; i < entries.size(); ++i)
    expected.push_back("thumb " + std::to_string(i) + " " + std::to_string(thumbnail_widths[i]));
  for (size_t i = 0; i < entries.size(); ++i)
    expected.push_back("link " + std::to_string(i) + " " + std::to_string(100 + 150 * i));
  // Entries and groups left visible by each filter text of the probe script. Groups: 0 is
  // hana+L+stand (entries 0, 1), 1 is hana+L+wave (2), 2 is sora+S+stand (3, 4).
  const char* filters[] = {
      "entries 0,1,2,3,4 groups 0,1,2 none 0",  // "": everything
      "entries 0 groups 0 none 0",              // "ポニー"
      "entries 1 groups 0 none 0",              // "a&b": letters in any case
      "entries 2,3 groups 1,2 none 0",          // "%"
      "entries 2 groups 1 none 0",              // "HANA+L+WAVE": across identifiers
      "entries 3,4 groups 2 none 0",            // "s+stand"
      "entries  groups  none 1",                // "zzz": nothing, and the line that says so
      "entries 2 groups 1 none 0",              // "\"QUOTED\""
      "entries 3 groups 2 none 0",              // "part%20x" as typed, not decoded
      "entries 4 groups 2 none 0",              // "表"
  };
  for (size_t q = 0; q < std::size(filters); ++q)
    expected.push_back("filter " + std::to_string(q) + " " + filters[q]);
  expected.push_back("done");
  EXPECT_EQ(lines, expected);
}

TEST(GalleryBrowserTest, PageWorksInChromiumWithUtf8Names) {
  check_in_browser(CodePage::utf8);
}

TEST(GalleryBrowserTest, PageWorksInChromiumWithCp932Names) {
  check_in_browser(CodePage::cp932);
}

}  // namespace
