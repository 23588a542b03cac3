// Version identity: the one version text of a build ("v1.006-82-prod") and
// its derived forms, worked out at build time from the branch, the build
// service's run number and the user, and stamped into the build tree.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvellan::driver {

// Base version of the product, set by hand.
inline constexpr double VERSION = 1.006;
inline constexpr const char* qmx_version_filename = "qmx_version.txt";
inline constexpr const char* version_filename = "version.py";
inline constexpr const char* env_filename = "version.env";
inline constexpr const char* QMX_SRV_TAG_PREFIX = "orvellan/qmx_srv";

// Source-control commands, run as argument vectors (never through a shell).
const std::vector<std::string>& GIT_DETECT_MERGE_IN_PROGRESS();
const std::vector<std::string>& GIT_SHOW_BRANCH_CMD();
const std::vector<std::string>& GIT_DETECT_DETACHED_HEAD();
const std::vector<std::string>& GIT_SHOW_TAGS();

// What the build-environment queries look at; tests replace the parts.
struct BuildEnvironment {
  struct Result {
    int status = -1;
    std::string out;
  };
  // Environment lookup: nullopt when the variable is absent.
  std::function<std::optional<std::string>(const char* name)> getenv;
  // Runs a command (argument vector, stdout captured, stderr discarded);
  // throws core::OSError when it cannot be started.
  std::function<Result(const std::vector<std::string>& argv)> run;
  // The home directory as "~" expands.
  std::function<std::string()> home;

  static BuildEnvironment real();
};

// Build-environment text reaches generated sources, so every stamped value is
// reduced to letters, digits and "._+-"; anything else becomes "_".
std::string sanitize_stamp(std::string_view text);

class QmxVersion {
 public:
  // Runs the three queries against the real build environment.
  QmxVersion();
  explicit QmxVersion(const BuildEnvironment& env);
  ~QmxVersion();
  QmxVersion(const QmxVersion&) = delete;
  QmxVersion& operator=(const QmxVersion&) = delete;

  // The run-time version text: the stamped full version of this build, or
  // the version file beside the program when no stamp was compiled in.
  static std::string get_version();
  // The registered instance (the one constructed last), constructing one first.
  static QmxVersion& getInstance();

  std::string get_version_full();
  std::string get_version_pep();
  std::string get_version_short() const;
  std::string get_release_stage() const;

  std::string branch;
  std::string release_stage;
  std::optional<std::string> run_number;
  std::string user;
  std::string version_full;
  std::string version_short;
  std::string build;

  // The three build-environment queries.
  static std::string git_branch(const BuildEnvironment& env);
  static std::optional<std::string> git_run_number(const BuildEnvironment& env);
  static std::string get_user(const BuildEnvironment& env);
};

// "prod" for branches beginning "v" or "refs-tags-v", "beta" for main,
// master and beta, "alpha" otherwise.
std::string release_stage_of(const std::string& branch);

// The six stamped keys and values, in file order.
std::vector<std::pair<std::string, std::string>> stamp_values(QmxVersion& v);
// Writes qmx_version.txt, version.py and version.env into dir.
void stamp_files(QmxVersion& v, const std::string& dir);
// The generated C++ header carrying the same six values.
std::string stamp_header_text(QmxVersion& v);

// The version lookup by file: the stripped content of path, or
// "unknown-unidentified" (with an ERROR record) when it cannot be read.
std::string version_from_file(const std::string& path);
// Full path of the version file beside the running program.
std::string QMXVERSION_TXT();

}  // namespace orvellan::driver
