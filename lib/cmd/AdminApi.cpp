#include "cmd/AdminApi.h"

#include <sys/stat.h>

#include <memory>

#include "cmd/QwApi.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "model/CmdParms.h"
#include "record/Element.h"
#include "security/ClusterKey.h"
#include "stream/NetStream.h"
#include "stream/Vector.h"

namespace {

void set(std::string* out, const std::string& text) {
    if (out) *out = text;
}

bool supported(int version, std::string* error) {
    if (version == QW_API_VERSION) return true;
    set(error, "The interface version " + std::to_string(version) + " is not supported.");
    return false;
}

// Opens the central manager and sends the command code and the record.
bool send_request(int32_t code, Element* record, std::unique_ptr<QwStream>& s, std::string* error) {
    string reason;
    if (!ApiProcess::create(1)->config()) {
        set(error, "The configuration could not be read.");
        return false;
    }
    if (open_central_manager(nullptr, s, reason) != QW_API_OK) {
        set(error, std::string("The central manager cannot be reached: ") + reason.chars());
        return false;
    }
    s->encode();
    if (!(s->route(code) && (!record || record->route(*s)) && s->endofrecord(1))) {
        set(error, "The request could not be sent to the central manager.");
        return false;
    }
    return true;
}

}  // namespace

int qw_run_scheduler(int version, std::string* error) {
    if (!supported(version, error)) return -1;
    std::unique_ptr<QwStream> s;
    CmdParms parms(0);
    parms.get_ref(nullptr);
    if (!send_request(134, &parms, s, error)) return -1;
    s->decode();
    int32_t answer = 0;
    if (!s->route(answer)) {
        set(error, "The central manager did not answer the request.");
        return -1;
    }
    if (answer == -7) set(error, "Only a Queuewright administrator may ask for a scheduling cycle.");
    if (answer == -4) set(error, "The negotiator interval is not 0: the central manager schedules on its own interval.");
    if (answer != 0 && answer != -7 && answer != -4) {
        set(error, "The central manager refused the request.");
        return -1;
    }
    return answer;
}

int qw_active_schedds(int version, std::vector<std::string>& names, int* administrator, std::string* error) {
    if (!supported(version, error)) return -1;
    std::unique_ptr<QwStream> s;
    if (!send_request(14, nullptr, s, error)) return -1;
    s->decode();
    names.clear();
    // String elements, then one integer element.
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(*s, e) || !e) {
            set(error, "The answer of the central manager broke off.");
            names.clear();
            return -1;
        }
        string text;
        int value = 0;
        if (e->type() == QW_STRING) {
            e->to_string(text);
            names.push_back(text.chars());
            e->deallocate();
            continue;
        }
        const int is_int = e->type() == QW_INTEGER && e->to_int(value);
        e->deallocate();
        if (!is_int) {
            set(error, "The answer of the central manager was not understood.");
            names.clear();
            return -1;
        }
        if (administrator) *administrator = value;
        return 0;
    }
}

int qw_clean_machines(int version, const std::vector<std::string>& hosts, std::string* error) {
    if (!supported(version, error)) return -1;
    Vector<string>* list = new Vector<string>(0, 5);
    for (const std::string& h : hosts) list->insert(string(h.c_str()));
    ArrayElement names(QW_STRING, list, 1);
    std::unique_ptr<QwStream> s;
    if (!send_request(21, &names, s, error)) return -1;
    s->decode();
    int32_t answer = 0;
    if (!s->route(answer)) {
        set(error, "The central manager did not answer the request.");
        return -1;
    }
    if (answer == -7) set(error, "Only a Queuewright administrator may declare machines down.");
    else if (answer != 0) set(error, "The central manager refused the request.");
    return answer == 0 ? 0 : answer == -7 ? -7 : -1;
}

int qw_cluster_auth(int version, std::string* report, std::string* error) {
    if (!supported(version, error)) return -1;
    QwCluster* c = ApiProcess::create(1)->config();
    if (!c) {
        set(error, "The configuration could not be read.");
        return -1;
    }
    const string path = c->cluster_key_file;
    if (path.empty()) {
        set(error, "No CLUSTER_KEY_FILE is configured.");
        return -1;
    }
    struct stat st;
    if (lstat(path.chars(), &st) == 0) {
        set(error, std::string("The cluster key ") + path.chars() + " exists already; it was left as it is.");
        return -2;
    }
    if (!ClusterKey::generate(path.chars())) {
        set(error, std::string("The cluster key ") + path.chars() + " could not be written.");
        return -3;
    }
    set(report, std::string("The cluster key ") + path.chars() + " was created.");
    return 0;
}

int qw_start_step(int version, const std::string& step_id, const std::vector<std::string>& machines,
                  std::string* error) {
    if (!supported(version, error)) return 1;
    StartParms parms(0);
    parms.get_ref(nullptr);
    parms.stepId = string(step_id.c_str());
    for (const std::string& m : machines) parms.nodeList.insert(string(m.c_str()));
    std::unique_ptr<QwStream> s;
    if (!send_request(84, &parms, s, error)) return 1;
    s->decode();
    int32_t answer = 0;
    if (!s->route(answer)) {
        set(error, "The central manager did not answer the request.");
        return 1;
    }
    if (answer != 0) set(error, "The central manager refused to start step " + step_id + " (" + std::to_string(answer) + ").");
    return answer;
}
