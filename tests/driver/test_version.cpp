// Version identity: the forms by table against a scripted build environment,
// the version file lookup, and the stamper program with hostile input.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "core/errors.hpp"
#include "driver/driver_support.hpp"
#include "driver/version_identity.hpp"
#include "gtest/gtest.h"

namespace drv = orvellan::driver;
namespace core = orvellan::core;
namespace fs = std::filesystem;
namespace dt = driver_test;

namespace {

// A build environment with given variables, home and scripted git answers.
struct FakeBuild {
  // Looked up by getenv. An absent name gives nullopt, which differs from a name that is set but
  // empty.
  std::map<std::string, std::string> vars;
  std::string home = "/home/builder";
  // Keys are the argv words joined by single spaces. Any command not listed answers exit code 1
  // with empty output.
  std::map<std::string, drv::BuildEnvironment::Result> answers;  // by joined command
  // When set, every command throws FileNotFoundError, as if git could not be started.
  bool git_missing = false;
  // Each command is recorded before it is answered or throws, so the order of queries can be
  // checked.
  std::vector<std::string> ran;

  // The lambdas capture this, so this FakeBuild must outlive the environment it returns.
  drv::BuildEnvironment env() {
    drv::BuildEnvironment e;
    e.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.run = [this](const std::vector<std::string>& argv) {
      std::string joined;
      for (const auto& w : argv) joined += (joined.empty() ? "" : " ") + w;
      ran.push_back(joined);
      if (git_missing) throw core::FileNotFoundError("[Errno 2] No such file: 'git'");
      auto it = answers.find(joined);
      return it == answers.end() ? drv::BuildEnvironment::Result{1, ""} : it->second;
    };
    e.home = [this] { return home; };
    return e;
  }
};

}  // namespace

TEST(VersionIdentity, ReleaseStageTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"v1.006", "prod"}, {"vendor-update", "prod"}, {"refs-tags-v2", "prod"},
      {"main", "beta"},   {"master", "beta"},        {"beta", "beta"},
      {"V2", "alpha"},    {"Main", "alpha"},         {"feature-x", "alpha"},
      {"MERGE", "alpha"}, {"unknown", "alpha"},      {"", "alpha"},
  };
  // Matching is case-sensitive: "V2" and "Main" are alpha. An empty or "unknown" branch is alpha
  // too.
  for (const auto& [branch, stage] : cases)
    EXPECT_EQ(drv::release_stage_of(branch), stage) << branch;
}

TEST(VersionIdentity, FormsTable) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string home;
    std::string full, short_form, pep, build;
  };
  const std::vector<Case> cases = {
      {{{"BRANCH_NAME", "v1.006"}, {"GITHUB_RUN_NUMBER", "82"}},
       "/home/b",
       "v1.006-82-prod",
       "latest",
       "1.006.82",
       "github"},
      {{{"BRANCH_NAME", "feature-x"}}, "/home/b", "v1.006-qmxuser-alpha", "alpha", "1.006", "dev"},
      {{{"BRANCH_NAME", "v1.006"}, {"GITHUB_RUN_NUMBER", ""}},
       "/home/b",
       "v1.006--prod",
       "latest",
       "1.006.",
       "github"},
      {{{"BRANCH_NAME", "main"}, {"USER", "ann"}},
       "/home/ann",
       "v1.006-ann-beta",
       "beta",
       "1.006",
       "dev"},
      {{{"BRANCH_NAME", "main"}, {"SUDO_USER", "bob"}, {"USER", "ann"}},
       "/root/",
       "v1.006-root-beta",
       "beta",
       "1.006",
       "dev"},
      {{{"BRANCH_NAME", "main"}, {"SUDO_USER", ""}, {"USER", "ann"}},
       "/home/x",
       "v1.006--beta",
       "beta",
       "1.006",
       "dev"},
  };
  for (const auto& c : cases) {
    FakeBuild b;
    b.vars = c.vars;
    b.home = c.home;
    drv::QmxVersion v(b.env());
    EXPECT_TRUE(b.ran.empty());  // BRANCH_NAME replaces every git query
    EXPECT_EQ(v.version_full, c.full);
    EXPECT_EQ(v.version_short, c.short_form);
    EXPECT_EQ(v.get_version_pep(), c.pep);
    EXPECT_EQ(v.build, c.build) << c.full;
    EXPECT_EQ(&drv::QmxVersion::getInstance(), &v);  // the last one constructed
  }
}

TEST(VersionIdentity, BranchQueries) {
  using R = drv::BuildEnvironment::Result;
  // The queries run in a fixed order: the merge check, then symbolic-ref. A failed symbolic-ref
  // leads to describe --tags; a successful one, even with empty output, leads to abbrev-ref.
  const std::string merge = "git rev-parse -q --verify MERGE_HEAD";
  const std::string symref = "git symbolic-ref -q HEAD";
  const std::string tags = "git describe --tags";
  const std::string abbrev = "git rev-parse --abbrev-ref HEAD";
  struct Case {
    std::map<std::string, R> answers;
    std::string branch;
    std::vector<std::string> ran;
    bool git_missing = false;
    std::map<std::string, std::string> vars = {};
  };
  const std::vector<Case> cases = {
      {{}, "", {}, false, {{"BRANCH_NAME", ""}}},
      {{{merge, {0, "abc\n"}}}, "MERGE", {merge}},
      {{{symref, {1, ""}}, {tags, {0, "v1.006\n"}}}, "v1.006", {merge, symref, tags}},
      {{{symref, {1, ""}}, {tags, {128, ""}}}, "", {merge, symref, tags}},
      {{{symref, {0, "refs/heads/main\n"}}, {abbrev, {0, "  main \n"}}},
       "main",
       {merge, symref, abbrev}},
      {{{symref, {0, ""}}, {abbrev, {0, "bad\xff\n"}}}, "unknown", {merge, symref, abbrev}},
      {{}, "unknown", {merge}, true},
  };
  for (const auto& c : cases) {
    FakeBuild b;
    b.answers = c.answers;
    b.git_missing = c.git_missing;
    b.vars = c.vars;
    EXPECT_EQ(drv::QmxVersion::git_branch(b.env()), c.branch);
    EXPECT_EQ(b.ran, c.ran) << c.branch;
  }
}

TEST(VersionIdentity, StampedFiles) {
  dt::TempDir dir;
  FakeBuild b;
  b.vars = {{"BRANCH_NAME", "v1.006"}, {"GITHUB_RUN_NUMBER", "82"}};
  drv::QmxVersion v(b.env());
  // Writes three files into the folder. The two image tags are "orvellan/qmx_srv:" followed by the
  // full and the short form.
  drv::stamp_files(v, dir.path.string());
  EXPECT_EQ(dt::slurp(dir.path / "qmx_version.txt"), "v1.006-82-prod\n");
  EXPECT_EQ(dt::slurp(dir.path / "version.py"),
            "QMX_FULL_VERSION = \"v1.006-82-prod\"\n"
            "QMX_SHORT_VERSION = \"latest\"\n"
            "QMX_STAGE = \"prod\"\n"
            "QMX_PEP = \"1.006.82\"\n"
            "QMX_SRV_FULL_TAG = \"orvellan/qmx_srv:v1.006-82-prod\"\n"
            "QMX_SRV_SHORT_TAG = \"orvellan/qmx_srv:latest\"\n");
  EXPECT_EQ(dt::slurp(dir.path / "version.env"),
            "QMX_FULL_VERSION=v1.006-82-prod\n"
            "QMX_SHORT_VERSION=latest\n"
            "QMX_STAGE=prod\n"
            "QMX_PEP=1.006.82\n"
            "QMX_SRV_FULL_TAG=orvellan/qmx_srv:v1.006-82-prod\n"
            "QMX_SRV_SHORT_TAG=orvellan/qmx_srv:latest\n");
  std::string header = drv::stamp_header_text(v);
  EXPECT_NE(header.find("inline constexpr const char* QMX_FULL_VERSION = \"v1.006-82-prod\";"),
            std::string::npos)
      << header;
}

TEST(VersionIdentity, HostileBuildTextIsNeutralised) {
  EXPECT_EQ(drv::sanitize_stamp("ann"), "ann");
  // Each disallowed character becomes exactly one "_": quote, backslash, newline, "$", "(", ")",
  // backticks and "'".
  EXPECT_EQ(drv::sanitize_stamp("a\"b\\c\nd$(x)`y`'"), "a_b_c_d__x__y__");
  // The two-byte UTF-8 "ü" becomes two underscores, one for each byte.
  EXPECT_EQ(drv::sanitize_stamp("j\xc3\xbcrgen"), "j__rgen");

  // The stamper program, run from a folder of its own, with a run number and
  // a user that try to break out of the generated Python and C++.
  dt::TempDir dir;
  fs::copy_file(dt::bin("orvellan-version"), dir.path / "orvellan-version");
  // owner_all gives the copy its execute bit, and the separate folder keeps the files it writes
  // away from the build's own.
  fs::permissions(dir.path / "orvellan-version", fs::perms::owner_all);
  std::string evil = "82\"\nimport os; os.system('touch pwned') #";
  // The "gen" folder does not exist beforehand, and the header is read back from it below.
  dt::Proc p = dt::run((dir.path / "orvellan-version").string(),
                       {"--header", (dir.path / "gen" / "stamp.hpp").string()}, dir.path,
                       {{"BRANCH_NAME", "v1.006"},
                        {"GITHUB_RUN_NUMBER", evil},
                        {"HOME", "/home/x"},
                        {"USER", "\"; system(\"id\"); \""}});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "");
  // The generated module is loaded in a real interpreter. Exactly the six QMX names must appear,
  // and the run number must come back as underscores, so the injected newline and import never
  // ran.
  dt::Proc py =
      dt::run("/usr/bin/python3",
              {"-c",
               "import runpy,sys; g=runpy.run_path(sys.argv[1]); "
               "print(sorted(k for k in g if k.startswith('QMX')), g['QMX_FULL_VERSION'])",
               (dir.path / "version.py").string()},
              dir.path);
  EXPECT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out,
            "['QMX_FULL_VERSION', 'QMX_PEP', 'QMX_SHORT_VERSION', 'QMX_SRV_FULL_TAG', "
            "'QMX_SRV_SHORT_TAG', 'QMX_STAGE'] v1.006-82__import_os__os.system__touch_pwned____-"
            "prod\n");
  EXPECT_FALSE(fs::exists(dir.path / "pwned"));
  std::string header = dt::slurp(dir.path / "gen" / "stamp.hpp");
  // Every value is limited to a character set that cannot close the string literal.
  std::regex line(R"(inline constexpr const char\* QMX_[A-Z_]+ = "[A-Za-z0-9._+/:-]*";)");
  int values = 0;
  std::istringstream in(header);
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("inline")) {
      EXPECT_TRUE(std::regex_match(l, line)) << l;
      ++values;
    }
  }
  EXPECT_EQ(values, 6);
  std::istringstream env(dt::slurp(dir.path / "version.env"));
  int env_lines = 0;
  for (std::string l; std::getline(env, l);) ++env_lines;
  // A newline left inside a value would show up here as a seventh line.
  EXPECT_EQ(env_lines, 6);

  // The four queries print one form each; other first words print nothing.
  struct Case {
    std::string word, out;
  };
  for (const auto& c : std::vector<Case>{{"-full", "v1.006-82-prod\n"},
                                         {"-short", "latest\n"},
                                         {"-stage", "prod\n"},
                                         {"-pep", "1.006.82\n"},
                                         {"-FULL", ""},
                                         {"--full", ""}}) {
    // Only exact single-dash words answer, and the trailing "extra" is ignored.
    p = dt::run((dir.path / "orvellan-version").string(), {c.word, "extra"}, dir.path,
                {{"BRANCH_NAME", "v1.006"}, {"GITHUB_RUN_NUMBER", "82"}});
    EXPECT_EQ(p.out, c.out) << c.word;
  }
  // After the plain query runs, the version file holds the plain version, not the one built from
  // the hostile run number.
  EXPECT_EQ(dt::slurp(dir.path / "qmx_version.txt"), "v1.006-82-prod\n");
}

TEST(VersionIdentity, VersionFileLookup) {
  dt::TempDir dir;
  std::ofstream(dir.path / "v.txt") << "v1.006-82-prod\n";
  std::ofstream(dir.path / "empty.txt");
  // Only the text without its trailing newline is returned. An empty file gives "", while a
  // missing file or a folder gives "unknown-unidentified".
  EXPECT_EQ(drv::version_from_file((dir.path / "v.txt").string()), "v1.006-82-prod");
  EXPECT_EQ(drv::version_from_file((dir.path / "empty.txt").string()), "");
  EXPECT_EQ(drv::version_from_file((dir.path / "none.txt").string()), "unknown-unidentified");
  EXPECT_EQ(drv::version_from_file(dir.path.string()), "unknown-unidentified");
  // This build always carries its stamp.
  EXPECT_EQ(drv::QmxVersion::get_version(),
            dt::slurp(fs::path(ORV_BIN_DIR) / "qmx_version.txt")
                .substr(0, dt::slurp(fs::path(ORV_BIN_DIR) / "qmx_version.txt").size() - 1));
}
