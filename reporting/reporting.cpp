/*
 * Renders report sections from templates through one lazily built template environment, whose
 * loader reads either pre-built templates compiled into the program or the template folder. The
 * environment escapes output according to the template's name and carries the system's filters.
 * Every Reporting object reads and writes the same class-wide document and verbosity.
 * print_template turns a section id into a file name, picks a document, and renders it with
 * `datetime`, `data` and `verbosity_level`; the text then goes to a file, to standard output, or
 * only to a debug line. load_data parses JSON and classifies it through determine_data_source, and
 * compile_template_folder writes each template that parses under its key.
 */
#include "reporting/reporting.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/pytext.hpp"
#include "jinja/errors.hpp"
#include "log/logging.hpp"
#include "log/report.hpp"
#include "reporting/compiled_templates.hpp"
#include "reporting/filters.hpp"

#ifndef ORV_TEMPLATE_DIR
// A relative folder, so it is resolved against the process's working directory whenever templates
// are read from disk.
#define ORV_TEMPLATE_DIR "templates"
#endif

namespace orvellan::reporting {
namespace {

const log::Logger& logger() { return log::get_logger(kLoggerName); }

// Where the pre-build writes.
constexpr const char* kCompiledTemplatesPath = ".";

// Lower-cases only the ASCII letters of `s`, so `suffix` must already be lower case; for example
// "Report.HTML" matches ".html", but "x.html" does not match ".HTML".
bool ends_with_ci(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != suffix[i]) return false;
  }
  return true;
}

// --- the date-time facility given to templates as `datetime` ---

// A local date and time: what datetime.fromtimestamp(ts) gives.
class LocalDateTime : public jinja::HostObject {
 public:
  // `fraction` is the sub-second part in [0, 1) that fromtimestamp splits off; now passes 0.
  LocalDateTime(std::int64_t seconds, double fraction) : seconds_(seconds), fraction_(fraction) {}
  std::string type_name() const override { return "datetime"; }
  std::optional<jinja::Val> getattr(std::string_view name) const override {
    // The strftime function captures only the whole seconds, so the fraction never reaches the
    // formatted text.
    if (name == "strftime") {
      std::int64_t s = seconds_;
      return jinja::Val::function(
          "strftime", [s](jinja::CallContext&, const jinja::Args& a, const jinja::Kwargs&) {
            if (a.empty() || !a[0].is_text()) {
              throw core::TypeError("strftime() argument 1 must be str");
            }
            return jinja::Val(local_strftime(s, a[0].text(), false));
          });
    }
    if (name == "timestamp") {
      // Seconds and fraction are added back together, so timestamp() returns the float that
      // fromtimestamp was given.
      double t = static_cast<double>(seconds_) + fraction_;
      return jinja::Val::function("timestamp", [t](jinja::CallContext&, const jinja::Args&,
                                                   const jinja::Kwargs&) { return jinja::Val(t); });
    }
    return std::nullopt;
  }
  std::string str() const override {
    std::string out = local_strftime(seconds_, "%Y-%m-%d %H:%M:%S", false);
    // Rounds to whole microseconds and prints them only when non-zero, as Python's str() of a
    // datetime does; for example, a fraction of 0.25 gives ".250000", and 0.9999999 rounds to
    // 1000000, which is clamped to 999999.
    int micro = static_cast<int>(fraction_ * 1e6 + 0.5);
    if (micro > 0) {
      char buf[16];
      std::snprintf(buf, sizeof buf, ".%06d", std::min(micro, 999999));
      out += buf;
    }
    return out;
  }

 private:
  std::int64_t seconds_;
  double fraction_;
};

// The object templates see as `datetime`; it stands for the class itself, hence the type name
// "type".
class DateTimeFacility : public jinja::HostObject {
 public:
  std::string type_name() const override { return "type"; }
  std::optional<jinja::Val> getattr(std::string_view name) const override {
    if (name == "fromtimestamp") {
      return jinja::Val::function(
          "fromtimestamp", [](jinja::CallContext&, const jinja::Args& a, const jinja::Kwargs&) {
            // Only numeric data is accepted, so text or a host object raises the same TypeError
            // message that Python gives.
            if (a.empty() || !a[0].is_data() || !a[0].data().is_number()) {
              throw core::TypeError("'" + (a.empty() ? std::string("NoneType") : a[0].type_name()) +
                                    "' object cannot be interpreted as an integer");
            }
            double t = a[0].data().as_double();
            // NaN and both infinities stop here, before the cast to an integer.
            if (!std::isfinite(t)) throw core::ValueError("cannot convert float NaN to integer");
            // floor keeps the fraction non-negative for times before the epoch: -1.5 becomes -2
            // seconds plus 0.5.
            double whole = std::floor(t);
            return jinja::Val(
                std::make_shared<LocalDateTime>(static_cast<std::int64_t>(whole), t - whole));
          });
    }
    if (name == "now") {
      return jinja::Val::function(
          "now", [](jinja::CallContext&, const jinja::Args&, const jinja::Kwargs&) {
            // std::time has whole-second resolution, so now() values print without microseconds.
            return jinja::Val(
                std::make_shared<LocalDateTime>(static_cast<std::int64_t>(std::time(nullptr)), 0));
          });
    }
    return std::nullopt;
  }
  std::string str() const override { return "<class 'datetime.datetime'>"; }
};

const jinja::Val& datetime_value() {
  // One instance is built on first use and shared by every render.
  static const jinja::Val v(std::make_shared<DateTimeFacility>());
  return v;
}

// --- class-wide state ---

struct ClassState {
  // The document that every Reporting object renders when no other is passed; it is empty until a
  // constructor sets it.
  Document data;
  // Starts at 1, so sections print to the console until something lowers it.
  int verbosity_level = 1;
};

ClassState& class_state() {
  static ClassState s;
  return s;
}

// Embedded builds read the templates compiled into the program; other builds read template_dir()
// at render time.
jinja::Loader default_loader() {
#ifdef ORV_EMBEDDED_TEMPLATES
  return CompiledTemplateLoader().as_loader();
#else
  return jinja::directory_loader(template_dir());
#endif
}

// True while the environment uses the compiled-in loader; set_template_loader clears it, and
// compile_templates refuses to run while it is set.
bool& compiled_flag() {
#ifdef ORV_EMBEDDED_TEMPLATES
  static bool compiled = true;
#else
  static bool compiled = false;
#endif
  return compiled;
}

// Writes the whole text to fd; false on failure.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  // write may accept only part of the buffer, so the loop continues from `done`; a write
  // interrupted by a signal is retried.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void throw_os_error(int err, const std::string& path) {
  // The message has the same shape as Python's OSError text, and the errno picks the exception
  // type, so callers can catch FileNotFoundError or PermissionError separately.
  std::string msg =
      "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + core::py_repr_str(path);
  if (err == ENOENT) throw core::FileNotFoundError(msg);
  if (err == EACCES || err == EPERM) throw core::PermissionError(msg);
  throw core::OSError(msg);
}

// Writes `text` as the whole content of `path`: a regular file is replaced
// through a temporary name in the same folder; anything else (a device, a
// pipe) is written in place.
void write_text_file(const std::string& path, const std::string& text) {
  // An empty path counts as not found, as it does in Python's open().
  if (path.empty()) throw_os_error(ENOENT, path);
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  // Devices and pipes cannot be replaced by a rename, so they are truncated and written where they
  // are.
  if (exists && !S_ISREG(st.st_mode)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw_os_error(errno, path);
    bool ok = write_all(fd, text);
    // errno is saved before close, which may overwrite it.
    int err = errno;
    ::close(fd);
    if (!ok) throw_os_error(err, path);
    return;
  }
  std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  // The temporary is a hidden name in the target's own folder, so rename stays within one file
  // system; for example, "out/report.txt" becomes "out/.report.txt.XXXXXX".
  std::string tmpl = (folder.empty() ? std::string(".") : folder.string()) + "/." +
                     target.filename().string() + ".XXXXXX";
  // mkstemp rewrites the X's in place, so it needs a writable buffer that ends in a null byte.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) throw_os_error(errno, path);
  bool ok = write_all(fd, text);
  int err = errno;
  ::fchmod(fd, exists ? (st.st_mode & 07777) : 0644);
  // A failed close counts only when writing succeeded, so the first error is the one reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // On any failure the temporary file is removed and the target is left untouched.
  if (!ok || ::rename(name.data(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(name.data());
    throw_os_error(err, path);
  }
}

std::string read_stream(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path);
  struct stat st {};
  // open can succeed on a directory in read-only mode, so fstat turns that case into EISDIR before
  // reading starts.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw_os_error(EISDIR, path);
  }
  std::string text;
  char buf[65536];
  while (true) {
    // Reads 64 KiB chunks until read returns 0; an interrupted read is retried, and any other
    // error closes the descriptor and throws.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw_os_error(err, path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Template files of the folder, relative names, the build's own files left out.
std::vector<std::string> list_template_files(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error while walking the tree ends the listing quietly, and the files found so far are kept.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    // Names are relative, with forward slashes, because they serve as template names and as input
    // to the key function.
    std::string rel = std::filesystem::relative(it->path(), folder).generic_string();
    std::string base = it->path().filename().string();
    if (base == "CMakeLists.txt" || ends_with_ci(base, ".cmake")) continue;
    names.push_back(rel);
  }
  // Sorting gives compile_template_folder a fixed order to work in, whatever order the directory
  // reports.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Document borrow_document(const core::Value& doc) {
  // The empty owner keeps the pointer non-null (so `if (data)` sees a document) while nothing is
  // freed when the last copy goes.
  return Document(std::shared_ptr<const core::Value>(), &doc);
}

Document own_document(core::Value doc) {
  return std::make_shared<const core::Value>(std::move(doc));
}

const core::Dict& template_files() {
  // Built once; print_template and preload_templates look ids up here, and an id that is not
  // listed is unknown.
  static const core::Dict table = [] {
    core::Dict t;
    t.set("header", "header.txt.jinja");
    t.set("messages", "messages.txt.jinja");
    t.set("basic_report", "basic_report.txt.jinja");
    t.set("attribute_rank", "attribute_rank.txt.jinja");
    t.set("data_meter", "data_meter.txt.jinja");
    t.set("bias_meter", "bias_meter.txt.jinja");
    t.set("system_meter", "system_meter.txt.jinja");
    t.set("full_report", "full_report.txt.jinja");
    t.set("standard_report", "standard_report.txt.jinja");
    t.set("html_report", "html_report.html.jinja");
    t.set("predictor", "predictor.jinja");
    return t;
  }();
  return table;
}

const std::string& template_dir() {
  // Evaluated once, so the debug line appears only on the first call.
  static const std::string dir = [] {
    std::string d = ORV_TEMPLATE_DIR;
    logger().debug("reporting template_dir=" + d);
    return d;
  }();
  return dir;
}

jinja::Environment& environment() {
  // The environment is created with new and never freed, so no destructor runs for it at exit.
  static jinja::Environment* env = [] {
    auto* e = new jinja::Environment();
    (void)template_dir();
    e->set_loader(default_loader());
    // Escaping follows the name, and the HTML report escapes the run's
    // values too: they are user data (column names, file names, messages).
    e->set_autoescape([](const std::string& name) {
      // "html_report.html.jinja" ends in ".jinja", so the suffix tests alone would miss it; the
      // exact name turns escaping on for the HTML report.
      return ends_with_ci(name, ".html") || ends_with_ci(name, ".xml") ||
             name == "html_report.html.jinja";
    });
    // Every registered filter is added once, before any template is loaded.
    for (const auto& [name, filter] : filter_registry()) e->add_filter(name, filter);
    return e;
  }();
  return *env;
}

void preload_templates(std::initializer_list<const char*> template_ids) {
  for (const char* id : template_ids) {
    const core::Value* found = template_files().find(core::Value(id));
    // An id that is not in the table is skipped without a message.
    if (!found) continue;
    try {
      (void)environment().get_template(found->as_str());
    } catch (const std::exception&) {
      // printing the section reports it
    }
  }
}

void set_template_loader(jinja::Loader loader) {
  environment().set_loader(std::move(loader));
  // The cache is cleared so that templates parsed through the old loader are not served again.
  environment().clear_cache();
  // With the compiled-in loader replaced, compile_templates may walk the template folder again.
  compiled_flag() = false;
}

bool carries_compiled_templates() {
#ifdef ORV_EMBEDDED_TEMPLATES
  return true;
#else
  return false;
#endif
}

Reporting::Reporting(Document data, std::optional<int> verbosity) {
  // An empty Document or a missing verbosity leaves the class-wide value as it is.
  if (data) class_state().data = std::move(data);
  if (verbosity) class_state().verbosity_level = *verbosity;
}

void Reporting::set_verbosity_level(int level) { class_state().verbosity_level = level; }
int Reporting::verbosity_level() { return class_state().verbosity_level; }
const Document& Reporting::data() { return class_state().data; }

std::optional<std::string> Reporting::print_template(const std::string& template_file_id,
                                                     const core::Value* print_data,
                                                     const std::optional<std::string>& dest) const {
  const core::Value* found = template_files().find(core::Value(template_file_id));
  if (!found) throw core::KeyError(core::py_repr_str(template_file_id));
  const std::string& file = found->as_str();
  logger().debug("printing " + file);
  try {
    // `keep` holds a share of the class-wide document, so it stays alive through the render even
    // if a constructor replaces the state meanwhile.
    Document keep;
    const core::Value* doc = print_data;
    if (!doc) {
      keep = class_state().data;
      // A document that is not a dict counts as unset, just like an empty one.
      if (!keep || !keep->is_dict()) {
        logger().error("Data not set, cannot render template");
        return std::nullopt;
      }
      doc = keep.get();
    }
    logger().debug("printing template " + file);
    jinja::Template tmpl = environment().get_template(file);
    jinja::Vars vars = {{"datetime", datetime_value()},
                        {"data", jinja::Val::borrow(*doc)},
                        {"verbosity_level", jinja::Val(class_state().verbosity_level)}};
    std::string text = tmpl.render(vars);
    if (dest) {
      // Both the file and the console get a trailing newline, but the returned text does not.
      write_text_file(*dest, text + "\n");
    } else if (class_state().verbosity_level > 0) {
      std::cout << text << '\n' << std::flush;
    } else {
      logger().debug("verbose level prevents output " + template_file_id);
    }
    return text;
  } catch (const jinja::TemplateNotFound& e) {
    logger().log(log::Level::ERROR, "Template FILE " + file + " NOT FOUND",
                 std::current_exception());
    std::throw_with_nested(core::FileNotFoundError(e.what()));
  }
}

std::optional<std::string> Reporting::print_header(const core::Value* data) const {
  return print_template("header", data);
}
std::optional<std::string> Reporting::print_messages(const core::Value* data) const {
  return print_template("messages", data);
}
std::optional<std::string> Reporting::print_basic(const core::Value* data) const {
  return print_template("basic_report", data);
}
std::optional<std::string> Reporting::print_attribute_rank(const core::Value* data_meter) const {
  return print_template("attribute_rank", data_meter);
}
std::optional<std::string> Reporting::print_data_meter(const core::Value* data_meter) const {
  return print_template("data_meter", data_meter);
}
std::optional<std::string> Reporting::print_bias_meter(const core::Value* data) const {
  return print_template("bias_meter", data);
}
std::optional<std::string> Reporting::print_system_meter(const core::Value* system_meter) const {
  return print_template("system_meter", system_meter);
}
std::optional<std::string> Reporting::print_standard_report(
    const core::Value* data, const std::optional<std::string>& dest) const {
  // An empty `dest` is treated like a missing one, so this section always goes to a file.
  return print_template("standard_report", data,
                        dest && !dest->empty() ? *dest : std::string("report.txt"));
}
std::optional<std::string> Reporting::print_full_report(const core::Value* data) const {
  return print_template("full_report", data);
}
std::optional<std::string> Reporting::print_html_report(
    const core::Value* data, const std::optional<std::string>& dest) const {
  return print_template("html_report", data,
                        dest && !dest->empty() ? *dest : std::string("report.html"));
}

// Only `data` is supplied (no `datetime`, no `verbosity_level`), and the text is returned without
// being printed.
std::string Reporting::print_predictor_template(const core::Value& data) {
  jinja::Template tmpl = environment().get_template("predictor.jinja");
  return tmpl.render(jinja::Vars{{"data", jinja::Val::borrow(data)}});
}

std::string Reporting::print_predictor(const core::Value& data) const {
  return print_predictor_template(data);
}

std::pair<std::string, std::optional<core::Value>> Reporting::load_data(
    const std::optional<std::string>& source) {
  std::string text;
  if (!source) {
    text = read_stream(std::cin);
  } else {
    try {
      text = read_text_file(*source);
    } catch (const core::FileNotFoundError&) {
      logger().log(log::Level::WARNING, "handled load data file error " + *source,
                   std::current_exception());
      return {"error", std::nullopt};
    }
  }
  core::Value data;
  try {
    data = core::json_loads(text);
  } catch (const core::JSONDecodeError&) {
    logger().log(log::Level::ERROR, "handled parsing json data error", std::current_exception());
    return {"error", std::nullopt};
  }
  return determine_data_source(std::move(data));
}

std::pair<std::string, std::optional<core::Value>> Reporting::determine_data_source(
    std::optional<core::Value> data) {
  std::string word;
  // A missing document or a JSON null gives ("error", nullopt).
  if (!data || data->is_none()) {
    word = "error";
    data.reset();
  } else {
    if (!data->is_dict()) {
      // The message matches Python's error for calling .get on a non-dict.
      throw core::AttributeError("'" + std::string(data->type_name()) +
                                 "' object has no attribute 'get'");
    }
    const core::Value* session = data->get(core::Value("session"));
    const core::Value* count = data->get(core::Value("instance_count"));
    // "session" is tested first, so a document that has both keys is "gauzix".
    if (session && session->truthy()) {
      word = "gauzix";
    } else if (count && count->truthy()) {
      word = "predictor";
      // A predictor document is wrapped to look like the session shape; for example,
      // {"instance_count": 3} becomes {"session": {"system_meter": {"instance_count": 3}}}.
      core::Dict inner;
      inner.set("system_meter", std::move(*data));
      core::Dict outer;
      outer.set("session", core::Value(std::move(inner)));
      data = core::Value(std::move(outer));
    } else {
      word = "unknown";
    }
  }
  logger().info("data loaded - " + word);
  return {word, std::move(data)};
}

void Reporting::compile_templates() const {
  logger().info("compiling templates");
  // The compiled-in loader cannot list its templates, so compiling is refused while it is active.
  if (compiled_flag()) {
    throw core::TypeError("this loader cannot iterate over all templates");
  }
  // The output goes into the working directory ("."), over whatever files already carry those
  // keys.
  compile_template_folder(template_dir(), kCompiledTemplatesPath, std::cout);
}

void compile_template_folder(const std::string& folder, const std::string& target,
                             std::ostream& out) {
  out << "Compiling into folder \"" << target << "\"" << std::endl;
  for (const std::string& name : list_template_files(folder)) {
    // A file that cannot be read throws and stops the whole pass; only syntax errors are skipped.
    std::string source = read_text_file(folder + "/" + name);
    try {
      // Parsing serves only to check the syntax; the parsed template is discarded, and the source
      // text is what gets written.
      environment().from_string(source, name);
    } catch (const jinja::TemplateSyntaxError& e) {
      out << "Could not compile \"" << name << "\": " << e.what() << std::endl;
      continue;
    }
    // The file name comes from the compiled loader's own key function, so that loader can find the
    // file again.
    std::string key = CompiledTemplateLoader::get_template_key(name);
    write_text_file(target + "/" + key, source);
    out << "Compiled \"" << name << "\" as " << key << std::endl;
  }
  out << "Finished compiling templates" << std::endl;
}

Reporting& run_reporting() {
  static Reporting* reporting = [] {
    // The reporter borrows the log's run report, which lives for the whole process.
    auto* r = new Reporting(borrow_document(log::report_output()));
    // The log's closing-section hook prints the messages section through this same reporter.
    log::set_messages_printer([] { run_reporting().print_messages(); });
    log::set_verbosity_listener([](int level) { Reporting::set_verbosity_level(level); });
    // Verbosity is copied from the log now, and the listener keeps the two in step afterwards.
    Reporting::set_verbosity_level(log::how_verbose());
    return r;
  }();
  return *reporting;
}

}  // namespace orvellan::reporting
