// A system library opened with dlopen when a caller first needs it, and the
// functions looked up in it: what is opened this way costs nothing at the
// start of a run that does not use it (or loads it while it waits anyway).
#pragma once

#include <optional>
#include <string>
#include <type_traits>

// A macro's value as a string literal (a library's version in its file name,
// a versioned symbol's name).
#define ORV_STRINGIFY_(x) #x
#define ORV_STRINGIFY(x) ORV_STRINGIFY_(x)

namespace orvellan::core {

class SharedLibrary {
 public:
  // Opens the library (RTLD_NOW | RTLD_LOCAL); a failure is kept in error().
  explicit SharedLibrary(const char* soname);
  // Sets function to the named symbol; false (and the first missing name in
  // error()) when the library is not open or lacks it.
  template <class Function>
  bool find(Function& function, const char* symbol) {
    void* found = lookup(symbol);
    if (found != nullptr) function = reinterpret_cast<std::remove_reference_t<Function>>(found);
    return found != nullptr;
  }
  // Empty while the library is open and every find succeeded.
  const std::string& error() const { return error_; }

 private:
  void* lookup(const char* symbol);
  std::string what_;
  void* handle_ = nullptr;
  std::string error_;
};

// A table of functions (Api) filled from a library, or why it could not be.
template <class Api>
struct LibraryApi {
  std::optional<Api> api;
  std::string error;
};

// Opens the library and fills the table with find_all(library, table),
// which returns whether every function was found.
template <class Api, class FindAll>
LibraryApi<Api> open_library_api(const char* soname, FindAll find_all) {
  SharedLibrary library(soname);
  Api table{};
  LibraryApi<Api> loaded;
  if (find_all(library, table)) loaded.api = table;
  loaded.error = library.error();
  return loaded;
}

}  // namespace orvellan::core
