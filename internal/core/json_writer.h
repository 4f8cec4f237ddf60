#pragma once
// The project's JSON writer: the exact bytes of stored records and replies. Free of
// Boost.JSON, so that headers of records include only this.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // A writer that measures its strings instead of copying them, so that a record
  // of long texts is sized before it is written; only size() then tells.
  static Writer Counting(bool indent = false) {
    Writer w(indent);
    w.counting_ = true;
    return w;
  }
  // What the writer wrote, or for a counting one what it would have written.
  size_t size() const { return out_.size() + counted_; }

 private:
  void beforeValue();
  void newline(size_t depth);

  struct Frame {
    bool object;
    bool empty = true;
  };
  void quoted(std::string_view s);

  bool indent_;
  bool counting_ = false;
  size_t counted_ = 0;  // bytes of strings measured and not written
  bool afterKey_ = false;
  std::vector<Frame> stack_;
  std::string out_;
};

// Appends `s` as a JSON string literal: "<", ">", "&", U+2028 and U+2029 as \u
// escapes, control characters escaped, invalid UTF-8 as \ufffd.
void appendQuoted(std::string& out, std::string_view s);
// How many bytes appendQuoted appends for `s`, quotes included: what a bound on
// written size counts, without writing.
size_t QuotedSize(std::string_view s);

// Serializes one value: ToJSON(writer, value) must exist for T.
template <class T>
std::string Marshal(const T& v, bool indent = false) {
  Writer w(indent);
  ToJSON(w, v);
  return w.take();
}

// The length of Marshal(v, indent), found by the same writer without the copy of
// its texts.
template <class T>
size_t MarshalledSize(const T& v, bool indent = false) {
  Writer w = Writer::Counting(indent);
  ToJSON(w, v);
  return w.size();
}

}  // namespace corvane::core::json
