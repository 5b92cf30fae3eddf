#include "record/FieldTable.h"
#include "thread/Thread.h"
#include "trans/TransAction.h"

const Vector<int>* wanted_specifications() {
    Thread* t = Thread::current();
    TransAction* tr = t ? static_cast<TransAction*>(t->transaction()) : nullptr;
    if (!tr) return nullptr;
    const Vector<int>* v = tr->specificationVector();
    return v && v->size() > 0 ? v : nullptr;
}
