/*
 * Forwards each step of compressing a ZIP member to the shared core, adding the level's tuning,
 * its flag bits and checks that the buffers exist.
 */
#include "deflate/deflate_encoder.h"

#include <algorithm>

namespace kvarc {

namespace {

constexpr uint16_t kFlagMaximum = 1u << 1;    // levels 8 and 9
constexpr uint16_t kFlagSuperFast = 1u << 2;  // levels 1 and 2

}  // namespace

bool DeflateEncoder::Init() noexcept {
  // A repeated call keeps the buffers already allocated.
  if (core_.allocated()) return true;
  return core_.Allocate(deflate::kZipFraming);
}

void DeflateEncoder::OpenOutput(DeflateOutput& out) noexcept { core_.AttachOutput(out); }

void DeflateEncoder::ResetTrees() noexcept {
  if (core_.allocated()) core_.ResetStream();
}

uint16_t DeflateEncoder::StartInput(int level, uint16_t general_purpose_flag,
                                    DeflateInput& in) noexcept {
  // Must precede the table lookup, which the level indexes: 12 becomes 9, so a flag of 0 comes
  // back as 2.
  level = std::clamp(level, kMinLevel, kMaxLevel);
  core_.SetTuning(deflate::kLevelTable[static_cast<size_t>(level)]);
  if (level <= 2) {
    general_purpose_flag = static_cast<uint16_t>(general_purpose_flag | kFlagSuperFast);
  } else if (level >= 8) {
    general_purpose_flag = static_cast<uint16_t>(general_purpose_flag | kFlagMaximum);
  }
  // Without buffers no input is read, yet the flag is still answered.
  if (core_.allocated()) core_.StartInput(in);
  return general_purpose_flag;
}

DeflateOutcome DeflateEncoder::Compress() noexcept { return core_.Run(); }

}  // namespace kvarc
