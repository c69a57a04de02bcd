/*
 * Builds an AccessList from JSON permission definitions and one capability, then answers whether a
 * command may run. load() first collects every named permission with its allow, deny and
 * included-permission lists. It then reads the capability's identifier, windows and origins and
 * follows the granted permissions transitively, merging their allow and deny commands. Denies win:
 * after the walk every denied command is removed from the allowed set, and grants() checks deny
 * again. Origins are stored lower-cased and compared lower-cased in permits().
 */
#include "app/access_list.h"

#include <nlohmann/json.hpp>

#include <map>
#include <stdexcept>

#include "app/addresses.h"

namespace quillo::shell {

using Json = nlohmann::json;

AccessList AccessList::load(const std::vector<std::string>& permissionFiles, const std::string& capability) {
  struct Permission {
    std::vector<std::string> allow, deny, includes;
  };
  std::map<std::string, Permission> permissions;
  // names() reads an optional list of non-empty strings. A missing key yields an empty list, while
  // a non-array value or any non-string or empty entry throws with `where` in the message.
  const auto names = [](const Json& j, const char* key, const std::string& where) {
    std::vector<std::string> out;
    auto it = j.find(key);
    if (it == j.end()) return out;
    if (!it->is_array()) throw std::runtime_error(where + ": `" + key + "` is not a list");
    for (const auto& v : *it) {
      if (!v.is_string() || v.get_ref<const std::string&>().empty()) {
        throw std::runtime_error(where + ": `" + key + "` holds a non-text entry");
      }
      out.push_back(v.get<std::string>());
    }
    return out;
  };
  for (const auto& text : permissionFiles) {
    // Parsing without exceptions turns bad JSON into a discarded value, which fails is_object()
    // and is reported as a malformed file.
    const Json file = Json::parse(text, nullptr, false);
    if (!file.is_object() || !file.contains("permissions") || !file["permissions"].is_object()) {
      throw std::runtime_error("malformed permission file");
    }
    for (const auto& [name, body] : file["permissions"].items()) {
      if (!body.is_object()) throw std::runtime_error("permission " + name + " is not an object");
      if (permissions.contains(name)) throw std::runtime_error("permission " + name + " defined twice");
      permissions[name] = {names(body, "allow", name), names(body, "deny", name), names(body, "permissions", name)};
    }
  }

  const Json cap = Json::parse(capability, nullptr, false);
  if (!cap.is_object() || !cap.contains("identifier") || !cap["identifier"].is_string()) {
    throw std::runtime_error("malformed capability");
  }
  AccessList list;
  list.identifier_ = cap["identifier"].get<std::string>();
  for (const auto& w : names(cap, "windows", "capability")) list.windows_.insert(w);
  for (const auto& o : names(cap, "origins", "capability")) list.origins_.insert(lowerAscii(o));
  for (const auto& [name, _] : permissions) list.defined_.insert(name);

  // Expand granted permissions (sets may include other permissions).
  std::set<std::string> seen;
  // This is a depth-first walk with an explicit stack. `seen` makes cycles and repeated includes
  // harmless: if A includes B and B includes A, each is visited once. An unknown name throws,
  // whether it is granted directly or through an include.
  std::vector<std::string> pending = names(cap, "permissions", "capability");
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (!seen.insert(name).second) continue;
    auto it = permissions.find(name);
    if (it == permissions.end()) throw std::runtime_error("unknown permission " + name);
    for (const auto& c : it->second.allow) list.allowed_.insert(c);
    for (const auto& c : it->second.deny) list.denied_.insert(c);
    for (const auto& p : it->second.includes) pending.push_back(p);
  }
  for (const auto& c : list.denied_) list.allowed_.erase(c);
  return list;
}

bool AccessList::grants(std::string_view command) const {
  const std::string c(command);
  return allowed_.contains(c) && !denied_.contains(c);
}

bool AccessList::permits(std::string_view window, std::string_view origin, std::string_view command) const {
  return windows_.contains(std::string(window)) && origins_.contains(lowerAscii(origin)) && grants(command);
}

}  // namespace quillo::shell
