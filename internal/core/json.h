#pragma once
// JSON reading over Boost.JSON: the first value of a text or a stream, strict and
// lenient typed field readers. The writer is in json_writer.h.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/memory_budget.h"
#include "internal/core/reader.h"
#include "internal/core/timefmt.h"

namespace corvane::core::json {

// --- Reading -------------------------------------------------------------------

struct ParseOptions {
  // Refuse anything but white space after the first value.
  bool rejectTrailing = false;
  // At most this many bytes are looked at; more gives ErrTooLarge. 0: no limit.
  size_t maxBytes = 0;
};

inline const ErrorValue ErrTooLarge{"json: input too large"};
// Wrapped by a strict read's refusal of what follows the value.
inline const ErrorValue ErrTrailingData{"json: data after the value"};
// A request body whose strings are not UTF-8, as JSON text must be.
inline const ErrorValue ErrInvalidUTF8{"json: the text is not valid UTF-8"};

// Parses the first JSON value of `text`. Errors read "unexpected end of JSON input",
// "invalid character ...", "invalid character after top-level value".
Result<boost::json::value> Parse(std::string_view text, ParseOptions opts = {});

// Parse's reading of `text` into a sink (see ValueSink below), with the same
// options and errors.
class ValueSink;
Status ParseInto(std::string_view text, ParseOptions opts, ValueSink& sink);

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

// Strict typed access for requests and files whose wrong types are refused: a key
// that is absent or null gives none; a value of another kind fails with
// `json: cannot unmarshal <kind> into field <key> of type <type>`, where <type> is
// the field's type as the errors name it.
Result<std::optional<std::string>> RequireString(const boost::json::object& o, std::string_view key);
Result<std::optional<bool>> RequireBool(const boost::json::object& o, std::string_view key);
// A whole number without fraction or exponent that fits in int64.
Result<std::optional<int64_t>> RequireInt64(const boost::json::object& o, std::string_view key,
                                            std::string_view type = "int64");
// A whole number from 0 to 2^64-1.
Result<std::optional<uint64_t>> RequireUint64(const boost::json::object& o, std::string_view key);
// RFC 3339 text; other text fails with "parsing time of field <key>: <reason>".
Result<std::optional<Time>> RequireTime(const boost::json::object& o, std::string_view key);

// The strict readers above that leave `out` as it is for an absent or null key.
Status ReadString(const boost::json::object& o, std::string_view key, std::string& out);
Status ReadBool(const boost::json::object& o, std::string_view key, bool& out);
Status ReadInt64(const boost::json::object& o, std::string_view key, int64_t& out, std::string_view type = "int64");
Status ReadUint64(const boost::json::object& o, std::string_view key, uint64_t& out);
Status ReadTime(const boost::json::object& o, std::string_view key, Time& out);
Status ReadTime(const boost::json::object& o, std::string_view key, std::optional<Time>& out);

// --- Request bodies ----------------------------------------------------------------

struct DecodeOptions {
  // At most this many bytes are read; a longer value (strict: a longer body) gives
  // ErrTooLarge. 0: no limit.
  size_t maxBytes = 0;
  // The body holds the one value and white space only; it is read to its end.
  bool strict = false;
  // Memory shared with the other reads of the process, through the body's holder:
  // the value draws from it as it is built and gives back once it is dropped; a
  // read that its rules refuse fails with ErrMemoryBusy. None: only the read's own
  // bound.
  std::shared_ptr<MemoryHolder> memory;
};

// Wrapped by a read whose value would take far more memory than its text (an
// array of a million zeros): such a body is no record.
inline const ErrorValue ErrTooComplex{"json: value too large in memory for its size"};

// Wrapped by a read refused because the shared memory (DecodeOptions::memory) is
// taken by other reads: the same body may pass a moment later.
inline const ErrorValue ErrMemoryBusy{"json: the memory for reading requests is in use by others"};

// The first JSON value of a stream such as a request body, read only as far as the
// value goes (strict: to the end of the stream). An empty or blank stream: "EOF".
// The parsed value may take at most a few times `maxBytes` in memory while it is
// read (ErrTooComplex).
Result<boost::json::value> Decode(Reader& in, DecodeOptions opts = {});

// Storage for one parse that counts what it holds, the parser's own stack
// included: past `budget` bytes an allocation throws std::bad_alloc, which the
// readers here report as ErrTooComplex. With `shared`, every byte is drawn from
// it too, and given back when freed; its refusal throws the same way
// (sharedRefused tells). Values made from it keep it alive; lift() ends the
// budget once the value is read, so it can then be changed freely (the shared
// count still follows it: past the rules only for the admin's holder, whose
// growth is forced; any other's growth is taken, and a refusal throws).
class BudgetedStorage {
 public:
  explicit BudgetedStorage(size_t budget, std::shared_ptr<MemoryHolder> shared = nullptr);
  const boost::json::storage_ptr& storage() const { return sp_; }
  void lift();
  bool sharedRefused() const;

 private:
  class resource;
  resource* res_ = nullptr;  // set while sp_ is made, so declared before it
  boost::json::storage_ptr sp_;
};
// The budget of a value read from `textBytes` of text: a request body, one
// record, never a long list of tiny values.
size_t MemoryBudgetFor(size_t textBytes);
// The budget of a file of this server's own read from `textBytes` of text: its
// lists may hold many thousands of short values (one-letter names), each of which
// costs the parser far more than its text, so the budget counts the values the
// text can hold as well as its bytes, up to 1 GiB: any text of up to about 22 MiB
// fits, and a larger one gets the per-byte budget of MemoryBudgetFor.
size_t FileMemoryBudgetFor(size_t textBytes);

// What a Feeder feeds: Boost.JSON's stream parser (TreeSink), or a reader that
// binds a record as it goes without building the value (HandlerSink in
// json_handler.h). Only a Feeder writes into a sink.
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  virtual bool done() const = 0;
  // Called once the value is complete, before what follows it is looked at; an
  // error (a field of the wrong type) ends the read with it.
  virtual Status complete() { return Ok(); }

 protected:
  friend class Feeder;
  // Parses up to the end of the first value and returns the bytes it used.
  virtual size_t writeSome(const char* data, size_t size, boost::system::error_code& ec) = 0;
  // The input ended: completes a value that may end there (a number).
  virtual void finish(boost::system::error_code& ec) = 0;
};

// The value tree of the first JSON value.
class TreeSink final : public ValueSink {
 public:
  // `sp`: where the value's memory comes from; a budget's bad_alloc reads as
  // boost::json::error::exception.
  explicit TreeSink(boost::json::storage_ptr sp = {});
  ~TreeSink() override;
  bool done() const override;
  boost::json::value release();

 protected:
  size_t writeSome(const char* data, size_t size, boost::system::error_code& ec) override;
  void finish(boost::system::error_code& ec) override;

 private:
  struct Parser;
  std::unique_ptr<Parser> p_;
};

// The one way text reaches a sink, in pieces as they come. Boost.JSON 1.81's
// parser runs past a buffer of its own when a write begins in the middle of a
// string's multi-byte character or \u escape, so a piece is cut only outside a
// string or between whole characters of one: the few bytes of an unfinished
// character or escape wait for the next piece. Comments are not allowed (the
// cut would take "/* \" */" for a string).
class Feeder {
 public:
  explicit Feeder(ValueSink& sink) : sink_(sink) {}
  // Offers the next piece of the text; `last`: nothing follows it but finish().
  // Returns how many of its bytes belong to the value: all of them unless the
  // value ended inside it or an error stopped it (see errorOffset).
  size_t write(std::string_view piece, boost::system::error_code& ec, bool last = false);
  // The text ended: what waited goes in, and a value that may end there (a
  // number) is complete.
  void finish(boost::system::error_code& ec);
  bool done() const { return sink_.done(); }
  // After an error: where the parser stopped, counted from the first byte
  // offered, and the byte there unless it stopped at the end of what it had.
  size_t errorOffset() const { return errorAt_; }
  std::optional<char> errorByte() const { return errorByte_; }
  // Whether the parser stopped inside a string: at a byte past ASCII there, the
  // text is not UTF-8 (the parser takes every valid character).
  bool errorInString() const { return errorInString_; }

 private:
  enum class Lex : uint8_t { Outside, InString, Escape, Unicode, Sequence };
  bool safe() const { return lex_ == Lex::Outside || lex_ == Lex::InString; }
  // Moves the lexer over `p`; returns the end of the last stretch after which a
  // cut is safe (0: none).
  size_t scan(const unsigned char* p, size_t n);
  size_t feed(const char* p, size_t n, boost::system::error_code& ec);

  ValueSink& sink_;
  Lex lex_ = Lex::Outside;
  uint8_t left_ = 0;  // Unicode: hex digits to come; Sequence: continuation bytes
  char held_[8];      // the bytes after the last safe cut: at most "\uXXXX"
  size_t heldLen_ = 0;
  size_t fed_ = 0;  // bytes given to the sink so far
  size_t errorAt_ = 0;
  std::optional<char> errorByte_;
  bool errorInString_ = false;
};

// Decode's reading of `in` into `sink`, with the same options and errors.
Status DecodeInto(Reader& in, DecodeOptions opts, ValueSink& sink);
// The same value as an object: null reads as an empty one, another kind fails
// ("json: cannot unmarshal <kind> into an object"). With `known`, any other key
// fails too (CheckKnownFields).
Result<boost::json::object> DecodeObject(Reader& in, DecodeOptions opts = {},
                                         std::initializer_list<std::string_view> known = {});
// A parsed value as an object by the same rule.
Result<boost::json::object> AsObject(boost::json::value v);

// The JSON kind of a value as the errors name it: "string", "number", "bool", ...
std::string_view KindName(const boost::json::value& v);

// Integer value of `v` when it is a whole number written without fraction or
// exponent and fits in int64.
std::optional<int64_t> AsInt64(const boost::json::value& v);

}  // namespace corvane::core::json
