// Any archive offered for a restore: ZIP reading, entry names, staging of each
// entry and the checks of the staged files. Nothing may be written outside the
// staging folder, and a refused archive leaves nothing behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fuzz_support.h"
#include "internal/server/backup/validate.h"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// A folder of its own per process, removed when the run ends.
struct WorkDir {
  fs::path dir;
  WorkDir() {
    std::string tmpl = "/dev/shm/corvane-restore-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    fs::create_directory(dir / "parent");
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& workDir() {
  static WorkDir w;
  return w.dir;
}

bool inside(const fs::path& p, const fs::path& dir) {
  auto rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile file;
  const fs::path parent = workDir() / "parent";
  auto pr = server::prepareRestoreArchive(file.write(data, size), parent.string());
  std::error_code ec;
  // Only the parent folder may be there beside the input.
  for (const auto& e : fs::directory_iterator(workDir())) {
    if (e.path() != parent) fuzz::fail("an entry written beside the staging parent");
  }
  if (!pr) {
    if (pr.error().message().empty()) fuzz::fail("refusal without text");
    // Running the seeds with CORVANE_FUZZ_VERBOSE=1 shows how far each one gets.
    static const bool verbose = std::getenv("CORVANE_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "refused: %s\n", pr.error().message().c_str());
    if (!fs::is_empty(parent, ec)) fuzz::fail("a refused archive left files behind");
    return 0;
  }
  for (const auto& e : fs::recursive_directory_iterator(parent)) {
    if (!inside(e.path(), pr->stageDir)) fuzz::fail("a file outside the staging folder");
    if (e.is_symlink()) fuzz::fail("a link staged");
  }
  for (const auto& [name, f] : pr->files) {
    if (!inside(f.stagePath, pr->stageDir)) fuzz::fail("a staged path outside the staging folder");
    if (static_cast<int64_t>(fs::file_size(f.stagePath, ec)) != f.size) fuzz::fail("staged size differs");
  }
  if (std::getenv("CORVANE_FUZZ_VERBOSE") != nullptr) std::fprintf(stderr, "accepted\n");
  pr->cleanup();
  fs::remove_all(parent, ec);
  fs::create_directory(parent, ec);
  return 0;
}
