/*
 * Recognizes files in the SZDD compressed format, restores their original names and expands their
 * data as a stream. Init must succeed before the first Feed; Feed may be called with pieces of any
 * size, and Finish ends the data and gives the verdict. Feed hands groups to DecodeGroups and
 * keeps an unfinished one in carry_ for the next call. The decoder writes into out_, whose first
 * kRing bytes are the history that matches copy from, and Flush passes on what follows them. Once
 * failed_ or complete_ is set, further input is not decoded.
 */
#include "host/szdd_expander.h"

#include <algorithm>
#include <cstring>

#include "util/bytes.h"
#include "util/fault.h"
#include "util/strings.h"

namespace kvarc::host {
namespace {

constexpr uint8_t kMagic[8] = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33};
constexpr uint8_t kMethodA = 'A';

}  // namespace

// Data that is too short or lacks the signature gives the header as constructed. A known signature
// with another method still has its remaining fields filled in.
SzddHeader ParseSzddHeader(std::span<const uint8_t> first_bytes) {
  SzddHeader header;
  if (first_bytes.size() < kSzddHeaderSize ||
      std::memcmp(first_bytes.data(), kMagic, sizeof kMagic) != 0) {
    return header;
  }
  header.kind = first_bytes[8] == kMethodA ? SzddKind::kSzdd : SzddKind::kUnknownMethod;
  header.missing_char = first_bytes[9];
  header.expanded_length = LoadLe32(first_bytes.data() + 10);
  return header;
}

std::string ExpandedNameOf(std::string_view path, const SzddHeader& header) {
  std::string name(path);
  if (header.kind != SzddKind::kSzdd) return name;
  // The dot is searched for after the last separator, so dots in directory names do not count.
  const size_t separator = name.find_last_of("/\\:");
  const size_t base = separator == std::string::npos ? 0 : separator + 1;
  const size_t dot = name.find('.', base);
  if (dot == std::string::npos) return name;
  // A name that ends in its only dot, such as "README.", loses the dot.
  if (dot + 1 == name.size()) {
    name.pop_back();
    return name;
  }
  if (name.back() != '_') return name;
  auto is_letter = [](char c) { return LowerAscii(c) >= 'a' && LowerAscii(c) <= 'z'; };
  // The last letter found from the end decides the case of the restored one: with a stored 'E',
  // "setup.ex_" becomes "setup.exe"; with 'e', "SETUP.EX_" becomes "SETUP.EXE".
  bool lower = true;
  for (size_t i = name.size(); i > 0; --i) {
    if (is_letter(name[i - 1])) {
      lower = name[i - 1] >= 'a';
      break;
    }
  }
  const char stored = static_cast<char>(header.missing_char);
  if (stored == '\0') {
    name.pop_back();
  } else {
    name.back() = is_letter(stored) ? (lower ? LowerAscii(stored) : UpperAscii(stored)) : stored;
  }
  return name;
}

SzddExpander::SzddExpander(uint32_t expanded_length) : expanded_length_(expanded_length) {}
SzddExpander::~SzddExpander() = default;

bool SzddExpander::Init() {
  out_ = AllocateArray<uint8_t>(kRing + kOutChunk + kGroupMaxOutput);
  if (!out_) return false;
  // The ring starts filled with spaces.
  std::memset(out_.get(), ' ', kRing);
  return true;
}

bool SzddExpander::Flush(ByteSink& out) {
  const size_t count = out_pos_ - kRing;
  if (count == 0 || failed_) return !failed_;
  // The header's length is the file's length: data that would decode beyond
  // it is not written (some compressors emit a padding item at the end).
  const uint64_t room = expanded_length_ > produced_ ? expanded_length_ - produced_ : 0;
  const size_t writable = static_cast<size_t>(std::min<uint64_t>(room, count));
  if (writable && !out.Write(std::span<const uint8_t>(out_.get() + kRing, writable))) {
    failed_ = true;
    return false;
  }
  // Counts all decoded bytes, including those beyond the stated length, so it may end up larger
  // than expanded_length_.
  produced_ += count;
  if (writable < count) {
    complete_ = true;  // everything the header states is written; the rest is ignored
    out_pos_ = kRing;
    return true;
  }
  // The last kRing bytes become the history for the next round. The areas overlap when fewer than
  // kRing bytes were decoded, hence memmove.
  std::memmove(out_.get(), out_.get() + out_pos_ - kRing, kRing);
  out_pos_ = kRing;
  return true;
}

// Returns how many input bytes were used. Unless at_end is set, it stops before a rest shorter
// than kGroupMaxInput, which the caller keeps.
size_t SzddExpander::DecodeGroups(const uint8_t* p, size_t size, bool at_end, ByteSink& out) {
  uint8_t* const o = out_.get();
  size_t i = 0;
  size_t pos = out_pos_;
  const size_t flush_at = kRing + kOutChunk;
  auto copy_match = [&](uint32_t ring_index, uint32_t length) {
    const uint32_t ring_now = static_cast<uint32_t>((ring_pos_ + (pos - out_pos_)) & (kRing - 1));
    uint32_t distance = (ring_now - ring_index) & (kRing - 1);
    // An index equal to the current ring position means the oldest byte, a full ring back, and not
    // the byte about to be written.
    if (distance == 0) distance = kRing;
    const uint8_t* src = o + pos - distance;
    // Byte by byte: a distance shorter than the length repeats recent bytes.
    for (uint32_t k = 0; k < length; ++k) o[pos + k] = src[k];
    pos += length;
  };
  auto commit = [&]() {
    ring_pos_ = static_cast<uint32_t>((ring_pos_ + (pos - out_pos_)) & (kRing - 1));
    out_pos_ = pos;
  };
  for (;;) {
    if (pos >= flush_at) {
      // Flush works on out_pos_ and moves the buffer, so the local position is stored before it
      // and reloaded after it.
      commit();
      if (!Flush(out)) return i;
      if (complete_) return size;
      pos = out_pos_;
    }
    const size_t left = size - i;
    if (left >= kGroupMaxInput) {
      // A whole group is certainly present: no bounds test per item.
      unsigned control = p[i++];
      for (int bit = 0; bit < 8; ++bit, control >>= 1) {
        if (control & 1) {
          o[pos++] = p[i++];
        } else {
          // The second byte holds the top four bits of the index and the length less 3: 0x34 0x12
          // means index 0x134 and length 5.
          const uint32_t ring_index = p[i] | ((p[i + 1] & 0xF0u) << 4);
          const uint32_t length = (p[i + 1] & 0x0Fu) + 3;
          i += 2;
          copy_match(ring_index, length);
        }
      }
      continue;
    }
    if (!at_end || left == 0) break;
    // The last group: items end where the data ends; a match cut in half is
    // data that ended early.
    unsigned control = p[i++];
    for (int bit = 0; bit < 8 && i < size; ++bit, control >>= 1) {
      if (control & 1) {
        o[pos++] = p[i++];
      } else if (size - i < 2) {
        truncated_ = true;
        i = size;
      } else {
        const uint32_t ring_index = p[i] | ((p[i + 1] & 0xF0u) << 4);
        const uint32_t length = (p[i + 1] & 0x0Fu) + 3;
        i += 2;
        copy_match(ring_index, length);
      }
    }
  }
  commit();
  return i;
}

bool SzddExpander::Feed(std::span<const uint8_t> input, ByteSink& out) {
  if (failed_) return false;
  if (complete_) return true;
  // Finish an unfinished group first, topped up from the new input.
  while (carry_size_ > 0) {
    const size_t take = std::min(kGroupMaxInput - carry_size_, input.size());
    std::memcpy(carry_.data() + carry_size_, input.data(), take);
    carry_size_ += take;
    input = input.subspan(take);
    // Still too little to be sure of a whole group; the bytes wait for the next Feed or for
    // Finish.
    if (carry_size_ < kGroupMaxInput) return true;
    const size_t used = DecodeGroups(carry_.data(), carry_size_, false, out);
    if (failed_) return false;
    if (complete_) return true;
    std::memmove(carry_.data(), carry_.data() + used, carry_size_ - used);
    carry_size_ -= used;
  }
  const size_t used = DecodeGroups(input.data(), input.size(), false, out);
  if (failed_) return false;
  if (complete_) return true;
  // The rest is shorter than kGroupMaxInput, so it fits into carry_, which is empty at this point.
  std::memcpy(carry_.data(), input.data() + used, input.size() - used);
  carry_size_ = input.size() - used;
  return true;
}

// Decodes the rest with at_end set, then writes what is still buffered. A match cut in half does
// no harm if the stated length was reached.
SzddExpander::Result SzddExpander::Finish(ByteSink& out) {
  if (!failed_ && !complete_ && carry_size_ > 0) {
    DecodeGroups(carry_.data(), carry_size_, true, out);
    carry_size_ = 0;
  }
  if (!failed_) Flush(out);
  if (failed_) return Result::kOutputFailed;
  // Only data that ends before the stated length is damage.
  if (complete_ || produced_ >= expanded_length_) return Result::kOk;
  return truncated_ ? Result::kTruncated : Result::kLengthMismatch;
}

}  // namespace kvarc::host
