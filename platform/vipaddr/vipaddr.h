// Extra addresses of a host: the master virtual addresses of parallel
// checkpoint-grid steps, held on a dummy interface of their own
// ("qwvip0", made when the first address is added) through the kernel's
// route netlink.
//
// Addresses are changed only inside a named network namespace of its own
// (ip netns; a host of a cluster made of namespaces on one machine): in
// any other namespace, the machine's own say, every change is refused with
// the reason and nothing is touched; without the permission to change
// interfaces the kernel's refusal is the reason.
#pragma once

#include <string>
#include <vector>

namespace qwvip {

// The interface that holds the addresses.
inline constexpr const char* kInterface = "qwvip0";

// Whether this process may change the addresses here; the reason when not.
bool permitted(std::string& why);

// Adds the IPv4 address (dotted text) to the interface, as a host address
// (/32); the interface is made and brought up first when it is missing.
// Adding an address the interface already holds succeeds.  0, else -1
// with the reason.
int add(const std::string& address, std::string& why);

// Removes the address from the interface.  0 when it is gone (also when it
// was not there), else -1 with the reason.
int remove(const std::string& address, std::string& why);

// The IPv4 addresses the interface holds (none when it is missing).  0,
// else -1 with the reason.
int list(std::vector<std::string>& addresses, std::string& why);

}  // namespace qwvip
