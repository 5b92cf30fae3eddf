/* The switch adapter's window interface as the node daemon calls it: one
 * handle per adapter device, the adapter's windows by number, and the
 * load and unload of a step's switch table on a window.  The library is
 * loaded at run time (libqwswitch.so); these are the types and the
 * symbols' forms. */
#ifndef QW_PLATFORM_SWADAPTER_H
#define QW_PLATFORM_SWADAPTER_H

#ifdef __cplusplus
extern "C" {
#endif

/* A window's state. */
enum { SWA_FREE = 0, SWA_LOADED = 1, SWA_STUCK = 2, SWA_DISABLED = 3 };
/* Results: 0 success, else one of these. */
enum {
    SWA_NO_WINDOW = -1,
    SWA_BUSY = -2,
    SWA_UNLOAD_FAILED = -3,
    SWA_IO = -4,
    SWA_FAULT = -5, /* a fault put into the adapter */
    SWA_NOT_DISABLED = -6,
    SWA_NOT_LOADED = -7,
    SWA_BAD_CONTROL = -8
};
/* Window control codes. */
enum { SWA_CONTROL_ENABLE = 3, SWA_CONTROL_DISABLE = 5, SWA_CONTROL_CHECK_DISABLED = 6 };

typedef struct swa_adapter swa_adapter;

/* The adapter of the device; null when it has no window description. */
typedef swa_adapter* (*swa_open_t)(const char* device);
typedef int (*swa_window_count_t)(swa_adapter* adapter);
/* The window's state, or SWA_NO_WINDOW. */
typedef int (*swa_window_state_t)(swa_adapter* adapter, int window);
/* Loads the step's switch table on a free window. */
typedef int (*swa_load_t)(swa_adapter* adapter, int window, const char* step);
/* Unloads a window; a window that is free already is unloaded. */
typedef int (*swa_unload_t)(swa_adapter* adapter, int window);
typedef void (*swa_close_t)(swa_adapter* adapter);
/* Loads the step's switch table on the first free window; answers that
 * window's number, or an error.  A library may lack this symbol. */
typedef int (*swa_load_free_t)(swa_adapter* adapter, const char* step);
/* Cleans a window the step had (loaded or disabled) back to free; a free
 * window, or one another step holds, is left as it is (nothing of the
 * step's to clean).  A library may lack this symbol. */
typedef int (*swa_clean_t)(swa_adapter* adapter, int window, const char* step);
/* Window control: SWA_CONTROL_DISABLE takes a loaded window out of
 * service, SWA_CONTROL_CHECK_DISABLED answers 0 when it is,
 * SWA_CONTROL_ENABLE puts a disabled window back.  A library may lack
 * this symbol. */
typedef int (*swa_control_t)(swa_adapter* adapter, int window, int code);
/* The share of the adapter's windows that reach its network, 0 to 1; below
 * 0 when the adapter does not say.  A library may lack this symbol. */
typedef double (*swa_connectivity_t)(swa_adapter* adapter);

/* The stand-in's own control, for swactl (not the node's interface): a
 * fault that makes the next count calls of operation (load, clean or
 * disable) fail, every call for -1, none any more for 0; and the adapter's
 * faults and windows, one a line, into out (the length written, or an
 * error). */
swa_adapter* swa_open(const char* device);
void swa_close(swa_adapter* adapter);
int swa_set_fault(swa_adapter* adapter, const char* operation, long count);
int swa_describe(swa_adapter* adapter, char* out, unsigned long size);

#ifdef __cplusplus
}
#endif

#endif
