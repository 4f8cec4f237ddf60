/*
 * Changes a copy of a stored WIM through a DISM mount and passes the finished file to the
 * request's commit callback. serviceImage builds a Run, whose service() makes the copy, lets
 * modifyWIM mount, edit and commit or discard it, optionally has compactWIM export it, then hashes
 * the result and calls the callback. The Run writes into the caller's outcome by reference, so
 * entries made before a failure come back with the error. The functions after the anonymous
 * namespace hold the name matching and DISM output parsing that Run relies on, and a separate
 * read-only scan that lists provisioned apps without a Run.
 */
#include "internal/server/servicing/engine.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/core/files.h"
#include "internal/core/scope.h"
#include "internal/core/text.h"
#include "internal/fileutil/fileutil.h"
#include "internal/platform/file.h"
#include "internal/platform/fsops.h"
#include "internal/server/servicing/apps.h"
#include "internal/wimmeta/wimmeta.h"

namespace corvane::server {

namespace {

// Given when DISM itself refuses a package; the next reason is for a package that DISM adds with
// success while the package list stays as it was.
constexpr std::string_view kNotApplicableReason =
    "not applicable to this image (it already has this update or a newer one)";
constexpr std::string_view kChangedNothingReason = "already in the image or not applicable (adding it changed nothing)";
// Created inside packagesDir. applyPackages passes over directories, so this folder is not itself
// taken for a package.
constexpr std::string_view kGroupFolder = "windows-update-group";

// "/store/a.wim" gives "a.wim"; a name without a slash comes back whole.
std::string baseName(std::string_view p) {
  size_t slash = p.find_last_of('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The result can be joined with a file name in every case: "/store/a.wim" gives "/store", "/a.wim"
// gives "/" and "a.wim" gives ".".
std::string dirName(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// The part after the last "__" (staged pool files carry their folders before it).
std::string_view afterLastDoubleUnderscore(std::string_view name) {
  // Searching from the end matters because folder names may hold "__" too: "a__b__x.cab" gives
  // "x.cab".
  size_t at = name.rfind("__");
  return at == std::string_view::npos ? name : name.substr(at + 2);
}

// A name without an entry is reported as it is, so an incomplete map loses no result.
std::string translate(const std::map<std::string, std::string>& nameMap, const std::string& name) {
  auto it = nameMap.find(name);
  return it == nameMap.end() ? name : it->second;
}

// Matches "windows10.0-kb5031356-x64.msu", also with a "_" and hex digits before the extension.
// Any other text after the architecture, as in "...-x64-ndp48.msu", fails the match, and the file
// is then applied as a step of its own. The pattern is compiled once, on first use.
const RE2& cumulativePattern() {
  static const RE2 re(R"((?i)^windows\d+\.\d+-kb\d+-(x86|x64|arm64)(_[0-9a-f]+)?\.(msu|cab)$)");
  return re;
}

// One run of the engine: the request, the DISM to use and the outcome being filled.
class Run {
 public:
  // Context, request and outcome are kept as references, so they must outlive the Run.
  Run(const core::Context& ctx, const ServiceRequest& req, serviceOutcome& out)
      : ctx_(ctx), req_(req), out_(out), dism_(req.dism != nullptr ? *req.dism : dismTool()) {}

  core::Status service();

 private:
  void report(std::string_view detail, double percent) const {
    if (req_.progress) req_.progress(detail, percent);
  }
  // DISM's percentage p of a step reported as a + p * (b - a) / 100, after one report of a.
  std::function<void(double)> range(std::string detail, double a, double b) const {
    report(detail, a);
    // Without a listener DISM gets an empty callback. Otherwise its percentage is scaled: mounting
    // has a = 10 and b = 15, so p = 40 reports 12. The returned function captures this and must
    // not be called after the Run is gone.
    if (!req_.progress) return {};
    return [this, detail = std::move(detail), a, b](double p) { report(detail, a + p * (b - a) / 100); };
  }
  // True once the job's context reports an error. Call ctxError() only after this returned true,
  // since it takes the error out of that status.
  bool ended() const { return !ctx_.err(); }
  core::Error ctxError() const { return ctx_.err().error(); }

  // Runs DISM under the job's context, so cancellation reaches it. The discarding unmounts call
  // dism_.runDism instead, because they have to run after a cancellation too.
  DismRun dismCtx(const std::vector<std::string>& args, std::function<void(double)> onPercent = {}) {
    return dism_.runDismProgress(ctx_, std::move(onPercent), args);
  }

  core::Result<bool> modifyWIM(const std::string& workingCopy, const std::string& mountDir, bool integrity);
  core::Status removeApps(const std::string& mountDir);
  core::Status applyPackages(const std::string& mountDir, std::vector<std::string>& added,
                             std::map<std::string, std::string>& skipped);
  core::Result<std::map<std::string, std::string>> packageStates(const std::string& mountDir);
  struct Compacted {
    std::string path;
    std::string note;
  };
  core::Result<Compacted> compactWIM(const std::string& workingCopy, const std::string& folder,
                                     const std::string& imageName, const core::Result<wimmeta::HeaderInfo>& header);

  const core::Context& ctx_;
  const ServiceRequest& req_;
  serviceOutcome& out_;
  DismTool& dism_;
};

// The steps share one scale: copying takes 0 to 10, modifyWIM 10 to 82, the export 82 to 92,
// copying back 92 to 99. A step that is left out makes the percentage jump, not fall. The stored
// image is only read here; putting the new file in its place is left to the commit callback.
core::Status Run::service() {
  ASSIGN_OR_RETURN(platform::FileStatus st, platform::StatPath(req_.imagePath));
  out_.SizeBefore = st.size;
  // An unreadable header does not stop the run: integrity is then taken as false, and compactWIM
  // turns the header's error into a note.
  auto header = wimmeta::ReadHeader(req_.imagePath);
  bool integrity = header && header->integrity;

  std::string imageName = baseName(req_.imagePath);
  std::string imageDir = dirName(req_.imagePath);
  // In both cases the file given to commit lies in the image's own folder: a local copy is made
  // there from the start, while a network image is worked on in workDir and copied back at the
  // end.
  std::string copyFolder = req_.shareStore ? req_.workDir : imageDir;
  std::string copyDetail =
      req_.shareStore ? "copying the image from the network store" : "making a working copy of the image";
  report(copyDetail, 0);
  auto copied = copyToTemp(ctx_, req_.imagePath, copyFolder, imageName + ".part-svc-*.wim",
                           [&](int64_t done, int64_t total) {
                             // The test keeps an empty file from causing a division by zero. Half
                             // of the bytes copied reports 5.
                             report(copyDetail, total > 0 ? 10.0 * static_cast<double>(done) / total : 0);
                           });
  if (!copied) return core::Fail(core::Wrap(copied.error(), "copying the image to work on"));
  std::string current = *copied;
  // Holds every temporary file the run has made. The guard below removes them on each way out,
  // success included; if commit has moved the file away, the failed removal is ignored. A new
  // temporary file must be added here as soon as it exists.
  std::vector<std::string> toRemove{current};
  auto removeWorkingFiles = core::ScopeGuard([&] {
    for (const auto& p : toRemove) (void)platform::RemoveFile(p);
  });
  // Declared after the guard, so it is destroyed first, before the working copy is removed.
  BackgroundFlush flushCopy(current);

  ASSIGN_OR_RETURN(bool changed, modifyWIM(current, core::JoinPath(req_.workDir, "mount"), integrity));
  // Nothing to install: the run succeeds with Changed still false, and commit is not called.
  if (!changed) return core::Ok();
  out_.Changed = true;

  if (req_.compact) {
    // Compaction is optional, so an export that does not work leaves an empty path and a note, and
    // the run goes on with the uncompacted copy. An error comes back only when the context has
    // ended.
    ASSIGN_OR_RETURN(Compacted c, compactWIM(current, copyFolder, imageName, header));
    if (!c.path.empty()) {
      // The export is registered before the old copy is dropped. Removing that copy now frees its
      // space early; its path stays in the list, where a second removal does no harm.
      toRemove.push_back(c.path);
      (void)platform::RemoveFile(current);
      current = c.path;
    } else {
      out_.Notes.push_back(c.note);
    }
  }

  if (req_.shareStore) {
    constexpr std::string_view kDetail = "writing the serviced image to the store";
    // Fed with the chunks as they are copied, which spares reading the file back over the network
    // for its hash.
    fileutil::Sha256 hash;
    auto back = copyToTemp(
        ctx_, current, imageDir, imageName + ".part-new-*.wim",
        [&](int64_t done, int64_t total) {
          report(kDetail, 92 + (total > 0 ? 7.0 * static_cast<double>(done) / total : 0));
        },
        [&](std::string_view chunk) { hash.update(chunk); });
    if (!back) return core::Fail(core::Wrap(back.error(), "writing the serviced image to the store"));
    toRemove.push_back(*back);
    current = *back;
    auto after = platform::StatPath(current);
    // A failed stat only leaves the size at 0; the copy has already succeeded, so the run
    // continues.
    out_.SizeAfter = after ? after->size : 0;
    out_.SHA256 = hash.hex();
  } else {
    report("checking the serviced image", 94);
    auto [size, sha] = fileSizeAndSHA(current);
    // An empty hash is the sign that the file could not be read, so it is not passed on to commit.
    if (sha.empty()) return core::Fail(core::Error("reading back the serviced image failed"));
    out_.SizeAfter = size;
    out_.SHA256 = sha;
  }

  report("keeping the previous version for rollback", 99);
  // If commit fails, the error is returned and the guard removes the serviced file.
  TRY(req_.commit(current));
  report("done", 100);
  return core::Ok();
}

// Returns true when the changes were saved into workingCopy and false when there was nothing to
// save and the mount was discarded. The `integrity` flag tells whether the source image carried
// integrity data, so that the saved one gets it as well.
core::Result<bool> Run::modifyWIM(const std::string& workingCopy, const std::string& mountDir, bool integrity) {
  TRY(core::MkdirAll(mountDir, 0755));
  auto mounted = dismCtx({"/Mount-Image", "/ImageFile:" + workingCopy, "/Index:1", "/MountDir:" + mountDir},
                         range("mounting the image", 10, 15));
  if (!mounted.status) {
    // A mount that failed or was interrupted may still be registered with DISM, so it is discarded
    // here; the guard further down does not exist yet.
    dism_.runDism({"/Unmount-Image", "/MountDir:" + mountDir, "/Discard"});
    // Asked before DISM's output is used, so that a cancelled job reports the cancellation and not
    // whatever DISM printed when it was stopped. The other DISM steps follow the same order.
    if (ended()) return core::Fail(ctxError());
    return core::Fail(core::Errorf("mount: {}", firstError(mounted.output, mounted.status.error())));
  }

  // Unless the commit succeeds, the mount is discarded on every way out, without the
  // job's context, so that it also runs after a cancellation.
  bool committed = false;
  auto discard = core::ScopeGuard([&] {
    if (committed) return;
    report("discarding the changes", 82);
    dism_.runDism({"/Unmount-Image", "/MountDir:" + mountDir, "/Discard"});
  });

  if (!req_.removeApps.empty()) TRY(removeApps(mountDir));

  if (!req_.packagesDir.empty()) {
    std::vector<std::string> added;
    std::map<std::string, std::string> skipped;
    auto st = applyPackages(mountDir, added, skipped);
    // Both lists are copied before the status is looked at, so the outcome names the packages
    // handled before a failing one.
    for (const auto& n : added) out_.Applied.push_back(translate(req_.nameMap, n));
    for (const auto& [n, why] : skipped) out_.Skipped[translate(req_.nameMap, n)] = why;
    if (!st) {
      if (ended()) return core::Fail(ctxError());
      return core::Fail(st.error());
    }
  }

  // No package went in and no app came out. That is an error only if app removals failed and no
  // packages folder was given; with a folder, the run ends as unchanged and Skipped and AppFailed
  // carry the reasons. Returning here lets the guard discard the mount.
  if (out_.Applied.empty() && out_.Removed.empty()) {
    if (!out_.AppFailed.empty() && req_.packagesDir.empty()) {
      return core::Fail(core::Errorf("no apps were removed: {}", failureList(out_.AppFailed)));
    }
    return false;
  }

  // Runs only when a package was added, as app removal alone replaces no components. /ResetBase
  // makes the installed updates permanent: they can't be uninstalled afterwards. A failure becomes
  // a note, and the changes are still committed.
  if (req_.cleanup && !out_.Applied.empty()) {
    auto cleaned = dismCtx({"/Image:" + mountDir, "/Cleanup-Image", "/StartComponentCleanup", "/ResetBase"},
                           range("cleaning up replaced components", 65, 75));
    if (!cleaned.status) {
      if (ended()) return core::Fail(ctxError());
      out_.Notes.push_back("component cleanup did not run: " + firstError(cleaned.output, cleaned.status.error()));
    }
  }

  std::vector<std::string> commitArgs{"/Unmount-Image", "/MountDir:" + mountDir, "/Commit"};
  if (integrity) commitArgs.push_back("/CheckIntegrity");
  auto saved = dismCtx(commitArgs, range("saving the changes", 75, 82));
  if (!saved.status) {
    if (ended()) return core::Fail(ctxError());
    return core::Fail(core::Errorf("commit: {}", firstError(saved.output, saved.status.error())));
  }
  committed = true;
  return true;
}

// An app that can't be removed is recorded in AppFailed and the loop goes on. Only a failed
// listing or an ended context makes the whole step fail.
core::Status Run::removeApps(const std::string& mountDir) {
  std::vector<std::string> names = req_.removeApps;
  // Listing costs an extra DISM run, so it is done only if at least one name has to be looked up.
  if (needsAppLookup(names)) {
    report("listing provisioned apps", 15);
    auto listed = dismCtx({"/Image:" + mountDir, "/Get-ProvisionedAppxPackages"});
    if (!listed.status) {
      if (ended()) return core::Fail(ctxError());
      return core::Fail(
          core::Errorf("listing provisioned apps: {}", firstError(listed.output, listed.status.error())));
    }
    names = resolveApps(names, parseProvisionedAppxPackages(listed.output), out_.AppFailed);
  } else {
    names = resolveApps(names, {}, out_.AppFailed);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    std::string family(packageFamilyName(names[i]));
    // The share from 15 to 30 is split evenly: the second of three apps starts at 15 + 15 * 1 / 3
    // = 20.
    report(fmt::format("removing {} ({}/{})", family, i + 1, names.size()),
           15 + 15.0 * static_cast<double>(i) / static_cast<double>(names.size()));
    auto removed = dismCtx({"/Image:" + mountDir, "/Remove-ProvisionedAppxPackage", "/PackageName:" + names[i]});
    if (!removed.status) {
      if (ended()) return core::Fail(ctxError());
      out_.AppFailed[family] = firstError(removed.output, removed.status.error());
      continue;
    }
    out_.Removed.push_back(family);
  }
  return core::Ok();
}

// A snapshot of package identities and their states. applyPackages compares two of them to see
// whether an add had an effect.
core::Result<std::map<std::string, std::string>> Run::packageStates(const std::string& mountDir) {
  auto listed = dismCtx({"/Image:" + mountDir, "/Get-Packages"});
  if (!listed.status) {
    if (ended()) return core::Fail(ctxError());
    return core::Fail(core::Errorf("listing packages: {}", firstError(listed.output, listed.status.error())));
  }
  return parsePackageStates(listed.output);
}

// `added` and `skipped` get staged file names and are filled step by step, so they are valid on
// failure too. The first package that fails for a reason other than not being applicable ends the
// step, and later ones are not tried.
core::Status Run::applyPackages(const std::string& mountDir, std::vector<std::string>& added,
                                std::map<std::string, std::string>& skipped) {
  std::vector<std::string> files;
  {
    auto names = platform::ListDir(req_.packagesDir);
    if (!names) {
      const core::Error& e = names.error();
      return core::Fail(core::HasPrefix(e.message(), "readdir ")
                            ? platform::RetellSystemError(e, "read", req_.packagesDir)
                            : e);
    }
    for (std::string& name : *names) {
      // Only an entry known to be a directory is dropped; one whose stat fails stays and is judged
      // by its extension.
      if (auto st = platform::StatPath(core::JoinPath(req_.packagesDir, name)); st && st->isDir()) continue;
      size_t dot = name.rfind('.');
      // A leading dot does not start an extension, so a file named just ".cab" is ignored.
      std::string ext = dot == std::string::npos || dot == 0 ? "" : core::AsciiLower(name.substr(dot));
      if (ext == ".msu" || ext == ".cab") files.push_back(std::move(name));
    }
    // Makes the order of the steps independent of the order in which the folder is listed.
    std::sort(files.begin(), files.end());
  }
  auto [group, singles] = groupPackagesForApply(files);
  // The group counts as one step: three cumulative updates and two other packages give 3 steps.
  size_t steps = singles.size() + (group.empty() ? 0 : 1);
  if (steps == 0) return core::Ok();

  // Stays empty if the packages can't be listed. Adds are then not checked for an effect, and each
  // one that DISM reports as successful counts as applied.
  std::optional<std::map<std::string, std::string>> baseline;
  if (auto b = packageStates(mountDir); b) {
    baseline = std::move(*b);
  } else if (ended()) {
    return core::Fail(ctxError());
  }

  // Adds one path and books the result for all of `names`, which for the group are its files
  // together. `index` starts at 0: with 3 steps, the second one at p = 50 reports 30 + 35 * 1.5 /
  // 3 = 47.5.
  auto step = [&](size_t index, const std::string& label, const std::string& path,
                  const std::vector<std::string>& names) -> core::Status {
    std::string detail = fmt::format("adding {} ({}/{})", label, index + 1, steps);
    auto at = [&, detail](double p) {
      report(detail, 30 + 35.0 * (static_cast<double>(index) + p / 100) / static_cast<double>(steps));
    };
    at(0);
    auto run = dismCtx({"/Image:" + mountDir, "/Add-Package", "/PackagePath:" + path},
                       req_.progress ? std::function<void(double)>(at) : std::function<void(double)>());
    if (!run.status) {
      // A package that does not fit the image is an expected result, so it is skipped and the next
      // step follows. The context is checked first so that a cancelled run is not booked as a
      // skip.
      if (!ended() && isNotApplicable(run.output, run)) {
        for (const auto& n : names) skipped[n] = std::string(kNotApplicableReason);
        return core::Ok();
      }
      return core::Fail(core::Errorf("add-package {}: {}", label, firstError(run.output, run.status.error())));
    }
    if (baseline) {
      auto now = packageStates(mountDir);
      if (!now && ended()) return core::Fail(ctxError());
      // DISM can report success without changing anything, which shows as an identical list. After
      // a real change the new list becomes the baseline, so that the next step is measured against
      // the image as it is then.
      if (now && *now == *baseline) {
        for (const auto& n : names) skipped[n] = std::string(kChangedNothingReason);
        return core::Ok();
      }
      if (now) baseline = std::move(*now);
    }
    added.insert(added.end(), names.begin(), names.end());
    return core::Ok();
  };

  size_t index = 0;
  if (!group.empty()) {
    // DISM is given the path of one file only. The group's other files are moved beside it because
    // DISM looks in the folder of an .msu for the cumulative updates it depends on; the single
    // packages stay outside.
    std::string groupDir = core::JoinPath(req_.packagesDir, kGroupFolder);
    // A folder that exists already is accepted and reused.
    if (auto made = platform::MakeDir(groupDir, 0755); !made && !made.error().isExist()) {
      return core::Fail(core::Wrap(made.error(), "preparing the Windows update group"));
    }
    for (const auto& f : group) {
      std::string from = core::JoinPath(req_.packagesDir, f);
      std::string to = core::JoinPath(groupDir, f);
      if (auto moved = platform::ReplaceFile(from, to); !moved) {
        return core::Fail(core::Wrap(moved.error(), "preparing the Windows update group"));
      }
    }
    std::string target = cumulativeTarget(group);
    std::string label(afterLastDoubleUnderscore(target));
    // Three files give a label such as "windows11.0-kb5031356-x64.msu (+2 more)".
    if (group.size() > 1) label = fmt::format("{} (+{} more)", label, group.size() - 1);
    TRY(step(index++, label, core::JoinPath(groupDir, target), group));
  }
  for (const auto& s : singles) {
    TRY(step(index++, std::string(afterLastDoubleUnderscore(s)), core::JoinPath(req_.packagesDir, s), {s}));
  }
  return core::Ok();
}

// Exporting writes only the data the image still refers to, which drops what servicing left behind
// in the file. A result has either a path or a note saying why there is none.
core::Result<Run::Compacted> Run::compactWIM(const std::string& workingCopy, const std::string& folder,
                                             const std::string& imageName,
                                             const core::Result<wimmeta::HeaderInfo>& header) {
  if (!header) {
    return Compacted{{}, "not compacted: could not read the image's compression (" + header.error().message() + ")"};
  }
  // The export keeps the compression the image had, under DISM's names for it: "fast" for xpress
  // and "max" for lzx. For other kinds the image is left alone.
  std::string mode;
  if (header->compression == "xpress") {
    mode = "fast";
  } else if (header->compression == "lzx") {
    mode = "max";
  } else if (header->compression == "none") {
    mode = "none";
  } else {
    return Compacted{{}, "not compacted: " + header->compression + "-compressed images are left as they are"};
  }
  // DISM creates this file itself, and /Export-Image appends when the destination exists, so the
  // name has to be new for the result to hold one image.
  std::string dest = core::JoinPath(folder, imageName + ".part-new-" + core::RandomHex(12) + ".wim");
  std::vector<std::string> args{"/Export-Image", "/SourceImageFile:" + workingCopy, "/SourceIndex:1",
                                "/DestinationImageFile:" + dest, "/Compress:" + mode};
  if (header->integrity) args.push_back("/CheckIntegrity");
  auto exported = dismCtx(args, range("compacting the image", 82, 92));
  if (!exported.status) {
    (void)platform::RemoveFile(dest);
    if (ended()) return core::Fail(ctxError());
    return Compacted{{}, "not compacted: " + firstError(exported.output, exported.status.error())};
  }
  // The exported file takes the place of the working copy, which service() then deletes. It is
  // therefore read back first, even though DISM reported success.
  auto images = wimmeta::ReadImages(dest);
  if (images && images->size() == 1) return Compacted{dest, {}};
  (void)platform::RemoveFile(dest);
  return Compacted{{}, "not compacted: the exported image did not read back as a single-image WIM"};
}

}  // namespace

// An OK status does not mean that the image was replaced: if nothing applied, outcome.Changed is
// false.
ServiceResult serviceImage(const core::Context& ctx, const ServiceRequest& req) {
  ServiceResult r;
  Run run(ctx, req, r.outcome);
  r.status = run.service();
  return r;
}

core::Result<std::vector<ProvisionedAppxPackage>> wimProvisionedAppxPackages(const core::Context& ctx,
                                                                             const std::string& wimPath,
                                                                             const std::string& mountDir,
                                                                             const ScanProgress& progress,
                                                                             DismTool* dismIn) {
  DismTool& dism = dismIn != nullptr ? *dismIn : dismTool();
  TRY(core::MkdirAll(mountDir, 0755));
  // Each stage starts at 0 and passes on DISM's own percentage unscaled. The callback refers to
  // `progress` and to the stage text without copying them, which holds because the texts are
  // literals and the DISM runs end within this function.
  auto stage = [&](std::string_view s) -> std::function<void(double)> {
    if (progress) progress(s, 0);
    if (!progress) return {};
    return [&progress, s](double p) { progress(s, p); };
  };
  auto mounted = dism.runDismProgress(
      ctx, stage("mounting image (read-only)"),
      {"/Mount-Image", "/ImageFile:" + wimPath, "/Index:1", "/MountDir:" + mountDir, "/ReadOnly"});
  if (!mounted.status) {
    // Runs without `ctx`, so a mount cut short by a cancellation is still discarded.
    dism.runDism({"/Unmount-Image", "/MountDir:" + mountDir, "/Discard"});
    return core::Fail(core::Errorf("mount: {}", firstError(mounted.output, mounted.status.error())));
  }
  if (progress) progress("listing provisioned apps", 0);
  auto listed = dism.runDismProgress(ctx, {}, {"/Image:" + mountDir, "/Get-ProvisionedAppxPackages"});
  // The read-only mount goes in every case, even after a cancellation.
  dism.runDismProgress(core::Context(), stage("unmounting"), {"/Unmount-Image", "/MountDir:" + mountDir, "/Discard"});
  // Looked at only after the unmount, so a failed listing does not return with the image still
  // mounted.
  if (!listed.status) {
    return core::Fail(core::Errorf("listing provisioned apps: {}", firstError(listed.output, listed.status.error())));
  }
  return parseProvisionedAppxPackages(listed.output);
}

// A name with an underscore counts as a full package name, one without it as a family to look up.
// An empty list needs no lookup.
bool needsAppLookup(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.find('_') == std::string::npos; });
}

std::vector<std::string> resolveApps(const std::vector<std::string>& names,
                                     const std::vector<ProvisionedAppxPackage>& packages,
                                     std::map<std::string, std::string>& failed) {
  // A name given twice is removed once: a second removal would fail and report a
  // failure for an app that is gone.
  std::vector<std::string> out;
  // Compares the full names exactly and keeps the order of first appearance.
  auto add = [&](const std::string& full) {
    if (std::find(out.begin(), out.end(), full) == out.end()) out.push_back(full);
  };
  bool lookup = needsAppLookup(names);
  for (const auto& n : names) {
    // A full name is taken over without checking that the image has it; if it does not, the
    // removal itself will fail.
    if (!lookup || n.find('_') != std::string::npos) {
      add(n);
      continue;
    }
    bool any = false;
    // There is no early exit: several packages of one family are all added. The family is compared
    // without regard to case.
    for (const auto& p : packages) {
      if (core::EqualFold(p.FamilyName, n)) {
        add(p.PackageName);
        any = true;
      }
    }
    if (!any) failed[n] = "not provisioned in this image";
  }
  return out;
}

// Only the part after the last "__" decides, but the full staged name is stored, since it is
// needed to find the file. Both lists keep the input order.
PackageGroups groupPackagesForApply(const std::vector<std::string>& names) {
  PackageGroups g;
  for (const auto& n : names) {
    std::string_view tail = afterLastDoubleUnderscore(n);
    if (RE2::FullMatch(re2::StringPiece(tail.data(), tail.size()), cumulativePattern())) {
      g.group.push_back(n);
    } else {
      g.singles.push_back(n);
    }
  }
  return g;
}

// Picks the file whose path DISM is given: the highest KB number wins, so kb5031356 beats
// kb5030219, and between equal numbers the name that sorts last. An empty group gives an empty
// string.
std::string cumulativeTarget(const std::vector<std::string>& group) {
  static const RE2 kb(R"((?i)-kb(\d+)-)");
  std::string best;
  // Lower than the -1 of a name without a KB number, so such a name can still be chosen if there
  // is no better one.
  int64_t bestNumber = -2;
  for (const auto& n : group) {
    std::string_view tail = afterLastDoubleUnderscore(n);
    int64_t number = -1;
    std::string digits;
    if (RE2::PartialMatch(re2::StringPiece(tail.data(), tail.size()), kb, &digits)) {
      // An absurdly long number still compares above every shorter one.
      number = digits.size() > 18 ? INT64_MAX : std::stoll(digits);
    }
    if (number > bestNumber || (number == bestNumber && n > best)) {
      best = n;
      bestNumber = number;
    }
  }
  return best;
}

// Pairs each "Package Identity : " line with the "State : " line after it. An identity without a
// state keeps an empty one, and a state before the first identity is ignored.
std::map<std::string, std::string> parsePackageStates(std::string_view output) {
  std::map<std::string, std::string> states;
  const std::string* current = nullptr;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    // Trimming also removes the carriage return of Windows line ends, which would otherwise stay
    // in the values.
    std::string_view line = core::TrimSpace(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (core::HasPrefix(line, "Package Identity : ")) {
      std::string id(core::TrimSpace(line.substr(19)));
      auto [it, _] = states.insert_or_assign(id, std::string());
      // Pointing at the key is sound because later insertions do not move the entries of a
      // std::map.
      current = &it->first;
    } else if (core::HasPrefix(line, "State : ") && current != nullptr) {
      states[*current] = std::string(core::TrimSpace(line.substr(8)));
    }
  }
  return states;
}

bool isNotApplicable(std::string_view output, const DismRun& run) {
  // The code in the text is enough, whatever the exit status; lowering the case finds it with
  // upper-case hex digits too.
  if (core::AsciiLower(output).find("0x800f081e") != std::string::npos) return true;
  // The cast is for exit codes held as signed numbers, where 0x800F081E appears as -2146498530.
  return !run.status && static_cast<uint32_t>(run.exitCode) == 0x800F081Eu;
}

std::string failureList(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, why] : m) {
    // The separator goes in front of every entry but the first, so an empty map gives an empty
    // string.
    if (!out.empty()) out += "; ";
    out += k + " (" + why + ")";
  }
  return out;
}

}  // namespace corvane::server
