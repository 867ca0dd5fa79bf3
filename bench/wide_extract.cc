// The host side of bench/lha_wide_bench.sh: extracts one entry of an archive
// to a file through a handle that reads wide (include/kvarc_ext.h), as a
// host would; the exit status is the extraction's status.
//   wide_extract ARCHIVE ENTRY OUTPUT
#include <cstdio>
#include <cstring>

#include "kvarc.h"
#include "kvarc_ext.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: wide_extract ARCHIVE ENTRY OUTPUT\n");
    return 64;
  }
  ArcHandle h;
  std::memset(&h, 0, sizeof h);
  kvArcExtSetReading(&h, KVARC_READ_WIDE);
  int status = 0;
  if (!kvArcOpenArch(&h, 1, argv[1])) {
    status = h.status != 0 ? static_cast<int>(h.status) : 4;
  } else {
    ArcFindData find{};
    find.entry_name = argv[2];
    if (!kvArcExtract2File(&h, &find, argv[3])) status = static_cast<int>(h.status);
  }
  kvArcCloseArch(&h);
  return status;
}
