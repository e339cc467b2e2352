#pragma once
// The extension's entry sequence and the engine's initialize and deinitialize callbacks.

#include <cstdint>
#include <string_view>

#include "gdext/abi.hpp"

namespace gdext {

/// What one extension library brings to the entry sequence.
struct ExtensionDesc {
  std::string_view product;  // names the library in refusals and warnings
  std::uint32_t min_major;
  std::uint32_t min_minor;
  void (*on_loaded)();           // runs once the interface functions are installed
  void (*register_classes)();    // the core step
  void (*unregister_classes)();  // undoes the core step
};

/// The entry sequence: checks the engine's version (refusing an older engine with an error
/// line), loads and installs the interface functions (refusing when one is missing), runs
/// `on_loaded`, and fills `r_initialization` with minimum level scene and callbacks that run
/// the level plan of levels.hpp. Returns 1 when the library is ready to be initialized.
/// `desc` must stay alive while the library is loaded.
abi::Bool run_entry(const ExtensionDesc& desc, abi::GetProcAddress get_proc_address,
                    abi::ClassLibraryPtr library, abi::Initialization* r_initialization);

}  // namespace gdext
