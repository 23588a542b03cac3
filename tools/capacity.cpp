#include "tools/capacity.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "core/argparse.hpp"
#include "core/cpu.hpp"
#include "core/errors.hpp"
#include "core/huge_pages.hpp"
#include "core/json.hpp"
#include "core/parallel.hpp"
#include "core/pytext.hpp"
#include "core/random.hpp"
#include "log/logme.hpp"
#include "state/file_io.hpp"

namespace orvellan::tools::capacity {

namespace {

const log::Logger& logger() { return log::get_logger(""); }

constexpr const char* kWarnAttributes =
    "Warning: Attribute count greater than number of instances. Collect more data to get better "
    "results.";
constexpr const char* kWarnInstances =
    "Warning: Measurements restricted due to limited number of instances.";
constexpr const char* kWarnSparse =
    "Warning: Sparse classes with too few instances will result in overfitting.";
constexpr const char* kNoteImbalance =
    "Note: Classes are imbalanced. Collect more data to equalize class distribution.";
constexpr const char* kWarnDensityJson =
    "Warning: Data has high information density. Using effort 5 and larger ( -e 5 ) can improve "
    "results.";
constexpr const char* kWarnDensityText =
    "Warning: Data has high information density. Expect varying results and increase --effort.";

std::string repr(const core::Value& v) { return core::py_repr(v); }

std::string fixed2(double x) { return core::py_format(core::Value(x), ".2f"); }

// The verdicts both reports derive from the progression.
struct Verdicts {
  core::Value progression;  // list of ints, or "Dataset too small"
  std::vector<double> classbalance;
  std::size_t numclasses = 0;
  double mackayno = 0.0;
  double densedata = 0.0;
  double DT_test_acc = 0.0;
  std::vector<std::size_t> attributes_used;
  bool try_O = false;
  bool balance = false;
  bool imbalanced = false;
  std::string sufficiency;
};

const RunRecord& forest_record(const CapacityMeasurement& m) {
  if (!m.sk_run_dict) throw core::KeyError("'val_accuracy'");
  return *m.sk_run_dict;
}

const RunRecord& network_record(const CapacityMeasurement& m) {
  if (!m.sk_run_dict_nn) throw core::KeyError("'val_accuracy'");
  return *m.sk_run_dict_nn;
}

Verdicts derive(const Progression& results) {
  const CapacityMeasurement& r = results.whole();
  Verdicts v;
  std::vector<std::int64_t> prog;
  if (results.placeholder()) {
    v.progression = core::Value("Dataset too small");
  } else {
    core::List list;
    for (const auto& e : results.entries) {
      prog.push_back(e->expcuts);
      list.emplace_back(e->expcuts);
    }
    v.progression = core::Value(std::move(list));
  }
  v.classbalance = r.classbalance;
  v.numclasses = v.classbalance.size();
  std::vector<double> gini(v.numclasses);
  for (std::size_t c = 0; c < v.numclasses; ++c)
    gini[c] = v.classbalance[c] * (1.0 - v.classbalance[c]);
  v.mackayno = 1.0 / pairwise_sum(gini.data(), gini.size());
  v.densedata = v.mackayno + 0.05 * v.mackayno;
  v.DT_test_acc = r.accuracy * (1.0 - static_cast<double>(r.changes) / r.ncorrect);
  network_record(r);
  const RunRecord& forest = forest_record(r);
  if (!forest.features_importance) throw core::KeyError("'features_importance'");
  const double mean_importance = 1.0 / static_cast<double>(r.numfeats);
  for (std::size_t i = 0; i < forest.features_importance->size(); ++i)
    if ((*forest.features_importance)[i] > mean_importance) v.attributes_used.push_back(i);
  const double n = static_cast<double>(v.numclasses);
  const double smallest = *std::min_element(v.classbalance.begin(), v.classbalance.end());
  const double largest = *std::max_element(v.classbalance.begin(), v.classbalance.end());
  v.try_O = smallest < 0.5 / n;
  v.balance = largest > 1.5 / n;
  // A class holding less than half of an even share counts as imbalanced.
  v.imbalanced = smallest < 0.5 / n;
  if (results.placeholder())
    v.sufficiency = "Not enough data to measure sufficiency";
  else if (prog[3] == prog[5])
    v.sufficiency = "Enough data to generalize. [green]";
  else if (prog[4] == prog[5])
    v.sufficiency = "Maybe enough data to generalize. [yellow]";
  else
    v.sufficiency = "Not enough data to generalize. [red]";
  return v;
}

// Warnings 1 to 3 of the list, in order.
std::vector<std::string> size_warnings(const CapacityMeasurement& r) {
  std::vector<std::string> out;
  if (r.numfeats > r.numpoints) out.emplace_back(kWarnAttributes);
  if (r.numpoints < 100) out.emplace_back(kWarnInstances);
  const std::int64_t smallest =
      *std::min_element(r.num_of_each_class.begin(), r.num_of_each_class.end());
  if (smallest < 30) out.emplace_back(kWarnSparse);
  return out;
}

core::Value dict(std::initializer_list<core::Dict::Item> items) { return core::Value::dict(items); }

core::Value string_list(const std::vector<std::string>& v) {
  core::List out;
  for (const auto& s : v) out.emplace_back(s);
  return core::Value(std::move(out));
}

// The subset of rows for i tenths of the table (step 5.1 of the progression).
std::vector<std::size_t> draw_subset(std::size_t n, int tenths, core::LegacyRandomState& rng) {
  const auto desired =
      static_cast<std::size_t>(std::trunc((tenths / 10.0) * static_cast<double>(n)));
  std::vector<std::int64_t> total = rng.randint(0, static_cast<std::int64_t>(n), desired);
  for (;;) {
    std::vector<std::int64_t> distinct = total;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const std::size_t num_diff = desired - distinct.size();
    if (num_diff <= 1) break;
    const std::vector<std::int64_t> more = rng.randint(0, static_cast<std::int64_t>(n), num_diff);
    total = std::move(distinct);
    total.insert(total.end(), more.begin(), more.end());
  }
  return std::vector<std::size_t>(total.begin(), total.end());
}

// A drawn subset that misses a class (its ids renumbered by clean_labels) is
// measured over the classes it holds.
// A measurement run beside others: its result, or its error, and its log
// lines, logged afterwards in the sequential order.
struct HeldMeasurement {
  std::optional<CapacityMeasurement> result;
  HeldMeasurementLog log;
  template <typename Work>
  void run(Work work) {
    log.run([&] { result = work(); });
  }
};

// The measurement of arr's rows at `rows` with their labels cleaned, measured
// in place when cleaning changes nothing.
CapacityMeasurement measure_subset(const Table& arr, std::span<const std::size_t> rows,
                                   std::int64_t numclasses, core::LegacyRandomState& rng) {
  std::vector<double> labels(rows.size());
  MeasureOptions options;
  options.rng = &rng;
  if (labels_are_clean(arr, rows)) {
    for (std::size_t i = 0; i < rows.size(); ++i) labels[i] = arr.label(rows[i]);
    const auto present = static_cast<std::int64_t>(unique(labels).size());
    options.rows = rows;
    return multiclasscapreq_np_fast(arr, std::min(present, numclasses), options);
  }
  Table subset = arr.take_rows(rows);
  clean_labels(subset);
  for (std::size_t r = 0; r < subset.rows(); ++r) labels[r] = subset.label(r);
  const auto present = static_cast<std::int64_t>(unique(labels).size());
  return multiclasscapreq_np_fast(subset, std::min(present, numclasses), options);
}

std::string path_directory_state(const std::optional<std::string>& inputfile) {
  if (!inputfile) return "model.qdv";
  return state::state_file_beside(*inputfile);
}

}  // namespace

bool Progression::placeholder() const {
  return entries.size() == 6 && !entries[0] && !entries[1] && !entries[2];
}

namespace {

bool is_table_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_view(std::string_view s) {
  std::size_t a = 0;
  std::size_t b = s.size();
  while (a < b && is_table_blank(s[a])) ++a;
  while (b > a && is_table_blank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// A line less its comment; empty when only blanks remain (the line holds no row).
std::string_view row_content(std::string_view line) {
  if (const void* hash = std::memchr(line.data(), '#', line.size()))
    line = line.substr(0, static_cast<std::size_t>(static_cast<const char*>(hash) - line.data()));
  return trim_view(line).empty() ? std::string_view() : line;
}

// Reads the cells of row `row` (its content), handing each value to
// put(cell index, value); returns the cell count. With split_text, the row
// is also appended to it in the split-file form (repr() of each value, ","
// between, a line feed after), made from the cells as they are read.
template <typename Put>
std::size_t parse_cells(std::string_view line, std::size_t row, Put put,
                        std::string* split_text = nullptr) {
  std::size_t count = 0;
  const char* p = line.data();
  const char* const end = p + line.size();
  for (;;) {
    // Cells are short: a plain loop finds the comma sooner than memchr.
    const char* comma = p;
    while (comma != end && *comma != ',') ++comma;
    // float() drops the blanks around a number itself; the message shows
    // the cell less the blanks the line splitting drops.
    const std::string_view cell(p, static_cast<std::size_t>(comma - p));
    if (split_text != nullptr && count > 0) *split_text += ',';
    const std::optional<double> value = split_text != nullptr
                                            ? core::append_py_float_repr(*split_text, cell)
                                            : core::parse_py_float(cell);
    if (!value)
      throw core::ValueError("could not convert string '" + std::string(trim_view(cell)) +
                             "' to float64 at row " + std::to_string(row) + ", column " +
                             std::to_string(count + 1) + ".");
    put(count, *value);
    ++count;
    if (comma == end) break;
    p = comma + 1;
  }
  if (split_text != nullptr) *split_text += '\n';
  return count;
}

void check_columns(std::size_t cols, std::size_t count, std::size_t row) {
  if (count != cols)
    throw core::ValueError("the number of columns changed from " + std::to_string(cols) + " to " +
                           std::to_string(count) + " at row " + std::to_string(row + 1) +
                           "; use `usecols` to select a subset and avoid this error");
}

// The rows of a table as they arrive, one line (without its line feed) at a
// time; the numbers are read where they lie in the caller's buffer.
class TableBuilder {
 public:
  TableBuilder(std::size_t expected_bytes, std::string* split_text)
      : expected_bytes_(expected_bytes), split_text_(split_text) {}

  // read_bytes: the input's bytes up to the end of this line.
  void add_line(std::string_view line, std::size_t read_bytes) {
    line = row_content(line);
    if (line.empty()) return;
    if (rows_ >= kRowsBeforeEstimate && data_.capacity() - data_.size() < cols_)
      make_room(read_bytes);
    const std::size_t count = parse_cells(
        line, rows_, [this](std::size_t, double v) { data_.push_back(v); }, split_text_);
    if (rows_ == 0)
      cols_ = count;
    else
      check_columns(cols_, count, rows_);
    ++rows_;
  }

  Table finish() && { return Table(rows_, cols_, std::move(data_)); }

 private:
  // The rows whose lengths tell the rate of rows per byte.
  static constexpr std::size_t kRowsBeforeEstimate = 64;

  // Room for the rows that the bytes still to come suggest at the rate of
  // those read so far (a sixteenth more, an eighth of the table at least),
  // so a large table is copied once or twice as it grows instead of at
  // every doubling. The room is asked for in huge pages.
  void make_room(std::size_t read_bytes) {
    if (expected_bytes_ <= read_bytes) return;
    const double rows_per_byte = static_cast<double>(rows_) / static_cast<double>(read_bytes);
    const auto rows_to_come = static_cast<std::size_t>(
        rows_per_byte * static_cast<double>(expected_bytes_ - read_bytes) * 1.0625);
    data_.reserve(data_.size() + std::max((rows_to_come + 1) * cols_, data_.size() / 8));
    core::advise_huge_pages(data_.data() + data_.size(), data_.data() + data_.capacity());
  }

  std::size_t expected_bytes_;
  std::string* split_text_;
  std::vector<double> data_;
  std::size_t cols_ = 0;
  std::size_t rows_ = 0;
};

// The bytes left in a stream that can seek, else 0.
std::size_t remaining_bytes(std::istream& in) {
  std::streambuf* buf = in.rdbuf();
  const std::streampos here = buf->pubseekoff(0, std::ios::cur, std::ios::in);
  if (here == std::streampos(-1)) return 0;
  const std::streampos end = buf->pubseekoff(0, std::ios::end, std::ios::in);
  buf->pubseekpos(here, std::ios::in);
  return end > here ? static_cast<std::size_t>(end - here) : 0;
}

constexpr std::size_t kTableReadChunk = std::size_t{1} << 20;

}  // namespace

Table load_table(std::istream& in, std::string* split_text) {
  const std::size_t expected_bytes = remaining_bytes(in);
  if (split_text != nullptr)
    split_text->reserve(split_text->size() + expected_bytes + expected_bytes / 4);
  TableBuilder table(expected_bytes, split_text);
  std::streambuf* source = in.rdbuf();
  // A small file takes a buffer of its size (and a byte to see its end).
  std::string buffer(
      expected_bytes > 0 ? std::min(kTableReadChunk, expected_bytes + 1) : kTableReadChunk, '\0');
  std::size_t held = 0;  // bytes of a line begun in the previous chunk
  std::size_t read_bytes = 0;
  for (;;) {
    if (held == buffer.size()) buffer.resize(buffer.size() * 2);
    const std::streamsize got =
        source->sgetn(buffer.data() + held, static_cast<std::streamsize>(buffer.size() - held));
    if (got <= 0) break;
    const char* p = buffer.data();
    const char* const end = p + held + static_cast<std::size_t>(got);
    const std::size_t chunk_start = read_bytes - held;  // input offset of buffer[0]
    read_bytes += static_cast<std::size_t>(got);
    while (const auto* feed =
               static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) {
      table.add_line(std::string_view(p, static_cast<std::size_t>(feed - p)),
                     chunk_start + static_cast<std::size_t>(feed + 1 - buffer.data()));
      p = feed + 1;
    }
    held = static_cast<std::size_t>(end - p);
    std::memmove(buffer.data(), p, held);
  }
  if (held > 0) table.add_line(std::string_view(buffer.data(), held), read_bytes);
  return std::move(table).finish();
}

namespace {

// Opens a table for the loader with the system's error kinds: a directory or
// an unreadable file fails instead of reading as an empty table.
std::ifstream open_table(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) state::raise_os_error(EISDIR, path);
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) state::raise_os_error(errno != 0 ? errno : EIO, path);
  return in;
}

}  // namespace

namespace {

// A regular file of at least this size is read in segments side by side.
constexpr std::size_t kSegmentedTableBytes = std::size_t{8} << 20;
// With the split-file text made as well, the work per byte is several times
// the parse alone: a file of this size is worth the threads.
constexpr std::size_t kSegmentedTextBytes = std::size_t{256} << 10;
// No segment smaller, bar the only one.
constexpr std::size_t kSegmentBytesAtLeast = std::size_t{64} << 10;

// A file's bytes mapped for reading (and read in at once).
struct MappedFile {
  const char* data = nullptr;
  std::size_t size = 0;
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data != nullptr) ::munmap(const_cast<char*>(data), size);
  }
};

// Calls line(text) for each line of [begin, end), the line feed dropped; a
// last line without one is a line too.
template <typename Line>
void for_each_line(const char* begin, const char* end, Line line) {
  for (const char* p = begin; p < end;) {
    const auto* feed =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = feed != nullptr ? feed : end;
    line(std::string_view(p, static_cast<std::size_t>(stop - p)));
    p = stop + 1;
  }
}

// The loader's table of a large regular file: the file is cut into one
// segment per core at line feeds; a first pass counts each segment's rows,
// so the second parses every segment into its place in the table. Every
// value, message and error is the one-pass loader's: each segment stops at
// its first error and the first segment's error in file order is raised.
// nullopt when the file is not regular, is smaller than min_bytes or cannot
// be mapped. With split_text, each segment makes its rows' split-file text
// as the one-pass loader does, appended in file order.
std::optional<Table> load_table_in_segments(const std::string& path,
                                            std::size_t min_bytes = kSegmentedTableBytes,
                                            std::string* split_text = nullptr) {
  MappedFile file;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) < min_bytes) {
      ::close(fd);
      return std::nullopt;
    }
    file.size = static_cast<std::size_t>(info.st_size);
    void* mapped = ::mmap(nullptr, file.size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return std::nullopt;
    file.data = static_cast<const char*>(mapped);
  }
  const char* const end = file.data + file.size;
  const std::size_t count = std::clamp<std::size_t>(file.size / kSegmentBytesAtLeast, 1,
                                                    std::min(core::usable_cores(), 64U));
  std::vector<const char*> bounds(count + 1, end);
  bounds[0] = file.data;
  for (std::size_t i = 1; i < count; ++i) {
    const char* at = std::max(bounds[i - 1], file.data + file.size / count * i);
    const auto* feed =
        static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    bounds[i] = feed != nullptr ? feed + 1 : end;
  }
  struct Segment {
    std::string text;  // its rows' split-file text, when asked for
    std::size_t rows = 0;
    std::size_t first_cells = 0;  // of its first row
    std::size_t first_row = 0;    // the table's row number of its first row
    std::exception_ptr error;
  };
  std::vector<Segment> segments(count);
  core::parallel_for(count, count, [&](std::size_t i, unsigned) {
    Segment& seg = segments[i];
    for_each_line(bounds[i], bounds[i + 1], [&](std::string_view line) {
      line = row_content(line);
      if (line.empty()) return;
      if (seg.rows == 0)
        seg.first_cells = static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1;
      ++seg.rows;
    });
  });
  std::size_t rows = 0;
  std::size_t cols = 0;
  for (Segment& seg : segments) {
    if (rows == 0) cols = seg.first_cells;
    seg.first_row = rows;
    rows += seg.rows;
  }
  std::vector<double> data;
  data.reserve(rows * cols);
  core::advise_huge_pages(data.data(), data.data() + data.capacity());
  data.resize(rows * cols);
  core::parallel_for(count, count, [&](std::size_t i, unsigned) {
    Segment& seg = segments[i];
    std::size_t row = seg.first_row;
    std::string* text = nullptr;
    if (split_text != nullptr) {
      seg.text.reserve(static_cast<std::size_t>(bounds[i + 1] - bounds[i]) * 5 / 4);
      text = &seg.text;
    }
    try {
      for_each_line(bounds[i], bounds[i + 1], [&](std::string_view line) {
        line = row_content(line);
        if (line.empty()) return;
        double* out = data.data() + row * cols;
        const std::size_t cells = parse_cells(
            line, row,
            [&](std::size_t c, double v) {
              if (c < cols) out[c] = v;
            },
            text);
        if (row > 0) check_columns(cols, cells, row);
        ++row;
      });
    } catch (...) {
      seg.error = std::current_exception();
    }
  });
  for (const Segment& seg : segments)
    if (seg.error) std::rethrow_exception(seg.error);
  if (split_text != nullptr) {
    std::size_t size = split_text->size();
    for (const Segment& seg : segments) size += seg.text.size();
    split_text->reserve(size);
    for (const Segment& seg : segments) *split_text += seg.text;
  }
  return Table(rows, cols, std::move(data));
}

}  // namespace

Table load_table_file(std::istream& in, const std::string& path) {
  if (std::optional<Table> table = load_table_in_segments(path)) return std::move(*table);
  return load_table(in);
}

Table read_table_file_any(const std::string& path) {
  std::ifstream in = open_table(path);
  return load_table_file(in, path);
}

Table read_table_file(const std::string& path, std::string* split_text) {
  std::ifstream in = open_table(path);
  std::optional<Table> segmented;
  if (split_text != nullptr)
    segmented = load_table_in_segments(path, kSegmentedTextBytes, split_text);
  Table t = segmented               ? std::move(*segmented)
            : split_text != nullptr ? load_table(in, split_text)
                                    : load_table_file(in, path);
  if (t.rows() < 2 || t.cols() < 2)
    throw core::ValueError(
        "the table in '" + path + "' has " + std::to_string(t.rows()) + " row(s) of " +
        std::to_string(t.cols()) +
        " column(s); at least two rows of an attribute and the class are needed");
  return t;
}

std::vector<double> unique(const std::vector<double>& sequence) {
  std::vector<double> out;
  std::set<double> seen;
  for (double v : sequence) {
    if (std::isnan(v)) {
      out.push_back(v);
      continue;
    }
    if (seen.insert(v == 0.0 ? 0.0 : v).second) out.push_back(v);
  }
  return out;
}

bool iscontiguous(const std::vector<double>& list) {
  std::vector<double> sorted = list;
  for (double v : sorted)
    if (std::isnan(v)) return false;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const double t = std::trunc(sorted[i]);
    if (!(std::fabs(t) < 9.2e18) || static_cast<std::int64_t>(t) != static_cast<std::int64_t>(i))
      return false;
  }
  return true;
}

Progression multi_gen_prog_np(const Table& arr, std::int64_t numclasses, unsigned threads) {
  core::LegacyRandomState& rng = core::global_random_state();
  rng.seed(0);
  const std::size_t n = arr.rows();
  rng.permutation(static_cast<std::int64_t>(n));
  std::vector<double> labels(n);
  for (std::size_t r = 0; r < n; ++r) labels[r] = arr.label(r);
  std::sort(labels.begin(), labels.end());
  std::int64_t minority = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < n;) {
    std::size_t k = i;
    while (k < n && labels[k] == labels[i]) ++k;
    minority = std::min<std::int64_t>(minority, static_cast<std::int64_t>(k - i));
    i = k;
  }
  logger().info("minority_instances: " + std::to_string(minority));
  MeasureOptions whole;
  whole.post_training_NN = whole.measure_RF = whole.RWDT = true;
  whole.threads = threads;
  Progression out;
  if (minority < 100) {
    for (int i = 0; i < 5; ++i) out.entries.emplace_back(std::nullopt);
    out.entries.emplace_back(multiclasscapreq_np_fast(arr, numclasses, whole));
    return out;
  }
  // The whole table (the longest) and the fractions are measured side by
  // side, each with a generator of its own, the fractions in place unless
  // their labels need renumbering; log lines and errors are taken in the
  // old order, and the process-wide generator is left where the whole
  // table's measurement leaves it. The fractions' rows are drawn as the
  // one-after-the-other order draws them: every measurement reseeds the
  // generator with 0, so each fraction after the first is drawn from a
  // generator just seeded.
  HeldMeasurement all;
  core::LegacyRandomState whole_draws;
  whole.rng = &whole_draws;
  std::jthread whole_thread([&] {
    all.run([&] {
      if (labels_are_clean(arr)) return multiclasscapreq_np_fast(arr, numclasses, whole);
      Table relabelled = arr;
      clean_labels(relabelled);
      return multiclasscapreq_np_fast(relabelled, numclasses, whole);
    });
  });
  constexpr int kTenths[] = {1, 2, 4, 5, 8};
  std::vector<std::vector<std::size_t>> subsets;
  for (int tenths : kTenths) {
    if (!subsets.empty()) rng.seed(0);
    subsets.push_back(draw_subset(n, tenths, rng));
  }
  std::vector<HeldMeasurement> fractions(subsets.size());
  core::parallel_for(fractions.size(), std::max(1U, core::usable_cores() / 2),
                     [&](std::size_t i, unsigned) {
                       fractions[i].run([&] {
                         core::LegacyRandomState own;
                         return measure_subset(arr, subsets[i], numclasses, own);
                       });
                     });
  whole_thread.join();
  fractions.push_back(std::move(all));
  for (HeldMeasurement& held : fractions) {
    held.log.replay();
    out.entries.emplace_back(std::move(*held.result));
  }
  rng = whole_draws;
  return out;
}

core::Value report_value(const Progression& results) {
  const CapacityMeasurement& r = results.whole();
  const Verdicts v = derive(results);
  const RunRecord& forest = forest_record(r);
  core::Dict report;
  report.set("instances", r.numpoints);
  report.set("attributes", r.numfeats);
  report.set("class_balance", r.slot(2));
  report.set(
      "learnability",
      dict({{"capacity_utilized_by_nn", r.post_training_capacity},
            {"parameters_count", dict({{"decision_tree", r.changes},
                                       {"neural_network", r.capacity},
                                       {"random_forest", r.RF_MEC}})},
            {"expected_generalization", dict({{"decision_tree", r.G_clustering},
                                              {"neural_network", r.G_best_NN},
                                              {"random_forest", r.RF_gen}})},
            {"expected_train_accuracy",
             dict({{"decision_tree", r.accuracy}, {"random_forest", forest.train_accuracy}})},
            {"expected_val_accuracy",
             dict({{"decision_tree", v.DT_test_acc}, {"random_forest", forest.val_accuracy}})}}));
  report.set("classes", r.numclasses);
  report.set("best_guess", r.bestguess);
  report.set("overfit_risk", dict({{"decision_tree", r.risk_clustering},
                                   {"neural_network", r.risk_NN},
                                   {"random_forest", r.RF_risk}}));
  report.set("capacity_progression", dict({{"value", v.progression}}));
  auto yes = [](bool b) { return core::Value(b ? "True" : "False"); };
  report.set("recommended", dict({{"model", "RF"},
                                  {"rank_attributes", yes(v.attributes_used.size() < 10)},
                                  {"try_dash_O_to_improve_tpr_minority_class", yes(v.try_O)},
                                  {"balance_to_improve_tpr_of_all_classes", yes(v.balance)}}));
  std::vector<std::string> warnings = size_warnings(r);
  std::vector<std::string> notes;
  if (v.imbalanced) notes.emplace_back(kNoteImbalance);
  report.set("data_sufficiency", v.sufficiency);
  if (r.G_clustering < v.densedata) warnings.emplace_back(kWarnDensityJson);
  report.set("recommendations",
             dict({{"notes", string_list(notes)}, {"warnings", string_list(warnings)}}));
  return core::Value(std::move(report));
}

std::string jsonout(const Progression& results, state::QDVModel* qdv) {
  core::Value report = report_value(results);
  std::string text = core::json_dumps(report);
  if (qdv != nullptr) qdv->measurement_dict = std::move(report);
  return text;
}

void humanoutput(const Progression& results, std::ostream& out) {
  const CapacityMeasurement& r = results.whole();
  const Verdicts v = derive(results);
  out << "Data:\n";
  out << "Number of instances: " << r.numpoints << "\n";
  out << "Number of attributes: " << r.numfeats << "\n";
  out << "Number of classes: " << r.numclasses << "\n";
  const int decimals =
      2 +
      static_cast<int>(std::trunc(std::log(static_cast<double>(r.numclasses)) / std::log(10.0)));
  out << "Class balance: ";
  for (std::size_t c = 0; c < r.classbalance.size(); ++c)
    out << (c ? " " : "") << core::py_repr(core::py_round(r.classbalance[c] * 100, decimals))
        << "%";
  out << "\n\nLearnability:\n";
  const double largest = *std::max_element(r.classbalance.begin(), r.classbalance.end());
  out << "Best guess accuracy: " << fixed2(core::py_round(largest * 100.0, 2)) << "%\n";
  out << "Capacity progression for an Ideal Machine Learner: " << core::py_str(v.progression)
      << " bits\n";
  out << "Estimate Memory Equivalent Capacity for Decision Tree: " << r.changes << " bits\n";
  out << "Estimate Memory Equivalent Capacity for Random Forests: " << r.RF_MEC << " bits\n";
  out << "Estimated Memory Equivalent Capacity for Neural Networks: " << r.capacity << " bits\n";
  out << "Estimated Capacity Utilized By a Trained Neural Network: "
      << repr(r.post_training_capacity) << " bits\n";
  out << "\nPercent of Data that Would Be Memorized...\n";
  out << "using Decision Tree: " << fixed2(r.risk_clustering) << "%\n";
  out << "using Random Forests: " << fixed2(r.RF_risk) << "%\n";
  out << "using a Neural Network: " << fixed2(r.risk_NN) << "%\n";
  out << "\nExpected Generalization...\n";
  out << "using Decision Tree: " << fixed2(r.G_clustering) << " bits/bit\n";
  out << "using Random Forests: " << fixed2(r.RF_gen.as_double()) << " bits/bit\n";
  out << "using a Neural Network: " << fixed2(r.post_training_G_best_NN.as_double())
      << " bits/bit\n";
  const RunRecord& forest = forest_record(r);
  const RunRecord& net = network_record(r);
  out << "\nEstimated Accuracy on training data:\n";
  out << "using Decision Tree: " << fixed2(100.0 * r.accuracy) << "%\n";
  out << "using Random Forests: " << fixed2(100.0 * forest.train_accuracy) << "%\n";
  out << "using a Neural Network: " << fixed2(100.0 * net.train_accuracy) << "%\n";
  out << "Estimated Accuracy on heldout data:\n";
  out << "using Decision Tree: " << fixed2(100.0 * v.DT_test_acc) << "%\n";
  out << "using Random Forests: " << fixed2(100.0 * forest.val_accuracy) << "%\n";
  out << "using a Neural Network: " << fixed2(100.0 * net.val_accuracy) << "%\n";
  const std::size_t important = v.attributes_used.size();
  const bool rank = (important < 10 && r.numfeats > 10) || important < 5;
  out << "\nRecommendations:\n";
  out << "Recommended Model: RF\n";
  out << "Use Rank: " << (rank ? "Yes" : "No") << "\n";
  if (v.try_O)
    out << "If Maximizing TPR of Minority Class is Desired Try -O <minority_class> with -f DT "
           "-rank "
           "or -f NN\n";
  if (v.balance) out << "If Maximizing TPR of All Classes is Desired try -balance with -f NN\n";
  for (const auto& w : size_warnings(r)) out << w << "\n";
  if (v.imbalanced) out << kNoteImbalance << "\n";
  out << v.sufficiency << "\n";
  if (r.G_clustering < v.densedata) out << kWarnDensityText << "\n";
}

void class1humanoutput(const Table& arr, std::ostream& out) {
  const double rows = static_cast<double>(arr.rows());
  const double cols = static_cast<double>(arr.cols());
  const std::string gen = fixed2(rows / cols);
  out << "Data:\n";
  out << "Number of instances: " << arr.rows() << "\n";
  out << "Number of attributes:  " << arr.cols() - 1 << "\n";
  out << "Number of classes: 1\n";
  out << "Class balance: 100%\n";
  out << "\nLearnability:\n";
  out << "Best guess accuracy: " << fixed2(100.0) << "%\n";
  out << "Capacity progression (# of decision points): [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n";
  out << "Decision Tree: 0 parameters\n";
  out << "Estimated Memory Equivalent Capacity for Neural Networks: " << arr.cols()
      << " parameters\n";
  out << "\nRisk that model needs to overfit for 100% accuracy...\n";
  out << "using Decision Tree: " << fixed2(0.0) << "%\n";
  out << "using Neural Networks: " << fixed2(0.0) << "%\n";
  out << "\nExpected Generalization...\n";
  out << "using Decision Tree: " << gen << " bits/bit\n";
  out << "using a Neural Network: " << gen << " bits/bit\n";
  out << "\nRecommendations:\n";
  out << "Warning: Machine Learning not recommended.\n";
}

namespace {

void eprint(quandrivel::ToolIO& io, const std::string& text) {
  io.err << text + "\n";
  io.err.flush();
}

// Loads and checks the table; ends the run itself for the size checks and
// the one-class report.
Progression multicapacityreq_file(const std::optional<std::string>& file, quandrivel::ToolIO& io) {
  Table arr;
  if (file) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(*file, ec)))
      throw core::FileNotFoundError(*file + " not found.");
    std::ifstream in = open_table(*file);
    arr = load_table(in);
  } else {
    arr = load_table(std::cin);
  }
  if (arr.rows() < 2) {
    eprint(io, "Not enough instances!");
    throw core::ToolExit{0};
  }
  if (arr.cols() < 2) {
    eprint(io, "Not enough input dimensions!");
    throw core::ToolExit{0};
  }
  std::vector<double> labels(arr.rows());
  for (std::size_t r = 0; r < arr.rows(); ++r) labels[r] = arr.label(r);
  if (!iscontiguous(unique(labels)))
    throw core::ValueError("Datameter requires the labels to be contiguous.");
  std::set<std::int64_t> ids;
  for (double v : labels) ids.insert(static_cast<std::int64_t>(std::trunc(v)));
  const auto numclasses = static_cast<std::int64_t>(ids.size());
  if (numclasses == 1) {
    class1humanoutput(arr, io.out);
    io.out.flush();
    throw core::ToolExit{0};
  }
  return multi_gen_prog_np(arr, numclasses);
}

}  // namespace

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  log::load_logme();
  core::ParserSettings settings;
  settings.prog = "capacity";
  settings.description = "System meter";
  settings.exit_mode = core::ExitMode::Tool;
  settings.out = &io.out;
  settings.err = &io.err;
  core::ArgumentParser parser(settings);
  parser.add_argument("-inputfile").help("Use inputfile rather than stdin");
  parser.add_argument("-json")
      .action(core::ArgAction::StoreTrue)
      .help("report measurements as json");
  const core::Namespace parsed = parser.parse_args(args);
  std::optional<std::string> inputfile;
  if (!parsed.is_none("inputfile")) inputfile = parsed.get_str("inputfile");
  const bool json = parsed.get_bool("json");

  core::global_random_state().seed(0);
  const log::Logger& log = logger();
  log.info("\n");
  log::log_banner(log, "Starting Capacity.");
  const Progression results = multicapacityreq_file(inputfile, io);
  state::QDVModel qdv(path_directory_state(inputfile));
  if (std::filesystem::exists(qdv.filename)) qdv.load();
  const std::string text = jsonout(results, &qdv);
  qdv.save();
  if (json) {
    io.out << text << "\n";
    io.out.flush();
    log.info("Reported data measurements in machine-readable format.");
  } else {
    humanoutput(results, io.out);
    io.out.flush();
    log.info("Reported data measurements in human-readable format.");
  }
  log.info(text);
  log::log_banner(log, "Ending Capacity.");
  return 0;
}

}  // namespace orvellan::tools::capacity
