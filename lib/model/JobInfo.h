// A step's job information file: what a job's tools on the node (the
// checkpoint tools) read of the job that runs them.  The file holds the job
// record as the starter received it, then what the checkpoint library knows
// the job's first step by (its identifiers, its host and virtual address,
// and each of its machines' virtual addresses in node order), which do not
// travel with the job.  The starter writes it and names it in
// QWRT_JOBINFO_FILE.
#pragma once

#include <string>

class Job;
class QwError;

// The only version of the file there is.
constexpr int QW_JOB_INFO_VERSION = 340;

// Writes the job's file at path (mode 0600, replacing a file there);
// 0, or -1 with why filled.
int qw_put_job_info(int version, const char* path, Job* job, std::string* why);

// Reads the file at path into a new job with one reference (labelled
// "qw_get_job_info"), its first step's checkpoint fields and its machines'
// virtual addresses filled.  0, or a negative code with *error (when error
// is not null) a QwError of severity 1 saying why: -1 wrong version or
// arguments, -2 the file cannot be opened, -3 it does not hold a whole job
// record, -4 its checkpoint part is damaged or does not match the job.
int qw_get_job_info(int version, int flags, const char* path, Job** job, QwError** error);
