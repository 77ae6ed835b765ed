/*
 * Checks which content type detectContentType gives for the leading bytes of some data. One table
 * pairs inputs with the exact type expected: text and binary bytes, markup, byte order marks, then
 * media, font and archive signatures. A second test moves a single binary byte across the end of
 * the sniffing window to show which bytes count. The calls share no state, so each row stands
 * alone.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::http {
namespace {

using namespace std::string_view_literals;

// Near misses sit beside the matches, and their fallback depends on the bytes: `<html` holds no
// binary byte and becomes text, while `OggS\x01` lacks the zero byte of the matching row and its
// 0x01 makes it octet-stream.
TEST(Sniff, DetectsTheCommonSignatures) {
  const struct {
    // Rows with a zero byte need the `sv` suffix: a view made from a plain literal ends at the
    // first zero, so "\x00" would arrive empty. Some literals are split in two because a hex
    // escape takes every hex digit after it: "\x18" followed by "ftyp" would swallow the 'f'.
    std::string_view data;
    std::string_view type;
  } kCases[] = {
      {"OK", "text/plain; charset=utf-8"},
      {"OK:3\r\n\tdone\x0C", "text/plain; charset=utf-8"},
      {"\xC3\xA9t\xC3\xA9", "text/plain; charset=utf-8"},  // UTF-8 without a mark
      {"a\x01", "application/octet-stream"},
      {"a\x1B[0m", "text/plain; charset=utf-8"},  // ESC is not a binary byte
      {"\x00"sv, "application/octet-stream"},
      {"<html><body>", "text/html; charset=utf-8"},
      {" \t\r\n<HtMl>", "text/html; charset=utf-8"},  // after white space, any case
      {"<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<a href=\"/x\">", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<br>", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // a tag must be followed by ' ' or '>'
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"  <?xml ?>", "text/xml; charset=utf-8"},
      {"<?XML", "text/plain; charset=utf-8"},  // case matters here
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00\x41"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"sv, "text/plain; charset=utf-16le"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-8"},  // too short for the pattern; not binary
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"GIF87a..", "image/gif"},
      {"GIF89a..", "image/gif"},
      {"\x89PNG\r\n\x1A\n\x00"sv, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BM\x00\x00"sv, "image/bmp"},
      {"RIFF\x10\x20\x30\x40WEBPVP8 "sv, "image/webp"},
      {"\x00\x00\x01\x00\x01\x00"sv, "image/x-icon"},
      {"RIFF\x24\x00\x00\x00WAVEfmt "sv, "audio/wave"},
      {"RIFF\x24\x00\x00\x00"
       "AVI LIST"sv,
       "video/avi"},
      {"ID3\x03\x00"sv, "audio/mpeg"},
      {"OggS\x00\x02"sv, "application/ogg"},
      {"OggS\x01"sv, "application/octet-stream"},
      {"MThd\x00\x00\x00\x06\x00"sv, "audio/midi"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"sv,
       "video/mp4"},
      {"\x00\x00\x00\x18"
       "ftypisom\x00\x00\x00\x00iso2avc1"sv,
       "application/octet-stream"},
      {"\x1A\x45\xDF\xA3\x01", "video/webm"},
      {"wOFF\x00\x01"sv, "font/woff"},
      {"\x1F\x8B\x08\x00"sv, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"sv, "application/zip"},
      {"Rar!\x1A\x07\x00\x01"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00\x01"sv, "application/x-rar-compressed"},
      {"\x00"
       "asm\x01\x00\x00\x00"sv,
       "application/wasm"},
  };
  for (const auto& c : kCases) {
    // Printed through PrintToString, so that control bytes show up as escapes in a failure
    // message.
    SCOPED_TRACE(testing::PrintToString(std::string(c.data)));
    EXPECT_EQ(detectContentType(c.data), c.type);
  }
}

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
  std::string data(kSniffLength, 'a');
  // The added byte has index kSniffLength, the first one outside the window.
  EXPECT_EQ(detectContentType(data + '\x01'), "text/plain; charset=utf-8");
  // Index kSniffLength - 1 is the last byte inside the window, so the same value now decides the
  // type.
  data[kSniffLength - 1] = '\x01';
  EXPECT_EQ(detectContentType(data), "application/octet-stream");
  // White space that fills the window leaves nothing to match but text.
  EXPECT_EQ(detectContentType(std::string(600, ' ') + "<html>"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace velto::http
