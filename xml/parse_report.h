#pragma once

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <string>
#include <vector>

#include "xml/xml_document.h"

/// One message that libxml2 raised.
struct RaisedError {
  std::string message;  ///< UTF-8, as libxml2 words it.
  bool fatal = false;
  int line = 0;  ///< 0: not a position in the document itself.
  int column = 0;
};

/// The messages of level error or fatal that libxml2 raises while one parse or one XPath
/// evaluation runs, in the order raised, at most 64 (an entity loop repeats its message once
/// per nesting level).
struct ErrorCollector {
  std::vector<RaisedError> errors;

  ErrorCollector();
  /// Keeps `error` when it is an error or a fatal one and there is room. Throws std::bad_alloc
  /// when the message cannot be stored.
  void add(const xmlError& error);
  /// The first fatal message (or the first message; an empty one when none was raised). When it
  /// has no position in the document, it takes that of the first later message that has one: an
  /// encoding error, for instance, is followed by the parser's complaint at the place where the
  /// text broke off.
  RaisedError reported() const;
};

/// The name of the encoding in which `context` read its document, or empty for UTF-8.
std::string document_encoding(const xmlParserCtxt& context);

/// The failure that a parse report shows for `reason` (ending in a line feed) at `line` and
/// `column` of the document `raw` read in `encoding` (line 0: no position): the source line is
/// that line of the document in UTF-8 (counted from 1, ended by LF, CR LF or CR as the parser
/// counts them), without its line break. A code unit that does not convert shows as a
/// replacement character.
XmlParseFailure located_failure(const std::string& reason, int line, int column,
                                const std::string& raw, const std::string& encoding);

/// The report of a document at `path` that could not be loaded, in the narrow code page:
/// "Cannot parse <path>: <reason>" (a line feed added when the reason lacks one) and, when the
/// source line is known, "Line <line>.<column>:\n" and that line, cut after 256 bytes at the start
/// of a character with "..." appended.
std::string parse_report_text(const std::string& path, const XmlParseFailure& failure);
