// Helpers of the LHA writing tests: memory ends for the encoder, inputs of
// known shape, a hand-built archive around packed data, and lhasa as the peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lha/lh5_encoder.h"
#include "lha/lha_header.h"
#include "support/test_support.h"
#include "util/byte_io.h"

namespace kvarc::testing {

// Hands the bytes out in chunks of at most `chunk` bytes (0: all at once).
class ChunkedSource final : public ChunkSource {
 public:
  explicit ChunkedSource(std::span<const uint8_t> bytes, size_t chunk = 0) : bytes_(bytes), chunk_(chunk) {}
  std::span<const uint8_t> NextChunk() override;

 private:
  std::span<const uint8_t> bytes_;
  size_t chunk_;
};

// Collects what is written; write number fail_at (1-based, 0: none) fails.
class VectorSink final : public ByteSink {
 public:
  explicit VectorSink(size_t fail_at = 0) : fail_at_(fail_at) {}
  bool Write(std::span<const uint8_t> bytes) override;
  Bytes bytes;
  size_t writes = 0;

 private:
  size_t fail_at_;
};

struct Encoded {
  LhaEncodeOutcome outcome;
  Bytes packed;
};

// Runs the encoder over input (in chunks of `chunk` bytes) with the given
// output limit; kUnlimited asks for the whole stream whatever its size.
inline constexpr uint64_t kUnlimited = ~uint64_t{0};
Encoded EncodeLha(LhaEncoder& encoder, std::span<const uint8_t> input, uint64_t output_limit, size_t chunk = 0);

// Stretches of text, runs, noise and copies from up to 20000 bytes back.
Bytes MixedBytes(size_t size, uint32_t seed);

// The header of every entry from the first one (where the library's search
// finds it, or at `first`), as the library's reader reads them.
std::vector<LhaEntryHeader> ReadHeaders(const std::string& path, std::optional<uint64_t> first = std::nullopt);

// Where the entries of an archive lie, found without the library: a plain
// walk of level 0, 1 and 2 headers from `first`, stopping at an end marker,
// the end of the data, or anything it does not understand.
struct TestExtent {
  size_t offset = 0;
  size_t length = 0;  // header and packed data
  std::string name;   // as stored, 0xFF between directory parts
};
struct TestLayout {
  std::vector<TestExtent> entries;
  size_t end = 0;  // where the walk stopped
  bool end_marker = false;
};
TestLayout WalkForTest(const Bytes& archive, size_t first = 0);

// The archive the library must make of `archive` when it deletes entry
// `index`, as the in-place rewrite does it: later entries moved down, a new
// end marker, zeros up to the old end marker, the rest kept; then, for a
// replacement, the new entry's bytes over that end marker and a new one.
Bytes ExpectedRewrite(const Bytes& archive, const TestLayout& layout, size_t index, const Bytes& appended = {});

// Runs lhasa with the arguments; its exit status and what it printed.
struct ToolRun {
  int status = -1;
  std::string output;
};
ToolRun RunTool(const std::string& command_line);
bool HaveLhasa();
// "lhasa t" accepts the archive.
bool LhasaTests(const std::string& archive);
// The member's bytes as "lhasa p" prints them.
Bytes LhasaPrint(const std::string& archive, const std::string& member);

}  // namespace kvarc::testing
