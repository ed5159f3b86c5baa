#include "xml/parse_report.h"

#include <iconv.h>
#include <strings.h>

#include <cerrno>
#include <memory>

#include "common/code_page.h"
#include "common/text.h"

namespace {

// A parse report shows at most this many bytes of the offending source line.
constexpr size_t kMaxSourceLineBytes = 256;

// At most this many messages are kept per operation; libxml2 stops at the first fatal one, but
// an entity loop repeats its message once per nesting level.
constexpr size_t kMaxCollectedErrors = 64;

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

}  // namespace

ErrorCollector::ErrorCollector() {
  errors.reserve(kMaxCollectedErrors);
}

void ErrorCollector::add(const xmlError& error) {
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

RaisedError ErrorCollector::reported() const {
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

std::string document_encoding(const xmlParserCtxt& context) {
  if (context.inputNr < 1 || context.inputTab == nullptr || context.inputTab[0] == nullptr)
    return "";
  const xmlParserInputBuffer* buffer = context.inputTab[0]->buf;
  if (buffer == nullptr || buffer->encoder == nullptr || buffer->encoder->name == nullptr)
    return "";
  return buffer->encoder->name;
}

XmlParseFailure located_failure(const std::string& reason, int line, int column,
                                const std::string& raw, const std::string& encoding) {
  return {reason, line, column, line > 0 ? source_line(raw, encoding, line) : ""};
}

std::string parse_report_text(const std::string& path, const XmlParseFailure& failure) {
  std::string text =
      "Cannot parse " + path + ": " + utf8_to_narrow(failure.reason, kXmlReplacement);
  // libxml2 ends most reasons with a line feed, but not all ("Comment too big found"): the
  // reason is a line of its own either way.
  if (!text.ends_with('\n'))
    text += '\n';
  if (failure.line > 0 && !failure.source_line.empty()) {
    text +=
        format_string("Line %d.%d:\n", failure.line, failure.column) +
        cut_source_line(utf8_to_narrow(source_line_start(failure.source_line), kXmlReplacement));
  }
  return text;
}
