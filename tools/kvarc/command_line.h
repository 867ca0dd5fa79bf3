// The command line of kvarc: options may come before the command's name or
// anywhere after it ("--" ends them; "-" is an operand), "--name=value" and
// "--name value" both give a value, and an option that is wrong is named.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvarc::cli {

struct OptionSpec {
  const char* name;        // "--workdir", "-0"
  const char* value;       // the value's name in the help ("DIR"), or none: a flag
  const char* commands;    // the commands it is for, separated by spaces
  const char* help;
};

struct ParsedOption {
  const char* name;             // the option's name, as its OptionSpec has it
  const char* value = nullptr;  // the value, for an option that takes one
};

// The arguments split at the command's name: the options before it, the
// command (none when there is none), and everything after it. --help, -h
// and --version before the command are taken out.
struct CommandLine {
  std::vector<const char*> before;
  const char* command = nullptr;
  std::vector<const char*> after;
  bool help = false;
  bool version = false;
};
CommandLine SplitCommand(const std::vector<const char*>& args, const std::vector<OptionSpec>& known);

// Whether args ask for help (--help or -h before any "--").
bool AsksForHelp(const std::vector<const char*>& args);

// Parses args against the options of command (allowed; known: every option
// of the program), appending to *options and *operands. False with *error
// naming the option that is wrong.
bool ParseOptions(const std::vector<const char*>& args, const std::vector<OptionSpec>& allowed,
                  const std::vector<OptionSpec>& known, std::string_view command,
                  std::vector<ParsedOption>* options, std::vector<const char*>* operands,
                  std::string* error);

}  // namespace kvarc::cli
