// The machine's address on the local network, for the pairing address the
// user is shown.
#pragma once

#include <string>

namespace qv::local {

// The IPv4 address of the interface that routes outwards, found by
// connecting a UDP socket (which sends nothing); "127.0.0.1" when there is none.
std::string probe_lan_address();

// Raises the soft limit of open files to the hard limit, so one daemon can
// hold many phones; false when the limit could not be read or set.
bool raise_open_file_limit();

}  // namespace qv::local
