// Mutual authentication of two daemons of the cluster over a freshly
// connected socket, before any request travels on it.  Each side proves that
// it holds the cluster key without sending it; the connecting side also
// names its host, which the accepting side checks against the machines it
// knows.
//
// The exchange (all lengths in bytes):
//   acceptor -> connector  nonce A (32, fresh random)
//   connector -> acceptor  host length n (1, 1..255), host name (n),
//                          nonce C (32, fresh random),
//                          HMAC(key, "qw-auth-v1" | A | C | host | 'C') (32)
//   acceptor -> connector  1 and HMAC(key, "qw-auth-v1" | A | C | host | 'A')
//                          (1 + 32) when the connector is accepted, or a
//                          single 0 when it is refused
// The acceptor only answers with its own tag after checking the connector's
// tag and host; the connector only succeeds after checking the acceptor's
// tag.  Fresh nonces on both sides make a recorded answer useless in a later
// exchange, and the role byte keeps one side's tag from serving as the
// other's.
//
// Host names are 1 to 255 characters of letters, digits, '.', '-' and '_'.
//
// timeout_ms bounds the whole exchange (not each read): a peer that stalls,
// trickles bytes or stops half-way makes the call fail once the time is up.
// A value of 0 or less allows no waiting at all.  The calls never change the
// descriptor's flags and never raise SIGPIPE; on failure the caller should
// close the connection.
#pragma once

#include <functional>

class ClusterKey;
class string;

constexpr int PEER_AUTH_NONCE_BYTES = 32;
constexpr int PEER_AUTH_MAX_HOST = 255;
constexpr unsigned char PEER_AUTH_ROLE_CONNECTOR = 'C';
constexpr unsigned char PEER_AUTH_ROLE_ACCEPTOR = 'A';
// The text that starts the material of every handshake tag.
extern const char PEER_AUTH_CONTEXT[];  // "qw-auth-v1"

// True when name is an acceptable host name (see above).
bool peer_auth_host_name_ok(const char* name);

// The accepting side.  host_known is asked about the connector's host name
// once its tag has been checked.  Answers 1 with peer_host set to the
// authenticated host name, or 0 with reason set (peer_host is then empty).
int peer_auth_accept(int fd, const ClusterKey& key, std::function<bool(const char*)> host_known,
                     int timeout_ms, string& peer_host, string& reason);

// The connecting side, naming itself my_host.  Answers 1 when the acceptor
// has accepted us and proved that it holds the key, or 0 with reason set.
int peer_auth_connect(int fd, const ClusterKey& key, const char* my_host, int timeout_ms, string& reason);
