/*
 * Checks the library's error record: it is kept per thread, it holds the code, source file and
 * line of the last failure, and success does not clear it. It also checks the printed form of the
 * code and location, and the log writer, which appends each text with one line feed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "klibc.h"
#include "test_support.h"

TEST(ErrorRecord, StartsEmptyInEveryThread) {
    KLIBCErrorSet(KLIB_ERR_NOT_FOUND, "here.cpp", 12);
    int code = -1;
    const char *file = "x";
    int line = -1;
    // A new thread reads the record before setting anything, so the expected zero code, null file
    // and zero line show that the record starts empty per thread. The main thread's values are
    // checked unchanged afterwards.
    std::thread([&] {
        code = KLIBCErrorGetCode();
        file = KLIBCErrorGetFile();
        line = KLIBCErrorGetLine();
    }).join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(line, 0);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_NOT_FOUND);
    EXPECT_STREQ(KLIBCErrorGetFile(), "here.cpp");
    EXPECT_EQ(KLIBCErrorGetLine(), 12);
}

TEST(ErrorRecord, FailureNamesTheReportingSourceFile) {
    // A null list makes KLIBCSzListGet return null. It records a bad-parameter error that names
    // the library source file that reported it.
    EXPECT_EQ(KLIBCSzListGet(nullptr, 0), nullptr);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BAD_PARAMETER);
    EXPECT_STREQ(KLIBCErrorGetFile(), "list_get.cpp");
    EXPECT_GT(KLIBCErrorGetLine(), 0);

    // A later success leaves the failure readable.
    TempDir dir;
    WriteFile(dir.Path("f"), "a=1\n");
    char value[8];
    // The read succeeds, yet the earlier bad-parameter code stays readable afterwards.
    EXPECT_EQ(KLIBCFileGetKeyValue(dir.Path("f").c_str(), "a", value, sizeof(value), 0), 2);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BAD_PARAMETER);
}

TEST(ErrorRecord, TriplePrintsFourUpperCaseDigits) {
    KLIBCErrorSet(KLIB_ERR_BAD_PARAMETER, "f.cpp", 7);
    char line[64];
    // KLIB_ERR_TRIPLE and KLIB_ERR_TRIPLE_ARGS together print the current code in hex, with four
    // upper-case digits, followed by the file and line.
    snprintf(line, sizeof(line), KLIB_ERR_TRIPLE, KLIB_ERR_TRIPLE_ARGS);
    EXPECT_STREQ(line, "[0x0D00 f.cpp:7]");
    EXPECT_STREQ(KLIBCErrorName(KLIB_ERR_OUTPUT_TOO_LONG), "KLIB_ERR_OUTPUT_TOO_LONG");
}

TEST(ErrorLogSet, AppendsTextAndOneLineFeed) {
    TempDir dir;
    const std::string log = dir.Path("new.log");
    ASSERT_EQ(KLIBCErrorLogSet(log.c_str(), "100% done"), 0);
    // An empty text still appends one line feed, which gives the second line feed in the expected
    // content.
    ASSERT_EQ(KLIBCErrorLogSet(log.c_str(), ""), 0);
    EXPECT_EQ(ReadFile(log), "100% done\n\n");
}

TEST(ErrorLogSet, Failures) {
    TempDir dir;
    // The parent directory does not exist, so opening fails and the call returns -1 with an
    // open-failed code.
    EXPECT_EQ(KLIBCErrorLogSet(dir.Path("missing/x.log").c_str(), "t"), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_OPEN_FAILED);
    EXPECT_EQ(KLIBCErrorLogSet(nullptr, "t"), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BAD_PARAMETER);
}
