/* The client library of the stand-in security service (libdcesec.so).
 *
 * A process reaches the service through the Unix-domain socket
 * dcesecd.sock of the service's directory: $DCESEC_DIR, else
 * /var/opt/dcesec.  A user's credentials are a ticket the service hands out
 * at login; the ticket lives in the user's credential cache, a file only the
 * user can read ($DCESEC_CCACHE, else /tmp/dcesec_cc_<uid>), and the
 * service binds it to the Unix user who logged in.
 *
 * Every call answers DCESEC_OK (or a count/flag, where said) or one of the
 * negative DCESEC_E* codes; dcesec_strerror names a code.
 */
#ifndef DCESEC_H
#define DCESEC_H

#ifdef __cplusplus
extern "C" {
#endif

#define DCESEC_OK 0
#define DCESEC_EDOWN (-1)     /* the service cannot be reached */
#define DCESEC_EPROTO (-2)    /* the service's answer makes no sense */
#define DCESEC_ENOCRED (-3)   /* no credentials, or they have expired */
#define DCESEC_EUNKNOWN (-4)  /* no such principal or group */
#define DCESEC_EDENIED (-5)   /* wrong password, or not allowed */
#define DCESEC_EINVAL (-6)    /* a malformed argument */
#define DCESEC_ECACHE (-7)    /* the credential cache is unsafe or unwritable */

/* Longest principal, group or password. */
#define DCESEC_NAME_MAX 127

/* Logs principal in with password for lifetime seconds (1 .. 604800) and
 * writes the ticket into the caller's credential cache; *expiry gets the
 * time (seconds since the epoch) the credentials end. */
int dcesec_login(const char* principal, const char* password, long lifetime, long* expiry);

/* Forgets the caller's credentials: the service drops the ticket, the cache
 * is removed. */
int dcesec_logout(void);

/* The caller's principal (into name, len bytes) and the end of its
 * credentials, as the service vouches for the ticket of the caller's cache. */
int dcesec_whoami(char* name, int len, long* expiry);

/* The principal the Unix user unix_user holds valid credentials for, and
 * their end: what a server asks about the authenticated user of a request. */
int dcesec_user_credentials(const char* unix_user, char* name, int len, long* expiry);

/* 1 when principal is a member of group, 0 when not. */
int dcesec_is_member(const char* principal, const char* group);

/* 1 when group exists, 0 when not. */
int dcesec_group_exists(const char* group);

/* A short text for a code. */
const char* dcesec_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif
