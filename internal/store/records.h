#pragma once
// Checked decoding of the store's JSON files: the files may have been edited by
// hand, and their IDs become parts of file paths.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/core/error.h"

namespace corvane::store {

// The elements of a JSON array (null reads as none); anything after the array, or
// another kind of value, is an error.
core::Result<std::vector<boost::json::value>> decodeArray(std::string_view text, std::string_view what);
core::Result<std::vector<std::string>> decodeStrings(std::string_view text);

// Each row must be an object whose known keys hold values of their kind; the ID
// must be 12 hexadecimal characters where it names a file.
core::Status checkImageRecord(const boost::json::value& row);
core::Status checkDriverRecord(const boost::json::value& row);
core::Status checkProfileRecord(const boost::json::value& row);

// The checked rows of one of the store's record files (decodeArray of `what`, each
// row through `check`); none when the file does not exist. A file that cannot be
// read gives the read error; a malformed one "store: corrupt <name>: <reason>".
core::Result<std::vector<boost::json::object>> loadRecords(const std::string& path, std::string_view what,
                                                           std::string_view name,
                                                           core::Status (*check)(const boost::json::value&));

// Puts `value` under `key` and runs `save`; when the save fails, the entry is as it
// was before (gone, or its old value) and the save's error is returned.
template <class Map, class Save>
core::Status putSaved(Map& map, const typename Map::key_type& key, typename Map::mapped_type value, Save&& save) {
  std::optional<typename Map::mapped_type> old;
  if (auto it = map.find(key); it != map.end()) old = it->second;
  map[key] = std::move(value);
  core::Status st = save();
  if (!st) {
    if (old) {
      map[key] = std::move(*old);
    } else {
      map.erase(key);
    }
  }
  return st;
}

// Takes the entry under `key` out and runs `save`; when the save fails, the entry is
// put back and the save's error is returned. False when there was none.
template <class Map, class Save>
core::Result<bool> eraseSaved(Map& map, const typename Map::key_type& key, Save&& save) {
  auto it = map.find(key);
  if (it == map.end()) return false;
  typename Map::mapped_type old = std::move(it->second);
  map.erase(it);
  if (core::Status st = save(); !st) {
    map.emplace(key, std::move(old));
    return core::Fail(st.error());
  }
  return true;
}

}  // namespace corvane::store
