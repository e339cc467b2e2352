#pragma once
// The built libvelmora.so opened into the fake editor the way Godot opens an extension: dlopen,
// the entry point, then the initialization levels; and closed again, checking nothing keeps the
// library loaded.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/fake_editor.hpp"

namespace velmora::testing {

struct LoadedLibrary {
  void* handle = nullptr;
  gdext::abi::Initialization init{};

  // dlopens the library and runs its entry point; the entry point's answer.
  gdext::abi::Bool load() {
    using namespace gdext::abi;
    handle = dlopen(VELMORA_EXTENSION_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    if (!handle) return 0;
    auto entry = reinterpret_cast<InitializationFunction>(dlsym(handle, "velmora_extension_entry"));
    EXPECT_NE(entry, nullptr);
    if (!entry) return 0;
    init = Initialization{};
    return entry(fake::get_proc_address, fake::library_handle(), &init);
  }

  // Loads the library as an editor that is already running does: scene, then editor level.
  void start() {
    ASSERT_EQ(load(), 1);
    init.initialize(init.userdata, gdext::abi::init_scene);
    init.initialize(init.userdata, gdext::abi::init_editor);
  }

  void stop() {
    init.deinitialize(init.userdata, gdext::abi::init_editor);
    init.deinitialize(init.userdata, gdext::abi::init_scene);
  }

  void unload() {
    ASSERT_EQ(dlclose(handle), 0);
    handle = nullptr;
    EXPECT_EQ(dlopen(VELMORA_EXTENSION_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "the library stayed loaded";
  }
};

// The registered method of VelmoraClient called `name`.
inline const fake::MethodRecord& client_method(const std::string& name) {
  for (const fake::MethodRecord* m : fake::methods_of("VelmoraClient")) {
    if (m->name == name) return *m;
  }
  throw std::runtime_error("no method " + name);
}

}  // namespace velmora::testing
