#pragma once
// Checked decoding of the store's JSON files: the files may have been edited by
// hand, and their IDs become parts of file paths.

#include <string_view>
#include <vector>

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

}  // namespace corvane::store
