// One folder of the daemon's machine, listed so that a phone can browse to a
// project folder.
#pragma once

#include <string>
#include <string_view>

#include "protocol/daemon_message.h"

namespace qv::router {

// A leading "~" is the home folder (USERPROFILE, else HOME): "~" and "~/"
// are the home itself, "~/rest" and "~rest" join rest onto it (an absolute
// rest replaces it). Without a home, and for every other path, the text is
// used unchanged: nothing else is expanded or resolved.
std::string resolve_listing_folder(std::string_view path);

// The resolved folder and its items whose names do not begin with ".",
// each a "dir" when it is a folder with links followed, else a "file";
// folders first, then by name bytes. Items whose metadata cannot be read
// (dangling links, link loops) are left out, and a folder that cannot be
// read lists nothing, and so does a path holding a NUL (it names no folder).
// Names and path that are not UTF-8 get U+FFFD. Never
// fails; no limit on the number of items. A path used unchanged is moved
// into the listing, not copied.
protocol::to_client::DirListing read_directory_listing(std::string path);

}  // namespace qv::router
