// Writing strings to file descriptors, and the UTF-8 copies behind it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/present_samples.h"
#include "support/leak_check.h"

using namespace present_test;

namespace {

class WriteString : public korvane_test::LeakCheckTest {
protected:
    void SetUp() override {
        LeakCheckTest::SetUp();
        ASSERT_EQ(pipe(fds_), 0);
    }
    void TearDown() override {
        for (int &fd : fds_)
            if (fd >= 0) close(fd);
        LeakCheckTest::TearDown();
    }
    std::string drain(size_t max) {
        std::string out(max, '\0');
        const ssize_t n = read(fds_[0], out.data(), max);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    int fds_[2] = {-1, -1};
};

TEST_F(WriteString, WritesTheUTF8BytesOfImmutableAndMutableStrings) {
    Ref<VylStringRef> fixed = str("caf\xc3\xa9 ok\n");
    EXPECT_EQ(KorvaneWriteStringUTF8(fds_[1], fixed.get()), KorvaneStatusOK);
    EXPECT_EQ(drain(64), "caf\xc3\xa9 ok\n");

    Ref<VylMutableStringRef> grown = mutableStr("mutable \xe2\x82\xac text");
    EXPECT_EQ(KorvaneWriteStringUTF8(fds_[1], grown.get()), KorvaneStatusOK);
    EXPECT_EQ(drain(64), "mutable \xe2\x82\xac text");
}

TEST_F(WriteString, StatusesOfTheFailures) {
    EXPECT_EQ(KorvaneWriteStringUTF8(fds_[1], nullptr), KorvaneStatusBadArgument);

    // A mutable string hands out no text pointer, and an empty one has nothing to copy.
    Ref<VylMutableStringRef> empty = mutableStr("");
    EXPECT_EQ(KorvaneWriteStringUTF8(fds_[1], empty.get()), KorvaneStatusNoMemory);

    Ref<VylStringRef> s = str("lost");
    const int closed = fds_[1];
    close(closed);
    fds_[1] = -1;
    EXPECT_EQ(KorvaneWriteStringUTF8(closed, s.get()), KorvaneStatusWriteFailed);
    EXPECT_EQ(KorvaneWriteStringUTF8(-1, s.get()), KorvaneStatusWriteFailed);
}

TEST_F(WriteString, AnEmptyImmutableStringWritesNothingAndSucceeds) {
    Ref<VylStringRef> empty = str("");
    EXPECT_EQ(KorvaneWriteStringUTF8(fds_[1], empty.get()), KorvaneStatusOK);
}

TEST_F(WriteString, APartialWriteIsReportedNotRetried) {
    // A small non-blocking pipe with room for one page takes one page of a two-page write.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const int size = fcntl(fds_[1], F_SETPIPE_SZ, static_cast<int>(2 * page));
    ASSERT_GE(size, static_cast<int>(2 * page));
    ASSERT_EQ(fcntl(fds_[1], F_SETFL, fcntl(fds_[1], F_GETFL) | O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK), 0);
    const std::string filler(static_cast<size_t>(size) - page, 'x');
    ASSERT_EQ(write(fds_[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

    std::string long_text(2 * page, 'a');
    for (size_t i = 0; i < long_text.size(); ++i) long_text[i] = static_cast<char>('a' + i % 26);
    Ref<VylStringRef> s = str(long_text.c_str());
    EXPECT_EQ(KorvaneWriteStringUTF8(fds_[1], s.get()), KorvaneStatusShortWrite);

    std::string all;
    while (all.size() < filler.size() + page) {
        const std::string part = drain(static_cast<size_t>(size));
        if (part.empty()) break;
        all += part;
    }
    EXPECT_EQ(all, filler + long_text.substr(0, page));
    EXPECT_EQ(drain(16), "");  // nothing more was written: no retry

    // A full pipe takes nothing: the write fails.
    ASSERT_EQ(write(fds_[1], std::string(static_cast<size_t>(size), 'y').data(), static_cast<size_t>(size)),
              static_cast<ssize_t>(size));
    EXPECT_EQ(KorvaneWriteStringUTF8(fds_[1], s.get()), KorvaneStatusWriteFailed);
}

// The text rendering takes from a string: the runtime's own text, mutable strings included,
// with no copy; an empty mutable string counts as having none.
TEST_F(WriteString, UTF8TextOfStrings) {
    Ref<VylMutableStringRef> text = mutableStr("\xc3\xa9t\xc3\xa9");
    const char *bytes = korvane::utf8Text(text.get());
    ASSERT_NE(bytes, nullptr);
    EXPECT_STREQ(bytes, "\xc3\xa9t\xc3\xa9");
    VylIndex length = 0;
    EXPECT_EQ(VylStringGetUTF8Bytes(text.get(), &length), bytes);  // the string's own bytes
    EXPECT_EQ(length, 5);

    Ref<VylMutableStringRef> emptyMutable = mutableStr("");
    EXPECT_EQ(korvane::utf8Text(emptyMutable.get()), nullptr);
    Ref<VylStringRef> empty = str("");
    EXPECT_STREQ(korvane::utf8Text(empty.get()), "");
    EXPECT_EQ(korvane::utf8Text(nullptr), nullptr);
    Ref<VylNumberRef> number(korvane::createInt64(5));
    EXPECT_EQ(korvane::utf8Text(reinterpret_cast<VylStringRef>(number.get())), nullptr);
    EXPECT_EQ(VylStringGetUTF8Bytes(reinterpret_cast<VylStringRef>(number.get()), &length), nullptr);
    EXPECT_EQ(length, 0);
}

}  // namespace
