// The configuration that one user of it works under: a cluster record and
// the stanzas beside it.
//
// The process's (Configuration::process()) is the one the reader installs
// (config/ConfigFile.h): QwConfig::this_cluster and the process's stanza
// set, followed through every re-read.  An OwnConfiguration is read apart
// from it, for a user that must not share the process's (one of several
// central manager states in a process, each on a configuration of its own).
#pragma once

#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "util/QwString.h"

class QwCluster;

class Configuration {
public:
    virtual ~Configuration() = default;

    // The cluster record; null before one has been read.
    virtual QwCluster* cluster() const = 0;
    // The stanza of that name and type, with a reference that the caller
    // releases with rel_ref; null when there is none.
    virtual QwConfig* stanza(const string& name, QW_Type type) const = 0;
    // The stanza of that name, else the "default" stanza of the type (with a
    // reference, as stanza); null when there is neither.
    QwConfig* own_or_default(const string& name, QW_Type type) const;
    // As own_or_default, with a D_ALWAYS message when there is neither.
    QwConfig* stanza_or_default(const string& name, QW_Type type) const;

    // The process's configuration.
    static Configuration& process();
};

class OwnConfiguration : public Configuration {
public:
    OwnConfiguration() = default;
    ~OwnConfiguration() override;
    OwnConfiguration(const OwnConfiguration&) = delete;
    OwnConfiguration& operator=(const OwnConfiguration&) = delete;

    // Reads the configuration file and the administration file it names as
    // ConfigFile::read does, into this configuration alone: the process's
    // is left as it is and its generation is not raised (the records are
    // of the generation current now).  Answers 1; 0 after a logged reason
    // when a file cannot be read or holds a syntax error, and then nothing
    // is read.  Read once, before the configuration is handed out.
    int read(const char* config_path);

    QwCluster* cluster() const override { return cluster_; }
    QwConfig* stanza(const string& name, QW_Type type) const override;

private:
    QwCluster* cluster_ = nullptr;
    mutable StanzaTable stanzas_;
};
