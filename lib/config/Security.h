// The cluster's security mechanism as the configuration selects it, and the
// administrator test every daemon and command makes through it.
//
//   SEC_ENABLEMENT = DCE      DCE security; groups SEC_ADMIN_GROUP and
//                             SEC_SERVICES_GROUP (DCE groups)
//   DCE_ENABLEMENT = true     DCE security too, when SEC_ENABLEMENT is not DCE;
//                             groups DCE_ADMIN_GROUP and DCE_SERVICES_GROUP
//   SEC_ENABLEMENT = CSVKSEC  the authenticated Unix user and its Unix groups;
//                             groups SEC_ADMIN_GROUP and SEC_SERVICES_GROUP
//   otherwise                 the users of QWRT_ADMIN are the administrators
//
// DCE is tested first: DCE_ENABLEMENT with SEC_ENABLEMENT = CSVKSEC is DCE.
#pragma once

#include "security/CredCsvkSec.h"
#include "security/CredDCE.h"
#include "util/QwString.h"

class QwCluster;

struct SecuritySettings {
    bool dce = false;             // DCE security is on
    bool csvksec = false;         // the CSVKSEC mechanism (and DCE is off)
    string mechanism;             // "NONE", "DCE" or "CSVKSEC": SEC_ENABLEMENT's name
    string admin_group;           // the administrators' group of the mechanism in use
    string services_group;        // its services group
    const char* admin_keyword = "SEC_ADMIN_GROUP";       // the keyword admin_group came from
    const char* services_keyword = "SEC_SERVICES_GROUP";  // and services_group
};

// The settings of cluster (QwConfig::this_cluster when null); all off when
// no configuration has been read.
SecuritySettings security_settings(const QwCluster* cluster = nullptr);

// The three-way administrator test for the authenticated Unix user of a
// request (or the user running a command): under DCE a member of the DCE
// administrators' group (the principal the user holds credentials for),
// under CSVKSEC a member of the Unix group SEC_ADMIN_GROUP, else one of
// QWRT_ADMIN (exact).  An empty user, a missing group, the DCE service down
// or answering nonsense: not an administrator, with why set when given.
int qw_user_is_administrator(const string& unix_user, string* why = nullptr, const QwCluster* cluster = nullptr);

// How a refusal names the requester: "with DCE id <principal>" under DCE,
// "with CSVKSEC identity <user>" under CSVKSEC when csvk_identity is set,
// else the user name itself.
string requester_text(const string& unix_user, bool csvk_identity = false, const QwCluster* cluster = nullptr);

// ---- a command's own user ----

// 0 and the principal in name when the running user's DCE identity is
// known (valid, unexpired credentials); non-zero otherwise.
int get_my_dce_identity(string& name);
// Seconds left on the running user's DCE credentials; 0 when none.
int remaining_dce_cred_life();
// The command frame's DCE security check: 0 when DCE is off or the user
// holds valid DCE credentials; else -1 after 2512-190 on standard error.
int dce_security_check(const char* program);

// The administrators' checks of a command that only administrators may
// issue, made before its options are read (program names the messages):
//   DCE: the user's DCE identity must be known (2512-190), the DCE
//   administrators' group named (2512-191), the user a member of it
//   (2512-193) with more than 299 seconds of credentials left (2512-194);
//   CSVKSEC: SEC_ADMIN_GROUP named (2512-191); the central manager decides
//   membership;
//   otherwise: the user one of QWRT_ADMIN (2512-025).
// 0 when the command may go on; else 1 (its exit code) after the message.
// group gets the administrators' group (empty without DCE or CSVKSEC).
int administrator_checks(const char* program, const QwCluster* cluster, string& group);
// 2512-191 for the keyword of mechanism ("DCE" or "CSVKSEC").
void say_group_keyword_missing(const char* program, const char* mechanism, const char* keyword);
// 2512-193: only members of the kind ("DCE" or "UNIX") group may issue it.
void say_not_group_member(const char* program, const char* mechanism, const char* kind, const string& group);
// 2512-194.
void say_credentials_expiring(const char* program);
