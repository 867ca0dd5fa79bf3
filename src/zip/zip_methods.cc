/*
 * Answers whether a method can be decoded and puts methods into words; the name table serves
 * labels only, so a method named there need not be decodable.
 */
#include "zip/zip_methods.h"

#include "zip/zip_stream_method.h"

namespace kvarc {
namespace {

struct MethodName {
  uint16_t method;
  std::string_view name;
};

// The compression methods of the ZIP application note 4.4.5.
constexpr MethodName kMethodNames[] = {
    {0, "stored"},   {1, "shrunk"},         {2, "reduced"},       {3, "reduced"},
    {4, "reduced"},  {5, "reduced"},        {6, "imploded"},      {7, "tokenized"},
    {8, "deflated"}, {9, "Deflate64"},      {10, "TERSE (old)"},  {12, "bzip2"},
    {14, "LZMA"},    {16, "CMPSC"},         {18, "TERSE (new)"},  {19, "LZ77 z"},
    {20, "Zstandard (old id)"}, {93, "Zstandard"}, {94, "MP3"},   {95, "XZ"},
    {96, "JPEG"},    {97, "WavPack"},       {98, "PPMd"},         {99, "AES encrypted"},
};

}  // namespace

// Wide reading only adds methods: 8 passes either way, 9 only when wide is true.
bool ZipMethodDecodedIn(uint16_t method, bool wide) {
  if (ZipMethodDecoded(method)) return true;
  return wide && (method == kZipMethodDeflate64 || ZipStreamDecoder(method) != nullptr);
}

std::string ZipMethodLabel(uint16_t method) {
  std::string out = std::to_string(method);
  for (const MethodName& m : kMethodNames) {
    // A number with no row, such as 11, stays bare: "11".
    if (m.method == method) {
      out += " (";
      out += m.name;
      out += ')';
      break;
    }
  }
  return out;
}

std::string_view ZipWideMethodNames() {
  // Static because the returned view points into this string; it is built once, on the first call.
  static const std::string names = [] {
    std::string out = "deflate64";
    // Without this check an empty list would leave a trailing space.
    if (!ZipStreamMethodNames().empty()) {
      out += ' ';
      out += ZipStreamMethodNames();
    }
    return out;
  }();
  return names;
}

}  // namespace kvarc
