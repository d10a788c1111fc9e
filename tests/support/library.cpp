#include "harness.h"

#include <stdexcept>
#include <string>

namespace quillarn::test {

const Library& library() {
  static const Library lib = [] {
    // By name through the run path; sanitizer runtimes intercept dlopen and hide
    // the executable's run path, so the build's own copy is the fallback.
    Library loaded;
    if (std::string why; !loader::load_library(loaded, why, QUILLARN_LIBRARY_FILE)) throw std::runtime_error(why);
    return loaded;
  }();
  return lib;
}

} // namespace quillarn::test
