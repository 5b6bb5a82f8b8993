#include "model/store.h"

#include "model/device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace kiv_sim {
namespace {

// Owns a descriptor.
class fd_holder {
  public:
    explicit fd_holder(int fd) : fd_(fd) {}
    ~fd_holder() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

std::string document_path(const std::string &root, const std::string &name) {
    return state_dir(root) + "/" + name + ".json";
}

// Reads a whole file; false with errno set when it cannot be opened or read.
bool read_file(const std::string &path, std::string &text) {
    fd_holder fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return false;
    }
    text.clear();
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Loads the document, or its default when it does not exist yet.
bool load_document(const std::string &root, const std::string &name, json &doc, bool &fresh) {
    std::string text;
    fresh = false;
    if (!read_file(document_path(root, name), text)) {
        if (errno != ENOENT) {
            return false;
        }
        doc = default_document(name);
        if (doc.is_null()) {
            errno = ENOENT;
            return false;
        }
        fresh = true;
        return true;
    }
    doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        errno = EIO;
        return false;
    }
    return true;
}

} // namespace

std::string device_root() {
    const char *env = std::getenv("KIV_SYSROOT");
    if (env == nullptr || *env == '\0') {
        return "/";
    }
    return env;
}

std::string host_path(const std::string &root, const std::string &device_path) {
    std::vector<std::string_view> parts;
    std::string_view rest = device_path;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string path = root;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    if (path == "/") {
        path.clear();
    }
    for (std::string_view part : parts) {
        path += '/';
        path += part;
    }
    return path.empty() ? "/" : path;
}

std::string state_dir(const std::string &root) {
    return host_path(root, "/var/kiv-sim");
}

state_lock::state_lock(const std::string &root) {
    std::error_code ec;
    fs::create_directories(state_dir(root), ec);
    fd_holder fd(::open((state_dir(root) + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        error_ = errno;
        return;
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            error_ = errno;
            return;
        }
    }
    fd_ = fd.release();
}

state_lock::~state_lock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

bool load_document_locked(const std::string &root, const std::string &name, json &doc) {
    bool fresh = false;
    if (!load_document(root, name, doc, fresh)) {
        return false;
    }
    return !fresh || store_document(root, name, doc);
}

bool store_document(const std::string &root, const std::string &name, const json &doc) {
    const std::string path = document_path(root, name);
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    std::string text = doc.dump();
    text += '\n';
    {
        fd_holder fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.get() < 0) {
            return false;
        }
        if (!write_all(fd.get(), text)) {
            int saved = errno;
            ::unlink(temp.c_str());
            errno = saved;
            return false;
        }
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return false;
    }
    return true;
}

state_result with_document(const std::string &root, const std::string &name,
                           const std::function<change(json &)> &fn) {
    state_lock lock(root);
    if (!lock.held()) {
        return {false, lock.error()};
    }
    try {
        json doc;
        bool fresh = false;
        if (!load_document(root, name, doc, fresh)) {
            return {false, errno};
        }
        change wanted = fn(doc);
        if ((wanted == change::write || fresh) && !store_document(root, name, doc)) {
            return {false, errno};
        }
        return {true, 0};
    } catch (const std::exception &) {
        return {false, EIO};
    }
}

} // namespace kiv_sim
