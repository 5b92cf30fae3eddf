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
    virtual int isCurrent() { return config_generation_.load() == global_config_count.load() ? 1 : 0; }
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

    int32_t config_generation() const { return config_generation_.load(); }
    void set_config_generation(int32_t generation) { config_generation_.store(generation); }

    // ---- the configuration that the reader installed (config/Stanzas.h,
    // config/ConfigFile.h) ----

    // The cluster record; null until a configuration has been read.
    static QwCluster* this_cluster;

    // Every record handed out by these lookups comes with a reference that
    // the caller releases with rel_ref.
    //
    // The stanza of that name and type, or null when there is none.
    static QwConfig* find_stanza(const string& name, QW_Type type);
    // The stanza of that name, else the "default" stanza of the type; null,
    // after a D_ALWAYS message, when there is neither.
    static QwConfig* get_stanza(const string& name, QW_Type type);
    // The same for the substanzas of this record (a class stanza's user
    // substanzas): find_substanza answers the one of that name or null,
    // get_substanza falls back to this record's "default" substanza.  A
    // record has substanzas of a type when its select_substanza_list
    // answers a list (config/Stanzas.h) for it.
    QwConfig* find_substanza(const string& name, QW_Type type);
    QwConfig* get_substanza(const string& name, QW_Type type);

    // Registers a name as a stanza of the type: the stanza of that name, or
    // a new one made from the type's "default" stanza in the current
    // generation.  Null for an unknown type or an empty name.
    static QwConfig* add_stanza(const string& name, QW_Type type);
    // add_stanza for every text of a string array element (every number of
    // an integer array element, as its decimal text), each reference
    // released again.  Answers the number of names registered; 0 for a null
    // or other element.
    static int add_stringlist(Element* list, QW_Type type);
    static int add_intlist(Element* list, QW_Type type);
    // Appends every text (number) of the array element to out; the owner is
    // the record the list is for.  Answers the number appended; 0 for a null
    // or other element.
    static int insert_stringlist(QwConfig* owner, Element* list, Vector<string>& out);
    static int insert_intlist(QwConfig* owner, Element* list, Vector<int>& out);
    // 1 for the stanza types whose records are made both from the
    // administration file and at run time (features and pools) and are kept
    // as they are across re-reads; else 0.
    static int isHybrid(QW_Type type);

protected:
    // A reread moves a kept record to the new generation while other
    // threads ask whether it is current.
    std::atomic<int32_t> config_generation_;
};
