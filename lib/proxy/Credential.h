// A user's credential as the scheduling daemon hands it to the user proxy:
// the user's name, uid and gid.  It travels as a record (type code 18) and
// gives the proxy the operations that take on the user's identity.
//
// Each operation answers 0, or an error number (errorMsg turns it into a
// text).  A process that is not root can only be the user already.
#pragma once

#include <cstdint>

#include "record/FieldTable.h"
#include "util/QwString.h"

constexpr QW_Type QW_CREDENTIAL = static_cast<QW_Type>(18);

class Credential : public FieldRecord<Credential> {
public:
    Credential();
    // The credential of the user with that name as the system knows it;
    // uid and gid -1 when there is none.
    static Credential* of_user(const char* name);

    QW_Type sub_type() const override { return QW_CREDENTIAL; }
    const char* type_name() const override { return "Credential"; }
    static const FieldTable<Credential>& fields();

    // The user exists, with this uid (and, when it was -1, the gid the
    // system gives it).
    int setUserEuid();
    // Nothing more to settle for a local user.
    int setCredentials();
    // Mail the user should have about the change; none here.
    void mailMsg(const string& program, string& text);
    // The user's supplementary groups (root only; a process that already
    // is the user keeps its own).
    int setGroups();
    // The real and effective gid, then uid, of the process.
    int setProcessCredentials(int flags);
    // The text of an error number an operation answered.
    void errorMsg(int code, const string& program, string& text);

    string userName;
    int32_t uid;
    int32_t gid;
};
