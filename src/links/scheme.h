// Registering the "quillo" link scheme for the current user: a desktop entry
// with MimeType x-scheme-handler/quillo under $XDG_DATA_HOME/applications,
// then the desktop's own tools where present. Failures are ignored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillo::links {

// "$XDG_DATA_HOME/applications" (else ~/.local/share/applications); nullopt
// when neither is known.
std::optional<std::filesystem::path> userApplicationsFolder();

// The handler entry's text for the program.
std::string handlerEntryText(const std::string& name, const std::filesystem::path& executable);

// Writes "<appId>.desktop" into `folder` when it is missing or differs, then
// (only then) runs update-desktop-database and xdg-mime in the background if
// they are installed. Returns false when the entry could not be written.
// The file name of the scheme handler entry: "<app id>-links.desktop".
inline std::string schemeEntryName(const std::string& appId) { return appId + "-links.desktop"; }

bool registerScheme(const std::filesystem::path& folder, const std::string& appId, const std::string& name,
                    const std::filesystem::path& executable, bool runTools = true);

}  // namespace quillo::links
