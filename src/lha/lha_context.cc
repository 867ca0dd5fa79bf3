/*
 * Sets up one archive's scratch buffer and file, checks the catalog against the file's identity as
 * each operation begins, and creates decoders on demand.
 */
#include "lha/lha_context.h"

#include "util/fault.h"

namespace kvarc {

bool LhaContext::Init() {
  header_scratch_ = AllocateArray<uint8_t>(kLhaHeaderScratch);
  return header_scratch_ != nullptr && archive.Init();
}

bool LhaContext::BeginOperation() {
  if (!archive.Begin()) return false;
  if (!catalog.Describes(archive.identity())) catalog.Clear();
  return true;
}

LhaDecoder* LhaContext::DecoderFor(size_t method) {
  if (method >= kLhaMethodCount || !kLhaMethodTable[method].decoder) return nullptr;
  std::unique_ptr<LhaDecoder>& slot = decoders_[method];
  if (!slot) {
    std::unique_ptr<LhaDecoder> made = kLhaMethodTable[method].decoder();
    if (!made || !made->Init()) return nullptr;
    // The slot is filled only after Init succeeds, so a failed attempt leaves it empty and the
    // next call tries again.
    slot = std::move(made);
  }
  return slot.get();
}

}  // namespace kvarc
