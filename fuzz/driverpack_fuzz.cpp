// Any upload offered as a driver pack: the kind told from its first bytes and the
// ZIP inspection that counts its .inf files.
#include <cstdint>

#include "fuzz_support.h"
#include "internal/store/store.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile file;
  std::string_view first(reinterpret_cast<const char*>(data), size < 8 ? size : 8);
  std::string kind = store::ClassifyDriverUpload(first);
  if (!kind.empty() && kind != "cab" && kind != "exe" && kind != "unknown") fuzz::fail("unknown upload kind");
  if (!kind.empty() && kind != "cab" && store::DriverUploadRejection(kind).message().empty()) {
    fuzz::fail("rejection without text");
  }
  auto infs = store::InspectDriverPackZip(file.write(data, size));
  if (infs && *infs <= 0) fuzz::fail("a pack without .inf files accepted");
  if (!infs && !infs.error().is(store::ErrDriverPackUnusable)) fuzz::fail("refusal is not ErrDriverPackUnusable");
  return 0;
}
