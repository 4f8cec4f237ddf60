#pragma once
// A catalog.json as the store writes it for a library that has been serviced for
// a while: every image with a history of monthly update runs. Tests and benchmarks
// use it for libraries of real size.

#include <functional>
#include <string>

#include "internal/protocol/protocol.h"

namespace corvane::testsupport {

// Image `i` of such a library: a captured Windows image with `runs` successful
// servicing runs, each adding three updates.
protocol::ImageInfo ServicedImage(int i, int runs);
// Writes the catalog of `images` such images to `path` in the store's own file
// form, a record at a time; returns the bytes written, -1 when the file could
// not be written.
int64_t WriteServicedCatalog(const std::string& path, int images, int runs);

// A categories.json as the store writes it, of `n` one-letter names (CJK letters,
// so that each is its own; n <= 20,000).
std::string OneLetterCategories(int n);

// Image `i` as small as the store keeps one: an ID, a one-letter name and its time.
protocol::ImageInfo MinimalImage(int i);
// Writes the catalog of images 0 .. `images`-1 made by `image`, as the store
// writes its catalog; returns the bytes written, -1 when it could not be written.
int64_t WriteCatalog(const std::string& path, int images, const std::function<protocol::ImageInfo(int)>& image);

}  // namespace corvane::testsupport
