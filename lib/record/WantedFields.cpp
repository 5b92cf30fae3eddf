/*
 * Folds no request, no vector and an empty vector into null, so a non-null result has elements.
 */
#include "record/FieldTable.h"
#include "record/RouteRequest.h"

const Vector<int>* wanted_specifications() {
    RouteRequest* request = RouteRequest::of_calling_thread();
    if (!request) return nullptr;
    const Vector<int>* v = request->specificationVector();
    return v && v->size() > 0 ? v : nullptr;
}
