// The CSV reader (every input table): any bytes read as records or raise an
// error of its kind; the string and view paths read the same records, and a
// record written by the writer reads back as the same fields.
#include <string>
#include <vector>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "fuzz/check.hpp"

using namespace orvellan;

namespace {

using Records = std::vector<std::vector<std::string>>;

// Every record up to the end or the first error; the error's text is kept.
template <typename Field>
Records read_all(const std::string& text, std::string& error) {
  core::CsvReader reader = core::CsvReader::from_string(text);
  Records records;
  std::vector<Field> fields;
  try {
    while (reader.read_row(fields)) records.emplace_back(fields.begin(), fields.end());
  } catch (const core::PyError& e) {
    error = e.kind() + ": " + e.what();
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string text(fuzz::as_text(data, size));
  std::string error, view_error;
  const Records records = read_all<std::string>(text, error);
  fuzz::require(read_all<std::string_view>(text, view_error) == records && view_error == error,
                "string and view reads agree");

  for (const auto& record : records) {
    if (record.empty()) continue;  // a blank line
    std::string written;
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (i > 0) written.push_back(',');
      core::append_csv_field(written, record[i]);
    }
    if (record.size() == 1 && record[0].empty()) written = "\"\"";
    written += "\r\n";
    std::string again_error;
    const Records again = read_all<std::string>(written, again_error);
    fuzz::require(again_error.empty() && again.size() == 1 && again[0] == record,
                  "a written record reads back as the same fields");
  }
  return 0;
}
