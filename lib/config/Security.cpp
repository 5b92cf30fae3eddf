/*
 * Works out which security mechanism a cluster record selects and uses that to decide whether a
 * user counts as an administrator, how a requester is named and which message a command prints.
 * The decisions start from security_settings, so DCE, CSVKSEC and the plain administrators list
 * are tried in the same order. The remaining functions wrap the caller's own DCE credentials or
 * print one message each. administrator_checks ties them together for a command. Nothing is cached
 * here: settings and credentials are looked up anew on each call.
 */
#include "config/Security.h"

#include <pwd.h>
#include <unistd.h>

#include <strings.h>

#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"

// A null record stands for the installed cluster. With no configuration either, the mechanism is
// NONE and the other fields keep their defaults.
SecuritySettings security_settings(const QwCluster* c) {
    if (!c) c = QwConfig::this_cluster;
    SecuritySettings s;
    if (!c) {
        s.mechanism = string("NONE");
        return s;
    }
    const int mech = c->sec_enablement;
    s.mechanism = string(mech == SEC_MECH_DCE ? "DCE" : mech == SEC_MECH_CSVKSEC ? "CSVKSEC" : "NONE");
    // Either field turns DCE on, and DCE then rules out CSVKSEC. With sec_enablement at
    // SEC_MECH_CSVKSEC and dce_enablement at 1, dce is true and csvksec false, though the
    // mechanism text still reads CSVKSEC.
    s.dce = mech == SEC_MECH_DCE || c->dce_enablement;
    s.csvksec = !s.dce && mech == SEC_MECH_CSVKSEC;
    // DCE enabled by dce_enablement alone takes its groups from the dce_ fields. The keywords
    // change with them, so that a message about an empty group names the keyword to set.
    if (s.dce && mech != SEC_MECH_DCE) {
        s.admin_group = c->dce_admin_group;
        s.services_group = c->dce_services_group;
        s.admin_keyword = "DCE_ADMIN_GROUP";
        s.services_keyword = "DCE_SERVICES_GROUP";
    } else {
        s.admin_group = c->sec_admin_group;
        s.services_group = c->sec_services_group;
    }
    return s;
}

// Answers 1 for an administrator, else 0. The reason text is written only for a missing
// configuration, an unknown requester or a negative group answer; a plain "not a member" leaves it
// untouched, so callers should start with an empty string.
int qw_user_is_administrator(const string& unix_user, string* why, const QwCluster* c) {
    if (!c) c = QwConfig::this_cluster;
    if (!c || unix_user.empty()) {
        if (why) *why = string(c ? "the requester is not known" : "no configuration");
        return 0;
    }
    const SecuritySettings s = security_settings(c);
    if (s.dce) {
        const CredDCE cred = CredDCE::of_user(unix_user);
        string w;
        // Three-way answer: 1 is a member, 0 is not, and a negative one comes with a reason. Only
        // exactly 1 grants, so a failed lookup refuses.
        const int in = cred.userInDceAdminGroup(s.admin_group, &w);
        if (in < 0) {
            dprintfx(D_SECURITY, "DCE: %s is not taken for an administrator: %s\n", unix_user.chars(), w.chars());
            if (why) *why = w;
        }
        return in == 1 ? 1 : 0;
    }
    if (s.csvksec) {
        string w;
        const int in = CredCsvkSec(unix_user).userInSecAdminGroup(s.admin_group, &w);
        if (in < 0) {
            dprintfx(D_SECURITY, "CSVKSEC: %s is not taken for an administrator: %s\n", unix_user.chars(), w.chars());
            if (why) *why = w;
        }
        return in == 1 ? 1 : 0;
    }
    for (int i = 0; i < c->administrators.size(); ++i)
        if (c->administrators[i] == unix_user) return 1;
    return 0;
}

// Text naming a requester in messages. DCE takes precedence over csvk_identity, which matters only
// under CSVKSEC; otherwise the bare user name is returned.
string requester_text(const string& unix_user, bool csvk_identity, const QwCluster* c) {
    const SecuritySettings s = security_settings(c);
    string out;
    if (s.dce) {
        const string name = CredDCE::of_user(unix_user).usersDceName();
        dprintfToBuf(out, D_ALWAYS, "with DCE id %s", name.chars());
        return out;
    }
    if (s.csvksec && csvk_identity) {
        dprintfToBuf(out, D_ALWAYS, "with CSVKSEC identity %s", CredCsvkSec(unix_user).usersCsvkSecIdentity().chars());
        return out;
    }
    return unix_user;
}

// Answers 0 on success, 1 when the identity is not known; name is then left as it was.
int get_my_dce_identity(string& name) {
    const CredDCE mine = CredDCE::mine();
    if (!mine.known()) return 1;
    name = mine.usersDceName();
    return 0;
}

int remaining_dce_cred_life() { return CredDCE::mine().remaining_life(); }

// Answers 0 when DCE is off or the caller's identity is known, and -1 after printing the message.
int dce_security_check(const char* program) {
    if (!security_settings().dce) return 0;
    string name;
    if (get_my_dce_identity(name) == 0) return 0;
    dprintfx(0x83, 8, 28,
             "%1$s: 2512-190 DCE is enabled for this Queuewright cluster. However, %2$s is unable to determine your "
             "DCE identity. Your DCE credentials may have expired.\n",
             program, program);
    return -1;
}

void say_group_keyword_missing(const char* program, const char* mechanism, const char* keyword) {
    dprintfx(0x83, 8, 35,
             "%1$s: 2512-191 %2$s is enabled for this Queuewright cluster. The %3$s keyword of the configuration "
             "file must be assigned a value.\n",
             program, mechanism, keyword);
}

void say_not_group_member(const char* program, const char* mechanism, const char* kind, const string& group) {
    dprintfx(0x83, 8, 36,
             "%1$s: 2512-193 %2$s is enabled for this Queuewright cluster. Only members of the %3$s group %4$s are "
             "permitted to issue this command.\n",
             program, mechanism, kind, group.chars());
}

void say_credentials_expiring(const char* program) {
    dprintfx(0x83, 8, 32,
             "%1$s: 2512-194 The requested operation did not complete since the remaining lifetimes of your DCE "
             "credentials are less than 5 minutes.\n",
             program);
}

// Answers 0 to let the command go on and 1 to refuse, the reverse of qw_user_is_administrator. A
// null record is refused silently, with no fallback to the installed cluster.
int administrator_checks(const char* program, const QwCluster* c, string& group) {
    group = string();
    if (!c) return 1;
    const SecuritySettings s = security_settings(c);
    const passwd* pw = ::getpwuid(::getuid());
    // A uid without a password entry gives an empty name, which the administrators list check
    // below refuses.
    const string me(pw ? pw->pw_name : "");
    if (s.dce) {
        string name;
        if (get_my_dce_identity(name) != 0) {
            dprintfx(0x83, 8, 28,
                     "%1$s: 2512-190 DCE is enabled for this Queuewright cluster. However, %2$s is unable to determine "
                     "your DCE identity. Your DCE credentials may have expired.\n",
                     program, program);
            return 1;
        }
        if (s.admin_group.empty()) {
            say_group_keyword_missing(program, "DCE", s.admin_keyword);
            return 1;
        }
        // Set before the membership test, so the caller gets the group name even when refused.
        group = s.admin_group;
        if (CredDCE::mine().userInDceAdminGroup(s.admin_group) == 1) {
            // Reached by members only. A remaining life of 299 is refused and 300 passes, matching
            // the message's "less than 5 minutes" in seconds.
            if (remaining_dce_cred_life() <= 299) {
                say_credentials_expiring(program);
                return 1;
            }
            return 0;
        }
        say_not_group_member(program, "DCE", "DCE", s.admin_group);
        return 1;
    }
    if (s.csvksec) {
        if (s.admin_group.empty()) {
            say_group_keyword_missing(program, "CSVKSEC", "SEC_ADMIN_GROUP");
            return 1;
        }
        group = s.admin_group;
        return 0;
    }
    if (qw_user_is_administrator(me, nullptr, c)) return 0;
    dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Queuewright administrator is permitted to issue this command.\n",
             program);
    return 1;
}
