/*
 * Reads ZIP archives record by record and builds stored ones by hand, so that tests can hold the
 * library's results against a second reading of the same bytes. ReadLayout finds the end record
 * from the back, takes the count, size and offset from it or from the ZIP64 end record, and walks
 * the central directory from there. ZipBuilder::Build writes local headers with their data first,
 * then the directory and the end records, in the layout ReadLayout reads back. The listing and
 * extraction helpers work on a handle the caller has already opened.
 */
#include "zip/zip_test_util.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "util/bytes.h"
#include "util/crc32.h"

namespace kvarc::testing {

// The fields are filled in as the records are read and ok is set last, so a layout with ok false
// can still hold an end offset, a prefix and some entries.
ZipLayout ReadLayout(const Bytes& b) {
  ZipLayout layout;
  if (b.size() < 22) return layout;
  size_t end = std::string::npos;
  // The decrement happens in the condition, so the first position tried is size - 22 and a file of
  // exactly 22 bytes is still looked at, at position 0. The 66000 byte window covers the record
  // with its longest comment, 22 + 65535 = 65557.
  for (size_t p = b.size() - 22 + 1; p-- > 0 && b.size() - p <= 66000;) {
    if (std::memcmp(&b[p], "PK\x05\x06", 4) == 0) {
      end = p;
      break;
    }
  }
  if (end == std::string::npos) return layout;
  uint64_t count = LoadLe16(&b[end + 10]);
  uint64_t size = LoadLe32(&b[end + 12]);
  uint64_t offset = LoadLe32(&b[end + 16]);
  layout.end_offset = end;
  // The ZIP64 end record, through the locator right before the end record,
  // for the fields the end record escapes.
  uint64_t directory_end = end;
  // An archive of exactly 65535 members looks escaped too. Without a locator in front of the end
  // record its count is simply kept.
  const bool escaped = count == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF;
  if (escaped && end >= 20 && std::memcmp(&b[end - 20], "PK\x06\x07", 4) == 0) {
    const uint64_t at = LoadLe64(&b[end - 20 + 8]);
    if (at + 56 > end - 20 || std::memcmp(&b[at], "PK\x06\x06", 4) != 0) return layout;
    layout.zip64 = true;
    // With ZIP64 records in between, the directory ends at the ZIP64 end record, and the prefix
    // below has to be measured from there.
    directory_end = at;
    if (count == 0xFFFF) count = LoadLe64(&b[at + 32]);
    if (size == 0xFFFFFFFF) size = LoadLe64(&b[at + 40]);
    if (offset == 0xFFFFFFFF) offset = LoadLe64(&b[at + 48]);
  }
  // A directory of 100 bytes recorded at offset 500 but ending at 604 gives a prefix of 4.
  layout.prefix = directory_end > offset + size ? directory_end - offset - size : 0;
  uint64_t at = offset + layout.prefix;
  layout.directory_offset = at;
  for (uint64_t i = 0; i < count; ++i) {
    if (at + 46 > b.size() || std::memcmp(&b[at], "PK\x01\x02", 4) != 0) return layout;
    CentralEntry e;
    e.version_made_by = LoadLe16(&b[at + 4]);
    e.version_needed = LoadLe16(&b[at + 6]);
    e.flags = LoadLe16(&b[at + 8]);
    e.method = LoadLe16(&b[at + 10]);
    e.crc32 = LoadLe32(&b[at + 16]);
    e.compressed_size = LoadLe32(&b[at + 20]);
    e.uncompressed_size = LoadLe32(&b[at + 24]);
    const uint16_t n = LoadLe16(&b[at + 28]), x = LoadLe16(&b[at + 30]), c = LoadLe16(&b[at + 32]);
    e.internal_attributes = LoadLe16(&b[at + 36]);
    e.external_attributes = LoadLe32(&b[at + 38]);
    // Kept as recorded: the prefix is not added, and a value escaped to a ZIP64 extra field stays
    // 0xFFFFFFFF.
    e.local_header_offset = LoadLe32(&b[at + 42]);
    if (at + 46 + n > b.size()) return layout;
    e.name.assign(reinterpret_cast<const char*>(&b[at + 46]), n);
    layout.entries.push_back(e);
    at += 46u + n + x + c;
  }
  layout.ok = true;
  return layout;
}

std::vector<std::string> ListUntilEnd(ArcHandle* h, uint32_t* end) {
  std::vector<std::string> names;
  ArcFindData find{};
  uint32_t r = kvArcFindFirst(h, &find);
  for (; r == ARC_STATUS_OK; r = kvArcFindNext(h, &find)) names.emplace_back(find.entry_name);
  *end = r;
  return names;
}

Extraction ExtractInto(ArcHandle* h, const std::string& name) {
  ScratchDir out;
  ArcFindData find{};
  find.entry_name = name.c_str();
  Extraction x;
  x.answer = kvArcExtract(h, &find, out.path().c_str());
  x.status = h->status;
  for (const auto& e : std::filesystem::directory_iterator(out.path())) {
    x.files.emplace_back(e.path().filename().string(), ReadFile(e.path()));
  }
  // Directory iteration has no fixed order; sorting lets two extractions be compared with ==.
  std::sort(x.files.begin(), x.files.end());
  return x;
}

Bytes NoEntryArchive() {
  Bytes b = ToBytes("PK\x03\x04" + std::string(200, 'z'));
  // Claims one entry and a directory of 46 bytes at offset 10, which falls among the filler bytes.
  const Bytes end = {'P', 'K', 5, 6, 0, 0, 0, 0, 1, 0, 1, 0, 46, 0, 0, 0, 10, 0, 0, 0, 0, 0};
  b.insert(b.end(), end.begin(), end.end());
  return b;
}

namespace {
void Le16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Le32(Bytes& b, uint32_t v) {
  Le16(b, v & 0xFFFF);
  Le16(b, v >> 16);
}
}  // namespace

Bytes ZipBuilder::Build(int total_entries) const {
  Bytes out, central;
  for (const Member& m : members_) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = ComputeCrc32(m.data);
    const Bytes sig_local = {'P', 'K', 3, 4};
    out.insert(out.end(), sig_local.begin(), sig_local.end());
    Le16(out, 10);  // version needed 1.0
    Le16(out, 0);   // flags
    Le16(out, 0);   // stored
    Le16(out, 0x7821);
    Le16(out, 0x5822);
    Le32(out, crc);
    Le32(out, static_cast<uint32_t>(m.data.size()));
    Le32(out, static_cast<uint32_t>(m.data.size()));
    Le16(out, static_cast<uint32_t>(m.name.size()));
    Le16(out, 0);
    out.insert(out.end(), m.name.begin(), m.name.end());
    out.insert(out.end(), m.data.begin(), m.data.end());
    const Bytes sig_central = {'P', 'K', 1, 2};
    central.insert(central.end(), sig_central.begin(), sig_central.end());
    // The shift binds tighter than the or: host system 3 gives 0x0314.
    Le16(central, 20u | uint32_t{m.host_system} << 8);
    Le16(central, 10);
    Le16(central, 0);
    Le16(central, 0);
    Le16(central, 0x7821);
    Le16(central, 0x5822);
    Le32(central, crc);
    Le32(central, static_cast<uint32_t>(m.data.size()));
    Le32(central, static_cast<uint32_t>(m.data.size()));
    Le16(central, static_cast<uint32_t>(m.name.size()));
    Le16(central, 0);
    Le16(central, 0);
    Le16(central, 0);
    Le16(central, 0);
    Le32(central, m.external_attributes);
    Le32(central, offset);
    central.insert(central.end(), m.name.begin(), m.name.end());
  }
  const uint32_t directory = static_cast<uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  uint32_t count = total_entries < 0 ? static_cast<uint32_t>(members_.size())
                                     : static_cast<uint32_t>(total_entries);
  if (count > 0xFFFF) {
    // The count goes to a ZIP64 end record and its locator (the ZIP application
    // note 4.3.14 and 4.3.15); the end record escapes it.
    const uint32_t zip64_end = static_cast<uint32_t>(out.size());
    const Bytes sig_zip64 = {'P', 'K', 6, 6}, sig_locator = {'P', 'K', 6, 7};
    out.insert(out.end(), sig_zip64.begin(), sig_zip64.end());
    // The record's 56 bytes less the 12 of the signature and this size field.
    Le32(out, 44);
    Le32(out, 0);
    Le16(out, 45);
    Le16(out, 45);
    Le32(out, 0);
    Le32(out, 0);
    for (const uint64_t v : {uint64_t{count}, uint64_t{count}, uint64_t{central.size()}, uint64_t{directory}}) {
      Le32(out, static_cast<uint32_t>(v));
      Le32(out, static_cast<uint32_t>(v >> 32));
    }
    out.insert(out.end(), sig_locator.begin(), sig_locator.end());
    Le32(out, 0);
    Le32(out, zip64_end);
    Le32(out, 0);
    Le32(out, 1);
    // Sends readers to the locator; cut to 16 bits, 70000 would read as 4464.
    count = 0xFFFF;
  }
  const Bytes sig_end = {'P', 'K', 5, 6};
  out.insert(out.end(), sig_end.begin(), sig_end.end());
  Le16(out, 0);
  Le16(out, 0);
  Le16(out, count);
  Le16(out, count);
  Le32(out, static_cast<uint32_t>(central.size()));
  Le32(out, directory);
  Le16(out, 0);
  return out;
}

}  // namespace kvarc::testing
