// kvarc_transcript: the transcript of every fixture and corpus file, as the
// end-to-end test compares it between builds (e2e_runner.h). Written to the
// file named by the first argument, or to standard output.
#include <fstream>
#include <iostream>
#include <string>

#include "e2e/e2e_runner.h"

int main(int argc, char** argv) {
  using namespace kvarc::testing;
  const KvArcApi& api = TheLibrary();
  std::ofstream file;
  if (argc > 1) file.open(argv[1], std::ios::binary | std::ios::trunc);
  std::ostream& out = argc > 1 ? static_cast<std::ostream&>(file) : std::cout;
  ScratchDir scratch;
  for (const auto& [label, path] : TranscriptFiles()) out << Transcript(api, path, label, scratch.path());
  out.flush();
  return out ? 0 : 1;
}
