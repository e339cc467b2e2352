#pragma once
// A GoogleTest fixture that installs the fake editor's functions as the binding's table and
// checks, after each test, that every value made along the way was destroyed and nothing
// misused the model.

#include <gtest/gtest.h>

#include "fake_editor.hpp"
#include "gdext/functions.hpp"

namespace velmora::testing {

class FakeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_editor();
    std::string missing;
    std::optional<gdext::Functions> table = gdext::load_functions(fake::get_proc_address, missing);
    ASSERT_TRUE(table) << missing;
    gdext::install_functions(*table, fake::library_handle());
  }

  void TearDown() override {
    EXPECT_EQ(fake::editor().live, fake::LiveCounts{}) << "values left alive";
    EXPECT_EQ(fake::editor().misuse, std::vector<std::string>{});
    gdext::uninstall_functions();
    fake::reset_editor();
  }
};

}  // namespace velmora::testing
