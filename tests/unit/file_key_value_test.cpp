/*
 * Exercises the KLIBC key-value file routines on real files in a temporary directory: the reader
 * KLIBCFileGetKeyValue and its case-insensitive check, the writer that rewrites or appends a key
 * line, key removal, substring replacement and the in-place line matcher. Each fixture test writes
 * the file content first and then calls the routine, so every case sees only its own text. The
 * reader returns the value length plus one for its terminator, 0 when there is no value and -1 on
 * an error, after which KLIBCErrorGetCode gives the reason. The writers are held to keeping owner
 * and mode, leaving no temporary file, and changing nothing when they fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "klibc.h"
#include "test_support.h"

namespace {

// Gives each test its own temporary directory and the path conf inside it; conf does not exist
// until a test writes it.
class KeyValueFile : public ::testing::Test {
protected:
    TempDir dir;
    // dir must stay declared before file: members are initialised in declaration order, and this
    // initialiser calls dir.Path, which needs dir already built.
    std::string file = dir.Path("conf");

    // The result and the value read from a file holding `content`.
    std::pair<int, std::string> Get(const std::string &content, const char *key, int size = 64) {
        WriteFile(file, content);
        // Prefilled so a case can tell whether the routine wrote the buffer at all: a miss or a
        // failure leaves "untouched". The default size of 64 is below the real 256 bytes, so no
        // size a test passes can overrun it.
        char buf[256] = "untouched";
        // Mode 0 asks for the first matching line; LastMatchMode passes 1 for the last.
        int result = KLIBCFileGetKeyValue(file.c_str(), key, buf, size, 0);
        // The string is built from buf up to its first zero byte, so the pair holds the value as a
        // C string.
        return {result, buf};
    }
};

}  // namespace

TEST_F(KeyValueFile, ReadsValuesByTheLineSyntax) {
    // result is the value length plus one, e.g. "text" gives 5 and the empty quoted value gives 1;
    // 0 means no value, and value then stays the sentinel.
    struct {
        const char *content;
        const char *key;
        int result;
        const char *value;
    } cases[] = {
        {"  key = \"text\"\n", "key", 5, "text"},
        {"a=b=c\n", "a", 4, "b=c"},
        {"key=value", "key", 6, "value"},                       // no line feed at the end
        {"  \"a b\"  =  \" a b\" \n", "a b", 5, " a b"},          // quotes trimmed from key and value
        {"key=\"a\n", "key", 3, "\"a"},
        {"key=\"\n", "key", 2, "\""},
        {"key=\"\"\n", "key", 1, ""},
        {"==key=v\n", "key", 2, "v"},                            // leading equals signs skipped
        {"#key=v\n;key=w\n key=x\n", "key", 2, "x"},             // comments only in the first column
        {" #key=v\n", "#key", 2, "v"},
        {"other=1\nkey=first\nkey=second\n", "key", 6, "first"},
        {"[section]\n", "[section]", 0, "untouched"},            // a header has no value
        {"Key=v\n", "key", 0, "untouched"},                      // keys are case-sensitive
    };
    for (const auto &c : cases) {
        auto [result, value] = Get(c.content, c.key);
        // Streaming the content names the failing case in the message.
        EXPECT_EQ(result, c.result) << c.content;
        EXPECT_EQ(value, c.value) << c.content;
    }
}

TEST_F(KeyValueFile, KeyWithoutValueStopsTheSearch) {
    // An empty value on the first matching line ends the search with 0 and KLIB_ERR_NOT_FOUND; the
    // later key=later line is not used.
    auto [result, value] = Get("key=\nkey=later\n", "key");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_NOT_FOUND);
    // A line holding the key with no equals sign also yields 0.
    EXPECT_EQ(Get("key\n", "key").first, 0);
    EXPECT_EQ(Get("other=1\n", "key").first, 0);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_NOT_FOUND);
}

TEST_F(KeyValueFile, BufferSizeBoundary) {
    const std::string line = "key=123456789012345\n";  // 15 characters
    // Fifteen characters need 16 bytes with the terminator: size 16 fits exactly and returns 16,
    // while size 15 returns -1 and writes nothing.
    EXPECT_EQ(Get(line, "key", 16), std::make_pair(16, std::string("123456789012345")));
    EXPECT_EQ(Get(line, "key", 15), std::make_pair(-1, std::string("untouched")));
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BUFFER_TOO_SMALL);
    WriteFile(file, line);
    // With a null buffer and size 0 the call only reports the bytes it would need, here 16.
    EXPECT_EQ(KLIBCFileGetKeyValue(file.c_str(), "key", nullptr, 0, 0), 16);  // size only
}

TEST_F(KeyValueFile, LastMatchMode) {
    WriteFile(file, "key=first\nkey=second\n");
    char buf[32];
    // Mode 1 keeps the last match: "second" is 6 characters, so the result is 7.
    EXPECT_EQ(KLIBCFileGetKeyValue(file.c_str(), "key", buf, sizeof(buf), 1), 7);
    EXPECT_STREQ(buf, "second");
}

TEST_F(KeyValueFile, GetFailures) {
    char buf[8];
    EXPECT_EQ(KLIBCFileGetKeyValue(dir.Path("missing").c_str(), "k", buf, sizeof(buf), 0), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_OPEN_FAILED);
    // A null buffer with a nonzero size is a bad parameter, unlike the size-only query with size
    // 0.
    EXPECT_EQ(KLIBCFileGetKeyValue(file.c_str(), "k", nullptr, 4, 0), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BAD_PARAMETER);
    // Mode -1 is neither first (0) nor last (1) and fails with -1.
    EXPECT_EQ(KLIBCFileGetKeyValue(file.c_str(), "k", buf, sizeof(buf), -1), -1);
}

TEST_F(KeyValueFile, CheckComparesIgnoringCase) {
    WriteFile(file, "flag=YES\nlong=" + std::string(600, 'y') + "\n");
    // The value is compared ignoring case, so YES matches yes; the result is 1 for a match and 0
    // otherwise, including a missing key and a null path.
    EXPECT_EQ(KLIBCFileCheckKeyValue(file.c_str(), "flag", "yes"), 1);
    EXPECT_EQ(KLIBCFileCheckKeyValue(file.c_str(), "flag", "no"), 0);
    EXPECT_EQ(KLIBCFileCheckKeyValue(file.c_str(), "missing", "yes"), 0);
    // Even an identical 600-character text is expected to report 0 for the 600-character value.
    EXPECT_EQ(KLIBCFileCheckKeyValue(file.c_str(), "long", std::string(600, 'y').c_str()), 0);
    EXPECT_EQ(KLIBCFileCheckKeyValue(nullptr, "flag", "yes"), 0);
}

TEST_F(KeyValueFile, SetRewritesFirstLineAndDropsLaterOnes) {
    // A null format keeps the line up to and including its equals sign and puts the new value
    // after it, so "  key = old" becomes "  key =new"; a missing key is appended as a new line,
    // after a line feed is added to an unterminated last line.
    struct {
        const char *before;
        const char *format;
        const char *after;
    } cases[] = {
        {"a=1\nkey=old\nb=2\nkey=dup\nc=3\n", nullptr, "a=1\nkey=new\nb=2\nc=3\n"},
        {"  key = old\n", nullptr, "  key =new\n"},
        {"a=1", nullptr, "a=1\nkey=new\n"},         // last line without line feed
        {"", nullptr, "key=new\n"},
        {"a=1\n", "%s=\"%s\"\n", "a=1\nkey=\"new\"\n"},
        {"key=\"old\"\nx=1\n", "%s=\"%s\"\n", "key=\"new\"\nx=1\n"},
        {"key\nb=2\n", nullptr, "key=new\nb=2\n"},  // a bare key keeps its line
        {"#key=c\nkey=old\n", nullptr, "#key=c\nkey=new\n"},
    };
    for (const auto &c : cases) {
        WriteFile(file, c.before);
        // Every case returns 1, whether the key was rewritten, appended or written into an empty
        // file.
        EXPECT_EQ(KLIBCFileSetKeyValue(file.c_str(), "key", "new", c.format), 1) << c.before;
        EXPECT_EQ(ReadFile(file), c.after) << c.before;
    }
}

TEST_F(KeyValueFile, SetCreatesMissingFileWithOneLine) {
    // A missing file is created holding only the formatted line.
    ASSERT_EQ(KLIBCFileSetKeyValue(file.c_str(), "extramsg", "Text.", "%s=\"%s\"\n"), 1);
    EXPECT_EQ(ReadFile(file), "extramsg=\"Text.\"\n");
}

TEST_F(KeyValueFile, SetKeepsOwnerAndMode) {
    WriteFile(file, "key=old\n");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    // Changing the owner needs root, so owner and group are only set and checked when the test
    // runs as root.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(file.c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(KLIBCFileSetKeyValue(file.c_str(), "key", "new", nullptr), 1);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Only the permission bits are compared; st_mode also carries the file type.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
}

TEST_F(KeyValueFile, SetFailuresLeaveEverythingAsItWas) {
    // A directory is refused and nothing is created beside it.
    EXPECT_EQ(KLIBCFileSetKeyValue(dir.path().c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_OPEN_FAILED);

    // A file that exists but cannot be read is never replaced by a single line
    // (its other keys would be lost). Root reads anything, so a child drops to
    // another user who may write the file but not read it.
    WriteFile(file, "other=keep\n");
    // The directory is opened to every user so the child could create files in it; the one thing
    // it lacks is read permission on conf.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(file.c_str(), 0200), 0);
    // As root the child switches to uid 65534, which is given the file; otherwise the test's own
    // user already cannot read a 0200 file.
    const uid_t writer = geteuid() == 0 ? 65534 : geteuid();
    if (geteuid() == 0) {
        ASSERT_EQ(chown(file.c_str(), writer, writer), 0);
    }
    pid_t child = fork();
    if (child == 0) {
        // The group is dropped before the user, since after setresuid to an unprivileged id the
        // process could no longer change its group. Exit 2 marks a failed setup, 1 a wrong result,
        // and 0 the expected -1 with KLIB_ERR_OPEN_FAILED.
        if (geteuid() == 0 && (setresgid(writer, writer, writer) != 0 || setresuid(writer, writer, writer) != 0)) _exit(2);
        int result = KLIBCFileSetKeyValue(file.c_str(), "k", "v", nullptr);
        _exit(result == -1 && KLIBCErrorGetCode() == KLIB_ERR_OPEN_FAILED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Read permission is restored so the parent can confirm the content is unchanged.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(ReadFile(file), "other=keep\n");

    // A link at the path is neither followed nor replaced.
    const std::string target = dir.Path("target");
    WriteFile(target, "secret=1\n");
    const std::string link = dir.Path("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The call fails instead of writing through to target, whose content stays as it was.
    EXPECT_EQ(KLIBCFileSetKeyValue(link.c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_OPEN_FAILED);
    EXPECT_EQ(ReadFile(target), "secret=1\n");

    // A FIFO is refused at once: nobody writes it, so reading it would wait for ever.
    const std::string fifo = dir.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(KLIBCFileSetKeyValue(fifo.c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_OPEN_FAILED);

    // A dangling link is not created through.
    const std::string dangling = dir.Path("dangling");
    ASSERT_EQ(symlink(dir.Path("created-through-link").c_str(), dangling.c_str()), 0);
    // Creating the missing file would otherwise go through the link and make created-through-link.
    EXPECT_EQ(KLIBCFileSetKeyValue(dangling.c_str(), "k", "v", nullptr), -1);
    EXPECT_FALSE(Exists(dir.Path("created-through-link")));

    // A null key fails as a bad parameter before conf is touched.
    EXPECT_EQ(KLIBCFileSetKeyValue(file.c_str(), nullptr, "v", nullptr), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BAD_PARAMETER);
    EXPECT_EQ(ReadFile(file), "other=keep\n");
}

TEST_F(KeyValueFile, SetLeavesNoHalfWrittenNewFile) {
    // A child that may not grow any file: the new file's line cannot be written.
    pid_t child = fork();
    if (child == 0) {
        (void)signal(SIGXFSZ, SIG_IGN);
        const struct rlimit none = {0, 0};
        // A file size limit of zero still lets a file be created but not given a single byte.
        if (setrlimit(RLIMIT_FSIZE, &none) != 0) _exit(2);
        const int result = KLIBCFileSetKeyValue(file.c_str(), "k", "v", nullptr);
        _exit(result == -1 && KLIBCErrorGetCode() == KLIB_ERR_WRITE_FAILED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The failed first write must not leave an empty or partial conf behind.
    EXPECT_FALSE(Exists(file));
}

TEST_F(KeyValueFile, SetLeavesNoTemporaryFileBehind) {
    WriteFile(file, "a=1\n");
    ASSERT_EQ(KLIBCFileSetKeyValue(file.c_str(), "a", "2", nullptr), 1);
    SzList *list = KLIBCSzListAlloc(0);
    // A result of 1 counts conf alone, so any temporary file left next to it would fail this
    // check.
    EXPECT_EQ(KLIBCFileEnumDir(dir.path().c_str(), nullptr, &list, 0), 1);
    KLIBCSzListFree(list);
}

TEST_F(KeyValueFile, RemoveKeyDropsEveryLineOfTheKeyAndKeepsTheRest) {
    struct {
        const char *content;
        int result;
        const char *after;
    } cases[] = {
        {"extramsg=\"old\"\nother=\"kept\"\n extramsg = x\n", 1, "other=\"kept\"\n"},
        {"other=1\nextramsg", 1, "other=1\n"},         // the key alone, at the end without a line feed
        {"other=1\nExtramsg=2\n", 0, "other=1\nExtramsg=2\n"},  // keys are case-sensitive
        {"", 0, ""},
    };
    for (const auto &c : cases) {
        WriteFile(file, c.content);
        EXPECT_EQ(KLIBCFileRemoveKey(file.c_str(), "extramsg"), c.result) << c.content;
        EXPECT_EQ(ReadFile(file), c.after) << c.content;
    }
    SzList *list = KLIBCSzListAlloc(0);
    EXPECT_EQ(KLIBCFileEnumDir(dir.path().c_str(), nullptr, &list, 0), 1);  // no temporary file left
    KLIBCSzListFree(list);
}

TEST_F(KeyValueFile, RemoveKeyFromWhatIsNotAFile) {
    // A missing path returns 0 and is not created.
    EXPECT_EQ(KLIBCFileRemoveKey(file.c_str(), "extramsg"), 0);  // nothing there: nothing to remove
    EXPECT_FALSE(Exists(file));
    const std::string target = dir.Path("target");
    WriteFile(target, "extramsg=1\n");
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    // A link at the path is refused with -1, and its target keeps the key.
    EXPECT_EQ(KLIBCFileRemoveKey(file.c_str(), "extramsg"), -1);
    EXPECT_EQ(ReadFile(target), "extramsg=1\n");
    EXPECT_EQ(KLIBCFileRemoveKey(nullptr, "extramsg"), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BAD_PARAMETER);
}

TEST_F(KeyValueFile, ReplaceCountsOccurrencesWithoutRescanning) {
    WriteFile(file, "abab\nxaby\n");
    // ab occurs twice in abab and once in xaby, giving 3; text produced by a replacement is not
    // searched again.
    EXPECT_EQ(KLIBCFileReplaceSubStr(file.c_str(), "ab", "b"), 3);
    EXPECT_EQ(ReadFile(file), "bb\nxby\n");
    // Each of the three b becomes bb; because inserted text is skipped, the new b characters are
    // not replaced in turn, which would otherwise never end.
    EXPECT_EQ(KLIBCFileReplaceSubStr(file.c_str(), "b", "bb"), 3);
    EXPECT_EQ(ReadFile(file), "bbbb\nxbby\n");
}

TEST_F(KeyValueFile, ReplaceWithoutOccurrenceChangesNothing) {
    WriteFile(file, "unit=1\n");
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    // No occurrence gives 0 with KLIB_ERR_NOT_FOUND, and the unchanged inode afterwards shows the
    // file was not replaced.
    EXPECT_EQ(KLIBCFileReplaceSubStr(file.c_str(), "absent", "x"), 0);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_NOT_FOUND);
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(ReadFile(file), "unit=1\n");

    // A real replacement rewrites the file but keeps its 0600 mode.
    EXPECT_EQ(KLIBCFileReplaceSubStr(file.c_str(), "unit=1", "unit=0"), 1);
    EXPECT_EQ(ReadFile(file), "unit=0\n");
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);

    // An empty search text is rejected with -1.
    EXPECT_EQ(KLIBCFileReplaceSubStr(file.c_str(), "", "x"), -1);
    EXPECT_EQ(KLIBCFileReplaceSubStr(dir.Path("missing").c_str(), "a", "x"), -1);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_OPEN_FAILED);
}

TEST(LineKeyMatch, CutsTheLineAfterItsKey) {
    char line[] = "  key = value\n";
    // On a match the line is cut in place where its equals sign was, so "  key = value" becomes "
    // key " with its leading and trailing spaces kept.
    EXPECT_EQ(KLIBCFileLineKeyMatch(line, "key"), 1);
    EXPECT_STREQ(line, "  key ");
    char other[] = "other=value\n";
    // A line with another key is left unchanged.
    EXPECT_EQ(KLIBCFileLineKeyMatch(other, "key"), 0);
    EXPECT_STREQ(other, "other=value\n");
    EXPECT_EQ(KLIBCFileLineKeyMatch(nullptr, "key"), 0);
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BAD_PARAMETER);
}
