/*
 * Splits a command line in two stages. SplitCommand finds the command word and divides the
 * arguments around it; ParseOptions then sorts a list of arguments into options and operands
 * against the options a command allows. Both stop reading options at "--".
 */
#include "command_line.h"

#include <cstring>

#include "scan_report.h"

namespace kvarc::cli {
namespace {

// A lone "-" is an operand, while "--" counts as an option, so callers must test for it
// themselves.
bool IsOption(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

const OptionSpec* Find(const std::vector<OptionSpec>& specs, std::string_view name) {
  for (const OptionSpec& s : specs) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

std::string Quoted(std::string_view text) {
  std::string out = "'";
  AppendPrintable(out, text);
  return out + "'";
}

}  // namespace

CommandLine SplitCommand(const std::vector<const char*>& args, const std::vector<OptionSpec>& known) {
  CommandLine line;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (!IsOption(arg)) break;
    if (arg == "--help" || arg == "-h") {
      line.help = true;
      continue;
    }
    if (arg == "--version") {
      line.version = true;
      continue;
    }
    // Unknown options are kept here too, without an error.
    line.before.push_back(args[i]);
    const OptionSpec* spec = Find(known, arg);
    // The value has to be taken along, or the 100 in "--max-size 100 mkcab" would pass for the
    // command. "--max-size=100" matches no spec and stays one word.
    if (spec && spec->value && i + 1 < args.size()) line.before.push_back(args[++i]);
  }
  if (i < args.size()) {
    line.command = args[i];
    line.after.assign(args.begin() + static_cast<long>(i) + 1, args.end());
  }
  return line;
}

bool AsksForHelp(const std::vector<const char*>& args) {
  for (const char* a : args) {
    if (std::strcmp(a, "--") == 0) return false;
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) return true;
  }
  return false;
}

// Options and operands may be mixed. On failure the lists keep what was parsed before the bad
// argument.
bool ParseOptions(const std::vector<const char*>& args, const std::vector<OptionSpec>& allowed,
                  const std::vector<OptionSpec>& known, std::string_view command,
                  std::vector<ParsedOption>* options, std::vector<const char*>* operands,
                  std::string* error) {
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_done || !IsOption(arg)) {
      operands->push_back(args[i]);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // Only long options split at "=": in "--max-size=100" it is at 10, so the value starts at 11.
    // Otherwise npos makes the name the whole argument.
    const size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string_view::npos;
    const std::string_view name = arg.substr(0, equals);
    const OptionSpec* spec = Find(allowed, name);
    if (!spec) {
      *error = Find(known, name) ? "option " + Quoted(name) + " is not one of " + std::string(command) + "'s"
                                 : "unknown option " + Quoted(name);
      return false;
    }
    ParsedOption parsed{spec->name};
    if (!spec->value) {
      if (equals != std::string_view::npos) {
        *error = "option " + Quoted(name) + " takes no value";
        return false;
      }
    } else if (equals != std::string_view::npos) {
      parsed.value = args[i] + equals + 1;
    } else if (i + 1 < args.size()) {
      // The next argument is the value whatever it looks like, even "--" or another option.
      parsed.value = args[++i];
    } else {
      *error = "option " + Quoted(name) + " needs a value (" + spec->value + ")";
      return false;
    }
    options->push_back(parsed);
  }
  return true;
}

}  // namespace kvarc::cli
