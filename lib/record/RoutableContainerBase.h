// A standard container that can be routed.  The base sends and reads
// nothing and reports failure; a subclass that travels replaces route().
#pragma once

class QwStream;

template <class C, class T>
class RoutableContainerBase : public C {
public:
    using C::C;
    virtual ~RoutableContainerBase() {}
    virtual int route(QwStream&) { return 0; }
};
