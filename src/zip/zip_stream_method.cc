// The table of library-decoded methods that this build has.
#include "zip/zip_stream_method.h"

#include <string>

namespace kvarc {
namespace {

struct StreamMethod {
  uint16_t method;
  std::string_view name;
  ZipStreamDecode decode;
};

// In method order; each row only when its library was found at build time.
constexpr StreamMethod kStreamMethods[] = {
#if KVARC_HAVE_BZIP2
    {12, "bzip2", ZipBzip2Decode},
#endif
#if KVARC_HAVE_LZMA
    {14, "lzma", ZipLzmaDecode},
    {95, "xz", ZipXzDecode},
#endif
#if KVARC_HAVE_ZSTD
    {93, "zstd", ZipZstdDecode},
#endif
    {0, {}, nullptr},  // keeps the table non-empty in a build without them
};

}  // namespace

ZipStreamDecode ZipStreamDecoder(uint16_t method) {
  for (const StreamMethod& m : kStreamMethods) {
    if (m.decode && m.method == method) return m.decode;
  }
  return nullptr;
}

std::string_view ZipStreamMethodNames() {
  static const std::string names = [] {
    std::string out;
    for (const StreamMethod& m : kStreamMethods) {
      if (!m.decode) continue;
      if (!out.empty()) out += ' ';
      out += m.name;
    }
    return out;
  }();
  return names;
}

}  // namespace kvarc
