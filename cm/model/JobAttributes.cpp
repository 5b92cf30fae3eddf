/*
 * Keeps a job's named values in a map, each access under the map's lock, and lets them hide the
 * values of the same name that Job::fetch would give. set_job_attribute writes through the setters
 * and cmJob::fetch reads back.
 */
#include "model/JobAttributes.h"

#include "model/cmJob.h"
#include "record/Element.h"

void JobAttributes::set_int(const char* name, int32_t value) {
    if (!name) return;
    std::lock_guard<std::mutex> hold(lock_);
    Value& v = values_[name];
    // The field of the other kind is reset too, so a replaced value leaves nothing behind.
    v.is_text = false;
    v.number = value;
    v.text.clear();
}

void JobAttributes::set_text(const char* name, const string& value) {
    if (!name) return;
    std::lock_guard<std::mutex> hold(lock_);
    Value& v = values_[name];
    v.is_text = true;
    v.number = 0;
    v.text = value.chars();
}

Element* JobAttributes::fetch(const char* name) {
    if (!name) return nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    auto it = values_.find(name);
    if (it == values_.end()) return nullptr;
    // Built under the lock, since a setter on another thread could change the text c_str() points
    // into.
    if (it->second.is_text) return Element::allocate_string(it->second.text.c_str());
    return Element::allocate_int(it->second.number);
}

int JobAttributes::count() {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(values_.size());
}

void set_job_attribute(cmJob* job, const char* name, const string* text, int32_t value) {
    if (!job || !name) return;
    // An empty text is still stored as a text.
    if (text)
        job->attributes().set_text(name, *text);
    else
        job->attributes().set_int(name, value);
}

Element* cmJob::fetch(const char* name) {
    if (JobAttributes* values = attributesMade()) {
        if (Element* e = values->fetch(name)) return e;
    }
    return Job::fetch(name);
}
