/*
 * Gives the writing tests a source and sink in memory, seeded input, and three independent views
 * of an archive. ReadHeaders asks the library's own reader, WalkForTest parses the bytes by
 * itself, and RunTool lets lhasa judge the file. ExpectedRewrite takes the layout WalkForTest
 * found and builds the bytes a deletion or replacement should leave.
 */
#include "lha/lha_write_test_util.h"

#include "lha/lha_file.h"

#include <array>
#include <cstdio>
#include <random>
#include <sys/wait.h>

namespace kvarc::testing {

// With a chunk of 4, ten bytes come out as 4, 4, 2 and then empty spans, which mark the end.
std::span<const uint8_t> ChunkedSource::NextChunk() {
  const size_t n = chunk_ == 0 ? bytes_.size() : std::min(chunk_, bytes_.size());
  const auto chunk = bytes_.first(n);
  bytes_ = bytes_.subspan(n);
  return chunk;
}

// Once fail_at is reached every later write fails too. Failed writes are counted but leave no
// bytes: with fail_at 2, only the first write is stored.
bool VectorSink::Write(std::span<const uint8_t> data) {
  if (fail_at_ != 0 && ++writes >= fail_at_) return false;
  if (fail_at_ == 0) ++writes;
  bytes.insert(bytes.end(), data.begin(), data.end());
  return true;
}

Encoded EncodeLha(LhaEncoder& encoder, std::span<const uint8_t> input, uint64_t output_limit, size_t chunk) {
  ChunkedSource source(input, chunk);
  VectorSink sink;
  Encoded e;
  e.outcome = encoder.Encode(source, sink, input.size(), output_limit);
  // Taken whatever the outcome, so packed may hold a partial stream.
  e.packed = std::move(sink.bytes);
  return e;
}

Bytes MixedBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const size_t n = 1 + rng() % 3000;
    switch (rng() % 4) {
      case 0: {
        const Bytes t = TextBytes(n, static_cast<uint32_t>(rng()));
        out.insert(out.end(), t.begin(), t.end());
        break;
      }
      case 1:
        out.insert(out.end(), n, static_cast<uint8_t>(rng()));
        break;
      case 2: {
        const Bytes r = RandomBytes(n % 300, static_cast<uint32_t>(rng()));
        out.insert(out.end(), r.begin(), r.end());
        break;
      }
      // With nothing written yet this adds nothing and the loop draws again.
      default:
        // A copy of something seen before, up to 20000 bytes back.
        if (!out.empty()) {
          const size_t back = 1 + rng() % std::min<size_t>(out.size(), 20000);
          const size_t from = out.size() - back;
          // Reads bytes this same loop has just added when back is shorter than the copy: back 2
          // after "ab" goes on as "abab".
          for (size_t i = 0; i < n % 600; ++i) out.push_back(out[from + i]);
        }
        break;
    }
  }
  // The last stretch may overshoot, so it is cut to the exact size.
  out.resize(size);
  return out;
}

std::vector<LhaEntryHeader> ReadHeaders(const std::string& path, std::optional<uint64_t> first) {
  std::vector<LhaEntryHeader> out;
  host::File f = host::File::Open(path, host::Access::kRead, host::Share::kReadWrite, host::Disposition::kOpenExisting);
  if (!f.IsOpen()) return out;
  const host::NativeHandle handle = f.Release();
  // Takes the released handle back so that it is closed on return; declared before file, it
  // outlives it.
  const host::File owner = host::File::Adopt(handle);
  LhaFile file(handle);
  std::vector<uint8_t> scratch(kLhaHeaderScratch);
  if (!file.Init() || !file.Begin()) return out;
  // Tests whether first is set, not its value, so an offset of 0 starts there without a search.
  for (std::optional<uint64_t> at = first ? first : LhaScanFirstHeader(file); at;) {
    file.Seek(*at);
    LhaEntryHeader h;
    if (LhaReadHeader(file, std::span<uint8_t, kLhaHeaderScratch>(scratch.data(), kLhaHeaderScratch), &h) !=
        LhaHeaderRead::kHeader) {
      break;
    }
    out.push_back(h);
    at = h.next_offset();
  }
  return out;
}

TestLayout WalkForTest(const Bytes& a, size_t first) {
  TestLayout t;
  const auto le16 = [&a](size_t at) { return size_t{a[at]} | size_t{a[at + 1]} << 8; };
  const auto le32 = [&a](size_t at) {
    return size_t{a[at]} | size_t{a[at + 1]} << 8 | size_t{a[at + 2]} << 16 | size_t{a[at + 3]} << 24;
  };
  size_t at = first;
  for (;;) {
    // Set before any check, so each early return leaves end at the start of the entry that stopped
    // the walk.
    t.end = at;
    if (at >= a.size()) return t;
    if (a[at] == 0) {
      t.end_marker = true;
      return t;
    }
    if (at + 22 > a.size()) return t;
    const int level = a[at + 20];
    size_t header = 0;
    size_t packed = le32(at + 7);
    std::string name;
    if (level == 0 || level == 1) {
      header = size_t{a[at]} + 2;
      if (at + header > a.size()) return t;
      name.assign(reinterpret_cast<const char*>(&a[at + 22]), a[at + 21]);
      if (level == 1) {
        // Extended headers follow the base header and count in the packed size.
        size_t next = le16(at + header - 2);
        size_t ext = 0;
        while (next != 0) {
          // Three bytes is the least a link can have: its type and the next size. The data is
          // therefore next - 3 bytes long.
          if (at + header + ext + next > a.size() || next < 3) return t;
          const size_t e = at + header + ext;
          if (a[e] == 0x01) name.assign(reinterpret_cast<const char*>(&a[e + 1]), next - 3);
          if (a[e] == 0x02) name = std::string(reinterpret_cast<const char*>(&a[e + 1]), next - 3) + name;
          ext += next;
          next = le16(e + next - 2);
        }
        header += ext;
        // Moves the chain from data to header: a stated size of 112 with a 12-byte chain leaves
        // 100 packed bytes.
        packed -= ext;
      }
    } else if (level == 2) {
      header = le16(at);
      // Kept apart until the chain ends, so name and directory may come in either order.
      std::string dir;
      for (size_t e = at + 26, next = le16(at + 24); next != 0;) {
        if (e + next > at + header || next < 3) return t;
        if (a[e] == 0x01) name.assign(reinterpret_cast<const char*>(&a[e + 1]), next - 3);
        if (a[e] == 0x02) dir.assign(reinterpret_cast<const char*>(&a[e + 1]), next - 3);
        const size_t following = le16(e + next - 2);
        e += next;
        next = following;
      }
      name = dir + name;
    } else {
      return t;
    }
    if (at + header + packed > a.size()) return t;
    t.entries.push_back({at, header + packed, name});
    at += header + packed;
  }
}

Bytes ExpectedRewrite(const Bytes& a, const TestLayout& layout, size_t index, const Bytes& appended) {
  // Keeps everything before the deleted entry, including bytes ahead of the first one; index must
  // be a valid entry.
  Bytes out(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(layout.entries[index].offset));
  for (size_t i = index + 1; i < layout.entries.size(); ++i) {
    const auto from = a.begin() + static_cast<std::ptrdiff_t>(layout.entries[i].offset);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(layout.entries[i].length));
  }
  out.insert(out.end(), appended.begin(), appended.end());
  out.push_back(0);
  // With entries of 30, 40 and 50 bytes and a marker at 120, deleting the second gives 80 bytes, a
  // marker, then zeros up to 121.
  const size_t old_end = layout.end + (layout.end_marker ? 1 : 0);
  while (out.size() < old_end) out.push_back(0);
  // Starts at out.size(), so kept bytes stay at their old offsets and those under a longer result
  // are gone.
  for (size_t i = out.size(); i < a.size(); ++i) out.push_back(a[i]);
  return out;
}

ToolRun RunTool(const std::string& command_line) {
  ToolRun run;
  FILE* p = popen((command_line + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return run;
  std::array<char, 65536> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) run.output.append(buf.data(), n);
  const int status = pclose(p);
  // Stays -1 when the tool did not exit normally, as after a signal, or when popen failed.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool HaveLhasa() { return RunTool("command -v lhasa").status == 0; }

// The single quotes keep spaces in the path literal, so the path must contain no single quote
// itself.
bool LhasaTests(const std::string& archive) { return RunTool("lhasa tq '" + archive + "'").status == 0; }

// The exit status is dropped, so an empty result can mean an empty member or a failed run.
Bytes LhasaPrint(const std::string& archive, const std::string& member) {
  const ToolRun run = RunTool("lhasa pq '" + archive + "' '" + member + "'");
  return Bytes(run.output.begin(), run.output.end());
}

}  // namespace kvarc::testing
