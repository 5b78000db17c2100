// File-system helpers: the cache directory from the environment, creating directory paths in a
// scratch folder, and the file-name rules.
#include "fs/fs-helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets the three cache variables for one test and puts the old values back.
class CacheEnv : public testing::Test {
protected:
    static constexpr const char * names[3] = { "LLAMA_CACHE", "XDG_CACHE_HOME", "HOME" };
    // Parallel to names; an empty optional means the variable was unset, which differs from one
    // set to an empty string.
    std::optional<std::string> saved[3];

    void SetUp() override {
        for (int i = 0; i < 3; i++) {
            // The value is copied into a string before unsetenv, as the pointer from getenv need
            // not outlive the change.
            if (const char * v = getenv(names[i])) saved[i] = v;
            unsetenv(names[i]);
        }
    }
    void TearDown() override {
        for (int i = 0; i < 3; i++) {
            if (saved[i]) setenv(names[i], saved[i]->c_str(), 1);
            else unsetenv(names[i]);
        }
    }
};

// Each step sets a stronger variable while the weaker ones stay set, so every new answer proves
// that the later variable wins.
TEST_F(CacheEnv, Precedence) {
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(fs_get_cache_directory(), "/home/u/.cache/Corvane/");
    setenv("XDG_CACHE_HOME", "/xdg", 1);
    EXPECT_EQ(fs_get_cache_directory(), "/xdg/Corvane/");
    // A slash already at the end must not be doubled.
    setenv("XDG_CACHE_HOME", "/xdg/", 1);
    EXPECT_EQ(fs_get_cache_directory(), "/xdg/Corvane/");
    // LLAMA_CACHE names the cache directory itself: no "Corvane" is appended, only the closing
    // slash when it is missing.
    setenv("LLAMA_CACHE", "/models/cache", 1);
    EXPECT_EQ(fs_get_cache_directory(), "/models/cache/");
    // A relative LLAMA_CACHE is accepted, whereas a relative XDG_CACHE_HOME is skipped, as the
    // next test shows.
    setenv("LLAMA_CACHE", "rel/cache/", 1);
    EXPECT_EQ(fs_get_cache_directory(), "rel/cache/");
}

TEST_F(CacheEnv, EmptyOrRelativeValuesAreSkipped) {
    // An empty value would otherwise put the cache at the root of the file system.
    setenv("HOME", "/home/u", 1);
    setenv("LLAMA_CACHE", "", 1);
    setenv("XDG_CACHE_HOME", "", 1);
    EXPECT_EQ(fs_get_cache_directory(), "/home/u/.cache/Corvane/");
    setenv("XDG_CACHE_HOME", "relative/dir", 1);
    EXPECT_EQ(fs_get_cache_directory(), "/home/u/.cache/Corvane/");
}

TEST_F(CacheEnv, WithoutHomeFallsBackOnTheUsersHomeDirectory) {
    // The password database may or may not know this user; either way the answer is the home
    // directory it lists (an unset or empty HOME alike) or a clear error, never the file-system root.
    const struct passwd * pw   = getpwuid(getuid());
    const bool            listed = pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0';
    // SetUp has already unset HOME, so the null round runs first without touching it; the second
    // round sets it to an empty string.
    for (const char * home : { static_cast<const char *>(nullptr), "" }) {
        if (home != nullptr) setenv("HOME", home, 1);
        try {
            const std::string dir = fs_get_cache_directory();
            EXPECT_EQ(dir.back(), '/');
            EXPECT_NE(dir.find("/.cache/Corvane/"), std::string::npos);
            // A match at position 0 would mean an empty home part, as in "/.cache/Corvane/"; with
            // "/home/u" in front the match is at 7.
            EXPECT_NE(dir.rfind("/.cache/Corvane/"), 0u);
            ASSERT_TRUE(listed) << "an answer without a home directory: " << dir;
            EXPECT_EQ(dir, std::string(pw->pw_dir) + "/.cache/Corvane/") << (home ? "empty HOME" : "no HOME");
        } catch (const std::runtime_error & err) {
            // Throwing is right only when the password database gives no home directory, and the
            // message must name the function that failed.
            EXPECT_FALSE(listed) << err.what();
            EXPECT_NE(std::string(err.what()).find("fs_get_cache_directory"), std::string::npos);
        }
    }
}

// Gives each test its own empty directory under /tmp, so paths made by one test cannot satisfy the
// checks of another.
class ScratchDir : public testing::Test {
protected:
    std::string root;
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/qlfn-fs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        // Children come before their parents because remove() deletes only empty directories.
        // Paths a test did not make fail harmlessly, but a test that makes a new path must list it
        // here, or the final rmdir leaves the scratch directory behind.
        const std::string made[] = { "/x/y/z", "/x/y", "/x", "/file", "/a/b", "/a" };
        for (const auto & p : made) {
            remove((root + p).c_str());
        }
        rmdir(root.c_str());
    }
    bool is_dir(const std::string & p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
};

TEST_F(ScratchDir, CreatesEveryPrefixEndingInSlash) {
    EXPECT_TRUE(fs_create_directory_with_parents(root + "/x/y/z/"));
    EXPECT_TRUE(is_dir(root + "/x"));
    EXPECT_TRUE(is_dir(root + "/x/y"));
    EXPECT_TRUE(is_dir(root + "/x/y/z"));
    EXPECT_TRUE(fs_create_directory_with_parents(root + "/x/y/z/")); // already there

    // The component after the last '/' is not made.
    EXPECT_TRUE(fs_create_directory_with_parents(root + "/a/b"));
    EXPECT_TRUE(is_dir(root + "/a"));
    EXPECT_FALSE(is_dir(root + "/a/b"));
}

TEST_F(ScratchDir, RelativePath) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    // This is an EXPECT so that a failure still reaches the chdir below; the working directory
    // belongs to the whole process and would otherwise stay changed for later tests.
    EXPECT_TRUE(fs_create_directory_with_parents("x/y/z/"));
    ASSERT_EQ(chdir(cwd), 0);
    // root is absolute, so this holds whatever the working directory is, and shows that the
    // relative path was resolved inside the scratch directory.
    EXPECT_TRUE(is_dir(root + "/x/y/z"));
}

TEST_F(ScratchDir, RegularFilesAreNoDirectories) {
    FILE * f = fopen((root + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // Without a closing slash the last component is not created, yet it is still looked at: a
    // missing "/a/b" succeeds above, while an existing regular file fails.
    EXPECT_FALSE(fs_create_directory_with_parents(root + "/file"));
    // Here the regular file stands in the middle of the path, where a directory is needed to go
    // further.
    EXPECT_FALSE(fs_create_directory_with_parents(root + "/file/sub/"));
    EXPECT_FALSE(fs_create_directory_with_parents(""));
}

// Names are checked as UTF-8: ordinary non-ASCII text passes, while malformed sequences and
// certain well-formed code points are refused. The length boundary lies between 255 and 256 ASCII
// characters.
TEST(FsValidateFilename, Cases) {
    // Names are std::string so that one can hold a zero byte, given with its length. Literals such
    // as "a\x7F" "b" are split because a hex escape takes in every hex digit that follows, and 'b'
    // is one.
    struct {
        std::string name;
        bool valid;
    } cases[] = {
        { "model.gguf", true },
        { "a", true },
        { "caf\xC3\xA9 \xE2\x82\xAC.txt", true },
        { "\xF0\x9F\x98\x80", true },
        { std::string(255, 'a'), true },
        { std::string(256, 'a'), false },
        { "", false },
        { ".", false },
        { "..", false },
        { "a..b", false },
        { " a", false },
        { "a ", false },
        { "a.", false },
        { "a/b", false },
        { "a:b", false },
        { "a|b", false },
        { "a\\b", false },
        { "a*b", false },
        { "a?b", false },
        { "a<b>", false },
        { "a\"b", false },
        { "a\tb", false },
        { "a\x7F" "b", false },
        { "a\xC2\x85" "b", false },                  // U+0085, a C1 control
        { "a\xEF\xBC\x8E" "b", false },              // U+FF0E
        { "\xEF\xBB\xBF" "a", false },               // byte-order mark
        { "a\xE2\x88\x95" "b", false },              // U+2215
        { "a\xEF\xBF\xBD", false },                  // U+FFFD
        { "\xC0\xAF", false },                       // overlong '/'
        { "\xE0\x80\xAF", false },                   // overlong '/', three bytes
        { "\xED\xA0\x80", false },                   // a surrogate
        { "\xF4\x90\x80\x80", false },               // above U+10FFFF
        { "a\x80", false },                          // stray continuation byte
        { "a\xE2\x82", false },                      // cut short
        { std::string("a\0b", 3), false },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(fs_validate_filename(c.name), c.valid) << c.name;
    }
}

} // namespace
