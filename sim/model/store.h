// The device state of a simulated root: small JSON documents under <root>/var/kiv-sim,
// each read and changed under one lock file and replaced whole by a rename, so that
// several processes can share a root without losing a change.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace kiv_sim {

using json = nlohmann::json;

// The root that KIV_SYSROOT names, or "/" when it is unset or empty.
std::string device_root();

// `device_path` ("/tmp/x") under `root`, with "." and ".." resolved inside the device so
// that the result never leaves the root.
std::string host_path(const std::string &root, const std::string &device_path);

// "<root>/var/kiv-sim".
std::string state_dir(const std::string &root);

// Holds the state lock of a root for its lifetime (flock on <state_dir>/lock).
class state_lock {
  public:
    explicit state_lock(const std::string &root);
    ~state_lock();
    state_lock(const state_lock &) = delete;
    state_lock &operator=(const state_lock &) = delete;
    bool held() const { return fd_ >= 0; }
    int error() const { return error_; }

  private:
    int fd_ = -1;
    int error_ = 0;
};

// What a change function asks for.
enum class change { keep, write };

struct state_result {
    bool ok = false;
    int error = 0; // errno value when !ok
};

// Runs `fn` on the document `name` of the state of `root` while holding the lock. A
// missing document starts from the device's default (default_document) and is written.
// When fn returns change::write the document replaces the stored one atomically.
// Exceptions of the JSON library (a document of the wrong shape) end as EIO.
state_result with_document(const std::string &root, const std::string &name,
                           const std::function<change(json &)> &fn);

// Loads the document `name`, or makes and stores its default when it does not exist yet;
// the caller holds the lock. False with errno set when it cannot.
bool load_document_locked(const std::string &root, const std::string &name, json &doc);

// Writes `doc` as the document `name` (temporary file and rename); the caller holds the
// lock. False with errno set when it cannot.
bool store_document(const std::string &root, const std::string &name, const json &doc);

} // namespace kiv_sim
