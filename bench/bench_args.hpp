#pragma once
// The command line of a benchmark program: "-h" and "--help" print the usage, numbers are
// checked, and anything else ends the program with a short message and exit status 2.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::bench {

/// How a benchmark is called: its name and the arguments after it.
struct Usage {
  const char* program;
  const char* arguments;
};

/// Prints "{program}: {message}" and the usage to standard error, then ends with status 2.
[[noreturn]] inline void usage_error(const Usage& usage, const std::string& message) {
  std::fprintf(stderr, "%s: %s\nusage: %s %s\n", usage.program, message.c_str(), usage.program,
               usage.arguments);
  std::exit(2);
}

/// Prints the usage and ends with status 0 when any argument asks for help.
inline void answer_help(const Usage& usage, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "-h" || arg == "--help") {
      std::printf("usage: %s %s\n", usage.program, usage.arguments);
      std::exit(0);
    }
  }
}

/// Walks the "--flag value" pairs after the program's name: a flag outside `known`, or one
/// without a value, is a usage error; `take(flag, value)` reads each known one.
template <class Take>
void for_each_option(const Usage& usage, int argc, char** argv,
                     std::initializer_list<std::string_view> known, Take&& take) {
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    bool is_known = false;
    for (std::string_view name : known) is_known = is_known || name == flag;
    if (!is_known) usage_error(usage, "unknown option " + flag);
    if (i + 1 == argc) usage_error(usage, flag + " needs a value");
    take(std::string_view(flag), static_cast<const char*>(argv[i + 1]));
  }
}

/// A whole decimal number from `min` to `max`; anything else is a usage error naming `what`.
inline std::size_t count_argument(const Usage& usage, std::string_view text, const char* what,
                                  std::size_t min, std::size_t max) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    usage_error(usage, std::string(what) + " must be a whole number from " + std::to_string(min) +
                           " to " + std::to_string(max) + ", not \"" + std::string(text) + "\"");
  }
  return value;
}

/// A number of seconds above 0 and at most `max`; anything else is a usage error naming `what`.
inline double seconds_argument(const Usage& usage, const char* text, const char* what, double max) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value > 0) || value > max) {
    usage_error(usage, std::string(what) + " must be a number of seconds above 0 and at most " +
                           std::to_string(static_cast<int>(max)) + ", not \"" + text + "\"");
  }
  return value;
}

/// Refuses more than `most` arguments.
inline void at_most(const Usage& usage, int argc, int most) {
  if (argc - 1 > most) usage_error(usage, "too many arguments");
}

}  // namespace velmora::bench
