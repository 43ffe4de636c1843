#include "toolkit/config_reader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class ConfigReader : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velanto-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const char* old = std::getenv("BN_PATH");
        hadBnPath_ = old != nullptr;
        if (hadBnPath_) oldBnPath_ = old;
    }
    void TearDown() override {
        if (hadBnPath_) {
            setenv("BN_PATH", oldBnPath_.c_str(), 1);
        } else {
            unsetenv("BN_PATH");
        }
        fs::remove_all(dir_);
    }

    std::string Write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Value of key in a file holding text, or "<none>".
    std::string Lookup(const std::string& text, const char* key) {
        SYS_ConfigHandle* handle = SYS_ConfigOpen(Write("lookup", text).c_str());
        EXPECT_NE(handle, nullptr);
        char value[128];
        int32_t length = sizeof(value);
        std::string result = SYS_ConfigSearchString(handle, key, value, &length) == 0
                                 ? std::string(value)
                                 : "<none>";
        if (result != "<none>") {
            EXPECT_EQ(static_cast<size_t>(length), result.size());
        }
        SYS_ConfigClose(handle);
        return result;
    }

    std::string dir_;
    bool hadBnPath_ = false;
    std::string oldBnPath_;
};

TEST_F(ConfigReader, RelativeNamesResolveAgainstBnPath) {
    Write("libconf", "lib: /from/bn_path\n");

    setenv("BN_PATH", dir_.c_str(), 1);
    SYS_ConfigHandle* handle = SYS_ConfigOpen("libconf");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(std::string(handle->path), dir_ + "/libconf");
    SYS_ConfigClose(handle);

    // An empty BN_PATH counts as set: the base is "" and the path "/" + name.
    setenv("BN_PATH", "", 1);
    std::string fromRoot = dir_.substr(1) + "/libconf";
    handle = SYS_ConfigOpen(fromRoot.c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(std::string(handle->path), "/" + fromRoot);
    SYS_ConfigClose(handle);
    EXPECT_EQ(SYS_ConfigOpen("libconf"), nullptr);

    // Unset: the default base, never the working directory.
    unsetenv("BN_PATH");
    std::string cwd = fs::current_path();
    fs::current_path(dir_);
    handle = SYS_ConfigOpen("libconf");
    fs::current_path(cwd);
    if (fs::exists("/etc/Brennet/libconf")) {
        ASSERT_NE(handle, nullptr);
        EXPECT_STREQ(handle->path, "/etc/Brennet/libconf");
        SYS_ConfigClose(handle);
    } else {
        EXPECT_EQ(handle, nullptr);
    }

    // An absolute name ignores BN_PATH.
    setenv("BN_PATH", "/nonexistent", 1);
    handle = SYS_ConfigOpen((dir_ + "/libconf").c_str());
    ASSERT_NE(handle, nullptr);
    SYS_ConfigClose(handle);
}

TEST_F(ConfigReader, DirectoryConfigurationReadsItsConfFile) {
    Write("settings/conf", "lib: /in/dir\n");
    SYS_ConfigHandle* handle = SYS_ConfigOpen((dir_ + "/settings").c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(std::string(handle->path), dir_ + "/settings/conf");
    char value[64];
    int32_t length = sizeof(value);
    ASSERT_EQ(SYS_ConfigSearchString(handle, "lib", value, &length), 0);
    EXPECT_STREQ(value, "/in/dir");
    SYS_ConfigClose(handle);

    fs::create_directories(dir_ + "/noconf");
    EXPECT_EQ(SYS_ConfigOpen((dir_ + "/noconf").c_str()), nullptr);
    EXPECT_EQ(SYS_ConfigOpen((dir_ + "/missing").c_str()), nullptr);
}

TEST_F(ConfigReader, OverlongPathsAreRefused) {
    std::string name = "/" + std::string(1100, 'a');
    EXPECT_EQ(SYS_ConfigOpen(name.c_str()), nullptr);
    setenv("BN_PATH", std::string(1020, 'b').c_str(), 1);
    EXPECT_EQ(SYS_ConfigOpen("libconf"), nullptr);
}

TEST_F(ConfigReader, KeyMatchingRules) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"lib: /usr/lib\n", "/usr/lib"},
        {"lib:/usr/lib\n", "<none>"},
        {"  lib: /usr/lib\n", "<none>"},
        {"library: /usr/lib\n", "<none>"},
        {"libs: /usr/lib\n", "<none>"},
        {"#lib: /usr/lib\n", "<none>"},
        {"Lib: /usr/lib\n", "<none>"},
        {"lib:  two blanks\n", " two blanks"},
        {"lib: trailing  \n", "trailing  "},
        {"lib: crlf\r\n", "crlf"},
        {"lib: a: b # c\n", "a: b # c"},
        {"lib: no line feed", "no line feed"},
        {"\n\nother: x\nlib: second line\n", "second line"},
        {"lib: \n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Lookup(c.text, "lib"), c.expected) << c.text;
}

TEST_F(ConfigReader, LongValueIsCutAndLengthReportsItsFullSize) {
    std::string fits(127, 'x'), cut(128, 'y');
    SYS_ConfigHandle* handle =
        SYS_ConfigOpen(Write("c", "a: " + fits + "\nb: " + cut + "\n").c_str());
    ASSERT_NE(handle, nullptr);
    char value[129];
    std::memset(value, '#', sizeof(value));
    int32_t length = 128;
    ASSERT_EQ(SYS_ConfigSearchString(handle, "a", value, &length), 0);
    EXPECT_EQ(length, 127);
    EXPECT_EQ(std::string(value), fits);

    std::memset(value, '#', sizeof(value));
    length = 128;
    ASSERT_EQ(SYS_ConfigSearchString(handle, "b", value, &length), 0);
    EXPECT_EQ(length, 128);
    EXPECT_EQ(std::string(value), std::string(127, 'y'));
    EXPECT_EQ(value[128], '#');  // never beyond the capacity

    // Not found: buffer and length untouched.
    std::memcpy(value, "keep", 5);
    length = 77;
    EXPECT_EQ(SYS_ConfigSearchString(handle, "absent", value, &length), -1);
    EXPECT_STREQ(value, "keep");
    EXPECT_EQ(length, 77);
    SYS_ConfigClose(handle);
}

TEST_F(ConfigReader, LinesLongerThanAPieceAreReadInPieces) {
    // The second piece of a long line starts with "k: " and is then a line of its own.
    std::string text = std::string(1023, 'z') + "k: piece\n";
    EXPECT_EQ(Lookup(text, "k"), "piece");
}

TEST_F(ConfigReader, SearchStringWrapsAroundAndFirstNextDoesNot) {
    SYS_ConfigHandle* handle =
        SYS_ConfigOpen(Write("c", "k: one\n# k: comment\nother: x\nk: two\n").c_str());
    ASSERT_NE(handle, nullptr);
    char value[32];
    int32_t length;
    std::string seen;
    for (int i = 0; i < 3; ++i) {
        length = sizeof(value);
        ASSERT_EQ(SYS_ConfigSearchString(handle, "k", value, &length), 0);
        seen += std::string(value) + ",";
    }
    EXPECT_EQ(seen, "one,two,one,");

    length = sizeof(value);
    ASSERT_EQ(SYS_ConfigSearchFirstString(handle, "k", value, &length), 0);
    EXPECT_STREQ(value, "one");
    length = sizeof(value);
    ASSERT_EQ(SYS_ConfigSearchNextString(handle, "k", value, &length), 0);
    EXPECT_STREQ(value, "two");
    length = sizeof(value);
    EXPECT_EQ(SYS_ConfigSearchNextString(handle, "k", value, &length), -1);
    // First rewinds again.
    ASSERT_EQ(SYS_ConfigSearchFirstString(handle, "k", value, &length), 0);
    EXPECT_STREQ(value, "one");
    SYS_ConfigClose(handle);
}

TEST_F(ConfigReader, SearchIntFollowsAtoi) {
    SYS_ConfigHandle* handle =
        SYS_ConfigOpen(Write("c", "n:  42a\nletters: abc\nneg: -7\n").c_str());
    ASSERT_NE(handle, nullptr);
    int32_t value = 5;
    EXPECT_EQ(SYS_ConfigSearchInt(handle, "n", &value), 0);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(SYS_ConfigSearchInt(handle, "letters", &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(SYS_ConfigSearchInt(handle, "neg", &value), 0);
    EXPECT_EQ(value, -7);
    value = 99;
    EXPECT_EQ(SYS_ConfigSearchInt(handle, "missing", &value), -1);
    EXPECT_EQ(value, 99);
    SYS_ConfigClose(handle);
}

TEST_F(ConfigReader, NullHandlesAreRefused) {
    char value[8];
    int32_t length = sizeof(value), number = 0;
    SYS_ConfigEntry entry;
    EXPECT_EQ(SYS_ConfigClose(nullptr), -1);
    EXPECT_EQ(SYS_ConfigSearchString(nullptr, "k", value, &length), -1);
    EXPECT_EQ(SYS_ConfigSearchFirstString(nullptr, "k", value, &length), -1);
    EXPECT_EQ(SYS_ConfigSearchInt(nullptr, "k", &number), -1);
    EXPECT_EQ(SYS_ConfigSearchFirstValue(nullptr, &entry), -1);
    EXPECT_EQ(SYS_ConfigSearchFirstChild(nullptr, value, &length), -1);
    EXPECT_EQ(SYS_ConfigUpdateString(nullptr, "k", "v"), -1);
}

TEST_F(ConfigReader, KeyEnumerationListsKeysInOrder) {
    std::string longKey(300, 'K');
    SYS_ConfigHandle* handle = SYS_ConfigOpen(
        Write("c", "# c: x\nfirst: 1\nno colon here\nsecond:2\n" + longKey + ": v\n").c_str());
    ASSERT_NE(handle, nullptr);
    SYS_ConfigEntry entry;
    std::memset(&entry, 0, sizeof(entry));
    ASSERT_EQ(SYS_ConfigSearchFirstValue(handle, &entry), 0);
    EXPECT_STREQ(entry.key, "first");
    EXPECT_EQ(entry.kind, 2);
    ASSERT_EQ(SYS_ConfigSearchNextValue(handle, &entry), 0);
    EXPECT_STREQ(entry.key, "second");
    ASSERT_EQ(SYS_ConfigSearchNextValue(handle, &entry), 0);
    EXPECT_EQ(std::string(entry.key), std::string(255, 'K'));
    entry.kind = 0;
    EXPECT_EQ(SYS_ConfigSearchNextValue(handle, &entry), -1);
    EXPECT_EQ(entry.kind, 2);
    ASSERT_EQ(SYS_ConfigSearchFirstValue(handle, &entry), 0);
    EXPECT_STREQ(entry.key, "first");
    SYS_ConfigClose(handle);
}

TEST_F(ConfigReader, ChildEnumerationSkipsConfAndDots) {
    Write("d/conf", "a: b\n");
    Write("d/alpha", "");
    fs::create_directories(dir_ + "/d/a-much-longer-child");
    SYS_ConfigHandle* handle = SYS_ConfigOpen((dir_ + "/d").c_str());
    ASSERT_NE(handle, nullptr);

    std::set<std::string> children;
    char name[64];
    int32_t length = sizeof(name);
    for (int32_t result = SYS_ConfigSearchFirstChild(handle, name, &length); result == 0;
         result = SYS_ConfigSearchNextChild(handle, name, &length)) {
        EXPECT_EQ(static_cast<size_t>(length), std::strlen(name) + 1);
        children.insert(name);
        length = sizeof(name);
    }
    EXPECT_EQ(children, (std::set<std::string>{"alpha", "a-much-longer-child"}));

    // A name that does not fit is copied to exactly the capacity, unterminated.
    char small[6];
    std::memset(small, '#', sizeof(small));
    int32_t capacity = 5;
    bool sawCut = false;
    for (int32_t result = SYS_ConfigSearchFirstChild(handle, small, &capacity); result == 0;
         result = SYS_ConfigSearchNextChild(handle, small, &capacity)) {
        if (std::string(small, 5) == "a-muc") {
            sawCut = true;
            EXPECT_EQ(capacity, 5);
            EXPECT_EQ(small[5], '#');
        }
        capacity = 5;
    }
    EXPECT_TRUE(sawCut);
    SYS_ConfigClose(handle);

    SYS_ConfigHandle* file = SYS_ConfigOpen(Write("plain", "a: b\n").c_str());
    ASSERT_NE(file, nullptr);
    length = sizeof(name);
    EXPECT_EQ(SYS_ConfigSearchFirstChild(file, name, &length), -1);
    EXPECT_EQ(SYS_ConfigSearchNextChild(file, name, &length), -1);
    SYS_ConfigClose(file);
}

TEST_F(ConfigReader, OpenForWriteNeedsTheOwnerWriteBit) {
    std::string path = Write("w", "a: b\n");
    ASSERT_EQ(chmod(path.c_str(), 0466), 0);  // group and others may write, the owner not
    EXPECT_EQ(SYS_ConfigOpenForWrite(path.c_str()), nullptr);
    EXPECT_EQ(SYS_ConfigOpenCreateUserSettings(path.c_str()), nullptr);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    SYS_ConfigHandle* handle = SYS_ConfigOpenForWrite(path.c_str());
    ASSERT_NE(handle, nullptr);
    SYS_ConfigClose(handle);
    EXPECT_EQ(SYS_ConfigOpenForWrite((dir_ + "/missing").c_str()), nullptr);
}

TEST_F(ConfigReader, UpdateRewritesEveryMatchingLine) {
    std::string path =
        Write("u", "# lib: comment\nlib: old\nother: x\nno colon\nlib:old2\r\nlast: y");
    SYS_ConfigHandle* handle = SYS_ConfigOpenForWrite(path.c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(SYS_ConfigUpdateString(handle, "lib", "/new"), 0);
    SYS_ConfigClose(handle);
    EXPECT_EQ(Read(path), "# lib: comment\nlib: /new\nother: x\nno colon\nlib: /new\nlast: y\n");

    handle = SYS_ConfigOpenForWrite(path.c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(SYS_ConfigUpdateString(handle, "absent", "v"), -1);
    EXPECT_EQ(SYS_ConfigUpdateInt(handle, "other", -12), 0);
    // The handle reads on from the rewritten file.
    char value[16];
    int32_t length = sizeof(value);
    EXPECT_EQ(SYS_ConfigSearchString(handle, "other", value, &length), 0);
    EXPECT_STREQ(value, "-12");
    SYS_ConfigClose(handle);
    EXPECT_EQ(Read(path), "# lib: comment\nlib: /new\nother: -12\nno colon\nlib: /new\nlast: y\n");

    std::string empty = Write("empty", "");
    handle = SYS_ConfigOpenForWrite(empty.c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(SYS_ConfigUpdateString(handle, "lib", "x"), -1);
    SYS_ConfigClose(handle);
    EXPECT_EQ(Read(empty), "");
}

TEST_F(ConfigReader, FailedRewriteLeavesTheFileAsItWas) {
    const std::string original = "# settings\nlib: /usr/local/lib\nother: x\n";
    std::string path = Write("u", original);
    SYS_ConfigHandle* handle = SYS_ConfigOpenForWrite(path.c_str());
    ASSERT_NE(handle, nullptr);

    // A write that stops short (here the file size limit, as a full disk or a crash would)
    // must not leave a cut file behind, nor report success.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 16;
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int32_t result = SYS_ConfigUpdateString(handle, "lib", "/opt/a/much/longer/directory");
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(Read(path), original);
    char value[64];
    int32_t length = sizeof(value);
    EXPECT_EQ(SYS_ConfigSearchString(handle, "lib", value, &length), 0);
    EXPECT_STREQ(value, "/usr/local/lib");
    SYS_ConfigClose(handle);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ConfigReader, RewriteKeepsModeOwnerAndSymbolicLink) {
    std::string target = Write("real/libconf", "lib: old\n");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(target.c_str(), 1234, 4321), 0);
    }
    struct stat before;
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    SYS_ConfigHandle* handle = SYS_ConfigOpenForWrite(link.c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(SYS_ConfigUpdateString(handle, "lib", "/new"), 0);
    SYS_ConfigClose(handle);

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Read(target), "lib: /new\n");
    struct stat after;
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/real"), fs::directory_iterator()), 1);
}

}  // namespace
