// SPDX-License-Identifier: Apache-2.0
#include "sim_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Gives the simulator tests a throwaway device root, captured output and child processes. A
// scratch_root puts its folder into KIV_SYSROOT of this process, and run_program passes the same
// environment on, so library calls and started programs meet on one root. Output is collected in
// temporary files rather than pipes, so a writer never blocks waiting for a reader.
extern char **environ;

namespace fs = std::filesystem;

namespace kiv_test {

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

scratch_root::scratch_root() {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be writable and holds the folder's
    // real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "kiv-sim-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    dir_ = pattern;
    ::setenv("KIV_SYSROOT", dir_.c_str(), 1);
}

scratch_root::~scratch_root() {
    ::unsetenv("KIV_SYSROOT");
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void scratch_root::write(const std::string &device_path, const std::string &text) const {
    // A fresh root has no folders, so the parents are made first. The device path is appended to
    // the root as it is and must begin with a slash.
    fs::create_directories(fs::path(path(device_path)).parent_path());
    std::ofstream(path(device_path), std::ios::binary | std::ios::trunc) << text;
}

std::string scratch_root::read(const std::string &device_path) const {
    return file_text(path(device_path));
}

bool scratch_root::exists(const std::string &device_path) const {
    std::error_code ec;
    return fs::exists(path(device_path), ec);
}

namespace {

std::string captured_output(int target, std::FILE *stream, const std::function<void()> &fn) {
    // Text buffered before the call would otherwise be flushed into the capture.
    std::fflush(stream);
    char name[] = "/tmp/kiv-sim-out-XXXXXX";
    int file = ::mkstemp(name);
    ::unlink(name);
    int saved = ::dup(target);
    ::dup2(file, target);
    fn();
    // Flushed while the descriptor still points at the file, or what fn printed would come out on
    // the restored one.
    std::fflush(stream);
    ::dup2(saved, target);
    ::close(saved);
    // The file has no name any more and is read through its descriptor. Writing moved the offset
    // that both descriptors share, hence the seek back to 0.
    std::string text;
    ::lseek(file, 0, SEEK_SET);
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(file, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(file);
    return text;
}

} // namespace

std::string captured_stdout(const std::function<void()> &fn) {
    return captured_output(1, stdout, fn);
}

std::string captured_stderr(const std::function<void()> &fn) {
    return captured_output(2, stderr, fn);
}

std::string tool_path(const std::string &tool) {
    return std::string(KIV_SIM_TOOL_DIR) + "/" + tool;
}

tool_run run_tool(const std::string &tool, const std::vector<std::string> &args) {
    return run_program(tool_path(tool), args);
}

tool_run run_program(const std::string &program, const std::vector<std::string> &args) {
    char out_name[] = "/tmp/kiv-sim-tool-XXXXXX";
    char err_name[] = "/tmp/kiv-sim-tool-XXXXXX";
    int out = ::mkstemp(out_name), err = ::mkstemp(err_name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    // argv borrows the characters of `program` and `args`, which outlive the spawn, and must end
    // in a null pointer.
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    tool_run run;
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A program killed by signal 9 gives 128 + 9 = 137; one that could not be started keeps
        // the initial -1.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    ::close(err);
    run.out = file_text(out_name);
    run.err = file_text(err_name);
    ::unlink(out_name);
    ::unlink(err_name);
    return run;
}

bool in_processes(int count, const std::function<int(int)> &fn) {
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        // The child leaves through _exit, so it runs no destructors of the test, such as the one
        // that deletes the scratch root.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::_exit(fn(i));
        }
        children.push_back(pid);
    }
    bool all_ok = true;
    for (pid_t pid : children) {
        int status = 0;
        // waitpid stands first in the condition and `all_ok` last, so the remaining children are
        // still reaped after one has failed.
        all_ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                 WEXITSTATUS(status) == 0 && all_ok;
    }
    return all_ok;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    // A final newline adds no empty line: "a\nb\n" gives two lines and an empty text gives none.
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace kiv_test
