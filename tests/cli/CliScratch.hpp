#pragma once
// What the tests that run the built kelvora tool share: a scratch folder per test (removed
// afterwards), the tool run to its end with stdout and stderr captured, or started in the
// background, and file helpers. Arguments reach the tool exactly as given (shell-quoted).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelvora::clitest {

namespace fs = std::filesystem;

struct CliRun {
    int exitCode; // -1 if the tool did not exit normally
    std::string out;
    std::string err;
};

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string shellQuote(const std::string& arg)
{
    std::string q = "'";
    for (char c : arg)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class CliScratch : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kelvora-cli-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    CliRun run(const std::vector<std::string>& args) const
    {
        std::string command = shellQuote(KELVORA_CLI_PATH);
        for (const std::string& a : args)
            command += " " + shellQuote(a);
        const fs::path out = dir / ".stdout", err = dir / ".stderr";
        command += " >" + shellQuote(out.string()) + " 2>" + shellQuote(err.string());
        const int status = std::system(command.c_str());
        CliRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    // Starts the tool without waiting; stderr goes to `err`, stdout to `out` (or is dropped).
    pid_t start(const std::vector<std::string>& args, const fs::path& err, const fs::path& out = "/dev/null") const
    {
        std::vector<std::string> argv = {KELVORA_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (std::string& a : argv)
            pointers.push_back(a.data());
        pointers.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        posix_spawn(&pid, KELVORA_CLI_PATH, &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    std::set<std::string> listing(const fs::path& folder) const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    fs::path dir;
};

} // namespace kelvora::clitest
