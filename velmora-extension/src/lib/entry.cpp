// The library's only exported symbol: the entry point the editor calls when it loads the
// extension (named by entry_symbol in velmora.gdextension).

#include <string>
#include <string_view>

#include "base/fatal.hpp"
#include "gdext/class_db.hpp"
#include "gdext/entry.hpp"
#include "gdext/print.hpp"
#include "lib/client_class.hpp"

namespace velmora {
namespace {

// Broken invariants show in the editor's output before the editor goes down with them.
void report_fatal(std::string_view text) {
  gdext::print_error("Velmora: " + std::string(text));
}
void on_loaded() {
  set_fatal_reporter(report_fatal);
}

void register_classes() {
  gdext::register_class(velmora_client_class());
}
void unregister_classes() {
  gdext::unregister_class(velmora_client_class());
}

const gdext::ExtensionDesc extension{
    .product = "Velmora",
    .min_major = 4,
    .min_minor = 6,
    .on_loaded = on_loaded,
    .register_classes = register_classes,
    .unregister_classes = unregister_classes,
};

}  // namespace
}  // namespace velmora

extern "C" __attribute__((visibility("default"))) gdext::abi::Bool velmora_extension_entry(
    gdext::abi::GetProcAddress get_proc_address, gdext::abi::ClassLibraryPtr library,
    gdext::abi::Initialization* r_initialization) {
  return gdext::run_entry(velmora::extension, get_proc_address, library, r_initialization);
}
