/* The checkpoint library's interface as the checkpoint tools load it
 * (dlopen of libckrt.so, then the three symbols below).  Each entry point
 * answers NULL for success, or a pointer to two C strings, a result code
 * and its text, which stay valid until the next call on the same thread.
 *
 * ckrt_execute and ckrt_restart call the caller's initialisation callback
 * with the argument vector the per-node server (ckrts) is to be started
 * with; the callback answers 0 when it handed the vector on, 1 otherwise,
 * and the entry point fails when it answers 1.
 */
#ifndef QW_PLATFORM_CKRT_H
#define QW_PLATFORM_CKRT_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int ckrt_mode_t; /* 0 execute, 1 restart */

/* Seven C strings from the environment, in this order: CKRT_LOG_FILE,
 * CKRT_LOG_PRIORITY, CKRT_CKRTS_LOG, CKRT_CKE_LOG, CKE_LOG_PRIORITY, an
 * unused word, CKRT_FD_RESTORESTDIO0. */
typedef struct {
    const char* words[7];
} _ckrt_cfg_t;

typedef int (*ckrt_init_callback_t)(ckrt_mode_t mode, int ckrts_count, const char** nodes, const char* vip_mask,
                                    const char** vips, int ckrts_argc, char** ckrts_argv, void* init_data);

typedef char** (*ckrt_execute_t)(const char* jobid, const char* physnet, int noncooperating, int zero, int count,
                                 const char** nodes, const char* vmask, const char** vnodes, _ckrt_cfg_t* cfg,
                                 ckrt_init_callback_t callback, int, int, int, int, int);
typedef char** (*ckrt_restart_t)(const char* jobid, const char* physnet, int count, const char** nodes,
                                 const char* ckpt_dir, _ckrt_cfg_t* cfg, ckrt_init_callback_t callback, int, int, int,
                                 int, int, int, int);
typedef char** (*ckrt_checkpoint_t)(const char* jobid, const char* ckpt_dir, const char* option, int, int);

char** ckrt_execute(const char* jobid, const char* physnet, int noncooperating, int zero, int count,
                    const char** nodes, const char* vmask, const char** vnodes, _ckrt_cfg_t* cfg,
                    ckrt_init_callback_t callback, int, int, int, int, int);
char** ckrt_restart(const char* jobid, const char* physnet, int count, const char** nodes, const char* ckpt_dir,
                    _ckrt_cfg_t* cfg, ckrt_init_callback_t callback, int, int, int, int, int, int, int);
char** ckrt_checkpoint(const char* jobid, const char* ckpt_dir, const char* option, int, int);

#ifdef __cplusplus
}
#endif

#endif
