#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>

struct _xmlDoc;
struct _xmlNode;

/// Code of an XmlError for a missing object: an empty node handle, a node without attributes.
inline constexpr uint32_t kXmlErrorPointer = 0x80004003;  // E_POINTER
/// Code of an XmlError for memory that the XML library could not allocate.
inline constexpr uint32_t kXmlErrorOutOfMemory = 0x8007000E;  // E_OUTOFMEMORY
/// Code of an XmlError for an XPath expression that is rejected or selects no node-set.
inline constexpr uint32_t kXmlErrorFail = 0x80004005;  // E_FAIL

/// The byte that stands for a character that the narrow code page cannot hold, in every text
/// that the XML layer gives back.
inline constexpr char kXmlReplacement = '?';

/// A failure of the XML layer, carrying an HRESULT-style code. Nothing in the programs catches
/// it: it ends the process through the crash reporter.
class XmlError : public std::runtime_error {
 public:
  /// An error with `code` and a description of what failed.
  XmlError(uint32_t code, const std::string& what);
  /// The HRESULT-style code.
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

/// Why a document could not be loaded: the parser's reason (UTF-8, ending in a line feed), and
/// the line and column of the fault and the text of that source line (UTF-8) when known
/// (line 0: not known).
struct XmlParseFailure {
  std::string reason;
  int line = 0;
  int column = 0;
  std::string source_line;
};

class XmlNode;
/// The nodes of one selection, in document order.
using XmlNodeList = std::list<XmlNode>;

/// A handle to one node of a loaded document. An empty handle is allowed; every operation on it
/// throws XmlError (kXmlErrorPointer). A handle must not be used after its document is destroyed.
class XmlNode {
 public:
  /// The empty handle.
  XmlNode() = default;
  /// True for the empty handle.
  bool empty() const { return node_ == nullptr; }
  /// What tells this node apart from every other node of its document (null for the empty
  /// handle), for use as a key.
  const void* identity() const { return node_; }

 private:
  friend class XmlDocument;
  friend XmlNodeList select_nodes(const XmlNode& node, const std::string& xpath);
  friend std::string attribute_text(const XmlNode& node, const std::string& name);
  friend std::string attribute_utf8(const XmlNode& node, const std::string& name);
  friend std::string element_name(const XmlNode& node);
  friend long element_line(const XmlNode& node);
  explicit XmlNode(_xmlNode* node) : node_(node) {}

  _xmlNode* node_ = nullptr;
};

/// One completely loaded, well-formed, read-only XML document. Loading uses no network and reads
/// no external DTD or entity. The entities of the document's internal subset are substituted
/// while parsing; an external entity stands for nothing, and a reference to an entity declared
/// nowhere that the parser reads stays in the text as "&name;". A document over 64 MiB is
/// refused, and so is one whose entity references stand for more text than the document itself
/// holds (and at least 4 MiB), or whose references in runs of text take four times that much
/// copying to join.
class XmlDocument {
 public:
  /// Loads the document at `path` (narrow, either separator), which must be a regular file. When
  /// the file cannot be read or parsed, prints "Cannot parse <path>: <reason>" and, when the
  /// source line is known, "Line <line>.<column>:\n<source line>" (cut after 256 bytes with
  /// "..." appended) on standard error and ends the process with status -1. Throws
  /// std::bad_alloc when memory runs out while parsing.
  explicit XmlDocument(const std::string& path);
  /// Parses the document text `content` (named `name` in the parser's messages) the same way,
  /// without ending the process: null, with `failure` filled in, when it is not well-formed.
  /// Throws std::bad_alloc when memory runs out while parsing.
  static std::unique_ptr<XmlDocument> parse(const std::string& name, const std::string& content,
                                            XmlParseFailure* failure);
  /// Releases the document; every node handle taken from it is invalid afterwards.
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  /// The root element, a new handle on each call.
  XmlNode document_element() const;
  /// The nodes that the XPath 1.0 expression selects with the root element as context node.
  /// Throws XmlError when the expression is rejected.
  XmlNodeList select_nodes(const std::string& xpath) const;

 private:
  XmlDocument() = default;
  bool parse_content(const std::string& name, const std::string& content, XmlParseFailure* failure);

  _xmlDoc* document_ = nullptr;
};

/// The nodes that the XPath 1.0 expression (narrow) selects with `node` as context node, in
/// document order. Throws XmlError for an empty handle or a rejected expression.
XmlNodeList select_nodes(const XmlNode& node, const std::string& xpath);

/// The value of the element's attribute whose qualified name is exactly `name`, in the narrow
/// code page ("?" for characters it cannot hold); the empty string when there is none. Throws
/// XmlError (kXmlErrorPointer) for an empty handle or a node that is not an element.
std::string attribute_text(const XmlNode& node, const std::string& name);

/// The same value as attribute_text, as the document holds it: UTF-8, every character kept
/// (what a listing written in UTF-8 shows). Throws as attribute_text does.
std::string attribute_utf8(const XmlNode& node, const std::string& name);

/// The element's qualified name in UTF-8; the empty string for a node that is not an element.
/// Throws XmlError (kXmlErrorPointer) for an empty handle.
std::string element_name(const XmlNode& node);

/// The line of the document (counted from 1, past 65535 too) at which the parser met the
/// element: the line where its start tag ends; for an element of an entity's replacement text,
/// the line of the reference to that entity. For another kind of node, the line libxml2 keeps
/// for it. 0 when not known. Throws XmlError (kXmlErrorPointer) for an empty handle.
long element_line(const XmlNode& node);
