#include "xml/xml_document.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "common/code_page.h"
#include "common/code_page_guard.h"
#include "common/temp_folder.h"
#include "xml/xml_test_support.h"

// While this is not 0, every C++ allocation of at least this many bytes fails with
// std::bad_alloc, as under a memory limit. The test binary replaces the global allocation
// functions for it.
std::atomic<size_t> g_fail_allocations_from{0};

// The replacements allocate with malloc and release with free, which the compiler cannot tell.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  size_t limit = g_fail_allocations_from.load();
  if (limit != 0 && size >= limit)
    throw std::bad_alloc();
  if (void* block = std::malloc(size != 0 ? size : 1))
    return block;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, size_t) noexcept {
  std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
#pragma GCC diagnostic pop

namespace {

constexpr size_t kMaxDocumentBytes = 64u * 1024 * 1024;

const std::string kData = std::string(TEST_DATA_DIR) + "/xml/";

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

TEST(XmlDocumentTest, UnreadableFilesAreReportedWithTheSystemsReason) {
  TempDir dir;
  mkdir((dir.path() + "/folder.xml").c_str(), 0755);
  ASSERT_EQ(mkfifo((dir.path() + "/fifo.xml").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string errors;
  };
  const Case cases[] = {
      {dir.path() + "/missing.xml",
       "Cannot parse " + dir.path() + "/missing.xml: No such file or directory\n"},
      {dir.path() + "/folder.xml",
       "Cannot parse " + dir.path() + "/folder.xml: not a regular file\n"},
      // A FIFO without a writer would block a plain open or read.
      {dir.path() + "/fifo.xml", "Cannot parse " + dir.path() + "/fifo.xml: not a regular file\n"},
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

TEST(XmlDocumentTest, DocumentsOverTheSizeLimitAreRefusedBeforeParsing) {
  TempDir dir;
  // Files of zeros without blocks on disk: one byte over the limit, and exactly at it.
  std::string over = dir.write("over.xml", "");
  std::string at = dir.write("at.xml", "");
  ASSERT_EQ(truncate(over.c_str(), kMaxDocumentBytes + 1), 0);
  ASSERT_EQ(truncate(at.c_str(), kMaxDocumentBytes), 0);
  const std::string reason =
      "The document is larger than 67108864 bytes, more than this program reads.\n";

  ChildOutcome outcome = load_in_child(over, CodePage::cp932);
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.errors, "Cannot parse " + over + ": " + reason);

  // At the limit the parser reads it, and finds no document in it.
  outcome = load_in_child(at, CodePage::cp932);
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.errors.rfind("Cannot parse " + at + ": ", 0), 0u) << outcome.errors;
  EXPECT_EQ(outcome.errors.find(reason), std::string::npos) << outcome.errors;

  // Text handed over in memory has the same limit.
  XmlParseFailure failure;
  EXPECT_EQ(XmlDocument::parse("big.xml", std::string(kMaxDocumentBytes + 1, ' '), &failure),
            nullptr);
  EXPECT_EQ(failure.reason, reason);
  EXPECT_EQ(failure.line, 0);
}

// A message that libxml2 raises and that cannot be stored for want of memory is no exception in
// libxml2's frames: the parse runs to its end, and memory exhaustion then ends the load as it
// does everywhere, through the crash reporter when nothing catches it.
TEST(XmlDocumentTest, MemoryThatRunsOutInsideTheParserEndsAsBadAlloc) {
  TempDir dir;
  // The tag mismatch message names both tags: longer than any other allocation of the load.
  const std::string content =
      "<a>\n<" + std::string(10000, 'b') + "></" + std::string(10000, 'c') + ">\n</a>";
  const size_t message_bytes = 16000;
  XmlParseFailure failure;
  g_fail_allocations_from = message_bytes;
  try {
    XmlDocument::parse("mismatch.xml", content, &failure);
    ADD_FAILURE() << "no std::bad_alloc";
  } catch (const std::bad_alloc&) {
  }
  g_fail_allocations_from = 0;
  // The parser is in order afterwards.
  EXPECT_EQ(XmlDocument::parse("mismatch.xml", content, &failure), nullptr);
  EXPECT_EQ(failure.reason.rfind("Opening and ending tag mismatch", 0), 0u) << failure.reason;
  EXPECT_EQ(failure.line, 2);

  std::string path = dir.write("mismatch.xml", content);
  ChildOutcome outcome = run_in_child([&] {
    g_fail_allocations_from = message_bytes;
    XmlDocument document(path);
  });
  EXPECT_EQ(outcome.status, 254);
  EXPECT_EQ(outcome.errors.rfind("Unhandled exception 0xE06D7363 at 0x", 0), 0u) << outcome.errors;
  EXPECT_NE(outcome.errors.find("(C++ exception)\n"), std::string::npos) << outcome.errors;
}

TEST(XmlDocumentTest, InternalEntitiesAreSubstituted) {
  TempDir dir;
  const std::string kilobyte(1000, 'k');
  auto references = [](int times) {
    std::string result;
    for (int i = 0; i < times; ++i)
      result += "&kb;";
    return result;
  };
  std::string elements;
  for (int i = 0; i < 1000; ++i)
    elements += "<k>&kb;</k>";
  const std::string declarations =
      "<!DOCTYPE root [\n<!ENTITY who \"A\">\n<!ENTITY pair \"&who;&who;-&#x3042;\">\n"
      "<!ENTITY kb \"" +
      kilobyte + "\">\n]>\n";
  XmlDocument document(dir.write(
      "entities.xml", declarations + "<root id=\"&who;x\"><e id=\"&pair;\">&who;&pair;</e>" +
                          "<many id=\"" + references(1000) + "\">" + references(100) + "</many>" +
                          elements + "</root>"));
  CodePageGuard guard(CodePage::utf8);
  XmlNode root = document.document_element();
  EXPECT_EQ(attribute_text(root, "id"), "Ax");
  EXPECT_EQ(attribute_text(document.select_nodes("e").front(), "id"), "AA-\xE3\x81\x82");
  EXPECT_EQ(document.select_nodes("e[. = 'AAA-\xE3\x81\x82']").size(), 1u);
  EXPECT_EQ(document.select_nodes("e[@id = 'AA-\xE3\x81\x82']").size(), 1u);
  // Over a megabyte of text from references, some of it in one run of text, is well within
  // what a document may expand to.
  std::string megabyte;
  for (int i = 0; i < 1000; ++i)
    megabyte += kilobyte;
  EXPECT_EQ(attribute_text(document.select_nodes("many").front(), "id"), megabyte);
  EXPECT_EQ(document.select_nodes("many[string-length(.) = 100000]").size(), 1u);
  EXPECT_EQ(document.select_nodes("k[. = '" + kilobyte + "']").size(), 1000u);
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
    // An external entity stands for nothing; an entity declared only in the external DTD
    // stays a reference.
    EXPECT_EQ(document.select_nodes("self::*[. = '&fromdtd;']").size(), 1u);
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
