/*
 * Gives callers one interface for looking up the cluster and stanzas, backed either by the
 * process's installed configuration or by a private one. The base class adds the fallback to the
 * "default" stanza on top of the virtual stanza look-up, so both kinds share it.
 */
#include "config/Configuration.h"

#include "config/ConfigFile.h"
#include "config/Keywords.h"
#include "log/Debug.h"

namespace {

// Holds no state: each call asks QwConfig afresh, so a newly installed configuration is seen at
// once.
class ProcessConfiguration : public Configuration {
public:
    QwCluster* cluster() const override { return QwConfig::this_cluster; }
    QwConfig* stanza(const string& name, QW_Type type) const override { return QwConfig::find_stanza(name, type); }
};

}  // namespace

QwConfig* Configuration::own_or_default(const string& name, QW_Type type) const {
    QwConfig* found = stanza(name, type);
    // The name test spares a second look-up when "default" itself was the one not found.
    if (!found && name != "default") found = stanza(string("default"), type);
    return found;
}

QwConfig* Configuration::stanza_or_default(const string& name, QW_Type type) const {
    QwConfig* found = own_or_default(name, type);
    if (!found) {
        const char* type_name = stanza_type_name(type);
        dprintfx(D_ALWAYS, "There is no %s stanza \"%s\" and no \"default\" %s stanza.\n",
                 type_name ? type_name : "such", name.chars(), type_name ? type_name : "such");
    }
    return found;
}

Configuration& Configuration::process() {
    // Never destroyed: threads may read the configuration while the process ends.
    static Configuration* process = new ProcessConfiguration;
    return *process;
}

OwnConfiguration::~OwnConfiguration() {
    if (cluster_) cluster_->rel_ref("OwnConfiguration");
}

int OwnConfiguration::read(const char* config_path) {
    // One object reads successfully once; after a failure cluster_ is still null, so the call may
    // be repeated.
    if (cluster_) return 0;
    QwCluster* cluster = new QwCluster;
    cluster->get_ref("OwnConfiguration");
    if (!ConfigFile::read_apart(config_path, *cluster, stanzas_)) {
        cluster->rel_ref("OwnConfiguration");
        return 0;
    }
    cluster_ = cluster;
    return 1;
}

QwConfig* OwnConfiguration::stanza(const string& name, QW_Type type) const { return stanzas_.find(name, type); }
