// Several clusters of one multicluster on this host, each a whole road
// (central manager, scheduling daemon, node daemons) with its own ports,
// tree and configuration: each cluster names the others in its
// MULTICLUSTER_LIST with the stream port of their scheduling daemons, and
// all share the first cluster's key.  The ports are taken before any
// cluster starts, so that every cluster can name every other.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ProcessTestUtil.h"
#include "RoadCluster.h"

namespace qwtest {

class Multicluster {
public:
    struct Member {
        std::string name;
        Road::Options options;  // CLUSTER_NAME, MULTICLUSTER_LIST, the port and key are set here
    };
    // extra_members: further name@host:port entries every cluster lists
    // (clusters the test plays itself, or that do not exist).
    explicit Multicluster(std::vector<Member> members, const std::vector<std::string>& extra_members = {}) {
        std::vector<int> ports;
        for (std::size_t i = 0; i < members.size(); ++i) {
            int p = 0;
            do p = free_port();
            while (p <= 0 || std::find(ports.begin(), ports.end(), p) != ports.end());
            ports.push_back(p);
        }
        for (std::size_t i = 0; i < members.size(); ++i) {
            Road::Options o = members[i].options;
            o.schedd_port = ports[i];
            if (i > 0) o.key_file = roads_[members[0].name]->key_path();
            std::string list;
            for (std::size_t k = 0; k < members.size(); ++k)
                if (k != i) list += " " + members[k].name + "@localhost:" + std::to_string(ports[k]);
            for (const std::string& e : extra_members) list += " " + e;
            o.config_extra += "QWRT_ADMIN = root\nCLUSTER_NAME = " + members[i].name + "\n";
            if (!list.empty()) o.config_extra += "MULTICLUSTER_LIST =" + list + "\n";
            order_.push_back(members[i].name);
            roads_[members[i].name].reset(new Road(o));
        }
    }
    Road& operator[](const std::string& name) { return *roads_.at(name); }
    const std::vector<std::string>& names() const { return order_; }
    // A command of cluster's configuration, in its work directory.
    CommandResult run(const std::string& cluster, const std::string& program, const std::vector<std::string>& args,
                      int timeout_ms = 120000) {
        Road& r = *roads_.at(cluster);
        return run_command(program, args, r.tree().path("Qwrt_config"), r.tree().path("work"), -1, timeout_ms);
    }

private:
    std::vector<std::string> order_;
    std::map<std::string, std::unique_ptr<Road>> roads_;
};

}  // namespace qwtest
