// "-lzs-": a 2048-byte dictionary and plain bit fields. A 1 bit and 8 bits
// are a byte; a 0 bit, an 11-bit dictionary position and 4 bits of length
// (2 to 17) are a match that starts at that position plus 17.
#include "lha/lha_lz_decoder.h"
#include "lha/lha_method.h"
#include "lha/lha_tables.h"

namespace kvarc {
namespace {

class LzsCodes : public LhaBitCodes {
 public:
  static constexpr unsigned kDictionaryBits = 11;
  static constexpr uint32_t kMatchBase = 254;

  void Start(ChunkSource& source, std::span<uint8_t>) { StartBits(source); }

  uint32_t NextCode() {
    if (bits_.Read(1) != 0) return bits_.Read(8);
    match_at_ = bits_.Read(11);
    return 256 + bits_.Read(4);
  }

  uint32_t NextPosition(uint64_t produced) {
    const auto pos = static_cast<uint32_t>(produced);
    return (pos - match_at_ - 18) & 0x7FF;
  }


 private:
  uint32_t match_at_ = 0;
};

static_assert(kLhaMethodTable[6].dictionary_bits == LzsCodes::kDictionaryBits);

}  // namespace

std::unique_ptr<LhaDecoder> MakeLzsDecoder() { return MakeLhaLzDecoder<LzsCodes>(); }

}  // namespace kvarc
