/*
 * Takes a servicing request through a series of refusals and then makes one engine call surrounded
 * by scope guards. runServiceJob turns away what it can before a live row exists; after that,
 * leaving the function removes the work folder, ends the context, closes the row and releases the
 * image claim, in that order. The engine reads packages from one flat folder: either the one the
 * job names, or one that stagePoolPackages fills, whose map leads from staged names back to pool
 * paths. extractPackages fills such a folder from a zip. The engine's commit callback swaps the
 * payload, and that swap goes to the store together with the history record.
 */
#include "internal/server/servicing/job.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>
#include <zip.h>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/scope.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/server/servicing/apps.h"
#include "internal/server/servicing/workdir.h"

namespace corvane::server {

namespace {

// Headroom added to each space estimate, on top of the image's own size.
constexpr int64_t kGiB = int64_t{1} << 30;

// "/images/x.wim" gives "/images" and a bare "x.wim" gives ".". A file directly under the root
// needs its own case, because cutting at position 0 would leave an empty string.
std::string dirName(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string systemTemp(const std::string& tempDir) {
  return tempDir.empty() ? systemTempDir() : tempDir;
}

// Looks only at what follows the last dot and ignores case, so "extra.CAB" counts and a name
// without a dot does not.
bool isPackageName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = core::AsciiLower(name.substr(dot));
  return ext == ".msu" || ext == ".cab";
}

// Copies into a file that must not exist yet.
core::Status copyExclusive(const std::string& source, const std::string& destination) {
  ASSIGN_OR_RETURN(platform::InputFile in, platform::InputFile::Open(source));
  ASSIGN_OR_RETURN(platform::OutputFile out,
                   platform::OutputFile::Create(destination, 0666, platform::OutputFile::Open::kExclusive));
  // The guard is set only after the exclusive create has succeeded, so it can delete nothing but a
  // file this call made. A destination that existed before makes Create fail earlier and stays as
  // it was.
  bool ok = false;
  auto closeOut = core::ScopeGuard([&] {
    if (out.isOpen()) (void)out.close();
    if (!ok) (void)platform::RemoveFile(destination);
  });
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, in.read(buf.get(), kCopyChunk));
    if (n == 0) break;
    TRY(out.write(std::string_view(buf.get(), n)));
  }
  // Closed by hand so that an error reported at close fails the copy; ok is still false then, and
  // the guard removes the incomplete file.
  TRY(out.close());
  ok = true;
  return core::Ok();
}

}  // namespace

bool validDismName(std::string_view name) {
  // Compiled once and shared by later calls. The pattern leaves out spaces, quotes, slashes and
  // colons, so a name that passes cannot end its DISM argument or begin another one.
  static const RE2 re(R"(^[A-Za-z0-9._~-]{1,255}$)");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

// Stops at the first bad name. An empty list passes, since it holds nothing to refuse.
std::string invalidAppNameRequest(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (!validDismName(n)) {
      return fmt::format("{} is not a valid app name (letters, digits and . _ ~ - only, at most 255)",
                         core::Quote(n));
    }
  }
  return {};
}

// Estimates the room a run needs and refuses when a drive clearly has less. It refuses only on
// known numbers: an image that cannot be examined passes, and so does a folder whose free space
// reads as 0.
core::Status servicingSpacePreflight(const std::string& imagePath, bool shareStore, bool compact,
                                     const DiskFreeFunc& diskFree, const std::string& tempDir) {
  auto st = platform::StatPath(imagePath);
  if (!st) return core::Ok();
  int64_t size = st->size;
  int64_t need = size + kGiB;
  std::string reason = "a working copy of the image";
  if (compact) {
    // Compacting counts the image twice: 10 GiB needs 2 * 10 + 1 = 21 GiB, against 11 GiB without
    // it.
    need = 2 * size + kGiB;
    reason += ", plus room to compact it";
  }
  auto check = [&](const std::string& folder, int64_t bytes, const std::string& why) -> core::Status {
    uint64_t free = diskFree(folder).free;
    // Zero stands for an unreadable value, not a full drive. Exactly the needed amount is enough.
    if (free == 0 || free >= static_cast<uint64_t>(bytes)) return core::Ok();
    return core::Fail(core::Errorf(
        "not enough free space to service this image: it needs about {} free on the drive holding {} ({}), but {} is "
        "free",
        fmtBytesShort(bytes), folder, why, fmtBytesShort(static_cast<int64_t>(free))));
  };
  std::string imageDir = dirName(imagePath);
  // On a share two places need room: the temporary folder for the work, and the image's folder for
  // the finished file. The second check leaves out the compacting room, so a 10 GiB image asks 21
  // GiB of the first and 11 GiB of the second.
  if (!shareStore) return check(imageDir, need, reason);
  TRY(check(systemTemp(tempDir), need, reason));
  return check(imageDir, size + kGiB, "room for the serviced image beside the current one");
}

// Lists failures in the order the apps were requested, then those that match no requested family.
// With A removed, A, B_1_x and C requested, and failures for B, C and Extra, the text is "removed
// 1 of 4 apps; not removed: B (busy); C (gone); Extra (why)". The 4 is removed plus failed, not
// the length of the request.
std::string appFailureSummary(const std::vector<std::string>& removed, const std::vector<std::string>& requested,
                              const std::map<std::string, std::string>& failures) {
  std::vector<std::string> parts;
  auto families = appFamilies(requested);
  for (const auto& f : families) {
    if (auto it = failures.find(f); it != failures.end()) parts.push_back(f + " (" + it->second + ")");
  }
  for (const auto& [k, why] : failures) {
    bool requestedFamily =
        std::any_of(families.begin(), families.end(), [&](const std::string& f) { return core::EqualFold(f, k); });
    if (!requestedFamily) parts.push_back(k + " (" + why + ")");
  }
  std::string list;
  for (const auto& p : parts) {
    if (!list.empty()) list += "; ";
    list += p;
  }
  return fmt::format("removed {} of {} apps; not removed: {}", removed.size(), removed.size() + failures.size(), list);
}

core::Result<std::map<std::string, std::string>> stagePoolPackages(const std::string& poolDir,
                                                                   const std::vector<std::string>& paths,
                                                                   const std::string& packagesDir) {
  std::map<std::string, std::string> staged;
  for (const auto& p : paths) {
    std::string name = p;
    // Stepping by 2 moves past the two underscores just inserted before the search goes on.
    for (size_t at = 0; (at = name.find('/', at)) != std::string::npos; at += 2) name.replace(at, 1, "__");
    // Flattening can give two paths one name: "a/b.cab" and "a__b.cab" both become "a__b.cab".
    // Only an identical path may be skipped; a different one would leave a package out unnoticed.
    if (auto it = staged.find(name); it != staged.end()) {
      if (it->second == p) continue;  // the same package asked for twice
      return core::Fail(core::Errorf("copying {}: it stages to {} like {}", p, name, it->second));
    }
    // The path is later joined to the pool's root, so it must be relative and free of backslashes,
    // and the loop below rejects empty, "." and ".." parts. "a//b.cab" fails on its empty middle
    // part.
    bool clean = !p.empty() && p[0] != '/' && name.find('\\') == std::string::npos;
    for (std::string_view rest = p; clean && !rest.empty();) {
      size_t slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      if (part.empty() || part == "." || part == "..") clean = false;
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (!clean) return core::Fail(core::Errorf("copying {}: not a path inside the update pool", p));
    std::string source = core::JoinPath(poolDir, p);
    std::string dest = core::JoinPath(packagesDir, name);
    // A link costs no copying and no extra space. Any failure other than an existing name, such as
    // a pool on another file system, falls through to a real copy.
    if (auto linked = platform::HardLink(source, dest); !linked) {
      // A name that exists already is never opened: it may be a link to a pool file.
      if (linked.error().isExist()) {
        core::Error e = core::Error::FromErrno("link", dest, EEXIST);
        return core::Fail(core::Wrapf(e, "copying {}: {}", p, e.message()));
      }
      if (auto st = copyExclusive(source, dest); !st) {
        return core::Fail(core::Wrapf(st.error(), "copying {}: {}", p, st.error().message()));
      }
    }
    // Entered only once the file is in place, so the map never names a package that was not
    // staged. Files staged before a later failure stay in packagesDir for the caller to remove.
    staged[name] = p;
  }
  return staged;
}

core::Result<std::vector<std::string>> extractPackages(const std::string& zipPath, const std::string& folder,
                                                       const ExtractLimits& limits) {
  // Created before the archive is opened, so the folder remains, empty, when the zip is refused.
  TRY(core::MkdirAll(folder, 0755));
  int zerr = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_RDONLY, &zerr);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string msg = zip_error_strerror(&e);
    zip_error_fini(&e);
    return core::Fail(core::Error(msg));
  }
  // The archive is only read, so it is discarded instead of closed with changes to write.
  auto closeZip = core::ScopeGuard([&] { zip_discard(za); });
  std::vector<std::string> names;
  std::vector<std::string> written;
  bool ok = false;
  // Declared after `written`, so it runs while that list still exists, and after the loop's own
  // output file has been destroyed. Every return before ok is set removes what was extracted so
  // far.
  auto removePartial = core::ScopeGuard([&] {
    if (ok) return;
    for (const auto& n : written) ::unlink(core::JoinPath(folder, n).c_str());
  });
  int64_t total = 0;
  zip_int64_t count = zip_get_num_entries(za, 0);
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t zs;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &zs) != 0) {
      return core::Fail(core::Error(zip_strerror(za)));
    }
    std::string entry = zs.name != nullptr ? zs.name : "";
    // A trailing separator of either kind marks a folder entry, which has nothing to extract.
    if (!entry.empty() && (entry.back() == '/' || entry.back() == '\\')) continue;
    std::string base = entry;
    std::replace(base.begin(), base.end(), '\\', '/');
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Keeps what follows the last slash, after backslashes were turned into slashes:
    // "Updates\a.msu" becomes "a.msu". Folders in the archive therefore never reach the disk.
    base = base.substr(base.find_last_of('/') == std::string::npos ? 0 : base.find_last_of('/') + 1);
    // Other files are passed over without an error and do not count towards maxPackages.
    if (!isPackageName(base)) continue;
    // ".msu" alone would be skipped by the engine as a hidden file: the upload
    // would answer success with nothing done.
    if (base.find('.') == 0 && base.rfind('.') == 0) {
      return core::Fail(core::Errorf("{}: a package needs a file name before its extension", core::EscapeForLog(entry)));
    }
    // Tested before the entry is taken: with a limit of 500, the 500th package finds 499 names and
    // passes, and the 501st finds 500 and is refused.
    if (limits.maxPackages > 0 && names.size() >= limits.maxPackages) {
      return core::Fail(core::Errorf("the zip holds more than {} packages; send at most {} at a time",
                                     limits.maxPackages, limits.maxPackages));
    }
    std::string target = core::JoinPath(folder, base);
    if (base.empty() || base == "." || base == ".." || core::CleanPath(target) != core::CleanPath(folder) + "/" + base) {
      return core::Fail(core::Errorf("unsafe path in zip: {}", entry));
    }
    // The sizes an archive states are checked first; the bytes that really come out
    // are counted as well, since a crafted archive can state anything.
    int64_t stated = (zs.valid & ZIP_STAT_SIZE) ? static_cast<int64_t>(zs.size) : 0;
    // Serves both the stated size and the running count, so both refusals read the same. With
    // maxTotal at 4 MiB and 1000 bytes already out, an entry of 8 MiB makes 8389608 against
    // 4194304 and is refused.
    auto tooBig = [&](int64_t entryBytes, int64_t totalBytes) -> std::optional<core::Error> {
      if (limits.maxEntry > 0 && entryBytes > limits.maxEntry) {
        return core::Errorf("{} is larger than {}", base, fmtBytesShort(limits.maxEntry));
      }
      if (limits.maxTotal > 0 && totalBytes > limits.maxTotal) {
        std::string kept;
        if (limits.keptFree > 0) {
          kept = fmt::format(" ({} must stay free)", fmtBytesShort(static_cast<int64_t>(limits.keptFree)));
        }
        return core::Wrapf(core::Error(platform::ErrVolumeReserve),
                           "the packages in the zip need more than the {} free for them{}",
                           fmtBytesShort(limits.maxTotal), kept);
      }
      return std::nullopt;
    };
    if (auto e = tooBig(stated, total + stated)) return core::Fail(*e);
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (zf == nullptr) return core::Fail(core::Error(zip_strerror(za)));
    auto closeEntry = core::ScopeGuard([&] { zip_fclose(zf); });
    ASSIGN_OR_RETURN(platform::OutputFile out,
                     platform::OutputFile::Create(target, 0666, platform::OutputFile::Open::kTruncate));
    // Noted as soon as the file exists, before its first byte, so that a failure halfway through
    // this entry removes it too.
    if (std::find(written.begin(), written.end(), base) == written.end()) written.push_back(base);
    int64_t entryBytes = 0;
    for (;;) {
      zip_int64_t n = zip_fread(zf, buf.get(), kCopyChunk);
      if (n < 0) return core::Fail(core::Error(zip_file_strerror(zf)));
      if (n == 0) break;
      entryBytes += n;
      // Comes before the write, so the piece that crosses a cap never reaches the disk.
      if (auto e = tooBig(entryBytes, total + entryBytes)) return core::Fail(*e);
      if (limits.beforeWrite) TRY(limits.beforeWrite(static_cast<size_t>(n)));
      TRY(out.write(std::string_view(buf.get(), static_cast<size_t>(n))));
    }
    TRY(out.close());
    total += entryBytes;
    names.push_back(base);
  }
  ok = true;
  return names;
}

// Unless the job was cancelled, r.err must hold an error, because its message is read without a
// check.
std::string serviceJobFailureText(const ServiceJobResult& r, std::string_view what, std::string_view failedPrefix) {
  if (r.cancelled) return std::string(what) + " " + std::string(kCancelledUnchanged);
  return std::string(failedPrefix) + r.err.error().message();
}

// Blocks until the run is over and answers with an HTTP-like status: 404 for an unknown image, 501
// without a usable DISM, 422 when DISM cannot service the image, 409 when the image is busy, 507
// for lack of space and 500 for other failures. Refusals up to the space check leave neither a row
// nor history.
ServiceJobResult runServiceJob(const ServiceJobEnv& env, const std::string& id, const serviceJob& job) {
  ServiceJobResult res;
  // Writes into the shared `res` and returns a copy; the row's guard below reads `res` to learn
  // why the job ended, so failures after it must go through here.
  auto fail = [&](int status, core::Error e) {
    res.status = status;
    res.err = core::Fail(std::move(e));
    return res;
  };
  store::StorePtr st = env.getStore();
  auto image = st->Get(id);
  if (!image) {
    if (image.error().is(store::ErrImageNotFound)) return fail(404, core::Error("no such image"));
    return fail(500, image.error());
  }
  res.image = *image;
  auto path = st->ImageFilePath(id);
  if (!path) return fail(500, path.error());
  DismTool& dism = env.dism != nullptr ? *env.dism : dismTool();
  if (std::string missing = dism.missingText(); !missing.empty()) return fail(501, core::Error(missing));
  if (env.imageVersion) {
    if (auto ok = dism.dismCanServiceImage(env.imageVersion(*path)); !ok) return fail(422, ok.error());
  }
  // Does not wait: a second job for the same image is refused at once, while jobs for other images
  // go on to queue at the servicing lock.
  auto claim = env.imageOps->tryLockImageOp(id, job.opName);
  if (!claim.ok) {
    return fail(409, core::Errorf("a {} is already running for this image - wait for it or cancel it", claim.holder));
  }
  // The first guard set is the last to run, so the image stays claimed until the row has ended and
  // the work folder is gone.
  auto release = core::ScopeGuard([&] { claim.release(); });
  bool share = core::HasPrefix(*path, "\\\\") || core::HasPrefix(*path, "//");
  if (auto sp = servicingSpacePreflight(*path, share, job.Compact, env.diskFree, env.tempDir); !sp) {
    return fail(507, sp.error());
  }

  auto op = env.liveOps->beginLiveOp(job.kind, image->Name, "", job.By, 100);
  // A job that gives up before the engine's result leaves its row failed, with why.
  auto finishOp = core::ScopeGuard([&] {
    if (res.status != 200 && !res.err) op->fail("failed: " + res.err.error().message());
    op->finish();
  });
  // From the background: a client that goes away does not cancel the job.
  auto [ctx, cancel] = core::Context::WithCancel(core::Context());
  op->setCancel(cancel);
  auto cancelCtx = core::ScopeGuard([c = cancel] { c(); });

  auto made = workDir::make(systemTemp(env.tempDir), kServiceWorkPrefix, env.owner);
  if (!made) return fail(500, made.error());
  workDir workFolder = std::move(*made);
  const std::string* work = &workFolder.path();

  ServiceRequest req;
  req.imagePath = *path;
  req.workDir = *work;
  req.shareStore = share;
  req.removeApps = job.RemoveApps;
  req.cleanup = job.Cleanup;
  req.compact = job.Compact;
  req.dism = &dism;
  // A folder given by the job wins over Packages and gets no name map. With neither, packagesDir
  // stays unset, as for a job that only removes apps.
  if (!job.PackagesDir.empty()) {
    req.packagesDir = job.PackagesDir;
  } else if (!job.Packages.empty()) {
    op->setDetail("preparing update packages");
    std::string pkgs = core::JoinPath(*work, "packages");
    if (auto made = platform::MakeDir(pkgs, 0755); !made) return fail(500, made.error());
    auto staged = stagePoolPackages(env.poolDir, job.Packages, pkgs);
    if (!staged) return fail(500, staged.error());
    req.packagesDir = pkgs;
    // Lets the history name the pool path the user picked instead of the flattened file name.
    req.nameMap = std::move(*staged);
  }
  req.progress = [op](std::string_view detail, double percent) {
    op->setDetail(std::string(detail));
    op->setPercent(std::min(100.0, percent));
  };
  // The previous payload stays at hand until the catalog has recorded the new one.
  std::optional<store::PayloadSwap> swapped;
  // Called by the engine with the finished file. `swapped` stays empty if this never runs or
  // fails, which is how the recording step below knows whether a new payload is in place.
  req.commit = [&](const std::string& file) -> core::Status {
    ASSIGN_OR_RETURN(store::PayloadSwap swap,
                     st->SwapPayload(id, file, [op](int64_t done, int64_t total) {
                       op->setDetail("keeping the previous version for rollback - " + fmtBytesShort(done) + " of " +
                                     fmtBytesShort(total));
                     }));
    swapped = std::move(swap);
    return core::Ok();
  };

  // Set before locking, because the job may stand here for the whole length of another run, still
  // holding its image claim.
  op->setDetail("waiting for another servicing run to finish");
  ServiceResult run;
  {
    // Covers the engine call alone; recording the result does not hold up the next run.
    std::lock_guard lk(*env.servicingMu);
    run = serviceImage(ctx, req);
  }
  res.outcome = run.outcome;
  const auto& o = res.outcome;

  protocol::ServiceRecord rec;
  rec.Time = core::Time::Now();
  rec.Description = job.Description;
  rec.By = job.By;
  std::vector<std::string> skippedNames;
  for (const auto& [n, why] : o.Skipped) skippedNames.push_back(n);  // a std::map: sorted already

  if (!run.status) {
    // The context's state is looked at only when the run failed, so a cancel that comes after a
    // successful run does not turn it into a failure.
    res.cancelled = !ctx.err();
    core::Error err = res.cancelled ? core::Error(std::string(kCancelledUnchanged)) : run.status.error();
    if (res.cancelled) {
      core::log::Printf("servicing cancelled: image {} ({}) by {}: the stored image is unchanged",
                        core::Quote(image->Name), id, job.By);
      op->fail("cancelled \u2014 the stored image is unchanged", false);
    } else {
      core::log::Printf("servicing failed: image {} ({}) by {}: {}", core::Quote(image->Name), id, job.By,
                        err.message());
      op->fail("failed: " + err.message() + " \u2014 the stored image is unchanged", false);
    }
    rec.Result = "failure";
    // A failure lists everything that was asked for, packages and app families alike, whereas a
    // success lists what was applied.
    rec.Packages = job.Packages;
    for (auto& f : appFamilies(job.RemoveApps)) rec.Packages.push_back(std::move(f));
    rec.Message = err.message();
    // If this record cannot be written, the run's own error is still the one returned, and
    // res.image keeps the state read at the start.
    if (auto updated = st->ApplyServiceResult(id, 0, "", rec); updated) res.image = *updated;
    return fail(500, err);
  }

  std::string summary = o.AppFailed.empty() ? std::string() : appFailureSummary(o.Removed, job.RemoveApps, o.AppFailed);
  if (o.Changed) {
    rec.Result = "success";
    rec.Packages = o.Applied;
    rec.Skipped = skippedNames;
    rec.RemovedApps = o.Removed;
    rec.SizeBefore = o.SizeBefore;
    rec.SizeAfter = o.SizeAfter;
    std::vector<std::string> parts;
    if (!summary.empty()) parts.push_back(summary);
    parts.insert(parts.end(), o.Notes.begin(), o.Notes.end());
    for (const auto& p : parts) {
      if (!rec.Message.empty()) rec.Message += "; ";
      rec.Message += p;
    }
  } else {
    // Still ends with status 200: finding nothing to do is an outcome, not an error.
    rec.Result = "no-change";
    rec.Skipped = skippedNames;
    rec.Message = "nothing was changed: the image already has every selected update, or they don't apply to it";
    if (!summary.empty()) rec.Message += "; " + summary;
  }
  // The swap is passed only if commit ran, so a run without a new payload hands over a null
  // pointer.
  auto updated = st->ApplyServiceResult(id, o.SizeAfter, o.SHA256, rec, swapped ? &*swapped : nullptr);
  if (!updated) {
    core::log::Printf("servicing failed: image {} ({}) by {}: recording the result: {}", core::Quote(image->Name), id,
                      job.By, updated.error().message());
    op->fail("failed: recording the result: " + updated.error().message(), false);
    return fail(500, updated.error());
  }
  core::log::Printf("servicing {}: image {} ({}) by {}: {} update(s) added, {} skipped, {} app(s) removed, {} -> {}",
                    rec.Result, core::Quote(image->Name), id, job.By, o.Applied.size(), o.Skipped.size(),
                    o.Removed.size(), fmtBytesShort(o.SizeBefore), fmtBytesShort(o.SizeAfter));
  res.image = *updated;
  res.status = 200;
  res.err = core::Ok();
  return res;
}

}  // namespace corvane::server
