// An adapter that manages switch adapters: one entry of a machine's adapter
// list standing for the machine's switch adapters, which it holds (each with
// a reference) and walks for its owner.
//
// Identity: class code QW_ADAPTER_MANAGER (93); a manager answers isType
// for that code, for the aggregate-adapter code QW_AGGREGATE_ADAPTER (95):
// an adapter that lists switch adapters under it, as the machine listings
// show them, and for the codes of its bases.  It answers no switch-adapter
// code, so walks for switch adapters pass it by.  A manager is no physical
// adapter: it serves no requirement itself and no usage can be placed on
// it; the adapters it manages do that, as entries of the same list.
//
// On the wire (record type QW_ADAPTER_MANAGER_RECORD) a manager carries the
// adapter's fields and the names of the adapters it manages (27014); the
// receiver links it to the switch adapters of those names in the machine's
// list (QwMachine::linkAdapterManagers) once the list is decoded.
#pragma once

#include <cstdint>
#include <vector>

#include "model/AdapterUsage.h"
#include "stream/Vector.h"

constexpr int32_t QW_ADAPTER_MANAGER = 93;
constexpr int32_t QW_AGGREGATE_ADAPTER = 95;
constexpr QW_Type QW_ADAPTER_MANAGER_RECORD = static_cast<QW_Type>(102);

class QwAdapterManager : public QwAdapter {
public:
    // What a walk calls for each managed adapter: 1 to go on, 0 to stop.
    class Functor {
    public:
        virtual ~Functor() = default;
        virtual int operator()(QwSwitchAdapter* adapter) = 0;
    };

    QwAdapterManager() = default;
    ~QwAdapterManager() override;
    QW_Type sub_type() const override { return QW_ADAPTER_MANAGER_RECORD; }
    const char* type_name() const override { return "QwAdapterManager"; }
    int isType(int32_t code) const override {
        return code == QW_ADAPTER_MANAGER || code == QW_AGGREGATE_ADAPTER ? 1 : QwAdapter::isType(code);
    }
    // A manager serves nothing itself.
    bool serves(const AdapterReq&) const override { return false; }

    using QwAdapter::fetch;
    int encode(QwStream& stream) override;
    int decode(QW_Specification spec, QwStream& stream) override;
    Element* fetch(QW_Specification spec) override;

    // Takes the adapter under the manager (with a reference; once).
    void manage(QwSwitchAdapter* adapter);
    // Lets every managed adapter go (their references released).
    void unmanageAll();
    int managedCount() const { return static_cast<int>(managed_.size()); }
    // The names of the managed adapters: those taken, or, on a record just
    // decoded, those the sender named.
    const Vector<string>& managedNames() const { return names_; }
    // Whether the names came from the wire and the manager is not linked
    // to its adapters yet.
    bool namesPending() const { return names_pending_; }
    void namesLinked() { names_pending_ = false; }
    // Calls f for each managed adapter in the order they were taken, until
    // f answers 0; answers the last answer (1 when none was asked).
    int traverse(Functor& f);
    // After a walk that marked the managed adapters: the manager belongs
    // to the generation of the adapters it manages, the oldest of them
    // (its own when it manages none).
    void followManaged();
    // The manager's window count and link state follow its adapters': the
    // sum of their windows (-1 when none of them has a window limit), up
    // when any of them is up.  Answers 1 when either changed.
    int summarizeManaged();

private:
    std::vector<QwSwitchAdapter*> managed_;
    Vector<string> names_{0, 4};
    bool names_pending_ = false;
};
