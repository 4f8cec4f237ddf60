#pragma once
// JSON: the project's own writer (exact bytes for records and replies) and readers
// over Boost.JSON.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/core/error.h"
#include "internal/core/timefmt.h"

namespace corvane::core::json {

// Streaming writer. Keys come out in the order they are written. Indented output
// uses two spaces and ": " between key and value (the form of the stored files);
// compact output has no white space at all (the form of replies).
class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);

  Writer& string(std::string_view v);
  Writer& int64(int64_t v);
  Writer& uint64(uint64_t v);
  Writer& boolean(bool v);
  Writer& null();
  Writer& number(double v);
  Writer& time(const Time& t);
  // A value that is already JSON text, re-indented to fit.
  Writer& raw(std::string_view json);

  // Fields. The *Omit forms leave the key out when the value is empty / zero / unset.
  Writer& field(std::string_view k, std::string_view v) { return key(k).string(v); }
  Writer& field(std::string_view k, const char* v) { return key(k).string(v); }
  Writer& field(std::string_view k, int64_t v) { return key(k).int64(v); }
  Writer& field(std::string_view k, int v) { return key(k).int64(v); }
  Writer& field(std::string_view k, uint64_t v) { return key(k).uint64(v); }
  Writer& field(std::string_view k, bool v) { return key(k).boolean(v); }
  Writer& field(std::string_view k, const Time& v) { return key(k).time(v); }
  Writer& field(std::string_view k, const std::vector<std::string>& v);
  Writer& fieldOmit(std::string_view k, std::string_view v) { return v.empty() ? *this : field(k, v); }
  Writer& fieldOmit(std::string_view k, int64_t v) { return v == 0 ? *this : field(k, v); }
  Writer& fieldOmit(std::string_view k, int v) { return v == 0 ? *this : field(k, v); }
  Writer& fieldOmit(std::string_view k, bool v) { return v ? field(k, v) : *this; }
  Writer& fieldOmit(std::string_view k, const Time& v) { return v.isZero() ? *this : field(k, v); }
  Writer& fieldOmit(std::string_view k, const std::optional<Time>& v) { return v ? field(k, *v) : *this; }
  Writer& fieldOmit(std::string_view k, const std::vector<std::string>& v) { return v.empty() ? *this : field(k, v); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline(size_t depth);

  struct Frame {
    bool object;
    bool empty = true;
  };
  bool indent_;
  bool afterKey_ = false;
  std::vector<Frame> stack_;
  std::string out_;
};

// Appends `s` as a JSON string literal: "<", ">", "&", U+2028 and U+2029 as \u
// escapes, control characters escaped, invalid UTF-8 as \ufffd.
void appendQuoted(std::string& out, std::string_view s);

// Serializes one value: ToJSON(writer, value) must exist for T.
template <class T>
std::string Marshal(const T& v, bool indent = false) {
  Writer w(indent);
  ToJSON(w, v);
  return w.take();
}

// --- Reading -------------------------------------------------------------------

struct ParseOptions {
  // Refuse anything but white space after the first value.
  bool rejectTrailing = false;
  // At most this many bytes are looked at; more gives ErrTooLarge. 0: no limit.
  size_t maxBytes = 0;
};

inline const ErrorValue ErrTooLarge{"json: input too large"};

// Parses the first JSON value of `text`. Errors read "unexpected end of JSON input",
// "invalid character ...", "invalid character after top-level value".
Result<boost::json::value> Parse(std::string_view text, ParseOptions opts = {});

// Strict decoding: every key of `obj` must be one of `known`, else
// `json: unknown field "<key>"`.
Status CheckKnownFields(const boost::json::object& obj, std::initializer_list<std::string_view> known);

// Lenient binding: each Get copies the value of `key` when present with the right
// type and returns true; a missing key or one of another type leaves `out` alone.
bool GetString(const boost::json::object& o, std::string_view key, std::string& out);
bool GetBool(const boost::json::object& o, std::string_view key, bool& out);
// Integers refuse fractions, exponents and values outside the type.
bool GetInt64(const boost::json::object& o, std::string_view key, int64_t& out);
bool GetInt(const boost::json::object& o, std::string_view key, int& out);
bool GetTime(const boost::json::object& o, std::string_view key, Time& out);
bool GetOptTime(const boost::json::object& o, std::string_view key, std::optional<Time>& out);
bool GetStrings(const boost::json::object& o, std::string_view key, std::vector<std::string>& out);

// Typed access with an error naming the key, for requests whose wrong types are
// refused: `json: cannot unmarshal <kind> into field <key> of type <type>`.
Result<std::optional<std::string>> RequireString(const boost::json::object& o, std::string_view key);
Result<std::optional<bool>> RequireBool(const boost::json::object& o, std::string_view key);
Result<std::optional<int64_t>> RequireInt64(const boost::json::object& o, std::string_view key);

// The JSON kind of a value as the errors name it: "string", "number", "bool", ...
std::string_view KindName(const boost::json::value& v);

// Integer value of `v` when it is a whole number written without fraction or
// exponent and fits in int64.
std::optional<int64_t> AsInt64(const boost::json::value& v);

}  // namespace corvane::core::json
