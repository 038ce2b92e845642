// Rules a package description must keep so that the worker's image lists
// cannot be bent by what a package says. The worker checks them before it
// flashes anything of a package; the station checks them when a package is
// installed. One home, so both always agree.
#pragma once

#include <string_view>

namespace worker {

// True when `text` can stand as one image name or partition in an image
// list: no list separator ('*' between items, '|' between name and
// partition) and no control character.
bool IsListSafeText(std::string_view text);

// True when `name`, read with backslash and slash both as separators, names a file
// inside the package directory it is joined to: not empty, no leading
// separator, no drive ("C:"), no empty, "." or ".." part, no trailing
// separator. Image names and zip entries of a package must pass it.
bool IsSlotRelativePath(std::string_view name);

// True when the image name `name`, as a package description gives it
// (relative to the package folder, with backslashes or slashes), names a
// path inside `folder` (the package folder, in the system's form): it is
// not absolute, its ".." never climb above the folder, and no symbolic link
// on the way leads out of it. Links are followed as far as the path exists;
// the rest is judged by its text. The folder itself counts as inside.
bool StaysInsideFolder(std::string_view folder, std::string_view name);

}  // namespace worker
