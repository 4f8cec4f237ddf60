// A backup archive of a data directory at the size a busy fleet reaches: an event
// log of 200,000 events (about 60 MiB) and a catalog of 1,000 image records. In
// the same run, `zip -q` (Deflate) archives the same files as the reference for
// time. Peak resident memory of this process is taken around each backup (VmHWM,
// reset through clear_refs) at a quarter of the events and at all of them: the
// archive streams through fixed buffers, so the peak does not grow with the log.
//
// Then the validation of archives whose catalog.json is large, as a backup reads
// its archive back and as a restore checks an upload: peak resident memory of this
// process while prepareRestoreArchive runs (the "+ MiB" column is the peak above
// the memory held before it, the "x" column that figure over the catalog's size).
// The catalogs: 1,000 short records; a library of 10,000 images serviced three
// times each, in the store's own form (about 20 MB); 189 MiB of short records,
// which compress about 25 to 1; and 189 MiB of zeros in an array, whose parsed
// form would be many times the text.
//
// Usage: bench_backup [events (default 200000)] [folder (default /tmp)]
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/server/backup/validate.h"
#include "internal/server/backup/writer.h"
#include "internal/server/library/current_store.h"
#include "internal/server/settings/config.h"
#include "internal/store/store.h"
#include "internal/tlsutil/tlsutil.h"
#include "tests/support/catalog_sample.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

long statusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

void writeEvents(const std::string& path, long n) {
  std::string buf;
  FILE* f = std::fopen(path.c_str(), "w");
  for (long i = 0; i < n; ++i) {
    buf += fmt::format(
        "{{\"id\":\"{:016x}\",\"time\":\"2026-03-{:02d}T{:02d}:{:02d}:{:02d}Z\",\"type\":\"deploy\",\"result\":\"success\","
        "\"technician\":\"Anna\",\"serial\":\"SN{:08d}\",\"model\":\"Latitude 7440\",\"mac\":\"aa:bb:cc:{:02x}:{:02x}:{:02x}\","
        "\"hostname\":\"PC-{:06d}\",\"image_id\":\"0123456789ab\",\"image_name\":\"Windows 11 23H2\","
        "\"duration_s\":{}}}\n",
        i, i % 28 + 1, i % 24, i % 60, i % 60, i % 50000, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, i % 1000000,
        600 + i % 300);
    if (buf.size() > (1 << 20)) {
      std::fwrite(buf.data(), 1, buf.size(), f);
      buf.clear();
    }
  }
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fclose(f);
}

void writeCatalog(const std::string& path, int n) {
  std::string out = "[";
  out.reserve(static_cast<size_t>(n) * 360);
  for (int i = 0; i < n; ++i) {
    out += fmt::format(
        "{}\n  {{\"id\":\"{:012x}\",\"name\":\"Image {}\",\"description\":\"Reference build {} for the lab\","
        "\"os_name\":\"Windows 11 Pro\",\"category\":\"Lab\",\"size_bytes\":{},\"sha256\":\"{}\","
        "\"created_at\":\"2026-01-02T03:04:05Z\",\"created_by\":\"admin\",\"version\":1}}",
        i ? "," : "", i + 1, i, i, 5000000000LL + i, std::string(64, 'a'));
  }
  out += "\n]";
  std::ofstream(path) << out;
}

struct result {
  double ms = 0;
  long rssKiB = 0;   // resident before the backup
  long peakKiB = 0;  // highest resident during it
  long size = 0;
};

result backupOnce(const server::BackupSources& src, const std::string& dest) {
  resetPeak();
  long before = statusKiB("VmRSS:");
  auto t0 = Clock::now();
  auto m = server::createBackupArchive(src, dest);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!m) {
    std::fprintf(stderr, "backup failed: %s\n", m.error().message().c_str());
    std::exit(2);
  }
  long after = statusKiB("VmHWM:");
  std::ifstream f(dest, std::ios::ate | std::ios::binary);
  return {ms, before, after, static_cast<long>(f.tellg())};
}

long fileSize(const std::string& path) {
  std::ifstream f(path, std::ios::ate | std::ios::binary);
  return static_cast<long>(f.tellg());
}

// A catalog of zeros: as small a text per parsed value as JSON allows.
void writeZeros(const std::string& path, int64_t bytes) {
  FILE* f = std::fopen(path.c_str(), "w");
  std::string piece;
  for (int i = 0; i < (1 << 19); ++i) piece += "0,";
  std::fputc('[', f);
  for (int64_t n = 1; n + static_cast<int64_t>(piece.size()) < bytes; n += static_cast<int64_t>(piece.size())) {
    std::fwrite(piece.data(), 1, piece.size(), f);
  }
  std::fputs("0]", f);
  std::fclose(f);
}

// An archive of the live files with the catalog as it stands (written without the
// read-back, so any size gets in), then its validation under `rules`.
void validateOnce(const server::BackupSources& src, const std::string& dir, const char* what,
                  server::archiveRules rules) {
  std::string catalog = core::JoinPath(src.dataDir, "store/catalog.json");
  std::string zip = core::JoinPath(dir, "big-catalog.zip");
  int fd = ::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto m = server::writeBackupArchive(src, fd, nullptr, server::archiveRules::integrity);
  ::close(fd);
  if (!m) {
    std::fprintf(stderr, "archive failed: %s\n", m.error().message().c_str());
    std::exit(2);
  }
  ::malloc_trim(0);
  resetPeak();
  long before = statusKiB("VmRSS:");
  auto t0 = Clock::now();
  auto pr = server::prepareRestoreArchive(zip, src.dataDir, rules);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  long peak = statusKiB("VmHWM:");
  std::string outcome = pr ? "accepted" : pr.error().message();
  if (pr) pr->cleanup();
  if (outcome.size() > 60) outcome = outcome.substr(0, 57) + "...";
  double mib = fileSize(catalog) / 1048576.0, grew = (peak - before) / 1024.0;
  std::printf("%-22s %-8s %9.1f %9.1f %8.0f %9ld %9ld %7.1f %5.1f  %s\n", what,
              rules == server::archiveRules::backup ? "backup" : "restore", mib, fileSize(zip) / 1048576.0, ms, before,
              peak, grew, grew / mib, outcome.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  long events = argc > 1 ? std::atol(argv[1]) : 200000;
  std::string base = argc > 2 ? argv[2] : "/tmp";
  auto dir = core::MakeTempDir(base, "corvane-bench-backup-");
  if (!dir) return 2;
  std::string data = core::JoinPath(*dir, "data");
  (void)core::MkdirAll(data, 0755);
  std::string key = *server::loadOrCreateProfileKey(data);
  tlsutil::Certificate cert;
  (void)tlsutil::EnsureCert(data, {}, cert);
  std::ofstream(core::JoinPath(data, "auth.json"))
      << "{\"admin_salt\":\"" << std::string(32, '0') << "\",\"admin_hash\":\"" << std::string(64, '1')
      << "\",\"iters\":600000,\"techs\":null}";
  std::ofstream(core::JoinPath(data, "config.json")) << "{}";
  auto st = store::Open(core::JoinPath(data, "store"), key);
  if (!st) return 2;
  writeCatalog(core::JoinPath(data, "store/catalog.json"), 1000);
  server::CurrentStore current(*st, "default", "");
  std::mutex authMu, eventsMu;
  server::BackupSources src{data, "bench", &current, &authMu, &eventsMu};

  std::printf("backup of a data directory, 1,000 catalog records\n");
  std::printf("%10s %9s %10s %8s %7s %12s %13s %11s\n", "events", "log MiB", "backup ms", "zip ms", "ratio",
              "RSS KiB", "peak RSS KiB", "archive KiB");
  for (long n : {events / 4, events}) {
    writeEvents(core::JoinPath(data, "events.ndjson"), n);
    long logBytes = 0;
    {
      std::ifstream f(core::JoinPath(data, "events.ndjson"), std::ios::ate | std::ios::binary);
      logBytes = static_cast<long>(f.tellg());
    }
    result r = backupOnce(src, core::JoinPath(*dir, "out.zip"));
    std::string zipOut = core::JoinPath(*dir, "ref.zip");
    std::remove(zipOut.c_str());
    auto t0 = Clock::now();
    std::string cmd = fmt::format("cd '{}' && zip -q -r '{}' config.json auth.json store_key cert.pem key.pem "
                                  "events.ndjson store/catalog.json",
                                  data, zipOut);
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "zip failed (reference missing)\n");
    double zipMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("%10ld %9.1f %10.0f %8.0f %7.2f %12ld %13ld %11ld\n", n, logBytes / 1048576.0, r.ms, zipMs,
                r.ms / zipMs, r.rssKiB, r.peakKiB, r.size / 1024);
  }
  std::printf("(backup = snapshot + Deflate + read-back validation of every entry; zip = Deflate alone)\n");

  std::printf("\nvalidation of an archive: peak resident memory while it runs (KiB; + MiB above the start, x of the "
              "catalog)\n");
  std::printf("%-22s %-8s %9s %9s %8s %9s %9s %7s %5s  %s\n", "catalog", "rules", "cat MiB", "zip MiB", "ms", "RSS",
              "peak RSS", "+ MiB", "x", "outcome");
  const std::string catalog = core::JoinPath(data, "store/catalog.json");
  writeCatalog(catalog, 1000);
  validateOnce(src, *dir, "1,000 short records", server::archiveRules::restore);
  testsupport::WriteServicedCatalog(catalog, 10000, 3);
  validateOnce(src, *dir, "10,000 images x 3 runs", server::archiveRules::backup);
  validateOnce(src, *dir, "10,000 images x 3 runs", server::archiveRules::restore);
  // About 310 bytes a record.
  writeCatalog(catalog, 640000);
  validateOnce(src, *dir, "640,000 short records", server::archiveRules::restore);
  writeZeros(catalog, 189 << 20);
  validateOnce(src, *dir, "zeros", server::archiveRules::restore);
  (void)core::RemoveAll(*dir);
  return 0;
}
