// The one-step file replacement: a reader sees the old file or the new one,
// a crash before the rename leaves the old file whole, and no name that is
// not a regular file is replaced.
#include "atomic_file.h"

#include "scratch.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ds3231ctl::FileReplacement;
using ds3231ctl::replace_file;

// Runs replace_file and FileReplacement on real files in a scratch folder and checks contents,
// mode bits and the names left behind. The helpers read, write and list files without the code
// under test, so a leftover temporary shows as an extra name. The tests go from a finished
// replacement, through one dropped before its commit and one cut short by the end of its process,
// to targets that must be refused.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary object, so the data is flushed and the file closed before the function
// returns.
void write_plain(const std::string &path, const std::string &data) { std::ofstream(path) << data; }

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // A directory iterator promises no order, so the names are sorted to compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicFile, ReplacesTheContentsAndLeavesNothingBeside) {
    testsupport::TempDir dir("atomic-file");
    const std::string path = dir.file("ds3231.prom");
    // Longer than "new\n", so writing over the old file without cutting it would leave a tail that
    // the comparison catches.
    write_plain(path, "old contents, longer than the new ones\n");
    // The mask is fixed so that the mode check does not depend on who runs the test: 022 takes
    // nothing away from 0644.
    const mode_t old_mask = ::umask(022);
    ASSERT_EQ(replace_file(path.c_str(), "new\n", 0644), 0);
    ::umask(old_mask);
    EXPECT_EQ(read_file(path), "new\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ds3231.prom"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);

    // A new name in the folder, and a relative path.
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // The result is kept and asserted only after the old directory is restored, because a failed
    // ASSERT leaves the test at once and the working directory belongs to the whole process.
    const int relative = replace_file("calibration.json", "{}\n", 0600);
    std::filesystem::current_path(here);
    ASSERT_EQ(relative, 0);
    EXPECT_EQ(read_file(dir.file("calibration.json")), "{}\n");
}

TEST(AtomicFile, AReplacementNotCommittedLeavesTheOldFile) {
    testsupport::TempDir dir("atomic-file");
    const std::string path = dir.file("ds3231.prom");
    write_plain(path, "old\n");
    {
        // The inner block ends this object's life without a commit, and its destructor has to
        // remove the temporary before the folder is listed below.
        FileReplacement file;
        ASSERT_EQ(file.open(path.c_str(), 0644), 0);
        const std::string temporary = file.temporary();
        // Hidden, beside the file, and without the suffix a reader picks.
        const std::string name = std::filesystem::path(temporary).filename().string();
        // rfind with position 0 matches only at the start, so this is a prefix test.
        EXPECT_EQ(name.rfind(".ds3231.prom.", 0), 0U) << name;
        EXPECT_NE(name.substr(name.size() - 5), ".prom") << name;
        EXPECT_EQ(std::filesystem::path(temporary).parent_path(), dir.path());
        ASSERT_EQ(file.write("new, never committed\n"), 0);
        EXPECT_EQ(read_file(path), "old\n");
    }
    EXPECT_EQ(read_file(path), "old\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ds3231.prom"});
}

TEST(AtomicFile, AProcessKilledBetweenWriteAndRenameLeavesTheOldFileWhole) {
    testsupport::TempDir dir("atomic-file");
    const std::string path = dir.file("calibration.json");
    write_plain(path, "{\"version\": 1}\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports through its exit status alone, since a gtest failure recorded in it
        // would not reach the parent.
        FileReplacement file;
        if (file.open(path.c_str(), 0644) != 0 || file.write("{\"version\": 1, \"half") != 0)
            ::_exit(1);
        ::_exit(0); // no destructor, no commit: as a crash leaves it
    }
    int status = 0;
    // Waiting first makes sure the child has finished its write before the old file is read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(path), "{\"version\": 1}\n");
    // The next replacement works beside the temporary the crash left.
    ASSERT_EQ(replace_file(path.c_str(), "{\"version\": 1, \"whole\": true}\n", 0644), 0);
    EXPECT_EQ(read_file(path), "{\"version\": 1, \"whole\": true}\n");
}

TEST(AtomicFile, RefusesNamesThatAreNoRegularFileAndChangesNothing) {
    testsupport::TempDir dir("atomic-file");
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    struct Case {
        std::string path;
        int err;
    };
    // An existing folder gives -EISDIR with or without the trailing slash, while a fifo and an
    // empty name give -EINVAL. A missing parent gives -ENOENT and must not be created, which the
    // listing after each case confirms.
    const std::vector<Case> cases = {
        {dir.file("folder"), -EISDIR},
        {dir.file("folder") + "/", -EISDIR},
        {dir.file("fifo"), -EINVAL},
        {"", -EINVAL},
        {dir.file("missing/file.json"), -ENOENT},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(replace_file(c.path.c_str(), "data\n", 0644), c.err) << c.path;
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fifo", "folder"})) << c.path;
        // A temporary made inside the folder would not show in the listing of its parent, so the
        // folder is checked by itself.
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("folder"))) << c.path;
    }
}

} // namespace
