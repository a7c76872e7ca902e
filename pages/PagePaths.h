// Paths of page files: the folder of a page, files that a page names, the request's root folder.
#pragma once

#include <string>
#include <string_view>

#include "pages/PageTypes.h"

namespace tessera {

// The folder part of a file name without its trailing separator ("/" and "\" both separate):
// "" for "" and for a file in "/", "." for a bare file name.
std::string DirectoryOf(std::string_view FileName);

// Lexical normal form with "/" separators: "\" read as "/", repeated separators, "." and ".."
// segments resolved (".." at the top of an absolute path stays at the top).
std::string NormalizePath(std::string_view Path);
// The same for a path the caller gives away: one already in normal form is returned as it is,
// without a copy.
std::string NormalizePath(std::string&& Path);

// The folder a request's page was found in: FileName with RelPath taken off its end, or the
// page's own folder when FileName does not end with RelPath.
std::string RootFolderOf(std::string_view FileName, std::string_view RelPath);

// The path of a file that a page names relative to its folder: Dir + "/" + Rel, normalised.
// Empty when the result lies outside the request's root folder: such a file reads as missing.
std::string ResolvePageFile(const std::string& Dir, std::string_view Rel, const TPageRequest& Request);

}  // namespace tessera
