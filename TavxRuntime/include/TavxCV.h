/*
 * Accelerator runtime interface used by the Zelkor backend: contiguous device
 * memory and compiled-graph execution.
 *
 * This build carries a CPU implementation (TavxRuntime/source): device memory
 * is a second host buffer per block (made when the device first uses it),
 * reached only through its 32-bit device address, and a compiled graph is a
 * small container around an ONNX network that OpenCV's dnn module runs. Every
 * operation returns 0 on success and a negative TAVXCV_E_* code on failure.
 */
#ifndef TAVXCV_H
#define TAVXCV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest number of outputs a graph handle describes. */
#define GREVLIN_MAX_OUTPUTS 16
/* Largest number of blocks in an input or output list. */
#define GREVLIN_MAX_IO 16
/* Words of the run-information record. */
#define GREVLIN_RUN_INFO_WORDS 14

enum {
    TAVXCV_OK = 0,
    TAVXCV_E_PARAM = -1,     /* null pointer or bad argument */
    TAVXCV_E_NOMEM = -2,     /* allocation failed */
    TAVXCV_E_BLOCK = -3,     /* block record not known to the runtime */
    TAVXCV_E_GRAPH = -4,     /* compiled graph malformed */
    TAVXCV_E_STATE = -5,     /* operation out of order (not started, not initialised) */
    TAVXCV_E_INPUT = -6,     /* input descriptor or input block invalid */
    TAVXCV_E_RUN = -7,       /* network execution failed */
    TAVXCV_E_OUTPUT = -8     /* output list too short or an output block too small */
};

/* A block of contiguous device memory. */
typedef struct grevlin_memblk_t {
    void* pBuffer;              /* CPU mapping */
    uint32_t device_addr;       /* device address */
    uint32_t cacheable : 1;     /* CPU mapping is cached: Clean/Invalid needed */
    uint32_t buffer_size : 31;  /* bytes; callers may overwrite it with a smaller recorded size */
} grevlin_memblk_t;

/* An opened graph instance and what it needs. */
typedef struct grevlin_handle_t {
    void* instance;                               /* runtime-owned; null when not open */
    uint32_t output_count;
    uint32_t state_size;                          /* bytes of state buffer Init expects */
    uint32_t temp_size;                           /* bytes of temp buffer Init expects (may be 0) */
    uint32_t output_size[GREVLIN_MAX_OUTPUTS];    /* bytes of each output (float32 values) */
} grevlin_handle_t;

/* Buffers handed to Init: the state block, then the temp block (empty record when none). */
typedef struct grevlin_init_t {
    grevlin_memblk_t state;
    grevlin_memblk_t temp;
} grevlin_init_t;

/* A list of blocks for Run. */
typedef struct grevlin_io_t {
    uint32_t count;
    grevlin_memblk_t blocks[GREVLIN_MAX_IO];
} grevlin_io_t;

/* Scheduler configuration: CPU map and verbosity. */
typedef struct grevlin_schdr_config_t {
    uint32_t cpu_map;
    uint32_t verbosity;
} grevlin_schdr_config_t;

/* Starts the graph scheduler; required before any Run. Starting again is harmless. */
int TavxCV_GrevlinSchdrStart(const grevlin_schdr_config_t* config);

/*
 * Opens a graph instance on the compiled graph held in `graph`, read through
 * the block's CPU mapping (the runtime parses the graph on the host), within
 * the smaller of the recorded size and the allocation. Fills the handle; on
 * failure the handle is cleared (instance null).
 */
int TavxCV_GrevlinOpen(const grevlin_memblk_t* graph, grevlin_handle_t* handle);
/*
 * Hands the instance its state and temp buffers, each registered and at least
 * as large as the handle asks (the temp record may be empty when temp_size is
 * 0); required before Run. May be called again to replace the buffers.
 */
int TavxCV_GrevlinInit(grevlin_handle_t* handle, const grevlin_init_t* init);
/*
 * Runs the graph. inputs->blocks[0] is the 64-byte input descriptor (sixteen
 * little-endian 32-bit words: 0, input block device address, input block
 * size, row pitch, zeros); the input block holds IEEE half-precision values,
 * planar, rows padded to the pitch (at least 2 x width bytes; the size at
 * least pitch x channels x height and within the block). Each output i is
 * written as float32 into outputs->blocks[i] through its device view; the
 * list holds at least output_count blocks, each large enough. run_info may
 * be null; otherwise it receives GREVLIN_RUN_INFO_WORDS words: the result,
 * the run time in microseconds, the number of outputs written, zeros.
 * Needs the scheduler started and the instance initialised. Everything is
 * checked before the network runs; on failure no output block is written.
 */
int TavxCV_GrevlinRun(grevlin_handle_t* handle, const grevlin_io_t* inputs, const grevlin_io_t* outputs,
                      uint32_t* run_info);
int TavxCV_GrevlinClose(grevlin_handle_t* handle);

/*
 * Allocates size bytes (1 to 2^31 - 1, zeroed) and fills the record. A
 * cacheable block has a CPU view and a separate device view; a non-cacheable
 * one has a single view, so Clean and Invalid copy nothing.
 */
int TavxCV_UtilityCmaMemAlloc(uint32_t size, uint32_t cacheable, grevlin_memblk_t* block);
/*
 * Releases the block named by the record's device address (the record's CPU
 * mapping must match; its buffer_size is not used) and clears the record.
 */
int TavxCV_UtilityCmaMemFree(grevlin_memblk_t* block);
/* Copies the CPU view to the device view (recorded buffer_size bytes, at most the allocation). */
int TavxCV_UtilityCmaMemClean(grevlin_memblk_t* block);
/* Copies the device view to the CPU view (recorded buffer_size bytes, at most the allocation). */
int TavxCV_UtilityCmaMemInvalid(grevlin_memblk_t* block);

#ifdef __cplusplus
}
#endif

#endif /* TAVXCV_H */
