/*
 * Runs the cabinet engine over files kept in a map and checks its work with separate code. The
 * reader's callbacks land in MemoryFiles, where call counters pick the call that fails;
 * MemoryWriterFiles wraps the same object for the writer, with counters and an error number of its
 * own. Input for the reader starts as a TestCabinet: AddFolder cuts and compresses contents, then
 * BuildCabinet turns the result into bytes. ParseWrittenCabinet goes the other way for the
 * writer's output. WalkRecorder drives a reader in memory and gathers events and extracted bytes,
 * while ReadCabinetFiles extracts from a cabinet on disk.
 */
#include "cab/cab_test_util.h"

#include "cab/cab_host_callbacks.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/quantum_encoder.h"

namespace kvarc::testing {
namespace {

// Low byte first, as in the whole format: 0x0103 becomes 03 01.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes that are already there and never grows the buffer, so at + 4 must not pass
// its end. BuildCabinet uses it for offsets and sizes known only after later parts are written.
void Set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
void PutText(Bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
// The bytes written must match the reserve size stated in the header, whatever the test supplied:
// two bytes fitted to 4 gain two of 0xA5, six are cut to 4.
Bytes Fit(const Bytes& bytes, size_t size) {
  Bytes out(bytes);
  out.resize(size, 0xA5);
  return out;
}

}  // namespace

// ---- MemoryFiles -----------------------------------------------------------------

MemoryFiles::~MemoryFiles() {
  // What is still in the map was not given back through Free, which erases each block it releases,
  // so no block is freed twice.
  for (auto& [block, size] : blocks_) std::free(block);
}

void* MemoryFiles::Alloc(size_t size) noexcept {
  ++allocations;
  // The counter has already moved, so fail_alloc_at = 1 refuses the very first call. A refused
  // call counts as well but leaves the live numbers alone; the call after it can succeed again.
  if ((fail_alloc_at != 0 && allocations == fail_alloc_at) || live_blocks >= max_live_blocks) return nullptr;
  void* block = std::malloc(size);
  if (!block) return nullptr;
  // Free receives just the pointer, so the size is kept here for live_bytes.
  blocks_[block] = size;
  ++live_blocks;
  live_bytes += size;
  peak_bytes = std::max(peak_bytes, live_bytes);
  return block;
}

void MemoryFiles::Free(void* block) noexcept {
  if (!block) return;
  const auto it = blocks_.find(block);
  if (it == blocks_.end()) std::abort();  // not a block of this allocator
  --live_blocks;
  // The size must be read before the erase, which invalidates the iterator.
  live_bytes -= it->second;
  blocks_.erase(it);
  std::free(block);
}

int32_t MemoryFiles::Open(const char* path, int32_t flags, int32_t) noexcept {
  ++opens;
  // Logged ahead of the checks, so refused opens appear in the log too.
  open_log.emplace_back(path, flags);
  if (fail_open_at != 0 && opens == fail_open_at) return -1;
  const bool create = (flags & kCabOpenCreate) != 0;
  if (!create && !files.count(path)) return -1;
  // Creating over an existing file without the truncate flag keeps its bytes; writing then starts
  // at position 0 and overwrites them.
  if (create && ((flags & kCabOpenTruncate) != 0 || !files.count(path))) files[path].clear();
  // Handles count up from 3 and are not reused, so one that was closed finds no entry and its
  // calls fail.
  const int32_t n = next_++;
  // The low two bits of the flags hold the access mode; every mode but read-only may write.
  // Reading is not restricted by the mode.
  open_[n] = {path, 0, (flags & 3) != kCabOpenReadOnly};
  return n;
}

int32_t MemoryFiles::Read(int32_t file, std::span<uint8_t> dest) noexcept {
  ++reads;
  if (fail_read_at != 0 && reads == fail_read_at) return -1;
  const auto it = open_.find(file);
  if (it == open_.end()) return -1;
  // The bytes are looked up by path on each call, so two handles on one path see each other's
  // writes. If the path was erased meanwhile, this creates it again, empty.
  const Bytes& data = files[it->second.path];
  const auto at = static_cast<size_t>(it->second.position);
  // At or past the end is end of file, not an error. The test also keeps the subtraction below
  // from wrapping. With 10 bytes, position 7 and room for 5, the call reads 3.
  if (at >= data.size()) return 0;
  const size_t n = std::min(dest.size(), data.size() - at);
  std::memcpy(dest.data(), data.data() + at, n);
  it->second.position += static_cast<int64_t>(n);
  return static_cast<int32_t>(n);
}

int32_t MemoryFiles::Write(int32_t file, std::span<const uint8_t> bytes) noexcept {
  ++writes;
  if (fail_write_at != 0 && writes == fail_write_at) return -1;
  const auto it = open_.find(file);
  if (it == open_.end() || !it->second.writable) return -1;
  Bytes& data = files[it->second.path];
  const auto at = static_cast<size_t>(it->second.position);
  // Grows but never shrinks. After a seek past the end the gap fills with zeros: 4 bytes, position
  // 10 and a write of 2 give 12 bytes, with 4 to 9 zero.
  if (data.size() < at + bytes.size()) data.resize(at + bytes.size());
  std::memcpy(data.data() + at, bytes.data(), bytes.size());
  it->second.position += static_cast<int64_t>(bytes.size());
  return static_cast<int32_t>(bytes.size());
}

int32_t MemoryFiles::Close(int32_t file) noexcept { return open_.erase(file) ? 0 : -1; }

int64_t MemoryFiles::Seek(int32_t file, int64_t offset, int32_t origin) noexcept {
  ++seeks;
  if (fail_seek_at != 0 && seeks == fail_seek_at) return -1;
  const auto it = open_.find(file);
  if (it == open_.end()) return -1;
  // Stays 0 for an origin that is neither current nor end, which makes the offset count from the
  // start.
  int64_t base = 0;
  if (origin == kCabSeekCurrent) base = it->second.position;
  if (origin == kCabSeekEnd) base = static_cast<int64_t>(files[it->second.path].size());
  // A refused seek leaves the position as it was. Going past the end is allowed; from the end of
  // 100 bytes, offset -10 gives 90.
  if (base + offset < 0) return -1;
  it->second.position = base + offset;
  return it->second.position;
}

// ---- MemoryWriterFiles -----------------------------------------------------------

namespace {

// Counts a call and answers whether it is the one that must fail.
bool Failing(int& count, int fail_at) { return ++count == fail_at; }

}  // namespace

int32_t MemoryWriterFiles::Open(const char* path, int32_t flags, int32_t mode, int32_t& error) noexcept {
  // Failing stands first so that the call is counted even when the exclusive flag refuses it. A
  // call refused here does not reach MemoryFiles, and so is missing from its counter and its
  // open_log.
  if (Failing(opens, fail_open_at) || ((flags & kCabOpenExclusive) != 0 && files.files.count(path))) {
    error = kErrorNumber;
    return -1;
  }
  const int32_t n = files.Open(path, flags, mode);
  if (n == -1) error = kErrorNumber;
  return n;
}

int32_t MemoryWriterFiles::Read(int32_t file, std::span<uint8_t> dest, int32_t& error) noexcept {
  // Either object can make the call fail: this counter first, then the one in MemoryFiles. A short
  // read is end of file and leaves error untouched.
  const int32_t n = Failing(reads, fail_read_at) ? -1 : files.Read(file, dest);
  if (n == -1) error = kErrorNumber;
  return n;
}

int32_t MemoryWriterFiles::Write(int32_t file, std::span<const uint8_t> bytes, int32_t& error) noexcept {
  const int32_t n = Failing(writes, fail_write_at) ? -1 : files.Write(file, bytes);
  // Unlike a read, a write that returns fewer bytes than asked counts as an error.
  if (n != static_cast<int32_t>(bytes.size())) error = kErrorNumber;
  return n;
}

int32_t MemoryWriterFiles::Close(int32_t file, int32_t& error) noexcept {
  // A failing close still closes, as the platform's does.
  const bool failing = Failing(closes, fail_close_at);
  const int32_t r = files.Close(file);
  if (failing || r != 0) {
    error = kErrorNumber;
    return -1;
  }
  return 0;
}

int64_t MemoryWriterFiles::Seek(int32_t file, int64_t offset, int32_t origin, int32_t& error) noexcept {
  const int64_t r = Failing(seeks, fail_seek_at) ? -1 : files.Seek(file, offset, origin);
  // -1 is unambiguous as a failure, since MemoryFiles refuses negative positions.
  if (r == -1) error = kErrorNumber;
  return r;
}

int32_t MemoryWriterFiles::Delete(const char* path, int32_t& error) noexcept {
  // A path that does not exist fails like a requested failure. Handles still open on the path are
  // not looked at.
  if (Failing(deletes, fail_delete_at) || files.files.erase(path) == 0) {
    error = kErrorNumber;
    return -1;
  }
  return 0;
}

bool MemoryWriterFiles::TempName(std::span<char> name) noexcept {
  // A refused call is counted but uses up no number, so the first name granted is "tmp/xx1"
  // however many were refused before.
  if (Failing(temp_names, fail_temp_name_at) || temp_names_fail) return false;
  std::snprintf(name.data(), name.size(), "tmp/xx%d", ++next_temp_);
  return true;
}

int32_t MemoryWriterFiles::FilePlaced(const CabSetParams& params, const char* name, uint32_t size,
                                      bool continued) noexcept {
  // With name "a.txt", size 120, continued, and cabinet "one.cab" the entry reads "a.txt 120
  // continued one.cab".
  placed.push_back(std::string(name) + " " + std::to_string(size) + (continued ? " continued " : " ") +
                   params.cabinet_name);
  return placed_answer;
}

size_t MemoryWriterFiles::temp_files() const {
  size_t n = 0;
  // A backward search that starts at position 0 can match only there, which makes this a test for
  // the prefix.
  for (const auto& [path, bytes] : files.files) n += path.rfind("tmp/", 0) == 0 ? 1 : 0;
  return n;
}

int32_t TestProgress::NextCabinet(CabSetParams& next, uint32_t estimate) noexcept {
  // Kept before the policy runs, so an estimate is recorded even when the policy answers with a
  // failure.
  estimates.push_back(estimate);
  return next_cabinet(next, estimate);
}

int32_t TestProgress::Status(CabStatusKind kind, uint32_t value1, uint32_t value2) noexcept {
  // Recorded first because the count below must include the present status. With a limit of 2 for
  // a kind, its first status answers 0, its second -1, and its third 0 again.
  statuses.push_back({kind, {value1, value2}});
  if (abort_status_at && abort_status_at->first == kind &&
      std::count_if(statuses.begin(), statuses.end(), [kind](const auto& s) { return s.first == kind; }) ==
          abort_status_at->second) {
    return -1;
  }
  return 0;
}

int32_t TestProgress::OpenInfo(const char* path, uint16_t& d, uint16_t& t, uint16_t& a, int32_t& error) noexcept {
  if (open_info_answer_error != 0) {
    error = open_info_answer_error;
    return -1;
  }
  // Opened on MemoryFiles directly, so it counts in that object's opens and not in those of
  // MemoryWriterFiles. The handle passes to the caller; date, time and attributes are set only on
  // success.
  const int32_t n = files.Open((std::string("src/") + path).c_str(), kCabOpenReadOnly, 0);
  if (n == -1) {
    error = 2;
    return -1;
  }
  d = date;
  t = time;
  a = attributes;
  return n;
}

// ---- building ----------------------------------------------------------------------

uint32_t TestChecksum(const Bytes& header_from_offset_4, const Bytes& data) {
  // XORs the bytes as little-endian 32-bit words onto the seed, then the one to three bytes left
  // over.
  auto step = [](const Bytes& bytes, uint32_t seed) {
    uint32_t sum = seed;
    size_t i = 0;
    for (; i + 4 <= bytes.size(); i += 4) {
      sum ^= uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 | uint32_t{bytes[i + 2]} << 16 |
             uint32_t{bytes[i + 3]} << 24;
    }
    // Leftover bytes go in the opposite order to the full words, first byte highest: 01 02 03 adds
    // 0x010203, not 0x030201.
    switch (bytes.size() - i) {
      case 3:
        sum ^= uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        break;
      case 2:
        sum ^= uint32_t{bytes[i]} << 8 | bytes[i + 1];
        break;
      case 1:
        sum ^= bytes[i];
        break;
      default:
        break;
    }
    return sum;
  };
  // The data's sum seeds the header's. The two cannot be joined into one run, because each has to
  // treat its own leftover bytes; 5 bytes of data would shift the header's words.
  return step(header_from_offset_4, step(data, 0));
}

Bytes MszipBlock(std::span<const uint8_t> data, std::span<const uint8_t> history) {
  z_stream z{};
  // Negative window bits ask zlib for a raw deflate stream with a 32 KiB window, without the zlib
  // header and trailer.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
  if (history.size() > 32768) history = history.last(32768);
  if (!history.empty()) {
    // Must come before the first deflate call. The stream may then refer to bytes it does not
    // contain, so it decodes only with the same history in place.
    deflateSetDictionary(&z, const_cast<Bytef*>(history.data()), static_cast<uInt>(history.size()));
  }
  // deflateBound gives the worst case, so one call with Z_FINISH can complete the stream; the two
  // extra bytes hold "CK".
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 2);
  out[0] = 'C';
  out[1] = 'K';
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data() + 2;
  z.avail_out = static_cast<uInt>(out.size() - 2);
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib deflate");
  // total_out counts just the deflate bytes, hence the 2 for "CK".
  out.resize(2 + z.total_out);
  deflateEnd(&z);
  return out;
}

// The stream is not examined, so a test can wrap a malformed one.
Bytes WithCk(std::span<const uint8_t> deflate) {
  Bytes out(deflate.size() + 2);
  out[0] = 'C';
  out[1] = 'K';
  std::copy(deflate.begin(), deflate.end(), out.begin() + 2);
  return out;
}

uint16_t TestCabinet::AddFolder(uint16_t type_word, const std::vector<std::pair<std::string, Bytes>>& contents,
                                uint32_t block_size) {
  const auto index = static_cast<uint16_t>(folders.size());
  Bytes all;
  for (const auto& [name, data] : contents) {
    TestFile f;
    f.name = name;
    f.size = static_cast<uint32_t>(data.size());
    // The running total before this file's bytes are added: files of 10 and 5 bytes get offsets 0
    // and 10.
    f.offset = static_cast<uint32_t>(all.size());
    f.folder = index;
    files.push_back(f);
    all.insert(all.end(), data.begin(), data.end());
  }
  TestFolder folder;
  folder.type_word = type_word;
  // Quantum's models carry over from block to block: the folder is one stream.
  std::vector<Bytes> quantum_frames;
  // The low four bits of the type word choose the method, bits 8 to 12 give the window bits.
  if ((type_word & 0x0F) == 2) quantum_frames = QuantumCompress(all, (type_word >> 8) & 0x1F, block_size);
  // block_size must be 1 to 65535: zero would never advance, and the length is stored in 16 bits.
  // 70000 bytes in blocks of 32768 give 32768, 32768 and 4464; empty contents give a folder
  // without blocks.
  for (size_t at = 0; at < all.size(); at += block_size) {
    const size_t n = std::min<size_t>(block_size, all.size() - at);
    const std::span<const uint8_t> part(all.data() + at, n);
    TestBlock block;
    block.uncompressed = static_cast<uint16_t>(n);
    if ((type_word & 0x0F) == 1) {
      // Passes everything before this block; MszipBlock keeps the last 32768 bytes of it.
      block.bytes = MszipBlock(part, std::span<const uint8_t>(all.data(), at));
    } else if ((type_word & 0x0F) == 2) {
      block.bytes = std::move(quantum_frames[at / block_size]);
    } else {
      block.bytes.assign(part.begin(), part.end());
    }
    folder.blocks.push_back(std::move(block));
  }
  folders.push_back(std::move(folder));
  return index;
}

Bytes BuildCabinet(const TestCabinet& c) {
  // A cabinet with a previous one and reserve fields gets 1 | 4 = 5. The same conditions decide
  // below which optional parts are written, so flags and layout agree.
  const uint16_t flags = static_cast<uint16_t>((c.previous ? 1 : 0) | (c.next ? 2 : 0) | (c.reserve ? 4 : 0));
  Bytes out = ToBytes("MSCF");
  Put32(out, 0);
  Put32(out, 0);  // size, set below
  Put32(out, 0);
  Put32(out, 0);  // files offset, set below
  Put32(out, 0);
  Put16(out, c.version);
  // An override changes the stated number alone; the entries written still follow the folders
  // vector.
  Put16(out, c.folder_count.value_or(static_cast<uint16_t>(c.folders.size())));
  Put16(out, static_cast<uint16_t>(c.files.size()));
  Put16(out, flags);
  Put16(out, c.set_id);
  Put16(out, c.index);
  if (c.reserve) {
    Put16(out, static_cast<uint16_t>(c.header_reserve.size()));
    out.push_back(c.folder_reserve);
    out.push_back(c.data_reserve);
    out.insert(out.end(), c.header_reserve.begin(), c.header_reserve.end());
  }
  if (c.previous) {
    PutText(out, c.previous->first);
    PutText(out, c.previous->second);
  }
  if (c.next) {
    PutText(out, c.next->first);
    PutText(out, c.next->second);
  }
  // Where each folder entry starts. Its first four bytes hold the offset of the folder's data,
  // unknown until the file entries are written.
  std::vector<size_t> folder_at;
  for (const TestFolder& f : c.folders) {
    folder_at.push_back(out.size());
    Put32(out, 0);
    Put16(out, f.block_count.value_or(static_cast<uint16_t>(f.blocks.size())));
    Put16(out, f.type_word);
    const Bytes reserve = Fit(f.reserve, c.folder_reserve);
    out.insert(out.end(), reserve.begin(), reserve.end());
  }
  // The file entries start here. With one folder and no reserve or neighbour names that is 36 + 8
  // = 44.
  Set32(out, 16, static_cast<uint32_t>(out.size()));
  for (const TestFile& f : c.files) {
    Put32(out, f.size);
    Put32(out, f.offset);
    Put16(out, f.folder);
    Put16(out, f.date);
    Put16(out, f.time);
    Put16(out, f.attributes);
    PutText(out, f.name);
  }
  for (size_t i = 0; i < c.folders.size(); ++i) {
    Set32(out, folder_at[i], static_cast<uint32_t>(out.size()));
    for (const TestBlock& b : c.folders[i].blocks) {
      // Built apart because the checksum covers these bytes yet is stored in front of them.
      Bytes header_tail;
      Put16(header_tail, static_cast<uint16_t>(b.bytes.size()));
      Put16(header_tail, b.uncompressed);
      const Bytes reserve = Fit(b.reserve, c.data_reserve);
      header_tail.insert(header_tail.end(), reserve.begin(), reserve.end());
      uint32_t sum = b.checksum ? TestChecksum(header_tail, b.bytes) : 0;
      // Flips a single bit, so the stored value differs from the right one. Combined with checksum
      // = false it stores 0x00010000 instead of 0.
      if (b.corrupt_checksum) sum ^= 0x00010000;
      Put32(out, sum);
      out.insert(out.end(), header_tail.begin(), header_tail.end());
      out.insert(out.end(), b.bytes.begin(), b.bytes.end());
    }
  }
  // Has to be last, when nothing more is appended.
  Set32(out, 8, static_cast<uint32_t>(out.size()));
  return out;
}

// Follows the parts in order and returns at the first inconsistency, with ok still false and what
// was read so far kept for the test to inspect.
ParsedCabinet ParseWrittenCabinet(const Bytes& b) {
  ParsedCabinet c;
  // The fixed header takes 36 bytes. The readers below check no bounds themselves, so each use
  // needs a size check like this one before it.
  if (b.size() < 36) return c;
  auto u16 = [&b](size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); };
  auto u32 = [&b](size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
  };
  size_t at = 36;
  auto text = [&](std::string& out) {
    while (at < b.size() && b[at] != 0) out.push_back(static_cast<char>(b[at++]));
    // Steps over the terminator. If the text ran to the end of the bytes, this leaves the position
    // past it, and the checks that follow stop the parse.
    ++at;
  };
  c.signature.assign(b.begin(), b.begin() + 4);
  c.size = u32(8);
  c.flags = u16(30);
  c.set_id = u16(32);
  c.index = u16(34);
  if (c.flags & 1) {
    text(c.previous_cabinet);
    text(c.previous_disk);
  }
  if (c.flags & 2) {
    text(c.next_cabinet);
    text(c.next_disk);
  }
  const uint16_t folders = u16(26);
  for (uint16_t i = 0; i < folders && at + 8 <= b.size(); ++i, at += 8) {
    c.folders.push_back({u32(at), u16(at + 4), u16(at + 6), {}});
  }
  // The file entries must begin right where the folder entries end; a gap counts as inconsistent.
  if (u32(16) != at) return c;
  const uint16_t files = u16(28);
  for (uint16_t i = 0; i < files && at + 16 <= b.size(); ++i) {
    TestFile f;
    f.size = u32(at);
    f.offset = u32(at + 4);
    f.folder = u16(at + 8);
    f.date = u16(at + 10);
    f.time = u16(at + 12);
    f.attributes = u16(at + 14);
    at += 16;
    text(f.name);
    c.files.push_back(f);
  }
  // The loops above also stop when the bytes run out, which shows here as fewer entries than the
  // header states.
  if (c.files.size() != files || c.folders.size() != folders) return c;
  size_t data_at = at;
  for (ParsedFolder& f : c.folders) {
    // Folder data must follow without gaps, the first straight after the file entries and the next
    // after the last block before it.
    if (f.first_block != data_at) return c;
    for (uint16_t k = 0; k < f.block_count; ++k) {
      if (data_at + 8 > b.size()) return c;
      ParsedBlock block{u16(data_at + 4), u16(data_at + 6), false};
      if (data_at + 8 + block.compressed > b.size()) return c;
      // Bytes 4 to 7 of the block header, the two sizes: what the checksum covers besides the data
      // when there are no reserve bytes.
      const Bytes tail(b.begin() + static_cast<long>(data_at) + 4, b.begin() + static_cast<long>(data_at) + 8);
      const Bytes data(b.begin() + static_cast<long>(data_at) + 8,
                       b.begin() + static_cast<long>(data_at) + 8 + block.compressed);
      // A stored 0 means no checksum and is reported as not ok. The result stays with the block
      // and does not affect the cabinet's ok.
      block.checksum_ok = u32(data_at) != 0 && u32(data_at) == TestChecksum(tail, data);
      f.blocks.push_back(block);
      data_at += 8 + block.compressed;
    }
  }
  // The last block must end exactly at the end of the bytes, so trailing data fails as well.
  c.ok = c.signature == "MSCF" && u16(24) == 0x0103 && c.size == b.size() && data_at == b.size();
  return c;
}

Bytes FixtureText(int lines) {
  static const char* const kWords[] = {"archive", "entry", "member", "header", "record",
                                       "window",  "symbol", "stream", "block",  "length"};
  std::string out;
  for (int i = 0; i < lines; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%05d", i);
    out += number;
    for (int k = 0; k < 8; ++k) {
      out += ' ';
      out += kWords[(i * 7 + k) % 10];
    }
    out += '\n';
  }
  return ToBytes(out);
}

Bytes FixtureBinary(size_t size) {
  Bytes out;
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    // The mask keeps 31 bits of state. Constants, seed and the bits taken decide every byte, so
    // changing one here breaks the match with the fixture script. A shorter size yields a prefix
    // of a longer one.
    x = (x * 1103515245u + 12345u) & 0x7FFFFFFFu;
    out.push_back(static_cast<uint8_t>((x >> 16) & 0xFF));
  }
  return out;
}

Bytes PatternBytes(size_t size, uint32_t seed) {
  Bytes out(size);
  // The multiplication spreads neighbouring seeds far apart, and the 1 keeps seed 0 from starting
  // at 0. Overflow wraps, as defined for unsigned numbers.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

Bytes TextLike(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"cabinet ", "folder ", "block ", "window ", "stream ", "file ", "data\n"};
  Bytes out;
  uint32_t x = seed + 7;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    const char* w = kWords[(x >> 16) % 7];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  // The loop can overshoot by part of a word; the cut makes the size exact, often in the middle of
  // a word.
  out.resize(size);
  return out;
}

namespace {

// Extracts through a single scratch file, truncated at each copy event, so a file's bytes must be
// collected at its close event before the next one begins.
struct DiskReadBack {
  std::string scratch;
  std::vector<std::pair<std::string, Bytes>> files;
  static int32_t Notify(CabNotify event, CabNotification& n) {
    auto* self = static_cast<DiskReadBack*>(n.context);
    if (event == CabNotify::kCopyFile) {
      return CabHostCallbacks().Open(self->scratch.c_str(),
                                     kCabOpenWriteOnly | kCabOpenCreate | kCabOpenTruncate | kCabOpenBinary,
                                     kCabPermissionRead | kCabPermissionWrite);
    }
    if (event == CabNotify::kCloseFileInfo) {
      // Closed before ReadFile opens the same path, so that the whole contents are there to read.
      CabHostCallbacks().Close(n.handle);
      self->files.emplace_back(n.name, ReadFile(self->scratch));
      return 1;
    }
    return 0;
  }
};

}  // namespace

std::vector<std::pair<std::string, Bytes>> ReadCabinetFiles(const std::string& path) {
  ScratchDir dir;
  DiskReadBack walk{dir.Sub("file"), {}};
  CabError error;
  CabReader* reader = CabReaderCreate(CabHostCallbacks(), 1, error);
  if (!reader) return {};
  // The reader takes directory and name apart, and the directory keeps its slash: "a/b/c.cab"
  // becomes "a/b/" and "c.cab"; without a slash the directory is empty.
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string where = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const bool ok = CabReaderCopy(*reader, name.c_str(), where.c_str(), 0, DiskReadBack::Notify, nullptr, &walk);
  CabReaderDestroy(reader);
  // Files extracted before a failure are dropped, so an empty result can also mean a cabinet
  // without files.
  return ok ? walk.files : std::vector<std::pair<std::string, Bytes>>{};
}

// ---- WalkRecorder ----------------------------------------------------------------

bool WalkRecorder::Walk(CabReader& reader, const char* name, const char* path, uint32_t flags,
                        CabBlockHookFn hook) {
  // Notify is static, so this object travels as the context and comes back in the notification.
  return CabReaderCopy(reader, name, path, flags, &WalkRecorder::Notify, hook, this);
}

int32_t WalkRecorder::Notify(CabNotify event, CabNotification& n) {
  auto* self = static_cast<WalkRecorder*>(n.context);
  // A null name must not reach the string constructor, so it becomes empty text.
  const std::string name = n.name ? n.name : "";
  switch (event) {
    case CabNotify::kCabinetInfo:
      self->events.push_back("info");
      return self->cabinet_info_answer;
    case CabNotify::kPartialFile:
      self->events.push_back("partial " + name);
      return self->partial_answer;
    case CabNotify::kCopyFile: {
      self->events.push_back("copy " + name);
      // A fixed answer goes ahead of accept and opens no file. The event is already recorded, so
      // refused files show up in events too.
      if (self->copy_answer) return *self->copy_answer;
      if (!self->accept(name)) return 0;
      return self->files.Open(("out/" + name).c_str(), kCabOpenWriteOnly | kCabOpenCreate | kCabOpenTruncate,
                              kCabPermissionRead | kCabPermissionWrite);
    }
    case CabNotify::kCloseFileInfo:
      self->events.push_back("close " + name);
      self->closes.push_back(n);
      self->files.Close(n.handle);
      // A copy taken after the close, so later changes to the file in memory do not reach it. A
      // second file of the same name replaces the first.
      self->extracted[name] = self->files.files["out/" + name];
      return self->close_answer;
    case CabNotify::kNextCabinet:
      self->events.push_back("next");
      // Saved before the policy runs, since that may rewrite the notification.
      self->next_cabinet_errors.push_back(n.error);
      return self->next_cabinet(n);
    case CabNotify::kEnumerate:
      self->events.push_back("enum");
      return self->enumerate(n);
  }
  return 0;
}

}  // namespace kvarc::testing
