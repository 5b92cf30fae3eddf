// A checkpoint library that lacks ckrt_restart: loading it must fail.
extern "C" char** ckrt_execute() { return nullptr; }
extern "C" char** ckrt_checkpoint() { return nullptr; }
