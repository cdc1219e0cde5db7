// System-property stand-in: a process-wide name -> value map.
#include <sys/system_properties.h>
#include <ombrel/properties.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

// Serves property reads and writes from one mutex-guarded map shared by the whole process.
// Whichever get or set comes first also loads the file named by OMBREL_PROPERTIES_FILE, so later
// sets land on top of the file's values. Clearing empties the map and marks the file as loaded, so
// its entries do not come back.
#define OMBREL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct store {
  std::mutex lock;
  std::map<std::string, std::string> values;
  bool loaded = false;
};

store &props() {
  static store s;
  return s;
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool fits(const std::string &name, const std::string &value) {
  // Values stay below PROP_VALUE_MAX bytes, so the copy in __system_property_get, terminator
  // included, fits a caller's buffer of PROP_VALUE_MAX.
  return !name.empty() && name.size() < 256 && value.size() < PROP_VALUE_MAX;
}

// Caller holds the lock.
void load_file(store &s) {
  if (s.loaded) return;
  // Set before the path is even looked up, so an unset variable or unreadable file is not tried
  // again.
  s.loaded = true;
  const char *path = getenv("OMBREL_PROPERTIES_FILE");
  if (!path || !*path) return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    // The first '=' splits the line: "a=b=c" stores "b=c" under "a".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (fits(name, value)) s.values[name] = value;
  }
}

} // namespace

OMBREL_EXPORT int __system_property_get(const char *name, char *value) {
  value[0] = '\0';
  if (!name) return 0;
  store &s = props();
  std::lock_guard<std::mutex> g(s.lock);
  load_file(s);
  auto it = s.values.find(name);
  if (it == s.values.end()) return 0;
  memcpy(value, it->second.c_str(), it->second.size() + 1);
  return (int)it->second.size();
}

OMBREL_EXPORT int ombrel_property_set(const char *name, const char *value) {
  if (!name) return -1;
  store &s = props();
  std::lock_guard<std::mutex> g(s.lock);
  load_file(s);
  if (!value) {
    s.values.erase(name);
    return 0;
  }
  if (!fits(name, value)) return -1;
  s.values[name] = value;
  return 0;
}

OMBREL_EXPORT void ombrel_property_clear(void) {
  store &s = props();
  std::lock_guard<std::mutex> g(s.lock);
  s.loaded = true;
  s.values.clear();
}
