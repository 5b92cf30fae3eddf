/*
 * Measures how long a job's encoded record would be, and hands a job command file to the
 * scheduling daemon over a connected socket. The measurement runs the job's own encoder into a
 * sink that counts bytes, and the size limit is judged from that count. A submission writes one
 * request record, then turns the same stream round to read one answer record.
 */
#include "submit/Submit.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "model/Step.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "submit/JobCommandFile.h"
#include "trans/Commands.h"
#include "util/QwString.h"

namespace {

// A descriptor that only counts what is written to it.
class CountingFileDesc : public FileDesc {
public:
    CountingFileDesc() : FileDesc(-1) {}
    int write(const void*, unsigned int len, int) override {
        bytes += len;
        // Claiming the full length makes the stream take the write as complete.
        return static_cast<int>(len);
    }
    std::size_t bytes = 0;
};

}  // namespace

std::size_t job_wire_bytes(Job& job) {
    CountingFileDesc* sink = new CountingFileDesc;
    QwStream s(sink);
    s.encode();
    if (!job.route(s) || !s.endofrecord(1)) return 0;
    // Read only after endofrecord, since bytes still buffered in the stream would be missing from
    // the count.
    return sink->bytes;
}

std::string job_too_large(Job& job) {
    const std::size_t bytes = job_wire_bytes(job);
    // Zero means the encoding failed, so it is refused like an oversized job; a record of exactly
    // JOB_MAX_WIRE_BYTES still passes.
    if (bytes > 0 && bytes <= JOB_MAX_WIRE_BYTES) return std::string();
    return "the job is too large for the system to carry (" +
           (bytes ? std::to_string(bytes) + " bytes" : std::string("it cannot be encoded")) + "; at most " +
           std::to_string(JOB_MAX_WIRE_BYTES) + " bytes, about " + std::to_string(JOB_MAX_WIRE_BYTES / 3500) +
           " steps of a plain job): split it into several jobs";
}

std::string schedd_unix_path(const std::string& comm_dir) { return comm_dir + "/schedd_stream"; }

int submit_over(int fd, const std::string& file_name, const std::string& initial_dir, const std::string& text,
                const UserCredential* cred, int timeout_s, SubmitReply& reply) {
    reply = SubmitReply();
    // Checked before the narrowing cast to unsigned int below. No stream holds the descriptor yet,
    // so this exit closes it itself.
    if (text.size() > static_cast<std::size_t>(kJobCommandFileMaxBytes)) {
        ::close(fd);
        reply.reason = "the job command file is too large";
        return 0;
    }
    QwStream s(new FileDesc(fd));
    s.set_timeout(timeout_s);
    s.encode();
    int code = SUBMIT_JOB_COMMAND, version = SUBMIT_PROTOCOL_VERSION;
    string name(file_name.c_str()), dir(initial_dir.c_str());
    char* data = const_cast<char*>(text.data());
    unsigned int size = static_cast<unsigned int>(text.size());
    int has_cred = cred ? 1 : 0;
    int ok = s.route(code) && s.route(version) && s.route(name) && s.route(dir) &&
             xdr_bytes(s.xdrs(), &data, &size, static_cast<unsigned int>(kJobCommandFileMaxBytes)) &&
             s.route(has_cred);
    // has_cred has already promised a credential, so a failed encoding ends the exchange instead
    // of sending an empty one.
    if (ok && cred) {
        unsigned char buf[CREDENTIAL_MAX_BYTES];
        const int n = encode_credential(*cred, buf, sizeof buf);
        char* cp = reinterpret_cast<char*>(buf);
        unsigned int cn = static_cast<unsigned int>(n > 0 ? n : 0);
        ok = n > 0 && xdr_bytes(s.xdrs(), &cp, &cn, CREDENTIAL_MAX_BYTES);
    }
    ok = ok && s.endofrecord(1);
    if (!ok) {
        reply.reason = "the job could not be sent to the scheduling daemon";
        return 0;
    }
    s.decode();
    int answer = -1;
    if (!s.route(answer)) {
        reply.reason = "the scheduling daemon did not answer";
        return 0;
    }
    if (answer == 1) {
        string id, host;
        int number = 0, steps = 0;
        if (!(s.route(id) && s.route(host) && s.route(number) && s.route(steps))) {
            reply.reason = "the scheduling daemon's answer was cut short";
            return 0;
        }
        // Set only after all four fields have arrived, so a truncated answer leaves ok at 0.
        reply.ok = 1;
        reply.job_id = id.chars();
        reply.host = host.chars();
        reply.number = number;
        reply.steps = steps;
    } else {
        string why;
        s.route(why);
        reply.reason = why.empty() ? "the scheduling daemon refused the job" : why.chars();
    }
    s.skiprecord();
    // Reached for a refusal too: 1 means an answer came, and reply.ok tells whether the job was
    // accepted.
    return 1;
}
