#include "cmd/SpoolMoveApi.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "cmd/CmdLine.h"
#include "cmd/QwApi.h"
#include "stream/NetStream.h"
#include "submit/Submit.h"

namespace {

int failed(QwError** error, const std::string& text) {
    if (error) *error = (new QwError(1, text + "\n"))->chain(*error);
    return -1;
}

}  // namespace

int qw_move_spool(int version, QW_MOVE_SPOOL_PARMS** parms, QwMoveSpoolCallback callback, QwError** error) {
    const std::string program = MyName ? MyName : "qw_move_spool";
    if (version != 340) return failed(error, program + ": the programming interface version is not 340.");
    if (!parms || !parms[0] || !parms[0]->hosts || !parms[0]->hosts[0] || parms[0]->hosts[1])
        return failed(error, program + ": exactly one scheduling daemon host must be named.");
    const std::string host = parms[0]->hosts[0];
    std::string dir = parms[0]->directory ? parms[0]->directory : "";
    if (dir.empty()) return failed(error, program + ": no spool directory was named.");
    // The daemon reads the directory: a relative one is the caller's.
    if (dir[0] != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) return failed(error, program + ": the current directory cannot be had.");
        dir = std::string(cwd) + "/" + dir;
    }
    std::unique_ptr<QwStream> s;
    string reason;
    if (open_schedd(host.c_str(), s, reason) != QW_API_OK)
        return failed(error, program + ": Cannot connect to the scheduling daemon on " + host + ": " +
                                 reason.chars() + ".");
    s->set_timeout(MOVE_SPOOL_ANSWER_S);
    s->encode();
    int32_t code = MOVE_SPOOL_COMMAND;
    string path(dir.c_str());
    if (!(s->route(code) && s->route(path) && s->endofrecord(1)))
        return failed(error, program + ": the spool move request could not be sent to " + host + ".");
    s->decode();
    int32_t result = -1, count = 0;
    string why;
    if (!(s->route(result) && s->route(why) && s->route(count)) || count < 0 || count > MOVE_SPOOL_MAX_JOBS)
        return failed(error, program + ": the scheduling daemon on " + host + " did not answer the spool move.");
    if (result < 0) return failed(error, program + ": " + why.chars());
    int not_taken = 0;
    for (int32_t i = 0; i < count; ++i) {
        string job, text;
        int32_t flag = 1;
        if (!(s->route(job) && s->route(flag) && s->route(text)))
            return failed(error, program + ": the answer of the scheduling daemon on " + host + " was cut short.");
        if (flag) ++not_taken;
        QwError* e = text.empty() ? nullptr : new QwError(flag ? 1 : 0, std::string(text.chars()) + "\n");
        void* handed = e;
        if (callback)
            callback(const_cast<char*>(job.chars()), flag, &handed);
        else
            delete e;
    }
    s->skiprecord();
    if (not_taken || result != 0)
        return failed(error, program + ": " + std::to_string(not_taken) + " job(s) of " + dir +
                                 " were not transferred to " + host + ".");
    return 0;
}
