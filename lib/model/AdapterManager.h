// An adapter that manages switch adapters: one entry of a machine's adapter
// list standing for several switch adapters, which it holds (each with a
// reference) and walks for its owner.
//
// Identity: class code QW_ADAPTER_MANAGER (93); a manager answers isType
// for that code and for the codes of its bases.  Nothing of the node's
// report makes managers: a machine's managers are its owner's.
#pragma once

#include <cstdint>
#include <vector>

#include "model/AdapterUsage.h"

constexpr int32_t QW_ADAPTER_MANAGER = 93;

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
    const char* type_name() const override { return "QwAdapterManager"; }
    int isType(int32_t code) const override { return code == QW_ADAPTER_MANAGER ? 1 : QwAdapter::isType(code); }

    // Takes the adapter under the manager (with a reference; once).
    void manage(QwSwitchAdapter* adapter);
    int managedCount() const { return static_cast<int>(managed_.size()); }
    // Calls f for each managed adapter in the order they were taken, until
    // f answers 0; answers the last answer (1 when none was asked).
    int traverse(Functor& f);
    // After a walk that marked the managed adapters: the manager belongs
    // to the generation of the adapters it manages, the oldest of them
    // (its own when it manages none).
    void followManaged();

private:
    std::vector<QwSwitchAdapter*> managed_;
};
