/*
 * tavrin.h: the C interface of tavrin, a sans-I/O SIP user-agent library.
 *
 * The application owns every socket, resolver and the clock. It hands received
 * bytes and a monotonic reading `now_ms` in by call, and polls datagrams,
 * look-ups and events out. Every function returns a `uint32_t` status
 * (TAVRIN_STATUS_*) and leaves a per-thread last-error text behind: empty after
 * success, a sentence saying what was wrong after a failure. Read it with
 * tavrin_last_error_message on the same thread.
 *
 * Objects are named by 64-bit handles (tavrin_handle_t). A handle carries a
 * generation, the kind of object and the stack it belongs to, so a handle that
 * outlived its object answers TAVRIN_STATUS_STALE_HANDLE and a handle of the
 * wrong kind or of another stack answers TAVRIN_STATUS_INVALID_HANDLE; neither
 * ever reaches a wrong object.
 *
 * Threads: any thread may call any function. Calls on one stack exclude each
 * other: while one thread is inside a call on a stack, another thread's call on
 * that stack answers TAVRIN_STATUS_BUSY at once and never waits.
 *
 * This header is plain C11 and compiles as C++ too.
 */
#ifndef TAVRIN_H
#define TAVRIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TAVRIN_BUILDING_LIBRARY)
#define TAVRIN_EXPORT __attribute__((visibility("default")))
#else
#define TAVRIN_EXPORT
#endif

/* TAVRIN_ABI_VERSION_MAJOR, _MINOR, _PATCH: the version of this interface.
 * A library accepts a caller built against the same major version and any
 * minor version up to its own. */
#define TAVRIN_ABI_VERSION_MAJOR 1
#define TAVRIN_ABI_VERSION_MINOR 2
#define TAVRIN_ABI_VERSION_PATCH 0

/* tavrin_handle_t: names one object of the library. Bits 63..36 hold the
 * generation (at least 1), bits 35..32 the kind, bits 31..24 the tag of the
 * stack it belongs to and bits 23..0 a slot index. Treat it as opaque. */
typedef uint64_t tavrin_handle_t;
typedef tavrin_handle_t TavrinHandle;

/* TAVRIN_HANDLE_NONE: names nothing; every function refuses it as a handle
 * with TAVRIN_STATUS_INVALID_HANDLE. */
#define TAVRIN_HANDLE_NONE ((tavrin_handle_t)0)

/* tavrin_status_t: the result of every function. */
typedef uint32_t tavrin_status_t;
typedef tavrin_status_t TavrinStatus;

/* The call did what it was asked. */
#define TAVRIN_STATUS_OK 0u
/* An argument was null, out of range or malformed; the last-error text names it. */
#define TAVRIN_STATUS_INVALID_ARGUMENT 1u
/* Not a handle from this library, a handle of the wrong kind, or one minted
 * by another stack. */
#define TAVRIN_STATUS_INVALID_HANDLE 2u
/* What the handle named is gone. */
#define TAVRIN_STATUS_STALE_HANDLE 3u
/* A versioned struct's size member is one this library does not read. */
#define TAVRIN_STATUS_UNSUPPORTED_VERSION 4u
/* An output buffer is too small; the length needed is reported where the
 * function has a length out-parameter. Nothing was written. */
#define TAVRIN_STATUS_BUFFER_TOO_SMALL 5u
/* The stack is in use by another thread, or this thread is inside a frame
 * that may not call back into it. Try again later. */
#define TAVRIN_STATUS_BUSY 6u
/* A table or registry is full. */
#define TAVRIN_STATUS_EXHAUSTED 7u
/* The library failed inside the call; the call had no effect it reports, and
 * the next call proceeds normally. */
#define TAVRIN_STATUS_PANIC 8u
/* The object is not in a state that allows the operation. */
#define TAVRIN_STATUS_WRONG_STATE 9u
/* A message could not be sent. */
#define TAVRIN_STATUS_NOT_SENT 10u
/* This build does not support what was asked. */
#define TAVRIN_STATUS_NOT_SUPPORTED 11u
/* A stream transport broke. */
#define TAVRIN_STATUS_STREAM_BROKEN 12u
/* No audio device answers to the name given. */
#define TAVRIN_STATUS_NO_SUCH_DEVICE 13u
/* An audio device could not be used. */
#define TAVRIN_STATUS_DEVICE_UNUSABLE 14u
/* An audio device did not answer in time. */
#define TAVRIN_STATUS_DEVICE_TIMED_OUT 15u
/* A configured limit was reached. */
#define TAVRIN_STATUS_LIMIT_REACHED 16u
/* (17 is unassigned.) */
/* The stack's security policy refused the operation. */
#define TAVRIN_STATUS_SECURITY_POLICY 18u
/* A recording failed. */
#define TAVRIN_STATUS_RECORDING_FAILED 19u
/* The far end did not negotiate what the operation needs. */
#define TAVRIN_STATUS_NOT_NEGOTIATED 20u
/* The call is not a conference focus. */
#define TAVRIN_STATUS_NOT_A_FOCUS 21u
/* The transport the operation needs is down. */
#define TAVRIN_STATUS_TRANSPORT_DOWN 22u
/* A conference refused the operation. */
#define TAVRIN_STATUS_CONFERENCE_REFUSED 23u
/* now_ms is more than 50 ms behind the stack's last reading. */
#define TAVRIN_STATUS_CLOCK_BEHIND 24u
/* A certificate was refused. */
#define TAVRIN_STATUS_CERTIFICATE_REFUSED 25u
/* The peer cannot be reached from the address the stack would advertise. */
#define TAVRIN_STATUS_UNREACHABLE_ADDRESS 26u

/*
 * tavrin_status_name: the English name of a status, such as "ok", "busy" or
 * "not supported in this build".
 *
 * Returns a pointer to a static NUL-terminated text that the caller must not
 * free, or NULL for 17 and for any value above 26. Sets no last-error text.
 * Any thread may call it at any time, inside callbacks too.
 */
TAVRIN_EXPORT const char *tavrin_status_name(uint32_t status);

/*
 * tavrin_last_error_message: copies the calling thread's last-error text into
 * `buffer` with a terminating NUL.
 *
 * `needed`, when not NULL, receives the text's length plus one in every case
 * but the first below. Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `buffer` is NULL and `capacity` is not 0;
 *                                   nothing is written.
 *   TAVRIN_STATUS_BUFFER_TOO_SMALL  `capacity` is below the length plus one;
 *                                   nothing is written into `buffer`. A
 *                                   capacity of 0 is the way to ask for the length.
 *   TAVRIN_STATUS_OK                the text and its NUL were copied.
 * The text is empty after a call that succeeded. This is the only function
 * that leaves the text as it was, so it can be read again. The caller owns
 * `buffer`; the library writes at most `capacity` bytes. Any thread, any time.
 */
TAVRIN_EXPORT uint32_t tavrin_last_error_message(char *buffer, size_t capacity, size_t *needed);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_H */
