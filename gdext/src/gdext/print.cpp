/*
 * Sends error and warning lines through the engine's print functions while a table is installed,
 * and otherwise to standard error with an ERROR or WARNING prefix, so printing works before
 * loading and after unloading.
 */
#include "gdext/print.hpp"

#include <cstdio>
#include <string>

#include "gdext/functions.hpp"

namespace gdext {
namespace {

using PrintFn = void (*)(const char*, const char*, const char*, std::int32_t, Bool);

void print_line(PrintFn engine_print, const char* kind, std::string_view text,
                const std::source_location& where) {
  std::string line(text);  // the engine reads a NUL-terminated text
  if (engine_print) {
    // The caller's source location is passed on; the final 0 is the editor_notify flag, set to
    // false.
    engine_print(line.c_str(), where.function_name(), where.file_name(),
                 static_cast<std::int32_t>(where.line()), 0);
    return;
  }
  std::fprintf(stderr, "%s: %s\n", kind, line.c_str());
}

}  // namespace

void print_error(std::string_view text, std::source_location where) {
  // functions_installed is checked first because functions() is fatal with no table.
  print_line(functions_installed() ? functions().print_error : nullptr, "ERROR", text, where);
}

void print_warning(std::string_view text, std::source_location where) {
  print_line(functions_installed() ? functions().print_warning : nullptr, "WARNING", text, where);
}

}  // namespace gdext
