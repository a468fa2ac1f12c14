#include "content_sniff.h"

#include <array>
#include <cctype>

namespace {

bool IsWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// A byte that never occurs in text: control characters other than TAB, LF,
// FF, CR and ESC.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool StartsWithNoCase(std::string_view data, std::string_view prefix) {
  if (data.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(data[i])) != prefix[i]) return false;
  return true;
}

// The HTML start texts, upper case; each must be followed by a space or '>'.
constexpr std::array<std::string_view, 17> kHtmlStarts = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR",   "<P",   "<!--"};

bool IsHtml(std::string_view data) {
  for (std::string_view start : kHtmlStarts) {
    if (!StartsWithNoCase(data, start) || data.size() == start.size()) continue;
    const char after = data[start.size()];
    if (after == ' ' || after == '>') return true;
  }
  return false;
}

struct Signature {
  std::string_view pattern;
  std::string_view mask;  // 0xFF: the byte must match; 0x00: any byte
  std::string_view type;
};

using namespace std::string_view_literals;

// Exact signatures at the very start of the body, in the order of the table.
const std::array<Signature, 13> kSignatures = {{
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"sv},
    {"\xFE\xFF"sv, "\xFF\xFF"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, "\xFF\xFF"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, "\xFF\xFF\xFF"sv, "text/plain; charset=utf-8"sv},
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"sv},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"sv},
}};

bool Matches(std::string_view data, const Signature& s) {
  if (data.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i)
    if ((data[i] & s.mask[i]) != (s.pattern[i] & s.mask[i])) return false;
  return true;
}

}  // namespace

std::string_view SniffContentType(std::string_view body) {
  const std::string_view data = body.substr(0, kSniffLength);

  // HTML and XML may be preceded by white space.
  size_t first = 0;
  while (first < data.size() && IsWhitespace(static_cast<unsigned char>(data[first]))) ++first;
  const std::string_view text = data.substr(first);
  if (IsHtml(text)) return "text/html; charset=utf-8";
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  for (const Signature& s : kSignatures)
    if (Matches(data, s)) return s.type;

  for (char c : data)
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}
