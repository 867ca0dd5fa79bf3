/*
 * Gives tests their scratch space, their input data and the means to check results. ScratchDir
 * owns a temporary directory into which CopyFixture places copies of fixtures, so a test can
 * change them freely. ReadReferenceRows finds its table through CorpusDir and yields no rows
 * without a corpus; Sha256Hex makes digests to compare with those rows. The data generators depend
 * only on their arguments, so a failing input can be made again from its size and seed. File reads
 * and writes report failure by exception, while the clean-up in the destructor ignores errors.
 */
#include "support/test_support.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string_view>

namespace kvarc::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() /
                         ("kvarc-test-" + std::to_string(rd()) + std::to_string(attempt));
    std::error_code ec;
    // create_directory answers false for a name that already exists, so a directory of another run
    // is never adopted; the next attempt draws a new name.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a scratch directory");
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Tests may leave read-only files or directories behind; make them removable.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // A directory gets its permissions here before the increment tries to enter it; the other
    // order would fail on an unreadable one. The error_code overloads keep the destructor from
    // throwing.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

Bytes ReadFile(const fs::path& path) {
  // Opening at the end makes tellg the file's size. An empty file gives size 0, and the read of no
  // bytes still succeeds.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Read whole in one piece: byte by byte is slow on the archives of tens of
  // thousands of members some tests make.
  Bytes b(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()))) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return b;
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in an error state, so this check reports that as well as a
  // failed write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void WriteFile(const fs::path& path, std::string_view text) { WriteFile(path, ToBytes(text)); }

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string Fixture(std::string_view relative) {
  return (fs::path(KVARC_FIXTURE_DIR) / relative).string();
}

std::set<std::string> DirectoryNames(const fs::path& dir) {
  // A sorted set makes comparisons independent of the order in which the file system lists
  // entries.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::set<std::string> TreeNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(fs::relative(e.path(), dir).string());
  return names;
}

fs::path CorpusDir() {
  // A non-empty variable decides alone: if it names no directory the corpus counts as absent, with
  // no fall back to the built-in path.
  if (const char* env = std::getenv("KVARC_CORPUS_DIR"); env && *env) {
    return fs::is_directory(env) ? fs::path(env) : fs::path();
  }
  fs::path dir(KVARC_CORPUS_DIR);
  std::error_code ec;
  return fs::is_regular_file(dir / "REFERENCE.tsv", ec) ? dir : fs::path();
}

namespace {

// The stored name: valid UTF-8 as it is, other bytes as \xHH.
std::string UnescapeEntry(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // For "\x41" the two digits give 65, the letter A; i moves on by 3 here and by 1 in the loop,
    // past all four characters. A backslash without an x and two more characters after it is kept
    // as it is.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<ReferenceRow> ReadReferenceRows(std::string_view format) {
  std::vector<ReferenceRow> rows;
  const fs::path corpus = CorpusDir();
  if (corpus.empty()) return rows;
  std::ifstream in(corpus / "REFERENCE.tsv");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
      // Adjacent tabs give an empty field, so later columns keep their places. The last field has
      // no tab after it and runs to the end of the line.
      const size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Short rows are padded with empty fields and extra columns dropped, which makes the indexes
    // up to f[8] below valid.
    f.resize(9);
    if (!format.empty() && f[1] != format) continue;
    rows.push_back({f[0], f[1], UnescapeEntry(f[2]), f[3], f[4], f[5], f[6], f[7], f[8]});
  }
  return rows;
}

// FIPS 180-4 SHA-256, enough for comparing test output with reference digests.
std::string Sha256Hex(const Bytes& bytes) {
  static constexpr std::array<uint32_t, 64> k = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  Bytes msg = bytes;
  const uint64_t bit_len = static_cast<uint64_t>(bytes.size()) * 8;
  // The padding must end on a 64-byte boundary with 8 bytes left for the length. A 3-byte input
  // takes 0x80, 52 zeros and the length, 64 bytes in all; a 56-byte input no longer fits one block
  // and grows to 128.
  msg.push_back(0x80);
  while (msg.size() % 64 != 56) msg.push_back(0);
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<uint8_t>(bit_len >> (i * 8)));
  // n must be 1 to 31, since a shift by 32 is undefined for a 32-bit value.
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t off = 0; off < msg.size(); off += 64) {
    std::array<uint32_t, 64> w{};
    for (int i = 0; i < 16; ++i) {
      w[i] = uint32_t{msg[off + i * 4]} << 24 | uint32_t{msg[off + i * 4 + 1]} << 16 |
             uint32_t{msg[off + i * 4 + 2]} << 8 | uint32_t{msg[off + i * 4 + 3]};
    }
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    auto v = h;
    for (int i = 0; i < 64; ++i) {
      uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
      uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
      uint32_t t1 = v[7] + s1 + ch + k[i] + w[i];
      uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
      uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      uint32_t t2 = s0 + maj;
      // The braces build a whole new array from the old values before the assignment, so no
      // element is read after it was overwritten.
      v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    for (int i = 0; i < 8; ++i) h[i] += v[i];
  }
  std::string out;
  // Eight hex digits and the terminating null; %08x keeps leading zeros, so the digest always has
  // 64 characters.
  char buf[9];
  for (uint32_t word : h) {
    std::snprintf(buf, sizeof buf, "%08x", word);
    out += buf;
  }
  return out;
}

Bytes RandomBytes(size_t size, uint32_t seed) {
  // The standard fixes the output of mt19937 for a given seed, but not that of its distributions,
  // so the generators here use raw draws.
  std::mt19937 rng(seed);
  Bytes b(size);
  for (auto& x : b) x = static_cast<uint8_t>(static_cast<uint32_t>(rng()) >> 24);
  return b;
}

Bytes TextBytes(size_t size, uint32_t seed) {
  static constexpr std::string_view kWords[] = {
      "the ",     "archive ", "member ",  "of ",      "and ",       "compressed ", "window ",
      "a ",       "block ",   "to ",      "header ",  "is ",        "deflate ",    "file ",
      "in ",      "length ",  "distance ", "code ",   "stream ",    "with ",       "bytes.\n",
      "table ",   "entry ",   "scanner ", "Huffman ", "literal, ",  "match ",      "data\n"};
  std::mt19937 rng(seed);
  Bytes b;
  b.reserve(size);
  while (b.size() < size) {
    // Zipf-like: low indices far more often.
    const size_t i = std::min<size_t>(std::size(kWords) - 1, (rng() % 64) * (rng() % 64) / 140);
    for (char c : kWords[i]) {
      if (b.size() == size) break;
      b.push_back(static_cast<uint8_t>(c));
    }
  }
  return b;
}

Bytes BinaryBytes(size_t size, uint32_t seed) {
  // Records of little-endian counters and flags with some noise, like tables
  // in an executable.
  std::mt19937 rng(seed);
  Bytes b;
  b.reserve(size);
  uint32_t counter = 0x1000;
  while (b.size() < size) {
    // The counter grows by 4, and in about a third of the records by up to 63 more. The second
    // draw happens only then, so any change to the draws alters all data that follows for the same
    // seed.
    counter += 4 + static_cast<uint32_t>(rng() % 3 == 0 ? rng() % 64 : 0);
    const uint8_t rec[8] = {static_cast<uint8_t>(counter),       static_cast<uint8_t>(counter >> 8),
                            static_cast<uint8_t>(counter >> 16), 0,
                            static_cast<uint8_t>(rng() % 4),     0x48,
                            static_cast<uint8_t>(rng() % 7 == 0 ? rng() : 0x89), 0xC3};
    for (uint8_t x : rec) {
      // A size that is no multiple of 8 cuts the last record short, so the result has exactly the
      // size asked for.
      if (b.size() == size) break;
      b.push_back(x);
    }
  }
  return b;
}

Bytes PeriodicBytes(size_t size, size_t period, uint32_t seed) {
  const Bytes unit = RandomBytes(period, seed);
  Bytes b(size);
  // The period must not be 0 unless size is 0, as it is the divisor here.
  for (size_t i = 0; i < size; ++i) b[i] = unit[i % unit.size()];
  return b;
}

// The period runs from 7 to 19: seed 20 gives 7 + 7 = 14.
Bytes RepetitiveBytes(size_t size, uint32_t seed) { return PeriodicBytes(size, 7 + seed % 13, seed); }

}  // namespace kvarc::testing

namespace kvarc::testing {

std::string CopyFixture(std::string_view relative, const ScratchDir& dir, std::string_view as) {
  const fs::path from = Fixture(relative);
  const fs::path to = dir.path() / (as.empty() ? from.filename() : fs::path(as));
  // The name given may contain subdirectories, which copy_file would not create itself.
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  return to.string();
}

}  // namespace kvarc::testing
