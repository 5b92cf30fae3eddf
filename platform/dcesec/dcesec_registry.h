// The service's registry: principals with their password hashes, groups
// with their members, in the file "registry" of the service's directory.
//
//   principal <name> <salt> <sha256(salt password) in hex>
//   group <name> [<member> ...]
//
// The file and its directory belong to the service's user and nobody else
// may write them (nor read the file): a registry that is not so is refused.
#pragma once

#include <map>
#include <set>
#include <string>

namespace dcesec {

struct Registry {
    struct Principal {
        std::string salt, hash;
    };
    std::map<std::string, Principal> principals;
    std::map<std::string, std::set<std::string>> groups;
};

std::string registry_path(const std::string& dir);
// Reads the registry of dir; false with why when it is missing, unsafe or
// malformed.
bool read_registry(const std::string& dir, Registry& reg, std::string& why);
// Writes it (a new file put in place of the old).
bool write_registry(const std::string& dir, const Registry& reg, std::string& why);
// The hex SHA-256 of salt followed by password.
std::string password_hash(const std::string& salt, const std::string& password);
// n random bytes in hex; empty when none can be had.
std::string random_hex(size_t n);
// Compares two texts in a time that does not depend on where they differ.
bool same_text(const std::string& a, const std::string& b);

}  // namespace dcesec
