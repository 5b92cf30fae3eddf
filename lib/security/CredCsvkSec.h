// Cluster-services security: the requester is the user the connection
// authenticated (the kernel's word on a Unix socket, the signed credential
// over TCP), and its groups are its Unix groups.
#pragma once

#include "util/QwString.h"

class CredCsvkSec {
public:
    explicit CredCsvkSec(const string& unix_user) : user_(unix_user) {}
    // The requester's identity: its authenticated user name.
    const string& usersCsvkSecIdentity() const { return user_; }
    // 1 when the user belongs to the Unix group (as its primary group or a
    // member), 0 when not, -1 when the user is empty or unknown, or the group
    // is empty or does not exist, with why set.
    int userInGroup(const string& group, string* why = nullptr) const;
    int userInSecAdminGroup(const string& admin_group, string* why = nullptr) const {
        return userInGroup(admin_group, why);
    }
    int userInSecServicesGroup(const string& services_group, string* why = nullptr) const {
        return userInGroup(services_group, why);
    }

    // 1 when the Unix group exists, 0 when not.
    static int group_exists(const string& group);

private:
    string user_;
};
