#include "xml/xml_document.h"

#include <fcntl.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/code_page.h"
#include "common/file_io.h"
#include "common/paths.h"
#include "common/report.h"
#include "xml/entity_budget.h"
#include "xml/parse_report.h"
#include "xml/parsed_tree.h"

namespace {

// The whole document is read into memory before parsing, and its tree takes about thirty times
// as much again.
constexpr size_t kMaxDocumentBytes = 64u * 1024 * 1024;
constexpr size_t kReadChunkBytes = 64 * 1024;

// No network, no external DTD, no DTD default attributes; the internal subset's entities are
// substituted, external ones go to the loader below, which refuses them. Lines past 65535 are
// counted in full.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_BIG_LINES;

// What libxml2's callbacks learn while one parse or one XPath evaluation runs. libxml2 calls
// them through process-wide handlers, on the thread that called it, and no C++ exception may
// pass through its frames: a callback that runs out of memory notes it here, and the caller
// throws once libxml2 returns.
struct LibraryCall {
  ErrorCollector collector;
  EntityBudget* entities = nullptr;
  xmlParserCtxt* document_context = nullptr;  // The document's own parser, while it parses.
  bool out_of_memory = false;                 // A callback could not allocate.
};

// The call that runs on this thread, so that documents on different threads keep their
// messages and budgets apart.
thread_local LibraryCall* t_active_call = nullptr;

// Set by the allocation functions given to libxml2 when one of its allocations fails on this
// thread.
thread_local bool t_library_allocation_failed = false;

class ActiveCall {
 public:
  explicit ActiveCall(LibraryCall* call) : previous_(t_active_call) {
    t_active_call = call;
    t_library_allocation_failed = false;
  }
  ~ActiveCall() { t_active_call = previous_; }
  ActiveCall(const ActiveCall&) = delete;
  ActiveCall& operator=(const ActiveCall&) = delete;

 private:
  LibraryCall* previous_;
};

// After libxml2 has returned: memory that ran out on either side ends the operation as
// memory exhaustion does everywhere else.
void throw_if_out_of_memory(const LibraryCall& call) {
  if (call.out_of_memory || t_library_allocation_failed)
    throw std::bad_alloc();
}

void* library_malloc(size_t size) {
  void* block = malloc(size);
  if (block == nullptr && size != 0)
    t_library_allocation_failed = true;
  return block;
}

void* library_realloc(void* block, size_t size) {
  void* moved = realloc(block, size);
  if (moved == nullptr && size != 0)
    t_library_allocation_failed = true;
  return moved;
}

char* library_strdup(const char* text) {
  char* copy = strdup(text);
  if (copy == nullptr)
    t_library_allocation_failed = true;
  return copy;
}

void collect_error(void*, xmlErrorPtr error) {
  if (t_active_call == nullptr || error == nullptr)
    return;
  try {
    t_active_call->collector.add(*error);
  } catch (...) {  // Only storing the message can fail, for want of memory.
    t_active_call->out_of_memory = true;
  }
}

// The parser's entity lookup, with each reference charged to the document's entity budget.
xmlEntity* get_entity(void* context, const xmlChar* name) {
  xmlEntity* entity = xmlSAX2GetEntity(context, name);
  if (t_active_call == nullptr || t_active_call->entities == nullptr)
    return entity;
  EntityBudget& budget = *t_active_call->entities;
  if (entity == nullptr || budget.exceeded)
    return nullptr;
  const bool admitted =
      admit_entity_reference(&budget, static_cast<xmlParserCtxt*>(context), entity);
  if (budget.out_of_memory)
    t_active_call->out_of_memory = true;
  return admitted ? entity : nullptr;
}

// The parser's start of an element, which also keeps the line of the document's own text that
// the parser is at: the element's start tag, or, for an element of an entity's replacement
// text (parsed by a parser of its own), the reference to that entity.
void start_element(void* context, const xmlChar* local_name, const xmlChar* prefix,
                   const xmlChar* uri, int namespace_count, const xmlChar** namespaces,
                   int attribute_count, int defaulted_count, const xmlChar** attributes) {
  xmlSAX2StartElementNs(context, local_name, prefix, uri, namespace_count, namespaces,
                        attribute_count, defaulted_count, attributes);
  const xmlParserCtxt* parser = static_cast<xmlParserCtxt*>(context);
  const xmlParserCtxt* document =
      t_active_call != nullptr && t_active_call->document_context != nullptr
          ? t_active_call->document_context
          : parser;
  if (parser->node != nullptr && document->input != nullptr)
    keep_line(parser->node, document->input->line);
}

// Declares an entity as libxml2 does, but an external one without its location: libxml2 looks
// for the file of an external entity (stat) before it asks the entity loader, which refuses
// every one, so the location is dropped where the entity is declared and nothing outside the
// document is ever touched. A reference to it then meets the refused load as before: a general
// entity needs a system or a public id to be loaded at all, so one without a public id gets an
// empty one.
void declare_entity(void* context, const xmlChar* name, int type, const xmlChar* public_id,
                    const xmlChar* system_id, xmlChar* content) {
  xmlSAX2EntityDecl(context, name, type, public_id, system_id, content);
  if (type != XML_EXTERNAL_PARAMETER_ENTITY && type != XML_EXTERNAL_GENERAL_PARSED_ENTITY)
    return;
  xmlDoc* document = static_cast<xmlParserCtxt*>(context)->myDoc;
  xmlEntity* entity = type == XML_EXTERNAL_PARAMETER_ENTITY ? xmlGetParameterEntity(document, name)
                                                            : xmlGetDocEntity(document, name);
  if (entity == nullptr || entity->etype != static_cast<xmlEntityType>(type) ||
      entity->URI == nullptr)
    return;
  xmlFree(const_cast<xmlChar*>(entity->URI));
  entity->URI = nullptr;
  // A failed copy is noted by the allocator, and the parse ends as memory exhaustion.
  if (entity->ExternalID == nullptr)
    entity->ExternalID = xmlStrdup(as_xml_chars(""));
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

[[noreturn]] void report_parse_failure(const std::string& path, const XmlParseFailure& failure) {
  Report report;
  report.fail(Stream::err, parse_report_text(path, failure));
  end_with_report(report);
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
    report_parse_failure(path, {reason, 0, 0, ""});
  XmlParseFailure failure;
  if (!parse_content(path, content, &failure)) {
    content.clear();
    content.shrink_to_fit();
    report_parse_failure(path, failure);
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
  EntityBudget entities = entity_budget_for(content.size());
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
    context->sax->startElementNs = start_element;
    context->sax->entityDecl = declare_entity;
    entities.document_context = context.get();
    call.document_context = context.get();
    document_ = xmlCtxtReadMemory(context.get(), content.data(), static_cast<int>(content.size()),
                                  url.c_str(), nullptr, kParseOptions);
    if (document_ != nullptr && (!context->wellFormed || entities.exceeded || call.out_of_memory ||
                                 t_library_allocation_failed)) {
      xmlFreeDoc(document_);
      document_ = nullptr;
    }
    throw_if_out_of_memory(call);
    if (document_ != nullptr) {
      neutralise_entity_references(document_);
      settle_copied_lines(document_);
      return true;
    }
    encoding = document_encoding(*context);
  }
  if (entities.exceeded) {
    *failure = located_failure(entity_budget_reason(entities), entities.line, entities.column,
                               content, encoding);
    return false;
  }
  const RaisedError error = call.collector.reported();
  *failure =
      located_failure(error.message.empty() ? "The document is not well-formed.\n" : error.message,
                      error.line, error.column, content, encoding);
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
  std::string expression = narrow_to_utf8(xpath, kXmlReplacement);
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
                       utf8_to_narrow(call.collector.reported().message, kXmlReplacement));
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

std::string attribute_utf8(const XmlNode& node, const std::string& name) {
  if (node.node_ == nullptr)
    throw XmlError(kXmlErrorPointer, "attribute read on an empty node");
  if (node.node_->type != XML_ELEMENT_NODE)
    throw XmlError(kXmlErrorPointer, "attribute read on a node that is not an element");
  std::string wanted = narrow_to_utf8(name, kXmlReplacement);
  for (const xmlAttr* attribute = node.node_->properties; attribute != nullptr;
       attribute = attribute->next) {
    if (qualified_name(*attribute) == wanted)
      return literal_text(attribute->children);
  }
  return "";
}

std::string attribute_text(const XmlNode& node, const std::string& name) {
  return utf8_to_narrow(attribute_utf8(node, name), kXmlReplacement);
}

std::string element_name(const XmlNode& node) {
  if (node.node_ == nullptr)
    throw XmlError(kXmlErrorPointer, "name asked of an empty node");
  if (node.node_->type != XML_ELEMENT_NODE)
    return "";
  std::string name;
  if (node.node_->ns != nullptr && node.node_->ns->prefix != nullptr)
    name = std::string(as_chars(node.node_->ns->prefix)) + ":";
  return name + as_chars(node.node_->name);
}

long element_line(const XmlNode& node) {
  if (node.node_ == nullptr)
    throw XmlError(kXmlErrorPointer, "line asked of an empty node");
  if (node.node_->type != XML_ELEMENT_NODE)
    return xmlGetLineNo(node.node_);
  return kept_line(node.node_);
}
