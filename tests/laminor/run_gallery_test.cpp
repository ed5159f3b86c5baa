// laminor run with the gallery, and the page it writes opened in a real browser.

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
#include "laminor/outputs/gallery.h"

namespace {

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

// What every probe script ends with: its lines in a <pre id="probe"> that --dump-dom keeps.
constexpr char kProbeWriter[] = R"js(<script>
function writeProbe(lines) {
  const out = document.createElement('pre');
  out.id = 'probe';
  out.textContent = '\n' + lines.join('\n') + '\n';
  document.body.appendChild(out);
}
</script>
)js";

// `page` with the probe writer and `probe` before its closing body tag.
std::string with_probe(std::string page, const char* probe) {
  page.insert(page.rfind("</body>"), std::string(kProbeWriter) + probe);
  return page;
}

// Runs after the page's own script. Before the page has loaded it makes every thumbnail load
// at once and loads every linked picture, so that the load event waits for all of them; then it
// writes what it finds into the page for --dump-dom: each thumbnail's and linked picture's
// decoded width (0 when it did not load); the view that the page's address set up (the box's
// text and what shows); then for each filter text typed the entries and groups left visible,
// the groups' counts, whether the "no match" line shows and the address's fragment; and last
// the view after the fragment changes in the address bar. Everything after the load event is
// synchronous, so the dump, which follows the load event, holds it.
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
                     "part%20x", "表", "hana*WAVE", "制服*笑顔", "*", "sora part", "sora zzz",
                     "sora\u3000部品", "ａｂｃ", "ＡＢＣ", "s*d*1", "1*open"];
    const lines = [];
    thumbnails.forEach((img, i) => lines.push('thumb ' + i + ' ' + img.naturalWidth));
    pictures.forEach((img, i) => lines.push('link ' + i + ' ' + img.naturalWidth));
    const box = document.getElementById('filter');
    const visible = (element) => element.offsetParent !== null;
    const shown = (list) => list.map((e, i) => visible(e) ? i : -1).filter((i) => i >= 0).join(',');
    const view = () => 'entries ' + shown(entries) + ' groups ' + shown(groups) + ' counts ' +
        groups.filter(visible).map((g) => g.querySelector('h2 .n').textContent).join(',') +
        ' none ' + (visible(document.getElementById('none')) ? 1 : 0);
    lines.push('address [' + box.value + '] ' + view());
    queries.forEach((query, q) => {
      box.value = query;
      box.dispatchEvent(new Event('input'));
      lines.push('filter ' + q + ' ' + view() + ' hash [' + location.hash + ']');
    });
    // A fragment typed into the address bar of the open page.
    location.hash = '#q=' + encodeURIComponent('ポーズ') + '&q=wave';
    window.dispatchEvent(new HashChangeEvent('hashchange'));
    lines.push('edited [' + box.value + '] ' + view());
    location.hash = '#q=WAVE';
    window.dispatchEvent(new HashChangeEvent('hashchange'));
    lines.push('edited [' + box.value + '] ' + view());
    lines.push('done');
    writeProbe(lines);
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

// Opens `page` at `address` (its fragment) in headless Chromium, with a profile and its log in
// `folder`, and returns the lines its probe script wrote; none when the browser failed.
std::vector<std::string> probe_in_browser(const std::string& chromium, const std::string& folder,
                                          const std::string& page, const std::string& address) {
  std::string command = "timeout 120 '" + chromium + "' --headless";
  if (geteuid() == 0)
    command += " --no-sandbox";
  command +=
      " --disable-gpu --disable-quic --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --user-data-dir='" +
      folder + "/profile' --window-size=1280,900 --virtual-time-budget=20000 --dump-dom 'file://" +
      url_path(page) + address + "' > '" + folder + "/dom.html' 2> '" + folder + "/chromium.log'";
  const int status = system(command.c_str());
  EXPECT_EQ(status, 0) << command << "\n" << file_text(folder + "/chromium.log");
  return probe_lines(file_text(folder + "/dom.html"));
}

// The address the browser opens the page at, as a shared link to a filtered view: "SORA 部品".
constexpr char kSharedAddress[] = "#q=SORA%20%E9%83%A8%E5%93%81";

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
      {"sora", "S", "stand", "wide", "long", "文字", "ＡＢＣ"},  // full-width letters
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
  const std::string probed = with_probe(html, kProbeScript);
  {
    std::ofstream out(merged + "/probe.html", std::ios::binary);
    out << probed;
  }

  const std::vector<std::string> lines =
      probe_in_browser(chromium, folder.path(), merged + "/probe.html", kSharedAddress);
  ASSERT_FALSE(lines.empty()) << "the probe script wrote nothing:\n"
                              << file_text(folder.path() + "/chromium.log");
  EXPECT_EQ(lines.back(), "done");

  // Every thumbnail decodes at its width, and every link opens its picture. The pictures are
  // 100, 250, 400, 550, 700 and 850 pixels wide and 300 high: thumbnails 100 * 256 / 300 =
  // 85.3, 250 * 256 / 300 = 213.3, then 256 wide.
  const int thumbnail_widths[] = {85, 213, 256, 256, 256, 256};
  std::vector<std::string> expected;
  for (size_t i = 0; i < entries.size(); ++i)
    expected.push_back("thumb " + std::to_string(i) + " " + std::to_string(thumbnail_widths[i]));
  for (size_t i = 0; i < entries.size(); ++i)
    expected.push_back("link " + std::to_string(i) + " " + std::to_string(100 + 150 * i));
  // The page opened at the shared address kSharedAddress shows that filter: "SORA 部品".
  expected.push_back("address [SORA 部品] entries 4 groups 2 counts 1 of 3 none 0");
  // Entries and groups left visible by each filter text of the probe script, the groups'
  // counts, and the address that the text leaves (percent-encoded UTF-8, worked out by hand).
  // Groups: 0 is hana+L+stand (entries 0, 1), 1 is hana+L+wave (2), 2 is sora+S+stand (3, 4,
  // 5).
  const char* filters[] = {
      // "": everything, the counts are the totals, and the address has no fragment.
      "entries 0,1,2,3,4,5 groups 0,1,2 counts 2,1,3 none 0 hash []",
      // "ポニー"
      "entries 0 groups 0 counts 1 of 2 none 0 hash [#q=%E3%83%9D%E3%83%8B%E3%83%BC]",
      // "a&b": ASCII letters in any case
      "entries 1 groups 0 counts 1 of 2 none 0 hash [#q=a%26b]",
      // "%"
      "entries 2,3 groups 1,2 counts 1 of 1,1 of 3 none 0 hash [#q=%25]",
      // "HANA+L+WAVE": across identifiers
      "entries 2 groups 1 counts 1 of 1 none 0 hash [#q=HANA%2BL%2BWAVE]",
      // "s+stand"
      "entries 3,4,5 groups 2 counts 3 of 3 none 0 hash [#q=s%2Bstand]",
      // "zzz": nothing, and the line that says so
      "entries  groups  counts  none 1 hash [#q=zzz]",
      // "\"QUOTED\""
      "entries 2 groups 1 counts 1 of 1 none 0 hash [#q=%22QUOTED%22]",
      // "part%20x" as typed, not decoded
      "entries 3 groups 2 counts 1 of 3 none 0 hash [#q=part%2520x]",
      // "表"
      "entries 4 groups 2 counts 1 of 3 none 0 hash [#q=%E8%A1%A8]",
      // "hana*WAVE": "*" is any run, as in --only
      "entries 2 groups 1 counts 1 of 1 none 0 hash [#q=hana*WAVE]",
      // "制服*笑顔"
      "entries 0 groups 0 counts 1 of 2 none 0 hash [#q=%E5%88%B6%E6%9C%8D*%E7%AC%91%E9%A1%94]",
      // "*": every name, but a filter is on
      "entries 0,1,2,3,4,5 groups 0,1,2 counts 2 of 2,1 of 1,3 of 3 none 0 hash [#q=*]",
      // "sora part": every word must match, in any order
      "entries 3 groups 2 counts 1 of 3 none 0 hash [#q=sora%20part]",
      // "sora zzz"
      "entries  groups  counts  none 1 hash [#q=sora%20zzz]",
      // "sora　部品": an ideographic space separates words too
      "entries 4 groups 2 counts 1 of 3 none 0 hash [#q=sora%E3%80%80%E9%83%A8%E5%93%81]",
      // "ａｂｃ": full-width letters are not folded (JavaScript's toLowerCase would fold them)
      "entries  groups  counts  none 1 hash [#q=%EF%BD%81%EF%BD%82%EF%BD%83]",
      // "ＡＢＣ"
      "entries 5 groups 2 counts 1 of 3 none 0 hash [#q=%EF%BC%A1%EF%BC%A2%EF%BC%A3]",
      // "s*d*1": the pieces in this order within one name (hana+L+stand+A&B+<tail>+口+open #1)
      "entries 1 groups 0 counts 1 of 2 none 0 hash [#q=s*d*1]",
      // "1*open": the same name holds both, but not in this order
      "entries  groups  counts  none 1 hash [#q=1*open]",
  };
  for (size_t q = 0; q < std::size(filters); ++q)
    expected.push_back("filter " + std::to_string(q) + " " + filters[q]);
  // The first q= of a fragment edited in the address bar is the filter; then another one.
  expected.push_back("edited [ポーズ] entries  groups  counts  none 1");
  expected.push_back("edited [WAVE] entries 2 groups 1 counts 1 of 1 none 0");
  expected.push_back("done");
  EXPECT_EQ(lines, expected);
}

// What the failed toggle does: opened at #q=is:failed, the page shows only the failed cards, the
// header counts the failures, and the button takes the word out of the filter and puts it back.
// The page groups the cards by character: hana's part 0 and 2 (failed), then sora's 1 (failed).
constexpr char kFailedProbe[] = R"js(<script>
window.addEventListener('load', function () {
  const entries = [...document.querySelectorAll('.entry')];
  const box = document.getElementById('filter');
  const toggle = document.getElementById('failed');
  const view = () => 'entries ' + entries.map((e, i) => e.offsetParent !== null ? i : -1)
      .filter((i) => i >= 0).join(',') + ' count [' + document.getElementById('count').textContent +
      '] box [' + box.value + '] pressed ' + toggle.getAttribute('aria-pressed') + ' hash [' +
      location.hash + ']';
  const lines = [view()];
  toggle.click();
  lines.push(view());
  box.value = 'hana';
  box.dispatchEvent(new Event('input'));
  toggle.click();
  lines.push(view());
  lines.push('done');
  writeProbe(lines);
});
</script>
)js";

TEST(GalleryBrowserTest, TheFailedToggleShowsOnlyTheFailures) {
  const std::string chromium = find_chromium();
  if (chromium.empty()) {
    if (getenv("CI") != nullptr)
      FAIL() << "chromium is not installed, and CI is set: install Debian's chromium package";
    GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  }
  CodePageGuard scope(CodePage::utf8);
  TempFolder folder;
  std::vector<GalleryEntry> entries;
  for (const char* character : {"hana", "sora", "hana"}) {
    GalleryEntry entry;
    entry.character_id = character;
    entry.size_id = "L";
    entry.pose_id = "stand";
    entry.outfit_id = "u";
    entry.hairstyle_id = "h";
    entry.group_class = "g";
    entry.part_id = std::to_string(entries.size());
    entry.picture = std::string(character) + "+L+stand+u+h+g+" + entry.part_id + ".png";
    entry.thumbnail = thumbnail_name(entry.picture);
    entries.push_back(std::move(entry));
  }
  entries[1].failure = "Could not open p1+description.txt (No such file or directory)";
  entries[2].failure = "Could not open p2+description.txt (No such file or directory)";
  const std::string page = with_probe(gallery_page(entries), kFailedProbe);
  std::ofstream(folder.path() + "/page.html", std::ios::binary) << page;
  const std::vector<std::string> lines =
      probe_in_browser(chromium, folder.path(), folder.path() + "/page.html", "#q=is%3Afailed");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "entries 1,2 count [2 of 3, 2 failed] box [is:failed] pressed true hash "
                       "[#q=is%3Afailed]",
                       "entries 0,1,2 count [3 composites, 2 failed] box [] pressed false hash []",
                       "entries 1 count [1 of 3, 2 failed] box [hana is:failed] pressed true hash "
                       "[#q=hana%20is%3Afailed]",
                       "done"}));
}

TEST(GalleryBrowserTest, PageWorksInChromiumWithUtf8Names) {
  check_in_browser(CodePage::utf8);
}

TEST(GalleryBrowserTest, PageWorksInChromiumWithCp932Names) {
  check_in_browser(CodePage::cp932);
}

}  // namespace
