#ifndef TALVEX_TALVEX_C_H
#define TALVEX_TALVEX_C_H
/*
 * Talvex for C and for other languages' foreign-function layers: one opaque
 * handle that owns a transfer control, plain types, no exceptions.
 *
 *   #include <talvex/talvex_c.h>
 *
 * Link the shared library libtalvex_c (pkg-config talvex-c, or the CMake
 * target talvex::c). Its soname carries the major and minor version: before
 * 1.0 a minor release may change this interface.
 *
 * A handle is used by one thread at a time, except talvex_stop, which any
 * thread may call while another runs a transfer. Calls that can fail return
 * a talvex_status; after one, talvex_message and talvex_os_reason tell why.
 * Strings are UTF-8 (or any bytes): names pass through unchanged.
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TALVEX_C_API __attribute__((visibility("default")))
#else
#define TALVEX_C_API
#endif

typedef struct talvex_handle talvex_handle;

/* Outcomes. Every value but TALVEX_OK is a failure. */
typedef enum talvex_status {
  TALVEX_OK = 0,
  TALVEX_E_ARGUMENT = 1,  /* a null handle or path, a value out of range */
  TALVEX_E_NO_LINE = 2,   /* no port is open: call talvex_open_port or talvex_use_fds */
  TALVEX_E_PORT = 3,      /* the port or the descriptors could not be used */
  TALVEX_E_REFUSED = 4,   /* the transfer did not start (a missing file, a bad directory) */
  TALVEX_E_ABORTED = 5,   /* the transfer began and failed: the peer cancelled, errors, time-outs */
  TALVEX_E_STOPPED = 6,   /* talvex_stop ended it */
  TALVEX_E_BUSY = 7,      /* a transfer runs on this handle already */
  TALVEX_E_INTERNAL = 8   /* out of memory, or a fault of the library itself */
} talvex_status;

/* The protocols; the values are the control's XferProtocol values. */
typedef enum talvex_protocol {
  TALVEX_XMODEM = 0, /* checksum, 128-byte blocks */
  TALVEX_XMODEM_CRC = 1,
  TALVEX_XMODEM_1K = 2,
  TALVEX_YMODEM = 3,
  TALVEX_YMODEM_G = 4,
  TALVEX_ZMODEM = 5,
  TALVEX_KERMIT = 6
} talvex_protocol;

/* What a receive does with a name that is already taken in its directory. */
typedef enum talvex_collision {
  TALVEX_COLLISION_OVERWRITE = 0, /* the library's default */
  TALVEX_COLLISION_BACKUP = 1,    /* the old file becomes NAME.~1~ */
  TALVEX_COLLISION_RENAME = 2,    /* the new file is stored as NAME.1 */
  TALVEX_COLLISION_SKIP = 3       /* the new file is refused */
} talvex_collision;

typedef enum talvex_parity {
  TALVEX_PARITY_NONE = 0,
  TALVEX_PARITY_ODD = 1,
  TALVEX_PARITY_EVEN = 2,
  TALVEX_PARITY_MARK = 3,
  TALVEX_PARITY_SPACE = 4
} talvex_parity;

typedef enum talvex_flow {
  TALVEX_FLOW_NONE = 0,
  TALVEX_FLOW_XONXOFF = 1,
  TALVEX_FLOW_HARDWARE = 2
} talvex_flow;

/* Line settings for talvex_open_port. talvex_line_init fills in the
 * control's start values: 9600 baud, 8 data bits, no parity, 1 stop bit,
 * no flow control. */
typedef struct talvex_line {
  int32_t baud;
  int data_bits;    /* 5 to 8 */
  int parity;       /* a talvex_parity */
  int stop_bits;    /* 1 or 2; 15 means 1.5 (with 5 data bits only) */
  int flow;         /* a talvex_flow */
} talvex_line;

/* The seven events, numbered as their dispatch ids, and progress. */
typedef enum talvex_event_kind {
  TALVEX_EVENT_HAS_ERROR = 1,       /* text: the notice; reason: the OS reason, or "" */
  TALVEX_EVENT_DO_INIT = 2,
  TALVEX_EVENT_START_FILE = 3,      /* text: the file name */
  TALVEX_EVENT_ONE_BLOCK_DONE = 4,  /* a block went through: bytes_done has moved on */
  TALVEX_EVENT_FINISH_FILE = 5,     /* text: the file name */
  TALVEX_EVENT_FINISH_TRANSFER = 6,
  TALVEX_EVENT_ABORT_TRANSFER = 7
} talvex_event_kind;

typedef struct talvex_event {
  int kind;                /* a talvex_event_kind */
  const char* text;        /* never null; valid during the call only */
  const char* reason;      /* never null; valid during the call only */
  const char* file;        /* the current file's name, "" before the first */
  int64_t bytes_done;      /* bytes of the current file done so far */
  int64_t bytes_expected;  /* its size, 0 when the protocol carries none */
} talvex_event;

/* Called on the thread that runs the transfer, for every event. It must not
 * call back into the same handle, but for talvex_stop. */
typedef void (*talvex_event_fn)(void* user, const talvex_event* event);

/* One file of the last transfer, in the order the files began. */
typedef struct talvex_file_result {
  const char* name;    /* as announced or listed; valid until the next transfer */
  const char* stored;  /* a receive: the name it was stored under, "" when none */
  int64_t bytes;       /* bytes sent or stored */
  int64_t size;        /* announced or known size, 0 when unknown */
  double seconds;
  int complete;        /* 1 when the file went through whole */
} talvex_file_result;

/* The library's version, "MAJOR.MINOR.PATCH". */
TALVEX_C_API const char* talvex_version(void);
/* A short English name for a status ("aborted"). */
TALVEX_C_API const char* talvex_status_text(int status);

/* A new handle with the control's start values, or NULL without memory. */
TALVEX_C_API talvex_handle* talvex_new(void);
/* Closes the port and frees the handle. NULL is ignored. Must not be called
 * while a transfer runs on the handle. */
TALVEX_C_API void talvex_free(talvex_handle* handle);

TALVEX_C_API void talvex_line_init(talvex_line* line);

/* Opens a serial device by path ("/dev/ttyUSB0", a pty's slave, "COM1") with
 * the given settings (NULL: talvex_line_init's). Any port the handle had
 * is closed first. */
TALVEX_C_API int talvex_open_port(talvex_handle* handle, const char* path, const talvex_line* line);
/* Takes two open descriptors as the line, as it stands: reads from in_fd,
 * writes to out_fd (the same one for a socket or a serial port). The line's
 * settings stay the caller's; a terminal only loses line editing, echo and
 * character translation until the line is closed, and gets its settings
 * back then. The descriptors are never closed by the library. `name` stands
 * for the line in messages (NULL: "descriptor N"). */
TALVEX_C_API int talvex_use_fds(talvex_handle* handle, int in_fd, int out_fd, const char* name);
/* Closes the port or gives the descriptors back. */
TALVEX_C_API int talvex_close(talvex_handle* handle);

TALVEX_C_API int talvex_set_protocol(talvex_handle* handle, int protocol);
/* Additions beside the control's settings. */
TALVEX_C_API int talvex_set_collision(talvex_handle* handle, int collision);
/* Non-zero keeps a receive that did not finish as NAME.part. */
TALVEX_C_API int talvex_set_keep_partial(talvex_handle* handle, int keep);
/* NULL `fn` removes the callback. */
TALVEX_C_API int talvex_set_callback(talvex_handle* handle, talvex_event_fn fn, void* user);

/* Sends `count` files named relative to `dir` (NULL: the current
 * directory). The XModem variants send one file. Returns when the transfer
 * has ended. */
TALVEX_C_API int talvex_send(talvex_handle* handle, const char* dir, const char* const* names, size_t count);
/* Receives into `dir` (NULL: the current directory). `xmodem_name` names
 * the file for the XModem variants, which carry no name; the other
 * protocols ignore it. Returns when the transfer has ended. */
TALVEX_C_API int talvex_receive(talvex_handle* handle, const char* dir, const char* xmodem_name);
/* Asks the transfer running on `handle` to stop; safe from any thread (and
 * from the event callback), but not from a signal handler: it takes a lock.
 * Nothing when no transfer runs. The stopped call returns
 * TALVEX_E_STOPPED once the protocol's abort has gone to the peer. */
TALVEX_C_API int talvex_stop(talvex_handle* handle);

/* The files of the last transfer. */
TALVEX_C_API size_t talvex_file_count(const talvex_handle* handle);
TALVEX_C_API int talvex_file_result_at(const talvex_handle* handle, size_t index, talvex_file_result* out);

/* Why the last call failed: the control's own sentence ("Can not open port
 * /dev/ttyUSB9.", "Peer cancelled the transfer.") and the operating
 * system's reason behind it ("no such file or directory"), each "" when
 * there is none. Valid until the next call on the handle. */
TALVEX_C_API const char* talvex_message(const talvex_handle* handle);
TALVEX_C_API const char* talvex_os_reason(const talvex_handle* handle);

/* A virtual null-modem cable: two pseudo-terminals joined by a relay
 * thread, each end a device path that talvex_open_port or another program
 * can open. line_baud 0 relays as fast as it can; otherwise each direction
 * carries line_baud/10 bytes a second, as a real line would. NULL when the
 * pseudo-terminals cannot be made. */
typedef struct talvex_cable talvex_cable;
TALVEX_C_API talvex_cable* talvex_cable_new(int32_t line_baud);
/* The device path of end 0 or end 1; NULL for another end. */
TALVEX_C_API const char* talvex_cable_end(const talvex_cable* cable, int end);
TALVEX_C_API void talvex_cable_free(talvex_cable* cable);

#ifdef __cplusplus
}
#endif

#endif /* TALVEX_TALVEX_C_H */
