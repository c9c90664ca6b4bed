// Error buffer: bounds of ewrap, in-place wrapping, eget's fallback, and
// program names.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/runtime.h"

TEST(ErrorBuffer, WrapJoinsContextAndMessage)
{
    eclear();
    EXPECT_EQ(ewrap("failed to decrypt", "bad header MAC"), ebuf);
    EXPECT_STREQ(ebuf, "failed to decrypt: bad header MAC");
    // An empty context still gets the ": " separator, so the result is never just the message.
    EXPECT_STREQ(ewrap("", "m"), ": m");
}

TEST(ErrorBuffer, WrapNestsInPlace)
{
    eset("armor format error");
    // The message may be ebuf itself; each wrap keeps the old text after the new prefix, so
    // contexts nest with the outermost first.
    ewrap("error parsing header", ebuf);
    ewrap("failed to decrypt", ebuf);
    EXPECT_STREQ(ebuf, "failed to decrypt: error parsing header: armor format error");
}

TEST(ErrorBuffer, WrapBounds)
{
    // Each case gives the context and message lengths, how much of the message survives, and the
    // final length; ebuf holds at most 511 characters plus its terminator, e.g. 10 + 2 + 499 =
    // 511.
    struct {
        size_t context, message, kept_message;
        size_t length;
    } cases[] = {
        {10, 499, 499, 511},  // exactly fits
        {10, 600, 499, 511},  // message cut
        {509, 5, 0, 511},     // no room for the message
        {600, 5, 0, 511},     // context cut to 509
        {0, 0, 0, 2},
    };
    for (const auto &c : cases) {
        std::string context(c.context, 'c'), message(c.message, 'm');
        ewrap(context.c_str(), message.c_str());
        // The context is kept up to 509 characters, which leaves exactly the two-character
        // separator before the 511 limit.
        size_t kept_context = c.context > 509 ? 509 : c.context;
        std::string want = context.substr(0, kept_context) + ": " + message.substr(0, c.kept_message);
        EXPECT_EQ(strlen(ebuf), c.length) << c.context << "/" << c.message;
        EXPECT_EQ(std::string(ebuf), want);
        EXPECT_EQ(ebuf[511], 0);
    }
}

TEST(ErrorBuffer, WrapOfLongBufferContent)
{
    // A 511-character message already in ebuf is moved, then cut.
    eset(std::string(600, 'x').c_str());
    // eset cut the 600 characters to 511; after "ctx: " (5 characters) only 506 of them fit.
    ewrap("ctx", ebuf);
    EXPECT_EQ(std::string(ebuf), "ctx: " + std::string(506, 'x'));
}

TEST(ErrorBuffer, SetCutsAndFormatBounds)
{
    eset(std::string(600, 'a').c_str());
    EXPECT_EQ(strlen(ebuf), 511u);
    efmt("%s-%d", std::string(700, 'b').c_str(), 7);
    EXPECT_EQ(strlen(ebuf), 511u);
    efmt("work factor %d", 23);
    EXPECT_STREQ(ebuf, "work factor 23");
    // With text in the buffer, esys joins the context and that text, as ewrap does.
    EXPECT_STREQ(esys("ctx"), "ctx: work factor 23");
}

TEST(ErrorBuffer, GetFallsBackToErrno)
{
    eclear();
    errno = ENOENT;
    // With the buffer empty, eget falls back to the errno text; a set message wins over errno.
    EXPECT_STREQ(eget(), strerror(ENOENT));
    eset("armor format error");
    errno = EIO;
    EXPECT_STREQ(eget(), "armor format error");
    eclear();
}

TEST(ProgramName, LastComponent)
{
    EXPECT_STREQ(xprogname("/usr/bin/age", "x"), "age");
    EXPECT_STREQ(xprogname("age", "x"), "age");
    // Only '/' separates components: a trailing slash, an empty name or a null name gives the
    // fallback, and a backslash path comes back whole.
    EXPECT_STREQ(xprogname("/usr/bin/", "x"), "x");
    EXPECT_STREQ(xprogname("", "x"), "x");
    EXPECT_STREQ(xprogname(nullptr, "x"), "x");
    EXPECT_STREQ(xprogname("C:\\bin\\age.exe", "x"), "C:\\bin\\age.exe");
    EXPECT_STREQ(argv0, "age");
}
