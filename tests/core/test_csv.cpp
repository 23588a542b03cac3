// The CSV reader and writer against Python's csv module, run for real
// through /usr/bin/python3 on files holding the tricky cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/csv.hpp"
#include "core/errors.hpp"

// Passed to posix_spawn below, so the Python child inherits this process's environment.
extern char** environ;

namespace orvellan::core {
namespace {

using nlohmann::json;

// Owns a fresh directory under /tmp for one test. Every path handed out by file() is remembered,
// so the destructor can delete those files first; rmdir only removes an empty directory.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/orv_csv_test_XXXXXX";
    const char* made = mkdtemp(name);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    // made points into the local array, which goes away when the constructor returns, so its text
    // is copied into path_ here.
    path_ = made;
  }
  ~TempDir() {
    // Only paths registered through file() are removed. Both calls ignore their return values, so
    // a file that was never created is simply skipped.
    for (const auto& f : files_) std::remove(f.c_str());
    rmdir(path_.c_str());
  }
  // Creates nothing on disk: it builds the path and records it for cleanup. Asking twice for one
  // name records it twice, and the second remove returns an error that is ignored.
  std::string file(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

void write_file(const std::string& path, const std::string& bytes) {
  // Binary mode keeps \r\n pairs, lone \r and NUL bytes exactly as given. The stream closes when
  // out leaves scope, so the file is complete once this returns.
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // Streaming the whole buffer copies every byte, including NULs and malformed sequences, with no
  // line-end translation.
  s << in.rdbuf();
  return s.str();
}

// Runs /usr/bin/python3 script.py args... and returns its standard output as
// JSON; fails the test when the interpreter is missing or the script fails.
json run_python(TempDir& dir, const std::string& script, std::vector<std::string> args) {
  // Both names are fixed, so a second call on the same TempDir overwrites the script and the
  // output of the first.
  const std::string script_path = dir.file("oracle.py");
  const std::string out_path = dir.file("oracle.json");
  write_file(script_path, script);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 in the child is opened on the output file. The script's json.dump(..., open(1,
  // 'w')) therefore lands there, not on the test's own stdout, and O_TRUNC clears any earlier
  // output.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> words = {"/usr/bin/python3", script_path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into words, so words must outlive the spawn. data() on a non-const string yields
  // the char* that posix_spawn's signature takes.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // argv[0] is a full path, so posix_spawn needs no PATH search. rc is an error number returned
  // directly, not -1 with errno set.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  // status stays -1 when the spawn failed, so the exit checks below only read a status that
  // waitpid filled in.
  if (rc == 0) waitpid(pid, &status, 0);
  // A death by signal or a non-zero exit fails the test just as a spawn error does. The null json
  // returned makes the callers' ASSERT_TRUE(is_array()) stop the test.
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "/usr/bin/python3 oracle failed (spawn " << rc << ", status " << status << ")";
    return json();
  }
  // json::parse throws on malformed output, and gtest reports that as an uncaught exception in the
  // test.
  return json::parse(read_file(out_path));
}

// What reading a file gives: rows with line_num after each, and the errors
// met (reading goes on after a csv error, as Python's reader allows, and
// stops at a decoding error).
// Field is std::string (copies) or std::string_view (views of the reader).
template <typename Field = std::string>
json read_all(CsvReader& reader) {
  json result = json::array();
  // One vector is reused for every call. With string_view, each field is turned into a std::string
  // before the next read_row, because the views point into the reader.
  std::vector<Field> fields;
  // Both this loop and kReaderScript stop after three csv errors. A text that errors on every call
  // cannot loop forever, and both sides record the same number of entries.
  for (int errors = 0; errors < 3;) {
    try {
      // read_row returns false at end of input. line_num is read after the row, as Python's
      // reader.line_num is, so a quoted field spanning lines reports the last physical line it
      // used.
      if (!reader.read_row(fields)) break;
      json row = json::array();
      for (const Field& field : fields) row.push_back(std::string(field));
      result.push_back({{"row", row}, {"line", reader.line_num()}});
    } catch (const CsvError& e) {
      // The keys and the "Error" name match the Python script's entries, so message text and line
      // number are compared as they are.
      result.push_back({{"error", "Error"}, {"message", e.what()}, {"line", reader.line_num()}});
      ++errors;
    } catch (const UnicodeDecodeError& e) {
      result.push_back({{"error", "UnicodeDecodeError"}, {"message", e.what()}});
      // A decode error ends the file on both sides, like the break in the Python loop.
      break;
    }
  }
  return result;
}

// Mirrors read_all step for step: the same three-error cap, the same entry keys, and one list per
// path in argv order. Files are opened as UTF-8 with default newline handling, so the expected
// rows already carry Python's universal-newline translation.
constexpr const char* kReaderScript = R"PY(
import csv, json, sys
results = []
for path in sys.argv[1:]:
    out = []
    with open(path, encoding='utf-8') as f:
        reader = csv.reader(f)
        errors = 0
        while errors < 3:
            try:
                row = next(reader)
            except StopIteration:
                break
            except csv.Error as e:
                out.append({'error': 'Error', 'message': str(e), 'line': reader.line_num})
                errors += 1
                continue
            except UnicodeDecodeError as e:
                out.append({'error': 'UnicodeDecodeError', 'message': str(e)})
                break
            out.append({'row': row, 'line': reader.line_num})
    results.append(out)
json.dump(results, open(1, 'w'))
)PY";

// Compares entry by entry, so a mismatch in a big table prints one entry.
void expect_same(const json& got, const json& expected) {
  // ASSERT only returns from this void helper, so the caller goes on with its next comparison.
  ASSERT_TRUE(got.is_array());
  ASSERT_TRUE(expected.is_array());
  const std::size_t n = std::min(got.size(), expected.size());
  int shown = 0;
  // At most three mismatching entries are printed per call. One missing row would otherwise shift,
  // and report, every entry after it.
  for (std::size_t i = 0; i < n && shown < 3; ++i) {
    if (got[i] != expected[i]) {
      // error_handler_t::replace keeps dump from throwing when a string holds bytes that are not
      // valid UTF-8.
      ADD_FAILURE() << "entry " << i << ": got "
                    << got[i].dump(-1, ' ', true, json::error_handler_t::replace) << ", Python "
                    << expected[i].dump(-1, ' ', true, json::error_handler_t::replace);
      ++shown;
    }
  }
  // Size is checked last, so a length mismatch is still reported when the shared prefix agrees.
  EXPECT_EQ(got.size(), expected.size());
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  // Reserving once avoids repeated regrowth for the repeats of over a hundred thousand bytes in
  // the cases below.
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A few megabytes of mixed rows, so records, quoted line ends, "\r\n" pairs
// and multi-byte characters fall across every buffer and decode boundary.
std::string mixed_table() {
  // Fixed seed, so the table is byte-identical on every run and a failing entry can be reproduced.
  std::uint64_t x = 88172645463325252ULL;
  // A xorshift step: each call folds shifted copies of x into itself and returns the new state.
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  // Pieces include doubled quotes, quoted \r\n and \n, text after a closing quote, a bare quote in
  // mid-field, empty and quoted-empty fields, and multi-byte characters. Every reader state
  // therefore comes up many times.
  const std::vector<std::string> pieces = {
      "1.5", "-2e-3", "abc",  " sp ", "\"q,uo\"\"ted\"", "\"a\r\nb\"", "\"x\ny\"", "é", "日本",
      "😀",   "",      "\"\"", "nan",  "\"tail\"after",   "mid\"quote"};
  const std::vector<std::string> ends = {"\n", "\r\n", "\r"};
  std::string text;
  // Rows are added until the text reaches 2.5 MB, so the text ends with the row that crosses that
  // size.
  while (text.size() < 2'500'000) {
    // Width 0 gives a bare line end, which the reader must return as an empty row.
    int width = static_cast<int>(next() % 8);
    for (int i = 0; i < width; ++i) {
      if (i > 0) text += ',';
      text += pieces[next() % pieces.size()];
    }
    // Each row picks its own line end, so \n, \r\n and lone \r are mixed within one file.
    text += ends[next() % ends.size()];
  }
  return text;
}

std::vector<std::string> oracle_cases() {
  // Hand-picked edge cases: quoting, unterminated quoted fields at end of input, blank and
  // space-only lines, a leading marker before the header, malformed byte sequences, and long runs
  // whose lengths place a line end, a quote or a multi-byte character at the edge of a long
  // stretch.
  std::vector<std::string> cases = {
      "a,b,c\n1,2,3\n",
      "a,b\r\n1,2\r\n",
      "a\rb\rc",
      "\n\n a , b \n\n",
      "\"x,y\",\"z\"\"w\"\n",
      "\"ab\"cd,e\n",
      "a\"b,c\"d\n",
      "\"multi\nline\",\"x\r\ny\"\n",
      "\"unterminated\nfield",
      "\"unterminated\n",
      "a,\n,b\n,\n",
      "a,",
      "\"\"\n\"\"\"\"\n",
      "\"a\"  ,b\n",
      "\"a\"\r\n\"b\"\r",
      "trailing\r",
      "\r\n\r\n",
      "\r\r\n\n",
      "   \n",
      "\xef\xbb\xbfh1,h2\n1,2\n",
      "\xef\xbb\xbf\"h1\",h2\n",
      "\xc3\xa9,\xe6\x97\xa5\xe6\x9c\xac,\xf0\x9f\x98\x80\n\"\xc3\xa9,x\"\n",
      "",
      "\xff",
      "a,b\n\xc3(\n",
      "a\xe2\x82",
      "ok\n\xed\xa0\x80\n",
      "\xf4\x90\x80\x80",
      "\xc0\xaf",
      "\xf0\x9f\x98",
      "x\xe0\x80z",
      "\xf0\x9f\x41",
      repeat("a\n", 5000) +
          "\xe4"
          "A",
      repeat("a", 8191) +
          "\xe4"
          "A",
      repeat("a\n", 4095) + "a\r" +
          "\xe4"
          "A",
      repeat("a", 131073) + "\xff",
      repeat("b", 8190) + "\xed\xa0" + "c",
      repeat("b", 8190) + "\xed\xa0",
      repeat("a", 8191) + "\xc3\xa9\n" + repeat("z", 9000) + "\n",
      repeat("x", 8191) + "\r\ny",
      repeat("x", 8191) + "\r",
      repeat("x", 131072) + "," + repeat("y", 131072) + "\n",
      repeat("x", 131073) + "\n",
      "ok\n" + repeat("x", 131073) + "\nafter\n",
      repeat("\xc3\xa9", 131072) + "\n",
      repeat("\xc3\xa9", 131073) + "\n",
      "\"" + repeat("x", 131071) + "\"\"\"\n",
      "\"" + repeat("x", 131072) + "\"\"\"\n",
      "\"" + repeat("x", 131071) + "\r\n\"\n",
      "\"" + repeat("x", 131073) + "\nmore\"\nnext\n",
      mixed_table(),
      // Plain lines only, a few megabytes: lines split in place fall across
      // every buffer refill.
      repeat("12.5,abc,7\n,\n\n-3e-05,\xc3\xa9,,x\n", 150000),
  };
  return cases;
}

// Every case gets its own file, and all files go to one Python run, so the interpreter starts
// once. expected[i] is then the entry list for case i.
TEST(CsvReader, MatchesPythonCsvModule) {
  TempDir dir;
  const std::vector<std::string> cases = oracle_cases();
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    paths.push_back(dir.file("case" + std::to_string(i) + ".csv"));
    write_file(paths.back(), cases[i]);
  }
  json expected = run_python(dir, kReaderScript, paths);
  ASSERT_TRUE(expected.is_array());
  // A count mismatch means the script and the files are out of step, and comparing case by case
  // would be meaningless.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Only the first 60 bytes go into the trace, which keeps the multi-megabyte cases readable.
    // replace stops dump from throwing when the cut lands inside a multi-byte character.
    SCOPED_TRACE("case " + std::to_string(i) + ": " +
                 json(cases[i].substr(0, 60)).dump(-1, ' ', true, json::error_handler_t::replace));
    // One expectation covers three routes: reading the file, reading an in-memory copy through
    // from_string, and reading the file into string_view fields.
    CsvReader from_file(paths[i]);
    expect_same(read_all(from_file), expected[i]);
    CsvReader from_text = CsvReader::from_string(cases[i]);
    expect_same(read_all(from_text), expected[i]);
    CsvReader as_views(paths[i]);
    expect_same(read_all<std::string_view>(as_views), expected[i]);
  }
}

// Short random texts over the bytes that steer the reader, compared with
// Python one by one: every state meets every kind of next byte.
std::vector<std::string> random_texts(std::size_t count, bool with_nul) {
  // Tokens include multi-byte sequences and lone pieces of them, so a random text can cut a
  // sequence short or begin with a stray piece.
  static const std::vector<std::string> alphabet = {
      ",",       "\"",   "\n",           "\r",
      "a",       " ",    "\xc3\xa9",     "\xc3",
      "\xa9",    "\xff", "\xed\xa0\x80", "\xf0\x9f\x98\x80",
      "\xf0\x9f"};
  // A seed distinct from mixed_table's and fixed, so the 600 or 3000 texts are the same on every
  // run.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    // Texts are 0 to 23 tokens long. Length 0 gives the empty text, which must read like an empty
    // file.
    const std::size_t length = next() % 24;
    for (std::size_t j = 0; j < length; ++j) {
      // About one token in sixteen becomes NUL when with_nul is set. The extra next() call means
      // one seed gives different texts with and without NULs.
      if (with_nul && next() % 16 == 0) {
        text.push_back('\0');
      } else {
        text += alphabet[next() % alphabet.size()];
      }
    }
    texts.push_back(text);
  }
  return texts;
}

// Only NUL-free texts go to Python here. The reader rejects NUL, and the NulIsAnError test covers
// that rule on its own.
TEST(CsvReader, RandomTextsMatchPython) {
  TempDir dir;
  const std::vector<std::string> texts = random_texts(600, false);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    paths.push_back(dir.file("random" + std::to_string(i) + ".csv"));
    write_file(paths.back(), texts[i]);
  }
  json expected = run_python(dir, kReaderScript, paths);
  ASSERT_TRUE(expected.is_array());
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("text " + std::to_string(i) + ": " +
                 json(texts[i]).dump(-1, ' ', true, json::error_handler_t::replace));
    CsvReader reader(paths[i]);
    expect_same(read_all(reader), expected[i]);
    // Copies come from the file and views from memory, so each source is covered with one of the
    // field types.
    CsvReader as_views = CsvReader::from_string(texts[i]);
    expect_same(read_all<std::string_view>(as_views), expected[i]);
  }
}

// With NULs mixed in, reading ends cleanly with rows or errors of its kinds.
// (Both forms of read_row; the copies and the views must also agree.)
TEST(CsvReader, RandomTextsWithNulEndCleanly) {
  // No Python here: two readers over the same text must stay in step, call for call.
  for (const std::string& text : random_texts(3000, true)) {
    CsvReader reader = CsvReader::from_string(text);
    CsvReader view_reader = CsvReader::from_string(text);
    std::vector<std::string> fields;
    std::vector<std::string_view> views;
    // Counts calls. Each call must use up some input, so reaching text.size() + 2 calls means the
    // reader stopped advancing.
    std::size_t steps = 0;
    for (;;) {
      std::string error;
      bool more = false;
      try {
        // A csv error leaves more true, as in read_all, so reading goes on. A decode error leaves
        // it false and ends the loop after the comparisons.
        more = reader.read_row(fields);
      } catch (const CsvError& e) {
        error = e.what();
        // Any csv error met in these texts must be the NUL error.
        EXPECT_EQ(error, "line contains NUL");
        more = true;
      } catch (const UnicodeDecodeError& e) {
        error = e.what();
      }
      try {
        // The view reader must throw exactly when the copy reader did, with the same message.
        // Reaching the next line means it did not throw, so error must be empty.
        const bool view_more = view_reader.read_row(views);
        EXPECT_TRUE(error.empty());
        EXPECT_EQ(view_more, more);
        EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), fields);
      } catch (const PyError& e) {
        EXPECT_EQ(std::string(e.what()), error);
      }
      // Line numbers must match after errors as well, so both readers resume at the same place.
      EXPECT_EQ(view_reader.line_num(), reader.line_num());
      if (!more) break;
      ASSERT_LT(++steps, text.size() + 2) << "reader does not advance";
    }
  }
}

// A NUL stops the reader (Python 3.11 lets it through; this reader keeps
// the stricter rule); reading resumes on the next line.
TEST(CsvReader, NulIsAnError) {
  struct Case {
    std::string text;
    json expected;
  };
  const json nul_error = {{"error", "Error"}, {"message", "line contains NUL"}, {"line", 1}};
  const std::vector<Case> cases = {
      {std::string("a\0b\n", 4), json::array({nul_error})},
      {std::string("\0", 1), json::array({nul_error})},
      {std::string("\"a\0\"\n", 5), json::array({nul_error})},
      {std::string("\"a\"\0\n", 5), json::array({nul_error})},
      {std::string("x,\0", 3), json::array({nul_error})},
      {std::string("ok\n\0\r\nafter\n", 12),
       json::array({{{"row", {"ok"}}, {"line", 1}},
                    {{"error", "Error"}, {"message", "line contains NUL"}, {"line", 2}},
                    {{"row", {"after"}}, {"line", 3}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.text).dump());
    CsvReader reader = CsvReader::from_string(c.text);
    EXPECT_EQ(read_all(reader), c.expected);
    CsvReader as_views = CsvReader::from_string(c.text);
    EXPECT_EQ(read_all<std::string_view>(as_views), c.expected);
  }
}

// Messages follow Python's OSError text: the errno number, its description, and the path in
// quotes.
TEST(CsvReader, OpenErrorsNameTheFile) {
  TempDir dir;
  try {
    CsvReader reader(dir.path() + "/missing.csv");
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] No such file or directory: '" + dir.path() + "/missing.csv'");
  }
  try {
    // Opening a directory must fail in the constructor, not at the first read, and carry the
    // IsADirectoryError kind on an OSError.
    CsvReader reader(dir.path());
    ADD_FAILURE() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(e.kind(), "IsADirectoryError");
    EXPECT_EQ(std::string(e.what()), "[Errno 21] Is a directory: '" + dir.path() + "'");
  }
}

// The first field is 25 characters, longer than the in-object buffer of common std::string
// implementations, so it lives in heap storage whose reuse can be checked.
TEST(CsvReader, ReusesFieldStorage) {
  CsvReader reader = CsvReader::from_string("aaaaaaaaaaaaaaaaaaaaaaaaa,b\nc,d\n");
  std::vector<std::string> fields;
  ASSERT_TRUE(reader.read_row(fields));
  const char* first = fields[0].data();
  ASSERT_TRUE(reader.read_row(fields));
  EXPECT_EQ(fields, (std::vector<std::string>{"c", "d"}));
  // The same data() pointer means read_row assigned into the existing string rather than replacing
  // it. "c" fits in the capacity left by the 25-character field.
  EXPECT_EQ(fields[0].data(), first);
  EXPECT_FALSE(reader.read_row(fields));
  // At end of input the vector is cleared, and further calls keep returning false.
  EXPECT_TRUE(fields.empty());
  EXPECT_FALSE(reader.read_row(fields));
}

// Writes the same rows once per line end with csv.writer's default minimal quoting. newline='' on
// the StringIO keeps the terminators exactly as written.
constexpr const char* kWriterScript = R"PY(
import csv, io, json, sys
rows = json.load(open(sys.argv[1], encoding='utf-8'))
out = {}
for name, end in (('crlf', '\r\n'), ('lf', '\n')):
    s = io.StringIO(newline='')
    w = csv.writer(s, lineterminator=end)
    for row in rows:
        w.writerow(row)
    out[name] = s.getvalue()
json.dump(out, open(1, 'w'))
)PY";

TEST(CsvWriter, WritesAsPythonAndReadsBack) {
  // {""} and {} must come out differently. Python writes a lone empty field as "" so that it reads
  // back as one field, while an empty row is just the line end.
  const std::vector<std::vector<std::string>> some_rows = {
      {"a", "b", "c"},
      {""},
      {},
      {"", ""},
      {"x y", " ", "q\"q", "com,ma", "line\nend", "\"\""},
      {"\xc3\xa9", "\xf0\x9f\x98\x80", "tab\there"},
      {"1.0", "-2.5e-05", "nan"},
  };
  // Seven rows four times over: below, every row meets every way of writing.
  std::vector<std::vector<std::string>> rows;
  // Row k of copy c has index 7c + k, and 7c + k mod 4 takes all four values as c runs from 0 to
  // 3. Every row is therefore written by each method.
  for (int copy = 0; copy < 4; ++copy) rows.insert(rows.end(), some_rows.begin(), some_rows.end());
  TempDir dir;
  const std::string rows_path = dir.file("rows.json");
  // Rows reach Python as JSON in a file, so tabs, \n and multi-byte text pass through unchanged.
  // The script reads the file as UTF-8.
  write_file(rows_path, json(rows).dump());
  json expected = run_python(dir, kWriterScript, {rows_path});
  ASSERT_TRUE(expected.is_object());
  for (const auto& [name, end] : {std::pair{"crlf", "\r\n"}, std::pair{"lf", "\n"}}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(std::string("out_") + name + ".csv");
    {
      // The writer lives in its own block, so it is closed and destroyed before the file is read
      // back below.
      CsvWriter writer(path, end);
      // Each row is written four ways in turn: as strings, as views, field
      // by field, and with each field's text appended in place.
      for (std::size_t i = 0; i < rows.size(); ++i) {
        switch (i % 4) {
          case 0:
            writer.write_row(rows[i]);
            break;
          case 1:
            writer.write_row(std::vector<std::string_view>(rows[i].begin(), rows[i].end()));
            break;
          case 2:
            for (const std::string& field : rows[i]) writer.add_field(field);
            writer.end_row();
            break;
          default:
            for (const std::string& field : rows[i]) {
              // The callback appends raw text into the writer's output. The result must still
              // match Python, so quoting has to be applied to whatever was appended.
              writer.add_field_with([&field](std::string& out) { out += field; });
            }
            writer.end_row();
        }
      }
      // close() is where a failed write is reported, as ReportsOpenAndWriteFailures expects.
      writer.close();
    }
    // Bytes must match Python exactly, including each quoting choice and the line end.
    EXPECT_EQ(read_file(path), expected[name].get<std::string>());
    CsvReader reader(path);
    std::vector<std::vector<std::string>> back;
    std::vector<std::string> fields;
    while (reader.read_row(fields)) back.push_back(fields);
    // Round trip: every row, including {} and {""}, must read back exactly as written.
    EXPECT_EQ(back, rows);
  }
}

// A '\r' inside a field is quoted whatever the line end (Python quotes it
// only when it is part of the line end), so the record cannot split.
TEST(CsvWriter, QuotesCarriageReturnAlways) {
  std::string out;
  // append_csv_field appends to out; later tests clear out between calls.
  append_csv_field(out, "a\rb");
  EXPECT_EQ(out, "\"a\rb\"");
  TempDir dir;
  const std::string path = dir.file("cr.csv");
  CsvWriter writer(path, "\n");
  writer.write_row(std::vector<std::string>{"a\rb", "c"});
  writer.close();
  EXPECT_EQ(read_file(path), "\"a\rb\",c\n");
  CsvReader reader(path);
  std::vector<std::string> fields;
  ASSERT_TRUE(reader.read_row(fields));
  // Read back, the \r inside the quoted field becomes \n, as Python's universal-newline reading
  // would give.
  EXPECT_EQ(fields, (std::vector<std::string>{"a\nb", "c"}));  // universal newlines
  EXPECT_FALSE(reader.read_row(fields));
}

TEST(CsvWriter, ReportsOpenAndWriteFailures) {
  EXPECT_THROW(CsvWriter("/nonexistent-dir/x.csv"), FileNotFoundError);
  // On /dev/full opening succeeds but writing fails. The check is skipped where that device is
  // missing or not writable.
  if (access("/dev/full", W_OK) == 0) {
    CsvWriter writer("/dev/full");
    writer.write_row(std::vector<std::string>{"a"});
    // The failure is expected from close(), not from write_row, so buffered output must be flushed
    // and checked there.
    EXPECT_THROW(writer.close(), OSError);
  }
}

// Fields of every length up to 20 with one special byte at every place are
// quoted; the same fields made of bytes that only look close to the special
// ones (neighbours, other blanks, the same bytes with the high bit set) are
// written as they are.
TEST(CsvWriter, QuotingDecisionAtEveryPlace) {
  const std::string near_misses = std::string("+-!#\t\v\f ") + "\xac\xa2\x8d\x8a" + "\xc3\xa9";
  int bad = 0;
  for (std::size_t length = 1; length <= 20; ++length) {
    std::string plain;
    // The plain field cycles through the 14 near-miss bytes. Length 10 takes the eight ASCII ones
    // and the first two high-bit bytes, and length 13 ends with only the first byte of the
    // two-byte character.
    for (std::size_t i = 0; i < length; ++i) plain += near_misses[i % near_misses.size()];
    std::string out;
    append_csv_field(out, plain);
    // Messages stop after ten, while bad still counts every failure for the final check.
    if (out != plain && ++bad <= 10) ADD_FAILURE() << "quoted: " << plain;
    for (std::size_t at = 0; at < length; ++at) {
      for (char special : {',', '"', '\r', '\n'}) {
        // The fill byte '7' never needs quoting, so the special byte is the only reason to quote.
        std::string field(length, '7');
        field[at] = special;
        std::string expected = "\"" + field + "\"";
        // A quote is doubled inside the quotes. For length 3 with the quote at 1, 7"7 becomes
        // "7""7", and the extra quote goes at at + 1 because of the opening quote.
        if (special == '"') expected.insert(at + 1, 1, '"');
        out.clear();
        append_csv_field(out, field);
        if (out != expected && ++bad <= 10) {
          ADD_FAILURE() << "length " << length << ", byte " << int(special) << " at " << at << ": "
                        << out;
        }
      }
    }
  }
  EXPECT_EQ(bad, 0);
  std::string empty;
  // An empty field on its own is written as nothing. The "" that Python writes for a row of one
  // empty field must therefore come from row-level writing.
  append_csv_field(empty, "");
  EXPECT_EQ(empty, "");
}

}  // namespace
}  // namespace orvellan::core
