// Stand-in of the monitoring-and-control library libcsvk_mc: sessions and
// the two resource classes qwextXPD asks for, answered from this host.
//
// - KVX.PeerNode: the peer domain's nodes: CSVK_PEER_NODES (names joined by
//   ",") when set, else this host alone; attribute Name.
// - KVX.NetworkInterface with the selection NodeNameList == "<node>": for
//   this host, one entry per IPv4 address of its network interfaces
//   (getifaddrs), with Name and DeviceName the interface, DevicePathName
//   /dev/<interface>, IPAddress, SubnetMask, DeviceSubType the interface's
//   hardware type (/sys/class/net/<interface>/type: 1 Ethernet, 32
//   InfiniBand, 772 loopback ...), LogicalID its index, NetworkID the
//   network's address as a number, NetworkID64 0, PortID 0 and OpState (1
//   online, 0 offline; see csvk_events.cpp); another node
//   has no interfaces this host can see.  An attribute the class does not
//   have answers the entry's error code HMN_NO_SUCH_ATTRIBUTE.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "csvk.h"

extern "C" void csvk_set_error(int code, const char* text);
extern "C" uint32_t csvk_op_state(const char* name);
extern "C" void csvk_events_end(void* session);

namespace {

struct Session {
    int option;
};

// An entry's attributes and the texts they point into.
struct Entry {
    std::vector<hmn_attr_t> attrs;
    std::vector<std::string*> texts;
};

struct Answer {
    std::vector<hmn_response_t> entries;
    std::vector<Entry*> owned;
    std::vector<std::string*> errors;
};

struct alignas(16) Header {
    Answer* owner;
};

void free_answer(Answer* a) {
    for (Entry* e : a->owned) {
        for (std::string* t : e->texts) delete t;
        delete e;
    }
    for (std::string* t : a->errors) delete t;
    delete a;
}

std::string this_host() {
    char b[257] = {0};
    ::gethostname(b, sizeof b - 1);
    return b;
}

bool same_host(const std::string& a, const std::string& b) {
    auto shortname = [](const std::string& s) { return s.substr(0, s.find('.')); };
    return a == b || shortname(a) == shortname(b);
}

uint32_t device_sub_type(const char* ifname) {
    const std::string path = std::string("/sys/class/net/") + ifname + "/type";
    FILE* f = std::fopen(path.c_str(), "r");
    unsigned v = 0;
    if (f) {
        if (std::fscanf(f, "%u", &v) != 1) v = 0;
        std::fclose(f);
    }
    return v;
}

// The node names' entries; attrs names the attributes asked for.
struct Attr {
    std::string name;
    int type;
    std::string text;
    uint64_t number;
};

void add_entry(Answer& a, const std::vector<Attr>& have, const char** attributes, unsigned attribute_count) {
    Entry* e = new Entry;
    a.owned.push_back(e);
    hmn_response_t r{};
    for (unsigned i = 0; i < attribute_count; ++i) {
        const Attr* found = nullptr;
        for (const Attr& h : have)
            if (attributes[i] && h.name == attributes[i]) found = &h;
        if (!found) {
            std::string* why = new std::string(std::string("the class has no attribute ") +
                                               (attributes[i] ? attributes[i] : "(null)"));
            a.errors.push_back(why);
            r.error_code = HMN_NO_SUCH_ATTRIBUTE;
            r.error_text = why->c_str();
            continue;
        }
        hmn_attr_t x{};
        std::string* name = new std::string(found->name);
        e->texts.push_back(name);
        x.name = name->c_str();
        x.type = found->type;
        if (found->type == HMN_TEXT) {
            std::string* t = new std::string(found->text);
            e->texts.push_back(t);
            x.value.text = t->c_str();
        } else if (found->type == HMN_UINT32) {
            x.value.u32 = static_cast<uint32_t>(found->number);
        } else if (found->type == HMN_INT32) {
            x.value.i32 = static_cast<int32_t>(found->number);
        } else {
            x.value.u64 = found->number;
        }
        e->attrs.push_back(x);
    }
    if (r.error_code == 0) r.error_text = "";
    r.attrs = e->attrs.data();
    r.attr_count = static_cast<unsigned>(e->attrs.size());
    a.entries.push_back(r);
}

// "NodeNameList == \"<name>\"": the name.
bool selected_node(const char* selection, std::string& node) {
    if (!selection) return false;
    const char* q = std::strchr(selection, '"');
    const char* e = q ? std::strchr(q + 1, '"') : nullptr;
    if (!q || !e || std::strncmp(selection, "NodeNameList", 12) != 0) return false;
    node.assign(q + 1, static_cast<std::size_t>(e - q - 1));
    return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int hmn_start_session_2(void*, void*, int option, void** session) {
    if (!session) {
        csvk_set_error(2, "no place for the session handle");
        return 2;
    }
    if (option != HMN_SESSION_LOCAL && option != HMN_SESSION_PEER_DOMAIN) {
        csvk_set_error(3, "unknown session option");
        return 3;
    }
    *session = new Session{option};
    return 0;
}

__attribute__((visibility("default"))) int hmn_query_p_select_bp_1(void* session, hmn_response_t** response,
                                                                    unsigned* count, const char* resource_class,
                                                                    const char* selection, const char** attributes,
                                                                    unsigned attribute_count) {
    if (!session || !response || !count || !resource_class) {
        csvk_set_error(4, "a query needs a session, a class and room for its answer");
        return 4;
    }
    Answer* a = new Answer;
    const std::string me = this_host();
    if (std::strcmp(resource_class, "KVX.PeerNode") == 0) {
        std::vector<std::string> nodes;
        const char* list = std::getenv("CSVK_PEER_NODES");
        if (list && *list) {
            std::string s(list);
            for (std::size_t at = 0; at <= s.size();) {
                const std::size_t comma = s.find(',', at);
                const std::string n = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                if (!n.empty()) nodes.push_back(n);
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        } else {
            nodes.push_back(me);
        }
        for (const std::string& n : nodes) add_entry(*a, {{"Name", HMN_TEXT, n, 0}}, attributes, attribute_count);
    } else if (std::strcmp(resource_class, "KVX.NetworkInterface") == 0) {
        std::string node;
        if (!selected_node(selection, node)) {
            free_answer(a);
            csvk_set_error(5, "the selection names no node");
            return 5;
        }
        ifaddrs* list = nullptr;
        if (same_host(node, me) && ::getifaddrs(&list) == 0) {
            for (ifaddrs* i = list; i; i = i->ifa_next) {
                if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
                char addr[INET_ADDRSTRLEN], mask[INET_ADDRSTRLEN];
                const in_addr ip = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
                const in_addr nm = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr;
                ::inet_ntop(AF_INET, &ip, addr, sizeof addr);
                ::inet_ntop(AF_INET, &nm, mask, sizeof mask);
                const std::string name = i->ifa_name;
                const uint64_t network = ntohl(ip.s_addr & nm.s_addr);
                add_entry(*a,
                          {{"IPAddress", HMN_TEXT, addr, 0},
                           {"SubnetMask", HMN_TEXT, mask, 0},
                           {"Name", HMN_TEXT, name, 0},
                           {"DeviceName", HMN_TEXT, name, 0},
                           {"DevicePathName", HMN_TEXT, "/dev/" + name, 0},
                           {"DeviceSubType", HMN_UINT32, "", device_sub_type(i->ifa_name)},
                           {"LogicalID", HMN_INT32, "", static_cast<uint64_t>(if_nametoindex(i->ifa_name))},
                           {"NetworkID", HMN_UINT32, "", network},
                           {"NetworkID64", HMN_UINT64, "", 0},
                           {"PortID", HMN_UINT32, "", 0},
                           {"OpState", HMN_UINT32, "", csvk_op_state(i->ifa_name)}},
                          attributes, attribute_count);
            }
            ::freeifaddrs(list);
        }
    } else {
        free_answer(a);
        csvk_set_error(6, (std::string("unknown resource class ") + resource_class).c_str());
        return 6;
    }
    *count = static_cast<unsigned>(a->entries.size());
    // The entries follow a header that names the answer owning their
    // attributes and texts.
    const std::size_t n = a->entries.size();
    char* block = static_cast<char*>(std::malloc(sizeof(Header) + sizeof(hmn_response_t) * (n ? n : 1)));
    if (!block) {
        free_answer(a);
        csvk_set_error(8, "out of memory");
        return 8;
    }
    Header* h = reinterpret_cast<Header*>(block);
    h->owner = a;
    if (n) std::memcpy(block + sizeof(Header), a->entries.data(), sizeof(hmn_response_t) * n);
    *response = reinterpret_cast<hmn_response_t*>(block + sizeof(Header));
    return 0;
}

__attribute__((visibility("default"))) int hmn_free_response_1(hmn_response_t* response) {
    if (!response) return 0;
    char* block = reinterpret_cast<char*>(response) - sizeof(Header);
    free_answer(reinterpret_cast<Header*>(block)->owner);
    std::free(block);
    return 0;
}

__attribute__((visibility("default"))) int hmn_end_session_1(void* session) {
    if (!session) {
        csvk_set_error(7, "no session to end");
        return 7;
    }
    csvk_events_end(session);
    delete static_cast<Session*>(session);
    return 0;
}

}  // extern "C"
