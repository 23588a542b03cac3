#include "driver/version_identity.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "driver/subprocess.hpp"
#include "log/logging.hpp"

namespace orvellan::driver {
namespace {

const log::Logger& logger() { return log::get_logger("qmx_version"); }

QmxVersion* g_instance = nullptr;

std::string strip(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += len;
  }
  return true;
}

std::string fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw core::OSError("cannot open for writing: '" + path + "'");
  out << text;
  out.close();
  if (!out) throw core::OSError("cannot write: '" + path + "'");
}

// A C++ string literal of text (already sanitised; escaped all the same).
std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

const std::vector<std::string>& GIT_DETECT_MERGE_IN_PROGRESS() {
  static const std::vector<std::string> v = {"git", "rev-parse", "-q", "--verify", "MERGE_HEAD"};
  return v;
}
const std::vector<std::string>& GIT_SHOW_BRANCH_CMD() {
  static const std::vector<std::string> v = {"git", "rev-parse", "--abbrev-ref", "HEAD"};
  return v;
}
const std::vector<std::string>& GIT_DETECT_DETACHED_HEAD() {
  static const std::vector<std::string> v = {"git", "symbolic-ref", "-q", "HEAD"};
  return v;
}
const std::vector<std::string>& GIT_SHOW_TAGS() {
  static const std::vector<std::string> v = {"git", "describe", "--tags"};
  return v;
}

BuildEnvironment BuildEnvironment::real() {
  BuildEnvironment env;
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  env.run = [](const std::vector<std::string>& argv) {
    ChildResult r = run_capture(argv, true);
    return Result{r.status, r.out};
  };
  env.home = [] {
    const char* h = std::getenv("HOME");
    if (h != nullptr) return std::string(h);
    struct passwd* pw = getpwuid(getuid());
    return std::string(pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "");
  };
  return env;
}

std::string sanitize_stamp(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool ok = std::isalnum(c) || c == '.' || c == '_' || c == '+' || c == '-';
    out += ok && c < 0x80 ? static_cast<char>(c) : '_';
  }
  return out;
}

std::string release_stage_of(const std::string& branch) {
  if (branch.starts_with("v") || branch.starts_with("refs-tags-v")) return "prod";
  if (branch == "main" || branch == "master" || branch == "beta") return "beta";
  return "alpha";
}

std::string QmxVersion::git_branch(const BuildEnvironment& env) {
  try {
    std::string branch;
    if (auto b = env.getenv("BRANCH_NAME")) {
      branch = *b;
    } else if (env.run(GIT_DETECT_MERGE_IN_PROGRESS()).status == 0) {
      branch = "MERGE";
    } else {
      bool detached = env.run(GIT_DETECT_DETACHED_HEAD()).status != 0;
      auto r = env.run(detached ? GIT_SHOW_TAGS() : GIT_SHOW_BRANCH_CMD());
      if (!valid_utf8(r.out)) throw core::UnicodeDecodeError("branch name is not UTF-8");
      branch = strip(r.out);
    }
    logger().debug("git branch is " + branch);
    return branch;
  } catch (const std::exception&) {
    return "unknown";
  }
}

std::optional<std::string> QmxVersion::git_run_number(const BuildEnvironment& env) {
  std::optional<std::string> n = env.getenv("GITHUB_RUN_NUMBER");
  if (n) n = sanitize_stamp(*n);
  logger().debug("run number is " + n.value_or("None"));
  return n;
}

std::string QmxVersion::get_user(const BuildEnvironment& env) {
  std::string home = env.home();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  std::string user;
  if (home == "/root") {
    user = "root";
  } else if (auto s = env.getenv("SUDO_USER")) {
    user = *s;
  } else if (auto u = env.getenv("USER")) {
    user = *u;
  } else {
    user = "qmxuser";
  }
  user = sanitize_stamp(user);
  logger().debug("user is " + user);
  return user;
}

QmxVersion::QmxVersion() : QmxVersion(BuildEnvironment::real()) {}

QmxVersion::QmxVersion(const BuildEnvironment& env) {
  g_instance = this;
  branch = git_branch(env);
  release_stage = get_release_stage();
  run_number = git_run_number(env);
  user = get_user(env);
  version_full = get_version_full();
  version_short = get_version_short();
  logger().debug("QmxVersion initialized " + version_full + " " + version_short);
}

QmxVersion::~QmxVersion() {
  if (g_instance == this) g_instance = nullptr;
}

QmxVersion& QmxVersion::getInstance() {
  static std::unique_ptr<QmxVersion> owned;
  if (g_instance == nullptr) owned = std::make_unique<QmxVersion>();
  return *g_instance;
}

std::string QmxVersion::get_version_full() {
  std::string text;
  if (!run_number) {
    build = "dev";
    text = "v" + fixed3(VERSION) + "-" + user + "-" + release_stage;
  } else {
    build = "github";
    text = "v" + fixed3(VERSION) + "-" + *run_number + "-" + release_stage;
  }
  logger().info("current version is " + text);
  return text;
}

std::string QmxVersion::get_version_pep() {
  std::string base = core::py_repr(VERSION);
  if (!run_number) return base;
  build = "github";
  return base + "." + *run_number;
}

std::string QmxVersion::get_version_short() const {
  if (release_stage == "prod") {
    logger().debug("current version is latest");
    return "latest";
  }
  logger().debug("current version is " + release_stage);
  return release_stage;
}

std::string QmxVersion::get_release_stage() const { return release_stage_of(branch); }

std::vector<std::pair<std::string, std::string>> stamp_values(QmxVersion& v) {
  std::string full = v.get_version_full();
  std::string short_form = v.get_version_short();
  return {
      {"QMX_FULL_VERSION", full},
      {"QMX_SHORT_VERSION", short_form},
      {"QMX_STAGE", v.get_release_stage()},
      {"QMX_PEP", v.get_version_pep()},
      {"QMX_SRV_FULL_TAG", std::string(QMX_SRV_TAG_PREFIX) + ":" + v.get_version_full()},
      {"QMX_SRV_SHORT_TAG", std::string(QMX_SRV_TAG_PREFIX) + ":" + short_form},
  };
}

void stamp_files(QmxVersion& v, const std::string& dir) {
  write_text(dir + "/" + qmx_version_filename, v.get_version_full() + "\n");
  auto values = stamp_values(v);
  std::string py, env;
  for (const auto& [key, value] : values) {
    py += key + " = \"" + value + "\"\n";
    env += key + "=" + value + "\n";
  }
  write_text(dir + "/" + version_filename, py);
  write_text(dir + "/" + env_filename, env);
}

std::string stamp_header_text(QmxVersion& v) {
  std::string text =
      "// Generated at build time by orvellan-version; do not edit.\n"
      "#pragma once\n\n"
      "namespace orvellan::driver::stamp {\n";
  for (const auto& [key, value] : stamp_values(v)) {
    text += "inline constexpr const char* " + key + " = " + cpp_literal(value) + ";\n";
  }
  return text + "}  // namespace orvellan::driver::stamp\n";
}

}  // namespace orvellan::driver
