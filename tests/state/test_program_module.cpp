// Opening the program's modules: a module that is missing or lacks its
// entry is an ImportError that names it; one that loads gives its
// implementation, once, and reports itself loaded.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"
#include "state/onnx_library.hpp"
#include "state/program_module.hpp"

namespace orvellan::state {
namespace {

std::string import_error(const std::string& file, const std::string& entry) {
  try {
    open_program_module(file, entry, "test");
  } catch (const core::PyError& e) {
    EXPECT_EQ(e.kind(), "ImportError");
    return e.what();
  }
  ADD_FAILURE() << file << " " << entry << " opened";
  return "";
}

TEST(ProgramModule, MissingModuleOrEntryIsAnImportErrorNamingIt) {
  const std::string missing = import_error("liborvellan_no_such_module.so", kOnnxLibraryEntry);
  EXPECT_EQ(missing.rfind("cannot load the test module: ", 0), 0u) << missing;
  EXPECT_NE(missing.find("liborvellan_no_such_module.so"), std::string::npos) << missing;

  const std::string no_entry = import_error("liborvellan_onnx.so", "orvellan_no_such_entry");
  EXPECT_NE(no_entry.find("the test module "), std::string::npos) << no_entry;
  EXPECT_NE(no_entry.find("liborvellan_onnx.so has no orvellan_no_such_entry"), std::string::npos)
      << no_entry;
}

TEST(ProgramModule, LoadsOnFirstUseAndKeepsTheImplementation) {
  ProgramModule<OnnxLibrary> module("liborvellan_onnx.so", kOnnxLibraryEntry, "ONNX");
  EXPECT_FALSE(module.loaded());
  OnnxLibrary& first = module.get();
  EXPECT_TRUE(module.loaded());
  EXPECT_EQ(&module.get(), &first);
  EXPECT_GT(first.ir_version(), 0);
}

}  // namespace
}  // namespace orvellan::state
