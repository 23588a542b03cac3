// orvellan-version: the build-time version stamper.
//   orvellan-version -short | -full | -stage | -pep   prints one version form
//   orvellan-version [anything else]                    writes qmx_version.txt,
//       version.py and version.env beside this program
//   orvellan-version --header PATH                      also writes the C++
//       header with the same values (rewritten only when it changes)
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/errors.hpp"
#include "driver/version_identity.hpp"

namespace drv = orvellan::driver;

namespace {

std::string program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

void write_if_changed(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream old;
  if (in) old << in.rdbuf();
  if (in && old.str() == text) return;
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw orvellan::core::OSError("cannot write '" + temp + "'");
  }
  std::filesystem::rename(temp, path);
}

int run(int argc, char** argv) {
  drv::QmxVersion version;
  std::string first = argc > 1 ? argv[1] : "";
  if (first == "-short") {
    std::cout << version.get_version_short() << '\n';
  } else if (first == "-full") {
    std::cout << version.get_version_full() << '\n';
  } else if (first == "-stage") {
    std::cout << version.get_release_stage() << '\n';
  } else if (first == "-pep") {
    std::cout << version.get_version_pep() << '\n';
  } else {
    drv::QmxVersion stamped;
    drv::stamp_files(stamped, program_dir());
    if (first == "--header" && argc > 2) {
      std::filesystem::create_directories(std::filesystem::path(argv[2]).parent_path());
      write_if_changed(argv[2], drv::stamp_header_text(stamped));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "orvellan-version: " << e.what() << '\n';
    return 1;
  }
}
