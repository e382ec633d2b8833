// How outputs move into place, seen from the system calls: this binary is linked with the
// linker's --wrap for rename, fsync and unlink, so every such call of the writers and of the
// staged set is logged in order (and a rename can be slowed down). What must hold:
// - each file's data reaches the disk before the rename that makes it a destination, and the
//   folder after the renames, before any replaced file is removed (a power cut then leaves
//   the old files or the new ones, never a name pointing at nothing);
// - two runs moving the same outputs into one folder at once leave one complete set.
#include "FileSync.hpp"
#include "StagedOutputs.hpp"
#include "WavWriter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Call {
    std::string what; // "rename", "fsync" or "unlink"
    std::string path; // renames: the source
    std::string to;   // renames: the destination
};

std::mutex logMutex;
std::vector<Call> calls;
std::atomic<bool> logging{false};
// Renames whose source contains this text sleep afterwards, to stretch one run's move.
std::string slowRenames;
std::atomic<int> slowRenamesDone{0};

std::string pathOfDescriptor(int fd)
{
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void record(Call call)
{
    if (!logging.load())
        return;
    std::lock_guard<std::mutex> lock(logMutex);
    calls.push_back(std::move(call));
}

} // namespace

extern "C" {
int __real_rename(const char* from, const char* to);
int __real_fsync(int fd);
int __real_unlink(const char* path);

int __wrap_rename(const char* from, const char* to)
{
    const int rc = __real_rename(from, to);
    record({"rename", from, to});
    if (!slowRenames.empty() && std::string(from).find(slowRenames) != std::string::npos) {
        ++slowRenamesDone;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return rc;
}

int __wrap_fsync(int fd)
{
    record({"fsync", pathOfDescriptor(fd), ""});
    return __real_fsync(fd);
}

int __wrap_unlink(const char* path)
{
    record({"unlink", path, ""});
    return __real_unlink(path);
}
}

namespace kelvora {
namespace {

class StagedMoves : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kelvora-moves-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = fs::canonical(pattern);
        calls.clear();
        slowRenames.clear();
        slowRenamesDone = 0;
    }
    void TearDown() override
    {
        logging = false;
        fs::remove_all(dir);
    }

    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const fs::path& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }

    // Position in the log of the first call matching, or -1.
    static long find(const std::function<bool(const Call&)>& match, long from = 0)
    {
        for (long i = from; i < static_cast<long>(calls.size()); ++i)
            if (match(calls[static_cast<std::size_t>(i)]))
                return i;
        return -1;
    }
    static long last(const std::function<bool(const Call&)>& match)
    {
        for (long i = static_cast<long>(calls.size()) - 1; i >= 0; --i)
            if (match(calls[static_cast<std::size_t>(i)]))
                return i;
        return -1;
    }
    static std::string describe()
    {
        std::string text;
        for (const Call& c : calls)
            text += c.what + " " + c.path + (c.to.empty() ? "" : " -> " + c.to) + "\n";
        return text;
    }

    fs::path dir;
};

ensemble::Audio shortAudio()
{
    ensemble::Audio a;
    a.sampleRate = 44100;
    a.samples.assign(2 * 4410, 0.25f);
    return a;
}

TEST_F(StagedMoves, EveryFileReachesTheDiskBeforeItsRenameAndTheFolderBeforeOldFilesGo)
{
    const std::string folder = dir.string();
    const std::vector<std::string> destinations = {(dir / "song-conservar.wav").string(),
                                                   (dir / "song-informe.txt").string()};
    write(destinations[0], "old master");
    write(destinations[1], "old report");

    StagedOutputs set(destinations);
    logging = true;
    writeWavFile(set.stagedPath(0), shortAudio(), 1.0f);
    saveReport(set.stagedPath(1), "new report");
    set.commit();
    logging = false;
    ASSERT_EQ(read(destinations[1]), "new report");
    const std::string log = describe();

    for (std::size_t n = 0; n < destinations.size(); ++n) {
        // The writer: its temporary file is flushed before the rename to the staged name.
        const long written = find([&](const Call& c) { return c.what == "rename" && c.to == set.stagedPath(n); });
        ASSERT_GE(written, 0) << log;
        const std::string temporary = calls[static_cast<std::size_t>(written)].path;
        const long tempSynced = find([&](const Call& c) { return c.what == "fsync" && c.path == temporary; });
        EXPECT_TRUE(tempSynced >= 0 && tempSynced < written) << "output " << n << "\n" << log;
        // The set: the staged file is flushed (again) before it moves into place.
        const long moved = find([&](const Call& c) {
            return c.what == "rename" && c.path == set.stagedPath(n) && c.to == destinations[n];
        });
        ASSERT_GE(moved, 0) << log;
        const long stagedSynced = find([&](const Call& c) { return c.what == "fsync" && c.path == set.stagedPath(n); });
        EXPECT_TRUE(stagedSynced >= 0 && stagedSynced < moved) << "output " << n << "\n" << log;
        // Its marker is on the disk before the file it replaces is set aside.
        const long setAside = find([&](const Call& c) { return c.what == "rename" && c.path == destinations[n]; });
        const long markerSynced = find([&](const Call& c) {
            return c.what == "fsync" && c.path.rfind(destinations[n] + ".kelvora-", 0) == 0
                   && c.path.size() > 4 && c.path.compare(c.path.size() - 4, 4, ".new") == 0;
        });
        EXPECT_TRUE(markerSynced >= 0 && setAside > markerSynced) << "output " << n << "\n" << log;
    }
    // The folder is flushed after the last move into place and before the first old file goes.
    const long lastMove = last([&](const Call& c) {
        return c.what == "rename" && (c.to == destinations[0] || c.to == destinations[1]);
    });
    const long firstOldRemoved = find([&](const Call& c) {
        return c.what == "unlink" && c.path.size() > 4 && c.path.compare(c.path.size() - 4, 4, ".old") == 0;
    });
    ASSERT_GE(firstOldRemoved, 0) << log;
    const long folderSynced = find([&](const Call& c) { return c.what == "fsync" && c.path == folder; }, lastMove);
    EXPECT_TRUE(lastMove >= 0 && folderSynced > lastMove && folderSynced < firstOldRemoved) << log;
}

TEST_F(StagedMoves, ThePlugInsExportReachesTheDiskBeforeAndAfterItsRename)
{
    // The plug-in writes its export and report straight over the chosen names.
    const std::string master = (dir / "master.wav").string(), report = (dir / "informe.txt").string();
    write(master, "old master");
    logging = true;
    writeWavFile(master, shortAudio(), 1.0f);
    saveReport(report, "report");
    logging = false;
    const std::string log = describe();
    for (const std::string& path : {master, report}) {
        const long renamed = find([&](const Call& c) { return c.what == "rename" && c.to == path; });
        ASSERT_GE(renamed, 0) << log;
        const std::string temporary = calls[static_cast<std::size_t>(renamed)].path;
        const long dataSynced = find([&](const Call& c) { return c.what == "fsync" && c.path == temporary; });
        const long folderSynced = find([&](const Call& c) { return c.what == "fsync" && c.path == dir.string(); }, renamed);
        EXPECT_TRUE(dataSynced >= 0 && dataSynced < renamed) << path << "\n" << log;
        EXPECT_GT(folderSynced, renamed) << path << "\n" << log;
    }
}

TEST_F(StagedMoves, TwoRunsMovingIntoOneFolderLeaveOneCompleteSet)
{
    std::vector<std::string> destinations;
    for (const char* name : {"song-conservar.wav", "song-equilibrar.wav", "song-impactar.wav", "song-informe.txt"}) {
        destinations.push_back((dir / name).string());
        write(destinations.back(), "old");
    }
    std::string said;
    {
        StagedOutputs first(destinations), second(destinations);
        for (std::size_t n = 0; n < destinations.size(); ++n) {
            saveReport(first.stagedPath(n), "first " + std::to_string(n));
            saveReport(second.stagedPath(n), "second " + std::to_string(n));
        }
        // The second run is another process (forked while this one has a single thread). It
        // moves its set in once told to, with its messages going back through a pipe.
        int go[2], messages[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(messages), 0);
        const pid_t other = ::fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            ::dup2(messages[1], STDERR_FILENO);
            char c = 0;
            if (::read(go[0], &c, 1) != 1)
                ::_exit(2);
            try {
                second.commit();
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(messages[1]);
        // This run's move is slow (a busy disk); the other starts once this one has moved a
        // file in.
        slowRenames = ".kelvora-" + first.runId() + "-";
        std::thread slow([&] { first.commit(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (slowRenamesDone.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        int status = 0;
        ASSERT_EQ(::waitpid(other, &status, 0), other);
        slow.join();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other run's move failed";
        char buffer[512];
        for (ssize_t n; (n = ::read(messages[0], buffer, sizeof buffer)) > 0;)
            said.append(buffer, static_cast<std::size_t>(n));
        for (int fd : {go[0], go[1], messages[0]})
            ::close(fd);
    }

    // Both moves succeeded; the set is the one moved last, whole.
    std::string contents;
    for (const std::string& d : destinations)
        contents += read(d) + " | ";
    EXPECT_EQ(contents, "second 0 | second 1 | second 2 | second 3 | ") << "a mixed set";
    EXPECT_NE(said.find("Otra ejecucion de kelvora esta escribiendo en esa carpeta; se espera a que termine."),
              std::string::npos)
        << said;
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".kelvora-"), std::string::npos) << entry.path();
}

} // namespace
} // namespace kelvora
