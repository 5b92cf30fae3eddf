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
enum { SWA_FREE = 0, SWA_LOADED = 1, SWA_STUCK = 2 };
/* Results: 0 success, else one of these. */
enum { SWA_NO_WINDOW = -1, SWA_BUSY = -2, SWA_UNLOAD_FAILED = -3, SWA_IO = -4 };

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
/* The share of the adapter's windows that reach its network, 0 to 1; below
 * 0 when the adapter does not say.  A library may lack this symbol. */
typedef double (*swa_connectivity_t)(swa_adapter* adapter);

#ifdef __cplusplus
}
#endif

#endif
