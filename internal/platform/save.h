#pragma once
// Saving files whole: every save is written beside its file, flushed, put in the
// file's place and its folder flushed, so a failure or a power cut leaves the old
// file or the new one, never a mix or an empty file. A save that fails removes
// what it wrote. A change of several files goes through a SaveSet: all of its
// files change or none does.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/files.h"
#include "internal/core/temp_names.h"

namespace corvane::platform {

struct SaveOptions {
  unsigned mode = 0644;  // applied exactly
  // The temporary file beside the target: without, the fixed sibling "<path>.tmp";
  // else a name of this form (a fixed form's name, or a unique one).
  const core::TempName* temp = nullptr;
};

// The step a save failed at, as the payload of its error (SaveStepOf).
enum class SaveStep { create, mode, write, flush, close, replace };
struct SaveFailure {
  SaveStep step;
};
// The step of a failed save's error; nullopt for another error.
std::optional<SaveStep> SaveStepOf(const core::Error& e);

// Hands each piece of the content to `write`, so a large file never sits whole in memory.
using SaveProducer = std::function<core::Status(const core::PieceWriter& write)>;

core::Status SaveFile(const std::string& path, std::string_view data, const SaveOptions& opts = {});
core::Status SaveFile(const std::string& path, const SaveOptions& opts, const SaveProducer& produce);

// The payload of a failed SaveSet::Commit that could not put every file back as it
// was: these files hold their new content.
struct SaveNotUndone {
  std::vector<std::string> paths;
};

// One change that spans several files. Each Add writes and flushes its file's
// temporary sibling; Commit puts them in place in the order they were added, and
// when one cannot follow, puts those before it back as they were. A failed Add
// drops the whole change. Temporary files not committed go when the set goes.
class SaveSet {
 public:
  SaveSet() = default;
  SaveSet(const SaveSet&) = delete;
  SaveSet& operator=(const SaveSet&) = delete;
  ~SaveSet();

  core::Status Add(const std::string& path, std::string_view data, const SaveOptions& opts = {});
  core::Status Add(const std::string& path, const SaveOptions& opts, const SaveProducer& produce);
  core::Status Commit();

 private:
  struct entry {
    std::string path;
    std::string tmp;
  };
  void discard();
  std::vector<entry> entries_;
  bool broken_ = false;  // an Add failed: the change cannot be committed
};

}  // namespace corvane::platform
