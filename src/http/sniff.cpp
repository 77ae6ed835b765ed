// The signature table behind detectContentType. Patterns and media types are wire texts:
// fixed, do not change.
#include "http/sniff.h"

#include <cstdint>

namespace velto::http {
namespace {

// Chooses which test matches() runs and on which view of the body. kHtml and kText look past
// leading white space, kExact and kMp4 start at the very first byte, and kMasked follows the
// entry's skipSpace flag.
enum class Kind {
  kExact,   // the body starts with the pattern
  kMasked,  // each body byte ANDed with the mask equals the pattern byte
  kHtml,    // case-insensitive tag after leading white space, then ' ' or '>'
  kMp4,     // an "ftyp" box naming an mp4 brand
  kText,    // no binary control bytes after leading white space
};

// One row of the table. A pattern or mask that holds a zero byte needs the sv suffix: a plain
// literal turned into a string_view ends at its first zero, which would shorten the pattern and
// match far too much.
struct Signature {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // kMasked only; as long as the pattern
  bool skipSpace;         // kMasked only: match after leading white space
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// Order matters: the first match wins.
constexpr Signature kSignatures[] = {
    {Kind::kHtml, "<!DOCTYPE HTML", {}, false, kHtmlType},
    {Kind::kHtml, "<HTML", {}, false, kHtmlType},
    {Kind::kHtml, "<HEAD", {}, false, kHtmlType},
    {Kind::kHtml, "<SCRIPT", {}, false, kHtmlType},
    {Kind::kHtml, "<IFRAME", {}, false, kHtmlType},
    {Kind::kHtml, "<H1", {}, false, kHtmlType},
    {Kind::kHtml, "<DIV", {}, false, kHtmlType},
    {Kind::kHtml, "<FONT", {}, false, kHtmlType},
    {Kind::kHtml, "<TABLE", {}, false, kHtmlType},
    {Kind::kHtml, "<A", {}, false, kHtmlType},
    {Kind::kHtml, "<STYLE", {}, false, kHtmlType},
    {Kind::kHtml, "<TITLE", {}, false, kHtmlType},
    {Kind::kHtml, "<B", {}, false, kHtmlType},
    {Kind::kHtml, "<BODY", {}, false, kHtmlType},
    {Kind::kHtml, "<BR", {}, false, kHtmlType},
    {Kind::kHtml, "<P", {}, false, kHtmlType},
    {Kind::kHtml, "<!--", {}, false, kHtmlType},
    {Kind::kMasked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    {Kind::kExact, "%PDF-", {}, false, "application/pdf"},
    {Kind::kExact, "%!PS-Adobe-", {}, false, "application/postscript"},
    {Kind::kMasked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16be"},
    {Kind::kMasked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16le"},
    {Kind::kMasked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    {Kind::kExact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Kind::kExact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Kind::kExact, "BM", {}, false, "image/bmp"},
    {Kind::kExact, "GIF87a", {}, false, "image/gif"},
    {Kind::kExact, "GIF89a", {}, false, "image/gif"},
    {Kind::kMasked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {Kind::kExact, "\x89PNG\x0D\x0A\x1A\x0A", {}, false, "image/png"},
    {Kind::kExact, "\xFF\xD8\xFF", {}, false, "image/jpeg"},
    {Kind::kExact, ".snd", {}, false, "audio/basic"},
    {Kind::kMasked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {Kind::kExact, "ID3", {}, false, "audio/mpeg"},
    {Kind::kExact, "OggS\x00"sv, {}, false, "application/ogg"},
    {Kind::kExact, "MThd\x00\x00\x00\x06"sv, {}, false, "audio/midi"},
    {Kind::kMasked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {Kind::kMasked, "RIFF\x00\x00\x00\x00WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    {Kind::kMp4, {}, {}, false, "video/mp4"},
    {Kind::kExact, "\x1A\x45\xDF\xA3", {}, false, "video/webm"},
    {Kind::kMasked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {Kind::kExact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Kind::kExact, "OTTO", {}, false, "font/otf"},
    {Kind::kExact, "ttcf", {}, false, "font/collection"},
    {Kind::kExact, "wOFF", {}, false, "font/woff"},
    {Kind::kExact, "wOF2", {}, false, "font/woff2"},
    {Kind::kExact, "\x1F\x8B\x08", {}, false, "application/x-gzip"},
    {Kind::kExact, "PK\x03\x04", {}, false, "application/zip"},
    {Kind::kExact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Kind::kExact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {Kind::kExact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
    {Kind::kText, {}, {}, false, "text/plain; charset=utf-8"},
};

// The vertical tab (0x0B) is left out: it ends the leading white space and isBinary() counts it as
// binary.
bool isSpace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0C' || b == '\r' || b == ' ';
}

// Tab, line feed, form feed, carriage return and escape (0x1B) pass as text. So does every byte
// from 0x20 up, 0x80 and above included, so UTF-8 and other 8-bit text is not taken for binary.
bool isBinary(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// The byte after the tag must end it, so short tags do not swallow longer ones: "<body>" fails
// "<B" because 'o' follows, and goes on to match "<BODY". A tag cut off at the end of the data
// does not match.
bool matchHtml(std::string_view data, std::string_view tag) {
  // The extra byte is the terminator read after the loop.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    // Only positions where the tag has a letter are folded: 'd' (0x64) becomes 'D' (0x44). Folding
    // the rest would break them, as '<' (0x3C) would turn into 0x1C.
    if (tag[i] >= 'A' && tag[i] <= 'Z') b &= 0xDF;  // upper-cases ASCII letters
    if (b != static_cast<unsigned char>(tag[i])) return false;
  }
  const char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// A zero mask byte lets any body byte through, but the pattern must hold zero there too, or the
// entry could never match. "RIFF", any four bytes, then "WAVE" is matched this way. Masked-out
// positions still count towards the length, so a body of just FE FF fails the four-byte UTF-16
// pattern.
bool matchMasked(std::string_view data, const Signature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    const auto b = static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i]);
    if (b != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

// Needs at least four bytes. Widening to uint32_t before the shift keeps a first byte of 0x80 or
// more out of an int's sign bit. 00 00 00 18 gives 24.
uint32_t bigEndian32(std::string_view d) {
  return (uint32_t{static_cast<unsigned char>(d[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(d[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(d[2])} << 8) | static_cast<unsigned char>(d[3]);
}

// Walks the four-byte brands of a leading "ftyp" box. With size 24, "isom" at 8 fails, 12 is
// skipped, and "mp41" at 16 matches.
bool matchMp4(std::string_view data) {
  // Room for the size, the box name and the major brand, which the reads below rely on.
  if (data.size() < 12) return false;
  const uint32_t boxSize = bigEndian32(data);
  // The whole box must lie within the sniffed bytes, which keeps every substr in the loop in
  // range; a multiple of four keeps the last brand whole. A size of 8 or less, zero included,
  // passes here but leaves the loop nothing to check.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the version of the major brand
    // Three bytes are compared, so "mp41" and "mp42" both count.
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

bool matches(const Signature& sig, std::string_view data, std::string_view trimmed) {
  switch (sig.kind) {
    case Kind::kExact:
      // substr clamps to the body's length, so a body shorter than the pattern simply compares
      // unequal.
      return data.substr(0, sig.pattern.size()) == sig.pattern;
    case Kind::kMasked:
      return matchMasked(sig.skipSpace ? trimmed : data, sig);
    case Kind::kHtml:
      return matchHtml(trimmed, sig.pattern);
    case Kind::kMp4:
      return matchMp4(data);
    case Kind::kText:
      // With nothing left after the white space the loop does not run, so an empty or all-blank
      // body counts as text.
      for (char c : trimmed) {
        if (isBinary(static_cast<unsigned char>(c))) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

// Tries the table from the top. The text entry comes last because it would also accept bodies such
// as "%PDF-" or "GIF89a"; a body that fails even that has a binary byte and gets the fallback. The
// result views a string literal, so it stays valid after `data` is gone.
std::string_view detectContentType(std::string_view data) {
  // Cut before trimming, so leading white space uses up the window: 512 spaces followed by
  // "<html>" are sniffed as text.
  data = data.substr(0, kSniffLength);
  size_t firstNonSpace = 0;
  while (firstNonSpace < data.size() && isSpace(static_cast<unsigned char>(data[firstNonSpace]))) {
    ++firstNonSpace;
  }
  const std::string_view trimmed = data.substr(firstNonSpace);
  for (const Signature& sig : kSignatures) {
    if (matches(sig, data, trimmed)) return sig.type;
  }
  return "application/octet-stream";
}

}  // namespace velto::http
