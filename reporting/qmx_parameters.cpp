/*
 * Holds the predictor compiler's option descriptions as a fixed table and turns it once into a
 * dictionary keyed by option name. Each row becomes a record of longname, shortname, is_simple,
 * desc and link, stored under each non-empty name, so an option can be looked up by either
 * spelling. parameters() builds the dictionary on its first call and hands out the same one
 * afterwards.
 */
#include "reporting/qmx_parameters.hpp"

namespace orvellan::reporting {
namespace {

// is_simple is text rather than a bool: "yes" for flags, "no" for options taking a value, "maybe"
// for attributerank's optional count. The classmapping desc keeps a literal backslash before each
// quote.
struct OptionRow {
  const char* longname;
  const char* shortname;
  const char* is_simple;
  const char* desc;
};

// In the table's own order; "" where the option has no such name.
constexpr OptionRow kOptions[] = {
    {"help", "h", "yes", "show this help message and exit"},
    {"output", "o", "no", "Output predictor filename."},
    {"", "headerless", "yes", "Headerless csv inputfile."},
    {"classmapping", "cm", "no",
     "Manually map class labels to contiguous numeric range. Json format. Example: "
     "{\\\"F\\\":0,\\\"T\\\":1}"},
    {"nclasses", "nc", "no", "Specify number of classes. Stop if not matched by input."},
    {"language", "l", "no", "Predictor language - py, exe"},
    {"", "target", "no", "Specify target attribute (name or number)."},
    {"", "nsamples", "no",
     "Work on n random samples (0 full dataset, default: 1000000). Balancing is not performed."},
    {"", "ignorecolumns", "no", "Comma-separated list of attributes to ignore (names or numbers)."},
    {"", "ignorelabels", "no", "Comma-separated list of rows of classes to ignore."},
    {"attributerank", "rank", "maybe",
     "Rank columns by significance, only process contributing attributes. If optional parameter "
     "n is given, force the use top n attributes."},
    {"vv", "v", "yes", "output level, repeat vv"},
    {"quiet", "", "yes", "Quiet operation."},
    {"", "biasmeter", "yes", "Measure bias (only NN)."},
    {"", "measureonly", "yes", "Only output measurements, no compilation."},
    {"", "json", "no", "Output all measurement data in JSON format to filename."},
    {"", "Wall", "yes", "Display all warnings"},
    {"", "pedantic", "yes", "Display all notes and warnings"},
    {"", "nofun", "yes", "Stop compilation if there are warnings."},
    {"forcemodel", "f", "no", "Force model type: DT, NN, RF"},
    {"effort", "e", "no", "1=<effort<100. More careful model creation. Default: 1"},
    {"optimize", "O", "no", "Optimize"},
    {"yes", "", "yes", "No interaction. Default to yes for all questions."},
    {"", "stopat", "no", "Stop when percentage goal has been reached. Default: 100"},
    {"", "modelonly", "yes", "Output model only in ONNX file format. No predictor."},
    {"", "riskoverfit", "yes",
     "Prioritize validation accuracy over generalization. Default: Prioritize generalization over "
     "accuracy."},
    {"", "nopriming", "yes", "Do not prime the model."},
    {"", "novalidation", "yes", "Do not measure validation scores for created predictor."},
    {"", "balance", "yes", "Treat classes as if they were balanced."},
    {"", "important_columns", "yes", "specify important columns"},
    {"runlocalonly", "", "no", "Keep all data local and do not use cloud service."},
    {"", "server", "no", ""},
    {"", "port", "no", ""},
    {"", "magic", "yes", ""},
    {"", "cleanonly", "yes", ""},
};

// Every record carries the same link value; rows are visited in table order.
core::Dict build() {
  core::Dict table;
  for (const auto& row : kOptions) {
    core::Value record = core::Value::dict({{"longname", row.longname},
                                            {"shortname", row.shortname},
                                            {"is_simple", row.is_simple},
                                            {"desc", row.desc},
                                            {"link", kParameterDocLink}});
    // Empty names are skipped. Each row has at least one name, so it gets one or two keys; a row
    // with both is stored twice with equal records.
    if (*row.longname) table.set(row.longname, record);
    if (*row.shortname) table.set(row.shortname, record);
  }
  return table;
}

}  // namespace

// The function-local static is built on the first call only, even when first calls race, and the
// returned reference stays valid until the program ends.
const core::Dict& parameters() {
  static const core::Dict table = build();
  return table;
}

}  // namespace orvellan::reporting
