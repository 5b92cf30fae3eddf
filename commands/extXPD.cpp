// qwextXPD: writes the machine and adapter stanzas of the administration
// file for the nodes of the active peer domain, as the cluster services
// know them: one machine stanza per node, one adapter stanza per network
// interface.  The cluster-services libraries are loaded at run time; they
// lie in /usr/sbin/csvk/lib, or where QW_CSVK_LIBDIR names (the stand-ins
// of platform/csvk in a build tree).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fnmatch.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nl_types.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "csvk.h"

namespace {

const char* MyName = "qwextXPD";
// The value -1 is what catopen returns on failure, so one test covers both a catalogue not opened
// yet and one that could not be opened.
nl_catd catalogue = reinterpret_cast<nl_catd>(-1);

// catgets hands back the text argument when the catalogue lacks the message, so callers get usable
// text either way. The result serves as a printf format: a translation must take the same
// arguments with the same types, though the positional %1$s forms let it reorder them.
const char* msg(int set, int number, const char* text) {
    return catalogue == reinterpret_cast<nl_catd>(-1) ? text : catgets(catalogue, set, number, text);
}

const char* const kUsage = "%1$s: Usage: qwextXPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] [ -h <hostlist> ] ]\n";

void usage(FILE* to) { std::fprintf(to, msg(40, 20, kUsage), MyName); }

// The first members, down to portId, are copied from a query response by adapter_from. The strings
// from stanzaName on are worked out from them by derive and are what print_stanzas writes; one
// left empty produces no line.
struct myAdapter {
    std::string name, ipAddress, subnetMask, deviceName, devicePathName;
    uint32_t deviceSubType = 0;
    // -1 stands for an identifier that was not reported; derive then leaves logicalIdText empty.
    int32_t logicalId = -1;
    uint32_t networkId = 0;
    uint64_t networkId64 = 0;
    uint32_t portId = 0;
    std::string stanzaName, adapterName, networkType, interfaceAddress, interfaceNetmask, interfaceName,
        logicalIdText, adapterType, swxType, deviceDriverName, networkIdText, portNumber;
};

struct myMachine {
    // name is the node's own name. stanzaName starts as a copy of it and may become the interface
    // name of the adapter chosen with -a.
    std::string name, stanzaName, adapterStanzas, alias, multilinkAddress, multilinkList;
    std::vector<myAdapter> adapters;
    int adapterNameFound = 0;
};

// A string shorter than the prefix compares unequal, so short and empty names simply give false.
bool begins(const std::string& s, const char* p) { return s.compare(0, std::strlen(p), p) == 0; }

// The separator goes in only before a second or later item: "en0" and then "en1" with "," give
// "en0,en1", with nothing leading or trailing.
void join(std::string& list, const std::string& item, const char* sep) {
    if (!list.empty()) list += sep;
    list += item;
}

// The -h host match terms: shell patterns separated by blanks or commas.
struct HostList {
    std::vector<std::string> terms;
    explicit HostList(const char* text) {
        std::string t;
        // The terminating null is handled as a separator first and as the end second, so the last
        // term is stored too. Empty runs are dropped: "a*, b" gives the two terms "a*" and "b".
        for (const char* p = text;; ++p) {
            if (*p == '\0' || *p == ' ' || *p == ',' || *p == '\t') {
                if (!t.empty()) terms.push_back(t);
                t.clear();
                if (*p == '\0') break;
            } else {
                t += *p;
            }
        }
    }
    // One matching term is enough, and case is ignored. A list with no terms matches nothing,
    // which differs from having no HostList at all, where find_machines takes each node.
    bool match(const std::string& name) const {
        for (const std::string& t : terms)
            if (fnmatch(t.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
        return false;
    }
};

struct Csvk {
    // These pointers are null until open_csvk fills them. It ends the process if one cannot be
    // found, so the code after it calls them without a test.
    hmn_start_session_2_t start_session = nullptr;
    hmn_query_p_select_bp_1_t query = nullptr;
    hmn_free_response_1_t free_response = nullptr;
    hmn_end_session_1_t end_session = nullptr;
    cu_get_cluster_info_1_t cluster_info = nullptr;
    cu_get_error_1_t get_error = nullptr;
    cu_rel_error_1_t rel_error = nullptr;
    cu_get_errmsg_1_t get_errmsg = nullptr;
    cu_rel_errmsg_1_t rel_errmsg = nullptr;

    // The text of the last failure.
    std::string error_text() const {
        // The message is copied into a std::string before it is released, and the message goes
        // back before the error it was taken from. If either lookup fails the result is an empty
        // string, so callers can print it regardless.
        void* err = nullptr;
        std::string text;
        if (get_error(&err) == 0 && err) {
            char* m = nullptr;
            if (get_errmsg(err, &m) == 0 && m) {
                text = m;
                rel_errmsg(m);
            }
            rel_error(err);
        }
        return text;
    }
};

// Opens a library and looks its symbols up in order; exits 20 or 21.
void* open_library(const std::string& path, const std::vector<std::pair<const char*, void**>>& symbols) {
    // With lazy binding, functions the library itself needs are resolved at their first call, so
    // this step reports a library that cannot be loaded but not each unresolved function inside
    // it.
    void* h = dlopen(path.c_str(), RTLD_LAZY);
    if (!h) {
        const char* why = dlerror();
        std::fprintf(stderr,
                     msg(40, 16,
                         "%1$s: 2512-690 Unable to open the file %2$s for processing: %3$s. Verify that CSVK is "
                         "installed.\n"),
                     MyName, path.c_str(), why ? why : "");
        std::exit(20);
    }
    for (const auto& s : symbols) {
        // Clears any earlier error, so that the dlerror call after dlsym speaks for this symbol
        // alone.
        dlerror();
        *s.second = dlsym(h, s.first);
        const char* why = dlerror();
        // dlsym may yield a null address without setting an error, so both are tested; the message
        // then says "no address".
        if (why || !*s.second) {
            std::fprintf(stderr, msg(40, 17, "%1$s: 2512-691 Unable to obtain address of \"%2$s\" symbol in CSVK "
                                             "library %3$s: %4$s.\n"),
                         MyName, s.first, path.c_str(), why ? why : "no address");
            std::exit(21);
        }
    }
    return h;
}

// Attributes are found by name, not by position, so the order of the response does not matter and
// an attribute that was not asked for comes back as null.
const hmn_attr_t* attr(const hmn_response_t& r, const char* name) {
    for (unsigned i = 0; i < r.attr_count; ++i)
        if (r.attrs[i].name && std::strcmp(r.attrs[i].name, name) == 0) return &r.attrs[i];
    return nullptr;
}

// A null attribute, a type other than text and a null text all become an empty string, so the
// result of attr can be passed in unchecked.
std::string text_of(const hmn_attr_t* a) {
    return a && a->type == HMN_TEXT && a->value.text ? std::string(a->value.text) : std::string();
}

uint64_t number_of(const hmn_attr_t* a) {
    if (!a) return 0;
    switch (a->type) {
    case HMN_UINT32: return a->value.u32;
    // Widening through int64_t keeps the sign: -1 becomes 64 one bits, and the cast back to
    // int32_t in adapter_from gives -1 again.
    case HMN_INT32: return static_cast<uint64_t>(static_cast<int64_t>(a->value.i32));
    case HMN_UINT64: return a->value.u64;
    default: return 0;
    }
}

void adapter_from(const hmn_response_t& r, myAdapter& a) {
    a.ipAddress = text_of(attr(r, "IPAddress"));
    a.subnetMask = text_of(attr(r, "SubnetMask"));
    a.name = text_of(attr(r, "Name"));
    a.deviceName = text_of(attr(r, "DeviceName"));
    a.devicePathName = text_of(attr(r, "DevicePathName"));
    // Numbers are assigned only when the attribute is present, so the defaults of myAdapter
    // survive otherwise. This matters most for LogicalID: number_of would turn an absent one into
    // 0, which would print as a real identifier instead of being left out.
    if (const hmn_attr_t* x = attr(r, "DeviceSubType")) a.deviceSubType = static_cast<uint32_t>(number_of(x));
    if (const hmn_attr_t* x = attr(r, "LogicalID")) a.logicalId = static_cast<int32_t>(number_of(x));
    if (const hmn_attr_t* x = attr(r, "NetworkID")) a.networkId = static_cast<uint32_t>(number_of(x));
    if (const hmn_attr_t* x = attr(r, "NetworkID64")) a.networkId64 = number_of(x);
    if (const hmn_attr_t* x = attr(r, "PortID")) a.portId = static_cast<uint32_t>(number_of(x));
}

void derive(myMachine& m, const char* adapter_option) {
    // The node name stands unless an adapter matches -a below. If several adapters of one machine
    // match, the last one names the stanza.
    m.stanzaName = m.name;
    for (myAdapter& a : m.adapters) {
        a.interfaceAddress = a.ipAddress;
        in_addr in{};
        // inet_addr returns the address in network byte order, the form gethostbyaddr expects for
        // AF_INET.
        in.s_addr = inet_addr(a.interfaceAddress.c_str());
        const hostent* h = gethostbyaddr(&in, 4, AF_INET);
        if (h && h->h_name) {
            // gethostbyaddr returns static storage that a later call may overwrite, so the name is
            // copied at once.
            a.interfaceName = h->h_name;
        } else {
            std::fprintf(stderr,
                         msg(40, 11, "%1$s: 2512-685 Unable to convert interface address \"%2$s\" to name in OSI "
                                     "\"%3$s\". Using unconverted interface address as the name.\n"),
                         MyName, a.interfaceAddress.c_str(), m.name.c_str());
            // The address stands in for the name, so the adapter still gets a stanza name; the
            // failed lookup does not change the exit code.
            a.interfaceName = a.interfaceAddress;
        }
        a.stanzaName = a.interfaceName;
        a.interfaceNetmask = a.subnetMask;
        a.adapterName = a.name;
        // The comparison is exact and case-sensitive, unlike the host terms of -h.
        if (adapter_option && a.adapterName == adapter_option) {
            m.stanzaName = a.interfaceName;
            m.adapterNameFound = 1;
        }
        // A known subtype decides before the adapter name does: subtype 1 with the name "ml0" is
        // "ethernet", not "multilink". The name prefixes apply to the remaining subtypes,
        // including 0 when none was reported.
        const uint32_t t = a.deviceSubType;
        if (t == 1) {
            a.networkType = "ethernet";
        } else if (t == 32) {
            a.networkType = a.adapterType = "InfiniBand";
        } else if (t == 774) {
            a.networkType = "fddi";
        } else if (t == 800) {
            a.networkType = "token_ring";
        } else if (t == 9314) {
            a.networkType = a.adapterType = "KMUX";
        } else if (t == 9315) {
            a.networkType = a.adapterType = "HPCEthernet";
        } else if (t >= 9696 && t <= 9699) {
            a.networkType = a.adapterType = "Switch_Network_Interface_For_FNX";
            // Joined here because this network type is not "switch", so the general test after the
            // chain passes it by. Each adapter thus enters the list once at most.
            join(m.multilinkList, a.adapterName, ",");
        } else if (begins(a.adapterName, "swx") || begins(a.adapterName, "sn")) {
            a.networkType = "switch";
        } else if (begins(a.adapterName, "ml")) {
            a.networkType = "multilink";
            // With several "ml" adapters reaching this branch, the address of the last one is
            // kept. It is printed after derive has finished, so the "sn" adapters may come before
            // it in the response.
            m.multilinkAddress = a.interfaceAddress;
        } else if (begins(a.adapterName, "en")) {
            a.networkType = "ethernet";
        } else {
            a.networkType = "unknown";
        }
        if (a.networkType == "switch") join(m.multilinkList, a.adapterName, ",");
        const bool hpc = t == 9314 || t == 9315 || t == 32;
        // For subtypes 32, 9314 and 9315 only the low 16 bits are written: 65539, which is
        // 0x10003, becomes "3". Other adapters show the signed value in full, here "65539".
        if (a.logicalId != -1)
            a.logicalIdText = hpc ? std::to_string(static_cast<uint32_t>(a.logicalId) & 0xFFFFu)
                                  : std::to_string(a.logicalId);
        if (begins(a.adapterName, "swx")) {
            // A name starting with "swx" gets this fixed type and a warning, and its stanza is
            // still written.
            a.swxType = "unknown_swx_type";
            std::fprintf(stderr,
                         msg(40, 13, "%1$s: 2512-687 Unable to process adapters of type \"%2$s\". The adapter stanza "
                                     "for adapter \"%3$s\" in OSI \"%4$s\" will be generated with swx_type=%5$s.\n"),
                         MyName, "SWX", a.adapterName.c_str(), m.stanzaName.c_str(), "unknown_swx_type");
        }
        // Subtype 32 takes DeviceName here although it counts as hpc for the logical identifier
        // and the port number.
        a.deviceDriverName = (t == 9314 || t == 9315) ? a.devicePathName : a.deviceName;
        // A warning only: the stanza is written without a device_driver_name line and the exit
        // code stays as it was.
        if (a.deviceDriverName.empty() && begins(a.adapterName, "sn"))
            std::fprintf(stderr,
                         msg(40, 15, "%1$s: 2512-689 The DeviceName is missing from the returned HMN data from the "
                                     "KVX.NetworkInterface for adapter \"%2$s\" with address \"%3$s\" for the OSI "
                                     "(machine) \"%4$s\". This may cause errors when attempting to use the adapter "
                                     "or load the switch table.\n"),
                         MyName, a.stanzaName.c_str(), a.interfaceAddress.c_str(), m.name.c_str());
        // The 64-bit identifier wins when it is not zero. Zero in both fields counts as no
        // identifier, and the network_id line is left out.
        a.networkIdText = a.networkId64 ? std::to_string(a.networkId64)
                                        : a.networkId ? std::to_string(a.networkId) : std::string();
        // Port 0 becomes the text "0", which is not empty, so for these subtypes the line is
        // printed even when no PortID was reported.
        if (hpc) a.portNumber = std::to_string(a.portId);
    }
    // A second pass, because the last adapter may still change m.stanzaName. If "-a en0" names the
    // machine after the interface of en0, that name is left out of the aliases and the names of
    // the other adapters, except "sn" ones, go in.
    for (const myAdapter& a : m.adapters) {
        join(m.adapterStanzas, a.stanzaName, " ");
        if (a.stanzaName != m.stanzaName && !begins(a.adapterName, "sn")) join(m.alias, a.stanzaName, " ");
    }
}

// Leaving out empty values here lets print_stanzas list all the keys without testing each one.
void line(const char* key, const std::string& value) {
    if (!value.empty()) std::printf("\t%s = %s\n", key, value.c_str());
}

}  // namespace

// What the command line asks.
struct XpdOptions {
    bool machines_only = false;
    // Points into argv through optarg, so it stays valid as long as main runs and is not freed.
    const char* adapter_option = nullptr;
    // Null means that -h was not given, and then no node is filtered out.
    std::unique_ptr<HostList> hosts;
};

// The options; false when the command has answered (-v, -H) or refused
// them, with its exit code in code.
bool read_options(int argc, char** argv, XpdOptions& o, int& code) {
    opterr = 1;
    int c;
    // Options act in the order given: -v and -H answer at once and leave the rest unread. When -m,
    // -a or -h is repeated, the last one counts.
    while ((c = getopt(argc, argv, "va:H?m-h:")) != -1) {
        switch (c) {
        case 'v':
            std::printf(msg(1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n"), MyName, "1.0.0.0", "qw1000",
                        "2026/12/27", "Linux", 170);
            code = 0;
            return false;
        case 'H':
            usage(stdout);
            std::fputs(msg(40, 21,
                           "\t -H : display long help information.\n\t -? : display usage.\n\t -v : display version "
                           "number.\n\t -m : generate only machine stanzas.\n\t -a : the adapter name to use for the "
                           "machine stanza\n\t -h : specify one or more host match terms.\n\n\tThis command extracts "
                           "information for the machine and adapter stanzas from the\n\tcurrently active CSVK Peer "
                           "Domain.\n\n"),
                       stdout);
            code = 0;
            return false;
        case 'm': o.machines_only = true; break;
        case 'a': o.adapter_option = optarg; break;
        // reset frees the list of an earlier -h, so the terms of two -h options are not added
        // together.
        case 'h': o.hosts.reset(new HostList(optarg)); break;
        // getopt returns '?' for an unknown option or a missing argument, after printing its own
        // message because opterr is set. A request for help with -? is answered in main before
        // this loop runs.
        default: usage(stderr); code = 1; return false;
        }
    }
    return true;
}

// The machines of the peer domain the host terms match (this host alone
// outside a peer domain); false when they could not be asked, result then
// holding the exit code.
bool find_machines(Csvk& k, void* session, bool peer_domain, const HostList* hosts, const char* host,
                   std::vector<myMachine>& machines, int& result) {
    bool ended = false;
    if (peer_domain) {
        // r starts as null so that the release at the end of the branch can tell whether there is
        // a response to give back.
        hmn_response_t* r = nullptr;
        unsigned n = 0;
        const char* names[] = {"Name"};
        // Failure can show in two places: the return code, for the call itself, and the error code
        // of the first record, for data that came back. They lead to exit codes 18 and 19.
        const int q = k.query(session, &r, &n, "KVX.PeerNode", nullptr, names, 1);
        if (q != 0) {
            std::fprintf(stderr, msg(40, 6, "%1$s: 2512-680 Unable to query the active cluster for KVX.PeerNode data. "
                                            "hmn_query_p_select_bp returned error code = %2$d and error message:\n%3$s\n"),
                         MyName, q, k.error_text().c_str());
            result = 18;
            ended = true;
        } else if (n > 0 && r[0].error_code != 0) {
            std::fprintf(stderr,
                         msg(40, 7, "%1$s: 2512-681 Unable to query the active cluster for KVX.PeerNode data. "
                                    "hmn_query_p_select_bp returned successfully but retrieved data contains error "
                                    "code = %2$d and error message:\n%3$s\n"),
                         MyName, r[0].error_code, r[0].error_text ? r[0].error_text : "");
            result = 19;
            ended = true;
        } else {
            for (unsigned i = 0; i < n; ++i) {
                myMachine m;
                m.name = text_of(attr(r[i], "Name"));
                // If no node matches, the list stays empty and the function still succeeds; the
                // output is then just the header comment.
                if (hosts && !hosts->match(m.name)) continue;
                machines.push_back(m);
            }
        }
        // Released on the error paths too, and only after the names and error texts in it have
        // been used.
        if (r) k.free_response(r);
    } else {
        myMachine m;
        // The host terms are not applied here, so -h has no effect outside a peer domain.
        m.name = host;
        machines.push_back(m);
    }
    return !ended;
}

// Each machine's network interfaces as its adapters; a machine whose
// interfaces cannot be asked sets result.
void query_adapters(Csvk& k, void* session, std::vector<myMachine>& machines, int& result) {
    // A failure does not stop the loop. The machine keeps its place with no adapters and still
    // gets a machine stanza. A later failure overwrites result, also the 10 set by read_cluster,
    // and a later success does not clear it.
    for (myMachine& m : machines) {
        // For a node called nodea the selection reads NodeNameList == "nodea".
        const std::string selection = "NodeNameList == \"" + m.name + "\"";
        const char* ten[] = {"IPAddress", "SubnetMask", "Name", "DeviceName", "DevicePathName",
                             "DeviceSubType", "LogicalID", "NetworkID", "NetworkID64", "PortID"};
        const char* seven[] = {"IPAddress", "SubnetMask", "Name", "DeviceName", "DeviceSubType",
                               "LogicalID", "NetworkID"};
        hmn_response_t* r = nullptr;
        unsigned n = 0;
        // The last argument is the length of the name array, so the two must be changed together.
        int q = k.query(session, &r, &n, "KVX.NetworkInterface", selection.c_str(), ten, 10);
        if (q == 0 && n > 0 && r[0].error_code == HMN_NO_SUCH_ATTRIBUTE) {
            // An older level of the cluster services: fewer attributes.
            k.free_response(r);
            // Cleared after the release, so that a second query that fails without setting r does
            // not lead to the same response being freed twice.
            r = nullptr;
            n = 0;
            // DevicePathName, NetworkID64 and PortID are not asked for here. Their fields keep the
            // defaults, so network_id comes from NetworkID, and subtypes 9314 and 9315 have no
            // device_driver_name line.
            q = k.query(session, &r, &n, "KVX.NetworkInterface", selection.c_str(), seven, 7);
        }
        if (q != 0) {
            std::fprintf(stderr,
                         msg(40, 8, "%1$s: 2512-682 Unable to query OSI \"%2$s\" for KVX.NetworkInterface data. "
                                    "hmn_query_p_select_bp returned error code = %3$d and error message:\n%4$s\n"),
                         MyName, m.name.c_str(), q, k.error_text().c_str());
            result = 5;
        } else if (n > 0 && r[0].error_code != 0) {
            std::fprintf(stderr,
                         msg(40, 9, "%1$s: 2512-683 Unable to query OSI \"%2$s\" for KVX.NetworkInterface data. "
                                    "hmn_query_p_select_bp returned successfully but retrieved data contains "
                                    "error code = %3$d and error message:\n%4$s\n"),
                         MyName, m.name.c_str(), r[0].error_code, r[0].error_text ? r[0].error_text : "");
            result = 6;
        } else {
            for (unsigned i = 0; i < n; ++i) {
                myAdapter a;
                adapter_from(r[i], a);
                m.adapters.push_back(a);
            }
        }
        if (r) k.free_response(r);
    }
}

// The machine and adapter stanzas.
void print_stanzas(std::vector<myMachine>& machines, const XpdOptions& o, const std::string& cluster_name,
                   const std::string& cluster_id, const std::string& start_text) {
    const bool machines_only = o.machines_only;
    const char* adapter_option = o.adapter_option;
    // derive appends to the lists in each machine, so it must run just once per machine.
    for (myMachine& m : machines) derive(m, adapter_option);
    // The format has no newline of its own at the end, because the text from ctime already ends in
    // one.
    std::printf("\n#%s: Cluster = \"%s\" ID = \"%s\" on %s", MyName, cluster_name.c_str(), cluster_id.c_str(),
                start_text.c_str());
    for (const myMachine& m : machines) {
        if (!m.stanzaName.empty()) std::printf("\n%s: type = machine\n", m.stanzaName.c_str());
        // The machine stanza has kept the node name in this case; the message reports that and the
        // exit code does not change.
        if (adapter_option && !m.adapterNameFound)
            std::fprintf(stderr,
                         msg(40, 14, "%1$s: 2512-688 The \"-a\" parameter was specified but no adapters of type "
                                     "\"%2$s\" could be found for the OSI (machine) \"%3$s\". The KVX.PeerNode name "
                                     "is used for this machine stanza name.\n"),
                         MyName, adapter_option, m.stanzaName.c_str());
        if (!machines_only) line("adapter_stanzas", m.adapterStanzas);
        // Printed with -m as well, since the aliases belong to the machine stanza; the adapters
        // are therefore queried even when their own stanzas are not wanted.
        line("alias", m.alias);
        if (machines_only) continue;
        for (const myAdapter& a : m.adapters) {
            std::printf("\n%s: type = adapter\n", a.stanzaName.c_str());
            line("adapter_name", a.adapterName);
            line("network_type", a.networkType);
            line("interface_address", a.interfaceAddress);
            line("interface_netmask", a.interfaceNetmask);
            line("interface_name", a.interfaceName);
            // Empty, and so left out, when the machine has no adapter classed as "multilink".
            if (begins(a.adapterName, "sn")) line("multilink_address", m.multilinkAddress);
            if (!m.multilinkAddress.empty() && a.networkType == "multilink") line("multilink_list", m.multilinkList);
            line("logical_id", a.logicalIdText);
            line("adapter_type", a.adapterType);
            line("swx_type", a.swxType);
            line("device_driver_name", a.deviceDriverName);
            line("network_id", a.networkIdText);
            line("port_number", a.portNumber);
        }
    }
}

// The cluster-services libraries, from QW_CSVK_LIBDIR (else their
// installed place).
void open_csvk(Csvk& k, void*& mc, void*& cu) {
    const char* dir_env = std::getenv("QW_CSVK_LIBDIR");
    // An empty QW_CSVK_LIBDIR counts as unset.
    const std::string dir = dir_env && *dir_env ? dir_env : "/usr/sbin/csvk/lib";
    // Each symbol name is paired with the address of its field in k, and open_library writes
    // through that pointer. Name and field must agree, since the casts hide a mismatch from the
    // compiler.
    mc = open_library(dir + "/libcsvk_mc.so", {{"hmn_start_session_2", reinterpret_cast<void**>(&k.start_session)},
                                                      {"hmn_query_p_select_bp_1", reinterpret_cast<void**>(&k.query)},
                                                      {"hmn_free_response_1", reinterpret_cast<void**>(&k.free_response)},
                                                      {"hmn_end_session_1", reinterpret_cast<void**>(&k.end_session)}});
    cu = open_library(dir + "/libcsvk_cu.so", {{"cu_get_cluster_info_1", reinterpret_cast<void**>(&k.cluster_info)},
                                                      {"cu_get_error_1", reinterpret_cast<void**>(&k.get_error)},
                                                      {"cu_rel_error_1", reinterpret_cast<void**>(&k.rel_error)},
                                                      {"cu_get_errmsg_1", reinterpret_cast<void**>(&k.get_errmsg)},
                                                      {"cu_rel_errmsg_1", reinterpret_cast<void**>(&k.rel_errmsg)}});
}

// The active cluster's identifier and name; outside a peer domain only this
// host is described (result 10).  False (after 2512-677) when the cluster
// services cannot say.
bool read_cluster(Csvk& k, const char* host, std::string& cluster_id, std::string& cluster_name, bool& peer_domain,
                  int& result) {
    char info[CU_CLUSTER_INFO_BYTES + 64] = {0};
    const int rc = k.cluster_info(info);
    if (rc != 0) {
        std::fprintf(stderr,
                     msg(40, 3, "%1$s: 2512-677 Unable to obtain machine and adapter information for the current "
                                "CSVK Peer Domain.\ncu_get_cluster_info utility returned an error code of %2$d when "
                                "trying to determine the active cluster.\n"),
                     MyName, rc);
        return false;
    }
    // The buffer holds the identifier from byte 0 and the name from byte 64. The two terminators
    // limit each to 63 characters, so an overlong identifier cannot run on into the name.
    info[63] = info[127] = '\0';
    cluster_id = info;
    cluster_name = info + 64;
    if (cluster_name == "IW") {
        std::fprintf(stderr,
                     msg(40, 4, "%1$s: 2512-678 Unable to obtain machine and adapter information for the current "
                                "CSVK Peer Domain.\ncu_get_cluster_info utility returned a cluster name of %2$s "
                                "indicating that this is an Independent Workstation and that no cluster has been "
                                "started.\nExtracted data will contain information only for the local machine "
                                "\"%3$s\".\n"),
                     MyName, cluster_name.c_str(), host);
        peer_domain = false;
        // Not a failure here: the function still returns true and the local stanzas are written.
        // main ends with 10 unless query_adapters puts another code in its place.
        result = 10;
    }
    return true;
}

int main(int argc, char** argv) {
    const time_t started = std::time(nullptr);
    // ctime uses a static buffer, so the text is copied before another time call can change it.
    const std::string start_text = std::ctime(&started);
    // gethostname is given 256 of the 257 bytes, so the last one stays zero and the name is
    // terminated even if it was cut short.
    char host[257] = {0};
    ::gethostname(host, 256);
    // Must come before catopen, which with NL_CAT_LOCALE picks the catalogue language from the
    // locale set here.
    std::setlocale(LC_ALL, "");
    catalogue = catopen("qwrt.cat", NL_CAT_LOCALE);

    // Looked for ahead of getopt, which would report -? in the same way as a bad option. Found
    // here, it prints the usage on standard output and exits with 0.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) {
            usage(stdout);
            return 0;
        }
    XpdOptions o;
    int code = 0;
    if (!read_options(argc, argv, o, code)) return code;

    Csvk k;
    void* mc = nullptr;
    void* cu = nullptr;
    open_csvk(k, mc, cu);
    int result = 0;
    std::string cluster_id, cluster_name;
    bool peer_domain = true;
    if (!read_cluster(k, host, cluster_id, cluster_name, peer_domain, result)) return 16;
    void* session = nullptr;
    // The session kind follows from read_cluster, so the cluster must be read first.
    int src = k.start_session(nullptr, nullptr, peer_domain ? HMN_SESSION_PEER_DOMAIN : HMN_SESSION_LOCAL, &session);
    if (src != 0) {
        std::fprintf(stderr, msg(40, 5, "%1$s: 2512-679 Unable to start hmn session. hmn_start_session returned "
                                        "error code = %2$d and error message:\n%3$s\n"),
                     MyName, src, k.error_text().c_str());
        return 17;
    }
    std::vector<myMachine> machines;
    const bool found = find_machines(k, session, peer_domain, o.hosts.get(), host, machines, result);
    if (found) query_adapters(k, session, machines, result);
    // Reached also when find_machines failed, so a started session is ended either way. Printing
    // can wait until afterwards because the machines hold their own copies of the data.
    const int erc = k.end_session(session);
    if (erc != 0) {
        std::fprintf(stderr, msg(40, 10, "%1$s: 2512-684 Unable to end hmn session. hmn_end_session returned error "
                                         "code = %2$d and error message:\n%3$s\n"),
                     MyName, erc, k.error_text().c_str());
        // An earlier code is kept, as it says more about what is lacking in the output; the
        // stanzas are still printed.
        if (result == 0) result = 1;
    }
    if (!found) return result;

    print_stanzas(machines, o, cluster_name, cluster_id, start_text);
    std::fflush(stdout);
    // The function pointers in k are invalid from here on, so the libraries are closed only after
    // their last use.
    dlclose(cu);
    dlclose(mc);
    if (catalogue != reinterpret_cast<nl_catd>(-1)) catclose(catalogue);
    return result;
}
