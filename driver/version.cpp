// The run-time side of the version identity: which version text this build is.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "driver/version_identity.hpp"
#include "log/logging.hpp"

#if __has_include("qmx_version_stamp.hpp")
#include "qmx_version_stamp.hpp"  // generated into the build tree by orvellan-version
// Marks that a build-time stamp is compiled in, which makes get_version skip the file lookup.
#define ORV_HAVE_VERSION_STAMP 1
#endif

namespace orvellan::driver {
namespace {

std::string strip(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

std::string program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the running binary cannot be resolved, the version file is looked for relative to the
  // current directory.
  if (ec) return ".";
  return exe.parent_path().string();
}

}  // namespace

std::string QMXVERSION_TXT() { return program_dir() + "/" + qmx_version_filename; }

std::string version_from_file(const std::string& path) {
  const auto& logger = log::get_logger("qmx_version");
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  if (in) content << in.rdbuf();
  std::error_code ec;
  bool is_dir = std::filesystem::is_directory(path, ec);
  // A directory may open as a stream without reading, so it is checked apart; errno can be zero
  // here, and ENOENT then stands in as the reported error.
  if (!in || is_dir || in.bad()) {
    std::exception_ptr err = std::make_exception_ptr(
        std::system_error(errno ? errno : ENOENT, std::generic_category(), path));
    logger.log(log::Level::ERROR, path + " not available", err);
    return "unknown-unidentified";
  }
  logger.info("version is " + content.str());
  // The log shows the content as read, but the caller gets it with surrounding whitespace removed.
  return strip(content.str());
}

std::string QmxVersion::get_version() {
#ifdef ORV_HAVE_VERSION_STAMP
  // The stamped text wins, and no file is read at run time.
  return stamp::QMX_FULL_VERSION;
#else
  return version_from_file(QMXVERSION_TXT());
#endif
}

}  // namespace orvellan::driver
