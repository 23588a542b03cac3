// CSV utilities of the driver: reservoir sampling of an input table, merging
// several inputs into one, and a header-preserving preprocessor that drops
// columns and labels and moves the class column last without converting
// any cell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvellan::quandrivel {

// Draws a uniform sample of at most n data records of inputfile (one pass,
// Python's random.Random seeded with 0 afresh on every call) and writes the
// header record, when there is one, and the sample to outputfile in the
// standard CSV form (CR LF line ends). Returns true when the table held more
// data records than n. Blank lines are skipped. A header table without any
// record is the ValueError "Empty file.". outputfile is written only after
// the whole input was read, under a temporary name, and never over the input.
bool subsample(const std::string& inputfile, const std::string& outputfile, std::int64_t n,
               bool headerless = false);

// Merges filelist into targetfile: the first input's non-blank lines, then
// the non-blank lines of every further input after its first line (unless
// headerless). Line ends become "\n"; a non-last input whose last line has
// no line end gets one, so rows of two inputs are never glued together.
// IndexError "list index out of range" for an empty list; ValueError when
// the target is one of the inputs.
void concatcsv(const std::string& targetfile, const std::vector<std::string>& filelist,
               bool headerless = false);

// What preprocess returns: the header as read (headerless: "0".."n-1" of the
// first row) and the distinct class texts in order of first appearance.
struct PreprocessResult {
  std::vector<std::string> header;
  std::vector<std::string> unique_classes;
};

// Rewrites inputcsvfile into outputcsvfile: the header line (kept attribute
// names, then the target name), then per kept row its kept attribute cells
// with '"', ',', '(' and ')' deleted, then its class cell as read. A class
// cell that reads as a finite float gives the class text of its integer part.
// Errors: NameError / ValueError with the messages of the checks, all run
// before the first line is written.
PreprocessResult preprocess(const std::string& inputcsvfile, const std::string& outputcsvfile,
                            const std::string& target = "", bool headerless = false,
                            const std::vector<std::string>& ignorecolumns = {},
                            const std::vector<std::string>& ignorelabels = {});

}  // namespace orvellan::quandrivel
