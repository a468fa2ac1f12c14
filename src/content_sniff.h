// Content sniffing: the MIME type a browser gives a body of unknown type from
// its first bytes (the WHATWG table for HTML, XML, PDF, PostScript, text with a
// byte order mark and images, then plain text or binary data).
// A pure function of its input; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

// Only this many leading bytes of a body take part in sniffing.
inline constexpr size_t kSniffLength = 1445;

// The Content-Type value for a body that begins with `body`. Text types carry
// their charset: "text/html; charset=utf-8", "text/plain; charset=utf-16le" ...
// An empty body counts as plain text. The result is a static text.
std::string_view SniffContentType(std::string_view body);
