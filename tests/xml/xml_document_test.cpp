#include "xml/xml_document.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/code_page.h"
#include "common/code_page_guard.h"

namespace {

const std::string kData = std::string(TEST_DATA_DIR) + "/xml/";

// A fresh directory for one test, removed with its files afterwards.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/xml_test_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

  // Writes `bytes` to the file `name` inside the directory and returns its path.
  std::string write(const std::string& name, const std::string& bytes) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

 private:
  std::string path_;
};

struct ChildOutcome {
  int status;          // exit status, or -1 when the child did not exit normally
  std::string errors;  // everything the child wrote to standard error
};

// Runs `body` in a child process and collects its exit status and standard error. A body that
// returns exits with 0; an exception that leaves it is never caught.
ChildOutcome run_in_child(const std::function<void()>& body) {
  char pattern[] = "/tmp/xml_test_stderr_XXXXXX";
  int fd = mkstemp(pattern);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 2);
    [&]() noexcept { body(); }();
    exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream stream(pattern, std::ios::binary);
  std::string errors((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  close(fd);
  unlink(pattern);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, errors};
}

// The `id` attributes of the nodes, in list order.
std::vector<std::string> ids(const XmlNodeList& nodes) {
  std::vector<std::string> result;
  for (const XmlNode& node : nodes)
    result.push_back(attribute_text(node, "id"));
  return result;
}

uint32_t error_code(const std::function<void()>& body) {
  try {
    body();
  } catch (const XmlError& error) {
    return error.code();
  }
  return 0;
}

// The same definition document saved in three encodings loads to the same text, and the values
// come out in the narrow code page in force: CP932 bytes or UTF-8 bytes, "?" for a character
// that CP932 lacks.
TEST(XmlDocumentTest, EveryEncodingLoadsInBothCodePages) {
  struct Mode {
    CodePage page;
    const char* character_query;  // meta[@class='人物'] in the narrow code page
    const char* character_id;     // 花子
    const char* part_id;          // café
  };
  const Mode modes[] = {
      {CodePage::cp932, "meta[@class='\x90\x6C\x95\xA8']", "\x89\xD4\x8E\x71", "caf?"},
      {CodePage::utf8, "meta[@class='\xE4\xBA\xBA\xE7\x89\xA9']", "\xE8\x8A\xB1\xE5\xAD\x90",
       "caf\xC3\xA9"},
  };
  for (const char* file : {"define_utf8.xml", "define_utf16.xml", "define_sjis.xml"}) {
    for (const Mode& mode : modes) {
      CodePageGuard guard(mode.page);
      XmlDocument document(kData + file);
      XmlNodeList characters = document.select_nodes(mode.character_query);
      ASSERT_EQ(characters.size(), 1u) << file;
      EXPECT_EQ(attribute_text(characters.front(), "id"), mode.character_id) << file;
      XmlNodeList parts = select_nodes(characters.front(), "meta/meta/meta/meta/meta/meta");
      EXPECT_EQ(ids(parts), (std::vector<std::string>{"3", mode.part_id})) << file;
    }
  }
}

// A document declared Shift_JIS is read as Windows writes it (code page 932): 0x5C is a
// backslash and 0x7E a tilde, not a yen sign and an overline, and the extension character
// CIRCLED DIGIT ONE (0x87 0x40) is valid.
TEST(XmlDocumentTest, ShiftJisDocumentsAreReadAsCodePage932) {
  TempDir dir;
  for (const char* declared : {"Shift_JIS", "shift_jis", "SJIS", "Windows-31J"}) {
    XmlDocument document(dir.write("sjis.xml", std::string("<?xml version=\"1.0\" encoding=\"") +
                                                   declared +
                                                   "\"?>\n<root src=\"face\\a~\x87\x40.png\"/>"));
    XmlNode root = document.document_element();
    CodePageGuard cp932(CodePage::cp932);
    EXPECT_EQ(attribute_text(root, "src"), "face\\a~\x87\x40.png") << declared;
    CodePageGuard utf8(CodePage::utf8);
    EXPECT_EQ(attribute_text(root, "src"), "face\\a~\xE2\x91\xA0.png") << declared;
  }
}

TEST(XmlDocumentTest, SelectionIsRelativeToTheRootElementInDocumentOrder) {
  TempDir dir;
  XmlDocument document(dir.write("order.xml", R"(<layers id="root">
  <layerset id="first"><layer id="a"/><layer id="b"/><layer id="c"/></layerset>
  <group><layerset id="nested"/></group>
  <layerset id="second"/>
</layers>)"));
  CodePageGuard guard(CodePage::cp932);
  EXPECT_EQ(ids(document.select_nodes("layerset")), (std::vector<std::string>{"first", "second"}));
  // The root element's own name matches only children of that name.
  EXPECT_TRUE(document.select_nodes("layers").empty());
  EXPECT_EQ(ids(document.select_nodes("layerset/layer")),
            (std::vector<std::string>{"a", "b", "c"}));
  // A union or a reverse axis still comes back in document order.
  EXPECT_EQ(ids(document.select_nodes("layerset[@id='second'] | group/layerset | layerset[1]")),
            (std::vector<std::string>{"first", "nested", "second"}));
  XmlNode c = document.select_nodes("layerset/layer[@id='c']").front();
  EXPECT_EQ(ids(select_nodes(c, "preceding-sibling::layer")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(attribute_text(document.document_element(), "id"), "root");
  EXPECT_TRUE(document.select_nodes("nothing").empty());
}

TEST(XmlDocumentTest, AttributeText) {
  TempDir dir;
  XmlDocument document(dir.write("attributes.xml", R"(<root xmlns:x="urn:x">
  <e id="plain" empty="" ID="upper" x:id="prefixed" amp="a&amp;b&#x3042;" spaces=" a
b "/>
</root>)"));
  XmlNode e = document.select_nodes("e").front();
  struct Case {
    const char* name;
    const char* cp932;
    const char* utf8;
  };
  const Case cases[] = {
      {"id", "plain", "plain"},
      {"missing", "", ""},                        // Absent attribute.
      {"empty", "", ""},                          // Present with an empty value.
      {"ID", "upper", "upper"},                   // Names match with their case.
      {"Id", "", ""},                             //
      {"x:id", "prefixed", "prefixed"},           // The qualified name, prefix included.
      {"amp", "a&b\x82\xA0", "a&b\xE3\x81\x82"},  // References resolved, in the code page.
      {"spaces", " a b ", " a b "},               // The parser's normalisation of white space.
  };
  for (const Case& c : cases) {
    CodePageGuard cp932(CodePage::cp932);
    EXPECT_EQ(attribute_text(e, c.name), c.cp932) << c.name;
    CodePageGuard utf8(CodePage::utf8);
    EXPECT_EQ(attribute_text(e, c.name), c.utf8) << c.name;
  }
}

TEST(XmlDocumentTest, FailuresThrowXmlErrorWithTheirCode) {
  TempDir dir;
  XmlDocument document(dir.write("doc.xml", R"(<root><e id="1">text</e></root>)"));
  XmlNode text = document.select_nodes("e/text()").front();
  XmlNode attribute = document.select_nodes("e/@id").front();
  struct Case {
    const char* what;
    std::function<void()> body;
    uint32_t code;
  };
  const Case cases[] = {
      {"select from empty handle", [] { select_nodes(XmlNode(), "e"); }, kXmlErrorPointer},
      {"attribute of empty handle", [] { attribute_text(XmlNode(), "id"); }, kXmlErrorPointer},
      {"attribute of a text node", [&] { attribute_text(text, "id"); }, kXmlErrorPointer},
      {"attribute of an attribute", [&] { attribute_text(attribute, "id"); }, kXmlErrorPointer},
      {"malformed expression", [&] { document.select_nodes("e[@id="); }, kXmlErrorFail},
      {"unknown function", [&] { document.select_nodes("e[nothing()]"); }, kXmlErrorFail},
      {"number result", [&] { document.select_nodes("count(e)"); }, kXmlErrorFail},
      {"namespace nodes", [&] { document.select_nodes("namespace::*"); }, kXmlErrorFail},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_code(c.body), c.code) << c.what;
}

TEST(XmlDocumentTest, AnUncaughtXmlErrorEndsAsTheCrashReportersCppException) {
  TempDir dir;
  std::string path = dir.write("doc.xml", "<root/>");
  ChildOutcome outcome = run_in_child([&] {
    XmlDocument document(path);
    document.select_nodes("]");
  });
  EXPECT_EQ(outcome.status, 254);
  EXPECT_NE(outcome.errors.find("Unhandled exception 0xE06D7363 at 0x"), std::string::npos)
      << outcome.errors;
  EXPECT_NE(outcome.errors.find("(C++ exception)\n"), std::string::npos) << outcome.errors;
}

// The UTF-16LE bytes of `text`.
std::string utf16le(const std::u16string& text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// Loads `path` in a child process in the code page `page`.
ChildOutcome load_in_child(const std::string& path, CodePage page) {
  return run_in_child([&] {
    set_code_page(page);
    XmlDocument document(path);
  });
}

TEST(XmlDocumentTest, ParseFailuresPrintTheReportAndExitWithMinusOne) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string name;
    std::string bytes;  // written to the file `name`
    CodePage page;
    std::string reason_start;  // the start of libxml2's reason, after "Cannot parse <path>: "
    std::string line_report;   // "Line <line>.<column>:\n<source line>", or empty for none
  };
  // libxml2 places a tag mismatch just after the offending end tag and counts the column in
  // characters from 1: `<b id="花子"></c>` is 15 characters in every encoding, so column 16.
  const std::string sjis_declaration = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n";
  const Case cases[] = {
      {"mismatched end tag", "tag.xml", "<a>\r\n  <b id=\"x\"></c>\r\n</a>\r\n", CodePage::cp932,
       "Opening and ending tag mismatch", "Line 2.17:\n  <b id=\"x\"></c>"},
      {"Shift_JIS line, CP932 mode", "sjis.xml",
       sjis_declaration + "<a>\n<b id=\"\x89\xD4\x8E\x71\"></c>\n</a>\n", CodePage::cp932,
       "Opening and ending tag mismatch", "Line 3.16:\n<b id=\"\x89\xD4\x8E\x71\"></c>"},
      {"Shift_JIS line, UTF-8 mode", "sjis.xml",
       sjis_declaration + "<a>\n<b id=\"\x89\xD4\x8E\x71\"></c>\n</a>\n", CodePage::utf8,
       "Opening and ending tag mismatch", "Line 3.16:\n<b id=\"\xE8\x8A\xB1\xE5\xAD\x90\"></c>"},
      {"UTF-16 line", "utf16.xml", utf16le(u"\uFEFF<a>\n<b id=\"\u82B1\u5B50\"></c>"),
       CodePage::cp932, "Opening and ending tag mismatch",
       "Line 2.16:\n<b id=\"\x89\xD4\x8E\x71\"></c>"},
      // The encoding error has no position of its own; the parser's complaint that follows it
      // gives one, and the undecodable bytes show as replacement characters.
      {"bytes invalid in the declared encoding", "bad_bytes.xml",
       sjis_declaration + "<a>\n<b x=\"\xFF\xFE\"/></a>", CodePage::cp932,
       "input conversion failed", "Line 3.7:\n<b x=\"??\"/></a>"},
      {"empty file: the source line is empty", "empty.xml", "", CodePage::cp932,
       "Document is empty", ""},
      {"truncated document", "cut.xml", "<a><b>", CodePage::cp932, "", "Line 1.7:\n<a><b>"},
  };
  for (const Case& c : cases) {
    std::string path = dir.write(c.name, c.bytes);
    ChildOutcome outcome = load_in_child(path, c.page);
    EXPECT_EQ(outcome.status, 255) << c.what;
    std::string prefix = "Cannot parse " + path + ": " + c.reason_start;
    EXPECT_EQ(outcome.errors.rfind(prefix, 0), 0u) << c.what << ": " << outcome.errors;
    size_t line_break = outcome.errors.find('\n');
    ASSERT_NE(line_break, std::string::npos) << c.what;
    EXPECT_EQ(outcome.errors.substr(line_break + 1), c.line_report) << c.what;
  }
}

TEST(XmlDocumentTest, UnreadableFilesAreReportedWithTheSystemsReason) {
  TempDir dir;
  mkdir((dir.path() + "/folder.xml").c_str(), 0755);
  struct Case {
    std::string path;
    std::string errors;
  };
  const Case cases[] = {
      {dir.path() + "/missing.xml",
       "Cannot parse " + dir.path() + "/missing.xml: No such file or directory\n"},
      {dir.path() + "/folder.xml", "Cannot parse " + dir.path() + "/folder.xml: not a regular file\n"},
      // A backslash is a separator; the report names the path as it was given.
      {dir.path() + "\\missing.xml",
       "Cannot parse " + dir.path() + "\\missing.xml: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    ChildOutcome outcome = load_in_child(c.path, CodePage::cp932);
    EXPECT_EQ(outcome.status, 255) << c.path;
    EXPECT_EQ(outcome.errors, c.errors);
  }
  // The backslash form reaches the same file.
  dir.write("there.xml", "<root id=\"ok\"/>");
  XmlDocument document(dir.path() + "\\there.xml");
  EXPECT_EQ(attribute_text(document.document_element(), "id"), "ok");
}

TEST(XmlDocumentTest, EntityBombsNeverExpand) {
  TempDir dir;
  // Nested entities: each level ten times the one below, 3 * 10^9 bytes in all.
  std::string nested = "<!DOCTYPE root [\n<!ENTITY l0 \"lol\">\n";
  for (int level = 1; level <= 9; ++level) {
    nested += "<!ENTITY l" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i)
      nested += "&l" + std::to_string(level - 1) + ";";
    nested += "\">\n";
  }
  nested += "]>\n";
  // One 5000-byte entity referenced 40000 times: 200 MB if it were expanded.
  std::string flat = "<!DOCTYPE root [<!ENTITY big \"" + std::string(5000, 'x') + "\">]>\n";
  std::string many_refs;
  for (int i = 0; i < 40000; ++i)
    many_refs += "&big;";

  // The nested bomb is refused by the parser as an entity loop.
  for (const char* body : {"<root><e id=\"&l9;\"/></root>", "<root>&l9;</root>"}) {
    std::string path = dir.write("nested.xml", nested + body);
    ChildOutcome outcome = load_in_child(path, CodePage::cp932);
    EXPECT_EQ(outcome.status, 255) << body;
    EXPECT_EQ(outcome.errors.rfind("Cannot parse " + path + ": ", 0), 0u) << outcome.errors;
  }

  // Repeated references load, and stay references in values and in XPath string values.
  XmlDocument document(dir.write(
      "flat.xml", flat + "<root><e id=\"" + many_refs + "\"/><f>" + many_refs + "</f></root>"));
  EXPECT_EQ(attribute_text(document.select_nodes("e").front(), "id"), many_refs);
  EXPECT_EQ(document.select_nodes("e[string-length(@id) = 200000]").size(), 1u);
  EXPECT_EQ(document.select_nodes("f[string-length(.) = 200000]").size(), 1u);
  EXPECT_TRUE(document.select_nodes("*[contains(., 'xxx')]").empty());
}

TEST(XmlDocumentTest, ExternalEntitiesAndDtdsAreNeverRead) {
  TempDir dir;
  std::string secret = dir.write("secret.txt", "SECRET");
  std::string dtd = dir.write("external.dtd", "<!ENTITY fromdtd \"SECRET\">");
  int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);
  ASSERT_GE(inotify_add_watch(watch, dtd.c_str(), IN_OPEN | IN_ACCESS), 0);

  std::string path =
      dir.write("external.xml", "<!DOCTYPE root SYSTEM \"" + dtd + "\" [\n<!ENTITY file SYSTEM \"" +
                                    secret + "\">\n<!ENTITY url SYSTEM \"file://" + secret +
                                    "\">\n<!ENTITY % parameter SYSTEM \"" + secret +
                                    "\">\n%parameter;\n]>\n<root>&file;&url;&fromdtd;</root>");
  {
    XmlDocument document(path);
    EXPECT_TRUE(document.select_nodes("self::*[contains(., 'SECRET')]").empty());
    EXPECT_EQ(document.select_nodes("self::*[. = '&file;&url;&fromdtd;']").size(), 1u);
  }
  // In an attribute value an external entity is a well-formedness error.
  std::string in_attribute =
      dir.write("attribute.xml", "<!DOCTYPE root [<!ENTITY file SYSTEM \"" + secret +
                                     "\">]>\n<root id=\"&file;\"/>");
  ChildOutcome outcome = load_in_child(in_attribute, CodePage::cp932);
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.errors.find("SECRET"), std::string::npos) << outcome.errors;

  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 1) << "an external file was opened";
  close(watch);
}

}  // namespace
