// Any CAB offered as a driver pack: the entry names read from its file table and
// the check that refuses a name an extractor would place outside its folder. A
// name the check lets through must stay inside the folder by the rules of a
// lexical path join, with either separator.
#include <cstdint>
#include <filesystem>

#include "fuzz_support.h"
#include "internal/store/store.h"

using namespace corvane;

namespace {

bool staysInside(std::string name) {
  for (auto& c : name) {
    if (c == '\\') c = '/';
  }
  std::filesystem::path p(name);
  if (p.is_absolute() || p.has_root_name() || (name.size() >= 2 && name[1] == ':')) return false;
  auto joined = (std::filesystem::path("/folder") / p).lexically_normal().string();
  return joined == "/folder" || joined == "/folder/" || joined.rfind("/folder/", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile file;
  auto names = store::cabEntryNames(file.write(data, size));
  if (!names) {
    if (names.error().message().empty()) fuzz::fail("error without text");
    return 0;
  }
  for (const auto& n : *names) {
    if (n.size() > 1024) fuzz::fail("name longer than the limit");
    if (!store::cabEntryEscapesFolder(n) && !staysInside(n)) fuzz::fail("a name outside the folder let through");
  }
  return 0;
}
