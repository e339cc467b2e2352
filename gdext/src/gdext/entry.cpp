#include "gdext/entry.hpp"

#include <cstdio>
#include <string>

#include "gdext/functions.hpp"
#include "gdext/levels.hpp"
#include "gdext/print.hpp"
#include "gdext/version.hpp"

namespace gdext {
namespace {

struct Loaded {
  const ExtensionDesc* desc = nullptr;
  LevelState levels;
};

// The library is loaded into one engine at a time; the entry point fills this.
Loaded loaded;

// Reports a refusal before the interface table exists: through the engine's error output when
// it offers one, else on standard error.
void report_refusal(GetProcAddress get_proc_address, const std::string& text) {
  InterfaceFunction found = get_proc_address("print_error");
  if (!found) {
    std::fprintf(stderr, "ERROR: %s\n", text.c_str());
    return;
  }
  using PrintFn = void (*)(const char*, const char*, const char*, std::int32_t, Bool);
  reinterpret_cast<PrintFn>(found)(text.c_str(), __func__, __FILE__, __LINE__, 1);
}

void on_initialize(void* /*userdata*/, InitializationLevel level) {
  InitPlan plan = plan_initialize(loaded.levels, level);
  if (plan.above_editor) {
    print_warning(std::string(loaded.desc->product) + ": initialization level " +
                  std::to_string(level) + " is above the editor's; starting it as the scene level");
  }
  for (Level step : plan.steps) {
    // Only the core step does work of this library's own: it registers the classes.
    if (step == Level::Core) loaded.desc->register_classes();
  }
}

void on_deinitialize(void* /*userdata*/, InitializationLevel level) {
  if (plan_deinitialize(loaded.levels, level)) loaded.desc->unregister_classes();
}

}  // namespace

Bool run_entry(const ExtensionDesc& desc, GetProcAddress get_proc_address, ClassLibraryPtr library,
               Initialization* r_initialization) {
  if (!get_proc_address || !r_initialization) return 0;
  std::optional<std::string> refusal = version_refusal(
      desc.product, read_engine_version(get_proc_address), desc.min_major, desc.min_minor);
  if (refusal) {
    report_refusal(get_proc_address, *refusal);
    return 0;
  }
  std::string missing;
  std::optional<Functions> table = load_functions(get_proc_address, missing);
  if (!table) {
    report_refusal(get_proc_address, std::string(desc.product) +
                                         " can't load: the engine lacks the interface function " +
                                         missing);
    return 0;
  }
  install_functions(*table, library);
  loaded = Loaded{&desc, LevelState{}};
  if (desc.on_loaded) desc.on_loaded();
  *r_initialization = Initialization{init_scene, nullptr, on_initialize, on_deinitialize};
  return 1;
}

}  // namespace gdext
