// The access list: which commands the page may call, from which window and
// origin, read from permission files and one capability (capabilities/).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::shell {

// Permissions and the capability that grants them (the data in capabilities/).
class AccessList {
 public:
  // permissionFiles: JSON texts of the form {"permissions": {name: {allow, deny, permissions}}};
  // capability: {"identifier", "windows", "origins", "permissions"}.
  // Throws std::runtime_error on malformed data or an unknown permission name.
  static AccessList load(const std::vector<std::string>& permissionFiles, const std::string& capability);
  // The list built into the program (capabilities/ at build time).
  static const AccessList& builtIn();

  const std::string& identifier() const { return identifier_; }
  // Whether a call from this window, showing a document of this origin, may
  // run this command: window and origin must be the capability's, the command
  // granted by an allow permission and not named by any granted deny.
  bool permits(std::string_view window, std::string_view origin, std::string_view command) const;
  bool grants(std::string_view command) const;
  const std::set<std::string>& allowed() const { return allowed_; }
  // Every permission defined (not only granted), e.g. "allow-get-settings".
  const std::set<std::string>& defined() const { return defined_; }

 private:
  std::string identifier_;
  std::set<std::string> windows_;
  std::set<std::string> origins_;
  std::set<std::string> allowed_;
  std::set<std::string> denied_;
  std::set<std::string> defined_;
};

}  // namespace quillo::shell
