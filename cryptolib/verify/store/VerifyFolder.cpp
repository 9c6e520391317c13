/*
 * Works out one folder path from the environment or the password database and, on request, creates
 * it. The lookup creates nothing and caches nothing, so a variable changed between two calls
 * changes the result. An empty path means that no location was found, and it ends the request
 * before any mkdir.
 */
#include "VerifyFolder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace verify {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string home() {
  std::string h = env("HOME");
  if (!h.empty()) return h;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // pw_dir points into buf, so the return must copy it into a string while buf still exists.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

// mkdir -p with mode 0700 for what is made. A folder that is there
// already is taken as it is (no call to make it or its parents).
bool makeFolders(const std::string& path, std::string* error) {
  struct stat there;
  if (stat(path.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) return true;
  // For "/a/b" the cuts fall at i = 2 and i = 4, making "/a" and then "/a/b"; starting at 1 skips
  // the empty prefix before a leading slash.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = part + ": " + std::strerror(errno);
      return false;
    }
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so only this second stat
  // proves a folder.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = path + ": not a folder";
    return false;
  }
  return true;
}

}  // namespace

std::string verifyFolder() {
  std::string dir = env("ORVO_VERIFY_DIR");
  if (!dir.empty()) return dir;
  const std::string data = env("XDG_DATA_HOME");
  if (!data.empty() && data[0] == '/') return data + "/orvo/verify";
  const std::string h = home();
  if (h.empty()) return {};
  return h + "/.local/share/orvo/verify";
}

bool ensureVerifyFolder(std::string* folder, std::string* error) {
  *folder = verifyFolder();
  if (folder->empty()) {
    *error = "no home folder for the verifier's files";
    return false;
  }
  return makeFolders(*folder, error);
}

}  // namespace verify
