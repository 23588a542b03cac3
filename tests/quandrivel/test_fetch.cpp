// Fetching inputs: announced names and safe base names, downloads from a
// loopback HTTP server (redirects, failures, no scheme but http/https), and
// gzip unpacking with its size bound.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/errors.hpp"
#include "quandrivel/fetch.hpp"

namespace fs = std::filesystem;
using namespace orvellan::quandrivel;

namespace {

// Temporary directory made with mkdtemp and removed with everything in it when the object goes out
// of scope, so each test starts empty.
struct Dir {
  fs::path path;
  Dir() {
    std::string t = fs::temp_directory_path().string() + "/orvfetchXXXXXX";
    // mkdtemp rewrites the trailing six X characters in place, so it needs the writable buffer of
    // t rather than a literal.
    path = mkdtemp(t.data());
  }
  ~Dir() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
};

// Reads the whole file in binary mode so comparisons see the exact bytes, newlines included.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each call writes one complete gzip member, which the concatenation case below relies on.
void write_gz(const fs::path& p, const std::string& text) {
  gzFile gz = gzopen(p.c_str(), "wb");
  gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
  gzclose(gz);
}

TEST(Fetch, AnnouncedNamesAndSafeBaseNames) {
  struct Case {
    std::string disposition, type;
    std::optional<std::string> name;
  };
  // Each row pairs a Content-Disposition and Content-Type with the expected name: filename* wins
  // over filename when both appear, its percent-encoded UTF-8 is decoded, a name parameter in the
  // type is used when there is no disposition, and nullopt means neither announces a name.
  const std::vector<Case> cases = {
      {"attachment; filename=\"data.csv\"", "text/csv", "data.csv"},
      {"attachment; filename=plain.csv", "", "plain.csv"},
      {"attachment; filename*=UTF-8''na%C3%AFve.csv", "", "na\xc3\xafve.csv"},
      {"attachment; filename=\"a.csv\"; filename*=UTF-8''b.csv", "", "b.csv"},
      {"", "text/csv; name=\"t.csv\"", "t.csv"},
      {"attachment", "text/csv", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(announced_file_name(c.disposition, c.type), c.name) << c.disposition << c.type;

  // Only the last component survives: directory parts split on either slash are dropped, a leading
  // dot is removed, control characters are deleted, and the result is empty when nothing is left.
  EXPECT_EQ(safe_base_name("../../etc/passwd"), "passwd");
  EXPECT_EQ(safe_base_name("..\\x.csv"), "x.csv");
  EXPECT_EQ(safe_base_name(".bashrc"), "bashrc");
  EXPECT_EQ(safe_base_name(".."), "");
  EXPECT_EQ(safe_base_name("dir/"), "");
  EXPECT_EQ(safe_base_name("a\nb.csv"), "ab.csv");
}

// Loopback HTTP server on a free port, serving a plain file, an announced hostile name, a
// redirect, a redirect to ftp and a 404.
class Server : public ::testing::Test {
 protected:
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  void SetUp() override {
    svr.Get("/data/table.csv", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("a,b\n1,2\n", "text/csv");
    });
    svr.Get("/named", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"../../evil.csv\"");
      res.set_content("x,y\n", "text/csv");
    });
    svr.Get("/hop", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/data/table.csv");
    });
    svr.Get("/toftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/x.csv");
    });
    svr.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Binding to any free port lets tests run side by side; the chosen port feeds url().
    port = svr.bind_to_any_port("127.0.0.1");
    // The wait loop after this keeps tests from connecting before the server listens.
    thread = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop must come before join, otherwise listen_after_bind never returns and join blocks.
  void TearDown() override {
    svr.stop();
    thread.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

TEST_F(Server, ProbeNamesAndDownloads) {
  Dir d;
  // The name comes from the last path segment, or from Content-Disposition cut to a base name;
  // /hop gives "hop", so the requested URL names the file, not the redirect target.
  EXPECT_EQ(probe_url(url("/data/table.csv")), "table.csv");
  EXPECT_EQ(probe_url(url("/named")), "evil.csv");  // no path, ever
  EXPECT_EQ(probe_url(url("/hop")), "hop");
  download_url(url("/hop"), (d.path / "t.csv").string());
  EXPECT_EQ(read(d.path / "t.csv"), "a,b\n1,2\n");
  // One entry in the folder shows the download left no temporary file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator{}), 1);
}

// A 404, a redirect to ftp, a direct ftp URL and a file URL all fail with the same message
// carrying the URL as given.
TEST_F(Server, FailuresNameTheUrl) {
  for (const std::string& u : {url("/gone"), url("/toftp"), std::string("ftp://127.0.0.1/x.csv"),
                               std::string("file:///etc/passwd")}) {
    try {
      probe_url(u);
      ADD_FAILURE() << u << " opened";
    } catch (const orvellan::core::OSError& e) {
      EXPECT_EQ(std::string(e.what()), "URL cannot be opened: " + u);
    }
  }
  Dir d;
  EXPECT_THROW(download_url(url("/gone"), (d.path / "g.csv").string()), orvellan::core::OSError);
  EXPECT_FALSE(fs::exists(d.path / "g.csv"));
  EXPECT_TRUE(fs::is_empty(d.path));  // no partial file either
}

TEST(Gunzip, UnpacksConcatenatedMembersAndRefusesBadData) {
  Dir d;
  write_gz(d.path / "a.gz", "1,2\n3,4\n");
  gunzip_file((d.path / "a.gz").string(), (d.path / "a.csv").string());
  EXPECT_EQ(read(d.path / "a.csv"), "1,2\n3,4\n");

  // Two members one after the other unpack to both texts.
  write_gz(d.path / "b1.gz", "x\n");
  write_gz(d.path / "b2.gz", "y\n");
  {
    // Raw bytes of two gzip files joined make one stream with two members.
    std::ofstream(d.path / "b.gz", std::ios::binary)
        << read(d.path / "b1.gz") << read(d.path / "b2.gz");
  }
  gunzip_file((d.path / "b.gz").string(), (d.path / "b.csv").string());
  EXPECT_EQ(read(d.path / "b.csv"), "x\ny\n");

  { std::ofstream(d.path / "plain.gz") << "not gzip at all"; }
  EXPECT_THROW(gunzip_file((d.path / "plain.gz").string(), (d.path / "p.csv").string()),
               orvellan::core::OSError);
  EXPECT_FALSE(fs::exists(d.path / "p.csv"));

  // Dropping the last 6 bytes cuts into the 8-byte gzip trailer, so the stream ends early and must
  // be refused.
  const std::string gz = read(d.path / "a.gz");
  { std::ofstream(d.path / "cut.gz", std::ios::binary) << gz.substr(0, gz.size() - 6); }
  EXPECT_THROW(gunzip_file((d.path / "cut.gz").string(), (d.path / "c.csv").string()),
               orvellan::core::OSError);

  write_gz(d.path / "big.gz", std::string(100000, 'z'));
  // The third argument bounds the unpacked size: 100000 bytes over a bound of 50000 fails with no
  // output, while a bound equal to the size succeeds, so the bound is inclusive.
  EXPECT_THROW(gunzip_file((d.path / "big.gz").string(), (d.path / "big.csv").string(), 50000),
               orvellan::core::OSError);
  EXPECT_FALSE(fs::exists(d.path / "big.csv"));
  gunzip_file((d.path / "big.gz").string(), (d.path / "big.csv").string(), 100000);
  EXPECT_EQ(fs::file_size(d.path / "big.csv"), 100000u);
}

}  // namespace
