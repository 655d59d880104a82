/*
 * Control protocol of the test driver qeltestnfc.sys, shared by the driver (C,
 * kernel mode) and its user-mode clients (C or C++).
 *
 * The driver exposes two endpoints below its device interface path:
 *   <interface path><endpoint>  what the system under test opens: the product's
 *                               QEL_DRIVER_ENDPOINT (\Subs\Windows.Simple in the
 *                               sample), called "Simple" below;
 *   <interface path>\Control    what tests open to steer the driver.
 * The interface class, the endpoint and the radio state's control code are the
 * product's (qel_product.h, made by the build from the product file), so the
 * driver answers the DLL of the same build.
 * Every control code is buffered, device type 0x8000, any access. All
 * structures hold only 32-bit fields (and byte/UTF-16 arrays), so their layout
 * is the same for every compiler that builds this tree.
 */
#ifndef QELTESTNFC_CTL_H
#define QELTESTNFC_CTL_H

#include <stdint.h>

#include "qel_product.h"

/* Device interface class the driver registers: the product's. */
#define QELTESTNFC_INTERFACE_GUID_INIT QEL_DEVICE_INTERFACE_INIT

/* Hardware id of the root-enumerated device, and its instance id. */
#define QELTESTNFC_HARDWARE_ID_W L"root\\QelTestNfc"
#define QELTESTNFC_INSTANCE_ID_W L"ROOT\\QELTESTNFC\\0000"

/* Suffixes appended to the interface path to open each endpoint. */
#define QELTESTNFC_SIMPLE_SUFFIX_W  QEL_DRIVER_ENDPOINT_TEXT_W
#define QELTESTNFC_CONTROL_SUFFIX_W L"\\Control"

/* The one request the system under test sends: 4-byte radio state in, no output. */
#define QELTESTNFC_IOCTL_RADIO_STATE QEL_DRIVER_CONTROL_CODE

/* Buffered control code of device type 0x8000, any access. */
#define QELTESTNFC_CTL(fn) ((0x8000u << 16) | ((uint32_t)(fn) << 2))

#define QELTESTNFC_CTL_SET_MODE       QELTESTNFC_CTL(0x800) /* in QELTESTNFC_MODE; out none */
#define QELTESTNFC_CTL_GET_MODE       QELTESTNFC_CTL(0x801) /* in none; out QELTESTNFC_MODE */
#define QELTESTNFC_CTL_GET_LOG        QELTESTNFC_CTL(0x802) /* in optional QELTESTNFC_LOG_QUERY; out QELTESTNFC_LOG_HEADER + entries */
#define QELTESTNFC_CTL_CLEAR_LOG      QELTESTNFC_CTL(0x803) /* in none; out none; the sequence numbers go on */
#define QELTESTNFC_CTL_RESET          QELTESTNFC_CTL(0x804) /* in none; out none; releases held requests with success, default mode and rules, clears the log */
#define QELTESTNFC_CTL_RELEASE_HELD   QELTESTNFC_CTL(0x805) /* in QELTESTNFC_RELEASE; out optional uint32_t count released */
#define QELTESTNFC_CTL_GET_HELD_COUNT QELTESTNFC_CTL(0x806) /* in none; out uint32_t */
#define QELTESTNFC_CTL_GET_STATE      QELTESTNFC_CTL(0x807) /* in none; out QELTESTNFC_STATE */
#define QELTESTNFC_CTL_SET_RULES      QELTESTNFC_CTL(0x808) /* in QELTESTNFC_RULES; out none; RESET restores all 0 */
#define QELTESTNFC_CTL_GET_RULES      QELTESTNFC_CTL(0x809) /* in none; out QELTESTNFC_RULES */

/* How the driver answers QELTESTNFC_IOCTL_RADIO_STATE. */
#define QELTESTNFC_MODE_IMMEDIATE_SUCCESS 0u /* complete at once, STATUS_SUCCESS (default) */
#define QELTESTNFC_MODE_IMMEDIATE_ERROR   1u /* complete at once with error_status */
#define QELTESTNFC_MODE_PENDED_SUCCESS    2u /* pend, complete with success after delay_ms from a work item */
#define QELTESTNFC_MODE_PENDED_ERROR      3u /* pend, complete with error_status after delay_ms from a work item */
#define QELTESTNFC_MODE_HOLD              4u /* pend until QELTESTNFC_CTL_RELEASE_HELD (or RESET, close, cancel) */
/* Held as HOLD, but without a cancel routine: a cancel leaves it pending, as a driver that
 * ignores cancels does; RELEASE_HELD, RESET or the handle's close complete it. */
#define QELTESTNFC_MODE_HOLD_IGNORE_CANCEL 5u
/* Held as HOLD_IGNORE_CANCEL, and the handle's close leaves it pending too: only RELEASE_HELD
 * or RESET complete it. */
#define QELTESTNFC_MODE_HOLD_STUCK        6u
#define QELTESTNFC_MODE_COUNT             7u

#define QELTESTNFC_DEFAULT_ERROR_STATUS ((int32_t)0xC0000185) /* STATUS_IO_DEVICE_ERROR, Win32 1117 */
#define QELTESTNFC_DEFAULT_DELAY_MS     30u
#define QELTESTNFC_MAX_DELAY_MS         10000u

/* SET_MODE input and GET_MODE output. Zero error_status or delay_ms selects the default. */
typedef struct QELTESTNFC_MODE {
    uint32_t mode;
    int32_t error_status;
    uint32_t delay_ms;
} QELTESTNFC_MODE;

/* SET_RULES input and GET_RULES output: how the endpoint treats opens and inputs, whatever the
 * mode. All 0 is the default. */
typedef struct QELTESTNFC_RULES {
    /* 1: the interface's link leads to a directory with Control alone, so every open of
     * Windows.Simple fails with STATUS_OBJECT_PATH_NOT_FOUND (Win32 3), as for a driver that
     * serves no such endpoint; handles already open keep working. (Wine does not pass a
     * driver's refusal of IRP_MJ_CREATE on to the opener: the open succeeds all the same.) */
    uint32_t no_simple;
    /* 1: a radio state request whose input is not 4 bytes holding 0 to 3 fails at once with
     * STATUS_INVALID_PARAMETER (logged as its answer). */
    uint32_t check_input;
} QELTESTNFC_RULES;

/* RELEASE_HELD input: every held request completes with this status. */
typedef struct QELTESTNFC_RELEASE {
    int32_t status;
} QELTESTNFC_RELEASE;

/* GET_LOG input: only entries with seq > after_seq are returned (absent: all). */
typedef struct QELTESTNFC_LOG_QUERY {
    uint32_t after_seq;
} QELTESTNFC_LOG_QUERY;

/* Which endpoint an entry is about. */
#define QELTESTNFC_ENDPOINT_SIMPLE  1u
#define QELTESTNFC_ENDPOINT_CONTROL 2u
#define QELTESTNFC_ENDPOINT_UNKNOWN 3u /* only on Windows: a name below the device that is neither */

/* What happened. */
#define QELTESTNFC_EVENT_OPEN     1u /* IRP_MJ_CREATE; status = answer, name = FileObject->FileName */
#define QELTESTNFC_EVENT_IOCTL    2u /* request on the Simple endpoint; status = answer of the dispatch (STATUS_PENDING if pended) */
#define QELTESTNFC_EVENT_COMPLETE 3u /* a pended request completed; status = its final status */
#define QELTESTNFC_EVENT_CLOSE    4u /* IRP_MJ_CLOSE */

#define QELTESTNFC_LOG_CAPACITY    256u
#define QELTESTNFC_LOG_INPUT_BYTES 16u
#define QELTESTNFC_LOG_NAME_CHARS  64u

/* One log event. handle_id ties IOCTL/COMPLETE/CLOSE to their OPEN; request_id ties COMPLETE to its IOCTL. */
typedef struct QELTESTNFC_LOG_ENTRY {
    uint32_t seq;           /* 1, 2, ...; never reused while the driver is loaded */
    uint32_t event;         /* QELTESTNFC_EVENT_* */
    uint32_t endpoint;      /* QELTESTNFC_ENDPOINT_* */
    uint32_t handle_id;     /* 1, 2, ... one per successful or failed open */
    uint32_t request_id;    /* IOCTL and COMPLETE only: 1, 2, ... */
    uint32_t code;          /* IOCTL and COMPLETE: the control code */
    uint32_t input_length;  /* IOCTL: InputBufferLength */
    uint32_t output_length; /* IOCTL: OutputBufferLength */
    int32_t status;         /* see QELTESTNFC_EVENT_* */
    uint32_t mode;          /* IOCTL: mode in force when it arrived */
    uint32_t input_count;   /* IOCTL: bytes stored in input[] (min(input_length, 16)) */
    uint8_t input[QELTESTNFC_LOG_INPUT_BYTES];
    uint16_t name[QELTESTNFC_LOG_NAME_CHARS]; /* OPEN: zero-terminated, cut if longer; empty under Wine */
    uint32_t reserved;
} QELTESTNFC_LOG_ENTRY;

/* GET_LOG output header; count entries follow it, oldest first. */
typedef struct QELTESTNFC_LOG_HEADER {
    uint32_t count;       /* entries returned after this header */
    uint32_t remaining;   /* matching entries that did not fit; ask again after the last seq returned */
    uint32_t next_seq;    /* seq the next event will get */
    uint32_t overwritten; /* entries lost to the ring's wrap-around since the last clear */
} QELTESTNFC_LOG_HEADER;

/* GET_STATE output. */
typedef struct QELTESTNFC_STATE {
    uint32_t mode;
    int32_t error_status;
    uint32_t delay_ms;
    uint32_t held_count;   /* requests waiting for RELEASE_HELD */
    uint32_t timed_count;  /* pended requests whose work item has not completed them yet */
    uint32_t open_simple;  /* open handles on the Simple endpoint */
    uint32_t open_control; /* open handles on Control */
    uint32_t next_seq;
} QELTESTNFC_STATE;

#endif /* QELTESTNFC_CTL_H */
