#include "xml/xml_document.h"

#include <fcntl.h>
#include <iconv.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/code_page.h"
#include "common/file_io.h"
#include "common/paths.h"

namespace {

// The whole document is read into memory before parsing; the parser takes an int size.
constexpr size_t kMaxDocumentBytes = 256u * 1024 * 1024;
constexpr size_t kReadChunkBytes = 64 * 1024;

// Characters that the narrow code page cannot hold come back as this byte.
constexpr char kReplacement = '?';

// No network, no external DTD, no entity substitution, no DTD default attributes.
constexpr int kParseOptions = XML_PARSE_NONET;

// At most this many messages are kept per operation; libxml2 stops at the first fatal one, but
// an entity loop repeats its message once per nesting level.
constexpr size_t kMaxCollectedErrors = 64;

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

// libxml2 raises messages through process-wide handlers; while an operation runs they go to
// its collector, otherwise nowhere. The programs are single-threaded.
ErrorCollector* g_active_collector = nullptr;

class ActiveCollector {
 public:
  explicit ActiveCollector(ErrorCollector* collector) : previous_(g_active_collector) {
    g_active_collector = collector;
  }
  ~ActiveCollector() { g_active_collector = previous_; }
  ActiveCollector(const ActiveCollector&) = delete;
  ActiveCollector& operator=(const ActiveCollector&) = delete;

 private:
  ErrorCollector* previous_;
};

void collect_error(void*, xmlErrorPtr error) {
  if (g_active_collector == nullptr || error == nullptr)
    return;
  g_active_collector->add(*error);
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

const char* as_chars(const xmlChar* text) {
  return reinterpret_cast<const char*>(text);
}
const xmlChar* as_xml_chars(const char* text) {
  return reinterpret_cast<const xmlChar*>(text);
}

// Reads the whole file. On failure returns false with the reason (ending in a line feed).
bool read_document(const std::string& path, std::string* content, std::string* reason) {
  int fd = open_path(path, O_RDONLY);
  if (fd < 0) {
    *reason = std::string(error_text(errno)) + "\n";
    return false;
  }
  content->clear();
  char chunk[kReadChunkBytes];
  for (;;) {
    ssize_t got = read_fully(fd, chunk, sizeof chunk);
    if (got < 0) {
      *reason = std::string(error_text(errno)) + "\n";
      close(fd);
      return false;
    }
    if (got == 0)
      break;
    if (content->size() + static_cast<size_t>(got) > kMaxDocumentBytes) {
      *reason = "The document is larger than " + std::to_string(kMaxDocumentBytes) +
                " bytes, more than this program reads.\n";
      close(fd);
      return false;
    }
    content->append(chunk, static_cast<size_t>(got));
  }
  close(fd);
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

// The document's bytes in UTF-8. A code unit that does not convert becomes the byte 0xFF,
// which is no UTF-8 and so turns into the replacement character in the narrow code page.
std::string decode_to_utf8(const std::string& raw, const std::string& encoding) {
  if (encoding.empty() || strcasecmp(encoding.c_str(), "UTF-8") == 0)
    return raw;
  iconv_t converter = iconv_open("UTF-8", encoding.c_str());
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
  iconv_close(converter);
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

[[noreturn]] void report_parse_failure(const std::string& path, const std::string& reason_utf8,
                                       int line, int column, const std::string& line_utf8) {
  std::string reason = utf8_to_narrow(reason_utf8, kReplacement);
  fprintf(stderr, "Cannot parse %s: %s", path.c_str(), reason.c_str());
  if (line > 0 && !line_utf8.empty()) {
    std::string text = utf8_to_narrow(line_utf8, kReplacement);
    fprintf(stderr, "Line %d.%d:\n%s", line, column, text.c_str());
  }
  exit(-1);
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

// Turns every entity reference of the tree, in element content and in attribute values, into
// plain text "&name;". Reading a value or evaluating XPath then never expands an entity, so a
// document with nested or repeated entity references cannot blow up in size.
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
    *failure = {"The document is larger than " + std::to_string(kMaxDocumentBytes) +
                    " bytes, more than this program reads.\n",
                0, 0, ""};
    return false;
  }
  ErrorCollector collector;
  std::string encoding;
  {
    ActiveCollector active(&collector);
    std::unique_ptr<xmlParserCtxt, ParserContextDeleter> context(xmlNewParserCtxt());
    if (context == nullptr || context->sax == nullptr)
      throw XmlError(kXmlErrorOutOfMemory, "cannot create an XML parser");
    context->sax->serror = collect_error;
    std::string url = kernel_path(name);  // Names the document in libxml2's messages.
    document_ = xmlCtxtReadMemory(context.get(), content.data(), static_cast<int>(content.size()),
                                  url.c_str(), nullptr, kParseOptions);
    if (document_ != nullptr && context->wellFormed) {
      neutralise_entity_references(document_);
      return true;
    }
    if (document_ != nullptr)
      xmlFreeDoc(document_);
    document_ = nullptr;
    encoding = document_encoding(*context);
  }
  RaisedError error = collector.reported();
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
  ErrorCollector collector;
  ActiveCollector active(&collector);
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
  if (result == nullptr) {
    throw XmlError(kXmlErrorFail, "XPath expression rejected: " + xpath + ": " +
                                      utf8_to_narrow(collector.reported().message, kReplacement));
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
