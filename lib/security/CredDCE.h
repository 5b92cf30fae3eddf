// DCE credentials: who a user is to the DCE security service, for how much
// longer, and which DCE groups the principal belongs to.
//
// The service's client library (libdcesec.so) is loaded at first use from
// the directory $QW_DCESEC_LIBDIR (else /opt/dcesec/lib), as the node daemon
// loads the cluster-services libraries.  A command asks for its own user's
// credentials (`mine`: the user's credential cache, vouched for by the
// service); a daemon asks for those of the Unix user its connection
// authenticated (`of_user`).  Whatever cannot be had (no library, the
// service down or answering nonsense, no credentials, an unknown group)
// answers "not known" / -1, never membership.
#pragma once

#include <cstdint>

#include "util/QwString.h"

class CredDCE {
public:
    CredDCE() = default;
    // The credentials of this process's user.
    static CredDCE mine();
    // The credentials the Unix user unix_user holds.
    static CredDCE of_user(const string& unix_user);

    // 1 when the service vouched for a principal whose credentials have
    // not expired.
    int known() const { return known_ && remaining_life() > 0 ? 1 : 0; }
    // Why the credentials are not known (empty when they are).
    const string& reason() const { return reason_; }
    // The principal's name; empty when not known.
    string usersDceName() const { return known() ? name_ : string(); }
    // Seconds until the credentials expire; 0 when none or expired.
    int remaining_life() const;
    // 1 when the principal belongs to group, 0 when not, -1 when that cannot
    // be told (no credentials, empty or unknown group, the service down or
    // answering nonsense), with why set.
    int userInGroup(const string& group, string* why = nullptr) const;
    // The same for the cluster's DCE administrator and services groups.
    int userInDceAdminGroup(const string& admin_group, string* why = nullptr) const {
        return userInGroup(admin_group, why);
    }
    int userInDceServicesGroup(const string& services_group, string* why = nullptr) const {
        return userInGroup(services_group, why);
    }
    // Forgets the principal (the name is released; the user's credentials
    // at the service stay).
    void release();

    // 1 when the DCE group exists, 0 when not, -1 when that cannot be told.
    static int group_exists(const string& group, string& why);

private:
    friend struct CredDCEBuilder;
    int known_ = 0;
    string name_;
    std::int64_t expiry_ = 0;
    string reason_;
};
