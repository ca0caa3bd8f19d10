// Which addresses a download may start from: https anywhere, plain http only
// to this machine (the tests' servers). Redirects are held to https by curl.
#pragma once

#include <string>
#include <string_view>

namespace qv::download {

// "https://" (any letter case) followed by a host, with no white space or
// control characters anywhere.
bool is_https_address(std::string_view url);

// Plain http to 127.0.0.0/8, [::1] or localhost, written in the form the
// URL standard would write it (so that curl reads the same host).
bool is_loopback_http_address(std::string_view url);

// Either of the two.
bool is_allowed_address(std::string_view url);

// The URL's host as the URL standard reads it; the whole text when it does
// not parse.
std::string host_of(std::string_view url);

}  // namespace qv::download
