// The cleaner's streaming CSV reader: any bytes read as records or raise an
// error of its kind; the error and the records do not depend on how the
// input is cut into chunks (but for how many come out before an error), and where both readers read
// the whole input it gives the records core's reader gives.
#include "quandrivel/clean_csv.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "fuzz/check.hpp"

using namespace orvellan;

namespace {

using Records = std::vector<std::vector<std::string>>;

struct Reading {
  Records records;
  std::string error;  // empty when the whole input was read
  std::size_t line_num = 0;
  bool operator==(const Reading&) const = default;
};

Reading read_clean(const std::string& text, std::size_t chunk) {
  auto reader = quandrivel::CleanCsvReader::from_string(text, chunk);
  Reading reading;
  std::vector<std::string_view> fields;
  try {
    while (reader.next(fields)) reading.records.emplace_back(fields.begin(), fields.end());
  } catch (const core::PyError& e) {
    reading.error = e.kind() + ": " + e.what();
  }
  reading.line_num = reader.line_num();
  return reading;
}

Reading read_core(const std::string& text) {
  core::CsvReader reader = core::CsvReader::from_string(text);
  Reading reading;
  std::vector<std::string> fields;
  try {
    while (reader.read_row(fields)) reading.records.push_back(fields);
  } catch (const core::PyError& e) {
    reading.error = e.kind() + ": " + e.what();
  }
  reading.line_num = reader.line_num();
  return reading;
}

bool by_size(const Records& a, const Records& b) { return a.size() < b.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  // The first byte picks a small chunk, so chunk ends fall inside fields,
  // quotes, line ends and multi-byte characters.
  const std::size_t chunk = 1 + data[0] % 16;
  const std::string text(fuzz::as_text(data + 1, size - 1));
  // One chunk holding the whole input reads as the cleaner's default chunk
  // does, without the default's large buffer made for every input.
  const Reading whole = read_clean(text, text.size() + 1);
  const Reading chunked = read_clean(text, chunk);
  if (whole.error.empty()) {
    fuzz::require(chunked == whole, "records do not depend on the chunk size");
  } else {
    // The input is checked as UTF-8 a chunk at a time, so with small chunks
    // more records may come out before an error, and a NUL or a bad quote
    // may be met before the bad byte (as Python's decoder goes by chunks);
    // the records are never others and the input is never accepted.
    fuzz::require(!chunked.error.empty(), "an input refused in one piece is refused in chunks");
    const Records& shorter = std::min(chunked.records, whole.records, by_size);
    const Records& longer = &shorter == &whole.records ? chunked.records : whole.records;
    fuzz::require(std::equal(shorter.begin(), shorter.end(), longer.begin()),
                  "records before an error do not depend on the chunk size");
  }
  if (whole.error.empty()) {
    const Reading core_reading = read_core(text);
    if (core_reading.error.empty()) {
      fuzz::require(core_reading.records == whole.records, "the cleaner reads core's records");
    }
  }
  return 0;
}
