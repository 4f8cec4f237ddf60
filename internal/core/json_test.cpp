#include "internal/core/json.h"

#include <algorithm>
#include <cstdint>

#include <gtest/gtest.h>

namespace corvane::core::json {
namespace {

TEST(JsonWriter, EscapesLikeTheRecordsNeed) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\x7f", "\"\x7f\""},
      {"ab<cd>ef&gh\"ij\\kl\x01mn", R"("ab\u003ccd\u003eef\u0026gh\"ij\\kl\u0001mn")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, IndentedAndCompactForms) {
  auto build = [](Writer& w) {
    w.beginObject();
    w.field("id", "a1");
    w.key("list").beginArray().int64(1).int64(-2).endArray();
    w.key("empty").beginArray().endArray();
    w.key("obj").beginObject().endObject();
    w.key("nested").beginObject().field("ok", true).endObject();
    w.fieldOmit("gone", std::string_view());
    w.fieldOmit("zero", int64_t{0});
    w.endObject();
  };
  Writer pretty(true), compact(false);
  build(pretty);
  build(compact);
  EXPECT_EQ(pretty.str(),
            "{\n  \"id\": \"a1\",\n  \"list\": [\n    1,\n    -2\n  ],\n  \"empty\": [],\n  \"obj\": {},\n"
            "  \"nested\": {\n    \"ok\": true\n  }\n}");
  EXPECT_EQ(compact.str(), R"({"id":"a1","list":[1,-2],"empty":[],"obj":{},"nested":{"ok":true}})");
}

TEST(JsonWriter, IntegersAtTheirLimits) {
  Writer w;
  w.beginArray().int64(INT64_MIN).int64(INT64_MAX).int64(0).uint64(UINT64_MAX).endArray();
  EXPECT_EQ(w.str(), "[-9223372036854775808,9223372036854775807,0,18446744073709551615]");
}

TEST(JsonWriter, TopLevelArrayAndRaw) {
  Writer w(true);
  w.beginArray().raw(R"({"a":[1,{"b":null}]})").endArray();
  EXPECT_EQ(w.str(), "[\n  {\n    \"a\": [\n      1,\n      {\n        \"b\": null\n      }\n    ]\n  }\n]");
}

TEST(JsonWriter, ACountingWriterSizesWhatItWouldWrite) {
  auto build = [](Writer& w) {
    w.beginObject();
    w.field("id", "a1");
    w.field("<key>", "q\"\\ <&> \xe2\x80\xa8 bad\xff caf\xc3\xa9");
    w.field("names", std::vector<std::string>{"", "\x01", std::string(300, '>')});
    w.key("empty").beginArray().endArray();
    w.key("nested").beginObject().field("ok", true).field("n", int64_t{-42}).key("u").uint64(UINT64_MAX);
    w.key("x").number(1.5).key("t").time(*Time::Parse("2026-03-01T10:00:00.5+02:00")).endObject();
    w.key("raw").raw(R"({"a":[1,{"b":"<"}]})");
    w.fieldOmit("gone", std::string_view());
    w.endObject();
  };
  for (bool indent : {false, true}) {
    Writer real(indent), counted = Writer::Counting(indent);
    build(real);
    build(counted);
    EXPECT_EQ(counted.size(), real.str().size()) << indent;
    EXPECT_EQ(real.size(), real.str().size());
  }
}

TEST(JsonParse, FirstValueTrailingAndLimits) {
  EXPECT_EQ(Parse(R"({"a":1} trailing)").value().as_object().at("a").as_int64(), 1);
  EXPECT_FALSE(Parse(R"({"a":1} x)", {.rejectTrailing = true}).has_value());
  EXPECT_TRUE(Parse("{\"a\":1} \n\t ", {.rejectTrailing = true}).has_value());
  EXPECT_EQ(Parse("").error().message(), "EOF");
  EXPECT_EQ(Parse("  \n").error().message(), "EOF");
  EXPECT_EQ(Parse(R"({"a":)").error().message(), "unexpected EOF");
  EXPECT_FALSE(Parse("{bad}").has_value());
  EXPECT_EQ(Parse("7").value().as_int64(), 7);
  std::string big = R"({"k":")" + std::string(100, 'x') + "\"}";
  EXPECT_TRUE(Parse(big, {.maxBytes = 200}).has_value());
  EXPECT_TRUE(Parse(big, {.maxBytes = 50}).error().is(ErrTooLarge));
}

TEST(JsonParse, RepeatedKeyKeepsLastValue) {
  auto v = Parse(R"({"a":1,"a":2})").value();
  EXPECT_EQ(v.as_object().at("a").as_int64(), 2);
}

TEST(JsonBind, LenientAndStrict) {
  auto v = Parse(R"({"s":"x","n":5,"f":1.0,"e":1e2,"big":99999999999999999999,"b":"true","list":["a","b"]})")
               .value()
               .as_object();
  std::string s = "keep";
  int64_t n = -1;
  bool b = false;
  std::vector<std::string> list;
  EXPECT_TRUE(GetString(v, "s", s));
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(GetString(v, "n", s));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(GetInt64(v, "n", n));
  EXPECT_EQ(n, 5);
  for (auto k : {"f", "e", "big", "s", "missing"}) {
    n = -1;
    EXPECT_FALSE(GetInt64(v, k, n)) << k;
    EXPECT_EQ(n, -1);
  }
  EXPECT_FALSE(GetBool(v, "b", b));
  EXPECT_TRUE(GetStrings(v, "list", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(CheckKnownFields(v, {"s", "n"}).error().message(), "json: unknown field \"f\"");
  EXPECT_TRUE(CheckKnownFields(v, {"s", "n", "f", "e", "big", "b", "list"}).has_value());
  EXPECT_EQ(RequireBool(v, "b").error().message(), "json: cannot unmarshal string into field b of type bool");
}

class textReader : public Reader {
 public:
  explicit textReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size());
    std::copy_n(s_.data(), n, buf.data());
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

TEST(JsonDecode, StrictReadTellsTrailingDataApart) {
  struct Case {
    std::string body;
    bool ok;
    bool trailing;
  };
  const std::string big(10000, ' ');  // past the first read
  const Case cases[] = {
      {R"({"a":1})", true, false},
      {"{\"a\":1} \r\n\t", true, false},
      {R"({"a":1}{"b":2})", false, true},
      {"{\"a\":1}" + big + "x", false, true},
      {R"({"a":)", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    textReader in(c.body);
    auto v = Decode(in, {.strict = true});
    EXPECT_EQ(v.has_value(), c.ok) << c.body.substr(0, 20);
    if (!v) {
      EXPECT_EQ(v.error().is(ErrTrailingData), c.trailing) << v.error().message();
    }
  }
  textReader first(R"({"a":1}{"b":2})");
  EXPECT_TRUE(Decode(first));  // a lenient read stops after the value
}

TEST(JsonDecode, ValuesFarLargerInMemoryThanTheirTextAreRefused) {
  constexpr size_t kLimit = 1 << 20;
  auto list = [](std::string_view element, size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      out += element;
    }
    return out + "]";
  };
  // Each element costs 16 bytes and more, whatever its text.
  for (std::string_view element : {"0", "{}", "[]", "\"\"", "null"}) {
    std::string body = list(element, kLimit / (element.size() + 1) - 1);
    textReader in(body);
    auto v = Decode(in, {.maxBytes = kLimit});
    ASSERT_FALSE(v) << element;
    EXPECT_TRUE(v.error().is(ErrTooComplex)) << element << ": " << v.error().message();
  }
  // Bodies of real records take about their size: text, and small objects.
  std::string record =
      R"({"name":"Win11 23H2 Education","note":"deploy to lab 3","id":"0123456789ab","models":["Latitude 5440"]})";
  const std::string bodies[] = {
      "\"" + std::string(kLimit - 8, 'x') + "\"",
      R"({"first_boot_cmd":")" + std::string(kLimit - 64, 'c') + "\"}",
      list(record, kLimit / (record.size() + 1) - 1),
      list(R"({"serial":"5CG1234XYZ","mac":"A4BB6D123456"})", kLimit / 48 - 1),
  };
  for (const auto& body : bodies) {
    ASSERT_LE(body.size(), kLimit);
    textReader in(body);
    auto v = Decode(in, {.maxBytes = kLimit});
    EXPECT_TRUE(v) << body.substr(0, 40) << ": " << v.error().message();
  }
  // No limit, no budget; and a decoded value can still be changed freely.
  std::string zeros = list("0", 100000);
  textReader unlimited(zeros);
  EXPECT_TRUE(Decode(unlimited));
  textReader small(R"({"a":[1]})");
  auto v = DecodeObject(small, {.maxBytes = 16});
  ASSERT_TRUE(v);
  v->emplace("b", boost::json::array(100000, 0));
  EXPECT_EQ(v->at("b").as_array().size(), 100000u);
}

TEST(JsonDecode, ValuesDrawFromSharedMemoryAndGiveItBackWhenDropped) {
  MemoryBudget memory(256 << 10);
  std::string zeros = "[0";
  for (int i = 1; i < 4000; ++i) zeros += ",0";
  zeros += "]";
  {
    textReader in(zeros);
    auto v = Decode(in, {.maxBytes = 1 << 20, .memory = memory.holder()});
    ASSERT_TRUE(v) << v.error().message();
    const size_t held = memory.used();
    EXPECT_GE(held, 4000u * sizeof(boost::json::value));
    // Changed after the read: counted, never refused.
    v->as_array().resize(40000);
    EXPECT_GT(memory.used(), held);
  }
  EXPECT_EQ(memory.used(), 0u);
  // Past the shared memory: a refusal of its own, not one of the value's shape,
  // and nothing is kept.
  struct Case {
    size_t taken;  // by other reads
    size_t elements;
    bool passes;
  } cases[] = {{0, 4000, true}, {0, 40000, false}, {(256 << 10) - 1024, 4000, false}, {(64 << 10), 4000, true}};
  for (const Case& c : cases) {
    ASSERT_TRUE(memory.take(c.taken));
    std::string body = "[0";
    for (size_t i = 1; i < c.elements; ++i) body += ",0";
    body += "]";
    textReader in(body);
    auto v = Decode(in, {.maxBytes = 1 << 20, .memory = memory.holder()});
    EXPECT_EQ(v.has_value(), c.passes) << c.taken << " " << c.elements;
    if (!v) {
      EXPECT_TRUE(v.error().is(ErrMemoryBusy)) << v.error().message();
    }
    v = boost::json::value();
    EXPECT_EQ(memory.used(), c.taken);
    memory.give(c.taken);
  }
}

// A value read for a client without the admin's credentials grows within its
// cap and its class's share to the end of its body: growth once read is taken,
// not forced; the admin's grows freely.
TEST(JsonDecode, AValueGrowsPastItsCapOnlyForTheAdmin) {
  constexpr size_t K = 1024;
  const MemoryBudget::Shares shares{.anonymous = 64 * K, .signIn = 64 * K, .technicians = 512 * K,
                                    .keptForSmall = 64 * K, .small = 16 * K, .perBody = 32 * K};
  struct Case {
    MemoryClass cls;
    size_t cap;  // 0: the class's own
    size_t most;  // the holder holds at most this much, growth and all
    bool grows;
  } cases[] = {
      {MemoryClass::anonymous, 0, shares.perBody, false},
      {MemoryClass::technician, 0, shares.perBody, false},
      {MemoryClass::technician, 24 * K, 24 * K, false},
      {MemoryClass::anonymous, 200 * K, shares.anonymous, false},  // the share holds past a larger cap
      {MemoryClass::admin, 0, 1024 * K, true},
  };
  for (const Case& c : cases) {
    MemoryBudget memory(1024 * K, shares);
    auto h = memory.holder({.cls = c.cls, .cap = c.cap});
    textReader in(R"({"a":[1,2,3]})");
    auto v = Decode(in, {.maxBytes = 1024, .memory = h});
    ASSERT_TRUE(v) << v.error().message();
    bool grew = true;
    try {
      v->as_object()["b"] = boost::json::array(8000, 0);  // 128 KiB
    } catch (const std::bad_alloc&) {
      grew = false;
    }
    EXPECT_EQ(grew, c.grows) << MemoryClassName(c.cls) << " " << c.cap;
    EXPECT_LE(h->held(), c.most) << MemoryClassName(c.cls) << " " << c.cap;
    EXPECT_LE(memory.held(c.cls), c.cls == MemoryClass::admin ? memory.limit() : shares.technicians);
    *v = boost::json::value();
    EXPECT_EQ(memory.used(), 0u) << MemoryClassName(c.cls);
  }
}

// A file of the server's own may be a long list of tiny values; whatever its
// values, its parse fits the file budget of its size.
TEST(JsonDecode, AFileOfManySmallValuesFitsTheFileBudget) {
  constexpr size_t kBytes = 256 << 10;  // well past the floor
  auto list = [](std::string_view open, std::string_view element, std::string_view sep, size_t bytes) {
    std::string out(open);
    while (out.size() < bytes) {
      if (out.size() > open.size()) out += sep;
      out += element;
    }
    return out + (open == "[" || open == "[\n  " ? "\n]" : "}");
  };
  std::string keyed = "{";
  for (int i = 0; keyed.size() < kBytes; ++i) keyed += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  keyed += "}";
  std::string nested = std::string(30, '[') + std::string(30, ']');
  // One past a doubling of the parser's stack: the most a value costs.
  std::string pastDoubling = "[0";
  for (int i = 1; i < (1 << 17) + 1; ++i) pastDoubling += ",0";
  pastDoubling += "]";
  const std::string texts[] = {
      list("[", "0", ",", kBytes),       list("[", "{}", ",", kBytes),   list("[", "[]", ",", kBytes),
      list("[", "\"\"", ",", kBytes),   list("[", "\"a\"", ",", kBytes), list("[\n  ", "\"a\"", ",\n  ", kBytes),
      list("[", "[0]", ",", kBytes),     list("[", "{\"a\":0}", ",", kBytes), keyed, nested, pastDoubling,
      "\"" + std::string(kBytes, 'x') + "\"",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 12));
    BudgetedStorage budget(FileMemoryBudgetFor(text.size()));
    TreeSink sink(budget.storage());
    auto st = ParseInto(text, {}, sink);
    EXPECT_TRUE(st) << st.error().message();
    if (st) {
      EXPECT_FALSE(sink.release().is_null());
    }
  }
  // Still a fixed multiple of the text, and a huge entry gets no more than any
  // value of its size could always take.
  EXPECT_LE(FileMemoryBudgetFor(1 << 20), 48u << 20);
  for (size_t bytes : {size_t{64} << 20, size_t{512} << 20}) {
    EXPECT_LE(FileMemoryBudgetFor(bytes), std::max(MemoryBudgetFor(bytes), size_t{1} << 30)) << bytes;
  }
}

// Hands out a text in pieces of the given sizes, round and round.
class pieceReader : public Reader {
 public:
  pieceReader(std::string_view s, std::vector<size_t> sizes) : s_(s), sizes_(std::move(sizes)) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), s_.size(), sizes_[next_++ % sizes_.size()]});
    std::copy_n(s_.data(), n, buf.data());
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
  std::vector<size_t> sizes_;
  size_t next_ = 0;
};

// Characters of every length, as they are and as \u escapes, with what they
// decode to.
struct charForm {
  std::string text, decoded;
};
const charForm kCharForms[] = {
    {"\xc3\xa9", "\xc3\xa9"},                        // é
    {"\xe2\x82\xac", "\xe2\x82\xac"},                // €
    {"\xe2\x80\x99", "\xe2\x80\x99"},                // ’
    {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},        // 😀
    {R"(\u00e9)", "\xc3\xa9"},                       //
    {R"(\u20ac)", "\xe2\x82\xac"},                   //
    {R"(\u2028)", "\xe2\x80\xa8"},                   //
    {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},         // a surrogate pair
    {"\xe2\x82\xac\\n", "\xe2\x82\xac\n"},           // a character, then an escape
};

// Strings and keys of one character over and over, each shifted by every
// offset within the character, so that each boundary of the reader's 4 KiB
// pieces falls at every place inside one, and the string goes on for pieces
// after it: the parser must never be handed a piece that starts inside one.
TEST(JsonDecode, CharactersAcrossPiecesReadWhole) {
  const std::vector<std::vector<size_t>> splits = {{4096}, {4095}, {1, 4096}, {3, 5, 4096, 7, 4093}};
  for (const auto& form : kCharForms) {
    for (size_t shift = 0; shift < form.text.size(); ++shift) {
      std::string text = std::string(shift, 'a'), want = text;
      while (text.size() < 13000) {
        text += form.text;
        want += form.decoded;
      }
      const std::string bodies[] = {R"({"k":")" + text + "\"}", "{\"" + text + "\":1}"};
      for (const auto& body : bodies) {
        for (const auto& sizes : splits) {
          pieceReader in(body, sizes);
          auto v = DecodeObject(in, {.maxBytes = 1 << 20, .strict = true});
          ASSERT_TRUE(v) << form.text << " shift " << shift << ": " << v.error().message();
          bool key = body[2] != 'k';
          if (key) {
            ASSERT_EQ(v->size(), 1u);
            EXPECT_EQ(std::string(v->begin()->key()), want) << form.text << " shift " << shift;
          } else {
            EXPECT_EQ(std::string(v->at("k").as_string()), want) << form.text << " shift " << shift;
          }
        }
      }
    }
  }
}

// A string that is not UTF-8 is told apart from other faults, wherever the
// reader's pieces cut it; a byte past ASCII outside a string is no such fault.
TEST(JsonDecode, InvalidUTF8InAStringIsNamed) {
  struct Case {
    std::string body;
    bool invalidUTF8;
  } cases[] = {
      {"{\"name\":\"a\xff\"}", true},
      {"{\"name\":\"\xc3(x\"}", true},           // a lead byte without its continuation
      {"{\"name\":\"\xe2\x82\"}", true},         // cut short by the quote
      {"{\"n\":\"\xed\xa0\x80\"}", true},        // a surrogate written as UTF-8
      {"{\"n\":\"\xc0\xaf\"}", true},            // an overlong form
      {"{\"\xff\":1}", true},                   // in a key
      {"{\xc3\xa9:1}", false},                  // valid UTF-8 where no string is
      {"{\"n\":\"ok\"} \xff", false},           // after the value: never read
      {"{\"n\":tru\xff}", false},
  };
  for (const auto& c : cases) {
    for (const auto& sizes : std::vector<std::vector<size_t>>{{4096}, {1}, {2, 3}, {9}}) {
      pieceReader in(c.body, sizes);
      auto v = DecodeObject(in, {.maxBytes = 1 << 20});
      if (c.body.find("\"} ") != std::string::npos) {
        EXPECT_TRUE(v) << c.body;
        continue;
      }
      ASSERT_FALSE(v) << c.body;
      EXPECT_EQ(v.error().is(ErrInvalidUTF8), c.invalidUTF8) << c.body << " in pieces of " << sizes[0] << ": "
                                                             << v.error().message();
    }
  }
}

// Any two pieces read as the whole text does, errors and where they are
// included: nothing is lost, doubled or moved by what waits for the next piece.
TEST(JsonFeeder, EverySplitReadsAsTheWhole) {
  struct Case {
    std::string text;
    // The parser names the same place whatever the pieces; for a bad low half
    // of a surrogate pair it names another when the pair is not in one piece.
    bool samePlace = true;
  };
  const Case cases[] = {
      {R"({"a":"x\u00e9\ud83d\ude00\n\"€’😀","b":[1,-2.5e3,true,null,{"é":"\u2028"}]})"},
      {R"(["\u12G4"])"},        // a bad hex digit
      {"[\"ab\xe2\x41\x42\"]"},  // a broken character
      {"[\"ab\xe2\x82"},         // the text ends inside one
      {R"(["\ud83d\u0041"])", false},
      {R"(["\ud83d"])"},
      {R"({"k":"v"} trailing)"},
      {"[\"a\x01\"]"},
      {R"([1,2,x])"},
      {R"("top level \u20ac string")"},
      // After a number only its next byte ends it: what follows is no
      // character of a string and must not wait.
      {"0\xd0"},
      {"-12.5e3 \xe2\x82\xac"},
      {"7\\u0041"},
  };
  for (const auto& [text, samePlace] : cases) {
    for (bool strict : {false, true}) {
      TreeSink whole;
      auto want = ParseInto(text, {.rejectTrailing = strict}, whole);
      const boost::json::value wantValue = want ? whole.release() : boost::json::value();
      for (size_t cut = 0; cut <= text.size(); ++cut) {
        for (const auto& sizes : std::vector<std::vector<size_t>>{{std::max<size_t>(cut, 1), 4096}, {cut + 1, 1}}) {
          pieceReader in(text, sizes);
          TreeSink split;
          auto got = DecodeInto(in, {.strict = strict}, split);
          ASSERT_EQ(got.has_value(), want.has_value()) << text << " strict " << strict << " cut at " << cut;
          if (want) {
            EXPECT_EQ(split.release(), wantValue) << text << " cut at " << cut;
          } else if (samePlace) {
            EXPECT_EQ(got.error().message(), want.error().message()) << text << " strict " << strict << " cut at " << cut;
          }
        }
      }
    }
  }
}

TEST(JsonWriter, QuotedSizeIsWhatTheWriterWrites) {
  const std::string texts[] = {
      "",  "plain", "<a&b>", "q\"\\", "\n\r\t\b\f\x01\x1f", "\xe2\x80\xa8\xe2\x80\xa9", "caf\xc3\xa9 \xf0\x9f\x98\x80",
      "bad\xff\xc3", "\xed\xa0\x80", "\xc0\xaf", "\x7f", std::string(1000, '<'), std::string("\0\0", 2),
  };
  for (const auto& t : texts) {
    std::string out;
    appendQuoted(out, t);
    EXPECT_EQ(QuotedSize(t), out.size()) << t;
  }
}

}  // namespace
}  // namespace corvane::core::json
