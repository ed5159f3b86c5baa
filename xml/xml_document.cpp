#include "xml/xml_document.h"

#include <fcntl.h>
#include <iconv.h>
#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "common/code_page.h"
#include "common/file_io.h"
#include "common/paths.h"
#include "common/report.h"
#include "common/text.h"

namespace {

// The whole document is read into memory before parsing, and its tree takes about thirty times
// as much again.
constexpr size_t kMaxDocumentBytes = 64u * 1024 * 1024;
constexpr size_t kReadChunkBytes = 64 * 1024;

// The text that all entity references of one document stand for together may be as long as
// the document itself, and at least this long. libxml2 2.9.14 bounds the copies of an entity in
// element content only by the entity's unexpanded length, and its expansion in attribute values
// not at all, so a long entity referenced many times would otherwise grow without bound.
constexpr uint64_t kMinEntityTextBudget = 4u * 1024 * 1024;
// libxml2 joins the copy of an entity's text to the text before it by copying that text again,
// so references in one run of text cost time that grows with the square of their number. The
// text copied that way may be this many times the budget above.
constexpr uint64_t kJoinedTextFactor = 4;
// libxml2 refuses entities nested deeper than 40; the size count stops there too.
constexpr int kMaxEntityDepth = 40;

// A parse report shows at most this many bytes of the offending source line.
constexpr size_t kMaxSourceLineBytes = 256;

// Characters that the narrow code page cannot hold come back as this byte.
constexpr char kReplacement = '?';

// No network, no external DTD, no DTD default attributes; the internal subset's entities are
// substituted, external ones go to the loader below, which refuses them.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOENT;

// At most this many messages are kept per operation; libxml2 stops at the first fatal one, but
// an entity loop repeats its message once per nesting level.
constexpr size_t kMaxCollectedErrors = 64;

const char* as_chars(const xmlChar* text) {
  return reinterpret_cast<const char*>(text);
}
const xmlChar* as_xml_chars(const char* text) {
  return reinterpret_cast<const xmlChar*>(text);
}

// One message that libxml2 raised.
struct RaisedError {
  std::string message;  // UTF-8, as libxml2 words it
  bool fatal = false;
  int line = 0;  // 0: not a position in the document itself
  int column = 0;
};

// The messages of level error or fatal that libxml2 raises while one parse or one XPath
// evaluation runs, in the order raised.
struct ErrorCollector {
  std::vector<RaisedError> errors;

  ErrorCollector() { errors.reserve(kMaxCollectedErrors); }

  void add(const xmlError& error) {
    if (error.level < XML_ERR_ERROR || errors.size() >= kMaxCollectedErrors)
      return;
    RaisedError raised;
    raised.message = error.message != nullptr ? error.message : "";
    raised.fatal = error.level == XML_ERR_FATAL;
    // Errors of an entity's text parsed on its own, and encoding errors, carry no file name:
    // their line numbers are no position in the document.
    if (error.file != nullptr && error.line > 0) {
      raised.line = error.line;
      raised.column = error.int2;
    }
    errors.push_back(raised);
  }

  // The first fatal message (or the first message). When it has no position in the document,
  // it takes that of the first later message that has one: an encoding error, for instance, is
  // followed by the parser's complaint at the place where the text broke off.
  RaisedError reported() const {
    size_t chosen = 0;
    while (chosen < errors.size() && !errors[chosen].fatal)
      ++chosen;
    if (chosen == errors.size())
      chosen = 0;
    if (errors.empty())
      return {};
    RaisedError result = errors[chosen];
    for (size_t i = chosen + 1; result.line == 0 && i < errors.size(); ++i) {
      result.line = errors[i].line;
      result.column = errors[i].column;
    }
    return result;
  }
};

// Counts the text that the entity references of one document stand for, expanded in full, and
// the text that the parser copies to join them to the text before them, and stops the parse once
// either passes its budget.
struct EntityBudget {
  xmlParserCtxt* document_context = nullptr;  // The document's own parser, not an entity's.
  uint64_t expanded_budget = 0;
  uint64_t joined_budget = 0;
  uint64_t expanded = 0;
  uint64_t joined = 0;
  bool exceeded = false;
  int line = 0;  // Where a budget ran out.
  int column = 0;
  // The expanded size of each entity met so far; kInProgress while it is being counted.
  std::unordered_map<const xmlEntity*, uint64_t> sizes;
  static constexpr uint64_t kInProgress = ~uint64_t{0};
};

// What libxml2's callbacks learn while one parse or one XPath evaluation runs. libxml2 calls
// them through process-wide handlers, and no C++ exception may pass through its frames: a
// callback that runs out of memory notes it here, and the caller throws once libxml2 returns.
// Parsing and selection run on the main thread only.
struct LibraryCall {
  ErrorCollector collector;
  EntityBudget* entities = nullptr;
  bool out_of_memory = false;  // A callback could not allocate.
};

LibraryCall* g_active_call = nullptr;

// Set by the allocation functions given to libxml2 when one of its allocations fails.
std::atomic<bool> g_library_allocation_failed{false};

class ActiveCall {
 public:
  explicit ActiveCall(LibraryCall* call) : previous_(g_active_call) {
    g_active_call = call;
    g_library_allocation_failed.store(false, std::memory_order_relaxed);
  }
  ~ActiveCall() { g_active_call = previous_; }
  ActiveCall(const ActiveCall&) = delete;
  ActiveCall& operator=(const ActiveCall&) = delete;

 private:
  LibraryCall* previous_;
};

// After libxml2 has returned: memory that ran out on either side ends the operation as
// memory exhaustion does everywhere else.
void throw_if_out_of_memory(const LibraryCall& call) {
  if (call.out_of_memory || g_library_allocation_failed.load(std::memory_order_relaxed))
    throw std::bad_alloc();
}

void* library_malloc(size_t size) {
  void* block = malloc(size);
  if (block == nullptr && size != 0)
    g_library_allocation_failed.store(true, std::memory_order_relaxed);
  return block;
}

void* library_realloc(void* block, size_t size) {
  void* moved = realloc(block, size);
  if (moved == nullptr && size != 0)
    g_library_allocation_failed.store(true, std::memory_order_relaxed);
  return moved;
}

char* library_strdup(const char* text) {
  char* copy = strdup(text);
  if (copy == nullptr)
    g_library_allocation_failed.store(true, std::memory_order_relaxed);
  return copy;
}

void collect_error(void*, xmlErrorPtr error) {
  if (g_active_call == nullptr || error == nullptr)
    return;
  try {
    g_active_call->collector.add(*error);
  } catch (...) {  // Only storing the message can fail, for want of memory.
    g_active_call->out_of_memory = true;
  }
}

// Ends the parse at once; the document counts as not well-formed.
void halt_parser(xmlParserCtxt* context) {
  context->wellFormed = 0;
  xmlStopParser(context);
}

// The length of the text that `entity` stands for with every reference in it expanded, at most
// the budget plus one. A character reference counts as long as it is written, an unknown or
// external entity as its reference; an entity that refers to itself counts nothing more (the
// parser refuses it).
uint64_t expanded_size(EntityBudget& budget, xmlDoc* document, xmlEntity* entity, int depth) {
  if (entity->etype == XML_INTERNAL_PREDEFINED_ENTITY)
    return 1;
  if (entity->etype != XML_INTERNAL_GENERAL_ENTITY || entity->content == nullptr)
    return 0;
  auto known = budget.sizes.find(entity);
  if (known != budget.sizes.end())
    return known->second == EntityBudget::kInProgress ? 0 : known->second;
  if (depth > kMaxEntityDepth)
    return 0;
  budget.sizes[entity] = EntityBudget::kInProgress;
  const char* text = as_chars(entity->content);
  const size_t length = static_cast<size_t>(std::max(entity->length, 0));
  uint64_t size = 0;
  for (size_t i = 0; i < length && size <= budget.expanded_budget;) {
    size_t end = i + 1;
    if (text[i] == '&')
      end = std::min(length, i + 1 + strcspn(text + i + 1, " \t\r\n&<>;'\"#"));
    if (text[i] != '&' || end == i + 1 || end >= length || text[end] != ';') {
      ++size;
      ++i;
      continue;
    }
    std::string name(text + i + 1, end - i - 1);
    xmlEntity* nested = xmlGetDocEntity(document, as_xml_chars(name.c_str()));
    size += nested != nullptr ? expanded_size(budget, document, nested, depth + 1) : end + 1 - i;
    i = end + 1;
  }
  size = std::min(size, budget.expanded_budget + 1);
  budget.sizes[entity] = size;
  return size;
}

// The length of the text that the parser copies again when it joins the replacement of a
// reference met now to the text before it: the text node that its current element ends with.
uint64_t text_to_join(const xmlParserCtxt& parser) {
  if (parser.instate == XML_PARSER_ATTRIBUTE_VALUE || parser.node == nullptr)
    return 0;
  const xmlNode* last = parser.node->last;
  if (last == nullptr || last->type != XML_TEXT_NODE || last->content == nullptr)
    return 0;
  return strlen(as_chars(last->content));
}

// The parser's entity lookup, with each reference charged to the budget: a reference in the
// document itself (not one inside an entity's text, which the entity's expanded size holds) with
// the text it stands for, and every reference in element content with the text it is joined to.
xmlEntity* get_entity(void* context, const xmlChar* name) {
  xmlEntity* entity = xmlSAX2GetEntity(context, name);
  if (g_active_call == nullptr || g_active_call->entities == nullptr)
    return entity;
  EntityBudget& budget = *g_active_call->entities;
  if (budget.exceeded)
    return nullptr;
  if (entity == nullptr)
    return entity;
  // The parser's own lookups pass it as their context, for the document and for the text of
  // an entity parsed on its own alike.
  xmlParserCtxt* parser = static_cast<xmlParserCtxt*>(context);
  xmlParserCtxt* document = budget.document_context;
  try {
    if (parser == document && document->depth == 0)
      budget.expanded += expanded_size(budget, document->myDoc, entity, 0);
    budget.joined += text_to_join(*parser);
  } catch (...) {  // Only the table of sizes can fail, for want of memory.
    g_active_call->out_of_memory = true;
    budget.exceeded = true;
  }
  if (!budget.exceeded && budget.expanded <= budget.expanded_budget &&
      budget.joined <= budget.joined_budget)
    return entity;
  budget.exceeded = true;
  if (document->input != nullptr) {
    budget.line = document->input->line;
    budget.column = document->input->col;
  }
  if (parser != document)
    halt_parser(parser);
  halt_parser(document);
  return nullptr;
}

void discard_generic_error(void*, const char*, ...) {}

// Nothing outside the document itself is ever read: no external DTD, entity or XInclude.
xmlParserInputPtr refuse_external_entity(const char*, const char*, xmlParserCtxtPtr) {
  return nullptr;
}

// Names under which documents declare the Japanese Shift_JIS encoding. Documents written on
// Windows mean its code page 932 by all of them: the byte 0x5C is a backslash (a path
// separator in layer source names) and 0x7E a tilde, and the NEC and IBM extension
// characters are valid. The iconv table of plain Shift_JIS would read 0x5C as a yen sign and
// reject the extensions, so these names are read through the CP932 table instead.
constexpr const char* kShiftJisNames[] = {"Shift_JIS",  "Shift-JIS", "SJIS",        "MS_Kanji",
                                          "csShiftJIS", "x-sjis",    "Windows-31J", "x-ms-cp932"};

void initialise_library() {
  static const bool initialised = [] {
    xmlMemSetup(free, library_malloc, library_realloc, library_strdup);
    xmlInitParser();
    for (const char* name : kShiftJisNames)
      xmlAddEncodingAlias("CP932", name);
    xmlSetGenericErrorFunc(nullptr, discard_generic_error);
    xmlSetStructuredErrorFunc(nullptr, collect_error);
    xmlSetExternalEntityLoader(refuse_external_entity);
    return true;
  }();
  (void)initialised;
}

struct ParserContextDeleter {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};
struct XPathContextDeleter {
  void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
};
struct XPathExpressionDeleter {
  void operator()(xmlXPathCompExpr* expression) const { xmlXPathFreeCompExpr(expression); }
};
struct XPathObjectDeleter {
  void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};

std::string too_large_reason() {
  return "The document is larger than " + std::to_string(kMaxDocumentBytes) +
         " bytes, more than this program reads.\n";
}

// Reads the whole file, which must be a regular file. On failure returns false with the reason
// (ending in a line feed).
bool read_document(const std::string& path, std::string* content, std::string* reason) {
  UniqueFd fd(open_path(path, O_RDONLY));
  if (!fd.valid()) {
    *reason = std::string(error_text(errno)) + "\n";
    return false;
  }
  struct stat info;
  if (fstat(fd.get(), &info) == 0 && static_cast<uint64_t>(info.st_size) > kMaxDocumentBytes) {
    *reason = too_large_reason();
    return false;
  }
  content->clear();
  char chunk[kReadChunkBytes];
  for (;;) {
    ssize_t got = read_fully(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      *reason = std::string(error_text(errno)) + "\n";
      return false;
    }
    if (got == 0)
      break;
    if (content->size() + static_cast<size_t>(got) > kMaxDocumentBytes) {  // It grew.
      *reason = too_large_reason();
      return false;
    }
    content->append(chunk, static_cast<size_t>(got));
  }
  return true;
}

// The name of the encoding in which the parser read the document, or empty for UTF-8.
std::string document_encoding(const xmlParserCtxt& context) {
  if (context.inputNr < 1 || context.inputTab == nullptr || context.inputTab[0] == nullptr)
    return "";
  const xmlParserInputBuffer* buffer = context.inputTab[0]->buf;
  if (buffer == nullptr || buffer->encoder == nullptr || buffer->encoder->name == nullptr)
    return "";
  return buffer->encoder->name;
}

size_t code_unit_size(const std::string& encoding) {
  if (strncasecmp(encoding.c_str(), "UTF-16", 6) == 0)
    return 2;
  if (strncasecmp(encoding.c_str(), "UCS-2", 5) == 0)
    return 2;
  if (strncasecmp(encoding.c_str(), "UTF-32", 6) == 0)
    return 4;
  if (strncasecmp(encoding.c_str(), "UCS-4", 5) == 0)
    return 4;
  return 1;
}

// Closes an iconv descriptor (not the failure value) when its owner goes.
struct IconvCloser {
  void operator()(iconv_t converter) const {
    if (converter != reinterpret_cast<iconv_t>(-1))
      iconv_close(converter);
  }
};

// The document's bytes in UTF-8. A code unit that does not convert becomes the byte 0xFF,
// which is no UTF-8 and so turns into the replacement character in the narrow code page.
std::string decode_to_utf8(const std::string& raw, const std::string& encoding) {
  if (encoding.empty() || strcasecmp(encoding.c_str(), "UTF-8") == 0)
    return raw;
  const std::unique_ptr<void, IconvCloser> opened(iconv_open("UTF-8", encoding.c_str()));
  const iconv_t converter = opened.get();
  if (converter == reinterpret_cast<iconv_t>(-1))
    return raw;
  size_t unit = code_unit_size(encoding);
  std::string out;
  char* in = const_cast<char*>(raw.data());
  size_t in_left = raw.size();
  char buffer[4096];
  while (in_left > 0) {
    char* out_cursor = buffer;
    size_t out_left = sizeof buffer;
    size_t result = iconv(converter, &in, &in_left, &out_cursor, &out_left);
    out.append(buffer, static_cast<size_t>(out_cursor - buffer));
    if (result != static_cast<size_t>(-1) || errno == E2BIG)
      continue;
    if (errno != EILSEQ)
      break;  // An incomplete character at the end.
    size_t skip = unit < in_left ? unit : in_left;
    out.push_back('\xFF');
    in += skip;
    in_left -= skip;
  }
  return out;
}

// Line `line` (counted from 1, ended by LF, CR LF or CR as the parser counts them) of the
// document, in UTF-8, without its line break.
std::string source_line(const std::string& raw, const std::string& encoding, int line) {
  std::string text = decode_to_utf8(raw, encoding);
  size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;  // Byte order mark.
  for (int current = 1; start < text.size(); ++current) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos)
      end = text.size();
    if (current == line)
      return text.substr(start, end - start);
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
      ++end;
    start = end + 1;
  }
  return "";
}

// The narrow text cut after kMaxSourceLineBytes bytes, at the start of a character, with "..."
// appended; shorter text as it is.
std::string cut_source_line(const std::string& text) {
  if (text.size() <= kMaxSourceLineBytes)
    return text;
  return text.substr(0, character_boundary_before(text, kMaxSourceLineBytes)) + "...";
}

// The start of the UTF-8 text that holds at least its first kMaxSourceLineBytes + 1 characters
// (each of which is at least one byte in the narrow code page), cut at the start of a character.
std::string source_line_start(const std::string& text) {
  size_t keep = 4 * (kMaxSourceLineBytes + 2);
  if (text.size() <= keep)
    return text;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
    --keep;
  return text.substr(0, keep);
}

[[noreturn]] void report_parse_failure(const std::string& path, const std::string& reason_utf8,
                                       int line, int column, const std::string& line_utf8) {
  std::string report_text =
      "Cannot parse " + path + ": " + utf8_to_narrow(reason_utf8, kReplacement);
  if (line > 0 && !line_utf8.empty()) {
    std::string text = cut_source_line(utf8_to_narrow(source_line_start(line_utf8), kReplacement));
    report_text += format_string("Line %d.%d:\n", line, column) + text;
  }
  Report report;
  report.fail(Stream::err, std::move(report_text));
  end_with_report(report);
}

// The text of the nodes from `first` through `last` (or to the end of the sibling list when
// `last` is null): text as it stands, an entity reference as "&name;".
std::string literal_text(const xmlNode* first, const xmlNode* last = nullptr) {
  std::string text;
  for (const xmlNode* node = first; node != nullptr; node = node->next) {
    if (node->type == XML_ENTITY_REF_NODE) {
      text += '&';
      text += as_chars(node->name);
      text += ';';
    } else if (node->content != nullptr) {
      text += as_chars(node->content);
    }
    if (node == last)
      break;
  }
  return text;
}

bool holds_reference(const xmlNode* children) {
  for (const xmlNode* child = children; child != nullptr; child = child->next)
    if (child->type == XML_ENTITY_REF_NODE)
      return true;
  return false;
}

xmlNode* new_text(xmlDoc* document, const std::string& text) {
  xmlNode* node = xmlNewDocText(document, as_xml_chars(text.c_str()));
  if (node == nullptr)
    throw XmlError(kXmlErrorOutOfMemory, "cannot allocate an XML text node");
  return node;
}

// Turns every entity reference left in the tree, in element content and in attribute values,
// into plain text "&name;". The parser substitutes every entity it knows, so these are
// references to entities declared nowhere that it reads (in an external DTD, say); reading a
// value or evaluating XPath then gives the reference as it is written.
void neutralise_entity_references(xmlDoc* document) {
  xmlNode* node = document->children;
  while (node != nullptr) {
    if (node->type == XML_ENTITY_REF_NODE) {
      xmlNode* text = new_text(document, literal_text(node, node));
      xmlReplaceNode(node, text);
      xmlFreeNode(node);
      node = text;
    }
    if (node->type == XML_ELEMENT_NODE) {
      for (xmlAttr* attribute = node->properties; attribute != nullptr;
           attribute = attribute->next) {
        if (!holds_reference(attribute->children))
          continue;
        xmlNode* text = new_text(document, literal_text(attribute->children));
        xmlFreeNodeList(attribute->children);
        attribute->children = text;
        attribute->last = text;
        text->parent = reinterpret_cast<xmlNode*>(attribute);
      }
      if (node->children != nullptr) {
        node = node->children;
        continue;
      }
    }
    while (node != nullptr && node->next == nullptr) {
      node = node->parent;
      if (node == reinterpret_cast<xmlNode*>(document))
        node = nullptr;
    }
    if (node != nullptr)
      node = node->next;
  }
}

std::string qualified_name(const xmlAttr& attribute) {
  std::string name;
  if (attribute.ns != nullptr && attribute.ns->prefix != nullptr) {
    name = as_chars(attribute.ns->prefix);
    name += ':';
  }
  name += as_chars(attribute.name);
  return name;
}

}  // namespace

XmlError::XmlError(uint32_t code, const std::string& what)
    : std::runtime_error(what), code_(code) {}

XmlDocument::XmlDocument(const std::string& path) {
  std::string content;
  std::string reason;
  if (!read_document(path, &content, &reason))
    report_parse_failure(path, reason, 0, 0, "");
  XmlParseFailure failure;
  if (!parse_content(path, content, &failure)) {
    content.clear();
    content.shrink_to_fit();
    report_parse_failure(path, failure.reason, failure.line, failure.column, failure.source_line);
  }
}

std::unique_ptr<XmlDocument> XmlDocument::parse(const std::string& name, const std::string& content,
                                                XmlParseFailure* failure) {
  std::unique_ptr<XmlDocument> document(new XmlDocument);
  if (!document->parse_content(name, content, failure))
    return nullptr;
  return document;
}

bool XmlDocument::parse_content(const std::string& name, const std::string& content,
                                XmlParseFailure* failure) {
  initialise_library();
  if (content.size() > kMaxDocumentBytes) {
    *failure = {too_large_reason(), 0, 0, ""};
    return false;
  }
  LibraryCall call;
  EntityBudget entities;
  entities.expanded_budget = std::max<uint64_t>(kMinEntityTextBudget, content.size());
  entities.joined_budget = kJoinedTextFactor * entities.expanded_budget;
  call.entities = &entities;
  std::string encoding;
  {
    std::string url = kernel_path(name);  // Names the document in libxml2's messages.
    ActiveCall active(&call);
    std::unique_ptr<xmlParserCtxt, ParserContextDeleter> context(xmlNewParserCtxt());
    if (context == nullptr || context->sax == nullptr)
      throw XmlError(kXmlErrorOutOfMemory, "cannot create an XML parser");
    context->sax->serror = collect_error;
    context->sax->getEntity = get_entity;
    entities.document_context = context.get();
    document_ = xmlCtxtReadMemory(context.get(), content.data(), static_cast<int>(content.size()),
                                  url.c_str(), nullptr, kParseOptions);
    if (document_ != nullptr && (!context->wellFormed || entities.exceeded || call.out_of_memory ||
                                 g_library_allocation_failed.load(std::memory_order_relaxed))) {
      xmlFreeDoc(document_);
      document_ = nullptr;
    }
    throw_if_out_of_memory(call);
    if (document_ != nullptr) {
      neutralise_entity_references(document_);
      return true;
    }
    encoding = document_encoding(*context);
  }
  if (entities.exceeded) {
    failure->reason =
        entities.expanded > entities.expanded_budget
            ? "The document's entity references stand for more than " +
                  std::to_string(entities.expanded_budget) +
                  " bytes of text, more than this program expands.\n"
            : "Joining the text of the document's entity references copies more than " +
                  std::to_string(entities.joined_budget) + " bytes, more than this program does.\n";
    failure->line = entities.line;
    failure->column = entities.column;
    failure->source_line = entities.line > 0 ? source_line(content, encoding, entities.line) : "";
    return false;
  }
  RaisedError error = call.collector.reported();
  failure->reason = error.message.empty() ? "The document is not well-formed.\n" : error.message;
  failure->line = error.line;
  failure->column = error.column;
  failure->source_line = error.line > 0 ? source_line(content, encoding, error.line) : "";
  return false;
}

XmlDocument::~XmlDocument() {
  xmlFreeDoc(document_);
}

XmlNode XmlDocument::document_element() const {
  xmlNode* root = xmlDocGetRootElement(document_);
  if (root == nullptr)
    throw XmlError(kXmlErrorPointer, "the document has no root element");
  return XmlNode(root);
}

XmlNodeList XmlDocument::select_nodes(const std::string& xpath) const {
  return ::select_nodes(document_element(), xpath);
}

XmlNodeList select_nodes(const XmlNode& node, const std::string& xpath) {
  if (node.node_ == nullptr)
    throw XmlError(kXmlErrorPointer, "selection from an empty node handle");
  std::string expression = narrow_to_utf8(xpath, kReplacement);
  LibraryCall call;
  ActiveCall active(&call);
  std::unique_ptr<xmlXPathContext, XPathContextDeleter> context(
      xmlXPathNewContext(node.node_->doc));
  if (context == nullptr)
    throw XmlError(kXmlErrorOutOfMemory, "cannot create an XPath context");
  context->node = node.node_;
  context->error = collect_error;
  std::unique_ptr<xmlXPathCompExpr, XPathExpressionDeleter> compiled(
      xmlXPathCtxtCompile(context.get(), as_xml_chars(expression.c_str())));
  std::unique_ptr<xmlXPathObject, XPathObjectDeleter> result;
  if (compiled != nullptr)
    result.reset(xmlXPathCompiledEval(compiled.get(), context.get()));
  throw_if_out_of_memory(call);
  if (result == nullptr) {
    throw XmlError(kXmlErrorFail,
                   "XPath expression rejected: " + xpath + ": " +
                       utf8_to_narrow(call.collector.reported().message, kReplacement));
  }
  if (result->type != XPATH_NODESET)
    throw XmlError(kXmlErrorFail, "XPath expression selects no nodes: " + xpath);

  XmlNodeList nodes;
  xmlNodeSet* set = result->nodesetval;
  if (set == nullptr)
    return nodes;
  xmlXPathNodeSetSort(set);
  for (int i = 0; i < set->nodeNr; ++i) {
    // Namespace nodes are copies that live only as long as the XPath result.
    if (set->nodeTab[i]->type == XML_NAMESPACE_DECL)
      throw XmlError(kXmlErrorFail, "XPath expression selects namespace nodes: " + xpath);
    nodes.push_back(XmlNode(set->nodeTab[i]));
  }
  return nodes;
}

std::string attribute_text(const XmlNode& node, const std::string& name) {
  if (node.node_ == nullptr)
    throw XmlError(kXmlErrorPointer, "attribute read on an empty node");
  if (node.node_->type != XML_ELEMENT_NODE)
    throw XmlError(kXmlErrorPointer, "attribute read on a node that is not an element");
  std::string wanted = narrow_to_utf8(name, kReplacement);
  for (const xmlAttr* attribute = node.node_->properties; attribute != nullptr;
       attribute = attribute->next) {
    if (qualified_name(*attribute) != wanted)
      continue;
    return utf8_to_narrow(literal_text(attribute->children), kReplacement);
  }
  return "";
}
