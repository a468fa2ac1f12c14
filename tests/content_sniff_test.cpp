/*
 * Checks which content type SniffContentType picks from the leading bytes of a body. One table
 * feeds one loop, and related rows sit on both sides of a rule: a tag with and without the
 * character that ends it, a signature with and without white space before it, a NUL inside and
 * just past the first kSniffLength bytes.
 */
#include "content_sniff.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

struct Case {
  const char* label;
  std::string body;
  const char* type;
};

TEST(SniffContentType, FollowsTheTableForUnknownTypes) {
  // Rows with a NUL byte need the s suffix, which keeps the literal's full length. Without it the
  // string would end at the first NUL: "abc\0def" would shrink from seven bytes to "abc" and be
  // taken for text instead of binary.
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"doctype", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"doctype any case", "<!doctype HtMl>", "text/html; charset=utf-8"},
      {"leading white space", " \t\r\n\f<html lang=\"zh\">", "text/html; charset=utf-8"},
      {"comment", "<!-- page -->", "text/html; charset=utf-8"},
      {"short tags", "<p>hi", "text/html; charset=utf-8"},
      {"bold", "<b>x</b>", "text/html; charset=utf-8"},
      {"tag needs a space or >", "<html\n>", "text/plain; charset=utf-8"},
      {"tag at the very end", "<html", "text/plain; charset=utf-8"},
      {"not a known tag", "<section>", "text/plain; charset=utf-8"},
      {"prefix of a longer tag", "<bdi>x", "text/plain; charset=utf-8"},
      {"vertical tab is no white space", "\v<html>", "application/octet-stream"},
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML version", "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf not after white space", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\0<"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFE<\0"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom before html", "\xEF\xBB\xBF<html>", "text/plain; charset=utf-8"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"gif87a", "GIF87a\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a\x01\0"s, "image/gif"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"riff but not webp", "RIFF\x24\0\0\0WAVEfmt "s, "application/octet-stream"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"icon", "\0\0\1\0\1\0"s, "image/x-icon"},
      {"cursor", "\0\0\2\0\1\0"s, "image/x-icon"},
      {"chinese text", "斜侧仪 X=0.123\r\n", "text/plain; charset=utf-8"},
      {"escape is text", "\x1B[1mbold", "text/plain; charset=utf-8"},
      {"nul is binary", "abc\0def"s, "application/octet-stream"},
      {"binary beyond the sniffed bytes", std::string(kSniffLength, 'a') + '\0',
       "text/plain; charset=utf-8"},
      {"binary on the last sniffed byte", std::string(kSniffLength - 1, 'a') + '\0',
       "application/octet-stream"},
  };
  for (const Case& c : cases) {
    // All rows share the one expectation below, so the label is what tells which row failed. The
    // expectation is not fatal, so later rows still run.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SniffContentType(c.body), c.type);
  }
}

}  // namespace
