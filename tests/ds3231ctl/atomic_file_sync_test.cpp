// What makes a replacement survive a crash: the temporary created anew
// (O_EXCL: never a file that was there), its data synced before the
// rename, and the folder synced after it, so that the new name is on disk.
#include "atomic_file.h"
#include "scratch.h"
#include "sync_shim.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace {

TEST(AtomicFileSync, TheTemporaryIsNewItsDataSyncedBeforeTheRenameAndTheFolderAfter) {
    testsupport::TempDir dir("atomic-sync");
    const std::string path = dir.file("calibration.json");
    std::ofstream(path) << "old\n";
    const std::string temporary = dir.path() + "/.calibration.json.";

    sync_shim::record(dir.path());
    const int err = ds3231ctl::replace_file(path.c_str(), "{}\n", 0600);
    sync_shim::stop();
    ASSERT_EQ(err, 0);

    const auto opened = sync_shim::opened();
    const auto made = std::find_if(opened.begin(), opened.end(),
                                   [&](const auto &o) { return o.path.rfind(temporary, 0) == 0; });
    ASSERT_NE(made, opened.end()) << "no temporary beside " << path;
    EXPECT_EQ(made->flags & (O_CREAT | O_EXCL), O_CREAT | O_EXCL) << made->path;

    const auto synced = sync_shim::synced();
    std::string seen;
    for (const std::string &s : synced)
        seen += s + "\n";
    // The data, while the file still had the temporary's name.
    const auto data = std::find(synced.begin(), synced.end(), made->path);
    const auto folder = std::find(synced.begin(), synced.end(), dir.path());
    EXPECT_NE(data, synced.end()) << seen;
    EXPECT_NE(folder, synced.end()) << seen;
    EXPECT_LT(data - synced.begin(), folder - synced.begin()) << seen;
}

} // namespace
