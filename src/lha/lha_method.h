// The compression methods LHA reading decodes, by their five-character ids.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

#include "lha/lha_decoder.h"

namespace kvarc {

// Each method's decoder, one a file.
std::unique_ptr<LhaDecoder> MakeLh1Decoder();
std::unique_ptr<LhaDecoder> MakeLh2Decoder();
std::unique_ptr<LhaDecoder> MakeLh3Decoder();
std::unique_ptr<LhaDecoder> MakeLh4Decoder();
std::unique_ptr<LhaDecoder> MakeLh5Decoder();
std::unique_ptr<LhaDecoder> MakeLh6Decoder();
std::unique_ptr<LhaDecoder> MakeLh7Decoder();
std::unique_ptr<LhaDecoder> MakeLzsDecoder();
std::unique_ptr<LhaDecoder> MakeLz5Decoder();

struct LhaMethod {
  std::string_view id;       // as stored, compared over all five bytes
  uint8_t dictionary_bits;   // 0: stored, no dictionary
  LhaDecoderFactory decoder; // nullptr: stored, copied as it is
  bool wide_only = false;    // decoded in wide reading only
};

// The position is the method number.
inline constexpr LhaMethod kLhaMethodTable[] = {
    {"-lh0-", 0, nullptr},
    {"-lh1-", 12, MakeLh1Decoder},
    {"-lh2-", 13, MakeLh2Decoder},
    {"-lh3-", 13, MakeLh3Decoder},
    {"-lh4-", 12, MakeLh4Decoder},
    {"-lh5-", 13, MakeLh5Decoder},
    {"-lzs-", 11, MakeLzsDecoder},
    {"-lz5-", 12, MakeLz5Decoder},
    {"-lz4-", 0, nullptr},
    // The larger dictionaries of the lh5 format, and the stored members of
    // the PMarc family.
    {"-lh6-", 15, MakeLh6Decoder, true},
    {"-lh7-", 16, MakeLh7Decoder, true},
    {"-pm0-", 0, nullptr, true},
};
inline constexpr size_t kLhaMethodCount = std::size(kLhaMethodTable);

// The id of directory entries, which hold no data.
inline constexpr std::string_view kLhaDirectoryMethod = "-lhd-";

// The method number of an id, or nothing for ids the table lacks (directory
// entries, -pm1-, -lh8-, ...) and, unless `wide`, for those decoded in wide
// reading only.
constexpr std::optional<size_t> LhaFindMethod(std::string_view id, bool wide = false) {
  for (size_t i = 0; i < kLhaMethodCount; ++i) {
    if (kLhaMethodTable[i].id == id && (wide || !kLhaMethodTable[i].wide_only)) return i;
  }
  return std::nullopt;
}

static_assert(LhaFindMethod("-lh5-") == 5 && LhaFindMethod("-lz4-") == 8);
static_assert(!LhaFindMethod("-lhd-") && !LhaFindMethod("-LH5-") && !LhaFindMethod("-lh6-"));
static_assert(LhaFindMethod("-lh6-", true) && LhaFindMethod("-pm0-", true) && !LhaFindMethod("-pm2-", true));

}  // namespace kvarc
