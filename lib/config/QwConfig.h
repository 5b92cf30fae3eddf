// Configuration records: ConfigContext is a named record, QwConfig a
// configuration stanza record that knows the configuration generation it
// was read in.  The configuration file reader fills them; these classes give
// the defaults that every stanza class starts from.
#pragma once

#include <atomic>
#include <cstdint>

#include "record/Context.h"
#include "util/QwString.h"

class Machine;
class QwCluster;
struct _record_list;

class ConfigContext : public Context {
public:
    ConfigContext() = default;
    ~ConfigContext() override;

    // A bare configuration record does not travel.
    int encode(QwStream&) override { return 0; }
    Element* fetch(QW_Specification) override { return nullptr; }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    // Takes nothing: answers 0 and the value stays the caller's.
    int insert(QW_Specification, Element*) override { return 0; }
    int do_insert(QW_Specification, Element*) override { return 1; }
    void do_init() override {}
    Element* fetch_reference(NameRef*) override { return nullptr; }

    virtual int append(QW_Specification, Element*) { return 0; }
    // Sets the record's name.
    virtual void init(const string& name) { name_ = name; }
    virtual int verify() { return 0; }
    // Fills the record with its class's defaults.  A class without defaults
    // must not be asked: the base stops the process with a failed assertion.
    virtual void init_default();
    virtual int default_is_initialized() { return 0; }
    virtual string getMyName() { return name_; }
    // A new string element holding the name.
    virtual Element* key() { return Element::allocate_string(name_); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }

    const string& name() const { return name_; }

protected:
    string name_;
};

class QwConfig : public ConfigContext {
public:
    // The process-wide configuration generation: raised each time the
    // configuration is read anew.
    static std::atomic<int32_t> global_config_count;

    // A record starts in the generation that is current when it is made.
    QwConfig();
    ~QwConfig() override;

    Element* fetch(QW_Specification) override { return nullptr; }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    // do_insert through the virtual table, so the stanza class's own takes
    // the value; then the value's deallocate().  Answers do_insert's result.
    int insert(QW_Specification spec, Element* value) override;

    virtual void clearSubstanzas() {}
    // 1 when the record belongs to the current configuration generation.
    virtual int isCurrent() { return config_generation_ == global_config_count.load() ? 1 : 0; }
    // 1 while someone besides the record's owner holds a reference.
    virtual int inUse() { return display_ref() > 1 ? 1 : 0; }
    virtual void refresh(QwConfig*) {}
    virtual int reInit() { return 1; }
    virtual int merge(QwConfig*) { return 1; }
    virtual void scrubAdapters(_record_list*, _record_list*) {}
    virtual Machine* getDynamicMachine() { return nullptr; }
    virtual int isUptoDate() { return 0; }
    virtual void saveConfigFileStatus() {}
    virtual void processMuster(QwCluster*, _record_list*) {}
    virtual void* select_substanza_list(QW_Type) { return nullptr; }

    int32_t config_generation() const { return config_generation_; }
    void set_config_generation(int32_t generation) { config_generation_ = generation; }

protected:
    int32_t config_generation_;
};
