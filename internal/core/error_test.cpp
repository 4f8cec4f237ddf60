/*
 * Checks that identity, errno, system code and payload can still be reached through wrapping, and
 * that the two propagation macros return early. The helpers half and quarter give the macros a
 * chain of calls that can fail at either step.
 */
#include "internal/core/error.h"

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

const ErrorValue ErrThing{"pkg: thing not found"};
const ErrorValue ErrOther{"pkg: thing not found"};  // same text, other identity

struct Payload {
  int status;
};

Result<int> half(int v) {
  if (v % 2) return Fail(Errorf("odd value {}", v));
  return v / 2;
}

Result<int> quarter(int v) {
  // Uses one macro for each step, so both early returns are exercised.
  int h = TRY(half(v));
  ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(Error, IdentitySurvivesWrappingAndIsNotTextEquality) {
  // ErrThing becomes an Error implicitly and ends up two causes deep, so is() has to walk past
  // both wrappers.
  Error e = Wrap(Wrap(ErrThing, "load"), "store: open");
  EXPECT_EQ(e.message(), "store: open: load: pkg: thing not found");
  EXPECT_TRUE(e.is(ErrThing));
  EXPECT_FALSE(e.is(ErrOther));
  Error plain("pkg: thing not found");
  EXPECT_FALSE(plain.is(ErrThing));
}

TEST(Error, WrapfPutsCauseAnywhere) {
  // The text comes from the format arguments alone; the first parameter only supplies the cause
  // that is() finds.
  Error e = Wrapf(ErrThing, "{}: unexpected header size {}", Error(ErrThing).message(), 7);
  EXPECT_EQ(e.message(), "pkg: thing not found: unexpected header size 7");
  EXPECT_TRUE(e.is(ErrThing));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "pkg: thing not found");
}

TEST(Error, ErrnoAndPayloadWalkTheChain) {
  Error e = Wrap(Error::FromErrno("open", "/x/y", ENOENT).WithPayload(Payload{404}), "reading");
  EXPECT_EQ(e.message(), "reading: open /x/y: No such file or directory");
  EXPECT_TRUE(e.isNotExist());
  ASSERT_NE(e.as<Payload>(), nullptr);
  EXPECT_EQ(e.as<Payload>()->status, 404);
  // Payloads match on their exact type, so asking for int walks the whole chain and ends in
  // nullptr.
  EXPECT_EQ(e.as<int>(), nullptr);
}

// A system error keeps its own number beside the errno it amounts to; the
// nearest system error of the chain gives both.
TEST(Error, SystemCodeAndErrnoComeFromTheNearestSystemError) {
  Error e = Wrap(Error::FromSystem("open C:\\x: The system cannot find the file specified", ENOENT, 2), "reading");
  EXPECT_EQ(e.message(), "reading: open C:\\x: The system cannot find the file specified");
  EXPECT_TRUE(e.isNotExist());
  EXPECT_EQ(e.systemCode(), 2u);
  // One the system knows no errno for (0) still keeps its number.
  Error odd = Wrap(Error::FromSystem("registry: access denied", 0, 1347), "kits");
  EXPECT_EQ(odd.sysErrno(), 0);
  EXPECT_EQ(odd.systemCode(), 1347u);
  EXPECT_EQ(Error::FromErrnoOp("bind", EADDRINUSE).systemCode(), static_cast<unsigned long>(EADDRINUSE));
  EXPECT_EQ(Error("plain").systemCode(), 0u);
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(quarter(8).value(), 2);
  // half(6) gives 3, so the second step fails and names 3; with 5 the first step fails already.
  EXPECT_EQ(quarter(6).error().message(), "odd value 3");
  EXPECT_EQ(quarter(5).error().message(), "odd value 5");
}

}  // namespace
}  // namespace corvane::core
